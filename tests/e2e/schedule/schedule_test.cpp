// A seed replays its run: the runner's whole-machine scenario under the controlled scheduler, three times
// with one seed and once with another, compared by the digest of each run's schedule.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct SimRun {
    int status = -1;
    std::string digest; // of the schedule, as the run printed it at its end
    std::string err;
};

SimRun Sim(const std::string& schedule) {
    const std::string err = testing::TempDir() + "tarvex_schedule_" + std::to_string(getpid()) + ".err";
    std::string cmd = TARVEX_SIM;
    cmd += " --schedule " + schedule + " >/dev/null 2>" + err;
    const int rc = std::system(cmd.c_str());
    SimRun r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::ifstream in(err);
    std::stringstream s;
    s << in.rdbuf();
    r.err = s.str();
    std::remove(err.c_str());
    const std::string mark = "*** schedule " + schedule + ": ";
    const size_t at = r.err.find(mark);
    const size_t d = at == std::string::npos ? at : r.err.find("digest ", at);
    if (d != std::string::npos)
        r.digest = r.err.substr(d + 7, 16);
    return r;
}

TEST(ControlledSchedule, OneSeedGivesOneDigestAndAnotherSeedAnother) {
    SimRun first = Sim("random:11");
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(first.digest.size(), 16u) << first.err;
    for (int i = 0; i < 2; i++) {
        SimRun again = Sim("random:11");
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.digest, first.digest) << "the same seed ran another schedule";
    }
    SimRun other = Sim("random:12");
    ASSERT_EQ(other.status, 0) << other.err;
    ASSERT_EQ(other.digest.size(), 16u) << other.err;
    EXPECT_NE(other.digest, first.digest) << "two seeds ran one schedule";
}

// PCT's priorities come from the seed too: the same seed twice gives one run.
TEST(ControlledSchedule, PctReplaysItsSeed) {
    SimRun a = Sim("pct:5:3"), b = Sim("pct:5:3");
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    ASSERT_EQ(a.digest.size(), 16u) << a.err;
    EXPECT_EQ(a.digest, b.digest);
}

// A spec the scheduler cannot read stops the run before it starts, saying what it takes.
TEST(ControlledSchedule, ABadSpecIsRefused) {
    SimRun r = Sim("random:x");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("expected free, random:SEED or pct:SEED:DEPTH"), std::string::npos) << r.err;
}

} // namespace
