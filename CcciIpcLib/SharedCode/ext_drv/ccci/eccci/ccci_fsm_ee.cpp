// The FSM's exception context: the modem's exception messages (EXCP, EREC, message 8), the exception record,
// the three exception stages and the final wait of the exception flow; the FSM control codes; and the
// monitor's last record.
#include "ccci_fsm.h"

#include <cstdio>

#include "ccci_core.h"
#include "ccci_modem.h"
#include "ccci_port.h"
#include "ipc_context.h"
#include "ipc_trace.h"

// Turns the modem's exception messages into flag bits and queued events, which the exception
// stages and the final wait act on. ccci_fsm_ee_ctrl_msg sets the bits under the exception
// context's lock, ccci_fsm_ee_stage reads them to choose its dumps, and ccci_fsm_ee_wait polls
// them together with log_done, which a control code sets when the log reader has finished.
// ccci_fsm_ee_init must run first, because it creates that lock. The monitor half queues 16-byte
// records through ccci_fsm_monitor_post and hands them to a single blocking reader, whose control
// codes go to ccci_fsm_ioctl.
#define FSM_TRACE(level, fmt, ...) CCCI_TRACE(level, "CCCI_FSM", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr u32 kExcp = 0x45584350; // "EXCP"
constexpr u32 kErec = 0x45524543; // "EREC"
constexpr u32 kWaitStepMs = 200;
constexpr u32 kLogPortOpenBit = 2;

// Returns one consistent copy, so a caller that tests several bits decides on a single moment even
// if a message sets another bit meanwhile.
u32 ee_flags(ccci_fsm_ee_context* ee) {
    WdfSpinLockAcquire(ee->lock);
    const u32 f = ee->flags;
    WdfSpinLockRelease(ee->lock);
    return f;
}

// Adds bits by default: 0x81 with 0x03 added becomes 0x83. With replace set the argument becomes
// the whole value, so a zero argument clears every flag. The trace uses a copy taken under the
// lock, which keeps tracing outside it.
void ee_set(ccci_fsm_ee_context* ee, u32 bits, bool replace = false) {
    WdfSpinLockAcquire(ee->lock);
    ee->flags = replace ? bits : ee->flags | bits;
    const u32 f = ee->flags;
    WdfSpinLockRelease(ee->lock);
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "exception flags 0x%x", f);
}

constexpr ccci_fsm_ee_ops kEeOps = {ccci_fsm_ee_copy, ccci_fsm_ee_get_state};

} // namespace

// Keeps at most 2048 bytes at offset 466, so the copy ends at 2514 at the latest, inside the
// 2520-byte buffer. A longer record loses its end; without a buffer, or with a length of zero or
// less, nothing is kept.
void ccci_fsm_ee_copy(ccci_fsm_context* ctx, const u8* data, int length) {
    ccci_fsm_ee_context* ee = &ctx->ee;
    if (length <= 0 || !ee->buffer)
        return;
    const u32 n = (u32)length < CCCI_EE_RECORD_MAX ? (u32)length : CCCI_EE_RECORD_MAX;
    RtlCopyMemory(ee->buffer + CCCI_EE_RECORD_AT, data, n);
    // The record's head and tail words tell which record the dumps that follow belong to.
    u32 head = 0, tail = 0;
    // A record shorter than four bytes leaves the missing bytes of head at zero. The tail is taken
    // from the kept part: of a 3000-byte record it is bytes 2044 to 2047, not the last ones sent.
    RtlCopyMemory(&head, data, n < sizeof head ? n : sizeof head);
    if (n >= sizeof tail)
        RtlCopyMemory(&tail, data + n - sizeof tail, sizeof tail);
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "exception record: %u of %d bytes kept, head 0x%08x tail 0x%08x", n,
              length, head, tail);
}

