// Test entry: the test's own thread is a model thread, so the virtual clock knows when it blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kernel/vclock.h"
#include "wpp/recorder.h"

namespace {

// A failed test prints the recorder's last messages, so that a failure seen once (a flake under load) can be
// read afterwards. With TARVEX_FAILURE_TRACE naming a file, every message of the test is kept as it is
// recorded (none pushed out of the rings) and a failure appends them all to that file.
class TraceOnFailure : public testing::EmptyTestEventListener {
public:
    TraceOnFailure() : path_(std::getenv("TARVEX_FAILURE_TRACE")) {}

private:
    void OnTestStart(const testing::TestInfo&) override {
        if (path_ == nullptr)
            return;
        {
            std::lock_guard<std::mutex> g(mu_);
            all_.clear();
        }
        model::wpp::SetTap([this](const model::wpp::TraceRecord& r) {
            std::lock_guard<std::mutex> g(mu_);
            all_.push_back(r);
        });
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        if (path_ != nullptr)
            model::wpp::SetTap({});
        if (!info.result()->Failed())
            return;
        if (model::Controlled())
            std::fprintf(stderr, "--- %s.%s failed under the controlled schedule: replay with %s\n",
                         info.test_suite_name(), info.name(), model::ScheduleReplay().c_str());
        std::vector<model::wpp::TraceRecord> records;
        if (path_ != nullptr) {
            std::lock_guard<std::mutex> g(mu_);
            records.swap(all_);
        } else {
            records = model::wpp::Records();
        }
        FILE* file = path_ != nullptr ? std::fopen(path_, "a") : nullptr;
        FILE* out = file != nullptr ? file : stderr;
        const size_t keep = file != nullptr ? records.size() : std::min<size_t>(records.size(), 200);
        std::fprintf(out, "--- %s.%s failed: the last %zu trace messages (sequence, time, level, thread)\n",
                     info.test_suite_name(), info.name(), keep);
        for (size_t i = records.size() - keep; i < records.size(); i++) {
            const auto& r = records[i];
            std::fprintf(out, "%llu %lld %u [%s] %s\n", static_cast<unsigned long long>(r.seq),
                         static_cast<long long>(r.time), static_cast<unsigned>(r.level), r.thread.c_str(),
                         r.text.c_str());
        }
        if (file != nullptr)
            std::fclose(file);
    }

    const char* path_;
    std::mutex mu_;
    std::vector<model::wpp::TraceRecord> all_;
};

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new TraceOnFailure);
    model::ThreadScope self("test-main");
    return RUN_ALL_TESTS();
}
