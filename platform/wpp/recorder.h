// The WPP model's in-flight recorder, as tests and the runner read it.
//
// Every enabled message lands in a bounded ring (kRecorderCapacity messages; the oldest go first); verbose
// messages have a ring of their own of the same size. The
// recorder keeps levels up to its own level (verbose by default); messages at or below the level named by the
// environment variable TARVEX_TRACE_LEVEL (0-5, default 0: none) are also printed to stderr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/vclock.h"
#include "nt_types.h"

namespace model::wpp {

constexpr size_t kRecorderCapacity = 65536;

struct TraceRecord {
    uint64_t seq = 0;  // 1-based, counts every message ever recorded
    uint8_t level = 0; // TRACE_LEVEL_*
    uint32_t flag = 0; // flag bit number
    Ticks time = 0;    // virtual time of the call
    std::string thread;
    std::string text;
};

// Oldest first.
std::vector<TraceRecord> Records();
// Calls `fn` with every message held whose seq is above `afterSeq`, oldest first, without copying them: under
// the recorder's lock, so `fn` must not trace.
void Visit(const std::function<void(const TraceRecord&)>& fn, uint64_t afterSeq = 0);
// Messages whose text contains `text` (any level when maxLevel is 0, else levels 1..maxLevel).
std::vector<TraceRecord> Find(std::string_view text, uint8_t maxLevel = 0);
size_t CountMatching(std::string_view text, uint8_t maxLevel = 0);
bool Contains(std::string_view text, uint8_t maxLevel = 0);
size_t Size();            // messages held now
uint64_t TotalRecorded(); // messages ever recorded, including those pushed out
// Moves on with every message recorded and every Clear: what was read from the records holds while it stands.
uint64_t Changes();
void Clear();
// Called with every message as it is recorded, under the recorder's lock (for a reader that must see them
// all, however many the rings push out); an empty function removes it. With `formats` it is called only for
// messages whose format string it accepts, and the others are formatted no sooner than without a tap.
using Tap = std::function<void(const TraceRecord&)>;
using FormatFilter = std::function<bool(const char* format)>;
void SetTap(Tap tap, FormatFilter formats = {});

// Waits in virtual time for a message for which `match` holds: one held with a seq above `afterSeq`, or the
// next one recorded; nothing when `deadline` (absolute) passed first. The caller counts as blocked meanwhile,
// so the clock moves on to the next deadline; `match` runs under the recorder's lock on the thread that
// traced, so it must not trace or wait. A wait on a message that may have been recorded already passes the
// seq it was last read at (TotalRecorded()); UINT64_MAX looks only at what comes.
using Match = std::function<bool(const TraceRecord&)>;
std::optional<TraceRecord> WaitFor(const Match& match, Ticks deadline, uint64_t afterSeq = UINT64_MAX);
// The same for a message whose text contains `text` (any level when maxLevel is 0, else levels 1..maxLevel).
std::optional<TraceRecord> WaitFor(std::string_view text, Ticks deadline, uint64_t afterSeq = UINT64_MAX,
                                   uint8_t maxLevel = 0);

// What the recorder keeps: levels up to `level`, flags in `flagMask`.
void SetRecorderLevel(uint8_t level);
uint8_t RecorderLevel();
void SetRecorderFlags(uint32_t flagMask);
// Level printed to stderr (overrides the environment variable).
void SetPrintLevel(uint8_t level);

// The provider as WPP_INIT_TRACING registered it.
bool TracingInitialized();
GUID ControlGuid();
std::string FlagName(uint32_t flag); // "bit N" when the provider gave no name

} // namespace model::wpp
