// The MBB device's function-level and platform-level resets as they reach the driver: the private IOCTLs
// from a user-mode tool's handle, the bus driver's device-reset interface below. The modem really resets,
// the device is torn down and added again with a new context, and a reset that cannot run leaves the device
// able to reset later. Observed from outside: the bus driver's resets, the modem's doorbells, the PnP
// manager's node, the trace and what MbbCx sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "mbb_reset.h"
#include "modem/handshake.h"
#include "outside_tools.h"
#include "pnp/upper_driver.h"
#include "pnp/user_io.h"
#include "schedules.h"
#include "registry/registry_model.h"
#include "wwan_bus.h"

using model::modem::HandshakeFirmware;
using model::modem::HandshakeOptions;
using model::pci::ResetBehaviour;
using model::pnp::UserFile;
using tarvex::test::Eventually;
using tarvex::test::kMs;
using tarvex::test::kSecond;
using tarvex::test::ModemStateOnSend;
using tarvex::test::OpenModemLog;
using tarvex::test::driver::Took;

namespace {

class MbbResetTest : public tarvex::test::BootFixture {
protected:
    // Boots the modem to READY through both cores' handshakes; returns once the MBB device took READY.
    void BootToReady(std::vector<uint32_t> mdPorts = {0x200A | 0x8000}) {
        if (rig_ == nullptr)
            Boot(model::modem::FirmwareStatus());
        HandshakeOptions o;
        o.md.featureBytes[0] = 0x02;
        o.md.ports = std::move(mdPorts);
        o.sap.featureBytes[1] = 0x02;
        fw_ = std::make_unique<HandshakeFirmware>(rig_->Modem(), o);
        ASSERT_TRUE(Eventually([] { return Took(IPC_EVT_MODEM_READY) == 1; }, 10 * kSecond));
        model::SleepFor(100 * kMs); // the event's handler returns
    }
    // The device added with its modem-log child switched on and the PnP manager loading upper drivers on
    // the children.
    void StartWithModemLogChild() {
        model::wpp::Clear();
        uppers_ = std::make_unique<model::pnp::UpperDrivers>(GUID_WWAN_UPPER_INTERFACE);
        model::modem::Options options;
        options.bootStatus = model::modem::FirmwareStatus();
        rig_ = std::make_unique<model::pnp::Rig>(options);
        model::registry::SetDword(rig_->Node().DriverKey(), u"WWANFeatureMDLOG", 1);
        rom_ = std::make_unique<model::modem::BootRom>(rig_->Modem());
        ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
    }
    void TearDown() override {
        fw_.reset();
        Remove();
        uppers_.reset();
        BootFixture::TearDown();
    }
    WDFDEVICE Device() { return rig_->Node().Device(); }
    // A handle of a tool run by an administrator on the MBB device.
    std::unique_ptr<UserFile> Admin() {
        NTSTATUS opened = STATUS_UNSUCCESSFUL;
        auto file = UserFile::OpenDevice(Device(), &opened, model::wdf::Caller::Administrator);
        EXPECT_NE(file, nullptr) << std::hex << opened;
        return file;
    }
    // An IOCTL with buffers of these sizes (the input 1, 2, 3, ...), its status.
    static NTSTATUS Ioctl(UserFile& file, ULONG code, size_t input = 4, size_t output = 4) {
        return file.Ioctl(code, Input(input), output).status;
    }
    static std::vector<uint8_t> Input(size_t size) {
        std::vector<uint8_t> in(size);
        for (size_t i = 0; i < size; i++)
            in[i] = static_cast<uint8_t>(i + 1);
        return in;
    }
    // A completion the test can look behind: the bus driver takes its time.
    void SlowCompletion(uint8_t irql = PASSIVE_LEVEL) {
        ResetBehaviour how;
        how.completionDelay = 2 * kSecond;
        how.completionIrql = irql;
        rig_->Function().SetResetBehaviour(how);
    }
    int Resets(DEVICE_RESET_TYPE type) { return rig_->Function().ResetCount(type); }
    bool Rebuilt(int generation = 2) {
        const bool done = rig_->Node().WaitGeneration(generation, model::Now() + 100 * kSecond);
        if (!done)
            ADD_FAILURE() << "generation " << rig_->Node().Generation() << " at " << model::Now();
        return done;
    }
    // The device added again (generation `generation`) has a fresh context: it takes a function-level reset,
    // where a context that had one refuses every further reset.
    void ExpectAFreshDevice(int generation) {
        auto tool = Admin();
        ASSERT_NE(tool, nullptr);
        const size_t before = rig_->Function().Resets().size();
        EXPECT_EQ(Ioctl(*tool, MBB_IOCTL_FLDR), STATUS_SUCCESS);
        EXPECT_EQ(rig_->Function().Resets().size(), before + 1);
        tool.reset();
        EXPECT_TRUE(Rebuilt(generation + 1));
    }

