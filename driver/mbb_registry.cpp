// Registry configuration: the adapters' standardized keywords, the receive-performance property, the
// driver-key switches and the status values in the service's subkeys that carry flashing and dump mode across
// device resets; and the trace hex dump.
#include <cstddef>
#include <cstdio>

#include "mbb_driver.h"

// Moves settings between the registry and the driver, with a different rule for bad values in each
// place. Adapter keywords and the receive switch are described by table rows, and a missing or
// out-of-range value becomes the row's default. Switches in the driver key read as 0 when missing
// or of the wrong type, and are written only if they exist already. Status values sit under
// absolute service paths, apart from the device's own key, and count as set only at exactly 1. The
// hex dump at the end shares nothing with these but the trace flag.
ULONG g_MbbRxPerfOn;

namespace {

// One setting and where it goes: `offset` counts bytes from the base the reader passes to
// StoreBySize, and `size` selects the width stored. Both limits are themselves allowed values.
struct DRIVER_CONFIG_PROPERTY {
    UNICODE_STRING name;
    ULONG offset;
    ULONG size;
    ULONG defaultValue;
    ULONG minimum;
    ULONG maximum;
};

// Offset 0, because the base is g_MbbRxPerfOn itself and not a structure.
const DRIVER_CONFIG_PROPERTY kRxPerf = {RTL_CONSTANT_STRING(u"_RxPerfOn"), 0, sizeof(ULONG), 0, 0, 1};

// The size is fixed at four bytes, so a field named in a row must be a ULONG; a narrower one would
// have its neighbour overwritten.
#define MBB_KEYWORD(name, field, def, min, max)                                                              \
    { RTL_CONSTANT_STRING(name), offsetof(NETADAPTER_INSTANCE_CONTEXT, field), sizeof(ULONG), def, min, max }
// Values outside the range are replaced, not clamped: an *SSIdleTimeout of 0 or 61 becomes 5,
// while 1 and 60 are kept.
const DRIVER_CONFIG_PROPERTY kKeywords[] = {
    MBB_KEYWORD(u"*SelectiveSuspend", SelectiveSuspend, 1, 0, 1),
    MBB_KEYWORD(u"*SSIdleTimeout", SSIdleTimeout, 5, 1, 60),
    MBB_KEYWORD(u"*SSIdleTimeoutScreenOff", SSIdleTimeoutScreenOff, 3, 1, 60),
    MBB_KEYWORD(u"*WakeOnMagicPacket", WakeOnMagicPacket, 1, 0, 1),
    MBB_KEYWORD(u"*ModernStandyWoLMagicPacket", ModernStandbyWoLMagicPacket, 0, 0, 1),
    MBB_KEYWORD(u"*DeviceSleepOnDisconnect", DeviceSleepOnDisconnect, 1, 0, 1),
};
#undef MBB_KEYWORD

// Full paths, as RTL_REGISTRY_ABSOLUTE takes the key name from the registry root.
constexpr char16_t kFlashKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tarvex(R57)\\FwFlashService";
constexpr char16_t kDumpKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tarvex(R57)\\FwDumpService";
constexpr char16_t kTelephonyKey[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tarvex(R57)\\TelephonyToolService";

// Narrows the value to the field's width. Sizes other than 1, 2 and 4 store nothing.
VOID StoreBySize(PVOID destination, ULONG size, ULONG value) {
    switch (size) {
    case 1:
        *static_cast<UCHAR*>(destination) = static_cast<UCHAR>(value);
        break;
    case 2:
        *static_cast<USHORT*>(destination) = static_cast<USHORT>(value);
        break;
    case 4:
        *static_cast<ULONG*>(destination) = value;
        break;
    default:
        break;
    }
}

// A status value: DWORD only, and set only when exactly 1.
BOOLEAN StatusValueIsSet(PCWSTR key, PCWSTR name) {
    // Starts at 0, so a query that fails leaves the status not set.
    ULONG value = 0;
    // The second, zeroed entry ends the table; without it the query would read on past the array.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    // DIRECT stores the data straight into `value`, REQUIRED turns a missing value into an error,
    // and TYPECHECK refuses another type before its data can be written over the four bytes.
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = &value;
    // The expected type goes in the top byte: REG_DWORD is 4, so this is 0x04000000. REG_NONE
    // below it means no default is supplied.
    table[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;
    UNICODE_STRING routine = RTL_CONSTANT_STRING(u"RtlQueryRegistryValuesEx");
    // Looked up at run time, because not every Windows version exports the routine; where it is
    // missing the older one takes the same table.
    auto queryEx = reinterpret_cast<PFN_RTL_QUERY_REGISTRY_VALUES>(MmGetSystemRoutineAddress(&routine));
    const NTSTATUS status = queryEx != nullptr
                                ? queryEx(RTL_REGISTRY_ABSOLUTE, key, table, nullptr, nullptr)
                                : RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, key, table, nullptr, nullptr);
    MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_CONFIG, "query 0x%08x value %u", status, value);
    return NT_SUCCESS(status) && value == 1 ? TRUE : FALSE;
}

// Creates the value if it is missing, unlike Mbb_WriteDeviceRegistryULong, which leaves a missing
// switch alone.
NTSTATUS WriteStatusValue(PCWSTR key, PCWSTR name, ULONG value) {
    NTSTATUS status =
        RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key, name, REG_DWORD, &value, sizeof value);
    MBB_TRACE(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_CONFIG,
              "%s %u: 0x%08x", NT_SUCCESS(status) ? "written" : "failed", value, status);
    return status;
}

