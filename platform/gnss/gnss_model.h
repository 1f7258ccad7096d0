// The GNSS driver model: the driver behind the GNSS device interface, driven by a receiver script
// (SCRIPT.md) on its own model thread. Programs linked with model_gnss start with the script named by
// QUARNGNSS_RECEIVER (or the default receiver) and with their main thread registered with the clock.
#pragma once

#include <string>
#include <vector>

#include "gnss/script.h"

namespace model::gnss {

// Replaces the machine with the one the script describes; its times count from now. Throws
// std::runtime_error on a script error. Handles still open on the old devices keep working against them.
void Load(const std::string& text);

struct RequestRecord {
    uint64_t seq = 0;
    Ticks at = 0;     // virtual time it was sent
    std::string path; // the device it was sent to
    ULONG code = 0;
    std::string name; // RequestName(code), or the code in hex
    std::vector<uint8_t> input;
    ULONG outLen = 0;
    std::string fields; // the decoded input, as in the request log
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    size_t information = 0;
};

// Every request the driver was sent since the last Load, in order.
std::vector<RequestRecord> Requests();
// Requests starts again from those still in flight (a long run would otherwise keep every one).
void ForgetRequests();

// Process start-up: Load with the times counted from `epoch`, and the request log file (opened once).
void LoadAt(const std::string& text, Ticks epoch);
void OpenRequestLog(const char* path);

} // namespace model::gnss
