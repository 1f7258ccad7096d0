// The platform's SMBIOS system information, traced once the hardware is prepared: the raw SMBIOS tables
// come from their WMI data block, and the first System Information structure names the manufacturer and
// the product. Everything in the table is the firmware's: every length is bounded by what was returned.
#include "ipc_context.h"
#include "ipc_trace.h"

namespace {

// MSSmBios_RawSMBiosTables.
constexpr GUID kSmbiosRawTables = {
    0x8F680850, 0xA584, 0x11D1, {0xBF, 0x38, 0x00, 0xA0, 0xC9, 0x06, 0x29, 0x10}};
constexpr ULONG kSmbiosTag = 0x424D5363;
// Calling method, major and minor version, DMI revision, then the table's length.
constexpr ULONG kRawHeader = 8;
constexpr ULONG kMinTable = 12;
constexpr UCHAR kTypeSystemInformation = 1;
constexpr UCHAR kTypeEndOfTable = 127;

// String `number` (from 1) of a structure's strings in [strings, end); the last one ends at end - 1.
const char* smbios_string(const UCHAR* strings, const UCHAR* end, UCHAR number) {
    const UCHAR* p = strings;
    for (UCHAR n = 1; number != 0 && p < end && *p; n++) {
        const UCHAR* text = p;
        while (p < end && *p)
            p++;
        if (n == number)
            return reinterpret_cast<const char*>(text);
        p++;
    }
    return "";
}

// Walks the structures in order and stops at the first System Information one, at the end marker
// or at the first malformed length, since the next structure can't be located without a good
// length.
void trace_system_information(const UCHAR* table, ULONG length) {
    ULONG at = 0;
    while (at + 4 <= length) {
        const UCHAR type = table[at];
        const UCHAR formatted = table[at + 1];
        if (type == kTypeEndOfTable)
            break;
        // The formatted length includes the 4-byte header, so a smaller value is malformed.
        // Comparing with length - at, which can't underflow here, avoids an overflow in a sum.
        if (formatted < 4 || formatted > length - at) {
            IPC_TRACE(TRACE_LEVEL_ERROR, "SMBIOS structure at %u (type %u) has length %u", at, type,
                      formatted);
            return;
        }
        // The strings end with a double NUL.
        ULONG last = at + formatted;
        // Stops on the first NUL of the pair. With at = 0, formatted = 27 and strings "A", "B",
        // the bytes at 27 to 31 are A, NUL, B, NUL, NUL, so last is 30 and the next structure
        // starts at 32.
        while (last + 1 < length && !(table[last] == 0 && table[last + 1] == 0))
            last++;
        if (last + 1 >= length) {
            IPC_TRACE(TRACE_LEVEL_ERROR, "SMBIOS structure at %u (type %u): strings not ended", at, type);
            return;
        }
        if (type == kTypeSystemInformation) {
            // The two string numbers are read from offsets 4 and 5, so the formatted part must
            // reach 6 bytes.
            if (formatted < 6) {
                IPC_TRACE(TRACE_LEVEL_ERROR, "SMBIOS system information of %u bytes", formatted);
                return;
            }
            const UCHAR* strings = table + at + formatted;
            // Takes in the last string's own NUL but not the second one.
            const UCHAR* end = table + last + 1;
            IPC_TRACE(TRACE_LEVEL_INFORMATION, "SMBIOS manufacturer \"%s\" product \"%s\"",
                      smbios_string(strings, end, table[at + 4]), smbios_string(strings, end, table[at + 5]));
            return;
        }
        at = last + 2;
    }
    IPC_TRACE(TRACE_LEVEL_WARNING, "no SMBIOS system information");
}

void trace_raw_tables(const WNODE_ALL_DATA* node, ULONG size) {
    ULONG total = node->WnodeHeader.BufferSize < size ? node->WnodeHeader.BufferSize : size;
    ULONG offset = node->DataBlockOffset;
    ULONG length = node->FixedInstanceSize;
    // Without the fixed-size flag, the same place in the node holds an offset and length pair per
    // instance, so both values are replaced.
    if (!(node->WnodeHeader.Flags & WNODE_FLAG_FIXED_INSTANCE_SIZE)) {
        offset = node->OffsetInstanceDataAndLength[0].OffsetInstanceData;
        length = node->OffsetInstanceDataAndLength[0].LengthInstanceData;
    }
    // The order matters: offset is checked against total first, so total - offset can't wrap.
    if (node->InstanceCount < 1 || offset > total || length > total - offset || length < kRawHeader) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "SMBIOS data: %u instances, %u bytes at %u of %u", node->InstanceCount,
                  length, offset, total);
        return;
    }
    const UCHAR* raw = reinterpret_cast<const UCHAR*>(node) + offset;
    ULONG table_length = 0;
    // Copied bytewise because the offset comes from the node and may leave the field unaligned.
    RtlCopyMemory(&table_length, raw + 4, sizeof(table_length));
    // An overlong table is cut, not refused: with 100 bytes of data, at most 92 are walked.
    if (table_length > length - kRawHeader) {
        IPC_TRACE(TRACE_LEVEL_WARNING, "SMBIOS table length %u, %u bytes returned", table_length,
                  length - kRawHeader);
        table_length = length - kRawHeader;
    }
    IPC_TRACE(TRACE_LEVEL_INFORMATION, "SMBIOS %u.%u, table of %u bytes", raw[1], raw[2], table_length);
    if (table_length < kMinTable) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "SMBIOS table too short");
        return;
    }
    trace_system_information(raw + kRawHeader, table_length);
}

} // namespace

void IpcSmbiosCheck() {
    PVOID block = nullptr;
    // A successful open returns a referenced object, so each later exit has to dereference it.
    NTSTATUS status = IoWMIOpenBlock(&kSmbiosRawTables, WMIGUID_QUERY, &block);
    if (!NT_SUCCESS(status)) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "SMBIOS data block not opened 0x%08x", (unsigned)status);
        return;
    }
    ULONG size = 0;
    // Called without a buffer to learn the size, so STATUS_BUFFER_TOO_SMALL is the expected answer
    // and even success is refused.
    status = IoWMIQueryAllData(block, &size, nullptr);
    if (status != STATUS_BUFFER_TOO_SMALL || size < sizeof(WNODE_ALL_DATA)) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "SMBIOS size query 0x%08x, %u bytes", (unsigned)status, size);
        ObDereferenceObject(block);
        return;
    }
    auto* node = static_cast<WNODE_ALL_DATA*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kSmbiosTag));
    if (!node) {
        IPC_TRACE(TRACE_LEVEL_ERROR, "no memory for %u bytes of SMBIOS data", size);
        ObDereferenceObject(block);
        return;
    }
    ULONG got = size;
    status = IoWMIQueryAllData(block, &got, node);
    // The node's fixed fields are read without further checks, so the result must cover the whole
    // structure and not exceed the allocation.
    if (!NT_SUCCESS(status) || got < sizeof(WNODE_ALL_DATA) || got > size)
        IPC_TRACE(TRACE_LEVEL_ERROR, "SMBIOS query 0x%08x, %u bytes", (unsigned)status, got);
    else
        trace_raw_tables(node, got);
    // The traced strings point into this node, so it is freed only after the walk.
    ExFreePoolWithTag(node, kSmbiosTag);
    ObDereferenceObject(block);
}
