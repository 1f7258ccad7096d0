// The adapter's configuration as NetAdapterCx gives it: a read-only view of the device's driver key, where
// the standardized keywords live (an INF writes them as strings, the property pages too).
#include <cstring>

#include "kernel/kernel_model.h"
#include "kernel/vclock.h"
#include "netadaptercx.h"

namespace {

// Lets a client open an adapter's configuration, read numbers from it and close it again. A
// NETCONFIGURATION is simply a WDFKEY under another type, and the cast here undoes the one made on
// opening, so the registry calls do the real work. A query accepts either a REG_DWORD or a string,
// which ParseNumber turns into a number.
WDFKEY KeyOf(NETCONFIGURATION configuration) {
    return reinterpret_cast<WDFKEY>(configuration);
}

// Digits only, at most 32 bits; false for anything else.
bool ParseNumber(const char16_t* text, size_t length, bool hex, ULONG* value) {
    // A value that holds nothing but terminators arrives here with length 0 and is refused rather
    // than read as 0.
    if (length == 0)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < length; i++) {
        const char16_t c = text[i];
        unsigned digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (hex && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (hex && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else
            return false;
        // The limit is tested after each digit, so v is below 2^32 before the next multiplication
        // and cannot overflow 64 bits. "4294967295" passes, while "4294967296" fails at its last
        // digit. In hex, "1F" gives 1 * 16 + 15 = 31, but a "0x" prefix is refused at the 'x'.
        v = v * (hex ? 16 : 10) + digit;
        if (v > 0xFFFFFFFFull)
            return false;
    }
    *value = static_cast<ULONG>(v);
    // The output is written only on success, so a refused text leaves the caller's value as it
    // was.
    return true;
}

} // namespace

NTSTATUS NetAdapterOpenConfiguration(NETADAPTER Adapter, PWDF_OBJECT_ATTRIBUTES ConfigurationAttributes,
                                     NETCONFIGURATION* Configuration) {
    if (Configuration == nullptr) {
        model::Violation("NetAdapterCx: bad parameter", "NetAdapterOpenConfiguration without an out pointer");
        return STATUS_INVALID_PARAMETER;
    }
    *Configuration = nullptr;
    if (model::CurrentIrql() != PASSIVE_LEVEL) {
        model::Violation("IRQL: NetAdapterOpenConfiguration above PASSIVE_LEVEL",
                         "NetAdapterOpenConfiguration");
        return STATUS_INVALID_DEVICE_STATE;
    }
    WDFDEVICE device = NetAdapterGetParentDevice(Adapter);
    if (device == nullptr)
        return STATUS_INVALID_HANDLE;
    // Declared outside the branch because ConfigurationAttributes may point to it until the key is
    // opened. By default the key is parented to the adapter and goes away with it if the client
    // never closes it.
    WDF_OBJECT_ATTRIBUTES attributes;
    if (ConfigurationAttributes == nullptr) {
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Adapter;
        ConfigurationAttributes = &attributes;
    }
    // Gives tests a way to make the open fail for lack of memory, before any key exists.
    if (model::PoolInjectFailure(model::PoolTag("NxCf")))
        return STATUS_INSUFFICIENT_RESOURCES;
    WDFKEY key = nullptr;
    NTSTATUS st =
        WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DRIVER, KEY_READ, ConfigurationAttributes, &key);
    if (NT_SUCCESS(st))
        *Configuration = reinterpret_cast<NETCONFIGURATION>(key);
    return st;
}

VOID NetConfigurationClose(NETCONFIGURATION Configuration) {
    WdfRegistryClose(KeyOf(Configuration));
}

NTSTATUS NetConfigurationQueryUlong(NETCONFIGURATION Configuration, NET_CONFIGURATION_QUERY_ULONG_FLAGS Flags,
                                    PCUNICODE_STRING ValueName, PULONG Value) {
    if (Value == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Holds 32 characters, or 64 bytes, ample for a 32-bit number with its terminator.
    char16_t buffer[32] = {};
    ULONG length = 0;
    ULONG type = REG_NONE;
    NTSTATUS st =
        WdfRegistryQueryValue(KeyOf(Configuration), ValueName, sizeof buffer, buffer, &length, &type);
    // Tested before the general failure check, which would otherwise pass the overflow status on
    // to the caller.
    if (st == STATUS_BUFFER_OVERFLOW)
        return STATUS_INVALID_PARAMETER; // no number is that long
    if (!NT_SUCCESS(st))
        return st;
    // A REG_DWORD comes back as raw bytes, so it is copied out with memcpy rather than read
    // through a cast pointer. One of another length falls through to the type mismatch.
    if (type == REG_DWORD && length == sizeof(ULONG)) {
        std::memcpy(Value, buffer, sizeof(ULONG));
        return STATUS_SUCCESS;
    }
    if (type != REG_SZ)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // The length is in bytes and may include terminators: "1500" stored with one is 10 bytes, so 5
    // characters, trimmed to 4.
    size_t chars = length / sizeof(char16_t);
    while (chars > 0 && buffer[chars - 1] == u'\0')
        chars--;
    // The flag changes the base for the whole string: "10" reads as 16 with it and as 10 without.
    const bool hex = (Flags & NET_CONFIGURATION_QUERY_ULONG_MAY_BE_STORED_AS_HEX_STRING) != 0;
    return ParseNumber(buffer, chars, hex, Value) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