    std::unique_ptr<HandshakeFirmware> fw_;
    std::unique_ptr<model::pnp::UpperDrivers> uppers_;
};

TEST_F(MbbResetTest, FunctionLevelResetOfAReadyModemWaitsForItsCompletionAndReenumerates) {
    BootToReady();
    const uint64_t modemResets = rig_->Modem().Resets();
    const uint64_t drm = rig_->Modem().DoorbellCount(14);
    auto tool = Admin();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(Ioctl(*tool, MBB_IOCTL_FLDR), STATUS_SUCCESS);
    // Back from the wait the reset has completed (the routine may still be returning): the function and the
    // modem went through it.
    EXPECT_TRUE(rig_->Function().WaitCompletedResets(1, model::Now() + kSecond)); // its routine has returned
    EXPECT_EQ(rig_->Modem().Resets(), modemResets + 1);
    ASSERT_EQ(rig_->Function().Resets().size(), 1u);
    EXPECT_TRUE(rig_->Function().Resets()[0].withCompletion);
    EXPECT_EQ(rig_->Modem().DoorbellCount(14), drm + 1) << "the DRM doorbell before the reset";
    tool.reset();
    ASSERT_TRUE(Rebuilt());
    EXPECT_EQ(rig_->Function().Reenumerations(), 1);
    EXPECT_EQ(rig_->Node().FailedRebuilds(), 0);
    ExpectAFreshDevice(2);
}

// The FLDR IOCTL returns only after the reset's completion has done its work: here the bus driver takes a
// second over the re-enumeration the completion asks for, and the tool's request is still waiting meanwhile.
TEST_F(MbbResetTest, AnFldrIoctlReturnsOnlyOnceTheCompletionAskedForTheReenumeration) {
    BootToReady();
    ResetBehaviour how;
    how.reenumerateTime = kSecond;
    rig_->Function().SetResetBehaviour(how);
    auto tool = Admin();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(Ioctl(*tool, MBB_IOCTL_FLDR), STATUS_SUCCESS);
    EXPECT_EQ(rig_->Function().Reenumerations(), 1) << "the IOCTL came back while its completion still ran";
    tool.reset();
    ASSERT_TRUE(Rebuilt());
}

// A rebalance's stop ended every FLDR wait of the device's first start; the device's next start waits for
// its resets' completions again.
TEST_F(MbbResetTest, AnFldrAfterARebalanceWaitsForItsCompletion) {
    BootToReady();
    ASSERT_EQ(rig_->Node().Stop(), STATUS_SUCCESS);
    fw_.reset();
    model::wpp::Clear();
    ASSERT_EQ(rig_->Node().Start(), STATUS_SUCCESS);
    BootToReady();
    auto tool = Admin();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(Ioctl(*tool, MBB_IOCTL_FLDR), STATUS_SUCCESS);
    EXPECT_EQ(rig_->Function().Reenumerations(), 1);
    tool.reset();
    ASSERT_TRUE(Rebuilt());
}

// The FLDR IOCTL waits for the completion (its dispatch blocks the tool's thread); meanwhile the library
// holds off (MbbCx's messages are refused in WARM_RESET) and every other reset, from another handle, is
// refused.
TEST_F(MbbResetTest, WhileAResetRunsTheLibraryHoldsOffAndEveryOtherResetIsRefused) {
    BootToReady();
    SlowCompletion();
    auto first = Admin(), second = Admin();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    NTSTATUS fldr = STATUS_PENDING;
    model::Thread tool;
    tool.Start("ioctl-fldr", [&] { fldr = Ioctl(*first, MBB_IOCTL_FLDR); });
    ASSERT_TRUE(Eventually([&] { return !rig_->Function().Resets().empty(); }, kSecond));
    EXPECT_EQ(ModemStateOnSend(Device()), IPC_MODEM_STATE_WARM_RESET);
    model::wpp::Clear();
    for (ULONG code : {MBB_IOCTL_FLDR, MBB_IOCTL_PLDR, MBB_IOCTL_PLDR_2})
        EXPECT_EQ(Ioctl(*second, code), MBB_STATUS_RESET_BUSY) << std::hex << code;
    EXPECT_EQ(model::wpp::CountMatching("refused: device state 9, FLDR running 1"), 3u);
    EXPECT_EQ(rig_->Function().CompletedResets(), 0) << "the IOCTL is still waiting";
    tool.Join();
    EXPECT_EQ(fldr, STATUS_SUCCESS);
    EXPECT_TRUE(rig_->Function().WaitCompletedResets(1, model::Now() + kSecond)); // its routine has returned
    EXPECT_EQ(rig_->Function().Resets().size(), 1u) << "no second reset reached the bus";
    first.reset();
    second.reset();
    ASSERT_TRUE(Rebuilt());
}

// Both function-level: a platform-level reset that wins removes the device at once, so a request behind it
// would find no device rather than a reset under way.
TEST_F(MbbResetTest, ResetsAskedForAtOnceFromTwoThreadsStartOneReset) {
    Boot(model::modem::FirmwareStatus());
    SlowCompletion();
    auto a = Admin(), b = Admin();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    NTSTATUS results[2] = {};
    model::Thread one, two;
    one.Start(
        "fldr-a", [&] { results[0] = Ioctl(*a, MBB_IOCTL_FLDR); }, 0);
    two.Start(
        "fldr-b", [&] { results[1] = Ioctl(*b, MBB_IOCTL_FLDR); }, 1);
    one.Join();
    two.Join();
    EXPECT_EQ(rig_->Function().Resets().size(), 1u);
    EXPECT_EQ((results[0] == MBB_STATUS_RESET_BUSY) + (results[1] == MBB_STATUS_RESET_BUSY), 1)
        << std::hex << results[0] << " " << results[1];
    EXPECT_EQ((results[0] == STATUS_SUCCESS) + (results[1] == STATUS_SUCCESS), 1);
    a.reset();
    b.reset();
    ASSERT_TRUE(Rebuilt());
}

// Running free, the two claims above meet only now and then. Under these controlled schedules (on two
// processors) one request's claim comes between the other's read of the device state and its exchange, so
// a claim that reads and then writes lets both resets through. Each runs in a process of its own.
TEST(MbbResetSchedules, ResetsAskedForAtOnceStartOneResetUnderSchedulesThatInterleaveTheClaims) {
    tarvex::test::PassesUnderSchedules("MbbResetTest.ResetsAskedForAtOnceFromTwoThreadsStartOneReset",
                                       {2, 4, 10, 12, 13, 14, 16, 17});
}

// The device is removed while an IOCTL waits in a function-level reset whose completion comes late (after
// 300 s) or never: the purge of its queue ends the wait, release hardware waits for the completion no longer
// than its cap of 30 s, and a completion that comes after the device went finds no device to touch.
TEST_F(MbbResetTest, RemovalDuringAnFldrWhoseCompletionIsLateOrLostTakesNoLongerThanTheCap) {
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "lost" : "late");
        fw_.reset();
        Remove();
        BootToReady();
        ResetBehaviour how;
        how.completionDelay = 300 * kSecond;
        how.loseCompletion = lost;
        rig_->Function().SetResetBehaviour(how);
        auto tool = Admin();
        ASSERT_NE(tool, nullptr);
        const model::wdf::IrpRef fldr = tool->StartIoctl(MBB_IOCTL_FLDR, Input(4), 4);
        ASSERT_TRUE(Eventually([&] { return !rig_->Function().Resets().empty(); }, kSecond));
        const model::Ticks start = model::Now();
        rig_->Node().Remove();
        const model::Ticks took = model::Now() - start;
        EXPECT_GE(took, 30 * kSecond) << "release hardware gave the completion its time";
        EXPECT_LT(took, 60 * kSecond) << "and no more";
        ASSERT_TRUE(UserFile::Done(fldr));
        EXPECT_EQ(UserFile::Await(fldr).status, STATUS_IO_TIMEOUT);
        EXPECT_EQ(model::wpp::CountMatching("no FLDR completion: removal goes on"), 1u);
        tool.reset();
        if (!lost) {
            EXPECT_TRUE(rig_->Function().WaitCompletedResets(1, model::Now() + 300 * kSecond));
            EXPECT_EQ(model::wpp::CountMatching("its device is gone"), 1u);
        }
    }
}

