// The banner, the usage text, the dispatcher's scan and the legacy dash commands.
#include <gtest/gtest.h>

#include "tool_harness.h"

namespace tooltest {
namespace {

// The usage line arrives with its own newline and gets a second one here, so an empty line is
// expected before the colour returns to white. Unlike Failed, it appends no result word.
std::string LegacyUsage(const std::string& line) {
    return R + line + "\n" + W;
}

// Read in the order CapabilityBlock takes them: first flags 0, 1, 0, 0, 1, geofencing 1, SUPL
// flags 0, 0, 1, 1, SUPL version 2.0, root certificate 1.
const std::string kCapabilityDefaults = CapabilityBlock({0, 1, 0, 0, 1, 1, 0, 0, 1, 1, 2, 0, 1});

// Starting with W makes each + a std::string concatenation; two bare literals cannot be added.
const std::string kChipsetDefaults = W + "-------------------------------------\n" + "GNSS CHIPSET INFO\n" +
                                     "-------------------------------------\n" + G +
                                     "ManufacturerID   = Quarn\n" + "HardwareID       = QG-5000\n" +
                                     "FirmwareVersion  = 4.19.042.6\n" + W +
                                     "-------------------------------------\n";

// Cases are brace-initialised by position, so the member order must match the tables below. An
// empty script leaves the receiver at its defaults.
struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string script;
    std::string expected; // after the banner
};

// Each case starts its own process, so no state carries over. The checks are EXPECTs, so one
// failing case does not hide the later ones. Exit code 0 is required even where usage, a failure
// or a missing device is expected.
void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        RunResult run = RunTool(c.args, c.script);
        EXPECT_EQ(run.out, kBanner + c.expected) << c.name;
        EXPECT_EQ(run.exitCode, 0) << c.name;
    }
}

// The contrast to keep: a word beginning with "help" prints the usage and the scan goes on to
// posmode=any, while "bogus" prints it and session=single is never run.
TEST(ToolUsage, BannerUsageAndScan) {
    RunCases({
        {"no arguments", {}, "", UsageText()},
        // "help" first prints the usage without looking for the device: none is there.
        {"help first", {"help"}, "nodevice\n", UsageText()},
        {"help in any case", {"HeLp"}, "nodevice\n", UsageText()},
        {"help later goes on",
         {"posmode=msa", "helpme", "posmode=any"},
         "",
         kOpened + Success("posmode=msa") + UsageText() + Success("posmode=any")},
        {"upper-case legacy word is an option", {"-OPMODE", "msa"}, "", kOpened + UsageText()},
        {"unknown word ends the scan",
         {"startmode=cold", "bogus", "session=single"},
         "",
         kOpened + Success("startmode=cold") + UsageText()},
        {"display is ignored", {"display=anything:at:all"}, "", kOpened},
        {"prefix case ignored", {"PosMode=MSB"}, "", kOpened + Success("PosMode=MSB")},
    });
}

TEST(ToolLegacy, MisfitArgumentsPrintTheirUsageLine) {
    // No device exists: a misfit never opens one.
    const std::string none = "nodevice\n";
    // Since the whole output is compared, a "Looking for installed GNSS Device." line would fail
    // these cases. They cover missing arguments, unlisted values and wrong case (DEVCAP, MSA,
    // NMEA). For the long host, "hslp=" plus 600 characters plus ":7275" makes 610, over the 512
    // limit.
    RunCases({
        {"-get", {"-get"}, none, LegacyUsage("Usage: QuarnGnss.exe -get devcap/chipinfo\n")},
        {"-get value", {"-get", "DEVCAP"}, none, LegacyUsage("Usage: QuarnGnss.exe -get devcap/chipinfo\n")},
        {"-clrass",
         {"-clrass", "eph"},
         none,
         LegacyUsage("Usage: QuarnGnss.exe -clrass all/time/pos/blob\n")},
        {"-opmode", {"-opmode", "MSA"}, none, LegacyUsage("Usage: QuarnGnss.exe -opmode any/msa/msb/mss\n")},
        {"-nmea", {"-nmea", "on"}, none, LegacyUsage("Usage: QuarnGnss.exe -nmea enable/disbale\n")},
        {"-suplver", {"-suplver", "auto"}, none, LegacyUsage("Usage: QuarnGnss.exe -suplver 1/2\n")},
        {"-hslp", {"-hslp", "host"}, none, LegacyUsage("Usage: QuarnGnss.exe -hslp <fqdn> <port>\n")},
        {"-cert",
         {"-cert", "name"},
         none,
         LegacyUsage("Usage: QuarnGnss.exe -cert <name> <certificate_data>\n")},
        {"-singleshot",
         {"-singleshot", "10", "60", "NMEA"},
         none,
         LegacyUsage("Usage: QuarnGnss.exe -singleshot desire_accuracy response_timeout [nmea]\n")},
        {"-periodic",
         {"-periodic", "10"},
         none,
         LegacyUsage("Usage: QuarnGnss.exe -periodic desire_accuracy periodicity [nmea]\n")},
        // The option text would not fit its 512-character buffer.
        {"-hslp too long",
         {"-hslp", std::string(600, 'h'), "7275"},
         none,
         LegacyUsage("Usage: QuarnGnss.exe -hslp <fqdn> <port>\n")},
        {"-singleshot too long",
         {"-singleshot", std::string(500, '1'), "60"},
         none,
         LegacyUsage("Usage: QuarnGnss.exe -singleshot desire_accuracy response_timeout [nmea]\n")},
    });
}

