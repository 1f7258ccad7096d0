// The modem handshake: per core, HS1 with the host's feature query, the core's HS2 with its feature bytes and
// runtime feature entries (the port enumeration among them), and HS3 with the host's answers; and the
// exception record the modem operation table offers.
#include "ccci_modem.h"

#include "ccci_core.h"
#include "ccci_fsm.h"
#include "ccci_port.h"
#include "ipc_context.h"
#include "ipc_trace.h"

// Runs each side's handshake on its own work item, and builds the exception message for the modem.
// ccci_md_create_hk_work has to prepare both sides before ccci_md_queue_hk_work can start one; the
// work callback then starts the HIF, sends HS1 and stays in core_hk_handler until an event or flag
// ends it. HS2 arrives as an event on the FSM queue both sides share, and its payload is parsed
// first and then read again to build HS3. Success is published through hk->done, hk->in_progress
// and the FSM's wake_event. An skb stays owned here until ccci_port_send_skb_to_md returns 0.
#define HK_TRACE(level, fmt, ...) CCCI_TRACE(level, "md_hk", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr u32 kMagic = 0x49434343;   // "CCCI"
constexpr u32 kEeMagic = 0x43434349; // "ICCC"
// kCtrlLength plus kHs2EntriesAt, 28 + 72: HS1 carries the same frame of magic, 64 feature bytes
// and magic as HS2, with no entries behind it.
constexpr u32 kHs1Length = 100;
constexpr u32 kHs3Buffer = 3584;
constexpr u32 kHs2EntriesAt = 72; // magic, 64 feature bytes, magic
constexpr u32 kCtrlLength = 28;   // CCCI header and the control part
// The closing magic takes the last four bytes of this record, at offset 152.
constexpr u32 kShortRecord = 156;
// Here the closing magic sits at offset 96, not at the end; the bytes from 100 on stay zero.
constexpr u32 kExtendedRecord = 220;
constexpr ULONG kHkTag = 0x6B484D43; // "CMHk"
constexpr u32 kWaitStepMs = 20;

void put32(u8* p, u32 v) {
    // A byte copy, so p needs no alignment; the value goes out in host byte order.
    RtlCopyMemory(p, &v, sizeof(v));
}
u32 get32(const u8* p) {
    u32 v;
    RtlCopyMemory(&v, p, sizeof(v));
    return v;
}

// The CCCI header and control part of a handshake message.
void fill_ctrl(u8* p, const ccci_port* port, u32 length, u32 msg_id, u32 body) {
    // Layout: total length at 4, a 16-bit channel at 8 with a zero sequence at 10, the message id
    // at 16 (0 for HS1, 2 for HS3) and at 24 the number of bytes that follow these 28. The port is
    // dereferenced, so callers check it for null first.
    put32(p + 0, 0);
    put32(p + 4, length);
    const u16 channel = static_cast<u16>(port->tx_ch);
    RtlCopyMemory(p + 8, &channel, sizeof(channel));
    const u16 seq = 0;
    RtlCopyMemory(p + 10, &seq, sizeof(seq));
    put32(p + 12, 0);
    put32(p + 16, msg_id);
    put32(p + 20, 0);
    put32(p + 24, body);
}

// Takes over the skb in every case: it is freed here when there is no port or the send fails, and
// must not be touched by the caller after either result.
int send_on_ctrl(ccci_md_hk* hk, sk_buff* skb, const char* what) {
    if (!hk->ctrl_port) {
        HK_TRACE(TRACE_LEVEL_ERROR, "%s of side %u: no control port", what, hk->side);
        ccci_port_free_skb(skb);
        return -1;
    }
    const int r = ccci_port_send_skb_to_md(hk->ctrl_port, skb, 0, 1);
    if (r != 0) {
        HK_TRACE(TRACE_LEVEL_ERROR, "%s of side %u not sent: %d", what, hk->side, r);
        ccci_port_free_skb(skb);
        return -1;
    }
    return 0;
}

