// The COM bus on the whole machine: the modem boots to ready through the handshake, the ready event plugs the
// children the registry switches enable, an upper driver loads on each child it serves, and user mode talks
// to the modem's AT and GNSS functions through them, over the real ports and the CLDMA rings. Also reads that
// end on cancel, on close and on surprise removal, and who may open the COM interfaces. Each ends with the
// driver unloaded and nothing outstanding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "boot_fixture.h"
#include "mbb_device.h"
#include "kernel/kernel_model.h"
#include "modem/handshake.h"
#include "modem/serial_fw.h"
#include "pnp/upper_driver.h"
#include "pnp/user_io.h"
#include "wdf/wdf_model.h"
#include "wwan_bus.h"

namespace {

using model::pnp::UpperDriver;
using model::pnp::UserFile;
using tarvex::test::Eventually;
using tarvex::test::kMs;
using tarvex::test::kSecond;

constexpr ULONG kAt = 1;
constexpr ULONG kGnss = WWAN_CHILD_KIND_GNSS;
constexpr ULONG kNmea = WWAN_CHILD_KIND_NMEA;

using Switches = std::vector<std::pair<std::u16string, uint32_t>>;

std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}
std::string Text(const std::vector<uint8_t>& v) {
    return {v.begin(), v.end()};
}

class ComBusE2E : public ::testing::Test {
protected:
    void TearDown() override {
        Remove();
        model::wdf::SetFunctionDriver(nullptr);
        EXPECT_EQ(model::pnp::Leftovers(), "");
    }

    // The device added with `switches` in its driver key, its modem through the handshake (the AT and GNSS
    // ports enumerated as enabled) and ready, and the children the ready event plugged started.
    void BootReady(const Switches& switches, model::modem::SerialOptions serial = {}) {
        model::wpp::Clear();
        model::modem::Options options;
        options.bootStatus = model::modem::FirmwareStatus();
        rig_ = std::make_unique<model::pnp::Rig>(options);
        for (const auto& [name, value] : switches)
            model::registry::SetDword(rig_->Node().DriverKey(), name, value);
        rom_ = std::make_unique<model::modem::BootRom>(rig_->Modem());
        model::wdf::SetFunctionDriver(
            [this](WDFDEVICE pdo, bool arriving) { FunctionDriver(pdo, arriving); });
        ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
        Firmware(serial);
        ASSERT_TRUE(model::wdf::WaitChildListIdle(Device()));
    }
    // The modem's firmware through the handshake (the AT and GNSS ports enumerated as enabled) to ready.
    void Firmware(model::modem::SerialOptions serial = {}) {
        model::modem::HandshakeOptions hs;
        hs.md.featureBytes[0] = 0x02;
        hs.md.ports = {0x200A | 0x8000};
        hs.sap.featureBytes[1] = 0x02;
        hs.sap.ports = {0x1004 | 0x8000};
        handshake_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem(), std::move(hs));
        serial_ = std::make_unique<model::modem::SerialFirmware>(rig_->Modem(), *handshake_, serial);
        ASSERT_TRUE(Eventually([] { return tarvex::test::driver::DeviceReady(); }, 10 * kSecond));
    }
    void Remove() {
        serial_.reset();
        handshake_.reset();
        rom_.reset();
        if (rig_)
            rig_->Finish();
        rig_.reset();
        model::registry::Clear();
        std::lock_guard<std::mutex> g(mu_);
        uppers_.clear();
    }

    // The PnP manager loads an upper driver on every child but GNSS, whose reads the bus driver serves
    // itself.
    void FunctionDriver(WDFDEVICE pdo, bool arriving) {
        std::lock_guard<std::mutex> g(mu_);
        if (!arriving) {
            for (auto& u : uppers_)
                if (u->Pdo() == pdo)
                    u->Unload();
            return;
        }
        if (KindOf(pdo) != kGnss)
            uppers_.push_back(UpperDriver::Load(pdo, GUID_WWAN_UPPER_INTERFACE));
    }
    std::shared_ptr<UpperDriver> Upper(ULONG kind) {
        WDFDEVICE pdo = Child(kind);
        std::lock_guard<std::mutex> g(mu_);
        for (auto& u : uppers_)
            if (u->Pdo() == pdo)
                return u;
        return nullptr;
    }

    WDFDEVICE Device() { return rig_->Node().Device(); }
    // A child's kind, from the identification description the bus driver gave its child list.
    static ULONG KindOf(const model::wdf::ChildInfo& c) {
        WWAN_CHILD_ID_DESCRIPTION d{};
        EXPECT_EQ(c.identification.size(), sizeof(d));
        std::memcpy(&d, c.identification.data(), std::min(sizeof(d), c.identification.size()));
        return d.kind;
    }
    ULONG KindOf(WDFDEVICE pdo) {
        for (const auto& c : model::wdf::Children(Device()))
            if (c.pdo == pdo)
                return KindOf(c);
        return 0;
    }
    std::vector<ULONG> Kinds() {
        std::vector<ULONG> out;
        for (const auto& c : model::wdf::Children(Device()))
            out.push_back(KindOf(c));
        return out;
    }
    WDFDEVICE Child(ULONG kind) {
        for (const auto& c : model::wdf::Children(Device()))
            if (KindOf(c) == kind)
                return c.pdo;
        return nullptr;
    }
    // The COM interfaces on the MBB device, by reference string.
    std::vector<std::u16string> ComInterfaces() {
        std::vector<std::u16string> out;
        for (const auto& i : model::wdf::Interfaces())
            if (i.device == Device() && i.enabled && IsEqualGUID(i.interfaceClass, GUID_WWAN_COM_INTERFACE))
                out.push_back(i.reference);
        return out;
    }
    std::string ComLink(const std::u16string& reference) {
        for (const auto& i : model::wdf::Interfaces())
            if (i.device == Device() && i.reference == reference)
                return i.link;
        return {};
    }

    // Reads from `file` until `bytes` have come (each read of `chunk`), within `within` of virtual time.
    static std::string ReadAtLeast(UserFile& file, size_t bytes, size_t chunk, model::Ticks within) {
        std::string got;
        const model::Ticks until = model::Now() + within;
        while (got.size() < bytes && model::Now() < until) {
            auto r = file.Read(chunk, until - model::Now());
            if (r.status != STATUS_SUCCESS)
                break;
            got += Text(r.data);
        }
        return got;
    }

    std::unique_ptr<model::pnp::Rig> rig_;
    std::unique_ptr<model::modem::BootRom> rom_;
    std::unique_ptr<model::modem::HandshakeFirmware> handshake_;
    std::unique_ptr<model::modem::SerialFirmware> serial_;
    std::mutex mu_;
    std::vector<std::shared_ptr<UpperDriver>> uppers_;
};