// The value goes into the first four bytes of the buffer, clear of the record at offset 466. The
// modem state is returned even when there is no buffer.
int ccci_fsm_ee_get_state(ccci_fsm_context* ctx, u32, u32 value) {
    if (ctx->ee.buffer)
        RtlCopyMemory(ctx->ee.buffer, &value, sizeof(value));
    return ccci_fsm_get_md_state(ctx->md_id);
}

void ccci_fsm_trace_hs_timeout(ccci_fsm_context* ctx) {
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    const auto t = static_cast<unsigned long>(ticks.QuadPart);
    snprintf(ctx->ee.text, sizeof(ctx->ee.text), "Host detect handshake timeout:%5lu.%06lu\n", t,
             (t % 1000000000ul) / 1000);
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "%s", ctx->ee.text);
}

namespace {

// Null is the only thing checked, so the caller must supply four writable bytes. Copying bytes
// instead of storing through a u32 pointer puts no alignment demand on the argument.
int put_u32(void* argument, u32 value) {
    if (!argument)
        return -EFAULT;
    RtlCopyMemory(argument, &value, sizeof(value));
    return 0;
}

int get_u32(const void* argument, u32* value) {
    if (!argument)
        return -EFAULT;
    RtlCopyMemory(value, argument, sizeof(*value));
    return 0;
}

} // namespace

// A lock from an earlier call is kept, so only the first call creates one. If the buffer then
// cannot be allocated, the lock stays until ccci_fsm_ee_uninit deletes it.
int ccci_fsm_ee_init(ccci_fsm_context* ctx) {
    ccci_fsm_ee_context* ee = &ctx->ee;
    ee->md_id = ctx->md_id;
    ee->word61 = 61;
    ee->stage0 = 0;
    ee->cleared_word = 0;
    ee->stage = -1;
    // A negative result means that stage 1 has not classified the exception, and stage 2 then
    // skips its dump.
    ee->result = -1;
    if (!ee->lock && !NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &ee->lock))) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "exception context: no lock");
        // The cleared handle lets a later init try again and keeps ccci_fsm_ee_uninit from
        // deleting a lock that was not created.
        ee->lock = nullptr;
        return -1;
    }
    return ccci_fsm_ee_alloc(ctx);
}

// The old pointer is overwritten without being freed, so ccci_fsm_ee_free has to come before any
// repeated call.
int ccci_fsm_ee_alloc(ccci_fsm_context* ctx) {
    ccci_fsm_ee_context* ee = &ctx->ee;
    ee->buffer =
        static_cast<u8*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, CCCI_EE_BUFFER_SIZE, CCCI_FSM_POOL_TAG));
    if (!ee->buffer) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "exception context: no buffer");
        return -1;
    }
    RtlZeroMemory(ee->buffer, CCCI_EE_BUFFER_SIZE);
    // The operations are set only once the buffer exists and are cleared with it, so non-null ops
    // tells the EREC handler that there is somewhere to copy to.
    ee->ops = &kEeOps;
    return 0;
}

// Resets only the bookkeeping of the last exception. Lock, buffer, operations, flags and log_done
// stay as they are; the flags are replaced by stage 0 and cleared by stage 2.
void ccci_fsm_ee_reset(ccci_fsm_context* ctx) {
    ccci_fsm_ee_context* ee = &ctx->ee;
    ee->md_id = ctx->md_id;
    ee->stage0 = 0;
    ee->cleared_word = 0;
    ee->word61 = 61;
    ee->stage = -1;
    ee->result = -1;
}

// The lock survives, so ccci_fsm_ee_alloc may follow directly. It does not cover the buffer, so no
// exception record may be arriving while this runs.
void ccci_fsm_ee_free(ccci_fsm_context* ctx) {
    ccci_fsm_ee_context* ee = &ctx->ee;
    if (ee->buffer) {
        ExFreePoolWithTag(ee->buffer, CCCI_FSM_POOL_TAG);
        ee->buffer = nullptr;
    }
    ee->ops = nullptr;
}

