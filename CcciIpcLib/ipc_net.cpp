// The net IPC device and its adapter table: registration of the ccmni interfaces with the bridge, the
// binding of MBIM data sessions to them as the host and the modem activate and deactivate contexts, and the
// transmit entry by session.
#include "ipc_net.h"

#include "ipc_context.h"
#include "ipc_trace.h"
#include "mbim_wire.h"
#include "skbuff.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_port.h"
#include "SharedCode/ext_drv/ccci/eccci/ccmni.h"
#include "SharedCode/ext_drv/ccci/eccci/hif/ccci_hif_dpmaif.h"

// Keeps one shared net device whose table reaches each adapter's link from two arrays: the adapter
// slots, by interface index, own the links, and the session slots only point at them. The MBIM
// lookups read control messages in both directions and, under the table lock, turn CONNECT changes
// into activate or deactivate calls, which fill or clear a session slot and open or stop the
// adapter. The outcome travels back through the pending binding and status in the table, valid for
// that one lock hold. Transmits resolve a session to its adapter under the same lock, then send
// without it; the sender count and idle event make removal wait for them.
#define NET_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_NET, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Bit 7 of the stored session marks a link as unbound, so 5 (0x05) reads as bound and anything
// from 0x80 up does not. Session numbers kept in a link must therefore stay below 128.
bool session_bound(const IPC_NET_LINK* link) {
    return (static_cast<u8>(link->session) & 0x80) == 0;
}

// Undoes the binding of a link to its session (the session slot holds exactly this link).
void unbind_session(IPC_NET_LINK_TABLE* table, IPC_NET_LINK* link) {
    // The cast makes a negative value large, so an unbound link fails the range test instead of
    // indexing before the array.
    const u8 session = static_cast<u8>(link->session);
    if (session < IPC_NET_MAX_SESSIONS && table->sessions[session] == link)
        table->sessions[session] = nullptr;
    // The link is marked unbound even when the slot held another link and was left alone.
    link->session = static_cast<s8>(IPC_NET_SESSION_UNBOUND);
}

// Gives the device in the lowest filled slot, or null when no adapter is left. The caller holds
// the table lock, as the slots change under it.
net_device* first_adapter(const IPC_NET_LINK_TABLE* table) {
    for (IPC_NET_LINK* link : table->adapters)
        if (link && link->dev)
            return link->dev;
    return nullptr;
}

// Frees a device this call created before it was used.
void drop_new_device(IPC_ENTRY_DEVICE* device) {
    // Unlink first: once the device is off the list no new lookup can reach the memory freed next.
    IpcRemoveEntryDevice(device);
    kfree(device->target, IPC_NET_TABLE_TAG);
    kfree(device, IPC_NET_DEVICE_TAG + static_cast<ULONG>(device->type));
}

} // namespace

// Interface indexes below the port count are net adapters; with a count of 8, index 7 passes and 8
// does not. A count of 0 accepts any index. Negative indexes pass here as well, so IpcNetAdd
// checks the lower bound itself before it uses the index as a slot.
s32 IpcNetGetType(const net_device* dev) {
    if (!dev)
        return IPC_FUNCTION_NONE;
    const int rows = ccci_net_port_count();
    return rows == 0 || dev->ifindex < rows ? IPC_FUNCTION_NET : IPC_FUNCTION_NONE;
}

