// KMDF 1.27 as the driver image uses it: objects and typed contexts, the driver and its device, PnP and power
// callbacks, I/O queues, locks, timers, work items, DPCs, memory objects, DMA enablers and common buffers,
// interrupts and resource lists.
#pragma once

#include "ntddk.h"

// ---- Handles ---------------------------------------------------------------------------------------------

// Every handle converts to WDFOBJECT, as the object functions take any framework object.
using WDFOBJECT = void*;
using PWDFOBJECT = WDFOBJECT*;
using WDFCONTEXT = PVOID;

// The struct behind a handle is left undefined, which makes the handle types distinct to the
// compiler: passing a WDFTIMER where a WDFDPC is expected does not build. Conversion to WDFOBJECT
// is implicit because that is void*. The way back, for example casting the result of
// WdfTimerGetParentObject to WDFDEVICE, is a cast the compiler cannot check.
#define WDF_DECLARE_HANDLE(name)                                                                             \
    struct name##__;                                                                                         \
    using name = name##__*;                                                                                  \
    using P##name = name*

WDF_DECLARE_HANDLE(WDFDRIVER);
WDF_DECLARE_HANDLE(WDFDEVICE);
WDF_DECLARE_HANDLE(WDFQUEUE);
WDF_DECLARE_HANDLE(WDFTIMER);
WDF_DECLARE_HANDLE(WDFWORKITEM);
WDF_DECLARE_HANDLE(WDFDPC);
WDF_DECLARE_HANDLE(WDFSPINLOCK);
WDF_DECLARE_HANDLE(WDFWAITLOCK);
WDF_DECLARE_HANDLE(WDFMEMORY);
WDF_DECLARE_HANDLE(WDFDMAENABLER);
WDF_DECLARE_HANDLE(WDFCOMMONBUFFER);
WDF_DECLARE_HANDLE(WDFINTERRUPT);
WDF_DECLARE_HANDLE(WDFCMRESLIST);
WDF_DECLARE_HANDLE(WDFREQUEST);
WDF_DECLARE_HANDLE(WDFIOTARGET);
WDF_DECLARE_HANDLE(WDFFILEOBJECT);
WDF_DECLARE_HANDLE(WDFCHILDLIST);
WDF_DECLARE_HANDLE(WDFKEY);

// Named nulls for optional arguments. An object created with WDF_NO_OBJECT_ATTRIBUTES gets no
// typed context and no explicit parent, so code that later looks for either needs a filled-in
// WDF_OBJECT_ATTRIBUTES instead.
#define WDF_NO_HANDLE nullptr
#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_CONTEXT nullptr

struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;

// The value is positive as a signed NTSTATUS, so NT_SUCCESS accepts it. A caller that must tell a
// duplicate from a fresh entry has to compare against this code explicitly.
#define STATUS_OBJECT_NAME_EXISTS ((NTSTATUS)0x40000000)

// The default is 2, not 0: a record that was merely zeroed says WdfFalse, which is a decision and
// not "no preference". This is why the INIT functions below store WdfUseDefault in such fields
// after clearing the record.
enum WDF_TRI_STATE { WdfFalse = FALSE, WdfTrue = TRUE, WdfUseDefault = 2 };

// ---- Objects and contexts --------------------------------------------------------------------------------

enum WDF_EXECUTION_LEVEL {
    // Zero is invalid instead of meaning inherit, so a cleared attributes record is not yet
    // usable; WDF_OBJECT_ATTRIBUTES_INIT puts InheritFromParent in its place.
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    // Callbacks run at PASSIVE_LEVEL and may wait or touch pageable memory.
    WdfExecutionLevelPassive,
    // Callbacks may arrive at DISPATCH_LEVEL, so they must not block or touch pageable memory.
    WdfExecutionLevelDispatch,
};

// Chooses which callbacks the framework keeps from running at the same time. Device scope uses one
// lock for the whole device, queue scope one per queue, and None leaves the locking to the driver.
// Timers, DPCs and work items join in through their AutomaticSerialization field.
enum WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone,
};

using EVT_WDF_OBJECT_CONTEXT_CLEANUP = VOID(WDFOBJECT Object);
using PFN_WDF_OBJECT_CONTEXT_CLEANUP = EVT_WDF_OBJECT_CONTEXT_CLEANUP*;
using EVT_WDF_OBJECT_CONTEXT_DESTROY = VOID(WDFOBJECT Object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = EVT_WDF_OBJECT_CONTEXT_DESTROY*;

// Declared ahead because the record holds a pointer to its own type, and the function pointer type
// below returns one.
struct WDF_OBJECT_CONTEXT_TYPE_INFO;
using PCWDF_OBJECT_CONTEXT_TYPE_INFO = const WDF_OBJECT_CONTEXT_TYPE_INFO*;
using PFN_GET_UNIQUE_CONTEXT_TYPE = PCWDF_OBJECT_CONTEXT_TYPE_INFO (*)();

// Describes one context type. The framework tells context types apart by the address of this
// record and not by the name string, so two records with equal contents would still be two
// different types.
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    PCSTR ContextName;
    size_t ContextSize;
    // In records made by the declaring macro this points back at the record itself.
    PCWDF_OBJECT_CONTEXT_TYPE_INFO UniqueType; // the one record that names the type
    PFN_GET_UNIQUE_CONTEXT_TYPE EvtDriverGetUniqueContextType;
};
using PWDF_OBJECT_CONTEXT_TYPE_INFO = WDF_OBJECT_CONTEXT_TYPE_INFO*;

// Common creation options for framework objects: callbacks, locking, lifetime and context. Start
// from WDF_OBJECT_ATTRIBUTES_INIT, then set the fields that differ, since the initializer clears
// what was stored before it.
struct WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    // Runs when the object is being deleted, while references may still exist. Release here what
    // the object's context owns.
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    // Runs after the last reference is gone; the context memory remains usable until this callback
    // returns.
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    // Ties lifetimes together: deleting the parent deletes this object too. Null leaves the choice
    // of parent to the create function, and some of them, such as WdfTimerCreate, require one to
    // be named.
    WDFOBJECT ParentObject;
    // When nonzero, replaces ContextSize from the type record, for a context followed by a
    // variable-length tail. It must not be smaller than the type's own size.
    size_t ContextSizeOverride;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;

// Pattern shared by the INIT functions that fill a Size field: clear the record, then store its
// size, by which the framework recognizes the layout the driver was built with. Clearing first
// also makes the optional pointers null and the padding defined. Calling it again on a filled
// record discards the earlier settings.
inline VOID WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES Attributes) {
    RtlZeroMemory(Attributes, sizeof(WDF_OBJECT_ATTRIBUTES));
    Attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// Token pasting builds the record name, for example _WDF_QUEUE_CTX_TYPE_INFO for a type QUEUE_CTX.
// The argument must therefore be a plain identifier; a namespace-qualified or template name does
// not paste into one.
#define WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype) _WDF_##_contexttype##_TYPE_INFO
#define WDF_TYPE_NAME_POINTER_TYPE(_contexttype) WDF_POINTER_TYPE_##_contexttype
// Reads the pointer through UniqueType instead of taking the address directly, so attributes and
// later lookups hand the framework the same identity.
#define WDF_GET_CONTEXT_TYPE_INFO(_contexttype) (WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype).UniqueType)

// Stores the type pointer and nothing else. It has to follow WDF_OBJECT_ATTRIBUTES_INIT, which
// would otherwise clear the field again.
#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype)                                    \
    (_attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(_contexttype)

// Expands to two statements and evaluates _attributes in both, so use it inside a braced block and
// pass an expression without side effects.
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(_attributes, _contexttype)                                   \
    WDF_OBJECT_ATTRIBUTES_INIT(_attributes);                                                                 \
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype)

// Finds the context whose type record address matches TypeInfo on the given object. The typed
// getters wrap it so that the type asked for and the pointer cast cannot drift apart.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);

// Getter for when no named accessor is at hand. The type still needs its WDF_DECLARE_CONTEXT_TYPE
// declaration, because the macro refers to the record created there.
#define WdfObjectGetTypedContext(handle, type)                                                               \
    ((type*)WdfObjectGetTypedContextWorker((WDFOBJECT)(handle), WDF_GET_CONTEXT_TYPE_INFO(type)))

// One type record per context type (an inline variable: one address across the image), and a typed getter.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, _castingfunction)                                   \
    using WDF_TYPE_NAME_POINTER_TYPE(_contexttype) = _contexttype*;                                          \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype) = {                   \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #_contexttype, sizeof(_contexttype),                           \
        &WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype), nullptr};                                                 \
    inline WDF_TYPE_NAME_POINTER_TYPE(_contexttype) _castingfunction(WDFOBJECT Handle) {                     \
        return (WDF_TYPE_NAME_POINTER_TYPE(_contexttype))WdfObjectGetTypedContextWorker(                     \
            Handle, WDF_GET_CONTEXT_TYPE_INFO(_contexttype));                                                \
    }

// Names the accessor after the type: QUEUE_CTX yields WdfObjectGet_QUEUE_CTX(handle). Use it at
// namespace scope, once per type in a translation unit, as a second use would define the record
// and the accessor again.
#define WDF_DECLARE_CONTEXT_TYPE(_contexttype)                                                               \
    WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, WdfObjectGet_##_contexttype)

// Adds a further context to an object that already exists, for example one the framework created.
// The context type comes from ContextAttributes, so set it with
// WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE first.
NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID* Context);
// Starts deletion, which also covers child objects. The memory goes away when the last reference
// is dropped, so a holder of a reference can still read the context after this call.
VOID WdfObjectDelete(WDFOBJECT Object);
// A reference keeps the handle and its context memory valid. It does not stop deletion: the
// cleanup callback can run while the reference is held.
VOID WdfObjectReferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCSTR File);
VOID WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCSTR File);
// Records the calling file and line for debugging. The null tag pairs with the null tag of
// WdfObjectDereference.
#define WdfObjectReference(Handle) WdfObjectReferenceActual((WDFOBJECT)(Handle), nullptr, __LINE__, __FILE__)
#define WdfObjectDereference(Handle)                                                                         \
    WdfObjectDereferenceActual((WDFOBJECT)(Handle), nullptr, __LINE__, __FILE__)
// Use the same Tag in the matching dereference; the tag is what lets tracking pair the two calls.
#define WdfObjectReferenceWithTag(Handle, Tag)                                                               \
    WdfObjectReferenceActual((WDFOBJECT)(Handle), (Tag), __LINE__, __FILE__)
#define WdfObjectDereferenceWithTag(Handle, Tag)                                                             \
    WdfObjectDereferenceActual((WDFOBJECT)(Handle), (Tag), __LINE__, __FILE__)

// ---- Driver ----------------------------------------------------------------------------------------------

struct WDFDEVICE_INIT;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;

using EVT_WDF_DRIVER_DEVICE_ADD = NTSTATUS(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
using PFN_WDF_DRIVER_DEVICE_ADD = EVT_WDF_DRIVER_DEVICE_ADD*;
using EVT_WDF_DRIVER_UNLOAD = VOID(WDFDRIVER Driver);
using PFN_WDF_DRIVER_UNLOAD = EVT_WDF_DRIVER_UNLOAD*;

// Single-bit flags, combined by OR into DriverInitFlags of the driver configuration.
enum WDF_DRIVER_INIT_FLAGS {
    // For a driver that no PnP device is added to; such a driver has no EvtDriverDeviceAdd and
    // makes its device objects itself.
    WdfDriverInitNonPnpDriver = 0x00000001,
    WdfDriverInitNoDispatchOverride = 0x00000002,
    WdfVerifyOn = 0x00000004,
    WdfVerifierOn = 0x00000008,
    WdfDriverInitCompanion = 0x00000010,
};

// Driver-wide settings handed to WdfDriverCreate. The two callbacks are the entry points the
// framework uses afterwards: one per device that appears, one at unload.
struct WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    // Left at 0 by the initializer, in which case the framework picks a tag of its own.
    ULONG DriverPoolTag;
};
using PWDF_DRIVER_CONFIG = WDF_DRIVER_CONFIG*;

