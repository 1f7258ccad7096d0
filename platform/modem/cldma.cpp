/*
 * Walks rings of 24-byte GPDs in host memory by DMA, on one worker thread per engine, and answers
 * the register accesses that start, stop and observe those rings. A start, resume or stop changes
 * queue state under mu_ and kicks the thread, which steps the queues until a whole pass makes no
 * progress. A TX step copies a packet out of host memory, returns its GPD and then passes the
 * bytes to received_, the tap and the sink; an RX step moves a packet from held_ into an armed
 * GPD. DMA runs without mu_, so a step remembers its queue's generation and leaves the cursor
 * alone if that has changed. Where the scheduler lock and mu_ are both needed, the scheduler lock
 * comes first.
 */
#include "modem/cldma.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "modem/modem.h"

namespace model::modem {

using namespace cldma;

namespace {

// 65536 entries; past that, Record drops the oldest one for each new one.
constexpr size_t kLogLimit = 1 << 16;
// Set in word 0 while the device owns the GPD. Clearing it is what hands the GPD back to the host.
constexpr uint8_t kHwo = 0x01;
// A GPD returned without this bit in word 0 raises no done bit.
constexpr uint8_t kIoc = 0x80;

enum CommandKind { kStartCmd, kResumeCmd, kStopCmd };

// memcpy allows an unaligned p. The bytes are taken in native order, so this relies on a
// little-endian machine.
uint32_t Le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The high word is stored first: hiOffset 4 takes the high half from bytes 4 to 7 and the low half
// from bytes 8 to 11.
uint64_t Addr64(const uint8_t* gpd, unsigned hiOffset) {
    return (static_cast<uint64_t>(Le32(gpd + hiOffset)) << 32) | Le32(gpd + hiOffset + 4);
}

uint32_t Half(uint64_t value, bool high) {
    return static_cast<uint32_t>(high ? value >> 32 : value);
}

// Replaces one half and keeps the other: writing 0x2000 to the low half of 0x100000000 gives
// 0x100002000. The host needs two register writes for a full address.
void SetHalf(uint64_t& value, bool high, uint32_t half) {
    value = high ? (value & 0xFFFFFFFFull) | (static_cast<uint64_t>(half) << 32)
                 : (value & ~0xFFFFFFFFull) | half;
}

} // namespace

CldmaEngine::CldmaEngine(Modem& modem, CldmaUnit& unit, unsigned hif, unsigned vector, uint64_t windowA,
                         uint64_t windowB)
    : modem_(modem), unit_(unit), hif_(hif), vector_(vector), windowA_(windowA), windowB_(windowB) {
    // Started in the constructor body, when the members Main uses are already initialised, because
    // the thread may run at once.
    thread_.Start(hif == 0 ? "modem-cldma-sap" : "modem-cldma-md", [this] { Main(); });
}

// stop_ is set under the lock Main waits with, and the lock is released before Join, since Main
// must take it to see the flag. A TX fetch held in flight watches stop_ too, so it cannot block
// the join.
CldmaEngine::~CldmaEngine() {
    {
        auto lk = Lock();
        stop_ = true;
        Notify(lk);
    }
    thread_.Join();
}

// ---- firmware side ----

void CldmaEngine::SetFirmware(Sink sink) {
    auto lk = Lock();
    // The old firmware may be going: no call into it is still running when this returns.
    Wait(
        lk, [this] { return sinkCalls_ == 0; }, kForever, "a firmware call to return", this);
    // Pairs with the SyncRelease StepTx makes on the same address once a sink call has returned.
    SyncAcquire(&sinkCalls_);
    sink_ = std::move(sink);
}

void CldmaEngine::SetTap(Tap tap) {
    auto lk = Lock();
    tap_ = std::move(tap);
}

// A packet for queue 8 or above is dropped silently. Others wait in order in held_ even if the
// queue is stopped. The kick comes after mu_ is released because Kick takes the scheduler lock.
void CldmaEngine::Send(unsigned queue, std::vector<uint8_t> bytes) {
    if (queue >= kQueues)
        return;
    {
        std::lock_guard<std::mutex> g(mu_);
        held_[queue].push_back(std::move(bytes));
    }
    Kick();
}

// A packet being written to the host still counts here: StepRx removes it only as its GPD is
// finished.
size_t CldmaEngine::Held(unsigned queue) {
    std::lock_guard<std::mutex> g(mu_);
    return queue < kQueues ? held_[queue].size() : 0;
}

std::vector<CldmaPacket> CldmaEngine::Received() {
    auto lk = Lock();
    return received_;
}

void CldmaEngine::ForgetReceived() {
    auto lk = Lock();
    received_.clear();
}

bool CldmaEngine::WaitReceived(size_t count, Ticks deadline) {
    auto lk = Lock();
    return Wait(
        lk, [&] { return received_.size() >= count; }, deadline);
}

// count is a total since the engine was built; neither a reset nor ForgetReceived sets delivered_
// back.
bool CldmaEngine::WaitDelivered(uint64_t count, Ticks deadline) {
    auto lk = Lock();
    return Wait(
        lk,
        [&] {
            std::lock_guard<std::mutex> g(mu_);
            return delivered_ >= count;
        },
        deadline);
}

uint64_t CldmaEngine::Delivered() {
    auto lk = Lock();
    return delivered_;
}

// Counts queues named in stop commands, not register writes: writing 0xFF to the RX stop register
// adds 8, whether or not those queues were running.
uint64_t CldmaEngine::RxStops() {
    std::lock_guard<std::mutex> g(mu_);
    return rxStops_;
}

// Command raises the count without notifying; the kick that Write makes after a stop command wakes
// this wait.
bool CldmaEngine::WaitRxStops(uint64_t count, Ticks deadline) {
    auto lk = Lock();
    return Wait(
        lk,
        [&] {
            std::lock_guard<std::mutex> g(mu_);
            return rxStops_ >= count;
        },
        deadline);
}

// Only the start address is read under mu_; the walk itself is DMA and runs without it. The queue
// number wraps, so 9 means queue 1. These reads go straight to the modem and leave no entry in the
// log.
std::vector<GpdView> CldmaEngine::Ring(bool rx, unsigned queue) {
    uint64_t start;
    {
        std::lock_guard<std::mutex> g(mu_);
        start = (rx ? rx_ : tx_)[queue % kQueues].start;
    }
    std::vector<GpdView> out;
    uint64_t addr = start;
    // The limit ends a chain that loops back to some GPD other than the first, which the test
    // against start would not catch.
    while (out.size() < 1024) {
        uint8_t gpd[kGpdSize];
        if (!modem_.DmaRead(addr, gpd, sizeof gpd))
            break;
        GpdView v{addr, Le32(gpd), Addr64(gpd, 4), Addr64(gpd, 12), 0};
        std::memcpy(&v.length, gpd + 20, 2);
        out.push_back(v);
        addr = v.next;
        if (addr == start)
            break;
    }
    return out;
}

// ---- faults ----

void CldmaEngine::SetFaults(const CldmaFaults& faults) {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Replaces the whole set, including the counters the engine has been counting down, such
        // as txFetchLimit and returnUnprocessed.
        faults_ = faults;
    }
    {
        auto lk = Lock();
        // Counted after the new faults are stored, so a held fetch that wakes on the change finds
        // them in place. The kick below lets queues that a fault had paused run again.
        faultsChanged_++;
        Notify(lk);
    }
    Kick();
}

