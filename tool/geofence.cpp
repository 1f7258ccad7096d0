/*
 * Adds, deletes and resets driver geofences for the geofence= option. HandleGeofenceCommand picks
 * the action, and AddGeofence parses the boundary and blocks while GeofenceThread creates the
 * fence, watches it and deletes it. The watch keeps an alert listen and a tracking listen at the
 * driver and ends on the stop or cancel event. StoredGeofenceId links the steps: it is set after a
 * creation and read by the listens and the delete. The session events and the open device must
 * exist beforehand.
 */
#include "quarngnss.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arg_tokenizer.h"

ULONG StoredGeofenceId = 0xFFFF;

namespace {

// What AddGeofence hands its worker: the create record, and the option text for the worker's failure line.
struct GeofenceWork {
    GeofenceCreateParams Params;
    const char* Text;
    bool Created;
};

// Deletes whatever StoredGeofenceId holds, which is its initial value when no fence was created in
// this run.
bool SendGeofenceDelete() {
    GeofenceDeleteParams params;
    memset(&params, 0, sizeof(params));
    params.Size = sizeof(params);
    params.Version = GNSS_DRIVER_VERSION_4;
    params.GeofenceID = StoredGeofenceId;
    return SendSyncRequest(IOCTL_GNSS_DELETE_GEOFENCE, &params, sizeof(params), nullptr, 0, nullptr);
}

void PrintAddUsage() {
    printf("Usage: QuarnGnss.exe "
           "%s%s:<Alert_type>:<Initial_State>:<Latitude_Val>:<Longitude_Val>:<Radius_Meters>\n",
           "geofence=", "add");
}

// Sends an idle listen; an immediate failure prints its line.
void ArmListen(AsyncRequest* request, DWORD code, const char* name) {
    // After an immediate failure the request is Dead, not Idle, so its line is printed once and
    // the listen is not tried again.
    if (request->State != AsyncState::Idle)
        return;
    DWORD error = 0;
    if (!SendAsyncRequest(request, code, &StoredGeofenceId, &error))
        printf("%s FAILED Error: %lu\n", name, static_cast<unsigned long>(error));
}

void PrintListenResult(AsyncRequest* request) {
    if (CollectAsyncRequest(request) != AsyncResult::Data)
        return;
    PrintGnssEvent(&request->Event);
    memset(&request->Event, 0, sizeof(request->Event));
}

// Each pass re-sends the listens that are Idle, waits for one event and handles it. Stop and
// cancel come first in the array because WaitForMultipleObjects reports the lowest signalled
// index, so they win over waiting alerts.
void WatchGeofence(AsyncRequest* alert, AsyncRequest* tracking) {
    // Only the events this worker owns: a fix or NMEA event left signalled must not keep it spinning.
    HANDLE events[] = {SessionEvents[StopEvent], SessionEvents[CancelEvent],
                       SessionEvents[GeofenceAlertEvent], SessionEvents[TrackingStatusEvent]};
    for (;;) {
        ArmListen(alert, IOCTL_GNSS_LISTEN_GEOFENCE_ALERT, "IOCTL_GNSS_LISTEN_GEOFENCE_ALERT");
        ArmListen(tracking, IOCTL_GNSS_LISTEN_GEOFENCES_TRACKINGSTATUS,
                  "IOCTL_GNSS_LISTEN_GEOFENCES_TRACKINGSTATUS");
        DWORD result;
        bool retry;
        do {
            // The one-second limit is there for retries: a failed listen gives no further signal,
            // so its delay is checked after each wait.
            result = WaitForMultipleObjects(4, events, FALSE, 1000);
            // A listen that failed a second ago goes again from the top.
            const bool alertRetry = ReleaseFailedRequest(alert);
            // The order of the operands matters: ReleaseFailedRequest must run for both requests,
            // and a short-circuit on alertRetry would skip tracking.
            retry = ReleaseFailedRequest(tracking) || alertRetry;
        } while (result == WAIT_TIMEOUT && !retry);
        switch (result) {
        case WAIT_TIMEOUT:
            break;
        case WAIT_OBJECT_0 + 2:
            // Reset before the result is collected and the listen re-sent, so the signal of the
            // next completion is not wiped.
            ResetEvent(events[2]);
            PrintListenResult(alert);
            break;
        case WAIT_OBJECT_0 + 3:
            ResetEvent(events[3]);
            PrintListenResult(tracking);
            break;
        case WAIT_OBJECT_0 + 0:
        case WAIT_OBJECT_0 + 1:
            ResetEvent(events[result - WAIT_OBJECT_0]);
            return;
        default:
            return; // a failed wait does not recover: delete and end
        }
    }
}

} // namespace