TEST_F(ComBusE2E, ReadyPlugsTheChildrenTheSwitchesEnableWithTheirInterfacesOnTheMbbDevice) {
    struct Case {
        const char* name;
        Switches switches;
        std::vector<ULONG> kinds;
        std::vector<std::u16string> interfaces;
    } cases[] = {
        {"AT, NMEA and GNSS on",
         {{u"WWANFeatureAT", 1}, {u"WWANFeatureNMEA", 1}, {u"WWANFeatureGNSS", 1}},
         {kAt, kNmea, kGnss},
         {u"WWAN_COM_AT_Interface", u"WWAN_COM_NMEA_Interface", u"WWAN_COM_GNSS_Interface"}},
        {"AT off, NMEA and GNSS on",
         {{u"WWANFeatureAT", 0}, {u"WWANFeatureNMEA", 1}, {u"WWANFeatureGNSS", 1}},
         {kNmea, kGnss},
         {u"WWAN_COM_NMEA_Interface", u"WWAN_COM_GNSS_Interface"}},
        {"AT and GNSS by the port-configuration mask",
         {{u"WWANCIDBufferPortConfig", 0x81}},
         {kAt, kGnss},
         {u"WWAN_COM_AT_Interface", u"WWAN_COM_GNSS_Interface"}},
        {"a switch other than 1 is off", {{u"WWANFeatureAT", 2}, {u"WWANFeatureGNSS", 0}}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootReady(c.switches);
        EXPECT_EQ(Kinds(), c.kinds);
        EXPECT_EQ(ComInterfaces(), c.interfaces);
        for (const auto& child : model::wdf::Children(Device())) {
            ASSERT_EQ(child.texts.size(), 1u);
            EXPECT_EQ(child.texts[0].location, u"WWAN COM Bus");
            EXPECT_EQ(child.deviceType, static_cast<ULONG>(FILE_DEVICE_SERIAL_PORT));
            EXPECT_EQ(child.deviceId.rfind(u"PCI\\VID_6E1B&PID_", 0), 0u);
            const ULONG kind = KindOf(child);
            if (kind == kAt) {
                EXPECT_EQ(child.texts[0].description, u"Quarn Ostra COM Device AT");
            }
            // Each child but GNSS has its upper driver, whose interface is on the child's own stack.
            if (kind != kGnss) {
                EXPECT_EQ(model::wdf::DeviceOfLink(Upper(kind)->Link()), child.pdo);
            }
        }
        Remove();
    }
}

// A child whose interface cannot be created is dropped on the child list's thread: its port is not added
// once the ready event is done with it, so a later binding plugs it again.
TEST_F(ComBusE2E, AChildWhoseInterfaceFailsLeavesItsPortNotAdded) {
    model::PoolFailTag(model::PoolTag("FxDi"));
    BootReady({{u"WWANFeatureAT", 1}});
    model::PoolClearFaults();
    EXPECT_EQ(Kinds(), std::vector<ULONG>{});
    // The AT child's creation failed at its interface, where the port's addition is undone.
    EXPECT_EQ(model::wpp::CountMatching("kind 1: interface: 0x"), 1u);
}

TEST_F(ComBusE2E, AnAtSessionGoesToTheModemsAtPortAndItsAnswersComeBackThroughTheUpperDriver) {
    BootReady({{u"WWANFeatureAT", 1}, {u"WWANFeatureNMEA", 1}});
    auto upper = Upper(kAt);
    ASSERT_NE(upper, nullptr);
    auto at = UserFile::Open(upper->Link());
    ASSERT_NE(at, nullptr);

    auto w = at->Write(Bytes("AT\r"));
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, 3u);
    EXPECT_EQ(Text(at->Read(64, kSecond).data), "\r\nOK\r\n");
    ASSERT_EQ(upper->DeliveredCount(), 1u);
    EXPECT_EQ(Text(upper->Delivered()[0]), "\r\nOK\r\n") << "by IOCTL 0x2200A0";

    // An unknown command; a command line in two writes; the modem's echo once it is turned on.
    at->Write(Bytes("AT+QBOGUS\r"));
    EXPECT_EQ(Text(at->Read(64, kSecond).data), "\r\nERROR\r\n");
    at->Write(Bytes("A"));
    at->Write(Bytes("T\r"));
    EXPECT_EQ(Text(at->Read(64, kSecond).data), "\r\nOK\r\n");
    // Echo follows the setting in force as each character arrives: the line that turns it on is not echoed.
    at->Write(Bytes("ATE1\r"));
    EXPECT_EQ(Text(at->Read(64, kSecond).data), "\r\nOK\r\n");
    at->Write(Bytes("ATI\r"));
    EXPECT_EQ(Text(at->Read(64, kSecond).data), "ATI\r\r\nQuarn Ostra\r\n\r\nOK\r\n");
    EXPECT_EQ(serial_->Commands(), (std::vector<std::string>{"AT", "AT+QBOGUS", "AT", "ATE1", "ATI"}));
    EXPECT_EQ(upper->DeliveredCount(), 5u) << "one IOCTL per answer";
    EXPECT_EQ(Text(at->Read(64, 100 * kMs).data), "") << "nothing more came";
    at->Write(Bytes("ATE0\r"));
    EXPECT_EQ(Text(at->Read(64, kSecond).data), "ATE0\r\r\nOK\r\n");
    // A write longer than one packet of the port goes out in pieces, all of it, in order.
    std::string line = "AT+QLONG=";
    for (size_t i = 0; line.size() < 9999; i++)
        line += static_cast<char>('0' + i % 10);
    line += '\r';
    const size_t before = serial_->AtReceived().size();
    auto big = at->Write(Bytes(line));
    EXPECT_EQ(big.status, STATUS_SUCCESS);
    EXPECT_EQ(big.information, line.size());
    // The write completes once the port took it; the modem has it when its answer comes.
    EXPECT_EQ(Text(at->Read(64, kSecond).data), "\r\nERROR\r\n") << "a line too long for the modem";
    const std::string got = serial_->AtReceived().substr(before);
    EXPECT_EQ(got.size(), line.size());
    EXPECT_TRUE(got == line) << "the bytes in order";
    EXPECT_EQ(tarvex::test::library::PortOpens("ttyC0"), 1u) << "the first write opened the port";
}