// The context's undo: the buffer and operations, then the lock.
void ccci_fsm_ee_uninit(ccci_fsm_context* ctx) {
    ccci_fsm_ee_context* ee = &ctx->ee;
    ccci_fsm_ee_free(ctx);
    if (ee->lock) {
        WdfObjectDelete(ee->lock);
        ee->lock = nullptr;
    }
}

// Stage 0 opens an exception found by the host, stage 1 classifies and dumps, stage 2 dumps again
// and closes. The stages share ee->flags and ee->result, so stage 2 depends on the result that
// stage 1 left.
void ccci_fsm_ee_stage(ccci_fsm_context* ctx, int stage) {
    ccci_fsm_ee_context* ee = &ctx->ee;
    ee->stage = stage;
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "exception stage %d", stage);
    switch (stage) {
    case 0: {
        ccci_fsm_trace_hs_timeout(ctx);
        // Cleared for the new exception, otherwise ccci_fsm_ee_wait would take an earlier log
        // dump's completion for this one's.
        InterlockedExchange(&ee->log_done, 0);
        const bool hs = ccci_fsm_get_md_state(ctx->md_id) == CCCI_MD_STATE_WAIT_HS1;
        // Replacing drops any bits left from an earlier exception. The flags start as 0x81, or as
        // 0xC1 when the modem was still in WAIT_HS1.
        ee_set(ee, CCCI_EE_FLAG_HOST | CCCI_EE_FLAG_OPEN | (hs ? CCCI_EE_FLAG_HS_STATE : 0), true);
        ee->stage0 = 1;
        break;
    }
    case 1: {
        const u32 f = ee_flags(ee);
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "stage 1: flags 0x%x", f);
        ee->result = -1; // until this stage classifies: a stage 2 after an early stop has nothing to dump
        // The three bits make 0x86. Flags 0x87 give result 0, 0x03 or 0x83 give 2 because EXCP is
        // tested before HOST, and 0x81 gives 1. Flags 0x05, an EREC alone, match no branch and
        // leave the result at -1.
        const u32 all = CCCI_EE_FLAG_HOST | CCCI_EE_FLAG_EREC | CCCI_EE_FLAG_EXCP;
        if ((f & all) == all)
            ee->result = 0;
        else if (f & CCCI_EE_FLAG_EXCP)
            ee->result = 2;
        else if (f & CCCI_EE_FLAG_HOST)
            ee->result = 1;
        else {
            FSM_TRACE(TRACE_LEVEL_ERROR, "stage 1: flags 0x%x open no flow", f);
            break;
        }
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "stage 1: result %d, dump", ee->result);
        ccci_md_dump_status((u8)ctx->md_id, ee->result == 1 ? 0x20040 : 0, 0, 0);
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "stage 1: dumped");
        break;
    }
    case 2:
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "stage 2: flags 0x%x", ee_flags(ee));
        if (ee->result < 0)
            FSM_TRACE(TRACE_LEVEL_ERROR, "stage 2: stage 1 stopped early, no dump");
        else
            ccci_md_dump_status((u8)ctx->md_id, ee->result == 1 ? 0x20044 : 4, 0, 0);
        // Dropping the OPEN bit last keeps ccci_fsm_ee_wait waiting until the dump call has
        // returned. With the log port open, that wait also needs log_done.
        ee_set(ee, 0, true);
        break;
    default:
        break;
    }
}

