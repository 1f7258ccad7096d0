// Finding the device (missing, late, several, refused), notifications and removal during a session, and
// geofences: add, alerts, tracking status, delete, reset and their failures.
#include <gtest/gtest.h>

#include "tool_harness.h"

namespace tooltest {
namespace {

const std::string kPress = "Press any key to cancel the request\n";
const std::string kExited = "FixThread Exited\n";
const std::string kLooking = "Looking for installed GNSS Device.\n";
const std::string kAddUsage =
    "Usage: QuarnGnss.exe "
    "geofence=add:<Alert_type>:<Initial_State>:<Latitude_Val>:<Longitude_Val>:<Radius_Meters>\n";

int Count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

TEST(ToolDevice, FindingTheDevice) {
    struct Case {
        const char* name;
        std::string script, expected;
        int opens;            // opens of a device, as the request log records them
        std::string openMark; // part of the log line of that open
    };
    const Case cases[] = {
        {"missing", "nodevice\n", kLooking + R + "Failed looking for GNSS device, HRESULT 2147942403\n" + W,
         0, ""},
        {"configuration manager fails", "cm_fail\n",
         kLooking + R + "GNSS Device not connected or driver not installed\n" + W, 0, ""},
        {"open refused", "device open_error=5\n",
         kLooking + R + "Failed looking for GNSS device, HRESULT 2147942405\n" + W, 0, ""},
        // Plugged in after 1.5 s: the third attempt, a second after the second one, opens it.
        {"appears late", "device arrive=1.5\n", kOpened, 1, "@2000 open"},
        {"first of two", "device path=GNSS#FIRST\ndevice path=GNSS#SECOND\n", kOpened, 1,
         "open \"GNSS#FIRST\""},
    };
    for (const Case& c : cases) {
        RunResult run = RunTool({"posmode=msa"}, c.script);
        std::string expected = kBanner + c.expected;
        if (c.expected == kOpened)
            expected += Success("posmode=msa");
        EXPECT_EQ(run.out, expected) << c.name;
        EXPECT_EQ(Count(run.log, " open \""), c.opens) << c.name << "\n" << run.log;
        if (!c.openMark.empty()) {
            EXPECT_NE(run.log.find(c.openMark), std::string::npos) << c.name << "\n" << run.log;
        }
    }
}

TEST(ToolDevice, NotificationsDuringASession) {
    const std::string fix = "fix detail=3\n";
    // An arrival only prints its line.
    RunResult arrival = RunTool({"session=single:10:60"},
                                "device\ndevice path=\\\\?\\GNSS#LATE arrive=2.2\nttff 3.5\n" + fix);
    std::string arrivalLine = "\nCM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL\n";
    EXPECT_EQ(Count(arrival.out, arrivalLine), 1);
    EXPECT_EQ(arrival.out.find(kBanner + kOpened + kPress + Success("Singleshot Location Request") + ".." +
                               arrivalLine + ".\n"),
              0u);
    EXPECT_NE(arrival.out.find(Success("Stop Fix Session") + kExited), std::string::npos);

    // A surprise removal cancels the session; its stop request then fails. The remove-complete line of the
    // handle registration races with the worker's stop and is taken out before comparing.
    RunResult removed = RunTool({"session=single:10:60", "cep=1:2:3"}, "device remove=2.5\nttff 100\n");
    std::string out = removed.out;
    EXPECT_LE(RemoveAll(out, "\nCM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE\n"), 1);
    EXPECT_EQ(out, kBanner + kOpened + kPress + Success("Singleshot Location Request") + ".." +
                       "\nCM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL\n" + Failed("Stop Fix Session") + kExited);
    auto stops = removed.Of("STOP_FIXSESSION");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].status, "STATUS_DEVICE_REMOVED");

    // An orderly removal is not vetoed and ends the session too.
    RunResult query = RunTool({"session=single:10:60"}, "device remove=1.5 removal=query\nttff 100\n");
    EXPECT_NE(query.out.find(".\nCM_NOTIFY_ACTION_DEVICEQUERYREMOVE\n"), std::string::npos) << query.out;
    EXPECT_EQ(Count(query.out, "QUERYREMOVEFAILED"), 0);
    EXPECT_NE(query.out.find(kExited), std::string::npos);
}

