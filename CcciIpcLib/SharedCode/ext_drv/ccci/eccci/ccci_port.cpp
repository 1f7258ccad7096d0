// The port tables and the port proxy: binding, lookups, receive dispatch by channel and by queue with the
// sequence check, the gated and ungated sends, control messages, port enumeration and the broadcasts.
#include "ccci_port.h"

#include <cstring>

#include "ccci_core.h"
#include "ccci_hif.h"
#include "ccci_modem.h"
#include "ipc_context.h"

// __VA_OPT__ drops the comma when a trace has no arguments after its format, so a bare message
// still compiles.
#define PORT_TRACE(level, fmt, ...) CCCI_PORT_TRACE(level, "CCCI_PORT", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SEND_TRACE(level, fmt, ...) CCCI_PORT_TRACE(level, "PORT_CHAR", fmt __VA_OPT__(, ) __VA_ARGS__)

// The macro takes the address of the operations object given as type, so a row holds a pointer to
// it and not a copy. Fields left out here are filled by setup_port when the table is bound.
#define PORT_ROW(nm, tx, rx, txq, rxq, etxq, erxq, slot, fl, type, mn)                                       \
    ccci_port {                                                                                              \
        .tx_ch = tx, .rx_ch = rx, .txq_index = txq, .rxq_index = rxq, .txq_exp_index = etxq,                 \
        .rxq_exp_index = erxq, .hif_slot = slot, .flags = fl, .ops = &type, .minor = mn, .name = nm          \
    }
// Channels advance in pairs while the minor advances by one: k = 3 gives transmit channel 0x20D9,
// receive channel 0x20D8 and minor 16.
#define DSS_ROW(nm, k)                                                                                       \
    PORT_ROW(nm, 0x20D3 + 2 * (k), 0x20D2 + 2 * (k), 3, 3, 3, 3, 0, 0x80, port_char_ops, 13 + (k))

namespace {

// In the exception queue columns N means that the port has no queue while the modem is in the
// exception state. Its sends are then refused by send_queue with -EBUSY.
constexpr u8 N = CCCI_QUEUE_NONE;

// The rows give the table's fields; the runtime state starts zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

ccci_port g_normal_ports[CCCI_NORMAL_PORT_COUNT] = {
    PORT_ROW("ttyC0", 0x200C, 0x200A, 5, 5, N, N, 0, 0x80, port_char_ops, 0),
    PORT_ROW("ttyCMdLog", 0x202B, 0x202A, 7, 7, 7, 7, 0, 0x80, port_char_ops, 2),
    PORT_ROW("ccci_lb_it", 0x203F, 0x203E, 0, 0, N, N, 0, 0x80, port_char_ops, 3),
    PORT_ROW("ttyCZIPC0", 0x20CF, 0x20CE, 2, 2, 0, 0, 0, 0x80, port_char_ops, 1),
    PORT_ROW("ccci_sap_lb_it", 0x1003, 0x1002, 0, 0, 0, 0, 1, 0x80, port_char_ops, 5),
    PORT_ROW("ccci_sap_gnss", 0x1005, 0x1004, 0, 0, 0, 0, 1, 0x80, port_char_ops, 6),
    PORT_ROW("ccci_sap_kalv", 0x1007, 0x1006, 1, 1, 0, 0, 1, 0x80, port_char_ops, 7),
    PORT_ROW("ccci_sap_log", 0x1009, 0x1008, 2, 2, 0, 0, 1, 0x80, port_char_ops, 8),
    PORT_ROW("ccci_sap_adb", 0x100B, 0x100A, 3, 3, 0, 0, 1, 0x80, port_char_ops, 9),
    PORT_ROW("ttyCMBIM0", 0x20D1, 0x20D0, 2, 2, 0, 0, 0, 0x80, port_char_ops, 10),
    PORT_ROW("ttyCMdKalv", 0x2008, 0x2006, 1, 1, 1, 1, 0, 0x80, port_char_ops, 11),
    PORT_ROW("minidump_notify", 0x1011, 0x1010, 5, 5, N, N, 1, 0, port_char_ops, 12),
    DSS_ROW("ttyCMBIMDSS0", 0),
    DSS_ROW("ttyCMBIMDSS1", 1),
    DSS_ROW("ttyCMBIMDSS2", 2),
    DSS_ROW("ttyCMBIMDSS3", 3),
    DSS_ROW("ttyCMBIMDSS4", 4),
    DSS_ROW("ttyCMBIMDSS5", 5),
    DSS_ROW("ttyCMBIMDSS6", 6),
    DSS_ROW("ttyCMBIMDSS7", 7),
    PORT_ROW("ccci_sap_tevo_gnss", 0x1013, 0x1012, 0, 0, 0, 0, 1, 0x480, port_char_ops, 21),
    PORT_ROW("ccci_sys", 0x2003, 0x2002, 0, 0, N, N, 0, 0, port_sys_ops, CCCI_NO_MINOR),
    PORT_ROW("ccci_ctrl", 0x2001, 0x2000, 0, 0, 0, 0, 0, 0, port_ctrl_ops, CCCI_NO_MINOR),
    PORT_ROW("ccci_poll", 0x2044, 0x2043, 0, 0, 0, 0, 0, 0, port_poll_ops, CCCI_NO_MINOR),
    PORT_ROW("ccci_sap_ctrl", 0x1001, 0x1000, 0, 0, 0, 0, 1, 0, port_ctrl_ops, CCCI_NO_MINOR),
};

// Both rows carry the same channel number and cannot be told apart by it. The channel lists are
// not built for this table either, so a received packet reaches a boot row through raw_ports, by
// interface and queue.
ccci_port g_boot_ports[CCCI_BOOT_PORT_COUNT] = {
    PORT_ROW("brom_download", 0xFFFF, 0xFFFF, 0, 0, 0, 0, 1, 0x280, port_char_ops, 101),
    PORT_ROW("ttyDUMP", 0xFFFF, 0xFFFF, 1, 1, 1, 1, 1, 0x280, port_char_ops, 100),
};
#pragma GCC diagnostic pop

// One slot per modem. The bound in proxy_of must follow the size of this array.
ccci_port_proxy* g_proxies[1];

// Flags change from the receive path while other code reads them, so each change is one atomic
// operation and a concurrent change to another bit is not lost.
void set_flags(ccci_port* port, u32 bits) {
    InterlockedOr(port_flags(port), (LONG)bits);
}
void clear_flags(ccci_port* port, u32 bits) {
    InterlockedAnd(port_flags(port), (LONG)~bits);
}

// The table stores a slot, while the receive paths speak of interface ids. Compare a row with an
// incoming hif_id only after this translation.
u32 hif_of(const ccci_port* port) {
    return ccci_hif_slot_id(static_cast<u8>(port->md_id), port->hif_slot);
}

// Any id other than 0 gives null, and so does modem 0 before its proxy is made, so callers test
// the result before using it.
ccci_port_proxy* proxy_of(u32 md_id) {
    return md_id < 1 ? g_proxies[md_id] : nullptr;
}

// The transmit queue of the current modem state; CCCI_QUEUE_NONE when the port has none in it.
u8 tx_queue_of(const ccci_port* port, u32 md_state) {
    // ttyCZIPC0, for example, sends on queue 2 in normal operation and on queue 0 in the exception
    // state.
    return md_state == CCCI_MD_STATE_EXCEPTION ? port->txq_exp_index : port->txq_index;
}

void for_each_bound(ccci_port_proxy* proxy, void (*fn)(ccci_port* port)) {
    for (int i = 0; i < proxy->port_number; i++)
        fn(&proxy->ports[i]);
}

void uninit_port(ccci_port* port) {
    if (port->ops && port->ops->uninit)
        port->ops->uninit(port);
}

// Step 2 of binding: the runtime state of one row, and its type's init.
void setup_port(ccci_port_proxy* proxy, ccci_port* port) {
    // This overwrites the links without unlinking the row. It is right only while nobody walks the
    // lists, and the list heads must be rebuilt afterwards if the row was on them.
    InitializeListHead(&port->entry);
    InitializeListHead(&port->exp_entry);
    InitializeListHead(&port->queue_entry);
    // A row keeps its locks for the proxy's life: a receive path may still hold one across a switch.
    if (!port->rx_skb_list.lock) {
        if (skb_queue_head_init(&port->rx_skb_list) != 0)
            PORT_TRACE(TRACE_LEVEL_ERROR, "%s: no receive queue lock", port->name);
    } else {
        // Packets left from an earlier binding are freed here. They belong to the old session and
        // would otherwise be handed to the next reader.
        ccci_port_purge_rx(port);
    }
    // A notification event stays signalled until it is reset, so a signal set before a reader
    // starts to wait is not lost.
    KeInitializeEvent(&port->rx_wq, NotificationEvent, FALSE);
    // With -1 as the last number, the first checked packet is expected to carry 0: (0 - (-1)) &
    // 0x7FFF is 1, which ccci_port_check_rx_seq takes as the proper step.
    port->last_rx_seq = -1;
    port->next_tx_seq = 0;
    InterlockedExchange(&port->usage_cnt, 0);
    port->rx_busy_count = 0;
    port_counter_clear(&port->rx_count);
    port_counter_clear(&port->rx_drop_count);
    port_counter_clear(&port->tx_count);
    port->proxy = proxy;
    port->md_id = proxy->md_id;
    port->major = proxy->major;
    port->minor_base = proxy->minor_base;
    // The system and control ports are remembered while the rows are set up, which spares later
    // users a search of the table.
    if (port->tx_ch == CCCI_SYSTEM_TX)
        proxy->sys_port = port;
    if (port->tx_ch == CCCI_CONTROL_TX)
        proxy->ctl_port = port;
    // Each of the two control channels serves its own handshake record. The record points straight
    // into the static table, so ccci_port_proxy_uninit has to clear it again.
    if (port->tx_ch == CCCI_CONTROL_TX || port->tx_ch == CCCI_SAP_CONTROL_TX) {
        if (ccci_modem* md = ccci_md_get(static_cast<u8>(proxy->md_id)))
            md->hk[port->tx_ch == CCCI_CONTROL_TX ? CCCI_HK_MD : CCCI_HK_SAP].ctrl_port = port;
    }
    // The lock is made once and kept across switches. When creation fails the port stays bound
    // without a lock, and the code that uses port_lock tests it first.
    if (!port->port_lock && !NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &port->port_lock))) {
        port->port_lock = nullptr;
        PORT_TRACE(TRACE_LEVEL_ERROR, "%s: no port lock", port->name);
    }
    if (port->port_lock)
        WdfSpinLockAcquire(port->port_lock);
    // Passing true for bind makes an enabled port show in the trace even when its state did not
    // change.
    ccci_port_set_enabled_locked(port, (port_flags_now(port) & PORT_F_ENABLED) ? 1 : 0, true);
    port->node_present = 0;
    if (port->port_lock)
        WdfSpinLockRelease(port->port_lock);
    if (port->ops && port->ops->init) {
        // A failing init is only traced. The row stays bound and the remaining rows are still set
        // up.
        const int r = port->ops->init(port);
        if (r != 0)
            PORT_TRACE(TRACE_LEVEL_ERROR, "%s: init gave %d", port->name, r);
    }
    const u32 hif = hif_of(port);
    // There is one raw port for each interface and receive queue, because raw data has no channel
    // to choose by. If two raw rows name the same pair, the one set up later takes the slot.
    if ((port_flags_now(port) & PORT_F_RAW) && hif < CCCI_HIF_ID_COUNT &&
        port->rxq_index < CCCI_PORT_QUEUE_LISTS)
        proxy->raw_ports[hif][port->rxq_index] = port;
}

