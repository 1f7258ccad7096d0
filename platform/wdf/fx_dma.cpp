// DMA enablers and their common buffers: host memory the device reaches by DMA, entered in the kernel
// model's table of the device's visible ranges so that its accesses resolve and are bounds-checked.
#include "kernel/device_model.h"
#include "kernel/kernel_model.h"
#include "wdf/fx_internal.h"

namespace fx {

namespace {

// A driver's DMA settings for one device. The PnP code finds enablers as children of the device
// and runs their callbacks around D0, while common buffers take their address limit and requester
// from them.
class DmaEnabler : public Object {
public:
    explicit DmaEnabler(Driver* d) : Object(Kind::DmaEnabler, d) {}
    bool PassiveDispose() const override { return true; }
    WDF_DMA_ENABLER_CONFIG config{};
    Device* device = nullptr;
    uint64_t highest = ~0ULL; // highest address the device can reach
    bool enabled = false;     // PnP thread only
};

// One block of host memory shared with the device. It owns the memory and holds both of its
// addresses: va for the driver and phys for the device.
class CommonBuffer : public Object {
public:
    explicit CommonBuffer(Driver* d) : Object(Kind::CommonBuffer, d) {}
    ~CommonBuffer() override { Release(); }
    bool PassiveDispose() const override { return true; }
    // Can run more than once, for example on disposal and again from the destructor: clearing va
    // makes the later calls do nothing. It also copes with a buffer whose allocation failed.
    void Release() override {
        if (va != nullptr)
            model::FreeHostMemory(va);
        va = nullptr;
    }
    void* va = nullptr;
    uint64_t phys = 0;
    size_t length = 0;
};

// The bus master behind the device: the function whose BARs its resources hold. Without resources (a
// device that has none) the buffer is visible to every bus master.
model::DmaRequester RequesterOf(Device* dev) {
    if (dev->translatedList == nullptr)
        return model::kAnyRequester;
    // Takes the first memory resource that resolves to a known function. Other resource types are
    // skipped, and so are memory ranges that no function claims.
    for (const CM_PARTIAL_RESOURCE_DESCRIPTOR& d : ResListEntries(dev->translatedList)) {
        if (d.Type != CmResourceTypeMemory)
            continue;
        model::DmaRequester r = model::RequesterOfMmio(static_cast<uint64_t>(d.u.Memory.Start.QuadPart));
        if (r != model::kAnyRequester)
            return r;
    }
    return model::kAnyRequester;
}

bool Is64Bit(WDF_DMA_PROFILE p) {
    return p == WdfDmaProfilePacket64 || p == WdfDmaProfileScatterGather64 ||
           p == WdfDmaProfileScatterGather64Duplex;
}

// An enabler callback at PASSIVE_LEVEL; a missing callback succeeds.
NTSTATUS Call(DmaEnabler* e, PFN_WDF_DMA_ENABLER_ENABLE fn, const char* what) {
    NTSTATUS st = STATUS_SUCCESS;
    if (fn != nullptr)
        RunCallback(e, nullptr, what, [&] { st = fn(e->As<WDFDMAENABLER>()); });
    return st;
}

// Undoes the three enable steps: stop, disable, flush. Statuses are ignored, so a failing callback
// does not keep the later ones from running.
void Disable(DmaEnabler* e) {
    Call(e, e->config.EvtDmaEnablerSelfManagedIoStop, "EvtDmaEnablerSelfManagedIoStop");
    Call(e, e->config.EvtDmaEnablerDisable, "EvtDmaEnablerDisable");
    Call(e, e->config.EvtDmaEnablerFlush, "EvtDmaEnablerFlush");
    e->enabled = false;
}

} // namespace

// Brings up each enabler in turn with fill, enable, then self-managed start, going on only while
// the steps succeed. It is all or nothing: on a failure, the enablers already up are taken down
// again and the failing status is returned.
NTSTATUS EnableDmaEnablers(Device* dev) {
    std::vector<Object*> all = ChildrenOfKind(dev, Kind::DmaEnabler);
    for (size_t i = 0; i < all.size(); i++) {
        auto* e = static_cast<DmaEnabler*>(all[i]);
        NTSTATUS st = Call(e, e->config.EvtDmaEnablerFill, "EvtDmaEnablerFill");
        if (NT_SUCCESS(st))
            st = Call(e, e->config.EvtDmaEnablerEnable, "EvtDmaEnablerEnable");
        if (NT_SUCCESS(st))
            st = Call(e, e->config.EvtDmaEnablerSelfManagedIoStart, "EvtDmaEnablerSelfManagedIoStart");
        if (!NT_SUCCESS(st)) {
            // Walks back over the enablers before the failed one, newest first. If the one at
            // index 2 fails, 1 and 0 are disabled; if index 0 fails, the loop does not run. The
            // failed enabler gets no disable callbacks.
            for (size_t j = i; j-- > 0;)
                Disable(static_cast<DmaEnabler*>(all[j]));
            return st;
        }
        e->enabled = true;
    }
    return STATUS_SUCCESS;
}

void DisableDmaEnablers(Device* dev) {
    std::vector<Object*> all = ChildrenOfKind(dev, Kind::DmaEnabler);
    // Reverse order of enabling. The test compares before it decrements, so the unsigned index
    // reaches 0 without wrapping past it.
    for (size_t i = all.size(); i-- > 0;) {
        auto* e = static_cast<DmaEnabler*>(all[i]);
        // Skips enablers that were not brought up, such as one created after the D0 entry or those
        // already undone by a failed EnableDmaEnablers. This is what lets ExitSteps call here at
        // any stage.
        if (e->enabled)
            Disable(e);
    }
}

} // namespace fx

