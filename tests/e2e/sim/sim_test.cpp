// The scenario runner as a user runs it: its report, its exit status, its option errors, and the trace and
// capture files it writes (the capture read back with tshark).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "run_child.h"
#include "wpp/recorder.h"

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "tarvex_sim_" + std::to_string(::getpid()) + "_" + name;
}

// Runs a shell command; stdout and stderr are kept apart.
Outcome Shell(const std::string& command) {
    const std::string out = TempPath("out"), err = TempPath("err");
    const int rc = tarvex::test::RunChild(command + " >" + out + " 2>" + err);
    Outcome r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, Slurp(out), Slurp(err)};
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

Outcome Sim(const std::string& args) {
    return Shell(std::string(TARVEX_SIM) + " " + args);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);)
        out.push_back(line);
    return out;
}

// The counts of a summary line "LABEL: A (B bytes) to the modem, C (D bytes) from it" or "LABEL: A to the
// modem, C from it"; empty when there is none.
std::vector<unsigned long long> Counts(const std::string& out, const std::string& label) {
    const size_t at = out.find("  " + label + ": ");
    if (at == std::string::npos)
        return {};
    const std::string line = out.substr(at, out.find('\n', at) - at);
    unsigned long long a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(line.c_str(), " %*[^:]: %llu (%llu bytes) to the modem, %llu (%llu bytes) from it", &a,
                    &b, &c, &d) == 4)
        return {a, b, c, d};
    if (std::sscanf(line.c_str(), " %*[^:]: %llu to the modem, %llu from it", &a, &c) == 2)
        return {a, c};
    return {};
}

TEST(ScenarioRunner, DefaultScenarioRunsEveryStepInTimeOrderAndEndsWithNothingLeft) {
    const Outcome r = Sim("");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* step :
         {"load", "boot", "mbim", "traffic", "at", "gnss", "idle", "sleep", "crash", "fldr", "remove"})
        EXPECT_NE(r.out.find(std::string("] ") + step + " "), std::string::npos) << step;
    EXPECT_NE(r.out.find("summary: 13 steps: 13 passed, 0 failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MBIM device caps: 2 sessions"), std::string::npos) << "the modem's answer, parsed";
    EXPECT_NE(r.out.find("the session carries traffic again"), std::string::npos) << "after the idle wake";
    // The session lost with the modem's power is connected again after the resume, and carries traffic.
    const size_t resumed = r.out.find("session 0 dropped: the modem lost power");
    ASSERT_NE(resumed, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mbim    passed", resumed), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("traffic passed       1000 echo replies and 2000 UDP echoes, every byte checked", resumed),
        std::string::npos)
        << r.out;
    // Every packet the host sent came back, the same size; OPEN, device caps and CONNECT went to the modem
    // for each connection, their answers and the CONNECT indication came back.
    const auto ip = Counts(r.out, "IP packets");
    ASSERT_EQ(ip.size(), 4u) << r.out;
    EXPECT_GE(ip[0], 6000u);
    EXPECT_EQ(ip[2], ip[0]);
    EXPECT_EQ(ip[3], ip[1]);
    EXPECT_EQ(Counts(r.out, "MBIM messages"), (std::vector<unsigned long long>{6, 8})) << r.out;
    EXPECT_NE(r.out.find("AT> AT  <\\r\\nOK\\r\\n"), std::string::npos) << "the modem's answer, shown";
    EXPECT_NE(r.out.find("NMEA $GPGGA,"), std::string::npos);
    EXPECT_NE(r.out.find("pool ledger: 0 bytes in 0 allocations outstanding, 0 framework objects alive"),
              std::string::npos);
    EXPECT_NE(r.out.find("modem state MDM_READY"), std::string::npos);
    EXPECT_NE(r.out.find("modem state CRASH"), std::string::npos);
    // One log over all steps, in virtual-time order, each progress line with virtual and wall time.
    double last = -1;
    int progress = 0;
    for (const std::string& line : Lines(r.out)) {
        double t = 0;
        if (std::sscanf(line.c_str(), " %lf s ", &t) == 1 && line.find(" s  ") != std::string::npos) {
            EXPECT_GE(t, last) << line;
            last = t;
        }
        if (line.rfind("[", 0) == 0) {
            progress++;
            EXPECT_NE(line.find("virtual "), std::string::npos) << line;
            EXPECT_NE(line.find("wall "), std::string::npos) << line;
        }
    }
    EXPECT_EQ(progress, 13);
}