// Both bytes hold a version in the high nibble and a support code in the low one. Codes 0 and 2
// are echoed. Code 3 gives 2 only for equal versions and a host code of at least 2, so device 0x13
// with host 0x12 gives 0x12. Code 4 accepts a device version equal or above the host's: 0x24 with
// host 0x12 gives 0x12, but 0x14 with host 0x22 gives 0x21. Other codes give 0.
u8 answer_of(u8 device, u8 host) {
    const u8 dv = device >> 4, hv = host >> 4;
    switch (device & 0xF) {
    case 0:
    case 2:
        return device;
    case 3:
        return static_cast<u8>((hv << 4) | ((dv == hv && (host & 0xF) >= 2) ? 2 : 1));
    case 4:
        return static_cast<u8>((hv << 4) | (dv >= hv ? 2 : 1));
    default:
        return 0;
    }
}

} // namespace

// Returns nothing, so a failed send shows only in the trace, and core_hk_handler goes on to wait
// for an event or the abort flag.
void ccci_md_send_hs1(ccci_md_hk* hk) {
    sk_buff* skb = ccci_bm_alloc_skb(kHs1Length, 0, 1, kHkTag);
    if (!skb) {
        HK_TRACE(TRACE_LEVEL_ERROR, "HS1 of side %u: no buffer", hk->side);
        return;
    }
    u8* p = skb_put(skb, kHs1Length);
    if (!hk->ctrl_port) {
        HK_TRACE(TRACE_LEVEL_ERROR, "HS1 of side %u: no control port", hk->side);
        ccci_port_free_skb(skb);
        return;
    }
    fill_ctrl(p, hk->ctrl_port, kHs1Length, 0, kHs2EntriesAt);
    // The frame fills the buffer exactly: magic at 28, features at 32 to 95, magic at 96 to 99.
    put32(p + 28, kMagic);
    RtlCopyMemory(p + 32, hk->query, CCCI_HS_FEATURES);
    put32(p + 96, kMagic);
    ccci_md_dump_hs_msg(p, kHs1Length);
    send_on_ctrl(hk, skb, "HS1");
}

// Checks the core's entries against hk->query. An entry belongs to the feature of its position in
// the payload, not to an id read from it. Fewer than 64 entries are accepted, so a payload of
// exactly 72 bytes returns 0 without reading one. A nonzero result keeps core_hk_handler from
// sending HS3.
int ccci_md_parse_hs2(ccci_md_hk* hk, const u8* payload, u32 length) {
    if (!payload || length < kHs2EntriesAt) {
        HK_TRACE(TRACE_LEVEL_ERROR, "HS2 of side %u: %u bytes", hk->side, length);
        return -1;
    }
    // The last query code of 2, 3 or 4 seen so far, with 4 recorded as 2. It carries over between
    // entries because codes of 5 and above depend on it.
    int last = 0;
    u32 at = kHs2EntriesAt;
    for (u32 i = 0; i < CCCI_HS_FEATURES && at < length; i++) {
        // A header or data running past the payload is the device's fault: nothing of it is read.
        if (length - at < sizeof(ccci_hs_feature)) {
            HK_TRACE(TRACE_LEVEL_ERROR, "HS2 of side %u: entry %u header past the end", hk->side, i);
            return -1;
        }
        ccci_hs_feature entry;
        RtlCopyMemory(&entry, payload + at, sizeof(entry));
        const u32 data_length = entry.data_len;
        // Compared by subtraction, so that a huge data_len cannot wrap a sum and pass. The header
        // check above keeps the right side from going below zero, and together they keep `at` no
        // greater than length after the step at the end of the loop.
        if (data_length > length - at - sizeof(ccci_hs_feature)) {
            HK_TRACE(TRACE_LEVEL_ERROR, "HS2 of side %u: entry %u data of %u bytes past the end", hk->side, i,
                     data_length);
            return -1;
        }
        const u8 q = hk->query[i] & 0xF, e = entry.support & 0xF;
        HK_TRACE(TRACE_LEVEL_VERBOSE, "HS2 of side %u: feature %u query %u answer %u", hk->side, i, q, e);
        bool satisfied = false;
        // Codes 2 and 4 are mandatory: an answer other than 2 refuses the whole HS2. Code 3
        // accepts any answer but never counts as satisfied. Codes from 5 up follow the last
        // recorded code: queries 2 then 5 satisfy both features, while 3 then 5 satisfy neither.
        // Codes 0 and 1 change nothing.
        if (q == 2 || q == 4) {
            if (e != 2) {
                HK_TRACE(TRACE_LEVEL_ERROR, "HS2 of side %u: feature %u asked %u, answered %u", hk->side, i,
                         q, e);
                return -1;
            }
            last = 2;
            satisfied = true;
        } else if (q == 3) {
            last = 3;
        } else if (q >= 5) {
            satisfied = last == 2;
        }
        // Only the first two features carry port enumeration data. A failure of the handler is
        // traced but does not refuse HS2.
        if (satisfied && i <= 1) {
            const int r = ccci_port_enum_msg_handler(hk->md ? hk->md->index : 0, payload + at + sizeof(entry),
                                                     data_length);
            if (r != 0)
                HK_TRACE(TRACE_LEVEL_ERROR, "HS2 of side %u: port enumeration gave %d", hk->side, r);
        }
        at += sizeof(entry) + data_length;
    }
    return 0;
}