// Any number other than 1 counts as off, and so does a missing value, which reads as 0.
BOOLEAN SwitchIsOn(WDFDEVICE device, const char16_t* name) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, name);
    return Mbb_ReadDeviceRegistryULong(device, &s) == 1 ? TRUE : FALSE;
}

} // namespace

NTSTATUS DriverConfigProperties_Read(MBB_DEVICE_CONTEXT* ctx) {
    const DRIVER_CONFIG_PROPERTY& row = kRxPerf;
    ULONG value = row.defaultValue;
    WDFKEY key = nullptr;
    NTSTATUS status = WdfDeviceOpenRegistryKey(ctx->Device, PLUGPLAY_REGKEY_DRIVER, KEY_QUERY_VALUE,
                                               WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        MBB_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_CONFIG, "driver key not opened 0x%08x", status);
    } else {
        status = WdfRegistryQueryULong(key, &row.name, &value);
        MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG, "_RxPerfOn %s: %u",
                  NT_SUCCESS(status) ? "success" : "FAILED", value);
        // The value is reset after a failed query as well as when out of range. An out-of-range
        // value still returns success, as the query itself worked.
        if (!NT_SUCCESS(status) || value < row.minimum || value > row.maximum)
            value = row.defaultValue;
        WdfRegistryClose(key);
    }
    // Reached on every path, so the switch holds a valid value even when the key could not be
    // opened and an error is returned.
    StoreBySize(reinterpret_cast<UCHAR*>(&g_MbbRxPerfOn) + row.offset, row.size, value);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG, "receive performance switch %u", g_MbbRxPerfOn);
    return status;
}