// A port the driver key switches off has no child: its step is skipped, saying so, and the run passes; the
// port mask can switch it on again.
struct SwitchedOffCase {
    const char* args;
    std::vector<const char*> expect;
};

TEST(ScenarioRunner, AStepWhosePortIsSwitchedOffIsSkippedAndTheRunPasses) {
    const SwitchedOffCase cases[] = {
        {"--set WWANFeatureAT=0", {"at      skipped      the AT port is switched off", "gnss    passed"}},
        {"--set WWANFeatureGNSS=0", {"at      passed", "gnss    skipped      the GNSS port is switched off"}},
        {"--set WWANFeatureAT=0 --set WWANCIDBufferPortConfig=0x1", {"at      passed", "gnss    passed"}},
    };
    for (const SwitchedOffCase& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = Sim(std::string("--scenario ports ") + c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const char* text : c.expect)
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        EXPECT_NE(r.out.find("scenario passed"), std::string::npos) << r.out;
    }
}

// One rule for every fault: the header names it; the step that meets it ends as the fault makes it end once
// the system reacted as it must; a step that needs what it took away is skipped; the summary says where it
// was met and what it caused; the run passes when no step failed and every fault was met.
struct FaultCase {
    const char* args;
    int status;
    std::vector<const char*> expect;
};