// Needs the same HS2 payload that the parser saw, since the answers are computed from its feature
// bytes. Each exit before send_on_ctrl frees the buffer itself; after that call it is no longer
// ours.
int ccci_md_send_hs3(ccci_md_hk* hk, const u8* payload, u32 length) {
    if (!payload || length < kHs2EntriesAt) {
        HK_TRACE(TRACE_LEVEL_ERROR, "HS3 of side %u: HS2 of %u bytes", hk->side, length);
        return -1;
    }
    sk_buff* skb = ccci_bm_alloc_skb(kHs3Buffer, 0, 1, kHkTag);
    if (!skb) {
        HK_TRACE(TRACE_LEVEL_ERROR, "HS3 of side %u: no buffer", hk->side);
        return -1;
    }
    // The two words that frame the 64 feature bytes: offset 0, and 4 + 64 = 68.
    const u32 m0 = get32(payload), m1 = get32(payload + 68);
    if (m0 != kMagic || m1 != kMagic) {
        HK_TRACE(TRACE_LEVEL_ERROR, "HS3 of side %u: HS2 magic 0x%08x 0x%08x", hk->side, m0, m1);
        ccci_port_free_skb(skb);
        return -1;
    }
    u8* base = skb->data;
    // Entries are written first, leaving 28 bytes in front for the header, which needs the final
    // length.
    u8* cursor = base + kCtrlLength;
    u32 s = 0;
    for (u32 i = 0; i < CCCI_HS_FEATURES; i++) {
        // The feature bytes start behind the first magic, hence the 4.
        const u8 a = answer_of(payload[4 + i], hk->host_support[i]);
        if ((a & 0xF) != 2) {
            const ccci_hs_feature entry = {static_cast<u8>(i), a, 0, 0};
            ccci_hs_append_feature(&cursor, entry, nullptr);
        }
        s += sizeof(ccci_hs_feature);
    }
    if (!hk->ctrl_port) {
        HK_TRACE(TRACE_LEVEL_ERROR, "HS3 of side %u: no control port", hk->side);
        ccci_port_free_skb(skb);
        return -1;
    }
    fill_ctrl(base, hk->ctrl_port, s + kCtrlLength, 2, s);
    skb_put(skb, s + kCtrlLength);
    ccci_md_dump_hs_msg(base, s + kCtrlLength);
    return send_on_ctrl(hk, skb, "HS3");
}

// Both tables hold the same functions; what differs between the sides comes from the ccci_md_hk
// passed in: its port, query and host_support.
const ccci_hs_ops md_hs_ops = {ccci_md_send_hs1, ccci_md_parse_hs2, ccci_md_send_hs3};
const ccci_hs_ops sap_hs_ops = {ccci_md_send_hs1, ccci_md_parse_hs2, ccci_md_send_hs3};