void empty_lists(ccci_port_proxy* proxy) {
    for (LIST_ENTRY& head : proxy->rx_ch_ports)
        InitializeListHead(&head);
    for (auto& row : proxy->queue_ports)
        for (LIST_ENTRY& head : row)
            InitializeListHead(&head);
    InitializeListHead(&proxy->exp_ports);
}

// Step 3 of binding (mode 0): the receive-channel, queue and exception lists.
void build_lists(ccci_port_proxy* proxy) {
    empty_lists(proxy);
    for (int i = 0; i < proxy->port_number; i++) {
        ccci_port* port = &proxy->ports[i];
        // Only the low 12 bits choose the list, so channels 0x1002 and 0x2002 share list 2. The
        // receive path therefore still compares the interface and the full channel of each entry.
        InsertTailList(&proxy->rx_ch_ports[port->rx_ch & 0xFFF], &port->entry);
        // A row without a normal queue stays reachable by channel but gets no queue state
        // notifications, not even in the exception state.
        if (port->txq_index == CCCI_QUEUE_NONE || port->rxq_index == CCCI_QUEUE_NONE)
            continue;
        const u32 hif = hif_of(port);
        // The list is chosen by the receive queue alone. Transmit notifications use the same list,
        // which works because each row of the normal table has the same number for its transmit
        // and receive queue.
        if (hif < CCCI_HIF_ID_COUNT && port->rxq_index < CCCI_PORT_QUEUE_LISTS)
            InsertTailList(&proxy->queue_ports[hif][port->rxq_index], &port->queue_entry);
        // One usable exception queue in either direction is enough to be listed. The broadcast
        // then compares the number for the direction it reports.
        if (port->txq_exp_index < CCCI_PORT_QUEUE_LISTS || port->rxq_exp_index < CCCI_PORT_QUEUE_LISTS)
            InsertTailList(&proxy->exp_ports, &port->exp_entry);
    }
}

int bind_table(ccci_port_proxy* proxy, u32 mode) {
    // The pointer and the count change one after the other, so on a live proxy this belongs
    // between begin_switch and end_switch.
    proxy->port_number = ccci_get_port_cfg(proxy->md_id, &proxy->ports, mode);
    return proxy->port_number;
}

