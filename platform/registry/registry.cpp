/*
 * Keeps an in-memory registry in one process-wide store and puts kernel-style registry routines on
 * top of it. Paths and value names are folded before they reach the maps, so lookups ignore ASCII
 * case. One mutex guards both the keys and the write log; functions that touch the store lock it
 * themselves, and as it is not recursive none of them may be called with it held. The Rtl routines
 * check IRQL and parameters first, then read through KeyExists and Get or write through
 * SystemWrite, the one path that adds to the log.
 */
#include "registry/registry_model.h"

#include <cstring>
#include <map>
#include <mutex>

#include "kernel/vclock.h"
#include "ntddk.h"

namespace model::registry {

namespace {

// Makes the map key for a path or name: ASCII capitals become small and trailing backslashes go,
// so "\Registry\Machine\ABC\" and "\registry\machine\abc" meet in one entry. Letters outside A to
// Z keep their case.
std::u16string Fold(const std::u16string& s) {
    std::u16string out = s;
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    while (!out.empty() && out.back() == u'\\')
        out.pop_back();
    return out;
}

struct Store {
    std::mutex mu;
    // Each path is one flat string, so creating or erasing a key touches that exact entry and
    // neither its parents nor its subkeys.
    std::map<std::u16string, std::map<std::u16string, Value>> keys; // folded path -> folded name -> value
    std::vector<std::string> writes;
};

Store& S() {
    // Allocated once and not destroyed, so the store still works for code that runs during static
    // destruction.
    static auto* s = new Store;
    return *s;
}

} // namespace

std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

void SetValue(const std::u16string& key, const std::u16string& name, Value value) {
    std::lock_guard<std::mutex> g(S().mu);
    S().keys[Fold(key)][Fold(name)] = std::move(value);
}

// Stores the four bytes as they lie in memory, the layout that Dword, SystemWrite and QueryTable
// copy back out.
void SetDword(const std::u16string& key, const std::u16string& name, uint32_t value) {
    Value v{REG_DWORD, std::vector<uint8_t>(4)};
    std::memcpy(v.data.data(), &value, 4);
    SetValue(key, name, std::move(v));
}

void SetString(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
    // The terminating zero is stored too, at two bytes per unit: "ab" takes (2 + 1) * 2 = 6 bytes,
    // and c_str() guarantees the zero is there to copy.
    Value v{REG_SZ, std::vector<uint8_t>((value.size() + 1) * 2)};
    std::memcpy(v.data.data(), value.c_str(), v.data.size());
    SetValue(key, name, std::move(v));
}

void DeleteValue(const std::u16string& key, const std::u16string& name) {
    std::lock_guard<std::mutex> g(S().mu);
    // Uses find, as operator[] would create an unknown key just to delete from it.
    auto it = S().keys.find(Fold(key));
    if (it != S().keys.end())
        it->second.erase(Fold(name));
}

void DeleteKey(const std::u16string& key) {
    std::lock_guard<std::mutex> g(S().mu);
    S().keys.erase(Fold(key));
}

void CreateKey(const std::u16string& key) {
    std::lock_guard<std::mutex> g(S().mu);
    S().keys[Fold(key)];
}

bool KeyExists(const std::u16string& key) {
    std::lock_guard<std::mutex> g(S().mu);
    return S().keys.count(Fold(key)) != 0;
}

std::optional<Value> Get(const std::u16string& key, const std::u16string& name) {
    std::lock_guard<std::mutex> g(S().mu);
    auto k = S().keys.find(Fold(key));
    if (k == S().keys.end())
        return std::nullopt;
    auto v = k->second.find(Fold(name));
    if (v == k->second.end())
        return std::nullopt;
    return v->second;
}

std::optional<uint32_t> Dword(const std::u16string& key, const std::u16string& name) {
    auto v = Get(key, name);
    // A value of another type and a REG_DWORD that is not four bytes long both count as absent,
    // which also keeps the copy below within the data.
    if (!v || v->type != REG_DWORD || v->data.size() != 4)
        return std::nullopt;
    uint32_t out;
    std::memcpy(&out, v->data.data(), 4);
    return out;
}

std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> g(S().mu);
    return S().writes;
}

void Clear() {
    std::lock_guard<std::mutex> g(S().mu);
    S().keys.clear();
    S().writes.clear();
}

std::u16string DriverKey(int instance) {
    std::string n = std::to_string(instance);
    // Pads to four digits: 7 becomes "0007", while 12345 is already longer and stays as it is.
    while (n.size() < 4)
        n = "0" + n;
    std::u16string key = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                         u"{4d36e972-e325-11ce-bfc1-08002be10318}\\";
    for (char c : n)
        key.push_back(static_cast<char16_t>(c));
    return key;
}

