/*
 * Takes the tool's command line: it prints the usage, serves the legacy dash commands and passes
 * everything else to DispatchOptions. RunQuarnGnss looks up the first argument in kLegacy;
 * ServeLegacy checks the arguments and, except for certificates, rewrites them as the name=value
 * text that the shared handlers take, and RunLegacyHandler opens and closes the device around the
 * call. When no row matches, the arguments are stored in SavedArgs before dispatching. The console
 * handle and the session events are set up first, because later steps rely on them.
 */
#include "quarngnss.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

// Holds the caller's argv pointer without copying the strings, so argv must stay valid while
// options run; AddGeofence reads it to dispatch again.
SavedArguments SavedArgs;

namespace {

constexpr const char kVersion[] = "4.19042.6.4";
constexpr const char kHslpExampleHost[] = "supl.example.com";
constexpr const char kCepExampleLatitude[] = "47.639548";
constexpr const char kCepExampleLongitude[] = "-122.128401";
constexpr const char kCepExampleAltitude[] = "52.000000";

// Leaves the colour set, so PrintUsage has to restore white at its end. The format macro names
// argument 2 as the format and 3 as the first value.
QG_PRINTF_FORMAT(2, 3) void UsageLine(WORD colour, const char* format, ...) {
    SetColour(colour);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

constexpr WORD W = kColourWhite;
constexpr WORD G = kColourGreen;

} // namespace

// The text is fixed and not built from kOptions or kLegacy, so an option added to a table needs
// its lines here too. Option names go in as %s values, whose number and order must match each
// format.
void PrintUsage() {
    // The values after the session word are separated by colons; the legacy -singleshot and
    // -periodic rows build the same form.
    UsageLine(W, "Usage: QuarnGnss.exe %s%s:<desired_accuracy>:<response_timeout>:<number_of_iterations>\n",
              "session=", "single");
    UsageLine(G, "\t Example: Singleshot with default accuracy, timeout\n\t\t  QuarnGnss.exe %s%s\n",
              "session=", "single");
    UsageLine(G, "\t Example: Singleshot with 10 m accuracy, default timeout\n\t\t  QuarnGnss.exe %s%s:10\n",
              "session=", "single");
    UsageLine(G,
              "\t Example: Singleshot with 10 m accuracy, 60 sec timeout\n\t\t  QuarnGnss.exe %s%s:10:60\n",
              "session=", "single");
    UsageLine(
        G,
        "\t Example: Singleshot with 10 m accuracy, 60 sec timeout and 5 iterations\n\t\t  QuarnGnss.exe "
        "%s%s:10:60:5\n",
        "session=", "single");
    UsageLine(W, "\nUsage: QuarnGnss.exe %s%s:<desired_accuracy>:<report_interval>:<session_time>\n",
              "session=", "periodic");
    UsageLine(
        G, "\t Example: Periodic with default accuracy, default report interval\n\t\t  QuarnGnss.exe %s%s\n",
        "session=", "periodic");
    UsageLine(
        G, "\t Example: Periodic with 25 m accuracy, default report interval\n\t\t  QuarnGnss.exe %s%s:25\n",
        "session=", "periodic");
    UsageLine(
        G, "\t Example: Periodic with 10 m accuracy, 1 sec report interval\n\t\t  QuarnGnss.exe %s%s:10:1\n",
        "session=", "periodic");
    UsageLine(G,
              "\t Example: Periodic with 10 m accuracy, 1 sec report interval for 5 min\n\t\t  QuarnGnss.exe "
              "%s%s:10:1:300\n",
              "session=", "periodic");
    // The same syntax line is in PrintAddUsage in geofence.cpp, and the delete examples below are
    // repeated in HandleGeofenceCommand, so a change has to be made in both places.
    UsageLine(W,
              "Usage: QuarnGnss.exe "
              "%s%s:<Alert_type>:<Initial_State>:<Latitude_Val>:<Longitude_Val>:<Radius_Meters>\n",
              "geofence=", "add");
    UsageLine(G,
              "\t Example: Add Geofence Circle with Entering Alert, Unknown state, Lat, Long, Radius\n\t\t  "
              "QuarnGnss.exe %s%s:0:0:0:70:50:100\n",
              "geofence=", "add");
    UsageLine(G,
              "\t Example: Add Geofence Circle with Exit Alert, Unknown state, Lat, Long, Radius\n\t\t  "
              "QuarnGnss.exe %s%s:1:0:0:50:70:100\n",
              "geofence=", "add");
    UsageLine(W, "\t Example: Delete Geofence with stored Geofence Id\n\t\t  QuarnGnss.exe %s%s\n",
              "geofence=", "delete");
    UsageLine(W, "\t Example: Delete All Geofence already created\n\t\t  QuarnGnss.exe %s%s\n",
              "geofence=", "deleteall");
    UsageLine(W, "\nUsage: QuarnGnss.exe %s%s\n", "session=", "lkg");
    UsageLine(G, "\t Example: LKG session\n\t\t  QuarnGnss.exe %s%s\n", "session=", "lkg");
    UsageLine(W, "Usage: QuarnGnss.exe %s%s:<wait_time_before_modify>:<session_time>\n",
              "session=", "modify");
    // These four words are also the ones the legacy -opmode row accepts.
    UsageLine(W, "\nUsage: QuarnGnss.exe %s[%s / %s / %s / %s]\n", "posmode=", "msa", "msb", "mss", "any");
    UsageLine(G, "\t Example: Operation mode MSA\n\t\t  QuarnGnss.exe %s%s\n", "posmode=", "msa");
    UsageLine(G, "\t Example: Operation mode MSB\n\t\t  QuarnGnss.exe %s%s\n", "posmode=", "msb");
    UsageLine(G, "\t Example: Operation mode Standalone\n\t\t  QuarnGnss.exe %s%s\n", "posmode=", "mss");
    UsageLine(G, "\t Example: Operation mode ANY\n\t\t  QuarnGnss.exe %s%s\n", "posmode=", "any");
    // startmode= and clrass= have separate rows in kOptions but the same handler,
    // SetStartModeOrClearAssistance.
    UsageLine(W, "\nUsage: QuarnGnss.exe %s[%s / %s / %s]\n", "startmode=", "cold", "hot", "warm");
    UsageLine(G, "\t Example: Cold Start\n\t\t  QuarnGnss.exe %s%s\n", "startmode=", "cold");
    UsageLine(G, "\t Example: Hot Start\n\t\t  QuarnGnss.exe %s%s\n", "startmode=", "hot");
    UsageLine(G, "\t Example: Warm Start\n\t\t  QuarnGnss.exe %s%s\n", "startmode=", "warm");
    UsageLine(W, "\nUsage: QuarnGnss.exe %s[%s / %s / %s / %s / %s / %s / %s / %s]\n", "feature=", "eagps",
              "epgps", "esvc", "enireq", "dagps", "dpgps", "dsvc", "dnireq");
    UsageLine(G, "\t Example: Enable agps feature\n\t\t  QuarnGnss.exe %s%s\n", "feature=", "eagps");
    UsageLine(G, "\t Example: Enable pgps feature\n\t\t  QuarnGnss.exe %s%s\n", "feature=", "epgps");
    UsageLine(G, "\t Example: Disable agps feature\n\t\t  QuarnGnss.exe %s%s\n", "feature=", "dagps");
    UsageLine(G, "\t Example: Disable pgps feature\n\t\t  QuarnGnss.exe %s%s\n", "feature=", "dpgps");
    UsageLine(G, "\t Example: Enable Geo-location Service feature\n\t\t  QuarnGnss.exe %s%s\n",
              "feature=", "esvc");
    UsageLine(G, "\t Example: Disable Geo-location Service feature\n\t\t  QuarnGnss.exe %s%s\n",
              "feature=", "dsvc");
    UsageLine(G, "\t Example: Enable Ni Request feature\n\t\t  QuarnGnss.exe %s%s\n", "feature=", "enireq");
    UsageLine(G, "\t Example: Disable Ni Request feature\n\t\t  QuarnGnss.exe %s%s\n", "feature=", "dnireq");
    // The legacy commands -nmea enable and -nmea disable are turned into enmea and dnmea of this
    // option.
    UsageLine(W, "\nUsage: QuarnGnss.exe %s[%s / %s / %s / %s]\n", "log=", "enmea", "eatcmd", "dnmea",
              "datcmd");
    UsageLine(G, "\t Example: Enable NMEA logs\n\t\t  QuarnGnss.exe %s%s\n", "log=", "enmea");
    UsageLine(G, "\t Example: Enable AT logs\n\t\t  QuarnGnss.exe %s%s\n", "log=", "eatcmd");
    UsageLine(G, "\t Example: Disable NMEA logs\n\t\t  QuarnGnss.exe %s%s\n", "log=", "dnmea");
    UsageLine(G, "\t Example: Disable AT logs\n\t\t  QuarnGnss.exe %s%s\n", "log=", "datcmd");
    UsageLine(W, "\nUsage: QuarnGnss.exe %s[%s / %s]\n", "info=", "devcap", "chipinfo");
    UsageLine(G, "\t Example: Query Device Capability \n\t\t  QuarnGnss.exe %s%s\n", "info=", "devcap");
    UsageLine(G, "\t Example: Query Chip Information \n\t\t  QuarnGnss.exe %s%s\n", "info=", "chipinfo");
    // Wider than the legacy -clrass row, which takes all, time, pos and blob only.
    UsageLine(W, "\nUsage: QuarnGnss.exe %s[%s / %s / %s / %s / %s / %s / %s / %s / %s]\n", "clrass=", "time",
              "pos", "alm", "eph", "utc", "ino", "svh", "blob", "all");
    UsageLine(G, "\t Example: Clear Time \n\t\t  QuarnGnss.exe %s%s\n", "clrass=", "time");
    UsageLine(G, "\t Example: Clear Position\n\t\t  QuarnGnss.exe %s%s\n", "clrass=", "pos");
    UsageLine(G, "\t Example: Clear Almanac\n\t\t  QuarnGnss.exe %s%s\n", "clrass=", "alm");
    UsageLine(G, "\t Example: Clear Ephemeries\n\t\t  QuarnGnss.exe %s%s\n", "clrass=", "eph");
    UsageLine(G, "\t Example: Clear UTC Model\n\t\t  QuarnGnss.exe %s%s\n", "clrass=", "utc");
    UsageLine(G, "\t Example: Clear Inospheric Model\n\t\t  QuarnGnss.exe %s%s\n", "clrass=", "ino");
    UsageLine(G, "\t Example: Clear SV Health\n\t\t  QuarnGnss.exe %s%s\n", "clrass=", "svh");
    UsageLine(G,
              "\t Example: Clear Ephemeries, Almanac, UTC Model, Inospheric Model, SV Health\n\t\t  "
              "QuarnGnss.exe %s%s\n",
              "clrass=", "blob");
    UsageLine(G, "\t Example: Clear all assistance data\n\t\t  QuarnGnss.exe %s%s\n", "clrass=", "all");
    // auto can be chosen here but not through the legacy -suplver row, which takes 1 or 2.
    UsageLine(W, "\nUsage: QuarnGnss.exe %s[%s / %s / %s]\n", "suplver=", "1", "2", "auto");
    UsageLine(G, "\t Example: Configuring SUPL version V1 \n\t\t  QuarnGnss.exe %s%s\n", "suplver=", "1");
    UsageLine(G, "\t Example: Configuring SUPL version V2 \n\t\t  QuarnGnss.exe %s%s\n", "suplver=", "2");
    UsageLine(G, "\t Example: Configuring SUPL version auto (default) \n\t\t  QuarnGnss.exe %s%s\n",
              "suplver=", "auto");
    UsageLine(W, "\n Usage: QuarnGnss.exe %s<certname>\n", "certdel=");
    UsageLine(G, "\t Example: Delete certificate logs\n\t\t  QuarnGnss.exe %s%s\n",
              "certdel=", "DigiCert Global Root G2");
    UsageLine(W, "\n Usage: QuarnGnss.exe %s\n", "certdelall");
    UsageLine(W, "\nUsage: QuarnGnss.exe %s[fqdn:port]\n", "hslp=");
    UsageLine(G, "\t Example: To set HSLP to %s and port to 7275\n\t\t  QuarnGnss.exe %s%s:7275\n",
              kHslpExampleHost, "hslp=", kHslpExampleHost);
    // The advice on multiples of 20 matches PercentilePositions, whose divisions by 10 and 20 are
    // both exact only then. cep= is handled while DispatchOptions scans and session= after the
    // scan, so their order on the command line does not matter.
    UsageLine(
        W,
        "\nUsage: QuarnGnss.exe %s<truth latitude>:<truth langitude>:<truth altitude>\nTo run for multiple "
        "sessions, always use along with single shot\n(for better results, use number of session in "
        "multiple of 20's), please check example for more information\n",
        "cep=");
    UsageLine(G,
              "\t Example: CEP calculation with 20 session, truth latitude %s, truth longitude %s, truth "
              "altitude %s\n\t accuracy - 50 m, timeout - 60 sec, sessions - 100\n\t\t  QuarnGnss.exe "
              "%s%s:%s:%s session=single:50:60:100\n",
              kCepExampleLatitude, kCepExampleLongitude, kCepExampleAltitude, "cep=", kCepExampleLatitude,
              kCepExampleLongitude, kCepExampleAltitude);
    UsageLine(W, "\n Usage: QuarnGnss.exe %s<certdata>\n", "cert=");
    UsageLine(W,
              "Usage: QuarnGnss.exe -clrass / -reseteng / -opmode / -suplver / -hslp / -cert /- singleshot / "
              "-periodic / -nmea / -get\n");
    SetColour(kColourWhite);
}

namespace {

// Selects the case of ServeLegacy that handles a row; a new value needs a case there, or handler
// stays null when RunLegacyHandler calls it.
enum class Legacy { Get, ClrAss, ResetEng, OpMode, Nmea, SuplVer, Hslp, Cert, SingleShot, Periodic };

// usage is null where a row cannot be refused, as with ResetEng, and PrintLegacyUsage then prints
// nothing.
struct LegacyRow {
    const char* command;
    Legacy kind;
    const char* usage;
};

// Names are compared exactly, case included. -get has to stay first, because
// HandleLegacyGetCommand prints the usage of kLegacy[0].
constexpr LegacyRow kLegacy[] = {
    {"-get", Legacy::Get, "Usage: QuarnGnss.exe -get devcap/chipinfo\n"},
    {"-clrass", Legacy::ClrAss, "Usage: QuarnGnss.exe -clrass all/time/pos/blob\n"},
    {"-reseteng", Legacy::ResetEng, nullptr},
    {"-opmode", Legacy::OpMode, "Usage: QuarnGnss.exe -opmode any/msa/msb/mss\n"},
    {"-nmea", Legacy::Nmea, "Usage: QuarnGnss.exe -nmea enable/disbale\n"},
    {"-suplver", Legacy::SuplVer, "Usage: QuarnGnss.exe -suplver 1/2\n"},
    {"-hslp", Legacy::Hslp, "Usage: QuarnGnss.exe -hslp <fqdn> <port>\n"},
    {"-cert", Legacy::Cert, "Usage: QuarnGnss.exe -cert <name> <certificate_data>\n"},
    {"-singleshot", Legacy::SingleShot,
     "Usage: QuarnGnss.exe -singleshot desire_accuracy response_timeout [nmea]\n"},
    {"-periodic", Legacy::Periodic, "Usage: QuarnGnss.exe -periodic desire_accuracy periodicity [nmea]\n"},
};

// Case counts here, unlike in the table search of DispatchOptions: -get DEVCAP is refused, while
// INFO=devcap finds its row.
bool OneOf(const char* value, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (strcmp(value, word) == 0)
            return true;
    }
    return false;
}

void PrintLegacyUsage(const LegacyRow& row) {
    if (row.usage == nullptr)
        return;
    SetColour(kColourRed);
    printf("%s\n", row.usage);
    SetColour(kColourWhite);
}

// Runs one accepted legacy command on the text built for it.
void RunLegacyHandler(int (*handler)(const char*), const char* text, bool nmeaWrap) {
    // Returns without running the handler when no device opens; FindAndOpenGnssDevice has printed
    // the reason by then.
    if (FindAndOpenGnssDevice() < 0)
        return;
    if (nmeaWrap) {
        char enable[128] = {};
        snprintf(enable, sizeof(enable), "%s%s", "feature=", "enmea");
        SetFeature(enable);
    }
    handler(text);
    if (nmeaWrap) {
        char disable[128] = {};
        snprintf(disable, sizeof(disable), "%s%s", "feature=", "dnmea");
        SetFeature(disable);
    }
    CloseGnssDevice(&GnssDevice);
}

// Serves one legacy row; returns false when the arguments do not fit it.
bool ServeLegacy(const LegacyRow& row, int argc, char** argv) {
    // Room for the rebuilt option text. The pieces come from the command line and may be of any
    // length, so the appends are bounded and a cut text is refused after the switch.
    char buffer[512];
    BoundedText text(buffer, sizeof(buffer));
    int (*handler)(const char*) = nullptr;
    bool nmeaWrap = false;

    switch (row.kind) {
    case Legacy::Get:
        // argc counts the program name, so 3 means one value after the command. -get devcap
        // becomes info=devcap, the text DispatchOptions would hand to the same handler.
        if (argc != 3 || !OneOf(argv[2], {"devcap", "chipinfo"}))
            return false;
        text.Append("info=");
        text.Append(argv[2]);
        handler = QueryInfo;
        break;
    case Legacy::ClrAss:
        if (argc != 3 || !OneOf(argv[2], {"all", "time", "pos", "blob"}))
            return false;
        text.Append("clrass=");
        text.Append(argv[2]);
        handler = SetStartModeOrClearAssistance;
        break;
    // Takes no value and does not look at argc, so extra arguments are ignored; the text it builds
    // is that of -clrass all.
    case Legacy::ResetEng:
        text.Append("clrass=");
        text.Append("all");
        handler = SetStartModeOrClearAssistance;
        break;
    case Legacy::OpMode:
        if (argc != 3 || !OneOf(argv[2], {"any", "msa", "msb", "mss"}))
            return false;
        text.Append("posmode=");
        text.Append(argv[2]);
        handler = SetPositionMode;
        break;
    case Legacy::Nmea:
        if (argc != 3 || !OneOf(argv[2], {"enable", "disable"}))
            return false;
        text.Append("log=");
        text.Append(strcmp(argv[2], "enable") == 0 ? "enmea" : "dnmea");
        handler = SetLogging;
        break;
    case Legacy::SuplVer:
        if (argc != 3 || !OneOf(argv[2], {"1", "2"}))
            return false;
        text.Append("suplver=");
        text.Append(argv[2]);
        handler = SetSuplVersion;
        break;
    case Legacy::Hslp:
        // Host and port arrive as two arguments and are joined by a colon: host 7275 becomes
        // hslp=host:7275.
        if (argc != 4)
            return false;
        text.Append("hslp=");
        text.Append(argv[2]);
        text.Append(":");
        text.Append(argv[3]);
        handler = SetSuplHslp;
        break;
    case Legacy::Cert:
        if (argc != 4)
            return false;
        // Gets the raw arguments, so certificate data is not limited by the 512-byte buffer here.
        // It also returns before RunLegacyHandler, so this path does not open the device through
        // it.
        HandleLegacyCertInject(argc, argv);
        return true;
    case Legacy::SingleShot:
    case Legacy::Periodic:
        // Two values are required; the one fifth argument accepted is nmea, which sets nmeaWrap.
        if (argc != 4 && !(argc == 5 && strcmp(argv[4], "nmea") == 0))
            return false;
        // -singleshot 10 60 gives session=single:10:60. The values are passed on as text and not
        // checked here.
        text.Append(row.kind == Legacy::SingleShot ? "session=single:" : "session=periodic:");
        text.Append(argv[2]);
        text.Append(":");
        text.Append(argv[3]);
        handler = RunSessionCommand;
        nmeaWrap = argc == 5;
        break;
    }
    // An option text that does not fit the buffer is refused like any other misfit.
    if (text.Truncated())
        return false;
    // From here the command counts as accepted: a device that cannot be opened still yields true,
    // so no usage is printed for it.
    RunLegacyHandler(handler, text.Text(), nmeaWrap);
    return true;
}

} // namespace