bool CldmaEngine::WaitTxHeld(Ticks deadline) {
    auto lk = Lock();
    return Wait(
        lk, [&] { return txHeld_; }, deadline);
}

// Error bits start at bit 16, above the 0xFFFF a reset puts in the mask, so they raise the
// interrupt without being unmasked unless the host masked them. Refresh runs outside mu_, which
// IrqLevel takes itself.
void CldmaEngine::RaiseTxError(unsigned queue, uint32_t reg0, uint32_t reg1) {
    {
        std::lock_guard<std::mutex> g(mu_);
        txErr_[0] |= reg0;
        txErr_[1] |= reg1;
        txStatus_ |= ErrorBit(queue % kQueues);
    }
    Refresh();
}

void CldmaEngine::RaiseRxError(unsigned queue, uint32_t reg0, uint32_t reg1) {
    {
        std::lock_guard<std::mutex> g(mu_);
        rxErr_[0] |= reg0;
        rxErr_[1] |= reg1;
        rxStatus_ |= ErrorBit(queue % kQueues);
    }
    Refresh();
}

void CldmaEngine::LoseTxStartAddresses() {
    std::lock_guard<std::mutex> g(mu_);
    // cur is kept, so a resume still continues where the queue was, while a start would load
    // address 0.
    for (Queue& q : tx_)
        q.start = 0;
}

// ---- registers ----

bool CldmaEngine::Decodes(uint64_t deviceAddr) const {
    // One unsigned comparison checks both ends of a window: an address below the base wraps to a
    // huge value and fails. For base 0x10049000, the address 0x10048FFF gives 2^64 - 1.
    return deviceAddr - windowA_ < kWindowSize || deviceAddr - windowB_ < kWindowSize;
}

uint32_t CldmaEngine::Read(uint64_t deviceAddr) {
    std::lock_guard<std::mutex> g(mu_);
    if (resetHeld_)
        return 0;
    // Stops take effect lazily, so a host polling the queue status sees the running bit clear on
    // time even if the engine thread is asleep.
    Settle();
    if (deviceAddr - windowA_ < kWindowSize)
        return ReadA(static_cast<uint32_t>(deviceAddr - windowA_));
    return ReadB(static_cast<uint32_t>(deviceAddr - windowB_));
}

