// NetAdapterCx 2.0 as the client driver uses it: the device side, adapters and their capabilities, packet
// queues, the packet and fragment rings and their extensions.
#pragma once

#include <cstddef>

#include "wdf.h"

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;

// ---- Adapters, queues and their capabilities (the NetAdapter datapath) --------------------------------

WDF_DECLARE_HANDLE(NETADAPTER);
// The one handle type covers both directions: NetTxQueueCreate and NetRxQueueCreate each return
// it, so the compiler will not notice a transmit queue passed to a NetRxQueue function. The caller
// has to keep track of which is which.
WDF_DECLARE_HANDLE(NETPACKETQUEUE);

// The three init types stay incomplete here, so a driver can neither allocate nor copy one. It
// only passes on the pointer it was handed, to the functions that take it.
struct NETADAPTER_INIT;
struct NETTXQUEUE_INIT;
struct NETRXQUEUE_INIT;

using EVT_NET_ADAPTER_CREATE_TXQUEUE = NTSTATUS(NETADAPTER Adapter, NETTXQUEUE_INIT* TxQueueInit);
using PFN_NET_ADAPTER_CREATE_TXQUEUE = EVT_NET_ADAPTER_CREATE_TXQUEUE*;
using EVT_NET_ADAPTER_CREATE_RXQUEUE = NTSTATUS(NETADAPTER Adapter, NETRXQUEUE_INIT* RxQueueInit);
using PFN_NET_ADAPTER_CREATE_RXQUEUE = EVT_NET_ADAPTER_CREATE_RXQUEUE*;

// Ties an adapter to its queues: each callback is given a queue init and is where the driver calls
// NetTxQueueCreate or NetRxQueueCreate with it.
struct NET_ADAPTER_DATAPATH_CALLBACKS {
    ULONG Size;
    PFN_NET_ADAPTER_CREATE_TXQUEUE EvtAdapterCreateTxQueue;
    PFN_NET_ADAPTER_CREATE_RXQUEUE EvtAdapterCreateRxQueue;
};

inline VOID NET_ADAPTER_DATAPATH_CALLBACKS_INIT(NET_ADAPTER_DATAPATH_CALLBACKS* Callbacks,
                                                PFN_NET_ADAPTER_CREATE_TXQUEUE EvtCreateTxQueue,
                                                PFN_NET_ADAPTER_CREATE_RXQUEUE EvtCreateRxQueue) {
    // Zeroing comes before the assignments, since afterwards it would wipe them. It also leaves
    // padding and members without a parameter at zero. Size is taken from the structure, not the
    // pointer: 24 bytes on a 64-bit build, where a pointer would give 8.
    RtlZeroMemory(Callbacks, sizeof(*Callbacks));
    Callbacks->Size = sizeof(*Callbacks);
    Callbacks->EvtAdapterCreateTxQueue = EvtCreateTxQueue;
    Callbacks->EvtAdapterCreateRxQueue = EvtCreateRxQueue;
}

// Has to precede NetAdapterCreate, which consumes the init these callbacks are stored in.
VOID NetAdapterInitSetDatapathCallbacks(NETADAPTER_INIT* AdapterInit,
                                        const NET_ADAPTER_DATAPATH_CALLBACKS* DatapathCallbacks);
// The adapter init is consumed by NetAdapterCreate whatever its result.
NTSTATUS NetAdapterCreate(NETADAPTER_INIT* AdapterInit, PWDF_OBJECT_ATTRIBUTES AdapterAttributes,
                          NETADAPTER* Adapter);
// Makes the adapter available to the network stack, so its link, datapath and wake capabilities
// are to be set between NetAdapterCreate and this call.
NTSTATUS NetAdapterStart(NETADAPTER Adapter);
// The counterpart of NetAdapterStart.
VOID NetAdapterStop(NETADAPTER Adapter);
WDFDEVICE NetAdapterGetParentDevice(NETADAPTER Adapter);

// Speeds are in bits per second, so a 100 Mbit/s link is 100000000. The 64-bit fields leave room
// for rates above the 4.29 Gbit/s that 32 bits could hold.
struct NET_ADAPTER_LINK_LAYER_CAPABILITIES {
    ULONG Size;
    ULONG64 MaxTxLinkSpeed;
    ULONG64 MaxRxLinkSpeed;
};

// Transmit comes before receive. Both parameters have the same type, so swapped arguments compile
// without a warning.
inline VOID NET_ADAPTER_LINK_LAYER_CAPABILITIES_INIT(NET_ADAPTER_LINK_LAYER_CAPABILITIES* Capabilities,
                                                     ULONG64 MaxTxLinkSpeed, ULONG64 MaxRxLinkSpeed) {
    RtlZeroMemory(Capabilities, sizeof(*Capabilities));
    Capabilities->Size = sizeof(*Capabilities);
    Capabilities->MaxTxLinkSpeed = MaxTxLinkSpeed;
    Capabilities->MaxRxLinkSpeed = MaxRxLinkSpeed;
}

