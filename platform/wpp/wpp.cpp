// WPP model: provider registration, the call-site test, and the in-flight recorder.
#include "wpp/recorder.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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

// One bounded ring of records, oldest first.
struct Ring {
    std::vector<TraceRecord> slots = std::vector<TraceRecord>(kRecorderCapacity);
    size_t head = 0; // index of the oldest record
    size_t size = 0;

    TraceRecord& Next() {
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
    const TraceRecord& At(size_t i) const { return slots[(head + i) % slots.size()]; }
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
    template <typename Fn> void ForEach(Fn&& fn, uint8_t maxLevel = 0) const {
        const size_t verbose = maxLevel == 0 || maxLevel >= TRACE_LEVEL_VERBOSE ? rings[1].size : 0;
        size_t i = 0, j = 0;
        while (i < rings[0].size || j < verbose) {
            const bool first = j == verbose || (i < rings[0].size && rings[0].At(i).seq < rings[1].At(j).seq);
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

void SetTap(Tap tap) {
    std::lock_guard<model::QuietMutex> g(R().mu);
    R().tap = std::move(tap);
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
    char text[1024];
    va_list ap;
    va_start(ap, format);
    int n = format != nullptr ? std::vsnprintf(text, sizeof text, format, ap) : -1;
    va_end(ap);
    if (n < 0)
        text[0] = '\0';
    const model::Ticks now = model::Now();
    const char* thread = model::CurrentName();

    bool woke = false; // a WaitFor's message came
    {
        std::lock_guard<model::QuietMutex> g(r.mu);
        if (level <= r.recordLevel.load(std::memory_order_relaxed)) {
            model::SyncRelease(&r); // a test that reads the record sees what the tracer did before it
            r.seq++;
            model::wpp::TraceRecord& rec = r.rings[model::wpp::Recorder::RingOf(level)].Next();
            rec.seq = r.seq;
            rec.level = level;
            rec.flag = flagBit;
            rec.time = now;
            rec.thread.assign(thread);
            rec.text.assign(text);
            if (r.tap)
                r.tap(rec);
            for (model::wpp::Recorder::Watch* w : r.watches)
                if (!w->found && (*w->match)(rec)) {
                    w->found = rec;
                    w->done.store(true, std::memory_order_release);
                    woke = true;
                }
        }
        if (level <= r.printLevel.load(std::memory_order_relaxed)) {
            std::string_view body(text);
            while (!body.empty() && body.back() == '\n')
                body.remove_suffix(1);
            std::fprintf(stderr, "[%12.6f] %-14s %-5s %-18s %.*s\n",
                         static_cast<double>(now) / model::kTicksPerSecond, thread,
                         model::wpp::LevelName(level), model::wpp::FlagNameLocked(r, flagBit).c_str(),
                         static_cast<int>(body.size()), body.data());
        }
    }
    if (woke) {
        auto lk = model::Lock();
        model::Notify(lk);
    }
}
