// The WWAN COM bus: child port devices of the MBB device, the interface record and its peer nodes.
#include "wwan_bus.h"

#include "ipc_sio.h"
#include "tarvex_trace.h"
#include "mbb_driver.h"
#include "wwan_cid.h"

namespace {

// The code presents modem functions as child serial-port devices and pairs IPC devices with peer
// nodes by function type. SetupWwanIFDevice is the way in: its code either plugs in a child
// directly or rebuilds the interface record, whose peers ConnectPeers matches in whichever order
// the two sides arrive. A plugged-in description comes back from the framework through
// Wwan_EvtDeviceListCreatePdo, which builds the child, and the child enters the Children table
// once it starts. DeviceLock guards the lists, the peers, PeersClosed and the Children table.
// ClosePeers refuses later peers until OpenPeers is called.
constexpr WCHAR kDeviceTextPrefix[] = u"Quarn Ostra COM Device ";
constexpr WCHAR kLocation[] = u"WWAN COM Bus";
constexpr LCID kLocaleEnUs = 0x409;
constexpr ULONG kTextChars = 128;        // a 256-byte string
// The value is negative because KeDelayExecutionThread takes a relative time that way, in units of
// 100 ns: 10,000 units are 1 ms.
constexpr LONGLONG kHoldPause = -10'000; // 1 ms

// The peers of the full set, in list order of function type.
constexpr LONG kPeerTypes[WWAN_PEER_COUNT] = {4, 6, 5, 9, 10, 11, 12, 7, 8, 13, 15, 1};

// What the pool block of a peer node carries beyond the node: the tag it is freed with.
struct PEER_BLOCK {
    WWAN_PEER_NODE node;
    // The full set gives each node a tag of its own, so the block has to remember which one
    // ExFreePoolWithTag must be given.
    ULONG tag;
};
// Blocks are allocated with a fixed size of 40 bytes, so a node that outgrows it has to stop the
// build here rather than overrun the pool block.
static_assert(sizeof(PEER_BLOCK) <= 40);
constexpr SIZE_T kPeerBlockSize = 40;

// The product numbers 7101 to 7112 follow the kind.
constexpr WWAN_KIND_INFO kKinds[] = {
    {1, 6, u"AT", u"WWAN_COM_AT_Interface", u"PCI\\VID_6E1B&PID_7101", 0, WwanComRecvCb_AT},
    {2, 7, u"GNSS", u"WWAN_COM_GNSS_Interface", u"PCI\\VID_6E1B&PID_7102", 5, WwanComRecvCb_GNSS},
    {3, 5, u"MD_Log", u"WWAN_COM_TRACE_Interface", u"PCI\\VID_6E1B&PID_7103", 2, WwanComRecvCb_TRACE},
    {4, 9, u"SAP_Log", u"WWAN_COM_SAP_TRACE_Interface", u"PCI\\VID_6E1B&PID_7104", 3,
     WwanComRecvCb_SAP_TRACE},
    {5, 10, u"ADB", u"WWAN_COM_ADB_Interface", u"PCI\\VID_6E1B&PID_7105", 4, WwanComRecvCb_ADB},
    {6, 11, u"KALV SAP", u"WWAN_COM_KALV_SAP_Interface", u"PCI\\VID_6E1B&PID_7106", 6,
     WwanComRecvCb_KALV_SAP},
    {7, 12, u"Full RAM Dump", u"WWAN_COM_CD_Interface", u"PCI\\VID_6E1B&PID_7107", 10, WwanComRecvCb_CD},
    {8, 13, u"NPT", u"WWAN_COM_NPT_Interface", u"PCI\\VID_6E1B&PID_7108", 1, WwanComRecvCb_NPT},
    {9, 1, u"FLASH", u"WWAN_COM_FLASH_Interface", u"PCI\\VID_6E1B&PID_7109", 8, WwanComRecvCb_FLASH},
    {10, 14, u"NMEA", u"WWAN_COM_NMEA_Interface", u"PCI\\VID_6E1B&PID_7110", -1, nullptr},
    {11, 8, u"TEVO GNSS", u"WWAN_COM_TEVO_GNSS_Interface", u"PCI\\VID_6E1B&PID_7111", 9,
     WwanComRecvCb_TEVO_GNSS},
    {12, 15, u"KALV MD", u"WWAN_COM_KALV_MD_Interface", u"PCI\\VID_6E1B&PID_7112", 7, WwanComRecvCb_KALV_MD},
};

// A list head of a record that was never set up is all zero: it holds nothing.
bool ListUsable(const LIST_ENTRY* head) {
    // Walking or emptying an all-zero head would follow a null pointer, so the list walks ask this
    // first.
    return head->Flink != nullptr && head->Blink != nullptr;
}

bool Linked(const LIST_ENTRY* entry) {
    // An entry that points to itself was initialised but is in no list, and a null one was never
    // linked.
    return entry->Flink != nullptr && entry->Flink != entry;
}

// The library reads an IPC device's peer link without the device lock (its opens and closes).
void SetPeer(IPC_ENTRY_DEVICE* device, WWAN_PEER_NODE* node) {
    // The release store makes the node's type and device visible before the pointer to it, which
    // matters to a reader that holds no lock.
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&device->peer), node);
}