VOID NetAdapterSetLinkLayerCapabilities(NETADAPTER Adapter,
                                        const NET_ADAPTER_LINK_LAYER_CAPABILITIES* LinkLayerCapabilities);
// The MTU is in bytes and counts the network-layer packet without any link-layer header.
VOID NetAdapterSetLinkLayerMtuSize(NETADAPTER Adapter, ULONG MtuSize);

// The count and size limits qualify BitmapPattern: they describe how many patterns the device can
// hold and how long one may be.
struct NET_ADAPTER_WAKE_BITMAP_CAPABILITIES {
    ULONG Size;
    BOOLEAN BitmapPattern;
    ULONG MaximumPatternCount;
    ULONG MaximumPatternSize;
};
struct NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES {
    ULONG Size;
    BOOLEAN PacketFilterMatch;
};
struct NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES {
    ULONG Size;
    BOOLEAN MediaConnect;
    BOOLEAN MediaDisconnect;
};

// This and the two wake initialisers below leave every flag FALSE and every limit zero. A driver
// therefore advertises no wake ability until it sets the members itself, after the initialiser and
// before the matching NetAdapterWakeSet call.
inline VOID NET_ADAPTER_WAKE_BITMAP_CAPABILITIES_INIT(NET_ADAPTER_WAKE_BITMAP_CAPABILITIES* Capabilities) {
    RtlZeroMemory(Capabilities, sizeof(*Capabilities));
    Capabilities->Size = sizeof(*Capabilities);
}
inline VOID
NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES_INIT(NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES* Capabilities) {
    RtlZeroMemory(Capabilities, sizeof(*Capabilities));
    Capabilities->Size = sizeof(*Capabilities);
}
inline VOID
NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES_INIT(NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES* Capabilities) {
    RtlZeroMemory(Capabilities, sizeof(*Capabilities));
    Capabilities->Size = sizeof(*Capabilities);
}

VOID NetAdapterWakeSetBitmapCapabilities(NETADAPTER Adapter,
                                         const NET_ADAPTER_WAKE_BITMAP_CAPABILITIES* BitmapCapabilities);
VOID NetAdapterWakeSetPacketFilterCapabilities(
    NETADAPTER Adapter, const NET_ADAPTER_WAKE_PACKET_FILTER_CAPABILITIES* PacketFilterCapabilities);
VOID NetAdapterWakeSetMediaChangeCapabilities(
    NETADAPTER Adapter, const NET_ADAPTER_WAKE_MEDIA_CHANGE_CAPABILITIES* MediaChangeCapabilities);

using NODE_REQUIREMENT = ULONG;
constexpr NODE_REQUIREMENT MM_ANY_NODE_OK = 0x80000000;

// Describes how the OS is to map buffers for the device. The transmit and receive capabilities
// refer to it by pointer.
struct NET_ADAPTER_DMA_CAPABILITIES {
    ULONG Size;
    WDFDMAENABLER DmaEnabler;
    PHYSICAL_ADDRESS MaximumPhysicalAddress; // 0: none
    WDF_TRI_STATE CacheEnabled;
    NODE_REQUIREMENT PreferredNode;
};

// MaximumPhysicalAddress stays 0 here, so a driver whose device has an address limit sets it after
// this call.
inline VOID NET_ADAPTER_DMA_CAPABILITIES_INIT(NET_ADAPTER_DMA_CAPABILITIES* Capabilities,
                                              WDFDMAENABLER DmaEnabler) {
    RtlZeroMemory(Capabilities, sizeof(*Capabilities));
    Capabilities->Size = sizeof(*Capabilities);
    Capabilities->DmaEnabler = DmaEnabler;
    // Needs an explicit write because zero is WdfFalse in WDF_TRI_STATE: the zeroed structure
    // would ask for uncached memory instead of the platform's default.
    Capabilities->CacheEnabled = WdfUseDefault;
    // Also needs a write: a zero left from the clearing would not express that any node will do.
    Capabilities->PreferredNode = MM_ANY_NODE_OK;
}

// None is zero, so a cleared capabilities structure asks for no mapping. DmaMap has the OS map the
// fragments before the driver sees them, which is what fills the logical address extension.
enum NET_MEMORY_MAPPING_REQUIREMENT {
    NetMemoryMappingRequirementNone = 0,
    NetMemoryMappingRequirementDmaMap,
};

