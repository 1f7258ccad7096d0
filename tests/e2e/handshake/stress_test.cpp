// The modem's life over and over on one machine: runtime-idle suspend and warm resume, and crashes after
// READY that run the exception flow to the modem's reset, the platform-level reset it asks for and a new
// device that boots to READY again. Every cycle ends in READY; the last one leaves the device holding what
// the first READY held (pool, framework objects, threads), and removal leaves nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccci_core.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "boot_fixture.h"
#include "kernel/kernel_model.h"
#include "kernel/vclock.h"
#include "mbb_device.h"
#include "modem/handshake.h"
#include "outside_tools.h"
#include "wdf/wdf_model.h"
#include "wpp/recorder.h"

using model::modem::FirmwareStatus;
using model::modem::HandshakeFirmware;
using model::modem::HandshakeOptions;
using tarvex::test::Eventually;
using tarvex::test::Indications;
using tarvex::test::kMs;
using tarvex::test::kSecond;

namespace {

constexpr unsigned kMd = 1;
constexpr uint32_t kEnable = 0x8000;
constexpr uint32_t kExcp = 0x45584350, kErec = 0x45524543;

constexpr int kIdleCycles = 200, kCrashCycles = 50;

HandshakeOptions Ports() {
    HandshakeOptions o;
    o.md.featureBytes[0] = 0x02;
    o.md.ports = {0x200A | kEnable}; // ttyC0 on; the modem-log port stays closed
    o.sap.featureBytes[1] = 0x02;
    o.sap.ports = {0x100A | kEnable};
    return o;
}

// The threads other than the machine's own (its processors' DPC and interrupt threads, the timer service and
// the work-item workers, a pool that grows to demand and stays), each without its number.
std::map<std::string, int> Threads() {
    std::map<std::string, int> out;
    for (std::string name : model::RegisteredThreadNames()) {
        if (name.starts_with("system-worker-") || name.starts_with("dpc-") ||
            name.starts_with("interrupt-") || name == "timer-service")
            continue;
        while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '-'))
            name.pop_back();
        out[name]++;
    }
    return out;
}

// What a device holds once READY and settled: pool by tag, framework objects by kind, and threads. The buffer
// manager's pools refill anywhere between a third of their capacity and all of it, so their counts are left
// to the unload's ledger.
struct Holdings {
    static bool Refilled(uint32_t tag) {
        return tag == CCCI_BM_SMALL_TAG || tag == CCCI_BM_MID_TAG || tag == CCCI_BM_LARGE_TAG;
    }
    std::map<std::string, size_t> pool; // "tag kind" -> allocations
    std::string objects;
    std::map<std::string, int> threads; // name without its number -> how many
    static Holdings Now() {
        Holdings h;
        for (const auto& u : model::PoolOutstanding())
            if (!Refilled(u.tag))
                h.pool[model::PoolTagText(u.tag) + " " + model::MemoryKindName(u.kind)] += u.count;
        h.objects = model::wdf::ObjectReport();
        h.threads = Threads();
        return h;
    }
    bool operator==(const Holdings&) const = default;
    // The differences from another, one line each.
    std::string Versus(const Holdings& was) const {
        std::string out;
        auto diff = [&out](const auto& now, const auto& before, const char* what) {
            std::map<std::string, std::pair<long, long>> all;
            for (const auto& [k, v] : now)
                all[k].first = static_cast<long>(v);
            for (const auto& [k, v] : before)
                all[k].second = static_cast<long>(v);
            for (const auto& [k, v] : all)
                if (v.first != v.second)
                    out += std::string(what) + " " + k + ": " + std::to_string(v.first) + " (was " +
                           std::to_string(v.second) + ")\n";
        };
        diff(pool, was.pool, "pool");
        diff(threads, was.threads, "thread");
        if (objects != was.objects)
            out += "objects now\n" + objects + "was\n" + was.objects;
        return out;
    }
};