void CldmaEngine::Write(uint64_t deviceAddr, uint32_t value) {
    // Recorded before the reset check, so writes lost to a held reset still appear in the log.
    unit_.Record(CldmaEvent::Kind::RegWrite, hif_, deviceAddr, value);
    bool kick = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (resetHeld_)
            return;
        Settle();
        if (deviceAddr - windowA_ < kWindowSize) {
            WriteA(static_cast<uint32_t>(deviceAddr - windowA_), value);
        } else {
            const uint32_t off = static_cast<uint32_t>(deviceAddr - windowB_);
            WriteB(off, value);
            // Starts and resumes give the thread work. A stop needs the kick too: the thread hands
            // back a GPD the queue still holds deferred.
            kick = off == kTxStart || off == kTxResume || off == kRxStart || off == kRxResume ||
                   off == kTxStop || off == kRxStop;
        }
    }
    if (kick)
        Kick();
}

uint32_t CldmaEngine::ReadA(uint32_t off) {
    // Each queue has 8 bytes, low word then high. Offset 0x484 is 12 past 0x478, so 12 / 8 picks
    // queue 1 and 12 % 8 = 4 picks the high half.
    if (off >= kRxStartAddr && off < kRxStartAddr + 8 * kQueues)
        return Half(rx_[(off - kRxStartAddr) / 8].start, (off - kRxStartAddr) % 8 == 4);
    if (off >= kRxCurAddr && off < kRxCurAddr + 8 * kQueues) {
        const Queue& Q = rx_[(off - kRxCurAddr) / 8];
        return Half(Q.staleCur.value_or(Q.cur), (off - kRxCurAddr) % 8 == 4);
    }
    switch (off) {
    case kRxQueueStatus: {
        uint32_t bits = 0;
        for (unsigned q = 0; q < kQueues; q++)
            bits |= rx_[q].running ? 1u << q : 0;
        return bits;
    }
    case kRxIntMaskState:
        return rxMask_;
    // Offsets without behaviour of their own read back the last value written, or 0 if there was
    // none since the last reset.
    default: {
        auto it = plainA_.find(off);
        return it == plainA_.end() ? 0 : it->second;
    }
    }
}

uint32_t CldmaEngine::ReadB(uint32_t off) {
    if (off >= kTxStartAddr && off < kTxStartAddr + 8 * kQueues)
        return Half(tx_[(off - kTxStartAddr) / 8].start, (off - kTxStartAddr) % 8 == 4);
    if (off >= kTxCurAddr && off < kTxCurAddr + 8 * kQueues) {
        const Queue& Q = tx_[(off - kTxCurAddr) / 8];
        return Half(Q.staleCur.value_or(Q.cur), (off - kTxCurAddr) % 8 == 4);
    }
    switch (off) {
    case kTxQueueStatus: {
        uint32_t bits = 0;
        for (unsigned q = 0; q < kQueues; q++)
            bits |= tx_[q].running ? 1u << q : 0;
        return bits;
    }
    case kTxIntStatus:
        return txStatus_;
    case kTxIntMaskState:
        return txMask_;
    case kTxError0:
        return txErr_[0];
    case kTxError1:
        return txErr_[1];
    case kRxIntStatus:
        return rxStatus_;
    case kRxError0:
        return rxErr_[0];
    case kRxError1:
        return rxErr_[1];
    default: {
        auto it = plainB_.find(off);
        return it == plainB_.end() ? 0 : it->second;
    }
    }
}

void CldmaEngine::WriteA(uint32_t off, uint32_t value) {
    if (off >= kRxStartAddr && off < kRxStartAddr + 8 * kQueues) {
        SetHalf(rx_[(off - kRxStartAddr) / 8].start, (off - kRxStartAddr) % 8 == 4, value);
        return;
    }
    switch (off) {
    // Mask and unmask are separate registers, so the host can change one queue's bits without
    // reading the others first. The status bits are untouched either way.
    case kRxIntUnmask:
        rxMask_ &= ~value;
        return;
    case kRxIntMask:
        rxMask_ |= value;
        return;
    case kRxQueueStatus:
    case kRxIntMaskState:
        return; // read-only
    default:
        if (off >= kRxCurAddr && off < kRxCurAddr + 8 * kQueues)
            return;
        plainA_[off] = value;
        return;
    }
}

