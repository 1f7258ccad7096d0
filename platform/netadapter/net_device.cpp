// NetAdapterCx, device side: device init, the net power-policy callbacks and the wake sources of a device.
// Wake sources are framework-owned records that live with the device.
#include <map>
#include <memory>
#include <mutex>

#include "kernel/vclock.h"
#include "netadapter/net_device_model.h"
#include "wdf/wdf_model.h"

namespace model::netadapter {

namespace {

// Keeps a shared Record for each net device, holding its power-policy callbacks and wake sources.
// NetDeviceInitConfig attaches the Record to the device init, and later calls find it on the
// device through Of; the address of this constant is the key for both, and its value is
// irrelevant. So NetDeviceInitConfig must come first, and a device without a Record is treated as
// no net device. Wake sources are added one by one, then shown to the driver as a list whose
// handles are the addresses of WakeSource objects.
const int kInitKey = 0;

// A NETWAKESOURCE handle is the address of one of these, so an object must not move while its
// handle is in use.
struct WakeSource {
    NET_WAKE_SOURCE_TYPE type;
    uint32_t id;
    std::vector<uint8_t> pattern;
    std::vector<uint8_t> mask;
};

// The sources are held by unique_ptr so that growing the vector leaves their addresses, and thus
// the handles, unchanged.
struct Record {
    std::mutex mu;
    NetDeviceRecord data;
    std::vector<std::unique_ptr<WakeSource>> wake;
};

// The injected failure is shared by all devices, so it has a mutex of its own instead of a
// Record's.
std::mutex g_faultMu;
NTSTATUS g_failInit = STATUS_SUCCESS;

// The cast is unchecked: it holds only as long as nothing but a Record is stored under kInitKey.
// Null comes back for a null device or one without the extension.
std::shared_ptr<Record> Of(WDFDEVICE device) {
    return device != nullptr ? std::static_pointer_cast<Record>(wdf::DeviceExtension(device, &kInitKey))
                             : nullptr;
}

// A snapshot of the sources at the time of the call; sources added later do not appear in it.
struct ListView {
    std::shared_ptr<Record> record;
    std::vector<WakeSource*> items;
};

} // namespace

// Returns a copy made under the lock, or a default record if the device has none.
NetDeviceRecord NetDevice(WDFDEVICE device) {
    auto r = Of(device);
    if (!r)
        return {};
    std::lock_guard<std::mutex> g(r->mu);
    return r->data;
}

// The status stays in force for later NetDeviceInitConfig calls until it is replaced; setting
// STATUS_SUCCESS turns the failure off.
void FailNetDeviceInitConfig(NTSTATUS status) {
    std::lock_guard<std::mutex> g(g_faultMu);
    g_failInit = status;
}

NTSTATUS AddWakeSource(WDFDEVICE device, NET_WAKE_SOURCE_TYPE type, uint32_t id, std::vector<uint8_t> pattern,
                       std::vector<uint8_t> mask) {
    auto r = Of(device);
    if (!r)
        return STATUS_INVALID_DEVICE_STATE;
    auto ws = std::make_unique<WakeSource>(WakeSource{type, id, std::move(pattern), std::move(mask)});
    NTSTATUS st = STATUS_SUCCESS;
    // Only bitmap patterns are previewed, and only if the driver registered the callback; other
    // sources are accepted as they are. A failing status is a refusal: the source is then
    // destroyed on return, so the driver may not keep that handle.
    if (type == NetWakeSourceTypeBitmapPattern &&
        r->data.powerPolicy.EvtDevicePreviewBitmapPattern != nullptr)
        st = r->data.powerPolicy.EvtDevicePreviewBitmapPattern(device,
                                                               reinterpret_cast<NETWAKESOURCE>(ws.get()));
    if (NT_SUCCESS(st)) {
        // The lock is taken only after the callback returns. std::mutex is not recursive, so a
        // callback that asked for the wake source list would otherwise deadlock.
        std::lock_guard<std::mutex> g(r->mu);
        r->wake.push_back(std::move(ws));
    }
    return st;
}

void ClearWakeSources(WDFDEVICE device) {
    auto r = Of(device);
    if (!r)
        return;
    std::lock_guard<std::mutex> g(r->mu);
    // Destroys the sources, so handles obtained earlier must not be used after this. The
    // power-policy callbacks stay.
    r->wake.clear();
}

} // namespace model::netadapter

using namespace model::netadapter;