class LifeStress : public tarvex::test::BootFixture {
protected:
    void TearDown() override {
        fw_.reset();
        BootFixture::TearDown();
    }
    // READY as the library and the MBB device see it.
    bool Ready() {
        namespace lib = tarvex::test::library;
        return lib::ModemState() == CCCI_MD_STATE_READY && lib::IpcState() == IPC_MODEM_STATE_READY &&
               tarvex::test::driver::DeviceReady();
    }
    // Buffers in flight come and go: the holdings settle where they were.
    ::testing::AssertionResult Settles(const Holdings& expected) {
        if (Eventually([&] { return Holdings::Now() == expected; }, 5 * kSecond))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << Holdings::Now().Versus(expected);
    }
    void IdleCycle() {
        ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::None)));
        ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerUp()));
        ASSERT_TRUE(Ready());
    }
    // The modem crashes, the host runs the exception flow, the modem resets itself and the MBB device asks
    // for a platform-level reset: a new device, whose modem asks for the handshake again.
    void CrashCycle(int generation) {
        model::wpp::Clear();
        auto& modem = rig_->Modem();
        const uint64_t rung = modem.DoorbellCount(2);
        const size_t answered = fw_->Messages(kMd, 4).size();
        fw_->RaiseException();
        ASSERT_TRUE(Eventually([] { return Indications("CRASH") == 1; }, kSecond));
        ASSERT_TRUE(Eventually([&] { return modem.DoorbellCount(2) == rung + 1; }, 5 * kSecond));
        ASSERT_TRUE(Eventually([] { return model::wpp::Contains("cldma: hif 1 started"); }, 5 * kSecond));
        fw_->SendControl(4, kExcp);
        ASSERT_TRUE(fw_->WaitMessages(kMd, 4, answered + 1, model::Now() + kSecond));
        fw_->SendControl(6, kErec, std::vector<uint8_t>(64, 0xEE));
        ASSERT_TRUE(Eventually([] { return model::wpp::Contains("exception stage 1"); }, 10 * kSecond));
        fw_->SendControl(8, 0);
        ASSERT_TRUE(Eventually([] { return model::wpp::Contains("exception stage 2"); }, 5 * kSecond));
        ASSERT_TRUE(Eventually([] { return model::wpp::Contains("exception wait ended"); }, kSecond));
        fw_->ResetUnit(1);
        ASSERT_TRUE(Eventually([] { return Indications("RESET") == 1; }, kSecond));
        ASSERT_TRUE(rig_->Node().WaitGeneration(generation + 1, model::Now() + 100 * kSecond))
            << "generation " << rig_->Node().Generation() << ", failed rebuilds "
            << rig_->Node().FailedRebuilds();
        ASSERT_TRUE(tarvex::test::library::WaitModemState(CCCI_MD_STATE_WAIT_HS1, 10 * kSecond));
        fw_->Request();
        ASSERT_TRUE(Eventually([&] { return Ready(); }, 10 * kSecond));
    }

    std::unique_ptr<HandshakeFirmware> fw_;
};

TEST_F(LifeStress, IdleCyclesAndCrashRecoveriesEachEndReadyAndLeaveNothingBehind) {
    const auto threadsBefore = Threads();
    Boot(FirmwareStatus());
    fw_ = std::make_unique<HandshakeFirmware>(rig_->Modem(), Ports());
    ASSERT_TRUE(Eventually([&] { return Ready(); }, 10 * kSecond));
    model::SleepFor(500 * kMs);
    const Holdings first = Holdings::Now();

    // Idle cycles on the first device and on each one the crashes bring, spread over the crash cycles.
    const int idlePerRound = kIdleCycles / (kCrashCycles + 1);
    int idle = 0;
    for (int round = 0; round <= kCrashCycles; round++) {
        const int n = round == kCrashCycles ? kIdleCycles - idle : idlePerRound;
        const size_t suspends = model::wpp::CountMatching("dpmaif_suspend: suspend");
        const size_t resumes = model::wpp::CountMatching("dpmaif_resume: resume");
        for (int i = 0; i < n; i++, idle++) {
            SCOPED_TRACE("idle cycle " + std::to_string(idle));
            ASSERT_NO_FATAL_FAILURE(IdleCycle());
        }
        // The data path took part in each.
        EXPECT_EQ(model::wpp::CountMatching("dpmaif_suspend: suspend") - suspends, size_t(n)) << round;
        EXPECT_EQ(model::wpp::CountMatching("dpmaif_resume: resume") - resumes, size_t(n)) << round;
        if (round == kCrashCycles)
            break;
        SCOPED_TRACE("crash cycle " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(CrashCycle(round + 1));
        ASSERT_TRUE(Settles(first));
    }
    EXPECT_EQ(idle, kIdleCycles);
    EXPECT_EQ(rig_->Node().Generation(), kCrashCycles + 1);
    EXPECT_EQ(rig_->Node().FailedRebuilds(), 0);
    EXPECT_FALSE(model::wpp::Contains("acknowledgement timed out"));
    EXPECT_TRUE(Settles(first));
    EXPECT_TRUE(tarvex::test::SendHoldsTheModemAwake(*rig_)) << "the resource lock on after the last resume";

    fw_.reset();
    Remove();
    EXPECT_EQ(model::pnp::Leftovers(), "");
    EXPECT_EQ(Threads(), threadsBefore);
}

} // namespace