// Steps 2 and 3 of binding: every bound row set up, and in the normal mode the lists built.
void ccci_port_proxy_setup_ports(ccci_port_proxy* proxy) {
    // All rows are finished before any list is built, because setup_port resets the very links
    // that build_lists threads together.
    for (int i = 0; i < proxy->port_number; i++)
        setup_port(proxy, &proxy->ports[i]);
    if (proxy->cfg_mode == 0)
        build_lists(proxy);
}

// Step 1 of binding: the proxy with its device region and the table of the mode bound; null (traced) when
// there is no memory or the table has no rows.
ccci_port_proxy* ccci_port_proxy_alloc(u32 md_id, u32 mode) {
    // The memory starts zeroed, so raw_ports, the walker count, the switching flag and the open
    // bits need no setup of their own.
    auto* proxy = static_cast<ccci_port_proxy*>(kzalloc(sizeof(ccci_port_proxy), 0, CCCI_PORT_TAG));
    if (!proxy) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "proxy init: no memory");
        return nullptr;
    }
    proxy->md_id = md_id;
    proxy->cfg_mode = mode;
    char name[16] = "CCCI_PORT0";
    // Index 9 is the digit at the end of the name. One character is enough for ids 0 to 9.
    name[9] = static_cast<char>('0' + md_id);
    u32 first = 0;
    // A missing device region is traced but does not stop the binding; the ports still work for
    // code inside the driver.
    if (alloc_chrdev_region(&first, 0, CCCI_PORT_MINOR_COUNT, name) != 0)
        PORT_TRACE(TRACE_LEVEL_ERROR, "proxy init: no device region");
    // The device number holds the major in its upper 16 bits and the minor in its lower 16:
    // 0x00F00005 splits into major 240 and minor base 5.
    proxy->major = first >> 16;
    proxy->minor_base = first & 0xFFFF;
    // A zeroed list head is not an empty list, since an empty one points to itself. Without this a
    // walk would follow a null link.
    empty_lists(proxy);
    if (bind_table(proxy, mode) <= 0) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "proxy init: empty table for mode %u", mode);
        kfree(proxy, CCCI_PORT_TAG);
        return nullptr;
    }
    return proxy;
}

void delete_locks(ccci_port* rows, u32 count) {
    for (u32 i = 0; i < count; i++) {
        ccci_port* port = &rows[i];
        // The purge comes before the lock is deleted, because ccci_port_purge_rx does nothing for
        // a port without a lock and the queued packets would leak.
        ccci_port_purge_rx(port);
        if (port->rx_skb_list.lock)
            WdfObjectDelete(port->rx_skb_list.lock);
        // The tables are static and outlive the proxy. Clearing the handles makes setup_port
        // create new locks at the next binding instead of using deleted ones.
        port->rx_skb_list.lock = nullptr;
        if (port->port_lock)
            WdfObjectDelete(port->port_lock);
        port->port_lock = nullptr;
        port->proxy = nullptr;
    }
}

// The releasing tag of a buffer-manager buffer: the pool class of its data buffer.
ULONG pool_tag_of(const sk_buff* skb) {
    // The class follows from the capacity in end and not from the current length, so pulling or
    // trimming a packet does not change its tag. A capacity of 64 is still small, 65 is not.
    if (skb->end <= 64)
        return CCCI_BM_SMALL_TAG;
    return skb->end <= CCCI_BM_MID_SIZE ? CCCI_BM_MID_TAG : CCCI_BM_LARGE_TAG;
}

// Releases a buffer the port layer took itself.
void free_own_skb(sk_buff* skb, u8 from_pool) {
    // A pool buffer is released with the tag of its size class, any other with the tag this layer
    // passed when it allocated the buffer. The flag must be the one used for the allocation.
    if (from_pool)
        ccci_port_free_skb(skb);
    else
        ccci_bm_free_skb(skb, CCCI_PORT_TAG);
}

// The packet is gone after this call. The cause goes only to the trace, and the caller gets the
// one code CCCI_ERR_DROPPED, which tells it neither to free the packet nor to offer it again.
int drop_packet(u16 channel, const char* reason, int cause, sk_buff* skb) {
    PORT_TRACE(TRACE_LEVEL_WARNING, "channel 0x%x dropped: %s (%d)", channel, reason, cause);
    ccci_port_free_skb(skb);
    return CCCI_ERR_DROPPED;
}

} // namespace

void ccci_port_free_skb(sk_buff* skb) {
    // The null test has to come first, since working out the tag already reads the buffer.
    if (skb)
        ccci_bm_free_skb(skb, pool_tag_of(skb));
}

u32 ccci_port_purge_rx(ccci_port* port) {
    if (!port->rx_skb_list.lock)
        return 0;
    sk_buff* chain = nullptr;
    u32 n = 0;
    // Packets are only unlinked under the lock and are freed after it is released, which keeps the
    // spin lock short. Once off the queue their next field is free to link the private chain; this
    // reverses the order, which does not matter for freeing.
    WdfSpinLockAcquire(port->rx_skb_list.lock);
    for (sk_buff* skb = __skb_dequeue(&port->rx_skb_list); skb; skb = __skb_dequeue(&port->rx_skb_list)) {
        skb->next = chain;
        chain = skb;
        n++;
    }
    WdfSpinLockRelease(port->rx_skb_list.lock);
    while (chain) {
        sk_buff* next = chain->next;
        ccci_port_free_skb(chain);
        chain = next;
    }
    return n;
}

u32 ccci_port_rx_len(ccci_port* port) {
    if (!port->rx_skb_list.lock)
        return 0;
    WdfSpinLockAcquire(port->rx_skb_list.lock);
    // The length is a snapshot: packets may come or go as soon as the lock is released.
    const u32 n = port->rx_skb_list.qlen;
    WdfSpinLockRelease(port->rx_skb_list.lock);
    return n;
}

u32 ccci_port_md_state(u32 md_id) {
    return static_cast<u32>(ccci_fsm_get_md_state(static_cast<int>(md_id)));
}

// The caller gets a pointer to the shared static table, so changes to a row are seen by everyone.
// On a refusal the result is 0 and *ports is left untouched; an unknown mode falls back to the
// normal table.
int ccci_get_port_cfg(u32 md_id, ccci_port** ports, u32 mode) {
    if (md_id != 0 || !ports) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "no port table for modem %u", md_id);
        return 0;
    }
    if (mode == 1) {
        *ports = g_boot_ports;
        return CCCI_BOOT_PORT_COUNT;
    }
    if (mode != 0)
        PORT_TRACE(TRACE_LEVEL_WARNING, "table mode %u: normal table", mode);
    *ports = g_normal_ports;
    return CCCI_NORMAL_PORT_COUNT;
}

int ccci_port_cfg_size() {
    return CCCI_NORMAL_PORT_COUNT;
}

