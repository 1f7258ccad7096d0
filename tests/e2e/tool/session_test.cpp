// Fix sessions: single shot with TTFF and CEP, series and percentiles, periodic, last known good, modify,
// NMEA mode, sessions without a fix, cancellation, and the satellite table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tool_harness.h"

namespace tooltest {
namespace {

const std::string kPress = "Press any key to cancel the request\n";
const std::string kExited = "FixThread Exited\n";
const std::string kFixLine =
    "fix lat=48.858370 lon=2.294481 alt=35 acc=5 speed=0 heading=0 pdop=1.5 hdop=0.9 vdop=1.2";

// The system time `ms` after the default start, 2024-06-01 12:00:00.000 UTC, as the tool prints it.
std::string TimeText(long ms) {
    char text[64];
    long s = ms / 1000;
    snprintf(text, sizeof(text), "1/6/2024 %ld:%ld:%ld:%ld", 12 + s / 3600, (s / 60) % 60, s % 60, ms % 1000);
    return text;
}

// The basic block of a fix of kFixLine reported `ms` after the start, its time stamp the system time.
std::string Basic(const std::string& ttff, long ms) {
    return kDash + kDash + "Latitude  = 48.858370\t" + "Longitude = 2.294481\t" + "Altitude  = 35.000000\t" +
           "Accuracy  = 5 meters\n" + "PDOP      = 1.500000\t" + "HDOP      = 0.900000\t" +
           "VDOP      = 1.200000\n" + "Heading   = 0.000000\t" + "Speed     = 0.000000 meters per second\n" +
           "TTFF      = " + ttff + " s  SYS Time  = " + TimeText(ms) + "\t" + "GPS Time = " + TimeText(ms) +
           " " + "GPS Time - SYS Time = 0 s\n";
}
// A whole fix report with the basic and accuracy data only (detail=3).
std::string Fix(const std::string& ttff, long ms) {
    return Basic(ttff, ms) + W;
}

std::string Stars(int n) {
    return std::string(static_cast<size_t>(n), '*');
}

TEST(ToolSession, SingleShotWithTtffCepAndSatellites) {
    std::string script = "ttff 2.5\n" + kFixLine + "\n" +
                         "sat id=3 used=1 el=45 az=120 cn0=42\n"
                         "sat id=70 used=0 el=30 az=45 cn0=35\n"
                         "sat id=205 used=1 el=50 az=90 cn0=30\n"
                         "sat id=301 used=0 el=5 az=300 cn0=51\n";
    RunResult run = RunTool({"session=single:10:60", "cep=48.85837:2.294481:25"}, script);
    std::string satellites =
        kDash +
        "Sat Count = 4\t C/N High = 1\t C/N Good = 1\t C/N Fair = 1\t C/N Bad = 1\t C/N Ave = 39.500000\n" +
        kDash + "[ID]    [Constel] [Azimuth]      [Elevation]    SNR\n" + R + W + G +
        "[003]   [GPS]     [120.000000]   [45.000000]    SNR:" + Stars(42) + "42\n" + C13 +
        "[006]   [GLONASS] [45.000000]    [30.000000]    SNR:" + Stars(35) + "35\n" + C9 + W + G +
        "[005]   [BEDIOU]  [90.000000]    [50.000000]    SNR:" + Stars(30) + "30\n" + C11 +
        "[001]   [GALILEO] [300.000000]   [5.000000]     SNR:" + Stars(50) + "51\n" + W;
    EXPECT_EQ(run.out, kBanner + kOpened + kPress + Success("Singleshot Location Request") + "..\n" +
                           Basic("2.500000", 2500) + satellites + Success("Stop Fix Session") + kExited +
                           "CEP: Horiz_Accuracy=0.000000, Vert_Accuracy=10.000000, Accuracy_3D=10.000000\n");

    auto starts = run.Of("START_FIXSESSION");
    ASSERT_EQ(starts.size(), 1u);
    const std::pair<const char*, long long> fields[] = {
        {"size", 588},      {"version", 4}, {"id", 4243},  {"type", 1},     {"accuracy", 10},
        {"confidence", 80}, {"detail", 7},  {"psize", 12}, {"pversion", 4}, {"time", 60}};
    for (const auto& [key, value] : fields)
        EXPECT_EQ(Num(starts[0], key), value) << key;
    EXPECT_EQ(run.Of("STOP_FIXSESSION").size(), 1u);
    EXPECT_EQ(Num(run.Of("STOP_FIXSESSION")[0], "id"), 4243);
    EXPECT_EQ(Num(run.Of("GET_FIXDATA")[0], "id"), 4243);
}

TEST(ToolSession, SeriesPrintsEachRunAndTheAverage) {
    std::string script = "ttff 0.5 1.5 0.25\n" + kFixLine + " detail=3\n";
    RunResult run = RunTool({"session=single:10:60:3", "cep=48.85837:2.294481:25"}, script);
    const std::string single = Success("Singleshot Location Request");
    const std::string stop = Success("Stop Fix Session");
    const std::string cep = "CEP: Horiz_Accuracy=0.000000, Vert_Accuracy=10.000000, Accuracy_3D=10.000000\n";
    EXPECT_EQ(run.out, kBanner + kOpened + kPress + single + "\n" + Fix("0.500000", 500) + stop + kExited +
                           single + ".\n" + Fix("1.500000", 2000) + stop + kExited + single + "\n" +
                           Fix("0.250000", 2250) + stop + kExited + "Iteration[1] TTFF=0.500000 " + cep +
                           "Iteration[2] TTFF=1.500000 " + cep + "Iteration[3] TTFF=0.250000 " + cep +
                           "Number OF Fixes=[3] Avegare TTFF=0.750000\n");
    EXPECT_EQ(run.Of("START_FIXSESSION").size(), 3u);
}

TEST(ToolSession, TwentyRunsGivePercentiles) {
    // TTFFs of 40 ms steps in shuffled order; sorted, positions 10, 18 and 19 are 440, 760 and 800 ms.
    const int order[20] = {7, 3, 20, 11, 1, 15, 9, 18, 5, 13, 2, 17, 10, 4, 19, 6, 14, 8, 12, 16};
    std::string ttff = "ttff";
    for (int k : order) {
        char value[16];
        snprintf(value, sizeof(value), " %.2f", k * 0.04);
        ttff += value;
    }
    RunResult run = RunTool({"session=single:10:60:20"}, ttff + "\n" + kFixLine + " detail=3\n");
    std::string expected = kBanner + kOpened + kPress;
    std::string iterations;
    long now = 0;
    for (int i = 0; i < 20; i++) {
        now += order[i] * 40;
        char text[32];
        snprintf(text, sizeof(text), "%f", order[i] * 40 / 1000.0);
        expected += Success("Singleshot Location Request") + "\n" + Fix(text, now) +
                    Success("Stop Fix Session") + kExited;
        iterations += "Iteration[" + std::to_string(i + 1) + "] TTFF=" + text + " \n";
    }
    expected += iterations + G +
                "Fix Count=[20] TTFF Sec   (50 Percentile)=0.440000, (90 Percentile)=0.760000 (95 "
                "Percentile)=0.800000\n" +
                "Fix Count=[20] CEP Hz Acc (50 Percentile)=0.000000, (90 Percentile)=0.000000 (95 "
                "Percentile)=0.000000\n" +
                W;
    EXPECT_EQ(run.out, expected);
}

TEST(ToolSession, RunsWithoutAFixStayOutOfTheStatistics) {
    // No fix within 3 s: the timeout line, the stop, and no CEP line for a fix that never came.
    RunResult none = RunTool({"session=single:10:3", "cep=1:2:3"}, "ttff 100\n");
    EXPECT_EQ(none.out, kBanner + kOpened + kPress + Success("Singleshot Location Request") + "...." + R +
                            "\nLocation Request Timeout\n" + W + Success("Stop Fix Session") + kExited);

    // An error fix is printed but is no first fix: the single shot still times out.
    RunResult error = RunTool({"session=single:10:3", "cep=1:2:3"}, "ttff 0.5\nfix status=-1\n");
    EXPECT_EQ(error.out, kBanner + kOpened + kPress + Success("Singleshot Location Request") + "\n" + R +
                             "FixData.FixStatus = ERROR\n" + W + "...." + R + "\nLocation Request Timeout\n" +
                             W + Success("Stop Fix Session") + kExited);

    // Of two runs only the one with a fix is listed and averaged.
    RunResult series = RunTool({"session=single:10:2:2"}, "ttff 100 0.5\n" + kFixLine + " detail=3\n");
    EXPECT_EQ(series.out, kBanner + kOpened + kPress + Success("Singleshot Location Request") + "..." + R +
                              "\nLocation Request Timeout\n" + W + Success("Stop Fix Session") + kExited +
                              Success("Singleshot Location Request") + "\n" + Fix("0.500000", 3500) +
                              Success("Stop Fix Session") + kExited + "Iteration[2] TTFF=0.500000 \n" +
                              "Number OF Fixes=[1] Avegare TTFF=0.500000\n");

    // No run at all: nothing is printed for it.
    RunResult zero = RunTool({"session=single:10:60:0", "cep=1:2:3"}, "");
    EXPECT_EQ(zero.out, kBanner + kOpened);
    EXPECT_TRUE(zero.Of("START_FIXSESSION").empty());

    // Above 5000 runs means one.
    RunResult many = RunTool({"session=single:50:60:6000"}, "ttff 0.5\n" + kFixLine + " detail=3\n");
    EXPECT_EQ(many.Of("START_FIXSESSION").size(), 1u);
}

TEST(ToolSession, SessionKinds) {
    const std::string fix = kFixLine + " detail=3\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string script, expected;
        long long id, type, accuracy, psize, time;
    };
    const Case cases[] = {
        {"last known good",
         {"session=lkg"},
         fix,
         kPress + Success("LKG Location Request") + "\n" + Fix("0.000000", 0) + Success("Stop Fix Session") +
             kExited,
         4245,
         4,
         245,
         8,
         0},
        {"periodic for 3 s",
         {"session=periodic:25:1:3"},
         "ttff 0.5\n" + fix,
         kPress + Success("Continuous Tracking Location Request") + "\n" + Fix("0.500000", 500) +
             Fix("0.500000", 1500) + Fix("0.500000", 2500) + "Got timeout\n" + Success("Stop Fix Session") +
             kExited,
         4244,
         3,
         25,
         12,
         1},
        {"periodic until a key",
         {"Session=PERIODIC"},
         "ttff 0.5\nkey at=2.7 x\n" + fix,
         kPress + Success("Continuous Tracking Location Request") + "\n" + Fix("0.500000", 500) +
             Fix("0.500000", 1500) + Fix("0.500000", 2500) + Success("Stop Fix Session") + kExited,
         4244,
         3,
         245,
         12,
         1},
        // A key due with a fix comes after it, whichever thread the host runs first.
        {"periodic, a key due with a fix",
         {"session=periodic"},
         "ttff 0.5\nkey at=1.5 x\n" + fix,
         kPress + Success("Continuous Tracking Location Request") + "\n" + Fix("0.500000", 500) +
             Fix("0.500000", 1500) + Success("Stop Fix Session") + kExited,
         4244,
         3,
         245,
         12,
         1},
        {"single shot defaults",
         {"session=single"},
         "ttff 0.5\n" + fix,
         kPress + Success("Singleshot Location Request") + "\n" + Fix("0.500000", 500) +
             Success("Stop Fix Session") + kExited,
         4243,
         1,
         245,
         12,
         300},
        {"single shot accuracy only",
         {"session=single:10"},
         "ttff 0.5\n" + fix,
         kPress + Success("Singleshot Location Request") + "\n" + Fix("0.500000", 500) +
             Success("Stop Fix Session") + kExited,
         4243,
         1,
         10,
         12,
         150},
        {"legacy single shot",
         {"-singleshot", "12", "40"},
         "ttff 0.5\n" + fix,
         kPress + Success("Singleshot Location Request") + "\n" + Fix("0.500000", 500) +
             Success("Stop Fix Session") + kExited,
         4243,
         1,
         12,
         12,
         40},
        {"legacy periodic",
         {"-periodic", "30", "2"},
         "ttff 0.5\nkey at=1 x\n" + fix,
         kPress + Success("Continuous Tracking Location Request") + "\n" + Fix("0.500000", 500) +
             Success("Stop Fix Session") + kExited,
         4244,
         3,
         30,
         12,
         2},
        // Standard input at its end: the key thread cancels the run right after it starts.
        {"stdin closed",
         {"session=single:10:60"},
         "stdin_close at=0\nttff 5\n",
         kPress + Success("Singleshot Location Request") + Success("Stop Fix Session") + kExited,
         4243,
         1,
         10,
         12,
         60},
    };
    for (const Case& c : cases) {
        RunResult run = RunTool(c.args, c.script);
        DropDotsBeforeReports(run.out);
        EXPECT_EQ(run.out, kBanner + kOpened + c.expected) << c.name;
        auto starts = run.Of("START_FIXSESSION");
        ASSERT_EQ(starts.size(), 1u) << c.name;
        EXPECT_EQ(Num(starts[0], "id"), c.id) << c.name;
        EXPECT_EQ(Num(starts[0], "type"), c.type) << c.name;
        EXPECT_EQ(Num(starts[0], "accuracy"), c.accuracy) << c.name;
        EXPECT_EQ(Num(starts[0], "psize"), c.psize) << c.name;
        EXPECT_EQ(Num(starts[0], "time"), c.time) << c.name;
        EXPECT_EQ(run.Of("STOP_FIXSESSION").size(), 1u) << c.name;
    }
}

TEST(ToolSession, ARequestThatFailsAfterGoingPendingIsSentAgain) {
    // One transient driver error of the fix-data request: the session goes on reporting.
    RunResult fix =
        RunTool({"session=periodic:25:1:5"}, "ttff 2.5\n" + kFixLine +
                                                 " detail=3\nfail GET_FIXDATA status=STATUS_DEVICE_BUSY "
                                                 "after=0.5 count=1\n");
    DropDotsBeforeReports(fix.out);
    EXPECT_EQ(fix.out, kBanner + kOpened + kPress + Success("Continuous Tracking Location Request") + "..\n" +
                           Fix("2.500000", 2500) + Fix("2.500000", 3500) + Fix("2.500000", 4500) +
                           "Got timeout\n" + Success("Stop Fix Session") + kExited);
    auto requests = fix.Of("GET_FIXDATA");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].status, "STATUS_DEVICE_BUSY");
    // Sent again a second after the failure, not at once: a driver that keeps failing is not spun on.
    EXPECT_EQ(requests[1].atMs, 1500);

    // The same for the NMEA listen in NMEA mode.
    RunResult nmea = RunTool({"feature=enmea", "session=periodic:25:1:4"},
                             "ttff 1\nnmea \"$GPGGA,1*00\\r\\n\"\nfail LISTEN_NMEA after=0.5 count=1\n");
    auto listens = nmea.Of("LISTEN_NMEA");
    ASSERT_GE(listens.size(), 2u);
    EXPECT_EQ(listens[1].atMs, 2000); // the first wake a second after the failure at 0.5 s
    // Fixes at 1, 2 and 3 s; the sentence of the one at 1 s came while no listen was outstanding and was
    // kept.
    EXPECT_EQ(RemoveAll(nmea.out, "$GPGGA,1*00"), 3) << nmea.out;

    // A driver that fails every request is asked once a wait, and a key still ends the session.
    RunResult failing = RunTool({"session=periodic"}, "fail GET_FIXDATA after=0\nkey at=5 x\n");
    EXPECT_EQ(failing.Of("GET_FIXDATA").size(), 6u);
    EXPECT_EQ(failing.Of("STOP_FIXSESSION").size(), 1u);
}

