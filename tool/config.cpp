/*
 * Carries out the tool's configuration and query options by turning option text into requests to
 * the GNSS driver. Word options look their value up in a table, and the matching row goes through
 * RunCommandWord to SendDriverCommand; the SUPL version, HSLP and certificate options fill request
 * structures of their own. Handlers that take a value read it at a fixed offset behind the
 * option's prefix, and except in SetStartModeOrClearAssistance that prefix must have been matched
 * before the call. HandleLegacyCertInject is the one handler that opens and closes the device
 * itself.
 */
#include "quarngnss.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Follows the last enmea or dnmea given with feature=; the same words under log= leave it alone.
// It is atomic, so another thread may read it while SetFeature writes it.
std::atomic<LONG> NmeaMode;

namespace {

struct CommandWord {
    const char* word;
    ULONG commandType;
    ULONG data;
    ULONG dataSize;
};

constexpr ULONG kNoData = 0;
constexpr ULONG kData = sizeof(ULONG);

// The first word that matches the value over its own length decides.
const CommandWord* MatchWord(const char* value, const CommandWord* words, size_t count) {
    // Rows are tried in order and text after the word is ignored, so "coldstart" still picks
    // "cold". A word that begins with another word of its table would have to stand before the
    // shorter one to be reachable.
    for (size_t i = 0; i < count; i++) {
        if (StartsWithNoCase(value, words[i].word))
            return &words[i];
    }
    return nullptr;
}

// Wraps one ULONG in a driver command and sends it, returning false when the allocation or the
// request fails. The bytes of data are copied whatever dataSize says; dataSize alone tells the
// driver whether they count, as for "cold", which passes 0.
bool SendDriverCommand(ULONG commandType, ULONG dataSize, ULONG data) {
    auto* params = static_cast<DriverCommandParams*>(AllocZeroed(sizeof(DriverCommandParams)));
    if (params == nullptr)
        return false;
    params->Size = sizeof(DriverCommandParams);
    params->Version = GNSS_DRIVER_VERSION_4;
    params->CommandType = commandType;
    params->CommandDataSize = dataSize;
    memcpy(params->CommandData, &data, sizeof(data));
    bool ok = SendSyncRequest(IOCTL_GNSS_SEND_DRIVERCOMMAND, params, sizeof(*params), nullptr, 0, nullptr);
    FreeMemory(params);
    return ok;
}

// Sends the matched command and prints the result line; an unmatched value prints the usage line.
int RunCommandWord(const char* text, const CommandWord* word, void (*printUsage)()) {
    if (word == nullptr) {
        printUsage();
        return 0;
    }
    bool ok = SendDriverCommand(word->commandType, word->dataSize, word->data);
    PrintResultLine(text, ok, true);
    return ok ? 1 : 0;
}

void LogUsage() {
    printf("\nUsage: QuarnGnss.exe %s[%s / %s / %s / %s]\n", "log=", "enmea", "eatcmd", "dnmea", "datcmd");
}
void FeatureUsage() {
    printf("\nUsage: QuarnGnss.exe %s[%s / %s / %s / %s / %s / %s / %s / %s]\n", "feature=", "eagps", "epgps",
           "esvc", "enireq", "dagps", "dpgps", "dsvc", "dnireq");
}
void PosModeUsage() {
    printf("\nUsage: QuarnGnss.exe %s[%s / %s / %s / %s]\n", "posmode=", "msa", "msb", "mss", "any");
}
void SuplVerUsage() {
    printf("\nUsage: QuarnGnss.exe %s[%s / %s / %s]\n", "suplver=", "1", "2", "auto");
}
void StartModeUsage() {
    printf("\nUsage: QuarnGnss.exe %s[%s / %s / %s]\n", "startmode=", "cold", "hot", "warm");
}
void ClrAssUsage() {
    printf("\nUsage: QuarnGnss.exe %s[%s / %s / %s / %s / %s / %s / %s / %s / %s]\n", "clrass=", "time",
           "pos", "alm", "eph", "utc", "ino", "svh", "blob", "all");
}
void InfoUsage() {
    printf("\nUsage: QuarnGnss.exe %s[%s / %s]\n", "info=", "devcap", "chipinfo");
}

// enmea and dnmea send 0xFF and 0 here but 0x100 and 0x200 in the feature= table, with the same
// command type, so a row cannot be moved from one table to the other unchanged.
constexpr CommandWord kLogWords[] = {
    {"enmea", GNSS_SetNMEALogging, 0xFF, kData},
    {"dnmea", GNSS_SetNMEALogging, 0, kData},
    {"eatcmd", 0x102, 1, kData},
    {"datcmd", 0x102, 0, kData},
    {"edrv", 0x103, 1, kData},
    {"ddrv", 0x103, 0, kData},
};

constexpr CommandWord kFeatureWords[] = {
    {"edev", 0x104, 1, kData},
    {"ddev", 0x104, 0, kData},
    {"eagps", 0x105, 1, kData},
    {"dagps", 0x105, 0, kData},
    {"epgps", 0x106, 1, kData},
    {"dpgps", 0x106, 0, kData},
    {"enmea", GNSS_SetNMEALogging, 0x100, kData},
    {"dnmea", GNSS_SetNMEALogging, 0x200, kData},
    {"esvc", GNSS_SetLocationServiceEnabled, 1, kData},
    {"dsvc", GNSS_SetLocationServiceEnabled, 0, kData},
    {"enireq", GNSS_SetLocationNIRequestAllowed, 1, kData},
    {"dnireq", GNSS_SetLocationNIRequestAllowed, 0, kData},
};

constexpr CommandWord kPosModeWords[] = {
    {"msa", GNSS_ForceOperationMode, 1, kData},
    {"msb", GNSS_ForceOperationMode, 2, kData},
    {"mss", GNSS_ForceOperationMode, 4, kData},
    {"any", GNSS_ForceOperationMode, 0, kData},
};

// "hot" sends nothing; its row is recognised by the zero command type.
constexpr CommandWord kStartModeWords[] = {
    {"cold", GNSS_ResetEngine, 0, kNoData},
    {"warm", GNSS_ClearAgnssData, 0x107, kData},
    {"hot", 0, 0, kNoData},
    {"aided", GNSS_ClearAgnssData, 0x108, kData},
};

constexpr CommandWord kClrAssWords[] = {
    {"time", GNSS_ClearAgnssData, 1, kData},    {"pos", GNSS_ClearAgnssData, 2, kData},
    {"eph", GNSS_ClearAgnssData, 0x101, kData}, {"alm", GNSS_ClearAgnssData, 0x102, kData},
    {"utc", GNSS_ClearAgnssData, 0x103, kData}, {"ino", GNSS_ClearAgnssData, 0x104, kData},
    {"svh", GNSS_ClearAgnssData, 0x105, kData}, {"blob", GNSS_ClearAgnssData, 3, kData},
    {"all", GNSS_ClearAgnssData, 0x10A, kData},
};

template <size_t N> const CommandWord* Match(const char* value, const CommandWord (&words)[N]) {
    return MatchWord(value, words, N);
}

bool SendCertConfig(const SuplCertConfig* config, DWORD length) {
    return SendSyncRequest(IOCTL_GNSS_CONFIG_SUPL_CERT, config, length, nullptr, 0, nullptr);
}

// Copies at most fieldSize - 1 characters and adds the terminator: a field of 8 keeps the first 7
// of a longer name. fieldSize must be at least 1, because fieldSize - 1 would wrap around at 0.
void CopyName(char* field, size_t fieldSize, const char* name) {
    size_t length = strnlen(name, fieldSize - 1);
    memcpy(field, name, length);
    field[length] = '\0';
}

// An inject record: Size covers the header and the data; the terminator follows inside the buffer.
int InjectCert(const char* name, const char* data) {
    size_t length = strlen(data);
    size_t total = sizeof(SuplCertConfig) + length;
    // The lengths are narrowed to 32 bits below, so a total that would not fit ends here with 0,
    // before anything is allocated. length is smaller than total and is covered by the same test.
    if (total > 0xFFFFFFFFu - 1)
        return 0;
    auto* config = static_cast<SuplCertConfig*>(AllocZeroed(total));
    if (config == nullptr)
        return 0;
    // Three lengths are in play. For 1000 characters of data, CertSize is 1000, Size is the offset
    // of CertData plus 1000, and the request is sent with sizeof(SuplCertConfig) plus 1000 bytes.
    config->Size = static_cast<ULONG>(offsetof(SuplCertConfig, CertData) + length);
    config->Version = GNSS_DRIVER_VERSION_4;
    config->CertAction = GNSS_Supl_Cert_Inject;
    CopyName(config->SuplCertName, sizeof(config->SuplCertName), name);
    config->CertSize = static_cast<ULONG>(length);
    memcpy(config->CertData, data, length + 1);
    bool ok = SendCertConfig(config, static_cast<DWORD>(total));
    FreeMemory(config);
    return ok ? 1 : 0;
}

// Shared by delete and purge, which send a name and no certificate data, so CertSize stays zero
// from AllocZeroed. When the allocation fails, ok stays false and the result line still reports
// the failure.
int CertCommand(const char* text, ULONG action, const char* name) {
    auto* config = static_cast<SuplCertConfig*>(AllocZeroed(sizeof(SuplCertConfig)));
    bool ok = false;
    if (config != nullptr) {
        config->Size = sizeof(SuplCertConfig);
        config->Version = GNSS_DRIVER_VERSION_4;
        config->CertAction = action;
        CopyName(config->SuplCertName, sizeof(config->SuplCertName), name);
        ok = SendCertConfig(config, sizeof(*config));
        FreeMemory(config);
    }
    PrintResultLine(text, ok, true);
    return ok ? 1 : 0;
}

// Up to `count` UTF-16 units of a terminated string as narrow text; units outside ASCII show as '?'.
void WideToNarrow(const WCHAR* wide, size_t count, char* out) {
    // out needs room for count + 1 characters, since the terminator lands at index count when no
    // zero unit is found. Each unit is converted alone: 0x41 becomes 'A', 0xE9 becomes '?', and a
    // surrogate pair becomes two '?'.
    size_t i = 0;
    for (; i < count && wide[i] != 0; i++)
        out[i] = wide[i] < 0x80 ? static_cast<char>(wide[i]) : '?';
    out[i] = '\0';
}

} // namespace

