// The WPP model: provider definition, level and flag filtering, recorder search and its bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Has to be defined before wpp.h is included, since that header builds the provider and its flag
// constants from it. The bits are numbered from 0 in the order listed, so putting a new one in
// front would shift the values the first test checks.
#define WPP_CONTROL_GUIDS                                                                                    \
    WPP_DEFINE_CONTROL_GUID(TestTraceGuid, (559A12EF, 652B, 4091, 9DCF, 10847B122342),                       \
                            WPP_DEFINE_BIT(TEST_FLAG_A) WPP_DEFINE_BIT(TEST_FLAG_B))
#include "wpp.h"

#include "kernel/vclock.h"
#include "wpp/recorder.h"

namespace {

// The recorder's settings and messages are shared by the whole process, so each test starts from
// an emptied recorder that keeps all levels and flags, with printing off. TearDown repeats the
// reset for whatever runs next. A tap is not part of this reset, so a test that installs one must
// remove it itself.
class WppTest : public testing::Test {
protected:
    void SetUp() override {
        model::wpp::Clear();
        model::wpp::SetRecorderLevel(TRACE_LEVEL_VERBOSE);
        model::wpp::SetRecorderFlags(0xFFFFFFFFu);
        model::wpp::SetPrintLevel(0);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(WppTest, ProviderRegistersGuidAndFlagNames) {
    // Flags are bit positions and not masks, which is why a recorder mask is built with a shift
    // such as 1u << TEST_FLAG_A.
    EXPECT_EQ(TEST_FLAG_A, 0u);
    EXPECT_EQ(TEST_FLAG_B, 1u);
    WPP_INIT_TRACING(nullptr, nullptr);
    EXPECT_TRUE(model::wpp::TracingInitialized());
    const GUID g = model::wpp::ControlGuid();
    const GUID want{0x559A12EF, 0x652B, 0x4091, {0x9D, 0xCF, 0x10, 0x84, 0x7B, 0x12, 0x23, 0x42}};
    EXPECT_TRUE(IsEqualGUID(g, want));
    EXPECT_EQ(model::wpp::FlagName(TEST_FLAG_B), "TEST_FLAG_B");
    WPP_CLEANUP(nullptr);
    EXPECT_FALSE(model::wpp::TracingInitialized());
}

TEST_F(WppTest, RecordsFormattedTextWithLevelFlagTimeAndThread) {
    // Moves the virtual clock forward first, so that a record whose time was left at zero could
    // not pass the comparison with before.
    model::SleepFor(5 * model::kTicksPerMs);
    const model::Ticks before = model::Now();
    TraceEvents(TRACE_LEVEL_ERROR, TEST_FLAG_B, "%s: size %u", __func__, 4097u);
    auto found = model::wpp::Find("size 4097");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, TRACE_LEVEL_ERROR);
    EXPECT_EQ(found[0].flag, TEST_FLAG_B);
    EXPECT_EQ(found[0].time, before);
    EXPECT_EQ(found[0].thread, "test-main");
    // __func__ is TestBody because gtest places the body of a TEST_F in a member function of that
    // name.
    EXPECT_NE(found[0].text.find("TestBody: size 4097"), std::string::npos);
}

TEST_F(WppTest, LevelAndFlagFiltering) {
    // Lower numbers are more severe, so a limit of WARNING (3) lets through CRITICAL, ERROR and
    // WARNING and stops INFORMATION (4) and VERBOSE (5). The mask 1u << 0 leaves only TEST_FLAG_A,
    // and a message has to pass both tests.
    model::wpp::SetRecorderLevel(TRACE_LEVEL_WARNING);
    model::wpp::SetRecorderFlags(1u << TEST_FLAG_A);
    EXPECT_TRUE(WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_WARNING, TEST_FLAG_A));
    EXPECT_FALSE(WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_INFORMATION, TEST_FLAG_A));
    EXPECT_FALSE(WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_ERROR, TEST_FLAG_B));
    // NONE is 0 and would pass a plain level <= limit comparison, so it needs to be refused
    // separately.
    EXPECT_FALSE(WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_NONE, TEST_FLAG_A));

    int formatted = 0;
    auto arg = [&] { return ++formatted; };
    DoTraceLevelMessage(TRACE_LEVEL_VERBOSE, TEST_FLAG_A, "verbose %d", arg());
    EXPECT_EQ(formatted, 0) << "a disabled call-site test must not evaluate the arguments";
    TraceEvents(TRACE_LEVEL_INFORMATION, TEST_FLAG_A, "info dropped");
    TraceEvents(TRACE_LEVEL_ERROR, TEST_FLAG_B, "flag b dropped");
    DoTraceLevelMessage(TRACE_LEVEL_WARNING, TEST_FLAG_A, "warning kept %d", arg());
    TraceEvents(TRACE_LEVEL_CRITICAL, TEST_FLAG_A, "critical kept");
    EXPECT_EQ(model::wpp::Size(), 2u);
    EXPECT_TRUE(model::wpp::Contains("warning kept 1"));
    EXPECT_TRUE(model::wpp::Contains("critical kept"));
    EXPECT_FALSE(model::wpp::Contains("dropped"));

    // Printing alone enables a level the recorder does not keep.
    model::wpp::SetPrintLevel(TRACE_LEVEL_VERBOSE);
    EXPECT_TRUE(WPP_LEVEL_FLAGS_ENABLED(TRACE_LEVEL_VERBOSE, TEST_FLAG_A));
    TraceEvents(TRACE_LEVEL_VERBOSE, TEST_FLAG_A, "printed, not kept");
    EXPECT_FALSE(model::wpp::Contains("printed, not kept"));
}