NTSTATUS Mbb_ReadConfiguration(NETADAPTER_INSTANCE_CONTEXT* adapterContext) {
    NETCONFIGURATION configuration = nullptr;
    // If this fails the adapter context keeps whatever its fields held; no defaults are stored.
    NTSTATUS status =
        NetAdapterOpenConfiguration(adapterContext->Adapter, WDF_NO_OBJECT_ATTRIBUTES, &configuration);
    if (!NT_SUCCESS(status)) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_CONFIG, "configuration not opened 0x%08x", status);
        return status;
    }
    for (const DRIVER_CONFIG_PROPERTY& row : kKeywords) {
        ULONG value = 0;
        status = NetConfigurationQueryUlong(configuration, NET_CONFIGURATION_QUERY_ULONG_NO_FLAGS, &row.name,
                                            &value);
        if (!NT_SUCCESS(status)) {
            value = row.defaultValue; // an absent keyword is not a failure
            // Without this reset a missing last keyword would become the function's return value.
            status = STATUS_SUCCESS;
        } else if (value < row.minimum || value > row.maximum) {
            value = row.defaultValue;
        }
        StoreBySize(reinterpret_cast<UCHAR*>(adapterContext) + row.offset, row.size, value);
    }
    NetConfigurationClose(configuration);
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG,
              "suspend %u idle %u s (screen off %u s) magic packet %u (standby %u) sleep on disconnect %u",
              adapterContext->SelectiveSuspend, adapterContext->SSIdleTimeout,
              adapterContext->SSIdleTimeoutScreenOff, adapterContext->WakeOnMagicPacket,
              adapterContext->ModernStandbyWoLMagicPacket, adapterContext->DeviceSleepOnDisconnect);
    return status;
}

// Returns 0 on any failure, so a caller cannot tell a missing value from a stored 0.
ULONG Mbb_ReadDeviceRegistryULong(WDFDEVICE device, PCUNICODE_STRING name) {
    WDFKEY key = nullptr;
    NTSTATUS status = WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DRIVER, KEY_QUERY_VALUE,
                                               WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_CONFIG, "driver key not opened 0x%08x", status);
        return 0;
    }
    ULONG value = 0;
    ULONG length = 0;
    ULONG type = 0;
    // A value longer than four bytes fails here with an overflow status, which NT_SUCCESS does not
    // count as success.
    status = WdfRegistryQueryValue(key, name, sizeof value, &value, &length, &type);
    // Only a REG_DWORD is a switch: four bytes of another type count as absent.
    if (NT_SUCCESS(status) && (type != REG_DWORD || length != sizeof value))
        status = STATUS_OBJECT_TYPE_MISMATCH;
    // The query may already have put bytes of another type into `value`; they must not reach the
    // caller.
    if (!NT_SUCCESS(status))
        value = 0;
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG, "%s %u (type %u)",
              NT_SUCCESS(status) ? "success" : "failed", value, type);
    WdfRegistryClose(key);
    return value;
}

NTSTATUS Mbb_WriteDeviceRegistryULong(WDFDEVICE device, PCUNICODE_STRING name, ULONG value) {
    WDFKEY key = nullptr;
    NTSTATUS status = WdfDeviceOpenRegistryKey(
        device, PLUGPLAY_REGKEY_DRIVER, KEY_QUERY_VALUE | KEY_SET_VALUE, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_CONFIG, "driver key not opened 0x%08x", status);
        return status;
    }
    ULONG old = 0;
    ULONG length = 0;
    ULONG type = 0;
    // Serves as the test that the value exists and gives the old number for the trace. Its type is
    // not compared, and data longer than four bytes fails the read, so such a value is left as it
    // is.
    status = WdfRegistryQueryValue(key, name, sizeof old, &old, &length, &type);
    if (!NT_SUCCESS(status)) {
        // The switch must exist already: nothing is created.
        MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_CONFIG, "value not readable 0x%08x: left unwritten", status);
    } else {
        MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG, "%u -> %u", old, value);
        status = WdfRegistryAssignULong(key, name, value);
        if (!NT_SUCCESS(status))
            MBB_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_CONFIG, "write failed 0x%08x", status);
    }
    WdfRegistryClose(key);
    return status;
}

