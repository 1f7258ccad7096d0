// Ports: the CCCI wire records ports share (header, control message, port enumeration), the port record and
// the two port tables, the port proxy that binds a table and dispatches received packets by channel, and the
// four port types with the character-device file operations.
//
// Packets that reach the port layer from a HIF engine are buffer-manager buffers of the size class of their
// data buffer (ccci_bm_alloc_skb from the pools); the port layer releases them with that class's pool tag.
#pragma once

#include "ccci_fsm.h"
#include "ipc_sio.h"
#include "ipc_trace.h"
#include "skbuff.h"

#define CCCI_PORT_TRACE(level, tag, fmt, ...)                                                                \
    DoTraceLevelMessage(level, TRACE_FLAG_PORT, tag ": " fmt __VA_OPT__(, ) __VA_ARGS__)

constexpr ULONG CCCI_PORT_TAG = 0x704F5254;

// ---- wire records ----
struct ccci_header {
    u32 data0;    // 0 in data packets, 0xFFFFFFFF in control and header-only messages
    u32 data1;    // total length, or the message id of a header-only message
    u16 channel;  // transmit channel; on receive the dispatch channel
    u16 sequence; // bits 0-14 sequence number, bit 15 asks for the sequence check
    u32 reserved; // 0, or the extra value of a header-only message
};
static_assert(sizeof(ccci_header) == 16);

struct ccci_ctrl_msg {
    ccci_header header;
    u32 ctrl_msg_id;
    u32 extra;
    u32 data_length;
};
static_assert(sizeof(ccci_ctrl_msg) == 28);

struct port_enum_msg {
    u32 head_pattern;
    u16 port_count;
    u16 version;
    u32 tail_pattern;
    // port_count u32 entries follow: channel in bits 0-14, enable in bit 15
};
static_assert(sizeof(port_enum_msg) == 12);

constexpr u32 CCCI_HEADER_NO_DATA = 0xFFFFFFFF;
constexpr u16 CCCI_SEQ_CHECK_BIT = 0x8000;
constexpr u32 PORT_ENUM_HEAD_PATTERN = 0x5A5A5A5A;
constexpr u32 PORT_ENUM_TAIL_PATTERN = 0xA5A5A5A5;
constexpr u32 PORT_ENUM_VERSION = 0;
constexpr u32 PORT_ENUM_ERR_EXTRA = 0x00657272;

// Channels with a role of their own.
constexpr u16 CCCI_CONTROL_RX = 0x2000;
constexpr u16 CCCI_CONTROL_TX = 0x2001;
constexpr u16 CCCI_SYSTEM_RX = 0x2002;
constexpr u16 CCCI_SYSTEM_TX = 0x2003;
constexpr u16 CCCI_UART1_RX = 0x200A;  // ttyC0
constexpr u16 CCCI_MD_LOG_RX = 0x202A; // ttyCMdLog
constexpr u16 CCCI_MD_LOG_TX = 0x202B;
constexpr u16 CCCI_KALV_RX = 0x2006; // ttyCMdKalv
constexpr u16 CCCI_KALV_TX = 0x2008;
constexpr u16 CCCI_STATUS_RX = 0x2043; // ccci_poll
constexpr u16 CCCI_MBIM_TX = 0x20D1;
constexpr u16 CCCI_DSS0_TX = 0x20D3;
constexpr u16 CCCI_DSS7_TX = 0x20E1;
constexpr u16 CCCI_MAX_CHANNEL = 0x20E1;
constexpr u16 CCCI_SAP_CONTROL_RX = 0x1000;
constexpr u16 CCCI_SAP_CONTROL_TX = 0x1001;
constexpr u32 CCCI_RAW_CHANNEL = 0xFFFF;

// Control message ids.
constexpr u32 CCCI_CTRL_MSG_HS2 = 1;
constexpr u32 CCCI_CTRL_MSG_PORT_ENUM = 9;
// System message ids.
constexpr u32 CCCI_SYS_MSG_PING = 276;
constexpr u32 CCCI_SYS_MSG_PING_ACK = 277;
constexpr u32 CCCI_SYS_MSG_QUERY = 278;
constexpr u32 CCCI_SYS_MSG_QUERY_ACK = 279;

