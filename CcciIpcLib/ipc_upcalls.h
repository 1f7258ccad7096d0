// What the library calls in the MBB client driver.
#pragma once

#include <ntddk.h>
#include <wdf.h>

struct sk_buff;

// Device-wide accessors: the one MBB device and its reset state.
WDFDEVICE IpcGetWdfDevice(WDFDEVICE device);
BOOLEAN IpcIsFldrInProgress();
BOOLEAN IpcIsResetInProgress();
BOOLEAN IpcIsMbbCxInitialized();

// Marks the NetAdapter packets of a chain of transmit wrappers (linked by chain_next) sent. Any IRQL up to
// dispatch level.
VOID WwanTx_IndicateCompletions(sk_buff* first);
