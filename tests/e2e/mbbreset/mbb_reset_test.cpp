// The MBB device's function-level and platform-level resets through the bus driver's device-reset
// interface: the modem really resets, the device is torn down and added again with a new context, and a
// reset that cannot run leaves the device able to reset later.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "mbb_reset.h"
#include "modem/handshake.h"
#include "pnp/user_io.h"
#include "registry/registry_model.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_port.h"

using model::modem::HandshakeFirmware;
using model::modem::HandshakeOptions;
using model::pci::ResetBehaviour;
using tarvex::test::Eventually;
using tarvex::test::kMs;
using tarvex::test::kSecond;

namespace {

class MbbResetTest : public tarvex::test::BootFixture {
protected:
    // Boots the modem to READY through both cores' handshakes.
    void BootToReady(std::vector<uint32_t> mdPorts = {0x200A | 0x8000}) {
        Boot(model::modem::FirmwareStatus());
        HandshakeOptions o;
        o.md.featureBytes[0] = 0x02;
        o.md.ports = std::move(mdPorts);
        o.sap.featureBytes[1] = 0x02;
        fw_ = std::make_unique<HandshakeFirmware>(rig_->Modem(), o);
        ASSERT_TRUE(Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_READY; }, 10 * kSecond));
        ASSERT_TRUE(
            Eventually([&] { return ReadAcquire(&Ipc()->ModemState) == IPC_MODEM_STATE_READY; }, kSecond));
    }
    void TearDown() override {
        fw_.reset();
        BootFixture::TearDown();
    }
    MBB_DEVICE_CONTEXT* Mbb() { return MbbGetDeviceContext(rig_->Node().Device()); }
    IPC_CONTEXT* Ipc() { return tarvex::test::IpcOf(*rig_); }
    // A completion the test can look behind: the bus driver takes its time.
    void SlowCompletion(uint8_t irql = PASSIVE_LEVEL) {
        ResetBehaviour how;
        how.completionDelay = 2 * kSecond;
        how.completionIrql = irql;
        rig_->Function().SetResetBehaviour(how);
    }
    int Resets(DEVICE_RESET_TYPE type) { return rig_->Function().ResetCount(type); }
    bool Rebuilt() {
        const bool done = rig_->Node().WaitGeneration(2, model::Now() + 100 * kSecond);
        if (!done)
            ADD_FAILURE() << "generation " << rig_->Node().Generation() << " at " << model::Now();
        return done;
    }

    std::unique_ptr<HandshakeFirmware> fw_;
};

TEST_F(MbbResetTest, FunctionLevelResetOfAReadyModemWaitsForItsCompletionAndReenumerates) {
    BootToReady();
    const uint64_t modemResets = rig_->Modem().Resets();
    const uint64_t drm = rig_->Modem().DoorbellCount(14);
    EXPECT_EQ(Mbb_FunctionResetFallback(Mbb(), TRUE), STATUS_SUCCESS);
    // Back from the wait the reset has completed (the routine may still be returning): the function and the
    // modem went through it.
    EXPECT_TRUE(rig_->Function().WaitCompletedResets(1, model::Now() + kSecond)); // its routine has returned
    EXPECT_EQ(rig_->Modem().Resets(), modemResets + 1);
    ASSERT_EQ(rig_->Function().Resets().size(), 1u);
    EXPECT_TRUE(rig_->Function().Resets()[0].withCompletion);
    EXPECT_EQ(rig_->Modem().DoorbellCount(14), drm + 1) << "the DRM doorbell before the reset";
    ASSERT_TRUE(Rebuilt());
    EXPECT_EQ(rig_->Function().Reenumerations(), 1);
    EXPECT_EQ(ReadAcquire(&Mbb()->DeviceState), MBB_DEVICE_STATE_NOT_READY) << "a fresh context";
    EXPECT_FALSE(ReadBooleanAcquire(&Mbb()->FldrRunning));
    EXPECT_EQ(rig_->Node().FailedRebuilds(), 0);
}

