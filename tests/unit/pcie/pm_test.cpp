// The PCI power-management protocol on a modem the handshake brought to READY (the sleep protocol on): the
// entity registry and a suspend that an entity refuses, system sleep with its cold resume, and the first D0
// entry (from D3Final). Each ends with the device removed and nothing outstanding.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "library_access.h"
#include "modem/handshake.h"
#include "wpp/recorder.h"

using model::modem::FirmwareStatus;
using model::modem::HandshakeFirmware;
using tarvex::test::Eventually;
using tarvex::test::kSecond;

namespace {

// An engine of the test's own in the entity list: it counts its calls and can refuse its suspend.
struct TestEntity {
    zel_pci_pm_entity entity{};
    int suspends = 0;
    int resumes = 0;
    int refuse = 0;
};

int EntitySuspend(zel_pci_dev_context*, void* data) {
    auto* e = static_cast<TestEntity*>(data);
    e->suspends++;
    return e->refuse;
}

int EntityResume(zel_pci_dev_context*, void* data) {
    static_cast<TestEntity*>(data)->resumes++;
    return 0;
}

void Init(TestEntity* e, ULONG id, int refuse) {
    InitializeListHead(&e->entity.link);
    e->entity.suspend = EntitySuspend;
    e->entity.resume = EntityResume;
    e->entity.id = id;
    e->entity.data = e;
    e->refuse = refuse;
}

class PmTest : public tarvex::test::BootFixture {
protected:
    void SetUp() override {
        Boot(FirmwareStatus());
        fw_ = std::make_unique<HandshakeFirmware>(rig_->Modem());
        ASSERT_TRUE(Eventually(Ready, 10 * kSecond));
        pcie_ = tarvex::test::PcieOf(*rig_);
        ASSERT_EQ(ReadAcquire(&pcie_->sleep_protocol), 1);
    }
    void TearDown() override {
        fw_.reset();
        BootFixture::TearDown();
    }
    static bool Ready() { return ccci_fsm_get_state(0) == CCCI_FSM_READY; }
    uint64_t Rung(unsigned channel) { return rig_->Modem().DoorbellCount(channel); }

    std::unique_ptr<HandshakeFirmware> fw_;
    zel_pci_dev_context* pcie_ = nullptr;
};

TEST_F(PmTest, EntityThatRefusesItsSuspendResumesThoseBeforeItAndTheDeviceIsPlatformReset) {
    TestEntity first, refusing, duplicate;
    Init(&first, 9, 0);
    Init(&refusing, 10, -16);
    Init(&duplicate, 9, 0);
    ASSERT_EQ(zel_pci_pm_entity_register(pcie_, &first.entity), 0);
    ASSERT_EQ(zel_pci_pm_entity_register(pcie_, &refusing.entity), 0);
    EXPECT_EQ(zel_pci_pm_entity_register(pcie_, &duplicate.entity), -114);
    model::wpp::Clear();
    // The reset the failure asks for waits until the library's state was looked at.
    rig_->Node().HoldWork(true);
    rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::None);
    EXPECT_TRUE(model::wpp::Contains("suspend to D3 failed -16"));
    EXPECT_EQ(tarvex::test::IpcOf(*rig_)->PciDev->current_power_state, IPC_POWER_D0);
    // The entities listed before the refusal (both CLDMA engines, the data path, the first test entity) are
    // resumed; the refusing one is not, and the modem is never asked to sleep.
    EXPECT_EQ(first.suspends, 1);
    EXPECT_EQ(first.resumes, 1);
    EXPECT_EQ(refusing.suspends, 1);
    EXPECT_EQ(refusing.resumes, 0);
    EXPECT_EQ(duplicate.suspends, 0);
    EXPECT_TRUE(model::wpp::Contains("hif 1 resume"));
    EXPECT_TRUE(model::wpp::Contains("hif 0 resume"));
    EXPECT_EQ(model::wpp::CountMatching("dpmaif_suspend: suspend"), 1u);
    EXPECT_EQ(model::wpp::CountMatching("dpmaif_resume: resume"), 1u);
    EXPECT_EQ(Rung(MHCCIF_H2D_SUSPEND1), 0u);
    EXPECT_EQ(Rung(MHCCIF_H2D_SUSPEND2), 0u);
    EXPECT_EQ(ReadAcquire(&pcie_->res_lock_enable), 1);
    EXPECT_EQ(ReadAcquire(&pcie_->rgu_armed), 1);
    // The MBB device answers a failed suspend with a platform-level reset: a new device, a new library
    // context.
    EXPECT_EQ(rig_->Function().ResetCount(PlatformLevelDeviceReset), 1);
    rig_->Node().HoldWork(false);
    ASSERT_TRUE(rig_->Node().WaitGeneration(2, model::Now() + 100 * kSecond));
}

