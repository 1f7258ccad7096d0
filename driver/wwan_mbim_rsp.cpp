// The MBIM response path's bookkeeping: the transaction ids MbbCx has been given and those it still waits
// for, the lower driver's own transactions with the modem, and the bounds of what the lower driver returns.
#include "mbim_wire.h"
#include "tarvex_trace.h"
#include "wwan_cid.h"
#include "wwan_mbim.h"

#define RSP_TRACE(level, fmt, ...) TraceFn(level, TRACE_FLAG_MBIM, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Holds ctx->lock for one scope. With a null context it does nothing, so callers need no second
// path. The lock raises to DISPATCH_LEVEL, so code inside the scope must not wait or touch
// pageable memory.
class ParserLock {
public:
    explicit ParserLock(MBB_DEVICE_PARSER_CONTEXT* ctx) : ctx_(ctx) {
        if (ctx_)
            KeAcquireSpinLock(&ctx_->lock, &irql_);
    }
    ~ParserLock() {
        if (ctx_)
            KeReleaseSpinLock(&ctx_->lock, irql_);
    }
    // A copy would release the same spin lock a second time from its own destructor.
    ParserLock(const ParserLock&) = delete;
    ParserLock& operator=(const ParserLock&) = delete;

private:
    MBB_DEVICE_PARSER_CONTEXT* ctx_;
    KIRQL irql_ = PASSIVE_LEVEL;
};

MBB_DEVICE_PARSER_CONTEXT* parser_of(WDFDEVICE device) {
    return device ? MbbGetParserContext(device) : nullptr;
}

} // namespace

// A slot of 0 is free, so id 0 itself cannot be kept here. The result is 1 when the id found a
// slot and 0 when none was free, which ends the walk in MbimTrackDeliveredTid.
ULONG Insert_Tid(ULONG tid, WDFDEVICE device) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    for (volatile LONG& slot : ctx->PendingTids) {
        if (slot == 0) {
            slot = static_cast<LONG>(tid);
            return 1;
        }
    }
    RSP_TRACE(TRACE_LEVEL_ERROR, "pending list full: tid %u not kept", tid);
    return 0;
}

// One pass clears tid and finds the smallest other id still waiting. With 6, 7 and 9 held and tid
// 6, it stores and returns 7. With nothing else waiting it returns 0 and leaves
// LowestOutstandingTid alone, so the caller has to set it.
ULONG find_delete(ULONG tid, WDFDEVICE device) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    volatile LONG* match = nullptr;
    ULONG lowest = 0;
    for (volatile LONG& slot : ctx->PendingTids) {
        const ULONG id = static_cast<ULONG>(slot);
        if (id == tid)
            match = &slot;
        else if (id != 0 && (lowest == 0 || id < lowest))
            lowest = id;
    }
    if (match)
        *match = 0;
    if (lowest == 0)
        return 0;
    MbimStoreTid(&ctx->LowestOutstandingTid, lowest);
    return lowest;
}

// With last and lowest both 5, tid 8 puts 6 and 7 on the list and moves last to 8. Tid 6 then
// raises lowest to 7, tid 7 empties the list and raises it to 8, and tid 9 takes the first branch,
// which moves both.
VOID MbimTrackDeliveredTid(WDFDEVICE device, ULONG tid) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    const ULONG last = ctx->LastDeliveredTid;
    const ULONG low = MbimLoadTid(&ctx->LowestOutstandingTid);
    RSP_TRACE(TRACE_LEVEL_VERBOSE, "tid %u last %u lowest %u", tid, last, low);
    if (tid == last + 1 && tid == low + 1) {
        MbimStoreTid(&ctx->LowestOutstandingTid, tid);
        ctx->LastDeliveredTid = tid;
    } else if (tid > last + 1) {
        // Ids were skipped: they are still to come. A full list stops the walk (at most 41 calls).
        for (ULONG id = last + 1; id != tid; id++)
            if (!Insert_Tid(id, device))
                break;
        ctx->LastDeliveredTid = tid;
    } else if (tid >= last) {
        ctx->LastDeliveredTid = tid;
    } else {
        const ULONG lowest = find_delete(tid, device);
        MbimStoreTid(&ctx->LowestOutstandingTid, lowest != 0 ? lowest : last);
    }
}