// Returns 0 when the flow has ended or the modem has left EXCEPTION, and -1 on thread termination
// or when the time is up. Zero seconds means no time limit.
int ccci_fsm_ee_wait(ccci_fsm_context* ctx, u32 seconds) {
    ccci_fsm_ee_context* ee = &ctx->ee;
    ccci_modem* md = ccci_md_get((u8)ctx->md_id);
    // The product is a 32-bit number, so seconds must stay at or below 4294967. For zero seconds
    // the deadline is computed but not consulted.
    const ULONGLONG deadline = ms_deadline(seconds * 1000);
    u32 steps = 0;
    while (ccci_fsm_get_md_state(ctx->md_id) == CCCI_MD_STATE_EXCEPTION) {
        if (IpcShouldTerminateThreads(nullptr))
            return -1;
        const bool log_open = ccci_port_get_open_flag((u32)ctx->md_id, kLogPortOpenBit) != 0;
        const bool open = (ee_flags(ee) & CCCI_EE_FLAG_OPEN) != 0;
        // With the log port closed only the OPEN bit holds the wait. With it open, both must
        // happen: stage 2 clears OPEN and the log reader reports completion. The compare-exchange
        // of 0 with 0 is just an atomic read.
        const bool waiting = log_open ? (open || !InterlockedCompareExchange(&ee->log_done, 0, 0)) : open;
        // A set rgu_irq ends the wait at once, even with the log dump unfinished, and still counts
        // as success.
        if (!waiting || (md && ReadAcquire(&md->rgu_irq)))
            break;
        msleep(kWaitStepMs);
        ++steps;
        // Checked after the sleep, so the limit can be overrun by a step; 10 seconds allow about
        // 50 steps of 200 ms.
        if (seconds && ms_deadline_passed(deadline)) {
            FSM_TRACE(TRACE_LEVEL_ERROR, "exception flow did not end within %u s", seconds);
            return -1;
        }
    }
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "exception wait ended after %u steps", steps);
    return 0;
}

namespace {

// The exception flow takes one event of each kind: with one already waiting, the modem's repeat is dropped,
// so that it cannot make the host hold more. Only the control ports' receive threads queue these, one
// message at a time each, so a race between the two ports adds at most one more.
void append_once(ccci_fsm_context* ctx, int event) {
    if (ccci_fsm_event_queued(ctx, event)) {
        FSM_TRACE(TRACE_LEVEL_WARNING, "exception event %d dropped: one is queued", event);
        return;
    }
    // The event carries only its id. An EREC record travels separately, through the exception
    // buffer.
    ccci_fsm_append_event(ctx, event, nullptr, 0);
}

} // namespace

// Reads the packet but does not release it, so it stays with the caller. Outside EXCEPTION a
// message sets no flag and queues no event.
void ccci_fsm_ee_ctrl_msg(ccci_fsm_context* ctx, u32 msg_id, sk_buff* skb) {
    ccci_fsm_ee_context* ee = &ctx->ee;
    // Stays zero for a missing packet or one under 8 bytes. Zero matches neither kExcp nor kErec,
    // so messages 4 and 6 are then refused.
    u32 extra = 0;
    if (skb && skb->len >= 8)
        RtlCopyMemory(&extra, skb->data + 4, sizeof(extra));
    const int md_state = ccci_fsm_get_md_state(ctx->md_id);
    if (md_state != CCCI_MD_STATE_EXCEPTION) {
        FSM_TRACE(TRACE_LEVEL_WARNING, "exception message %u (0x%x) in modem state %d", msg_id, extra,
                  md_state);
        return;
    }
    switch (msg_id) {
    case 4:
        if (extra != kExcp) {
            FSM_TRACE(TRACE_LEVEL_ERROR, "EXCP with 0x%x", extra);
            return;
        }
        // The flags are set before the event is queued, so whoever takes the event already finds
        // them. The reply, which repeats the id and the EXCP word, is sent even if the event is
        // dropped as a repeat.
        ee_set(ee, CCCI_EE_FLAG_OPEN | CCCI_EE_FLAG_EXCP);
        ccci_port_send_ctrl_msg((u32)ctx->md_id, CCCI_CONTROL_TX, 4, kExcp, 1);
        append_once(ctx, CCCI_EVT_EXCP);
        break;
    case 6:
        if (extra != kErec) {
            FSM_TRACE(TRACE_LEVEL_ERROR, "EREC with 0x%x", extra);
            return;
        }
        ee_set(ee, CCCI_EE_FLAG_OPEN | CCCI_EE_FLAG_EREC);
        // The packet cannot be null here, because extra equals kErec only when it was read from
        // one. The record starts at byte 12, so a 112-byte packet yields 100 bytes; a packet of 12
        // bytes or fewer still sets the flag and queues the event.
        if (skb->len > 12)
            if (ee->ops)
                ee->ops->copy(ctx, skb->data + 12, (int)(skb->len - 12));
        append_once(ctx, CCCI_EVT_EREC);
        break;
    case 8:
        ee_set(ee, CCCI_EE_FLAG_MSG8);
        append_once(ctx, CCCI_EVT_EXC_MSG8);
        break;
    case 5:
        FSM_TRACE(TRACE_LEVEL_ERROR, "exception message 5");
        break;
    default:
        break;
    }
}