void CldmaEngine::WriteB(uint32_t off, uint32_t value) {
    if (off >= kTxStartAddr && off < kTxStartAddr + 8 * kQueues) {
        SetHalf(tx_[(off - kTxStartAddr) / 8].start, (off - kTxStartAddr) % 8 == 4, value);
        return;
    }
    if (off >= kTxCurAddr && off < kTxCurAddr + 8 * kQueues)
        return;
    switch (off) {
    case kTxStart:
        Command(tx_, value, kStartCmd);
        return;
    case kTxResume:
        Command(tx_, value, kResumeCmd);
        return;
    case kTxStop:
        Command(tx_, value, kStopCmd);
        return;
    case kRxStart:
        Command(rx_, value, kStartCmd);
        return;
    case kRxResume:
        Command(rx_, value, kResumeCmd);
        return;
    case kRxStop:
        Command(rx_, value, kStopCmd);
        return;
    case kTxIntStatus:
        // Writing 1 clears: with status 0x0101, writing 0x0001 leaves 0x0100, so a bit the host
        // did not name is not lost.
        txStatus_ &= ~value;
        return;
    case kRxIntStatus:
        rxStatus_ &= ~value;
        return;
    case kTxIntUnmask:
        txMask_ &= ~value;
        return;
    case kTxIntMask:
        txMask_ |= value;
        return;
    case kTxError0:
        txErr_[0] &= ~value;
        return;
    case kTxError1:
        txErr_[1] &= ~value;
        return;
    case kRxError0:
        rxErr_[0] &= ~value;
        return;
    case kRxError1:
        rxErr_[1] &= ~value;
        return;
    case kTxQueueStatus:
    case kTxIntMaskState:
        return; // read-only
    default:
        plainB_[off] = value;
        return;
    }
}

// Applies one command to each queue whose bit is set in bits. The caller holds mu_.
void CldmaEngine::Command(std::array<Queue, kQueues>& queues, uint32_t bits, int kind) {
    for (unsigned q = 0; q < kQueues; q++) {
        if (!(bits & (1u << q)))
            continue;
        Queue& Q = queues[q];
        // A queue with a stop still pending counts as stopped, so a start or resume in that
        // interval is treated like one after the stop.
        const bool stopped = !Q.running || Q.stopAt;
        // Must come before the switch, because a start overwrites cur. An address already frozen
        // is kept until a GPD finishes.
        if (kind != kStopCmd && stopped && faults_.staleCurAddress && !Q.staleCur)
            Q.staleCur = Q.cur;
        switch (kind) {
        case kStartCmd:
            Q.cur = Q.start;
            Q.running = true;
            Q.stopAt.reset();
            // A step still busy with the previous run now sees another generation and will not
            // move the cursor this start has just loaded.
            Q.generation++;
            break;
        case kResumeCmd:
            // A resume continues from the current GPD; a running queue ignores it.
            if (!Q.running || Q.stopAt) {
                Q.running = true;
                // Cancels a stop whose latency has not yet passed; otherwise Settle would stop the
                // resumed queue.
                Q.stopAt.reset();
                Q.generation++;
            }
            break;
        case kStopCmd:
            if (&queues == &rx_)
                rxStops_++;
            // A fetch in flight ends as it began: the stop takes effect after it.
            if (Q.running && !Q.stopAt)
                Q.stopAt = Now() + faults_.stopLatency;
            break;
        }
    }
}

// The caller holds mu_. The running bit clears at the first call at or after stopAt with no TX
// fetch in flight and no GPD deferred. Under stopNeverClears, stopAt stays set, so the queue reads
// as running although the steps treat it as idle.
void CldmaEngine::Settle() {
    if (faults_.stopNeverClears)
        return;
    const Ticks now = Now();
    for (auto* queues : {&tx_, &rx_})
        for (Queue& q : *queues)
            if (q.stopAt && now >= *q.stopAt && !q.inFlight && !q.deferred) {
                q.running = false;
                q.stopAt.reset();
            }
}

// A level, not an edge: a status bit that latched while masked raises the line as soon as it is
// unmasked. Status 0x1 with mask 0xFFFF gives false; after unmasking bit 0 the mask is 0xFFFE and
// the result is true.
bool CldmaEngine::IrqLevel() {
    std::lock_guard<std::mutex> g(mu_);
    return ((txStatus_ & ~txMask_) | (rxStatus_ & ~rxMask_)) != 0;
}

void CldmaEngine::Reset() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto* queues : {&tx_, &rx_})
        for (Queue& q : *queues) {
            // The count carries on across the reset. If it went back to 0, a step in the middle of
            // DMA could match a later run and move that run's cursor.
            const uint64_t generation = q.generation + 1;
            q = Queue{};
            q.generation = generation;
        }
    txStatus_ = rxStatus_ = 0;
    txMask_ = rxMask_ = 0xFFFF;
    txErr_[0] = txErr_[1] = rxErr_[0] = rxErr_[1] = 0;
    plainA_.clear();
    plainB_.clear();
}

void CldmaEngine::PowerOnReset() {
    // Reset takes mu_ itself, so it must run before the lock below. It leaves held_ and the
    // configured faults alone; only held_ is emptied here.
    Reset();
    std::lock_guard<std::mutex> g(mu_);
    for (auto& held : held_)
        held.clear();
    resetHeld_ = 0;
}

// Each pair owns one bit, so releasing one does not free an engine the other still holds. Packets
// queued meanwhile may now be able to move, hence the kick.
void CldmaEngine::HoldReset(unsigned pair, bool held) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (held)
            resetHeld_ |= 1u << pair;
        else
            resetHeld_ &= ~(1u << pair);
    }
    if (!held)
        Kick();
}

