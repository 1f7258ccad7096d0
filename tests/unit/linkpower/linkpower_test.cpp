// The library's link power and device hooks on a booted modem, called as the MBB device calls them: the
// configuration writes of D0 entry with the modem ready (both ends, in the order the link's rules ask),
// what the link's ends support, a missing root-port interface, short byte counts; the data path's downlink
// mask; the DRM doorbell; the SMBIOS record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../dpmaif/dpmaif_fixture.h"
#include "boot_fixture.h"
#include "library_access.h"
#include "kernel/wmi_model.h"
#include "modem/handshake.h"
#include "wpp/recorder.h"

using model::pci::Access;
using model::pci::ConfigWrite;
using model::pci::Space;

namespace tarvex::test {
namespace {

// Register offsets of an end's link power registers, found in its own configuration space.
struct Registers {
    uint32_t linkCtl = 0;
    uint32_t devCtl2 = 0;
    uint32_t l1ssCtl1 = 0;
    uint32_t l1ssCtl2 = 0;
    uint32_t ltrLatency = 0;
};

Registers RegistersOf(model::pci::Endpoint& end) {
    std::vector<uint8_t> bytes(model::pci::kConfigSize);
    end.ReadConfig(0, bytes.data(), model::pci::kConfigSize);
    model::pci::ConfigSpace cfg;
    cfg.Load(bytes.data(), model::pci::kConfigSize);
    Registers r;
    if (uint32_t px = cfg.FindCapability(model::pci::kCapPcie); px != 0) {
        r.linkCtl = px + model::pci::kPcieLinkCtl;
        r.devCtl2 = px + model::pci::kPcieDevCtl2;
    }
    if (uint32_t l1ss = cfg.FindExtendedCapability(model::pci::kExtCapL1ss); l1ss != 0) {
        r.l1ssCtl1 = l1ss + 8;
        r.l1ssCtl2 = l1ss + 12;
    }
    if (uint32_t ltr = cfg.FindExtendedCapability(model::pci::kExtCapLtr); ltr != 0)
        r.ltrLatency = ltr + 4;
    return r;
}

uint32_t Get(model::pci::Endpoint& end, uint32_t at, unsigned width) {
    uint8_t b[4] = {};
    end.ReadConfig(at, b, width);
    uint32_t v = 0;
    std::memcpy(&v, b, width);
    return v;
}

struct Write {
    Space space;
    uint32_t offset;
    uint32_t length;
    uint32_t value;
    bool operator==(const Write&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Write& w) {
    return os << (w.space == Space::Device ? "device" : "root") << " 0x" << std::hex << w.offset << " <- 0x"
              << w.value << " (" << std::dec << w.length << " bytes)";
}

std::vector<Write> ConfigWritesOf(model::pci::PciFunction& fn) {
    std::vector<Write> out;
    for (const ConfigWrite& w : fn.ConfigWrites())
        out.push_back({w.space, w.offset, static_cast<uint32_t>(w.bytes.size()), w.Value()});
    return out;
}

// What D0 entry with the modem ready writes on a link whose ends support everything and start with all of
// it off: the substates (T_POWER_ON first) while ASPM L1 is off, the common clock on both ends and a
// retrain, ASPM upstream first (device 0x0143), then LTR upstream first and the device's latencies.
std::vector<Write> FullProgramming(const Registers& dev, const Registers& root) {
    return {
        {Space::Device, dev.l1ssCtl2, 4, 0x000000B0}, {Space::Device, dev.l1ssCtl1, 4, 0x405E000F},
        {Space::RootPort, root.linkCtl, 2, 0x0040},   {Space::Device, dev.linkCtl, 2, 0x0040},
        {Space::RootPort, root.linkCtl, 2, 0x0060},   {Space::RootPort, root.linkCtl, 2, 0x0043},
        {Space::Device, dev.linkCtl, 2, 0x0143},      {Space::RootPort, root.devCtl2, 2, 0x0400},
        {Space::Device, dev.devCtl2, 2, 0x0400},      {Space::Device, dev.ltrLatency, 4, 0x10031003},
    };
}

// D0 entry with the modem ready and ASPM allowed.
void D0EntryHooks(WDFDEVICE device) {
    IpcAspmCheckEnable(device);
    IpcLtrCheckEnable(device);
}

class LinkPowerTest : public BootFixture {
protected:
    model::pci::PciFunction& Fn() { return rig_->Function(); }
    Registers Dev() { return RegistersOf(rig_->Modem()); }
    Registers Root() { return RegistersOf(*Fn().RootPortEndpoint()); }
};

TEST_F(LinkPowerTest, D0EntryWithTheModemReadyProgramsTheLinkOnce) {
    using namespace model::modem;
    Boot(FirmwareStatus());
    HandshakeOptions options;
    options.md.featureBytes[0] = 0x02;
    options.sap.featureBytes[1] = 0x02;
    HandshakeFirmware fw(rig_->Modem(), options);
    ASSERT_TRUE(Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_READY; }, 10 * kSecond));

