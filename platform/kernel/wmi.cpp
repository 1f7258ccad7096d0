/*
 * Serves one WMI data block, the raw SMBIOS table, from a process-wide state behind a single
 * mutex. An open checks the GUID and the access mask, then hands out a heap object recorded in the
 * open set; a query accepts only pointers found in that set. The instance bytes are built anew at
 * each query, so a table or length set after the open shows up in the next query. A handle stays
 * valid until ReleaseBlock deletes it, whatever the setters do in between.
 */
#include "kernel/wmi_model.h"

#include <cstring>
#include <mutex>
#include <set>

#include "kernel/kernel_internal.h"
#include "kernel/processors.h"

#define STATUS_WMI_GUID_NOT_FOUND ((NTSTATUS)0xC0000295)

namespace model::wmi {

namespace {

constexpr ULONG kProviderId = 0x534D4253;

struct Block {
    GUID guid;
};

struct State {
    std::mutex mu;
    std::vector<uint8_t> table;
    bool lengthSet = false;
    uint32_t length = 0;
    // Both failures are one-shot: the call that returns one sets it back to STATUS_SUCCESS.
    NTSTATUS failOpen = STATUS_SUCCESS;
    NTSTATUS failQuery = STATUS_SUCCESS;
    // Owns the blocks: IoWMIOpenBlock adds them and ReleaseBlock deletes them, while Reset leaves
    // them open and counted.
    std::set<Block*> open;
};

std::vector<uint8_t> DefaultTable() {
    SmbiosStructure bios{0, {1, 2, 0x00, 0xE0, 3, 0x0F}, {"Zelvane", "1.04", "11/02/2026"}};
    return SmbiosTable({bios, SystemInformation("Zelvane Systems", "Ostra Book 14")});
}

State& S() {
    static State s;
    static std::once_flag once;
    std::call_once(once, [] { s.table = DefaultTable(); });
    return s;
}

// The instance data: four header bytes, the table's length, the table.
std::vector<uint8_t> InstanceLocked(State& s) {
    std::vector<uint8_t> data(8 + s.table.size());
    data[0] = 0;
    data[1] = 3; // SMBIOS 3.2
    data[2] = 2;
    data[3] = 0;
    // An override changes this field alone, not the bytes that follow. With a 100-byte table and a
    // length of 500 set, the instance is still 108 bytes but claims 500.
    uint32_t length = s.lengthSet ? s.length : static_cast<uint32_t>(s.table.size());
    std::memcpy(&data[4], &length, 4);
    if (!s.table.empty())
        std::memcpy(&data[8], s.table.data(), s.table.size());
    return data;
}

} // namespace

SmbiosStructure SystemInformation(const std::string& manufacturer, const std::string& product) {
    // Manufacturer 1, product 2, version 3, serial 4, UUID, wake-up type (power switch), SKU 5, family 6.
    std::vector<uint8_t> formatted = {1, 2, 3, 4};
    for (int i = 0; i < 16; i++)
        formatted.push_back(static_cast<uint8_t>(0x10 + i));
    // The formatted area is now 4 + 16 + 3 = 23 bytes, which with the 4-byte header gives the 27
    // bytes of the 2.4 layout.
    formatted.insert(formatted.end(), {6, 5, 6});
    return SmbiosStructure{1, formatted, {manufacturer, product, "1.0", "ZS-000184", "OB14-SKU", "Ostra"}};
}

std::vector<uint8_t> SmbiosTable(const std::vector<SmbiosStructure>& structures, bool endMarker) {
    std::vector<uint8_t> out;
    uint16_t handle = 0;
    auto put = [&](const SmbiosStructure& st) {
        out.push_back(st.type);
        // The length byte covers the header and the formatted area but not the strings, so a
        // reader has to scan for the double zero to find the next structure.
        out.push_back(static_cast<uint8_t>(4 + st.formatted.size()));
        out.push_back(static_cast<uint8_t>(handle));
        out.push_back(static_cast<uint8_t>(handle >> 8));
        handle++;
        out.insert(out.end(), st.formatted.begin(), st.formatted.end());
        for (const std::string& text : st.strings) {
            out.insert(out.end(), text.begin(), text.end());
            out.push_back(0);
        }
        // The string area ends in two zero bytes. After a string, its own terminator is the first
        // of them; without strings it has to be added here.
        if (st.strings.empty())
            out.push_back(0);
        out.push_back(0);
    };
    for (const SmbiosStructure& st : structures)
        put(st);
    // The marker takes the next handle: after two structures it is 7F 04 02 00 followed by two
    // zeros.
    if (endMarker)
        put(SmbiosStructure{127, {}, {}});
    return out;
}

void SetSmbiosTable(std::vector<uint8_t> table) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    s.table = std::move(table);
    // Drops any length override, so SetSmbiosLength has to come after SetSmbiosTable to have an
    // effect.
    s.lengthSet = false;
}

