// The swarm's invariants, each shown to catch a fault planted on purpose (the same program passes without
// it), and a fixed set of seeds whose programs hold every invariant on the processors the process has.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "run_child.h"
#include "swarm.h"

namespace sw = sim::swarm;

namespace {

sw::Program Steps(const char* text) {
    sw::Program p;
    EXPECT_TRUE(sw::ParseSteps(text, &p.steps)) << text;
    return p;
}

using tarvex::test::RunChild;

std::string Describe(const std::optional<sw::Failure>& f) {
    return f ? "after step " + std::to_string(f->step + 1) + ": " + f->invariant + ": " + f->detail
             : "passed";
}

TEST(Swarm, EachInvariantCatchesItsPlantedFault) {
    struct Case {
        sw::Plant plant;
        const char* steps;
        const char* invariant;
    };
    const Case cases[] = {
        {sw::Plant::CompletedTwice, "connect:0,traffic:8,idle", "completed once"},
        {sw::Plant::NeverCompleted, "connect:0,traffic:8,idle", "completed once"},
        {sw::Plant::Leak, "connect:0,fldr", "back to the boot"},
        {sw::Plant::NoReady, "connect:0,pldr", "ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        const sw::Program p = Steps(c.steps);
        const auto clean = sw::Execute(p, false);
        EXPECT_FALSE(clean.has_value()) << Describe(clean);
        const auto planted = sw::Execute(p, false, c.plant);
        ASSERT_TRUE(planted);
        EXPECT_EQ(planted->invariant, c.invariant) << Describe(planted);
        EXPECT_LT(planted->step, p.steps.size()) << "caught at the step, not only at the end";
    }
}

TEST(Swarm, TheGeneratorIsASeedsAloneAndLeavesOutWhatIsSkipped) {
    const sw::Program a = sw::Generate(42), b = sw::Generate(42);
    ASSERT_EQ(a.steps.size(), b.steps.size());
    for (size_t i = 0; i < a.steps.size(); i++)
        EXPECT_EQ(sw::StepText(a.steps[i]), sw::StepText(b.steps[i]));
    EXPECT_EQ(a.processors, sw::ProcessorsOf(42));
    for (uint64_t seed = 1; seed < 200; seed++)
        for (const sw::Step& s : sw::Generate(seed, {sw::Kind::Fldr, sw::Kind::Surprise}).steps)
            EXPECT_TRUE(s.kind != sw::Kind::Fldr && s.kind != sw::Kind::Surprise) << seed;
}

// Each seed in a runner of its own, on the processors the seed chooses. 3180: its hostile modem and traffic
// trace more than the recorder holds between READY and an idle, which must still find the modem READY.
// 2188: its second GNSS read in a row begins inside the sentence the first one cut.
TEST(Swarm, FixedSeedsHoldEveryInvariant) {
    for (uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 2188, 3180}) {
        std::string command = TARVEX_SIM;
        command.append(" --swarm ").append(std::to_string(seed));
        command.append(" >/dev/null 2>&1");
        const int rc = RunChild(command);
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "replay: " << command;
    }
}

// Programs that broke an invariant once, each under the controlled schedule that met its fault. 7749: a
// crash's stop of the data path engine while the OS's transmit was in flight, which left runs queued in the
// stopped engine and every later packet of the ring held behind them. 7906: a DL sequence gap whose DPC
// walked again each time the work item it handed the gap to came while it walked, for 16 s, and the MBIM
// answers waited behind it on that processor.
TEST(Swarm, ReplaysOfMendedFailuresHoldEveryInvariant) {
    struct Replay {
        const char* schedule;
        uint64_t seed;
        const char* steps;
    };
    const Replay replays[] = {
        {"pct:199:3", 7749, "connect:0,traffic:20,crash,crash"},
        {"pct:8:3", 7906, "connect:0,dl-seq-gap"},
    };
    for (const Replay& r : replays) {
        std::string command = std::string("TARVEX_SCHEDULE=") + r.schedule + " " + TARVEX_SIM;
        command.append(" --swarm ").append(std::to_string(r.seed)).append(" --steps ").append(r.steps);
        command.append(" >/dev/null 2>&1");
        const int rc = RunChild(command);
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "replay: " << command;
    }
}

} // namespace