// Receive results and port error codes.
constexpr int CCCI_ERR_NO_PORT = -300;
constexpr int CCCI_ERR_NO_PROXY = -304;
constexpr int CCCI_ERR_NO_BUFFER = -305;
constexpr int CCCI_ERR_NO_RECEIVER = -311;
constexpr int CCCI_ERR_DROPPED = -317;
constexpr int CCCI_ERR_PORT_BUSY = -318;
constexpr int CCCI_ERR_MD_NOT_READY = -322;

// ---- ports ----
constexpr u32 PORT_F_RX_DROP_WHEN_FULL = 0x1;
constexpr u32 PORT_F_RX_FULLED = 0x2;
constexpr u32 PORT_F_USER_HEADER = 0x4;
constexpr u32 PORT_F_RX_STRIP_HEADER = 0x10;
constexpr u32 PORT_F_TRACE = 0x20;
constexpr u32 PORT_F_TRACE_HEX = 0x40;
constexpr u32 PORT_F_CHAR_NODE = 0x80;
constexpr u32 PORT_F_RAW = 0x200;
constexpr u32 PORT_F_ENABLED = 0x400;

constexpr u8 CCCI_QUEUE_NONE = 255;
constexpr u32 CCCI_NO_MINOR = 255;
constexpr u32 CCCI_PORT_QUEUE_LISTS = 16;
constexpr u32 CCCI_PORT_CHANNEL_LISTS = 4096; // every value of channel & 0xFFF has its list
constexpr u32 CCCI_NORMAL_PORT_COUNT = 25;
constexpr u32 CCCI_BOOT_PORT_COUNT = 2;
constexpr u32 CCCI_CHAR_RX_LIMIT = 32;
constexpr u32 CCCI_OTHER_RX_LIMIT = 16;
constexpr u32 CCCI_PORT_MINOR_COUNT = 100;
constexpr u32 CCCI_WRITE_RESERVE = 128; // room a write leaves in a buffer beyond its piece

// Event mask bits of port_char_poll.
constexpr u32 CCCI_POLLIN = 0x41;
constexpr u32 CCCI_POLLOUT = 0x104;
constexpr u32 CCCI_POLLERR = 0x08;

struct ccci_port;
struct ccci_port_proxy;

struct ccci_port_ops {
    int (*init)(ccci_port* port);
    int (*recv_skb)(ccci_port* port, sk_buff* skb);
    int (*recv_match)(ccci_port* port, sk_buff* skb);
    void (*md_state_notify)(ccci_port* port, u32 state);
    void (*queue_state_notify)(ccci_port* port, int dir, int queue, u32 state);
    int (*get_usage)(ccci_port* port);
    void (*uninit)(ccci_port* port);
    int (*enable)(ccci_port* port);
    int (*disable)(ccci_port* port);
};

struct ccci_port {
    // The table's part.
    u32 tx_ch;
    u32 rx_ch;
    u8 txq_index;
    u8 rxq_index;
    u8 txq_exp_index;
    u8 rxq_exp_index;
    u8 hif_slot;
    u32 flags;
    const ccci_port_ops* ops;
    u32 minor;
    const char* name;
    // Runtime state, set when the table is bound.
    u32 md_id;
    // Sequence numbers: the port's one receive path and one sender update them, while a re-initialisation
    // may reset them from the FSM thread (interlocked, so that a reset is never lost to an update).
    LONG last_rx_seq; // -1 after binding or a reset
    LONG next_tx_seq; // 0 to 0x7FFF
    ccci_port_proxy* proxy;
    HANDLE rx_thread;
    volatile LONG usage_cnt;
    LIST_ENTRY entry;
    LIST_ENTRY exp_entry;
    LIST_ENTRY queue_entry;
    u32 major;
    u32 minor_base;
    sk_buff_head rx_skb_list;
    u8 skb_from_pool;
    WDFSPINLOCK port_lock;
    KEVENT rx_wq;
    u32 rx_length_th;
    u32 rx_busy_count;
    u32 rx_count;
    u32 rx_drop_count;
    u32 tx_count;
    int (*skb_handler)(ccci_port* port, sk_buff* skb);
    u8 enabled;
    u8 node_present;
    ccci_port_file* port_file;
    volatile LONG rx_thread_stop; // asks the port's receive thread to leave
};