// The system's writes, logged for tests. A write into a key that does not exist creates it, as
// RtlWriteRegistryValue does; WdfRegistryAssignULong writes only into an opened key.
NTSTATUS SystemWrite(const std::u16string& key, const std::u16string& name, Value value) {
    // Built before the value is moved into the map, and from the path as the caller wrote it, not
    // the folded one.
    std::string text = Narrow(key) + "\\" + Narrow(name) + "=";
    if (value.type == REG_DWORD && value.data.size() == 4) {
        uint32_t d;
        std::memcpy(&d, value.data.data(), 4);
        text += std::to_string(d);
    } else {
        text += "(type " + std::to_string(value.type) + ")";
    }
    // Store and log change under one lock, so the log has the order in which the writes took
    // effect.
    std::lock_guard<std::mutex> g(S().mu);
    S().keys[Fold(key)][Fold(name)] = std::move(value);
    S().writes.push_back(std::move(text));
    return STATUS_SUCCESS;
}

} // namespace model::registry

namespace {

std::u16string FromWide(PCWSTR s) {
    std::u16string out;
    if (s != nullptr)
        for (; *s != 0; s++)
            out.push_back(*s);
    return out;
}

bool PassiveOnly(const char* api) {
    if (model::CurrentIrql() != PASSIVE_LEVEL) {
        model::Violation("IRQL: registry access above PASSIVE_LEVEL", api);
        return false;
    }
    return true;
}

// The entries of a query table, for the forms the system uses: DIRECT (with or without TYPECHECK) into a
// ULONG for REG_DWORD, REQUIRED failing the query when a value is absent.
NTSTATUS QueryTable(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table, const char* api) {
    if (!PassiveOnly(api))
        return STATUS_INVALID_DEVICE_STATE;
    if (relativeTo != RTL_REGISTRY_ABSOLUTE || path == nullptr || table == nullptr)
        return STATUS_INVALID_PARAMETER;
    const std::u16string key = FromWide(path);
    if (!model::registry::KeyExists(key))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // The table ends at the first entry with neither a routine nor a name. Entries are handled in
    // order, so those ahead of a failing one have already been written to their EntryContext.
    for (PRTL_QUERY_REGISTRY_TABLE e = table; e->QueryRoutine != nullptr || e->Name != nullptr; e++) {
        if ((e->Flags & RTL_QUERY_REGISTRY_DIRECT) == 0 || e->Name == nullptr)
            return STATUS_INVALID_PARAMETER; // routine-style entries are not used by the system
        auto v = model::registry::Get(key, FromWide(e->Name));
        if (!v) {
            if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            // An absent optional value leaves the caller's variable as it was, so a default set
            // before the query survives.
            continue;
        }
        if (e->Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
            // The expected type sits in the upper bits of DefaultType: REG_DWORD <<
            // RTL_QUERY_REGISTRY_TYPECHECK_SHIFT comes back here as REG_DWORD.
            ULONG expected = e->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
            if (v->type != expected)
                return STATUS_OBJECT_TYPE_MISMATCH;
        }
        if (v->type != REG_DWORD || v->data.size() != 4)
            return STATUS_OBJECT_TYPE_MISMATCH; // only DWORDs go straight into a ULONG
        std::memcpy(e->EntryContext, v->data.data(), 4);
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable_,
                                PVOID Context, PVOID Environment) {
    (void)Context;
    (void)Environment;
    return QueryTable(RelativeTo, Path, QueryTable_, "RtlQueryRegistryValues");
}

NTSTATUS RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable_,
                                  PVOID Context, PVOID Environment) {
    (void)Context;
    (void)Environment;
    return QueryTable(RelativeTo, Path, QueryTable_, "RtlQueryRegistryValuesEx");
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength) {
    if (!PassiveOnly("RtlWriteRegistryValue"))
        return STATUS_INVALID_DEVICE_STATE;
    if (RelativeTo != RTL_REGISTRY_ABSOLUTE || Path == nullptr || ValueName == nullptr ||
        (ValueLength != 0 && ValueData == nullptr))
        return STATUS_INVALID_PARAMETER;
    model::registry::Value v{ValueType, std::vector<uint8_t>(ValueLength)};
    if (ValueLength != 0)
        std::memcpy(v.data.data(), ValueData, ValueLength);
    return model::registry::SystemWrite(FromWide(Path), FromWide(ValueName), std::move(v));
}

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    if (SystemRoutineName == nullptr || SystemRoutineName->Buffer == nullptr)
        return nullptr;
    // Length counts bytes and the buffer need not end in a zero, so the name is built from Length
    // / 2 units. The comparisons below are case-sensitive.
    std::u16string name(SystemRoutineName->Buffer, SystemRoutineName->Length / 2);
    if (name == u"RtlQueryRegistryValuesEx")
        return reinterpret_cast<PVOID>(&RtlQueryRegistryValuesEx);
    if (name == u"RtlQueryRegistryValues")
        return reinterpret_cast<PVOID>(&RtlQueryRegistryValues);
    if (name == u"RtlWriteRegistryValue")
        return reinterpret_cast<PVOID>(&RtlWriteRegistryValue);
    return nullptr;
}
