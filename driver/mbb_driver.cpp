// Driver entry and the MBB device: the KMDF driver object, device add with its framework configuration, the
// device's file-object callbacks and the cleanup of its context.
#include "mbb_driver.h"

namespace {

constexpr GUID kReenumerateSelfInterface = GUID_REENUMERATE_SELF_INTERFACE_STANDARD;
constexpr ULONG kSleepAfterResetMs = 700;

// Set once the framework driver object exists and cleared at unload; outside that span
// Mbb_DriverContext returns null.
WDFDRIVER g_driver;
// Kept for WPP_CLEANUP at unload, whose callback is handed the framework's driver handle and not
// the WDM object.
PDRIVER_OBJECT g_driverObject;

} // namespace

// Blocks the calling thread, so it must not be called at DISPATCH_LEVEL or with a spin lock held.
VOID Mbb_SleepMs(ULONG ms) {
    LARGE_INTEGER interval;
    // A negative interval is relative to now and counts units of 100 ns: 700 ms becomes -7000000.
    interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Gives back one count taken in Mbb_EvtDeviceAdd. Without a driver context, or with the count
// already at zero, it does nothing.
VOID Mbb_UncountDevice() {
    DRIVER_CONTEXT_MBB* drv = Mbb_DriverContext();
    if (drv != nullptr && ReadAcquire(&drv->device_count) > 0)
        InterlockedDecrement(&drv->device_count);
}

DRIVER_CONTEXT_MBB* Mbb_DriverContext() {
    return g_driver != nullptr ? MbbGetDriverContext(g_driver) : nullptr;
}

// Tracing starts first because the later steps trace. The library and the reset code are
// initialised before the driver object is created, so they are ready before a device can be added.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WPP_INIT_TRACING(DriverObject, RegistryPath);
    IpcDriverInit();
    Mbb_ResetInit();
    RTL_OSVERSIONINFOEXW os = {};
    // RtlGetVersion reads the size field to learn which form of the structure it was given, so it
    // is set before the call. The version is only traced: a failure shows as its status and does
    // not stop the load.
    os.dwOSVersionInfoSize = sizeof os;
    const NTSTATUS version = RtlGetVersion(&os);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER,
              "Tarvex 0.6.200.222 built %s %s on Windows %u.%u.%u (0x%08x)", "Apr 14 2022", "12:38:18",
              os.dwMajorVersion, os.dwMinorVersion, os.dwBuildNumber, version);
    KAFFINITY active = 0;
    const ULONG processors = KeQueryActiveProcessorCount(&active);
    MBB_TRACE(
        TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER,
        "processor groups %u of %u, processors %u of %u in all groups; active %u (affinity 0x%llx) of %u",
        KeQueryActiveGroupCount(), KeQueryMaximumGroupCount(),
        KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS),
        KeQueryMaximumProcessorCountEx(ALL_PROCESSOR_GROUPS), processors,
        static_cast<unsigned long long>(active), KeQueryMaximumProcessorCount());

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DRIVER_CONTEXT_MBB);
    attributes.EvtCleanupCallback = Mbb_EvtDriverContextCleanup;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, Mbb_EvtDeviceAdd);
    config.EvtDriverUnload = Mbb_EvtDriverUnload;
    WDFDRIVER driver = nullptr;
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status)) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "WdfDriverCreate failed 0x%08x", status);
        // The framework does not call the unload callback when driver creation fails, so tracing
        // is ended here.
        WPP_CLEANUP(DriverObject);
        return status;
    }
    // Devices are added only after DriverEntry has returned, so the add callback and everything
    // after it find both globals set.
    g_driver = driver;
    g_driverObject = DriverObject;
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER, "driver created 0x%08x", status);
    return status;
}

VOID Mbb_EvtDriverUnload(WDFDRIVER Driver) {
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER, "unload");
    (void)Driver;
    // From here Mbb_DriverContext returns null and Mbb_UncountDevice has no effect.
    g_driver = nullptr;
    WPP_CLEANUP(g_driverObject);
    g_driverObject = nullptr;
}