std::string AlertBlock(const std::string& id, const std::string& state, const std::string& lat,
                       const std::string& lon) {
    return kDash + "-------------------------- GEOFENCE ALERT DATA ---------------------------------\n" +
           "                       FENCE ID:" + id + " - STATE:" + state +
           "                                  \n" + kDash + "Latitude  = " + lat + "\t" +
           "Longitude = " + lon + "\t" + "Altitude  = 35.000000\t" + "Accuracy  = 5 meters\n" +
           "PDOP      = 1.500000\t" + "HDOP      = 0.900000\t" + "VDOP      = 1.200000\n" +
           "Heading   = 0.000000\t" + "Speed     = 0.000000 meters per second\n" + kDash;
}

std::string TrackingBlock(const std::string& status, const std::string& sys, const std::string& gps,
                          const std::string& difference) {
    return kDash + "-------------------- GEOFENCE TRACKING STATUS " + status +
           "------------------------------\n" + "SYS Time  = " + sys + "\t" + "GPS Time = " + gps + " " +
           "GPS Time - SYS Time = " + difference + " s\n" + kDash;
}

TEST(ToolGeofence, AddWatchAndDelete) {
    RunResult run =
        RunTool({"geofence=add:1:1:47.6:-122.1:100"}, "geofence_id 7\n"
                                                      "alert after=1.5 state=2 lat=47.601 lon=-122.101\n"
                                                      "tracking after=2.5 status=0 gpsoffset=3\n"
                                                      "key at=4 x\n");
    EXPECT_EQ(run.out, kBanner + kOpened + AlertBlock("7", "EXITED", "47.601000", "-122.101000") +
                           TrackingBlock("GOOD", "1/6/2024 12:0:2:500", "1/6/2024 12:0:5:500", "3") +
                           Success("Stop Geofence Session") + kExited);
    auto creates = run.Of("CREATE_GEOFENCE");
    ASSERT_EQ(creates.size(), 1u);
    const std::pair<const char*, long long> fields[] = {{"size", 1056}, {"alerts", 1},   {"state", 1},
                                                        {"rsize", 528}, {"rversion", 4}, {"rtype", 1}};
    for (const auto& [key, value] : fields)
        EXPECT_EQ(Num(creates[0], key), value) << key;
    EXPECT_EQ(creates[0].fields.at("lat"), "47.600000");
    EXPECT_EQ(creates[0].fields.at("lon"), "-122.100000");
    EXPECT_EQ(creates[0].fields.at("radius"), "100.000000");
    ASSERT_FALSE(run.Of("LISTEN_GEOFENCE_ALERT").empty());
    EXPECT_EQ(Num(run.Of("LISTEN_GEOFENCE_ALERT")[0], "id"), 7);
    auto deletes = run.Of("DELETE_GEOFENCE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(Num(deletes[0], "id"), 7);
    EXPECT_NEAR(deletes[0].atMs, 4000, 1);

    // A lost tracking status with a time stamp behind the system time, and one that cannot be converted.
    RunResult lost =
        RunTool({"geofence=ADD:3:2:1:2:30"}, "alert after=0.5 state=9\ntracking after=1.5 status=1 "
                                             "gpsoffset=-2\nkey at=3 x\n");
    EXPECT_EQ(lost.out,
              kBanner + kOpened + AlertBlock("1", "UNKNOWN", "1.000000", "2.000000") +
                  TrackingBlock("LOST", "1/6/2024 12:0:1:500", "1/6/2024 11:59:59:500", "4294967294") +
                  Success("Stop Geofence Session") + kExited);
}

TEST(ToolGeofence, RefusedAndFailingAdds) {
    const char* refused[] = {"geofence=add:0:0:0:70:50:100", "geofence=add:1:0:0:50:70:100", "geofence=add",
                             "geofence=add:x:1:2:3:4"};
    for (const char* arg : refused) {
        RunResult run = RunTool({arg}, "");
        EXPECT_EQ(run.out, kBanner + kOpened + Failed(arg) + kAddUsage) << arg;
        EXPECT_TRUE(run.Of("CREATE_GEOFENCE").empty()) << arg;
    }
    // A create the driver refuses, or answers with a failed status, is reported as failed.
    const char* scripts[] = {"geofence_status 5\n", "fail CREATE_GEOFENCE\n"};
    for (const char* script : scripts) {
        RunResult run = RunTool({"geofence=add:1:1:1:2:3"}, script);
        EXPECT_EQ(run.out, kBanner + kOpened + Failed("geofence=add:1:1:1:2:3") + kExited) << script;
        EXPECT_TRUE(run.Of("LISTEN_GEOFENCE_ALERT").empty()) << script;
    }
    // A listen refused at once prints its line; the worker keeps watching.
    RunResult listen = RunTool({"geofence=add:1:1:1:2:3"},
                               "fail LISTEN_GEOFENCE_ALERT status=STATUS_INVALID_PARAMETER\nkey at=2 x\n");
    EXPECT_EQ(listen.out, kBanner + kOpened + "IOCTL_GNSS_LISTEN_GEOFENCE_ALERT FAILED Error: 87\n" +
                              Success("Stop Geofence Session") + kExited);

    // A listen that fails after going pending is sent again after the next wait: the watch goes on.
    RunResult transient =
        RunTool({"geofence=add:1:1:1:2:3"}, "fail LISTEN_GEOFENCE_ALERT after=0.5 count=1\n"
                                            "fail LISTEN_GEOFENCES_TRACKINGSTATUS after=0.5 count=1\n"
                                            "alert after=2\ntracking after=3\nkey at=4 x\n");
    EXPECT_NE(transient.out.find(AlertBlock("1", "ENTERED", "1.000000", "2.000000")), std::string::npos)
        << transient.out;
    EXPECT_NE(transient.out.find("SYS Time  = 1/6/2024 12:0:3:0"), std::string::npos) << transient.out;
    for (const char* name : {"LISTEN_GEOFENCE_ALERT", "LISTEN_GEOFENCES_TRACKINGSTATUS"}) {
        auto listens = transient.Of(name);
        ASSERT_GE(listens.size(), 2u) << name;
        EXPECT_EQ(listens[0].status, "STATUS_UNSUCCESSFUL") << name;
        EXPECT_EQ(listens[1].atMs, 1500) << name;
    }

    // A time stamp that cannot be converted prints as zeros; the run goes on.
    RunResult unconvertible =
        RunTool({"geofence=add:1:1:1:2:3"}, "tracking after=0.5 filetime=9223372036854775808\nkey at=1 x\n");
    EXPECT_NE(unconvertible.out.find(
                  "SYS Time  = 1/6/2024 12:0:0:500\tGPS Time = 0/0/0 0:0:0:0 GPS Time - SYS Time = "),
              std::string::npos)
        << unconvertible.out;
    EXPECT_NE(unconvertible.out.find(Success("Stop Geofence Session") + kExited), std::string::npos);
}

TEST(ToolGeofence, DeleteResetAndUsage) {
    RunResult reset = RunTool({"geofence=deleteall"}, "");
    EXPECT_EQ(reset.out, kBanner + kOpened + Success("geofence=deleteall"));
    auto commands = reset.Of("SEND_DRIVERCOMMAND");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(Num(commands[0], "size"), 536);
    EXPECT_EQ(Num(commands[0], "type"), 16);
    EXPECT_EQ(Num(commands[0], "datasize"), 0);

    // Nothing was created in this process: the stored id is 0xFFFF, which the driver does not know.
    RunResult del = RunTool({"geofence=delete"}, "");
    EXPECT_EQ(del.out, kBanner + kOpened + Failed("geofence=delete"));
    auto deletes = del.Of("DELETE_GEOFENCE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(Num(deletes[0], "id"), 0xFFFF);
    EXPECT_EQ(Num(deletes[0], "size"), 524);

    RunResult usage = RunTool({"geofence=list"}, "");
    EXPECT_EQ(
        usage.out,
        kBanner + kOpened + kAddUsage +
            "\t Example: Delete Geofence with stored Geofence Id\n\t\t  QuarnGnss.exe geofence=delete\n"
            "\t Example: Delete All Geofence already created\n\t\t  QuarnGnss.exe geofence=deleteall\n");
}

TEST(ToolGeofence, AfterASessionAndReEntry) {
    // The other options of the line are applied again once the worker has ended.
    RunResult again = RunTool({"geofence=add:1:1:1:2:3", "posmode=msa"}, "key at=0.5 x\n");
    EXPECT_EQ(again.out, kBanner + kOpened + Success("posmode=msa") + Success("Stop Geofence Session") +
                             kExited + Success("posmode=msa"));

    // The NMEA session before leaves its events signalled; the geofence worker still waits for its own.
    RunResult afterNmea = RunTool({"feature=enmea", "session=single:10:60", "geofence=add:1:1:1:2:3"},
                                  "ttff 0.5\nnmea \"$GPGGA,2*00\\r\\n\"\nalert after=1.5\nkey at=6 x\n");
    EXPECT_EQ(afterNmea.out.find(kBanner + kOpened + Success("feature=enmea") + kPress), 0u);
    EXPECT_NE(afterNmea.out.find(Success("feature=dnmea") + kExited +
                                 AlertBlock("1", "ENTERED", "1.000000", "2.000000") +
                                 Success("Stop Geofence Session") + kExited),
              std::string::npos)
        << afterNmea.out;
}

} // namespace
} // namespace tooltest