TEST(ScenarioRunner, EveryFaultEndsByOneRuleAndTheSummarySaysWhatItCaused) {
    const FaultCase cases[] = {
        {"--scenario bringup --fault hs-timeout",
         0,
         {"faults: hs-timeout: the MD core never answers",
          "boot    expected end handshake timed out: the expected end with --fault hs-timeout",
          "fault hs-timeout: met in step 2 (boot): the handshake timed out after 60.", "scenario passed"}},
        {"--scenario fldr --fault fldr-refused",
         0,
         {"faults: fldr-refused", "fldr    expected end reset refused (STATUS_UNSUCCESSFUL)",
          "fault fldr-refused: met in step 3 (fldr): the bus driver refused the reset", "scenario passed"}},
        {"--scenario fldr --fault fldr-at-dispatch",
         0,
         {"faults: fldr-at-dispatch", "[3/4] fldr    passed",
          "fault fldr-at-dispatch: met in step 3 (fldr): the reset's completion ran at DISPATCH_LEVEL",
          "scenario passed"}},
        {"--scenario data --fault connect-refused",
         0,
         {"MBIM CONNECT session 0: STATUS_UNSUCCESSFUL, status 2 (FAILURE), activation state 3 (Deactivated)",
          "mbim    expected end session 0 refused", "traffic skipped      no data session (session 0 refused",
          "fault connect-refused: met in step 3 (mbim): the modem refused session 0 with MBIM status 2 "
          "(FAILURE)",
          "scenario passed"}},
        {"--scenario data --fault net-drop",
         0,
         {"traffic expected end 1000 sent, none answered", "remove  passed",
          "IP packets: 1000 (84000 bytes) to the modem, 0 (0 bytes) from it",
          "fault net-drop: met in step 4 (traffic)", "scenario passed"}},
        // The handshake time-out leaves nothing to reset, so the refused reset is never met: the run tested
        // nothing of it.
        {"--scenario fldr --fault hs-timeout --fault fldr-refused",
         1,
         {"faults: hs-timeout", "        fldr-refused",
          "fldr    skipped      the modem is not READY after the boot", "fault fldr-refused: not met",
          "scenario FAILED"}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = Sim(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const char* text : c.expect)
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
        EXPECT_NE(r.out.find("0 bytes in 0 allocations outstanding, 0 framework objects alive"),
                  std::string::npos)
            << r.out;
    }
    // After the handshake time-out nothing needing a ready modem runs, and the device is still removed.
    const Outcome r = Sim("--scenario idle --fault hs-timeout");
    EXPECT_NE(r.out.find("idle    skipped"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("remove  passed"), std::string::npos) << r.out;
}

// A step that ends without leaving the modem unready does not stop the steps after it: with the network
// dropping every packet, the idle step's wake succeeds and the modem is READY, so sleep and the rest run.
TEST(ScenarioRunner, StepsAfterAnEndThatLeftTheModemReadyRun) {
    const Outcome r = Sim("--fault net-drop");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("idle    expected end 16 sent, none answered"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sleep   passed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fldr    passed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not READY"), std::string::npos) << r.out;
}

struct OptionCase {
    const char* args;
    const char* error; // on stderr; empty: accepted
};

TEST(ScenarioRunner, EveryOptionIsCheckedAndItsErrorGoesToStderr) {
    const OptionCase cases[] = {
        {"--messages -1", "--messages: '-1' is not a number"},
        {"--messages abc", "--messages: 'abc' is not a number"},
        {"--messages 33", "--messages: must be from 1 to 32"},
        {"--messages 0", "--messages: must be from 1 to 32"},
        {"--messages 99999999999", "--messages: '99999999999' is not a number"},
        {"--line --messages 8", "--line and --messages 8 exclude each other"},
        {"--processors 65", "--processors: must be from 1 to 64"},
        {"--packets 0", "--packets: must be from 1 to 100000000"},
        {"--packets 100000001", "--packets: must be from 1 to 100000000"},
        {"--scenario foo", "unknown scenario 'foo'"},
        {"--scenario", "--scenario needs a value"},
        {"--fault nope", "unknown fault 'nope'"},
        {"--frobnicate", "unknown option '--frobnicate'"},
        {"--line=1", "--line takes no value"},
        {"--set Foo=1", "--set: unknown switch 'Foo'"},
        {"--set WWANFeatureAT", "--set: 'WWANFeatureAT' is not NAME=VALUE"},
        {"--set WWANFeatureAT=0x1FFFFFFFF", "is not a number from 0 to 4294967295"},
        {"--set WWANFeatureAT=-1", "is not a number from 0 to 4294967295"},
        {"--help=1", "--help takes no value"},
        {"--scenario bringup --fault fldr-refused",
         "--fault fldr-refused: no step of this scenario meets it"},
        {"--trace /nonexistent/dir/trace.txt", "'/nonexistent/dir/trace.txt': No such file or directory"},
        {"--pcap /nonexistent/dir/run.pcapng", "'/nonexistent/dir/run.pcapng': No such file or directory"},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = Sim(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "nothing on stdout";
    }
    for (const char* level : {"abc", "9", "-1", ""}) {
        const Outcome bad = Shell(std::string("TARVEX_TRACE_LEVEL='") + level + "' " + TARVEX_SIM);
        EXPECT_EQ(bad.status, 2) << level;
        EXPECT_NE(bad.err.find("TARVEX_TRACE_LEVEL: '" + std::string(level) + "' is not a level from 0 to 5"),
                  std::string::npos)
            << bad.err;
    }
    // --opt=value is the same as --opt value.
    const Outcome r = Sim("--scenario=bringup --messages=4 --processors=1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 processors, 4 message interrupts"), std::string::npos) << r.out;
}

// The traffic step sends as many UDP datagrams as asked, and takes each back.
TEST(ScenarioRunner, TheTrafficStepSendsThePacketsAsked) {
    const Outcome r = Sim("--scenario data --packets=300");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("traffic passed       1000 echo replies and 300 UDP echoes"), std::string::npos)
        << r.out;
    const auto ip = Counts(r.out, "IP packets");
    ASSERT_EQ(ip.size(), 4u) << r.out;
    EXPECT_EQ(ip[0], 1300u);
    EXPECT_EQ(ip[2], 1300u);
}

// A switch set on the command line is in the driver key when device add reads it.
TEST(ScenarioRunner, SwitchesReachTheDriverKeyBeforeDeviceAdd) {
    const std::string trace = TempPath("switches.trace");
    const Outcome r =
        Sim("--scenario bringup --set WWANCIDBufferPortConfig=0x81 --set WWANFeatureADB=1 --trace " + trace);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("driver key: WWANCIDBufferPortConfig = 129"), std::string::npos) << r.out;
    std::ifstream in(trace);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("mask 0x81: GNSS 1 maker GNSS 0 AT 1 ADB 1 NPT 0"), std::string::npos);
}

TEST(ScenarioRunner, HelpListsScenariosStepsFaultsAndRangesAndVersionNamesTheDriver) {
    for (const char* option : {"--help", "-h"}) {
        const Outcome r = Sim(option);
        EXPECT_EQ(r.status, 0) << option;
        for (const char* text : {"default",
                                 "bringup",
                                 "crash",
                                 "fldr",
                                 "data",
                                 "mbim",
                                 "traffic",
                                 "net-drop",
                                 "connect-refused",
                                 "1 to 32",
                                 "1 to 64",
                                 "hs-timeout",
                                 "--opt=VALUE",
                                 "--pcap FILE",
                                 "--trace FILE",
                                 "--set NAME=VALUE",
                                 "WWANCDConfig",
                                 "every fault was met",
                                 "met by: fldr",
                                 "--version",
                                 "exit status"})
            EXPECT_NE(r.out.find(text), std::string::npos) << option << ": " << text;
    }
    // The version the driver's image traces as it loads.
    const Outcome v = Sim("--version");
    EXPECT_EQ(v.status, 0) << v.err;
    unsigned a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(std::sscanf(v.out.c_str(), "tarvex-sim: Tarvex %u.%u.%u.%u", &a, &b, &c, &d), 4) << v.out;
}

