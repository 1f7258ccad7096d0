// The PCI bus driver's interfaces for one function, as a function driver queries them
// (WdfFdoQueryForInterface): configuration space through the standard bus interface, the root port's own
// configuration space, the MSI-X table, the device resets and the re-enumeration of the function.
#pragma once

#include "nt_types.h"

using PINTERFACE_REFERENCE = VOID (*)(PVOID Context);
using PINTERFACE_DEREFERENCE = VOID (*)(PVOID Context);

// Header shared by every queried interface. The bus driver takes one reference before it returns the
// interface; the caller drops it with InterfaceDereference when done.
struct INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
};
using PINTERFACE = INTERFACE*;

// Standard bus interface: configuration space access with byte counts.
inline constexpr GUID GUID_BUS_INTERFACE_STANDARD = {
    0x7C1E4B52, 0x3D0A, 0x4F61, {0x9B, 0x28, 0x51, 0xE2, 0x0C, 0x77, 0xA4, 0x13}};
constexpr USHORT PCI_BUS_INTERFACE_STANDARD_VERSION = 1;
constexpr ULONG PCI_WHICHSPACE_CONFIG = 0x0;
constexpr ULONG PCI_WHICHSPACE_ROM = 0x52696350;

using PTRANSLATE_BUS_ADDRESS = BOOLEAN (*)(PVOID Context, PHYSICAL_ADDRESS BusAddress, ULONG Length,
                                           PULONG AddressSpace, PPHYSICAL_ADDRESS TranslatedAddress);
// The driver takes its DMA adapter from the framework; the slot keeps the record's layout.
using PGET_DMA_ADAPTER = PVOID (*)(PVOID Context, PVOID DeviceDescriptor, PULONG NumberOfMapRegisters);
// Returns the number of bytes transferred.
using PGET_SET_DEVICE_DATA = ULONG (*)(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset,
                                       ULONG Length);

struct BUS_INTERFACE_STANDARD : INTERFACE {
    PTRANSLATE_BUS_ADDRESS TranslateBusAddress;
    PGET_DMA_ADAPTER GetDmaAdapter;
    PGET_SET_DEVICE_DATA SetBusData;
    PGET_SET_DEVICE_DATA GetBusData;
};
using PBUS_INTERFACE_STANDARD = BUS_INTERFACE_STANDARD*;

// PCI Express root-port interface: the configuration space of the root port above the function.
inline constexpr GUID GUID_PCI_EXPRESS_ROOT_PORT_INTERFACE = {
    0x83A7734A, 0x84C7, 0x4161, {0x9A, 0x98, 0x60, 0x00, 0xED, 0x0C, 0x4A, 0x33}};
constexpr USHORT PCI_EXPRESS_ROOT_PORT_INTERFACE_VERSION = 1;

using PPCI_EXPRESS_ROOT_PORT_READ_CONFIG_SPACE = ULONG (*)(PVOID Context, PVOID Buffer, ULONG Offset,
                                                           ULONG Length);
using PPCI_EXPRESS_ROOT_PORT_WRITE_CONFIG_SPACE = ULONG (*)(PVOID Context, PVOID Buffer, ULONG Offset,
                                                            ULONG Length);

struct PCI_EXPRESS_ROOT_PORT_INTERFACE : INTERFACE {
    PPCI_EXPRESS_ROOT_PORT_READ_CONFIG_SPACE ReadConfigSpace;
    PPCI_EXPRESS_ROOT_PORT_WRITE_CONFIG_SPACE WriteConfigSpace;
};
using PPCI_EXPRESS_ROOT_PORT_INTERFACE = PCI_EXPRESS_ROOT_PORT_INTERFACE*;

// MSI-X table-configuration interface: routing and masking of the function's MSI-X table entries.
inline constexpr GUID GUID_MSIX_TABLE_CONFIG_INTERFACE = {
    0x1A6A460B, 0x194F, 0x455D, {0xB3, 0x4B, 0xB8, 0x4C, 0x5B, 0x05, 0x71, 0x2B}};
constexpr USHORT PCI_MSIX_TABLE_CONFIG_INTERFACE_VERSION = 1;