// A write that finds the modem not ready cannot open the port; once the modem is ready again, the next write
// opens it and reaches the modem.
TEST_F(ComBusE2E, AWriteThatCannotOpenThePortLeavesItToTheNextWrite) {
    BootReady({{u"WWANFeatureAT", 1}});
    auto upper = Upper(kAt);
    ASSERT_NE(upper, nullptr);
    auto at = UserFile::Open(upper->Link());
    ASSERT_NE(at, nullptr);
    // A system sleep takes the modem's power: it is not ready until it boots again.
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::Sleep)));
    serial_.reset();
    handshake_.reset();
    ASSERT_TRUE(NT_SUCCESS(rig_->Node().PowerUp()));
    at->Write(Bytes("AT\r"));
    EXPECT_EQ(tarvex::test::library::PortOpens("ttyC0"), 0u);
    Firmware();
    auto w = at->Write(Bytes("AT\r"));
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(Text(at->Read(64, kSecond).data), "\r\nOK\r\n");
    EXPECT_EQ(serial_->Commands(), std::vector<std::string>{"AT"});
}

TEST_F(ComBusE2E, AnswersAreNotDeliveredWhileTheAtChildIsQueriedForRemovalAndAreAgainOnceItIsCancelled) {
    BootReady({{u"WWANFeatureAT", 1}});
    auto upper = Upper(kAt);
    auto at = UserFile::Open(upper->Link());
    ASSERT_NE(at, nullptr);
    at->Write(Bytes("AT\r"));
    ASSERT_EQ(Text(at->Read(64, kSecond).data), "\r\nOK\r\n");

    ASSERT_TRUE(model::wdf::QueryRemove(Child(kAt)));
    EXPECT_EQ(upper->OpenFiles(), 1u) << "the bus driver closed its target; the user's file stays";
    at->Write(Bytes("AT\r"));
    ASSERT_TRUE(serial_->WaitCommands(2, model::Now() + kSecond));
    EXPECT_EQ(Text(at->Read(64, 500 * kMs).data), "") << "the answer is dropped";
    model::wdf::CancelRemove(Child(kAt));
    at->Write(Bytes("AT\r"));
    EXPECT_EQ(Text(at->Read(64, kSecond).data), "\r\nOK\r\n");
    EXPECT_EQ(upper->DeliveredCount(), 2u);
}

