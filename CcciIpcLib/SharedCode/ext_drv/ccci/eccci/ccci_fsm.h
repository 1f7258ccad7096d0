// The modem state machine: the per-modem FSM context, its command queue served by fsm_main_thread, the event
// queue, the FSM and modem states with the broadcast of every modem-state change, and the handlers that
// follow the modem's boot status from power-on to READY, through exceptions and to STOP.
#pragma once

#include "ccci_core.h"
#include "ipc_sio.h"
#include "linux_shim.h"

struct sk_buff;
struct ccci_modem;
struct ccci_port;
struct zel_pci_dev_context;

constexpr ULONG CCCI_FSM_POOL_TAG = 0x6346534D;

enum ccci_fsm_state : int {
    CCCI_FSM_INIT = 0,
    CCCI_FSM_STARTING = 1,
    CCCI_FSM_HANDSHAKE = 2,
    CCCI_FSM_READY = 3,
    CCCI_FSM_EXCEPTION = 4,
    CCCI_FSM_STOPPING = 5,
    CCCI_FSM_STOPPED = 6,
};

enum ccci_md_state : int {
    CCCI_MD_STATE_NONE = 0,
    CCCI_MD_STATE_WAIT_HS1 = 2,
    CCCI_MD_STATE_WAIT_HS2 = 3,
    CCCI_MD_STATE_READY = 4,
    CCCI_MD_STATE_EXCEPTION = 5,
    CCCI_MD_STATE_WAIT_STOP = 7,
    CCCI_MD_STATE_STOPPED = 8,
    CCCI_MD_STATE_COUNT = 9,
};

enum ccci_fsm_cmd_id : int {
    CCCI_CMD_START = 1,
    CCCI_CMD_HANDSHAKE = 2,
    CCCI_CMD_READY = 3,
    CCCI_CMD_EXCEPTION = 4,
    CCCI_CMD_PRE_STOP = 5,
    CCCI_CMD_STOP = 6,
    CCCI_CMD_MAX = 8,
};

enum ccci_fsm_evt_id : int {
    CCCI_EVT_MD_HS2 = 1,
    CCCI_EVT_SAP_HS2 = 2,
    CCCI_EVT_EXCP = 3,
    CCCI_EVT_EREC = 4,
    CCCI_EVT_EXC_MSG8 = 5,
    CCCI_EVT_MD_HK_ABANDON = 6,
    CCCI_EVT_SAP_HK_ABANDON = 7,
    CCCI_EVT_MAX = 7,
};

constexpr u32 CCCI_CMD_FLAG_WAIT = 0x1;
constexpr u32 CCCI_EXC_TYPE_HS_TIMEOUT = 1;
constexpr u32 CCCI_EXC_TYPE_MD_EXCEPTION = 2;
constexpr u32 CCCI_EXC_TYPE_MD_CRASH = 3;

// Boot-status register fields.
constexpr u32 CCCI_BOOT_STAGE(u32 s) {
    return s & 0x7;
}
constexpr u32 CCCI_BROM_SUBSTAGE(u32 s) {
    return (s >> 4) & 0x7;
}
constexpr u32 CCCI_DUMP_SUBSTAGE(u32 s) {
    return (s >> 8) & 0x7;
}
constexpr u32 CCCI_BOOT_ERROR(u32 s) {
    return (s >> 12) & 0xF;
}
constexpr u32 CCCI_BOOT_LINK_LOST = 0xFFFF;
constexpr int CCCI_START_RETRY_MAX = 200;
constexpr int CCCI_BOOT_POLL_MAX = 400;
constexpr u32 CCCI_BOOT_POLL_MS = 50;
constexpr u32 CCCI_HS_TIMEOUT_S = 60;

struct ccci_fsm_command {
    LIST_ENTRY link;
    int id;
    u32 flags;
    int result;
    int completed; // under the completion lock
    KEVENT done;
    LONG refs; // the queue side and a waiting caller; the last one frees, under the completion lock
};

struct ccci_fsm_event {
    LIST_ENTRY link;
    int id;
    u32 length;
    u8 data[1];
};

struct ccci_fsm_notifier {
    LIST_ENTRY link;
    void (*callback)(int md_state, void* data);
    void* data;
};