TEST(ToolSession, ASatelliteRowOfHugeValuesIsPrintedWholeWithItsLineEnd) {
    RunResult run =
        RunTool({"session=single"}, "ttff 0.5\nsat id=3 az=1e300 el=-1e300 cn0=40\nsat id=5 cn0=20\n");
    char row[1024];
    snprintf(row, sizeof(row), "[003]   [GPS]     [%f][%f]SNR:%s40\n", 1e300, -1e300, Stars(40).c_str());
    size_t at = run.out.find(row);
    ASSERT_NE(at, std::string::npos) << run.out;
    // The next row starts a line of its own (after its colour changes).
    std::string next = run.out.substr(at + std::strlen(row));
    while (next.rfind("\x1b[", 0) == 0)
        next.erase(0, next.find('m') + 1);
    EXPECT_EQ(next.rfind("[005]", 0), 0u) << next;
}

TEST(ToolSession, MemoryThatCannotBeHadIsReported) {
    const std::string internal = "QuarnGnssTool: Internal Error\n";
    // The process heap's allocations in order: the device list, the run records, each run's fix and NMEA
    // buffers, then the start and stop blocks.
    RunResult records = RunTool({"session=single"}, "ttff 0.5\nalloc_fail skip=1 count=1\n");
    EXPECT_EQ(records.out, kBanner + kOpened + internal);
    EXPECT_TRUE(records.Of("START_FIXSESSION").empty());

    RunResult buffers = RunTool({"session=single"}, "ttff 0.5\nalloc_fail skip=2 count=1\n");
    EXPECT_EQ(buffers.out, kBanner + kOpened + kPress + internal + kExited);
    EXPECT_TRUE(buffers.Of("START_FIXSESSION").empty());

    // 20 runs of four allocations each: the percentile columns cannot be had.
    RunResult columns = RunTool({"session=single:10:60:20"}, "ttff 0.5\nalloc_fail skip=82 count=1\n");
    EXPECT_EQ(columns.Of("STOP_FIXSESSION").size(), 20u);
    const std::string end = "Iteration[20] TTFF=0.500000 \n" + internal;
    ASSERT_GE(columns.out.size(), end.size());
    EXPECT_EQ(columns.out.substr(columns.out.size() - end.size()), end);
}