VOID Mbb_EvtDriverContextCleanup(WDFOBJECT Object) {
    (void)Object;
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER, "driver context cleanup");
}

// Only records the callbacks in the init structure, so it has to run before WdfDeviceCreate. On a
// start the framework calls prepare hardware, D0 entry, D0 entry after interrupts are enabled,
// then self-managed I/O init. On the way down it calls D0 exit before interrupts are disabled, D0
// exit, release hardware and, at removal, self-managed I/O cleanup.
VOID Mbb_SetPnpPowerCallbacks(PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDeviceD0Entry = Mbb_EvtDeviceD0Entry;
    pnp.EvtDeviceD0EntryPostInterruptsEnabled = Mbb_EvtDeviceD0EntryPostInterruptsEnabled;
    pnp.EvtDeviceD0Exit = Mbb_EvtDeviceD0Exit;
    pnp.EvtDeviceD0ExitPreInterruptsDisabled = Mbb_EvtDeviceD0ExitPreInterruptsDisabled;
    pnp.EvtDevicePrepareHardware = Mbb_EvtDevicePrepareHardware;
    pnp.EvtDeviceReleaseHardware = Mbb_EvtDeviceReleaseHardware;
    pnp.EvtDeviceSelfManagedIoCleanup = Mbb_EvtDeviceSelfManagedIoCleanup;
    pnp.EvtDeviceSelfManagedIoInit = Mbb_EvtDeviceSelfManagedIoInit;
    pnp.EvtDeviceSurpriseRemoval = Mbb_EvtDeviceSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
}

// Arming differs between idling in S0 and system sleep, so each has its own callback; disarming
// and the wake itself share one handler for both cases. Like the PnP callbacks, these must be set
// before the device is created.
VOID Mbb_SetPowerPolicyCallbacks(PWDFDEVICE_INIT init) {
    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
    policy.EvtDeviceArmWakeFromS0 = Mbb_EvtDeviceArmWakeFromS0;
    policy.EvtDeviceArmWakeFromSx = Mbb_EvtDeviceArmWakeFromSx;
    policy.EvtDeviceDisarmWakeFromS0 = Mbb_EvtDeviceDisarmWake;
    policy.EvtDeviceDisarmWakeFromSx = Mbb_EvtDeviceDisarmWake;
    policy.EvtDeviceWakeFromS0Triggered = Mbb_EvtDeviceWakeTriggered;
    policy.EvtDeviceWakeFromSxTriggered = Mbb_EvtDeviceWakeTriggered;
    WdfDeviceInitSetPowerPolicyEventCallbacks(init, &policy);
}

VOID SetCapabilities_Power(WDFDEVICE device) {
    WDF_DEVICE_POWER_CAPABILITIES caps;
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&caps);
    caps.DeviceD1 = WdfFalse;
    caps.DeviceD2 = WdfFalse;
    caps.WakeFromD0 = WdfTrue;
    caps.WakeFromD1 = WdfFalse;
    caps.WakeFromD2 = WdfFalse;
    caps.WakeFromD3 = WdfTrue;
    // The bounds are inclusive, so six entries are written, from PowerSystemWorking (1) to
    // PowerSystemShutdown (6). Entry 0, the unspecified state, keeps its value from the INIT
    // macro.
    for (ULONG s = PowerSystemWorking; s <= PowerSystemShutdown; s++)
        caps.DeviceState[s] = PowerDeviceD3;
    caps.DeviceWake = PowerDeviceD3;
    caps.SystemWake = PowerSystemWorking;
    WdfDeviceSetPowerCapabilities(device, &caps);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, "power capabilities set");
}

