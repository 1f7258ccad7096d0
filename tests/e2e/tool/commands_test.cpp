// The key=value configuration and information commands, certificate parsing and failing requests.
#include <gtest/gtest.h>

#include "tool_harness.h"

namespace tooltest {
namespace {

// Runs the tool against a scripted driver and checks both what it prints and which requests reach
// the driver. A test feeds its rows to RunTool, which takes the options and the driver's script
// and returns the printed text with a log of requests. The text is compared as a whole with a
// string built from kBanner, kOpened and the Success or Failed line, so an extra line fails a row
// as surely as a missing one. Of() then picks the logged requests by name, and Num or DataWord
// reads their values. Each row is a RunTool call of its own, so rows do not build on one another.
struct CommandCase {
    const char* arg;
    long long type; // -1: no request is sent
    long long data; // -1: no data word
    // Goes with data: rows that carry a data word expect 4, and the one row with data -1,
    // startmode=cold, expects 0.
    long long dataSize;
};

// Many options share a request type and differ in the data word alone: type 13 carries 0xFF, 0,
// 0x100 or 0x200 depending on the option. The table also pins how values are matched. Upper case
// is accepted, as in log=DNMEA, and posmode=msab gives the same request as posmode=msa, so text
// after a known word is ignored there.
TEST(ToolCommands, DriverCommandTable) {
    const CommandCase cases[] = {
        {"log=enmea", 13, 0xFF, 4},       {"log=DNMEA", 13, 0, 4},           {"log=eatcmd", 0x102, 1, 4},
        {"log=datcmd", 0x102, 0, 4},      {"log=edrv", 0x103, 1, 4},         {"log=ddrv", 0x103, 0, 4},
        {"feature=edev", 0x104, 1, 4},    {"feature=ddev", 0x104, 0, 4},     {"feature=eagps", 0x105, 1, 4},
        {"feature=dagps", 0x105, 0, 4},   {"feature=epgps", 0x106, 1, 4},    {"feature=dpgps", 0x106, 0, 4},
        {"feature=enmea", 13, 0x100, 4},  {"feature=dnmea", 13, 0x200, 4},   {"feature=esvc", 1, 1, 4},
        {"feature=dsvc", 1, 0, 4},        {"feature=enireq", 2, 1, 4},       {"feature=dnireq", 2, 0, 4},
        {"posmode=msa", 4, 1, 4},         {"posmode=msb", 4, 2, 4},          {"posmode=mss", 4, 4, 4},
        {"posmode=any", 4, 0, 4},         {"posmode=msab", 4, 1, 4},         {"startmode=cold", 9, -1, 0},
        {"startmode=warm", 10, 0x107, 4}, {"startmode=AIDED", 10, 0x108, 4}, {"clrass=time", 10, 1, 4},
        {"clrass=pos", 10, 2, 4},         {"clrass=blob", 10, 3, 4},         {"clrass=eph", 10, 0x101, 4},
        {"clrass=alm", 10, 0x102, 4},     {"clrass=utc", 10, 0x103, 4},      {"clrass=ino", 10, 0x104, 4},
        {"clrass=svh", 10, 0x105, 4},     {"clrass=all", 10, 0x10A, 4},
    };
    for (const CommandCase& c : cases) {
        RunResult run = RunTool({c.arg}, "");
        // The Success line repeats the option as it was typed, so log=DNMEA is expected back in
        // capitals.
        EXPECT_EQ(run.out, kBanner + kOpened + Success(c.arg)) << c.arg;
        auto commands = run.Of("SEND_DRIVERCOMMAND");
        // ASSERT rather than EXPECT, because the lines below index commands[0]. A row that fails
        // here ends the whole test, and the rows after it are not run.
        ASSERT_EQ(commands.size(), 1u) << c.arg;
        // The request keeps its 536 bytes even for startmode=cold, which has no data. The datasize
        // field is what tells the two forms apart.
        EXPECT_EQ(commands[0].inBytes, 536u) << c.arg;
        EXPECT_EQ(Num(commands[0], "size"), 536) << c.arg;
        EXPECT_EQ(Num(commands[0], "type"), c.type) << c.arg;
        EXPECT_EQ(Num(commands[0], "datasize"), c.dataSize) << c.arg;
        if (c.data >= 0) {
            EXPECT_EQ(DataWord(commands[0]), c.data) << c.arg;
        }
    }
}

// This record holds 8 data bytes where the other commands hold 4, which takes the request from 536
// to 540 bytes. The value is judged by how it begins: suplver=12 sends major version 1, and AUTO
// sends 0.
TEST(ToolCommands, SuplVersionRecord) {
    const std::pair<const char*, long long> cases[] = {
        {"suplver=1", 1}, {"suplver=2", 2}, {"suplver=12", 1}, {"suplver=AUTO", 0}};
    for (const auto& [arg, major] : cases) {
        RunResult run = RunTool({arg}, "");
        EXPECT_EQ(run.out, kBanner + kOpened + Success(arg)) << arg;
        auto commands = run.Of("SEND_DRIVERCOMMAND");
        ASSERT_EQ(commands.size(), 1u) << arg;
        EXPECT_EQ(commands[0].inBytes, 540u) << arg;
        EXPECT_EQ(Num(commands[0], "size"), 540) << arg;
        EXPECT_EQ(Num(commands[0], "type"), 12) << arg;
        EXPECT_EQ(Num(commands[0], "datasize"), 8) << arg;
        EXPECT_EQ(DataWord(commands[0]), major) << arg;
    }
}

// The device is opened before the value is looked at, so kOpened precedes the usage text, and
// neither a Success nor a Failed line follows. Matching differs between options: info=devcapx is
// refused although it begins with a known word, while posmode=msab in the table above is accepted.
// A word from another option's list does not help either, as startmode=time shows.
TEST(ToolCommands, ValuesOutsideTheListPrintUsageAndSendNothing) {
    const std::pair<const char*, std::string> cases[] = {
        {"log=x", "\nUsage: QuarnGnss.exe log=[enmea / eatcmd / dnmea / datcmd]\n"},
        {"feature=x",
         "\nUsage: QuarnGnss.exe feature=[eagps / epgps / esvc / enireq / dagps / dpgps / dsvc / dnireq]\n"},
        {"posmode=ms", "\nUsage: QuarnGnss.exe posmode=[msa / msb / mss / any]\n"},
        {"suplver=3", "\nUsage: QuarnGnss.exe suplver=[1 / 2 / auto]\n"},
        {"startmode=time", "\nUsage: QuarnGnss.exe startmode=[cold / hot / warm]\n"},
        {"clrass=x",
         "\nUsage: QuarnGnss.exe clrass=[time / pos / alm / eph / utc / ino / svh / blob / all]\n"},
        // Start-mode words count only behind "startmode=", whatever stands where its value would be.
        {"clrass=abccold",
         "\nUsage: QuarnGnss.exe clrass=[time / pos / alm / eph / utc / ino / svh / blob / all]\n"},
        {"clrass=",
         "\nUsage: QuarnGnss.exe clrass=[time / pos / alm / eph / utc / ino / svh / blob / all]\n"},
        {"info=devcapx", "\nUsage: QuarnGnss.exe info=[devcap / chipinfo]\n"},
        // A hot start sends and prints nothing.
        {"startmode=hot", ""},
    };
    for (const auto& [arg, usage] : cases) {
        RunResult run = RunTool({arg}, "");
        EXPECT_EQ(run.out, kBanner + kOpened + usage) << arg;
        EXPECT_TRUE(run.Of("SEND_DRIVERCOMMAND").empty()) << arg;
    }
}

TEST(ToolCommands, SuplSettingsAndCertificates) {
    RunResult hslp = RunTool({"hslp=supl.quarn.test:7275"}, "");
    EXPECT_EQ(hslp.out, kBanner + kOpened + Success("hslp=supl.quarn.test:7275"));
    auto hslps = hslp.Of("SET_SUPL_HSLP");
    ASSERT_EQ(hslps.size(), 1u);
    EXPECT_EQ(hslps[0].inBytes, 1044u);
    EXPECT_EQ(Num(hslps[0], "size"), 1044);
    EXPECT_EQ(hslps[0].fields.at("hslp"), "supl.quarn.test:7275");

    // An address longer than its field is cut to 259 characters.
    std::string longHost(300, 'a');
    RunResult cut = RunTool({"hslp=" + longHost}, "");
    auto cuts = cut.Of("SET_SUPL_HSLP");
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].fields.at("hslp"), std::string(259, 'a'));

