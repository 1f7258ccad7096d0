// The receiver script (SCRIPT.md), parsed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gnssdriver.h"
#include "win32/win32_model.h"

namespace model::gnss {

struct FixSpec {
    double lat = 48.858370, lon = 2.294481, alt = 35, speed = 0, heading = 0;
    double pdop = 1.5, hdop = 0.9, vdop = 1.2;
    ULONG acc = 5;
    LONG status = 0;
    std::optional<ULONG> detail;
    double gpsOffset = 0;
    std::optional<ULONGLONG> filetime;
};

struct SatSpec {
    ULONG id = 0;
    bool used = false;
    double el = 0, az = 0, cn0 = 0;
};

struct NmeaSpec {
    std::optional<double> after; // none: sent with every fix
    std::string text;
};

struct AlertSpec {
    double after = 0;
    ULONG state = 1;
    std::optional<double> lat, lon;
    FixSpec fix; // the other values
};

struct TrackingSpec {
    double after = 0;
    LONG status = 0;
    double gpsOffset = 0;
    std::optional<ULONGLONG> filetime;
};

enum class FaultKind { Fail, Pend, Short };

struct FaultSpec {
    FaultKind kind = FaultKind::Fail;
    ULONG code = 0; // 0: every request
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG bytes = 0;
    std::optional<double> after; // Fail: the request goes pending and fails this long after it was sent
    win32::FaultRule rule;
};

struct DeviceSpec {
    std::string path = "\\\\?\\SWD#QUARNGNSS#0000#{3336e5e4-018a-4669-84c5-bd05f3bd368b}";
    std::string instance = "SWD\\QUARNGNSS\\0000";
    std::optional<double> arrive, remove;
    win32::Removal removal = win32::Removal::Surprise;
    DWORD openError = 0;
};

struct Script {
    // host
    std::optional<ULONGLONG> systemTime; // FILETIME
    std::optional<ULONGLONG> tickCount;
    std::vector<std::pair<double, int>> keys;
    std::optional<double> stdinClose;
    bool interactive = false; // the wall clock and the process's own standard input
    std::optional<win32::FaultRule> threadFail, allocFail, cmFail;
    // devices
    std::vector<DeviceSpec> devices; // filled with the default one unless `nodevice`
    // receiver
    std::vector<double> ttff{5};
    std::vector<FixSpec> fixes;
    std::vector<SatSpec> sats;
    std::optional<ULONG> satCount;
    std::vector<NmeaSpec> nmea;
    ULONG geofenceId = 1;
    LONG geofenceStatus = 0;
    std::vector<AlertSpec> alerts;
    std::vector<TrackingSpec> trackings;
    DeviceCapability capability{};
    std::string manufacturer = "Quarn", hardware = "QG-5000", firmware = "4.19.042.6";
    std::vector<FaultSpec> faults;
    NTSTATUS removedStatus = STATUS_DEVICE_REMOVED;
};

// Throws std::runtime_error naming the line for anything SCRIPT.md does not allow.
Script ParseScript(const std::string& text);
// The built-in receiver used when no script is named.
const char* DefaultScript();

// The request names of gnssdriver.h without "IOCTL_GNSS_" ("GET_FIXDATA"), or empty for another code.
const char* RequestName(ULONG code);

} // namespace model::gnss
