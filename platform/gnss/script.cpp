/*
 * Turns the text of a receiver script into a Script value and throws std::runtime_error for input
 * it refuses. ParseScript sends a built-in capability line and then the caller's text through
 * ParseInto, which cuts out the lines, has MakeLine and Split break each into a directive word,
 * plain words and key=value pairs, and passes the result to Apply. Apply picks a branch by the
 * directive word and fills the Script. Key marks what a branch reads, and Done, called once the
 * reading is over, refuses what was left unread. Conflicts between different lines are checked
 * after the whole text is in.
 */
#include "gnss/script.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

namespace model::gnss {

namespace {

struct Request {
    ULONG code;
    const char* name;
};
// Read in both directions: RequestCode looks up a code by name or number, RequestName a name by
// code. A request without a row here cannot be named in a fail, pend or short line.
const Request kRequests[] = {
    {IOCTL_GNSS_GET_DEVICE_CAPABILITY, "GET_DEVICE_CAPABILITY"},
    {IOCTL_GNSS_SEND_DRIVERCOMMAND, "SEND_DRIVERCOMMAND"},
    {IOCTL_GNSS_START_FIXSESSION, "START_FIXSESSION"},
    {IOCTL_GNSS_MODIFY_FIXSESSION, "MODIFY_FIXSESSION"},
    {IOCTL_GNSS_STOP_FIXSESSION, "STOP_FIXSESSION"},
    {IOCTL_GNSS_GET_FIXDATA, "GET_FIXDATA"},
    {IOCTL_GNSS_SET_SUPL_HSLP, "SET_SUPL_HSLP"},
    {IOCTL_GNSS_CONFIG_SUPL_CERT, "CONFIG_SUPL_CERT"},
    {IOCTL_GNSS_GET_CHIPSETINFO, "GET_CHIPSETINFO"},
    {IOCTL_GNSS_LISTEN_NMEA, "LISTEN_NMEA"},
    {IOCTL_GNSS_CREATE_GEOFENCE, "CREATE_GEOFENCE"},
    {IOCTL_GNSS_DELETE_GEOFENCE, "DELETE_GEOFENCE"},
    {IOCTL_GNSS_LISTEN_GEOFENCE_ALERT, "LISTEN_GEOFENCE_ALERT"},
    {IOCTL_GNSS_LISTEN_GEOFENCES_TRACKINGSTATUS, "LISTEN_GEOFENCES_TRACKINGSTATUS"},
};

// Ties a script key to a field of DeviceCapability by its byte offset. Apply writes a whole ULONG
// at that offset, so a row may only name a field of that size.
struct Capability {
    const char* name;
    size_t offset;
};
const Capability kCapabilities[] = {
    {"SupportMultipleFixSessions", offsetof(DeviceCapability, SupportMultipleFixSessions)},
    {"SupportMultipleAppSessions", offsetof(DeviceCapability, SupportMultipleAppSessions)},
    {"RequireAGnssInjection", offsetof(DeviceCapability, RequireAGnssInjection)},
    {"AgnssFormatSupported", offsetof(DeviceCapability, AgnssFormatSupported)},
    {"AgnssFormatPreferred", offsetof(DeviceCapability, AgnssFormatPreferred)},
    {"SupportDistanceTracking", offsetof(DeviceCapability, SupportDistanceTracking)},
    {"SupportContinuousTracking", offsetof(DeviceCapability, SupportContinuousTracking)},
    {"GeofencingSupport", offsetof(DeviceCapability, GeofencingSupport)},
    {"SupportCpLocation", offsetof(DeviceCapability, SupportCpLocation)},
    {"SupportUplV2", offsetof(DeviceCapability, SupportUplV2)},
    {"SupportSuplV1", offsetof(DeviceCapability, SupportSuplV1)},
    {"SupportSuplV2", offsetof(DeviceCapability, SupportSuplV2)},
    {"SuplMajorVersion", offsetof(DeviceCapability, SupportedSuplVersion.MajorVersion)},
    {"SuplMinorVersion", offsetof(DeviceCapability, SupportedSuplVersion.MinorVersion)},
    {"MaxGeofencesSupported", offsetof(DeviceCapability, MaxGeofencesSupported)},
    {"SupportMultipleSuplRootCert", offsetof(DeviceCapability, SupportMultipleSuplRootCert)},
};

// A raw string, so the \r\n in the nmea line stays as backslash escapes until Split decodes it. A
// real line break there would end the script line inside the quotes.
const char kDefault[] = R"(device
ttff 5
fix lat=48.858370 lon=2.294481 alt=35 acc=5 pdop=1.5 hdop=0.9 vdop=1.2
sat id=3 used=1 el=45 az=120 cn0=42
sat id=7 used=1 el=60 az=200 cn0=38
sat id=12 used=0 el=15 az=300 cn0=28
sat id=70 used=1 el=30 az=45 cn0=35
sat id=205 used=1 el=50 az=90 cn0=45
nmea "$GPGGA,120005.00,4851.50220,N,00217.66886,E,1,04,0.9,35.0,M,47.0,M,,*5C\r\n"
)";

// Parsed ahead of every script, so a script's own capability line replaces just the values it
// names. The two AgnssFormat keys are not set here and stay zero from the initialiser in Script.
const char kDefaultCapability[] =
    "capability SupportMultipleFixSessions=0 SupportMultipleAppSessions=1 RequireAGnssInjection=0 "
    "SupportDistanceTracking=0 SupportContinuousTracking=1 GeofencingSupport=1 SupportCpLocation=0 "
    "SupportUplV2=0 SupportSuplV1=1 SupportSuplV2=1 SuplMajorVersion=2 SuplMinorVersion=0 "
    "SupportMultipleSuplRootCert=1 MaxGeofencesSupported=16";

struct Line {
    int number = 0;
    std::string word;
    std::vector<std::string> words;          // plain arguments, in order
    std::map<std::string, std::string> keys; // key=value arguments
    // Filled by Key and compared with keys by Done; a key that was only tested with Has does not
    // appear here.
    std::map<std::string, bool> used;        // keys read
};

// Since it never returns, callers can use it to end a branch that yields no value, as at the end
// of RequestCode or in the choice of a key's code.
[[noreturn]] void Error(const Line& l, const std::string& what) {
    throw std::runtime_error("receiver script line " + std::to_string(l.number) + ": " + what);
}

struct Token {
    std::string text;
    // An offset into text, which holds the decoded characters, not into the raw line. It stays -1
    // when there is no such '='.
    long eq = -1; // where an '=' outside quotes and before any quote stands
};

// Splits a line into arguments; quotes hold spaces and escapes.
std::vector<Token> Split(const std::string& s, int number) {
    // An argument can mix bare and quoted parts: text="a b" becomes the single token text=a b with
    // eq 4. A blank line gives an empty list.
    std::vector<Token> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            i++;
        if (i >= s.size())
            break;
        std::string tok;
        long eq = -1;
        // Stays true for the rest of the token, even after the closing quote, so "a=b" in quotes
        // remains a plain word instead of becoming key a.
        bool quoted = false;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') {
            // Outside quotes a backslash is an ordinary character, so a bare Windows path needs no
            // doubling; inside quotes it must be written twice.
            if (s[i] != '"') {
                if (s[i] == '=' && !quoted && eq < 0)
                    eq = static_cast<long>(tok.size());
                tok += s[i++];
                continue;
            }
            quoted = true;
            i++;
            bool closed = false;
            while (i < s.size()) {
                char c = s[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash that is the last character of the line has nothing to escape and is
                // kept; the quote is then still open and the check after the loop throws.
                if (c != '\\' || i >= s.size()) {
                    tok += c;
                    continue;
                }
                char e = s[i++];
                switch (e) {
                case 'r':
                    tok += '\r';
                    break;
                case 'n':
                    tok += '\n';
                    break;
                case 't':
                    tok += '\t';
                    break;
                case 'x':
                    // Exactly two hex digits are taken, so \x414 gives 'A' followed by '4'. The
                    // casts to unsigned char are needed because isxdigit is undefined for negative
                    // char values.
                    if (i + 2 <= s.size() && std::isxdigit(static_cast<unsigned char>(s[i])) &&
                        std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
                        tok += static_cast<char>(std::strtol(s.substr(i, 2).c_str(), nullptr, 16));
                        i += 2;
                    } else {
                        throw std::runtime_error("receiver script line " + std::to_string(number) +
                                                 ": bad \\x escape");
                    }
                    break;
                default:
                    tok += e;
                    break;
                }
            }
            if (!closed)
                throw std::runtime_error("receiver script line " + std::to_string(number) + ": open quote");
        }
        out.push_back({tok, eq});
    }
    return out;
}

