// The machine's registry: keys by absolute path ("\Registry\Machine\..."), each with typed values. It
// outlives devices and drivers (a device removed and added again finds its keys as it left them). Tests and
// the runner set and read values here; the system reaches it through the kernel's Rtl registry routines and
// KMDF's registry objects. Names and paths compare case-insensitively, as the registry does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model::registry {

struct Value {
    uint32_t type = 0; // REG_*
    std::vector<uint8_t> data;
};

void SetDword(const std::u16string& key, const std::u16string& name, uint32_t value);
void SetString(const std::u16string& key, const std::u16string& name, const std::u16string& value);
void SetValue(const std::u16string& key, const std::u16string& name, Value value);
void DeleteValue(const std::u16string& key, const std::u16string& name);
void DeleteKey(const std::u16string& key);
// A key exists once a value was set in it or it was created.
void CreateKey(const std::u16string& key);
bool KeyExists(const std::u16string& key);
std::optional<Value> Get(const std::u16string& key, const std::u16string& name);
// The value when it is a REG_DWORD.
std::optional<uint32_t> Dword(const std::u16string& key, const std::u16string& name);
// Every write the system made through the kernel or KMDF, in order: "key\name=value".
std::vector<std::string> Writes();
// Forgets every key and the write log.
void Clear();

// The PnP driver key of a device instance (the node's own, kept across its removals and re-adds).
std::u16string DriverKey(int instance);
std::string Narrow(const std::u16string& s);

} // namespace model::registry
