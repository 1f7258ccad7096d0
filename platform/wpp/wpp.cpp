// WPP model: provider registration, the call-site test, and the in-flight recorder.
#include "wpp/recorder.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/vclock.h"
#include "wpp.h"

namespace model::wpp {
namespace {

uint8_t ClampLevel(long v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > TRACE_LEVEL_VERBOSE ? 5 : v));
}

uint8_t EnvPrintLevel() {
    const char* e = std::getenv("TARVEX_TRACE_LEVEL");
    return e == nullptr ? 0 : ClampLevel(std::strtol(e, nullptr, 10));
}

constexpr size_t kTextMax = 1024; // a message's text, with its terminator

// A message kept unformatted: its format and its arguments as the call passed them, formatted when a reader
// looks, as a trace decoder formats what the logger kept in binary. Formatting is most of a message's cost,
// and most kept messages are never read.
//
// The arguments follow the format, each as the conversion reads it: an integer or a pointer as 8 bytes, a
// double as 8, a long double as 16, a `*` width or precision as an int of 4, a string as its length (4 bytes)
// and the bytes its precision lets the conversion read.
struct Conversion {
    const char* start = nullptr; // the '%'
    size_t size = 0;             // through the conversion character
    int stars = 0;               // '*' width and precision, each an int argument before the value
    bool precisionStar = false;  // the last star is the precision
    bool hasPrecision = false;
    int precision = 0; // when given as digits
    char length = 0;   // 0, 'H' (hh), 'h', 'l', 'q' (ll), 'j', 'z', 't', 'L'
    char conv = 0;
};

// Reads the conversion at `p` (just after a '%'); false for one the capture does not know.
bool ParseConversion(const char* pct, Conversion* cv) {
    const char* p = pct + 1;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')
        p++;
    if (*p == '*') {
        cv->stars++;
        p++;
    } else {
        while (*p >= '0' && *p <= '9')
            p++;
    }
    if (*p == '.') {
        cv->hasPrecision = true;
        p++;
        if (*p == '*') {
            cv->stars++;
            cv->precisionStar = true;
            p++;
        } else {
            while (*p >= '0' && *p <= '9')
                cv->precision = cv->precision * 10 + (*p++ - '0');
        }
    }
    if (*p == 'h') {
        cv->length = p[1] == 'h' ? 'H' : 'h';
        p += p[1] == 'h' ? 2 : 1;
    } else if (*p == 'l') {
        cv->length = p[1] == 'l' ? 'q' : 'l';
        p += p[1] == 'l' ? 2 : 1;
    } else if (*p == 'j' || *p == 'z' || *p == 't' || *p == 'L') {
        cv->length = *p++;
    }
    cv->conv = *p;
    cv->start = pct;
    cv->size = static_cast<size_t>(p + 1 - pct);
    switch (cv->conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'p':
    case '%':
        return cv->length != 'L';
    case 'c':
    case 's':
        return cv->length == 0;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        return cv->length == 0 || cv->length == 'l' || cv->length == 'L';
    default:
        return false; // %n, wide characters, anything unknown: formatted at once
    }
}

template <typename T> void Put(std::string* out, T v) {
    out->append(reinterpret_cast<const char*>(&v), sizeof v);
}
template <typename T> T Take(const char** p) {
    T v;
    std::memcpy(&v, *p, sizeof v);
    *p += sizeof v;
    return v;
}

bool IsFloat(char c) {
    return c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G' || c == 'a' || c == 'A';
}