// The first token is the directive word even if it contains '='. The line must hold at least one
// token, which ParseInto ensures by skipping blank lines.
Line MakeLine(const std::string& text, int number) {
    Line l;
    l.number = number;
    std::vector<Token> toks = Split(text, number);
    l.word = toks.at(0).text;
    for (size_t i = 1; i < toks.size(); i++) {
        const Token& t = toks[i];
        // Strictly greater than 0, so a token that starts with '=' has no empty key but is a plain
        // word; this lets "key at=1 =" press the equals sign. For lat=48.8, eq is 3, the key is
        // "lat" and the value "48.8".
        if (t.eq > 0) {
            std::string k = t.text.substr(0, static_cast<size_t>(t.eq));
            if (l.keys.count(k))
                Error(l, "key " + k + " given twice");
            l.keys[k] = t.text.substr(static_cast<size_t>(t.eq) + 1);
        } else {
            l.words.push_back(t.text);
        }
    }
    return l;
}

// The whole text must be consumed, so "5s" is refused. strtod also accepts inf and nan; callers
// that need a bounded value check for that themselves, as Seconds does.
double ToDouble(const Line& l, const std::string& v) {
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0')
        Error(l, "not a number: " + v);
    return d;
}

long long ToInt(const Line& l, const std::string& v) {
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts 0x for hex and a leading 0 for octal, so 0x10 is 16 and 010 is 8.
    long long n = std::strtoll(v.c_str(), &end, 0);
    if (v.empty() || *end != '\0' || errno == ERANGE) {
        // Large unsigned values (FILETIMEs) do not fit a signed 64-bit number.
        errno = 0;
        unsigned long long u = std::strtoull(v.c_str(), &end, 0);
        if (v.empty() || *end != '\0' || errno == ERANGE || v[0] == '-')
            Error(l, "not an integer: " + v);
        // Keeps the bit pattern: 18446744073709551615 comes back as -1, and ToUnsigned's cast
        // turns it into the original value again.
        return static_cast<long long>(u);
    }
    return n;
}