int ccci_fsm_ioctl(int md_id, u32 code, void* argument) {
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "control code 0x%08x", code);
    if (!ctx)
        return -EINVAL;
    switch (code) {
    case 0x20004300:
        return ccci_fsm_monitor_post(md_id, 0xFAF50005, 0);
    case 0x20004304:
        return 0;
    case 0x2000430A:
        return ccci_fsm_monitor_post(md_id, 0xFAF50001, 0);
    case 0x2000430B:
        return ccci_fsm_monitor_post(md_id, 0xFAF50003, 0);
    case 0x2000430C: {
        u32 value = 0;
        if (get_u32(argument, &value) != 0) {
            FSM_TRACE(TRACE_LEVEL_ERROR, "control code 0x%08x: no argument", code);
            return -EFAULT;
        }
        // Both values include CCCI_CMD_FLAG_WAIT; a non-zero argument adds bit 0x2 to the pre-stop
        // command's flags.
        return ccci_fsm_append_command(ctx, CCCI_CMD_PRE_STOP, value ? 3 : 1);
    }
    case 0x2000430D:
        return ccci_fsm_append_command(ctx, CCCI_CMD_HANDSHAKE, CCCI_CMD_FLAG_WAIT);
    case 0x2000430E:
    case 0x2000437B:
        return ccci_fsm_monitor_post(md_id, 0xFAF50002, 0);
    case 0x2000430F:
    case 0x2000437C:
        return ccci_fsm_monitor_post(md_id, 0xFAF50004, 0);
    case 0x20004338:
        // Releases the log half of the condition in ccci_fsm_ee_wait. The argument is not used, so
        // null is fine here.
        InterlockedExchange(&ctx->ee.log_done, 1);
        return 0;
    case 0x40044301:
        return put_u32(argument, (u32)ccci_fsm_get_user_state(md_id));
    case 0x40044309:
        return put_u32(argument, ctx->ee.zero_word);
    default:
        return ccci_fsm_ioctl_ext(md_id, code, argument);
    }
}

