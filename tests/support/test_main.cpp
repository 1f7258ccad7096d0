// Test entry: the test's own thread is a model thread, so the virtual clock knows when it blocks.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kernel/vclock.h"
#include "wpp/recorder.h"

namespace {

// A failed test prints the trace messages around its first failed assertion (before its teardown), so that
// a failure seen once (a flake under load) can be read afterwards: up to kBefore messages before it and
// kAfter after, times in seconds. Verbose messages are left out unless TARVEX_FAILURE_TRACE_LEVEL (1-5,
// default 4) keeps them. With TARVEX_FAILURE_TRACE naming a file, every message of the test is kept as it is
// recorded (none pushed out of the rings) and a failure appends them all to that file, the failure marked.
class TraceOnFailure : public testing::EmptyTestEventListener {
public:
    TraceOnFailure() : path_(std::getenv("TARVEX_FAILURE_TRACE")), level_(LevelFromEnvironment()) {}

private:
    static constexpr size_t kBefore = 150, kAfter = 50;

    static uint8_t LevelFromEnvironment() {
        const char* e = std::getenv("TARVEX_FAILURE_TRACE_LEVEL");
        if (e == nullptr || e[0] < '1' || e[0] > '5' || e[1] != '\0')
            return 4;
        return static_cast<uint8_t>(e[0] - '0');
    }

    void OnTestStart(const testing::TestInfo&) override {
        startSeq_ = model::wpp::TotalRecorded();
        failSeq_ = 0;
        {
            std::lock_guard<std::mutex> g(mu_);
            all_.clear();
        }
        if (path_ == nullptr)
            return;
        model::wpp::SetTap([this](const model::wpp::TraceRecord& r) {
            std::lock_guard<std::mutex> g(mu_);
            all_.push_back(r);
        });
    }
    // Where the test went wrong: what was traced up to its first failed assertion.
    // A teardown may clear the recorder: what it held then is kept.
    void OnTestPartResult(const testing::TestPartResult& result) override {
        uint64_t none = 0;
        if (!result.failed() || !failSeq_.compare_exchange_strong(none, model::wpp::TotalRecorded()))
            return;
        if (path_ == nullptr) {
            std::lock_guard<std::mutex> g(mu_);
            all_ = model::wpp::Records();
        }
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        if (path_ != nullptr)
            model::wpp::SetTap({});
        if (!info.result()->Failed())
            return;
        if (model::Controlled())
            std::fprintf(stderr, "--- %s.%s failed under the controlled schedule: replay with %s\n",
                         info.test_suite_name(), info.name(), model::ScheduleReplay().c_str());
        const uint64_t failSeq = failSeq_ != 0 ? failSeq_.load() : model::wpp::TotalRecorded();
        std::vector<model::wpp::TraceRecord> records;
        {
            std::lock_guard<std::mutex> g(mu_);
            records.swap(all_);
        }
        if (path_ == nullptr) // what was kept at the failure, then what came after it
            for (auto& r : model::wpp::Records())
                if (r.seq > failSeq && (records.empty() || r.seq > records.back().seq))
                    records.push_back(std::move(r));
        FILE* file = path_ != nullptr ? std::fopen(path_, "a") : nullptr;
        std::vector<const model::wpp::TraceRecord*> shown;
        size_t failAt = 0; // in `shown`: the first message after the failure
        for (const auto& r : records) {
            if (r.seq <= startSeq_ || (file == nullptr && r.level > level_))
                continue;
            shown.push_back(&r);
            if (r.seq <= failSeq)
                failAt = shown.size();
        }
        size_t from = 0, to = shown.size();
        if (file == nullptr) {
            from = failAt > kBefore ? failAt - kBefore : 0;
            to = std::min(shown.size(), failAt + kAfter);
        }
        FILE* out = file != nullptr ? file : stderr;
        std::fprintf(out, "--- %s.%s failed: %zu trace messages %s (sequence, seconds, level, thread)%s\n",
                     info.test_suite_name(), info.name(), to - from,
                     file != nullptr ? "of the test" : "around its first failure",
                     file == nullptr && level_ < 5
                         ? ", verbose ones left out (TARVEX_FAILURE_TRACE_LEVEL=5 keeps them)"
                         : "");
        for (size_t i = from; i < to; i++) {
            if (i == failAt)
                std::fprintf(out, "--- the first failure was here; what follows came after it\n");
            const auto& r = *shown[i];
            std::fprintf(out, "%llu %.7f %u [%s] %s\n", static_cast<unsigned long long>(r.seq),
                         static_cast<double>(r.time) / model::kTicksPerSecond, static_cast<unsigned>(r.level),
                         r.thread.c_str(), r.text.c_str());
        }
        if (file != nullptr)
            std::fclose(file);
    }

    const char* path_;
    const uint8_t level_;
    uint64_t startSeq_ = 0;
    std::atomic<uint64_t> failSeq_{0}; // the messages recorded by the first failure; 0 while none failed
    std::mutex mu_;
    std::vector<model::wpp::TraceRecord> all_;
};

} // namespace

int main(int argc, char** argv) {
    // The models start dozens of threads for each device a test adds. The C heap gives threads arenas of
    // their own (up to eight a core) and keeps in each what was freed there, so a suite that adds device
    // after device held gigabytes it no longer used; two arenas keep what is in use.
    mallopt(M_ARENA_MAX, 2);
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new TraceOnFailure);
    model::ThreadScope self("test-main");
    return RUN_ALL_TESTS();
}
