// Fuzz target: QuarnGnss's command line and the driver records it prints, in the tool's process with the
// modelled GNSS driver's built-in receiver. The first byte picks what the rest is: 0, the command line (its
// arguments separated by NUL bytes), parsed and dispatched with the device open (the device's own commands
// run; sessions and geofences, which wait for keys, are not started); 1, a driver event (fixes with their
// satellites, NMEA, geofence alerts and tracking status); 2, the capability record; 3, the chipset record. A
// record shorter than its type is filled with zero bytes, as the driver's zeroed buffer would be.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_replay.h"
#include "gnss/gnss_model.h"
#include "quarngnss.h"
#include "win32/win32_model.h"

namespace {

template <typename T> T Record(const uint8_t* data, size_t size) {
    T record;
    std::memset(&record, 0, sizeof(record));
    std::memcpy(&record, data, size < sizeof(record) ? size : sizeof(record));
    return record;
}

void Open() {
    static const bool opened = [] {
        // The tool's output is of no interest here; its parsing is.
        if (!std::freopen("/dev/null", "w", stdout))
            std::abort();
        if (FindAndOpenGnssDevice() < 0) {
            std::fprintf(stderr, "the GNSS device does not open\n");
            std::abort();
        }
        return true;
    }();
    (void)opened;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    Open();
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    switch (data[0] & 3) {
    case 0: {
        std::vector<std::string> args{"quarngnss"};
        std::string arg;
        for (size_t i = 0; i < length && args.size() < 16; i++) {
            if (body[i] == 0) {
                args.push_back(arg);
                arg.clear();
            } else {
                arg += static_cast<char>(body[i]);
            }
        }
        if (!arg.empty() && args.size() < 16)
            args.push_back(arg);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        DispatchOptions(static_cast<int>(args.size()), argv.data(), true);
        break;
    }
    case 1: {
        GnssEvent event = Record<GnssEvent>(body, length);
        PrintGnssEvent(&event);
        break;
    }
    case 2: {
        const DeviceCapability capability = Record<DeviceCapability>(body, length);
        PrintDeviceCapability(&capability);
        break;
    }
    case 3: {
        const ChipsetInfo info = Record<ChipsetInfo>(body, length);
        PrintChipsetInfo(&info);
        break;
    }
    }
    std::fflush(stdout);
    model::win32::ForgetConsoleAttributes();
    model::gnss::ForgetRequests();
    return 0;
}