VOID GetFeatureConfig(WDFDEVICE device) {
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"WwanMbimVersionDowngrade");
    // Kept as the number read, not reduced to on or off like the switches below.
    ctx->MbimVersionDowngrade = Mbb_ReadDeviceRegistryULong(device, &name);
    MBB_PORT_FLAGS& f = ctx->PortFlags;
    // These two ports have no registry switch: they are on whatever the configuration says.
    f.crash_dump.enabled = TRUE;
    f.flash.enabled = TRUE;
    name = RTL_CONSTANT_STRING(u"WWANCIDBufferPortConfig");
    const ULONG mask = Mbb_ReadDeviceRegistryULong(device, &name);
    struct Switch {
        ULONG bit;
        const char16_t* name;
        BOOLEAN* enabled;
    };
    // Each port has a mask bit and a named value of its own, and either can turn it on. A mask of
    // 0x81 turns on GNSS (0x80) and AT (0x1); every other port then depends on its named value.
    const Switch switches[] = {
        {0x80, u"WWANFeatureGNSS", &f.gnss.enabled},
        {0x100, u"WWANFeatureTEVOGNSS", &f.maker_gnss.enabled},
        {0x1, u"WWANFeatureAT", &f.at.enabled},
        {0x8, u"WWANFeatureADB", &f.adb.enabled},
        {0x10, u"WWANFeatureNPT", &f.npt.enabled},
        {0x2, u"WWANFeatureMDLOG", &f.modem_log.enabled},
        {0x4, u"WWANFeatureSAPLOG", &f.sap_log.enabled},
        {0x200, u"WWANFeatureKALVMD", &f.kalv_modem.enabled},
        {0x20, u"WWANFeatureKALVSAP", &f.kalv_sap.enabled},
    };
    // A clear bit does not turn a port off, it only leaves the choice to the named value. With the
    // bit set the registry is not read.
    for (const Switch& s : switches)
        *s.enabled = (mask & s.bit) != 0 ? TRUE : SwitchIsOn(device, s.name);
    // NMEA and the trace have no bit in the mask, so only their named values count.
    f.nmea_enabled = SwitchIsOn(device, u"WWANFeatureNMEA");
    ctx->MbimTrace = SwitchIsOn(device, u"WWANCIDBufferTRACE");
    MBB_TRACE(
        TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG,
        "mask 0x%x: GNSS %u maker GNSS %u AT %u ADB %u NPT %u MDLOG %u SAPLOG %u KALV MD %u KALV SAP %u "
        "NMEA %u crash dump %u flash %u MBIM trace %u downgrade %u",
        mask, f.gnss.enabled, f.maker_gnss.enabled, f.at.enabled, f.adb.enabled, f.npt.enabled,
        f.modem_log.enabled, f.sap_log.enabled, f.kalv_modem.enabled, f.kalv_sap.enabled, f.nmea_enabled,
        f.crash_dump.enabled, f.flash.enabled, ctx->MbimTrace, ctx->MbimVersionDowngrade);
}

// Reads the value the dump IOCTLs write, from the registry each time, so a change shows at the
// next call.
BOOLEAN GetFullRAMDumpConfig(WDFDEVICE device) {
    return SwitchIsOn(device, u"WWANCDConfig");
}

BOOLEAN GetMiniDumpConfig(WDFDEVICE device) {
    return SwitchIsOn(device, u"WWANMiniConfig");
}

BOOLEAN GetFlashingStatus() {
    return StatusValueIsSet(kFlashKey, u"FlashingStatus");
}

BOOLEAN GetRAMDumpStatus() {
    return StatusValueIsSet(kDumpKey, u"RAMDumpStatus");
}

// Writes 0 and keeps the value in place. A failed write is traced but not reported to the caller.
VOID ClearFlashingStatus() {
    WriteStatusValue(kFlashKey, u"FlashingStatus", 0);
}

// Any number is stored, but GetRAMDumpStatus takes only 1 as set.
NTSTATUS SetRAMDumpStatus(ULONG value) {
    return WriteStatusValue(kDumpKey, u"RAMDumpStatus", value);
}

// This status lives under the telephony key, not beside RAMDumpStatus.
NTSTATUS SetMiniDumpStatus(ULONG value) {
    return WriteStatusValue(kTelephonyKey, u"MiniDumpStatus", value);
}

