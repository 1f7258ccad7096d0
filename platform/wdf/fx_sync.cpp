// WDF spin locks (on the kernel's KSPIN_LOCK, raising to DISPATCH_LEVEL) and wait locks (passive mutexes with
// an optional time-out).
#include "wdf/fx_internal.h"

namespace fx {

namespace {

// Spin locks and wait locks are framework objects made through one creation template, and the
// acquire and release calls look the object up from its handle by kind before touching the lock
// inside. A spin lock also carries the IRQL to go back to, which acquire stores and the matching
// release reads.
class SpinLockObject : public Object {
public:
    explicit SpinLockObject(Driver* d) : Object(Kind::SpinLock, d) { KeInitializeSpinLock(&lock); }
    KSPIN_LOCK lock = 0;
    KIRQL oldIrql = 0; // written by the holder
};

class WaitLockObject : public Object {
public:
    explicit WaitLockObject(Driver* d) : Object(Kind::WaitLock, d) {}
    ModelMutex mutex;
};

// The handle is written once attaching to a parent has succeeded, so on failure the caller's
// variable keeps its old value.
template <class T, class H> NTSTATUS CreateLock(PWDF_OBJECT_ATTRIBUTES attrs, H* out, const char* api) {
    if (!CheckIrql(DISPATCH_LEVEL, api))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (out == nullptr)
        return STATUS_INVALID_PARAMETER;
    Driver* d = DriverForCreate(api);
    if (d == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    auto* lock = new T(d);
    NTSTATUS st = AttachDefaultParent(lock, attrs, api);
    if (NT_SUCCESS(st))
        *out = lock->template As<H>();
    return st;
}

} // namespace

} // namespace fx

using namespace fx;

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock) {
    return CreateLock<SpinLockObject>(SpinLockAttributes, SpinLock, "WdfSpinLockCreate");
}

VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLock) {
    auto* lock = LookupAs<SpinLockObject>(SpinLock, Kind::SpinLock, "WdfSpinLockAcquire");
    if (lock == nullptr)
        return;
    // The old IRQL goes through a local and is stored once the lock is held. Written earlier, a
    // waiter at DISPATCH_LEVEL could overwrite the PASSIVE_LEVEL the current holder must return
    // to.
    KIRQL old;
    KeAcquireSpinLock(&lock->lock, &old);
    lock->oldIrql = old;
}

VOID WdfSpinLockRelease(WDFSPINLOCK SpinLock) {
    auto* lock = LookupAs<SpinLockObject>(SpinLock, Kind::SpinLock, "WdfSpinLockRelease");
    // The saved IRQL is read as an argument, before the lock is let go and the next holder can
    // replace it.
    if (lock != nullptr)
        KeReleaseSpinLock(&lock->lock, lock->oldIrql);
}

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock) {
    return CreateLock<WaitLockObject>(LockAttributes, Lock, "WdfWaitLockCreate");
}

NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout) {
    // A null pointer and a pointer to zero differ: null waits without limit, zero tries without
    // waiting and is therefore allowed up to DISPATCH_LEVEL.
    bool tryOnly = Timeout != nullptr && *Timeout == 0;
    if (!CheckIrql(tryOnly ? DISPATCH_LEVEL : PASSIVE_LEVEL,
                   tryOnly ? "WdfWaitLockAcquire" : "WdfWaitLockAcquire with a time-out"))
        return STATUS_TIMEOUT;
    auto* lock = LookupAs<WaitLockObject>(Lock, Kind::WaitLock, "WdfWaitLockAcquire");
    if (lock == nullptr)
        return STATUS_INVALID_HANDLE;
    model::Ticks deadline = Timeout == nullptr ? model::kForever
                            : tryOnly          ? model::Now()
                                               : model::OnClockTick(DeadlineFrom(*Timeout));
    // STATUS_TIMEOUT passes NT_SUCCESS, so a caller giving a time-out must compare with
    // STATUS_SUCCESS to know it holds the lock.
    return lock->mutex.Acquire("WDFWAITLOCK", deadline) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

VOID WdfWaitLockRelease(WDFWAITLOCK Lock) {
    auto* lock = LookupAs<WaitLockObject>(Lock, Kind::WaitLock, "WdfWaitLockRelease");
    if (lock != nullptr)
        lock->mutex.Release("WDFWAITLOCK");
}