TEST_F(WppTest, SearchByTextAndLevel) {
    TraceEvents(TRACE_LEVEL_ERROR, TEST_FLAG_A, "queue %d failed", 1);
    TraceEvents(TRACE_LEVEL_VERBOSE, TEST_FLAG_A, "queue %d ok", 2);
    TraceEvents(TRACE_LEVEL_WARNING, TEST_FLAG_A, "queue %d failed", 3);
    EXPECT_EQ(model::wpp::CountMatching("queue"), 3u);
    EXPECT_EQ(model::wpp::CountMatching("failed", TRACE_LEVEL_ERROR), 1u);
    // The level argument is an upper limit and not an exact match: with WARNING, both the error
    // for queue 1 and the warning for queue 3 count, while the verbose line for queue 2 does not.
    EXPECT_EQ(model::wpp::CountMatching("queue", TRACE_LEVEL_WARNING), 2u);
    auto all = model::wpp::Records();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_LT(all[0].seq, all[1].seq);
    EXPECT_EQ(all[2].text, "queue 3 failed");
    model::wpp::Clear();
    EXPECT_EQ(model::wpp::Size(), 0u);
    EXPECT_FALSE(model::wpp::Contains("queue"));
}

// A reader that visits the records from a point on, and knows when what it read may have changed.
TEST_F(WppTest, VisitFromASeqAndChangesOnEveryRecordAndClear) {
    TraceEvents(TRACE_LEVEL_ERROR, TEST_FLAG_A, "one");
    // Taken right after "one", the running total marks the position behind it, so a visit from
    // there begins with "two".
    const uint64_t first = model::wpp::TotalRecorded();
    TraceEvents(TRACE_LEVEL_VERBOSE, TEST_FLAG_A, "two");
    TraceEvents(TRACE_LEVEL_WARNING, TEST_FLAG_A, "three");
    std::vector<std::string> seen;
    model::wpp::Visit([&](const model::wpp::TraceRecord& r) { seen.push_back(r.text); }, first);
    EXPECT_EQ(seen, (std::vector<std::string>{"two", "three"}));
    const uint64_t at = model::wpp::Changes();
    EXPECT_EQ(model::wpp::Changes(), at);
    TraceEvents(TRACE_LEVEL_INFORMATION, TEST_FLAG_A, "four");
    EXPECT_NE(model::wpp::Changes(), at);
    const uint64_t before = model::wpp::Changes();
    model::wpp::Clear();
    EXPECT_NE(model::wpp::Changes(), before) << "a clear changes what a reader sees";
}

TEST_F(WppTest, RingKeepsTheNewestMessages) {
    // The total goes on counting past what the ring drops and may include earlier tests, so only
    // its growth is compared.
    const uint64_t before = model::wpp::TotalRecorded();
    const size_t extra = 100;
    // Writes 100 messages more than one level can hold, which pushes out msg 0 to msg 99 and
    // leaves msg 100 as the oldest.
    for (size_t i = 0; i < model::wpp::kRecorderCapacity + extra; i++)
        TraceEvents(TRACE_LEVEL_INFORMATION, TEST_FLAG_A, "msg %zu", i);
    EXPECT_EQ(model::wpp::Size(), model::wpp::kRecorderCapacity);
    EXPECT_EQ(model::wpp::TotalRecorded() - before, model::wpp::kRecorderCapacity + extra);
    auto all = model::wpp::Records();
    EXPECT_EQ(all.front().text, "msg " + std::to_string(extra));
    EXPECT_EQ(all.back().text, "msg " + std::to_string(model::wpp::kRecorderCapacity + extra - 1));
}