using PPCI_MSIX_SET_ENTRY = NTSTATUS (*)(PVOID Context, ULONG TableEntry, ULONG MessageNumber);
using PPCI_MSIX_MASKUNMASK_ENTRY = NTSTATUS (*)(PVOID Context, ULONG TableEntry);
using PPCI_MSIX_GET_ENTRY = NTSTATUS (*)(PVOID Context, ULONG TableEntry, PULONG MessageNumber,
                                         PBOOLEAN Masked);
using PPCI_MSIX_GET_TABLE_SIZE = NTSTATUS (*)(PVOID Context, PULONG TableSize);

struct PCI_MSIX_TABLE_CONFIG_INTERFACE : INTERFACE {
    PPCI_MSIX_SET_ENTRY SetTableEntry;
    PPCI_MSIX_MASKUNMASK_ENTRY MaskTableEntry;
    PPCI_MSIX_MASKUNMASK_ENTRY UnmaskTableEntry;
    PPCI_MSIX_GET_ENTRY GetTableEntry;
    PPCI_MSIX_GET_TABLE_SIZE GetTableSize;
};
using PPCI_MSIX_TABLE_CONFIG_INTERFACE = PCI_MSIX_TABLE_CONFIG_INTERFACE*;

// Device-reset interface: function-level and platform-level reset.
inline constexpr GUID GUID_DEVICE_RESET_INTERFACE_STANDARD = {
    0x649FDF26, 0x3BC0, 0x4813, {0xAD, 0x24, 0x7E, 0x0C, 0x1E, 0xDA, 0x3F, 0xA3}};
constexpr USHORT DEVICE_RESET_INTERFACE_VERSION = 1;

enum DEVICE_RESET_TYPE {
    FunctionLevelDeviceReset = 0,
    PlatformLevelDeviceReset = 1,
};

using PDEVICE_RESET_COMPLETION = VOID (*)(NTSTATUS CompletionStatus, PVOID CompletionContext);

// Passed with a function-level reset to have it completed asynchronously.
struct FUNCTION_LEVEL_DEVICE_RESET_PARAMETERS {
    ULONG Size;
    PDEVICE_RESET_COMPLETION DeviceResetCompletion;
    PVOID CompletionContext;
};
using PFUNCTION_LEVEL_DEVICE_RESET_PARAMETERS = FUNCTION_LEVEL_DEVICE_RESET_PARAMETERS*;

using PDEVICE_RESET_HANDLER = NTSTATUS (*)(PVOID InterfaceContext, DEVICE_RESET_TYPE ResetType, ULONG Flags,
                                           PVOID ResetParameters);

struct DEVICE_RESET_INTERFACE_STANDARD : INTERFACE {
    PDEVICE_RESET_HANDLER DeviceReset;
    ULONG SupportedResetTypes; // bit (1 << DEVICE_RESET_TYPE) per supported type
    PVOID Reserved[4];
};
using PDEVICE_RESET_INTERFACE_STANDARD = DEVICE_RESET_INTERFACE_STANDARD*;

// Re-enumerate-self interface: the bus driver surprise-removes the function and enumerates it again.
inline constexpr GUID GUID_REENUMERATE_SELF_INTERFACE_STANDARD = {
    0x2AEB0243, 0x6A6E, 0x486B, {0x82, 0xFC, 0xD8, 0x15, 0xF6, 0xB9, 0x70, 0x06}};
constexpr USHORT REENUMERATE_SELF_INTERFACE_VERSION = 1;

using PREENUMERATE_SELF = VOID (*)(PVOID Context);

struct REENUMERATE_SELF_INTERFACE_STANDARD : INTERFACE {
    PREENUMERATE_SELF SurpriseRemoveAndReenumerateSelf;
};
using PREENUMERATE_SELF_INTERFACE_STANDARD = REENUMERATE_SELF_INTERFACE_STANDARD*;

static_assert(sizeof(INTERFACE) == 32);
static_assert(sizeof(BUS_INTERFACE_STANDARD) == 64);
static_assert(sizeof(PCI_EXPRESS_ROOT_PORT_INTERFACE) == 48);
static_assert(sizeof(PCI_MSIX_TABLE_CONFIG_INTERFACE) == 72);
static_assert(sizeof(DEVICE_RESET_INTERFACE_STANDARD) == 80);
static_assert(sizeof(REENUMERATE_SELF_INTERFACE_STANDARD) == 40);
static_assert(sizeof(FUNCTION_LEVEL_DEVICE_RESET_PARAMETERS) == 24);