using namespace fx;

NTSTATUS WdfDmaEnablerCreate(WDFDEVICE Device, PWDF_DMA_ENABLER_CONFIG Config,
                             PWDF_OBJECT_ATTRIBUTES Attributes, WDFDMAENABLER* DmaEnablerHandle) {
    if (!CheckIrql(PASSIVE_LEVEL, "WdfDmaEnablerCreate"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDmaEnablerCreate");
    if (dev == nullptr)
        return STATUS_INVALID_HANDLE;
    if (Config == nullptr || DmaEnablerHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (Config->Size != sizeof(WDF_DMA_ENABLER_CONFIG))
        return STATUS_INFO_LENGTH_MISMATCH;
    // An address width of 0 means no override, so only widths above 64 are refused here.
    if (Config->Profile <= WdfDmaProfileInvalid || Config->Profile >= WdfDmaProfileMaximum ||
        Config->MaximumLength == 0 || Config->AddressWidthOverride > 64)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS st = ValidateAttributes(Attributes, "WdfDmaEnablerCreate");
    if (!NT_SUCCESS(st))
        return st;
    if (Attributes != nullptr && Attributes->ParentObject != nullptr && Attributes->ParentObject != Device)
        return STATUS_INVALID_PARAMETER;
    auto* e = new DmaEnabler(dev->driver);
    e->config = *Config;
    e->device = dev;
    // An explicit width wins over the profile; otherwise 64-bit profiles give 64 and the rest 32.
    ULONG width = Config->AddressWidthOverride != 0 ? Config->AddressWidthOverride
                  : Is64Bit(Config->Profile)        ? 64
                                                    : 32;
    // A width of 32 gives 0xFFFFFFFF and one of 40 gives 0xFFFFFFFFFF. Width 64 is handled apart
    // because shifting a 64-bit value by 64 is undefined in C++.
    e->highest = width >= 64 ? ~0ULL : (1ULL << width) - 1;
    st = Attach(e, dev, Attributes, "WdfDmaEnablerCreate");
    if (NT_SUCCESS(st))
        *DmaEnablerHandle = e->As<WDFDMAENABLER>();
    return st;
}

NTSTATUS WdfCommonBufferCreate(WDFDMAENABLER DmaEnabler, size_t Length, PWDF_OBJECT_ATTRIBUTES Attributes,
                               WDFCOMMONBUFFER* CommonBuffer) {
    if (!CheckIrql(PASSIVE_LEVEL, "WdfCommonBufferCreate"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* e = LookupAs<fx::DmaEnabler>(DmaEnabler, Kind::DmaEnabler, "WdfCommonBufferCreate");
    if (e == nullptr)
        return STATUS_INVALID_HANDLE;
    if (Length == 0 || CommonBuffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS st = ValidateAttributes(Attributes, "WdfCommonBufferCreate");
    if (!NT_SUCCESS(st))
        return st;
    if (Attributes != nullptr && Attributes->ParentObject != nullptr)
        return STATUS_INVALID_PARAMETER; // a common buffer always belongs to its enabler
    // The parameter named CommonBuffer hides the type, so the qualified name is needed.
    auto* cb = new fx::CommonBuffer(e->driver);
    cb->length = Length;
    // Page-aligned, which meets any alignment requirement the device set below a page.
    cb->va = model::AllocateHostMemory(Length, e->driver->tag, model::MemoryKind::CommonBuffer, e->highest,
                                       &cb->phys, RequesterOf(e->device));
    if (cb->va == nullptr) {
        // Not attached yet, so a plain delete is right here; once Attach has been called, the
        // object is no longer this function's to delete.
        delete cb;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    st = Attach(cb, e, Attributes, "WdfCommonBufferCreate");
    if (!NT_SUCCESS(st))
        return st; // the object is gone, and its memory with it
    *CommonBuffer = cb->As<WDFCOMMONBUFFER>();
    return STATUS_SUCCESS;
}

PVOID WdfCommonBufferGetAlignedVirtualAddress(WDFCOMMONBUFFER CommonBuffer) {
    auto* cb = LookupAs<fx::CommonBuffer>(CommonBuffer, Kind::CommonBuffer,
                                          "WdfCommonBufferGetAlignedVirtualAddress");
    return cb != nullptr ? cb->va : nullptr;
}

// The address to program into the device, as opposed to the virtual one the driver uses. A bad
// handle gives 0.
PHYSICAL_ADDRESS WdfCommonBufferGetAlignedLogicalAddress(WDFCOMMONBUFFER CommonBuffer) {
    PHYSICAL_ADDRESS pa{};
    auto* cb = LookupAs<fx::CommonBuffer>(CommonBuffer, Kind::CommonBuffer,
                                          "WdfCommonBufferGetAlignedLogicalAddress");
    if (cb != nullptr)
        pa.QuadPart = static_cast<LONGLONG>(cb->phys);
    return pa;
}

// Returns the length the driver asked for, not a size rounded up to whole pages.
size_t WdfCommonBufferGetLength(WDFCOMMONBUFFER CommonBuffer) {
    auto* cb = LookupAs<fx::CommonBuffer>(CommonBuffer, Kind::CommonBuffer, "WdfCommonBufferGetLength");
    return cb != nullptr ? cb->length : 0;
}
