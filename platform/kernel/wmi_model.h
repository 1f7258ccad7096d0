// WMI as a kernel-mode consumer sees it: data blocks opened by GUID and queried whole (WNODE_ALL_DATA, one
// instance). The machine's firmware provides the raw SMBIOS tables block (MSSmBios_RawSMBiosTables: the
// calling-method byte, the SMBIOS major and minor version, the DMI revision, the table's length, the table).
// Tests set the table, fail an open or a query, and count the data block objects still open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ntddk.h"

namespace model::wmi {

inline constexpr GUID kSmbiosRawTables = {
    0x8F680850, 0xA584, 0x11D1, {0xBF, 0x38, 0x00, 0xA0, 0xC9, 0x06, 0x29, 0x10}};

// One SMBIOS structure: its type, the formatted area after the 4-byte header (the handle is numbered by the
// table), and its strings (string number n is strings[n - 1]).
struct SmbiosStructure {
    uint8_t type;
    std::vector<uint8_t> formatted;
    std::vector<std::string> strings;
};

// A System Information structure (type 1, SMBIOS 2.4 layout) naming the manufacturer and product.
SmbiosStructure SystemInformation(const std::string& manufacturer, const std::string& product);
// The structures laid out as a table with handles 0, 1, ... and an end-of-table structure (type 127) unless
// `endMarker` is false.
std::vector<uint8_t> SmbiosTable(const std::vector<SmbiosStructure>& structures, bool endMarker = true);

// The table the machine reports (a BIOS structure, a System Information structure and the end marker by
// default), and the length its header gives (by default the table's own).
void SetSmbiosTable(std::vector<uint8_t> table);
void SetSmbiosLength(uint32_t length);
// The default machine again, with no failures.
void Reset();

// The next open, or the next query that would return data, fails with `status` (STATUS_SUCCESS: none).
void FailOpen(NTSTATUS status);
void FailQuery(NTSTATUS status);

// Data block objects opened and not yet released.
int OpenBlocks();

// ObDereferenceObject of a data block object: true when `object` was one (and it is released).
bool ReleaseBlock(void* object);

} // namespace model::wmi