NTSTATUS NetDeviceInitConfig(PWDFDEVICE_INIT DeviceInit) {
    if (model::CurrentIrql() != PASSIVE_LEVEL) {
        model::Violation("IRQL: NetDeviceInitConfig above PASSIVE_LEVEL", "passive-only call");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (DeviceInit == nullptr)
        return STATUS_INVALID_PARAMETER;
    {
        // The injected failure returns before anything is attached, so a later call on the same
        // init is not taken for a repeat.
        std::lock_guard<std::mutex> g(g_faultMu);
        if (!NT_SUCCESS(g_failInit))
            return g_failInit;
    }
    // An existing Record means the init was configured before; replacing it would lose callbacks
    // already stored there.
    if (model::wdf::InitExtension(DeviceInit, &kInitKey) != nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    auto r = std::make_shared<Record>();
    r->data.initConfigured = true;
    model::wdf::SetInitExtension(DeviceInit, &kInitKey, r);
    return STATUS_SUCCESS;
}

// Stores a copy, and a second call replaces the whole set. Because the init carries the Record,
// the callbacks are there once the device exists.
VOID NetDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                               const NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS* Callbacks) {
    auto r = DeviceInit != nullptr
                 ? std::static_pointer_cast<Record>(model::wdf::InitExtension(DeviceInit, &kInitKey))
                 : nullptr;
    if (!r) {
        model::Violation("NetAdapterCx: power-policy callbacks before NetDeviceInitConfig",
                         "NetDeviceInitSetPowerPolicyEventCallbacks");
        return;
    }
    if (Callbacks == nullptr || Callbacks->Size != sizeof(NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS)) {
        model::Violation("NetAdapterCx: bad parameter", "NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS");
        return;
    }
    std::lock_guard<std::mutex> g(r->mu);
    r->data.powerPolicy = *Callbacks;
}

VOID NetDeviceGetWakeSourceList(WDFDEVICE Device, PNET_WAKE_SOURCE_LIST List) {
    // The caller must set Size before the call, as it is checked before anything is written to the
    // list.
    if (List == nullptr || List->Size != sizeof(NET_WAKE_SOURCE_LIST)) {
        model::Violation("NetAdapterCx: bad parameter", "NET_WAKE_SOURCE_LIST");
        return;
    }
    auto r = Of(Device);
    if (!r) {
        model::Violation("NetAdapterCx: wake sources of a device that is not a net device",
                         "NetDeviceGetWakeSourceList");
        return;
    }
    // The list is a view the framework keeps with the device until the next call.
    static std::mutex viewMu;
    static std::map<WDFDEVICE, std::unique_ptr<ListView>> views;
    auto view = std::make_unique<ListView>();
    view->record = r;
    {
        // This lock is released before viewMu is taken, so the two are never held together and
        // cannot deadlock by order.
        std::lock_guard<std::mutex> g(r->mu);
        for (auto& w : r->wake)
            view->items.push_back(w.get());
    }
    std::lock_guard<std::mutex> g(viewMu);
    // The raw pointer is stored before the move, which leaves view null. The assignment below
    // destroys the device's previous view, so a list filled by an earlier call for the same device
    // is no longer usable.
    List->Reserved[0] = view.get();
    views[Device] = std::move(view);
}

// Reserved[0] must be null or come from NetDeviceGetWakeSourceList. A null list or an empty slot
// counts as 0 elements.
SIZE_T NetWakeSourceListGetCount(const NET_WAKE_SOURCE_LIST* List) {
    auto* view = List != nullptr ? static_cast<ListView*>(List->Reserved[0]) : nullptr;
    return view != nullptr ? view->items.size() : 0;
}

NETWAKESOURCE NetWakeSourceListGetElement(const NET_WAKE_SOURCE_LIST* List, SIZE_T Index) {
    auto* view = List != nullptr ? static_cast<ListView*>(List->Reserved[0]) : nullptr;
    // Valid indices run from 0 to the count minus 1: with 3 sources, 2 is the last and 3 is
    // reported.
    if (view == nullptr || Index >= view->items.size()) {
        model::Violation("NetAdapterCx: wake source index out of range", "NetWakeSourceListGetElement");
        return nullptr;
    }
    return reinterpret_cast<NETWAKESOURCE>(view->items[Index]);
}

NET_WAKE_SOURCE_TYPE NetWakeSourceGetType(NETWAKESOURCE WakeSource) {
    auto* ws = reinterpret_cast<model::netadapter::WakeSource*>(WakeSource);
    // A null handle yields the media-change type, so the result alone does not show that the
    // handle was missing.
    return ws != nullptr ? ws->type : NetWakeSourceTypeMediaChange;
}

VOID NetWakeSourceGetBitmapParameters(NETWAKESOURCE WakeSource,
                                      PNET_WAKE_SOURCE_BITMAP_PARAMETERS Parameters) {
    auto* ws = reinterpret_cast<model::netadapter::WakeSource*>(WakeSource);
    // The type is checked because other kinds of source are no bitmap patterns; a refused call
    // leaves Parameters unchanged.
    if (ws == nullptr || Parameters == nullptr ||
        Parameters->Size != sizeof(NET_WAKE_SOURCE_BITMAP_PARAMETERS) ||
        ws->type != NetWakeSourceTypeBitmapPattern) {
        model::Violation("NetAdapterCx: bitmap parameters of a wake source that is no bitmap pattern",
                         "NetWakeSourceGetBitmapParameters");
        return;
    }
    Parameters->Id = ws->id;
    // Pattern and mask are lent, not copied: the pointers hold only while the wake source exists.
    // The sizes are in bytes and given separately, as nothing here makes the two vectors equally
    // long.
    Parameters->Pattern = ws->pattern.data();
    Parameters->PatternSize = ws->pattern.size();
    Parameters->Mask = ws->mask.data();
    Parameters->MaskSize = ws->mask.size();
}