// The first adapter creates the shared device and its table, later ones find that device in the
// list and only add a link. Each failure path undoes just what this call made. Returns 0, or a
// negative errno with dev left unlinked.
int IpcNetAdd(net_device* dev) {
    IPC_CONTEXT* ctx = IpcGetIpcContext();
    if (!ctx || !dev) {
        NET_TRACE(TRACE_LEVEL_ERROR, "context %p net device %p", ctx, dev);
        return -EINVAL;
    }
    const s32 type = IpcNetGetType(dev);
    if (type != IPC_FUNCTION_NET) {
        NET_TRACE(TRACE_LEVEL_ERROR, "%s: type %d refused", dev->name, type);
        return -EINVAL;
    }
    IPC_ENTRY_DEVICE* device = RetrieveIpcLinkFnContext(ctx->DeviceListLock, &ctx->NetDeviceList, type);
    // Remembered for the failure paths: a device found in the list already serves other adapters
    // and must survive a refusal of this one.
    const bool created = device == nullptr;
    if (created) {
        device = static_cast<IPC_ENTRY_DEVICE*>(
            kzalloc(sizeof(IPC_ENTRY_DEVICE), 0, IPC_NET_DEVICE_TAG + static_cast<ULONG>(type)));
        if (!device) {
            NET_TRACE(TRACE_LEVEL_ERROR, "%s: no net IPC device", dev->name);
            return -ENOMEM;
        }
        device->type = type;
        device->device = IpcGetWdfDevice(nullptr);
        auto* table =
            static_cast<IPC_NET_LINK_TABLE*>(kzalloc(sizeof(IPC_NET_LINK_TABLE), 0, IPC_NET_TABLE_TAG));
        if (!table) {
            NET_TRACE(TRACE_LEVEL_ERROR, "%s: no link table", dev->name);
            kfree(device, IPC_NET_DEVICE_TAG + static_cast<ULONG>(type));
            return -ENOMEM;
        }
        KeInitializeSpinLock(&table->lock);
        // Starts signalled, as no transmit is running yet; otherwise removing an adapter that
        // never sent would wait forever. A notification event stays signalled until it is cleared,
        // so several removals can pass it.
        KeInitializeEvent(&table->idle, NotificationEvent, TRUE);
        table->pending_binding = nullptr;
        // The first adapter is the default until it is removed; IpcNetRemove then picks another.
        table->default_adapter = dev;
        device->target = table;
        IpcInsertEntryDevice(device, &ctx->NetDeviceList, IPC_DEVICE_KIND_NET);
    }
    auto* table = static_cast<IPC_NET_LINK_TABLE*>(device->target);
    // The index picks the adapter slot; a slot already taken would lose its link.
    if (dev->ifindex < 0 || static_cast<u32>(dev->ifindex) >= IPC_NET_MAX_ADAPTERS ||
        table->adapters[dev->ifindex]) {
        NET_TRACE(TRACE_LEVEL_ERROR, "%s: interface index %d refused", dev->name, dev->ifindex);
        if (created)
            drop_new_device(device);
        return -ENOMEM;
    }
    auto* link = static_cast<IPC_NET_LINK*>(kzalloc(sizeof(IPC_NET_LINK), 0, IPC_NET_LINK_TAG));
    if (!link) {
        NET_TRACE(TRACE_LEVEL_ERROR, "%s: no link", dev->name);
        if (created)
            drop_new_device(device);
        return -ENOMEM;
    }
    // Zeroed memory would read as bound to session 0, since 0 has bit 7 clear, so the unbound mark
    // has to be set before the link can be found.
    link->session = static_cast<s8>(IPC_NET_SESSION_UNBOUND);
    link->adapter_index = static_cast<u8>(dev->ifindex);
    link->dev = dev;
    // Both back pointers are set before the link enters its slot, so whoever finds the link under
    // the lock meets a complete adapter.
    dev->ipc_device = device;
    dev->link = link;
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    table->adapters[dev->ifindex] = link;
    KeReleaseSpinLock(&table->lock, irql);
    NET_TRACE(TRACE_LEVEL_INFORMATION, "%s: adapter %d", dev->name, dev->ifindex);
    return 0;
}

// Closes the adapter's session, takes its link out of the table and frees it, waits for running
// transmits, and brings the shared device down with its last adapter. It may wait without limit,
// so call it at PASSIVE_LEVEL and not from a transmit, which would wait for itself.
void IpcNetRemove(net_device* dev) {
    if (!dev || !dev->ipc_device) {
        NET_TRACE(TRACE_LEVEL_ERROR, "net device %p has no IPC device", dev);
        return;
    }
    IPC_ENTRY_DEVICE* device = dev->ipc_device;
    // Without a net link table there are no slots to clear, so the device is only deactivated.
    if (device->type != IPC_FUNCTION_NET || !device->target) {
        dev->ipc_device = nullptr;
        IpcDeactivateDevice(device);
        return;
    }
    auto* table = static_cast<IPC_NET_LINK_TABLE*>(device->target);
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    if (IPC_NET_LINK* link = dev->link) {
        // IpcNetLinkDeactivate clears the slot and stops the adapter, and leaves the link unbound
        // when it succeeds. If the slot is empty or holds another adapter's link, this link is
        // still bound afterwards, and unbind_session then marks it without touching the foreign
        // slot.
        const u8 session = static_cast<u8>(link->session);
        if (session_bound(link) && session < IPC_NET_MAX_SESSIONS && table->sessions[session])
            IpcNetLinkDeactivate(device, nullptr, dev, table->sessions[session], nullptr);
        if (session_bound(link))
            unbind_session(table, link);
        // The slot must be empty before the link is freed and before the default adapter is chosen
        // again and the adapters are counted, or both would still see this one.
        if (link->adapter_index < IPC_NET_MAX_ADAPTERS && table->adapters[link->adapter_index] == link)
            table->adapters[link->adapter_index] = nullptr;
        kfree(link, IPC_NET_LINK_TAG);
        dev->link = nullptr;
    }
    // Packets for sessions without a link go to the default adapter: it must stay a live one.
    if (table->default_adapter == dev)
        table->default_adapter = first_adapter(table);
    // Counted in the same lock hold that emptied the slot, so the answer belongs to this removal.
    const bool last = IpcNetCountAdapters(table) == 0;
    // The lock has to go before the wait: a transmit needs it to drop the sender count and signal
    // the event, and a spin lock holder may not block. The count covers the whole table, so sends
    // on other adapters prolong the wait too.
    KeReleaseSpinLock(&table->lock, irql);
    // A transmit that found the device before it was unlinked may still be in it: its caller frees it next.
    KeWaitForSingleObject(&table->idle, Executive, KernelMode, FALSE, nullptr);
    dev->ipc_device = nullptr;
    if (last)
        IpcDeactivateDevice(device);
}