int ccci_net_port_count() {
    int n = 0;
    // The count is taken over the normal table, whichever table is bound. Its rows use slots 0 and
    // 1, so the result with them is 0.
    for (const ccci_port& port : g_normal_ports)
        n += port.hif_slot == 2 ? 1 : 0;
    return n;
}

ccci_port_proxy* ccci_port_get_proxy(u32 md_id) {
    return proxy_of(md_id);
}

namespace {

// The proxy when the table mode changes to `mode` (now set), else null.
ccci_port_proxy* mode_change(u32 md_id, u32 mode, const char* what) {
    // Null covers both a missing proxy and a mode that is already set, and in both cases the
    // callers have nothing to do. The new mode is stored here because ccci_port_proxy_setup_ports
    // reads it to decide whether to build the lists.
    ccci_port_proxy* proxy = proxy_of(md_id);
    if (!proxy) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "%s: no proxy", what);
        return nullptr;
    }
    if (proxy->cfg_mode == mode)
        return nullptr;
    PORT_TRACE(TRACE_LEVEL_INFORMATION, "%s table %u -> %u", what, proxy->cfg_mode, mode);
    proxy->cfg_mode = mode;
    return proxy;
}

// A HIF path's walk of the bound table; false (nothing to walk) while the table is being switched.
bool enter_table(ccci_port_proxy* proxy) {
    // The count goes up before the flag is read, while begin_switch sets the flag before it reads
    // the count. Whatever the timing, either the walker sees the switch or the switch sees the
    // walker. With the two steps swapped, both could go ahead at once.
    InterlockedIncrement(&proxy->walkers);
    if (InterlockedCompareExchange(&proxy->switching, 0, 0) == 0)
        return true;
    // A refused walker must take its count back, or begin_switch would wait for it forever.
    InterlockedDecrement(&proxy->walkers);
    return false;
}

void leave_table(ccci_port_proxy* proxy) {
    InterlockedDecrement(&proxy->walkers);
}

// At passive level, from the state machine: the walks under way end first.
void begin_switch(ccci_port_proxy* proxy) {
    // New walkers are turned away first, so the count can only drain. A thread that is inside a
    // walk itself must not start a switch: it would wait for its own count.
    InterlockedExchange(&proxy->switching, 1);
    while (InterlockedCompareExchange(&proxy->walkers, 0, 0) != 0)
        msleep(1);
}

void end_switch(ccci_port_proxy* proxy) {
    InterlockedExchange(&proxy->switching, 0);
}

// Uninitialises every bound port, and the normal ports an overlay keeps below the boot table.
void uninit_ports(ccci_port_proxy* proxy) {
    // The bound table goes first. With an overlay that is the boot table, and the normal ports
    // below it, which are still initialised, follow. Clearing overlay keeps them from being
    // uninitialised a second time.
    for_each_bound(proxy, uninit_port);
    if (proxy->overlay) {
        for (ccci_port& port : g_normal_ports)
            uninit_port(&port);
        proxy->overlay = 0;
    }
}

} // namespace

int ccci_port_proxy_init(u32 md_id, u32 mode) {
    if (md_id != 0 || !ccci_md_get(static_cast<u8>(md_id))) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "proxy init: no modem %u", md_id);
        return -1;
    }
    if (g_proxies[md_id]) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "proxy init: modem %u has a proxy", md_id);
        return -1;
    }
    ccci_port_proxy* proxy = ccci_port_proxy_alloc(md_id, mode);
    if (!proxy)
        return -1;
    // The proxy is published before its rows are set up, so an init operation that looks up the
    // proxy of the modem finds it.
    g_proxies[md_id] = proxy;
    ccci_port_proxy_setup_ports(proxy);
    PORT_TRACE(TRACE_LEVEL_INFORMATION, "proxy of modem %u: mode %u, %d ports", md_id, mode,
               proxy->port_number);
    return 0;
}

int ccci_port_proxy_uninit(u32 md_id) {
    ccci_port_proxy* proxy = proxy_of(md_id);
    if (!proxy) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "proxy uninit: no proxy for modem %u", md_id);
        return -1;
    }
    // The ports are uninitialised while their locks and the proxy still exist, since an uninit
    // operation may need both. The proxy itself is freed last.
    uninit_ports(proxy);
    // Both tables are cleaned whichever one is bound, because rows keep their locks after a switch
    // away from them.
    delete_locks(g_normal_ports, CCCI_NORMAL_PORT_COUNT);
    delete_locks(g_boot_ports, CCCI_BOOT_PORT_COUNT);
    if (ccci_modem* md = ccci_md_get(static_cast<u8>(md_id))) {
        md->hk[CCCI_HK_MD].ctrl_port = nullptr;
        md->hk[CCCI_HK_SAP].ctrl_port = nullptr;
    }
    g_proxies[md_id] = nullptr;
    kfree(proxy, CCCI_PORT_TAG);
    PORT_TRACE(TRACE_LEVEL_INFORMATION, "proxy of modem %u removed", md_id);
    return 0;
}

void ccci_port_switch_cfg(u32 md_id, u32 mode) {
    ccci_port_proxy* proxy = mode_change(md_id, mode, "switch");
    if (!proxy)
        return;
    begin_switch(proxy);
    // This has to run before bind_table: it walks the table through proxy->ports, which the
    // binding replaces. Unlike the overlay below, the switch gives up the state of the old table
    // entirely.
    uninit_ports(proxy);
    bind_table(proxy, mode);
    ccci_port_proxy_setup_ports(proxy);
    end_switch(proxy);
}

void ccci_port_set_cfg_mode(u32 md_id, u32 mode) {
    ccci_port_proxy* proxy = mode_change(md_id, mode, "overlay");
    if (!proxy)
        return;
    begin_switch(proxy);
    if (mode == 1) {
        // Only an initialised normal table lies below the boot ports.
        proxy->overlay = proxy->ports == g_normal_ports ? 1 : 0;
        bind_table(proxy, 1);
        // Only the boot rows are set up and the lists are left alone. They still hold the normal
        // ports, so packets that arrive by channel keep reaching them while the boot table is
        // bound.
        for (int i = 0; i < proxy->port_number; i++)
            setup_port(proxy, &proxy->ports[i]);
    } else {
        // The boot ports are uninitialised while they are still the bound table. Normal ports that
        // lay below the overlay are then simply bound again, with their queued packets and
        // sequence numbers intact.
        for_each_bound(proxy, uninit_port);
        bind_table(proxy, 0);
        if (!proxy->overlay) {
            // The normal ports were never initialised under this boot table: bind them fully.
            ccci_port_proxy_setup_ports(proxy);
        }
        proxy->overlay = 0;
    }
    end_switch(proxy);
}