// Limits and wishes for the transmit path. The two ring and fragment counts and MaximumTotalSize
// have no parameter in the initialiser and are set afterwards where the driver needs them.
struct NET_ADAPTER_TX_CAPABILITIES {
    ULONG Size;
    NET_MEMORY_MAPPING_REQUIREMENT MappingRequirement;
    SIZE_T FragmentBufferAlignment;
    SIZE_T MaximumNumberOfQueues;
    SIZE_T PayloadBackfill; // room the OS leaves in front of each packet's payload, in its fragment buffer
    // Only the pointer is held, so the DMA capabilities must outlive the use of this structure. A
    // local in the same function as NetAdapterSetDataPathCapabilities does; one in a helper that
    // has already returned does not.
    const NET_ADAPTER_DMA_CAPABILITIES* DmaCapabilities;
    SIZE_T FragmentRingNumberOfElementsHint;
    SIZE_T MaximumNumberOfFragments;
    SIZE_T MaximumTotalSize;
};

inline VOID NET_ADAPTER_TX_CAPABILITIES_INIT_FOR_DMA(NET_ADAPTER_TX_CAPABILITIES* Capabilities,
                                                     const NET_ADAPTER_DMA_CAPABILITIES* DmaCapabilities,
                                                     SIZE_T MaximumNumberOfQueues) {
    RtlZeroMemory(Capabilities, sizeof(*Capabilities));
    Capabilities->Size = sizeof(*Capabilities);
    Capabilities->MappingRequirement = NetMemoryMappingRequirementDmaMap;
    Capabilities->DmaCapabilities = DmaCapabilities;
    Capabilities->MaximumNumberOfQueues = MaximumNumberOfQueues;
    // An alignment of 1 accepts a buffer at any byte address. Zero would not be a meaningful
    // alignment, so the clearing above is not enough.
    Capabilities->FragmentBufferAlignment = 1;
}

// Never defined, which makes the handle a distinct pointer type: the driver casts its own buffer
// record to it and back, and the compiler rejects mixing it with other handles.
struct NET_FRAGMENT_RETURN_CONTEXT_HANDLE__;
using NET_FRAGMENT_RETURN_CONTEXT_HANDLE = NET_FRAGMENT_RETURN_CONTEXT_HANDLE__*;

using EVT_NET_ADAPTER_RETURN_RX_BUFFER = VOID(NETADAPTER Adapter,
                                              NET_FRAGMENT_RETURN_CONTEXT_HANDLE RxReturnContext);
using PFN_NET_ADAPTER_RETURN_RX_BUFFER = EVT_NET_ADAPTER_RETURN_RX_BUFFER*;

// System is zero in this enum and the next, so driver-managed buffers have to be selected
// explicitly, in both.
enum NET_RX_FRAGMENT_BUFFER_ALLOCATION_MODE {
    NetRxFragmentBufferAllocationModeSystem = 0,
    NetRxFragmentBufferAllocationModeDriver,
};
enum NET_RX_FRAGMENT_BUFFER_ATTACHMENT_MODE {
    NetRxFragmentBufferAttachmentModeSystem = 0,
    NetRxFragmentBufferAttachmentModeDriver,
};

// Allocation says who provides the receive buffers, attachment says who puts them into the
// fragment ring. MappingRequirement and DmaCapabilities matter where the OS provides the memory.
struct NET_ADAPTER_RX_CAPABILITIES {
    ULONG Size;
    NET_RX_FRAGMENT_BUFFER_ALLOCATION_MODE AllocationMode;
    NET_RX_FRAGMENT_BUFFER_ATTACHMENT_MODE AttachmentMode;
    SIZE_T FragmentBufferAlignment;
    SIZE_T MaximumNumberOfQueues;
    SIZE_T MaximumFrameSize;
    NET_MEMORY_MAPPING_REQUIREMENT MappingRequirement;
    const NET_ADAPTER_DMA_CAPABILITIES* DmaCapabilities;
    PFN_NET_ADAPTER_RETURN_RX_BUFFER EvtAdapterReturnRxBuffer;
    SIZE_T FragmentRingNumberOfElementsHint;
};

// Sets up receive with buffers the driver allocates, attaches and gets back through
// EvtReturnRxBuffer. The mapping requirement stays None and DmaCapabilities null, so the driver
// does its own DMA mapping.
inline VOID
NET_ADAPTER_RX_CAPABILITIES_INIT_DRIVER_MANAGED(NET_ADAPTER_RX_CAPABILITIES* Capabilities,
                                                PFN_NET_ADAPTER_RETURN_RX_BUFFER EvtReturnRxBuffer,
                                                SIZE_T MaximumFrameSize, SIZE_T MaximumNumberOfQueues) {
    RtlZeroMemory(Capabilities, sizeof(*Capabilities));
    Capabilities->Size = sizeof(*Capabilities);
    Capabilities->AllocationMode = NetRxFragmentBufferAllocationModeDriver;
    Capabilities->AttachmentMode = NetRxFragmentBufferAttachmentModeDriver;
    // The way back for a buffer: the driver stores a handle in the fragment's return context, and
    // this callback receives that handle once the OS has finished with the buffer. Until then the
    // driver must not reuse the memory.
    Capabilities->EvtAdapterReturnRxBuffer = EvtReturnRxBuffer;
    Capabilities->MaximumFrameSize = MaximumFrameSize;
    Capabilities->MaximumNumberOfQueues = MaximumNumberOfQueues;
    Capabilities->FragmentBufferAlignment = 1;
}