// Serves -get on its own, calling the query functions directly instead of building an info= text.
// Wrong arguments print the usage and return S_OK; otherwise the result is that of opening the
// device, and the outcome of the query itself is not returned.
HRESULT HandleLegacyGetCommand(int argc, char** argv) {
    if (argc != 3 || !OneOf(argv[2], {"devcap", "chipinfo"})) {
        PrintLegacyUsage(kLegacy[0]);
        return S_OK;
    }
    HRESULT hr = FindAndOpenGnssDevice();
    if (hr < 0)
        return hr;
    if (strcmp(argv[2], "devcap") == 0)
        QueryDeviceCapability();
    else
        QueryChipsetInfo();
    CloseGnssDevice(&GnssDevice);
    return hr;
}

// Returns 0 on every path, so the return value does not tell success from failure.
int RunQuarnGnss(int argc, char** argv) {
    FetchConsoleOutput();
    // The geofence worker waits on these events, so they must exist before a command starts it.
    CreateSessionEvents();
    printf("Quarn GNSS Test Application Version : %s\n", kVersion);
    if (argc < 2) {
        PrintUsage();
        return 0;
    }
    for (const LegacyRow& row : kLegacy) {
        // The first argument alone decides. A legacy command ends the run here, so name=value
        // options after it are not dispatched.
        if (strcmp(argv[1], row.command) != 0)
            continue;
        if (!ServeLegacy(row, argc, argv))
            PrintLegacyUsage(row);
        fflush(stdout);
        return 0;
    }
    // Stored before dispatching, since AddGeofence reads SavedArgs during the call below to run
    // the other options again.
    SavedArgs = {argc, argv};
    // A first argument starting with parse_cert=, 11 characters and lower case, selects the mode
    // without a device; session= and geofence= are then not run.
    DispatchOptions(argc, argv, strncmp(argv[1], "parse_cert=", 11) == 0);
    fflush(stdout);
    return 0;
}