// Takes the codes that ccci_fsm_ioctl does not know. The modem may be null, so each case that
// needs it checks for itself.
int ccci_fsm_ioctl_ext(int md_id, u32 code, void* argument) {
    ccci_modem* md = ccci_md_get((u8)md_id);
    switch (code) {
    case 0x40044308:
    case 0x40044321:
        return md ? put_u32(argument, 0) : -EFAULT;
    case 0x40044322:
        if (!md || !argument) {
            FSM_TRACE(TRACE_LEVEL_ERROR, "control code 0x%08x: no modem or argument", code);
            return -EFAULT;
        }
        // The caller's buffer must hold 16 bytes; only null is checked.
        RtlZeroMemory(argument, 16);
        return 0;
    case 0x4004433C: {
        // Remains the answer when the modem has no such runtime entry.
        u32 value = 4;
        if (ccci_runtime_entry* e = ccci_md_find_runtime_data((u8)md_id, 0, 1))
            ccci_md_copy_runtime_data((u8)md_id, e, &value, sizeof(value));
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "control code 0x%08x: %u", code, value);
        return put_u32(argument, value);
    }
    case 0x4010432A: {
        static constexpr char kTool[4] = {'M', 'D', 'L', 0};
        if (!argument) {
            FSM_TRACE(TRACE_LEVEL_ERROR, "control code 0x%08x: no argument", code);
            return -EFAULT;
        }
        // Writes four bytes, terminator included, and leaves the rest of the caller's buffer
        // untouched.
        RtlCopyMemory(argument, kTool, sizeof(kTool));
        return 0;
    }
    case 0x8004433A:
    case 0x80044377: {
        u32 value = 0;
        if (get_u32(argument, &value) != 0) {
            FSM_TRACE(TRACE_LEVEL_ERROR, "control code 0x%08x: no argument", code);
            return -EFAULT;
        }
        // Only this code stores the value; the other just requires a readable argument. Without a
        // modem the call traces an error but still returns 0.
        if (code == 0x8004433A) {
            if (md)
                md->ctl_value = value;
            else
                FSM_TRACE(TRACE_LEVEL_ERROR, "control code 0x%08x: no modem", code);
        }
        return 0;
    }
    case 0x4004431E:
        return 0;
    default:
        return -ENOTTY;
    }
}

namespace {

// Each record taken from the pool belongs to the taker, who must free it. The event may stay
// signalled afterwards; the next read clears it on finding the queue empty.
void monitor_drain(ccci_fsm_monitor* m) {
    u32 n = 0;
    while (sk_buff* skb = ccci_bm_pool_get(&m->queue)) {
        ccci_bm_free_skb(skb, CCCI_FSM_POOL_TAG);
        n++;
    }
    if (n)
        FSM_TRACE(TRACE_LEVEL_INFORMATION, "monitor: %u records released", n);
}

int ccci_fsm_monitor_open(inode* node, file* filp) {
    ccci_fsm_context* ctx = node ? ccci_fsm_find_by_monitor(node->i_rdev) : nullptr;
    if (!ctx || !filp)
        return -EINVAL;
    // Counting before testing keeps two simultaneous opens from both succeeding: the one that
    // moves the count from 0 to 1 wins, the other sees 2 and takes its step back.
    if (InterlockedIncrement(&ctx->monitor.openers) > 1) {
        InterlockedDecrement(&ctx->monitor.openers);
        FSM_TRACE(TRACE_LEVEL_WARNING, "monitor already open");
        return -EBUSY;
    }
    filp->private_data = &ctx->monitor;
    return 0;
}

// Unread records are discarded with the reader. Clearing private_data makes a second release
// return early instead of lowering the count twice.
int ccci_fsm_monitor_release(inode*, file* filp) {
    auto* m = filp ? static_cast<ccci_fsm_monitor*>(filp->private_data) : nullptr;
    if (!m)
        return 0;
    InterlockedDecrement(&m->openers);
    monitor_drain(m);
    filp->private_data = nullptr;
    return 0;
}

// Blocks until a record is queued and returns exactly one per call, however large the buffer; the
// file offset is ignored.
LONG_PTR ccci_fsm_monitor_read(file* filp, char* buffer, size_t count, s64*) {
    auto* m = filp ? static_cast<ccci_fsm_monitor*>(filp->private_data) : nullptr;
    if (!m)
        return -EFAULT;
    for (;;) {
        WdfSpinLockAcquire(m->queue.queue.lock);
        const bool empty = m->queue.queue.qlen == 0;
        // The event is cleared under the queue lock, right after the queue was seen empty. Since
        // ccci_fsm_monitor_post queues a record before it signals, a record arriving after this
        // check sets the event again and the wait does not miss it.
        if (empty)
            KeClearEvent(&m->record_event);
        WdfSpinLockRelease(m->queue.queue.lock);
        if (!empty)
            break;
        if (win_wait_interruptible(&m->record_event) != 0 || IpcShouldTerminateThreads(nullptr))
            return -EINTR;
    }
    sk_buff* skb = ccci_bm_pool_get(&m->queue);
    // A drain in ccci_fsm_monitor_release can empty the queue between the check and the take; the
    // read then returns 0 bytes.
    if (!skb)
        return 0;
    if (!buffer || count < CCCI_MONITOR_RECORD) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "monitor read of %zu bytes: record dropped", count);
        ccci_bm_free_skb(skb, CCCI_FSM_POOL_TAG);
        return -EFAULT;
    }
    RtlCopyMemory(buffer, skb->data, CCCI_MONITOR_RECORD);
    ccci_bm_free_skb(skb, CCCI_FSM_POOL_TAG);
    return CCCI_MONITOR_RECORD;
}