ccci_port* ccci_port_get_by_channel(u32 md_id, u32 channel) {
    ccci_port_proxy* proxy = proxy_of(md_id);
    // All ones stands for no channel and is refused before the search.
    if (!proxy || channel == 0xFFFFFFFF)
        return nullptr;
    for (int i = 0; i < proxy->port_number; i++) {
        ccci_port* port = &proxy->ports[i];
        // Either direction finds the port: 0x200A and 0x200C both give ttyC0. With the boot table
        // bound, 0xFFFF gives its first row.
        if (port->rx_ch == channel || port->tx_ch == channel)
            return port;
    }
    return nullptr;
}

ccci_port* ccci_port_get_by_name(u32 md_id, const char* name) {
    ccci_port_proxy* proxy = proxy_of(md_id);
    if (!proxy || !name)
        return nullptr;
    for (int i = 0; i < proxy->port_number; i++) {
        ccci_port* port = &proxy->ports[i];
        // Only the length of the row's own name is compared, so a longer argument that starts with
        // it matches too: "ttyC0x" finds ttyC0. No name in a table is the beginning of another in
        // it, so the order of the rows does not affect the result.
        if (strncmp(port->name, name, strlen(port->name)) == 0)
            return port;
    }
    return nullptr;
}

ccci_port* ccci_port_get_by_minor(u32 major, u32 minor) {
    ccci_port_proxy* proxy = proxy_of(0);
    if (!proxy || proxy->major != major)
        return nullptr;
    for (int i = 0; i < proxy->port_number; i++) {
        // The number is compared with the row's own minor, without adding minor_base.
        if (proxy->ports[i].minor == minor)
            return &proxy->ports[i];
    }
    return nullptr;
}

// The packet is consumed on each result except CCCI_ERR_PORT_BUSY, where it still belongs to the
// caller, who may offer it again later.
int ccci_port_recv_dispatch(u32 md_id, u32 hif_id, sk_buff* skb) {
    ccci_port_proxy* proxy = proxy_of(md_id);
    if (!proxy) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "receive: no proxy for modem %u", md_id);
        ccci_port_free_skb(skb);
        return CCCI_ERR_DROPPED;
    }
    if (!enter_table(proxy)) {
        PORT_TRACE(TRACE_LEVEL_WARNING, "receive: port table being switched, packet dropped");
        ccci_port_free_skb(skb);
        return CCCI_ERR_DROPPED;
    }
    const int r = ccci_port_proxy_recv_skb(proxy, hif_id, skb);
    leave_table(proxy);
    return r;
}

// This returns the number to remember but does not store it; the caller does so once the port has
// answered. A packet without the check bit leaves the remembered number as it was.
int ccci_port_check_rx_seq(ccci_port* port, const ccci_header* header) {
    const int last = ReadNoFence(&port->last_rx_seq);
    if (!(header->sequence & CCCI_SEQ_CHECK_BIT))
        return last;
    const int s = header->sequence & 0x7FFF;
    // The difference is taken modulo 0x8000, so 0 after 0x7FFF gives 1 and passes, while 7 after 5
    // gives 2 and is reported. After a remembered 0 the test is skipped. A gap is only reported:
    // the packet is still delivered, and its number becomes the new base.
    if (last != 0 && ((s - last) & 0x7FFF) != 1) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "sequence gap on channel 0x%x: %d after %d (0x%x 0x%x)",
                   header->channel, s, last, header->data0, header->data1);
        ccci_md_dump_status(static_cast<u8>(port->md_id), 0x40000, 0, port->rxq_index);
    }
    return s;
}

int ccci_port_proxy_recv_skb(ccci_port_proxy* proxy, u32 hif_id, sk_buff* skb) {
    if (!skb) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "receive: no packet (%d)", -106);
        return CCCI_ERR_DROPPED;
    }
    if (skb->len < sizeof(ccci_header))
        return drop_packet(0xFFFF, "shorter than its header", static_cast<int>(skb->len), skb);
    ccci_header header;
    // The header is copied because the port may strip or free the packet, and a copy does not
    // depend on the alignment of the data.
    memcpy(&header, skb->data, sizeof(header));
    const u16 channel = header.channel;
    if (channel > CCCI_MAX_CHANNEL)
        return drop_packet(channel, "channel out of range", CCCI_ERR_NO_RECEIVER, skb);
    if (ccci_port_md_state(proxy->md_id) == CCCI_MD_STATE_NONE)
        return drop_packet(channel, "modem state 0", CCCI_ERR_MD_NOT_READY, skb);
    LIST_ENTRY* head = &proxy->rx_ch_ports[channel & 0xFFF];
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        ccci_port* port = CONTAINING_RECORD(e, ccci_port, entry);
        // The same list can hold rows of another interface whose channels share the low 12 bits.
        if (hif_of(port) != hif_id)
            continue;
        // A port type with its own match operation decides alone. The plain channel comparison
        // applies only when it has none.
        const bool match = port->ops && port->ops->recv_match ? port->ops->recv_match(port, skb) != 0
                                                              : port->rx_ch == channel;
        if (!match)
            continue;
        if (!port->ops || !port->ops->recv_skb) {
            PORT_TRACE(TRACE_LEVEL_ERROR, "%s: no receive operation", port->name);
            return drop_packet(channel, "no receive operation", CCCI_ERR_NO_RECEIVER, skb);
        }
        // The number is read before the check, so the exchange below can tell whether it was reset
        // while the port handled the packet.
        const LONG last = ReadNoFence(&port->last_rx_seq);
        const int seq = ccci_port_check_rx_seq(port, &header);
        const int r = port->ops->recv_skb(port, skb);
        // A busy port will be offered the same packet again. Were its number stored now, the
        // second try would differ by 0 instead of 1 and be reported as a gap. A packet refused for
        // another reason does count, since the modem has used that number.
        if (r != CCCI_ERR_PORT_BUSY)
            InterlockedCompareExchange(&port->last_rx_seq, seq, last); // a reset meanwhile stands
        // From here a result of 0 or more means that the port owns the packet. A receive operation
        // that returns a negative value must therefore not have freed it.
        if (r >= 0)
            return r;
        if (r == CCCI_ERR_PORT_BUSY) {
            PORT_TRACE(TRACE_LEVEL_INFORMATION, "%s busy (%u)", port->name, port->rx_busy_count);
            port->rx_busy_count++;
            return r;
        }
        return drop_packet(channel, "refused by the port", r, skb);
    }
    return drop_packet(channel, "no port", CCCI_ERR_NO_RECEIVER, skb);
}

