/*
 * Runs positioning sessions against the GNSS driver from a command-line option. RunSessionCommand
 * turns the text into one parameter block, then for each iteration starts a key-press thread and a
 * FixThread worker and waits for the worker to end. The worker sends the start, fix, NMEA, modify
 * and stop requests and reports back through globals, which the command copies into one record per
 * run before the next run overwrites them. A cancel goes through RequestCancel, which sets a flag
 * for the command and an event for the worker. CreateSessionEvents has to run before a session,
 * because the worker waits on those handles.
 */
#include "quarngnss.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arg_tokenizer.h"

// Shared by successive runs, so a handler that consumes one of these must reset it, or the next
// run starts with it already set.
HANDLE SessionEvents[kSessionEventCount];
std::atomic<LONG> CancelRequested;
// One-shot: RunSessionCommand sets it before the worker exists, and the worker clears it after its
// single modify attempt.
std::atomic<LONG> ModifyPending;
std::atomic<LONG> ModifyWaitMs{1000};
// Written only at a first fix outside NMEA mode. After a run without one, this and
// FirstFixPosition still hold an earlier run's values, so RunHadFix has to be consulted before
// they are used.
double LastTtff;
Position FirstFixPosition;

namespace {

ULONG IterationCount;
// Set by the worker when its run got a first fix; runs without one stay out of the statistics.
std::atomic<LONG> RunHadFix;

// One run's result. Records come from zeroed memory, so a run whose worker could not be created
// reads as one without a fix.
struct FixStatRecord {
    double Ttff;
    double Horizontal;
    double Vertical;
    double Error3d;
    bool HadFix;
};

constexpr ULONG kDefaultAccuracy = 245;
constexpr ULONG kMaxIterations = 5000;
constexpr DWORD kMaxWorkerWaitMs = 0xFFFFFFFE; // the longest finite wait

const char* RequestText(ULONG sessionType) {
    switch (sessionType) {
    case GNSS_FixSession_SingleShot:
        return "Singleshot Location Request";
    case GNSS_FixSession_LKG:
        return "LKG Location Request";
    default:
        return "Continuous Tracking Location Request";
    }
}

// The worker wait for a session time in seconds: unbounded when absent, 0 or all ones; clamped so it never
// wraps the 32-bit millisecond count.
DWORD SessionWait(bool present, ULONG seconds) {
    if (!present || seconds == 0 || seconds == 0xFFFFFFFFu)
        return INFINITE;
    ULONGLONG ms = static_cast<ULONGLONG>(seconds) * 1000u;
    // 4294967 seconds give 4294967000 ms and pass unchanged; 4294968 seconds would give
    // 4294968000, above the limit, and are cut to it. The limit is one below INFINITE, so a finite
    // time never turns into an endless wait.
    return ms > kMaxWorkerWaitMs ? kMaxWorkerWaitMs : static_cast<DWORD>(ms);
}

// Closing the handle does not end the thread; it keeps running until its read returns.
void StartKeyThread() {
    HANDLE thread = CreateThread(nullptr, 0, WaitForKeyPress, nullptr, 0, nullptr);
    if (thread != nullptr)
        CloseHandle(thread);
}

void PrintCep(const FixStatRecord& record) {
    printf("CEP: Horiz_Accuracy=%f, Vert_Accuracy=%f, Accuracy_3D=%f\n", record.Horizontal, record.Vertical,
           record.Error3d);
}

// Zero runs return before records is touched, so it may be null then. A single run prints only its
// position error, and only when a reference position is set and a fix arrived.
void PrintStatistics(const FixStatRecord* records, ULONG runs, bool truth) {
    if (runs <= 1) {
        if (runs == 1 && truth && records[0].HadFix)
            PrintCep(records[0]);
        return;
    }
    ULONG fixes = 0;
    double sum = 0;
    for (ULONG i = 0; i < runs; i++) {
        if (!records[i].HadFix)
            continue;
        fixes++;
        sum += records[i].Ttff;
        printf("Iteration[%lu] TTFF=%f ", static_cast<unsigned long>(i + 1), records[i].Ttff);
        if (truth)
            PrintCep(records[i]);
        else
            printf("\n");
    }
    // Too few fixes for percentiles: 19 print only the average, 20 go on to the percentile lines.
    // The inner test keeps zero fixes from dividing by zero.
    if (fixes < 20) {
        printf("Number OF Fixes=[%lu] Avegare TTFF=%f\n", static_cast<unsigned long>(fixes),
               fixes != 0 ? sum / fixes : 0.0);
        return;
    }
    auto* ttff = static_cast<double*>(AllocZeroed(fixes * sizeof(double)));
    auto* horizontal = static_cast<double*>(AllocZeroed(fixes * sizeof(double)));
    if (ttff == nullptr || horizontal == nullptr) {
        PrintInternalError();
    } else {
        // Packs the runs that had a fix to the front, so k ends equal to fixes and both arrays are
        // completely filled before sorting.
        for (ULONG i = 0, k = 0; i < runs; i++) {
            if (records[i].HadFix) {
                ttff[k] = records[i].Ttff;
                horizontal[k] = records[i].Horizontal;
                k++;
            }
        }
        ULONG p50, p90, p95;
        // The positions depend only on the number of fixes, so they serve both arrays. Each array
        // is sorted on its own, so the same index in the two no longer means the same run.
        PercentilePositions(fixes, &p50, &p90, &p95);
        SortAscending(ttff, fixes);
        SetColour(kColourGreen);
        printf("Fix Count=[%02lu] TTFF Sec   (50 Percentile)=%f, (90 Percentile)=%f (95 Percentile)=%f\n",
               static_cast<unsigned long>(fixes), ttff[p50], ttff[p90], ttff[p95]);
        SortAscending(horizontal, fixes);
        printf("Fix Count=[%02lu] CEP Hz Acc (50 Percentile)=%f, (90 Percentile)=%f (95 Percentile)=%f\n",
               static_cast<unsigned long>(fixes), horizontal[p50], horizontal[p90], horizontal[p95]);
        SetColour(kColourWhite);
    }
    FreeMemory(ttff);
    FreeMemory(horizontal);
}

} // namespace