LONG_PTR ccci_fsm_monitor_write(file*, const char*, size_t, s64*) {
    return -EACCES;
}

LONG_PTR ccci_fsm_monitor_ioctl(file* filp, u32 code, ULONG_PTR argument) {
    auto* m = filp ? static_cast<ccci_fsm_monitor*>(filp->private_data) : nullptr;
    if (!m)
        return -EINVAL;
    return ccci_fsm_ioctl(m->md_id, code, reinterpret_cast<void*>(argument));
}

} // namespace

// The initialisers are positional, so their order must follow the members of file_operations; the
// two null slots are operations the monitor does not offer.
const file_operations ccci_fsm_monitor_fops = {
    nullptr, ccci_fsm_monitor_open,  ccci_fsm_monitor_release, ccci_fsm_monitor_read, ccci_fsm_monitor_write,
    nullptr, ccci_fsm_monitor_ioctl,
};

ccci_fsm_context* ccci_fsm_find_by_monitor(u32 devt) {
    // Only the FSM of modem 0 is searched.
    ccci_fsm_context* ctx = ccci_fsm_find(0);
    return ctx && ctx->monitor.devt == devt ? ctx : nullptr;
}

// Fails only when the port file or the node cannot be created; other errors are traced and setup
// goes on. After a node failure the port file stays allocated until ccci_fsm_monitor_uninit.
int ccci_fsm_monitor_init(ccci_fsm_context* ctx) {
    ccci_fsm_monitor* m = &ctx->monitor;
    m->md_id = ctx->md_id;
    m->openers = 0;
    // A notification event stays signalled until a read finds the queue empty, so a burst of
    // records needs no wake-up count.
    KeInitializeEvent(&m->record_event, NotificationEvent, FALSE);
    if (ccci_bm_pool_init(&m->queue, CCCI_MONITOR_RECORD, CCCI_MONITOR_QUEUE, 0, CCCI_FSM_POOL_TAG) != 0)
        FSM_TRACE(TRACE_LEVEL_ERROR, "monitor: no record queue");
    char name[16] = "ccci_fsm0";
    // Index 8 is the digit after "ccci_fsm". The remainder keeps it to one character: modem 1
    // gives "ccci_fsm1", modem 12 gives "ccci_fsm2".
    name[8] = static_cast<char>('0' + (ctx->md_id % 10));
    u32 first = 0;
    if (alloc_chrdev_region(&first, CCCI_MONITOR_MINOR, 1, name) != 0)
        FSM_TRACE(TRACE_LEVEL_ERROR, "monitor: no device number");
    m->devt = first;
    m->port_file = static_cast<ccci_port_file*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ccci_port_file), CCCI_FSM_POOL_TAG));
    if (!m->port_file) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "monitor: no port file");
        return -ENOMEM;
    }
    RtlZeroMemory(m->port_file, sizeof(*m->port_file));
    m->port_file->fops = &ccci_fsm_monitor_fops;
    if (sio_add(m->port_file, m->devt, 1) != 0)
        FSM_TRACE(TRACE_LEVEL_ERROR, "monitor: not registered with the bridge");
    const int r = ccci_node_create("ccci_monitor", m->devt >> 16, m->devt & 0xFFFF, CCCI_FSM_POOL_TAG);
    if (r != 0)
        FSM_TRACE(TRACE_LEVEL_ERROR, "monitor: no node: %d", r);
    return r;
}