NTSTATUS Mbb_CaptureLowerIoTarget(WDFDEVICE device) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    // The target belongs to the framework device and is only borrowed, so nothing here has to
    // release it.
    ctx->LowerIoTarget = WdfDeviceGetIoTarget(device);
    if (ctx->LowerIoTarget == nullptr) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "no lower I/O target");
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Depends on the two mode flags that Mbb_EvtDeviceAdd stores near its end, so it must run after
// device add. In either mode the device was never initialised with MbbCx, and the Mbb calls below
// would have no MbbCx device to act on.
VOID Mbb_SetMbbCxParameters(MBB_DEVICE_CONTEXT* ctx) {
    if (ctx->FlashingMode || ctx->RamDumpMode)
        return;
    MBB_DEVICE_MBIM_PARAMETERS parameters;
    MBB_DEVICE_MBIM_PARAMETERS_INIT(&parameters, MBB_MBIM_VERSION_UNKNOWN, 2048,
                                    MBB_MBIM_EXTENDED_VERSION_UNKNOWN);
    MbbDeviceSetMbimParameters(ctx->Device, &parameters);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "MBIM parameters: fragments of %u bytes",
              parameters.MaximumFragmentSize);
    MBB_DEVICE_WAKE_CAPABILITIES wake;
    // The INIT macro clears the structure; wake sources not named below stay off.
    MBB_DEVICE_WAKE_CAPABILITIES_INIT(&wake);
    wake.RegisterState = TRUE;
    wake.PacketState = TRUE;
    wake.SmsReceive = TRUE;
    wake.UiccChange = TRUE;
    wake.UssdReceive = TRUE;
    MbbDeviceSetWakeCapabilities(ctx->Device, &wake);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "wake capabilities set");
}

// Who opened the handle decides, as the create runs with the opener's token: a kernel component or an
// administrator may reset the modem and change its dumps through it.
VOID MbbDeviceEvtCreateFile(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject) {
    (void)Device;
    BOOLEAN privileged = WdfRequestGetRequestorMode(Request) == KernelMode;
    // Kernel openers skip the token check. For a user-mode opener without a security context or
    // access state the flag stays FALSE, so missing information never grants the privilege.
    if (!privileged) {
        WDF_REQUEST_PARAMETERS parameters;
        WDF_REQUEST_PARAMETERS_INIT(&parameters);
        WdfRequestGetParameters(Request, &parameters);
        IO_SECURITY_CONTEXT* security = parameters.Parameters.Create.SecurityContext;
        if (security != nullptr && security->AccessState != nullptr)
            privileged =
                SeTokenIsAdmin(SeQuerySubjectContextToken(&security->AccessState->SubjectSecurityContext));
    }
    // Stored before the create completes, because the opener can send requests on the handle as
    // soon as it does.
    MbbGetFileContext(FileObject)->Privileged = privileged;
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "create (privileged %u)", privileged);
    // The open succeeds for everyone; an unprivileged opener gets a handle whose file context says
    // so.
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID MbbDeviceEvtCloseFile(WDFFILEOBJECT FileObject) {
    (void)FileObject;
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "close");
}