TEST(ScenarioRunner, TraceAndCaptureFilesAreWrittenAndTsharkReadsTheCapture) {
    const std::string trace = TempPath("trace.txt"), pcap = TempPath("run.pcapng");
    const Outcome r = Sim("--scenario fldr --trace " + trace + " --pcap " + pcap);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string text = Slurp(trace);
    EXPECT_NE(text.find("TRACE_FLAG_RESET"), std::string::npos);
    EXPECT_NE(text.find("FLDR_Completetion"), std::string::npos);
    const Outcome t = Shell("tshark -r " + pcap + " -q -z io,stat,0");
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(r.out.find("MBIM messages: "), std::string::npos);
    std::remove(trace.c_str());
    std::remove(pcap.c_str());
}

// A data session's capture: tshark decodes the MBIM exchange that connected it (device caps and the CONNECT
// answer down to their fields) and every ICMP and UDP packet that crossed the modem boundary, each way; the
// trace file has every message of the run, more than the recorder's rings hold.
TEST(ScenarioRunner, TheCaptureHoldsTheSessionsMbimExchangeAndEveryIpPacket) {
    const std::string trace = TempPath("data.trace"), pcap = TempPath("data.pcapng");
    const Outcome r = Sim("--scenario data --trace " + trace + " --pcap " + pcap);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The modem boundary: its MBIM interface and the IP one.
    const Outcome t =
        Shell("tshark -r " + pcap +
              " -Y 'frame.interface_id <= 1' -T fields -E 'separator=|' -e frame.packet_flags_direction "
              "-e mbim.control.header.message_type -e mbim.control.cid "
              "-e mbim.control.device_caps_info.max_sessions "
              "-e mbim.control.connect_info.activation_state -e ip.src -e ip.dst -e icmp.type "
              "-e udp.dstport -e frame.len");
    ASSERT_EQ(t.status, 0) << t.err;
    std::map<std::string, int> seen; // every field but the length
    unsigned long long ipBytes[2] = {0, 0};
    for (const std::string& line : Lines(t.out)) {
        const size_t last = line.rfind('|');
        const std::string fields = line.substr(0, last);
        seen[fields]++;
        if (fields.find("|10.0.0.") != std::string::npos)
            ipBytes[fields.rfind("0x00000001", 0) == 0 ? 1 : 0] += std::stoull(line.substr(last + 1));
    }
    const std::map<std::string, int> expected = {
        // Outbound (direction 2): OPEN, device caps query, CONNECT set; inbound (1): their answers and the
        // CONNECT indication.
        {"0x00000002|0x00000001|||||||", 1},
        {"0x00000002|0x00000003|1||||||", 1},
        {"0x00000002|0x00000003|12||||||", 1},
        {"0x00000001|0x80000001|||||||", 1},
        {"0x00000001|0x80000003|1|2|||||", 1},
        {"0x00000001|0x80000003|12||1||||", 1},
        {"0x00000001|0x80000007|12||1||||", 1},
        // Echo requests out, replies from the peer in; the UDP stream to the echo port and back.
        {"0x00000002|||||10.0.0.2|10.0.0.1|8|", 1000},
        {"0x00000001|||||10.0.0.1|10.0.0.2|0|", 1000},
        {"0x00000002|||||10.0.0.2|10.0.0.1||7", 2000},
        {"0x00000001|||||10.0.0.2|10.0.0.1||7", 2000},
    };
    EXPECT_EQ(seen, expected) << t.out.substr(0, 2000);
    // What the capture holds is what the summary counted.
    const auto ip = Counts(r.out, "IP packets");
    ASSERT_EQ(ip.size(), 4u) << r.out;
    EXPECT_EQ(ip[1], ipBytes[0]);
    EXPECT_EQ(ip[3], ipBytes[1]);

    const std::string text = Slurp(trace);
    size_t verbose = 0;
    for (size_t at = text.find(" L5 "); at != std::string::npos; at = text.find(" L5 ", at + 1))
        verbose++;
    EXPECT_GT(verbose, model::wpp::kRecorderCapacity) << "the run traced more than the rings hold";
    EXPECT_NE(text.find("class_create: ccci_node"), std::string::npos) << "the first messages are there too";
    EXPECT_NE(text.find("DriverUnload"), std::string::npos) << "and the last";
    std::remove(trace.c_str());
    std::remove(pcap.c_str());
}