// Counts filled session slots; IpcNetDeviceClose uses a zero to decide that the shared device is
// no longer open. Call it with the table lock held.
u32 IpcNetCountSessions(const IPC_NET_LINK_TABLE* table) {
    u32 n = 0;
    for (const IPC_NET_LINK* link : table->sessions)
        n += link ? 1 : 0;
    return n;
}

u32 IpcNetCountAdapters(const IPC_NET_LINK_TABLE* table) {
    u32 n = 0;
    for (const IPC_NET_LINK* link : table->adapters)
        n += link ? 1 : 0;
    return n;
}

IPC_ENTRY_DEVICE* IpcGetNetDevice() {
    IPC_CONTEXT* ctx = IpcGetIpcContext();
    return ctx ? RetrieveIpcLinkFnContext(ctx->DeviceListLock, &ctx->NetDeviceList, IPC_FUNCTION_NET)
               : nullptr;
}

// Completes a chain that will not be sent and gives its length. The count is taken first, because
// the chain is not walked again once it has been handed over. A null chain gives 0 and no
// completion.
u32 IpcNetCompleteSkbChain(sk_buff* first) {
    u32 n = 0;
    for (const sk_buff* p = first; p; p = p->chain_next)
        n++;
    if (first)
        WwanTx_IndicateCompletions(first);
    return n;
}

// Called when the net IPC device goes: the adapters still registered lose their links to it.
void IpcNetReleaseTable(IPC_NET_LINK_TABLE* table) {
    if (!table)
        return;
    // The loop takes each slot by reference so that it can clear it. The net devices themselves
    // survive with null back pointers, which makes a later IpcNetRemove on them return at its
    // first check. No lock is taken here, so nobody else may be using the table by now.
    for (IPC_NET_LINK*& link : table->adapters) {
        if (!link)
            continue;
        if (link->dev) {
            link->dev->ipc_device = nullptr;
            link->dev->link = nullptr;
        }
        kfree(link, IPC_NET_LINK_TAG);
        link = nullptr;
    }
    kfree(table, IPC_NET_TABLE_TAG);
}

void IpcNetGetBufferDefaults(IPC_NET_BUFFER_CONFIG* config) {
    if (!config)
        return;
    config->rx_fragment_ring_size = 8192;
    config->rx_max_frame_size = 4096;
    config->skb_header_size = SKB_HEADER_SIZE;
    config->headroom = CCMNI_HEADER_SIZE;
    config->tx_max_frame_size = 4096;
}