// The format, then the arguments; false (the output left unspecified) when a conversion is not one it knows.
bool Capture(std::string* out, const char* format, va_list ap) {
    out->clear();
    out->append(format);
    out->push_back('\0');
    for (const char* p = format; *p; p++) {
        if (*p != '%')
            continue;
        Conversion cv;
        if (!ParseConversion(p, &cv))
            return false;
        p += cv.size - 1;
        if (cv.conv == '%')
            continue;
        int precision = cv.precision;
        for (int i = 0; i < cv.stars; i++) {
            const int star = va_arg(ap, int);
            Put(out, star);
            if (cv.precisionStar && i == cv.stars - 1)
                precision = star;
        }
        if (cv.conv == 's') {
            const char* str = va_arg(ap, const char*);
            const size_t n = str == nullptr ? 0
                             : cv.hasPrecision && precision >= 0
                                 ? strnlen(str, static_cast<size_t>(precision))
                                 : std::strlen(str);
            if (str == nullptr)
                return false; // the C library's own text for it: formatted at once
            Put(out, static_cast<uint32_t>(n));
            out->append(str, n);
        } else if (IsFloat(cv.conv)) {
            if (cv.length == 'L')
                Put(out, va_arg(ap, long double));
            else
                Put(out, va_arg(ap, double));
        } else if (cv.conv == 'p') {
            Put(out, va_arg(ap, void*));
        } else if (cv.conv == 'c' || cv.length == 0 || cv.length == 'h' || cv.length == 'H') {
            Put(out, static_cast<uint64_t>(static_cast<int64_t>(va_arg(ap, int))));
        } else if (cv.length == 'l') {
            Put(out, static_cast<uint64_t>(va_arg(ap, long)));
        } else if (cv.length == 'q') {
            Put(out, static_cast<uint64_t>(va_arg(ap, long long)));
        } else if (cv.length == 'j') {
            Put(out, static_cast<uint64_t>(va_arg(ap, intmax_t)));
        } else if (cv.length == 'z') {
            Put(out, static_cast<uint64_t>(va_arg(ap, size_t)));
        } else {
            Put(out, static_cast<uint64_t>(va_arg(ap, ptrdiff_t)));
        }
    }
    return true;
}

// One conversion with its arguments, appended at `at` within `text`.
template <typename T> int One(char* at, size_t room, const char* format, const int* stars, int nstars, T v) {
    if (nstars == 2)
        return std::snprintf(at, room, format, stars[0], stars[1], v);
    if (nstars == 1)
        return std::snprintf(at, room, format, stars[0], v);
    return std::snprintf(at, room, format, v);
}

// What vsnprintf into kTextMax bytes would have made of the captured call.
void Render(const std::string& captured, std::string* text) {
    char out[kTextMax];
    size_t pos = 0;
    const char* format = captured.data();
    const char* arg = format + std::strlen(format) + 1;
    auto advance = [&](int n) {
        if (n > 0)
            pos = std::min(kTextMax - 1, pos + static_cast<size_t>(n));
    };
    for (const char* p = format; *p; p++) {
        if (*p != '%') {
            if (pos < kTextMax - 1)
                out[pos++] = *p;
            continue;
        }
        Conversion cv;
        ParseConversion(p, &cv);
        p += cv.size - 1;
        if (cv.conv == '%') {
            if (pos < kTextMax - 1)
                out[pos++] = '%';
            continue;
        }
        char one[64];
        const size_t n = std::min(cv.size, sizeof one - 1);
        std::memcpy(one, cv.start, n);
        one[n] = '\0';
        int stars[2] = {};
        for (int i = 0; i < cv.stars; i++)
            stars[i] = Take<int>(&arg);
        char* at = out + pos;
        const size_t room = kTextMax - pos;
        if (cv.conv == 's') {
            const uint32_t len = Take<uint32_t>(&arg);
            const std::string str(arg, len);
            arg += len;
            advance(One(at, room, one, stars, cv.stars, str.c_str()));
        } else if (IsFloat(cv.conv)) {
            if (cv.length == 'L')
                advance(One(at, room, one, stars, cv.stars, Take<long double>(&arg)));
            else
                advance(One(at, room, one, stars, cv.stars, Take<double>(&arg)));
        } else if (cv.conv == 'p') {
            advance(One(at, room, one, stars, cv.stars, Take<void*>(&arg)));
        } else {
            const uint64_t v = Take<uint64_t>(&arg);
            const bool sign = cv.conv == 'd' || cv.conv == 'i';
            switch (cv.length) {
            case 0:
            case 'h':
            case 'H':
                if (sign || cv.conv == 'c')
                    advance(One(at, room, one, stars, cv.stars, static_cast<int>(v)));
                else
                    advance(One(at, room, one, stars, cv.stars, static_cast<unsigned>(v)));
                break;
            case 'l':
                if (sign)
                    advance(One(at, room, one, stars, cv.stars, static_cast<long>(v)));
                else
                    advance(One(at, room, one, stars, cv.stars, static_cast<unsigned long>(v)));
                break;
            case 'j':
                if (sign)
                    advance(One(at, room, one, stars, cv.stars, static_cast<intmax_t>(v)));
                else
                    advance(One(at, room, one, stars, cv.stars, static_cast<uintmax_t>(v)));
                break;
            case 'z':
                advance(One(at, room, one, stars, cv.stars, static_cast<size_t>(v)));
                break;
            case 't':
                advance(One(at, room, one, stars, cv.stars, static_cast<ptrdiff_t>(v)));
                break;
            default:
                if (sign)
                    advance(One(at, room, one, stars, cv.stars, static_cast<long long>(v)));
                else
                    advance(One(at, room, one, stars, cv.stars, static_cast<unsigned long long>(v)));
                break;
            }
        }
    }
    text->assign(out, pos);
}

