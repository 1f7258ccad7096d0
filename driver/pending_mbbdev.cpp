// Stand-ins for the MBB device's registry, configuration and trace routines until they land: each records the
// call in the trace and succeeds.
#include "pending_mbbdev.h"

#include "tarvex_trace.h"
#include "wwan_calls.h"

NTSTATUS Mbb_WriteDeviceRegistryULong(WDFDEVICE device, PCUNICODE_STRING name, ULONG value) {
    char text[64] = {};
    for (size_t i = 0; i < name->Length / sizeof(char16_t) && i + 1 < sizeof text; i++)
        text[i] = name->Buffer[i] < 0x80 ? static_cast<char>(name->Buffer[i]) : '?';
    TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG, "device %p \"%s\" := %u", device, text, value);
    return STATUS_SUCCESS;
}

VOID TraceHexDump(PCSTR label, const UCHAR* bytes, ULONG length, ULONG head, ULONG tail) {
    TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG, "%s: %u bytes at %p (head %u, tail %u)", label,
            length, bytes, head, tail);
}

ULONG g_RxPerfOn = 0;

NTSTATUS Mbb_ReadConfiguration(NETADAPTER_INSTANCE_CONTEXT* adapterContext) {
    TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG, "adapter %p", adapterContext);
    return STATUS_SUCCESS;
}

BOOLEAN GetMiniDumpConfig(WDFDEVICE device) {
    TraceFn(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG, "device %p", device);
    return FALSE;
}