// Works in three stages: configure DeviceInit, create the device, then fill its context,
// interfaces, queues and locks. Up to device creation each failure gives the device count back by
// hand. After it a plain return is enough, as the framework then deletes the device and
// Mbb_EvtDeviceContextCleanup runs; a second Mbb_UncountDevice there would take another device's
// count.
NTSTATUS Mbb_EvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    DRIVER_CONTEXT_MBB* drv = MbbGetDriverContext(Driver);
    drv->driver = Driver;
    const LONG count = InterlockedIncrement(&drv->device_count);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "device count %d", count);

    // NetAdapterCx has to see the init structure before WdfDeviceCreate consumes it; the same
    // holds for MbbDeviceInitConfig below.
    NTSTATUS status = NetDeviceInitConfig(DeviceInit);
    if (!NT_SUCCESS(status)) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "NetDeviceInitConfig failed 0x%08x", status);
        Mbb_UncountDevice();
        return status;
    }
    // Both modes are read once and the locals used to the end, so the choice about MbbCx and the
    // flags stored in the context cannot disagree. Only when both are FALSE is the device an MBB
    // device; with flashing TRUE and ramDump FALSE, withMbbCx is FALSE.
    const BOOLEAN flashing = GetFlashingStatus();
    const BOOLEAN ramDump = GetRAMDumpStatus();
    const BOOLEAN withMbbCx = !flashing && !ramDump;
    if (withMbbCx) {
        status = MbbDeviceInitConfig(DeviceInit);
        if (!NT_SUCCESS(status)) {
            MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "MbbDeviceInitConfig failed 0x%08x", status);
            Mbb_UncountDevice();
            return status;
        }
    }
    Mbb_SetPnpPowerCallbacks(DeviceInit);
    Mbb_SetPowerPolicyCallbacks(DeviceInit);
    NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS netPolicy;
    NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS_INIT(&netPolicy);
    netPolicy.EvtDevicePreviewBitmapPattern = EvtDevicePreviewBitmapPattern;
    NetDeviceInitSetPowerPolicyEventCallbacks(DeviceInit, &netPolicy);

    WDF_CHILD_LIST_CONFIG children;
    // The second argument is the byte size of a child's identification description. It must match
    // the structure that the child-list code reports, or the framework rejects the description.
    WDF_CHILD_LIST_CONFIG_INIT(&children, 24, Wwan_EvtDeviceListCreatePdo);
    children.EvtChildListScanForChildren = Bus_EvtChildListScanForChildren;
    children.EvtChildListDeviceReenumerated = Bus_EvtChildListDeviceReenumerated;
    WdfFdoInitSetDefaultChildListConfig(DeviceInit, &children, WDF_NO_OBJECT_ATTRIBUTES);

    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, MbbDeviceEvtCreateFile, MbbDeviceEvtCloseFile, nullptr);
    // The framework looks its file object up and leaves FsContext and FsContext2 of the WDM file
    // object unused.
    files.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fileAttributes, MBB_FILE_CONTEXT);
    // Create and close callbacks are not serialised by the framework; each touches only its own
    // handle's context.
    fileAttributes.SynchronizationScope = WdfSynchronizationScopeNone;
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &files, &fileAttributes);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MBB_DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = Mbb_EvtDeviceContextCleanup;
    WDFDEVICE device = nullptr;
    // On success the framework takes DeviceInit over and nulls the pointer, so every init setting
    // must come before this call.
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "WdfDeviceCreate failed 0x%08x", status);
        Mbb_UncountDevice();
        return status;
    }
    // From here the device's cleanup gives the count back.
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    // The framework hands the context over zeroed, so fields not set here start at 0; DeviceState
    // is therefore MBB_DEVICE_STATE_NOT_READY.
    ctx->Device = device;
    KeInitializeSpinLock(&ctx->SessionTableLock);
    DriverConfigProperties_Read(ctx);
    SetCapabilities_Power(device);
    AssignSettings_S0Idle(device, MBB_IDLE_TIMEOUT_NOT_READY_MS);
    AssignSettings_SxWake(device);
    InterlockedExchange(&ctx->AspmAllowed, 1);

    // Asks the drivers below for the device-reset interface. A bus without it does not fail the
    // add: the result is traced and status is reused by the next query.
    status = WdfFdoQueryForInterface(
        device, &GUID_DEVICE_RESET_INTERFACE_STANDARD, reinterpret_cast<INTERFACE*>(&ctx->ResetInterface),
        sizeof(DEVICE_RESET_INTERFACE_STANDARD), DEVICE_RESET_INTERFACE_VERSION, nullptr);
    if (NT_SUCCESS(status))
        MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "device-reset interface: types 0x%x",
                  ctx->ResetInterface.SupportedResetTypes);
    else
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "no device-reset interface 0x%08x", status);
    status = WdfFdoQueryForInterface(
        device, &kReenumerateSelfInterface, reinterpret_cast<INTERFACE*>(&ctx->ReenumerateInterface),
        sizeof(REENUMERATE_SELF_INTERFACE_STANDARD), REENUMERATE_SELF_INTERFACE_VERSION, nullptr);
    MBB_TRACE(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE,
              "re-enumerate-self interface 0x%08x", status);
    // Notification events stay signalled until cleared and release every waiter. They are set up
    // before the first return that follows device creation, since the cleanup after such a return
    // runs FLDR on this context.
    KeInitializeEvent(&ctx->ResetEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&ctx->ResetWaitStop, NotificationEvent, FALSE);

    // The reference string is this literal text, not the GUID's value. It becomes part of the
    // interface's symbolic link, so changing it changes the path by which the interface is opened.
    UNICODE_STRING reference = RTL_CONSTANT_STRING(u"GUID_DEVINTERFACE_WWAN_NETADAPTER");
    status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_WWAN_NETADAPTER, &reference);
    if (!NT_SUCCESS(status))
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "device interface failed 0x%08x", status);
    status = MbbDeviceQueueInitialize(device);
    if (!NT_SUCCESS(status))
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "queues failed 0x%08x", status);

    if (withMbbCx) {
        MBB_DEVICE_CONFIG config;
        MBB_DEVICE_CONFIG_INIT(&config, EvtMbbDeviceSendMbimFragment, EvtMbbDeviceReceiveMbimFragment,
                               EvtMbbDeviceSendDeviceServiceSessionData, EvtMbbDeviceCreateAdapter);
        // Needs the created device and the earlier MbbDeviceInitConfig, hence the same condition.
        status = MbbDeviceInitialize(device, &config);
        if (!NT_SUCCESS(status)) {
            MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "MbbDeviceInitialize failed 0x%08x", status);
            return status;
        }
    }
    // Set only after MbbDeviceInitialize succeeded, or FALSE in the two special modes;
    // IpcIsMbbCxInitialized reports this value.
    ctx->MbbCxInitialized = withMbbCx;

    InitializeListHead(&ctx->InterfaceList);
    InitializeListHead(&ctx->IpcDeviceList);
    WDF_OBJECT_ATTRIBUTES lockAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
    // Parented to the device, the locks made with these attributes are deleted along with it.
    lockAttributes.ParentObject = device;
    status = WdfSpinLockCreate(&lockAttributes, &ctx->DeviceLock);
    if (!NT_SUCCESS(status)) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "device lock failed 0x%08x", status);
        return status;
    }
    if (!NT_SUCCESS(CidTableInit(device)))
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "no CID table");
    status = WdfWaitLockCreate(&lockAttributes, &ctx->MbimSendLock);
    if (!NT_SUCCESS(status))
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "MBIM send lock failed 0x%08x", status);
    status = WdfWaitLockCreate(&lockAttributes, &ctx->LinkPowerLock);
    if (!NT_SUCCESS(status)) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "link power lock failed 0x%08x", status);
        return status;
    }

    // Mbb_SetMbbCxParameters tests these two flags.
    ctx->FlashingMode = flashing;
    ctx->RamDumpMode = ramDump;
    ctx->HardwarePrepared = FALSE;
    IpcSetBromDLFlag(flashing);
    GetFeatureConfig(device);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "exit 0x%08x (flashing %u, RAM dump %u)", status,
              flashing, ramDump);
    // By now status holds the link power lock's success, so the failures above that were only
    // traced do not fail the add.
    return status;
}

// Runs when the device object goes away, whether after a removal or after a failed add.
VOID Mbb_EvtDeviceContextCleanup(WDFOBJECT Object) {
    WDFDEVICE device = static_cast<WDFDEVICE>(Object);
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "enter (hardware prepared %u)",
              ctx->HardwarePrepared);
    // Not prepared means that the count taken in device add is still held, so it is returned here.
    // With the flag set it is left alone, as release hardware gives it back.
    if (!ctx->HardwarePrepared) {
        Mbb_UncountDevice();
        // Through the reset and its pause the library still serves the device it served, if any.
        Mbb_RememberWdfDeviceIfNone(device);
        FLDR(ctx, TRUE);
        // Blocks the cleanup for 700 ms after the reset, with the remembered handle still in
        // place.
        Mbb_SleepMs(kSleepAfterResetMs);
    }
    // The reset code lets go of the device first, while the library's accessors can still return
    // it; only then is the handle cleared.
    Mbb_ResetForgetDevice(ctx);
    // If another device was already remembered above, its handle stays, because only a matching
    // handle is cleared.
    Mbb_ForgetWdfDevice(device);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "exit");
}