// A record as the ring holds it: formatted, or its call captured until a reader asks.
struct Slot {
    TraceRecord rec;
    std::string captured;
    bool pending = false;

    const TraceRecord& Read() {
        if (pending) {
            Render(captured, &rec.text);
            pending = false;
        }
        return rec;
    }
};

// One bounded ring of records, oldest first.
struct Ring {
    std::vector<Slot> slots = std::vector<Slot>(kRecorderCapacity);
    size_t head = 0; // index of the oldest record
    size_t size = 0;

    Slot& Next() {
        size_t slot;
        if (size < slots.size()) {
            slot = (head + size) % slots.size();
            size++;
        } else {
            slot = head;
            head = (head + 1) % slots.size();
        }
        return slots[slot];
    }
    const TraceRecord& At(size_t i) { return slots[(head + i) % slots.size()].Read(); }
    uint64_t SeqAt(size_t i) const { return slots[(head + i) % slots.size()].rec.seq; }
};

struct Recorder {
    // Two threads that trace are not ordered by it, as ETW's per-processor buffers order nothing; only a
    // reader of the records (a test) is ordered after the tracers.
    model::QuietMutex mu;
    // Verbose messages have a log of their own, as the in-flight recorder keeps them apart: a flood of them
    // (every allocation is traced) pushes out no state change or error.
    Ring rings[2];
    uint64_t seq = 0;
    uint64_t clears = 0;
    bool initialized = false;
    GUID control{};
    std::vector<std::string> flagNames;
    Tap tap;
    FormatFilter tapFormats; // the format strings whose messages reach the tap; empty: all
    // The waits of WaitFor, each until its message came.
    struct Watch {
        const Match* match;
        std::optional<TraceRecord> found; // set once, under the recorder's lock, before `done`
        std::atomic<bool> done{false};
    };
    std::vector<Watch*> watches;

    std::atomic<uint8_t> recordLevel{TRACE_LEVEL_VERBOSE};
    std::atomic<uint8_t> printLevel{EnvPrintLevel()};
    std::atomic<uint32_t> flagMask{0xFFFFFFFFu};

    static size_t RingOf(uint8_t level) { return level >= TRACE_LEVEL_VERBOSE ? 1 : 0; }

    // Both logs merged in the order the messages were recorded; the verbose one only when `maxLevel` asks.
    template <typename Fn> void ForEach(Fn&& fn, uint8_t maxLevel = 0) {
        const size_t verbose = maxLevel == 0 || maxLevel >= TRACE_LEVEL_VERBOSE ? rings[1].size : 0;
        size_t i = 0, j = 0;
        while (i < rings[0].size || j < verbose) {
            const bool first = j == verbose || (i < rings[0].size && rings[0].SeqAt(i) < rings[1].SeqAt(j));
            fn(first ? rings[0].At(i++) : rings[1].At(j++));
        }
    }
};

Recorder& R() {
    static Recorder* r = new Recorder; // never destroyed: threads may trace during static destruction
    return *r;
}

bool FlagOn(const Recorder& r, ULONG flagBit) {
    return flagBit < 32 && (r.flagMask.load(std::memory_order_relaxed) & (1u << flagBit)) != 0;
}

bool Matches(const TraceRecord& rec, std::string_view text, uint8_t maxLevel) {
    return (maxLevel == 0 || rec.level <= maxLevel) && rec.text.find(text) != std::string::npos;
}

const char* LevelName(uint8_t level) {
    static constexpr const char* kNames[] = {"NONE", "CRIT", "ERROR", "WARN", "INFO", "VERB"};
    return level <= TRACE_LEVEL_VERBOSE ? kNames[level] : "?";
}

std::string FlagNameLocked(const Recorder& r, uint32_t flag) {
    if (flag < r.flagNames.size())
        return r.flagNames[flag];
    return "bit " + std::to_string(flag);
}

} // namespace