// Manual reset, initially unset: a signal stays until someone calls ResetEvent, so it is not lost
// if the worker is busy when it comes.
void CreateSessionEvents() {
    for (HANDLE& event : SessionEvents)
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

// The flag is set before the event, so a thread woken by the event already finds it set. The
// worker resets the event on its way out, while the flag stays for RunSessionCommand to read.
void RequestCancel() {
    CancelRequested = 1;
    SetEvent(SessionEvents[CancelEvent]);
}

// The outcome of the read is not examined, so a failed read requests a cancel just like a byte or
// the end of input.
DWORD WINAPI WaitForKeyPress(LPVOID) {
    // Standard input, not the console: an input redirected from a file, NUL or a pipe cancels at its end.
    char key;
    DWORD read = 0;
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), &key, 1, &read, nullptr);
    RequestCancel();
    return 0;
}

// Skips a four-character prefix, then fills latitude, longitude and altitude in that order. Fields
// missing at the end keep their former values: two numbers set latitude and longitude and leave
// the altitude alone. A latitude of exactly 0 later counts as having no reference position.
int ParseCepTruthPosition(const char* text) {
    ArgTokenizer tokens(text + 4, ":");
    double* fields[] = {&TruthPosition.Latitude, &TruthPosition.Longitude, &TruthPosition.Altitude};
    for (double* field : fields) {
        const char* token = tokens.NextToken();
        if (token == nullptr)
            break;
        *field = strtod(token, nullptr);
    }
    return 1;
}