// Exception context.
constexpr u32 CCCI_EE_FLAG_OPEN = 0x01;
constexpr u32 CCCI_EE_FLAG_EXCP = 0x02;
constexpr u32 CCCI_EE_FLAG_EREC = 0x04;
constexpr u32 CCCI_EE_FLAG_MSG8 = 0x08;
constexpr u32 CCCI_EE_FLAG_HS_STATE = 0x40;
constexpr u32 CCCI_EE_FLAG_HOST = 0x80;
constexpr u32 CCCI_EE_BUFFER_SIZE = 2520;
constexpr u32 CCCI_EE_RECORD_AT = 466;
constexpr u32 CCCI_EE_RECORD_MAX = 2048;

struct ccci_fsm_context;

struct ccci_fsm_ee_ops {
    void (*copy)(ccci_fsm_context* ctx, const u8* data, int length);
    int (*get_state)(ccci_fsm_context* ctx, u32 ignored, u32 value);
};

constexpr u32 CCCI_EE_TEXT_SIZE = 128;

struct ccci_fsm_ee_context {
    int md_id;
    u32 flags; // under lock
    WDFSPINLOCK lock;
    int result;
    u32 zero_word;
    u8* buffer;
    const ccci_fsm_ee_ops* ops;
    char text[CCCI_EE_TEXT_SIZE]; // the handshake time-out text
    volatile LONG log_done;
    int stage0;
    u32 cleared_word;
    u32 word61;
    int stage; // the last stage run, for the traces
};

// Monitor device "ccci_monitor": one reader takes 16-byte event records.
constexpr u32 CCCI_MONITOR_MINOR = 255;
constexpr u32 CCCI_MONITOR_QUEUE = 1024;
constexpr u32 CCCI_MONITOR_RECORD = 16;

struct ccci_fsm_monitor {
    int md_id;
    u32 devt; // major << 16 | minor
    ccci_port_file* port_file;
    volatile LONG openers;
    KEVENT record_event;
    ccci_bm_pool queue;
    u32 last_record;
};

struct ccci_fsm_context {
    int md_id;
    volatile LONG md_state;
    volatile LONG state;
    int prev_state;
    u32 last_boot_status;
    WDFTIMER poll_timer;
    LIST_ENTRY commands;
    LIST_ENTRY events;
    WDFTIMER hs_timer;
    KEVENT command_event;
    KEVENT event_event;
    KEVENT wake_event;
    WDFSPINLOCK event_lock;
    WDFSPINLOCK command_lock;
    WDFSPINLOCK complete_lock;
    HANDLE thread;
    PVOID thread_object;
    volatile LONG restart; // set by the cold resume on the power thread, read by the FSM's routines
    int overlay;
    int dump_stage;
    volatile LONG poll_count;
    volatile LONG polling; // the poll timer re-starts itself only while set
    volatile LONG hs_abort;
    volatile LONG exception;
    ccci_fsm_ee_context ee;
    ccci_fsm_monitor monitor;
    WDFSPINLOCK notifier_lock;
    LIST_ENTRY notifiers;
    KEVENT notifier_walk;            // one walk at a time (a synchronisation event, signalled while free)
    LIST_ENTRY* walk_next;           // the walk's next record, under notifier_lock; unregister moves it on
    ccci_fsm_notifier* walk_current; // the record whose callback runs, and the walking thread, under the lock
    PKTHREAD walk_thread;
};

// Library-wide flags of the boot stages.
extern volatile LONG g_ccci_brom_flag;
extern int g_ccci_start_retry; // FSM thread only