std::vector<TraceRecord> Records() {
    Recorder& r = R();
    std::lock_guard<model::QuietMutex> g(r.mu);
    model::SyncAcquire(&r);
    std::vector<TraceRecord> out;
    out.reserve(r.rings[0].size + r.rings[1].size);
    r.ForEach([&](const TraceRecord& rec) { out.push_back(rec); });
    return out;
}

void Visit(const std::function<void(const TraceRecord&)>& fn, uint64_t afterSeq) {
    Recorder& r = R();
    std::lock_guard<model::QuietMutex> g(r.mu);
    model::SyncAcquire(&r);
    r.ForEach([&](const TraceRecord& rec) {
        if (rec.seq > afterSeq)
            fn(rec);
    });
}

std::vector<TraceRecord> Find(std::string_view text, uint8_t maxLevel) {
    Recorder& r = R();
    std::lock_guard<model::QuietMutex> g(r.mu);
    model::SyncAcquire(&r);
    std::vector<TraceRecord> out;
    r.ForEach(
        [&](const TraceRecord& rec) {
            if (Matches(rec, text, maxLevel))
                out.push_back(rec);
        },
        maxLevel);
    return out;
}

size_t CountMatching(std::string_view text, uint8_t maxLevel) {
    Recorder& r = R();
    std::lock_guard<model::QuietMutex> g(r.mu);
    model::SyncAcquire(&r);
    size_t n = 0;
    r.ForEach([&](const TraceRecord& rec) { n += Matches(rec, text, maxLevel) ? 1 : 0; }, maxLevel);
    return n;
}

bool Contains(std::string_view text, uint8_t maxLevel) {
    return CountMatching(text, maxLevel) != 0;
}

size_t Size() {
    std::lock_guard<model::QuietMutex> g(R().mu);
    return R().rings[0].size + R().rings[1].size;
}

uint64_t TotalRecorded() {
    std::lock_guard<model::QuietMutex> g(R().mu);
    return R().seq;
}

uint64_t Changes() {
    std::lock_guard<model::QuietMutex> g(R().mu);
    return R().seq + R().clears;
}

void Clear() {
    std::lock_guard<model::QuietMutex> g(R().mu);
    for (Ring& ring : R().rings)
        ring.head = ring.size = 0;
    R().clears++;
}

void SetTap(Tap tap, FormatFilter formats) {
    std::lock_guard<model::QuietMutex> g(R().mu);
    R().tap = std::move(tap);
    R().tapFormats = std::move(formats);
}

std::optional<TraceRecord> WaitFor(const Match& match, Ticks deadline, uint64_t afterSeq) {
    Recorder& r = R();
    Recorder::Watch watch;
    watch.match = &match;
    {
        std::lock_guard<model::QuietMutex> g(r.mu);
        model::SyncAcquire(&r);
        if (afterSeq < r.seq)
            r.ForEach([&](const TraceRecord& rec) {
                if (!watch.found && rec.seq > afterSeq && match(rec))
                    watch.found = rec;
            });
        if (watch.found)
            return watch.found;
        r.watches.push_back(&watch);
    }
    {
        auto lk = model::Lock();
        model::Wait(
            lk, [&] { return watch.done.load(std::memory_order_acquire); }, deadline, "a trace message",
            &watch);
    }
    std::lock_guard<model::QuietMutex> g(r.mu);
    model::SyncAcquire(&r);
    r.watches.erase(std::find(r.watches.begin(), r.watches.end(), &watch));
    return watch.found;
}

std::optional<TraceRecord> WaitFor(std::string_view text, Ticks deadline, uint64_t afterSeq,
                                   uint8_t maxLevel) {
    return WaitFor([&](const TraceRecord& rec) { return Matches(rec, text, maxLevel); }, deadline, afterSeq);
}

void SetRecorderLevel(uint8_t level) {
    R().recordLevel.store(ClampLevel(level));
}
uint8_t RecorderLevel() {
    return R().recordLevel.load();
}
void SetRecorderFlags(uint32_t flagMask) {
    R().flagMask.store(flagMask);
}
void SetPrintLevel(uint8_t level) {
    R().printLevel.store(ClampLevel(level));
}

bool TracingInitialized() {
    std::lock_guard<model::QuietMutex> g(R().mu);
    return R().initialized;
}

GUID ControlGuid() {
    std::lock_guard<model::QuietMutex> g(R().mu);
    return R().control;
}

std::string FlagName(uint32_t flag) {
    std::lock_guard<model::QuietMutex> g(R().mu);
    return FlagNameLocked(R(), flag);
}

} // namespace model::wpp