int ccci_port_recv_queue_skb(u32 md_id, u32 hif_id, u32 queue, sk_buff* skb) {
    ccci_port_proxy* proxy = proxy_of(md_id);
    if (!skb)
        return CCCI_ERR_DROPPED;
    // The table is entered only when there is a proxy, and walking records this so that the error
    // path leaves it only if it was entered.
    const bool walking = proxy && enter_table(proxy);
    ccci_port* port = walking && hif_id < CCCI_HIF_ID_COUNT && queue < CCCI_PORT_QUEUE_LISTS
                          ? proxy->raw_ports[hif_id][queue]
                          : nullptr;
    if (!port || !port->ops || !port->ops->recv_skb) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "no raw port on hif %u queue %u", hif_id, queue);
        if (walking)
            leave_table(proxy);
        ccci_port_free_skb(skb);
        return CCCI_ERR_DROPPED;
    }
    // Raw data goes to the port as it is, without a look at channel or sequence number, because it
    // need not begin with a header.
    const int r = port->ops->recv_skb(port, skb);
    const u32 channel = port->rx_ch; // read while the table cannot be switched under it
    leave_table(proxy);
    if (r >= 0 || r == CCCI_ERR_PORT_BUSY)
        return r;
    PORT_TRACE(TRACE_LEVEL_ERROR, "raw port 0x%x refused a packet: %d", channel, r);
    ccci_port_free_skb(skb);
    return CCCI_ERR_DROPPED;
}

int ccci_port_recv_skb(ccci_port* port, sk_buff* skb) {
    // This port queues nothing while it has no character node: the arrival of a packet is itself
    // the message. The length 9 is the eight letters and the terminating zero.
    if (!(port_flags_now(port) & PORT_F_CHAR_NODE) && strcmp(port->name, "minidump_notify") == 0) {
        if (skb->len >= sizeof(ccci_header))
            skb_pull(skb, sizeof(ccci_header));
        IpcNetlinkIndicate("MINIDUMP", 9);
        ccci_port_free_skb(skb);
        return 0;
    }
    if (!port->rx_skb_list.lock) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "%s: no receive queue", port->name);
        // The packet is not freed on this path. The negative result makes the dispatching caller
        // free it, and the same holds for the drop on a full queue below.
        return CCCI_ERR_DROPPED;
    }
    bool to_handler = false;
    // The channel is read before the header can be stripped further down. Raw ports are left out
    // because their first bytes are data.
    if (!(port_flags_now(port) & PORT_F_RAW) && skb->len >= sizeof(ccci_header)) {
        const auto* h = reinterpret_cast<const ccci_header*>(skb->data);
        to_handler = h->channel == CCCI_STATUS_RX;
    }
    WdfSpinLockAcquire(port->rx_skb_list.lock);
    // At the threshold a port either pushes back, so that the caller keeps the packet and tries
    // again, or drops it and counts the drop. In both cases the full flag is set, which
    // ccci_port_ask_more_rx reports.
    if (port->rx_skb_list.qlen >= port->rx_length_th) {
        set_flags(port, PORT_F_RX_FULLED);
        if (!(port_flags_now(port) & PORT_F_RX_DROP_WHEN_FULL)) {
            WdfSpinLockRelease(port->rx_skb_list.lock);
            return CCCI_ERR_PORT_BUSY;
        }
        port_count(&port->rx_drop_count);
        WdfSpinLockRelease(port->rx_skb_list.lock);
        PORT_TRACE(TRACE_LEVEL_ERROR, "%s full: packet dropped", port->name);
        return CCCI_ERR_DROPPED;
    }
    clear_flags(port, PORT_F_RX_FULLED);
    if ((port_flags_now(port) & PORT_F_RX_STRIP_HEADER) && skb->len >= sizeof(ccci_header)) {
        // Without PORT_F_USER_HEADER the reader gets the payload only. With it the header stays,
        // and a message marked as having no data is cut down to the header, so stray bytes behind
        // it do not reach the reader.
        if (!(port_flags_now(port) & PORT_F_USER_HEADER)) {
            skb_pull(skb, sizeof(ccci_header));
        } else if (reinterpret_cast<const ccci_header*>(skb->data)->data0 == CCCI_HEADER_NO_DATA &&
                   skb->len > sizeof(ccci_header)) {
            PORT_TRACE(TRACE_LEVEL_ERROR, "%s: header-only message of %u bytes cut", port->name, skb->len);
            skb_trim(skb, sizeof(ccci_header));
        }
    }
    // The handler runs with the receive queue's spin lock held, so it must not block or call
    // functions that take this lock, such as ccci_port_rx_len. It takes over the packet in place
    // of the queue.
    if (to_handler && port->skb_handler)
        port->skb_handler(port, skb);
    else
        __skb_queue_tail(&port->rx_skb_list, skb);
    port_count(&port->rx_count);
    WdfSpinLockRelease(port->rx_skb_list.lock);
    // Readers are woken after the lock is released and the packet is in place, so they can take it
    // at once.
    KeSetEvent(&port->rx_wq, 0, FALSE);
    if (port->port_file && port->port_file->poll_entry.callback)
        port->port_file->poll_entry.callback(port->port_file->poll_entry.data);
    return 0;
}

namespace {

// The queue of a send in the current modem state, or a refusal (-16) for a port with none in it.
int send_queue(ccci_port* port, u32 md_state, u8* queue) {
    *queue = tx_queue_of(port, md_state);
    if (*queue != CCCI_QUEUE_NONE)
        return 0;
    // The queue argument has been written by now, so callers must go by the result and not by the
    // value.
    SEND_TRACE(TRACE_LEVEL_ERROR, "%s: no transmit queue in modem state %u", port->name, md_state);
    return -EBUSY;
}

} // namespace

// This is the gated send: the modem state is tested first, and the sequence number is left as the
// caller set it. A refusal by the gate comes before the packet is touched.
int ccci_port_send_skb_to_hif(ccci_port* port, sk_buff* skb, u8 may_wait) {
    const u32 md_state = ccci_port_md_state(port->md_id);
    // While the state machine is starting the gate is skipped, because traffic must flow before
    // the modem reports a running state.
    if (ccci_fsm_get_state(static_cast<int>(port->md_id)) != CCCI_FSM_STARTING) {
        switch (md_state) {
        case CCCI_MD_STATE_NONE:
        case CCCI_MD_STATE_WAIT_HS1:
        case CCCI_MD_STATE_WAIT_HS2:
        case CCCI_MD_STATE_WAIT_STOP:
        case CCCI_MD_STATE_STOPPED:
            SEND_TRACE(TRACE_LEVEL_ERROR, "%s (0x%x): refused in modem state %u", port->name, port->tx_ch,
                       md_state);
            return -ENODEV;
        case CCCI_MD_STATE_EXCEPTION:
            // In the exception state only the modem log and the KALV channel may still send; other
            // ports get -EBUSY instead of -ENODEV.
            if (port->tx_ch != CCCI_MD_LOG_TX && port->tx_ch != CCCI_KALV_TX) {
                SEND_TRACE(TRACE_LEVEL_ERROR, "%s (0x%x): busy in modem state %u", port->name, port->tx_ch,
                           md_state);
                return -EBUSY;
            }
            break;
        default:
            break;
        }
    }
    u8 queue = 0;
    int r = send_queue(port, md_state, &queue);
    // The interface is passed as a bit mask: slot 0 becomes 1 and slot 1 becomes 2.
    if (r == 0)
        r = ccci_hif_send_skb(static_cast<u8>(port->md_id), 1u << port->hif_slot, queue, skb,
                              port->skb_from_pool, may_wait);
    if (r == 0) {
        port_count(&port->tx_count);
        return 0;
    }
    SEND_TRACE(TRACE_LEVEL_ERROR, "%s (0x%x): send failed %d in modem state %u", port->name, port->tx_ch, r,
               md_state);
    return r;
}