// Takes both directions at once, so the transmit and receive structures must both be filled in
// before the call.
VOID NetAdapterSetDataPathCapabilities(NETADAPTER Adapter, const NET_ADAPTER_TX_CAPABILITIES* TxCapabilities,
                                       const NET_ADAPTER_RX_CAPABILITIES* RxCapabilities);

// ---- Packet queues ----------------------------------------------------------------------------------------

using EVT_PACKET_QUEUE_START = VOID(NETPACKETQUEUE PacketQueue);
using PFN_PACKET_QUEUE_START = EVT_PACKET_QUEUE_START*;
using EVT_PACKET_QUEUE_STOP = VOID(NETPACKETQUEUE PacketQueue);
using PFN_PACKET_QUEUE_STOP = EVT_PACKET_QUEUE_STOP*;
using EVT_PACKET_QUEUE_ADVANCE = VOID(NETPACKETQUEUE PacketQueue);
using PFN_PACKET_QUEUE_ADVANCE = EVT_PACKET_QUEUE_ADVANCE*;
using EVT_PACKET_QUEUE_SET_NOTIFICATION_ENABLED = VOID(NETPACKETQUEUE PacketQueue,
                                                       BOOLEAN NotificationEnabled);
using PFN_PACKET_QUEUE_SET_NOTIFICATION_ENABLED = EVT_PACKET_QUEUE_SET_NOTIFICATION_ENABLED*;
using EVT_PACKET_QUEUE_CANCEL = VOID(NETPACKETQUEUE PacketQueue);
using PFN_PACKET_QUEUE_CANCEL = EVT_PACKET_QUEUE_CANCEL*;

// EvtAdvance moves the rings on, EvtSetNotificationEnabled arms or disarms the wake-up for an idle
// queue, and EvtCancel is where the driver gives back outstanding elements.
struct NET_PACKET_QUEUE_CONFIG {
    ULONG Size;
    PFN_PACKET_QUEUE_START EvtStart;
    PFN_PACKET_QUEUE_STOP EvtStop;
    PFN_PACKET_QUEUE_ADVANCE EvtAdvance;
    PFN_PACKET_QUEUE_SET_NOTIFICATION_ENABLED EvtSetNotificationEnabled;
    PFN_PACKET_QUEUE_CANCEL EvtCancel;
};

inline VOID NET_PACKET_QUEUE_CONFIG_INIT(NET_PACKET_QUEUE_CONFIG* Config, PFN_PACKET_QUEUE_ADVANCE EvtAdvance,
                                         PFN_PACKET_QUEUE_SET_NOTIFICATION_ENABLED EvtSetNotificationEnabled,
                                         PFN_PACKET_QUEUE_CANCEL EvtCancel) {
    // EvtStart and EvtStop are not parameters and stay null. A driver that wants them assigns them
    // after this call, as calling it later would clear them.
    RtlZeroMemory(Config, sizeof(*Config));
    Config->Size = sizeof(*Config);
    Config->EvtAdvance = EvtAdvance;
    Config->EvtSetNotificationEnabled = EvtSetNotificationEnabled;
    Config->EvtCancel = EvtCancel;
}

// ---- Rings ----------------------------------------------------------------------------------------------

// The driver owns the elements from BeginIndex up to EndIndex; NextIndex is its own cursor between them.
// The driver moves BeginIndex and NextIndex forward; the OS moves EndIndex.
struct NET_RING {
    USHORT OSReserved1;
    // Distance in bytes between elements. Elements are located by this value and not by the size
    // of the C++ type.
    USHORT ElementStride;
    UINT32 NumberOfElements;
    // NumberOfElements - 1, with the count a power of two, so that a bitwise AND wraps an index: 8
    // elements give the mask 7.
    UINT32 ElementIndexMask;
    UINT32 EndIndex;
    UINT32 OSReserved0;
    // Equal to EndIndex when the driver owns nothing. With Begin 2, Next 4 and End 6, it owns
    // elements 2 to 5 and has already started on 2 and 3. Moving this index forward returns
    // elements to the OS, so it must not pass one the hardware still uses.
    UINT32 BeginIndex;
    UINT32 NextIndex;
    PVOID Scratch;
    PVOID OSReserved2[4];
    alignas(8) UCHAR Buffer[8]; // NumberOfElements elements of ElementStride bytes
};