// Fills ten columns with the decimal offset and ends the line there, so the caller can append at
// *next. If the buffer cannot hold ten characters and the terminator, *next stays 0 and the line
// is left untouched.
VOID TraceHexDumpLineLabel(char* line, SIZE_T size, ULONG offset, PULONG next) {
    // The first 24 lines' offsets, four characters each; the bytes start at column 10.
    static const char kLabels[24][5] = {"0   ", "16  ", "32  ", "48  ", "64  ", "80  ", "96  ", "112 ",
                                        "128 ", "144 ", "160 ", "176 ", "192 ", "208 ", "224 ", "240 ",
                                        "256 ", "272 ", "288 ", "304 ", "320 ", "336 ", "352 ", "368 "};
    constexpr ULONG kBytesColumn = 10;
    *next = 0;
    if (size <= kBytesColumn)
        return;
    char label[12];
    ULONG n = 0;
    // Offsets 0 to 368 in steps of 16 come from the table. Others are converted by hand: 400 would
    // be entry 25, and 84 is no multiple of 16.
    if (offset % 16 == 0 && offset / 16 < 24) {
        for (; n < 4; n++)
            label[n] = kLabels[offset / 16][n];
    } else {
        char digits[10];
        ULONG d = 0;
        // Digits come out lowest first, so 84 is stored as 4, 8 and copied back in reverse. Ten
        // places hold the largest 32-bit number.
        for (ULONG v = offset; d == 0 || v != 0; v /= 10)
            digits[d++] = static_cast<char>('0' + v % 10);
        while (d > 0)
            label[n++] = digits[--d];
    }
    // Pads with blanks, so the bytes line up whatever the offset's length.
    for (ULONG i = 0; i < kBytesColumn; i++)
        line[i] = i < n ? label[i] : ' ';
    // The first line is marked with an arrow and reads "0   ->>" before its padding.
    if (offset == 0) {
        line[4] = '-';
        line[5] = '>';
        line[6] = '>';
    }
    line[kBytesColumn] = '\0';
    *next = kBytesColumn;
}

VOID TraceHexDump(PCSTR label, const UCHAR* bytes, ULONG length, ULONG head, ULONG tail) {
    MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG, "%s (%u bytes)", label, length);
    // A buffer whose first byte is 0 counts as empty, so only its label and length are traced.
    if (bytes == nullptr || length == 0 || bytes[0] == 0)
        return;
    char line[128];
    ULONG offset = 0;
    while (offset < length) {
        // Leaves out the middle of a long buffer: 100 bytes with head 16 and tail 15 trace 0 to
        // 15, then "{{", then 84 to 99, which is tail + 1 bytes. The new offset lies beyond
        // `head`, so the jump happens once. With head 0, or a buffer too short to leave anything
        // out, all bytes are traced.
        if (head != 0 && offset == head && length > head + tail + 1) {
            MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG, "{{");
            offset = length - (tail + 1);
        }
        ULONG next = 0;
        TraceHexDumpLineLabel(line, sizeof line, offset, &next);
        int pos = static_cast<int>(next);
        // A full line ends at column 63. The margin of 8 covers one more byte, which takes at most
        // five characters and the terminator.
        for (ULONG i = 0; i < 16 && offset < length && pos < static_cast<int>(sizeof line) - 8;
             i++, offset++) {
            pos += snprintf(line + pos, sizeof line - pos, "%02x ", bytes[offset]);
            if (i == 7)
                pos += snprintf(line + pos, sizeof line - pos, "  ");
            else if (i % 4 == 3)
                pos += snprintf(line + pos, sizeof line - pos, " ");
            // Ends the line exactly at `head` even when that is not a multiple of 16, so the outer
            // loop meets the offset it tests for. The break skips the loop's own increment, hence
            // the one by hand.
            if (head != 0 && offset + 1 == head && length > head + tail + 1) {
                offset++;
                break;
            }
        }
        MBB_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CONFIG, "%s", line);
    }
}