// Takes the add callback because a PnP driver cannot do without it. EvtDriverUnload, the flags and
// the pool tag stay zero and are assigned after this call if needed.
inline VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config, PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd) {
    RtlZeroMemory(Config, sizeof(WDF_DRIVER_CONFIG));
    Config->Size = sizeof(WDF_DRIVER_CONFIG);
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

// Comes before other framework calls in DriverEntry, because framework objects hang below the
// driver object created here. DriverObject and RegistryPath are the arguments DriverEntry itself
// received.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver);

// ---- Resources -------------------------------------------------------------------------------------------

enum KINTERRUPT_MODE { LevelSensitive, Latched };

// Selects the member of the descriptor's union u. Test Type before reading u or Flags, as both
// mean different things from one type to the next.
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber 6
// Memory whose length does not fit the plain form; Length is stored scaled according to Flags and
// cannot be taken as a byte count the way it is for CmResourceTypeMemory.
#define CmResourceTypeMemoryLarge 7

enum CM_SHARE_DISPOSITION {
    CmResourceShareUndetermined = 0,
    CmResourceShareDeviceExclusive,
    CmResourceShareDriverExclusive,
    CmResourceShareShared,
};

// The value is 0, so it cannot be tested with a bitwise AND; an interrupt is level sensitive when
// the latched bit is clear.
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0x0000
#define CM_RESOURCE_INTERRUPT_LATCHED 0x0001
// Marks a message-signaled interrupt and selects u.MessageInterrupt over u.Interrupt. A latched
// message interrupt carries 0x0001 | 0x0002 = 0x0003, so test the bit instead of comparing the
// whole field.
#define CM_RESOURCE_INTERRUPT_MESSAGE 0x0002
#define CM_RESOURCE_INTERRUPT_POLICY_INCLUDED 0x0004
#define CM_RESOURCE_MEMORY_READ_WRITE 0x0000
// Has the same value, 0x0004, as CM_RESOURCE_INTERRUPT_POLICY_INCLUDED. The bit can be read
// correctly once Type is known.
#define CM_RESOURCE_MEMORY_PREFETCHABLE 0x0004
#define CM_RESOURCE_MEMORY_BAR 0x0080

// One resource. For an interrupt the translated descriptor's Vector (u.Interrupt.Vector, or
// u.MessageInterrupt.Translated.Vector for a message) is the interrupt input the bus granted.
#pragma pack(push, 4)
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    // The 4-byte packing puts u at offset 4 although it contains 8-byte members. With the 16-byte
    // interrupt member the record is 4 + 16 = 20 bytes; natural alignment would give 24 and break
    // the walk over an array of descriptors supplied by the system.
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        // Level, Group, Vector and Affinity sit at the same offsets here as in
        // MessageInterrupt.Translated, so the vector is at offset 4 of the union in both.
        struct {
            USHORT Level;
            USHORT Group;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            // Which half applies depends on the list the descriptor came from, not on a field
            // inside it: Raw for the raw list, Translated for the translated list.
            union {
                struct {
                    USHORT Group;
                    // Number of messages that this one raw descriptor stands for. It occupies the
                    // place that Group has in the translated form, so reading the wrong half gives
                    // a plausible but false number.
                    USHORT MessageCount;
                    ULONG Vector;
                    KAFFINITY Affinity;
                } Raw;
                struct {
                    USHORT Level;
                    USHORT Group;
                    ULONG Vector;
                    KAFFINITY Affinity;
                } Translated;
            };
        } MessageInterrupt;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG Data[3];
        } DevicePrivate;
        struct {
            ULONG Start;
            ULONG Length;
            ULONG Reserved;
        } BusNumber;
        struct {
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
};
#pragma pack(pop)
using PCM_PARTIAL_RESOURCE_DESCRIPTOR = CM_PARTIAL_RESOURCE_DESCRIPTOR*;

// Valid indices for WdfCmResourceListGetDescriptor run from 0 to this count minus 1. The raw and
// translated lists given to EvtDevicePrepareHardware describe the same resource at the same index.
ULONG WdfCmResourceListGetCount(WDFCMRESLIST List);
// The descriptor belongs to the list, so do not free it or keep the pointer past the list's
// lifetime. An index beyond the end yields null.
PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index);

// ---- Device ----------------------------------------------------------------------------------------------

enum WDF_POWER_DEVICE_STATE {
    // From D0 to D3 the numbers equal those of DEVICE_POWER_STATE (1 to 4). After that they part:
    // 5 is D3Final here but PowerDeviceMaximum there, so a cast between the two enumerations needs
    // care.
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0,
    WdfPowerDeviceD1,
    WdfPowerDeviceD2,
    WdfPowerDeviceD3,
    // D3 with no return to D0 for this device object, as on removal or shutdown. A driver can skip
    // saving state that it would need for a later D0 entry.
    WdfPowerDeviceD3Final,
    // Given to a device in the hibernation path, which has to stay able to write the hibernation
    // file and so must not be switched off in D0 exit.
    WdfPowerDevicePrepareForHibernation,
    WdfPowerDeviceMaximum,
};

enum WDF_POWER_POLICY_S0_IDLE_CAPABILITIES {
    IdleCapsInvalid = 0,
    // Plain idle power-down: the device returns to D0 when the driver or the system needs it, not
    // on a signal of its own.
    IdleCannotWakeFromS0,
    // The device can itself signal wake while the system stays in S0; the arm and disarm callbacks
    // for S0 in WDF_POWER_POLICY_EVENT_CALLBACKS belong to this choice.
    IdleCanWakeFromS0,
    IdleUsbSelectiveSuspend,
};

enum WDF_POWER_POLICY_S0_IDLE_USER_CONTROL {
    IdleUserControlInvalid = 0,
    IdleDoNotAllowUserControl,
    IdleAllowUserControl,
};

enum WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE {
    // The framework counts IdleTimeout itself; in the two system-managed modes the power framework
    // of the operating system decides when the device idles.
    DriverManagedIdleTimeout = 0,
    SystemManagedIdleTimeout,
    SystemManagedIdleTimeoutWithHint,
};

enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum,
};

// Run-time idle settings of the device's power policy owner. Fill them with
// WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT and hand them to WdfDeviceAssignS0IdleSettings, which
// can fail when wake is asked for but not available.
struct WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS {
    ULONG Size;
    WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps;
    DEVICE_POWER_STATE DxState;
    ULONG IdleTimeout; // ms
    WDF_POWER_POLICY_S0_IDLE_USER_CONTROL UserControlOfIdleSettings;
    WDF_TRI_STATE Enabled;
    WDF_TRI_STATE PowerUpIdleDeviceOnSystemWake;
    WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE IdleTimeoutType;
    WDF_TRI_STATE ExcludeD3Cold;
};
using PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS = WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS*;

enum WDF_SPECIAL_FILE_TYPE {
    WdfSpecialFileUndefined = 0,
    // A device on the path of a paging, hibernation or dump file must remain usable when the
    // system needs that file; the usage notification callbacks report entry to and exit from such
    // a path.
    WdfSpecialFilePaging = 1,
    WdfSpecialFileHibernation,
    WdfSpecialFileDump,
    WdfSpecialFileBoot,
    WdfSpecialFilePostDisplay,
    WdfSpecialFileGuestAssigned,
    WdfSpecialFileMax,
};

enum DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations,
};

using EVT_WDF_DEVICE_D0_ENTRY = NTSTATUS(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState);
using PFN_WDF_DEVICE_D0_ENTRY = EVT_WDF_DEVICE_D0_ENTRY*;
using EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED = NTSTATUS(WDFDEVICE Device,
                                                                 WDF_POWER_DEVICE_STATE PreviousState);
using PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED = EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED*;
using EVT_WDF_DEVICE_D0_EXIT = NTSTATUS(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState);
using PFN_WDF_DEVICE_D0_EXIT = EVT_WDF_DEVICE_D0_EXIT*;
using EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED = NTSTATUS(WDFDEVICE Device,
                                                                WDF_POWER_DEVICE_STATE TargetState);
using PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED = EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED*;
using EVT_WDF_DEVICE_PREPARE_HARDWARE = NTSTATUS(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                                 WDFCMRESLIST ResourcesTranslated);
using PFN_WDF_DEVICE_PREPARE_HARDWARE = EVT_WDF_DEVICE_PREPARE_HARDWARE*;
using EVT_WDF_DEVICE_RELEASE_HARDWARE = NTSTATUS(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated);
using PFN_WDF_DEVICE_RELEASE_HARDWARE = EVT_WDF_DEVICE_RELEASE_HARDWARE*;
using EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP = VOID(WDFDEVICE Device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP = EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP*;
using EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH = VOID(WDFDEVICE Device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH = EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH*;
using EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT = EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT*;
using EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND = EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND*;
using EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART = EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART*;
using EVT_WDF_DEVICE_SURPRISE_REMOVAL = VOID(WDFDEVICE Device);
using PFN_WDF_DEVICE_SURPRISE_REMOVAL = EVT_WDF_DEVICE_SURPRISE_REMOVAL*;
using EVT_WDF_DEVICE_QUERY_REMOVE = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_QUERY_REMOVE = EVT_WDF_DEVICE_QUERY_REMOVE*;
using EVT_WDF_DEVICE_QUERY_STOP = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_QUERY_STOP = EVT_WDF_DEVICE_QUERY_STOP*;
using EVT_WDF_DEVICE_USAGE_NOTIFICATION = VOID(WDFDEVICE Device, WDF_SPECIAL_FILE_TYPE NotificationType,
                                               BOOLEAN IsInNotificationPath);
using PFN_WDF_DEVICE_USAGE_NOTIFICATION = EVT_WDF_DEVICE_USAGE_NOTIFICATION*;
using EVT_WDF_DEVICE_RELATIONS_QUERY = VOID(WDFDEVICE Device, DEVICE_RELATION_TYPE RelationType);
using PFN_WDF_DEVICE_RELATIONS_QUERY = EVT_WDF_DEVICE_RELATIONS_QUERY*;
using EVT_WDF_DEVICE_USAGE_NOTIFICATION_EX = NTSTATUS(WDFDEVICE Device,
                                                      WDF_SPECIAL_FILE_TYPE NotificationType,
                                                      BOOLEAN IsInNotificationPath);
using PFN_WDF_DEVICE_USAGE_NOTIFICATION_EX = EVT_WDF_DEVICE_USAGE_NOTIFICATION_EX*;

// The framework calls these in a fixed order. Start: PrepareHardware, D0Entry, interrupt enable,
// D0EntryPostInterruptsEnabled, then SelfManagedIoInit the first time or SelfManagedIoRestart
// later. Power-down mirrors it: SelfManagedIoSuspend, D0ExitPreInterruptsDisabled, interrupt
// disable, D0Exit, and ReleaseHardware when resources are given up. Registers are thus mapped
// before D0Entry and still mapped in D0Exit.
struct WDF_PNPPOWER_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
    PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED EvtDeviceD0EntryPostInterruptsEnabled;
    PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
    PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED EvtDeviceD0ExitPreInterruptsDisabled;
    PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
    PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
    // On removal this follows EvtDeviceSelfManagedIoFlush and undoes what
    // EvtDeviceSelfManagedIoInit set up; suspend and restart may have run many times in between.
    PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP EvtDeviceSelfManagedIoCleanup;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH EvtDeviceSelfManagedIoFlush;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT EvtDeviceSelfManagedIoInit;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND EvtDeviceSelfManagedIoSuspend;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART EvtDeviceSelfManagedIoRestart;
    // May arrive in a state where the hardware no longer answers, and is not ordered against the
    // power-down callbacks. Put release of resources in ReleaseHardware and not here.
    PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
    PFN_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryRemove;
    PFN_WDF_DEVICE_QUERY_STOP EvtDeviceQueryStop;
    PFN_WDF_DEVICE_USAGE_NOTIFICATION EvtDeviceUsageNotification;
    PFN_WDF_DEVICE_RELATIONS_QUERY EvtDeviceRelationsQuery;
    // Form of EvtDeviceUsageNotification that returns a status, so the driver can refuse the
    // special file; the older callback returns nothing and can merely take note. Supply one of the
    // two.
    PFN_WDF_DEVICE_USAGE_NOTIFICATION_EX EvtDeviceUsageNotificationEx;
};
using PWDF_PNPPOWER_EVENT_CALLBACKS = WDF_PNPPOWER_EVENT_CALLBACKS*;

// Leaves the callbacks null, which means the driver takes no part in those steps. Assign the
// wanted ones before WdfDeviceInitSetPnpPowerEventCallbacks.
inline VOID WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(WDF_PNPPOWER_EVENT_CALLBACKS));
    Callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

// Works on the init structure, so it has to come before WdfDeviceCreate uses that structure up.
VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks);
// Takes the address of the init pointer because a successful call consumes the structure and sets
// the pointer to null. Settings made through WdfDeviceInit functions therefore come first, while
// queues, interrupts and other objects that need a WDFDEVICE come after.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                         WDFDEVICE* Device);
WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device);
// The system power action behind the power transition in progress (none for a device idling in S0).
enum POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
};
// Meant for power callbacks such as EvtDeviceD0Exit: the target state says how deep the device
// goes, and this says whether a sleep, a shutdown or mere idling is behind it.
POWER_ACTION WdfDeviceGetSystemPowerAction(WDFDEVICE Device);
// The value is a mask, one less than the alignment: 0x3F asks for 64-byte alignment. Set it before
// creating DMA enablers and common buffers, which take the requirement from the device.
VOID WdfDeviceSetAlignmentRequirement(WDFDEVICE Device, ULONG AlignmentRequirement);
ULONG WdfDeviceGetAlignmentRequirement(WDFDEVICE Device);
// Asks the drivers below the function driver for an interface (IRP_MN_QUERY_INTERFACE); the header and the
// interface records are the bus driver's (pci_bus.h).
struct INTERFACE;
// Pass the derived record as its INTERFACE base, with the size of the whole record: 64 and version
// 1 for BUS_INTERFACE_STANDARD. Passing sizeof(INTERFACE), 32, would describe the header alone.
// After success the caller holds a reference and gives it back through InterfaceDereference with
// the returned Context.
NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, const GUID* InterfaceType, INTERFACE* Interface, USHORT Size,
                                 USHORT Version, PVOID InterfaceSpecificData);

