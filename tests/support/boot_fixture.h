// A modelled machine booting through the state machine: the modem with its boot script (the SAP CLDMA
// engine's raw queue 0, the boot ROM's download port, feeds the boot ROM), the rig started from prepare
// hardware; every test ends with the device removed, the driver unloaded, nothing the library made still
// held and nothing outstanding.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modem/boot_rom.h"
#include "outside.h"
#include "pnp/rig.h"
#include "registry/registry_model.h"
#include "wpp.h"
#include "wpp/recorder.h"

namespace tarvex::test {

constexpr model::Ticks kMs = model::kTicksPerMs;
constexpr model::Ticks kSecond = model::kTicksPerSecond;

class BootFixture : public ::testing::Test {
protected:
    void Boot(uint32_t status, std::vector<model::modem::BootStep> script = {}) {
        model::wpp::Clear();
        model::modem::Options options;
        options.bootStatus = status;
        rig_ = std::make_unique<model::pnp::Rig>(options);
        rom_ = std::make_unique<model::modem::BootRom>(rig_->Modem());
        if (!script.empty())
            rom_->Run(std::move(script));
        ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
        ASSERT_EQ(library::Held().rfind("the state machine", 0), 0u) << "the library started its FSM";
    }
    void Remove() {
        rom_.reset();
        if (rig_)
            rig_->Finish();
        rig_.reset();
    }
    void TearDown() override {
        Remove();
        model::registry::Clear();
        EXPECT_EQ(library::Held(), "");
        EXPECT_EQ(model::pnp::Leftovers(), "");
    }

    model::modem::CldmaUnit& Cldma() { return rig_->Modem().Cldma(); }
    // Lets every other thread run to where it waits (the engines, DPCs, work items) before time moves on.
    static void Settle() { model::SleepFor(kMs); }
    // The register writes to one engine's window (A or B) at an offset, in order.
    std::vector<uint32_t> Writes(uint32_t hif, uint64_t deviceAddr) {
        std::vector<uint32_t> out;
        for (const auto& e : Cldma().Log())
            if (e.kind == model::modem::CldmaEvent::Kind::RegWrite && e.hif == hif && e.address == deviceAddr)
                out.push_back(e.value);
        return out;
    }

    std::unique_ptr<model::pnp::Rig> rig_;
    std::unique_ptr<model::modem::BootRom> rom_;
};

} // namespace tarvex::test