bool CldmaEngine::InReset() {
    std::lock_guard<std::mutex> g(mu_);
    return resetHeld_ != 0;
}

// ---- the engine ----

void CldmaEngine::Kick() {
    auto lk = Lock();
    kicked_ = true;
    Notify(lk);
}

void CldmaEngine::Refresh() {
    modem_.CldmaIrqChanged();
}

// Logged before the transfer, so a failed attempt shows up as well.
bool CldmaEngine::Dma(bool write, uint64_t addr, void* data, size_t length) {
    unit_.Record(write ? CldmaEvent::Kind::DmaWrite : CldmaEvent::Kind::DmaRead, hif_, addr,
                 static_cast<uint32_t>(length));
    return write ? modem_.DmaWrite(addr, data, length) : modem_.DmaRead(addr, data, length);
}

// For the ownership word. The acquire read keeps later descriptor reads behind the HWO check, and
// the release write keeps the clearing of HWO behind the data and length written before it.
bool CldmaEngine::DmaWord(bool write, uint64_t addr, uint32_t* value) {
    unit_.Record(write ? CldmaEvent::Kind::DmaWrite : CldmaEvent::Kind::DmaRead, hif_, addr, 4);
    return write ? modem_.DmaWriteRelease32(addr, *value) : modem_.DmaReadAcquire32(addr, value);
}

void CldmaEngine::HostFault(uint64_t addr, const char* what) {
    unit_.Record(CldmaEvent::Kind::HostFault, hif_, addr, 0);
    char detail[160];
    std::snprintf(detail, sizeof detail, "CLDMA engine %u: %s (GPD at 0x%llx)", hif_, what,
                  static_cast<unsigned long long>(addr));
    Violation("cldma-host-fault", detail);
}

void CldmaEngine::Main() {
    for (;;) {
        {
            auto lk = Lock();
            Wait(lk, WaitKeys{{this}, 1}, [&] { return stop_ || kicked_; });
            if (stop_)
                return;
            // Cleared before the queues are stepped, so a kick that arrives during the passes
            // causes another round instead of being lost.
            kicked_ = false;
        }
        // Each queue handles at most one GPD per pass, so a long ring cannot starve the others.
        // The loop ends after a pass in which no queue did anything.
        for (bool progress = true; progress;) {
            progress = false;
            for (unsigned q = 0; q < kQueues; q++)
                progress |= StepTx(q);
            for (unsigned q = 0; q < kQueues; q++)
                progress |= StepRx(q);
        }
    }
}

void CldmaEngine::ReleaseDeferred(bool rx, unsigned q) {
    std::optional<std::pair<uint64_t, uint32_t>> d;
    {
        std::lock_guard<std::mutex> g(mu_);
        d = (rx ? rx_ : tx_)[q].deferred;
    }
    if (!d)
        return;
    uint32_t w0 = d->second;
    // The entry stays in deferred during this write, which keeps Settle from clearing the running
    // bit before the host has its GPD back.
    const bool written = DmaWord(true, d->first, &w0);
    {
        std::lock_guard<std::mutex> g(mu_);
        (rx ? rx_ : tx_)[q].deferred.reset();
        if (written && (w0 & kIoc))
            (rx ? rxStatus_ : txStatus_) |= DoneBit(q);
        // With the deferred GPD gone, a stop that was waiting for it can now complete.
        Settle();
    }
    Refresh();
}

bool CldmaEngine::ReturnGpd(bool rx, unsigned q, uint64_t addr, uint32_t w0,
                            const std::function<void()>& advance) {
    bool defer;
    std::optional<uint64_t> earlier;
    {
        std::lock_guard<std::mutex> g(mu_);
        Queue& Q = (rx ? rx_ : tx_)[q];
        // At most one GPD per queue is held back, so returns swap in pairs: the first waits, the
        // second is written at once, and the first follows after the gap.
        defer = faults_.returnOutOfOrder && !Q.deferred;
        if (defer) {
            Q.deferred = std::make_pair(addr, w0);
            advance(); // the engine moves on: the GPD held back is the device's, behind its cursor
        } else if (Q.deferred) {
            earlier = Q.deferred->first;
        }
    }
    if (defer)
        return true;
    // Written before the done bit is raised, so a host that reacts to the interrupt finds HWO
    // already clear.
    if (!DmaWord(true, addr, &w0))
        return false;
    Ticks gap;
    {
        std::lock_guard<std::mutex> g(mu_);
        advance();
        if (w0 & kIoc)
            (rx ? rxStatus_ : txStatus_) |= DoneBit(q);
        gap = faults_.outOfOrderGap;
    }
    if (earlier) {
        // The later GPD's ownership is back first: the host sees it done while the earlier one is still the
        // device's, then the earlier one follows.
        Refresh();
        SleepFor(gap);
        ReleaseDeferred(rx, q);
    }
    return true;
}