TEST_F(PmTest, EntityListWithoutARefusalSuspendsWholeAndComesBack) {
    TestEntity again;
    Init(&again, 9, 0);
    ASSERT_EQ(zel_pci_pm_entity_register(pcie_, &again.entity), 0);
    const uint64_t asked = Rung(MHCCIF_H2D_SUSPEND1);
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::None)));
    EXPECT_EQ(again.suspends, 1);
    EXPECT_EQ(Rung(MHCCIF_H2D_SUSPEND1), asked + 1);
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerUp()));
    EXPECT_EQ(again.resumes, 1);
    EXPECT_TRUE(Ready());
    EXPECT_EQ(zel_pci_pm_entity_unregister(pcie_, &again.entity), 0);
    EXPECT_EQ(zel_pci_pm_entity_unregister(pcie_, &again.entity), -114);
}

TEST_F(PmTest, SystemSleepReportsNotReadyAndTheResumeColdBootsTheModemToReadyAgain) {
    model::wpp::Clear();
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::Sleep)));
    // System sleep runs no sleep protocol: the modem is told nothing and the host reports it not ready.
    EXPECT_EQ(Rung(MHCCIF_H2D_SUSPEND1), 0u);
    EXPECT_EQ(tarvex::test::IpcOf(*rig_)->ColdBootFlag, 2);
    EXPECT_TRUE(model::wpp::Contains("state 1 (MDM_NOT_READY)"));
    model::wpp::Clear();
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerUp()));
    EXPECT_TRUE(model::wpp::Contains("cold resume"));
    EXPECT_EQ(ReadAcquire(&pcie_->sleep_protocol), 0);
    EXPECT_EQ(ReadAcquire(&pcie_->res_lock_enable), 1);
    // The modem lost its firmware state with the machine's sleep: it comes up and asks for the handshake
    // again, and the state machine takes it to READY as on a first boot.
    fw_->Request();
    ASSERT_TRUE(Eventually([] { return model::wpp::Contains("indicate \"MDM_READY\""); }, 70 * kSecond));
    EXPECT_TRUE(Ready());
    EXPECT_EQ(ReadAcquire(&pcie_->sleep_protocol), 1);
    // And the sleep protocol runs again on the next idle power-down.
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::None)));
    EXPECT_EQ(Rung(MHCCIF_H2D_SUSPEND1), 1u);
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerUp()));
    EXPECT_TRUE(Ready());
}

TEST_F(PmTest, AHolderWhoseWakeRequestIsNeverAnsweredGoesOnAfterItsWait) {
    model::SleepFor(20 * tarvex::test::kMs); // nothing holds the modem awake: it falls asleep
    ASSERT_FALSE(rig_->Modem().Awake());
    rig_->Modem().WithholdAck(MHCCIF_H2D_RESOURCE_LOCK, true);
    model::wpp::Clear();
    EXPECT_EQ(__zel_dev_pci_resource_lock(pcie_, 0), 1);
    EXPECT_EQ(__zel_dev_pci_resource_lock(pcie_, 2), 0); // a second holder rings nothing more
    EXPECT_EQ(Rung(MHCCIF_H2D_RESOURCE_LOCK), 1u);
    EXPECT_FALSE(model::wpp::Contains("no awake acknowledgement"));
    // The wait gives up (traced) and the holder goes on; the host's awake bit stays set while it holds.
    zel_dev_pci_resource_wait(pcie_, 0);
    EXPECT_TRUE(model::wpp::Contains("caller 0: no awake acknowledgement"));
    EXPECT_NE(zel_read32(pcie_->bar0, REG_HOST_AWAKE) & 0x80, 0u);
    EXPECT_EQ(zel_dev_pci_resource_release(pcie_, 2), 0);
    EXPECT_EQ(zel_dev_pci_resource_release(pcie_, 0), 0);
    EXPECT_EQ(ReadAcquire(&pcie_->res_lock_count), 0);
    // The delayed unlock lets the modem sleep again.
    model::SleepFor(200 * tarvex::test::kMs);
    EXPECT_EQ(zel_read32(pcie_->bar0, REG_HOST_AWAKE) & 0x80, 0u);
    rig_->Modem().WithholdAck(MHCCIF_H2D_RESOURCE_LOCK, false);
}

TEST_F(PmTest, FirstD0EntryComesFromD3FinalAndOnlyUngates) {
    // The boot the fixture ran entered D0 from D3Final: neither resume ran, no resume request was sent.
    EXPECT_FALSE(model::wpp::Contains("warm resume"));
    EXPECT_FALSE(model::wpp::Contains("cold resume"));
    EXPECT_EQ(Rung(MHCCIF_H2D_RESUME1), 0u);
}

} // namespace