namespace {

bool flag_set(volatile LONG* flag) {
    // An atomic read: exchanging 0 for 0 leaves the flag as it was.
    return InterlockedCompareExchange(flag, 0, 0) != 0;
}

// The first queued event that belongs to this handler (its HS2 or its abandon), unlinked, or null. Events of
// other owners stay queued where they are and do not hold this handler up.
ccci_fsm_event* take_own_event(ccci_fsm_context* fsm, int hs2, int abandon) {
    // The lock covers both the walk and the unlinking. Once unlinked, the event belongs to the
    // caller, who must free it.
    WdfSpinLockAcquire(fsm->event_lock);
    ccci_fsm_event* found = nullptr;
    for (LIST_ENTRY* e = fsm->events.Flink; e != &fsm->events; e = e->Flink) {
        auto* evt = CONTAINING_RECORD(e, ccci_fsm_event, link);
        if (evt->id == hs2 || evt->id == abandon) {
            RemoveEntryList(e);
            found = evt;
            break;
        }
    }
    WdfSpinLockRelease(fsm->event_lock);
    return found;
}

void finish(ccci_fsm_event* evt, int id) {
    HK_TRACE(TRACE_LEVEL_INFORMATION, "core_hk_handler: event %d", id);
    ccci_fsm_free_event(evt);
}

// Handles one HS2 at most: whether it is accepted, refused or dropped for an exception, the
// handler returns afterwards, and another try needs the work queued again. It blocks, so it must
// run at passive level. Only success sets done and clears in_progress; the other ways out leave
// both as they are.
void core_hk_handler(ccci_md_hk* hk, ccci_fsm_context* fsm, int hs2, int abandon) {
    hk->ops->send_hs1(hk);
    HK_TRACE(TRACE_LEVEL_INFORMATION, "HS1 of side %u sent", hk->side);
    while (!flag_set(&fsm->hs_abort)) {
        ccci_fsm_event* evt = take_own_event(fsm, hs2, abandon);
        if (!evt) {
            // Several waiters share the event: a short timed wait covers a signal another one cleared.
            KeClearEvent(&fsm->event_event);
            // Looks again after the clear: an event queued between the first look and the clear
            // has just lost its signal, and would otherwise sit there until the timeout.
            evt = take_own_event(fsm, hs2, abandon);
            if (!evt) {
                LARGE_INTEGER due;
                due.QuadPart = WDF_REL_TIMEOUT_IN_MS(kWaitStepMs);
                PVOID objects[2] = {&fsm->event_event, IpcGetTerminateThreadsEvent()};
                // The result is not needed: a signal and a timeout both lead to another look at
                // the queue and at the abort flag, which has no wait object here and is noticed
                // within about 20 ms.
                KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &due, nullptr);
                if (IpcShouldTerminateThreads(nullptr))
                    return;
                continue;
            }
        }
        const int id = evt->id;
        if (id == abandon) {
            HK_TRACE(TRACE_LEVEL_ERROR, "handshake of side %u abandoned", hk->side);
            ccci_fsm_free_event(evt);
            return;
        }
        // Tested before parsing, and again after it, because an exception may be raised while the
        // entries and the port enumeration are being handled; no HS3 goes out once it is seen.
        if (flag_set(&fsm->exception)) {
            finish(evt, id);
            return;
        }
        int r = hk->ops->parse_hs2(hk, evt->data, evt->length);
        if (r != 0) {
            HK_TRACE(TRACE_LEVEL_ERROR, "HS2 of side %u refused: %d", hk->side, r);
        } else if (flag_set(&fsm->exception)) {
            // the exception flow owns the modem now
        } else if ((r = hk->ops->send_hs3(hk, evt->data, evt->length)) != 0) {
            HK_TRACE(TRACE_LEVEL_ERROR, "HS3 of side %u failed: %d", hk->side, r);
        } else {
            HK_TRACE(TRACE_LEVEL_INFORMATION, "handshake of side %u done", hk->side);
            // The flags are set before the wake, so a thread released by wake_event already finds
            // the handshake done.
            InterlockedExchange(&hk->done, 1);
            InterlockedExchange(&hk->in_progress, 0);
            KeSetEvent(&fsm->wake_event, 0, FALSE);
        }
        // Freed only here because evt->data is used by both the parser and HS3.
        finish(evt, id);
        return;
    }
    HK_TRACE(TRACE_LEVEL_ERROR, "handshake of side %u ended by the abort flag", hk->side);
}