// Takes one GPD from a TX queue. True means something was done and another pass is worthwhile;
// false means the queue is idle or has just stopped.
bool CldmaEngine::StepTx(unsigned q) {
    uint64_t addr;
    uint64_t generation;
    bool stall;
    bool hold;
    bool flush = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        Settle();
        Queue& Q = tx_[q];
        // A pending stop already bars new fetches although the running bit is still set. A
        // txFetchLimit of 0 bars them too, unless one is to be held in flight; a negative limit
        // never reaches 0 and so means no limit.
        const bool idle = !Q.running || Q.stopAt || resetHeld_ || faults_.txPaused ||
                          (faults_.txFetchLimit == 0 && !faults_.txHoldInFlight);
        // A GPD held back for its successor is released when no successor can follow now, or when
        // the fault has been switched off.
        flush = Q.deferred && (idle || !faults_.returnOutOfOrder);
        if (idle || flush) {
            if (!flush)
                return false;
        } else {
            hold = faults_.txFetchLimit == 0;
            addr = Q.cur;
            generation = Q.generation;
            stall = faults_.txStallOnNextGpd;
            // Keeps Settle from completing a stop until endFetch clears it, which every path below
            // this point must do.
            Q.inFlight = true;
        }
    }
    if (flush) {
        ReleaseDeferred(false, q);
        return true;
    }
    auto endFetch = [&] {
        tx_[q].inFlight = false;
        Settle();
    };
    // Common end for a fetch that cannot go on. A queue restarted meanwhile keeps running, but the
    // status bit is raised in either case. It returns false so callers can return its result
    // directly.
    auto stopWith = [&](uint32_t status, std::optional<uint64_t> cur) {
        ReleaseDeferred(false, q); // what the engine held back goes first
        {
            std::lock_guard<std::mutex> g(mu_);
            Queue& Q = tx_[q];
            endFetch();
            if (Q.generation == generation) {
                Q.running = false;
                if (cur)
                    Q.cur = *cur;
            }
            txStatus_ |= status;
            if (status & ErrorBit(q))
                txErr_[0] |= 1u << q;
            if (stall)
                faults_.txStallOnNextGpd = false;
        }
        Refresh();
        return false;
    };
    uint32_t w0 = 0;
    // The first word is read alone and before the rest: the other fields are valid only once HWO
    // is seen set.
    if (!DmaWord(false, addr, &w0))
        return stopWith(ErrorBit(q), std::nullopt);
    if (!(w0 & kHwo))
        return stopWith(EmptyBit(q), std::nullopt);
    // Moves the cursor one GPD on in memory without sending this one, so 0x1000 becomes 0x1018.
    // This assumes GPDs lie next to each other and ignores the next address.
    if (stall)
        return stopWith(EmptyBit(q), addr + kGpdSize);
    uint8_t gpd[kGpdSize];
    if (!Dma(false, addr, gpd, sizeof gpd))
        return stopWith(ErrorBit(q), std::nullopt);
    const uint64_t next = Addr64(gpd, 4);
    const uint64_t data = Addr64(gpd, 12);
    uint16_t length;
    std::memcpy(&length, gpd + 20, 2);
    bool skip;
    {
        std::lock_guard<std::mutex> g(mu_);
        // TX and RX draw on the same counter, whichever takes a GPD first.
        skip = faults_.returnUnprocessed > 0;
        if (skip)
            faults_.returnUnprocessed--;
    }
    if (hold && !skip) {
        auto lk = Lock();
        // Read under the lock that SetFaults takes to change it, so a change made once the wait
        // has begun is noticed.
        const uint64_t changed = faultsChanged_;
        txHeld_ = true;
        Notify(lk);
        Wait(
            lk, [&] { return stop_ || faultsChanged_ != changed; }, kForever,
            "the test to let a TX fetch go on", this);
        txHeld_ = false;
    }
    std::vector<uint8_t> payload(skip ? 0 : length);
    // A length of 0 needs no data read, but the packet still reaches the firmware, empty.
    if (!skip && length && !Dma(false, data, payload.data(), length))
        return stopWith(ErrorBit(q), std::nullopt);
    // The other bits go back as the host wrote them: 0x81 becomes 0x80, which still asks for a
    // done bit.
    w0 &= ~static_cast<uint32_t>(kHwo);
    // The callback runs under mu_ inside ReturnGpd. The fetch limit counts GPDs taken, including
    // skipped ones, so a limit of 2 lets two through and then reads 0.
    if (!ReturnGpd(false, q, addr, w0, [&] {
            Queue& Q = tx_[q];
            if (Q.generation == generation) {
                Q.cur = next;
                Q.staleCur.reset();
            }
            if (faults_.txFetchLimit > 0)
                faults_.txFetchLimit--;
        }))
        return stopWith(ErrorBit(q), std::nullopt);
    {
        std::lock_guard<std::mutex> g(mu_);
        // Ends the fetch only after the GPD has gone back, so a stopping queue does not read as
        // idle while its last GPD is still being returned.
        endFetch();
    }
    Refresh();
    if (skip)
        return true;
    Sink sink;
    Tap tap;
    const uint64_t sequence = unit_.NextSequence();
    {
        auto lk = Lock();
        received_.push_back(CldmaPacket{hif_, q, payload, sequence, Now()});
        sink = sink_;
        tap = tap_;
        // Counted under the same lock as the copy of sink_, so SetFirmware cannot replace the sink
        // between the copy and the call without waiting for it.
        if (sink)
            sinkCalls_++;
        Notify(lk);
    }
    if (tap)
        tap(false, q, payload);
    if (sink) {
        // Called with no lock held, so the firmware may answer through Send from here.
        sink(q, payload);
        SyncRelease(&sinkCalls_);
        auto lk = Lock();
        sinkCalls_--;
        Notify(lk);
    }
    return true;
}