// ---- Device failure ------------------------------------------------------------------------------------

// What the framework does with a device its driver reports failed: tear its stack down, then (or not) have
// the PnP manager start it again with a new device. Any IRQL up to DISPATCH_LEVEL.
enum WDF_DEVICE_FAILED_ACTION {
    // Zero stands for no choice; pass one of the two actions that follow.
    WdfDeviceFailedUndefined = 0,
    WdfDeviceFailedAttemptRestart,
    WdfDeviceFailedNoRestart,
};
// Returns before the stack is gone: the removal callbacks still come later through the usual PnP
// path, so the driver keeps its state intact until they run.
VOID WdfDeviceSetFailed(WDFDEVICE Device, WDF_DEVICE_FAILED_ACTION FailedAction);

// ---- Device security -------------------------------------------------------------------------------------

// A security descriptor (SDDL) for the device object; it applies only to a named device object: an unnamed
// one in a PnP stack takes the stack's security.
NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING SDDLString);

// ---- I/O queues ------------------------------------------------------------------------------------------

enum WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    // Delivers one request at a time and presents the next after the driver completes or forwards
    // the current one, so a request kept pending holds up those behind it.
    WdfIoQueueDispatchSequential,
    // Delivers requests without waiting for earlier ones, up to NumberOfPresentedRequests, so
    // handlers must cope with running at the same time unless a synchronization scope prevents it.
    WdfIoQueueDispatchParallel,
    // Delivers nothing by itself; the driver fetches requests with WdfIoQueueRetrieveNextRequest.
    // A common use is parking requests that wait for an event.
    WdfIoQueueDispatchManual,
    WdfIoQueueDispatchMax,
};

using EVT_WDF_IO_QUEUE_IO_DEFAULT = VOID(WDFQUEUE Queue, WDFREQUEST Request);
using PFN_WDF_IO_QUEUE_IO_DEFAULT = EVT_WDF_IO_QUEUE_IO_DEFAULT*;
using EVT_WDF_IO_QUEUE_IO_READ = VOID(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
using PFN_WDF_IO_QUEUE_IO_READ = EVT_WDF_IO_QUEUE_IO_READ*;
using EVT_WDF_IO_QUEUE_IO_WRITE = VOID(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
using PFN_WDF_IO_QUEUE_IO_WRITE = EVT_WDF_IO_QUEUE_IO_WRITE*;
using EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL = VOID(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                                size_t InputBufferLength, ULONG IoControlCode);
using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL*;
using EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL = VOID(WDFQUEUE Queue, WDFREQUEST Request,
                                                         size_t OutputBufferLength, size_t InputBufferLength,
                                                         ULONG IoControlCode);
using PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL = EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL*;
using EVT_WDF_IO_QUEUE_IO_STOP = VOID(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags);
using PFN_WDF_IO_QUEUE_IO_STOP = EVT_WDF_IO_QUEUE_IO_STOP*;
using EVT_WDF_IO_QUEUE_IO_RESUME = VOID(WDFQUEUE Queue, WDFREQUEST Request);
using PFN_WDF_IO_QUEUE_IO_RESUME = EVT_WDF_IO_QUEUE_IO_RESUME*;
using EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE = VOID(WDFQUEUE Queue, WDFREQUEST Request);
using PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE = EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE*;

// Describes how one queue hands requests to the driver. A request goes to the handler for its type
// and, failing that, to EvtIoDefault. Which requests reach the queue is settled by DefaultQueue or
// by WdfDeviceConfigureRequestDispatching.
struct WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    // A power-managed queue delivers requests while the device is in D0 and holds them back
    // otherwise, which lets handlers touch the hardware. With the default, a function driver's
    // queue is power managed.
    WDF_TRI_STATE PowerManaged;
    // FALSE makes the framework complete zero-length reads and writes itself, so the handlers do
    // not see a Length of 0.
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
    PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
    PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
    PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
    // Called for requests the driver still owns when a power-managed queue stops. Without it the
    // transition waits for those requests to complete, which can stall power-down for as long as
    // one stays pending.
    PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
    PFN_WDF_IO_QUEUE_IO_RESUME EvtIoResume;
    PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIoCanceledOnQueue;
    union {
        struct {
            // Read for the parallel dispatch type; it caps how many requests the driver holds from
            // this queue at once.
            ULONG NumberOfPresentedRequests;
        } Parallel;
    } Settings;
    // Left null by the initializer.
    WDFDRIVER Driver;
};
using PWDF_IO_QUEUE_CONFIG = WDF_IO_QUEUE_CONFIG*;

// The dispatch type is a parameter because 0 is invalid for it. Handlers are assigned afterwards
// and before WdfIoQueueCreate.
inline VOID WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG Config, WDF_IO_QUEUE_DISPATCH_TYPE DispatchType) {
    RtlZeroMemory(Config, sizeof(WDF_IO_QUEUE_CONFIG));
    Config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
    Config->PowerManaged = WdfUseDefault;
    Config->DispatchType = DispatchType;
    // (ULONG)-1 is 0xFFFFFFFF and stands for no limit. The zero left by clearing the record would
    // not express that, so the parallel case needs this extra step.
    if (DispatchType == WdfIoQueueDispatchParallel)
        Config->Settings.Parallel.NumberOfPresentedRequests = (ULONG)-1;
}

// The default queue receives the request types that no other queue was configured for.
inline VOID WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG Config,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE DispatchType) {
    // Has to run first: it clears the record and would erase a DefaultQueue flag set before it.
    WDF_IO_QUEUE_CONFIG_INIT(Config, DispatchType);
    Config->DefaultQueue = TRUE;
}

// The device is the queue's default parent, so the queue goes away with it and needs no separate
// delete. Queue may be passed as null when the handle is not needed.
NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                          PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue);

// ---- Locks -----------------------------------------------------------------------------------------------

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock);
// Raises to DISPATCH_LEVEL until the release. Code in between must not wait, touch pageable memory
// or take the same lock again, which would deadlock.
VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLock);
// Restores the IRQL saved by the acquire, so nested spin locks are released in the reverse order
// of acquisition.
VOID WdfSpinLockRelease(WDFSPINLOCK SpinLock);

// The counterpart to the spin lock for code at PASSIVE_LEVEL: its holder may block and use
// pageable memory.
NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock);
// Timeout: null waits without limit, 0 only tries, negative is relative and positive absolute (100 ns).
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout);
// Release after an acquire that returned STATUS_SUCCESS. A time-out comes back as STATUS_TIMEOUT,
// which NT_SUCCESS accepts as well, so NT_SUCCESS alone does not prove that the lock is held.
VOID WdfWaitLockRelease(WDFWAITLOCK Lock);

// ---- Time-outs -------------------------------------------------------------------------------------------

#define WDF_TIMEOUT_TO_SEC ((LONGLONG)1 * 10 * 1000 * 1000)
// Factors in the system's 100 ns units: 1 ms is 10,000 of them and 1 us is 10.
#define WDF_TIMEOUT_TO_MS ((LONGLONG)1 * 10 * 1000)
#define WDF_TIMEOUT_TO_US ((LONGLONG)1 * 10)

// Relative times are negative. WDF_REL_TIMEOUT_IN_SEC(2) gives 2 * -10,000,000 = -20,000,000. A
// Time of 0 gives 0, which a wait lock treats as a mere try.
inline LONGLONG WDF_REL_TIMEOUT_IN_SEC(ULONGLONG Time) {
    return (LONGLONG)Time * -WDF_TIMEOUT_TO_SEC;
}
// Positive values are points in system time, counted from January 1, 1601, and not delays. ABS
// with a small number is therefore a moment long past, which has expired already.
inline LONGLONG WDF_ABS_TIMEOUT_IN_SEC(ULONGLONG Time) {
    return (LONGLONG)Time * WDF_TIMEOUT_TO_SEC;
}
// WDF_REL_TIMEOUT_IN_MS(10) gives 10 * -10,000 = -100,000. Use this form for WdfTimerStart and for
// lock or send time-outs that count from now.
inline LONGLONG WDF_REL_TIMEOUT_IN_MS(ULONGLONG Time) {
    return (LONGLONG)Time * -WDF_TIMEOUT_TO_MS;
}
inline LONGLONG WDF_ABS_TIMEOUT_IN_MS(ULONGLONG Time) {
    return (LONGLONG)Time * WDF_TIMEOUT_TO_MS;
}
// WDF_REL_TIMEOUT_IN_US(50) gives -500. The timer resolution still decides how soon the wait
// really ends.
inline LONGLONG WDF_REL_TIMEOUT_IN_US(ULONGLONG Time) {
    return (LONGLONG)Time * -WDF_TIMEOUT_TO_US;
}
inline LONGLONG WDF_ABS_TIMEOUT_IN_US(ULONGLONG Time) {
    return (LONGLONG)Time * WDF_TIMEOUT_TO_US;
}

// ---- Timers ----------------------------------------------------------------------------------------------

using EVT_WDF_TIMER = VOID(WDFTIMER Timer);
using PFN_WDF_TIMER = EVT_WDF_TIMER*;

// Settings for WdfTimerCreate. The first expiry is not part of them: WdfTimerStart gives it as
// DueTime in 100 ns units, while Period here is in milliseconds.
struct WDF_TIMER_CONFIG {
    ULONG Size;
    PFN_WDF_TIMER EvtTimerFunc;
    ULONG Period; // ms; 0 for a one-shot timer
    // Serializes the timer callback with the parent's callbacks under the parent's synchronization
    // scope. The parent's execution level then has to suit the level at which the timer callback
    // runs.
    BOOLEAN AutomaticSerialization;
    // Extra time in milliseconds by which the system may delay expiry so that it can group
    // wake-ups; 0 asks for none.
    ULONG TolerableDelay;
    BOOLEAN UseHighResolutionTimer;
};
using PWDF_TIMER_CONFIG = WDF_TIMER_CONFIG*;

// Sets up a one-shot timer, which must be started again after it fires if it is to repeat. The
// stores of 0 restate what clearing the record already did.
inline VOID WDF_TIMER_CONFIG_INIT(PWDF_TIMER_CONFIG Config, PFN_WDF_TIMER EvtTimerFunc) {
    RtlZeroMemory(Config, sizeof(WDF_TIMER_CONFIG));
    Config->Size = sizeof(WDF_TIMER_CONFIG);
    Config->EvtTimerFunc = EvtTimerFunc;
    Config->Period = 0;
    Config->AutomaticSerialization = TRUE;
    Config->TolerableDelay = 0;
}

// Makes the timer rearm itself every Period milliseconds. A one-second timer uses Period 1000 here
// and WDF_REL_TIMEOUT_IN_MS(1000), that is -10,000,000, as the DueTime of its first start.
inline VOID WDF_TIMER_CONFIG_INIT_PERIODIC(PWDF_TIMER_CONFIG Config, PFN_WDF_TIMER EvtTimerFunc,
                                           LONG Period) {
    // Period is stored after this call because the call resets it to 0.
    WDF_TIMER_CONFIG_INIT(Config, EvtTimerFunc);
    Config->Period = (ULONG)Period;
}

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER* Timer);
// DueTime: negative relative, positive absolute (100 ns). TRUE when the timer was already waiting to fire.
BOOLEAN WdfTimerStart(WDFTIMER Timer, LONGLONG DueTime);
// Returns TRUE when the timer was still waiting to fire. With Wait TRUE it also waits for a
// callback in progress, so call it that way at PASSIVE_LEVEL and not from the timer's own
// callback, which would wait for itself.
BOOLEAN WdfTimerStop(WDFTIMER Timer, BOOLEAN Wait);
// Gives the callback its way to driver state: fetch the parent, cast it to its real handle type,
// then get its typed context. The parent is the one named in the creation attributes.
WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer);

// ---- Work items ------------------------------------------------------------------------------------------

using EVT_WDF_WORKITEM = VOID(WDFWORKITEM WorkItem);
using PFN_WDF_WORKITEM = EVT_WDF_WORKITEM*;

// Settings for a callback that a system worker thread runs at PASSIVE_LEVEL, used to move work out
// of DPCs and other code that must not block.
struct WDF_WORKITEM_CONFIG {
    ULONG Size;
    PFN_WDF_WORKITEM EvtWorkItemFunc;
    BOOLEAN AutomaticSerialization;
};
using PWDF_WORKITEM_CONFIG = WDF_WORKITEM_CONFIG*;