namespace {

// Signed because results travel as s32 through the binding code; IpcLookupMbimResponse casts them
// back to u32 when it writes the message.
constexpr s32 kNotActivated = static_cast<s32>(mbim::kStatusContextNotActivated);

// The target is cast only for a net device, since its type follows from the device type. Null
// covers a missing device, a wrong type and a missing table, so callers need one test.
IPC_NET_LINK_TABLE* table_of(const IPC_ENTRY_DEVICE* device) {
    return device && device->type == IPC_FUNCTION_NET ? static_cast<IPC_NET_LINK_TABLE*>(device->target)
                                                      : nullptr;
}

// Status is optional: indications, host requests and adapter removal have none to correct.
void fail_status(s32* status) {
    if (status)
        *status = kNotActivated;
}

void binding_done(WWAN_PORT_BINDING* binding) {
    if (binding)
        binding->status = STATUS_SUCCESS;
}

// The lookup in progress learns how the open or close it caused went.
void settle_pending(IPC_NET_LINK_TABLE* table, bool failed) {
    // Only a failure writes the status; on success the caller's starting value stands. The binding
    // gets STATUS_SUCCESS either way, so it does not tell whether the session opened.
    WWAN_PORT_BINDING* binding = table->pending_binding;
    if (!binding)
        return;
    // Cleared before the rest so that another open or close in the same lock hold cannot settle
    // this binding twice.
    table->pending_binding = nullptr;
    if (failed)
        fail_status(table->pending_status);
    binding->status = STATUS_SUCCESS;
}

bool mbim_open() {
    IPC_CONTEXT* ctx = IpcGetIpcContext();
    return ctx && ctx->MbimOpen == 1;
}

// The bytes of the binding's message that may be read: its length, within the buffer's size when given.
u32 held_bytes(const WWAN_PORT_BINDING* binding) {
    // A length of 100 in a buffer of 64 gives 64; a buffer size of 0 means not given, and the
    // length stands.
    if (binding->buffer_size != 0 && binding->buffer_size < binding->length)
        return binding->buffer_size;
    return binding->length;
}

// Holds the table's lock for one lookup; the pending fields live only as long as it.
class TableLock {
public:
    // A null table is allowed and takes no lock, so callers can build the guard before they know
    // whether there is a table. The spin lock is not recursive: nothing called while the guard
    // lives may take it again.
    explicit TableLock(IPC_NET_LINK_TABLE* table) : table_(table) {
        if (table_)
            KeAcquireSpinLock(&table_->lock, &irql_);
    }
    ~TableLock() {
        if (!table_)
            return;
        // Cleared before the release, because the status may point at a local variable of the
        // caller that is about to vanish and the next holder must not find it.
        table_->pending_binding = nullptr;
        table_->pending_status = nullptr;
        KeReleaseSpinLock(&table_->lock, irql_);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    IPC_NET_LINK_TABLE* table_;
    KIRQL irql_ = PASSIVE_LEVEL;
};

} // namespace

// Opens one adapter and moves the shared device to the open state. A device that is already open
// is accepted, as another session may have opened it through its own adapter. The MBIM paths come
// here with the table lock held, so ndo_open runs at DISPATCH_LEVEL and must not block.
NTSTATUS IpcNetDeviceOpen(net_device* dev) {
    IPC_ENTRY_DEVICE* device = dev ? dev->ipc_device : nullptr;
    IPC_NET_LINK_TABLE* table = table_of(device);
    const LONG state = device ? ReadAcquire(&device->state) : IPC_DEVICE_LISTED;
    NTSTATUS status = STATUS_SUCCESS;
    if (!table || (state != IPC_DEVICE_BOUND && state != IPC_DEVICE_OPEN)) {
        NET_TRACE(TRACE_LEVEL_ERROR, "net device %p not bound (state %d)", device, static_cast<int>(state));
        status = STATUS_UNSUCCESSFUL;
    } else if (!dev->netdev_ops || !dev->netdev_ops->ndo_open) {
        NET_TRACE(TRACE_LEVEL_ERROR, "%s has no open", dev->name);
        status = STATUS_UNSUCCESSFUL;
    } else if (const int r = dev->netdev_ops->ndo_open(dev); r < 0) {
        NET_TRACE(TRACE_LEVEL_ERROR, "%s: open gave %d", dev->name, r);
        // A failed open may have got part of the way, so the adapter is stopped again; the result
        // of that stop does not change the failure reported.
        if (dev->netdev_ops->ndo_stop)
            dev->netdev_ops->ndo_stop(dev);
        status = STATUS_UNSUCCESSFUL;
    } else {
        InterlockedExchange(&device->state, IPC_DEVICE_OPEN);
    }
    // Runs after failures too, so the waiting binding is settled whichever branch was taken, as
    // long as there is a table to find it in.
    if (table)
        settle_pending(table, !NT_SUCCESS(status));
    return status;
}

// Stops one adapter; the caller must already have cleared its session slot, because the slots left
// decide the state of the shared device. With sessions 0 and 3 bound, closing 3 leaves one slot
// and the device stays open; closing 0 then leaves none and it returns to bound.
NTSTATUS IpcNetDeviceClose(net_device* dev) {
    IPC_ENTRY_DEVICE* device = dev ? dev->ipc_device : nullptr;
    IPC_NET_LINK_TABLE* table = table_of(device);
    NTSTATUS status = STATUS_SUCCESS;
    if (!table || ReadAcquire(&device->state) != IPC_DEVICE_OPEN) {
        NET_TRACE(TRACE_LEVEL_ERROR, "net device %p not open", device);
        status = STATUS_UNSUCCESSFUL;
    } else if (!dev->netdev_ops || !dev->netdev_ops->ndo_stop || dev->netdev_ops->ndo_stop(dev) < 0) {
        NET_TRACE(TRACE_LEVEL_ERROR, "%s: stop failed", dev->name);
        status = STATUS_UNSUCCESSFUL;
    } else if (IpcNetCountSessions(table) == 0) {
        InterlockedExchange(&device->state, IPC_DEVICE_BOUND);
    }
    // After a close from the modem the MBIM flag is already 0, so nothing is settled here while
    // unbind_all works through several links; IpcLookupMbimResponse sets the binding status once
    // at the end.
    if (table && mbim_open())
        settle_pending(table, !NT_SUCCESS(status));
    return status;
}

// Binds the adapter's link to a session and opens the adapter; the caller holds the table lock.
// Refusals before the open return 0 and show only in status, so read status, not just the result.
// Only a failed open returns an error code.
NTSTATUS IpcNetLinkActivate(WWAN_PORT_BINDING* binding, net_device* dev, u32 session, s32* status) {
    IPC_ENTRY_DEVICE* device = binding ? binding->device : nullptr;
    IPC_NET_LINK_TABLE* table = table_of(device);
    // The last test keeps out an adapter that belongs to another device, whose link would
    // otherwise enter this table's slots.
    if (session >= IPC_NET_MAX_SESSIONS || !table || !dev || !dev->link || dev->ipc_device != device) {
        NET_TRACE(TRACE_LEVEL_ERROR, "session %u on net device %p refused", session, device);
        fail_status(status);
        binding_done(binding);
        return 0;
    }
    // A filled slot is not overwritten: the link in it would still believe it was bound.
    if (table->sessions[session]) {
        NET_TRACE(TRACE_LEVEL_ERROR, "Session slot already in use: %u", session);
        fail_status(status);
        binding_done(binding);
        return 0;
    }
    IPC_NET_LINK* link = dev->link;
    // The slot, the link's session and the pending fields are all set before the open, as
    // IpcNetDeviceOpen settles the binding through those fields.
    table->sessions[session] = link;
    table->pending_binding = binding;
    table->pending_status = status;
    link->session = static_cast<s8>(session);
    const NTSTATUS result = IpcNetDeviceOpen(dev);
    if (!NT_SUCCESS(result)) {
        // The host is told the activation failed: the table must not keep the session.
        NET_TRACE(TRACE_LEVEL_ERROR, "session %u on %s not opened (0x%08x), unbound", session, dev->name,
                  static_cast<unsigned>(result));
        unbind_session(table, link);
        fail_status(status);
    } else {
        NET_TRACE(TRACE_LEVEL_INFORMATION, "session %u bound to %s", session, dev->name);
    }
    return result;
}

// Unbinds a link and stops its adapter; the caller holds the table lock. The result is 0 in all
// cases, with refusals shown in status. A link that is already unbound is only traced and leaves
// status alone, because the wanted end state is there.
int IpcNetLinkDeactivate(IPC_ENTRY_DEVICE* device, WWAN_PORT_BINDING* binding, net_device* dev,
                         IPC_NET_LINK* link, s32* status) {
    IPC_NET_LINK_TABLE* table = table_of(device);
    const u8 session = link ? static_cast<u8>(link->session) : IPC_NET_SESSION_UNBOUND;
    if (!link) {
        NET_TRACE(TRACE_LEVEL_ERROR, "no link");
        fail_status(status);
    } else if (IpcNetGetType(dev) != IPC_FUNCTION_NET || !table) {
        NET_TRACE(TRACE_LEVEL_ERROR, "net device %p / table %p refused", dev, table);
        fail_status(status);
    } else if (!session_bound(link) || session >= IPC_NET_MAX_SESSIONS || !table->sessions[session]) {
        NET_TRACE(TRACE_LEVEL_ERROR, "link of adapter %u not bound", link->adapter_index);
    } else if (table->sessions[session] != link || link->dev != dev) {
        NET_TRACE(TRACE_LEVEL_ERROR, "session %u is not bound to %s", session, dev->name);
        fail_status(status);
    } else {
        // Cleared before the close, so that IpcNetCountSessions no longer counts this session when
        // the device state is decided.
        table->sessions[session] = nullptr;
        link->session = static_cast<s8>(IPC_NET_SESSION_UNBOUND);
        table->pending_status = status;
        table->pending_binding = binding;
        IpcNetDeviceClose(dev);
        NET_TRACE(TRACE_LEVEL_INFORMATION, "session %u unbound from %s", session, dev->name);
        return 0;
    }
    // Reached only by refusals; after a close has been attempted, settling is left to
    // IpcNetDeviceClose, which applies the same MBIM test.
    if (binding && mbim_open())
        binding->status = STATUS_SUCCESS;
    return 0;
}

// Carries out one context change with the table lock held. Activation uses index as the adapter
// slot; deactivation ignores it and searches by session. Branches that hand over to activate or
// deactivate return at once, since those settle the binding, and the others fall through to
// binding_done.
void IpcMbimHandlePdpStateChange(WWAN_PORT_BINDING* binding, IPC_NET_LINK_TABLE* table, u32 session,
                                 u32 index, BOOLEAN activate, s32* status) {
    if (!table) {
        NET_TRACE(TRACE_LEVEL_ERROR, "session %u: no link table", session);
        fail_status(status);
    } else if (activate) {
        IPC_NET_LINK* link = index < IPC_NET_MAX_ADAPTERS ? table->adapters[index] : nullptr;
        if (session >= IPC_NET_MAX_SESSIONS || !link || !link->dev) {
            NET_TRACE(TRACE_LEVEL_ERROR, "session %u: no adapter %u", session, index);
            fail_status(status);
        } else if (session_bound(link)) {
            // An indication and a command response can both report the same activation. The second
            // finds the link bound and changes neither binding nor status, so the response keeps
            // its success.
            NET_TRACE(TRACE_LEVEL_WARNING, "adapter %u already bound to session %d", index, link->session);
        } else {
            IpcNetLinkActivate(binding, link->dev, session, status);
            return;
        }
    } else if (session >= IPC_NET_MAX_SESSIONS) {
        NET_TRACE(TRACE_LEVEL_ERROR, "session %u out of range", session);
    } else {
        // Searches the links for their own record of the session; IpcNetLinkDeactivate then checks
        // that the session slot agrees with the link found.
        IPC_NET_LINK* found = nullptr;
        for (IPC_NET_LINK* link : table->adapters)
            if (link && session_bound(link) && static_cast<u8>(link->session) == session) {
                found = link;
                break;
            }
        if (found && found->dev) {
            IpcNetLinkDeactivate(binding ? binding->device : nullptr, binding, found->dev,
                                 table->sessions[session], status);
            return;
        }
        NET_TRACE(TRACE_LEVEL_ERROR, "session %u is not bound", session);
        fail_status(status);
    }
    binding_done(binding);
}

// Looks at a message from the host. Only a CONNECT set that deactivates has an effect: the session
// is unbound here already, while an activation waits for the modem's answer in
// IpcLookupMbimResponse. Everything else is traced and its binding marked done.
int IpcLookupMbimRequest(WWAN_PORT_BINDING* binding) {
    if (!binding || !binding->data) {
        NET_TRACE(TRACE_LEVEL_ERROR, "binding %p without a message", binding);
        return 0;
    }
    const mbim::View msg(binding->data, held_bytes(binding));
    u32 cid = 0, command = 0, session = 0, activation = 0, code = 0;
    switch (msg.Type()) {
    case mbim::kCommand:
        // Continuation fragments carry payload where the first one has service and CID.
        if (msg.FirstFragment() && msg.IsService(mbim::kBasicConnectWire) && msg.Read(mbim::kOffCid, &cid) &&
            cid == mbim::kCidConnect && msg.Read(mbim::kOffCommandType, &command) &&
            command == mbim::kCommandSet &&
            msg.InfoWords(mbim::kOffCommandInfoLength, mbim::kOffCommandInfo, 2) &&
            msg.Read(mbim::kOffCommandInfo, &session) && msg.Read(mbim::kOffCommandInfo + 4, &activation) &&
            activation == mbim::kDeactivate) {
            IPC_NET_LINK_TABLE* table = table_of(binding->device);
            TableLock lock(table);
            // The index of 0 has no meaning here, as deactivation searches by session.
            IpcMbimHandlePdpStateChange(binding, table, session, 0, FALSE, nullptr);
            return 0;
        }
        NET_TRACE(TRACE_LEVEL_VERBOSE, "command of %u bytes", msg.Size());
        break;
    case mbim::kOpen:
    case mbim::kClose:
        NET_TRACE(TRACE_LEVEL_VERBOSE, "message type %u", msg.Type());
        break;
    case mbim::kHostError:
        msg.Read(mbim::kHeaderSize, &code);
        NET_TRACE(TRACE_LEVEL_ERROR, "host error 0x%x", code);
        break;
    default:
        NET_TRACE(TRACE_LEVEL_VERBOSE, "message type 0x%x of %u bytes", msg.Type(), msg.Size());
        break;
    }
    binding->status = STATUS_SUCCESS;
    return 0;
}

namespace {

// Rewrites a CONNECT SessionId to its low 16 bits and gives the session.
u32 connect_session(mbim::View& msg, u32 offset) {
    u32 session = 0;
    msg.Read(offset, &session);
    // A SessionId of 0x00010003 becomes 3, in the message as well as in the result. The result can
    // still be as large as 65535, so the range check stays with IpcMbimHandlePdpStateChange.
    session &= 0xFFFF;
    msg.Write(offset, session);
    return session;
}

bool is_connect(const mbim::View& msg) {
    u32 cid = 0;
    // A CID is only unique within its service, so the service is compared before the number is
    // taken for CONNECT.
    return msg.FirstFragment() && msg.IsService(mbim::kBasicConnectWire) && msg.Read(mbim::kOffCid, &cid) &&
           cid == mbim::kCidConnect;
}

// Unbinds every bound link that has a net device; needs a non-null binding and the table lock.
// Deactivation changes sessions and leaves the adapter slots alone, so the loop over them is not
// disturbed.
void unbind_all(WWAN_PORT_BINDING* binding, IPC_NET_LINK_TABLE* table) {
    for (IPC_NET_LINK* link : table->adapters) {
        if (!link || !session_bound(link) || static_cast<u8>(link->session) >= IPC_NET_MAX_SESSIONS)
            continue;
        if (!link->dev) {
            NET_TRACE(TRACE_LEVEL_ERROR, "adapter %u has no net device", link->adapter_index);
            continue;
        }
        IpcNetLinkDeactivate(binding->device, binding, link->dev,
                             table->sessions[static_cast<u8>(link->session)], nullptr);
    }
}

} // namespace

// Follows what the modem reports: open and close set the MBIM flag, and CONNECT results bind or
// unbind sessions. It may edit the message in place, both the SessionId and the status, so it has
// to run before the message is passed to the host.
int IpcLookupMbimResponse(WWAN_PORT_BINDING* binding) {
    if (!binding || !binding->data) {
        NET_TRACE(TRACE_LEVEL_ERROR, "binding %p without a message", binding);
        return 0;
    }
    IPC_CONTEXT* ctx = IpcGetIpcContext();
    IPC_NET_LINK_TABLE* table = table_of(binding->device);
    mbim::View msg(binding->data, held_bytes(binding));
    switch (msg.Type()) {
    case mbim::kOpenDone:
        if (ctx) {
            WriteUShortRelease(&ctx->MbimOpened, 1);
            ctx->MbimOpen = 1;
        }
        break;
    case mbim::kCloseDone: {
        // Cleared before the links are unbound, so that each close in unbind_all leaves the shared
        // binding unsettled. MbimOpened is not reset here.
        if (ctx)
            ctx->MbimOpen = 0;
        TableLock lock(table);
        if (table)
            unbind_all(binding, table);
        break;
    }
    case mbim::kIndicateStatus:
        if (is_connect(msg) && msg.InfoWords(mbim::kOffIndicateInfoLength, mbim::kOffIndicateInfo, 2)) {
            // The SessionId is rewritten before the state is examined, so the message changes even
            // when the state leads to no action.
            const u32 session = connect_session(msg, mbim::kOffIndicateInfo);
            u32 state = 0;
            msg.Read(mbim::kOffIndicateInfo + 4, &state);
            // Other states, such as a context still activating, leave the bindings as they are and
            // only mark the message done. An adapter has the same index as its session here:
            // session 3 uses adapter slot 3.
            if (state == mbim::kActivated || state == mbim::kDeactivated) {
                TableLock lock(table);
                IpcMbimHandlePdpStateChange(binding, table, session, session,
                                            state == mbim::kActivated ? TRUE : FALSE, nullptr);
                return 0;
            }
        }
        break;
    case mbim::kCommandDone:
        if (is_connect(msg) && msg.InfoWords(mbim::kOffCommandInfoLength, mbim::kOffCommandInfo, 2)) {
            const u32 session = connect_session(msg, mbim::kOffCommandInfo);
            u32 result = 0, state = 0;
            msg.Read(mbim::kOffStatus, &result);
            msg.Read(mbim::kOffCommandInfo + 4, &state);
            // Only activation is handled: a deactivation asked for by the host was already carried
            // out when its request passed through.
            if (result == mbim::kStatusSuccess && state == mbim::kActivated) {
                // A session that cannot be bound shows in the response as not activated.
                s32 status = static_cast<s32>(result);
                {
                    // The inner block ends the guard before status is read back and goes out of
                    // scope, so the table no longer holds its address and the message is written
                    // without the lock.
                    TableLock lock(table);
                    IpcMbimHandlePdpStateChange(binding, table, session, session, TRUE, &status);
                }
                // Unchanged on success. If, say, the session has no adapter, fail_status has put
                // the not-activated code there and the host sees that in place of the modem's
                // success.
                msg.Write(mbim::kOffStatus, static_cast<u32>(status));
                return 0;
            }
        }
        break;
    default:
        break;
    }
    NET_TRACE(TRACE_LEVEL_VERBOSE, "message type 0x%x of %u bytes", msg.Type(), msg.Size());
    binding->status = STATUS_SUCCESS;
    return 0;
}

// Sends a chain on the adapter bound to the session. The chain is given up by the caller in all
// cases: a refusal before the send completes it here, and from ndo_start_xmit on this function no
// longer touches it, whatever the result.
NTSTATUS IpcNetPostWrite(sk_buff* first, WWAN_PORT_BINDING* binding, u32 session, u32 caller) {
    if (session >= IPC_NET_MAX_SESSIONS) {
        NET_TRACE(TRACE_LEVEL_ERROR, "session %u out of range: chain completed", session);
        IpcNetCompleteSkbChain(first);
        return STATUS_UNSUCCESSFUL;
    }
    // The MBB side sets the binding's device again at each adapter creation, while sessions send.
    const auto* device = binding ? static_cast<const IPC_ENTRY_DEVICE*>(ReadPointerAcquire(
                                       reinterpret_cast<PVOID const volatile*>(&binding->device)))
                                 : nullptr;
    IPC_NET_LINK_TABLE* table = table_of(device);
    net_device* dev = nullptr;
    if (table) {
        KIRQL irql;
        // Lookup and count share one lock hold. Either removal has already emptied the slot and
        // the send is refused, or the send is counted and removal waits for it.
        KeAcquireSpinLock(&table->lock, &irql);
        if (IPC_NET_LINK* link = table->sessions[session])
            dev = link->dev;
        // Only the first sender clears the event and only the last one sets it: with two
        // overlapping sends the count goes 0, 1, 2, 1, 0, and idle changes at the first and last
        // step. The operations are tested before counting, so a refused send has nothing to undo.
        if (dev && dev->netdev_ops && dev->netdev_ops->ndo_start_xmit && table->senders++ == 0)
            KeClearEvent(&table->idle);
        KeReleaseSpinLock(&table->lock, irql);
    }
    // Another session's adapter is another PDN: packets of a session not bound go nowhere.
    if (!dev || !dev->netdev_ops || !dev->netdev_ops->ndo_start_xmit) {
        NET_TRACE(TRACE_LEVEL_ERROR, "session %u not bound: chain completed", session);
        IpcNetCompleteSkbChain(first);
        return STATUS_UNSUCCESSFUL;
    }
    // Lives on this stack, so the transmit routine must not keep its address after it returns.
    IPC_NET_TX_CONTEXT tx = {};
    tx.caller = caller;
    // Called without the table lock, so sessions can send at the same time and a slow transmit
    // does not hold up the MBIM lookups.
    const int r = dev->netdev_ops->ndo_start_xmit(first, dev, &tx);
    {
        KIRQL irql;
        KeAcquireSpinLock(&table->lock, &irql);
        if (--table->senders == 0)
            KeSetEvent(&table->idle, IO_NO_INCREMENT, FALSE);
        KeReleaseSpinLock(&table->lock, irql);
    }
    if (r != 0) {
        NET_TRACE(TRACE_LEVEL_ERROR, "%s: start_xmit gave %d", dev->name, r);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