// The values double as positions in NET_RING_COLLECTION::Rings, so they must stay 0 and 1.
enum NET_RING_TYPE { NetRingTypePacket = 0, NetRingTypeFragment = 1 };

struct NET_RING_COLLECTION {
    NET_RING* Rings[2];
};

// The elements run past the declared Buffer: their address is taken from the ring's start, not by indexing
// the 8-byte array (which the bounds checks would rightly refuse).
inline PVOID NetRingGetElementAtIndex(NET_RING* Ring, UINT32 Index) {
    // Buffer lies 72 bytes into the ring on a 64-bit build, so index 3 with a stride of 16 gives
    // ring + 72 + 48 = ring + 120. Widening the stride to SIZE_T keeps the product from
    // overflowing 32 bits. The index is not masked here: it must already be below
    // NumberOfElements.
    return reinterpret_cast<UCHAR*>(Ring) + offsetof(NET_RING, Buffer) +
           static_cast<SIZE_T>(Ring->ElementStride) * Index;
}
inline UINT32 NetRingIncrementIndex(const NET_RING* Ring, UINT32 Index) {
    // With 8 elements, 6 becomes 7 and 7 becomes 8 & 7 = 0.
    return (Index + 1) & Ring->ElementIndexMask;
}
inline UINT32 NetRingAdvanceIndex(const NET_RING* Ring, UINT32 Index, UINT32 Distance) {
    // Steps over several elements at once, such as all fragments of a packet: from 6 by 3 with
    // mask 7 is 9 & 7 = 1.
    return (Index + Distance) & Ring->ElementIndexMask;
}
inline UINT32 NetRingGetRangeCount(const NET_RING* Ring, UINT32 StartIndex, UINT32 EndIndex) {
    // Unsigned subtraction wraps, and the mask turns that into the right count: from 6 to 2 with
    // mask 7, 2 - 6 is 0xFFFFFFFC and the result is 4, for elements 6, 7, 0 and 1. Equal indices
    // give 0, never a full ring, so at most NumberOfElements - 1 can be counted.
    return (EndIndex - StartIndex) & Ring->ElementIndexMask;
}
inline NET_RING* NetRingCollectionGetPacketRing(const NET_RING_COLLECTION* Rings) {
    return Rings->Rings[NetRingTypePacket];
}
inline NET_RING* NetRingCollectionGetFragmentRing(const NET_RING_COLLECTION* Rings) {
    return Rings->Rings[NetRingTypeFragment];
}

struct NET_PACKET_LAYOUT {
    // Header lengths are in bytes and limited by their bit widths: 127 for layer 2, 511 for layer
    // 3 and 255 for layer 4. A larger value is cut to its low bits on assignment.
    UINT16 Layer2HeaderLength : 7;
    UINT16 Layer3HeaderLength : 9;
    UINT8 Layer4HeaderLength : 8;
    UINT8 Layer2Type : 4;
    UINT8 Layer3Type : 4;
    UINT8 Layer4Type : 4;
    UINT8 Reserved0 : 4;
};

struct NET_PACKET {
    // Position of the packet's first fragment in the fragment ring, not the packet ring. The
    // others follow in order and may wrap: index 6 and count 3 in a ring of 8 mean fragments 6, 7
    // and 0, so step with NetRingIncrementIndex.
    UINT32 FragmentIndex;
    UINT16 FragmentCount;
    NET_PACKET_LAYOUT Layout;
    // Marks a packet to be passed over. It still occupies its element, so the indices have to move
    // past it like any other.
    UINT16 Ignore : 1;
    UINT16 Scratch : 1;
    UINT16 Reserved0 : 14;
};

// Offset: where the payload starts in the fragment's buffer; ValidLength: payload bytes from there;
// Capacity: the buffer's size from its start.
struct NET_FRAGMENT {
    // The 26-bit fields hold up to 67108863 bytes and Offset up to 1023. Larger values lose their
    // high bits without notice, so check lengths before storing them. Offset + ValidLength must
    // not exceed Capacity.
    UINT64 ValidLength : 26;
    UINT64 Capacity : 26;
    UINT64 Offset : 10;
    UINT16 Scratch : 1;
    UINT16 OsReserved_Bounced : 1;
    UINT16 Reserved : 14;
};