inline VOID WDF_WORKITEM_CONFIG_INIT(PWDF_WORKITEM_CONFIG Config, PFN_WDF_WORKITEM EvtWorkItemFunc) {
    RtlZeroMemory(Config, sizeof(WDF_WORKITEM_CONFIG));
    Config->Size = sizeof(WDF_WORKITEM_CONFIG);
    Config->EvtWorkItemFunc = EvtWorkItemFunc;
    Config->AutomaticSerialization = TRUE;
}

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                           WDFWORKITEM* WorkItem);
// Enqueuing again before the callback has started does not add a second run. The callback must
// therefore handle the work pending at that time and not count one item per enqueue.
VOID WdfWorkItemEnqueue(WDFWORKITEM WorkItem);
// Waits until a queued or running callback has finished, so call it at PASSIVE_LEVEL, not from the
// callback itself and not while holding a lock that the callback takes.
VOID WdfWorkItemFlush(WDFWORKITEM WorkItem);
WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM WorkItem);

// ---- DPCs ------------------------------------------------------------------------------------------------

using EVT_WDF_DPC = VOID(WDFDPC Dpc);
using PFN_WDF_DPC = EVT_WDF_DPC*;

// Settings for a driver-created DPC, which is separate from the one belonging to an interrupt
// object. The callback runs at DISPATCH_LEVEL.
struct WDF_DPC_CONFIG {
    ULONG Size;
    PFN_WDF_DPC EvtDpcFunc;
    BOOLEAN AutomaticSerialization;
};
using PWDF_DPC_CONFIG = WDF_DPC_CONFIG*;

// Serialization with the parent is on by default, as for timers and work items. Clear the field
// afterwards when the callback does its own locking or the parent's callbacks run at passive
// level.
inline VOID WDF_DPC_CONFIG_INIT(PWDF_DPC_CONFIG Config, PFN_WDF_DPC EvtDpcFunc) {
    RtlZeroMemory(Config, sizeof(WDF_DPC_CONFIG));
    Config->Size = sizeof(WDF_DPC_CONFIG);
    Config->EvtDpcFunc = EvtDpcFunc;
    Config->AutomaticSerialization = TRUE;
}

NTSTATUS WdfDpcCreate(PWDF_DPC_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFDPC* Dpc);
// FALSE when the DPC was already queued.
BOOLEAN WdfDpcEnqueue(WDFDPC Dpc);
// TRUE when a queued DPC was removed before it ran.
BOOLEAN WdfDpcCancel(WDFDPC Dpc, BOOLEAN Wait);
// The cast back has to match the ParentObject given when the DPC was created.
WDFOBJECT WdfDpcGetParentObject(WDFDPC Dpc);

// ---- Memory ----------------------------------------------------------------------------------------------

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag,
                         size_t BufferSize, WDFMEMORY* Memory, PVOID* Buffer);
// Wraps a buffer that stays the driver's property: deleting the memory object does not free it,
// and the buffer has to outlive the object.
NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, size_t BufferSize,
                                     WDFMEMORY* Memory);
// The pointer is valid as long as the memory object is. BufferSize may be null when the caller
// knows the length.
PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize);
// Copies from the caller's buffer into the memory object. The range DestinationOffset plus the
// byte count is checked against the object's size, and a copy that does not fit fails instead of
// being cut short.
NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset, PVOID Buffer,
                                 size_t NumBytesToCopyFrom);
// The opposite direction: reads the memory object into the caller's buffer. The check covers the
// memory object's size; that Buffer holds NumBytesToCopyTo bytes is up to the caller.
NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, size_t SourceOffset, PVOID Buffer,
                               size_t NumBytesToCopyTo);

// ---- DMA -------------------------------------------------------------------------------------------------

enum WDF_DMA_PROFILE {
    WdfDmaProfileInvalid = 0,
    // Packet profiles give the device one contiguous range per transfer, while scatter/gather
    // profiles give it a list of ranges. The variants with 64 in the name are for devices that can
    // address 64 bits; without it, buffers are kept within reach of 32-bit addresses.
    WdfDmaProfilePacket,
    WdfDmaProfileScatterGather,
    WdfDmaProfilePacket64,
    WdfDmaProfileScatterGather64,
    WdfDmaProfileScatterGatherDuplex,
    WdfDmaProfileScatterGather64Duplex,
    WdfDmaProfileSystem,
    WdfDmaProfileSystemDuplex,
    WdfDmaProfileMaximum,
};

using EVT_WDF_DMA_ENABLER_FILL = NTSTATUS(WDFDMAENABLER DmaEnabler);
using PFN_WDF_DMA_ENABLER_FILL = EVT_WDF_DMA_ENABLER_FILL*;
using EVT_WDF_DMA_ENABLER_FLUSH = NTSTATUS(WDFDMAENABLER DmaEnabler);
using PFN_WDF_DMA_ENABLER_FLUSH = EVT_WDF_DMA_ENABLER_FLUSH*;
using EVT_WDF_DMA_ENABLER_ENABLE = NTSTATUS(WDFDMAENABLER DmaEnabler);
using PFN_WDF_DMA_ENABLER_ENABLE = EVT_WDF_DMA_ENABLER_ENABLE*;
using EVT_WDF_DMA_ENABLER_DISABLE = NTSTATUS(WDFDMAENABLER DmaEnabler);
using PFN_WDF_DMA_ENABLER_DISABLE = EVT_WDF_DMA_ENABLER_DISABLE*;
using EVT_WDF_DMA_ENABLER_SELFMANAGED_IO_START = NTSTATUS(WDFDMAENABLER DmaEnabler);
using PFN_WDF_DMA_ENABLER_SELFMANAGED_IO_START = EVT_WDF_DMA_ENABLER_SELFMANAGED_IO_START*;
using EVT_WDF_DMA_ENABLER_SELFMANAGED_IO_STOP = NTSTATUS(WDFDMAENABLER DmaEnabler);
using PFN_WDF_DMA_ENABLER_SELFMANAGED_IO_STOP = EVT_WDF_DMA_ENABLER_SELFMANAGED_IO_STOP*;

// Describes the device's DMA abilities for WdfDmaEnablerCreate. Common buffers are created from
// the resulting enabler, so the address width chosen here bounds where they can lie.
struct WDF_DMA_ENABLER_CONFIG {
    ULONG Size;
    WDF_DMA_PROFILE Profile;
    // Largest single transfer in bytes; longer requests have to be split.
    size_t MaximumLength;
    PFN_WDF_DMA_ENABLER_FILL EvtDmaEnablerFill;
    PFN_WDF_DMA_ENABLER_FLUSH EvtDmaEnablerFlush;
    // Disable comes before Enable in this record, while their types are declared the other way
    // round above. Both have the same signature, so assign them by name: a swapped positional
    // initializer would compile.
    PFN_WDF_DMA_ENABLER_DISABLE EvtDmaEnablerDisable;
    PFN_WDF_DMA_ENABLER_ENABLE EvtDmaEnablerEnable;
    PFN_WDF_DMA_ENABLER_SELFMANAGED_IO_START EvtDmaEnablerSelfManagedIoStart;
    PFN_WDF_DMA_ENABLER_SELFMANAGED_IO_STOP EvtDmaEnablerSelfManagedIoStop;
    // Zero keeps the address width that the profile implies; another value states the number of
    // address bits the device really drives.
    ULONG AddressWidthOverride;
    ULONG WdmDmaVersionOverride;
    ULONG Flags;
};
using PWDF_DMA_ENABLER_CONFIG = WDF_DMA_ENABLER_CONFIG*;

// The callbacks and overrides stay zero, which selects the framework's own handling.
inline VOID WDF_DMA_ENABLER_CONFIG_INIT(PWDF_DMA_ENABLER_CONFIG Config, WDF_DMA_PROFILE Profile,
                                        size_t MaximumLength) {
    RtlZeroMemory(Config, sizeof(WDF_DMA_ENABLER_CONFIG));
    Config->Size = sizeof(WDF_DMA_ENABLER_CONFIG);
    Config->Profile = Profile;
    Config->MaximumLength = MaximumLength;
}

// The enabler belongs to the device by default and needs the device's alignment requirement to be
// in place first.
NTSTATUS WdfDmaEnablerCreate(WDFDEVICE Device, PWDF_DMA_ENABLER_CONFIG Config,
                             PWDF_OBJECT_ATTRIBUTES Attributes, WDFDMAENABLER* DmaEnablerHandle);
// Allocates memory that processor and device share for as long as the object lives, such as
// descriptor rings. Call it at PASSIVE_LEVEL, typically during setup, since a long contiguous
// range is harder to get later.
NTSTATUS WdfCommonBufferCreate(WDFDMAENABLER DmaEnabler, size_t Length, PWDF_OBJECT_ATTRIBUTES Attributes,
                               WDFCOMMONBUFFER* CommonBuffer);
// The address for the driver's own reads and writes. The device must not be given this one.
PVOID WdfCommonBufferGetAlignedVirtualAddress(WDFCOMMONBUFFER CommonBuffer);
// The address to program into the device. It can differ from the physical address when DMA is
// remapped, so do not compute it from the virtual address.
PHYSICAL_ADDRESS WdfCommonBufferGetAlignedLogicalAddress(WDFCOMMONBUFFER CommonBuffer);
// The length asked for at creation, without the extra room taken for alignment.
size_t WdfCommonBufferGetLength(WDFCOMMONBUFFER CommonBuffer);

// ---- Interrupts ------------------------------------------------------------------------------------------

enum WDF_INTERRUPT_POLARITY {
    WdfInterruptPolarityUnknown = 0,
    WdfInterruptActiveHigh,
    WdfInterruptActiveLow,
};

using EVT_WDF_INTERRUPT_ISR = BOOLEAN(WDFINTERRUPT Interrupt, ULONG MessageID);
using PFN_WDF_INTERRUPT_ISR = EVT_WDF_INTERRUPT_ISR*;
using EVT_WDF_INTERRUPT_DPC = VOID(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject);
using PFN_WDF_INTERRUPT_DPC = EVT_WDF_INTERRUPT_DPC*;
using EVT_WDF_INTERRUPT_ENABLE = NTSTATUS(WDFINTERRUPT Interrupt, WDFDEVICE AssociatedDevice);
using PFN_WDF_INTERRUPT_ENABLE = EVT_WDF_INTERRUPT_ENABLE*;
using EVT_WDF_INTERRUPT_DISABLE = NTSTATUS(WDFINTERRUPT Interrupt, WDFDEVICE AssociatedDevice);
using PFN_WDF_INTERRUPT_DISABLE = EVT_WDF_INTERRUPT_DISABLE*;
using EVT_WDF_INTERRUPT_WORKITEM = VOID(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject);
using PFN_WDF_INTERRUPT_WORKITEM = EVT_WDF_INTERRUPT_WORKITEM*;
using EVT_WDF_INTERRUPT_SYNCHRONIZE = BOOLEAN(WDFINTERRUPT Interrupt, WDFCONTEXT Context);
using PFN_WDF_INTERRUPT_SYNCHRONIZE = EVT_WDF_INTERRUPT_SYNCHRONIZE*;

// Describes one interrupt, or one message of a message-signaled device, for WdfInterruptCreate.
// The ISR silences the device and queues the DPC or the work item, which does the longer part at a
// lower IRQL; the enable and disable callbacks bracket the time in D0 during which interrupts may
// arrive.
struct WDF_INTERRUPT_CONFIG {
    ULONG Size;
    // Null lets the framework supply the lock. Giving several interrupt objects the same lock
    // keeps their ISRs from running at the same time.
    WDFSPINLOCK SpinLock;
    WDF_TRI_STATE ShareVector;
    BOOLEAN FloatingSave;
    // Concerns the DPC or work item and the parent's other callbacks, not the ISR, which is
    // protected by the interrupt lock.
    BOOLEAN AutomaticSerialization;
    PFN_WDF_INTERRUPT_ISR EvtInterruptIsr;
    PFN_WDF_INTERRUPT_DPC EvtInterruptDpc;
    PFN_WDF_INTERRUPT_ENABLE EvtInterruptEnable;
    PFN_WDF_INTERRUPT_DISABLE EvtInterruptDisable;
    PFN_WDF_INTERRUPT_WORKITEM EvtInterruptWorkItem;
    // Needed when the interrupt is created in EvtDevicePrepareHardware: the raw and translated
    // descriptors at the same index tie the object to its resource. For interrupts created in
    // device add they stay null and the framework assigns the resources.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptRaw;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptTranslated;
    // Used with PassiveHandling, where the ISR runs at PASSIVE_LEVEL and a spin lock would not do.
    WDFWAITLOCK WaitLock;
    BOOLEAN PassiveHandling;
    WDF_TRI_STATE ReportInactiveOnPowerDown;
    BOOLEAN CanWakeDevice;
};
using PWDF_INTERRUPT_CONFIG = WDF_INTERRUPT_CONFIG*;

// AutomaticSerialization stays FALSE here, unlike in the timer, work item and DPC initializers, so
// a driver that relies on it must set it. EvtInterruptDpc may be null when the work item or the
// ISR alone does the work.
inline VOID WDF_INTERRUPT_CONFIG_INIT(PWDF_INTERRUPT_CONFIG Configuration,
                                      PFN_WDF_INTERRUPT_ISR EvtInterruptIsr,
                                      PFN_WDF_INTERRUPT_DPC EvtInterruptDpc) {
    RtlZeroMemory(Configuration, sizeof(WDF_INTERRUPT_CONFIG));
    Configuration->Size = sizeof(WDF_INTERRUPT_CONFIG);
    Configuration->ShareVector = WdfUseDefault;
    Configuration->EvtInterruptIsr = EvtInterruptIsr;
    Configuration->EvtInterruptDpc = EvtInterruptDpc;
    Configuration->ReportInactiveOnPowerDown = WdfUseDefault;
}

