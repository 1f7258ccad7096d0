// Replays one test of this binary under controlled schedules: each seed in a process of its own, on two
// processors, and each run must pass. Skipped where the schedules do not apply.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace tarvex::test {

inline void PassesUnderSchedules(const std::string& test, std::initializer_list<int> seeds) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer watches the free-running threads; the schedules are the other builds'";
#endif
    if (std::getenv("TARVEX_SCHEDULE") != nullptr)
        GTEST_SKIP() << "already under a controlled schedule";
    const char* processors = std::getenv("MODEL_PROCESSORS");
    if (processors != nullptr && std::string(processors) != "2")
        GTEST_SKIP() << "the schedules are for two processors";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (int seed : seeds) {
        std::string command =
            "env MODEL_PROCESSORS=2 TARVEX_SCHEDULE=random:" + std::to_string(seed) + " " + self;
        command += " --gtest_filter=" + test + " >/dev/null 2>&1";
        const int rc = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "replay: " << command;
    }
}

} // namespace tarvex::test
