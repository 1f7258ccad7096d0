// The system, poll and control port types, the receive thread of the system and control ports, and the
// payload traces.
#include <cstring>

#include "ccci_port.h"

#define SYS_TRACE(level, fmt, ...) CCCI_PORT_TRACE(level, "PORT_SYS", fmt __VA_OPT__(, ) __VA_ARGS__)
#define PORT_TRACE(level, fmt, ...) CCCI_PORT_TRACE(level, "CCCI_PORT", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

using sys_callback = void (*)(u32 md_id, u32 value, u32 value2, u32 id);

// Callbacks are indexed by the low byte of the id, which must therefore be below 64. The table's
// first index comes from two higher bits of the id, and its second has room for modem 0 only.
constexpr u32 kSysCallbackCount = 64;
// Nothing in the system registers a callback: every dispatched system message ends with a trace.
sys_callback g_sys_callbacks[2][1][kSysCallbackCount];

// Each path returns 0, a failed thread creation included, so rx_thread and not the result tells
// whether a thread exists. The handler is set before the creation because the new thread may need
// it at once.
int start_rx_thread(ccci_port* port, int (*handler)(ccci_port*, sk_buff*)) {
    port->skb_handler = handler;
    port->rx_length_th = CCCI_OTHER_RX_LIMIT;
    port->skb_from_pool = 1;
    if (port->rx_thread) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "%s: receive thread already running", port->name);
        return 0;
    }
    // stop_rx_thread leaves this flag at 1; without the reset a new thread would leave on its
    // first turn.
    InterlockedExchange(&port->rx_thread_stop, 0);
    HANDLE handle = nullptr;
    const NTSTATUS status = win_create_thread(&handle, ccci_port_rx_thread, port);
    if (!NT_SUCCESS(status)) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "%s: no receive thread, status 0x%08x", port->name,
                   static_cast<unsigned>(status));
        return 0;
    }
    port->rx_thread = handle;
    return 0;
}

// Asks the port's receive thread to leave and waits until it has: a later init starts a fresh one.
void stop_rx_thread(ccci_port* port) {
    // The flag goes up before the event, so a thread woken by the event finds it set. A thread
    // busy in a handler sees it on its next turn.
    InterlockedExchange(&port->rx_thread_stop, 1);
    KeSetEvent(&port->rx_wq, 0, FALSE);
    HANDLE handle = port->rx_thread;
    if (!handle)
        return;
    // Waiting for a thread is allowed only at PASSIVE_LEVEL. The handle is kept on this path, so a
    // later call can still join the thread.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "%s: receive thread not joined at IRQL %u", port->name,
                   KeGetCurrentIrql());
        return;
    }
    PVOID thread = nullptr;
    if (NT_SUCCESS(
            ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr))) {
        // A thread that stops its own port must not wait for itself, as that wait would never end.
        // The object reference keeps the thread object valid during the wait.
        if (thread != KeGetCurrentThread())
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
    }
    ZwClose(handle);
    port->rx_thread = nullptr;
}

// Turns a message id into the id its callback is filed under, with 0 for "no callback". Several
// ids share one entry: 258 becomes 291, which is 0x123, so port_sys_dispatch_callback looks in
// table 1 at index 0x23, or 35.
u32 dispatch_id(u32 id) {
    switch (id) {
    case 258:
    case 259:
    case 260:
    case 263:
    case 291:
        return 291;
    case 286:
    case 292:
        return id;
    default:
        return 0;
    }
}

// Only the handshake takes a core's handshake message 2, one per handshake: outside it, or with one already
// queued, the modem's message is dropped, so that the modem cannot make the host hold more. This port's
// receive thread is the only one that queues its core's event, so the check holds until the append.
bool hs2_wanted(ccci_fsm_context* ctx, int event) {
    const int md_state = ccci_fsm_get_md_state(ctx->md_id);
    if (md_state != CCCI_MD_STATE_WAIT_HS1 && md_state != CCCI_MD_STATE_WAIT_HS2)
        return false;
    return !ccci_fsm_event_queued(ctx, event);
}

} // namespace