// The fence lives as long as this thread: create, watch, delete. Notifications are registered
// first, so a removal during creation already reaches RequestCancel, and the clean-up accepts a
// null request when an allocation failed.
DWORD WINAPI GeofenceThread(LPVOID parameter) {
    auto* work = static_cast<GeofenceWork*>(parameter);
    AsyncRequest* alert = CreateAsyncRequest(SessionEvents[GeofenceAlertEvent]);
    AsyncRequest* tracking = CreateAsyncRequest(SessionEvents[TrackingStatusEvent]);
    DeviceNotifications notifications;
    RegisterDeviceNotifications(&notifications);

    GeofenceCreateResponse response;
    memset(&response, 0, sizeof(response));
    DWORD bytes = 0;
    // Each step guards the next: nothing is created without both requests, and CreationStatus is
    // read only when the reply is long enough to hold the fields before Unused.
    bool created = alert != nullptr && tracking != nullptr &&
                   SendSyncRequest(IOCTL_GNSS_CREATE_GEOFENCE, &work->Params, sizeof(work->Params), &response,
                                   sizeof(response), &bytes) &&
                   bytes >= offsetof(GeofenceCreateResponse, Unused) && response.CreationStatus == 0;
    work->Created = created;
    if (!created) {
        PrintResultLine(work->Text, false, true);
    } else {
        StoredGeofenceId = response.GeofenceID;
        WatchGeofence(alert, tracking);
        PrintResultLine("Stop Geofence Session", SendGeofenceDelete(), true);
    }
    EndAsyncRequest(alert);
    EndAsyncRequest(tracking);
    UnregisterDeviceNotifications(&notifications);
    return 0;
}

int AddGeofence(const char* text) {
    GeofenceWork work;
    memset(&work, 0, sizeof(work));
    work.Text = text;
    GeofenceCreateParams& params = work.Params;
    params.Size = sizeof(params);
    params.Version = GNSS_DRIVER_VERSION_4;
    params.Boundary.Size = sizeof(params.Boundary);
    params.Boundary.Version = GNSS_DRIVER_VERSION_4;
    params.Boundary.RegionType = GNSS_GeoRegion_Circle;

    int32_t alertTypes = 0;
    int32_t initialState = 0;
    {
        // Skips 12 characters, the 9 of geofence= and the 3 of add.
        ArgTokenizer tokens(text + 12, ":");
        tokens.NextToken();
        const char* token = nullptr;
        if ((token = tokens.NextToken()) != nullptr) {
            alertTypes = ParseLong32(token);
            if ((token = tokens.NextToken()) != nullptr) {
                initialState = ParseLong32(token);
                double* coordinates[] = {&params.Boundary.Circle.CenterLatitude,
                                         &params.Boundary.Circle.CenterLongitude,
                                         &params.Boundary.Circle.RadiusInMeters};
                // A missing token ends the loop and leaves the remaining values at the zero set by
                // memset.
                for (double* coordinate : coordinates) {
                    if ((token = tokens.NextToken()) == nullptr)
                        break;
                    *coordinate = strtod(token, nullptr);
                }
            }
        }
    }
    if (alertTypes <= 0 || initialState <= 0) {
        PrintResultLine(text, false, true);
        PrintAddUsage();
        return 0;
    }
    params.AlertTypes = static_cast<ULONG>(alertTypes);
    params.InitialState = static_cast<ULONG>(initialState);

    HANDLE key = CreateThread(nullptr, 0, WaitForKeyPress, nullptr, 0, nullptr);
    if (key != nullptr)
        CloseHandle(key);
    int result = 0;
    HANDLE worker = CreateThread(nullptr, 0, GeofenceThread, &work, 0, nullptr);
    if (worker == nullptr) {
        PrintInternalError();
    } else {
        // work lives on this stack frame, so the function must not return before the worker has
        // ended; Created is then read without a race.
        if (WaitForSingleObject(worker, INFINITE) == WAIT_OBJECT_0)
            printf("FixThread Exited\n");
        CloseHandle(worker);
        // A geofence the driver refused is no success.
        result = work.Created ? 1 : 0;
    }
    // Runs the other options again after the fence has ended. The device is still open when the
    // call came from DispatchOptions, and the true argument keeps this pass from opening it or
    // reaching the geofence step.
    if (SavedArgs.count > 2)
        DispatchOptions(SavedArgs.count, SavedArgs.vector, true);
    return result;
}

int ResetAllGeofences(const char* text) {
    DriverCommandParams params;
    memset(&params, 0, sizeof(params));
    params.Size = sizeof(params);
    params.Version = GNSS_DRIVER_VERSION_4;
    params.CommandType = GNSS_ResetGeofencesTracking;
    params.CommandDataSize = 0;
    bool ok = SendSyncRequest(IOCTL_GNSS_SEND_DRIVERCOMMAND, &params, sizeof(params), nullptr, 0, nullptr);
    PrintResultLine(text, ok, true);
    return ok ? 1 : 0;
}

int DeleteStoredGeofence(const char* text) {
    bool ok = SendGeofenceDelete();
    PrintResultLine(text, ok, true);
    return ok ? 1 : 0;
}

int HandleGeofenceCommand(const char* text) {
    const char* value = text + 9;
    if (StartsWithNoCase(value, "add"))
        return AddGeofence(text);
    // Tested before delete, which is a prefix of it and would otherwise take deleteall.
    if (StartsWithNoCase(value, "deleteall"))
        return ResetAllGeofences(text);
    if (StartsWithNoCase(value, "delete"))
        return DeleteStoredGeofence(text);
    PrintAddUsage();
    printf("\t Example: Delete Geofence with stored Geofence Id\n\t\t  QuarnGnss.exe %s%s\n",
           "geofence=", "delete");
    printf("\t Example: Delete All Geofence already created\n\t\t  QuarnGnss.exe %s%s\n",
           "geofence=", "deleteall");
    return 0;
}