TEST(ToolSession, ModifySession) {
    RunResult run = RunTool({"session=modify:1200:4"}, "ttff 2.5\n" + kFixLine + " detail=3\n");
    DropDotsBeforeReports(run.out);
    EXPECT_EQ(run.out, kBanner + kOpened + kPress + Success("Continuous Tracking Location Request") + ".\n" +
                           Fix("2.500000", 2500) + Fix("2.500000", 3500) + "Got timeout\n" +
                           Success("Stop Fix Session") + kExited);
    auto modifies = run.Of("MODIFY_FIXSESSION");
    ASSERT_EQ(modifies.size(), 1u);
    EXPECT_NEAR(modifies[0].atMs, 1200, 1);
    EXPECT_EQ(Num(modifies[0], "id"), 4244);
    EXPECT_EQ(Num(modifies[0], "size"), 588);

    // A negative wait modifies at once, and a key during a long wait skips the modification without a hang.
    RunResult now = RunTool({"session=modify:-5:1"}, "ttff 5\n");
    auto early = now.Of("MODIFY_FIXSESSION");
    ASSERT_EQ(early.size(), 1u);
    EXPECT_NEAR(early[0].atMs, 0, 1);
    RunResult cancelled = RunTool({"session=modify:100000"}, "ttff 5\nkey at=2 x\n");
    EXPECT_EQ(cancelled.out, kBanner + kOpened + kPress + Success("Continuous Tracking Location Request") +
                                 Success("Stop Fix Session") + kExited);
    EXPECT_TRUE(cancelled.Of("MODIFY_FIXSESSION").empty());
}