    // Here in is the byte count handed to the driver and size is the field inside the request.
    // They are kept apart because they differ when a certificate is attached.
    struct CertCase {
        const char* arg;
        unsigned long in;
        long long size, action;
        const char* name;
        long long certSize;
    };
    // With the six characters of ABCDEF attached, 798 bytes are sent while the size field says
    // 794. Without a certificate both are 792. The name comes from the argument for certdel alone;
    // the other two rows expect fixed names.
    const CertCase certs[] = {
        {"cert=ABCDEF", 792 + 6, 788 + 6, 1, "name", 6},
        {"certdel=MyRoot", 792, 792, 2, "MyRoot", 0},
        {"certdelall", 792, 792, 3, "DigiCert Global Root G2", 0},
    };
    for (const CertCase& c : certs) {
        RunResult run = RunTool({c.arg}, "");
        EXPECT_EQ(run.out, kBanner + kOpened + Success(c.arg)) << c.arg;
        auto requests = run.Of("CONFIG_SUPL_CERT");
        ASSERT_EQ(requests.size(), 1u) << c.arg;
        EXPECT_EQ(requests[0].inBytes, c.in) << c.arg;
        EXPECT_EQ(Num(requests[0], "size"), c.size) << c.arg;
        EXPECT_EQ(Num(requests[0], "action"), c.action) << c.arg;
        EXPECT_EQ(requests[0].fields.at("name"), c.name) << c.arg;
        EXPECT_EQ(Num(requests[0], "certsize"), c.certSize) << c.arg;
    }
}