// A function-level reset the bus driver refuses leaves the device as it was (the library ready for MbbCx,
// no reset claimed), so that a later reset (here a platform-level one) still recovers it, and removal does
// not wait for a completion that never comes.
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
    auto tool = Admin();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(Ioctl(*tool, MBB_IOCTL_FLDR), r.expected);
    EXPECT_EQ(tarvex::test::library::IpcState(), IPC_MODEM_STATE_READY) << "the reset mark undone";
    EXPECT_EQ(ModemStateOnSend(Device()), IPC_MODEM_STATE_READY);
    rig_->Function().SetResetBehaviour({});
    EXPECT_EQ(Ioctl(*tool, MBB_IOCTL_PLDR), STATUS_SUCCESS);
    EXPECT_EQ(Resets(PlatformLevelDeviceReset), 1);
    EXPECT_FALSE(model::wpp::Contains("refused: device state"));
    tool.reset();
    ASSERT_TRUE(Rebuilt());
}

INSTANTIATE_TEST_SUITE_P(Bus, MbbResetRefusalTest,
                         ::testing::Values(Refusal{"fails", 3, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
                                           Refusal{"no_function_level", 1u << PlatformLevelDeviceReset,
                                                   STATUS_SUCCESS, STATUS_NOT_SUPPORTED}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both fail; the second is not refused as busy, so the first left no reset claimed.
TEST_F(MbbResetTest, WithoutTheResetInterfaceResetsFailAndNothingIsCalled) {
    rig_ = std::make_unique<model::pnp::Rig>();
    rig_->Function().FailQuery(model::pci::Interface::DeviceReset, STATUS_NOT_SUPPORTED);
    ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
    auto tool = Admin();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(Ioctl(*tool, MBB_IOCTL_FLDR), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Ioctl(*tool, MBB_IOCTL_PLDR), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(rig_->Function().Resets().empty());
}

// A reset that goes through re-enumerates the device and frees its context; the IOCTL that waits for it
// holds the device until it completes.
TEST_F(MbbResetTest, ACompletionAbovePassiveFailsTheDeviceForRestartInsteadOfReenumerating) {
    Boot(model::modem::FirmwareStatus());
    SlowCompletion(DISPATCH_LEVEL);
    auto tool = Admin();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(Ioctl(*tool, MBB_IOCTL_FLDR), STATUS_SUCCESS);
    tool.reset();
    ASSERT_TRUE(Rebuilt());
    EXPECT_EQ(rig_->Function().Reenumerations(), 0);
    EXPECT_EQ(rig_->Node().FailedDevices(), 1);
    EXPECT_EQ(rig_->Node().FailedRebuilds(), 0);
}

// The DRM doorbell goes to a function that answers with the modem's vendor, and only then.
TEST_F(MbbResetTest, TheDrmDoorbellNeedsTheModemsVendorReadInFull) {
    Boot(model::modem::FirmwareStatus());
    auto tool = Admin();
    ASSERT_NE(tool, nullptr);
    // Only the vendor read is cut short: other threads read configuration space too.
    rig_->Function().ShortAccess(model::pci::Space::Device, model::pci::Access::Read, 0, 1, 1);
    const uint64_t drm = rig_->Modem().DoorbellCount(14);
    EXPECT_EQ(Ioctl(*tool, MBB_IOCTL_FLDR), STATUS_SUCCESS);
    EXPECT_EQ(rig_->Modem().DoorbellCount(14), drm);
    EXPECT_EQ(model::wpp::CountMatching("vendor read 1 bytes"), 1u);
    tool.reset();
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
    auto tool = Admin();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(Ioctl(*tool, MBB_IOCTL_PLDR), STATUS_SUCCESS);
    EXPECT_EQ(Resets(PlatformLevelDeviceReset), 1);
    tool.reset();
    ASSERT_TRUE(Rebuilt());
    ExpectAFreshDevice(2);
}

// A platform-level reset asked for on the bus while the old device, still there, resets its function and asks
// to be enumerated again: its leaving answers both, and the device that replaces it stays.
TEST_F(MbbResetTest, AReenumerationTheLeavingDeviceAsksForLeavesItsSuccessorInPlace) {
    BootToReady();
    rig_->Node().HoldWork(true); // the PnP manager takes the platform reset's removal after the request below
    DEVICE_RESET_INTERFACE_STANDARD reset{};
    ASSERT_EQ(WdfFdoQueryForInterface(Device(), &GUID_DEVICE_RESET_INTERFACE_STANDARD,
                                      reinterpret_cast<INTERFACE*>(&reset), sizeof reset, 1, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(reset.DeviceReset(reset.Context, PlatformLevelDeviceReset, 0, nullptr), STATUS_SUCCESS);
    reset.InterfaceDereference(reset.Context);
    auto tool = Admin();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(Ioctl(*tool, MBB_IOCTL_FLDR), STATUS_SUCCESS);
    tool.reset();
    ASSERT_EQ(rig_->Function().Reenumerations(), 1);
    rig_->Node().HoldWork(false);
    ASSERT_TRUE(Rebuilt());
    EXPECT_EQ(rig_->Node().Generation(), 2) << "the new device was removed for the old one's request";
    ExpectAFreshDevice(2);
}

// The modem asks for its own reset: the reset unit resets it after READY (reason 2, a crash), the library
// indicates "WARM_RESET" and the driver resets the function; with reason 1 "RESET", a platform-level reset.
TEST_F(MbbResetTest, TheModemsResetUnitAfterReadyResetsTheDevice) {
    struct Case {
        uint32_t reason;
        DEVICE_RESET_TYPE type;
    };
    for (const Case c : {Case{2, FunctionLevelDeviceReset}, Case{1, PlatformLevelDeviceReset}}) {
        SCOPED_TRACE(c.reason);
        fw_.reset();
        Remove();
        BootToReady();
        fw_->ResetUnit(c.reason);
        ASSERT_TRUE(Rebuilt());
        EXPECT_EQ(rig_->Function().Resets().size(), 1u);
        EXPECT_EQ(Resets(c.type), 1);
        EXPECT_EQ(Took(c.type == FunctionLevelDeviceReset ? IPC_EVT_MODEM_FUNCTION_RESET
                                                          : IPC_EVT_MODEM_PLATFORM_RESET),
                  1u);
    }
}

// ---- private IOCTLs ----

class MbbIoctlTest : public MbbResetTest {
protected:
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
    // A caller without administrator rights gets no handle to send them on.
    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(UserFile::OpenDevice(Device(), &opened, model::wdf::Caller::User), nullptr);
    EXPECT_EQ(opened, STATUS_ACCESS_DENIED);
    auto tool = Admin();
    ASSERT_NE(tool, nullptr);
    for (ULONG code : kPrivate) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Ioctl(*tool, code, 4, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Ioctl(*tool, code, 0, 4), STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(rig_->Function().Resets().empty());
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(ModemStateOnSend(Device()), IPC_MODEM_STATE_READY) << "the library was not told of a reset";
    for (ULONG code : {MBB_IOCTL_NOP, MBB_IOCTL_NOP_2425, MBB_IOCTL_NOP_2442, MBB_IOCTL_NOP_2444})
        EXPECT_EQ(Ioctl(*tool, code), STATUS_SUCCESS) << code;
}

// Whatever the stack's security lets open (here no Security property: everyone may open the device's
// interface), the handler itself admits a user's handle to none of the codes that reset the modem, end its
// exception flow or change its dumps; an administrator's handle on the same interface resets.
TEST_F(MbbIoctlTest, OnAnInterfaceEveryoneMayOpenOnlyAnAdministratorsHandleResetsOrSwitchesDumps) {
    model::wpp::Clear();
    model::modem::Options options;
    options.bootStatus = model::modem::FirmwareStatus();
    rig_ = std::make_unique<model::pnp::Rig>(options);
    rig_->Node().SetSecurity(u"");
    model::registry::SetDword(rig_->Node().DriverKey(), u"WWANCDConfig", 1);
    model::registry::SetDword(rig_->Node().DriverKey(), u"WWANMiniConfig", 1);
    rom_ = std::make_unique<model::modem::BootRom>(rig_->Modem());
    ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
    BootToReady();
    std::string link;
    for (const auto& i : model::wdf::Interfaces())
        if (i.device == Device() && i.reference == u"GUID_DEVINTERFACE_WWAN_NETADAPTER")
            link = i.link;
    ASSERT_FALSE(link.empty());
    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    auto user = UserFile::Open(link, &opened, model::wdf::Caller::User);
    ASSERT_NE(user, nullptr) << std::hex << opened;
    const size_t writes = model::registry::Writes().size();
    for (ULONG code : kPrivate) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Ioctl(*user, code), STATUS_ACCESS_DENIED);
    }
    EXPECT_EQ(Ioctl(*user, MBB_IOCTL_NOP), STATUS_SUCCESS) << "the harmless codes stay open";
    EXPECT_TRUE(rig_->Function().Resets().empty());
    EXPECT_TRUE(Writes(writes).empty());
    EXPECT_EQ(ModemStateOnSend(Device()), IPC_MODEM_STATE_READY);
    user.reset();

    auto admin = UserFile::Open(link, &opened, model::wdf::Caller::Administrator);
    ASSERT_NE(admin, nullptr) << std::hex << opened;
    EXPECT_EQ(Ioctl(*admin, MBB_IOCTL_MINI_DUMP_ONLY), STATUS_SUCCESS);
    EXPECT_EQ(Writes(writes), (std::vector<std::string>{"WWANMiniConfig=1", "WWANCDConfig=0"}));
    EXPECT_EQ(Ioctl(*admin, MBB_IOCTL_FLDR), STATUS_SUCCESS);
    EXPECT_EQ(Resets(FunctionLevelDeviceReset), 1);
    admin.reset();
    EXPECT_TRUE(Rebuilt());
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
    auto tool = Admin();
    ASSERT_NE(tool, nullptr);
    // The driver only changes switches the installation wrote: it creates none.
    EXPECT_FALSE(NT_SUCCESS(Ioctl(*tool, MBB_IOCTL_DUMPS_OFF)));
    EXPECT_TRUE(Writes().empty());
    model::registry::SetDword(rig_->Node().DriverKey(), u"WWANMiniConfig", 0);
    model::registry::SetDword(rig_->Node().DriverKey(), u"WWANCDConfig", 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const size_t before = model::registry::Writes().size();
        EXPECT_EQ(Ioctl(*tool, c.code), STATUS_SUCCESS);
        EXPECT_EQ(Writes(before), c.writes);
    }
}

TEST_F(MbbIoctlTest, OtherCodesAreInvalidRequestsAndTheNdisQueryDumpsItsInput) {
    Boot(model::modem::FirmwareStatus());
    auto tool = Admin();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(Ioctl(*tool, MBB_IOCTL_NDIS_QUERY_GLOBAL_STATS), STATUS_INVALID_DEVICE_REQUEST);
    // The label, then the input as a dump line: offset 0 is led by its arrow.
    EXPECT_TRUE(model::wpp::Contains("Ndis Qry Stats"));
    EXPECT_TRUE(model::wpp::Contains("0   ->>   01 02 03 04"));
    EXPECT_EQ(Ioctl(*tool, 0x221810), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(model::wpp::Contains("unknown code 0x00221810"));
    EXPECT_TRUE(rig_->Function().Resets().empty());
}

// A log tool reading the modem-log port holds the exception flow open; its report through the IOCTL ends
// it, and no reset follows.
TEST_F(MbbIoctlTest, LogDumpDoneDuringAnExceptionEndsTheExceptionFlow) {
    constexpr uint32_t kExcp = 0x45584350, kErec = 0x45524543;
    StartWithModemLogChild();
    BootToReady({0x200A | 0x8000, 0x202A | 0x8000});
    auto log = OpenModemLog(*uppers_, Device());
    ASSERT_NE(log, nullptr);
    fw_->RaiseException();
    ASSERT_TRUE(Eventually([&] { return rig_->Modem().DoorbellCount(2) == 1; }, 5 * kSecond));
    fw_->SendControl(4, kExcp);
    fw_->SendControl(6, kErec, {1, 2, 3});
    fw_->SendControl(8, 0);
    ASSERT_TRUE(Eventually([] { return model::wpp::Contains("exception stage 2"); }, 15 * kSecond));
    model::SleepFor(kSecond);
    EXPECT_FALSE(model::wpp::Contains("exception wait ended")) << "the flow waits for the log tool";
    auto tool = Admin();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(Ioctl(*tool, MBB_IOCTL_LOG_DUMP_DONE), STATUS_SUCCESS);
    EXPECT_TRUE(Eventually([] { return model::wpp::Contains("exception wait ended"); }, kSecond));
    model::SleepFor(130 * kSecond);
    EXPECT_EQ(tarvex::test::Indications("RESET"), 0u);
}

// Through the device's queues, as a user-mode tool reaches them.
TEST_F(MbbIoctlTest, OnlyAdministratorsOpenTheDeviceWhoseQueuesServeIoctlsReadsAndWrites) {
    BootToReady();
    // The device's security descriptor admits the system and administrators only.
    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(UserFile::OpenDevice(Device(), &opened, model::wdf::Caller::User), nullptr);
    EXPECT_EQ(opened, STATUS_ACCESS_DENIED);
    auto file = UserFile::OpenDevice(Device(), &opened, model::wdf::Caller::Administrator);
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