// Filled by WdfInterruptGetInfo. Vector, Irql and the other assigned values are meaningful once
// the device has its resources, not right after the object is created.
struct WDF_INTERRUPT_INFO {
    ULONG Size;
    ULONG64 Reserved1;
    KAFFINITY TargetProcessorSet;
    ULONG Reserved2;
    // Index of the message this object serves; it applies when MessageSignaled is TRUE.
    ULONG MessageNumber;
    ULONG Vector;
    KIRQL Irql;
    KINTERRUPT_MODE Mode;
    WDF_INTERRUPT_POLARITY Polarity;
    BOOLEAN MessageSignaled;
    UCHAR ShareDisposition;
    // The alignment moves Group from offset 50 to offset 56 and makes the record 64 bytes.
    // Dropping it would shift the field away from where the framework writes it.
    alignas(8) USHORT Group;
};
using PWDF_INTERRUPT_INFO = WDF_INTERRUPT_INFO*;

// Size must be set before WdfInterruptGetInfo, which uses it to recognize the record.
inline VOID WDF_INTERRUPT_INFO_INIT(PWDF_INTERRUPT_INFO Info) {
    RtlZeroMemory(Info, sizeof(WDF_INTERRUPT_INFO));
    Info->Size = sizeof(WDF_INTERRUPT_INFO);
}

// Message-signaled devices need one object per message they want to handle separately; objects are
// matched to messages in the order of creation.
NTSTATUS WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration,
                            PWDF_OBJECT_ATTRIBUTES Attributes, WDFINTERRUPT* Interrupt);
// Returns FALSE when the DPC is already queued, and no second run is added. The DPC therefore has
// to process everything the ISR has recorded so far and not one event per call.
BOOLEAN WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt);
WDFDEVICE WdfInterruptGetDevice(WDFINTERRUPT Interrupt);
VOID WdfInterruptGetInfo(WDFINTERRUPT Interrupt, PWDF_INTERRUPT_INFO Info);
// Raises to the interrupt's IRQL and holds off its ISR, so keep the section short and do nothing
// in it that needs DISPATCH_LEVEL or lower.
VOID WdfInterruptAcquireLock(WDFINTERRUPT Interrupt);
VOID WdfInterruptReleaseLock(WDFINTERRUPT Interrupt);
// Runs Callback with the interrupt lock held and returns what Callback returned. FALSE is thus the
// callback's own answer and not a sign that the call failed.
BOOLEAN WdfInterruptSynchronize(WDFINTERRUPT Interrupt, PFN_WDF_INTERRUPT_SYNCHRONIZE Callback,
                                WDFCONTEXT Context);

// ---- I/O: requests, queues' dispatching, I/O targets, file objects, device interfaces --------------------

enum WDF_REQUEST_TYPE {
    // The values are the IRP major function codes, for example 0xE for device control, which is
    // why the numbering has gaps.
    WdfRequestTypeCreate = 0x0,
    WdfRequestTypeClose = 0x2,
    WdfRequestTypeRead = 0x3,
    WdfRequestTypeWrite = 0x4,
    WdfRequestTypeDeviceControl = 0xE,
    WdfRequestTypeDeviceControlInternal = 0xF,
    WdfRequestTypeCleanup = 0x12,
    WdfRequestTypeOther = 0x1B,
    WdfRequestTypeMax,
};

// A snapshot of what the request asks for. Type decides which member of Parameters is valid:
// Create, Read, Write, or DeviceIoControl for both kinds of device control.
struct WDF_REQUEST_PARAMETERS {
    // A USHORT here, where the other records in this header use ULONG. The record is 40 bytes, so
    // the narrower store in the initializer loses nothing.
    USHORT Size;
    UCHAR MinorFunction;
    WDF_REQUEST_TYPE Type;
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            size_t Length;
            ULONG Key;
            LONGLONG DeviceOffset;
        } Read;
        struct {
            size_t Length;
            ULONG Key;
            LONGLONG DeviceOffset;
        } Write;
        struct {
            size_t OutputBufferLength;
            size_t InputBufferLength;
            ULONG IoControlCode;
            // The raw input pointer of a METHOD_NEITHER request. It may be a user-mode address,
            // valid in the sender's context alone, so it needs probing and locking before use.
            PVOID Type3InputBuffer;
        } DeviceIoControl;
    } Parameters;
};
using PWDF_REQUEST_PARAMETERS = WDF_REQUEST_PARAMETERS*;

// Comes before WdfRequestGetParameters, which checks Size.
inline VOID WDF_REQUEST_PARAMETERS_INIT(PWDF_REQUEST_PARAMETERS Parameters) {
    RtlZeroMemory(Parameters, sizeof(WDF_REQUEST_PARAMETERS));
    Parameters->Size = sizeof(WDF_REQUEST_PARAMETERS);
}

VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters);
// Ends the driver's ownership: the request, its buffers and its context must not be touched
// afterwards unless the driver took a reference. A request is completed exactly once.
VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status);
// Information becomes the byte count the sender sees. It must not exceed the output buffer, since
// that many bytes are copied back for buffered I/O.
VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information);
// Stores the count for a later WdfRequestComplete; WdfRequestCompleteWithInformation does both in
// one call.
VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information);
ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request);
NTSTATUS WdfRequestGetStatus(WDFREQUEST Request);
// The request's buffers: STATUS_BUFFER_TOO_SMALL when shorter than the minimum, STATUS_INVALID_DEVICE_REQUEST
// when the request type has none.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                       size_t* Length);
// For METHOD_BUFFERED device control the input and output buffers are the same memory, so read the
// input, or copy it, before writing output. The length returned is the real size and may exceed
// MinimumRequiredSize.
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer,
                                        size_t* Length);
// Returns the buffer as a memory object owned by the request, useful for passing it on to an I/O
// target. It goes away when the request completes.
NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY* Memory);
NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory);
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request);
// May be null for a request that was not sent through a file handle, so check before using it to
// find per-handle state.
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request);
// KernelMode for a request a kernel component sent, UserMode for one from a user-mode handle.
KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST Request);

// Driver-created requests, for sending to an I/O target.
NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget,
                          WDFREQUEST* Request);

// Flags for WdfRequestReuse. With no flags the request keeps its IRP; with SET_NEW_IRP it takes
// the one in NewIrp.
#define WDF_REQUEST_REUSE_NO_FLAGS 0x00000000
#define WDF_REQUEST_REUSE_SET_NEW_IRP 0x00000001
struct WDF_REQUEST_REUSE_PARAMS {
    ULONG Size;
    ULONG Flags;
    // Initial completion status of the request after reuse, seen if the request is not sent
    // successfully.
    NTSTATUS Status;
    PIRP NewIrp;
};
using PWDF_REQUEST_REUSE_PARAMS = WDF_REQUEST_REUSE_PARAMS*;
// NewIrp stays null, so a caller that passes WDF_REQUEST_REUSE_SET_NEW_IRP must assign it after
// this call.
inline VOID WDF_REQUEST_REUSE_PARAMS_INIT(PWDF_REQUEST_REUSE_PARAMS Params, ULONG Flags, NTSTATUS Status) {
    RtlZeroMemory(Params, sizeof(WDF_REQUEST_REUSE_PARAMS));
    Params->Size = sizeof(WDF_REQUEST_REUSE_PARAMS);
    Params->Flags = Flags;
    Params->Status = Status;
}
// Makes a driver-created request ready for another trip, saving an allocation per send. The cycle
// is reuse, format, set the completion routine, send; reuse is allowed once the previous send has
// completed.
NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams);

// Send options combine by OR. TIMEOUT gives meaning to the Timeout field, which is ignored without
// it.
#define WDF_REQUEST_SEND_OPTION_TIMEOUT 0x00000001
// Blocks the caller until the request completes, so it needs PASSIVE_LEVEL; combine it with a
// time-out when the target might not answer.
#define WDF_REQUEST_SEND_OPTION_SYNCHRONOUS 0x00000002
// Sends even when the target is stopped, for example for requests needed during power-up or
// power-down.
#define WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE 0x00000004
// Hands the request on for good: the driver gets no completion callback and must not complete the
// request itself. If the send fails, the driver still owns the request and completes it.
#define WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET 0x00000008
struct WDF_REQUEST_SEND_OPTIONS {
    ULONG Size;
    ULONG Flags;
    LONGLONG Timeout; // 100 ns; negative relative
};
using PWDF_REQUEST_SEND_OPTIONS = WDF_REQUEST_SEND_OPTIONS*;
// Assigns Flags outright, so call it before WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT, whose flag it
// would erase.
inline VOID WDF_REQUEST_SEND_OPTIONS_INIT(PWDF_REQUEST_SEND_OPTIONS Options, ULONG Flags) {
    RtlZeroMemory(Options, sizeof(WDF_REQUEST_SEND_OPTIONS));
    Options->Size = sizeof(WDF_REQUEST_SEND_OPTIONS);
    Options->Flags = Flags;
}
// Sets the flag and the value together so that neither is forgotten. For a 500 ms limit pass
// WDF_REL_TIMEOUT_IN_MS(500), which is -5,000,000.
inline VOID WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(PWDF_REQUEST_SEND_OPTIONS Options, LONGLONG Timeout) {
    Options->Flags |= WDF_REQUEST_SEND_OPTION_TIMEOUT;
    Options->Timeout = Timeout;
}

// Result of a sent request. IoStatus holds the status and byte count; Type tells which member of
// Parameters describes the buffers that were used.
struct WDF_REQUEST_COMPLETION_PARAMS {
    ULONG Size;
    WDF_REQUEST_TYPE Type;
    IO_STATUS_BLOCK IoStatus;
    union {
        struct {
            WDFMEMORY Buffer;
            size_t Length;
            size_t Offset;
        } Read;
        struct {
            WDFMEMORY Buffer;
            size_t Length;
            size_t Offset;
        } Write;
        struct {
            ULONG IoControlCode;
            struct {
                WDFMEMORY Buffer;
                size_t Offset;
            } Input;
            struct {
                WDFMEMORY Buffer;
                size_t Offset;
                size_t Length;
            } Output;
        } Ioctl;
    } Parameters;
};
using PWDF_REQUEST_COMPLETION_PARAMS = WDF_REQUEST_COMPLETION_PARAMS*;
// Sets a type that has no member in Parameters, so the union is not to be read until the framework
// has filled the record.
inline VOID WDF_REQUEST_COMPLETION_PARAMS_INIT(PWDF_REQUEST_COMPLETION_PARAMS Params) {
    RtlZeroMemory(Params, sizeof(WDF_REQUEST_COMPLETION_PARAMS));
    Params->Size = sizeof(WDF_REQUEST_COMPLETION_PARAMS);
    Params->Type = WdfRequestTypeOther;
}

using EVT_WDF_REQUEST_COMPLETION_ROUTINE = VOID(WDFREQUEST Request, WDFIOTARGET Target,
                                                PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context);
using PFN_WDF_REQUEST_COMPLETION_ROUTINE = EVT_WDF_REQUEST_COMPLETION_ROUTINE*;
// Set before an asynchronous send. The routine may run at DISPATCH_LEVEL and even before
// WdfRequestSend returns, so CompletionContext must be complete and stay valid from the send
// onwards.
VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext);
// For use after a synchronous send, where no completion routine received the parameters.
VOID WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params);
// FALSE when the request could not be sent (its status says why); synchronous sends return when done.
BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options);
// Asks for cancellation and returns without waiting; the request still completes through its
// completion routine. Hold a reference while calling, because the request may be completing at the
// same moment.
BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request);

using EVT_WDF_REQUEST_CANCEL = VOID(WDFREQUEST Request);
using PFN_WDF_REQUEST_CANCEL = EVT_WDF_REQUEST_CANCEL*;
// After this call the cancel routine can run at once and complete the request, so the request must
// not be touched without coordination. Before completing it elsewhere, call
// WdfRequestUnmarkCancelable and leave completion to the cancel routine if the answer is
// STATUS_CANCELLED.
VOID WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel);
// STATUS_CANCELLED when the request was cancelled already (the driver completes it then).
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel);
// STATUS_CANCELLED when the cancel routine runs or ran.
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request);
// A poll for long-running handlers that keep a request without marking it cancelable.
BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request);
// Passes ownership to the other queue on success. On failure the driver still owns the request and
// has to complete it.
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue);
// Answers EvtIoStop. Requeue TRUE puts the request back so that it is delivered again later; FALSE
// keeps it with the driver, which hears of the restart through EvtIoResume.
VOID WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue);

