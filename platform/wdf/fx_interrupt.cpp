// Interrupt objects: the service routine connected to the interrupt input named by the translated
// descriptor's vector (a model::InterruptId) while the device is in D0, its lock at DIRQL, and its DPC.
#include <map>
#include <memory>
#include <mutex>

#include "kernel/device_model.h"
#include "wdf/fx_internal.h"

namespace fx {

namespace {

// Models interrupt objects that tie a driver's service routine to an interrupt input and run a
// follow-up DPC. An object is made at device add and given a descriptor by
// AssignInterruptResources, or made in prepare hardware with its descriptors already in hand.
// ConnectInterrupts then hooks it up and calls the driver's enable callback; DisconnectInterrupts
// undoes this in reverse order. The service routine, the enable and disable callbacks and the
// synchronize callback run under the interrupt lock at this IRQL, while the DPC runs under the
// device's serialisation lock if automatic serialisation asked for one. Locks built on a driver's
// spin lock sit in a global table counted by user.
constexpr KIRQL kDirql = model::kDeviceLevel;

// The interrupt lock: the interrupt's own, or a driver-supplied spin lock that every interrupt created with
// it shares. It is taken at the highest DIRQL of its users, so each of their ISRs is excluded.
struct InterruptLock {
    ModelMutex mutex;
    KIRQL irql = 0;     // under SharedLocksMu()
    // Counts the interrupts joined to the lock, not its holders. Two interrupts made with one spin
    // lock give 2; the table entry goes when the second leaves.
    unsigned users = 0; // under SharedLocksMu()
    WDFSPINLOCK key = nullptr;
};

std::mutex& SharedLocksMu() {
    static std::mutex mu;
    return mu;
}
std::map<WDFSPINLOCK, std::shared_ptr<InterruptLock>>& SharedLocks() {
    // Allocated once and not freed, so no destructor run at process exit can pull the table from
    // under an interrupt destroyed late.
    static auto* locks = new std::map<WDFSPINLOCK, std::shared_ptr<InterruptLock>>;
    return *locks;
}

// Finds or makes the lock for a spin lock and counts the caller as a user; a null key gives a
// private lock that never enters the table. Each call needs one matching LeaveLock, which the
// interrupt's destructor makes.
std::shared_ptr<InterruptLock> JoinLock(WDFSPINLOCK key, KIRQL dirql) {
    std::lock_guard g(SharedLocksMu());
    std::shared_ptr<InterruptLock> lock;
    if (key != nullptr) {
        auto& slot = SharedLocks()[key];
        if (!slot) {
            slot = std::make_shared<InterruptLock>();
            slot->key = key;
        }
        lock = slot;
    } else {
        lock = std::make_shared<InterruptLock>();
    }
    lock->users++;
    // The level only rises while the lock exists; LeaveLock does not lower it again.
    if (dirql > lock->irql)
        lock->irql = dirql;
    return lock;
}

// Erasing drops the table's share only; the caller's shared_ptr keeps the lock itself alive
// through this call. A later JoinLock with the same key starts a fresh lock.
void LeaveLock(const std::shared_ptr<InterruptLock>& lock) {
    std::lock_guard g(SharedLocksMu());
    if (--lock->users == 0 && lock->key != nullptr)
        SharedLocks().erase(lock->key);
}

KIRQL LockIrql(const InterruptLock& lock) {
    std::lock_guard g(SharedLocksMu());
    return lock.irql;
}

class Interrupt : public Object {
public:
    explicit Interrupt(Driver* d) : Object(Kind::Interrupt, d) {
        // The lambda keeps a bare pointer to this object, so the object must outlive any queued or
        // running DPC; Rundown waits for that. The config, device and dpcLock are read when the
        // DPC runs, which is why they may be filled in after construction.
        dpc.fn = [this] {
            RunCallback(this, dpcLock, "EvtInterruptDpc",
                        [this] { config.EvtInterruptDpc(As<WDFINTERRUPT>(), device->Handle()); });
        };
    }
    ~Interrupt() override {
        if (lock)
            LeaveLock(lock);
    }
    bool FrameworkOwned() const override { return true; }
    bool PassiveDispose() const override { return true; }