int SetLogging(const char* text) {
    return RunCommandWord(text, Match(text + 4, kLogWords), LogUsage);
}

int SetFeature(const char* text) {
    // NmeaMode is chosen from the matched row and not from the typed text: "ENMEA" also yields the
    // row "enmea", so an exact strcmp is enough. The mode changes before the command is sent,
    // whatever its result.
    const CommandWord* word = Match(text + 8, kFeatureWords);
    if (word != nullptr && strcmp(word->word, "enmea") == 0)
        NmeaMode = 1;
    else if (word != nullptr && strcmp(word->word, "dnmea") == 0)
        NmeaMode = 0;
    return RunCommandWord(text, word, FeatureUsage);
}

int SetPositionMode(const char* text) {
    return RunCommandWord(text, Match(text + 8, kPosModeWords), PosModeUsage);
}

// Sends two ULONGs, major and minor, so it fills its own structure instead of using
// SendDriverCommand, which carries one. The value is matched by prefix: "2.0" selects major
// version 2, and the minor version is sent as 0 in each case.
int SetSuplVersion(const char* text) {
    const char* value = text + 8;
    ULONG major;
    if (StartsWithNoCase(value, "1"))
        major = 1;
    else if (StartsWithNoCase(value, "2"))
        major = 2;
    else if (StartsWithNoCase(value, "auto"))
        major = 0;
    else {
        SuplVerUsage();
        return 0;
    }
    auto* params =
        static_cast<DriverCommandSuplVersionParams*>(AllocZeroed(sizeof(DriverCommandSuplVersionParams)));
    bool ok = false;
    if (params != nullptr) {
        params->Size = sizeof(*params);
        params->Version = GNSS_DRIVER_VERSION_4;
        params->CommandType = GNSS_SetSuplVersion;
        params->CommandDataSize = 2 * sizeof(ULONG);
        params->MajorVersion = major;
        params->MinorVersion = 0;
        ok = SendSyncRequest(IOCTL_GNSS_SEND_DRIVERCOMMAND, params, sizeof(*params), nullptr, 0, nullptr);
        FreeMemory(params);
    }
    PrintResultLine(text, ok, true);
    return ok ? 1 : 0;
}