// Bits of the ActionFlags argument of EvtIoStop. Suspend means the queue is stopping for a power
// change; purge means the device is going away and requests should be finished.
#define WdfRequestStopActionSuspend 0x01
#define WdfRequestStopActionPurge 0x02
// Added to one of the two bits above: 0x10000001 is a suspend for a request marked cancelable.
// Test with AND, since an equality check would miss it, and unmark the request before completing
// or requeuing it.
#define WdfRequestStopRequestCancelable 0x10000000

// ---- Queues: dispatching and state ----

enum WDF_IO_QUEUE_STATE {
    // State bits, reported in combination. A running queue with nothing queued and nothing held by
    // the driver shows 0x01 | 0x02 | 0x04 | 0x08 = 0x0F.
    WdfIoQueueAcceptRequests = 0x01,
    WdfIoQueueDispatchRequests = 0x02,
    WdfIoQueueNoRequests = 0x04,
    WdfIoQueueDriverNoRequests = 0x08,
    WdfIoQueuePnpHeld = 0x10,
};
using EVT_WDF_IO_QUEUE_STATE = VOID(WDFQUEUE Queue, WDFCONTEXT Context);
using PFN_WDF_IO_QUEUE_STATE = EVT_WDF_IO_QUEUE_STATE*;

// Routes one request type to a queue other than the default. Call it once per type that needs its
// own queue, after that queue is created.
NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE Device, WDFQUEUE Queue, WDF_REQUEST_TYPE RequestType);
WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device);
// STATUS_NO_MORE_ENTRIES when the queue holds none.
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest);
// Resumes both accepting and dispatching after a stop or a purge.
VOID WdfIoQueueStart(WDFQUEUE Queue);
// Stops delivery but goes on accepting, so new requests pile up until WdfIoQueueStart.
// StopComplete runs when the requests already delivered are finished; null skips the notice.
VOID WdfIoQueueStop(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context);
// Waits for the requests the driver already holds. Calling it from a handler of the same queue, or
// with such a request in hand, waits on itself.
VOID WdfIoQueueStopSynchronously(WDFQUEUE Queue);
// Unlike a stop, a purge refuses new requests and cancels those still queued. PurgeComplete runs
// when the delivered ones are done as well.
VOID WdfIoQueuePurge(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE PurgeComplete, WDFCONTEXT Context);
VOID WdfIoQueuePurgeSynchronously(WDFQUEUE Queue);
// Either count pointer may be null. The counts can be out of date by the time the caller looks, so
// use them for diagnosis and not to decide on locking.
WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE Queue, PULONG QueueRequests, PULONG DriverRequests);

// ---- I/O targets ----

enum WDF_IO_TARGET_STATE {
    WdfIoTargetStateUndefined = 0,
    WdfIoTargetStarted,
    WdfIoTargetStopped,
    WdfIoTargetClosedForQueryRemove,
    WdfIoTargetClosed,
    WdfIoTargetDeleted,
    WdfIoTargetPurged,
};
// What WdfIoTargetStop does with requests already sent: cancel them, wait for them, or leave them
// on their way. The first two return after the requests have finished, so they need PASSIVE_LEVEL.
enum WDF_IO_TARGET_SENT_IO_ACTION {
    WdfIoTargetSentIoUndefined = 0,
    WdfIoTargetCancelSentIo,
    WdfIoTargetWaitForSentIoToComplete,
    WdfIoTargetLeaveSentIoPending,
};
enum WDF_IO_TARGET_PURGE_IO_ACTION {
    WdfIoTargetPurgeIoUndefined = 0,
    WdfIoTargetPurgeIoAndWait,
    WdfIoTargetPurgeIo,
};
enum WDF_IO_TARGET_OPEN_TYPE {
    // The open type decides which fields of WDF_IO_TARGET_OPEN_PARAMS are read: the object
    // pointers for an existing device, TargetDeviceName for a name, and FileName for a local
    // target by file.
    WdfIoTargetOpenUndefined = 0,
    WdfIoTargetOpenUseExistingDevice = 1,
    WdfIoTargetOpenByName = 2,
    WdfIoTargetOpenReopen = 3,
    WdfIoTargetOpenLocalTargetByFile = 4,
};

using EVT_WDF_IO_TARGET_QUERY_REMOVE = NTSTATUS(WDFIOTARGET IoTarget);
using PFN_WDF_IO_TARGET_QUERY_REMOVE = EVT_WDF_IO_TARGET_QUERY_REMOVE*;
using EVT_WDF_IO_TARGET_REMOVE_CANCELED = VOID(WDFIOTARGET IoTarget);
using PFN_WDF_IO_TARGET_REMOVE_CANCELED = EVT_WDF_IO_TARGET_REMOVE_CANCELED*;
using EVT_WDF_IO_TARGET_REMOVE_COMPLETE = VOID(WDFIOTARGET IoTarget);
using PFN_WDF_IO_TARGET_REMOVE_COMPLETE = EVT_WDF_IO_TARGET_REMOVE_COMPLETE*;

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_OPEN 0x00000001
#define FILE_ATTRIBUTE_NORMAL 0x00000080

// Covers the several ways of opening a remote target in one record. The three callbacks let the
// driver follow removal of the target: close for the query, reopen if the removal is canceled,
// close for good when it completes.
struct WDF_IO_TARGET_OPEN_PARAMS {
    ULONG Size;
    WDF_IO_TARGET_OPEN_TYPE Type;
    PFN_WDF_IO_TARGET_QUERY_REMOVE EvtIoTargetQueryRemove;
    PFN_WDF_IO_TARGET_REMOVE_CANCELED EvtIoTargetRemoveCanceled;
    PFN_WDF_IO_TARGET_REMOVE_COMPLETE EvtIoTargetRemoveComplete;
    PDEVICE_OBJECT TargetDeviceObject;
    PFILE_OBJECT TargetFileObject;
    UNICODE_STRING TargetDeviceName;
    ACCESS_MASK DesiredAccess;
    ULONG ShareAccess;
    ULONG FileAttributes;
    ULONG CreateDisposition;
    ULONG CreateOptions;
    PVOID EaBuffer;
    ULONG EaBufferLength;
    PLONGLONG AllocationSize;
    ULONG FileInformation;
    UNICODE_STRING FileName;
};
using PWDF_IO_TARGET_OPEN_PARAMS = WDF_IO_TARGET_OPEN_PARAMS*;

// Prepares a shared open of an existing device by name. Fields for a special access mode or the
// removal callbacks are changed after this call and before WdfIoTargetOpen.
inline VOID WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(PWDF_IO_TARGET_OPEN_PARAMS Params,
                                                        PCUNICODE_STRING TargetDeviceName,
                                                        ACCESS_MASK DesiredAccess) {
    RtlZeroMemory(Params, sizeof(WDF_IO_TARGET_OPEN_PARAMS));
    Params->Size = sizeof(WDF_IO_TARGET_OPEN_PARAMS);
    Params->Type = WdfIoTargetOpenByName;
    // Copies the string header and not the characters, so the name's buffer has to stay valid
    // until WdfIoTargetOpen has used it.
    Params->TargetDeviceName = *TargetDeviceName;
    Params->DesiredAccess = DesiredAccess;
    Params->CreateOptions = FILE_NON_DIRECTORY_FILE;
    // Lets others read and write through their own handles; a driver that wants the device to
    // itself sets 0 here afterwards.
    Params->ShareAccess = FILE_SHARE_READ | FILE_SHARE_WRITE;
    Params->FileAttributes = FILE_ATTRIBUTE_NORMAL;
    // Opens what exists and fails otherwise, instead of creating something new.
    Params->CreateDisposition = FILE_OPEN;
}
// Reopens a target with the settings of its earlier open, which is why no name is given. It
// belongs in the remove-canceled callback, after WdfIoTargetCloseForQueryRemove.
inline VOID WDF_IO_TARGET_OPEN_PARAMS_INIT_REOPEN(PWDF_IO_TARGET_OPEN_PARAMS Params) {
    RtlZeroMemory(Params, sizeof(WDF_IO_TARGET_OPEN_PARAMS));
    Params->Size = sizeof(WDF_IO_TARGET_OPEN_PARAMS);
    Params->Type = WdfIoTargetOpenReopen;
}

// Selects part of a memory object for a transfer: offset 16 and length 64 use bytes 16 to 79. A
// null pointer where one is accepted means the whole object.
struct WDFMEMORY_OFFSET {
    size_t BufferOffset;
    size_t BufferLength;
};
using PWDFMEMORY_OFFSET = WDFMEMORY_OFFSET*;

enum WDF_MEMORY_DESCRIPTOR_TYPE {
    WdfMemoryDescriptorTypeInvalid = 0,
    WdfMemoryDescriptorTypeBuffer,
    WdfMemoryDescriptorTypeMdl,
    WdfMemoryDescriptorTypeHandle,
};
// Tagged union that lets the synchronous send functions accept a plain buffer or a memory object.
// Type must match the member filled in, which the two initializers below see to.
struct WDF_MEMORY_DESCRIPTOR {
    WDF_MEMORY_DESCRIPTOR_TYPE Type;
    union {
        struct {
            PVOID Buffer;
            ULONG Length;
        } BufferType;
        struct {
            WDFMEMORY Memory;
            PWDFMEMORY_OFFSET Offsets;
        } HandleType;
    } u;
};
using PWDF_MEMORY_DESCRIPTOR = WDF_MEMORY_DESCRIPTOR*;
// Stores the pointer alone, so Buffer must stay valid until the send returns. A local variable
// serves, because the functions that take descriptors are synchronous.
inline VOID WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR Descriptor, PVOID Buffer, ULONG Length) {
    RtlZeroMemory(Descriptor, sizeof(WDF_MEMORY_DESCRIPTOR));
    Descriptor->Type = WdfMemoryDescriptorTypeBuffer;
    Descriptor->u.BufferType.Buffer = Buffer;
    Descriptor->u.BufferType.Length = Length;
}
// Offsets may be null for the whole memory object. Otherwise it is kept as a pointer and has to
// live as long as the descriptor is in use.
inline VOID WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(PWDF_MEMORY_DESCRIPTOR Descriptor, WDFMEMORY Memory,
                                              PWDFMEMORY_OFFSET Offsets) {
    RtlZeroMemory(Descriptor, sizeof(WDF_MEMORY_DESCRIPTOR));
    Descriptor->Type = WdfMemoryDescriptorTypeHandle;
    Descriptor->u.HandleType.Memory = Memory;
    Descriptor->u.HandleType.Offsets = Offsets;
}

// The device's local target: the device below it in its stack.
WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device);
// Creates a closed remote target; it takes requests after WdfIoTargetOpen has succeeded. The local
// target from WdfDeviceGetIoTarget needs neither call.
NTSTATUS WdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes,
                           WDFIOTARGET* IoTarget);
NTSTATUS WdfIoTargetOpen(WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams);
// Closes the handle so that the removal can go ahead but keeps what a reopen needs. Use it in the
// query-remove callback; WdfIoTargetClose ends the use of the target instead.
VOID WdfIoTargetCloseForQueryRemove(WDFIOTARGET IoTarget);
VOID WdfIoTargetClose(WDFIOTARGET IoTarget);
// Undoes a stop or a purge so that the target sends requests again.
NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget);
// While stopped, the target queues new requests instead of passing them on, unless they carry
// WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE.
VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action);
// In contrast to a stop, new requests fail instead of being queued, and pending ones are canceled.
VOID WdfIoTargetPurge(WDFIOTARGET IoTarget, WDF_IO_TARGET_PURGE_IO_ACTION Action);
WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET IoTarget);
WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET IoTarget);
// Builds the next request for this target without sending it. Format first, then set the
// completion routine, then send. The framework takes references on the memory objects, but the
// offset records describe them and should match their sizes.
NTSTATUS WdfIoTargetFormatRequestForIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                          WDFMEMORY InputBuffer, PWDFMEMORY_OFFSET InputBufferOffset,
                                          WDFMEMORY OutputBuffer, PWDFMEMORY_OFFSET OutputBufferOffset);
NTSTATUS WdfIoTargetFormatRequestForInternalIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                  WDFMEMORY InputBuffer, PWDFMEMORY_OFFSET InputBufferOffset,
                                                  WDFMEMORY OutputBuffer,
                                                  PWDFMEMORY_OFFSET OutputBufferOffset);
// OutputBuffer is where the data read arrives. DeviceOffset may be null for devices that have no
// position.
NTSTATUS WdfIoTargetFormatRequestForRead(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY OutputBuffer,
                                         PWDFMEMORY_OFFSET OutputBufferOffset, PLONGLONG DeviceOffset);
// InputBuffer supplies the data to write; it must not change until the request completes.
NTSTATUS WdfIoTargetFormatRequestForWrite(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY InputBuffer,
                                          PWDFMEMORY_OFFSET InputBufferOffset, PLONGLONG DeviceOffset);
// Request may be null (the framework makes one). BytesReturned may be null.
NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                           PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                           PULONG_PTR BytesReturned);

// ---- File objects ----