void SetSmbiosLength(uint32_t length) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    s.lengthSet = true;
    s.length = length;
}

void Reset() {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    s.table = DefaultTable();
    s.lengthSet = false;
    s.failOpen = STATUS_SUCCESS;
    s.failQuery = STATUS_SUCCESS;
}

void FailOpen(NTSTATUS status) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    s.failOpen = status;
}

void FailQuery(NTSTATUS status) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    s.failQuery = status;
}

int OpenBlocks() {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    return static_cast<int>(s.open.size());
}

bool ReleaseBlock(void* object) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    // The pointer is only compared with the open ones and not dereferenced, so an object of
    // another kind just yields false.
    auto it = s.open.find(static_cast<Block*>(object));
    if (it == s.open.end())
        return false;
    delete *it;
    s.open.erase(it);
    return true;
}

} // namespace model::wmi

using model::wmi::S;

NTSTATUS IoWMIOpenBlock(LPCGUID Guid, ULONG DesiredAccess, PVOID* DataBlockObject) {
    if (!model::IrqlAtMost(model::kPassiveLevel, "IoWMIOpenBlock"))
        return STATUS_INVALID_PARAMETER;
    if (Guid == nullptr || DataBlockObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    *DataBlockObject = nullptr;
    auto& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    // Checked before the GUID and the access mask, so an open that would be refused anyway still
    // uses up the failure; one with null arguments does not.
    if (!NT_SUCCESS(s.failOpen)) {
        NTSTATUS st = s.failOpen;
        s.failOpen = STATUS_SUCCESS;
        return st;
    }
    if (!(*Guid == model::wmi::kSmbiosRawTables))
        return STATUS_WMI_GUID_NOT_FOUND;
    if ((DesiredAccess & WMIGUID_QUERY) == 0)
        return STATUS_ACCESS_DENIED;
    auto* block = new model::wmi::Block{*Guid};
    s.open.insert(block);
    *DataBlockObject = block;
    return STATUS_SUCCESS;
}

NTSTATUS IoWMIQueryAllData(PVOID DataBlockObject, PULONG InOutBufferSize, PVOID OutBuffer) {
    if (!model::IrqlAtMost(model::kPassiveLevel, "IoWMIQueryAllData"))
        return STATUS_INVALID_PARAMETER;
    auto& s = S();
    std::unique_lock<std::mutex> g(s.mu);
    auto* block = static_cast<model::wmi::Block*>(DataBlockObject);
    if (InOutBufferSize == nullptr || s.open.count(block) == 0) {
        // The violation is reported with the mutex released, so its handling does not run under
        // the state's lock.
        g.unlock();
        model::Violation("wmi-query", "IoWMIQueryAllData on a data block object that is not open");
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<uint8_t> instance = model::wmi::InstanceLocked(s);
    // Rounds the header up to a multiple of 8 to keep the instance data aligned: 60 would become
    // 64, and 64 stays 64.
    const ULONG header = static_cast<ULONG>((sizeof(WNODE_ALL_DATA) + 7) & ~size_t{7});
    const ULONG needed = header + static_cast<ULONG>(instance.size());
    // A null buffer is a size probe. The needed size goes back through InOutBufferSize in either
    // case, and a WNODE_TOO_SMALL is written only if the buffer can hold one.
    if (OutBuffer == nullptr || *InOutBufferSize < needed) {
        if (OutBuffer != nullptr && *InOutBufferSize >= sizeof(WNODE_TOO_SMALL)) {
            auto* small = static_cast<WNODE_TOO_SMALL*>(OutBuffer);
            std::memset(small, 0, sizeof *small);
            small->WnodeHeader.BufferSize = sizeof *small;
            small->WnodeHeader.Flags = WNODE_FLAG_TOO_SMALL;
            small->SizeNeeded = needed;
        }
        *InOutBufferSize = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Comes after the size check, so a probe leaves the failure pending for the query that would
    // have returned data.
    if (!NT_SUCCESS(s.failQuery)) {
        NTSTATUS st = s.failQuery;
        s.failQuery = STATUS_SUCCESS;
        return st;
    }
    std::memset(OutBuffer, 0, needed);
    auto* node = static_cast<WNODE_ALL_DATA*>(OutBuffer);
    node->WnodeHeader.BufferSize = needed;
    node->WnodeHeader.ProviderId = model::wmi::kProviderId;
    node->WnodeHeader.Guid = block->guid;
    node->WnodeHeader.Flags = WNODE_FLAG_ALL_DATA | WNODE_FLAG_FIXED_INSTANCE_SIZE;
    node->DataBlockOffset = header;
    node->InstanceCount = 1;
    node->FixedInstanceSize = static_cast<ULONG>(instance.size());
    std::memcpy(static_cast<uint8_t*>(OutBuffer) + header, instance.data(), instance.size());
    *InOutBufferSize = needed;
    return STATUS_SUCCESS;
}
