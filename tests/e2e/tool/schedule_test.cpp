// The program's threads (its own, the receiver's, the notification thread) under controlled schedules: a seed
// replays its run exactly, another seed takes another path through the same run, and what the program
// prints does not depend on the schedule.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tool_harness.h"

namespace tooltest {
namespace {

struct Schedule {
    std::string name;
    unsigned long long points = 0;
    std::string digest;
};

// The line the program prints at its end under a controlled schedule; empty when it printed none.
Schedule ScheduleOf(const RunResult& r) {
    // "*** schedule NAME: N scheduling points, digest HEX16"
    static const std::string head = "*** schedule ", middle = " scheduling points, digest ";
    const size_t at = r.err.find(head);
    if (at == std::string::npos)
        return {};
    const size_t from = at + head.size(), colon = r.err.find(": ", from), mid = r.err.find(middle, from);
    if (colon == std::string::npos || mid == std::string::npos || colon > mid)
        return {};
    const std::string count = r.err.substr(colon + 2, mid - colon - 2);
    const std::string digest = r.err.substr(mid + middle.size(), 16);
    if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos || digest.size() != 16 ||
        digest.find_first_not_of("0123456789abcdef") != std::string::npos)
        return {};
    Schedule out;
    out.name = r.err.substr(from, colon - from);
    out.points = std::stoull(count);
    out.digest = digest;
    return out;
}

TEST(ToolSchedule, ASeedReplaysItsRunAndEverySeedPrintsTheSame) {
    std::ifstream in(GNSS_SAMPLE_RECEIVERS "/walk.txt");
    std::stringstream script;
    script << in.rdbuf();
    // A periodic session that a scripted key ends: the main thread, the tool's fix and key threads and the
    // receiver all take part.
    const std::vector<std::string> args{"session=periodic:10:1:30"};
    auto run = [&](const std::string& schedule) {
        RunOptions o;
        o.schedule = schedule;
        return RunTool(args, script.str(), o);
    };

    const RunResult free = run("free");
    EXPECT_EQ(ScheduleOf(free).name, "");
    EXPECT_NE(free.out.find(Success("Stop Fix Session")), std::string::npos) << free.out;

    const Schedule first = ScheduleOf(run("random:11"));
    EXPECT_EQ(first.name, "random:11");
    EXPECT_GT(first.points, 0u);
    for (int i = 0; i < 2; i++) {
        const RunResult again = run("random:11");
        EXPECT_EQ(ScheduleOf(again).digest, first.digest);
        EXPECT_EQ(again.out, free.out);
    }

    for (const char* other : {"random:12", "pct:11:3"}) {
        const RunResult r = run(other);
        const Schedule s = ScheduleOf(r);
        EXPECT_EQ(s.name, other);
        EXPECT_GT(s.points, 0u);
        EXPECT_NE(s.digest, first.digest) << other;
        EXPECT_EQ(r.out, free.out) << other;
    }
}

// The built-in receiver with a key on the program's standard input: what is read from there comes at the same
// point of every run of a seed (a host thread reading it typed the key whenever the host ran it, before or
// after a fix, and a seed gave one of several runs).
TEST(ToolSchedule, AKeyFromStandardInputComesAtTheSamePointOfEveryRunOfASeed) {
    RunOptions o;
    o.input = "x";
    o.builtInReceiver = true;
    o.schedule = "random:11";
    const RunResult first = RunTool({"session=periodic"}, "", o);
    const Schedule s = ScheduleOf(first);
    EXPECT_GT(s.points, 0u);
    EXPECT_EQ(first.out.find("Latitude"), std::string::npos) << "no fix before the key: " << first.out;
    for (int i = 0; i < 8; i++) {
        const RunResult again = RunTool({"session=periodic"}, "", o);
        EXPECT_EQ(ScheduleOf(again).digest, s.digest) << "run " << i + 2;
        EXPECT_EQ(again.out, first.out) << "run " << i + 2;
    }
}

} // namespace
} // namespace tooltest