    // Stops the interrupt for good: no more service routine calls, a queued DPC cancelled, a
    // running one waited for. Unlike Disconnect, it also sets stopping, after which
    // WdfInterruptQueueDpcForIsr refuses new DPCs.
    void Rundown() override {
        if (connected)
            Disconnect();
        model::CancelDpc(&dpc);
        auto lk = model::Lock();
        stopping = true;
        // Both conditions count: a DPC may have left the queue and still be inside the driver's
        // callback. One queued between the cancel and the setting of stopping is waited for here
        // too.
        model::Wait(lk, [this] { return !dpc.queued && dpc.runningCount == 0; });
    }

    // Raises to the lock's IRQL and takes the interrupt lock; returns the IRQL to go back to.
    KIRQL Lock() {
        KIRQL old = model::CurrentIrql();
        KIRQL at = SyncIrql();
        // Only ever raises: a caller already at or above the lock's level keeps its own. The
        // result must be handed to Unlock, or the thread stays at the raised level.
        if (old < at)
            model::SetCurrentIrql(at);
        lock->mutex.Acquire("interrupt lock");
        return old;
    }
    void Unlock(KIRQL old) {
        // Releases before lowering, the reverse of Lock, so the lock is not held below its IRQL.
        lock->mutex.Release("interrupt lock");
        model::SetCurrentIrql(old);
    }
    KIRQL SyncIrql() const { return LockIrql(*lock); }

    bool Isr() {
        BOOLEAN claimed = FALSE;
        KIRQL old = Lock();
        {
            CallbackScope scope(this);
            claimed = config.EvtInterruptIsr(As<WDFINTERRUPT>(), messageNumber);
            // Checked before Unlock, which sets the saved IRQL outright and would hide a level the
            // service routine left changed.
            CheckIrqlRestored(SyncIrql(), "EvtInterruptIsr");
        }
        Unlock(old);
        return claimed != FALSE;
    }

    // EvtInterruptEnable/Disable run at DIRQL holding the interrupt lock.
    NTSTATUS EnableOrDisable(PFN_WDF_INTERRUPT_ENABLE fn, const char* what) {
        // A missing callback counts as success, so callers can pass the config's pointer
        // unchecked.
        if (fn == nullptr)
            return STATUS_SUCCESS;
        NTSTATUS st;
        KIRQL old = Lock();
        {
            CallbackScope scope(this);
            st = fn(As<WDFINTERRUPT>(), device->As<WDFDEVICE>());
            CheckIrqlRestored(SyncIrql(), what);
        }
        Unlock(old);
        return st;
    }

    void Connect() {
        model::ConnectInterrupt(
            id, [this](model::InterruptId) { return Isr(); }, kDirql);
        connected = true;
    }

    // The disable callback goes first, while the input is still connected, and its status is
    // ignored. Then the input is cut so no further service routine can queue a DPC, and last the
    // DPC is drained. The caller must not hold dpcLock, since the DPC being waited for may need
    // it.
    void Disconnect() {
        EnableOrDisable(config.EvtInterruptDisable, "EvtInterruptDisable");
        model::DisconnectInterrupt(id);
        connected = false;
        // A DPC the last service routine queued still runs before the device leaves D0.
        auto lk = model::Lock();
        model::Wait(lk, [this] { return !dpc.queued && dpc.runningCount == 0; });
    }