    auto* root = dynamic_cast<model::pci::RootPort*>(Fn().RootPortEndpoint());
    ASSERT_NE(root, nullptr);
    Fn().ClearConfigWrites();
    D0EntryHooks(rig_->Node().Device());
    EXPECT_EQ(ConfigWritesOf(Fn()), FullProgramming(Dev(), Root()));
    EXPECT_EQ(root->Retrains(), 1);
    EXPECT_EQ(Get(rig_->Modem(), Dev().linkCtl, 2), 0x0143u);
    EXPECT_EQ(Get(*root, Root().linkCtl + 2, 2) & 0x0800, 0u) << "the link trained";

    // The next D0 entry finds everything in place.
    Fn().ClearConfigWrites();
    D0EntryHooks(rig_->Node().Device());
    EXPECT_EQ(ConfigWritesOf(Fn()), std::vector<Write>{});
    EXPECT_EQ(root->Retrains(), 1);
}

// Final link controls and substate enables by what each end supports.
TEST_F(LinkPowerTest, OnlyStatesBothEndsSupportAreEnabled) {
    struct Case {
        const char* name;
        uint8_t devAspm, devL1ss, rootAspm, rootL1ss;
        uint32_t devLinkCtl, rootLinkCtl, l1ssCtl1, l1ssCtl2;
    };
    const Case cases[] = {
        {"device L1 only", 2, 0xF, 3, 0xF, 0x0142, 0x0042, 0x405E000F, 0xB0},
        {"root port L0s only", 3, 0xF, 1, 0xF, 0x0141, 0x0041, 0, 0x28},
        {"device L1.1 only", 3, 0xA, 3, 0xF, 0x0143, 0x0043, 0x405E000A, 0xB0},
        {"root port without substates", 3, 0xF, 3, 0, 0x0143, 0x0043, 0, 0x28},
        {"neither end", 0, 0xF, 0, 0xF, 0x0140, 0x0040, 0, 0x28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model::modem::Options mo;
        mo.aspmSupport = c.devAspm;
        mo.l1ssSupport = c.devL1ss;
        model::pci::RootPortOptions ro;
        ro.aspmSupport = c.rootAspm;
        ro.l1ssSupport = c.rootL1ss;
        {
            model::pnp::Rig rig(mo, ro);
            ASSERT_TRUE(NT_SUCCESS(rig.Start()));
            D0EntryHooks(rig.Node().Device());
            Registers dev = RegistersOf(rig.Modem());
            Registers root = RegistersOf(*rig.Function().RootPortEndpoint());
            EXPECT_EQ(Get(rig.Modem(), dev.linkCtl, 2), c.devLinkCtl);
            EXPECT_EQ(Get(*rig.Function().RootPortEndpoint(), root.linkCtl, 2), c.rootLinkCtl);
            EXPECT_EQ(Get(rig.Modem(), dev.l1ssCtl1, 4), c.l1ssCtl1);
            EXPECT_EQ(Get(rig.Modem(), dev.l1ssCtl2, 4), c.l1ssCtl2);
        }
        EXPECT_EQ(model::pnp::Leftovers(), "");
    }
}

TEST_F(LinkPowerTest, SubstatesChangeOnlyWithAspmL1OffOnBothEnds) {
    Boot(model::modem::FirmwareStatus());
    WDFDEVICE device = rig_->Node().Device();
    IpcAspmCheckEnable(device);
    // The device's firmware clears its substates enables: the next check turns L1 off downstream first,
    // sets the substates and turns L1 on again upstream first.
    const Registers dev = Dev(), root = Root();
    uint32_t zero = 0;
    ASSERT_EQ(rig_->Modem().WriteConfig(dev.l1ssCtl1, reinterpret_cast<uint8_t*>(&zero), 4), 4u);
    Fn().ClearConfigWrites();
    IpcAspmCheckEnable(device);
    EXPECT_EQ(ConfigWritesOf(Fn()), (std::vector<Write>{
                                        {Space::Device, dev.linkCtl, 2, 0x0141},
                                        {Space::RootPort, root.linkCtl, 2, 0x0041},
                                        {Space::Device, dev.l1ssCtl1, 4, 0x405E000F},
                                        {Space::RootPort, root.linkCtl, 2, 0x0043},
                                        {Space::Device, dev.linkCtl, 2, 0x0143},
                                    }));
}

TEST_F(LinkPowerTest, WithoutTheRootPortInterfaceOnlyTheDeviceIsTouched) {
    model::wpp::Clear();
    rig_ = std::make_unique<model::pnp::Rig>();
    rig_->Function().FailQuery(model::pci::Interface::RootPort, STATUS_NOT_SUPPORTED);
    ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
    D0EntryHooks(rig_->Node().Device());
    // Nothing is known of the other end: no ASPM, no common clock, no substates, no LTR.
    EXPECT_EQ(ConfigWritesOf(Fn()), (std::vector<Write>{{Space::Device, Dev().linkCtl, 2, 0x0100}}));
    EXPECT_TRUE(model::wpp::Contains("no root port interface"));
    EXPECT_TRUE(model::wpp::Contains("root port does not support LTR"));
}

TEST_F(LinkPowerTest, ADeviceThatReadsAllOnesIsNotWritten) {
    Boot(model::modem::FirmwareStatus());
    rig_->Modem().SetLinkLost(true);
    Fn().ClearConfigWrites();
    D0EntryHooks(rig_->Node().Device());
    // Nothing of the link is derived from a device that is gone: neither end is written.
    EXPECT_EQ(ConfigWritesOf(Fn()), std::vector<Write>{});
    EXPECT_EQ(model::wpp::CountMatching("the device does not answer"), 2u);
    rig_->Modem().SetLinkLost(false);
}

// A short byte count on one access skips the step it belongs to, and only that.
TEST_F(LinkPowerTest, AShortByteCountSkipsOnlyItsStep) {
    struct Case {
        const char* name;
        Space space;
        Access access;
        uint32_t Registers::*reg;
        std::vector<size_t> skipped; // entries of the full programming that are not written
    };
    const Case cases[] = {
        {"device L1SS control 1 read", Space::Device, Access::Read, &Registers::l1ssCtl1, {1}},
        {"device L1SS control 2 read", Space::Device, Access::Read, &Registers::l1ssCtl2, {0}},
        {"device device control 2 read", Space::Device, Access::Read, &Registers::devCtl2, {8}},
        {"root port device control 2 read", Space::RootPort, Access::Read, &Registers::devCtl2, {7}},
        {"device LTR latency read", Space::Device, Access::Read, &Registers::ltrLatency, {9}},
        {"device L1SS control 1 write", Space::Device, Access::Write, &Registers::l1ssCtl1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model::wpp::Clear();
        {
            model::pnp::Rig rig;
            ASSERT_TRUE(NT_SUCCESS(rig.Start()));
            const Registers dev = RegistersOf(rig.Modem());
            const Registers root = RegistersOf(*rig.Function().RootPortEndpoint());
            rig.Function().ClearConfigWrites();
            rig.Function().ShortAccess(c.space, c.access, (c.space == Space::Device ? dev : root).*c.reg, 1);
            D0EntryHooks(rig.Node().Device());
            std::vector<Write> expected;
            const auto full = FullProgramming(dev, root);
            for (size_t i = 0; i < full.size(); i++)
                if (std::find(c.skipped.begin(), c.skipped.end(), i) == c.skipped.end())
                    expected.push_back(full[i]);
            EXPECT_EQ(ConfigWritesOf(rig.Function()), expected);
            EXPECT_TRUE(model::wpp::Contains("1 of"));
        }
        EXPECT_EQ(model::pnp::Leftovers(), "");
    }
}

TEST_F(LinkPowerTest, DrmDisableRingsChannel14AndWaits) {
    Boot(model::modem::FirmwareStatus());
    const uint64_t before = rig_->Modem().DoorbellCount(14);
    const model::Ticks start = model::Now();
    IpcDisableModemDRM(IpcOf(*rig_)->PciDev);
    EXPECT_EQ(rig_->Modem().DoorbellCount(14), before + 1);
    EXPECT_GE(model::Now() - start, 200 * kMs);
    const auto bells = rig_->Modem().Doorbells();
    ASSERT_FALSE(bells.empty());
    EXPECT_EQ(bells.back().channel, 14u);
}

class DlMaskTest : public DpmaifFixture {};

TEST_F(DlMaskTest, MaskHoldsDownlinkPacketsUntilUnmasked) {
    ASSERT_EQ(dpmaif_md_state_notify(0, ctx_, 2), 0);
    OpenReceiveQueues(); // their start unmasks the downlink
    Engine().Deliver({0, Ipv4(200, 1)});
    ASSERT_TRUE(WaitReceived(1));
    model::SleepFor(100 * kMs); // the data path is idle before the device idles

    IpcDpmaifDLQMask(1); // runtime idle: D0 entry from D3
    Engine().Deliver({0, Ipv4(200, 2)});
    EXPECT_FALSE(WaitReceived(2, 200 * kMs));
    IpcDpmaifDLQMask(0);
    EXPECT_TRUE(WaitReceived(2));
}

TEST(DlMaskWithoutModem, BeforeTheModemObjectExistsOnlyATrace) {
    model::wpp::Clear();
    model::modem::Options o;
    o.memoryBars = 2; // the probe refuses the function: no modem object
    {
        model::pnp::Rig rig(o);
        ASSERT_FALSE(NT_SUCCESS(rig.Start()));
        // The failed device is removed on the PnP thread: the library is called once that is over.
        ASSERT_TRUE(rig.Node().WaitGeneration(1, model::Now() + 10 * model::kTicksPerSecond));
        const uint64_t accesses = rig.Modem().DataPath().Accesses();
        IpcDpmaifDLQMask(1);
        IpcDpmaifDLQMask(0);
        EXPECT_EQ(model::wpp::CountMatching("no data path to"), 2u);
        EXPECT_EQ(rig.Modem().DataPath().Accesses(), accesses);
    }
    EXPECT_EQ(model::pnp::Leftovers(), "");
}

// The SMBIOS record, and tables the firmware got wrong, with every data block released and no pool left.
TEST(Smbios, SystemInformationIsTracedFromWhatTheFirmwareReturned) {
    using namespace model::wmi;
    struct Case {
        const char* name;
        std::vector<uint8_t> table;
        int64_t length; // -1: the table's own
        NTSTATUS failOpen, failQuery;
        const char* trace;
    };
    const auto good = SmbiosTable({SmbiosStructure{0, {1, 2}, {"BiosVendor", "2.1"}},
                                   SystemInformation("Zelvane Systems", "Ostra Book 14")});
    auto badLength = good;
    badLength[1] = 200; // the BIOS structure claims more than the table holds
    auto noSystem = SmbiosTable({SmbiosStructure{0, {1, 2}, {"BiosVendor", "2.1"}}});
    auto noStrings = SmbiosTable({SmbiosStructure{1, {1, 2, 0, 0}, {}}});
    const Case cases[] = {
        {"default machine",
         {},
         -1,
         STATUS_SUCCESS,
         STATUS_SUCCESS,
         "SMBIOS manufacturer \"Zelvane Systems\" product \"Ostra Book 14\""},
        {"length beyond the data", good, 4096, STATUS_SUCCESS, STATUS_SUCCESS,
         "SMBIOS manufacturer \"Zelvane Systems\" product \"Ostra Book 14\""},
        {"structure past the end", badLength, -1, STATUS_SUCCESS, STATUS_SUCCESS, "has length 200"},
        {"strings not ended", std::vector<uint8_t>(good.begin(), good.begin() + 20), -1, STATUS_SUCCESS,
         STATUS_SUCCESS, "strings not ended"},
        {"no system information", noSystem, -1, STATUS_SUCCESS, STATUS_SUCCESS,
         "no SMBIOS system information"},
        {"string numbers without strings", noStrings, -1, STATUS_SUCCESS, STATUS_SUCCESS,
         "SMBIOS manufacturer \"\" product \"\""},
        {"table too short", std::vector<uint8_t>(good.begin(), good.begin() + 11), -1, STATUS_SUCCESS,
         STATUS_SUCCESS, "SMBIOS table too short"},
        {"open fails",
         {},
         -1,
         STATUS_ACCESS_DENIED,
         STATUS_SUCCESS,
         "SMBIOS data block not opened 0xc0000022"},
        {"query fails", {}, -1, STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES, "SMBIOS query 0xc000009a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        model::wpp::Clear();
        if (!c.table.empty())
            SetSmbiosTable(c.table);
        if (c.length >= 0)
            SetSmbiosLength(static_cast<uint32_t>(c.length));
        FailOpen(c.failOpen);
        FailQuery(c.failQuery);
        IpcSmbiosCheck();
        EXPECT_TRUE(model::wpp::Contains(c.trace));
        EXPECT_EQ(OpenBlocks(), 0);
        EXPECT_EQ(model::pnp::Leftovers(), "");
    }
    Reset();
}

} // namespace
} // namespace tarvex::test