// Refuses the minus sign up front, since ToInt would accept -1 and the cast would make it the
// largest 64-bit value.
unsigned long long ToUnsigned(const Line& l, const std::string& v) {
    if (!v.empty() && v[0] == '-')
        Error(l, "not an unsigned integer: " + v);
    return static_cast<unsigned long long>(ToInt(l, v));
}

// Does not mark the key as read. A branch that tests a key but does not go on to call Key still
// has Done refuse it.
bool Has(Line& l, const char* k) {
    return l.keys.count(k) != 0;
}

// Also how required keys are enforced: at() throws std::out_of_range for a missing one, and
// ParseInto turns that into an error naming the line. Optional keys must be tested with Has first.
std::string Key(Line& l, const char* k) {
    l.used[k] = true;
    return l.keys.at(k);
}

// Leaves out untouched when the key is absent, so the defaults in the spec structs stand.
template <class T> void OptDouble(Line& l, const char* k, T& out) {
    if (Has(l, k))
        out = ToDouble(l, Key(l, k));
}

double Seconds(Line& l, const char* k) {
    double s = ToDouble(l, Key(l, k));
    // Written as !(s >= 0) so that NaN, for which every comparison is false, is refused as well;
    // the upper bound also stops infinity.
    if (!(s >= 0) || s > 1e9)
        Error(l, std::string(k) + " must be a time of 0 or more seconds");
    return s;
}