// Expects text to begin with the eight characters "session=". Returns 0 only for an unknown kind,
// after printing the usage; a cancelled run or a failed allocation also returns 1.
int RunSessionCommand(const char* text) {
    // The worker receives a pointer to this local, so it has to end before the function returns;
    // the wait loop below serves that.
    FixSessionParams params;
    memset(&params, 0, sizeof(params));
    params.Size = sizeof(params);
    params.Version = GNSS_DRIVER_VERSION_4;
    params.HorizontalConfidence = 80;
    params.FixLevelOfDetails = GNSS_FIXDETAIL_BASIC | GNSS_FIXDETAIL_ACCURACY | GNSS_FIXDETAIL_SATELLITE;
    params.ParamSize = 12;
    params.ParamVersion = GNSS_DRIVER_VERSION_4;
    params.HorizontalAccuracy = kDefaultAccuracy;

    const char* kind = text + 8;
    bool hasFields = strchr(text, ':') != nullptr;
    ULONG pid = GetCurrentProcessId();
    ULONG runs = 1;
    DWORD workerWait = INFINITE;
    int32_t field = 0;

    if (StartsWithNoCase(kind, "single")) {
        params.FixSessionID = pid + 1;
        params.SessionType = GNSS_FixSession_SingleShot;
        params.ResponseTimeOrReportInterval = 300;
        if (hasFields) {
            // The offset lands just after "session=single", so the first token is whatever stands
            // before the first colon, usually empty, and is skipped. "session=single:50:60:25"
            // then gives accuracy 50, 60 seconds and 25 runs, while "session=single:50" gets 150
            // seconds instead of the 300 used without fields. A missing or empty field ends the
            // reading, and later ones keep their defaults.
            ArgTokenizer tokens(text + 14, ":");
            tokens.SkipToken();
            if (tokens.ReadInt(&field, false)) {
                params.HorizontalAccuracy = static_cast<ULONG>(field);
                params.ResponseTimeOrReportInterval = 150;
                if (tokens.ReadInt(&field, false)) {
                    params.ResponseTimeOrReportInterval = static_cast<ULONG>(field);
                    if (tokens.ReadInt(&field, false))
                        runs = static_cast<ULONG>(field);
                }
            }
        }
    } else if (StartsWithNoCase(kind, "periodic")) {
        params.FixSessionID = pid + 2;
        params.SessionType = GNSS_FixSession_ContinuousTracking;
        params.ResponseTimeOrReportInterval = 1;
        if (hasFields) {
            ArgTokenizer tokens(text + 16, ":");
            tokens.SkipToken();
            if (tokens.ReadInt(&field, false)) {
                params.HorizontalAccuracy = static_cast<ULONG>(field);
                if (tokens.ReadInt(&field, false)) {
                    params.ResponseTimeOrReportInterval = static_cast<ULONG>(field);
                    // The session time bounds the wait for the worker and is not sent to the
                    // driver: "session=periodic:50:1:60" waits 60000 ms. If the field is missing,
                    // ReadInt stores 0, so the interval read before it is not mistaken for a time.
                    bool present = tokens.ReadInt(&field, false);
                    workerWait = SessionWait(present, static_cast<ULONG>(field));
                }
            }
        }
    } else if (StartsWithNoCase(kind, "lkg")) {
        params.FixSessionID = pid + 3;
        params.SessionType = GNSS_FixSession_LKG;
        params.ParamSize = 8;
    } else if (StartsWithNoCase(kind, "modify")) {
        // The same session ID as for periodic. The worker starts the session with these parameters
        // and later sends the modify request with the same block.
        params.FixSessionID = pid + 2;
        params.SessionType = GNSS_FixSession_ContinuousTracking;
        params.ResponseTimeOrReportInterval = 1;
        ModifyWaitMs = 1000;
        if (hasFields) {
            ArgTokenizer tokens(text + 14, ":");
            tokens.SkipToken();
            if (tokens.ReadInt(&field, false)) {
                // Milliseconds, unlike the session time that follows: "session=modify:5000:60"
                // modifies after 5 seconds and asks for a cancel after 60.
                ModifyWaitMs = field;
                bool present = tokens.ReadInt(&field, false);
                workerWait = SessionWait(present, static_cast<ULONG>(field));
            }
        }
        ModifyPending = 1;
    } else {
        printf("Usage: QuarnGnss.exe %s%s:<desired_accuracy>:<response_timeout>:<number_of_iterations>\n",
               "session=", "single");
        printf("\nUsage: QuarnGnss.exe %s%s:<desired_accuracy>:<report_interval>:<session_time>\n",
               "session=", "periodic");
        printf("\nUsage: QuarnGnss.exe %s%s\n", "session=", "lkg");
        return 0;
    }
    // A count above the maximum falls back to one run, not to the maximum. A negative count is
    // covered too, since -1 has become 4294967295 as unsigned. Zero stays zero: nothing is
    // allocated or run.
    IterationCount = runs > kMaxIterations ? 1 : runs;

    FixStatRecord* records = nullptr;
    if (IterationCount != 0) {
        records = static_cast<FixStatRecord*>(AllocZeroed(IterationCount * sizeof(FixStatRecord)));
        if (records == nullptr) {
            PrintInternalError();
            return 1;
        }
    }
    bool truth = false;
    for (ULONG i = 0; i < IterationCount; i++) {
        StartKeyThread();
        // Cleared before the worker is created, so a fix from the previous run cannot be credited
        // to this one.
        RunHadFix = 0;
        // Printed before the worker starts so that its lines always follow.
        if (i == 0) {
            printf("Press any key to cancel the request\n");
            fflush(stdout);
        }
        HANDLE worker = CreateThread(nullptr, 0, FixThread, &params, 0, nullptr);
        if (worker == nullptr) {
            PrintInternalError();
        } else {
            for (;;) {
                // A timeout does not abandon the worker: it requests a cancel and waits again,
                // since the worker still uses params and has to stop the session itself.
                DWORD result = WaitForSingleObject(worker, workerWait);
                if (result == WAIT_TIMEOUT) {
                    printf("Got timeout\n");
                    RequestCancel();
                    continue;
                }
                if (result == WAIT_OBJECT_0)
                    printf("FixThread Exited\n");
                break;
            }
            CloseHandle(worker);

            truth = TruthPosition.Latitude != 0.0;
            FixStatRecord& record = records[i];
            record.HadFix = RunHadFix != 0;
            record.Ttff = LastTtff;
            if (truth)
                ComputePositionError(FirstFixPosition.Latitude, FirstFixPosition.Longitude,
                                     FirstFixPosition.Altitude, &record.Horizontal, &record.Vertical,
                                     &record.Error3d);
            // A session time that ran out also arrives here, because it ends through
            // RequestCancel. Remaining iterations and the statistics are then dropped.
            if (CancelRequested != 0) {
                FreeMemory(records);
                return 1;
            }
        }
        if (SavedArgs.count > 2 && IterationCount > 1)
            DispatchOptions(SavedArgs.count, SavedArgs.vector, true);
    }
    if (CancelRequested == 0)
        PrintStatistics(records, IterationCount, TruthPosition.Latitude != 0.0);
    FreeMemory(records);
    return 1;
}