TEST_F(MbbResetTest, WhileAResetRunsTheLibraryHoldsOffAndEveryOtherResetIsRefused) {
    BootToReady();
    SlowCompletion();
    ASSERT_EQ(Mbb_FunctionResetFallback(Mbb(), FALSE), STATUS_SUCCESS);
    EXPECT_EQ(ReadAcquire(&Ipc()->ModemState), IPC_MODEM_STATE_WARM_RESET);
    EXPECT_EQ(ReadAcquire(&Mbb()->DeviceState), MBB_DEVICE_STATE_FLDR);
    EXPECT_TRUE(IpcIsResetInProgress());
    EXPECT_EQ(FLDR(Mbb(), FALSE), MBB_STATUS_RESET_BUSY);
    EXPECT_EQ(PLDR(Mbb()), MBB_STATUS_RESET_BUSY);
    EXPECT_EQ(Mbb_PlatformResetFallback(Mbb()), MBB_STATUS_RESET_BUSY);
    EXPECT_EQ(rig_->Function().Resets().size(), 1u) << "no second reset reached the bus";
    ASSERT_TRUE(Rebuilt());
}

TEST_F(MbbResetTest, ResetsAskedForAtOnceFromTwoThreadsStartOneReset) {
    Boot(model::modem::FirmwareStatus());
    SlowCompletion();
    MBB_DEVICE_CONTEXT* mbb = Mbb();
    NTSTATUS results[2] = {};
    model::Thread a, b;
    a.Start(
        "fldr", [&] { results[0] = FLDR(mbb, FALSE); }, 0);
    b.Start(
        "pldr", [&] { results[1] = PLDR(mbb); }, 1);
    a.Join();
    b.Join();
    EXPECT_EQ(rig_->Function().Resets().size(), 1u);
    EXPECT_EQ((results[0] == MBB_STATUS_RESET_BUSY) + (results[1] == MBB_STATUS_RESET_BUSY), 1)
        << std::hex << results[0] << " " << results[1];
    ASSERT_TRUE(Rebuilt());
}

// A function-level reset the bus driver refuses leaves the device as it was, so that a later reset (here a
// platform-level one) still recovers it, and removal does not wait for a completion that never comes.
struct Refusal {
    const char* name;
    ULONG supported;
    NTSTATUS busStatus;
    NTSTATUS expected;
};

class MbbResetRefusalTest : public MbbResetTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(MbbResetRefusalTest, LeavesTheDeviceAbleToResetAgain) {
    const Refusal& r = GetParam();
    BootToReady();
    ResetBehaviour refuse;
    refuse.supportedTypes = r.supported;
    refuse.status = r.busStatus;
    rig_->Function().SetResetBehaviour(refuse);
    const LONG state = ReadAcquire(&Mbb()->DeviceState);
    EXPECT_EQ(FLDR(Mbb(), TRUE), r.expected);
    EXPECT_EQ(ReadAcquire(&Mbb()->DeviceState), state);
    EXPECT_FALSE(IpcIsResetInProgress());
    rig_->Function().SetResetBehaviour({});
    EXPECT_EQ(Mbb_PlatformResetFallback(Mbb()), STATUS_SUCCESS);
    EXPECT_EQ(Resets(PlatformLevelDeviceReset), 1);
    ASSERT_TRUE(Rebuilt());
}