const ccci_port_ops port_sys_ops = {
    port_sys_init, ccci_port_recv_skb, nullptr, nullptr, nullptr, nullptr, port_sys_uninit, nullptr, nullptr,
};
// port_poll_init starts no thread, so there is no uninit entry to stop one.
const ccci_port_ops port_poll_ops = {
    port_poll_init, ccci_port_recv_skb, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
const ccci_port_ops port_ctrl_ops = {
    port_ctrl_init, ccci_port_recv_skb, nullptr, nullptr, nullptr, nullptr, port_sys_uninit, nullptr, nullptr,
};

int port_sys_init(ccci_port* port) {
    return start_rx_thread(port, port_sys_msg_handler);
}

int port_ctrl_init(ccci_port* port) {
    return start_rx_thread(port, port_ctrl_msg_handler);
}

// The thread is stopped first, so that it does not take packets while the queue is being emptied.
void port_sys_uninit(ccci_port* port) {
    stop_rx_thread(port);
    ccci_port_purge_rx(port);
}

// Runs on the port's receive thread and owns the packet: each path frees it. The whole message
// fits in the header, with the id in data1 and the value in reserved.
int port_sys_msg_handler(ccci_port* port, sk_buff* skb) {
    if (skb->len < sizeof(ccci_header)) {
        SYS_TRACE(TRACE_LEVEL_ERROR, "%s: system message of %u bytes", port->name, skb->len);
        ccci_port_free_skb(skb);
        return -EINVAL;
    }
    ccci_header h;
    memcpy(&h, skb->data, sizeof(h));
    const u32 id = h.data1;
    const u32 value = h.reserved;
    SYS_TRACE(TRACE_LEVEL_INFORMATION, "system message 0x%08x 0x%08x 0x%04x%04x 0x%08x", h.data0, h.data1,
              h.sequence, h.channel, h.reserved);
    // These two are answered on the same port, with the value of the request sent back unchanged.
    if (id == CCCI_SYS_MSG_PING || id == CCCI_SYS_MSG_QUERY) {
        const u32 answer = id == CCCI_SYS_MSG_PING ? CCCI_SYS_MSG_PING_ACK : CCCI_SYS_MSG_QUERY_ACK;
        const int r = ccci_port_send_ctrl_msg_on_port(port, answer, value, 1);
        if (r != 0)
            SYS_TRACE(TRACE_LEVEL_ERROR, "answer %u not sent: %d", answer, r);
    } else if (const u32 d = dispatch_id(id)) {
        port_sys_dispatch_callback(port->md_id, d, value);
    } else {
        SYS_TRACE(TRACE_LEVEL_INFORMATION, "system message %u ignored", id);
    }
    ccci_port_free_skb(skb);
    return 0;
}

void port_sys_dispatch_callback(u32 md_id, u32 id, u32 value) {
    // Both values become array indexes below, so they are checked before the table is touched.
    if (md_id >= 1 || (id & 0xFF) >= kSysCallbackCount) {
        SYS_TRACE(TRACE_LEVEL_ERROR, "system callback %u of modem %u ignored", id, md_id);
        return;
    }
    u32 table;
    // Exactly one of the two bits must be set: 0x1000 selects table 0 and 0x100 table 1. With both
    // or neither, the message has no table and is dropped.
    switch (id & 0x1100) {
    case 0x1000:
        table = 0;
        break;
    case 0x100:
        table = 1;
        break;
    default:
        SYS_TRACE(TRACE_LEVEL_ERROR, "system callback %u: no table", id);
        return;
    }
    sys_callback cb = g_sys_callbacks[table][md_id][id & 0xFF];
    if (!cb) {
        SYS_TRACE(TRACE_LEVEL_INFORMATION, "system callback %u: none registered", id);
        return;
    }
    // A system message carries a single value, so it fills both value parameters.
    cb(md_id, value, value, id);
}

int port_poll_init(ccci_port* port) {
    port->rx_length_th = CCCI_OTHER_RX_LIMIT;
    port->skb_handler = port_poll_msg_handler;
    port->skb_from_pool = 1;
    return 0;
}

// Hands the packet to the FSM and does not touch it afterwards. A refusal is only traced; the
// result is 0 either way.
int port_poll_msg_handler(ccci_port* port, sk_buff* skb) {
    const int r = ccci_fsm_poll_msg_notify(port->md_id, skb);
    if (r != 0)
        PORT_TRACE(TRACE_LEVEL_ERROR, "%s: status message not taken (%d)", port->name, r);
    return 0;
}

// Strips the message in layers: first the header, then, for the cases that need the payload, the
// three-word body. Cases that break have the packet freed at the end, while the FSM codes return
// early because the packet was handed on.
int port_ctrl_msg_handler(ccci_port* port, sk_buff* skb) {
    constexpr u32 kBody = sizeof(ccci_ctrl_msg) - sizeof(ccci_header);
    if (skb->len < sizeof(ccci_ctrl_msg)) {
        PORT_TRACE(TRACE_LEVEL_ERROR, "%s: control message of %u bytes", port->name, skb->len);
        ccci_port_free_skb(skb);
        return -EINVAL;
    }
    skb_pull(skb, sizeof(ccci_header));
    u32 body[3];
    memcpy(body, skb->data, sizeof(body));
    const u32 id = body[0];
    const u32 extra = body[1];
    const u32 data_length = body[2];
    PORT_TRACE(TRACE_LEVEL_INFORMATION, "%s: control message %u extra 0x%x length %u", port->name, id, extra,
               data_length);
    int r = 0;
    switch (id) {
    case CCCI_CTRL_MSG_HS2: {
        skb_pull(skb, kBody);
        // The length is the modem's own claim, so it is held against the bytes really left: with
        // 40 left and 48 claimed, the message is dropped. Otherwise the event would take in memory
        // beyond the packet.
        if (data_length > skb->len) {
            PORT_TRACE(TRACE_LEVEL_ERROR, "%s: handshake message of %u bytes claims %u", port->name, skb->len,
                       data_length);
            break;
        }
        // The receive channel tells which core sent the handshake; on any other channel the event
        // is 0 and the message is dropped.
        const int event = port->rx_ch == CCCI_CONTROL_RX       ? CCCI_EVT_MD_HS2
                          : port->rx_ch == CCCI_SAP_CONTROL_RX ? CCCI_EVT_SAP_HS2
                                                               : 0;
        ccci_fsm_context* ctx = ccci_fsm_find(static_cast<int>(port->md_id));
        if (!event || !ctx)
            break;
        // The packet is freed after the switch, so the queued event must not keep a pointer into
        // it.
        if (hs2_wanted(ctx, event))
            ccci_fsm_append_event(ctx, event, skb->data, data_length);
        else
            PORT_TRACE(TRACE_LEVEL_WARNING, "%s: handshake message 2 dropped in modem state %d", port->name,
                       ccci_fsm_get_md_state(ctx->md_id));
        break;
    }
    case 4:
    case 5:
    case 6:
    case 8:
        // The FSM gets the packet without its header but with the body still in front, unlike the
        // two cases that pull kBody.
        r = ccci_fsm_recv_ctrl_msg(static_cast<int>(port->md_id), id, skb);
        if (r != 0)
            PORT_TRACE(TRACE_LEVEL_ERROR, "%s: control message %u: %d", port->name, id, r);
        return r;
    case CCCI_CTRL_MSG_PORT_ENUM:
        skb_pull(skb, kBody);
        r = ccci_port_enum_msg_handler(port->md_id, skb->data, skb->len);
        // The modem gets an answer whether or not its port list was accepted; the extra word
        // carries the outcome.
        ccci_port_send_ctrl_msg(port->md_id, CCCI_CONTROL_TX, CCCI_CTRL_MSG_PORT_ENUM,
                                r == 0 ? 0 : PORT_ENUM_ERR_EXTRA, 1);
        if (r != 0)
            PORT_TRACE(TRACE_LEVEL_ERROR, "%s: port enumeration: %d", port->name, r);
        break;
    default:
        break;
    }
    ccci_port_free_skb(skb);
    return r;
}

// Takes packets one by one and passes each to the port's handler until told to stop. It sleeps
// only when the queue is empty, so packets that came in during a handler are taken without another
// wake-up.
VOID ccci_port_rx_thread(PVOID context) {
    auto* port = static_cast<ccci_port*>(context);
    for (;;) {
        int interrupted = 0;
        if (ccci_port_rx_len(port) == 0)
            interrupted = win_wait_interruptible(&port->rx_wq);
        // Tested after each wait and before each packet, so a stop does not wait for the queue to
        // drain; what is left falls to the purge in port_sys_uninit.
        if (IpcShouldTerminateThreads(nullptr) || ReadAcquire(&port->rx_thread_stop)) {
            PORT_TRACE(TRACE_LEVEL_INFORMATION, "%s: receive thread leaves", port->name);
            return;
        }
        if (interrupted || ccci_port_rx_len(port) == 0)
            continue;
        WdfSpinLockAcquire(port->rx_skb_list.lock);
        sk_buff* skb = __skb_dequeue(&port->rx_skb_list);
        // Asked under the queue lock, as in ccci_port_dev_read, at the moment the last packet is
        // taken.
        if (skb_queue_empty(&port->rx_skb_list))
            ccci_port_ask_more_rx(port);
        WdfSpinLockRelease(port->rx_skb_list.lock);
        if (!skb)
            continue;
        // The handler runs without the queue lock, so new packets can be queued while it works. It
        // takes over the packet, and its result is not used.
        if (port->skb_handler)
            port->skb_handler(port, skb);
        else
            ccci_port_free_skb(skb);
    }
}

void ccci_port_trace_payload(const ccci_port* port, const char* dir, const u8* data, u32 length) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time counts units of 100 ns, so dividing by 10 gives microseconds: 12345670 units
    // become 1234567 and print as 1.234567.
    const u64 us = static_cast<u64>(now.QuadPart) / 10;
    // Zeroed first, so a payload shorter than 16 bytes prints as its bytes followed by zeros; the
    // printed length tells how many are real.
    u32 words[4] = {};
    memcpy(words, data, length < sizeof(words) ? length : sizeof(words));
    CCCI_PORT_TRACE(TRACE_LEVEL_INFORMATION, "PORT_CHAR",
                    "%s %llu.%06llu flags 0x%x ch 0x%x rx %u drop %u tx %u len %u: %08x %08x %08x %08x", dir,
                    static_cast<unsigned long long>(us / 1000000),
                    static_cast<unsigned long long>(us % 1000000), port_flags_now(port), port->rx_ch,
                    port_counter(&port->rx_count), port_counter(&port->rx_drop_count),
                    port_counter(&port->tx_count), length, words[0], words[1], words[2], words[3]);
}