// The flags word as the interlocked operations take it: bits change while other threads test them.
inline LONG volatile* port_flags(ccci_port* port) {
    return reinterpret_cast<LONG volatile*>(&port->flags);
}
inline u32 port_flags_now(const ccci_port* port) {
    return static_cast<u32>(ReadNoFence(reinterpret_cast<LONG const volatile*>(&port->flags)));
}

// The traffic counters: the send and receive paths count while the payload trace reads them.
inline void port_count(u32* counter, u32 n = 1) {
    InterlockedExchangeAdd(reinterpret_cast<LONG volatile*>(counter), static_cast<LONG>(n));
}
inline u32 port_counter(const u32* counter) {
    return static_cast<u32>(ReadNoFence(reinterpret_cast<LONG const volatile*>(counter)));
}
inline void port_counter_clear(u32* counter) {
    WriteNoFence(reinterpret_cast<LONG volatile*>(counter), 0);
}

struct ccci_port_proxy {
    u32 md_id;
    int port_number;
    u32 major;
    u32 minor_base;
    volatile LONG open_bits;
    u32 cfg_mode;
    ccci_port* ports;
    ccci_port* sys_port;
    ccci_port* ctl_port;
    ccci_port* raw_ports[5][CCCI_PORT_QUEUE_LISTS];
    LIST_ENTRY rx_ch_ports[CCCI_PORT_CHANNEL_LISTS];
    LIST_ENTRY queue_ports[5][CCCI_PORT_QUEUE_LISTS];
    LIST_ENTRY exp_ports;
    u8 overlay; // the boot table lies over an initialised normal table
    // The HIF's receive and queue-state paths walk the bound table from their own contexts while the state
    // machine switches it: they count themselves in, and a switch keeps new ones out and waits for the rest.
    volatile LONG walkers;
    volatile LONG switching;
};

extern const ccci_port_ops port_char_ops;
extern const ccci_port_ops port_sys_ops;
extern const ccci_port_ops port_poll_ops;
extern const ccci_port_ops port_ctrl_ops;
extern const file_operations ccci_port_char_fops;

