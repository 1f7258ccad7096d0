/*
 * Runs the name=value options of one command line through the kOptions table. DispatchOptions
 * opens the device, calls the plain handlers in argument order as it scans, and only then starts
 * the remembered session and after it the geofence, so settings given behind session= are still
 * handled first.
 */
#include "quarngnss.h"

namespace {

enum class OptionAction { Session, Geofence, Handler, Help };

// handler is null in the rows whose action is not Handler; DispatchOptions deals with those
// itself.
struct OptionRow {
    const char* prefix;
    OptionAction action;
    int (*handler)(const char* text);
};

// Tested in this order; the first prefix that matches wins.
constexpr OptionRow kOptions[] = {
    {"session=", OptionAction::Session, nullptr},
    {"geofence=", OptionAction::Geofence, nullptr},
    {"info=", OptionAction::Handler, QueryInfo},
    {"startmode=", OptionAction::Handler, SetStartModeOrClearAssistance},
    {"posmode=", OptionAction::Handler, SetPositionMode},
    {"log=", OptionAction::Handler, SetLogging},
    {"suplver=", OptionAction::Handler, SetSuplVersion},
    {"clrass=", OptionAction::Handler, SetStartModeOrClearAssistance},
    {"feature=", OptionAction::Handler, SetFeature},
    {"hslp=", OptionAction::Handler, SetSuplHslp},
    {"cert=", OptionAction::Handler, InjectSuplCert},
    {"certdel=", OptionAction::Handler, DeleteSuplCert},
    {"certdelall", OptionAction::Handler, PurgeSuplCerts},
    {"display=", OptionAction::Handler, IgnoreOption},
    {"cep=", OptionAction::Handler, ParseCepTruthPosition},
    {"parse_cert=", OptionAction::Handler, PrintCertAtCommands},
    {"help", OptionAction::Help, nullptr},
};

} // namespace

int IgnoreOption(const char*) {
    return 1;
}

int DispatchOptions(int argc, char** argv, bool NoDeviceMode) {
    FetchConsoleOutput();
    if (argc < 2)
        return 0;
    if (EqualsNoCase(argv[1], "help")) {
        PrintUsage();
        return 0;
    }
    if (!NoDeviceMode && FindAndOpenGnssDevice() < 0)
        return 0;

    // Only an index is kept, so of several session= or geofence= options the last one wins.
    int sessionIndex = -1;
    int geofenceIndex = -1;
    for (int i = 1; i < argc; i++) {
        const OptionRow* row = nullptr;
        for (const OptionRow& candidate : kOptions) {
            if (StartsWithNoCase(argv[i], candidate.prefix)) {
                row = &candidate;
                break;
            }
        }
        // An unknown option ends the scan, yet a session or geofence found before it is still run
        // unless NoDeviceMode is set.
        if (row == nullptr) {
            PrintUsage();
            break;
        }
        switch (row->action) {
        case OptionAction::Session:
            sessionIndex = i;
            break;
        case OptionAction::Geofence:
            geofenceIndex = i;
            break;
        case OptionAction::Help:
            PrintUsage();
            break;
        case OptionAction::Handler:
            row->handler(argv[i]);
            break;
        }
    }

    // In this mode the function has opened no device and closes none. Returning before the
    // geofence step also keeps AddGeofence, which calls back in here, from starting itself again.
    if (NoDeviceMode)
        return 0;
    if (sessionIndex >= 0)
        RunSessionCommand(argv[sessionIndex]);
    if (geofenceIndex >= 0)
        HandleGeofenceCommand(argv[geofenceIndex]);
    CloseGnssDevice(&GnssDevice);
    return 0;
}
