// Shared fixture bits for the kernel model's tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kernel/vclock.h"
#include "ntddk.h"

namespace ktest {

// Windows' system clock ticks every 15.625 ms; timers and timed waits expire on the first tick at or after
// their due time.
constexpr model::Ticks kClockTick = 156'250;
constexpr model::Ticks OnTick(model::Ticks t) {
    return (t + kClockTick - 1) / kClockTick * kClockTick;
}

// Records violations for the test's duration instead of aborting the run.
class ViolationRecorder {
public:
    ViolationRecorder() {
        old_ = model::SetViolationHandler([this](const std::string& rule, const std::string& detail) {
            std::lock_guard<std::mutex> g(mu_);
            got_.emplace_back(rule, detail);
        });
    }
    ~ViolationRecorder() { model::SetViolationHandler(std::move(old_)); }
    ViolationRecorder(const ViolationRecorder&) = delete;
    ViolationRecorder& operator=(const ViolationRecorder&) = delete;

    // Number of recorded violations whose rule contains `part`.
    int Count(const std::string& part) {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        for (auto& [rule, detail] : got_)
            if (rule.find(part) != std::string::npos)
                n++;
        return n;
    }
    size_t Total() {
        std::lock_guard<std::mutex> g(mu_);
        return got_.size();
    }
    std::string Text() {
        std::lock_guard<std::mutex> g(mu_);
        std::string s;
        for (auto& [rule, detail] : got_)
            s += rule + ": " + detail + "\n";
        return s;
    }

private:
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> got_;
    model::ViolationHandler old_;
};

inline LARGE_INTEGER Relative(int64_t ticks) {
    LARGE_INTEGER t;
    t.QuadPart = -ticks;
    return t;
}

} // namespace ktest