// Frees every peer node of the record; the IPC devices linked to them forget them. Caller holds the device
// lock.
ULONG FreePeers(WWAN_IF_DEVICE* record) {
    ULONG n = 0;
    if (!ListUsable(&record->peers))
        return 0;
    while (!IsListEmpty(&record->peers)) {
        PLIST_ENTRY e = RemoveTailList(&record->peers);
        auto* block = CONTAINING_RECORD(e, PEER_BLOCK, node.link);
        IPC_ENTRY_DEVICE* dev = block->node.device;
        // The device's link is cleared before the block is freed, and only while it still points
        // to this node, so a link to another node survives.
        if (dev != nullptr && dev->peer == &block->node)
            SetPeer(dev, nullptr);
        ExFreePoolWithTag(block, block->tag);
        n++;
    }
    return n;
}

// Makes one peer node, matches it with the IPC devices already known, then lists it in the record.
// SetupRecord calls this with the record lock held, so the device lock nests inside the record
// lock and the memory has to be non-paged.
NTSTATUS AddPeer(WDFDEVICE device, LONG type, ULONG tag) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    auto* block = static_cast<PEER_BLOCK*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kPeerBlockSize, tag));
    if (block == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "no peer node for type %d", type);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    block->tag = tag;
    block->node.type = type;
    block->node.device = nullptr;
    block->node.link.Flink = block->node.link.Blink = nullptr;
    ConnectPeers(device, nullptr, &block->node, nullptr);
    WdfSpinLockAcquire(ctx->DeviceLock);
    InsertTailList(&ctx->InterfaceRecord.peers, &block->node.link);
    // A modem-state event still running while the hardware is released would leave this node to nobody.
    const ULONG late = ctx->PeersClosed ? FreePeers(&ctx->InterfaceRecord) : 0;
    WdfSpinLockRelease(ctx->DeviceLock);
    if (late != 0) {
        TraceFn(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "type %d: hardware released, peer freed", type);
        return STATUS_DEVICE_NOT_READY;
    }
    return STATUS_SUCCESS;
}

NTSTATUS StartCidThread(WDFDEVICE device) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    // The stop flag and the stop event are cleared before the thread exists. A new thread could
    // otherwise find the stop request meant for an earlier one and end at once.
    WriteBooleanRelease(&ctx->CidThreadStop, FALSE);
    if (MBB_DEVICE_PARSER_CONTEXT* parser = MbbGetParserContext(device))
        KeClearEvent(&parser->cid_thread_stop);
    HANDLE thread = nullptr;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           CidprocessingThread, device);
    if (!NT_SUCCESS(status)) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "CID thread not started: 0x%08x", status);
        return status;
    }
    PVOID object = nullptr;
    // The object reference outlives the handle closed below, and it is what the stop call needs
    // later.
    status =
        ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "CID thread not referenced: 0x%08x", status);
    ZwClose(thread);
    if (object == nullptr)
        return status;
    // Release hardware stops the thread it finds; one started by a modem-state event that ran late, after
    // the release closed the peers, is stopped here.
    WdfSpinLockAcquire(ctx->DeviceLock);
    // PeersClosed is read and the thread stored under one hold of the lock that ClosePeers takes
    // to set the flag. So either the thread is in the context before the close, or the close is
    // seen here.
    const BOOLEAN late = ctx->PeersClosed;
    if (!late)
        ctx->CidThread = object;
    WdfSpinLockRelease(ctx->DeviceLock);
    if (late) {
        TraceFn(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "hardware released: CID thread stopped");
        // The stop call comes after the spin lock is released, since code under that lock runs at
        // dispatch level and cannot wait for a thread.
        CidprocessingThread_Stop(ctx, object);
        return STATUS_DEVICE_NOT_READY;
    }
    return status;
}