// Runs one session from start to stop. The exit code is 0 in every case, so results travel only
// through the globals. The parameter block stays the caller's and is not freed here.
DWORD WINAPI FixThread(LPVOID parameter) {
    auto* params = static_cast<FixSessionParams*>(parameter);
    AsyncRequest* fix = CreateAsyncRequest(SessionEvents[FixEvent]);
    AsyncRequest* nmea = CreateAsyncRequest(SessionEvents[NmeaEvent]);
    if (fix == nullptr || nmea == nullptr) {
        PrintInternalError();
        EndAsyncRequest(fix);
        EndAsyncRequest(nmea);
        return 0;
    }
    // Taken before the start request, so the time to first fix includes the time the driver needs
    // to start. Unsigned subtraction keeps the elapsed time right when the tick count wraps.
    DWORD start = GetTickCount();
    DeviceNotifications notifications;
    RegisterDeviceNotifications(&notifications);

    const char* requestText = RequestText(params->SessionType);
    bool started = SendSyncRequest(IOCTL_GNSS_START_FIXSESSION, params, sizeof(*params), nullptr, 0, nullptr);
    PrintResultLine(requestText, started, true);
    if (started) {
        bool firstFixPending = true;
        bool done = false;
        // The events this worker owns, in their SessionEvents order.
        HANDLE events[] = {SessionEvents[FixEvent], SessionEvents[StopEvent], SessionEvents[CancelEvent],
                           SessionEvents[NmeaEvent]};
        // The outer loop sends whichever requests are idle; the inner one waits in one-second
        // slices and returns here once something other than a plain timeout has happened.
        while (!done) {
            DWORD error = 0;
            // Outside NMEA mode a new fix request follows each collected event. In NMEA mode fix
            // data is requested only until the first fix.
            if (fix->State == AsyncState::Idle && (NmeaMode == 0 || firstFixPending) &&
                !SendAsyncRequest(fix, IOCTL_GNSS_GET_FIXDATA, &params->FixSessionID, &error))
                printf("IOCTL_GNSS_GET_FIXDATA FAILED Error: %lu\n", static_cast<unsigned long>(error));
            if (NmeaMode == 1 && nmea->State == AsyncState::Idle)
                SendAsyncRequest(nmea, IOCTL_GNSS_LISTEN_NMEA, nullptr, &error);
            // Counts timeouts in a row, because any other wake leaves the inner loop and starts
            // again from 0. The first timeout sees 0 and the second sees 1, which meets the test
            // for ending in NMEA mode.
            ULONG quietSeconds = 0;

            for (;;) {
                if (ModifyPending != 0) {
                    // Events arriving during this delay are not handled until it ends, but they
                    // stay signalled. A negative delay is treated as 0, which merely checks for a
                    // cancel.
                    LONG waitMs = ModifyWaitMs;
                    // A cancel during the wait skips the modification; the wait below then sees it.
                    if (WaitForSingleObject(SessionEvents[CancelEvent],
                                            waitMs > 0 ? static_cast<DWORD>(waitMs) : 0) != WAIT_OBJECT_0)
                        SendSyncRequest(IOCTL_GNSS_MODIFY_FIXSESSION, params, sizeof(*params), nullptr, 0,
                                        nullptr);
                    ModifyPending = 0;
                }
                // The case numbers below follow the order of the events array, so both must change
                // together. If several are set, the lowest index is returned and the others remain
                // set for a later pass.
                DWORD result = WaitForMultipleObjects(4, events, FALSE, 1000);
                // A request that failed a second ago goes again from the top of the loop.
                const bool fixRetry = ReleaseFailedRequest(fix);
                // The nmea call stands on the left so that it runs even when the fix request has
                // failed; with the operands swapped, || would skip it.
                const bool retry = ReleaseFailedRequest(nmea) || fixRetry;
                bool timedOut = false;
                switch (result) {
                case WAIT_OBJECT_0 + 0: {
                    // Reset before collecting: a completion that arrives in between sets the event
                    // again and causes another wake instead of being lost.
                    ResetEvent(events[0]);
                    if (CollectAsyncRequest(fix) != AsyncResult::Data)
                        break; // still pending (a stale wake), or failed: no event to print
                    GnssEvent* event = &fix->Event;
                    bool isFix = event->EventType == GNSS_Event_FixAvailable && event->FixData.FixStatus >= 0;
                    if (firstFixPending) {
                        printf("\n");
                        if (isFix) {
                            // In NMEA mode a first fix only ends the polling for fix data.
                            // RunHadFix stays 0, so such runs do not enter the statistics.
                            if (NmeaMode == 0) {
                                float seconds = static_cast<float>(GetTickCount() - start) / 1000.0f;
                                LastTtff = seconds;
                                const GnssFixBasicData& basic = event->FixData.BasicData;
                                FirstFixPosition = {basic.Latitude, basic.Longitude, basic.Altitude};
                                RunHadFix = 1;
                            }
                            firstFixPending = false;
                        }
                    }
                    if (NmeaMode == 0) {
                        PrintGnssEvent(event);
                        memset(event, 0, sizeof(*event));
                        // Single shot and last known good end with their first fix; continuous
                        // tracking goes on until a stop, a cancel or a failed wait.
                        if (isFix && params->SessionType != GNSS_FixSession_ContinuousTracking)
                            done = true;
                    }
                    break;
                }
                case WAIT_OBJECT_0 + 1:
                case WAIT_OBJECT_0 + 2:
                    // Both events are reset so that the next iteration does not end at once. Only
                    // a cancel also leaves CancelRequested set; after a plain stop the remaining
                    // iterations still run.
                    ResetEvent(events[result - WAIT_OBJECT_0]);
                    done = true;
                    break;
                case WAIT_OBJECT_0 + 3:
                    ResetEvent(events[3]);
                    if (CollectAsyncRequest(nmea) == AsyncResult::Data) {
                        PrintGnssEvent(&nmea->Event);
                        memset(&nmea->Event, 0, sizeof(nmea->Event));
                    }
                    break;
                case WAIT_TIMEOUT:
                    timedOut = true;
                    if (NmeaMode == 0) {
                        printf(".");
                        fflush(stdout);
                    } else if (params->SessionType != GNSS_FixSession_ContinuousTracking &&
                               !firstFixPending && quietSeconds >= 1) {
                        // Single shot and last known good in NMEA mode end after two quiet seconds.
                        done = true;
                    }
                    quietSeconds++;
                    break;
                default:
                    // A failed wait does not recover: end the session rather than spin.
                    done = true;
                    break;
                }
                // Checked after every wake, not just on timeouts, so steady traffic cannot prolong
                // the session. Whole seconds are compared: with a limit of 150 it ends once 151
                // seconds have passed.
                if (params->SessionType == GNSS_FixSession_SingleShot &&
                    (GetTickCount() - start) / 1000 > params->ResponseTimeOrReportInterval) {
                    SetColour(kColourRed);
                    printf("\nLocation Request Timeout\n");
                    SetColour(kColourWhite);
                    done = true;
                }
                if (done || !timedOut || retry)
                    break;
            }
        }

        // Sent only if the start succeeded, whatever ended the loop, and with the ID under which
        // the session was started.
        FixSessionStopParams stop;
        memset(&stop, 0, sizeof(stop));
        stop.Size = sizeof(stop);
        stop.Version = GNSS_DRIVER_VERSION_4;
        stop.FixSessionID = params->FixSessionID;
        bool stopped = SendSyncRequest(IOCTL_GNSS_STOP_FIXSESSION, &stop, sizeof(stop), nullptr, 0, nullptr);
        PrintResultLine("Stop Fix Session", stopped, true);
    }
    // Requests still at the driver are cancelled and waited for before their buffers go.
    EndAsyncRequest(fix);
    EndAsyncRequest(nmea);
    if (started && NmeaMode == 1) {
        char disable[] = "feature=dnmea";
        SetFeature(disable);
    }
    UnregisterDeviceNotifications(&notifications);
    return 0;
}