TEST_F(WppTest, AFloodOfVerboseMessagesPushesOutNoOtherLevel) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TEST_FLAG_A, "state changed");
    // Verbose messages have room of their own: 10 too many push out alloc 0 to alloc 9 and leave
    // the information message alone. The result is a full capacity of verbose records plus one
    // information and one error record.
    for (size_t i = 0; i < model::wpp::kRecorderCapacity + 10; i++)
        TraceEvents(TRACE_LEVEL_VERBOSE, TEST_FLAG_A, "alloc %zu", i);
    TraceEvents(TRACE_LEVEL_ERROR, TEST_FLAG_A, "failed");
    auto all = model::wpp::Records();
    ASSERT_EQ(all.size(), model::wpp::kRecorderCapacity + 2);
    EXPECT_EQ(all.front().text, "state changed"); // merged in the order recorded
    EXPECT_EQ(all[1].text, "alloc 10");
    EXPECT_EQ(all.back().text, "failed");
}

TEST_F(WppTest, TapSeesEveryMessageTheRingsPushOut) {
    size_t seen = 0;
    model::wpp::SetTap([&seen](const model::wpp::TraceRecord&) { seen++; });
    for (size_t i = 0; i < model::wpp::kRecorderCapacity + 10; i++)
        TraceEvents(TRACE_LEVEL_INFORMATION, TEST_FLAG_A, "msg %zu", i);
    // The tap holds a reference to the local counter, so it has to be removed before the test
    // returns. The message traced next shows that the removal takes effect.
    model::wpp::SetTap(nullptr);
    TraceEvents(TRACE_LEVEL_INFORMATION, TEST_FLAG_A, "after");
    EXPECT_EQ(seen, model::wpp::kRecorderCapacity + 10);
}

TEST_F(WppTest, ATapWithAFormatFilterSeesOnlyTheMessagesItAcceptsAndTheOthersStayKept) {
    std::vector<std::string> seen;
    // The filter is handed the format string and not the finished text, so it looks for a literal
    // "%s busy", which "port0 busy (3)" would not contain.
    model::wpp::SetTap([&seen](const model::wpp::TraceRecord& r) { seen.push_back(r.text); },
                       [](const char* format) { return std::strstr(format, "%s busy") != nullptr; });
    TraceEvents(TRACE_LEVEL_INFORMATION, TEST_FLAG_A, "queue %u full", 1u);
    TraceEvents(TRACE_LEVEL_INFORMATION, TEST_FLAG_A, "%s busy (%u)", "port0", 3u);
    model::wpp::SetTap(nullptr);
    EXPECT_EQ(seen, std::vector<std::string>{"port0 busy (3)"});
    const auto all = model::wpp::Records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].text, "queue 1 full");
}

TEST_F(WppTest, LongMessagesAreTruncatedNotOverrun) {
    std::string big(5000, 'x');
    TraceEvents(TRACE_LEVEL_ERROR, TEST_FLAG_A, "%s", big.c_str());
    auto all = model::wpp::Records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].text, std::string(1023, 'x'));
}