// Writes at most one held packet into the queue's current GPD. Without a packet the ring is not
// touched, so armed GPDs simply wait.
bool CldmaEngine::StepRx(unsigned q) {
    uint64_t addr;
    uint64_t generation;
    std::vector<uint8_t> packet;
    bool overrun;
    bool flush = false;
    decltype(CldmaFaults::rxWriteback) writeback;
    {
        std::lock_guard<std::mutex> g(mu_);
        Settle();
        const Queue& Q = rx_[q];
        const bool idle = !Q.running || Q.stopAt || held_[q].empty() || resetHeld_;
        flush = Q.deferred && (idle || !faults_.returnOutOfOrder);
        if (idle || flush) {
            if (!flush)
                return false;
        } else {
            addr = Q.cur;
            generation = Q.generation;
            // A copy: the original stays at the front of held_, so a failed DMA leaves it there
            // for the next start or resume.
            packet = held_[q].front();
            overrun = faults_.rxLengthOverrun;
            writeback = faults_.rxWriteback;
        }
    }
    if (flush) {
        ReleaseDeferred(true, q);
        return true;
    }
    auto stopWith = [&](uint32_t status, bool drop) {
        ReleaseDeferred(true, q);
        {
            std::lock_guard<std::mutex> g(mu_);
            Queue& Q = rx_[q];
            if (Q.generation == generation)
                Q.running = false;
            rxStatus_ |= status;
            if (status & ErrorBit(q))
                rxErr_[0] |= 1u << q;
            // Dropped only when it was too large for its GPD. Kept, it would stay at the head of
            // the queue and block the packets behind it.
            if (drop && !held_[q].empty())
                held_[q].pop_front();
        }
        Refresh();
        return false;
    };
    uint32_t w0 = 0;
    if (!DmaWord(false, addr, &w0))
        return stopWith(ErrorBit(q), false);
    if (!(w0 & kHwo))
        return stopWith(EmptyBit(q), false); // held until the host arms a GPD
    uint8_t gpd[kGpdSize];
    if (!Dma(false, addr, gpd, sizeof gpd))
        return stopWith(ErrorBit(q), false);
    const uint64_t next = Addr64(gpd, 4);
    const uint64_t data = Addr64(gpd, 12);
    // The upper 16 bits hold the buffer size: 0x08000081 gives 0x800, so a packet of 2048 bytes
    // fits and one of 2049 stops the queue with an error.
    const uint32_t room = w0 >> 16;
    if (data == 0) {
        HostFault(addr, "RX GPD armed with data address 0");
        return stopWith(ErrorBit(q), false);
    }
    bool skip;
    {
        std::lock_guard<std::mutex> g(mu_);
        // A skipped GPD goes back without data, and the packet stays in held_ for the next one.
        skip = faults_.returnUnprocessed > 0;
        if (skip)
            faults_.returnUnprocessed--;
    }
    uint32_t written = 0;
    if (!skip) {
        if (packet.size() > room) // the firmware never splits a packet over GPDs
            return stopWith(ErrorBit(q), true);
        if (!packet.empty() && !Dma(true, data, packet.data(), packet.size()))
            return stopWith(ErrorBit(q), false);
        // Only the reported length is inflated, not the data written: a room of 0x800 reports
        // 0x900. The cap keeps the result within 16 bits.
        written = overrun ? std::min<uint32_t>(room + 0x100, 0xFFFF) : uint32_t(packet.size());
    }
    w0 &= ~static_cast<uint32_t>(kHwo);
    if (!skip && writeback) {
        writeback(q, packet, w0, written);
        // The callback may have set HWO again, which would leave the GPD with the device.
        w0 &= ~static_cast<uint32_t>(kHwo);
    }
    if (!skip) {
        uint8_t tail[4] = {static_cast<uint8_t>(written), static_cast<uint8_t>(written >> 8),
                           static_cast<uint8_t>(written >> 16), static_cast<uint8_t>(written >> 24)};
        // The length is written before ReturnGpd clears HWO, so the host does not see a finished
        // GPD with an old length.
        if (!Dma(true, addr + 20, tail, sizeof tail))
            return stopWith(ErrorBit(q), false);
    }
    if (!ReturnGpd(true, q, addr, w0, [&] {
            Queue& Q = rx_[q];
            if (Q.generation == generation) {
                Q.cur = next;
                Q.staleCur.reset();
            }
            // Removed even if the queue was restarted meanwhile, because the packet is already in
            // host memory and would otherwise be delivered twice.
            if (!skip && !held_[q].empty())
                held_[q].pop_front();
        }))
        return stopWith(ErrorBit(q), false);
    Refresh();
    if (skip)
        return true;
    Tap tap;
    {
        auto lk = Lock();
        delivered_++;
        tap = tap_;
        Notify(lk);
    }
    if (tap)
        tap(true, q, packet);
    return true;
}