// Call it after the directive has read its keys, or valid ones are reported as unknown. maxWords
// is the number of plain words the directive takes; the first one beyond it is named in the error.
void Done(const Line& l, size_t maxWords = 0) {
    for (const auto& [k, v] : l.keys)
        if (!l.used.count(k))
            Error(l, "unknown key " + k + " for " + l.word);
    if (l.words.size() > maxWords)
        Error(l, "unexpected word " + l.words[maxWords]);
}

win32::FaultRule Rule(Line& l) {
    win32::FaultRule r;
    // Without count= the rule carries the largest possible count, so a bare directive is in effect
    // unlimited.
    r.count = UINT64_MAX;
    if (Has(l, "skip"))
        r.skip = ToUnsigned(l, Key(l, "skip"));
    if (Has(l, "count"))
        r.count = ToUnsigned(l, Key(l, "count"));
    return r;
}

// Tries a symbolic name first, then a number.
NTSTATUS Status(const Line& l, const std::string& v) {
    NTSTATUS s;
    if (win32::NtStatusFromName(v, s))
        return s;
    long long n = ToInt(l, v);
    // The range spans both signed and unsigned 32-bit spellings: 0xC0000001 and -1073741823 pass
    // and give the same status bits.
    if (n < INT32_MIN || n > UINT32_MAX)
        Error(l, "not a status: " + v);
    return static_cast<NTSTATUS>(static_cast<uint32_t>(n));
}

ULONG RequestCode(const Line& l, const std::string& v) {
    // FaultSpec uses code 0 for every request.
    if (v == "*")
        return 0;
    // The prefix is optional, so IOCTL_GNSS_GET_FIXDATA and GET_FIXDATA name the same request; 11
    // is the length of the prefix.
    std::string name = v.rfind("IOCTL_GNSS_", 0) == 0 ? v.substr(11) : v;
    for (const Request& r : kRequests)
        if (name == r.name)
            return r.code;
    char* end = nullptr;
    unsigned long n = std::strtoul(v.c_str(), &end, 0);
    // A number is accepted only if it is the code of a request in the table, so a mistyped code is
    // an error instead of a fault that never matches.
    if (!v.empty() && *end == '\0')
        for (const Request& r : kRequests)
            if (r.code == n)
                return r.code;
    Error(l, "unknown request " + v);
}

void ReadFix(Line& l, FixSpec& f) {
    OptDouble(l, "lat", f.lat);
    OptDouble(l, "lon", f.lon);
    OptDouble(l, "alt", f.alt);
    OptDouble(l, "speed", f.speed);
    OptDouble(l, "heading", f.heading);
    OptDouble(l, "pdop", f.pdop);
    OptDouble(l, "hdop", f.hdop);
    OptDouble(l, "vdop", f.vdop);
    if (Has(l, "acc"))
        f.acc = static_cast<ULONG>(ToUnsigned(l, Key(l, "acc")));
}

// filetime stays unset when not given, so a consumer can tell a missing time from an explicit 0.
void ReadStamp(Line& l, double& gpsOffset, std::optional<ULONGLONG>& filetime) {
    if (Has(l, "gpsoffset"))
        gpsOffset = ToDouble(l, Key(l, "gpsoffset"));
    if (Has(l, "filetime"))
        filetime = ToUnsigned(l, Key(l, "filetime"));
}