ULONG MbimIhvCommandTid(WDFDEVICE device, ULONG tid) {
    const ULONG host = MbimLoadTid(&MbbGetDeviceContext(device)->HighestHostTid);
    ULONG out = tid;
    // The differences are unsigned, so one of them is small when tid lies near host on either
    // side. With host 100 and tid 98 the first is 4294967294 and the second is 2.
    if (tid - host <= IHV_TID_WINDOW || host - tid <= IHV_TID_WINDOW)
        out = tid - IHV_TID_SHIFT;
    // The answer is known by its id, wherever the host's ids have grown to by then.
    if (MBB_DEVICE_PARSER_CONTEXT* p = parser_of(device); p && out != 0) {
        ParserLock lock(p);
        // The slots form a ring, so a new id overwrites the oldest entry, answered or not.
        p->ihv_tids[p->ihv_next % CID_IHV_TID_SLOTS] = out;
        p->ihv_next = (p->ihv_next + 1) % CID_IHV_TID_SLOTS;
    }
    RSP_TRACE(TRACE_LEVEL_INFORMATION, "lower driver tid %u leaves as %u (host %u)", tid, out, host);
    return out;
}

// Clears the id from the lower driver's slots, so that MbimModemMessageForIhv does not claim the
// answer to the host's command by a stale match.
VOID MbimHostTidTaken(WDFDEVICE device, ULONG tid) {
    MBB_DEVICE_PARSER_CONTEXT* p = parser_of(device);
    if (p == nullptr || tid == 0)
        return;
    ParserLock lock(p);
    for (ULONG& slot : p->ihv_tids) {
        if (slot != tid)
            continue;
        slot = 0;
        RSP_TRACE(TRACE_LEVEL_WARNING, "lower driver tid %u unanswered: the host's command takes it", tid);
    }
}

BOOLEAN MbimModemMessageForIhv(WDFDEVICE device, ULONG route, ULONG tid, BOOLEAN last_fragment) {
    if (route == CID_ROUTE_IHV)
        return TRUE;
    if (route != CID_ROUTE_MODEM || tid == 0)
        return FALSE;
    if (MBB_DEVICE_PARSER_CONTEXT* p = parser_of(device)) {
        ParserLock lock(p);
        for (ULONG& slot : p->ihv_tids) {
            if (slot != tid)
                continue;
            // Earlier fragments leave the id in place, because the later ones must still match it.
            if (last_fragment)
                slot = 0;
            return TRUE;
        }
    }
    // No host command has an id above the highest the host used.
    return tid > MbimLoadTid(&MbbGetDeviceContext(device)->HighestHostTid) ? TRUE : FALSE;
}

BOOLEAN IhvPacketMessage(const void* packet, ULONG buffer_size, ULONG returned, const UCHAR** message,
                         ULONG* length) {
    *message = nullptr;
    *length = 0;
    // The returned count is capped at the buffer size, so that no check below relies on bytes
    // outside the buffer.
    const ULONG held = returned < buffer_size ? returned : buffer_size;
    if (!packet || held < IHV_PACKET_HEADER + mbim::kHeaderSize) {
        RSP_TRACE(TRACE_LEVEL_ERROR, "packet of %u bytes holds no message", held);
        return FALSE;
    }
    const auto* p = static_cast<const UCHAR*>(packet);
    const ULONG words = mbim::Load32(p + 8);
    const ULONG declared = mbim::Load32(p + IHV_PACKET_HEADER + mbim::kOffMessageLength);
    // The size check above keeps this subtraction from wrapping. MessageLength may be smaller than
    // the length word, and the caller then gets the word: 64 and 61 pass as 64.
    if (words < mbim::kHeaderSize || words > held - IHV_PACKET_HEADER || declared > words) {
        RSP_TRACE(TRACE_LEVEL_ERROR, "length word %u, MessageLength %u in %u bytes: dropped", words, declared,
                  held);
        return FALSE;
    }
    *message = p + IHV_PACKET_HEADER;
    *length = words;
    return TRUE;
}
