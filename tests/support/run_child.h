// Runs a shell command in a process of its own and returns std::system's status. The wait passes through the
// platform now and then: under a controlled schedule the calling test thread holds the baton meanwhile, and a
// child run can take minutes, which the schedule's watchdog would take for a thread that stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "kernel/vclock.h"

namespace tarvex::test {

inline int RunChild(const std::string& command) {
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread child([&] {
        rc = std::system(command.c_str());
        done.store(true);
    });
    while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        model::SleepFor(model::kTicksPerMs);
    }
    child.join();
    return rc;
}

} // namespace tarvex::test