// The cast is unchecked: pass the packet ring here and the fragment ring to the function below,
// since both have the type NET_RING.
inline NET_PACKET* NetRingGetPacketAtIndex(NET_RING* Ring, UINT32 Index) {
    return static_cast<NET_PACKET*>(NetRingGetElementAtIndex(Ring, Index));
}
inline NET_FRAGMENT* NetRingGetFragmentAtIndex(NET_RING* Ring, UINT32 Index) {
    return static_cast<NET_FRAGMENT*>(NetRingGetElementAtIndex(Ring, Index));
}

// Layer types as NET_PACKET_LAYOUT stores them.
constexpr UINT8 NetPacketLayer2TypeNull = 1;
// Zero for layers 3 and 4, so a cleared layout already reads as unspecified there. Layer 2
// differs: its Null type is 1 and has to be written.
constexpr UINT8 NetPacketLayer3TypeUnspecified = 0;
constexpr UINT8 NetPacketLayer4TypeUnspecified = 0;
constexpr UINT8 NetPacketLayer4TypeTcp = 1;
constexpr UINT8 NetPacketLayer4TypeUdp = 2;

// ---- Extensions -----------------------------------------------------------------------------------------

enum NET_EXTENSION_TYPE { NetExtensionTypePacket = 1, NetExtensionTypeFragment = 2 };

// Name, version and type together select an extension. The type has to match the ring whose
// elements it extends: fragment for addresses and return contexts, packet for checksums.
struct NET_EXTENSION_QUERY {
    ULONG Size;
    PCWSTR Name;
    ULONG Version;
    NET_EXTENSION_TYPE Type;
};

inline VOID NET_EXTENSION_QUERY_INIT(NET_EXTENSION_QUERY* Query, PCWSTR Name, ULONG Version,
                                     NET_EXTENSION_TYPE Type) {
    RtlZeroMemory(Query, sizeof(*Query));
    Query->Size = sizeof(*Query);
    Query->Name = Name;
    Query->Version = Version;
    Query->Type = Type;
}

// What a query found: the extension's element array (none when the queue does not have it enabled).
struct NET_EXTENSION {
    PVOID Reserved[2]; // element base and stride
    // Check this before using the accessors below, which do not test it themselves.
    BOOLEAN Enabled;
};

// The names are char16_t literals, two bytes per unit even where wchar_t is wider.
#define NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_NAME u"ms_fragment_virtualaddress"
#define NET_FRAGMENT_EXTENSION_VIRTUAL_ADDRESS_VERSION_1 1U
#define NET_FRAGMENT_EXTENSION_LOGICAL_ADDRESS_NAME u"ms_fragment_logicaladdress"
#define NET_FRAGMENT_EXTENSION_LOGICAL_ADDRESS_VERSION_1 1U
#define NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_NAME u"ms_fragment_returncontext"
#define NET_FRAGMENT_EXTENSION_RETURN_CONTEXT_VERSION_1 1U
#define NET_PACKET_EXTENSION_CHECKSUM_NAME u"ms_packet_checksum"
#define NET_PACKET_EXTENSION_CHECKSUM_VERSION_1 1U

struct NET_FRAGMENT_VIRTUAL_ADDRESS {
    PVOID VirtualAddress; // the fragment buffer's start; the payload lies at its Offset
};
// The address the device uses for DMA, as opposed to the CPU's pointer above.
struct NET_FRAGMENT_LOGICAL_ADDRESS {
    UINT64 LogicalAddress;
};
struct NET_FRAGMENT_RETURN_CONTEXT {
    NET_FRAGMENT_RETURN_CONTEXT_HANDLE Handle;
};
// Each layer has two bits, so a value from 0 to 3. The structure is one byte per packet.
struct NET_PACKET_CHECKSUM {
    UINT8 Layer2 : 2;
    UINT8 Layer3 : 2;
    UINT8 Layer4 : 2;
    UINT8 Reserved : 2;
};

inline PVOID NetExtensionGetData(const NET_EXTENSION* Extension, UINT32 Index) {
    // The second reserved slot holds the stride as an integer in a pointer's clothing, hence the
    // cast: it is never dereferenced. Index 5 with a stride of 8 lies 40 bytes past the base. The
    // index is the one of the ring element being extended, already wrapped.
    return static_cast<UCHAR*>(Extension->Reserved[0]) +
           reinterpret_cast<SIZE_T>(Extension->Reserved[1]) * Index;
}
inline NET_FRAGMENT_VIRTUAL_ADDRESS* NetExtensionGetFragmentVirtualAddress(const NET_EXTENSION* Extension,
                                                                           UINT32 Index) {
    // Takes a fragment ring index, as do the two accessors after it.
    return static_cast<NET_FRAGMENT_VIRTUAL_ADDRESS*>(NetExtensionGetData(Extension, Index));
}
inline NET_FRAGMENT_LOGICAL_ADDRESS* NetExtensionGetFragmentLogicalAddress(const NET_EXTENSION* Extension,
                                                                           UINT32 Index) {
    return static_cast<NET_FRAGMENT_LOGICAL_ADDRESS*>(NetExtensionGetData(Extension, Index));
}
inline NET_FRAGMENT_RETURN_CONTEXT* NetExtensionGetFragmentReturnContext(const NET_EXTENSION* Extension,
                                                                         UINT32 Index) {
    return static_cast<NET_FRAGMENT_RETURN_CONTEXT*>(NetExtensionGetData(Extension, Index));
}
inline NET_PACKET_CHECKSUM* NetExtensionGetPacketChecksum(const NET_EXTENSION* Extension, UINT32 Index) {
    // Takes a packet ring index, unlike the fragment accessors above. A fragment index would
    // compile and read another packet's entry.
    return static_cast<NET_PACKET_CHECKSUM*>(NetExtensionGetData(Extension, Index));
}

