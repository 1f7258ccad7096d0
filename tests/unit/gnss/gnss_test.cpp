// The GNSS driver model driven through the Win32 model, as the tool drives it: scripted receivers, the
// records it answers, its timeline on the virtual clock, its faults, and the checks it makes of its input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <stdexcept>

#include "cfgmgr32.h"
#include "gnss/gnss_model.h"
#include "gnssdriver.h"
#include "windows.h"

namespace {

using namespace model;

// Asks for the list's size first, then fetches the list into a buffer of that size. With no device
// present the list is just its terminator and the result is empty, which the late-arrival test
// relies on. It uses EXPECT, since ASSERT cannot be used in a function that returns a value.
std::vector<std::string> Paths() {
    GUID cls = GUID_DEVINTERFACE_GNSS;
    ULONG len = 0;
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeA(&len, &cls, nullptr, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    std::vector<char> buf(len);
    EXPECT_EQ(CM_Get_Device_Interface_ListA(&cls, nullptr, buf.data(), len, 0),
              static_cast<CONFIGRET>(CR_SUCCESS));
    std::vector<std::string> out;
    // The buffer holds strings back to back, and an empty string ends the list. Stepping by the
    // length plus one skips the terminator: for "ab", "c" and the end mark, p goes from 0 to 3 to
    // 5 and stops there.
    for (const char* p = buf.data(); *p != '\0'; p += std::strlen(p) + 1)
        out.emplace_back(p);
    return out;
}

// The overlapped flag is what lets a request on this handle stay pending while the test goes on. A
// failed open comes back as INVALID_HANDLE_VALUE with the reason in GetLastError, so callers check
// it themselves.
HANDLE Open(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One receiver and an open handle on its first device.
struct Rx {
    // Stays invalid when the constructor is told not to open, and the destructor then closes
    // nothing. A test may store a handle here later to have it closed at the end.
    HANDLE h = INVALID_HANDLE_VALUE;
    // The script is loaded before the paths are listed, because it decides which devices there
    // are. Pass open=false when the device arrives later, or when the listing here would use up a
    // scripted fault such as cm_fail count=1. at(0) throws on an empty list instead of reading
    // past it.
    explicit Rx(const std::string& script, bool open = true) {
        gnss::Load(script);
        if (open) {
            h = Open(Paths().at(0));
            EXPECT_NE(h, INVALID_HANDLE_VALUE);
        }
    }
    ~Rx() {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    // A synchronous request; the Win32 error (0 for success) and the bytes returned.
    DWORD Call(ULONG code, const void* in, DWORD inLen, void* out = nullptr, DWORD outLen = 0,
               DWORD* bytes = nullptr) {
        DWORD n = 0;
        // With no OVERLAPPED the call returns once the request has completed. The cast is needed
        // because the API takes its input buffer as non-const.
        BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), inLen, out, outLen, &n, nullptr);
        if (bytes != nullptr)
            *bytes = n;
        // The error is read straight after the request, before another Win32 call can replace it.
        return ok ? 0 : GetLastError();
    }
};

// An overlapped request with its own event and buffer.
struct Async {
    // The driver writes to this structure and to the event buffer until the request completes, so
    // the object has to outlive its request. The unique_ptr and the declared destructor also keep
    // it from being copied or moved, which holds the address of ov fixed.
    OVERLAPPED ov{};
    std::unique_ptr<GnssEvent> ev = std::make_unique<GnssEvent>();
    // Manual reset, initially clear: once a completion sets the event it stays set through later
    // waits, so a test can look at it repeatedly.
    Async() { ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Async() { CloseHandle(ov.hEvent); }
    // Returns ERROR_IO_PENDING for a request that was queued, 0 for one answered at once, or the
    // error of a refusal. One Async carries one request at a time, and it can be sent again after
    // completion.
    DWORD Send(HANDLE h, ULONG code, ULONG id) {
        // Clears what the previous request left, so that values checked afterwards come from this
        // one.
        std::memset(ev.get(), 0, sizeof(GnssEvent));
        BOOL ok = DeviceIoControl(h, code, &id, sizeof id, ev.get(), sizeof(GnssEvent), nullptr, &ov);
        return ok ? 0 : GetLastError();
    }
    // A zero timeout looks at the event without waiting, and looking leaves a manual-reset event
    // set.
    bool Signalled() { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
    // Waits for completion (the TRUE argument) and turns the final status into a Win32 error.
    // Tests read the virtual clock right after it to learn when the request completed.
    DWORD Result(HANDLE h) {
        DWORD n;
        return GetOverlappedResult(h, &ov, &n, TRUE) ? 0 : GetLastError();
    }
};

// Builds a start record that the driver accepts, with everything not named here zero. The last
// argument is the response time for a single shot and the report interval for continuous tracking,
// in seconds. The fixed values reappear in the request text that the single-shot test compares, so
// a change here must be made there too.
FixSessionParams Session(ULONG id, ULONG type, ULONG time) {
    FixSessionParams p{};
    p.Size = sizeof p;
    p.Version = 4;
    p.FixSessionID = id;
    p.SessionType = type;
    p.HorizontalAccuracy = 10;
    p.HorizontalConfidence = 80;
    p.FixLevelOfDetails = 7;
    p.ParamSize = 12;
    p.ParamVersion = 4;
    p.ResponseTimeOrReportInterval = time;
    return p;
}

// Gives 0 when the session was running, ERROR_INVALID_PARAMETER when the id has no session (a
// second stop, for instance) and ERROR_DEVICE_REMOVED once the device is gone.
DWORD Stop(Rx& rx, ULONG id) {
    FixSessionStopParams s{};
    s.Size = sizeof s;
    s.Version = 4;
    s.FixSessionID = id;
    return rx.Call(IOCTL_GNSS_STOP_FIXSESSION, &s, sizeof s);
}

// Virtual milliseconds since t0 (scripted events happen a tick after their time).
int64_t MsSince(Ticks t0) {
    // Integer division drops the extra tick: 2500 ms and one tick reads as 2500, so tests can
    // compare exact milliseconds.
    return (Now() - t0) / kTicksPerMs;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. The
// result counts 100 ns units, the same as the model's ticks, so it can be divided by kTicksPerMs.
ULONGLONG Value(const FILETIME& f) {
    return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

// Loads scripts that must be refused and looks for a fragment of the message, so the wording
// around it is free to change. The second case has its error after a good line, which shows that
// lines are counted from 1 and that good lines count.
TEST(GnssScript, ErrorsNameTheLine) {
    struct Case {
        const char* script;
        const char* message;
    } cases[] = {
        {"bogus", "line 1: unknown directive bogus"},
        {"ttff 5\nfix lat=north", "line 2: not a number: north"},
        {"fail NOPE", "unknown request NOPE"},
        {"fix height=3", "unknown key height"},
        {"sat used=1", "line 1: a key this directive needs is missing"},
        {"nmea \"open", "open quote"},
        {"device\nnodevice", "nodevice and device lines together"},
        {"fail START_FIXSESSION status=STATUS_SUCCESS", "not a success"},
        {"interactive\nkey at=1 x", "interactive takes its keys from standard input"},
        {"interactive now", "unexpected word now"},
    };
    for (const Case& c : cases) {
        try {
            gnss::Load(c.script);
            // Reached when the load did not throw. An exception of another type leaves the test
            // body and fails it as well.
            ADD_FAILURE() << c.script;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// The sample receivers shipped for users are scripts the model takes.
TEST(GnssScript, TheSampleReceiversParse) {
    // Counted so that an empty directory cannot pass with nothing checked.
    size_t samples = 0;
    for (const auto& entry : std::filesystem::directory_iterator(GNSS_SAMPLE_RECEIVERS)) {
        // Adds the path to a failure's message, as the loop's assertion alone would not tell which
        // sample failed.
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NO_THROW(gnss::ParseScript(text.str()));
        samples++;
    }
    EXPECT_GE(samples, 2u);
}

TEST(GnssDriver, AnswersTheInformationRecords) {
    // skip=1 lets the first capability answer through whole and cuts the second to 16 bytes.
    Rx rx("capability GeofencingSupport=0 SuplMajorVersion=1\nchipset firmware=\"fw 9\"\n"
          "short GET_DEVICE_CAPABILITY bytes=16 skip=1");
    auto cap = std::make_unique<DeviceCapability>();
    DWORD n = 0;
    ASSERT_EQ(rx.Call(IOCTL_GNSS_GET_DEVICE_CAPABILITY, nullptr, 0, cap.get(), sizeof *cap, &n), 0u);
    EXPECT_EQ(n, 604u);
    EXPECT_EQ(cap->Size, 604u);
    // The script does not set this key, so the value is the model's default; the two checks after
    // it are for keys the script does set.
    EXPECT_EQ(cap->SupportMultipleAppSessions, 1);
    EXPECT_EQ(cap->GeofencingSupport, 0u);
    EXPECT_EQ(cap->SupportedSuplVersion.MajorVersion, 1u);
    auto again = std::make_unique<DeviceCapability>();
    ASSERT_EQ(rx.Call(IOCTL_GNSS_GET_DEVICE_CAPABILITY, nullptr, 0, again.get(), sizeof *again, &n), 0u);
    EXPECT_EQ(n, 16u); // the short answer
    // This field lies within the first 16 bytes and the next one checked lies past them. That one
    // keeps the zero from make_unique, which shows that nothing was written beyond the cut.
    EXPECT_EQ(again->SupportMultipleAppSessions, 1);
    EXPECT_EQ(again->SupportContinuousTracking, 0);
    // A buffer of 100 bytes for a record of 604 is refused with an error, not filled as far as it
    // goes.
    EXPECT_EQ(rx.Call(IOCTL_GNSS_GET_DEVICE_CAPABILITY, nullptr, 0, again.get(), 100),
              static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    auto chip = std::make_unique<ChipsetInfo>();
    ASSERT_EQ(rx.Call(IOCTL_GNSS_GET_CHIPSETINFO, nullptr, 0, chip.get(), sizeof *chip, &n), 0u);
    EXPECT_EQ(n, 660u);
    EXPECT_EQ(std::u16string(chip->ManufacturerID), u"Quarn");
    EXPECT_EQ(std::u16string(chip->FirmwareVersion), u"fw 9");
}

TEST(GnssDriver, SingleShotFixComesAtItsTtffAndStopEndsWhatIsPending) {
    // The odd values (a NaN latitude, a negative status, a satellite count above the number of sat
    // lines) must reach the caller as written, not corrected.
    Rx rx("ttff 2.5\nsystemtime 2030-01-02T03:04:05.000\n"
          "fix lat=nan lon=2 alt=3 acc=7 status=-5 gpsoffset=-1\n"
          "sat id=3 used=1 cn0=41.5\nsat id=70 cn0=30\nsatcount 70");
    auto p = Session(4243, GNSS_FixSession_SingleShot, 60);
    ASSERT_EQ(rx.Call(IOCTL_GNSS_START_FIXSESSION, &p, sizeof p), 0u);
    Ticks t0 = Now();
    Async fix;
    ASSERT_EQ(fix.Send(rx.h, IOCTL_GNSS_GET_FIXDATA, 4243), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(fix.Result(rx.h), 0u);
    // The request was sent at session start, before the fix was due, so it completes at the
    // scripted 2.5 s.
    EXPECT_EQ(MsSince(t0), 2500);
    const GnssFixData& d = fix.ev->FixData;
    EXPECT_EQ(fix.ev->EventType, GNSS_Event_FixAvailable);
    EXPECT_EQ(d.FixSessionID, 4243u);
    EXPECT_EQ(d.FixStatus, -5);
    // NaN compares unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(d.BasicData.Latitude));
    EXPECT_EQ(d.BasicData.Longitude, 2);
    EXPECT_EQ(d.AccuracyData.HorizontalAccuracy, 7u);
    // satcount sets the count on its own: it says 70 although two sat lines fill the array and the
    // third entry stays zero.
    EXPECT_EQ(d.SatelliteData.SatelliteCount, 70u);
    EXPECT_EQ(d.SatelliteData.SatelliteArray[0].UsedInPosition, 1);
    EXPECT_EQ(d.SatelliteData.SatelliteArray[1].SatelliteId, 70u);
    EXPECT_EQ(d.SatelliteData.SatelliteArray[2].SatelliteId, 0u);
    SYSTEMTIME st;
    // No wait stands between the fix and this reading, so the virtual clock still shows the moment
    // of the fix.
    GetSystemTime(&st);
    FILETIME now;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &now));                                    // to the millisecond
    // Both sides are cut to milliseconds because SYSTEMTIME holds no finer part. The clock began
    // at 03:04:05.000 and the fix came 2.5 s later, at 07.500; the offset of -1 s makes the stamp
    // 06.500.
    EXPECT_EQ(Value(d.FixTimeStamp) / kTicksPerMs, Value(now) / kTicksPerMs - 1000); // gpsoffset=-1
    EXPECT_EQ(st.wYear, 2030);
    EXPECT_EQ(st.wSecond, 7);
    EXPECT_EQ(st.wMilliseconds, 500);

    // A single shot reports once; the next request waits until the stop ends it.
    ASSERT_EQ(fix.Send(rx.h, IOCTL_GNSS_GET_FIXDATA, 4243), static_cast<DWORD>(ERROR_IO_PENDING));
    // Ten virtual seconds, well past the first fix, to show that a single shot does not report
    // again.
    Sleep(10'000);
    EXPECT_FALSE(fix.Signalled());
    EXPECT_EQ(Stop(rx, 4243), 0u);
    EXPECT_EQ(fix.Result(rx.h), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // The first stop ended the session, so its id is now unknown to a second stop and to a new fix
    // request.
    EXPECT_EQ(Stop(rx, 4243), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(fix.Send(rx.h, IOCTL_GNSS_GET_FIXDATA, 4243), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    auto reqs = gnss::Requests();
    // The log holds the start, two fix requests, two stops and the refused fix request, in the
    // order sent. Index 2 is therefore the request the stop cancelled, and index 4 the second
    // stop.
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(reqs[0].name, "START_FIXSESSION");
    EXPECT_EQ(reqs[0].fields, "size=588 version=4 id=4243 type=1 accuracy=10 confidence=80 detail=7 psize=12 "
                              "pversion=4 time=60");
    EXPECT_EQ(reqs[1].name, "GET_FIXDATA");
    // The time logged is when the request was sent, not when it completed 2.5 s later.
    EXPECT_EQ(reqs[1].at, 0);
    EXPECT_EQ(reqs[1].information, sizeof(GnssEvent));
    EXPECT_EQ(reqs[2].status, STATUS_CANCELLED);
    EXPECT_EQ(reqs[4].status, STATUS_INVALID_PARAMETER);
}

TEST(GnssDriver, ContinuousSessionReportsEveryIntervalWithNmeaAndLkgRepeatsTheLastFix) {
    // The two ttff values serve successive session starts. An nmea line without a time goes out
    // with each fix, and one with after=1 goes out by itself one second in.
    Rx rx(
        "ttff 4 1\nfix lat=10\nfix lat=11\nfix lat=12\nnmea \"$GPGGA\\r\\n\"\nnmea after=1 \"$GPTXT\\r\\n\"");
    auto p = Session(7, GNSS_FixSession_ContinuousTracking, 2);
    ASSERT_EQ(rx.Call(IOCTL_GNSS_START_FIXSESSION, &p, sizeof p), 0u);
    Ticks t0 = Now();
    Async fix, nmea;
    std::vector<std::pair<Ticks, std::string>> seen;
    ASSERT_EQ(nmea.Send(rx.h, IOCTL_GNSS_LISTEN_NMEA, 0), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(fix.Send(rx.h, IOCTL_GNSS_GET_FIXDATA, 7), static_cast<DWORD>(ERROR_IO_PENDING));
    // The order matters: when both events are set, the wait reports the lower index. A fix is
    // therefore seen before the sentence of the same second, as the expected list has it.
    HANDLE evs[2] = {fix.ov.hEvent, nmea.ov.hEvent};
    // Collects six completions and sends the finished request again after each one. With a first
    // fix at 4 s and an interval of 2 s, fixes fall at 4, 6 and 8 s.
    while (seen.size() < 6) {
        DWORD w = WaitForMultipleObjects(2, evs, FALSE, INFINITE);
        Async& a = w == WAIT_OBJECT_0 ? fix : nmea;
        ASSERT_EQ(a.Result(rx.h), 0u);
        std::string what = w == WAIT_OBJECT_0
                               ? std::to_string(static_cast<int>(a.ev->FixData.BasicData.Latitude))
                               : std::string(a.ev->NmeaData.NmeaSentences);
        seen.emplace_back((Now() - t0) / kTicksPerSecond, what);
        // The event is manual reset and would otherwise make the next wait return for the
        // completion already handled.
        ResetEvent(a.ov.hEvent);
        a.Send(rx.h, w == WAIT_OBJECT_0 ? IOCTL_GNSS_GET_FIXDATA : IOCTL_GNSS_LISTEN_NMEA, 7);
    }
    EXPECT_EQ(seen,
              (std::vector<std::pair<Ticks, std::string>>{
                  {1, "$GPTXT\r\n"}, {4, "10"}, {4, "$GPGGA\r\n"}, {6, "11"}, {6, "$GPGGA\r\n"}, {8, "12"}}));
    EXPECT_EQ(Stop(rx, 7), 0u);
    EXPECT_EQ(fix.Result(rx.h), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // Last known good: at once, with the last fix's values; a second start uses the next ttff.
    auto lkg = Session(9, GNSS_FixSession_LKG, 0);
    ASSERT_EQ(rx.Call(IOCTL_GNSS_START_FIXSESSION, &lkg, sizeof lkg), 0u);
    t0 = Now();
    fix.Send(rx.h, IOCTL_GNSS_GET_FIXDATA, 9);
    ASSERT_EQ(fix.Result(rx.h), 0u);
    // Last known good does not wait for the ttff of 1 s that is next in the script.
    EXPECT_EQ(MsSince(t0), 0);
    EXPECT_EQ(fix.ev->FixData.BasicData.Latitude, 12);
    EXPECT_TRUE(fix.ev->FixData.IsFinalFix);
}

TEST(GnssDriver, ScriptedFaultsFailPendOrShortenRequests) {
    // The second rule names its request by control code and its status by number; the NMEA listen
    // below is the request it hits. The pend rule has no count, so it does not run out.
    Rx rx("fail START_FIXSESSION status=STATUS_DEVICE_BUSY count=1\nfail 0x22011C status=0xC0000001\n"
          "pend GET_FIXDATA");
    auto p = Session(1, GNSS_FixSession_SingleShot, 60);
    // STATUS_DEVICE_BUSY reaches the caller as ERROR_BUSY, and the generic failure status further
    // down as ERROR_GEN_FAILURE.
    EXPECT_EQ(rx.Call(IOCTL_GNSS_START_FIXSESSION, &p, sizeof p), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_EQ(rx.Call(IOCTL_GNSS_START_FIXSESSION, &p, sizeof p), 0u); // the rule is used up
    Async nmea, fix;
    EXPECT_EQ(nmea.Send(rx.h, IOCTL_GNSS_LISTEN_NMEA, 0), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_FALSE(nmea.Signalled()); // refused at once: the event is not set
    EXPECT_EQ(fix.Send(rx.h, IOCTL_GNSS_GET_FIXDATA, 1), static_cast<DWORD>(ERROR_IO_PENDING));
    Sleep(60'000); // the fix came at 5 s but this request is held
    EXPECT_FALSE(fix.Signalled());
    // The rule holds the request even with a fix available, so the cancel is what ends it.
    EXPECT_TRUE(CancelIoEx(rx.h, &fix.ov));
    EXPECT_EQ(fix.Result(rx.h), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST(GnssDriver, ForgettingRequestsKeepsTheOnesInFlightAndTheirCompletion) {
    // The pend rule keeps the fix request in flight even through the stop, which would otherwise
    // abort it. That leaves one unfinished request among finished ones.
    Rx rx("pend GET_FIXDATA");
    auto p = Session(2, GNSS_FixSession_SingleShot, 60);
    ASSERT_EQ(rx.Call(IOCTL_GNSS_START_FIXSESSION, &p, sizeof p), 0u);
    Async fix;
    ASSERT_EQ(fix.Send(rx.h, IOCTL_GNSS_GET_FIXDATA, 2), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(Stop(rx, 2), 0u);
    ASSERT_EQ(gnss::Requests().size(), 3u);
    // Drops the finished start and stop from the log; the fix request is still unanswered and has
    // to stay.
    gnss::ForgetRequests();
    auto reqs = gnss::Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].name, "GET_FIXDATA");
    EXPECT_FALSE(reqs[0].done);
    // The one kept still gets its completion, and later requests are recorded after it.
    EXPECT_TRUE(CancelIoEx(rx.h, &fix.ov));
    EXPECT_EQ(fix.Result(rx.h), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    ASSERT_EQ(rx.Call(IOCTL_GNSS_START_FIXSESSION, &p, sizeof p), 0u);
    // Read again because reqs is a copy taken before the cancel and does not follow later changes.
    reqs = gnss::Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].done);
    EXPECT_EQ(reqs[0].status, STATUS_CANCELLED);
    EXPECT_EQ(reqs[1].name, "START_FIXSESSION");
    EXPECT_TRUE(reqs[1].done);
}

TEST(GnssDriver, AFailureAfterPendingCompletesTheRequestLaterWithItsStatus) {
    // With after= the request is accepted first and fails that many seconds later. The second rule
    // gives no status, and its request ends in ERROR_GEN_FAILURE.
    Rx rx("ttff 5\nfail GET_FIXDATA status=STATUS_DEVICE_BUSY after=1.5 count=1\n"
          "fail LISTEN_NMEA after=2 count=1");
    auto p = Session(3, GNSS_FixSession_SingleShot, 60);
    ASSERT_EQ(rx.Call(IOCTL_GNSS_START_FIXSESSION, &p, sizeof p), 0u);
    Ticks t0 = Now();
    Async fix, nmea;
    // Both go pending, as any request the driver does not answer at once.
    ASSERT_EQ(fix.Send(rx.h, IOCTL_GNSS_GET_FIXDATA, 3), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(nmea.Send(rx.h, IOCTL_GNSS_LISTEN_NMEA, 0), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(fix.Result(rx.h), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_EQ(MsSince(t0), 1500);
    EXPECT_EQ(nmea.Result(rx.h), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(MsSince(t0), 2000);
    // The rule is used up: the next request gets the fix at its time.
    ResetEvent(fix.ov.hEvent);
    ASSERT_EQ(fix.Send(rx.h, IOCTL_GNSS_GET_FIXDATA, 3), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(fix.Result(rx.h), 0u);
    // Counted from the session start, not from this second request, which was sent at 2 s: the
    // ttff belongs to the session.
    EXPECT_EQ(MsSince(t0), 5000);
    EXPECT_EQ(fix.ev->EventType, GNSS_Event_FixAvailable);
    // A cancel before the failure is due completes the request as cancelled.
    Rx again("fail LISTEN_NMEA after=10");
    ASSERT_EQ(nmea.Send(again.h, IOCTL_GNSS_LISTEN_NMEA, 0), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(CancelIoEx(again.h, &nmea.ov));
    EXPECT_EQ(nmea.Result(again.h), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST(GnssDriver, GeofencesCreateReportAndDelete) {
    // The file time is 2 to the 63rd, above the largest signed 64-bit value, so it passes intact
    // only if the script's number is handled as unsigned.
    Rx rx("geofence_id 7\nalert after=3 state=2\ntracking after=1 status=5 filetime=9223372036854775808");
    auto g = std::make_unique<GeofenceCreateParams>();
    std::memset(g.get(), 0, sizeof *g);
    g->Size = sizeof *g;
    g->Version = 4;
    g->AlertTypes = 1;
    g->InitialState = 1;
    g->Boundary.Size = sizeof g->Boundary;
    g->Boundary.Version = 4;
    g->Boundary.RegionType = GNSS_GeoRegion_Circle;
    g->Boundary.Circle.CenterLatitude = 47.5;
    g->Boundary.Circle.RadiusInMeters = 100;
    GeofenceCreateResponse r{};
    ASSERT_EQ(rx.Call(IOCTL_GNSS_CREATE_GEOFENCE, g.get(), sizeof *g, &r, sizeof r), 0u);
    EXPECT_EQ(r.CreationStatus, 0);
    EXPECT_EQ(r.GeofenceID, 7u);
    Ticks t0 = Now();
    Async alert, tracking;
    EXPECT_EQ(alert.Send(rx.h, IOCTL_GNSS_LISTEN_GEOFENCE_ALERT, 7), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(tracking.Send(rx.h, IOCTL_GNSS_LISTEN_GEOFENCES_TRACKINGSTATUS, 7),
              static_cast<DWORD>(ERROR_IO_PENDING));
    HANDLE evs[2] = {alert.ov.hEvent, tracking.ov.hEvent};
    // The tracking status is due at 1 s and the alert at 3 s, so the second handle is the one that
    // ends the wait.
    EXPECT_EQ(WaitForMultipleObjects(2, evs, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(MsSince(t0), 1000);
    EXPECT_EQ(tracking.ev->GeofencesTrackingStatusData.Status, 5);
    EXPECT_EQ(Value(tracking.ev->GeofencesTrackingStatusData.StatusTimeStamp), 1ULL << 63);
    // Waits on the alert alone: the tracking event is manual reset and still set, and would end a
    // wait on both at once.
    EXPECT_EQ(WaitForMultipleObjects(1, evs, FALSE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(MsSince(t0), 3000);
    EXPECT_EQ(alert.ev->GeofenceAlertData.GeofenceID, 7u);
    EXPECT_EQ(alert.ev->GeofenceAlertData.GeofenceState, 2u);
    EXPECT_EQ(alert.ev->GeofenceAlertData.FixBasicData.Latitude, 47.5); // the fence's centre

    GeofenceDeleteParams del{};
    del.Size = sizeof del;
    del.Version = 4;
    del.GeofenceID = 0xFFFF;
    EXPECT_EQ(rx.Call(IOCTL_GNSS_DELETE_GEOFENCE, &del, sizeof del),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Puts a new listen in flight so that the deletion below has a pending request to abort.
    alert.Send(rx.h, IOCTL_GNSS_LISTEN_GEOFENCE_ALERT, 7);
    del.GeofenceID = 7;
    EXPECT_EQ(rx.Call(IOCTL_GNSS_DELETE_GEOFENCE, &del, sizeof del), 0u);
    EXPECT_EQ(alert.Result(rx.h), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

    // A refused creation answers its status and creates nothing; the reset command deletes every fence.
    gnss::Load("geofence_status 5");
    // The new script replaced the receiver that rx opened, so this part uses a handle of its own.
    HANDLE h = Open(Paths().at(0));
    DWORD n;
    // The request itself succeeds even though the fence is refused; the refusal is told in
    // CreationStatus of the answer.
    ASSERT_TRUE(
        DeviceIoControl(h, IOCTL_GNSS_CREATE_GEOFENCE, g.get(), sizeof *g, &r, sizeof r, &n, nullptr));
    EXPECT_EQ(r.CreationStatus, 5);
    // The longitude was never set and is logged as zero from the cleared record. back() is the
    // creation just made.
    EXPECT_EQ(gnss::Requests().back().fields, "size=1056 alerts=1 state=1 rsize=528 rversion=4 rtype=1 "
                                              "lat=47.500000 lon=0.000000 radius=100.000000");
    CloseHandle(h);
}

TEST(GnssDriver, RejectsInconsistentInput) {
    Rx rx("");
    struct Case {
        const char* what;
        ULONG code;
        std::vector<uint8_t> in;
        DWORD error;
    };
    // Builds a raw input of the given size: zeros, its own size in the first word, then the given
    // words at their byte offsets. A word for offset 0 replaces the size, which is how a case
    // makes the two disagree.
    auto record = [](size_t size, std::initializer_list<std::pair<size_t, ULONG>> words) {
        std::vector<uint8_t> b(size, 0);
        ULONG sz = static_cast<ULONG>(size);
        std::memcpy(b.data(), &sz, 4);
        for (auto [off, v] : words)
            std::memcpy(b.data() + off, &v, 4);
        return b;
    };
    // The certificate's bytes start at offset 788 and their count stands at 272. Five bytes make a
    // size field of 793 in a buffer of 797, which is accepted, so a buffer may be longer than its
    // record says.
    std::vector<uint8_t> cert = record(792 + 5, {{0, 788 + 5}, {8, 1}, {272, 5}});
    std::memcpy(cert.data() + 788, "abcde", 5);
    std::vector<uint8_t> certLong = cert;
    // Claims 100000 bytes of certificate data in a buffer of 797.
    ULONG big = 100000;
    std::memcpy(certLong.data() + 272, &big, 4);
    std::vector<uint8_t> hslp = record(1044, {});
    // Fills the string from offset 8 with 260 bytes that contain no zero, so a reader looking for
    // the end would run past it.
    std::memset(hslp.data() + 8, 'h', 260);
    // The cases with error 0 are the controls: they show that the near-identical refused records
    // fail for the one value changed. For the driver command, 4 bytes of data fit the 536-byte
    // record and 8 do not.
    const Case cases[] = {
        {"cert inject", IOCTL_GNSS_CONFIG_SUPL_CERT, cert, 0},
        {"cert data past the buffer", IOCTL_GNSS_CONFIG_SUPL_CERT, certLong, ERROR_INVALID_PARAMETER},
        {"cert action 4", IOCTL_GNSS_CONFIG_SUPL_CERT, record(792, {{8, 4}}), ERROR_INVALID_PARAMETER},
        {"hslp without terminator", IOCTL_GNSS_SET_SUPL_HSLP, hslp, ERROR_INVALID_PARAMETER},
        {"command", IOCTL_GNSS_SEND_DRIVERCOMMAND, record(536, {{8, 10}, {16, 4}}), 0},
        {"command data past its record", IOCTL_GNSS_SEND_DRIVERCOMMAND, record(536, {{16, 8}}),
         ERROR_INVALID_PARAMETER},
        {"size above the buffer", IOCTL_GNSS_STOP_FIXSESSION, record(524, {{0, 600}}),
         ERROR_INVALID_PARAMETER},
        {"short session record", IOCTL_GNSS_START_FIXSESSION, record(100, {}), ERROR_INVALID_PARAMETER},
        {"unknown code", 0x220FFC, {}, ERROR_INVALID_FUNCTION},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rx.Call(c.code, c.in.data(), static_cast<DWORD>(c.in.size())), c.error) << c.what;
}

// Guards the list below between the notification callback, which adds to it, and the test, which
// reads it.
std::mutex notifiedMu;
// Outlives a single test, so a test that uses it clears it before registering.
std::vector<CM_NOTIFY_ACTION> notified;
// Serves both registrations and notes just the action, so the list gives the order across them.
DWORD CALLBACK OnNotify(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA, DWORD) {
    std::lock_guard<std::mutex> g(notifiedMu);
    notified.push_back(action);
    return ERROR_SUCCESS;
}
// Returns a copy made under the lock, so the comparison does not read the list while a callback
// adds to it.
std::vector<CM_NOTIFY_ACTION> Notified() {
    std::lock_guard<std::mutex> g(notifiedMu);
    return notified;
}

TEST(GnssDriver, DeviceArrivesLateAndIsRemovedDuringASession) {
    // Opens nothing yet, as the device arrives at 2 s. The ttff of 100 s lies far beyond the
    // removal at 6 s, so no fix can complete the request first.
    Rx rx("device arrive=2 remove=6\nttff 100", false);
    notified.clear();
    CM_NOTIFY_FILTER f{};
    f.cbSize = sizeof f;
    f.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    f.u.DeviceInterface.ClassGuid = GUID_DEVINTERFACE_GNSS;
    HCMNOTIFICATION byClass, byHandle;
    ASSERT_EQ(CM_Register_Notification(&f, nullptr, OnNotify, &byClass), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_TRUE(Paths().empty());
    // The path is the right one but its device has not arrived, so the open fails as for a file
    // that does not exist.
    EXPECT_EQ(Open("\\\\?\\SWD#QUARNGNSS#0000#{3336e5e4-018a-4669-84c5-bd05f3bd368b}"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    Sleep(2001); // the arrival at 2 s, and its callback
    EXPECT_EQ(Notified(), std::vector<CM_NOTIFY_ACTION>{CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL});
    rx.h = Open(Paths().at(0));
    ASSERT_NE(rx.h, INVALID_HANDLE_VALUE);
    // The same filter is used again for the handle; the class registration has already been made
    // with its earlier contents.
    f.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
    f.u.DeviceHandle.hTarget = rx.h;
    ASSERT_EQ(CM_Register_Notification(&f, nullptr, OnNotify, &byHandle), static_cast<CONFIGRET>(CR_SUCCESS));
    auto p = Session(3, GNSS_FixSession_SingleShot, 60);
    ASSERT_EQ(rx.Call(IOCTL_GNSS_START_FIXSESSION, &p, sizeof p), 0u);
    Async fix;
    fix.Send(rx.h, IOCTL_GNSS_GET_FIXDATA, 3);
    Ticks t0 = Now();
    EXPECT_EQ(fix.Result(rx.h), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // Taken at 2001 ms with the removal at 6000 ms, which leaves 3999.
    EXPECT_EQ(MsSince(t0), 3999);
    // The handle is still open, but requests on it now report the removal instead of an unknown
    // session.
    EXPECT_EQ(Stop(rx, 3), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    // Gives the removal callbacks time to run before the list is compared.
    Sleep(1);
    EXPECT_EQ(Notified(), (std::vector<CM_NOTIFY_ACTION>{CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL,
                                                         CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL,
                                                         CM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE}));
    EXPECT_TRUE(Paths().empty());
    CM_Unregister_Notification(byClass);
    CM_Unregister_Notification(byHandle);
}

TEST(GnssScript, HostDirectivesSetClocksKeysAndFaults) {
    // The device is not opened here because listing the paths would use up the single cm_fail.
    Rx rx("tickcount 1000\nkey at=1.5 x\nstdin_close at=3\nthread_fail skip=1 count=1\nalloc_fail count=1\n"
          "cm_fail count=1",
          false);
    EXPECT_EQ(GetTickCount(), 1000u);
    Ticks t0 = Now();
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char key = 0;
    DWORD read = 0;
    // Blocks until the scripted key at 1.5 s; the read after it blocks until the input closes at 3
    // s and then succeeds with no bytes.
    EXPECT_TRUE(ReadFile(in, &key, 1, &read, nullptr));
    EXPECT_EQ(key, 'x');
    EXPECT_EQ(MsSince(t0), 1500);
    EXPECT_TRUE(ReadFile(in, &key, 1, &read, nullptr));
    EXPECT_EQ(read, 0u); // the end of the input
    // The starting count of 1000 plus the 3000 ms the two reads took.
    EXPECT_EQ(GetTickCount(), 4000u);
    auto body = [](LPVOID) -> DWORD { return 0; };
    // skip=1 count=1 spares the first thread, fails the second and lets the third through.
    HANDLE a = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
    HANDLE b = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
    HANDLE c = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_NE(c, nullptr);
    for (HANDLE t : {a, c}) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    // The single allocation fault is spent here, so the next allocation succeeds.
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 16), nullptr);
    void* m = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 16);
    EXPECT_NE(m, nullptr);
    HeapFree(GetProcessHeap(), 0, m);
    GUID cls = GUID_DEVINTERFACE_GNSS;
    ULONG len;
    // The first configuration manager call takes the fault; the listing after it works and finds
    // the one device a script without device lines has.
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeA(&len, &cls, nullptr, 0), static_cast<CONFIGRET>(CR_FAILURE));
    EXPECT_EQ(Paths().size(), 1u);
    gnss::Load(""); // back to an open standard input and no faults
}

} // namespace