int SetStartModeOrClearAssistance(const char* text) {
    // Each word list is tested only behind its own prefix.
    if (StartsWithNoCase(text, "startmode=")) {
        const CommandWord* word = Match(text + 10, kStartModeWords);
        // Has to come before RunCommandWord, which would send the row's command type 0 to the
        // driver. Hot start therefore returns 1 without a result line.
        if (word != nullptr && word->commandType == 0)
            return 1; // hot start: nothing to send
        return RunCommandWord(text, word, StartModeUsage);
    }
    const CommandWord* word = StartsWithNoCase(text, "clrass=") ? Match(text + 7, kClrAssWords) : nullptr;
    return RunCommandWord(text, word, ClrAssUsage);
}

int ForwardStartModeOrClearAssistance(const char* text) {
    return SetStartModeOrClearAssistance(text);
}

int SetSuplHslp(const char* text) {
    auto* config = static_cast<SuplHslpConfig*>(AllocZeroed(sizeof(SuplHslpConfig)));
    bool ok = false;
    if (config != nullptr) {
        config->Size = sizeof(*config);
        config->Version = GNSS_DRIVER_VERSION_4;
        CopyName(config->SuplHslp, sizeof(config->SuplHslp), text + 5);
        ok = SendSyncRequest(IOCTL_GNSS_SET_SUPL_HSLP, config, sizeof(*config), nullptr, 0, nullptr);
        FreeMemory(config);
    }
    PrintResultLine(text, ok, true);
    return ok ? 1 : 0;
}