// Set-up of the one interface record with the peers that the code asks for.
NTSTATUS SetupRecord(WDFDEVICE device, LONG code) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    WWAN_IF_DEVICE* record = &ctx->InterfaceRecord;
    WDFSPINLOCK lock = nullptr;
    NTSTATUS status = WwanIFDevicePlugIn(device, code, &lock);
    if (!NT_SUCCESS(status))
        return status;
    // The record is set up again when a later function binds it (flash or dump mode, then ready): it leaves
    // the interface list and gives back its old peers first, so that it is never linked twice.
    WDFSPINLOCK old = record->lock;
    WdfSpinLockAcquire(ctx->DeviceLock);
    // The record's links are checked first because RemoveEntryList on a record that was never
    // linked would write through null pointers.
    if (ListUsable(&ctx->InterfaceList) && Linked(&record->link) && record->link.Blink != nullptr)
        RemoveEntryList(&record->link);
    record->link.Flink = record->link.Blink = nullptr;
    ULONG freed = FreePeers(record);
    // The head is initialised after the old peers are freed; doing it earlier would lose the only
    // way to reach them.
    InitializeListHead(&record->peers); // the peers list is the device lock's, as release hardware frees it
    WdfSpinLockRelease(ctx->DeviceLock);
    if (freed != 0)
        TraceFn(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "record set up again: %u old peers freed", freed);
    // The old lock goes only once the record is out of the interface list and no longer needs it
    // for its old peers.
    if (old != nullptr)
        WdfObjectDelete(old);

    record->lock = lock;
    WdfSpinLockAcquire(record->lock);
    record->code = code;
    // Code 4 gets the single flash peer and code 5 the single dump peer. Any other code that comes
    // this far gets the full set.
    status = code == 4   ? SetupWwanIFDeviceFunction_Flash(device)
             : code == 5 ? SetupWwanIFDeviceFunction_CD(device)
                         : SetupWwanIFDeviceFunctions(device);
    // After a failure the record stays out of the interface list. Peers added before the failing
    // one remain in its peers list, where the next set-up or release frees them.
    if (!NT_SUCCESS(status)) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "code %d: peers not built: 0x%08x", code, status);
        WdfSpinLockRelease(record->lock);
        return status;
    }
    WdfSpinLockRelease(record->lock);
    WdfSpinLockAcquire(ctx->DeviceLock);
    // The record is linked last, so an IPC device that arrives through ConnectPeers finds it with
    // its peers complete.
    InsertHeadList(&ctx->InterfaceList, &record->link);
    WdfSpinLockRelease(ctx->DeviceLock);
    return STATUS_SUCCESS;
}

// Copies until the text ends or cap - 1 characters are used, then terminates, so long text is cut
// and cap must be at least 1. The index is left on the terminator, which the next call overwrites:
// after the 23-character prefix, "AT" lands at 23 and 24 and the new terminator at 25.
void AppendText(WCHAR* out, ULONG cap, ULONG* at, const WCHAR* s) {
    while (*s != 0 && *at + 1 < cap)
        out[(*at)++] = *s++;
    out[*at] = 0;
}

} // namespace

// Kind 1 is row 0 and kind 12 is row 11, so the table has to stay in kind order without gaps.
// Kinds outside the range give null.
const WWAN_KIND_INFO* WwanKindInfo(ULONG kind) {
    return kind >= WWAN_CHILD_KIND_MIN && kind <= WWAN_CHILD_KIND_MAX ? &kKinds[kind - 1] : nullptr;
}

// Types do not follow the order of the kinds, so the table is searched: type 13, for example,
// gives kind 8. An unknown type gives null.
const WWAN_KIND_INFO* WwanKindOfType(LONG type) {
    for (const WWAN_KIND_INFO& k : kKinds)
        if (k.type == type)
            return &k;
    return nullptr;
}

// The pointer leads into the device context, so what callers write through it stays. Kind 10,
// NMEA, has no port record and falls to null here; WwanEnabledFlag deals with it separately.
MBB_PORT_FLAG* WwanPortFlag(MBB_DEVICE_CONTEXT* ctx, ULONG kind) {
    MBB_PORT_FLAGS& f = ctx->PortFlags;
    switch (kind) {
    case 1:
        return &f.at;
    case 2:
        return &f.gnss;
    case 3:
        return &f.modem_log;
    case 4:
        return &f.sap_log;
    case 5:
        return &f.adb;
    case 6:
        return &f.kalv_sap;
    case 7:
        return &f.crash_dump;
    case 8:
        return &f.npt;
    case 9:
        return &f.flash;
    case 11:
        return &f.maker_gnss;
    case 12:
        return &f.kalv_modem;
    default:
        return nullptr;
    }
}

BOOLEAN* WwanEnabledFlag(MBB_DEVICE_CONTEXT* ctx, ULONG kind) {
    if (kind == WWAN_CHILD_KIND_NMEA)
        return &ctx->PortFlags.nmea_enabled;
    MBB_PORT_FLAG* f = WwanPortFlag(ctx, kind);
    return f != nullptr ? &f->enabled : nullptr;
}

// Despite its name this only creates the record's spin lock; no device is plugged in and the
// record itself is not touched.
NTSTATUS WwanIFDevicePlugIn(WDFDEVICE device, LONG code, WDFSPINLOCK* lock) {
    WDF_OBJECT_ATTRIBUTES attrs;
    WDF_OBJECT_ATTRIBUTES_INIT(&attrs);
    attrs.ParentObject = device; // goes with the device, or when the record is set up again
    NTSTATUS status = WdfSpinLockCreate(&attrs, lock);
    if (!NT_SUCCESS(status))
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "code %d: no record lock: 0x%08x", code, status);
    return status;
}

