// The net IPC device and its adapter table: registration of the ccmni interfaces with the bridge, and the
// return of transmit chains to the NetAdapter path.
#include "ipc_net.h"

#include "ipc_context.h"
#include "ipc_trace.h"
#include "skbuff.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_port.h"

#define NET_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_NET, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

bool session_bound(const IPC_NET_LINK* link) {
    return (static_cast<u8>(link->session) & 0x80) == 0;
}

// Undoes the binding of a link to its session (the session slot holds exactly this link).
void unbind_session(IPC_NET_LINK_TABLE* table, IPC_NET_LINK* link) {
    const u8 session = static_cast<u8>(link->session);
    if (session < IPC_NET_MAX_SESSIONS && table->sessions[session] == link)
        table->sessions[session] = nullptr;
    link->session = static_cast<s8>(IPC_NET_SESSION_UNBOUND);
}

net_device* first_adapter(const IPC_NET_LINK_TABLE* table) {
    for (IPC_NET_LINK* link : table->adapters)
        if (link && link->dev)
            return link->dev;
    return nullptr;
}

// Frees a device this call created before it was used.
void drop_new_device(IPC_ENTRY_DEVICE* device) {
    IpcRemoveEntryDevice(device);
    kfree(device->target, IPC_NET_TABLE_TAG);
    kfree(device, IPC_NET_DEVICE_TAG + static_cast<ULONG>(device->type));
}

} // namespace

s32 IpcNetGetType(const net_device* dev) {
    if (!dev)
        return IPC_FUNCTION_NONE;
    const int rows = ccci_net_port_count();
    return rows == 0 || dev->ifindex < rows ? IPC_FUNCTION_NET : IPC_FUNCTION_NONE;
}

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
        table->pending_binding = nullptr;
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
    link->session = static_cast<s8>(IPC_NET_SESSION_UNBOUND);
    link->adapter_index = static_cast<u8>(dev->ifindex);
    link->dev = dev;
    dev->ipc_device = device;
    dev->link = link;
    table->adapters[dev->ifindex] = link;
    NET_TRACE(TRACE_LEVEL_INFORMATION, "%s: adapter %d", dev->name, dev->ifindex);
    return 0;
}

void IpcNetRemove(net_device* dev) {
    if (!dev || !dev->ipc_device) {
        NET_TRACE(TRACE_LEVEL_ERROR, "net device %p has no IPC device", dev);
        return;
    }
    IPC_ENTRY_DEVICE* device = dev->ipc_device;
    dev->ipc_device = nullptr;
    if (device->type != IPC_FUNCTION_NET || !device->target) {
        IpcDeactivateDevice(device);
        return;
    }
    auto* table = static_cast<IPC_NET_LINK_TABLE*>(device->target);
    if (IPC_NET_LINK* link = dev->link) {
        if (session_bound(link))
            unbind_session(table, link);
        if (link->adapter_index < IPC_NET_MAX_ADAPTERS && table->adapters[link->adapter_index] == link)
            table->adapters[link->adapter_index] = nullptr;
        kfree(link, IPC_NET_LINK_TAG);
        dev->link = nullptr;
    }
    // Packets for sessions without a link go to the default adapter: it must stay a live one.
    if (table->default_adapter == dev)
        table->default_adapter = first_adapter(table);
    if (IpcNetCountAdapters(table) == 0)
        IpcDeactivateDevice(device);
}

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