using model::wpp::R;

void WppInitTracing(const void*, const void*, const GUID* controlGuid, const char* const* flagNames,
                    ULONG flagCount) {
    auto& r = R();
    std::lock_guard<model::QuietMutex> g(r.mu);
    r.initialized = true;
    r.control = controlGuid != nullptr ? *controlGuid : GUID{};
    r.flagNames.clear();
    for (ULONG i = 0; flagNames != nullptr && i < flagCount; i++)
        r.flagNames.emplace_back(flagNames[i] != nullptr ? flagNames[i] : "");
}

void WppCleanupTracing(const void*) {
    std::lock_guard<model::QuietMutex> g(R().mu);
    R().initialized = false;
}

bool WppLevelFlagsEnabled(UCHAR level, ULONG flagBit) {
    auto& r = R();
    if (level == TRACE_LEVEL_NONE || !model::wpp::FlagOn(r, flagBit))
        return false;
    return level <= r.recordLevel.load(std::memory_order_relaxed) ||
           level <= r.printLevel.load(std::memory_order_relaxed);
}

void WppTraceMessage(UCHAR level, ULONG flagBit, const char* format, ...) {
    auto& r = R();
    if (!WppLevelFlagsEnabled(level, flagBit))
        return;
    const model::Ticks now = model::Now();
    const char* thread = model::CurrentName();
    const bool print = level <= r.printLevel.load(std::memory_order_relaxed);
    char text[model::wpp::kTextMax];
    bool formatted = false;
    va_list args;
    va_start(args, format);
    auto formatNow = [&] {
        if (formatted)
            return;
        va_list ap;
        va_copy(ap, args);
        int n = format != nullptr ? std::vsnprintf(text, sizeof text, format, ap) : -1;
        va_end(ap);
        if (n < 0)
            text[0] = '\0';
        formatted = true;
    };
    if (print)
        formatNow();
    // The call is captured before the recorder's lock is taken, into this thread's own buffer, and copied
    // into the slot under it: the lock covers a copy, not the parse, and no message allocates once the
    // buffers have grown. The buffer never leaves its thread (what the lock covers is hidden from
    // ThreadSanitizer, so a buffer handed between threads through it would look unordered).
    thread_local std::string scratch;
    bool captured = false;
    if (!formatted && format != nullptr) {
        va_list ap;
        va_copy(ap, args);
        captured = model::wpp::Capture(&scratch, format, ap);
        va_end(ap);
    }

    bool woke = false; // a WaitFor's message came
    {
        std::lock_guard<model::QuietMutex> g(r.mu);
        if (level <= r.recordLevel.load(std::memory_order_relaxed)) {
            model::SyncRelease(&r); // a test that reads the record sees what the tracer did before it
            r.seq++;
            model::wpp::Slot& slot = r.rings[model::wpp::Recorder::RingOf(level)].Next();
            model::wpp::TraceRecord& rec = slot.rec;
            rec.seq = r.seq;
            rec.level = level;
            rec.flag = flagBit;
            rec.time = now;
            rec.thread.assign(thread);
            // A tap or a wait reads its messages now; otherwise the ring keeps the call until a reader asks.
            const bool tapped = r.tap && (!r.tapFormats || (format != nullptr && r.tapFormats(format)));
            slot.pending = false;
            if (captured && !tapped && r.watches.empty()) {
                slot.captured.assign(scratch);
                slot.pending = true;
            }
            if (!slot.pending) {
                formatNow();
                rec.text.assign(text);
                if (tapped)
                    r.tap(rec);
                for (model::wpp::Recorder::Watch* w : r.watches)
                    if (!w->found && (*w->match)(rec)) {
                        w->found = rec;
                        w->done.store(true, std::memory_order_release);
                        woke = true;
                    }
            }
        }
        if (print) {
            std::string_view body(text);
            while (!body.empty() && body.back() == '\n')
                body.remove_suffix(1);
            std::fprintf(stderr, "[%12.6f] %-14s %-5s %-18s %.*s\n",
                         static_cast<double>(now) / model::kTicksPerSecond, thread,
                         model::wpp::LevelName(level), model::wpp::FlagNameLocked(r, flagBit).c_str(),
                         static_cast<int>(body.size()), body.data());
        }
    }
    va_end(args);
    if (woke) {
        auto lk = model::Lock();
        model::Notify(lk);
    }
}