// The tag grows with the index, so the first node has the base tag and the twelfth the base plus
// 11. The first failure ends the loop and leaves the earlier nodes in the record.
NTSTATUS SetupWwanIFDeviceFunctions(WDFDEVICE device) {
    for (ULONG i = 0; i < WWAN_PEER_COUNT; i++) {
        NTSTATUS status = AddPeer(device, kPeerTypes[i], WWAN_PEER_TAG_BASE + i);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetupWwanIFDeviceFunction_CD(WDFDEVICE device) {
    return AddPeer(device, IPC_FUNCTION_DUMP, WWAN_PEER_TAG_CD);
}

NTSTATUS SetupWwanIFDeviceFunction_Flash(WDFDEVICE device) {
    return AddPeer(device, IPC_FUNCTION_BROM, WWAN_PEER_TAG_FLASH);
}

// Codes 6 to 14 only plug in a child and leave the record alone. The others rebuild the record
// first, then plug in the flash or dump child, start the CID thread or do nothing more, depending
// on the code.
NTSTATUS SetupWwanIFDevice(WDFDEVICE device, LONG code, LONG type) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_COMBUS, "code %d type %d", code, type);
    // A disabled flash or dump port is refused before SetupRecord runs, so the existing record and
    // its peers stay in place.
    if (code == 4 && !ctx->PortFlags.flash.enabled) {
        TraceFn(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "flash port disabled");
        return STATUS_UNSUCCESSFUL;
    }
    if (code == 5 && !ctx->PortFlags.crash_dump.enabled) {
        TraceFn(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "crash-dump port disabled");
        return STATUS_UNSUCCESSFUL;
    }
    if (code >= 6 && code <= 14) {
        const WWAN_KIND_INFO* k = WwanKindOfType(type);
        BOOLEAN* enabled = k != nullptr ? WwanEnabledFlag(ctx, k->kind) : nullptr;
        // A port that is switched off, or a type without a child, is no error: nothing is plugged
        // in and the status stays successful.
        NTSTATUS status = STATUS_SUCCESS;
        if (enabled != nullptr && *enabled)
            status = WwanEnumerateInterface(device, type, TRUE);
        // Code 7 also brings the NMEA child, under its own switch and even if the first child
        // failed. The first failure is the one returned: if the first child fails and NMEA
        // succeeds, the caller still sees the first child's error.
        if (code == 7 && ctx->PortFlags.nmea_enabled) {
            NTSTATUS nmea = WwanEnumerateInterface(device, IPC_FUNCTION_NMEA, TRUE);
            if (NT_SUCCESS(status))
                status = nmea;
        }
        return status;
    }
    NTSTATUS status = SetupRecord(device, code);
    if (!NT_SUCCESS(status))
        return status;
    switch (code) {
    case 4:
    case 5:
        return WwanEnumerateInterface(device, type, TRUE);
    case 2:
        TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_COMBUS, "ZIPC record set up");
        return STATUS_SUCCESS;
    case 3:
        return StartCidThread(device);
    default:
        TraceFn(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "code %d not supported", code);
        return STATUS_NOT_SUPPORTED;
    }
}

// Works from either side. A node is matched against the known IPC devices, while an IPC device is
// added to the device list and matched against the peers of the linked records. The result says
// whether an IPC device found a peer; a call with a node returns FALSE even when it matched.
BOOLEAN ConnectPeers(WDFDEVICE device, WWAN_IF_DEVICE* record, WWAN_PEER_NODE* node, IPC_ENTRY_DEVICE* ipc) {
    UNREFERENCED_PARAMETER(record);
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    if (node == nullptr && ipc == nullptr) {
        TraceFn(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "nothing to connect");
        return FALSE;
    }
    BOOLEAN matched = FALSE;
    WdfSpinLockAcquire(ctx->DeviceLock);
    if (node != nullptr) {
        if (ListUsable(&ctx->IpcDeviceList))
            for (PLIST_ENTRY e = ctx->IpcDeviceList.Flink; e != &ctx->IpcDeviceList; e = e->Flink) {
                auto* dev = CONTAINING_RECORD(e, IPC_ENTRY_DEVICE, mbb_link);
                if (dev->type == node->type) {
                    node->device = dev;
                    SetPeer(dev, node);
                }
            }
        WdfSpinLockRelease(ctx->DeviceLock);
        return FALSE;
    }
    // The device list may still be all zero when the first IPC device arrives, so it is set up
    // here before the insertion.
    if (!ListUsable(&ctx->IpcDeviceList))
        InitializeListHead(&ctx->IpcDeviceList);
    // The device is listed whether or not a peer matches now, so that a peer node made later can
    // still find it.
    InsertHeadList(&ctx->IpcDeviceList, &ipc->mbb_link);
    if (ListUsable(&ctx->InterfaceList))
        for (PLIST_ENTRY r = ctx->InterfaceList.Flink; r != &ctx->InterfaceList; r = r->Flink) {
            auto* rec = CONTAINING_RECORD(r, WWAN_IF_DEVICE, link);
            for (PLIST_ENTRY p = rec->peers.Flink; p != &rec->peers; p = p->Flink) {
                auto* peer = CONTAINING_RECORD(p, WWAN_PEER_NODE, link);
                if (peer->type == ipc->type) {
                    peer->device = ipc;
                    SetPeer(ipc, peer);
                    matched = TRUE;
                }
            }
        }
    WdfSpinLockRelease(ctx->DeviceLock);
    return matched;
}