TEST_F(ComBusE2E, GnssReadsReturnTheModemsNmeaSentencesWholeAndInOrder) {
    model::modem::SerialOptions serial;
    serial.gnssPeriod = 200 * kMs;
    BootReady({{u"WWANFeatureGNSS", 1}}, serial);
    auto gnss = UserFile::OpenDevice(Child(kGnss));
    ASSERT_NE(gnss, nullptr);
    // A read before anything streams waits in the ring's parked reads.
    auto first = gnss->StartRead(4096);
    model::SleepFor(kSecond);
    EXPECT_FALSE(UserFile::Done(first)) << "the port is not open until the first write";
    EXPECT_EQ(serial_->Sentences().size(), 0u);

    const std::string start = "$PQGNSS,START\r\n";
    EXPECT_EQ(gnss->Write(Bytes(start)).information, start.size());
    auto r = UserFile::Await(first, 5 * kSecond);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    std::string stream = Text(r.data);
    // Reads of an odd size cut sentences; put together they are the modem's, in order.
    stream += ReadAtLeast(*gnss, 1000, 37, 10 * kSecond);
    EXPECT_EQ(serial_->GnssReceived(), start);
    std::vector<std::string> sentences;
    for (size_t at = 0, end; (end = stream.find("\r\n", at)) != std::string::npos; at = end + 2)
        sentences.push_back(stream.substr(at, end + 2 - at));
    ASSERT_GE(sentences.size(), 10u);
    const auto sent = serial_->Sentences();
    ASSERT_GE(sent.size(), sentences.size());
    for (size_t i = 0; i < sentences.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sentences[i], sent[i]);
        const std::string& s = sentences[i];
        ASSERT_GE(s.size(), 6u);
        EXPECT_EQ(s[0], '$');
        const size_t star = s.find('*');
        ASSERT_NE(star, std::string::npos);
        EXPECT_EQ(std::stoul(s.substr(star + 1, 2), nullptr, 16),
                  model::modem::SerialFirmware::Checksum(s.substr(1, star - 1)));
    }
}

TEST_F(ComBusE2E, APendingReadEndsWhenCancelledAndWhenItsFileCloses) {
    BootReady({{u"WWANFeatureAT", 1}, {u"WWANFeatureGNSS", 1}});
    struct Side {
        const char* name;
        std::function<std::unique_ptr<UserFile>()> open;
    } sides[] = {
        {"GNSS child", [this] { return UserFile::OpenDevice(Child(kGnss)); }},
        {"AT upper driver", [this] { return UserFile::Open(Upper(kAt)->Link()); }},
    };
    for (const Side& side : sides) {
        SCOPED_TRACE(side.name);
        auto file = side.open();
        ASSERT_NE(file, nullptr);
        auto cancelled = file->StartRead(64);
        model::SleepFor(100 * kMs);
        ASSERT_FALSE(UserFile::Done(cancelled));
        UserFile::Cancel(cancelled);
        EXPECT_EQ(UserFile::Await(cancelled, kSecond).status, STATUS_CANCELLED);

        auto closed = file->StartRead(64);
        model::SleepFor(100 * kMs);
        ASSERT_FALSE(UserFile::Done(closed));
        file->Close();
        EXPECT_EQ(UserFile::Await(closed, kSecond).status, STATUS_CANCELLED);
    }
}

