// A modelled machine booting through the state machine: the modem with its boot script (the SAP CLDMA
// engine's raw queue 0, the boot ROM's download port, feeds the boot ROM), the rig started from prepare
// hardware; every test ends with the device removed, no FSM, no engine object and nothing outstanding.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_hif.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "ipc_context.h"
#include "modem/boot_rom.h"
#include "pnp/rig.h"
#include "registry/registry_model.h"
#include "wpp.h"
#include "wpp/recorder.h"

namespace tarvex::test {

constexpr model::Ticks kMs = model::kTicksPerMs;
constexpr model::Ticks kSecond = model::kTicksPerSecond;

// The library's records of the device a rig started, for unit tests of the modules that own them.
inline IPC_CONTEXT* IpcOf(model::pnp::Rig& rig) {
    return IpcGetContext(rig.Node().Device());
}
inline zel_pci_dev_context* PcieOf(model::pnp::Rig& rig) {
    return zel_pci_get_context(IpcOf(rig)->PciDev);
}

// Polls in virtual time until the condition holds.
template <typename Fn> bool Eventually(Fn fn, model::Ticks within) {
    const model::Ticks until = model::Now() + within;
    while (!fn()) {
        if (model::Now() >= until)
            return false;
        model::SleepFor(10 * kMs);
    }
    return true;
}

// How often a state text was indicated upward.
inline size_t Indications(const char* text) {
    return model::wpp::CountMatching(std::string("indicate \"") + text + "\"", TRACE_LEVEL_INFORMATION);
}

// The order in which the texts were indicated, among those given.
inline std::vector<std::string> Indicated(std::initializer_list<const char*> texts) {
    std::vector<std::string> out;
    for (const auto& r : model::wpp::Records())
        for (const char* t : texts)
            if (r.text.find(std::string("indicate \"") + t + "\"") != std::string::npos)
                out.push_back(t);
    return out;
}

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
        fsm_ = ccci_fsm_find(0);
        ASSERT_NE(fsm_, nullptr);
    }
    void Remove() {
        rom_.reset();
        if (rig_)
            rig_->Finish();
        rig_.reset();
    }
    void TearDown() override {
        Remove();
        IpcSetBromDLFlag(0);
        model::registry::Clear();
        EXPECT_EQ(ccci_fsm_find(0), nullptr);
        for (uint32_t hif = 0; hif < CCCI_HIF_ID_COUNT; hif++)
            EXPECT_EQ(ccci_hif_get_object(0, hif), nullptr) << hif;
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
    ccci_fsm_context* fsm_ = nullptr;
};

} // namespace tarvex::test