// Breaks the link in both directions so that neither side keeps a pointer to the other. It takes
// no lock itself, so the caller has to hold the device lock, which guards the peers list. The
// device stays in the IPC device list.
VOID ForgetPeerDevice(MBB_DEVICE_CONTEXT* ctx, IPC_ENTRY_DEVICE* ipc) {
    // The record's peers stay listed when the record leaves the interface list (its function's device went
    // first): the record itself is searched, not the interface list.
    WWAN_IF_DEVICE* record = &ctx->InterfaceRecord;
    if (ListUsable(&record->peers))
        for (PLIST_ENTRY p = record->peers.Flink; p != &record->peers; p = p->Flink) {
            auto* peer = CONTAINING_RECORD(p, WWAN_PEER_NODE, link);
            if (peer->device == ipc)
                peer->device = nullptr;
        }
    SetPeer(ipc, nullptr);
}

namespace {

VOID FreeAllPeers(WDFDEVICE device, bool close) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    // Without a device lock there is nothing to guard the list with, so the call ends early.
    if (ctx->DeviceLock == nullptr)
        return;
    WdfSpinLockAcquire(ctx->DeviceLock);
    // The flag is set under the same hold that frees the peers. An AddPeer that gets the lock
    // afterwards sees it and frees its own node.
    if (close)
        ctx->PeersClosed = TRUE;
    ULONG freed = FreePeers(&ctx->InterfaceRecord);
    WdfSpinLockRelease(ctx->DeviceLock);
    TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_COMBUS, "%u peer nodes freed", freed);
}

} // namespace

VOID DisconnectPeers(WDFDEVICE device) {
    FreeAllPeers(device, false);
}

VOID ClosePeers(WDFDEVICE device) {
    FreeAllPeers(device, true);
}

// Undoes the flag set by ClosePeers. Until this runs, AddPeer and StartCidThread give up with
// STATUS_DEVICE_NOT_READY.
VOID OpenPeers(WDFDEVICE device) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    if (ctx->DeviceLock == nullptr)
        return;
    WdfSpinLockAcquire(ctx->DeviceLock);
    ctx->PeersClosed = FALSE;
    WdfSpinLockRelease(ctx->DeviceLock);
}

NTSTATUS WwanEnumerateInterface(WDFDEVICE device, LONG type, BOOLEAN plug_in) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    const WWAN_KIND_INFO* k = WwanKindOfType(type);
    if (k == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "type %d has no child", type);
        return STATUS_UNSUCCESSFUL;
    }
    // The flash and dump functions are exempt because they serve a modem that is not in its ready
    // state. The check applies to ejecting as well as to plugging in.
    if (ReadAcquire(&ctx->DeviceState) != MBB_DEVICE_STATE_READY && type != IPC_FUNCTION_BROM &&
        type != IPC_FUNCTION_DUMP) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "type %d refused: modem not ready", type);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = plug_in ? Wwan_PlugInDevice(device, k->hardware_id, WWAN_CHILD_ID_LENGTH, k->kind)
                              : Wwan_EjectDevice(device, k->kind);
    if (!NT_SUCCESS(status))
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u %s: 0x%08x", k->kind,
                plug_in ? "plug-in" : "eject", status);
    return status;
}

// The description stores the pointer to the id, not its text, so the string has to outlive the
// description. The ids passed by WwanEnumerateInterface are literals from the kind table, which
// last as long as the driver is loaded.
NTSTATUS Wwan_PlugInDevice(WDFDEVICE device, PCWSTR id, ULONG64 id_length, ULONG kind) {
    WWAN_CHILD_ID_DESCRIPTION desc;
    // Zeroing also clears any padding, which would count if two descriptions are compared byte for
    // byte.
    RtlZeroMemory(&desc, sizeof desc);
    desc.header.IdentificationDescriptionSize = sizeof desc;
    desc.kind = kind;
    desc.id_length = id_length;
    desc.id = id;
    NTSTATUS status = WdfChildListAddOrUpdateChildDescriptionAsPresent(WdfFdoGetDefaultChildList(device),
                                                                       &desc.header, nullptr);
    // STATUS_OBJECT_NAME_EXISTS passes NT_SUCCESS, so it is turned into an error; a second plug-in
    // of the same child is then reported as a failure.
    return status == STATUS_OBJECT_NAME_EXISTS ? STATUS_INVALID_PARAMETER : status;
}

