// The upper driver model on a COM child.
#include "pnp/upper_driver.h"

#include <algorithm>

#include "kernel/kernel_model.h"

namespace model::pnp {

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
        if (!loaded_)
            return;
        loaded_ = false;
    }
    wdf::SetInterfaceEnabled(link_, false);
    wdf::DetachUpper(pdo_);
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
    case wdf::IoType::Cleanup:
        wdf::CompleteIrp(irp, STATUS_SUCCESS, 0);
        return;
    case wdf::IoType::DeviceControl:
        if (irp->code == kIoctlPortData)
            break;
        [[fallthrough]];
    default:
        below_->Dispatch(irp); // the port's own I/O goes to the child device
        return;
    }
    {
        auto lk = Lock();
        if (!block_) {
            delivered_.emplace_back(irp->buffer.begin(), irp->buffer.begin() + static_cast<long>(irp->inLen));
            Notify(lk);
            lk.unlock();
            wdf::CompleteIrp(irp, STATUS_SUCCESS, 0);
            return;
        }
        held_.push_back(irp);
    }
    std::weak_ptr<UpperDriver> self = weak_from_this();
    auto cancel = [self, irp] {
        auto d = self.lock();
        if (d == nullptr)
            return;
        {
            auto lk = Lock();
            auto it = std::find(d->held_.begin(), d->held_.end(), irp);
            if (it == d->held_.end())
                return;
            d->held_.erase(it);
            d->cancelled_++;
            Notify(lk);
        }
        wdf::CompleteIrp(irp, STATUS_CANCELLED, 0);
    };
    if (!wdf::SetCancelRoutine(irp, cancel))
        cancel();
}

void UpperDriver::Block(bool block) {
    std::vector<wdf::IrpRef> release;
    {
        auto lk = Lock();
        block_ = block;
        if (!block)
            release.swap(held_);
        for (const auto& irp : release)
            delivered_.emplace_back(irp->buffer.begin(), irp->buffer.begin() + static_cast<long>(irp->inLen));
        Notify(lk);
    }
    for (const auto& irp : release)
        if (wdf::ClearCancelRoutine(irp))
            wdf::CompleteIrp(irp, STATUS_SUCCESS, 0);
}

std::vector<std::vector<uint8_t>> UpperDriver::Delivered() const {
    auto lk = Lock();
    return delivered_;
}

size_t UpperDriver::DeliveredCount() const {
    auto lk = Lock();
    return delivered_.size();
}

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

} // namespace model::pnp