TEST(ToolSession, NmeaMode) {
    const std::string script = "ttff 2.5\nnmea \"$GPGGA,1*00\\r\\n\"\n";
    // NMEA sentences instead of fixes; the single shot ends after two quiet seconds, then NMEA is switched
    // off.
    RunResult run = RunTool({"feature=enmea", "session=single:10:60"}, script);
    EXPECT_EQ(run.out, kBanner + kOpened + Success("feature=enmea") + kPress +
                           Success("Singleshot Location Request") + "\n$GPGGA,1*00\r\n" +
                           Success("Stop Fix Session") + Success("feature=dnmea") + kExited);
    auto stops = run.Of("STOP_FIXSESSION");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NEAR(stops[0].atMs, 4500, 1);

    // The legacy form wraps the session in its own switch-on and switch-off.
    RunResult legacy = RunTool({"-singleshot", "10", "60", "nmea"}, script);
    EXPECT_EQ(legacy.out, kBanner + kOpened + Success("feature=enmea") + kPress +
                              Success("Singleshot Location Request") + "\n$GPGGA,1*00\r\n" +
                              Success("Stop Fix Session") + Success("feature=dnmea") + kExited +
                              Success("feature=dnmea"));

    // NMEA mode is set even when its command fails; a last-known-good session in NMEA mode still ends.
    RunResult failing = RunTool({"feature=enmea", "session=lkg"}, "fail SEND_DRIVERCOMMAND\n");
    EXPECT_EQ(failing.out, kBanner + kOpened + Failed("feature=enmea") + kPress +
                               Success("LKG Location Request") + "\n" + Success("Stop Fix Session") +
                               Failed("feature=dnmea") + kExited);
}

