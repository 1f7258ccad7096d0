// The upper driver model on a COM child.
#include "pnp/upper_driver.h"

#include <algorithm>

#include "kernel/kernel_model.h"

namespace model::pnp {

// The object has to live in a shared_ptr, because HoldCancelably takes a weak reference to it. The
// device below is looked up before this driver is attached above it, so that passed-down I/O has a
// target from the first request on.
std::shared_ptr<UpperDriver> UpperDriver::Load(WDFDEVICE pdo, const GUID& interfaceClass) {
    auto d = std::make_shared<UpperDriver>();
    d->pdo_ = pdo;
    d->below_ = wdf::FrameworkDevice(pdo);
    wdf::AttachUpper(pdo, d);
    d->link_ = wdf::RegisterInterface(pdo, interfaceClass, u"");
    auto lk = Lock();
    d->loaded_ = true;
    return d;
}

void UpperDriver::Unload() {
    {
        auto lk = Lock();
        // The flag is tested and cleared under one lock, so a second Unload, or two at once, does
        // the teardown only once.
        if (!loaded_)
            return;
        loaded_ = false;
    }
    wdf::SetInterfaceEnabled(link_, false);
    wdf::DetachUpper(pdo_);
    // Its device goes: reads still waiting end.
    EndReads([](const wdf::Irp&) { return true; }, STATUS_NO_SUCH_DEVICE);
}

void UpperDriver::Dispatch(const wdf::IrpRef& irp) {
    switch (irp->type) {
    case wdf::IoType::Create:
    case wdf::IoType::Close: {
        {
            auto lk = Lock();
            if (irp->type == wdf::IoType::Create)
                files_++;
            else if (files_ > 0)
                files_--;
            Notify(lk);
        }
        wdf::CompleteIrp(irp, STATUS_SUCCESS, 0);
        return;
    }
    // Only the reads of the file being cleaned up end here; those of other open files keep waiting
    // for data.
    case wdf::IoType::Cleanup: {
        const uint64_t file = irp->file;
        EndReads([file](const wdf::Irp& read) { return read.file == file; }, STATUS_CANCELLED);
        wdf::CompleteIrp(irp, STATUS_SUCCESS, 0);
        return;
    }
    case wdf::IoType::Read:
        Read(irp);
        return;
    case wdf::IoType::DeviceControl:
        // A delivery from the bus driver leaves the switch and is handled below it; other control
        // codes fall through to the child device.
        if (irp->code == kIoctlPortData)
            break;
        [[fallthrough]];
    default:
        below_->Dispatch(irp); // the port's own I/O goes to the child device
        return;
    }
    {
        auto lk = Lock();
        // The bytes are taken over under the lock, but both the delivery and the reads it feeds
        // complete after unlocking, since completing a request can run other code.
        if (!block_) {
            std::vector<std::pair<wdf::IrpRef, size_t>> served;
            TakeLocked(irp, &served);
            Notify(lk);
            lk.unlock();
            wdf::CompleteIrp(irp, STATUS_SUCCESS, 0);
            CompleteReads(served);
            return;
        }
        held_.push_back(irp);
    }
    // The request is already in the list at this point: the cancel routine completes only what it
    // still finds there.
    HoldCancelably(irp, &UpperDriver::held_);
}

// Blocking affects only deliveries that arrive from now on. Unblocking takes the held ones in
// order of arrival, so readers see the bytes in the order they were sent.
void UpperDriver::Block(bool block) {
    std::vector<wdf::IrpRef> release;
    std::vector<std::pair<wdf::IrpRef, size_t>> served;
    {
        auto lk = Lock();
        block_ = block;
        if (!block)
            release.swap(held_);
        for (const auto& irp : release)
            TakeLocked(irp, &served);
        Notify(lk);
    }
    // Taken out of the list under the lock, so a cancel routine that runs now finds nothing: these are ours.
    for (const auto& irp : release) {
        wdf::ClearCancelRoutine(irp);
        wdf::CompleteIrp(irp, STATUS_SUCCESS, 0);
    }
    CompleteReads(served);
}

// Reads see a byte stream, while delivered_ keeps each delivery whole. Waiting reads are served
// oldest first, and a read ends with whatever is there, even if it asked for more. For example, a
// delivery of 10 bytes with two reads of 4 waiting gives each 4 and leaves 2 in unread_ for the
// next read.
void UpperDriver::TakeLocked(const wdf::IrpRef& delivery,
                             std::vector<std::pair<wdf::IrpRef, size_t>>* served) {
    const auto begin = delivery->buffer.begin();
    delivered_.emplace_back(begin, begin + static_cast<long>(delivery->inLen));
    unread_.insert(unread_.end(), begin, begin + static_cast<long>(delivery->inLen));
    while (!readers_.empty() && !unread_.empty()) {
        wdf::IrpRef read = readers_.front();
        readers_.erase(readers_.begin());
        served->emplace_back(read, CopyUnreadLocked(read));
    }
}

void UpperDriver::ForgetDelivered() {
    auto lk = Lock();
    delivered_.clear();
}

// These reads have already left readers_, so a cancel routine running at the same moment finds
// nothing and each read completes once.
void UpperDriver::CompleteReads(const std::vector<std::pair<wdf::IrpRef, size_t>>& served) {
    for (const auto& [read, n] : served) {
        wdf::ClearCancelRoutine(read);
        wdf::CompleteIrp(read, STATUS_SUCCESS, n);
    }
}

void UpperDriver::Read(const wdf::IrpRef& irp) {
    {
        auto lk = Lock();
        // A zero-length read completes at once with 0 bytes, even when no data is there. Since
        // other reads queue only when unread_ is empty, a new read cannot overtake a waiting one.
        if (!unread_.empty() || irp->outLen == 0) {
            const size_t n = CopyUnreadLocked(irp);
            lk.unlock();
            wdf::CompleteIrp(irp, STATUS_SUCCESS, n);
            return;
        }
        readers_.push_back(irp);
    }
    HoldCancelably(irp, &UpperDriver::readers_);
}

size_t UpperDriver::CopyUnreadLocked(const wdf::IrpRef& read) {
    const size_t n = std::min(read->outLen, unread_.size());
    std::copy(unread_.begin(), unread_.begin() + static_cast<long>(n), read->buffer.begin());
    unread_.erase(unread_.begin(), unread_.begin() + static_cast<long>(n));
    return n;
}

// Whoever removes the request from `list` under the lock is the one to complete it; this settles
// the race between cancellation and normal completion. The weak reference keeps a pending cancel
// routine from holding the driver alive.
void UpperDriver::HoldCancelably(const wdf::IrpRef& irp, std::vector<wdf::IrpRef> UpperDriver::*list) {
    std::weak_ptr<UpperDriver> self = weak_from_this();
    auto cancel = [self, irp, list] {
        auto d = self.lock();
        if (d == nullptr)
            return;
        {
            auto lk = Lock();
            std::vector<wdf::IrpRef>& held = (*d).*list;
            auto it = std::find(held.begin(), held.end(), irp);
            if (it == held.end())
                return;
            held.erase(it);
            // Only deliveries the sender gave up on are counted, not cancelled reads.
            if (list == &UpperDriver::held_)
                d->cancelled_++;
            Notify(lk);
        }
        wdf::CompleteIrp(irp, STATUS_CANCELLED, 0);
    };
    // When the routine could not be set, it runs here directly, so the request does not stay in
    // the list with nobody to cancel it.
    if (!wdf::SetCancelRoutine(irp, cancel))
        cancel();
}

// `which` is called with the scheduler lock held, so it should only look at the request. Matches
// are collected first and completed after unlocking.
void UpperDriver::EndReads(const std::function<bool(const wdf::Irp&)>& which, NTSTATUS status) {
    std::vector<wdf::IrpRef> ended;
    {
        auto lk = Lock();
        for (auto it = readers_.begin(); it != readers_.end();)
            if (which(**it)) {
                ended.push_back(*it);
                it = readers_.erase(it);
            } else {
                ++it;
            }
    }
    // Taken out under the lock, so a cancel routine that runs now finds nothing: these are ours.
    for (const auto& read : ended) {
        wdf::ClearCancelRoutine(read);
        wdf::CompleteIrp(read, status, 0);
    }
}

std::vector<std::vector<uint8_t>> UpperDriver::Delivered() const {
    auto lk = Lock();
    return delivered_;
}

size_t UpperDriver::DeliveredCount() const {
    auto lk = Lock();
    return delivered_.size();
}

// Counts the deliveries still kept, so after ForgetDelivered the count starts from zero again.
bool UpperDriver::WaitDelivered(size_t n, Ticks timeout) const {
    auto lk = Lock();
    return Wait(
        lk, [&] { return delivered_.size() >= n; }, Now() + timeout, "deliveries to the upper driver", this);
}

size_t UpperDriver::Cancelled() const {
    auto lk = Lock();
    return cancelled_;
}

size_t UpperDriver::OpenFiles() const {
    auto lk = Lock();
    return files_;
}

// The registered callback captures this object, so the destructor has to take it back before the
// members go.
UpperDrivers::UpperDrivers(const GUID& interfaceClass) : interfaceClass_(interfaceClass) {
    wdf::SetFunctionDriver([this](WDFDEVICE pdo, bool arriving) { Loader(pdo, arriving); });
}

UpperDrivers::~UpperDrivers() {
    wdf::SetFunctionDriver(nullptr);
}

void UpperDrivers::Loader(WDFDEVICE pdo, bool arriving) {
    if (arriving) {
        auto upper = UpperDriver::Load(pdo, interfaceClass_);
        std::lock_guard<std::mutex> g(mu_);
        loaded_.push_back(std::move(upper));
        return;
    }
    // The driver is taken off the list under mu_ but unloaded outside it, so Find is not blocked
    // while reads are being completed. A caller still holding the pointer from Find keeps the
    // object, though it is detached.
    std::shared_ptr<UpperDriver> going;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it =
            std::find_if(loaded_.begin(), loaded_.end(), [pdo](const auto& u) { return u->Pdo() == pdo; });
        if (it == loaded_.end())
            return;
        going = *it;
        loaded_.erase(it);
    }
    going->Unload();
}

// A child can be listed before its upper driver is loaded, so a match on the text alone does not
// end the search. The deadline is tested after each look, so even a zero time-out looks once; 25
// ms gives looks at about 0, 10, 20 and 30 ms.
std::shared_ptr<UpperDriver> UpperDrivers::Find(WDFDEVICE parent, const std::u16string& description,
                                                Ticks timeout) {
    const Ticks until = Now() + timeout;
    for (;;) {
        for (const auto& child : wdf::Children(parent)) {
            bool named = false;
            for (const auto& text : child.texts)
                named = named || text.description == description;
            if (!named)
                continue;
            std::lock_guard<std::mutex> g(mu_);
            for (const auto& u : loaded_)
                if (u->Pdo() == child.pdo)
                    return u;
        }
        if (Now() >= until)
            return nullptr;
        SleepFor(10 * kTicksPerMs);
    }
}

} // namespace model::pnp
