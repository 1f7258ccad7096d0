// The OS's side of an adapter's data path: creates and starts the packet queues through the client's
// callbacks, gives it packets, takes back what it returns and checks the ring rules after every callback.
#include <algorithm>
#include <cstring>
#include <string>

#include "kernel/kernel_model.h"
#include "netadapter/na_internal.h"

namespace model::netadapter {

namespace {

constexpr ULONG kBufferTag = model::PoolTag("NxTb");
constexpr int kCancelRounds = 1000; // advances (1 ms apart) a cancelled queue gets to return everything

// Gives the smallest power of two that holds n, from 32 up to 2^20: 0 gives 32, 33 gives 64, 1000
// gives 1024, and anything above 2^20 stays at 2^20. Ring arithmetic wraps with an index mask,
// which works only for power-of-two sizes.
uint32_t RoundUpPow2(size_t n) {
    uint32_t v = 32;
    while (v < n && v < (1u << 20))
        v <<= 1;
    return v;
}

void Report(const Queue& q, const std::string& rule, const std::string& detail) {
    model::Violation(std::string("NetAdapterCx: ") + rule,
                     std::string(q.tx ? "TX" : "RX") + " queue: " + detail);
}

// A ring's three indexes at one moment. Call takes a copy before and after each driver callback;
// the first copy tells the checks where the returned range starts.
struct Indexes {
    UINT32 begin, next, end;
};
Indexes Snap(const NET_RING* r) {
    return {r->BeginIndex, r->NextIndex, r->EndIndex};
}

// The driver may move BeginIndex and NextIndex forward within what the OS gave, keeping
// Begin <= Next <= End; EndIndex is the OS's. False (reported) when it broke that.
bool CheckIndexes(const Queue& q, const NET_RING* r, const Indexes& before, const char* ring,
                  const char* cb) {
    const UINT32 mask = r->ElementIndexMask;
    // Distance forward from the old BeginIndex, so comparisons survive the wrap. In a ring of 32
    // with begin 30 and end 2, d(2) is (2 - 30) & 31 = 4. A begin moved back to 29 gives 31, which
    // is more than 4 and is caught.
    auto d = [&](UINT32 x) { return (x - before.begin) & mask; };
    const std::string where = std::string(ring) + " ring after " + cb + ": ";
    // Tested first because every distance below is measured against the EndIndex the OS had set.
    if (r->EndIndex != before.end) {
        Report(q, "the driver moved EndIndex",
               where + std::to_string(before.end) + " -> " + std::to_string(r->EndIndex));
        return false;
    }
    const UINT32 given = d(before.end);
    // In order: begin past the end, next past the end, begin ahead of next, and next moved back
    // from where it was. Standing still is allowed.
    if (d(r->BeginIndex) > given || d(r->NextIndex) > given || d(r->BeginIndex) > d(r->NextIndex) ||
        d(r->NextIndex) < d(before.next)) {
        Report(q, "ring index moved the wrong way",
               where + "begin " + std::to_string(before.begin) + " -> " + std::to_string(r->BeginIndex) +
                   ", next " + std::to_string(before.next) + " -> " + std::to_string(r->NextIndex) +
                   ", end " + std::to_string(before.end));
        return false;
    }
    return true;
}

// Every slot of the fragment ring owns a fixed stretch of bufferSize bytes in the arena, so a
// fragment index alone finds its buffer.
uint8_t* TxBuffer(const Queue& q, UINT32 fragment) {
    return q.arena + static_cast<size_t>(fragment) * q.bufferSize;
}

// Undoes the registrations PutTx made for a packet's buffers. Clearing the flag makes a second
// call for the same slot do nothing.
void Unregister(Queue& q, Queue::Shadow& s) {
    if (s.registered)
        for (UINT16 k = 0; k < s.fragmentCount; k++)
            model::UnregisterHostMemory(TxBuffer(q, NetRingAdvanceIndex(q.fragments, s.fragmentIndex, k)));
    s.registered = false;
}

// Transmit packets from `from` to the new BeginIndex come back: each as the OS gave it, its fragments
// returned with it and in step, its payload untouched.
void TakeBackTx(Queue& q, const Indexes& pk, const Indexes& fr) {
    // The fragment index at which the next returned packet must start. With begin at 4 and two
    // packets of two fragments each it goes 4, 6, 8, and the driver must have left the fragment
    // ring's BeginIndex at 8.
    UINT32 cursor = fr.begin;
    for (UINT32 i = pk.begin; i != q.packets->BeginIndex; i = NetRingIncrementIndex(q.packets, i)) {
        NET_PACKET* p = NetRingGetPacketAtIndex(q.packets, i);
        // The OS's own record of what it put in this slot. The walk relies on it rather than on
        // the packet, which the driver is able to overwrite.
        Queue::Shadow& s = q.shadow[i];
        if (p->FragmentIndex != s.fragmentIndex || p->FragmentCount != s.fragmentCount)
            Report(q, "the driver changed a packet's fragments", "packet " + std::to_string(i));
        // Packets sent with `ignore` have no fragments, so they leave the cursor where it is.
        if (s.fragmentCount != 0) {
            if (s.fragmentIndex != cursor)
                Report(q, "packets returned without their fragments",
                       "packet " + std::to_string(i) + " has fragment " + std::to_string(s.fragmentIndex) +
                           ", fragment ring returned up to " + std::to_string(cursor));
            // Position in the original payload. It runs on over the fragments, while inside the
            // buffers only the first fragment starts at the packet's offset and the later ones
            // start at 0.
            size_t at = 0;
            for (UINT16 k = 0; k < s.fragmentCount; k++) {
                const uint8_t* buf = TxBuffer(q, NetRingAdvanceIndex(q.fragments, s.fragmentIndex, k));
                if (s.lengths[k] != 0 && // an empty packet's data() may be null
                    std::memcmp(buf + (k == 0 ? s.offset : 0), s.payload.data() + at, s.lengths[k]) != 0)
                    Report(q, "the driver changed a transmit payload",
                           "packet " + std::to_string(i) + " fragment " + std::to_string(k));
                at += s.lengths[k];
            }
            cursor = NetRingAdvanceIndex(q.fragments, s.fragmentIndex, s.fragmentCount);
        }
        // The buffers stay registered for as long as the driver holds the packet and are released
        // only here, once BeginIndex has passed it.
        Unregister(q, s);
        s.payload.clear();
        q.returned++;
    }
    if (cursor != q.fragments->BeginIndex)
        Report(q, "fragments returned out of step with their packets",
               "fragment ring begin " + std::to_string(q.fragments->BeginIndex) + ", packets end at " +
                   std::to_string(cursor));
}

// Receive packets the driver filled: every fragment inside its buffer, within the fragments returned, each
// buffer lent once.
void TakeBackRx(Queue& q, const Indexes& pk, const Indexes& fr) {
    // How many fragments the driver returned in this one callback; every packet returned with them
    // must find its fragments inside that range.
    const UINT32 fragsBack = NetRingGetRangeCount(q.fragments, fr.begin, q.fragments->BeginIndex);
    for (UINT32 i = pk.begin; i != q.packets->BeginIndex; i = NetRingIncrementIndex(q.packets, i)) {
        NET_PACKET* p = NetRingGetPacketAtIndex(q.packets, i);
        RxPacket out;
        // An ignored packet is still handed to the test, but with no bytes, layout or return
        // context, and its fragments are not looked at.
        out.ignore = p->Ignore != 0;
        if (!out.ignore) {
            out.layout = p->Layout;
            // Distance from the old fragment begin to this packet's first fragment. If three
            // fragments came back from index 10 and a packet names two from index 12, then 2 + 2 =
            // 4 exceeds 3 and the packet is reported.
            const UINT32 at = NetRingGetRangeCount(q.fragments, fr.begin, p->FragmentIndex);
            if (p->FragmentCount == 0 || at + p->FragmentCount > fragsBack) {
                Report(q, "a packet returned without its fragments", "packet " + std::to_string(i));
                // Queued without a return context, so TakeReceived shows the packet to the test
                // but returns no buffer for it.
                q.received.push_back(out);
                continue;
            }
            for (UINT32 k = 0; k < p->FragmentCount; k++) {
                const UINT32 f = NetRingAdvanceIndex(q.fragments, p->FragmentIndex, k);
                const NET_FRAGMENT* frag = NetRingGetFragmentAtIndex(q.fragments, f);
                const auto* base = static_cast<const uint8_t*>(q.va[f].VirtualAddress);
                NET_FRAGMENT_RETURN_CONTEXT_HANDLE h = q.returnContext[f].Handle;
                // Recorded before the checks below, so the values of a rejected fragment still
                // reach the test. With several fragments these fields keep those of the last one,
                // while `bytes` joins the data of the accepted ones.
                out.validLength = static_cast<uint32_t>(frag->ValidLength);
                out.capacity = static_cast<uint32_t>(frag->Capacity);
                out.offset = static_cast<uint32_t>(frag->Offset);
                out.returnContext = h;
                // PostRx clears both slots when it posts a fragment, so a null here means the
                // driver returned the fragment without attaching its buffer or its context.
                if (base == nullptr || h == nullptr) {
                    Report(q, "a receive fragment without buffer or return context",
                           "fragment " + std::to_string(f));
                    continue;
                }
                // The data must end within the buffer: offset 64 with valid length 1500 ends at
                // 1564 and is rejected for a capacity of 1536. Nothing is copied then, and the
                // handle is not counted as lent.
                if (frag->Offset + frag->ValidLength > frag->Capacity) {
                    Report(q, "a fragment outside its buffer",
                           "fragment " + std::to_string(f) + ": offset " + std::to_string(frag->Offset) +
                               " + valid length " + std::to_string(frag->ValidLength) + " > capacity " +
                               std::to_string(frag->Capacity));
                    continue;
                }
                // The set holds each buffer from here until the OS gives it back, so a failed
                // insert means the driver lent a buffer it had not yet got back.
                if (!q.lent.insert(h).second) {
                    Report(q, "a receive buffer lent twice", "fragment " + std::to_string(f));
                    continue;
                }
                out.bytes.insert(out.bytes.end(), base + frag->Offset,
                                 base + frag->Offset + frag->ValidLength);
            }
        }
        q.received.push_back(std::move(out));
    }
}

// Runs one driver callback of the queue, alone among the queue's callbacks, and checks the rings after it.
// True when the driver moved an index (returned or took packets or fragments).
template <class F> bool Call(Queue& q, const char* cb, F&& fn) {
    {
        // The model lock is held only while claiming `busy`. The driver's callback runs without
        // it, so that it can call into the model itself.
        auto lk = model::Lock();
        // Taken inside the try: the scheduler may try several waiters before any of them runs.
        model::Wait(lk, [&q] {
            if (q.busy)
                return false;
            q.busy = true;
            return true;
        });
    }
    // Taken only once the queue is claimed; before that, another callback could still move the
    // indexes between the snapshot and the call.
    const Indexes pk = Snap(q.packets), fr = Snap(q.fragments);
    {
        fx::CallbackScope scope(q.object);
        // The callback must return at the IRQL it was entered at.
        const KIRQL level = model::CurrentIrql();
        fn();
        fx::CheckIrqlRestored(level, cb);
    }
    const Indexes pk2 = Snap(q.packets), fr2 = Snap(q.fragments);
    const bool moved =
        pk2.begin != pk.begin || pk2.next != pk.next || fr2.begin != fr.begin || fr2.next != fr.next;
    // The take-back walks from the old BeginIndex to the new one, which makes sense only for
    // indexes that passed the check. After a violation in either ring it is skipped.
    if (CheckIndexes(q, q.packets, pk, "packet", cb) && CheckIndexes(q, q.fragments, fr, "fragment", cb)) {
        if (q.tx)
            TakeBackTx(q, pk, fr);
        else
            TakeBackRx(q, pk, fr);
    }
    // `busy` is cleared only after the take-back, so the next callback cannot start while the
    // shadow records and the received list are being updated. The notify wakes whoever waits in
    // Call.
    auto lk = model::Lock();
    q.busy = false;
    model::Notify(lk);
    return moved;
}

// Runs EvtAdvance once, whatever the state of the notification. Returns whether the driver moved
// an index, and false for a queue that is absent or not started.
bool Advance(Queue* q) {
    if (q == nullptr || q->object == nullptr || !q->started)
        return false;
    {
        auto lk = model::Lock();
        // Remembers how much the driver has been shown. Turn compares these with the current
        // EndIndex values to see whether the OS has added anything since.
        q->lastEnd = q->packets->EndIndex;
        q->lastFragEnd = q->fragments->EndIndex;
    }
    return Call(*q, "EvtAdvance", [q] { q->config.EvtAdvance(q->object->As<NETPACKETQUEUE>()); });
}

// EvtSetNotificationEnabled. Enabled, the driver may notify once from the moment of the call; disabled, not
// after the call returns (a notification racing the call is still the driver's right).
void SetEnabled(Queue& q, bool enabled) {
    // Set before the callback, since the driver may notify from inside it; the disabling case
    // below clears it only afterwards. The lock is dropped in between because Call takes it too.
    if (enabled) {
        auto lk = model::Lock();
        q.armed = true;
    }
    Call(q, "EvtSetNotificationEnabled", [&q, enabled] {
        q.config.EvtSetNotificationEnabled(q.object->As<NETPACKETQUEUE>(), enabled ? TRUE : FALSE);
    });
    if (!enabled) {
        auto lk = model::Lock();
        q.armed = false;
    }
}

// One turn of the OS's loop on a queue. A queue whose notification the OS armed is left alone until its
// driver notifies, unless the OS has new packets for it (then the OS takes the notification back first). An
// advance that moves nothing while the driver holds packets arms the notification, and the OS looks once
// more: what the driver finished before the arming notifies nobody.
void Turn(Queue* q) {
    if (q == nullptr || q->object == nullptr || !q->started)
        return;
    bool disable = false;
    {
        auto lk = model::Lock();
        if (q->armed) {
            // Nothing new since the last advance and the notification is still armed, so the
            // driver is not called. The turn counts as a stall.
            if (q->packets->EndIndex == q->lastEnd && q->fragments->EndIndex == q->lastFragEnd) {
                q->stalls++;
                return;
            }
            disable = true;
        }
        q->woken = false;
    }
    // Done outside the lock above, as SetEnabled locks for itself.
    if (disable)
        SetEnabled(*q, false);
    // Arming is pointless after progress, when the next turn simply advances again, or when the
    // driver holds no packets it could finish.
    if (Advance(q) || q->Given() == 0)
        return;
    SetEnabled(*q, true);
    // Closes the gap between the idle advance and the arming: a packet finished in that gap raises
    // no notification and would otherwise sit in the ring unseen.
    Advance(q);
}

void ReturnBuffer(Queue& q, NET_FRAGMENT_RETURN_CONTEXT_HANDLE h) {
    // NDIS returns receive buffers at DISPATCH_LEVEL.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Runs at the raised level, and the driver must leave that level unchanged; the old IRQL is
    // restored only after this has been checked.
    q.adapter->declared.rx.EvtAdapterReturnRxBuffer(q.adapter->As<NETADAPTER>(), h);
    fx::CheckIrqlRestored(DISPATCH_LEVEL, "EvtAdapterReturnRxBuffer");
    KeLowerIrql(old);
}

constexpr uint32_t kPacketRing = 1024; // the OS's packet ring, at most the fragment ring

// The fragment ring follows the client's hint, the packet ring the OS's own size; a test may set either.
std::shared_ptr<Queue> MakeQueue(Adapter* a, bool tx, uint32_t ring, uint32_t fragmentRing) {
    const Declared& d = a->declared;
    const size_t hint = tx ? d.tx.FragmentRingNumberOfElementsHint : d.rx.FragmentRingNumberOfElementsHint;
    // An explicit fragment count wins, then an explicit packet ring size, then the client's hint.
    // A ring of 100 with no fragment count gives 128 of both; with neither set, a hint of 4096
    // gives 4096 fragments and 1024 packets.
    const uint32_t fragments = RoundUpPow2(fragmentRing != 0 ? fragmentRing : ring != 0 ? ring : hint);
    // Never more packets than fragments; with neither size set and a hint of 256, both rings have
    // 256 elements.
    const uint32_t packets = std::min(fragments, RoundUpPow2(ring != 0 ? ring : kPacketRing));
    auto q = std::make_shared<Queue>(a, tx, packets, fragments);
    if (tx) {
        q->backfill = d.tx.PayloadBackfill;
        // Room for the backfill and the largest packet, rounded up to 64 bytes: 32 + 1514 = 1546
        // becomes 1600. PutTx refuses whatever does not fit in this size.
        q->bufferSize = (q->backfill + d.tx.MaximumTotalSize + 63) & ~size_t{63};
    }
    return q;
}

template <class Init, class Cb>
NTSTATUS CreateAndStart(Adapter* a, const std::shared_ptr<Queue>& q, Cb create, const char* cbName) {
    // Lives on this stack frame, so the client can use it only during the create callback. That
    // callback has to create the queue from it, which is checked through `created` below.
    Init init;
    init.adapter = a;
    init.queue = q;
    NTSTATUS st;
    {
        fx::CallbackScope scope(a);
        st = create(a->As<NETADAPTER>(), &init);
        fx::CheckIrqlRestored(PASSIVE_LEVEL, cbName);
    }
    if (!NT_SUCCESS(st)) {
        // The callback may create the queue and then fail on a later step; the queue object is
        // deleted so that it does not outlive the failure.
        if (q->object != nullptr)
            fx::DeleteNow(q->object);
        return st;
    }
    if (!init.created) {
        model::Violation("NetAdapterCx: create-queue callback succeeded without creating its queue", cbName);
        return STATUS_UNSUCCESSFUL;
    }
    if (q->config.EvtStart != nullptr)
        Call(*q, "EvtStart", [&q] { q->config.EvtStart(q->object->As<NETPACKETQUEUE>()); });
    // Set after EvtStart has returned. Until then Advance and Turn leave the queue alone, and
    // ShutdownQueue neither cancels nor stops it.
    q->started = true;
    return STATUS_SUCCESS;
}

// One packet into the transmit ring at `offset`; 0 when it does not fit. The caller's OS step holds the
// queue.
size_t PutTx(Queue* q, const std::vector<uint8_t>& packet, uint32_t offset);

} // namespace

// Lets one OS step at a time work on a queue. `busy` covers a single callback, while a step may
// span several, as Turn does. Steps do not nest: taking a second one on the same queue inside the
// first would wait forever, so helpers such as PutTx rely on their caller's. A null queue is
// accepted and does nothing.
OsStep::OsStep(Queue* q) : q_(q) {
    if (q_ == nullptr)
        return;
    auto lk = model::Lock();
    model::Wait(lk, [this] {
        if (q_->osStep)
            return false;
        q_->osStep = true;
        return true;
    });
    lk.unlock();
    model::SyncAcquire(&q_->osStep);
}

OsStep::~OsStep() {
    if (q_ == nullptr)
        return;
    // Comes before the flag is cleared, so that the release precedes the acquire of the next step
    // that gets in.
    model::SyncRelease(&q_->osStep);
    auto lk = model::Lock();
    q_->osStep = false;
    model::Notify(lk);
}

// Takes a queue down in a fixed order: cancel, advance until the driver has given everything back,
// stop, then return the receive buffers still lent. A queue that was never started goes straight
// to the last part.
void ShutdownQueue(Queue& q) {
    OsStep step(&q);
    if (q.object == nullptr)
        return;
    if (q.started) {
        NETPACKETQUEUE h = q.object->As<NETPACKETQUEUE>();
        // Datapath::Cancel may already have run EvtCancel; the driver gets it once.
        if (!q.cancelled)
            Call(q, "EvtCancel", [&] { q.config.EvtCancel(h); });
        q.cancelled = true;
        for (int i = 0; q.Given() != 0 && i < kCancelRounds; i++) {
            // Advance rather than Turn, because an armed notification would make Turn skip the
            // driver and the drain would never progress.
            Advance(&q);
            if (q.Given() != 0)
                model::SleepFor(model::kTicksPerMs);
        }
        // Fragments are reported only when all packets are back, since packets still out would
        // explain missing fragments too.
        if (q.Given() != 0)
            Report(q, "packets never returned after cancel",
                   std::to_string(q.Given()) + " still with the driver");
        else if (q.FragmentsGiven() != 0)
            Report(q, "fragments never returned after cancel",
                   std::to_string(q.FragmentsGiven()) + " still with the driver");
        if (q.config.EvtStop != nullptr)
            Call(q, "EvtStop", [&] { q.config.EvtStop(h); });
        q.started = false;
    }
    // Held handles are still in `lent`, so dropping this list loses nothing, and the loop below
    // returns each buffer once. That includes the buffers of packets no test has taken yet.
    q.held.clear();
    for (NET_FRAGMENT_RETURN_CONTEXT_HANDLE h :
         std::vector<NET_FRAGMENT_RETURN_CONTEXT_HANDLE>(q.lent.begin(), q.lent.end()))
        ReturnBuffer(q, h);
    q.lent.clear();
}

Datapath::Datapath(NETADAPTER adapter, DatapathOptions options) : adapter_(adapter), options_(options) {
    status_ = Open();
}

Datapath::~Datapath() {
    Close();
}

NTSTATUS Datapath::Open() {
    Adapter* a = LookupAdapter(adapter_, "Datapath");
    if (a == nullptr)
        return STATUS_INVALID_HANDLE;
    if (!a->declared.started) {
        model::Violation("NetAdapterCx: data path opened on an adapter not started", "Datapath");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Lets Open be called again on an open data path; on a new object there is nothing to close.
    Close();
    tx_ = MakeQueue(a, true, options_.txRing, options_.txFragments);
    NTSTATUS st = CreateAndStart<NETTXQUEUE_INIT>(a, tx_, a->callbacks.EvtAdapterCreateTxQueue,
                                                  "EvtAdapterCreateTxQueue");
    // The receive queue is attempted only once the transmit queue runs. If either fails, both are
    // closed, so a data path is never left half open.
    if (NT_SUCCESS(st)) {
        rx_ = MakeQueue(a, false, options_.rxRing, options_.rxFragments);
        st = CreateAndStart<NETRXQUEUE_INIT>(a, rx_, a->callbacks.EvtAdapterCreateRxQueue,
                                             "EvtAdapterCreateRxQueue");
    }
    if (!NT_SUCCESS(st))
        Close();
    status_ = st;
    return st;
}

void Datapath::Close() {
    for (auto* q : {&tx_, &rx_}) {
        if (*q && (*q)->object != nullptr)
            fx::DeleteNow((*q)->object);
        // The queue is about to be dropped, so its untaken packets are moved aside for a later
        // TakeReceived. Calling Close twice is harmless, as the pointers are null the second time.
        if (*q && !(*q)->tx)
            for (RxPacket& p : (*q)->received)
                closedRx_.push_back(std::move(p));
        q->reset();
    }
}

void Datapath::Cancel(bool tx) {
    Queue* q = tx ? tx_.get() : rx_.get();
    OsStep step(q);
    if (q == nullptr || q->object == nullptr || !q->started || q->cancelled)
        return;
    // Tells ShutdownQueue that the cancel is done, leaving it to drain and stop the queue.
    q->cancelled = true;
    Call(*q, "EvtCancel", [q] { q->config.EvtCancel(q->object->As<NETPACKETQUEUE>()); });
}

std::vector<uint8_t*> Datapath::TxHeld() const {
    std::vector<uint8_t*> out;
    const Queue* q = tx_.get();
    OsStep step(tx_.get());
    if (q == nullptr || q->object == nullptr)
        return out;
    // Goes up to EndIndex, so packets the driver has not looked at yet are included. Ignored
    // packets have no buffer and are left out; a split packet contributes only its first buffer.
    for (UINT32 i = q->packets->BeginIndex; i != q->packets->EndIndex;
         i = NetRingIncrementIndex(q->packets, i))
        if (q->shadow[i].fragmentCount != 0)
            out.push_back(TxBuffer(*q, q->shadow[i].fragmentIndex));
    return out;
}

NETPACKETQUEUE Datapath::TxQueue() const {
    OsStep step(tx_.get());
    return tx_ && tx_->object ? tx_->object->As<NETPACKETQUEUE>() : nullptr;
}

NETPACKETQUEUE Datapath::RxQueue() const {
    OsStep step(rx_.get());
    return rx_ && rx_->object ? rx_->object->As<NETPACKETQUEUE>() : nullptr;
}

size_t Datapath::SendWithOffset(const std::vector<uint8_t>& packet, uint32_t offset) {
    OsStep step(tx_.get());
    return PutTx(tx_.get(), packet, offset);
}

namespace {

size_t PutTx(Queue* q, const std::vector<uint8_t>& packet, uint32_t offset) {
    // One slot always stays empty, because begin equal to end means an empty ring: 1024 elements
    // hold at most 1023 packets.
    if (q == nullptr || q->object == nullptr || q->Given() + 1 >= q->elements)
        return 0;
    if (offset + packet.size() > q->bufferSize) {
        model::Violation("NetAdapterCx model: packet larger than the declared maximum", "Send");
        return 0;
    }
    // Where the adapter takes several fragments a packet, the OS splits a payload over two buffers.
    const size_t most = q->adapter->declared.tx.MaximumNumberOfFragments;
    // Two fragments need at least two bytes. A payload of 1001 bytes is split into 500 and 501; a
    // packet of one byte or none stays in one fragment.
    const UINT16 count = most > 1 && packet.size() > 1 ? 2 : 1;
    // The same empty-slot rule for fragments: with 30 of 32 in use one more fits, but two do not.
    if (q->FragmentsGiven() + count >= q->fragmentElements)
        return 0;
    const UINT32 p = q->packets->EndIndex, f = q->fragments->EndIndex;
    NET_PACKET* pkt = NetRingGetPacketAtIndex(q->packets, p);
    std::memset(pkt, 0, sizeof *pkt);
    pkt->FragmentIndex = f;
    pkt->FragmentCount = count;
    Queue::Shadow& s = q->shadow[p];
    // Field by field: the slot's vectors keep their room from the packets before, so no allocation.
    s.fragmentIndex = f;
    s.fragmentCount = count;
    s.offset = offset;
    s.payload.assign(packet.begin(), packet.end());
    s.lengths.clear();
    s.registered = true;
    size_t at = 0;
    for (UINT16 k = 0; k < count; k++) {
        const UINT32 fk = NetRingAdvanceIndex(q->fragments, f, k);
        const uint32_t off = k == 0 ? offset : 0;
        const size_t len = count == 1 ? packet.size() : k == 0 ? packet.size() / 2 : packet.size() - at;
        NET_FRAGMENT* frag = NetRingGetFragmentAtIndex(q->fragments, fk);
        uint8_t* buf = TxBuffer(*q, fk);
        std::memset(buf, 0xA5, off); // what the stack left in the backfill
        if (len != 0)                // an empty packet's data() may be null
            std::memcpy(buf + off, packet.data() + at, len);
        std::memset(frag, 0, sizeof *frag);
        frag->Offset = off;
        frag->ValidLength = len;
        frag->Capacity = q->bufferSize;
        q->va[fk].VirtualAddress = buf;
        q->logical[fk].LogicalAddress =
            model::RegisterHostMemory(buf, q->bufferSize, kBufferTag, model::MemoryKind::Pool);
        s.registered = s.registered && q->logical[fk].LogicalAddress != 0;
        s.lengths.push_back(static_cast<uint32_t>(len));
        at += len;
    }
    // Moved last, when descriptors, buffers and shadow are complete, and the fragments before the
    // packet that refers to them.
    q->fragments->EndIndex = NetRingAdvanceIndex(q->fragments, f, count);
    q->packets->EndIndex = NetRingIncrementIndex(q->packets, p);
    return 1;
}

} // namespace

size_t Datapath::Send(const std::vector<std::vector<uint8_t>>& packets, bool ignore) {
    Queue* q = tx_.get();
    OsStep step(q);
    size_t n = 0;
    for (const auto& packet : packets) {
        // Repeated here because the ignored packets below do not pass through PutTx.
        if (q == nullptr || q->object == nullptr || q->Given() + 1 >= q->elements)
            break;
        if (!ignore) {
            n += PutTx(q, packet, static_cast<uint32_t>(q->backfill));
            continue;
        }
        // A packet the OS wants skipped carries no fragment.
        const UINT32 p = q->packets->EndIndex;
        NET_PACKET* pkt = NetRingGetPacketAtIndex(q->packets, p);
        std::memset(pkt, 0, sizeof *pkt);
        pkt->FragmentIndex = q->fragments->EndIndex;
        pkt->Ignore = 1;
        // Zero fragments at the current fragment end, exactly as in the packet, so TakeBackTx
        // finds the two equal and has no payload to compare.
        q->shadow[p] = {pkt->FragmentIndex, 0, 0, {}, {}, false};
        q->packets->EndIndex = NetRingIncrementIndex(q->packets, p);
        n++;
    }
    return n;
}

void Datapath::AdvanceTx() {
    OsStep step(tx_.get());
    Turn(tx_.get());
}

size_t Datapath::TxGiven() const {
    OsStep step(tx_.get());
    return tx_ && tx_->object ? tx_->Given() : 0;
}

size_t Datapath::TxReturned() const {
    OsStep step(tx_.get());
    return tx_ ? tx_->returned : 0;
}

size_t Datapath::PostRx(size_t count) {
    Queue* q = rx_.get();
    OsStep step(q);
    if (q == nullptr || q->object == nullptr)
        return 0;
    auto postFragment = [q] {
        const UINT32 f = q->fragments->EndIndex;
        std::memset(NetRingGetFragmentAtIndex(q->fragments, f), 0, sizeof(NET_FRAGMENT));
        q->va[f].VirtualAddress = nullptr;
        q->returnContext[f].Handle = nullptr;
        q->fragments->EndIndex = NetRingIncrementIndex(q->fragments, f);
    };
    // Counts packets only; the spare fragments posted afterwards are not in the result, and are
    // topped up even for a count of 0. With rings of 32 packets and 64 fragments, PostRx(4) on an
    // empty queue gives 4 packets and 36 fragments, a surplus of 64 - 32.
    size_t n = 0;
    // Every packet has a fragment of its own beyond those the packets before it may take.
    for (; n < count && q->Given() + 1 < q->elements && q->FragmentsGiven() + 1 < q->fragmentElements; n++) {
        const UINT32 p = q->packets->EndIndex;
        std::memset(NetRingGetPacketAtIndex(q->packets, p), 0, sizeof(NET_PACKET));
        postFragment();
        q->packets->EndIndex = NetRingIncrementIndex(q->packets, p);
    }
    // The fragment ring is the larger: the OS fills it, so the driver holds more fragments than packets.
    while (q->FragmentsGiven() + 1 < q->fragmentElements &&
           q->FragmentsGiven() - q->Given() < q->fragmentElements - q->elements)
        postFragment();
    return n;
}

void Datapath::AdvanceRx() {
    OsStep step(rx_.get());
    Turn(rx_.get());
}

size_t Datapath::RxGiven() const {
    OsStep step(rx_.get());
    return rx_ && rx_->object ? rx_->Given() : 0;
}

std::vector<RxPacket> Datapath::TakeReceived() {
    std::vector<RxPacket> out;
    // Packets of a closed queue come out first. Their buffers went back when that queue was shut
    // down.
    out.swap(closedRx_);
    if (!rx_)
        return out;
    OsStep step(rx_.get());
    for (RxPacket& p : rx_->received)
        out.push_back(std::move(p));
    rx_->received.clear();
    for (const RxPacket& p : out) {
        // Skips packets with no buffer to give back: ignored ones, ones without a context, and
        // ones whose handle is no longer lent.
        if (p.ignore || p.returnContext == nullptr || rx_->lent.count(p.returnContext) == 0)
            continue;
        if (rx_->hold) {
            // A held handle also stays in `lent`, so RxBuffersLent still counts it and lending it
            // again is still reported.
            rx_->held.push_back(p.returnContext);
        } else {
            rx_->lent.erase(p.returnContext);
            ReturnBuffer(*rx_, p.returnContext);
        }
    }
    return out;
}

// Affects only later calls of TakeReceived. Turning it off does not return what is already held;
// ReturnRxBuffers does that.
void Datapath::HoldRxBuffers(bool hold) {
    OsStep step(rx_.get());
    if (rx_)
        rx_->hold = hold;
}

size_t Datapath::ReturnRxBuffers() {
    if (!rx_)
        return 0;
    OsStep step(rx_.get());
    std::vector<NET_FRAGMENT_RETURN_CONTEXT_HANDLE> held;
    held.swap(rx_->held);
    for (NET_FRAGMENT_RETURN_CONTEXT_HANDLE h : held) {
        rx_->lent.erase(h);
        ReturnBuffer(*rx_, h);
    }
    return held.size();
}

size_t Datapath::RxBuffersLent() const {
    OsStep step(rx_.get());
    return rx_ ? rx_->lent.size() : 0;
}

void Datapath::SetNotification(bool tx, bool enabled) {
    Queue* q = tx ? tx_.get() : rx_.get();
    OsStep step(q);
    if (q != nullptr && q->object != nullptr)
        SetEnabled(*q, enabled);
}

size_t Datapath::Stalls(bool tx) const {
    const Queue* q = tx ? tx_.get() : rx_.get();
    if (q == nullptr)
        return 0;
    // Takes the model lock instead of an OS step, so it does not wait for a step in progress; Turn
    // updates the count under this same lock.
    auto lk = model::Lock();
    return q->stalls;
}

Datapath::Rings Datapath::RingsOf(bool tx) const {
    const Queue* q = tx ? tx_.get() : rx_.get();
    OsStep step(tx ? tx_.get() : rx_.get());
    if (q == nullptr || q->object == nullptr)
        return {};
    // The last value is the stretch from BeginIndex to NextIndex: packets the driver has taken but
    // not returned. The given counts also include those it has not taken yet.
    return {q->elements, q->fragmentElements, q->Given(), q->FragmentsGiven(),
            NetRingGetRangeCount(q->packets, q->packets->BeginIndex, q->packets->NextIndex)};
}

size_t Datapath::Notifications(bool tx) const {
    const Queue* q = tx ? tx_.get() : rx_.get();
    // An atomic read without lock or step, so a test can poll it while the queue is busy.
    return q != nullptr ? q->notifications.load(std::memory_order_relaxed) : 0;
}

} // namespace model::netadapter
