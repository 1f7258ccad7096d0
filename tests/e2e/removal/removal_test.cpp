// Removal at every point: the device is removed, or surprise-removed with its link gone, at many points of
// its boot and of busy operation: while the firmware rings doorbells (the PM work item queued or running),
// while interrupt sources fire (the interrupt DPC queued or running), and while the boot stages report state
// changes. Every run must end with nothing left behind and no violation; use after free is found by the
// pool's freed-memory fill and, in the sanitizer builds, by ASan.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "../../unit/kernel/kernel_test_support.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "modem/boot_rom.h"
#include "pnp/rig.h"
#include "sweep_sample.h"
#include "wpp/recorder.h"

using model::pnp::Rig;

namespace {

constexpr model::Ticks kUs = 10;
constexpr model::Ticks kMs = model::kTicksPerMs;

// The modem's firmware keeps the host busy: doorbells to the host and interrupt sources of every vector.
class Busy {
public:
    explicit Busy(model::modem::Modem& modem) : modem_(modem) {
        thread_.Start("busy-firmware", [this] {
            for (unsigned i = 0; !stop_.load(); i++) {
                modem_.RaiseToHost(i % 3 == 0 ? MHCCIF_D2H_AWAKE : 0x20);
                modem_.LatchSources(ZEL_VECTOR_BIT(i % 8) | (i % 5 == 0 ? ZEL_GROUP8_BITS & 0x10000 : 0));
                model::SleepFor((37 + 53 * (i % 7)) * kUs);
            }
        });
    }
    ~Busy() {
        stop_.store(true);
        thread_.Join();
    }

private:
    model::modem::Modem& modem_;
    std::atomic<bool> stop_{false};
    model::Thread thread_;
};

enum class How { Remove, SurpriseRemove };

struct Outcome {
    std::string leftovers;
    std::string violations;
};

Outcome removeAt(model::Ticks at, How how, bool busy, const std::vector<model::modem::BootStep>& script) {
    Outcome o;
    ktest::ViolationRecorder v;
    model::wpp::Clear();
    {
        Rig rig;
        model::modem::BootRom rom(rig.Modem());
        rom.Run(script);
        std::unique_ptr<Busy> load;
        if (busy)
            load = std::make_unique<Busy>(rig.Modem());
        if (NT_SUCCESS(rig.Start())) {
            model::SleepFor(at);
            if (how == How::SurpriseRemove) {
                rig.Modem().SetLinkLost(true);
                rig.Node().SurpriseRemove();
            }
        }
        rig.Finish();
        load.reset();
    }
    o.leftovers = model::pnp::Leftovers();
    o.violations = v.Text();
    return o;
}

// Boot ROM, then the firmware: the state machine moves through its stages and reports each.
std::vector<model::modem::BootStep> bootScript() {
    using model::modem::BootStep;
    return {BootStep::Status(2 * kMs, model::modem::BootRomStatus(1, 1)), BootStep::AwaitStart(),
            BootStep::Status(5 * kMs, model::modem::FirmwareStatus())};
}

void sweep(bool busy, model::Ticks step, int points) {
    for (How how : {How::Remove, How::SurpriseRemove}) {
        const int sample = static_cast<int>(tarvex::test::SweepSample());
        for (int k = 0; k < points; k += sample) {
            const model::Ticks at = k * step;
            SCOPED_TRACE(std::string(how == How::Remove ? "remove" : "surprise removal") + " at " +
                         std::to_string(at / kUs) + " us");
            Outcome o = removeAt(at, how, busy, bootScript());
            EXPECT_EQ(o.leftovers, "");
            EXPECT_EQ(o.violations, "");
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

TEST(RemovalAtEveryPoint, DuringBoot) {
    sweep(false, 1700 * kUs, 80);
}

TEST(RemovalAtEveryPoint, WhileDoorbellsAndInterruptsArrive) {
    sweep(true, 1300 * kUs, 80);
}

} // namespace