// The default run's capture shows the driver's other boundaries too: the MBIM fragments as MbbCx hands
// them over and takes them back (into the driver and out of it), and the lower driver's requests with their
// codes, routes and targets, the IHV packets' messages decoded; nothing is malformed.
TEST(ScenarioRunner, TheCaptureShowsMbbCxsSideAndTheLowerDriversRequests) {
    const std::string pcap = TempPath("sides.pcapng");
    const Outcome r = Sim("--pcap " + pcap);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Outcome t =
        Shell("tshark -r " + pcap +
              " -Y 'frame.interface_id != 1' -T fields -E 'separator=|' -e frame.interface_name "
              "-e frame.packet_flags_direction -e mbim.control.header.message_type "
              "-e frame.comment -e _ws.malformed");
    ASSERT_EQ(t.status, 0) << t.err;
    std::map<std::string, int> seen;
    for (const std::string& line : Lines(t.out))
        seen[line]++;
    // Each OPEN and its answer at each boundary: MbbCx's, the modem's, and the copies for the lower driver.
    const int opens = seen["mbim-mbbcx|0x00000001|0x00000001||"];
    EXPECT_GE(opens, 1) << t.out;
    EXPECT_EQ(seen["mbim-mbbcx|0x00000002|0x80000001||"], opens);
    EXPECT_EQ(seen["mbim|0x00000002|0x00000001||"], opens);
    EXPECT_EQ(seen["mbim|0x00000001|0x80000001||"], opens);
    EXPECT_EQ(seen["ihv|0x00000002|0x00000001|IOCTL 0x220C9C route 2 target 1|"], opens);
    EXPECT_EQ(seen["ihv|0x00000002|0x80000001|IOCTL 0x220C98 route 2 target 1|"], opens);
    EXPECT_GE(seen["ihv|0x00000002||IOCTL 0x220CA4|"], 1) << "the D0 notice";
    size_t mbbcx = 0, modem = 0;
    for (const auto& [line, n] : seen) {
        EXPECT_EQ(line.find("Malformed"), std::string::npos) << line;
        mbbcx += line.rfind("mbim-mbbcx|", 0) == 0 ? n : 0;
        modem += line.rfind("mbim|", 0) == 0 ? n : 0;
    }
    EXPECT_EQ(mbbcx, modem) << "every message of this run crosses both MBIM boundaries";
    std::remove(pcap.c_str());
}

// The capture format itself: an MBIM message and an IP packet, decoded by tshark's own dissectors, each
// with its direction.
TEST(Capture, TsharkDecodesTheMbimMessagesAndIpPacketsWritten) {
    const std::string pcap = TempPath("unit.pcapng");
    {
        sim::Capture c;
        ASSERT_TRUE(c.Open(pcap));
        const uint8_t open[16] = {1, 0, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0, 0, 0x10, 0, 0}; // OPEN, tid 7
        c.Mbim(false, open, sizeof open);
        const uint8_t done[16] = {1, 0, 0, 0x80, 16, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}; // OPEN_DONE
        c.Mbim(true, done, sizeof done);
        // IPv4 UDP 10.0.0.1:1000 -> 10.0.0.2:2000, 4 payload bytes. Direction 1 is inbound (from the modem),
        // 2 outbound.
        const uint8_t udp[32] = {0x45, 0, 0, 32, 0,    1,    0,    0,    64, 17, 0, 0, 10,  0,   0,   1,
                                 10,   0, 0, 2,  0x03, 0xE8, 0x07, 0xD0, 0,  12, 0, 0, 'a', 'b', 'c', 'd'};
        c.Ip(true, udp, sizeof udp);
        const sim::CaptureCounts n = c.Counts();
        EXPECT_EQ(n.mbimToModem, 1u);
        EXPECT_EQ(n.mbimFromModem, 1u);
        EXPECT_EQ(n.ipFromModem, 1u);
        EXPECT_EQ(n.ipBytesFromModem, 32u);
    }
    const Outcome t =
        Shell("tshark -r " + pcap +
              " -T fields -e mbim.control.header.message_type -e mbim.control.header.transaction_id "
              "-e udp.dstport -e frame.packet_flags_direction");
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(Lines(t.out), (std::vector<std::string>{"0x00000001\t7\t\t0x00000002",
                                                      "0x80000001\t7\t\t0x00000001", "\t\t2000\t0x00000001"}))
        << t.out;
    std::remove(pcap.c_str());
}

} // namespace