// Body of both work items. It holds its worker for the whole handshake, not just for the start of
// it.
void hk_work(WDFWORKITEM work, int side) {
    auto* hk = static_cast<ccci_md_hk*>(GetWwanObjContext(work)->owner);
    ccci_modem* md = hk->md;
    ccci_fsm_context* fsm = md ? ccci_fsm_find(md->index) : nullptr;
    if (!fsm) {
        HK_TRACE(TRACE_LEVEL_ERROR, "handshake work of side %d: no FSM", side);
        return;
    }
    if (side == CCCI_HK_MD) {
        // Done before the handler looks at the queue: an abandon event still there would end the
        // new handshake on its first pass.
        ccci_fsm_clear_event(fsm, CCCI_EVT_MD_HK_ABANDON);
        ccci_hif_set_ring_mode(md->index, 0, 1);
        ccci_hif_start(md->index, CCCI_SLOT_MASK_MD);
        // Set before HS1 goes out, so the state already reads WAIT_HS2 when the core answers.
        ccci_fsm_set_md_state(fsm, CCCI_MD_STATE_WAIT_HS2);
        // Raised before the handler runs; ccci_md_hk_repost_event posts an abandon event only
        // while this is 1.
        InterlockedExchange(&hk->in_progress, 1);
        core_hk_handler(hk, fsm, CCCI_EVT_MD_HS2, CCCI_EVT_MD_HK_ABANDON);
    } else {
        ccci_fsm_clear_event(fsm, CCCI_EVT_SAP_HK_ABANDON);
        // This side is stopped before its ring mode changes and started afterwards; the MD path
        // has no stop of its own.
        ccci_hif_stop(md->index, CCCI_SLOT_MASK_SAP);
        ccci_hif_set_ring_mode(md->index, 1, 0);
        ccci_hif_start(md->index, CCCI_SLOT_MASK_SAP);
        InterlockedExchange(&hk->in_progress, 1);
        core_hk_handler(hk, fsm, CCCI_EVT_SAP_HS2, CCCI_EVT_SAP_HK_ABANDON);
    }
}

} // namespace

VOID ccci_md_hk_md_work(WDFWORKITEM work) {
    hk_work(work, CCCI_HK_MD);
}
VOID ccci_md_hk_sap_work(WDFWORKITEM work) {
    hk_work(work, CCCI_HK_SAP);
}

// May be called again: an existing work item is kept, and only the flags, the query code and the
// table are set anew. hk->side must be valid beforehand, as it indexes the query and picks the
// table.
int ccci_md_hk_work_init(ccci_md_hk* hk, const char* name, PFN_WDF_WORKITEM callback) {
    InterlockedExchange(&hk->done, 0);
    InterlockedExchange(&hk->in_progress, 0);
    if (!hk->work && !NT_SUCCESS(workitem_init(&hk->work, callback, hk, 0))) {
        HK_TRACE(TRACE_LEVEL_ERROR, "%s not created", name);
        hk->work = nullptr;
        return -ENOMEM;
    }
    // Makes the feature with this side's own index mandatory for the parser, keeping the version
    // nibble: 0x10 becomes 0x12.
    hk->query[hk->side] = static_cast<u8>((hk->query[hk->side] & 0xF0) | 2);
    hk->ops = hk->side == CCCI_HK_MD ? &md_hs_ops : &sap_hs_ops;
    return 0;
}