ULONGLONG ParseSystemTime(const Line& l, const std::string& v) {
    SYSTEMTIME st{};
    int y, mo, d, h, mi, s, ms = 0;
    char tail = 0;
    int n = std::sscanf(v.c_str(), "%d-%d-%dT%d:%d:%d.%d%c", &y, &mo, &d, &h, &mi, &s, &ms, &tail);
    // Six conversions mean no milliseconds were given and ms keeps its 0; seven include them. A
    // character following the milliseconds fills tail, makes the count 8 and is refused.
    if (n != 6 && n != 7)
        Error(l, "systemtime wants YYYY-MM-DDThh:mm:ss.mmm");
    st.wYear = static_cast<WORD>(y);
    st.wMonth = static_cast<WORD>(mo);
    st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h);
    st.wMinute = static_cast<WORD>(mi);
    st.wSecond = static_cast<WORD>(s);
    st.wMilliseconds = static_cast<WORD>(ms);
    FILETIME ft;
    // FILETIME counts from the year 1601. SystemTimeToFileTime rejects impossible dates, such as
    // month 13.
    if (y < 1601 || !SystemTimeToFileTime(&st, &ft))
        Error(l, "not a valid time: " + v);
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Directives with a single value overwrite what an earlier line set, while fix, sat, nmea, device
// and similar lines append. The Script may already be changed when a later check throws;
// ParseScript's local copy is then discarded. noDevice is kept outside the Script because it
// matters only to ParseScript's final check.
void Apply(Script& s, Line& l, bool& noDevice) {
    const std::string& w = l.word;
    if (w == "systemtime") {
        if (l.words.size() != 1)
            Error(l, "systemtime wants one time");
        s.systemTime = ParseSystemTime(l, l.words[0]);
        Done(l, 1);
    } else if (w == "tickcount") {
        if (l.words.size() != 1)
            Error(l, "tickcount wants one number");
        s.tickCount = ToUnsigned(l, l.words[0]);
        Done(l, 1);
    } else if (w == "key") {
        double at = Seconds(l, "at");
        int code;
        if (Has(l, "code")) {
            code = static_cast<int>(ToInt(l, Key(l, "code")));
            // No plain words are allowed here, so a line giving both a character and code= is
            // refused.
            Done(l);
        } else {
            if (l.words.size() != 1)
                Error(l, "key wants one character or code=");
            // A single byte is taken as unsigned, so 0xE9 becomes 233 and not a negative code.
            const std::string& k = l.words[0];
            if (k == "space")
                code = ' ';
            else if (k == "enter")
                code = '\r';
            else if (k == "esc")
                code = 27;
            else if (k.size() == 1)
                code = static_cast<unsigned char>(k[0]);
            else
                Error(l, "a key is one character, space, enter or esc");
            Done(l, 1);
        }
        s.keys.emplace_back(at, code);
    } else if (w == "interactive") {
        s.interactive = true;
        Done(l);
    } else if (w == "stdin_close") {
        s.stdinClose = Seconds(l, "at");
        Done(l);
    } else if (w == "thread_fail" || w == "alloc_fail" || w == "cm_fail") {
        // Even a line without keys fills the optional, so the presence of the rule is what tells
        // that the fault was asked for.
        win32::FaultRule r = Rule(l);
        (w == "thread_fail" ? s.threadFail : w == "alloc_fail" ? s.allocFail : s.cmFail) = r;
        Done(l);
    } else if (w == "nodevice") {
        noDevice = true;
        Done(l);
    } else if (w == "device") {
        DeviceSpec d;
        if (Has(l, "path"))
            d.path = Key(l, "path");
        if (Has(l, "instance"))
            d.instance = Key(l, "instance");
        if (Has(l, "arrive"))
            d.arrive = Seconds(l, "arrive");
        if (Has(l, "remove"))
            d.remove = Seconds(l, "remove");
        if (Has(l, "removal")) {
            std::string k = Key(l, "removal");
            if (k == "surprise")
                d.removal = win32::Removal::Surprise;
            else if (k == "query")
                d.removal = win32::Removal::Query;
            else
                Error(l, "removal is surprise or query");
        }
        if (Has(l, "open_error"))
            d.openError = static_cast<DWORD>(ToUnsigned(l, Key(l, "open_error")));
        // Catches path= with nothing after it; leaving the key out keeps the default path.
        if (d.path.empty())
            Error(l, "a device path is not empty");
        s.devices.push_back(d);
        Done(l);
    } else if (w == "ttff") {
        if (l.words.empty())
            Error(l, "ttff wants one or more times");
        // Drops the built-in 5 seconds and the times of an earlier ttff line; the last such line
        // wins as a whole.
        s.ttff.clear();
        for (const auto& t : l.words) {
            double v = ToDouble(l, t);
            if (!(v >= 0) || v > 1e9)
                Error(l, "ttff must be 0 or more seconds");
            s.ttff.push_back(v);
        }
        // Every word was checked as a time above, so all are allowed and only stray keys remain to
        // be refused.
        Done(l, l.words.size());
    } else if (w == "fix") {
        FixSpec f;
        ReadFix(l, f);
        if (Has(l, "status"))
            f.status = static_cast<LONG>(ToInt(l, Key(l, "status")));
        if (Has(l, "detail"))
            f.detail = static_cast<ULONG>(ToUnsigned(l, Key(l, "detail")));
        ReadStamp(l, f.gpsOffset, f.filetime);
        s.fixes.push_back(f);
        Done(l);
    } else if (w == "sat") {
        SatSpec sat;
        // id is the one key a sat line must have; the others fall back to SatSpec's defaults.
        sat.id = static_cast<ULONG>(ToUnsigned(l, Key(l, "id")));
        if (Has(l, "used"))
            sat.used = ToUnsigned(l, Key(l, "used")) != 0;
        OptDouble(l, "el", sat.el);
        OptDouble(l, "az", sat.az);
        OptDouble(l, "cn0", sat.cn0);
        s.sats.push_back(sat);
        Done(l);
    } else if (w == "satcount") {
        if (l.words.size() != 1)
            Error(l, "satcount wants one number");
        s.satCount = static_cast<ULONG>(ToUnsigned(l, l.words[0]));
        Done(l, 1);
    } else if (w == "nmea") {
        NmeaSpec n;
        if (Has(l, "after"))
            n.after = Seconds(l, "after");
        if (l.words.size() != 1)
            Error(l, "nmea wants one text (quote it when it holds spaces)");
        n.text = l.words[0];
        // The length is counted after escapes are decoded, so \r\n adds two bytes. Using >= keeps
        // one byte free for the terminating zero.
        if (n.text.size() >= GNSS_NMEA_TEXT_BYTES)
            Error(l, "nmea text longer than the event holds");
        s.nmea.push_back(n);
        Done(l, 1);
    } else if (w == "geofence_id" || w == "geofence_status") {
        if (l.words.size() != 1)
            Error(l, w + " wants one number");
        if (w == "geofence_id")
            s.geofenceId = static_cast<ULONG>(ToUnsigned(l, l.words[0]));
        else
            s.geofenceStatus = static_cast<LONG>(ToInt(l, l.words[0]));
        Done(l, 1);
    } else if (w == "alert") {
        AlertSpec a;
        a.after = Seconds(l, "after");
        if (Has(l, "state"))
            a.state = static_cast<ULONG>(ToUnsigned(l, Key(l, "state")));
        if (Has(l, "lat"))
            a.lat = ToDouble(l, Key(l, "lat"));
        if (Has(l, "lon"))
            a.lon = ToDouble(l, Key(l, "lon"));
        // Reads lat and lon a second time, into a.fix, where a missing one becomes the default
        // position. The optionals in a record whether the script gave them at all.
        ReadFix(l, a.fix);
        s.alerts.push_back(a);
        Done(l);
    } else if (w == "tracking") {
        TrackingSpec t;
        t.after = Seconds(l, "after");
        if (Has(l, "status"))
            t.status = static_cast<LONG>(ToInt(l, Key(l, "status")));
        ReadStamp(l, t.gpsOffset, t.filetime);
        s.trackings.push_back(t);
        Done(l);
    } else if (w == "capability") {
        // Walks the table instead of the line's keys; a name without a row is never marked as
        // read, and Done reports it.
        for (const Capability& c : kCapabilities) {
            if (Has(l, c.name)) {
                ULONG v = static_cast<ULONG>(ToUnsigned(l, Key(l, c.name)));
                std::memcpy(reinterpret_cast<BYTE*>(&s.capability) + c.offset, &v, sizeof v);
            }
        }
        Done(l);
    } else if (w == "chipset") {
        // Each pair links a key to the Script string it sets. The loop copies the pairs, but dst
        // is a pointer, so the assignment reaches s.
        for (auto [k, dst] : {std::pair<const char*, std::string*>{"manufacturer", &s.manufacturer},
                              {"hardware", &s.hardware},
                              {"firmware", &s.firmware}}) {
            if (!Has(l, k))
                continue;
            *dst = Key(l, k);
            if (dst->size() >= GNSS_CHIPSET_STRING_CHARS)
                Error(l, std::string(k) + " holds at most 24 characters");
        }
        Done(l);
    } else if (w == "fail" || w == "pend" || w == "short") {
        if (l.words.size() != 1)
            Error(l, w + " wants one request name");
        FaultSpec f;
        f.kind = w == "fail" ? FaultKind::Fail : w == "pend" ? FaultKind::Pend : FaultKind::Short;
        f.code = RequestCode(l, l.words[0]);
        f.rule = Rule(l);
        // The kind is tested before the key, so status= or after= on a pend or short line stays
        // unread and is refused by Done.
        if (f.kind == FaultKind::Fail && Has(l, "status")) {
            f.status = Status(l, Key(l, "status"));
            // NT_SUCCESS holds for every non-negative status, so STATUS_PENDING (0x103) is refused
            // here along with STATUS_SUCCESS.
            if (NT_SUCCESS(f.status))
                Error(l, "a failure status is not a success");
        }
        if (f.kind == FaultKind::Fail && Has(l, "after"))
            f.after = Seconds(l, "after");
        // Required for short: without bytes= the call to Key throws and the line is reported as
        // lacking a key.
        if (f.kind == FaultKind::Short)
            f.bytes = static_cast<ULONG>(ToUnsigned(l, Key(l, "bytes")));
        s.faults.push_back(f);
        Done(l, 1);
    } else if (w == "removed_status") {
        if (l.words.size() != 1)
            Error(l, "removed_status wants one status");
        s.removedStatus = Status(l, l.words[0]);
        Done(l, 1);
    } else {
        Error(l, "unknown directive " + w);
    }
}