// Walks the child list and ejects the first child of the kind. If there is none, the walk ends
// with the failure status of the retrieval, so ejecting an absent kind is an error to the caller.
NTSTATUS Wwan_EjectDevice(WDFDEVICE device, ULONG kind) {
    WDFCHILDLIST list = WdfFdoGetDefaultChildList(device);
    WDF_CHILD_LIST_ITERATOR it;
    WDF_CHILD_LIST_ITERATOR_INIT(&it, WdfRetrievePresentChildren | WdfRetrievePendingChildren);
    WdfChildListBeginIteration(list, &it);
    NTSTATUS status;
    for (;;) {
        WWAN_CHILD_ID_DESCRIPTION desc;
        // The description is cleared and its size set on each pass, because the framework fills it
        // with the id of the child it returns.
        RtlZeroMemory(&desc, sizeof desc);
        desc.header.IdentificationDescriptionSize = sizeof desc;
        WDF_CHILD_RETRIEVE_INFO info;
        WDF_CHILD_RETRIEVE_INFO_INIT(&info, &desc.header);
        WDFDEVICE child = nullptr;
        status = WdfChildListRetrieveNextDevice(list, &it, &child, &info);
        if (!NT_SUCCESS(status))
            break;
        // A pending child may have no device object yet. It has no extension to read the kind from
        // and is passed over.
        if (child == nullptr || WwanGetChildExtension(child)->kind != kind)
            continue;
        if (!WdfChildListRequestChildEject(list, &desc.header))
            TraceFn(TRACE_LEVEL_WARNING, TRACE_FLAG_COMBUS, "kind %u: eject not requested", kind);
        WdfChildListUpdateChildDescriptionAsMissing(list, &desc.header);
        TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_COMBUS, "kind %u ejected", kind);
        WwanChildDevCleanup(device, kind);
        break;
    }
    // Both ways out of the loop come through here, so the iteration that was begun is also ended.
    WdfChildListEndIteration(list, &it);
    return status;
}

VOID WwanChildDevCleanup(WDFDEVICE device, ULONG kind) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    // NMEA has no IPC port to close and its slot is -1, which must not index the bindings.
    // Clearing its switch keeps code 7 from plugging it in again.
    if (kind == WWAN_CHILD_KIND_NMEA) {
        ctx->PortFlags.nmea_enabled = FALSE;
        return;
    }
    const WWAN_KIND_INFO* k = WwanKindInfo(kind);
    MBB_PORT_FLAG* flag = WwanPortFlag(ctx, kind);
    if (k == nullptr || flag == nullptr)
        return;
    WwanChildCloseIpcPort(k->type, &flag->opened, &ctx->PortBindings[k->slot]);
}

BOOLEAN WwanOpenIpcPort(IPC_ENTRY_DEVICE* device) {
    if (device == nullptr || device->ops.open == nullptr)
        return FALSE;
    // Refused as already open is open all the same.
    return device->ops.open(device) || ReadAcquire(&device->state) == IPC_DEVICE_OPEN;
}

// The opened flag makes a repeated call do nothing. The IPC device is looked up again by type, and
// if it is gone only the binding and the flag are cleared.
VOID WwanChildCloseIpcPort(LONG type, BOOLEAN* opened, WWAN_PORT_BINDING* binding) {
    if (!*opened)
        return;
    binding->device = IpcGetPortFnContextSio(type);
    if (binding->device != nullptr && binding->device->ops.close != nullptr)
        binding->device->ops.close(binding->device);
    binding->device = nullptr; // the library may free it once closed
    *opened = FALSE;
}

NTSTATUS Wwan_EvtDeviceListCreatePdo(WDFCHILDLIST list, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER id,
                                     PWDFDEVICE_INIT init) {
    auto* desc = CONTAINING_RECORD(id, WWAN_CHILD_ID_DESCRIPTION, header);
    return WwanCreateChildPdo(WdfChildListGetDevice(list), init, desc->id, desc->kind);
}

// A bus scan marks the known children as present again, so the scan itself does not remove any.
// Wwan_EjectDevice is where a child is reported missing.
VOID Bus_EvtChildListScanForChildren(WDFCHILDLIST list) {
    WdfChildListUpdateAllChildDescriptionsAsPresent(list);
}

BOOLEAN Bus_EvtChildListDeviceReenumerated(WDFCHILDLIST list, WDFDEVICE old_device,
                                           PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER old_address,
                                           PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER new_address) {
    UNREFERENCED_PARAMETER(list);
    UNREFERENCED_PARAMETER(old_device);
    UNREFERENCED_PARAMETER(old_address);
    UNREFERENCED_PARAMETER(new_address);
    return TRUE;
}

