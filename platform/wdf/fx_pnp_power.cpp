// The device's power policy as device add configures it and the framework applies it: power-policy
// callbacks, power capabilities, S0-idle and Sx-wake settings, a device failed by its driver; and what device
// add configured, as tests read it.
#include "kernel/kernel_model.h"
#include "kernel/vclock.h"
#include "wdf/fx_internal.h"
#include "wdf/fx_io.h"
#include "wdf/wdf_model.h"

using namespace fx;

namespace {

// An init can be changed only until a device was created from it, which a non-null created marks.
// Each refusal is reported here under the caller's api name, so callers just return.
bool InitUsable(PWDFDEVICE_INIT init, const char* api) {
    if (init == nullptr) {
        model::Violation("KMDF: bad parameter", std::string(api) + " with a null device init");
        return false;
    }
    if (init->created != nullptr) {
        model::Violation("KMDF: device init used after WdfDeviceCreate", api);
        return false;
    }
    return true;
}

} // namespace

VOID WdfDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                               PWDF_POWER_POLICY_EVENT_CALLBACKS PowerPolicyEventCallbacks) {
    if (!InitUsable(DeviceInit, "WdfDeviceInitSetPowerPolicyEventCallbacks"))
        return;
    if (PowerPolicyEventCallbacks == nullptr ||
        PowerPolicyEventCallbacks->Size != sizeof(WDF_POWER_POLICY_EVENT_CALLBACKS)) {
        model::Violation("KMDF: bad parameter", "WDF_POWER_POLICY_EVENT_CALLBACKS null or of the wrong size");
        return;
    }
    // Kept by value, so the driver's structure need not outlive the call. A second call replaces
    // the whole set: a callback left null the second time is gone.
    DeviceInit->powerPolicy = *PowerPolicyEventCallbacks;
}

VOID WdfDeviceSetPowerCapabilities(WDFDEVICE Device, PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities) {
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceSetPowerCapabilities");
    if (dev == nullptr || !CheckIrql(PASSIVE_LEVEL, "WdfDeviceSetPowerCapabilities"))
        return;
    if (PowerCapabilities == nullptr || PowerCapabilities->Size != sizeof(WDF_DEVICE_POWER_CAPABILITIES)) {
        model::Violation("KMDF: bad parameter", "WDF_DEVICE_POWER_CAPABILITIES null or of the wrong size");
        return;
    }
    // The flag and the capabilities change under one lock hold, so Power never returns one without
    // the other.
    auto lk = model::Lock();
    dev->power.capsSet = true;
    dev->power.caps = *PowerCapabilities;
}

// Judges the settings, records the attempt with its result and puts the settings in force only on
// success. Calls refused for the handle, the IRQL or the size return earlier and are not recorded.
NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings) {
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceAssignS0IdleSettings");
    if (dev == nullptr)
        return STATUS_INVALID_HANDLE;
    const uint8_t irql = model::CurrentIrql();
    if (!CheckIrql(PASSIVE_LEVEL, "WdfDeviceAssignS0IdleSettings"))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (Settings == nullptr || Settings->Size != sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS))
        return STATUS_INFO_LENGTH_MISMATCH;
    NTSTATUS st = STATUS_SUCCESS;
    auto lk = model::Lock();
    // For example, IdleCanWakeFromS0 on a device with canWakeFromS0 false ends with
    // STATUS_POWER_STATE_INVALID, while IdleCannotWakeFromS0 passes both tests on either kind of
    // device.
    if (Settings->IdleCaps == IdleCanWakeFromS0 && !dev->config.canWakeFromS0)
        st = STATUS_POWER_STATE_INVALID; // the bus reports no wake signal while the system is working
    else if (Settings->IdleCaps == IdleCapsInvalid || Settings->IdleCaps == IdleUsbSelectiveSuspend)
        st = STATUS_INVALID_PARAMETER;
    // The three lists grow together under one lock hold, so index i names the same attempt in
    // each; Power relies on this when it joins them.
    dev->power.idleAssignments.push_back(*Settings);
    dev->power.idleIrqls.push_back(irql);
    dev->power.idleResults.push_back(st);
    // A rejected attempt leaves the earlier policy in force and its idle time-out running.
    if (NT_SUCCESS(st)) {
        dev->power.idleSet = true;
        dev->power.idle = *Settings;
        dev->power.idleSince = model::Now(); // a changed policy starts the idle time-out again
    }
    return st;
}