enum WDF_FILEOBJECT_CLASS {
    // States whether the driver needs file objects and where the framework may keep its pointer to
    // them. The FsContext choices are for stacks in which no other driver uses that field.
    WdfFileObjectInvalid = 0,
    WdfFileObjectNotRequired = 1,
    WdfFileObjectWdfCanUseFsContext = 2,
    WdfFileObjectWdfCanUseFsContext2 = 3,
    WdfFileObjectWdfCannotUseFsContexts = 4,
    // A flag to be combined by OR with one of the classes above, for requests that can arrive
    // without a file object.
    WdfFileObjectCanBeOptional = 0x10000000,
};
using EVT_WDF_DEVICE_FILE_CREATE = VOID(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject);
using PFN_WDF_DEVICE_FILE_CREATE = EVT_WDF_DEVICE_FILE_CREATE*;
using EVT_WDF_FILE_CLOSE = VOID(WDFFILEOBJECT FileObject);
using PFN_WDF_FILE_CLOSE = EVT_WDF_FILE_CLOSE*;
using EVT_WDF_FILE_CLEANUP = VOID(WDFFILEOBJECT FileObject);
using PFN_WDF_FILE_CLEANUP = EVT_WDF_FILE_CLEANUP*;
// Callbacks for the life of a handle. Create must end in a completed request; cleanup runs when
// the last handle is closed, while I/O may still be pending; close runs when the last reference is
// gone.
struct WDF_FILEOBJECT_CONFIG {
    ULONG Size;
    PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
    PFN_WDF_FILE_CLOSE EvtFileClose;
    PFN_WDF_FILE_CLEANUP EvtFileCleanup;
    WDF_TRI_STATE AutoForwardCleanupClose;
    WDF_FILEOBJECT_CLASS FileObjectClass;
};
using PWDF_FILEOBJECT_CONFIG = WDF_FILEOBJECT_CONFIG*;
// Passing null for a callback leaves that step to the framework, which then completes create
// requests with success.
inline VOID WDF_FILEOBJECT_CONFIG_INIT(PWDF_FILEOBJECT_CONFIG FileEventCallbacks,
                                       PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate,
                                       PFN_WDF_FILE_CLOSE EvtFileClose, PFN_WDF_FILE_CLEANUP EvtFileCleanup) {
    RtlZeroMemory(FileEventCallbacks, sizeof(WDF_FILEOBJECT_CONFIG));
    FileEventCallbacks->Size = sizeof(WDF_FILEOBJECT_CONFIG);
    FileEventCallbacks->EvtDeviceFileCreate = EvtDeviceFileCreate;
    FileEventCallbacks->EvtFileClose = EvtFileClose;
    FileEventCallbacks->EvtFileCleanup = EvtFileCleanup;
    // The choice that makes no use of FsContext or FsContext2, so it works whatever other drivers
    // store there.
    FileEventCallbacks->FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    // With the default, a filter driver passes create, cleanup and close down the stack, and a
    // function driver does not.
    FileEventCallbacks->AutoForwardCleanupClose = WdfUseDefault;
}
// Applies to the init structure and therefore precedes WdfDeviceCreate. FileObjectAttributes can
// give each file object a typed context for per-handle state.
VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes);
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject);
PUNICODE_STRING WdfFileObjectGetFileName(WDFFILEOBJECT FileObject);

// ---- Device interfaces and WDM objects ----

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString);
// Turns an interface already made by WdfDeviceCreateDeviceInterface on or off. GUID and
// ReferenceString have to match that call; the framework itself enables interfaces when the device
// starts and disables them on removal.
VOID WdfDeviceSetDeviceInterfaceState(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                      PCUNICODE_STRING ReferenceString, BOOLEAN IsInterfaceEnabled);
// The driver's own device object in the stack. The framework owns it, so keep it no longer than
// the WDFDEVICE unless a reference is taken.
PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device);
// The device object of the bus driver at the bottom of the stack, which PnP functions of the
// kernel expect.
PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device);
VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType);

// ---- Power policy ----------------------------------------------------------------------------------------

using EVT_WDF_DEVICE_ARM_WAKE_FROM_S0 = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_ARM_WAKE_FROM_S0 = EVT_WDF_DEVICE_ARM_WAKE_FROM_S0*;
using EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0 = VOID(WDFDEVICE Device);
using PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0 = EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0*;
using EVT_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED = VOID(WDFDEVICE Device);
using PFN_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED = EVT_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED*;
using EVT_WDF_DEVICE_ARM_WAKE_FROM_SX = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_ARM_WAKE_FROM_SX = EVT_WDF_DEVICE_ARM_WAKE_FROM_SX*;
using EVT_WDF_DEVICE_DISARM_WAKE_FROM_SX = VOID(WDFDEVICE Device);
using PFN_WDF_DEVICE_DISARM_WAKE_FROM_SX = EVT_WDF_DEVICE_DISARM_WAKE_FROM_SX*;
using EVT_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED = VOID(WDFDEVICE Device);
using PFN_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED = EVT_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED*;
using EVT_WDF_DEVICE_ARM_WAKE_FROM_SX_WITH_REASON = NTSTATUS(WDFDEVICE Device, BOOLEAN DeviceWakeEnabled,
                                                             BOOLEAN ChildrenArmedForWake);
using PFN_WDF_DEVICE_ARM_WAKE_FROM_SX_WITH_REASON = EVT_WDF_DEVICE_ARM_WAKE_FROM_SX_WITH_REASON*;

// Wake callbacks of the power policy owner. The S0 set serves a device that idles while the system
// works, the Sx set a system that sleeps; arming prepares the hardware's wake signal, and
// disarming undoes it after return to D0.
struct WDF_POWER_POLICY_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_ARM_WAKE_FROM_S0 EvtDeviceArmWakeFromS0;
    PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0 EvtDeviceDisarmWakeFromS0;
    PFN_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED EvtDeviceWakeFromS0Triggered;
    PFN_WDF_DEVICE_ARM_WAKE_FROM_SX EvtDeviceArmWakeFromSx;
    PFN_WDF_DEVICE_DISARM_WAKE_FROM_SX EvtDeviceDisarmWakeFromSx;
    PFN_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED EvtDeviceWakeFromSxTriggered;
    // Takes the place of EvtDeviceArmWakeFromSx when the driver has to know whether the device's
    // own wake, an armed child, or both led to arming.
    PFN_WDF_DEVICE_ARM_WAKE_FROM_SX_WITH_REASON EvtDeviceArmWakeFromSxWithReason;
};
using PWDF_POWER_POLICY_EVENT_CALLBACKS = WDF_POWER_POLICY_EVENT_CALLBACKS*;

inline VOID WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(PWDF_POWER_POLICY_EVENT_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(WDF_POWER_POLICY_EVENT_CALLBACKS));
    Callbacks->Size = sizeof(WDF_POWER_POLICY_EVENT_CALLBACKS);
}

VOID WdfDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                               PWDF_POWER_POLICY_EVENT_CALLBACKS PowerPolicyEventCallbacks);

// ---- Power capabilities ----------------------------------------------------------------------------------

enum SYSTEM_POWER_STATE {
    // Indexes DeviceState in the capabilities record below: seven values, 0 to 6, with
    // PowerSystemMaximum as the array length.
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    PowerSystemMaximum,
};

// Overrides for the power abilities that the bus reports. A field left at its initial value keeps
// what the bus driver said, so set just those that the device knows better.
struct WDF_DEVICE_POWER_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE DeviceD1;
    WDF_TRI_STATE DeviceD2;
    WDF_TRI_STATE WakeFromD0;
    WDF_TRI_STATE WakeFromD1;
    WDF_TRI_STATE WakeFromD2;
    WDF_TRI_STATE WakeFromD3;
    // Highest-powered device state allowed in each system state. DeviceState[PowerSystemSleeping3]
    // is index 4; storing PowerDeviceD3 there says the device is in D3 during S3.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    DEVICE_POWER_STATE DeviceWake;
    SYSTEM_POWER_STATE SystemWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
    DEVICE_POWER_STATE IdealDxStateForSx;
};
using PWDF_DEVICE_POWER_CAPABILITIES = WDF_DEVICE_POWER_CAPABILITIES*;

// Fills the fields with "not specified" values instead of zeros, since zero would be a real
// statement: WdfFalse for a wake ability, or no delay at all for a latency.
inline VOID WDF_DEVICE_POWER_CAPABILITIES_INIT(PWDF_DEVICE_POWER_CAPABILITIES Caps) {
    RtlZeroMemory(Caps, sizeof(WDF_DEVICE_POWER_CAPABILITIES));
    Caps->Size = sizeof(WDF_DEVICE_POWER_CAPABILITIES);
    Caps->DeviceD1 = WdfUseDefault;
    Caps->DeviceD2 = WdfUseDefault;
    Caps->WakeFromD0 = WdfUseDefault;
    Caps->WakeFromD1 = WdfUseDefault;
    Caps->WakeFromD2 = WdfUseDefault;
    Caps->WakeFromD3 = WdfUseDefault;
    // PowerDeviceMaximum is not a real state and so marks an entry as untouched.
    for (ULONG i = 0; i < PowerSystemMaximum; i++)
        Caps->DeviceState[i] = PowerDeviceMaximum;
    Caps->DeviceWake = PowerDeviceMaximum;
    Caps->SystemWake = PowerSystemMaximum;
    // (ULONG)-1 means no latency given. Real values are in units of 100 microseconds.
    Caps->D1Latency = (ULONG)-1;
    Caps->D2Latency = (ULONG)-1;
    Caps->D3Latency = (ULONG)-1;
    Caps->IdealDxStateForSx = PowerDeviceMaximum;
}

VOID WdfDeviceSetPowerCapabilities(WDFDEVICE Device, PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities);

// ---- Idle and wake settings ------------------------------------------------------------------------------

inline VOID WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings,
                                                       WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps) {
    RtlZeroMemory(Settings, sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS));
    Settings->Size = sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS);
    Settings->IdleCaps = IdleCaps;
    Settings->DxState = PowerDeviceMaximum; // the deepest state from which the device can wake
    Settings->IdleTimeout = 0;              // the framework's default
    // Lets the user switch idling on or off in the device's properties; a device that must not
    // idle needs IdleDoNotAllowUserControl.
    Settings->UserControlOfIdleSettings = IdleAllowUserControl;
    Settings->Enabled = WdfUseDefault;
    Settings->PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
    Settings->IdleTimeoutType = DriverManagedIdleTimeout;
    Settings->ExcludeD3Cold = WdfUseDefault;
}

// STATUS_POWER_STATE_INVALID when the settings ask to wake from S0 and the device cannot.
NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings);

enum WDF_POWER_POLICY_SX_WAKE_USER_CONTROL {
    // Zero is invalid, so the wake settings have to be initialized before use.
    WakeUserControlInvalid = 0,
    WakeDoNotAllowUserControl,
    WakeAllowUserControl,
};

// Wake from system sleep, the counterpart of the S0 idle settings. The two Boolean fields concern
// a bus device whose children can wake the system.
struct WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS {
    ULONG Size;
    DEVICE_POWER_STATE DxState;
    WDF_POWER_POLICY_SX_WAKE_USER_CONTROL UserControlOfWakeSettings;
    WDF_TRI_STATE Enabled;
    // FALSE after the initializer, so an armed child does not by itself arm this device.
    BOOLEAN ArmForWakeIfChildrenAreArmedForWake;
    BOOLEAN IndicateChildWakeOnParentWake;
};
using PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS = WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS*;

// PowerDeviceMaximum leaves the sleep state to the framework, which takes the deepest one from
// which the device can still wake the system.
inline VOID WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings) {
    RtlZeroMemory(Settings, sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS));
    Settings->Size = sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS);
    Settings->Enabled = WdfUseDefault;
    Settings->DxState = PowerDeviceMaximum;
    Settings->UserControlOfWakeSettings = WakeAllowUserControl;
}

// Fails when the device cannot wake the system. Many drivers treat that as a missing feature and
// continue, since the device works without it.
NTSTATUS WdfDeviceAssignSxWakeSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings);

// ---- Child lists and PDOs ----

struct WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER {
    // First member of a driver-defined record that identifies a child. It holds the size of that
    // whole record, not of the header, and must equal IdentificationDescriptionSize in the list's
    // configuration.
    ULONG IdentificationDescriptionSize;
};
using PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER = WDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER*;
// The same scheme for the part of a child's description that may change while the child stays the
// same, such as its location on the bus.
struct WDF_CHILD_ADDRESS_DESCRIPTION_HEADER {
    ULONG AddressDescriptionSize;
};
using PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER = WDF_CHILD_ADDRESS_DESCRIPTION_HEADER*;

using EVT_WDF_CHILD_LIST_CREATE_DEVICE =
    NTSTATUS(WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription,
             PWDFDEVICE_INIT ChildInit);
using PFN_WDF_CHILD_LIST_CREATE_DEVICE = EVT_WDF_CHILD_LIST_CREATE_DEVICE*;
using EVT_WDF_CHILD_LIST_SCAN_FOR_CHILDREN = VOID(WDFCHILDLIST ChildList);
using PFN_WDF_CHILD_LIST_SCAN_FOR_CHILDREN = EVT_WDF_CHILD_LIST_SCAN_FOR_CHILDREN*;
using EVT_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COPY =
    VOID(WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER SourceIdentificationDescription,
         PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER DestinationIdentificationDescription);
using PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COPY =
    EVT_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COPY*;
using EVT_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_DUPLICATE = NTSTATUS(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER SourceIdentificationDescription,
    PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER DestinationIdentificationDescription);
using PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_DUPLICATE =
    EVT_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_DUPLICATE*;
using EVT_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COMPARE = BOOLEAN(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER FirstIdentificationDescription,
    PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER SecondIdentificationDescription);
using PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COMPARE =
    EVT_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COMPARE*;
using EVT_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_CLEANUP =
    VOID(WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription);
using PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_CLEANUP =
    EVT_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_CLEANUP*;
using EVT_WDF_CHILD_LIST_ADDRESS_DESCRIPTION_COPY =
    VOID(WDFCHILDLIST ChildList, PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER SourceAddressDescription,
         PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER DestinationAddressDescription);
using PFN_WDF_CHILD_LIST_ADDRESS_DESCRIPTION_COPY = EVT_WDF_CHILD_LIST_ADDRESS_DESCRIPTION_COPY*;
using EVT_WDF_CHILD_LIST_ADDRESS_DESCRIPTION_DUPLICATE =
    NTSTATUS(WDFCHILDLIST ChildList, PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER SourceAddressDescription,
             PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER DestinationAddressDescription);
using PFN_WDF_CHILD_LIST_ADDRESS_DESCRIPTION_DUPLICATE = EVT_WDF_CHILD_LIST_ADDRESS_DESCRIPTION_DUPLICATE*;
using EVT_WDF_CHILD_LIST_ADDRESS_DESCRIPTION_CLEANUP =
    VOID(WDFCHILDLIST ChildList, PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER AddressDescription);
using PFN_WDF_CHILD_LIST_ADDRESS_DESCRIPTION_CLEANUP = EVT_WDF_CHILD_LIST_ADDRESS_DESCRIPTION_CLEANUP*;
using EVT_WDF_CHILD_LIST_DEVICE_REENUMERATED = BOOLEAN(
    WDFCHILDLIST ChildList, WDFDEVICE OldDevice, PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER OldAddressDescription,
    PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER NewAddressDescription);
using PFN_WDF_CHILD_LIST_DEVICE_REENUMERATED = EVT_WDF_CHILD_LIST_DEVICE_REENUMERATED*;

// Describes how a bus driver's children are identified and created. The identification decides
// whether two reports mean the same child; the address is extra data that may be updated. When a
// newly reported child is to be built, the framework calls EvtChildListCreateDevice.
struct WDF_CHILD_LIST_CONFIG {
    ULONG Size;
    ULONG IdentificationDescriptionSize;
    ULONG AddressDescriptionSize;
    PFN_WDF_CHILD_LIST_CREATE_DEVICE EvtChildListCreateDevice;
    PFN_WDF_CHILD_LIST_SCAN_FOR_CHILDREN EvtChildListScanForChildren;
    // The copy, duplicate, cleanup and compare callbacks are needed when the description contains
    // pointers. Without them the framework copies and compares the record as bytes, so clear it
    // before filling it in: stray padding would make equal children look different.
    PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COPY EvtChildListIdentificationDescriptionCopy;
    PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_DUPLICATE EvtChildListIdentificationDescriptionDuplicate;
    PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_CLEANUP EvtChildListIdentificationDescriptionCleanup;
    PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COMPARE EvtChildListIdentificationDescriptionCompare;
    PFN_WDF_CHILD_LIST_ADDRESS_DESCRIPTION_COPY EvtChildListAddressDescriptionCopy;
    PFN_WDF_CHILD_LIST_ADDRESS_DESCRIPTION_DUPLICATE EvtChildListAddressDescriptionDuplicate;
    PFN_WDF_CHILD_LIST_ADDRESS_DESCRIPTION_CLEANUP EvtChildListAddressDescriptionCleanup;
    PFN_WDF_CHILD_LIST_DEVICE_REENUMERATED EvtChildListDeviceReenumerated;
};
using PWDF_CHILD_LIST_CONFIG = WDF_CHILD_LIST_CONFIG*;
// AddressDescriptionSize stays 0, meaning that children have no address description. A driver that
// uses one sets the size before the configuration is handed over.
inline VOID WDF_CHILD_LIST_CONFIG_INIT(PWDF_CHILD_LIST_CONFIG Config, ULONG IdentificationDescriptionSize,
                                       PFN_WDF_CHILD_LIST_CREATE_DEVICE EvtChildListCreateDevice) {
    RtlZeroMemory(Config, sizeof(WDF_CHILD_LIST_CONFIG));
    Config->Size = sizeof(WDF_CHILD_LIST_CONFIG);
    Config->IdentificationDescriptionSize = IdentificationDescriptionSize;
    Config->EvtChildListCreateDevice = EvtChildListCreateDevice;
}

enum WDF_CHILD_LIST_RETRIEVE_DEVICE_STATUS {
    UndefinedChildListRetrieveDeviceStatus = 0,
    WdfChildListRetrieveDeviceUndefined,
    WdfChildListRetrieveDeviceSuccess,
    WdfChildListRetrieveDeviceNotYetCreated,
    WdfChildListRetrieveDeviceNoSuchDevice,
};
enum WDF_RETRIEVE_CHILDREN_FLAGS {
    WdfRetrieveUnspecified = 0x0000,
    WdfRetrievePresentChildren = 0x0001,
    WdfRetrieveMissingChildren = 0x0002,
    WdfRetrievePendingChildren = 0x0004,
    // 0x0001 | 0x0004 = 0x0005: children reported as present, whether or not their device objects
    // exist yet.
    WdfRetrieveAddedChildren = (WdfRetrievePresentChildren | WdfRetrievePendingChildren),
    // 0x0001 | 0x0004 | 0x0002 = 0x0007: the added children and those reported missing whose
    // removal is not finished.
    WdfRetrieveAllChildren =
        (WdfRetrievePresentChildren | WdfRetrievePendingChildren | WdfRetrieveMissingChildren),
};
// Position of one walk over a child list. Reserved belongs to the framework, so do not copy or
// change the record between begin and end.
struct WDF_CHILD_LIST_ITERATOR {
    ULONG Size;
    ULONG Flags;
    PVOID Reserved[4];
};
using PWDF_CHILD_LIST_ITERATOR = WDF_CHILD_LIST_ITERATOR*;
// Flags selects the children by state with a combination of WDF_RETRIEVE_CHILDREN_FLAGS; 0 selects
// none.
inline VOID WDF_CHILD_LIST_ITERATOR_INIT(PWDF_CHILD_LIST_ITERATOR Iterator, ULONG Flags) {
    RtlZeroMemory(Iterator, sizeof(WDF_CHILD_LIST_ITERATOR));
    Iterator->Size = sizeof(WDF_CHILD_LIST_ITERATOR);
    Iterator->Flags = Flags;
}
// Tells WdfChildListRetrieveNextDevice where to copy a child's descriptions. The caller owns the
// buffers and sets the size in their headers first. Check Status as well as the handle, as a child
// may have no device yet.
struct WDF_CHILD_RETRIEVE_INFO {
    ULONG Size;
    PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription;
    PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER AddressDescription;
    WDF_CHILD_LIST_RETRIEVE_DEVICE_STATUS Status;
    PFN_WDF_CHILD_LIST_IDENTIFICATION_DESCRIPTION_COMPARE EvtChildListIdentificationDescriptionCompare;
};
using PWDF_CHILD_RETRIEVE_INFO = WDF_CHILD_RETRIEVE_INFO*;
// AddressDescription and the compare callback stay null; assign the former when the address is
// wanted too.
inline VOID
WDF_CHILD_RETRIEVE_INFO_INIT(PWDF_CHILD_RETRIEVE_INFO Info,
                             PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription) {
    RtlZeroMemory(Info, sizeof(WDF_CHILD_RETRIEVE_INFO));
    Info->Size = sizeof(WDF_CHILD_RETRIEVE_INFO);
    Info->IdentificationDescription = IdentificationDescription;
}

// Configures the list that belongs to a bus driver's FDO. It works on the init structure and so
// must precede WdfDeviceCreate; the list is then fetched with WdfFdoGetDefaultChildList.
VOID WdfFdoInitSetDefaultChildListConfig(PWDFDEVICE_INIT DeviceInit, PWDF_CHILD_LIST_CONFIG Config,
                                         PWDF_OBJECT_ATTRIBUTES DefaultChildListAttributes);
WDFCHILDLIST WdfFdoGetDefaultChildList(WDFDEVICE Fdo);
WDFDEVICE WdfChildListGetDevice(WDFCHILDLIST ChildList);
// STATUS_OBJECT_NAME_EXISTS when an equal description is present already.
NTSTATUS WdfChildListAddOrUpdateChildDescriptionAsPresent(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription,
    PWDF_CHILD_ADDRESS_DESCRIPTION_HEADER AddressDescription);
// Reports one child as gone without a scan. The child's device is removed afterwards through PnP
// and may still exist when this returns.
NTSTATUS WdfChildListUpdateChildDescriptionAsMissing(
    WDFCHILDLIST ChildList, PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription);
// For a scan that finds nothing changed: it confirms the known children at one stroke so that
// WdfChildListEndScan does not drop them.
VOID WdfChildListUpdateAllChildDescriptionsAsPresent(WDFCHILDLIST ChildList);
// Marks the known children as not yet seen. The driver then reports each child it finds with
// WdfChildListAddOrUpdateChildDescriptionAsPresent and closes with WdfChildListEndScan.
VOID WdfChildListBeginScan(WDFCHILDLIST ChildList);
// Children not reported since the begin call are treated as missing and get removed, so a scan
// that breaks off early must first confirm the children it did not reach.
VOID WdfChildListEndScan(WDFCHILDLIST ChildList);
BOOLEAN WdfChildListRequestChildEject(WDFCHILDLIST ChildList,
                                      PWDF_CHILD_IDENTIFICATION_DESCRIPTION_HEADER IdentificationDescription);
// Holds back changes to the list during the walk; pair it with WdfChildListEndIteration on every
// way out, including after an error.
VOID WdfChildListBeginIteration(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator);
// STATUS_NO_MORE_ENTRIES at the end.
NTSTATUS WdfChildListRetrieveNextDevice(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator,
                                        WDFDEVICE* Device, PWDF_CHILD_RETRIEVE_INFO Info);
// Lets changes that were held back take effect, so device handles obtained in the walk need a
// reference if they are used later.
VOID WdfChildListEndIteration(WDFCHILDLIST ChildList, PWDF_CHILD_LIST_ITERATOR Iterator);

// The PdoInit functions fill the init structure inside EvtChildListCreateDevice, before
// WdfDeviceCreate. The device ID names the kind of device and, with the instance ID, the
// individual one.
NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID);
// Has to be unique among the children of the same bus that share a device ID, and stable across
// restarts so that the system finds the device's settings again.
NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID);
// Each call appends one ID. Add the most specific first, as setup ranks driver matches by this
// order.
NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID);
NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING CompatibleID);
// Call it once per language. The description is what the user sees while no driver is installed
// for the child.
NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                 PCUNICODE_STRING DeviceLocation, LCID LocaleId);
// Names the language used when none of the texts matches the system's. A text for this locale has
// to be added with WdfPdoInitAddDeviceText too.
VOID WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, LCID LocaleId);
// Must be set before creation if the child is to pass requests on to its parent's queues.
VOID WdfPdoInitAllowForwardingRequestToParent(PWDFDEVICE_INIT DeviceInit);
WDFDEVICE WdfPdoGetParent(WDFDEVICE Device);

// ---- Registry --------------------------------------------------------------------------------------------

#define PLUGPLAY_REGKEY_DEVICE 1
// The driver key (2) holds settings written at driver installation, the device key (1) those of
// the device instance. The hardware profile bit (4) is combined by OR with one of them.
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// Needs PASSIVE_LEVEL. Ask for no more access than needed: KEY_READ serves the queries below,
// while WdfRegistryAssignULong needs KEY_SET_VALUE.
NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE Device, ULONG DeviceInstanceKeyType, ACCESS_MASK DesiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key);
// Closes the key and deletes the handle, so it must not be used afterwards. Close it on error
// paths as well, since it would otherwise stay open until its parent is deleted.
VOID WdfRegistryClose(WDFKEY Key);
// STATUS_OBJECT_NAME_NOT_FOUND when absent, STATUS_OBJECT_TYPE_MISMATCH when not a REG_DWORD.
NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value);
// STATUS_BUFFER_OVERFLOW when the value is longer than the buffer (the length and type are still returned).
NTSTATUS WdfRegistryQueryValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG ValueLength, PVOID Value,
                               PULONG ValueLengthQueried, PULONG ValueType);
// Writes a REG_DWORD and creates the value if it is absent, so a later WdfRegistryQueryULong finds
// the type it expects.
NTSTATUS WdfRegistryAssignULong(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG Value);