TEST(ToolSession, FailingRequests) {
    RunResult start = RunTool({"session=single:10:60"}, "fail START_FIXSESSION\n");
    EXPECT_EQ(start.out, kBanner + kOpened + kPress + Failed("Singleshot Location Request") + kExited);
    EXPECT_TRUE(start.Of("STOP_FIXSESSION").empty());

    RunResult fixData =
        RunTool({"session=single:10:2"}, "fail GET_FIXDATA status=STATUS_INVALID_PARAMETER\n");
    EXPECT_EQ(fixData.out, kBanner + kOpened + kPress + Success("Singleshot Location Request") +
                               "IOCTL_GNSS_GET_FIXDATA FAILED Error: 87\n..." + R +
                               "\nLocation Request Timeout\n" + W + Success("Stop Fix Session") + kExited);

    RunResult stop = RunTool({"session=lkg"}, "fail STOP_FIXSESSION\n" + kFixLine + " detail=3\n");
    EXPECT_EQ(stop.out, kBanner + kOpened + kPress + Success("LKG Location Request") + "\n" +
                            Fix("0.000000", 0) + Failed("Stop Fix Session") + kExited);

    // A worker that cannot start.
    RunResult thread = RunTool({"session=single:10:60"}, "thread_fail skip=1\n");
    EXPECT_EQ(thread.out, kBanner + kOpened + kPress + "QuarnGnssTool: Internal Error\n");

    // Fix requests the driver never completes are cancelled and waited for before the worker's buffers go.
    RunResult pending = RunTool({"session=single:10:2"}, "pend GET_FIXDATA\n");
    EXPECT_EQ(pending.out, kBanner + kOpened + kPress + Success("Singleshot Location Request") + "..." + R +
                               "\nLocation Request Timeout\n" + W + Success("Stop Fix Session") + kExited);
    auto fixes = pending.Of("GET_FIXDATA");
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(fixes[0].status, "STATUS_CANCELLED");
}