// ---- Transmit and receive queues ------------------------------------------------------------------------

ULONG NetTxQueueInitGetQueueId(NETTXQUEUE_INIT* TxQueueInit);
// Called from the adapter's create-transmit-queue callback, with the init that callback received.
NTSTATUS NetTxQueueCreate(NETTXQUEUE_INIT* TxQueueInit, PWDF_OBJECT_ATTRIBUTES TxQueueAttributes,
                          const NET_PACKET_QUEUE_CONFIG* Configuration, NETPACKETQUEUE* TxQueue);
// The collection is const but the rings it points to are not, so the driver can advance their
// indices through it.
const NET_RING_COLLECTION* NetTxQueueGetRingCollection(NETPACKETQUEUE TxQueue);
VOID NetTxQueueGetExtension(NETPACKETQUEUE TxQueue, const NET_EXTENSION_QUERY* Query,
                            NET_EXTENSION* Extension);
// Answers EvtSetNotificationEnabled: while notification is enabled, this tells the OS that
// completed packets are waiting so that it resumes calling EvtAdvance. Without it an idle queue
// would stay idle.
VOID NetTxQueueNotifyMoreCompletedPacketsAvailable(NETPACKETQUEUE TxQueue);

ULONG NetRxQueueInitGetQueueId(NETRXQUEUE_INIT* RxQueueInit);
// The receive counterpart of NetTxQueueCreate, called from the create-receive-queue callback with
// its init.
NTSTATUS NetRxQueueCreate(NETRXQUEUE_INIT* RxQueueInit, PWDF_OBJECT_ATTRIBUTES RxQueueAttributes,
                          const NET_PACKET_QUEUE_CONFIG* Configuration, NETPACKETQUEUE* RxQueue);
const NET_RING_COLLECTION* NetRxQueueGetRingCollection(NETPACKETQUEUE RxQueue);
VOID NetRxQueueGetExtension(NETPACKETQUEUE RxQueue, const NET_EXTENSION_QUERY* Query,
                            NET_EXTENSION* Extension);
// The receive side's wake-up, typically raised once the device has delivered data while the
// queue's notification is enabled.
VOID NetRxQueueNotifyMoreReceivedPacketsAvailable(NETPACKETQUEUE RxQueue);
// ==== Device side: device init, the net power-policy callbacks and the device's wake sources ====

WDF_DECLARE_HANDLE(NETWAKESOURCE);

// Before WdfDeviceCreate: makes the device a net device.
NTSTATUS NetDeviceInitConfig(PWDFDEVICE_INIT DeviceInit);

using EVT_NET_DEVICE_PREVIEW_BITMAP_PATTERN = NTSTATUS(WDFDEVICE Device, NETWAKESOURCE BitmapPattern);
using PFN_NET_DEVICE_PREVIEW_BITMAP_PATTERN = EVT_NET_DEVICE_PREVIEW_BITMAP_PATTERN*;
using EVT_NET_DEVICE_PREVIEW_POWER_OFFLOAD = NTSTATUS(WDFDEVICE Device, PVOID PowerOffload);
using PFN_NET_DEVICE_PREVIEW_POWER_OFFLOAD = EVT_NET_DEVICE_PREVIEW_POWER_OFFLOAD*;

// Lets the driver look at a wake pattern or power offload beforehand and answer with a status.
struct NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS {
    ULONG Size;
    PFN_NET_DEVICE_PREVIEW_POWER_OFFLOAD EvtDevicePreviewPowerOffload;
    PFN_NET_DEVICE_PREVIEW_BITMAP_PATTERN EvtDevicePreviewBitmapPattern;
};
using PNET_DEVICE_POWER_POLICY_EVENT_CALLBACKS = NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS*;