int InjectSuplCert(const char* text) {
    int ok = InjectCert("name", text + 5);
    PrintResultLine(text, ok != 0, true);
    return ok;
}

int DeleteSuplCert(const char* text) {
    return CertCommand(text, GNSS_Supl_Cert_Delete, text + 8);
}

// The certificate name is fixed and text is used just for the result line, so a value typed behind
// the option has no effect.
int PurgeSuplCerts(const char* text) {
    return CertCommand(text, GNSS_Supl_Cert_Purge, "DigiCert Global Root G2");
}

// Takes the name from argv[2] and the data from argv[3]. The returned value tells only whether the
// device could be opened: the outcome of the injection is printed and not returned, and a wrong
// argument count prints the usage and returns S_OK.
HRESULT HandleLegacyCertInject(int argc, char** argv) {
    if (argc != 4) {
        SetColour(kColourRed);
        printf("\n Usage: QuarnGnss.exe %s<certdata>\n", "cert=");
        SetColour(kColourWhite);
        return S_OK;
    }
    HRESULT hr = FindAndOpenGnssDevice();
    if (hr < 0)
        return hr;
    int ok = InjectCert(argv[2], argv[3]);
    PrintResultLine("Config Supl Cert", ok != 0, true);
    CloseGnssDevice(&GnssDevice);
    return hr;
}

int QueryInfo(const char* text) {
    const char* value = text + 5;
    // The whole value has to match here, unlike in the table lookups, where a prefix is enough. A
    // return of 1 means that the query was run; a failed request is reported by the query function
    // itself.
    if (EqualsNoCase(value, "devcap")) {
        QueryDeviceCapability();
        return 1;
    }
    if (EqualsNoCase(value, "chipinfo")) {
        QueryChipsetInfo();
        return 1;
    }
    InfoUsage();
    return 0;
}

bool QueryDeviceCapability() {
    // Zero-filled: fields a short answer leaves out print as FALSE or 0.
    DeviceCapability capability;
    memset(&capability, 0, sizeof(capability));
    DWORD bytes = 0;
    if (!SendSyncRequest(IOCTL_GNSS_GET_DEVICE_CAPABILITY, nullptr, 0, &capability, sizeof(capability),
                         &bytes)) {
        PrintResultLine("Get Device Capability", false, true);
        return false;
    }
    PrintDeviceCapability(&capability);
    return true;
}