    void Assign(const CM_PARTIAL_RESOURCE_DESCRIPTOR& r, const CM_PARTIAL_RESOURCE_DESCRIPTOR& t,
                ULONG message) {
        raw = r;
        translated = t;
        // The translated vector serves directly as the model's interrupt id, so Connect needs no
        // further lookup. Assign must therefore run before Connect.
        id = t.u.Interrupt.Vector;
        messageSignaled = (t.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0;
        // A line-based interrupt always reports message 0, whatever position the caller computed.
        messageNumber = messageSignaled ? message : 0;
        hasResources = true;
    }

    WDF_INTERRUPT_CONFIG config{};
    Device* device = nullptr;
    CM_PARTIAL_RESOURCE_DESCRIPTOR raw{};
    CM_PARTIAL_RESOURCE_DESCRIPTOR translated{};
    bool hasResources = false;
    // Set for interrupts created with their own descriptors: AssignInterruptResources passes over
    // them and DeleteInterruptsFromPrepare removes them.
    bool createdInPrepare = false;
    bool messageSignaled = false;
    ULONG messageNumber = 0;
    model::InterruptId id = 0;
    bool connected = false; // PnP thread only
    std::shared_ptr<InterruptLock> lock;
    // Kept in the object because the release call takes no IRQL argument.
    KIRQL lockOldIrql = 0; // of WdfInterruptAcquireLock, written by the holder
    SyncLock* dpcLock = nullptr;
    model::DeferredCall dpc;
    bool stopping = false; // under the scheduler lock
};

std::vector<Interrupt*> InterruptsOf(Device* dev) {
    std::vector<Interrupt*> out;
    for (Object* o : ChildrenOfKind(dev, Kind::Interrupt))
        out.push_back(static_cast<Interrupt*>(o));
    return out;
}

bool IsInterrupt(const CM_PARTIAL_RESOURCE_DESCRIPTOR& d) {
    return d.Type == CmResourceTypeInterrupt;
}

// The message number of the translated descriptor at `index`: its position among the message interrupts.
ULONG MessageNumberAt(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& list, size_t index) {
    ULONG n = 0;
    for (size_t i = 0; i < index; i++)
        if (IsInterrupt(list[i]) && (list[i].Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0)
            n++;
    return n;
}

// Where the descriptor lies in the translated list: by address when it came from the list, else by content.
size_t IndexInList(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& list,
                   const CM_PARTIAL_RESOURCE_DESCRIPTOR* d) {
    // The address pass comes first because two entries can have the same vector and flags; content
    // alone would pick the earlier one. The list's size means not found.
    for (size_t i = 0; i < list.size(); i++)
        if (&list[i] == d)
            return i;
    for (size_t i = 0; i < list.size(); i++)
        if (IsInterrupt(list[i]) && list[i].u.Interrupt.Vector == d->u.Interrupt.Vector &&
            list[i].Flags == d->Flags)
            return i;
    return list.size();
}

} // namespace

// Deals the granted interrupts to the device-add interrupt objects in creation order. With a
// translated list of memory, interrupt, interrupt and three objects, the first takes index 1, the
// second index 2 and the third gets none.
NTSTATUS AssignInterruptResources(Device* dev) {
    const auto& raw = ResListEntries(dev->rawList);
    const auto& tr = ResListEntries(dev->translatedList);
    size_t next = 0;
    for (Interrupt* in : InterruptsOf(dev)) {
        if (in->createdInPrepare)
            continue;
        // Clears what an earlier assignment left, so an object that gets nothing this time is not
        // connected to an old vector.
        in->hasResources = false;
        while (next < tr.size() && !IsInterrupt(tr[next]))
            next++;
        if (next == tr.size())
            continue; // more interrupt objects than granted interrupts: these stay unconnected
        // The raw and translated lists are matched by index; if the raw list is shorter, the
        // translated entry stands in for the raw one.
        in->Assign(next < raw.size() ? raw[next] : tr[next], tr[next], MessageNumberAt(tr, next));
        next++;
    }
    return STATUS_SUCCESS;
}

// Connects all or nothing: the first enable callback that fails undoes the interrupts already
// connected and its status is returned. Objects without a descriptor are skipped and do not count
// as failures.
NTSTATUS ConnectInterrupts(Device* dev) {
    std::vector<Interrupt*> all = InterruptsOf(dev);
    for (size_t i = 0; i < all.size(); i++) {
        Interrupt* in = all[i];
        if (!in->hasResources)
            continue;
        in->Connect();
        NTSTATUS st = in->EnableOrDisable(in->config.EvtInterruptEnable, "EvtInterruptEnable");
        if (!NT_SUCCESS(st)) {
            // The interrupt whose enable failed is cut directly, without calling its disable
            // callback; the earlier ones go through the full Disconnect, newest first.
            model::DisconnectInterrupt(in->id);
            in->connected = false;
            for (size_t j = i; j-- > 0;)
                if (all[j]->connected)
                    all[j]->Disconnect();
            return st;
        }
    }
    return STATUS_SUCCESS;
}

void DisconnectInterrupts(Device* dev) {
    std::vector<Interrupt*> all = InterruptsOf(dev);
    // Testing before the decrement lets the unsigned index run down to 0 and stop without
    // wrapping; an empty list does nothing.
    for (size_t i = all.size(); i-- > 0;)
        if (all[i]->connected)
            all[i]->Disconnect();
}

void DeleteInterruptsFromPrepare(Device* dev) {
    // InterruptsOf returns its own vector, so deleting a child does not disturb the loop.
    // DeleteNow needs PASSIVE_LEVEL and a caller outside the interrupt's callbacks.
    for (Interrupt* in : InterruptsOf(dev))
        if (in->createdInPrepare)
            DeleteNow(in);
}

} // namespace fx

using namespace fx;

// Checks everything before allocating, so a refused call leaves nothing behind. The new interrupt
// is not connected here; ConnectInterrupts does that for those with a descriptor.
NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration,
                            PWDF_OBJECT_ATTRIBUTES Attributes, WDFINTERRUPT* Interrupt) {
    if (!CheckIrql(PASSIVE_LEVEL, "WdfInterruptCreate"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfInterruptCreate");
    if (dev == nullptr)
        return STATUS_INVALID_HANDLE;
    if (Configuration == nullptr || Interrupt == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (Configuration->Size != sizeof(WDF_INTERRUPT_CONFIG))
        return STATUS_INFO_LENGTH_MISMATCH;
    // The two descriptors come as a pair: comparing the null tests rejects a call that gives just
    // one.
    if (Configuration->EvtInterruptIsr == nullptr ||
        (Configuration->InterruptRaw == nullptr) != (Configuration->InterruptTranslated == nullptr))
        return STATUS_INVALID_PARAMETER;
    // Passive-level interrupts (and their wait locks) are not modelled.
    if (Configuration->PassiveHandling || Configuration->WaitLock != nullptr)
        return STATUS_NOT_SUPPORTED;
    if (Configuration->SpinLock != nullptr &&
        Lookup(Configuration->SpinLock, Kind::SpinLock, "WdfInterruptCreate") == nullptr)
        return STATUS_INVALID_HANDLE;
    NTSTATUS st = ValidateAttributes(Attributes, "WdfInterruptCreate");
    if (!NT_SUCCESS(st))
        return st;
    // The parent may be left out or be the device itself; InterruptsOf finds interrupts among the
    // device's direct children.
    if (Attributes != nullptr && Attributes->ParentObject != nullptr && Attributes->ParentObject != Device)
        return STATUS_INVALID_PARAMETER;
    bool withDescriptors = Configuration->InterruptTranslated != nullptr;
    // Descriptors are given in prepare hardware; without them the interrupt is created at device add.
    if (withDescriptors ? !(InCallbackOf(dev) && dev->resourcesAssigned) : dev->resourcesAssigned)
        return STATUS_INVALID_DEVICE_STATE;
    if (withDescriptors && !IsInterrupt(*Configuration->InterruptTranslated))
        return STATUS_INVALID_PARAMETER;
    SyncLock* lock = Configuration->AutomaticSerialization ? SerializationLockOf(dev) : nullptr;
    if (lock != nullptr && lock->Passive())
        return STATUS_INVALID_DEVICE_REQUEST; // the DPC runs at DISPATCH_LEVEL
    // The fx:: prefix is needed because the parameter named Interrupt hides the class.
    auto* in = new fx::Interrupt(dev->driver);
    in->config = *Configuration;
    // The caller's descriptor pointers are not kept; Assign copies the descriptors themselves.
    in->config.InterruptRaw = in->config.InterruptTranslated = nullptr;
    in->device = dev;
    in->lock = JoinLock(Configuration->SpinLock, kDirql);
    in->dpcLock = lock;
    in->createdInPrepare = withDescriptors;
    if (withDescriptors) {
        const auto& tr = ResListEntries(dev->translatedList);
        size_t index = IndexInList(tr, Configuration->InterruptTranslated);
        // A descriptor that matches nothing in the device's list is still accepted, with message
        // number 0.
        in->Assign(*Configuration->InterruptRaw, *Configuration->InterruptTranslated,
                   index < tr.size() ? MessageNumberAt(tr, index) : 0);
    }
    st = Attach(in, dev, Attributes, "WdfInterruptCreate");
    // On failure Attach has already deleted the object, whose destructor leaves the lock, so it
    // must not be touched and the caller's handle stays unwritten.
    if (NT_SUCCESS(st))
        *Interrupt = in->As<WDFINTERRUPT>();
    return st;
}

BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt) {
    if (!CheckIrql(kDirql, "WdfInterruptQueueDpcForIsr"))
        return FALSE;
    auto* in = LookupAs<fx::Interrupt>(Interrupt, Kind::Interrupt, "WdfInterruptQueueDpcForIsr");
    if (in == nullptr)
        return FALSE;
    if (in->config.EvtInterruptDpc == nullptr) {
        model::Violation("KMDF: WdfInterruptQueueDpcForIsr without EvtInterruptDpc",
                         "the interrupt has no DPC");
        return FALSE;
    }
    model::EnsureProcessorsStarted();
    auto lk = model::Lock();
    // Read under the same scheduler lock Rundown sets it under, and held through the queueing, so
    // no DPC can slip in once stopping is set.
    if (in->stopping)
        return FALSE;
    return model::QueueDpcLocked(lk, &in->dpc) ? TRUE : FALSE;
}

WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt) {
    auto* in = LookupAs<fx::Interrupt>(Interrupt, Kind::Interrupt, "WdfInterruptGetDevice");
    return in != nullptr ? in->device->As<WDFDEVICE>() : nullptr;
}

VOID WdfInterruptGetInfo(WDFINTERRUPT Interrupt, PWDF_INTERRUPT_INFO Info) {
    auto* in = LookupAs<fx::Interrupt>(Interrupt, Kind::Interrupt, "WdfInterruptGetInfo");
    if (in == nullptr || Info == nullptr)
        return;
    if (Info->Size != sizeof(WDF_INTERRUPT_INFO)) {
        model::Violation("KMDF: bad parameter", "WDF_INTERRUPT_INFO of the wrong size");
        return;
    }
    // Resets the whole structure, so an interrupt without a descriptor reports zeros apart from
    // the size. This is why the size the caller passed is checked first.
    WDF_INTERRUPT_INFO_INIT(Info);
    if (!in->hasResources)
        return;
    const CM_PARTIAL_RESOURCE_DESCRIPTOR& t = in->translated;
    Info->MessageSignaled = in->messageSignaled;
    Info->MessageNumber = in->messageNumber;
    Info->Vector = t.u.Interrupt.Vector;
    Info->Irql = kDirql;
    Info->TargetProcessorSet = t.u.Interrupt.Affinity;
    Info->Group = t.u.Interrupt.Group;
    Info->Mode = (t.Flags & CM_RESOURCE_INTERRUPT_LATCHED) != 0 ? Latched : LevelSensitive;
    Info->Polarity = WdfInterruptActiveHigh;
    Info->ShareDisposition = t.ShareDisposition;
}

VOID WdfInterruptAcquireLock(WDFINTERRUPT Interrupt) {
    if (!CheckIrql(kDirql, "WdfInterruptAcquireLock"))
        return;
    auto* in = LookupAs<fx::Interrupt>(Interrupt, Kind::Interrupt, "WdfInterruptAcquireLock");
    if (in == nullptr)
        return;
    KIRQL old = in->Lock();
    // Stored only once the lock is held; writing it earlier could overwrite the level saved by the
    // current holder.
    in->lockOldIrql = old;
}

VOID WdfInterruptReleaseLock(WDFINTERRUPT Interrupt) {
    auto* in = LookupAs<fx::Interrupt>(Interrupt, Kind::Interrupt, "WdfInterruptReleaseLock");
    // The saved level is read as the argument, before Unlock lets the next holder overwrite it.
    if (in != nullptr)
        in->Unlock(in->lockOldIrql);
}

// Runs the callback under the same lock and IRQL as the service routine, so the two exclude each
// other. FALSE can be the callback's own answer or mean that it was not called.
BOOLEAN WdfInterruptSynchronize(WDFINTERRUPT Interrupt, PFN_WDF_INTERRUPT_SYNCHRONIZE Callback,
                                WDFCONTEXT Context) {
    if (!CheckIrql(kDirql, "WdfInterruptSynchronize"))
        return FALSE;
    auto* in = LookupAs<fx::Interrupt>(Interrupt, Kind::Interrupt, "WdfInterruptSynchronize");
    if (in == nullptr || Callback == nullptr)
        return FALSE;
    KIRQL old = in->Lock();
    BOOLEAN r;
    {
        CallbackScope scope(in);
        r = Callback(Interrupt, Context);
        CheckIrqlRestored(in->SyncIrql(), "EvtInterruptSynchronize");
    }
    in->Unlock(old);
    return r;
}