TEST(ToolCommands, CertificateAtCommands) {
    // The letters repeat every 26, which does not divide 300, so the pieces start differently: the
    // first with A, the second with O (300 % 26 = 14) and the third with C (600 % 26 = 2). Swapped
    // or shifted pieces therefore change the output.
    std::string data650;
    for (int i = 0; i < 650; i++)
        data650 += static_cast<char>('A' + i % 26);
    // n is the length of the whole certificate, repeated on each line, and k is the number of the
    // piece, counted from 1.
    auto line = [](const std::string& piece, size_t n, int k) {
        return G + "AT+XLTC=\"" + piece + "\"," + std::to_string(n) + "," + std::to_string(k) + ",0\r\n\n" +
               W;
    };
    struct Case {
        std::string arg, expected;
    };
    // 650 characters split into 300, 300 and 50. Exactly 300 give one line with no empty second
    // piece, a space is kept and counted, and an empty value prints no command at all.
    const Case cases[] = {
        {"parse_cert=" + data650, line(data650.substr(0, 300), 650, 1) +
                                      line(data650.substr(300, 300), 650, 2) +
                                      line(data650.substr(600), 650, 3)},
        {"parse_cert=" + std::string(300, 'x'), line(std::string(300, 'x'), 300, 1)},
        {"parse_cert=AB CD", line("AB CD", 5, 1)},
        {"parse_cert=", ""},
    };
    // No device is needed, nor opened.
    for (const Case& c : cases) {
        RunResult run = RunTool({c.arg}, "nodevice\n");
        EXPECT_EQ(run.out, kBanner + c.expected) << c.arg.substr(0, 20);
    }
}