void PrintDeviceCapability(const DeviceCapability* capability) {
    auto flag = [](BOOL value, const char* trueText, const char* falseText) {
        SetColour(value != 0 ? kColourGreen : kColourRed);
        printf("%s", value != 0 ? trueText : falseText);
    };
    SetColour(kColourWhite);
    printf("-------------------------------------\n");
    printf("GNSS DEVICE CAPABILITY\n");
    printf("-------------------------------------\n");
    flag(capability->SupportMultipleFixSessions, "SupportMultipleFixSessions   = TRUE\n",
         "SupportMultipleFixSessions   = FALSE\n");
    flag(capability->SupportMultipleAppSessions, "SupportMultipleAppSessions   = TRUE\n",
         "SupportMultipleAppSessions   = FALSE\n");
    flag(capability->RequireAGnssInjection, "RequireAGnssInjection        = TRUE\n",
         "RequireAGnssInjection        = FALSE\n");
    flag(capability->SupportDistanceTracking, "SupportDistanceTracking      = TRUE\n",
         "SupportDistanceTracking      = FALSE\n");
    flag(capability->SupportContinuousTracking, "SupportContinuousTracking    = TRUE\n",
         "SupportContinuousTracking    = FALSE\n");
    SetColour(capability->GeofencingSupport != 0 ? kColourGreen : kColourRed);
    printf("GeofencingSupport            = %lu\n", static_cast<unsigned long>(capability->GeofencingSupport));
    flag(capability->SupportCpLocation, "SupportCpLocation        = TRUE\n",
         "SupportCpLocation        = FALSE\n");
    flag(capability->SupportUplV2, "SupportUplV2             = TRUE\n", "SupportUplV2             = FALSE\n");
    flag(capability->SupportSuplV1, "SupportSuplV1            = TRUE\n",
         "SupportSuplV1            = FALSE\n");
    flag(capability->SupportSuplV2, "SupportSuplV2            = TRUE\n",
         "SupportSuplV2            = FALSE\n");
    const SuplVersionInfo& version = capability->SupportedSuplVersion;
    SetColour(version.MajorVersion != 0 ? kColourGreen : kColourRed);
    // A major version of 0 prints both numbers as 0, whatever the minor field holds.
    if (version.MajorVersion != 0)
        printf("SupportedSuplVersion MajorVersion = %lu\nSupportedSuplVersion MinorVersion = %lu\n",
               static_cast<unsigned long>(version.MajorVersion),
               static_cast<unsigned long>(version.MinorVersion));
    else
        printf("SupportedSuplVersion MajorVersion = 0\nSupportedSuplVersion MinorVersion = 0\n");
    flag(capability->SupportMultipleSuplRootCert, "SupportMultipleSuplRootCert = TRUE\n",
         "SupportMultipleSuplRootCert = FALSE\n");
    // Puts the colour back to white, or later output would keep the colour of the last flag.
    SetColour(kColourWhite);
    printf("-------------------------------------\n");
}

bool QueryChipsetInfo() {
    ChipsetInfo info;
    memset(&info, 0, sizeof(info));
    DWORD bytes = 0;
    if (!SendSyncRequest(IOCTL_GNSS_GET_CHIPSETINFO, nullptr, 0, &info, sizeof(info), &bytes)) {
        PrintResultLine("Get Chipset Information", false, true);
        return false;
    }
    PrintChipsetInfo(&info);
    return true;
}

void PrintChipsetInfo(const ChipsetInfo* info) {
    // Each field is printed up to its 25 characters even when the driver left out its terminator.
    char manufacturer[GNSS_CHIPSET_STRING_CHARS + 1];
    char hardware[GNSS_CHIPSET_STRING_CHARS + 1];
    char firmware[GNSS_CHIPSET_STRING_CHARS + 1];
    WideToNarrow(info->ManufacturerID, GNSS_CHIPSET_STRING_CHARS, manufacturer);
    WideToNarrow(info->HardwareID, GNSS_CHIPSET_STRING_CHARS, hardware);
    WideToNarrow(info->FirmwareVersion, GNSS_CHIPSET_STRING_CHARS, firmware);
    SetColour(kColourWhite);
    printf("-------------------------------------\n");
    printf("GNSS CHIPSET INFO\n");
    printf("-------------------------------------\n");
    SetColour(kColourGreen);
    printf("ManufacturerID   = %s\n", manufacturer);
    printf("HardwareID       = %s\n", hardware);
    printf("FirmwareVersion  = %s\n", firmware);
    SetColour(kColourWhite);
    printf("-------------------------------------\n");
}

// Prints the certificate text as numbered AT commands and sends nothing, returning 0 in each case.
// For 650 characters it prints pieces of 300, 300 and 50 with chunk numbers 1, 2 and 3, each line
// also giving the full length 650. Empty text prints no line.
int PrintCertAtCommands(const char* text) {
    const char* data = text + 11;
    size_t length = strlen(data);
    constexpr size_t kChunk = 300;
    for (size_t start = 0, chunk = 1; start < length; start += kChunk, chunk++) {
        size_t piece = length - start < kChunk ? length - start : kChunk;
        // The 64 extra bytes hold the fixed text, two numbers of up to 20 digits and the
        // terminator, 57 bytes at most.
        char line[kChunk + 64];
        snprintf(line, sizeof(line), "AT+XLTC=\"%.*s\",%zu,%zu,0\r\n", static_cast<int>(piece), data + start,
                 length, chunk);
        SetColour(kColourGreen);
        printf("%s\n", line);
        SetColour(kColourWhite);
    }
    return 0;
}