// Builds a child in the order the framework needs: ids, text and callbacks go into init before
// WdfDeviceCreate, locks and queues follow on the new device. The port switches and the receive
// hook are changed near the end, so the earlier failures have nothing to put back.
NTSTATUS WwanCreateChildPdo(WDFDEVICE parent, PWDFDEVICE_INIT init, PCWSTR id, ULONG kind) {
    const WWAN_KIND_INFO* k = WwanKindInfo(kind);
    if (k == nullptr) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u unknown", kind);
        return STATUS_UNSUCCESSFUL;
    }
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(parent);
    WCHAR text[kTextChars];
    ULONG at = 0;
    AppendText(text, kTextChars, &at, kDeviceTextPrefix);
    AppendText(text, kTextChars, &at, k->text_suffix);
    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_SERIAL_PORT);

    UNICODE_STRING id_string;
    RtlInitUnicodeString(&id_string, id);
    NTSTATUS status = WdfPdoInitAssignDeviceID(init, &id_string);
    if (NT_SUCCESS(status))
        status = WdfPdoInitAddHardwareID(init, &id_string);
    if (NT_SUCCESS(status))
        status = WdfPdoInitAddCompatibleID(init, &id_string);
    if (!NT_SUCCESS(status)) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: ids: 0x%08x", kind, status);
        return status;
    }
    // The instance id is the kind in two digits, "07" for kind 7 and "12" for kind 12. It tells
    // the children of the bus apart and stays the same each time a kind is plugged in.
    WCHAR instance[3] = {static_cast<WCHAR>(u'0' + kind / 10), static_cast<WCHAR>(u'0' + kind % 10), 0};
    UNICODE_STRING instance_string;
    RtlInitUnicodeString(&instance_string, instance);
    status = WdfPdoInitAssignInstanceID(init, &instance_string);
    if (!NT_SUCCESS(status)) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: instance id: 0x%08x", kind, status);
        return status;
    }
    UNICODE_STRING text_string, location;
    RtlInitUnicodeString(&text_string, text);
    RtlInitUnicodeString(&location, kLocation);
    status = WdfPdoInitAddDeviceText(init, &text_string, &location, kLocaleEnUs);
    if (!NT_SUCCESS(status)) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: device text: 0x%08x", kind, status);
        return status;
    }
    WdfPdoInitSetDefaultLocale(init, kLocaleEnUs);

    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = ChildPdo_EvtDeviceD0Entry;
    pnp.EvtDeviceD0Exit = ChildPdo_EvtDeviceD0Exit;
    pnp.EvtDeviceSurpriseRemoval = ChildPdo_EvtDeviceSurpriseRemoval;
    pnp.EvtDeviceSelfManagedIoInit = ChildPdo_EvtDeviceSelfManagedIoInit;
    pnp.EvtDeviceSelfManagedIoCleanup = ChildPdo_EvtDeviceSelfManagedIoCleanup;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WdfPdoInitAllowForwardingRequestToParent(init);

    WDF_OBJECT_ATTRIBUTES attrs;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attrs, WWAN_CHILD_DEVICE_EXTENSION);
    WDFDEVICE child = nullptr;
    status = WdfDeviceCreate(&init, &attrs, &child);
    if (!NT_SUCCESS(status)) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: device: 0x%08x", kind, status);
        return status;
    }
    WWAN_CHILD_DEVICE_EXTENSION* ext = WwanGetChildExtension(child);
    ext->kind = kind;
    ext->read_index = ext->write_index = 0;
    ext->remote_target = nullptr;
    ext->removing = FALSE;
    WDF_OBJECT_ATTRIBUTES lock_attrs;
    WDF_OBJECT_ATTRIBUTES_INIT(&lock_attrs);
    // With the child as parent, the locks are deleted along with it, also when a later step fails.
    lock_attrs.ParentObject = child;
    status = WdfSpinLockCreate(&lock_attrs, &ext->ring_lock);
    if (NT_SUCCESS(status))
        status = WdfWaitLockCreate(&lock_attrs, &ext->write_lock);
    if (NT_SUCCESS(status))
        status = WdfWaitLockCreate(&lock_attrs, &ext->target_lock);
    if (!NT_SUCCESS(status)) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: locks: 0x%08x", kind, status);
        return status;
    }

    // Writes sleep in the port while it stalls: the queue's callbacks run at passive level.
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoRead = WwanChildEvtIoRead;
    queue.EvtIoWrite = WwanChildEvtIoWrite;
    WDF_OBJECT_ATTRIBUTES queue_attrs;
    WDF_OBJECT_ATTRIBUTES_INIT(&queue_attrs);
    queue_attrs.ExecutionLevel = WdfExecutionLevelPassive;
    status = WdfIoQueueCreate(child, &queue, &queue_attrs, &ext->default_queue);
    if (NT_SUCCESS(status)) {
        // A manual queue has no callbacks: requests put there wait until the driver takes them
        // out. Its set-up overwrites the same config structure, which the first queue no longer
        // needs.
        WDF_IO_QUEUE_CONFIG_INIT(&queue, WdfIoQueueDispatchManual);
        status = WdfIoQueueCreate(child, &queue, WDF_NO_OBJECT_ATTRIBUTES, &ext->parked_reads);
    }
    if (!NT_SUCCESS(status)) {
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: queues: 0x%08x", kind, status);
        return status;
    }

    BOOLEAN* enabled = WwanEnabledFlag(ctx, kind);
    MBB_PORT_FLAG* flag = WwanPortFlag(ctx, kind);
    // The old switch value is kept for the failure path below. Kinds 1 to 12 each have a switch,
    // so the pointer is not null here.
    const BOOLEAN was_enabled = *enabled;
    // NMEA has no receive hook, so no IPC device is looked up for it. For the other kinds the
    // lookup may give null, and the hook is then left alone.
    IPC_ENTRY_DEVICE* sio = k->receive != nullptr ? IpcGetPortFnContextSio(k->type) : nullptr;
    *enabled = TRUE;
    if (flag != nullptr)
        WriteBooleanRelease(&flag->added, TRUE);
    const WWAN_RECEIVE_HOOK was_receive = sio != nullptr ? WwanSwapReceiveHook(sio, k->receive) : nullptr;

    RtlInitUnicodeString(&ctx->ChildInterfaceReference, k->reference);
    // The interface belongs to the parent, not to the child. The reference string, one per kind,
    // is what distinguishes the interfaces of the same class.
    status = WdfDeviceCreateDeviceInterface(parent, &GUID_WWAN_COM_INTERFACE, &ctx->ChildInterfaceReference);
    if (!NT_SUCCESS(status)) {
        // The child is dropped: its port is not added and its switch goes back, so a later binding plugs it
        // again.
        TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u: interface: 0x%08x", kind, status);
        *enabled = was_enabled;
        if (flag != nullptr)
            WriteBooleanRelease(&flag->added, FALSE);
        if (sio != nullptr)
            WwanSwapReceiveHook(sio, was_receive);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ChildPdo_EvtDeviceD0Entry(WDFDEVICE child, WDF_POWER_DEVICE_STATE previous) {
    WWAN_CHILD_DEVICE_EXTENSION* ext = WwanGetChildExtension(child);
    POWER_ACTION action = WdfDeviceGetSystemPowerAction(child);
    TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_COMBUS, "kind %u from %d, action %d", ext->kind, previous,
            action);
    // The removing mark is cleared when the device starts from the final D3 state with no system
    // power action under way. A return from system sleep, with an action pending, leaves it as it
    // is.
    if (previous == WdfPowerDeviceD3Final && action == PowerActionNone) {
        WdfWaitLockAcquire(ext->target_lock, nullptr);
        ext->removing = FALSE;
        WdfWaitLockRelease(ext->target_lock);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ChildPdo_EvtDeviceD0Exit(WDFDEVICE child, WDF_POWER_DEVICE_STATE target) {
    TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_COMBUS, "kind %u to %d", WwanGetChildExtension(child)->kind,
            target);
    return STATUS_SUCCESS;
}

VOID ChildPdo_EvtDeviceSurpriseRemoval(WDFDEVICE child) {
    TraceFn(TRACE_LEVEL_ERROR, TRACE_FLAG_COMBUS, "kind %u", WwanGetChildExtension(child)->kind);
}

// Once started, the child takes the modem's data for its kind.
NTSTATUS ChildPdo_EvtDeviceSelfManagedIoInit(WDFDEVICE child) {
    const ULONG kind = WwanGetChildExtension(child)->kind;
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(WdfPdoGetParent(child));
    // A kind beyond the table gets no slot but still starts without an error.
    if (kind < MBB_CHILD_SLOTS) {
        WdfSpinLockAcquire(ctx->DeviceLock);
        ctx->Children[kind] = child;
        WdfSpinLockRelease(ctx->DeviceLock);
    }
    return STATUS_SUCCESS;
}

// On its removal, before its locks and queues go: no new delivery finds it, and those holding it end (a
// delivery to the upper driver is bounded by its time-out).
VOID ChildPdo_EvtDeviceSelfManagedIoCleanup(WDFDEVICE child) {
    const ULONG kind = WwanGetChildExtension(child)->kind;
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(WdfPdoGetParent(child));
    if (kind >= MBB_CHILD_SLOTS)
        return;
    for (;;) {
        WdfSpinLockAcquire(ctx->DeviceLock);
        // The slot is cleared only while it holds this child, so that another child of the same
        // kind already entered there stays.
        if (ctx->Children[kind] == child)
            ctx->Children[kind] = nullptr;
        // The holds are read under the same lock that cleared the slot. At zero no delivery is
        // using the child and none can newly find it through the slot, so its locks and queues may
        // go.
        const LONG holds = ctx->ChildHolds[kind];
        WdfSpinLockRelease(ctx->DeviceLock);
        if (holds == 0)
            return;
        LARGE_INTEGER pause;
        pause.QuadPart = kHoldPause;
        // The pause comes after the lock is released, because sleeping is not allowed at dispatch
        // level and the holders may need the lock to let go.
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
}