void ParseInto(Script& s, const std::string& text, bool& noDevice) {
    size_t pos = 0;
    int number = 0;
    // The loop runs up to and including the end of the text, and a last line without a newline
    // moves pos past it to stop. For "a\nb", pos goes 0, 2, 4 and two lines are read.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string raw = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        // Counted before blank and comment lines are skipped, so error messages match the line
        // numbers an editor shows.
        number++;
        // Lets scripts with Windows line endings through; otherwise the '\r' would stick to the
        // last argument.
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        size_t first = raw.find_first_not_of(" \t");
        // '#' starts a comment only as the first non-blank character. Later in a line it is
        // ordinary text, as device paths need.
        if (first == std::string::npos || raw[first] == '#')
            continue;
        Line l = MakeLine(raw, number);
        try {
            Apply(s, l, noDevice);
        } catch (const std::out_of_range&) {
            Error(l, "a key this directive needs is missing");
        }
    }
}

} // namespace

Script ParseScript(const std::string& text) {
    Script s;
    bool noDevice = false;
    ParseInto(s, kDefaultCapability, noDevice);
    ParseInto(s, text, noDevice);
    // These checks wait for the end of the text so that the order of the lines does not matter.
    // They concern several lines, so their messages carry no line number.
    if (noDevice && !s.devices.empty())
        throw std::runtime_error("receiver script: nodevice and device lines together");
    // A script that says nothing about devices gets one DeviceSpec with its default path and
    // instance.
    if (!noDevice && s.devices.empty())
        s.devices.emplace_back();
    if (s.interactive && (!s.keys.empty() || s.stdinClose))
        throw std::runtime_error("receiver script: interactive takes its keys from standard input, not from "
                                 "key or stdin_close lines");
    return s;
}

const char* DefaultScript() {
    return kDefault;
}

// Unknown codes give an empty string, not null, so the result can be printed or compared without a
// test.
const char* RequestName(ULONG code) {
    for (const Request& r : kRequests)
        if (r.code == code)
            return r.name;
    return "";
}

} // namespace model::gnss
