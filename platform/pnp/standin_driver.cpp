#include "pnp/standin_driver.h"

#include <mutex>

#include "ipc_sio.h"
#include "mbb_device.h"
#include "mbb_reset.h"
#include "wdmsec.h"
#include "skbuff.h"
#include "pnp/pnp.h"
#include "wdf/wdf_model.h"

namespace model::pnp::standin {

namespace {

struct Record {
    std::vector<StateEvent> events;
    std::vector<IdleTimeout> idle;
    std::vector<std::string> pnp;
};

Record& Rec() {
    static Record r;
    return r;
}

void Note(const char* what) {
    auto lk = Lock();
    Rec().pnp.push_back(what);
    Notify(lk);
}

std::mutex g_driverMu;
std::vector<std::pair<WDFDRIVER, PDRIVER_OBJECT>> g_drivers;

NTSTATUS ModemState(WDFDEVICE device, IPC_EVT_MODEM_STATE code) {
    // The device state follows the modem's as the MBB device's handler keeps it.
    if (code == IPC_EVT_MODEM_NOT_READY || code == IPC_EVT_MODEM_READY || code == IPC_EVT_MODEM_CRASH)
        InterlockedExchange(&MbbGetDeviceContext(device)->DeviceState, code);
    auto lk = Lock();
    Rec().events.push_back({code, CurrentIrql(), Now()});
    Notify(lk);
    return STATUS_SUCCESS;
}

// A power-down in S0 (no system power action) to D3 is the idle one.
bool IdlePowerDown(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
    return WdfDeviceGetSystemPowerAction(device) == PowerActionNone && target != WdfPowerDeviceD3Final;
}

NTSTATUS PrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated) {
    MBB_DEVICE_CONTEXT* mbb = MbbGetDeviceContext(device);
    mbb->HardwarePrepared = TRUE;
    NTSTATUS st = IpcInit(device);
    if (!NT_SUCCESS(st))
        return st;
    mbb->DeviceState = MBB_DEVICE_STATE_NOT_READY;
    IpcGetContext(device)->EvtModemState = ModemState;
    return IpcEvtPrepareHardware(device, raw, translated);
}

NTSTATUS ReleaseHardware(WDFDEVICE device, WDFCMRESLIST) {
    Note("release hardware");
    IpcEvtReleaseHardware(device);
    IpcCleanup(device);
    // A function-level reset's completion still uses the context until it sets the event.
    MBB_DEVICE_CONTEXT* mbb = MbbGetDeviceContext(device);
    if (ReadBooleanAcquire(&mbb->FldrRunning))
        KeWaitForSingleObject(&mbb->ResetEvent, Executive, KernelMode, FALSE, nullptr);
    return STATUS_SUCCESS;
}

// What device add sets up for the resets and the library: the bus driver's reset interfaces (given back at
// cleanup), the reset event, and MbbCx as initialised.
void QueryResetInterfaces(WDFDEVICE device) {
    MBB_DEVICE_CONTEXT* mbb = MbbGetDeviceContext(device);
    mbb->Device = device;
    mbb->MbbCxInitialized = TRUE;
    KeInitializeEvent(&mbb->ResetEvent, NotificationEvent, FALSE);
    if (!NT_SUCCESS(WdfFdoQueryForInterface(device, &GUID_DEVICE_RESET_INTERFACE_STANDARD,
                                            &mbb->ResetInterface, sizeof mbb->ResetInterface,
                                            DEVICE_RESET_INTERFACE_VERSION, nullptr)))
        mbb->ResetInterface = {};
    if (!NT_SUCCESS(WdfFdoQueryForInterface(device, &GUID_REENUMERATE_SELF_INTERFACE_STANDARD,
                                            &mbb->ReenumerateInterface, sizeof mbb->ReenumerateInterface,
                                            REENUMERATE_SELF_INTERFACE_VERSION, nullptr)))
        mbb->ReenumerateInterface = {};
}

VOID DeviceCleanup(WDFOBJECT object) {
    MBB_DEVICE_CONTEXT* mbb = MbbGetDeviceContext(object);
    for (INTERFACE* itf :
         {static_cast<INTERFACE*>(&mbb->ResetInterface), static_cast<INTERFACE*>(&mbb->ReenumerateInterface)})
        if (itf->InterfaceDereference != nullptr)
            itf->InterfaceDereference(itf->Context);
}

NTSTATUS D0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
    if (previous == WdfPowerDeviceD3 && WdfDeviceGetSystemPowerAction(device) != PowerActionNone)
        IpcEvtResumeNoIrq(device);
    return STATUS_SUCCESS;
}

NTSTATUS D0EntryPostInterrupts(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous) {
    IpcEvtResumeHandler(device, static_cast<ULONG>(previous));
    return STATUS_SUCCESS;
}