inline VOID NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS_INIT(PNET_DEVICE_POWER_POLICY_EVENT_CALLBACKS Callbacks) {
    // Both callbacks start out null, so a driver assigns just those it implements, after this call
    // and before NetDeviceInitSetPowerPolicyEventCallbacks.
    RtlZeroMemory(Callbacks, sizeof(NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS));
    Callbacks->Size = sizeof(NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS);
}

VOID NetDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                               const NET_DEVICE_POWER_POLICY_EVENT_CALLBACKS* Callbacks);

// Numbering starts at 1, so a zeroed variable matches no wake source type.
enum NET_WAKE_SOURCE_TYPE {
    NetWakeSourceTypeBitmapPattern = 1,
    NetWakeSourceTypeMagicPacket,
    NetWakeSourceTypeMediaChange,
    NetWakeSourceTypePacketFilterMatch,
    NetWakeSourceTypeEapolPacket,
};

struct NET_WAKE_SOURCE_LIST {
    ULONG Size;
    void* Reserved[4];
};
using PNET_WAKE_SOURCE_LIST = NET_WAKE_SOURCE_LIST*;

// Run this before NetDeviceGetWakeSourceList, which fills in the list. The reserved slots are read
// through the count and element functions, not directly.
inline VOID NET_WAKE_SOURCE_LIST_INIT(PNET_WAKE_SOURCE_LIST List) {
    RtlZeroMemory(List, sizeof(NET_WAKE_SOURCE_LIST));
    List->Size = sizeof(NET_WAKE_SOURCE_LIST);
}

VOID NetDeviceGetWakeSourceList(WDFDEVICE Device, PNET_WAKE_SOURCE_LIST List);
SIZE_T NetWakeSourceListGetCount(const NET_WAKE_SOURCE_LIST* List);
// Index runs from 0 to NetWakeSourceListGetCount - 1.
NETWAKESOURCE NetWakeSourceListGetElement(const NET_WAKE_SOURCE_LIST* List, SIZE_T Index);
NET_WAKE_SOURCE_TYPE NetWakeSourceGetType(NETWAKESOURCE WakeSource);

// Pattern and Mask are pointers with separate lengths, so each must be bounded by its own size.
struct NET_WAKE_SOURCE_BITMAP_PARAMETERS {
    ULONG Size;
    ULONG Id;
    const UCHAR* Pattern;
    SIZE_T PatternSize;
    const UCHAR* Mask;
    SIZE_T MaskSize;
};
using PNET_WAKE_SOURCE_BITMAP_PARAMETERS = NET_WAKE_SOURCE_BITMAP_PARAMETERS*;

inline VOID NET_WAKE_SOURCE_BITMAP_PARAMETERS_INIT(PNET_WAKE_SOURCE_BITMAP_PARAMETERS Parameters) {
    RtlZeroMemory(Parameters, sizeof(NET_WAKE_SOURCE_BITMAP_PARAMETERS));
    Parameters->Size = sizeof(NET_WAKE_SOURCE_BITMAP_PARAMETERS);
}

// Meant for a source whose NetWakeSourceGetType is NetWakeSourceTypeBitmapPattern, as the other
// types have no pattern. Initialise Parameters first so that Size is set.
VOID NetWakeSourceGetBitmapParameters(NETWAKESOURCE WakeSource,
                                      PNET_WAKE_SOURCE_BITMAP_PARAMETERS Parameters);

// ==== The adapter's configuration: its standardized keywords, kept in the device's driver key ====

WDF_DECLARE_HANDLE(NETCONFIGURATION);

enum NET_CONFIGURATION_QUERY_ULONG_FLAGS {
    NET_CONFIGURATION_QUERY_ULONG_NO_FLAGS = 0x0,
    // Changes how a string value is read: "10" gives 16 with this flag and 10 without it.
    NET_CONFIGURATION_QUERY_ULONG_MAY_BE_STORED_AS_HEX_STRING = 0x1,
};

// PASSIVE_LEVEL. The configuration's parent is the adapter unless the attributes name another.
NTSTATUS NetAdapterOpenConfiguration(NETADAPTER Adapter, PWDF_OBJECT_ATTRIBUTES ConfigurationAttributes,
                                     NETCONFIGURATION* Configuration);
// Ends the use of a handle from NetAdapterOpenConfiguration, so finish the queries first and close
// it on error paths too.
VOID NetConfigurationClose(NETCONFIGURATION Configuration);
// A REG_DWORD, or a REG_SZ holding a decimal number (hexadecimal with the flag); STATUS_OBJECT_NAME_NOT_FOUND
// when absent.
NTSTATUS NetConfigurationQueryUlong(NETCONFIGURATION Configuration, NET_CONFIGURATION_QUERY_ULONG_FLAGS Flags,
                                    PCUNICODE_STRING ValueName, PULONG Value);