TEST_F(ComBusE2E, SurpriseRemovalEndsTheChildrensPendingReads) {
    BootReady({{u"WWANFeatureAT", 1}, {u"WWANFeatureGNSS", 1}});
    auto gnss = UserFile::OpenDevice(Child(kGnss));
    auto at = UserFile::Open(Upper(kAt)->Link());
    ASSERT_NE(gnss, nullptr);
    ASSERT_NE(at, nullptr);
    auto gnssRead = gnss->StartRead(64);
    auto atRead = at->StartRead(64);
    model::SleepFor(100 * kMs);
    ASSERT_FALSE(UserFile::Done(gnssRead));
    ASSERT_FALSE(UserFile::Done(atRead));

    rig_->Node().SurpriseRemove();
    auto g = UserFile::Await(gnssRead, 5 * kSecond);
    auto a = UserFile::Await(atRead, 5 * kSecond);
    EXPECT_NE(g.status, STATUS_PENDING);
    EXPECT_FALSE(NT_SUCCESS(g.status));
    EXPECT_NE(a.status, STATUS_PENDING);
    EXPECT_FALSE(NT_SUCCESS(a.status));
    // The handles outlive their devices; new I/O on them fails.
    EXPECT_FALSE(NT_SUCCESS(gnss->Read(8, kSecond).status));
    gnss.reset();
    at.reset();
}

TEST_F(ComBusE2E, TheComInterfacesOnTheMbbDeviceAdmitOnlySystemAndAdministrators) {
    BootReady({{u"WWANFeatureAT", 1}});
    const std::string link = ComLink(u"WWAN_COM_AT_Interface");
    ASSERT_FALSE(link.empty());
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(UserFile::Open(link, &status, model::wdf::Caller::User), nullptr);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    // An administrator gets in; the MBB device's own queues move no port data.
    auto admin = UserFile::Open(link, &status, model::wdf::Caller::Administrator);
    ASSERT_NE(admin, nullptr);
    auto r = admin->Read(16, kSecond);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    EXPECT_TRUE(serial_->Commands().empty());
}

} // namespace

namespace {

// A resource rebalance stops and starts the MBB device while its AT child stays: the stop frees the library's
// ports, and the restarted modem's AT port is opened anew by the next write, which reaches it and is
// answered.
TEST_F(ComBusE2E, AnAtWriteAfterAStopAndStartOfTheMbbDeviceOpensTheNewPortAndIsAnswered) {
    BootReady({{u"WWANFeatureAT", 1}});
    auto upper = Upper(kAt);
    ASSERT_NE(upper, nullptr);
    auto at = UserFile::Open(upper->Link());
    ASSERT_NE(at, nullptr);
    ASSERT_EQ(at->Write(Bytes("AT\r")).status, STATUS_SUCCESS);
    ASSERT_EQ(Text(at->Read(64, kSecond).data), "\r\nOK\r\n");

    serial_.reset();
    handshake_.reset();
    ASSERT_EQ(rig_->Node().Stop(), STATUS_SUCCESS);
    EXPECT_EQ(model::wpp::CountMatching("PORT_CHAR: ttyC0 released"), 1u) << "the stop closed the port";
    // Between the stop and the start the port is not there to write to.
    EXPECT_FALSE(NT_SUCCESS(at->Write(Bytes("AT\r")).status));
    model::modem::HandshakeOptions hs;
    hs.md.featureBytes[0] = 0x02;
    hs.md.ports = {0x200A | 0x8000};
    handshake_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem(), std::move(hs));
    serial_ = std::make_unique<model::modem::SerialFirmware>(rig_->Modem(), *handshake_);
    model::wpp::Clear();
    ASSERT_EQ(rig_->Node().Start(), STATUS_SUCCESS);
    ASSERT_TRUE(Eventually([] { return tarvex::test::Indications("MDM_READY") == 1; }, 10 * kSecond));

    auto w = at->Write(Bytes("AT\r"));
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, 3u);
    EXPECT_EQ(Text(at->Read(64, kSecond).data), "\r\nOK\r\n");
    EXPECT_EQ(serial_->Commands(), std::vector<std::string>{"AT"});
    EXPECT_EQ(tarvex::test::library::PortOpens("ttyC0"), 1u) << "the restarted library's port, opened again";
}

} // namespace