// ---- port tables and proxy ----
int ccci_get_port_cfg(u32 md_id, ccci_port** ports, u32 mode);
int ccci_port_cfg_size();
int ccci_net_port_count();
ccci_port_proxy* ccci_port_get_proxy(u32 md_id);
int ccci_port_proxy_init(u32 md_id, u32 mode);
int ccci_port_proxy_uninit(u32 md_id);
void ccci_port_set_cfg_mode(u32 md_id, u32 mode);
void ccci_port_switch_cfg(u32 md_id, u32 mode);
ccci_port* ccci_port_get_by_channel(u32 md_id, u32 channel);
ccci_port* ccci_port_get_by_name(u32 md_id, const char* name);
// Sets a port's switch under its lock. Every change is traced, and so is the table's switch-on at a bind, so
// that the trace tells each port's state.
void ccci_port_set_enabled_locked(ccci_port* port, u8 value, bool bind);
ccci_port* ccci_port_get_by_minor(u32 major, u32 minor);
int ccci_port_recv_dispatch(u32 md_id, u32 hif_id, sk_buff* skb);
int ccci_port_recv_queue_skb(u32 md_id, u32 hif_id, u32 queue, sk_buff* skb);
int ccci_port_proxy_recv_skb(ccci_port_proxy* proxy, u32 hif_id, sk_buff* skb);
int ccci_port_check_rx_seq(ccci_port* port, const ccci_header* header);
// The sequence word of the next packet the port sends, and the step past it once that packet went out (left
// as it is when a reset came in between).
u16 ccci_port_tx_seq_word(ccci_port* port, LONG* seq);
void ccci_port_tx_seq_sent(ccci_port* port, LONG seq);
int ccci_port_send_skb_to_hif(ccci_port* port, sk_buff* skb, u8 may_wait);
int ccci_port_send_skb_to_md(ccci_port* port, sk_buff* skb, u8 from_pool, u8 may_wait);
int ccci_port_send_ctrl_msg(u32 md_id, u32 channel, u32 msg_id, u32 extra, u8 may_wait);
int ccci_port_send_ctrl_msg_on_port(ccci_port* port, u32 msg_id, u32 extra, u8 may_wait);
int ccci_port_proxy_send_ctrl_msg(ccci_port_proxy* proxy, u32 channel, u32 msg_id, u32 extra, u8 may_wait);
// The message is length bytes; entries that would run past it refuse the whole message (-3).
int ccci_port_enum_msg_handler(u32 md_id, const void* msg, u32 length);
void ccci_port_md_state_notify(u32 md_id, u32 state);
void ccci_port_queue_state_notify(u32 md_id, u32 hif_id, u32 queue, int dir, u32 state);
void ccci_port_queue_state_broadcast(ccci_port_proxy* proxy, u32 hif_id, u32 queue, int dir, u32 state);
int ccci_port_get_tx_room(ccci_port* port);
int ccci_port_ask_more_rx(ccci_port* port);
void ccci_port_reset_rx_seq(u32 md_id);
int ccci_port_get_open_flag(u32 md_id, u32 bit);
void ccci_port_set_open_flag(ccci_port* port);
void ccci_port_clear_open_flag(ccci_port* port);
int ccci_port_recv_skb(ccci_port* port, sk_buff* skb);
// Releases a received or port-built buffer to the system with its size class's tag.
void ccci_port_free_skb(sk_buff* skb);
// Releases every queued packet of the port under its queue lock; returns their number.
u32 ccci_port_purge_rx(ccci_port* port);
// The number of packets in the port's receive queue, read under its lock.
u32 ccci_port_rx_len(ccci_port* port);
// The current modem state as the ports see it.
u32 ccci_port_md_state(u32 md_id);

// ---- port types ----
int port_char_init(ccci_port* port);
void port_char_uninit(ccci_port* port);
int port_char_recv_skb(ccci_port* port, sk_buff* skb);
int port_char_get_usage(ccci_port* port);
int port_char_enable(ccci_port* port);
int port_char_disable(ccci_port* port);
void port_char_md_state_notify(ccci_port* port, u32 state);
int port_char_update_node(ccci_port* port);

int ccci_port_dev_open(inode* node, file* filp);
int ccci_port_dev_release(inode* node, file* filp);
LONG_PTR ccci_port_dev_read(file* filp, char* buffer, size_t count, s64* pos);
LONG_PTR ccci_port_dev_write(file* filp, const char* buffer, size_t count, s64* pos);
u32 port_char_poll(file* filp, poll_table_entry* wait);
LONG_PTR ccci_port_dev_ioctl(file* filp, u32 code, ULONG_PTR argument);

int port_sys_init(ccci_port* port);
void port_sys_uninit(ccci_port* port);
int port_sys_msg_handler(ccci_port* port, sk_buff* skb);
void port_sys_dispatch_callback(u32 md_id, u32 id, u32 value);
int port_poll_init(ccci_port* port);
int port_poll_msg_handler(ccci_port* port, sk_buff* skb);
int port_ctrl_init(ccci_port* port);
int port_ctrl_msg_handler(ccci_port* port, sk_buff* skb);
VOID ccci_port_rx_thread(PVOID context);

void ccci_port_trace_payload(const ccci_port* port, const char* dir, const u8* data, u32 length);
void ccci_port_trace_payload_text(const ccci_port* port, const char* dir, const u8* data, u32 length);