// A kept message reads as the C library formats it, whenever it is read, whatever its arguments were since.
TEST_F(WppTest, KeptMessagesReadAsPrintfFormatsThem) {
    char name[8] = {'q', 'u', 'e', 'u', 'e', '0', 'X', 'Y'}; // no terminator within the precision
    const std::string big(2000, 'b');
    int x = 7;
    std::vector<std::string> want;
    // Formats the same arguments twice, with snprintf for the expected text and through the trace
    // call, so entry i of want belongs to record i. The 1024-byte buffer cuts the expected text
    // where the recorder cuts its own.
    auto both = [&](auto... args) {
        char buf[1024];
        std::snprintf(buf, sizeof buf, args...);
        want.emplace_back(buf);
        TraceEvents(TRACE_LEVEL_INFORMATION, TEST_FLAG_A, args...);
    };
    both("plain %% text");
    both("%d %i %u %x %X %o %c|%5d|%-5u|%05x|%+d|% d|%#x", -3, 42, 4000000000u, 0xbeefu, 0xbeefu, 8u, 'z', 12,
         7u, 0xau, 5, 6, 0x1fu);
    // 300 does not fit the unsigned char that %hhu asks for and prints as 44 (300 - 256), so the
    // recorder has to honour length modifiers too.
    both("%hhu %hd %ld %lu %lld %llx %zu %zd %jd %td", 300, -2, -5L, 6UL, -7LL, 0x123456789abULL, size_t{9},
         static_cast<ssize_t>(-10), static_cast<intmax_t>(-11), static_cast<ptrdiff_t>(-12));
    both("%.3f %e %g %10.4G %a %Lf %lf", 3.14159, 1e-7, 2.5, 12345.678, 1.0, static_cast<long double>(2.25),
         0.5);
    // A * takes its value from the arguments ahead of the one it formats: 6 limits name to
    // "queue0", 4 pads 9 with three spaces, and 6 with 2 prints four spaces and "xy".
    both("%s|%8s|%-8s|%.2s|%.*s|%*d|%*.*s", "abc", "r", "l", "cut", 6, name, 4, 9, 6, 2, "xyz");
    both("%p %s", static_cast<void*>(&x), big.c_str());
    name[0] = 'Z'; // the record kept what was passed, not where it pointed
    const auto recs = model::wpp::Records();
    ASSERT_EQ(recs.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(recs[i].text, want[i]) << i;
    EXPECT_EQ(recs[5].text.size(), 1023u);
}

TEST_F(WppTest, TracesFromManyThreadsAtRaisedIrql) {
    // The 800 messages share one level and have to fit into its ring, since the test expects none
    // to be pushed out. Raise either number only within kRecorderCapacity.
    constexpr int kThreads = 4, kEach = 200;
    model::Thread th[kThreads];
    for (int t = 0; t < kThreads; t++)
        th[t].Start("tracer-" + std::to_string(t), [t] {
            model::SetCurrentIrql(2);
            for (int i = 0; i < kEach; i++)
                TraceEvents(TRACE_LEVEL_INFORMATION, TEST_FLAG_B, "t%d i%d", t, i);
            model::SetCurrentIrql(0);
        });
    for (auto& t : th)
        t.Join();
    EXPECT_EQ(model::wpp::Size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(model::wpp::Find("t3 i199").at(0).thread, "tracer-3");
}

// A wait for a message is woken as the message is recorded, at the virtual time it was traced, and sees
// only what matches; one that passes a seq also finds a message recorded before it began, and one whose
// message never comes ends at its deadline.
TEST_F(WppTest, WaitForWakesAsTheMessageIsRecordedAndEndsAtItsDeadline) {
    using model::kTicksPerMs;
    const uint64_t before = model::wpp::TotalRecorded();
    const model::Ticks start = model::Now();
    model::Thread tracer;
    tracer.Start("tracer", [] {
        model::SleepFor(30 * kTicksPerMs);
        TraceEvents(TRACE_LEVEL_INFORMATION, TEST_FLAG_A, "state 1");
        model::SleepFor(40 * kTicksPerMs);
        TraceEvents(TRACE_LEVEL_VERBOSE, TEST_FLAG_A, "state 2");
    });
    const auto second = model::wpp::WaitFor("state 2", start + 1000 * kTicksPerMs);
    ASSERT_TRUE(second.has_value());
    // Sleeps of 30 ms and 40 ms put the second message at 70 ms. "state 1", recorded at 30 ms,
    // does not end the wait because its text does not match.
    EXPECT_EQ(second->time, start + 70 * kTicksPerMs);
    EXPECT_EQ(model::Now(), start + 70 * kTicksPerMs) << "woken as it was traced, no later";
    tracer.Join();

    const auto first = model::wpp::WaitFor("state 1", model::Now() + kTicksPerMs, before);
    ASSERT_TRUE(first.has_value()) << "recorded before the wait, after the seq it passed";
    EXPECT_EQ(first->time, start + 30 * kTicksPerMs);
    EXPECT_FALSE(model::wpp::WaitFor("state 1", model::Now() + kTicksPerMs).has_value()) << "only what comes";
    // Starting at seq 0 searches what is already kept, so a deadline of now is enough and no time
    // has to pass. The predicate skips "state 1", which is INFORMATION.
    const auto matched = model::wpp::WaitFor(
        [](const model::wpp::TraceRecord& r) { return r.level == TRACE_LEVEL_VERBOSE; }, model::Now(), 0);
    ASSERT_TRUE(matched.has_value());
    EXPECT_EQ(matched->text, "state 2");

    const model::Ticks deadline = model::Now() + 500 * kTicksPerMs;
    EXPECT_FALSE(model::wpp::WaitFor("state 3", deadline).has_value());
    EXPECT_EQ(model::Now(), deadline);
}

} // namespace