void ccci_fsm_monitor_uninit(ccci_fsm_context* ctx) {
    ccci_fsm_monitor* m = &ctx->monitor;
    m->openers = 0;
    // The port file marks whether there is a node to remove. Node and bridge entry go before the
    // memory they lead to is freed, and the cleared pointer lets a second call skip this block.
    if (m->port_file) {
        ccci_node_destroy(m->devt >> 16, m->devt & 0xFFFF, CCCI_FSM_POOL_TAG);
        sio_delete(m->port_file);
        ExFreePoolWithTag(m->port_file, CCCI_FSM_POOL_TAG);
        m->port_file = nullptr;
    }
    if (m->queue.queue.lock) {
        // The records must be drained while the queue still has its lock, so the lock is deleted
        // last.
        monitor_drain(m);
        WdfObjectDelete(m->queue.queue.lock);
        m->queue.queue.lock = nullptr;
    }
}

void ccci_fsm_monitor_reset(ccci_fsm_context* ctx) {
    ctx->monitor.md_id = ctx->md_id;
    ctx->monitor.openers = 0;
}

// Must be called below DISPATCH_LEVEL, otherwise it returns -101. Records are queued whether or
// not a reader is open, and last_record is updated even if no buffer can be had.
int ccci_fsm_monitor_post(int md_id, u32 value, u32 extra) {
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    if (!ctx)
        return -106;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "monitor record 0x%08x at dispatch level (from %p)", value,
                  _ReturnAddress());
        return -101;
    }
    ccci_fsm_monitor* m = &ctx->monitor;
    m->last_record = value;
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "monitor record 0x%08x 0x%08x", value, extra);
    sk_buff* skb = ccci_bm_alloc_skb(CCCI_MONITOR_RECORD, 1, 1, CCCI_FSM_POOL_TAG);
    if (!skb) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "monitor record 0x%08x: no buffer", value);
        return -ENOMEM;
    }
    // The reader gets these four words unchanged: value at byte 4 and extra at byte 12, with
    // constants at 0 and 8.
    const u32 record[4] = {0xFFFFFFFF, value, 0xF0000000, extra};
    RtlCopyMemory(skb_put(skb, sizeof(record)), record, sizeof(record));
    // The packet belongs to the queue from here on. It must be queued before the event is set, or
    // the reader could wake, find nothing and clear the event.
    ccci_bm_pool_put(&m->queue, skb, CCCI_FSM_POOL_TAG);
    KeSetEvent(&m->record_event, 0, FALSE);
    return 0;
}

// The modem's status messages are traced by their channel word; the packet is released in every case.
int ccci_fsm_poll_msg_notify(int md_id, sk_buff* skb) {
    if (!skb)
        return -106;
    u32 channel_word = 0;
    // The channel word occupies bytes 8 to 11; a shorter packet is traced with zero.
    if (skb->len >= 12)
        memcpy(&channel_word, skb->data + 8, sizeof(channel_word));
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    FSM_TRACE(ctx ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, "status message: channel word 0x%08x%s",
              channel_word, ctx ? "" : ", no FSM");
    ccci_port_free_skb(skb);
    return ctx ? 0 : -106;
}

// True only for modem 0, while the log port is open and the modem is in EXCEPTION, the same two
// facts that make ccci_fsm_ee_wait look at log_done.
BOOLEAN IpcMDLogDump() {
    return ccci_port_get_open_flag(0, kLogPortOpenBit) != 0 &&
           ccci_fsm_get_md_state(0) == CCCI_MD_STATE_EXCEPTION;
}

// Lets the exception wait of modem 0 finish once the OPEN flag is clear too. This control code
// fails only when modem 0 has no FSM.
NTSTATUS IpcSetModemLogDumpDone() {
    return ccci_fsm_ioctl(0, 0x20004338, nullptr) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