// This send has no state gate beyond the need for a transmit queue, and it stamps the sequence
// number itself. On failure the packet remains with the caller, as ccci_port_proxy_send_ctrl_msg
// relies on.
int ccci_port_send_skb_to_md(ccci_port* port, sk_buff* skb, u8 from_pool, u8 may_wait) {
    const u32 md_state = ccci_port_md_state(port->md_id);
    u8 queue = 0;
    int r = send_queue(port, md_state, &queue);
    if (r != 0)
        return r;
    // A packet shorter than a header has no sequence field to write, so it goes out unstamped and
    // uses up no number.
    const bool stamped = skb->len >= sizeof(ccci_header);
    LONG seq = 0;
    if (stamped) {
        auto* h = reinterpret_cast<ccci_header*>(skb->data);
        h->sequence = ccci_port_tx_seq_word(port, &seq);
    }
    r = ccci_hif_send_skb(static_cast<u8>(port->md_id), 1u << port->hif_slot, queue, skb, from_pool,
                          may_wait);
    if (r != 0) {
        SEND_TRACE(TRACE_LEVEL_ERROR, "%s (0x%x): send to modem failed %d", port->name, port->tx_ch, r);
        return r;
    }
    // The number advances only after a successful send. A failed one leaves it for the next
    // packet, so the receiver sees no gap.
    if (stamped)
        ccci_port_tx_seq_sent(port, seq);
    return 0;
}

u16 ccci_port_tx_seq_word(ccci_port* port, LONG* seq) {
    *seq = ReadNoFence(&port->next_tx_seq);
    return static_cast<u16>((*seq & 0x7FFF) | CCCI_SEQ_CHECK_BIT);
}

void ccci_port_tx_seq_sent(ccci_port* port, LONG seq) {
    // The counter moves on only if it still holds the number that was sent, so a reset to 0 during
    // the send stands. After 0x7FFF it wraps to 0.
    InterlockedCompareExchange(&port->next_tx_seq, (seq + 1) & 0x7FFF, seq);
}

int ccci_port_proxy_send_ctrl_msg(ccci_port_proxy* proxy, u32 channel, u32 msg_id, u32 extra, u8 may_wait) {
    if (!proxy)
        return CCCI_ERR_NO_PROXY;
    ccci_port* port = ccci_port_get_by_channel(proxy->md_id, channel);
    if (!port) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "control message %u: no port for channel 0x%x", msg_id, channel);
        return CCCI_ERR_NO_PORT;
    }
    // The two control channels carry a full message with id and extra in its body. On other
    // channels the header alone is the message, with the id in its second field and extra in its
    // last.
    const bool control = channel == CCCI_CONTROL_TX || channel == CCCI_SAP_CONTROL_TX;
    const u32 length = control ? sizeof(ccci_ctrl_msg) : sizeof(ccci_header);
    sk_buff* skb = ccci_bm_alloc_skb(CCCI_BM_SMALL_SIZE, port->skb_from_pool, may_wait, CCCI_PORT_TAG);
    // The capacity is tested as well as the pointer, because skb_put below needs room for the
    // whole message.
    if (!skb || skb->end < length) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "%s: no buffer for control message %u", port->name, msg_id);
        if (skb)
            free_own_skb(skb, port->skb_from_pool);
        return CCCI_ERR_NO_BUFFER;
    }
    if (control) {
        ccci_ctrl_msg msg{};
        msg.header = {CCCI_HEADER_NO_DATA, sizeof(ccci_ctrl_msg), static_cast<u16>(channel), 0, 0};
        msg.ctrl_msg_id = msg_id;
        msg.extra = extra;
        memcpy(skb_put(skb, length), &msg, length);
    } else {
        const ccci_header h{CCCI_HEADER_NO_DATA, msg_id, static_cast<u16>(channel), 0, extra};
        memcpy(skb_put(skb, length), &h, length);
    }
    // The zero sequence in the header is replaced by this send. After success the packet no longer
    // belongs to this function; after a failure it is freed here, and the caller sees
    // CCCI_ERR_NO_PORT whatever the cause was.
    if (ccci_port_send_skb_to_md(port, skb, port->skb_from_pool, may_wait) != 0) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "%s: control message %u not sent", port->name, msg_id);
        free_own_skb(skb, port->skb_from_pool);
        return CCCI_ERR_NO_PORT;
    }
    return 0;
}

int ccci_port_send_ctrl_msg(u32 md_id, u32 channel, u32 msg_id, u32 extra, u8 may_wait) {
    return ccci_port_proxy_send_ctrl_msg(proxy_of(md_id), channel, msg_id, extra, may_wait);
}

int ccci_port_send_ctrl_msg_on_port(ccci_port* port, u32 msg_id, u32 extra, u8 may_wait) {
    if (!port)
        return CCCI_ERR_NO_PORT;
    // The transmit channel is looked up again in the bound table, so the message leaves through
    // the first row with that channel.
    return ccci_port_proxy_send_ctrl_msg(port->proxy, port->tx_ch, msg_id, extra, may_wait);
}

// The caller holds port_lock if the port has one. Only a real change is traced, or an enabled port
// at binding.
void ccci_port_set_enabled_locked(ccci_port* port, u8 value, bool bind) {
    const bool changed = port->enabled != value;
    port->enabled = value;
    if (changed || (bind && value))
        PORT_TRACE(TRACE_LEVEL_INFORMATION, "%s %s", port->name, value ? "enabled" : "disabled");
}