// ---- the unit ----

CldmaUnit::CldmaUnit(Modem& modem)
    : sap_(modem, *this, 0, 1, kSapWindowA, kSapWindowB), md_(modem, *this, 1, 2, kMdWindowA, kMdWindowB) {}

bool CldmaUnit::Decodes(uint64_t deviceAddr) const {
    return sap_.Decodes(deviceAddr) || md_.Decodes(deviceAddr) || deviceAddr - kResetBlock < kResetBlockSize;
}

// The caller must have checked Decodes: an address in neither engine's windows is taken as an
// offset into the reset block.
uint32_t CldmaUnit::Read(uint64_t deviceAddr) {
    if (sap_.Decodes(deviceAddr))
        return sap_.Read(deviceAddr);
    if (md_.Decodes(deviceAddr))
        return md_.Read(deviceAddr);
    std::lock_guard<std::mutex> g(mu_);
    auto it = reset_.find(static_cast<uint32_t>(deviceAddr - kResetBlock));
    return it == reset_.end() ? 0 : it->second;
}

void CldmaUnit::Write(uint64_t deviceAddr, uint32_t value) {
    if (sap_.Decodes(deviceAddr)) {
        sap_.Write(deviceAddr, value);
        return;
    }
    if (md_.Decodes(deviceAddr)) {
        md_.Write(deviceAddr, value);
        return;
    }
    Record(CldmaEvent::Kind::RegWrite, 2, deviceAddr, value);
    const uint32_t off = static_cast<uint32_t>(deviceAddr - kResetBlock);
    {
        std::lock_guard<std::mutex> g(mu_);
        reset_[off] = value;
    }
    // The first pair wipes the engine's registers and queues as well as holding it, so the host
    // must program the start addresses again after release. The second pair only holds, leaving
    // that state in place. Neither touches the SAP engine.
    if (off == kResetAssert && (value & kResetBit)) {
        md_.Reset();
        md_.HoldReset(0, true);
    } else if (off == kResetRelease && (value & kResetBit)) {
        md_.HoldReset(0, false);
    } else if (off == kResetAssert2 && (value & kResetBit2)) {
        md_.HoldReset(1, true);
    } else if (off == kResetRelease2 && (value & kResetBit2)) {
        md_.HoldReset(1, false);
    }
}

void CldmaUnit::PowerOnReset() {
    {
        std::lock_guard<std::mutex> g(mu_);
        reset_.clear();
    }
    sap_.PowerOnReset();
    md_.PowerOnReset();
}

void CldmaUnit::Record(CldmaEvent::Kind kind, unsigned hif, uint64_t address, uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    if (!logging_)
        return;
    // The number is taken only while logging is on, so pauses leave no gaps, and ClearLog does not
    // restart it.
    log_.push_back(CldmaEvent{kind, hif, address, value, sequence_++, Now()});
    if (log_.size() > kLogLimit)
        log_.pop_front();
}

// Numbers packets across both engines, separately from the log's own sequence, so it advances even
// with logging off.
uint64_t CldmaUnit::NextSequence() {
    std::lock_guard<std::mutex> g(mu_);
    return packets_++;
}

// The two lists are copied one after the other, not as one snapshot. Sequence numbers are unique,
// so an unstable sort still gives one definite order.
std::vector<CldmaPacket> CldmaUnit::Sent() {
    std::vector<CldmaPacket> all = sap_.Received();
    std::vector<CldmaPacket> md = md_.Received();
    all.insert(all.end(), md.begin(), md.end());
    std::sort(all.begin(), all.end(),
              [](const CldmaPacket& a, const CldmaPacket& b) { return a.sequence < b.sequence; });
    return all;
}

std::vector<CldmaEvent> CldmaUnit::Log() {
    std::lock_guard<std::mutex> g(mu_);
    return std::vector<CldmaEvent>(log_.begin(), log_.end());
}

void CldmaUnit::ClearLog() {
    std::lock_guard<std::mutex> g(mu_);
    log_.clear();
}

void CldmaUnit::SetLogging(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    logging_ = on;
}

} // namespace model::modem