// Core.
int ccci_fsm_init(int md_id);
// Ends the FSM thread (setting the library's terminate flag) and waits for it; the context stays.
void ccci_fsm_stop_thread(int md_id);
int ccci_fsm_uninit(int md_id);
int ccci_fsm_reset(int md_id);
ccci_fsm_context* ccci_fsm_find(int md_id);
int ccci_fsm_get_state(int md_id);
int ccci_fsm_get_md_state(int md_id);
int ccci_fsm_get_user_state(int md_id);
int ccci_fsm_append_command(ccci_fsm_context* ctx, int id, u32 flags);
int ccci_fsm_append_event(ccci_fsm_context* ctx, int id, const void* data, u32 length);
void ccci_fsm_clear_event(ccci_fsm_context* ctx, int id);
// Whether an event of the id waits in the queue.
bool ccci_fsm_event_queued(ccci_fsm_context* ctx, int id);
// Unlinks and returns the first queued event with that id (anywhere in the queue), or null; the caller frees
// it with ccci_fsm_free_event.
ccci_fsm_event* ccci_fsm_take_event(ccci_fsm_context* ctx, int id);
void ccci_fsm_free_event(ccci_fsm_event* event);
void ccci_fsm_finish_command(ccci_fsm_context* ctx, ccci_fsm_command* cmd, int result);
void ccci_fsm_finish_event(ccci_fsm_context* ctx, ccci_fsm_event* event);
void ccci_fsm_flush_queues(ccci_fsm_context* ctx);
int ccci_fsm_set_md_state(ccci_fsm_context* ctx, int md_state);
int ccci_fsm_notifier_register(int md_id, ccci_fsm_notifier* record);
int ccci_fsm_notifier_unregister(int md_id, ccci_fsm_notifier* record);
int ccci_fsm_notifier_call(int md_id, int md_state);
int ccci_fsm_request(int md_id, int type);
int ccci_fsm_recv_ctrl_msg(int md_id, u32 msg_id, sk_buff* skb);
void ccci_fsm_enter_stopped(ccci_fsm_context* ctx, zel_pci_dev_context* pcie);
void ccci_fsm_write_host_request(ccci_modem* md, u32 request);
void ccci_fsm_abort_handshake_wait(ccci_fsm_context* ctx);
// Indicates a modem state upward (the text and its terminator).
void ccci_fsm_indicate(const char* text);

// Handlers.
void ccci_fsm_routine_start(ccci_fsm_context* ctx, ccci_fsm_command* cmd);
void ccci_fsm_routine_handshake(ccci_fsm_context* ctx, ccci_fsm_command* cmd);
void ccci_fsm_routine_ready(ccci_fsm_context* ctx, ccci_fsm_command* cmd);
void ccci_fsm_routine_exception(ccci_fsm_context* ctx, ccci_fsm_command* cmd, u32 type);
void ccci_fsm_routine_pre_stop(ccci_fsm_context* ctx, ccci_fsm_command* cmd);
void ccci_fsm_routine_stop(ccci_fsm_context* ctx, ccci_fsm_command* cmd);
void ccci_fsm_brom_stage(ccci_fsm_context* ctx, u32 status);
void ccci_fsm_dump_stage(ccci_fsm_context* ctx, u32 status);
void ccci_fsm_boot_poll_timer(WDFTIMER* timer);
void ccci_fsm_handshake_timeout(WDFTIMER timer);
int ccci_fsm_send_brom_byte(ccci_port* port, u8 byte);
void ccci_fsm_stop_poll_timer(ccci_fsm_context* ctx);

// Exception context and monitor.
int ccci_fsm_ee_init(ccci_fsm_context* ctx);
void ccci_fsm_ee_reset(ccci_fsm_context* ctx);
int ccci_fsm_ee_alloc(ccci_fsm_context* ctx);
void ccci_fsm_ee_free(ccci_fsm_context* ctx);
void ccci_fsm_ee_uninit(ccci_fsm_context* ctx);
void ccci_fsm_ee_copy(ccci_fsm_context* ctx, const u8* data, int length);
int ccci_fsm_ee_get_state(ccci_fsm_context* ctx, u32 ignored, u32 value);
void ccci_fsm_trace_hs_timeout(ccci_fsm_context* ctx);
void ccci_fsm_ee_stage(ccci_fsm_context* ctx, int stage);
int ccci_fsm_ee_wait(ccci_fsm_context* ctx, u32 seconds);
void ccci_fsm_ee_ctrl_msg(ccci_fsm_context* ctx, u32 msg_id, sk_buff* skb);
// Control codes of the FSM (bits 8-15 0x43): the result, -22 without an FSM, -25 for an unknown code.
int ccci_fsm_ioctl(int md_id, u32 code, void* argument);
int ccci_fsm_ioctl_ext(int md_id, u32 code, void* argument);
int ccci_fsm_monitor_init(ccci_fsm_context* ctx);
void ccci_fsm_monitor_uninit(ccci_fsm_context* ctx);
void ccci_fsm_monitor_reset(ccci_fsm_context* ctx);
int ccci_fsm_monitor_post(int md_id, u32 value, u32 extra);
// Takes the packet: traces a status message and releases it; -106 without an FSM.
int ccci_fsm_poll_msg_notify(int md_id, sk_buff* skb);
// The FSM whose monitor has the device number, or null.
ccci_fsm_context* ccci_fsm_find_by_monitor(u32 devt);
extern const file_operations ccci_fsm_monitor_fops;