int ccci_port_enum_msg_handler(u32 md_id, const void* msg, u32 length) {
    port_enum_msg head{};
    if (!msg || length < sizeof(head)) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "port enumeration of %u bytes", length);
        return -3;
    }
    // The message is copied out because the buffer need not be aligned for the structure. The
    // entries are read the same way.
    memcpy(&head, msg, sizeof(head));
    if (head.head_pattern != PORT_ENUM_HEAD_PATTERN || head.tail_pattern != PORT_ENUM_TAIL_PATTERN) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "port enumeration magic 0x%x 0x%x", head.head_pattern,
                   head.tail_pattern);
        return -1;
    }
    if (head.version != PORT_ENUM_VERSION) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "port enumeration version %u", head.version);
        return -2;
    }
    // Dividing the remaining bytes avoids the overflow of a multiplication: 0x40000001 entries of
    // 4 bytes would wrap to 4 in 32 bits and pass. The subtraction cannot go below zero, since the
    // length was tested above.
    if (head.port_count > (length - sizeof(head)) / sizeof(u32)) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "port enumeration: %u entries in %u bytes", head.port_count, length);
        return -3;
    }
    const bool ready = ccci_port_md_state(md_id) == CCCI_MD_STATE_READY;
    const auto* entries = static_cast<const u8*>(msg) + sizeof(head);
    for (u32 i = 0; i < head.port_count; i++) {
        u32 entry = 0;
        memcpy(&entry, entries + i * sizeof(u32), sizeof(entry));
        // The low 15 bits are the channel and bit 15 is the new state: 0xA00A enables channel
        // 0x200A, and 0x200A disables it.
        const u32 channel = entry & 0x7FFF;
        const bool enable = (entry & 0x8000) != 0;
        ccci_port* port = ccci_port_get_by_channel(md_id, channel);
        if (!port) {
            PORT_TRACE(TRACE_LEVEL_ERROR, "port enumeration: no port for channel 0x%x", channel);
            // An unknown channel skips only its own entry. The rest are applied and the result is
            // still 0.
            continue;
        }
        // With the modem ready the port's own operation runs, and port_lock is not held around it.
        // Before that only the wanted state is recorded in the row.
        if (ready) {
            int (*op)(ccci_port*) = port->ops ? (enable ? port->ops->enable : port->ops->disable) : nullptr;
            if (op)
                op(port);
        } else if (port->port_lock) {
            WdfSpinLockAcquire(port->port_lock);
            ccci_port_set_enabled_locked(port, enable ? 1 : 0, false);
            WdfSpinLockRelease(port->port_lock);
        }
    }
    return 0;
}

void ccci_port_md_state_notify(u32 md_id, u32 state) {
    ccci_port_proxy* proxy = proxy_of(md_id);
    if (!proxy) {
        PORT_TRACE(TRACE_LEVEL_WARNING, "modem state %u: no proxy", state);
        return;
    }
    for (int i = 0; i < proxy->port_number; i++) {
        ccci_port* port = &proxy->ports[i];
        // The statistics restart when the modem goes down. They are cleared under the receive
        // queue's lock because the receive path counts under it too.
        if ((state == CCCI_MD_STATE_NONE || state == CCCI_MD_STATE_STOPPED) &&
            (port_flags_now(port) & PORT_F_TRACE) && port->rx_skb_list.lock) {
            WdfSpinLockAcquire(port->rx_skb_list.lock);
            port_counter_clear(&port->rx_count);
            port_counter_clear(&port->rx_drop_count);
            port_counter_clear(&port->tx_count);
            WdfSpinLockRelease(port->rx_skb_list.lock);
        }
        if (port->ops && port->ops->md_state_notify)
            port->ops->md_state_notify(port, state);
    }
}

void ccci_port_queue_state_broadcast(ccci_port_proxy* proxy, u32 hif_id, u32 queue, int dir, u32 state) {
    if (hif_id >= CCCI_HIF_ID_COUNT || queue >= CCCI_PORT_QUEUE_LISTS)
        return;
    if (!enter_table(proxy))
        return; // the ports are set up again
    const bool exception = ccci_port_md_state(proxy->md_id) == CCCI_MD_STATE_EXCEPTION;
    // The exception list covers all interfaces, while a normal list belongs to one interface and
    // queue.
    LIST_ENTRY* head = exception ? &proxy->exp_ports : &proxy->queue_ports[hif_id][queue];
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        ccci_port* port = exception ? CONTAINING_RECORD(e, ccci_port, exp_entry)
                                    : CONTAINING_RECORD(e, ccci_port, queue_entry);
        // A dir of 1 means transmit, any other value receive. Outside the exception state the low
        // four bits of the exception transmit queue count as a match as well.
        bool hit;
        if (exception)
            hit = dir == 1 ? port->txq_exp_index == queue : port->rxq_exp_index == queue;
        else
            hit = dir == 1 ? (port->txq_index == queue || (port->txq_exp_index & 0xF) == queue)
                           : port->rxq_index == queue;
        if (hit && port->ops && port->ops->queue_state_notify)
            port->ops->queue_state_notify(port, dir, static_cast<int>(queue), state);
    }
    leave_table(proxy);
}

void ccci_port_queue_state_notify(u32 md_id, u32 hif_id, u32 queue, int dir, u32 state) {
    if (ccci_port_proxy* proxy = proxy_of(md_id))
        ccci_port_queue_state_broadcast(proxy, hif_id, queue, dir, state);
}

int ccci_port_get_tx_room(ccci_port* port) {
    // Room is asked for on the queue that a send would use now, so the answer can change with the
    // modem state. A port without a queue reports 0, as if it were full.
    const u8 queue = tx_queue_of(port, ccci_port_md_state(port->md_id));
    if (queue == CCCI_QUEUE_NONE)
        return 0;
    return ccci_hif_tx_free_count(static_cast<u8>(port->md_id), port->hif_slot, queue);
}

int ccci_port_ask_more_rx(ccci_port* port) {
    // The result is 0 while the port is marked full and -1 otherwise. The mark goes away when the
    // next packet is accepted, not when a reader empties the queue.
    return (port_flags_now(port) & PORT_F_RX_FULLED) ? 0 : -1;
}

void ccci_port_reset_rx_seq(u32 md_id) {
    ccci_port_proxy* proxy = proxy_of(md_id);
    if (!proxy)
        return;
    for (int i = 0; i < proxy->port_number; i++) {
        // After -1 the next checked packet is expected to carry 0, and the next one sent carries
        // 0. A receive or send under way cannot undo this, because both store their number only if
        // the old value is still there.
        InterlockedExchange(&proxy->ports[i].last_rx_seq, -1);
        InterlockedExchange(&proxy->ports[i].next_tx_seq, 0);
    }
}

namespace {

// Only three channels have an open bit, numbered 1 to 3; -1 tells the callers to leave the bits
// alone.
int open_bit_of(const ccci_port* port) {
    switch (port->rx_ch) {
    case CCCI_UART1_RX:
        return 1;
    case CCCI_MD_LOG_RX:
        return 2;
    case CCCI_KALV_RX:
        return 3;
    default:
        return -1;
    }
}

} // namespace

int ccci_port_get_open_flag(u32 md_id, u32 bit) {
    ccci_port_proxy* proxy = proxy_of(md_id);
    // A shift by 32 or more is undefined for a 32-bit value, so such bits read as not open.
    if (!proxy || bit >= 32)
        return 0;
    return (ReadAcquire(&proxy->open_bits) >> bit) & 1;
}

// The bit does not count openers: after two calls here, a single clear already marks the port as
// closed.
void ccci_port_set_open_flag(ccci_port* port) {
    const int bit = open_bit_of(port);
    if (bit >= 0 && port->proxy)
        InterlockedOr(&port->proxy->open_bits, 1 << bit);
}

void ccci_port_clear_open_flag(ccci_port* port) {
    const int bit = open_bit_of(port);
    if (bit >= 0 && port->proxy)
        InterlockedAnd(&port->proxy->open_bits, ~(1 << bit));
}