VOID SurpriseRemoval(WDFDEVICE) {
    Note("surprise removal");
}

NTSTATUS D0ExitPreInterrupts(WDFDEVICE device, WDF_POWER_DEVICE_STATE target) {
    Note("D0 exit");
    return IpcEvtSuspendHandler(device, static_cast<ULONG>(target),
                                IdlePowerDown(device, target) ? TRUE : FALSE);
}

NTSTATUS D0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    return STATUS_SUCCESS;
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = PrepareHardware;
    pnp.EvtDeviceReleaseHardware = ReleaseHardware;
    pnp.EvtDeviceD0Entry = D0Entry;
    pnp.EvtDeviceD0EntryPostInterruptsEnabled = D0EntryPostInterrupts;
    pnp.EvtDeviceD0ExitPreInterruptsDisabled = D0ExitPreInterrupts;
    pnp.EvtDeviceD0Exit = D0Exit;
    pnp.EvtDeviceSurpriseRemoval = SurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    // The private IOCTLs reset the modem and change its dumps: only the system and administrators open it.
    WdfDeviceInitAssignSDDLString(init, &SDDL_DEVOBJ_SYS_ALL_ADM_ALL);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MBB_DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = DeviceCleanup;
    WDFDEVICE device;
    NTSTATUS st = WdfDeviceCreate(&init, &attributes, &device);
    if (NT_SUCCESS(st)) {
        QueryResetInterfaces(device);
        MbbDeviceQueueInitialize(device);
    }
    return st;
}

} // namespace

WDFDRIVER Load() {
    PDRIVER_OBJECT object = wdf::NewDriverObject();
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    WDFDRIVER driver = nullptr;
    if (!NT_SUCCESS(WdfDriverCreate(object, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver))) {
        wdf::FreeDriverObject(object);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_driverMu);
    g_drivers.emplace_back(driver, object);
    return driver;
}

void Unload(WDFDRIVER driver) {
    PDRIVER_OBJECT object = nullptr;
    {
        std::lock_guard<std::mutex> g(g_driverMu);
        for (auto it = g_drivers.begin(); it != g_drivers.end(); ++it) {
            if (it->first == driver) {
                object = it->second;
                g_drivers.erase(it);
                break;
            }
        }
    }
    wdf::UnloadDriver(driver);
    if (object)
        wdf::FreeDriverObject(object);
}

std::vector<StateEvent> Events() {
    auto lk = Lock();
    return Rec().events;
}

std::vector<std::string> PnpCalls() {
    auto lk = Lock();
    return Rec().pnp;
}

std::vector<IdleTimeout> IdleTimeouts() {
    auto lk = Lock();
    return Rec().idle;
}

bool WaitEvents(size_t count, Ticks deadline) {
    auto lk = Lock();
    return Wait(
        lk, [&] { return Rec().events.size() >= count; }, deadline);
}

void Clear() {
    auto lk = Lock();
    Rec() = {};
}

} // namespace model::pnp::standin

// The MBB client driver's calls the library makes, as the stand-in answers them.
NTSTATUS AssignSettings_S0Idle(WDFDEVICE, ULONG idle_timeout_ms) {
    auto lk = model::Lock();
    model::pnp::standin::Rec().idle.push_back({idle_timeout_ms, model::CurrentIrql()});
    model::Notify(lk);
    return STATUS_SUCCESS;
}

namespace {
model::pnp::standin::TxCompletionSink& TxSink() {
    static model::pnp::standin::TxCompletionSink sink;
    return sink;
}
} // namespace

void model::pnp::standin::SetTxCompletionSink(TxCompletionSink sink) {
    TxSink() = std::move(sink);
}

// The stand-in's two packet upcalls give way to the driver's own where an image links those in.
__attribute__((weak)) VOID WwanTx_IndicateCompletions(sk_buff* first) {
    if (TxSink())
        TxSink()(first);
}

namespace {
model::pnp::standin::RxIndicationSink& RxSink() {
    static model::pnp::standin::RxIndicationSink sink;
    return sink;
}
} // namespace

void model::pnp::standin::SetRxIndicationSink(RxIndicationSink sink) {
    RxSink() = std::move(sink);
}

__attribute__((weak)) VOID WwanRx_IndicatePackets(sk_buff* first, ULONG count) {
    if (RxSink())
        RxSink()(first, count);
    else
        skb_free_chain_to_pool(first);
}

// The stand-in binds no IPC device: removing one only releases it.
VOID IpcFunctionRemove(IPC_ENTRY_DEVICE* device) {
    IpcReleaseDevice(device);
}

NTSTATUS Mbb_EvtWdfDmaEnablerEnable(WDFDMAENABLER) {
    return STATUS_SUCCESS;
}
NTSTATUS Mbb_EvtWdfDmaEnablerDisable(WDFDMAENABLER) {
    return STATUS_SUCCESS;
}
