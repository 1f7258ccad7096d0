// What the library calls in the MBB client driver.
#pragma once

#include <ntddk.h>
#include <wdf.h>

struct sk_buff;
struct IPC_ENTRY_DEVICE;

// Device-wide accessors: the one MBB device and its reset state.
WDFDEVICE IpcGetWdfDevice(WDFDEVICE device);
BOOLEAN IpcIsFldrInProgress();
BOOLEAN IpcIsResetInProgress();
BOOLEAN IpcIsMbbCxInitialized();

// Marks the NetAdapter packets of a chain of transmit wrappers (linked by chain_next) sent. Any IRQL up to
// dispatch level.
VOID WwanTx_IndicateCompletions(sk_buff* first);
// The device address of `length` bytes at `data` in a posted transmit wrapper's packet, from the logical
// address its slot took from the OS; 0 when the wrapper has no such slot or the bytes lie outside the
// packet's buffer. Any IRQL up to dispatch level.
ULONG64 WwanTx_DataLogicalAddress(const sk_buff* wrapper, const UCHAR* data, ULONG length);
// Hands a chain (chain_next) of `count` received packets, stamped with protocol and session, to the
// NetAdapter receive queues. Any IRQL up to dispatch level.
VOID WwanRx_IndicatePackets(sk_buff* first, ULONG count);
// Undoes the MBB side's binding of an IPC device and releases it; IpcReleaseDevice's result.
int IpcFunctionRemove(IPC_ENTRY_DEVICE* device);