// If the second side fails, the first keeps its work item; ccci_md_destroy_hk_work copes with
// that, as it skips sides without one.
int ccci_md_create_hk_work(ccci_modem* md) {
    for (int side = 0; side < CCCI_HK_COUNT; side++) {
        md->hk[side].side = static_cast<u8>(side);
        md->hk[side].md = md;
    }
    const int r = ccci_md_hk_work_init(&md->hk[CCCI_HK_MD], "md_hk_wq", ccci_md_hk_md_work);
    if (r != 0)
        return r;
    return ccci_md_hk_work_init(&md->hk[CCCI_HK_SAP], "sap_hk_wq", ccci_md_hk_sap_work);
}

void ccci_md_destroy_hk_work(ccci_modem* md) {
    for (ccci_md_hk& hk : md->hk) {
        if (!hk.work)
            continue;
        // Waits for a running handshake to return, so something must end it first: the abort flag,
        // an abandon event or thread termination. Calling this from the work callback itself would
        // deadlock.
        WdfWorkItemFlush(hk.work);
        // WDF deletes children with their parent, so the work item goes too. Clearing the pointer
        // lets a later init create a new one and makes a second destroy do nothing.
        WdfObjectDelete(WdfWorkItemGetParentObject(hk.work));
        hk.work = nullptr;
    }
}

// WDF does not queue an item twice: requests made while it is still waiting to run merge into one
// run.
void ccci_md_queue_hk_work(ccci_modem* md, int side) {
    if (md && md->hk[side].work)
        WdfWorkItemEnqueue(md->hk[side].work);
    else
        HK_TRACE(TRACE_LEVEL_ERROR, "handshake work of side %d: none", side);
}

// Marks the side as not done and, if a handshake is under way, tells its handler to leave by an
// abandon event. in_progress is read before it is cleared, as it decides whether the event is
// posted.
void ccci_md_hk_repost_event(ccci_md_hk* hk) {
    InterlockedExchange(&hk->done, 0);
    ccci_fsm_context* fsm = ccci_fsm_find(0);
    if (!fsm) {
        HK_TRACE(TRACE_LEVEL_ERROR, "re-post of side %u: no FSM", hk->side);
        return;
    }
    if (InterlockedCompareExchange(&hk->in_progress, 0, 0) == 1)
        ccci_fsm_append_event(fsm, hk->side == CCCI_HK_MD ? CCCI_EVT_MD_HK_ABANDON : CCCI_EVT_SAP_HK_ABANDON,
                              nullptr, 0);
    InterlockedExchange(&hk->in_progress, 0);
}

void ccci_md_dump_hs_msg(const void* data, u32 length) {
    const u8* p = static_cast<const u8*>(data);
    // Prints whole rows of 32 bytes only; a remainder is left out. For the 100 bytes of HS1 that
    // means three rows, without the closing magic at 96.
    for (u32 row = 0; row < length / 32; row++) {
        const u8* r = p + row * 32;
        HK_TRACE(TRACE_LEVEL_VERBOSE, "%08x %08x %08x %08x %08x %08x %08x %08x", get32(r), get32(r + 4),
                 get32(r + 8), get32(r + 12), get32(r + 16), get32(r + 20), get32(r + 24), get32(r + 28));
    }
}

// Builds a message with a 16-byte header in front, md->exc_buf at the very end and a zeroed gap
// between for the caller's record. With a record of 156 and a payload of 100, length is 272 and
// the payload starts at 172. Returns null when length cannot hold header and payload.
sk_buff* ccci_md_build_ee_skb(ccci_modem* md, u32 length, u32 channel, u8 from_pool) {
    const u32 payload = md->exc_buf ? md->exc_buf_len : 0;
    if (length < 16 + payload) {
        HK_TRACE(TRACE_LEVEL_ERROR, "exception message of %u bytes for a payload of %u", length, payload);
        return nullptr;
    }
    sk_buff* skb = ccci_bm_alloc_skb(static_cast<int>(length), from_pool, 1, kHkTag);
    if (!skb)
        return nullptr;
    u8* p = skb_put(skb, length);
    // Clears everything but the payload area, so record fields the caller does not set go out as
    // zero. The length check above keeps this subtraction from wrapping.
    RtlZeroMemory(p, length - payload);
    put32(p + 4, length);
    put32(p + 8, channel);
    put32(p + 12, 0x5555FFFF);
    if (payload)
        RtlCopyMemory(p + length - payload, md->exc_buf, payload);
    return skb;
}

