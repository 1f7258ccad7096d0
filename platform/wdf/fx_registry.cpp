// The device's registry keys: its PnP driver key (kept in the machine's registry model, so it outlives the
// device) opened as a WDFKEY with the access asked for, and the typed value calls on it.
#include <cstring>
#include <optional>

#include "registry/registry_model.h"
#include "wdf/fx_internal.h"

using namespace fx;

namespace {

// One open WDFKEY. It adds only a path and the access it was opened with, and no pointer into the
// model, so a query or write looks the value up afresh by path and sees what other handles have
// written since.
class Key : public Object {
public:
    explicit Key(Driver* d) : Object(Kind::Key, d) {}
    std::u16string path;
    ACCESS_MASK access = 0;
};

// A wrong IRQL gives null just as a bad handle does, so the callers that return a status answer
// both with STATUS_INVALID_HANDLE.
Key* KeyFrom(WDFKEY handle, const char* api) {
    if (!CheckIrql(PASSIVE_LEVEL, api))
        return nullptr;
    return LookupAs<Key>(handle, Kind::Key, api);
}

bool Readable(const Key* key) {
    return (key->access & (KEY_QUERY_VALUE | KEY_READ)) != 0;
}

// UNICODE_STRING counts bytes and need not be null-terminated, so the length is divided by the
// character size: Length 10 gives 5 characters. A null string or null buffer becomes the empty
// name.
std::u16string NameOf(PCUNICODE_STRING name) {
    if (name == nullptr || name->Buffer == nullptr)
        return {};
    return std::u16string(name->Buffer, name->Length / sizeof(char16_t));
}

// The value a query names, after the checks every query makes.
NTSTATUS QueriedValue(WDFKEY handle, PCUNICODE_STRING name, bool argsOk, const char* api,
                      std::optional<model::registry::Value>* out) {
    Key* key = KeyFrom(handle, api);
    if (key == nullptr)
        return STATUS_INVALID_HANDLE;
    // The caller passes its own verdict on its arguments as argsOk, which keeps the order of
    // errors the same for both queries: handle, parameters, access, then a missing value.
    if (name == nullptr || !argsOk)
        return STATUS_INVALID_PARAMETER;
    if (!Readable(key))
        return STATUS_ACCESS_DENIED;
    *out = model::registry::Get(key->path, NameOf(name));
    return *out ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

} // namespace

namespace model::registry {
// Declared by hand, so the signature must be kept in step with the definition; a mismatch in the
// parameters still compiles here and shows up only at link time.
NTSTATUS SystemWrite(const std::u16string& key, const std::u16string& name, Value value);
}

NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE Device, ULONG DeviceInstanceKeyType, ACCESS_MASK DesiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* KeyHandle) {
    // Cleared before the first check, so a failed open leaves the caller with a null handle.
    if (KeyHandle != nullptr)
        *KeyHandle = nullptr;
    if (!CheckIrql(PASSIVE_LEVEL, "WdfDeviceOpenRegistryKey"))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* dev = LookupAs<fx::Device>(Device, Kind::Device, "WdfDeviceOpenRegistryKey");
    if (dev == nullptr)
        return STATUS_INVALID_HANDLE;
    if (KeyHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (DeviceInstanceKeyType != PLUGPLAY_REGKEY_DRIVER || dev->driverKey.empty())
        return STATUS_OBJECT_NAME_NOT_FOUND; // only the driver key of an enumerated device is modelled
    NTSTATUS st = ValidateAttributes(KeyAttributes, "WdfDeviceOpenRegistryKey");
    if (!NT_SUCCESS(st))
        return st;
    Object* parent = ParentFrom(KeyAttributes, dev, "WdfDeviceOpenRegistryKey");
    if (parent == nullptr)
        return STATUS_INVALID_HANDLE;
    auto* key = new Key(dev->driver);
    key->path = dev->driverKey;
    key->access = DesiredAccess;
    st = Attach(key, parent, KeyAttributes, "WdfDeviceOpenRegistryKey");
    if (!NT_SUCCESS(st))
        return st;
    // Done only once the object is attached, so an open that fails earlier adds no key to the
    // registry model.
    model::registry::CreateKey(key->path);
    *KeyHandle = key->As<WDFKEY>();
    return STATUS_SUCCESS;
}

VOID WdfRegistryClose(WDFKEY KeyHandle) {
    Key* key = KeyFrom(KeyHandle, "WdfRegistryClose");
    if (key != nullptr)
        DeleteNow(key);
}

NTSTATUS WdfRegistryQueryValue(WDFKEY KeyHandle, PCUNICODE_STRING ValueName, ULONG ValueLength, PVOID Value,
                               PULONG ValueLengthQueried, PULONG ValueType) {
    std::optional<model::registry::Value> v;
    // A null Value is accepted together with ValueLength 0, which lets a driver ask for the size
    // and type alone.
    NTSTATUS st =
        QueriedValue(KeyHandle, ValueName, ValueLength == 0 || Value != nullptr, "WdfRegistryQueryValue", &v);
    if (!NT_SUCCESS(st))
        return st;
    // Size and type are reported before the length check, so a short buffer still learns what it
    // needs: a 4-byte value queried with ValueLength 0 sets the length to 4 and returns
    // STATUS_BUFFER_OVERFLOW, with nothing copied.
    if (ValueLengthQueried != nullptr)
        *ValueLengthQueried = static_cast<ULONG>(v->data.size());
    if (ValueType != nullptr)
        *ValueType = v->type;
    if (v->data.size() > ValueLength)
        return STATUS_BUFFER_OVERFLOW;
    // Value may be null here when the stored value is empty and ValueLength is 0, and memcpy must
    // not be given a null pointer.
    if (!v->data.empty())
        std::memcpy(Value, v->data.data(), v->data.size());
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryULong(WDFKEY KeyHandle, PCUNICODE_STRING ValueName, PULONG Value) {
    std::optional<model::registry::Value> v;
    NTSTATUS st = QueriedValue(KeyHandle, ValueName, Value != nullptr, "WdfRegistryQueryULong", &v);
    if (!NT_SUCCESS(st))
        return st;
    // The size is checked as well as the type because the two are stored separately; the copy
    // below reads exactly sizeof(ULONG) bytes.
    if (v->type != REG_DWORD || v->data.size() != sizeof(ULONG))
        return STATUS_OBJECT_TYPE_MISMATCH;
    std::memcpy(Value, v->data.data(), sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignULong(WDFKEY KeyHandle, PCUNICODE_STRING ValueName, ULONG Value) {
    Key* key = KeyFrom(KeyHandle, "WdfRegistryAssignULong");
    if (key == nullptr)
        return STATUS_INVALID_HANDLE;
    // Stricter than the queries, which take a null Buffer as the empty name.
    if (ValueName == nullptr || ValueName->Buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    if ((key->access & (KEY_SET_VALUE | KEY_WRITE)) == 0)
        return STATUS_ACCESS_DENIED;
    model::registry::Value v{REG_DWORD, std::vector<uint8_t>(sizeof(ULONG))};
    std::memcpy(v.data.data(), &Value, sizeof(ULONG));
    return model::registry::SystemWrite(key->path, NameOf(ValueName), std::move(v));
}
