// Registry and trace routines of the MBB device that the private IOCTLs call.
#pragma once

#include <ntddk.h>
#include <wdf.h>

// Writes an existing driver-key value; the last operation's status.
NTSTATUS Mbb_WriteDeviceRegistryULong(WDFDEVICE device, PCUNICODE_STRING name, ULONG value);
// Traces the label, then the bytes as hex lines.
VOID TraceHexDump(PCSTR label, const UCHAR* bytes, ULONG length, ULONG head, ULONG tail);