INSTANTIATE_TEST_SUITE_P(Bus, MbbResetRefusalTest,
                         ::testing::Values(Refusal{"fails", 3, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
                                           Refusal{"no_function_level", 1u << PlatformLevelDeviceReset,
                                                   STATUS_SUCCESS, STATUS_NOT_SUPPORTED}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MbbResetTest, WithoutTheResetInterfaceResetsFailAndNothingIsCalled) {
    rig_ = std::make_unique<model::pnp::Rig>();
    rig_->Function().FailQuery(model::pci::Interface::DeviceReset, STATUS_NOT_SUPPORTED);
    ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
    EXPECT_EQ(FLDR(Mbb(), TRUE), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(PLDR(Mbb()), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(IpcIsResetInProgress());
    EXPECT_TRUE(rig_->Function().Resets().empty());
}

// A reset that goes through re-enumerates the device and frees its context: only a caller that holds the
// device (its own cleanup, a request in flight) may wait on the context's event, so the test does not.
TEST_F(MbbResetTest, ACompletionAbovePassiveFailsTheDeviceForRestartInsteadOfReenumerating) {
    Boot(model::modem::FirmwareStatus());
    SlowCompletion(DISPATCH_LEVEL);
    EXPECT_EQ(FLDR(Mbb(), FALSE), STATUS_SUCCESS);
    ASSERT_TRUE(Rebuilt());
    EXPECT_EQ(rig_->Function().Reenumerations(), 0);
    EXPECT_EQ(rig_->Node().FailedDevices(), 1);
    EXPECT_EQ(rig_->Node().FailedRebuilds(), 0);
}

// The DRM doorbell goes to a function that answers with the modem's vendor, and only then.
TEST_F(MbbResetTest, TheDrmDoorbellNeedsTheModemsVendorReadInFull) {
    Boot(model::modem::FirmwareStatus());
    // Only the vendor read is cut short: other threads read configuration space too.
    rig_->Function().ShortAccess(model::pci::Space::Device, model::pci::Access::Read, 0, 1, 1);
    const uint64_t drm = rig_->Modem().DoorbellCount(14);
    EXPECT_EQ(FLDR(Mbb(), FALSE), STATUS_SUCCESS);
    EXPECT_EQ(rig_->Modem().DoorbellCount(14), drm);
    EXPECT_EQ(model::wpp::CountMatching("vendor read 1 bytes"), 1u);
    ASSERT_TRUE(Rebuilt());
}

// A device added but never started resets the function when it goes, without looking at the function first.
TEST_F(MbbResetTest, FunctionLevelResetOfANeverPreparedDeviceSkipsTheVendorCheckAndTheDoorbell) {
    rig_ = std::make_unique<model::pnp::Rig>();
    ASSERT_TRUE(NT_SUCCESS(rig_->Add()));
    model::wpp::Clear();
    rig_->Node().Remove();
    EXPECT_EQ(rig_->Function().ResetCount(FunctionLevelDeviceReset), 1);
    EXPECT_EQ(rig_->Modem().DoorbellCount(14), 0u);
    EXPECT_FALSE(model::wpp::Contains("vendor read"));
    rig_->Finish();
}

TEST_F(MbbResetTest, PlatformLevelResetRemovesTheDeviceAndAddsANewOne) {
    BootToReady();
    EXPECT_EQ(Mbb_PlatformResetFallback(Mbb()), STATUS_SUCCESS);
    EXPECT_EQ(Resets(PlatformLevelDeviceReset), 1);
    ASSERT_TRUE(Rebuilt());
    EXPECT_EQ(ReadAcquire(&Mbb()->DeviceState), MBB_DEVICE_STATE_NOT_READY);
}

// ---- private IOCTLs ----

class MbbIoctlTest : public MbbResetTest {
protected:
    NTSTATUS Ioctl(ULONG code, BOOLEAN privileged = TRUE, size_t out = 4, size_t in = 4) {
        const UCHAR input[4] = {1, 2, 3, 4};
        return MbbDeviceIoctl(Mbb(), code, out, in, input, privileged);
    }
    // The values the driver wrote into its device's driver key, in order ("name=value"), from the registry's
    // write log entry `from` on.
    std::vector<std::string> Writes(size_t from = 0) {
        const std::string key = model::registry::Narrow(rig_->Node().DriverKey()) + "\\";
        const std::vector<std::string> all = model::registry::Writes();
        std::vector<std::string> out;
        for (size_t i = from; i < all.size(); i++)
            if (all[i].compare(0, key.size(), key) == 0)
                out.push_back(all[i].substr(key.size()));
        return out;
    }
};

constexpr ULONG kPrivate[] = {MBB_IOCTL_FLDR,           MBB_IOCTL_PLDR,          MBB_IOCTL_LOG_DUMP_DONE,
                              MBB_IOCTL_PLDR_2,         MBB_IOCTL_FULL_DUMP_OFF, MBB_IOCTL_FULL_DUMP_ON,
                              MBB_IOCTL_MINI_DUMP_ONLY, MBB_IOCTL_DUMPS_OFF};

TEST_F(MbbIoctlTest, EmptyBuffersAndCallersWithoutRightsAreRefusedBeforeAnythingHappens) {
    BootToReady();
    model::wpp::Clear();
    for (ULONG code : kPrivate) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Ioctl(code, TRUE, 0, 4), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Ioctl(code, TRUE, 4, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Ioctl(code, FALSE), STATUS_ACCESS_DENIED);
    }
    EXPECT_TRUE(rig_->Function().Resets().empty());
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(ReadAcquire(&Ipc()->ModemState), IPC_MODEM_STATE_READY);
    EXPECT_FALSE(IpcIsResetInProgress());
    // Codes that do nothing need no rights.
    for (ULONG code : {MBB_IOCTL_NOP, MBB_IOCTL_NOP_2425, MBB_IOCTL_NOP_2442, MBB_IOCTL_NOP_2444})
        EXPECT_EQ(Ioctl(code, FALSE), STATUS_SUCCESS) << code;
}

TEST_F(MbbIoctlTest, DumpSwitchCodesWriteTheirSwitchesInOrder) {
    struct Case {
        ULONG code;
        std::vector<std::string> writes;
    };
    const Case cases[] = {
        {MBB_IOCTL_FULL_DUMP_OFF, {"WWANCDConfig=0"}},
        {MBB_IOCTL_FULL_DUMP_ON, {"WWANMiniConfig=1", "WWANCDConfig=1"}},
        {MBB_IOCTL_MINI_DUMP_ONLY, {"WWANMiniConfig=1", "WWANCDConfig=0"}},
        {MBB_IOCTL_DUMPS_OFF, {"WWANMiniConfig=0", "WWANCDConfig=0"}},
    };
    Boot(model::modem::FirmwareStatus());
    // The driver only changes switches the installation wrote: it creates none.
    EXPECT_FALSE(NT_SUCCESS(Ioctl(MBB_IOCTL_DUMPS_OFF)));
    EXPECT_TRUE(Writes().empty());
    model::registry::SetDword(rig_->Node().DriverKey(), u"WWANMiniConfig", 0);
    model::registry::SetDword(rig_->Node().DriverKey(), u"WWANCDConfig", 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const size_t before = model::registry::Writes().size();
        EXPECT_EQ(Ioctl(c.code), STATUS_SUCCESS);
        EXPECT_EQ(Writes(before), c.writes);
    }
}

TEST_F(MbbIoctlTest, ResetCodesResetAndRefuseASecondResetWhileOneRuns) {
    BootToReady();
    SlowCompletion();
    model::Thread fldr;
    NTSTATUS first = STATUS_PENDING;
    fldr.Start("ioctl-fldr", [&] { first = Ioctl(MBB_IOCTL_FLDR); });
    ASSERT_TRUE(Eventually([&] { return !rig_->Function().Resets().empty(); }, kSecond));
    EXPECT_EQ(ReadAcquire(&Ipc()->ModemState), IPC_MODEM_STATE_WARM_RESET);
    EXPECT_EQ(Ioctl(MBB_IOCTL_PLDR), MBB_STATUS_RESET_BUSY);
    EXPECT_EQ(Ioctl(MBB_IOCTL_PLDR_2), MBB_STATUS_RESET_BUSY);
    EXPECT_EQ(Ioctl(MBB_IOCTL_FLDR), MBB_STATUS_RESET_BUSY);
    fldr.Join();
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_TRUE(rig_->Function().WaitCompletedResets(1, model::Now() + kSecond)); // its routine has returned
    EXPECT_EQ(rig_->Function().Resets().size(), 1u);
    ASSERT_TRUE(Rebuilt());
}

TEST_F(MbbIoctlTest, OtherCodesAreInvalidRequestsAndTheNdisQueryDumpsItsInput) {
    Boot(model::modem::FirmwareStatus());
    EXPECT_EQ(Ioctl(MBB_IOCTL_NDIS_QUERY_GLOBAL_STATS, FALSE), STATUS_INVALID_DEVICE_REQUEST);
    // The label, then the input as a dump line: offset 0 is led by its arrow.
    EXPECT_TRUE(model::wpp::Contains("Ndis Qry Stats"));
    EXPECT_TRUE(model::wpp::Contains("0   ->>   01 02 03 04"));
    EXPECT_EQ(Ioctl(0x221810), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(model::wpp::Contains("unknown code 0x00221810"));
    EXPECT_TRUE(rig_->Function().Resets().empty());
}

// A log tool reading the modem-log port holds the exception flow open; its report through the IOCTL ends
// it, and no reset follows.
TEST_F(MbbIoctlTest, LogDumpDoneDuringAnExceptionEndsTheExceptionFlow) {
    constexpr uint32_t kExcp = 0x45584350, kErec = 0x45524543;
    BootToReady({0x200A | 0x8000, 0x202A | 0x8000});
    ccci_port* log = ccci_port_get_by_name(0, "ttyCMdLog");
    ASSERT_NE(log, nullptr);
    inode node{log->minor};
    file reader{};
    ASSERT_EQ(ccci_port_dev_open(&node, &reader), 0);
    fw_->RaiseException();
    ASSERT_TRUE(Eventually([&] { return rig_->Modem().DoorbellCount(2) == 1; }, 5 * kSecond));
    fw_->SendControl(4, kExcp);
    fw_->SendControl(6, kErec, {1, 2, 3});
    fw_->SendControl(8, 0);
    ASSERT_TRUE(Eventually([] { return model::wpp::Contains("exception stage 2"); }, 15 * kSecond));
    EXPECT_TRUE(IpcMDLogDump());
    EXPECT_EQ(Ioctl(MBB_IOCTL_LOG_DUMP_DONE, FALSE), STATUS_ACCESS_DENIED);
    model::SleepFor(kSecond);
    EXPECT_FALSE(model::wpp::Contains("exception wait ended"));
    EXPECT_EQ(Ioctl(MBB_IOCTL_LOG_DUMP_DONE), STATUS_SUCCESS);
    EXPECT_TRUE(Eventually([] { return model::wpp::Contains("exception wait ended"); }, kSecond));
    model::SleepFor(130 * kSecond);
    EXPECT_EQ(tarvex::test::Indications("RESET"), 0u);
    ccci_port_dev_release(&node, &reader);
}

// Through the device's queues, as a user-mode tool reaches them.
TEST_F(MbbIoctlTest, OnlyAdministratorsOpenTheDeviceWhoseQueuesServeIoctlsReadsAndWrites) {
    BootToReady();
    // The device's security descriptor admits the system and administrators only.
    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(model::pnp::UserFile::OpenDevice(rig_->Node().Device(), &opened, model::wdf::Caller::User),
              nullptr);
    EXPECT_EQ(opened, STATUS_ACCESS_DENIED);
    auto file =
        model::pnp::UserFile::OpenDevice(rig_->Node().Device(), &opened, model::wdf::Caller::Administrator);
    ASSERT_NE(file, nullptr) << std::hex << opened;
    const model::pnp::IoResult read = file->Read(64);
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.information, 0u);
    const model::pnp::IoResult write = file->Write({1, 2, 3});
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    EXPECT_EQ(write.information, 0u);
    EXPECT_EQ(file->Ioctl(MBB_IOCTL_NOP, {}, 4).status, STATUS_INVALID_PARAMETER) << "no input buffer";
    EXPECT_EQ(file->Ioctl(MBB_IOCTL_NOP, {0, 0, 0, 0}, 0).status, STATUS_INVALID_PARAMETER) << "no output";
    EXPECT_EQ(file->Ioctl(MBB_IOCTL_NOP, {0, 0, 0, 0}, 4).status, STATUS_SUCCESS);
    EXPECT_EQ(file->Ioctl(0x221810, {0, 0, 0, 0}, 4).status, STATUS_INVALID_DEVICE_REQUEST);
    const model::pnp::IoResult reset = file->Ioctl(MBB_IOCTL_FLDR, {0, 0, 0, 0}, 4);
    EXPECT_EQ(reset.status, STATUS_SUCCESS);
    EXPECT_EQ(reset.information, 0u);
    EXPECT_EQ(rig_->Function().ResetCount(FunctionLevelDeviceReset), 1);
    file.reset();
    ASSERT_TRUE(Rebuilt());
}

} // namespace
