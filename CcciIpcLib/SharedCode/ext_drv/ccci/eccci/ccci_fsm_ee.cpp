// The FSM's exception context and monitor as the state machine uses them: the exception stages are traced
// and the end of the exception flow is awaited; the monitor keeps its last record. The exception records and
// the monitor device build on these.
#include "ccci_fsm.h"

#include "ccci_core.h"
#include "ipc_trace.h"

#define FSM_TRACE(level, fmt, ...) CCCI_TRACE(level, "CCCI_FSM", fmt __VA_OPT__(, ) __VA_ARGS__)

void ccci_fsm_ee_init(ccci_fsm_context* ctx) {
    ctx->ee.md_id = ctx->md_id;
    ctx->ee.stage = -1;
    ctx->ee.ended = 0;
    KeInitializeEvent(&ctx->ee.end, NotificationEvent, FALSE);
}

void ccci_fsm_ee_reset(ccci_fsm_context* ctx) {
    ctx->ee.stage = -1;
    InterlockedExchange(&ctx->ee.ended, 0);
    KeClearEvent(&ctx->ee.end);
}

void ccci_fsm_ee_free(ccci_fsm_context* ctx) {
    if (ctx->ee.buffer) {
        ExFreePoolWithTag(ctx->ee.buffer, CCCI_FSM_POOL_TAG);
        ctx->ee.buffer = nullptr;
    }
}

void ccci_fsm_ee_stage(ccci_fsm_context* ctx, int stage) {
    ctx->ee.stage = stage;
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "exception stage %d", stage);
}

int ccci_fsm_ee_wait(ccci_fsm_context* ctx, u32 seconds) {
    // Ends early when the library is going.
    PVOID objects[2] = {&ctx->ee.end, IpcGetTerminateThreadsEvent()};
    for (u32 s = 0; s < seconds; s++) {
        if (InterlockedCompareExchange(&ctx->ee.ended, 0, 0))
            return 0;
        if (IpcShouldTerminateThreads(nullptr))
            return -1;
        LARGE_INTEGER due;
        due.QuadPart = WDF_REL_TIMEOUT_IN_SEC(1);
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &due, nullptr);
    }
    if (InterlockedCompareExchange(&ctx->ee.ended, 0, 0))
        return 0;
    FSM_TRACE(TRACE_LEVEL_ERROR, "exception flow did not end within %u s", seconds);
    return -1;
}

void ccci_fsm_ee_ctrl_msg(ccci_fsm_context* ctx, u32 msg_id, sk_buff* skb) {
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "exception control message %u (%u bytes, stage %d)", msg_id,
              skb ? skb->len : 0, ctx->ee.stage);
}

void ccci_fsm_monitor_init(ccci_fsm_context* ctx) {
    ctx->monitor.md_id = ctx->md_id;
    ctx->monitor.openers = 0;
}

void ccci_fsm_monitor_uninit(ccci_fsm_context* ctx) {
    ctx->monitor.openers = 0;
}

void ccci_fsm_monitor_reset(ccci_fsm_context* ctx) {
    ctx->monitor.md_id = ctx->md_id;
    ctx->monitor.openers = 0;
}

int ccci_fsm_monitor_post(int md_id, u32 value, u32 extra) {
    ccci_fsm_context* ctx = ccci_fsm_find(md_id);
    if (!ctx)
        return -106;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        FSM_TRACE(TRACE_LEVEL_ERROR, "monitor record 0x%08x at dispatch level", value);
        return -101;
    }
    ctx->monitor.last_record = value;
    FSM_TRACE(TRACE_LEVEL_INFORMATION, "monitor record 0x%08x 0x%08x", value, extra);
    return 0;
}