TEST(ToolCommands, CapabilityAndChipsetPrinters) {
    const std::string tail = W + "-------------------------------------\n";
    struct Case {
        const char* name;
        std::string arg, script, expected;
    };
    // In the lists given to CapabilityBlock the sixth value is the geofencing support, and the
    // eleventh and twelfth are the SUPL major and minor version. The 20 byte answer covers the
    // first three flags, so the other ten values are expected as 0.
    const Case cases[] = {
        {"all false, version 0 whatever the minor", "info=DEVCAP",
         "capability SupportMultipleAppSessions=0 SupportContinuousTracking=0 GeofencingSupport=0 "
         "SupportSuplV1=0 SupportSuplV2=0 SuplMajorVersion=0 SuplMinorVersion=3 "
         "SupportMultipleSuplRootCert=0\n",
         CapabilityBlock({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0})},
        {"all true", "info=devcap",
         "capability SupportMultipleFixSessions=1 RequireAGnssInjection=1 SupportDistanceTracking=1 "
         "GeofencingSupport=3 SupportCpLocation=1 SupportUplV2=1 SuplMajorVersion=2 SuplMinorVersion=1\n",
         CapabilityBlock({1, 1, 1, 1, 1, 3, 1, 1, 1, 1, 2, 1, 1})},
        // A short answer: what it left out prints as FALSE and 0.
        {"short capability", "info=devcap",
         "capability SupportMultipleFixSessions=1 RequireAGnssInjection=1\nshort GET_DEVICE_CAPABILITY "
         "bytes=20\n",
         CapabilityBlock({1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"capability refused", "info=devcap", "fail GET_DEVICE_CAPABILITY\n",
         Failed("Get Device Capability")},
        {"chipset", "info=ChipInfo", "chipset manufacturer=Acme hardware=HW-1 firmware=\"9.9 beta\"\n",
         W + "-------------------------------------\n" + "GNSS CHIPSET INFO\n" +
             "-------------------------------------\n" + G + "ManufacturerID   = Acme\n" +
             "HardwareID       = HW-1\n" + "FirmwareVersion  = 9.9 beta\n" + tail},
        // 18 bytes reach only the first five characters of the manufacturer.
        {"short chipset", "info=chipinfo", "short GET_CHIPSETINFO bytes=18\n",
         W + "-------------------------------------\n" + "GNSS CHIPSET INFO\n" +
             "-------------------------------------\n" + G + "ManufacturerID   = Quarn\n" +
             "HardwareID       = \n" + "FirmwareVersion  = \n" + tail},
        {"chipset refused", "info=chipinfo", "fail GET_CHIPSETINFO\n", Failed("Get Chipset Information")},
    };
    for (const Case& c : cases) {
        RunResult run = RunTool({c.arg}, c.script);
        EXPECT_EQ(run.out, kBanner + kOpened + c.expected) << c.name;
    }
}

// The count=1 in the first two scripts limits the fault to the first request, so the second option
// shows that the tool carries on after a failure.
TEST(ToolCommands, FailingAndStuckRequests) {
    // A refused request prints its Failed line; the next option still runs.
    RunResult refused = RunTool({"posmode=msa", "log=enmea"}, "fail SEND_DRIVERCOMMAND count=1\n");
    EXPECT_EQ(refused.out, kBanner + kOpened + Failed("posmode=msa") + Success("log=enmea"));

    // A driver that never answers a synchronous request: it is cancelled after 30 s and fails.
    RunResult stuck = RunTool({"log=enmea", "log=dnmea"}, "pend SEND_DRIVERCOMMAND count=1\n");
    EXPECT_EQ(stuck.out, kBanner + kOpened + Failed("log=enmea") + Success("log=dnmea"));
    auto commands = stuck.Of("SEND_DRIVERCOMMAND");
    // The cancelled request is logged too, so two entries are expected although one of them
    // succeeded.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].status, "STATUS_CANCELLED");
    // The second request goes out once the first has been given up, so its time measures the 30 s
    // wait, with 1 ms of tolerance.
    EXPECT_NEAR(commands[1].atMs, 30000, 1);

    // A request that cannot be allocated counts as failed (the first allocation is the interface list).
    RunResult noMemory = RunTool({"posmode=msa"}, "alloc_fail skip=1\n");
    // skip=1 lets the interface list be allocated, which is why the device still opens and kOpened
    // is printed before the failure.
    EXPECT_EQ(noMemory.out, kBanner + kOpened + Failed("posmode=msa"));
    EXPECT_TRUE(noMemory.Of("SEND_DRIVERCOMMAND").empty());
}

} // namespace
} // namespace tooltest