// Prints the start of the payload as at most 28 characters. A printable byte takes one, tab,
// newline and carriage return take two as an escape, and any other byte takes four, so 0x9F
// becomes [9F].
void ccci_port_trace_payload_text(const ccci_port* port, const char* dir, const u8* data, u32 length) {
    constexpr u32 kMax = 28;
    char text[kMax + 1];
    u32 n = 0;
    for (u32 i = 0; i < length && n < kMax; i++) {
        const u8 c = data[i];
        const char* escape = c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
        char piece[5];
        u32 len;
        if (c >= 32 && c <= 126) {
            piece[0] = static_cast<char>(c);
            len = 1;
        } else if (escape) {
            piece[0] = escape[0];
            piece[1] = escape[1];
            len = 2;
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            piece[0] = '[';
            piece[1] = kHex[c >> 4];
            piece[2] = kHex[c & 0xF];
            piece[3] = ']';
            len = 4;
        }
        // A piece goes in whole or the text ends there: with 26 characters written, a
        // four-character piece would make 30, so the text stays at 26. The array has one more
        // place for the terminator.
        if (n + len > kMax)
            break;
        memcpy(text + n, piece, len);
        n += len;
    }
    text[n] = '\0';
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    const u64 us = static_cast<u64>(now.QuadPart) / 10;
    CCCI_PORT_TRACE(TRACE_LEVEL_INFORMATION, "PORT_CHAR",
                    "%s %llu.%06llu flags 0x%x ch 0x%x rx %u drop %u tx %u len %u: %s", dir,
                    static_cast<unsigned long long>(us / 1000000),
                    static_cast<unsigned long long>(us % 1000000), port_flags_now(port), port->rx_ch,
                    port_counter(&port->rx_count), port_counter(&port->rx_drop_count),
                    port_counter(&port->tx_count), length, text);
}
