// Systematic low-resource simulation: for device start, the boot, and (counted from a started device) system
// sleep and resume and a platform-level reset with its new device, the first allocation (pool, framework
// object, common buffer, contiguous memory, system thread; timers and work items are framework objects) at
// the nth allocation site fails, for every n in turn until a run reaches fewer sites than n; as Driver
// Verifier does, each site fails the first time it is seen (the thousands of receive buffers filled in one
// loop are one site). Every run ends in a clean failure or a real success: the device removed and the driver
// unloaded leave nothing behind (the unload report stays silent), and a run that reports success but stops
// working afterwards traces an error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "outside.h"
#include "../../unit/kernel/kernel_test_support.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "kernel/kernel_model.h"
#include "pci_bus.h"
#include "modem/boot_rom.h"
#include "pnp/rig.h"
#include "boot_fixture.h"
#include "sweep_sample.h"
#include "wpp/recorder.h"

using model::pnp::Rig;
namespace drv = tarvex::test::driver;

namespace {

constexpr model::Ticks kSecond = model::kTicksPerSecond;

// How one run with the nth allocation failing ended.
struct Run {
    bool injected = false; // the nth allocation came, and failed
    bool started = false;
    bool worked = false;          // the scenario's own check held
    std::set<std::string> errors; // texts traced at error level or above
    bool pnpFailed = false;       // the PnP manager saw a device add or start fail
    std::string leftovers;
    std::string violations;
};

// The scenario: start the device, then check it does what a started device does.
using Scenario = bool (*)(Rig& rig);

bool coldBootStarted(Rig&) {
    return drv::WaitEvents(1, model::Now() + kSecond);
}

bool reachesHandshake(Rig&) {
    return tarvex::test::library::WaitModemState(CCCI_MD_STATE_WAIT_HS1, 5 * kSecond);
}

// A started device goes to system sleep and comes back (power cut, cold boot on resume).
bool sleepsAndResumes(Rig& rig) {
    if (!NT_SUCCESS(rig.Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::Sleep)) ||
        !NT_SUCCESS(rig.Node().PowerUp()))
        return false;
    return rig.Node().InD0() && model::wpp::Contains("cold resume");
}

// A started device is reset at platform level and comes back as a new device.
bool platformResetReadds(Rig& rig) {
    DEVICE_RESET_INTERFACE_STANDARD reset{};
    if (!NT_SUCCESS(WdfFdoQueryForInterface(rig.Node().Device(), &GUID_DEVICE_RESET_INTERFACE_STANDARD,
                                            reinterpret_cast<INTERFACE*>(&reset), sizeof reset, 1, nullptr)))
        return false;
    NTSTATUS st = reset.DeviceReset(reset.Context, PlatformLevelDeviceReset, 0, nullptr);
    reset.InterfaceDereference(reset.Context);
    return NT_SUCCESS(st) && rig.Node().WaitGeneration(2, model::Now() + 5 * kSecond) && rig.Node().InD0();
}

// Where the failures are counted from: the start, or the scenario once the device has started.
enum class From { Start, Scenario };

Run runWithFailure(unsigned n, bool boot, Scenario scenario, From from = From::Start) {
    Run r;
    ktest::ViolationRecorder v;
    model::wpp::Clear();
    drv::Clear();
    {
        model::modem::Options options;
        if (boot)
            options.bootStatus = model::modem::FirmwareStatus();
        Rig rig(options);
        if (from == From::Start)
            model::PoolFailNthSite(n);
        r.started = NT_SUCCESS(rig.Start());
        if (from == From::Scenario) {
            coldBootStarted(rig);
            model::PoolFailNthSite(n);
        }
        if (r.started)
            r.worked = scenario(rig);
        r.injected = !model::PoolFailNthPending();
        r.pnpFailed = rig.Node().FailedRebuilds() > 0;
        model::PoolClearFaults();
        for (const auto& e : model::wpp::Find("", 2))
            r.errors.insert(e.text);
        rig.Finish();
    }
    r.leftovers = model::pnp::Leftovers();
    r.violations = v.Text();
    return r;
}

// Sweeps n from 1 until the nth site is never reached; the run without any failure must work.
void sweep(bool boot, Scenario scenario, From from = From::Start) {
    Run clean = runWithFailure(0xFFFFFFFF, boot, scenario, from);
    ASSERT_TRUE(clean.started && clean.worked) << "the scenario fails without any injected failure";
    unsigned runs = 0, failedStarts = 0;
    const char* first = std::getenv("TARVEX_SWEEP_FROM"); // to rerun a sweep from the run that failed
    // "k/N": this process takes every Nth site from the kth on, so that N processes share a long sweep.
    unsigned shard = 0, shards = 1;
    if (const char* s = std::getenv("TARVEX_SWEEP_SHARD");
        s != nullptr && std::sscanf(s, "%u/%u", &shard, &shards) != 2)
        shard = 0, shards = 1;
    if (shards == 0 || shard >= shards)
        shard = 0, shards = 1;
    const unsigned step = shards * tarvex::test::SweepSample();
    for (unsigned n = (first != nullptr ? static_cast<unsigned>(std::atoi(first)) : 1) + shard;; n += step) {
        SCOPED_TRACE("allocation site " + std::to_string(n));
        Run r = runWithFailure(n, boot, scenario, from);
        EXPECT_EQ(r.leftovers, "");
        EXPECT_EQ(r.violations, "");
        // A run that reported success but stopped working after its failed allocation must have said so: an
        // error the clean run does not trace, or a device add or start the PnP manager saw fail.
        if (r.started && r.injected && !r.worked) {
            bool reported = r.pnpFailed;
            for (const auto& e : r.errors)
                reported = reported || clean.errors.count(e) == 0;
            EXPECT_TRUE(reported) << "the scenario stopped after a failed allocation without an error trace";
        }
        failedStarts += r.started ? 0 : 1;
        runs++;
        if (!r.injected || ::testing::Test::HasFailure())
            break;
    }
    if (from == From::Start) {
        EXPECT_GT(failedStarts, 0u);
    }
    std::printf("%u runs, %u failed starts\n", runs, failedStarts);
}

TEST(LowResources, DeviceStart) {
    sweep(false, coldBootStarted);
}

TEST(LowResources, BootToTheHandshake) {
    sweep(true, reachesHandshake);
}

TEST(LowResources, SystemSleepAndResume) {
    sweep(false, sleepsAndResumes, From::Scenario);
}

TEST(LowResources, PlatformResetAndReadd) {
    sweep(false, platformResetReadds, From::Scenario);
}

} // namespace