NTSTATUS WdfDeviceAssignSxWakeSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings) {
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceAssignSxWakeSettings");
    if (dev == nullptr)
        return STATUS_INVALID_HANDLE;
    if (!CheckIrql(PASSIVE_LEVEL, "WdfDeviceAssignSxWakeSettings"))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (Settings == nullptr || Settings->Size != sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS))
        return STATUS_INFO_LENGTH_MISMATCH;
    auto lk = model::Lock();
    dev->power.wakeSet = true;
    dev->power.wake = *Settings;
    return STATUS_SUCCESS;
}

// ---- The model's side ----

namespace model::wdf {

namespace {

fx::Device* Dev(WDFDEVICE device, const char* api) {
    return LookupAs<fx::Device>(device, Kind::Device, api);
}

template <class F> void PowerPolicyCallback(fx::Device* dev, const char* what, F&& fn) {
    RunCallback(dev, nullptr, what, std::forward<F>(fn));
}

} // namespace

void SetInitDriverKey(PWDFDEVICE_INIT init, const std::u16string& key) {
    init->config.driverKey = key;
}

void SetInitCanWakeFromS0(PWDFDEVICE_INIT init, bool canWake) {
    init->config.canWakeFromS0 = canWake;
}

void NoteDeviceFailed(WDFDEVICE device, WDF_DEVICE_FAILED_ACTION action) {
    fx::Device* dev = Dev(device, "NoteDeviceFailed");
    if (dev == nullptr)
        return;
    auto lk = Lock();
    dev->power.failed.push_back(action);
}

// Arms wake from Sx or from S0, as the settings ask. STATUS_SUCCESS also comes back when there is
// nothing to arm, so the armed flags, not the result, tell whether DisarmWake has work.
NTSTATUS ArmWake(WDFDEVICE device, bool fromSx) {
    fx::Device* dev = Dev(device, "ArmWake");
    if (dev == nullptr || !CheckIrql(PASSIVE_LEVEL, "ArmWake"))
        return STATUS_INVALID_DEVICE_STATE;
    bool arm;
    {
        auto lk = Lock();
        // Sx wake is on unless Enabled is WdfFalse, so WdfUseDefault arms too. S0 wake goes by the
        // IdleCaps of the accepted idle settings; their Enabled field is not looked at here.
        arm = fromSx ? dev->power.wakeSet && dev->power.wake.Enabled != WdfFalse
                     : dev->power.idleSet && dev->power.idle.IdleCaps == IdleCanWakeFromS0;
    }
    if (!arm)
        return STATUS_SUCCESS;
    NTSTATUS st = STATUS_SUCCESS;
    auto cb = fromSx ? dev->powerPolicy.EvtDeviceArmWakeFromSx : dev->powerPolicy.EvtDeviceArmWakeFromS0;
    // The driver is called with the lock released, as its callback may call framework functions
    // that take it. Without a callback st stays STATUS_SUCCESS and the wake counts as armed.
    if (cb != nullptr)
        PowerPolicyCallback(dev, fromSx ? "EvtDeviceArmWakeFromSx" : "EvtDeviceArmWakeFromS0",
                            [&] { st = cb(device); });
    // A failed arm callback leaves the flag false, so DisarmWake later skips both the disarm and
    // the triggered callback for it.
    auto lk = Lock();
    (fromSx ? dev->power.armedSx : dev->power.armedS0) = NT_SUCCESS(st);
    return st;
}

void DisarmWake(WDFDEVICE device, bool triggered) {
    fx::Device* dev = Dev(device, "DisarmWake");
    if (dev == nullptr || !CheckIrql(PASSIVE_LEVEL, "DisarmWake"))
        return;
    bool s0, sx;
    {
        auto lk = Lock();
        // Reading and clearing share one lock hold, so a second call finds nothing armed. With
        // armedS0 true, armedSx false and triggered set, the driver gets
        // EvtDeviceDisarmWakeFromS0, then EvtDeviceWakeFromS0Triggered, and nothing for Sx.
        s0 = dev->power.armedS0;
        sx = dev->power.armedSx;
        dev->power.armedS0 = dev->power.armedSx = false;
    }
    const WDF_POWER_POLICY_EVENT_CALLBACKS& pp = dev->powerPolicy;
    if (s0 && pp.EvtDeviceDisarmWakeFromS0 != nullptr)
        PowerPolicyCallback(dev, "EvtDeviceDisarmWakeFromS0", [&] { pp.EvtDeviceDisarmWakeFromS0(device); });
    if (s0 && triggered && pp.EvtDeviceWakeFromS0Triggered != nullptr)
        PowerPolicyCallback(dev, "EvtDeviceWakeFromS0Triggered",
                            [&] { pp.EvtDeviceWakeFromS0Triggered(device); });
    if (sx && pp.EvtDeviceDisarmWakeFromSx != nullptr)
        PowerPolicyCallback(dev, "EvtDeviceDisarmWakeFromSx", [&] { pp.EvtDeviceDisarmWakeFromSx(device); });
    if (sx && triggered && pp.EvtDeviceWakeFromSxTriggered != nullptr)
        PowerPolicyCallback(dev, "EvtDeviceWakeFromSxTriggered",
                            [&] { pp.EvtDeviceWakeFromSxTriggered(device); });
}

bool IdleDue(WDFDEVICE device) {
    fx::Device* dev = Dev(device, "IdleDue");
    // The queues are asked before the lock is taken, as PowerManagedIoPending takes it itself for
    // each queue. A request still queued or held by the driver keeps the device from being due,
    // however old idleSince is.
    if (dev == nullptr || fx::PowerManagedIoPending(dev))
        return false;
    auto lk = Lock();
    if (!dev->inD0 || !dev->power.idleSet || dev->power.idle.Enabled == WdfFalse)
        return false;
    // A hint (SystemManagedIdleTimeoutWithHint) leaves the time-out to the power framework, which never
    // powers an idle device down sooner than the hint: the model takes the hint as that least time.
    const Ticks timeout = static_cast<Ticks>(dev->power.idle.IdleTimeout) * kTicksPerMs;
    // With an IdleTimeout of 5000 the device is due from 5000 * kTicksPerMs ticks after idleSince,
    // that exact moment included. Activity on power-managed queues and newly accepted idle
    // settings move idleSince forward.
    return model::Now() - dev->power.idleSince >= timeout;
}

PowerRecord Power(WDFDEVICE device) {
    PowerRecord out;
    fx::Device* dev = Dev(device, "Power");
    if (dev == nullptr)
        return out;
    // Gathered before the lock is taken below, so the interfaces may date from slightly earlier
    // than the rest, which is copied in one hold.
    for (const InterfaceInfo& i : Interfaces())
        if (i.device == device)
            out.interfaces.emplace_back(i.interfaceClass, i.reference);
    auto lk = Lock();
    out.capsSet = dev->power.capsSet;
    out.caps = dev->power.caps;
    for (size_t i = 0; i < dev->power.idleAssignments.size(); i++)
        out.idle.push_back(
            {dev->power.idleAssignments[i], dev->power.idleIrqls[i], dev->power.idleResults[i]});
    out.wakeSet = dev->power.wakeSet;
    out.wake = dev->power.wake;
    out.failed = dev->power.failed;
    out.powerPolicy = dev->powerPolicy;
    out.childListSet = dev->config.childListSet;
    out.childList = dev->config.childList;
    out.fileObjectSet = dev->config.fileObjectSet;
    out.fileObject = dev->config.fileObject;
    out.fileExecutionLevel = dev->config.fileExecutionLevel;
    out.fileSyncScope = dev->config.fileSyncScope;
    return out;
}

} // namespace model::wdf