TEST(ToolSession, SessionUsage) {
    RunResult run = RunTool({"session=sometimes"}, "");
    EXPECT_EQ(
        run.out,
        kBanner + kOpened +
            "Usage: QuarnGnss.exe "
            "session=single:<desired_accuracy>:<response_timeout>:<number_of_iterations>\n"
            "\nUsage: QuarnGnss.exe session=periodic:<desired_accuracy>:<report_interval>:<session_time>\n"
            "\nUsage: QuarnGnss.exe session=lkg\n");
    // Of two session options the last one runs.
    RunResult two = RunTool({"session=single", "session=lkg"}, kFixLine + " detail=3\n");
    auto starts = two.Of("START_FIXSESSION");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(Num(starts[0], "type"), 4);
}

TEST(ToolSession, SatelliteTable) {
    // Ids 12 then 5 decide the raw-id table for the process; satellites not in the position are yellow.
    RunResult raw = RunTool({"session=single:10:60"}, "ttff 0.5\n" + kFixLine + "\n" +
                                                          "sat id=12 used=0 el=10 az=20 cn0=62.7\n"
                                                          "sat id=5 used=1 el=30 az=40 cn0=0\n"
                                                          "sat id=250 used=0 el=1 az=2 cn0=40.5\n");
    std::string table =
        kDash +
        "Sat Count = 3\t C/N High = 1\t C/N Good = 0\t C/N Fair = 0\t C/N Bad = 1\t C/N Ave = 34.400000\n" +
        kDash + "[ID]      [Azimuth]      [Elevation]    SNR\n" + Y +
        "[012]     [20.000000]    [10.000000]    SNR:" + Stars(50) + "62\n" + W + G +
        "[005]     [40.000000]    [30.000000]    SNR:0\n" + Y +
        "[250]     [2.000000]     [1.000000]     SNR:" + Stars(40) + "40\n" + "Invalid SVId value : 250\n" +
        W;
    EXPECT_EQ(raw.out, kBanner + kOpened + kPress + Success("Singleshot Location Request") + "\n" +
                           Basic("0.500000", 500) + table + Success("Stop Fix Session") + kExited);

    // Signal classes, bounds inclusive; 40.5 is in none but counts in the average.
    std::string classes = "ttff 0.5\n" + kFixLine + "\n";
    const char* cn[] = {"30", "31", "40", "40.5", "41", "50", "51"};
    for (int i = 0; i < 7; i++)
        classes += "sat id=" + std::to_string(i + 1) + " used=1 cn0=" + cn[i] + "\n";
    RunResult counted = RunTool({"session=single:10:60"}, classes);
    EXPECT_NE(counted.out.find(
                  "Sat Count = 7\t C/N High = 1\t C/N Good = 2\t C/N Fair = 2\t C/N Bad = 1\t C/N Ave = "
                  "40.500000\n"),
              std::string::npos);

    // A count above 64 shows 64 rows; the average divides by the reported count.
    RunResult wide = RunTool({"session=single:10:60"},
                             "ttff 0.5\n" + kFixLine + "\nsat id=1 used=1 cn0=35\nsatcount 70\n");
    EXPECT_NE(wide.out.find(
                  "Sat Count = 70\t C/N High = 0\t C/N Good = 0\t C/N Fair = 1\t C/N Bad = 63\t C/N Ave = "
                  "0.500000\n"),
              std::string::npos);
    EXPECT_EQ(RemoveAll(wide.out, "SNR:"), 64);

    // A NaN position value prints a dash; NaN and infinite C/N values print no stars and 0.
    RunResult nan = RunTool({"session=single:10:60"}, "ttff 0.5\nfix lat=nan\nsat id=1 used=1 cn0=inf\n");
    EXPECT_NE(nan.out.find("Latitude  = - Longitude = "), std::string::npos);
    EXPECT_NE(nan.out.find("SNR:0\n"), std::string::npos);
}

} // namespace
// Without a script the built-in receiver is a receiver on the wall clock, its first fix 5 s after a start,
// and the keys come from the program's own standard input: a key there ends a periodic session or a
// geofence's watch before the receiver reported anything, and the program ends.
TEST(ToolSession, TheBuiltInReceiverIsPacedAndAKeyOnStandardInputEndsTheWatch) {
    RunOptions key;
    key.input = "x";
    key.builtInReceiver = true;
    const RunResult periodic = RunTool({"session=periodic"}, "", key);
    EXPECT_NE(periodic.out.find(kPress), std::string::npos) << periodic.out;
    EXPECT_NE(periodic.out.find(Success("Stop Fix Session")), std::string::npos) << periodic.out;
    EXPECT_NE(periodic.out.find(kExited), std::string::npos) << periodic.out;
    EXPECT_EQ(periodic.out.find("Latitude"), std::string::npos) << "no fix before the key: " << periodic.out;

    const RunResult fence = RunTool({"geofence=add:1:1:48.85:2.29:100"}, "", key);
    EXPECT_NE(fence.out.find(Success("Stop Geofence Session")), std::string::npos) << fence.out;
    EXPECT_NE(fence.out.find(kExited), std::string::npos) << fence.out;
}

// The README's sample receiver: three single-shot runs with its TTFFs and their average.
TEST(ToolSession, TheWalkingSampleReceiverGivesItsTtffs) {
    std::ifstream in(GNSS_SAMPLE_RECEIVERS "/walk.txt");
    std::stringstream script;
    script << in.rdbuf();
    const RunResult r = RunTool({"session=single:10:60:3"}, script.str());
    EXPECT_NE(r.out.find("Iteration[1] TTFF=3.000000 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Number OF Fixes=[3] Avegare TTFF=6.333333\n"), std::string::npos) << r.out;
}

} // namespace tooltest