// The success lines show the legacy word rewritten as an option: -opmode mss reports posmode=mss,
// and -hslp joins host and port with a colon. With no device, the error replaces the opened line;
// its HRESULT is printed in decimal, 2147942403 being 0x80070003.
TEST(ToolLegacy, AcceptedCommandsSendTheirOption) {
    RunCases({
        {"-get devcap", {"-get", "devcap"}, "", kOpened + kCapabilityDefaults},
        {"-get chipinfo", {"-get", "chipinfo"}, "", kOpened + kChipsetDefaults},
        {"-clrass", {"-clrass", "pos"}, "", kOpened + Success("clrass=pos")},
        {"-opmode", {"-opmode", "mss"}, "", kOpened + Success("posmode=mss")},
        {"-suplver", {"-suplver", "2"}, "", kOpened + Success("suplver=2")},
        {"-hslp", {"-hslp", "supl.quarn.test", "7275"}, "", kOpened + Success("hslp=supl.quarn.test:7275")},
        {"-cert", {"-cert", "MyRoot", "ABCDEF"}, "", kOpened + Success("Config Supl Cert")},
        {"-cert refused",
         {"-cert", "MyRoot", "ABCDEF"},
         "fail CONFIG_SUPL_CERT\n",
         kOpened + Failed("Config Supl Cert")},
        {"-opmode no device",
         {"-opmode", "msa"},
         "nodevice\n",
         "Looking for installed GNSS Device.\n" + R + "Failed looking for GNSS device, HRESULT 2147942403\n" +
             W},
    });
}

TEST(ToolLegacy, RequestsCarryTheBuiltOption) {
    struct Expect {
        std::vector<std::string> args;
        // Signed and wide like Num's result, so the -1 of an absent field cannot equal an expected
        // value.
        long long type, data;
    };
    // -reseteng and -clrass share type 10 and differ only in data; enabling NMEA sends 0xFF, not
    // 1.
    const Expect cases[] = {
        {{"-reseteng", "extra", "words"}, 10, 0x10A},
        {{"-clrass", "blob"}, 10, 3},
        {{"-nmea", "disable"}, 13, 0},
        {{"-nmea", "enable"}, 13, 0xFF},
        {{"-opmode", "msb"}, 4, 2},
    };
    for (const Expect& c : cases) {
        RunResult run = RunTool(c.args, "");
        auto commands = run.Of("SEND_DRIVERCOMMAND");
        // Must be an ASSERT, because commands[0] is read next; a wrong count ends the whole test,
        // including the checks after the loop.
        ASSERT_EQ(commands.size(), 1u) << c.args[0];
        EXPECT_EQ(Num(commands[0], "type"), c.type) << c.args[0];
        EXPECT_EQ(DataWord(commands[0]), c.data) << c.args[0];
    }

    // -reseteng: the same clear-all command as clrass=all, whatever follows it.
    RunResult reset = RunTool({"-reseteng", "x"}, "");
    EXPECT_EQ(reset.out, kBanner + kOpened + Success("clrass=all"));

    // -cert: the data follows the 788-byte header with its terminator; Size covers header and data.
    RunResult cert = RunTool({"-cert", "MyRoot", "ABCDEF"}, "");
    auto certs = cert.Of("CONFIG_SUPL_CERT");
    ASSERT_EQ(certs.size(), 1u);
    // The input is 798 bytes while the size field below says 794, so the two must not be merged
    // into one expectation.
    EXPECT_EQ(certs[0].inBytes, 792u + 6u);
    EXPECT_EQ(Num(certs[0], "size"), 788 + 6);
    EXPECT_EQ(Num(certs[0], "action"), 1);
    // at() throws when the field is absent, which fails the test, whereas Num would give -1.
    EXPECT_EQ(certs[0].fields.at("name"), "MyRoot");
    // Counts the six characters of ABCDEF without the terminator.
    EXPECT_EQ(Num(certs[0], "certsize"), 6);
    EXPECT_EQ(certs[0].fields.at("data"), "ABCDEF");

    RunResult supl = RunTool({"-suplver", "1"}, "");
    auto versions = supl.Of("SEND_DRIVERCOMMAND");
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0].inBytes, 540u);
    EXPECT_EQ(Num(versions[0], "type"), 12);
    // Only the declared data length, separate from the 540 bytes of the whole request.
    EXPECT_EQ(Num(versions[0], "datasize"), 8);
    EXPECT_EQ(DataWord(versions[0]), 1);
}

} // namespace
} // namespace tooltest