void ccci_md_trace_ee_info(const u8* record) {
    HK_TRACE(TRACE_LEVEL_INFORMATION, "exception record: magic 0x%08x, closing magic 0x%08x", get32(record),
             get32(record + kShortRecord - 4));
}

void ccci_md_trace_ee_info_ext(const u8* record) {
    HK_TRACE(TRACE_LEVEL_INFORMATION,
             "exception record: magic 0x%08x, flags 0x%02x, count %u, runtime data 0x%x+0x%x, 0x%x+0x%x, "
             "control words 0x%x 0x%x, closing magic 0x%08x",
             get32(record), record[5], get32(record + 68), get32(record + 72), get32(record + 76),
             get32(record + 80), get32(record + 84), get32(record + 88), get32(record + 92),
             get32(record + 96));
}

// Refuses with -205 until the stage count reaches 2. A nonzero exc_record_kind selects the short
// record, zero the extended one. The record is written in place, between the header and the
// payload that ccci_md_build_ee_skb has already filled in.
int ccci_md_exception_data(ccci_modem* md, void*) {
    if (!md || md->exc_stage_count < 2) {
        HK_TRACE(TRACE_LEVEL_ERROR, "exception data: stage count %u", md ? md->exc_stage_count : 0);
        return -205;
    }
    ccci_port* port = md->hk[CCCI_HK_MD].ctrl_port;
    if (!port) {
        HK_TRACE(TRACE_LEVEL_ERROR, "exception data: no control port");
        return -1;
    }
    const u32 record = md->exc_record_kind ? kShortRecord : kExtendedRecord;
    const u32 payload = md->exc_buf ? md->exc_buf_len : 0;
    sk_buff* skb = nullptr;
    if (!ccci_hif_get_exception_buf(md->index, CCCI_SLOT_MASK_MD))
        skb = ccci_md_build_ee_skb(md, 16 + record + payload, static_cast<u16>(port->tx_ch), 0);
    if (!skb) {
        HK_TRACE(TRACE_LEVEL_ERROR, "exception data: no buffer");
        return -1;
    }
    // Skips the 16-byte header.
    u8* r = skb->data + 16;
    put32(r, kEeMagic);
    if (md->exc_record_kind) {
        put32(r + 152, kEeMagic);
        ccci_md_dump_hs_msg(r, record);
        ccci_md_trace_ee_info(r);
    } else {
        ccci_runtime_feature* f = ccci_md_get_feature_entry(md->index, CCCI_FEATURE_RUNTIME_DATA);
        // Start of two adjacent areas of 0x800 bytes: a value of 0x1000 gives 0x1000 and 0x1800.
        // Without a feature entry both starts are 0, while the lengths stay 0x800.
        const u32 value = f ? static_cast<u32>(f->words[0]) : 0;
        r[5] = 0x10;
        put32(r + 68, 1);
        put32(r + 72, value);
        put32(r + 76, 0x800);
        put32(r + 80, f ? value + 0x800 : 0);
        put32(r + 84, 0x800);
        put32(r + 88, md->ctl_word1);
        put32(r + 92, md->ctl_word2);
        put32(r + 96, kEeMagic);
        ccci_md_trace_ee_info_ext(r);
    }
    HK_TRACE(TRACE_LEVEL_INFORMATION, "exception record of %u bytes, payload %u", record, payload);
    // A failed send leaves the skb with us to free; after success it must not be touched.
    const int result = ccci_port_send_skb_to_md(port, skb, 0, 1);
    if (result != 0)
        ccci_port_free_skb(skb);
    return result;
}
