// The lower vendor driver model.
#include "ihv/lower_driver.h"

#include <algorithm>
#include <cstring>

#include "kernel/kernel_model.h"
#include "ntddk.h"

namespace model::ihv {

// Models a driver that records each request sent to it and decides when and how that request ends.
// Dispatch logs a request under the scheduler lock, then answers it, parks it in held_ or reads_,
// or serves it from a queued packet. A parked request ends through QueuePacket, ReleaseHeld or
// Cancel; whichever takes it out of its queue under the lock fills in its log entry. Completions
// and tap calls happen after the lock is released.
std::vector<uint8_t> Packet(uint32_t route, uint32_t target, const std::vector<uint8_t>& message) {
    std::vector<uint8_t> p(16 + message.size() + 8, 0);
    auto put = [&](size_t at, uint32_t v) {
        // Lowest byte first whatever the host's byte order: 0x0102 is stored as 02 01 00 00.
        for (int i = 0; i < 4; i++)
            p[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, route);
    put(4, target);
    put(8, static_cast<uint32_t>(message.size()));
    if (!message.empty())
        memcpy(p.data() + 16, message.data(), message.size());
    return p;
}

namespace {

NTSTATUS DefaultAnswer(ULONG code) {
    switch (code) {
    case kIoctlModemMessage:
    case kIoctlHostCommand:
    case kIoctlD0Entry:
    case kIoctlD0Exit:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

} // namespace

void LowerDriver::ServeReads(std::vector<Completion>& done) {
    // Runs after every push to either queue, so on return at least one of them is empty, and reads
    // and packets pair up in arrival order.
    while (!reads_.empty() && !packets_.empty()) {
        Pending p = reads_.front();
        reads_.pop_front();
        auto [status, bytes] = std::move(packets_.front());
        packets_.pop_front();
        // The packet is written into the caller's output buffer, as far as it fits.
        size_t n = std::min(bytes.size(), p.irp->outLen);
        if (n != 0)
            memcpy(p.irp->buffer.data(), bytes.data(), n);
        log_[p.entry].status = status;
        // The top two bits of a status are its severity, and 3 means error: 0xC0000450 reports 0
        // bytes, while 0x40100001 has severity 1 and reports n.
        done.push_back({p.irp, status, (static_cast<ULONG>(status) >> 30) == 3 ? 0 : n, true});
    }
}

void LowerDriver::Cancel(const wdf::IrpRef& irp) {
    bool found = false;
    {
        auto lk = Lock();
        auto drop = [&](std::deque<Pending>& q) {
            for (auto it = q.begin(); it != q.end(); ++it)
                if (it->irp == irp) {
                    log_[it->entry].status = STATUS_CANCELLED;
                    q.erase(it);
                    found = true;
                    return;
                }
        };
        drop(reads_);
        for (auto& [code, q] : held_)
            drop(q);
        Notify(lk);
    }
    // Completes only what was found in a queue. A request already taken by ServeReads or
    // ReleaseHeld is not found here, so it is not completed twice.
    if (found)
        wdf::CompleteIrp(irp, STATUS_CANCELLED, 0);
}

void LowerDriver::SetTap(Tap tap) {
    auto lk = Lock();
    tap_ = std::move(tap);
}

void LowerDriver::Complete(const std::vector<Completion>& done) {
    Tap tap;
    {
        auto lk = Lock();
        tap = tap_;
    }
    for (const auto& c : done) {
        if (tap && c.read)
            tap(false, kIoctlReadPacket, c.status,
                std::vector<uint8_t>(c.irp->buffer.begin(),
                                     c.irp->buffer.begin() + static_cast<long>(c.information)));
        wdf::CompleteIrp(c.irp, c.status, c.information);
    }
}

void LowerDriver::Dispatch(const wdf::IrpRef& irp) {
    std::vector<Completion> done;
    Tap tap;
    {
        auto lk = Lock();
        tap = tap_;
        Entry e;
        e.at = Now();
        e.type = irp->type;
        e.code = irp->code;
        e.input.assign(irp->buffer.begin(), irp->buffer.begin() + static_cast<long>(irp->inLen));
        e.outLen = irp->outLen;
        e.irql = CurrentIrql();
        // Queues keep this index, not a pointer, because log_ may reallocate as it grows.
        size_t idx = log_.size();
        log_.push_back(std::move(e));
        Notify(lk);
        if (irp->type != wdf::IoType::DeviceControl && irp->type != wdf::IoType::InternalDeviceControl) {
            log_[idx].status = irp->type == wdf::IoType::Read || irp->type == wdf::IoType::Write
                                   ? STATUS_INVALID_DEVICE_REQUEST
                                   : STATUS_SUCCESS;
            done.push_back({irp, log_[idx].status, 0});
        } else if (irp->code == kIoctlReadPacket && !NT_SUCCESS(failReads_)) {
            log_[idx].status = failReads_;
            done.push_back({irp, failReads_, 0});
        } else if (hold_[irp->code] || irp->code == kIoctlReadPacket) {
            // A held read goes to held_, where ServeReads does not look, so it consumes no packet.
            // FailReads is tested earlier and wins over a hold.
            auto& q = irp->code == kIoctlReadPacket && !hold_[irp->code] ? reads_ : held_[irp->code];
            q.push_back({irp, idx});
            ServeReads(done);
            Notify(lk); // waiters for pending reads
        } else {
            NTSTATUS st = DefaultAnswer(irp->code);
            auto it = answers_.find(irp->code);
            if (it != answers_.end()) {
                st = it->second.status;
                // With times 2 the first answer leaves 1, the second reaches 0 and erases the
                // entry, and the third request gets the default. A count of -1 or 0 is not
                // decremented and has no limit.
                if (it->second.times > 0 && --it->second.times == 0)
                    answers_.erase(it);
            }
            log_[idx].status = st;
            done.push_back({irp, st, 0});
        }
    }
    // A read served in this call was last in reads_, so its completion is the last in done; any
    // other outcome means the request is still parked.
    bool pending = done.empty() || done.back().irp != irp;
    if (tap && (irp->type == wdf::IoType::DeviceControl || irp->type == wdf::IoType::InternalDeviceControl))
        tap(true, irp->code, STATUS_PENDING,
            std::vector<uint8_t>(irp->buffer.begin(), irp->buffer.begin() + static_cast<long>(irp->inLen)));
    Complete(done);
    // A packet queued meanwhile may have completed the read already: the routine then stays on a finished
    // request, so it must not keep that request alive.
    std::weak_ptr<wdf::Irp> weak = irp;
    if (pending && !wdf::SetCancelRoutine(irp, [this, weak] {
            if (auto i = weak.lock())
                Cancel(i);
        }))
        Cancel(irp);
}

std::vector<Entry> LowerDriver::Log() const {
    auto lk = Lock();
    return log_;
}

void LowerDriver::ForgetAnswered() {
    auto lk = Lock();
    // Maps old log positions to new ones. If only entries 1 and 3 of four are pending, moved[1] is
    // 0 and moved[3] is 1, and the queued requests are renumbered to match.
    std::vector<size_t> moved(log_.size(), 0);
    std::vector<Entry> kept;
    for (size_t i = 0; i < log_.size(); i++) {
        if (log_[i].status != STATUS_PENDING)
            continue;
        moved[i] = kept.size();
        kept.push_back(std::move(log_[i]));
    }
    log_ = std::move(kept);
    for (Pending& p : reads_)
        p.entry = moved[p.entry];
    for (auto& [code, q] : held_)
        for (Pending& p : q)
            p.entry = moved[p.entry];
}

std::vector<ULONG> LowerDriver::Codes() const {
    std::vector<ULONG> out;
    auto lk = Lock();
    for (const Entry& e : log_)
        out.push_back(e.code);
    return out;
}

// Counts what is still in the log, so requests dropped by ForgetAnswered no longer count, here or
// in WaitCount.
size_t LowerDriver::Count(ULONG code) const {
    auto lk = Lock();
    return static_cast<size_t>(
        std::count_if(log_.begin(), log_.end(), [code](const Entry& e) { return e.code == code; }));
}

bool LowerDriver::WaitCount(ULONG code, size_t n, Ticks timeout) const {
    auto lk = Lock();
    return Wait(
        lk,
        [&] {
            return static_cast<size_t>(std::count_if(log_.begin(), log_.end(),
                                                     [code](const Entry& e) { return e.code == code; })) >= n;
        },
        Now() + timeout, "the lower driver to get its requests", this);
}

void LowerDriver::SetAnswer(ULONG code, NTSTATUS status, int times) {
    auto lk = Lock();
    answers_[code] = {status, times};
}

void LowerDriver::Hold(ULONG code, bool hold) {
    auto lk = Lock();
    // Affects later arrivals only; clearing the hold leaves parked requests waiting for
    // ReleaseHeld or a cancel.
    hold_[code] = hold;
}

void LowerDriver::ReleaseHeld(ULONG code, NTSTATUS status) {
    std::deque<Pending> go;
    {
        auto lk = Lock();
        go.swap(held_[code]);
        for (Pending& p : go)
            log_[p.entry].status = status;
    }
    for (Pending& p : go)
        if (wdf::ClearCancelRoutine(p.irp) || !p.irp->cancelled)
            wdf::CompleteIrp(p.irp, status, 0);
}

size_t LowerDriver::Held(ULONG code) const {
    auto lk = Lock();
    auto it = held_.find(code);
    return it != held_.end() ? it->second.size() : 0;
}

void LowerDriver::QueuePacket(NTSTATUS status, std::vector<uint8_t> bytes) {
    std::vector<Completion> done;
    {
        auto lk = Lock();
        packets_.push_back({status, std::move(bytes)});
        ServeReads(done);
        Notify(lk);
    }
    // The result can be ignored: these reads have left reads_, so Cancel no longer finds them and
    // completing them falls to this call.
    for (auto& c : done)
        wdf::ClearCancelRoutine(c.irp);
    Complete(done);
}

void LowerDriver::FailReads(NTSTATUS status) {
    auto lk = Lock();
    // Checked when a read arrives, so reads already waiting stay pending and can still receive a
    // packet.
    failReads_ = status;
}

size_t LowerDriver::PendingReads() const {
    auto lk = Lock();
    return reads_.size();
}

bool LowerDriver::WaitPendingReads(size_t n, Ticks timeout) const {
    auto lk = Lock();
    return Wait(
        lk, [&] { return reads_.size() >= n; }, Now() + timeout, "packet reads to reach the lower driver",
        this);
}

} // namespace model::ihv
