/*
 * Opens the GNSS device interface and carries driver requests over the one overlapped handle in
 * the shared GnssDevice. SendSyncRequest blocks until its request completes or times out, while an
 * AsyncRequest is created once, sent, collected when its event fires and finally ended. Both paths
 * judge completion through Poll, and memory that the driver may still write to is parked on the
 * Abandoned list instead of being freed. The device must be open before requests are sent or
 * notifications registered, because those use GnssDevice.Handle directly.
 */
#include "quarngnss.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

GnssDeviceHandle GnssDevice;

namespace {

// A synchronous request the driver leaves pending this long is cancelled and fails.
constexpr DWORD kSyncRequestTimeoutMs = 30000;
// How long a cancelled request may take to complete before its buffers are kept alive for good.
constexpr ULONGLONG kCancelGraceMs = 5000;
// How long a request that completed with an error waits before it is sent again: the worker's wait.
constexpr ULONGLONG kRetryAfterFailureMs = 1000;

// Request blocks the driver never completed: kept reachable so a late completion writes into live memory.
struct AbandonedBlock {
    AbandonedBlock* next;
    void* block;
};
AbandonedBlock* Abandoned;

void Abandon(void* block) {
    auto* link = static_cast<AbandonedBlock*>(AllocZeroed(sizeof(AbandonedBlock)));
    if (link == nullptr)
        return; // the block stays allocated all the same
    link->block = block;
    link->next = Abandoned;
    Abandoned = link;
}

enum class Completion { Done, Incomplete };

// Done means the request is over, not that it succeeded: ok carries that. An error other than
// ERROR_IO_INCOMPLETE counts as a completion that failed.
Completion Poll(OVERLAPPED* overlapped, DWORD* bytes, bool* ok) {
    *ok = GetOverlappedResult(GnssDevice.Handle, overlapped, bytes, FALSE) != FALSE;
    if (!*ok && GetLastError() == ERROR_IO_INCOMPLETE)
        return Completion::Incomplete;
    return Completion::Done;
}

// Waits up to `timeoutMs` for a request to complete. A signalled event whose request is still incomplete
// (a stale completion of an abandoned request shares it) does not end the wait early.
Completion WaitForCompletion(OVERLAPPED* overlapped, ULONGLONG timeoutMs, DWORD* bytes, bool* ok) {
    ULONGLONG start = GetTickCount64();
    for (;;) {
        if (Poll(overlapped, bytes, ok) == Completion::Done)
            return Completion::Done;
        ULONGLONG elapsed = GetTickCount64() - start;
        if (elapsed >= timeoutMs)
            return Completion::Incomplete;
        // Waits for the remaining time only: with a limit of 30000 and 12000 ms gone, 18000 are
        // left. If the event is set but the request is still incomplete, the short sleep keeps the
        // loop from spinning on a signalled event.
        if (WaitForSingleObject(overlapped->hEvent, static_cast<DWORD>(timeoutMs - elapsed)) ==
                WAIT_OBJECT_0 &&
            Poll(overlapped, bytes, ok) == Completion::Incomplete)
            Sleep(10);
    }
}

// Cancels a pending request and waits for its completion; false when it did not complete.
bool CancelAndWait(OVERLAPPED* overlapped) {
    // The result is ignored because the request may have completed on its own just before; the
    // wait below decides. CancelIoEx only asks for cancellation, so the buffers stay in use until
    // the completion is seen.
    CancelIoEx(GnssDevice.Handle, overlapped);
    DWORD bytes = 0;
    bool ok = false;
    return WaitForCompletion(overlapped, kCancelGraceMs, &bytes, &ok) == Completion::Done;
}

struct SyncBlock {
    OVERLAPPED overlapped;
    BYTE data[1];
};

} // namespace

// Runs one request to its end and returns whether it succeeded. After a time-out it can block for
// the cancel grace as well, about 35 seconds in all. On failure output is untouched and
// *bytesReturned is 0.
bool SendSyncRequest(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
                     DWORD* bytesReturned) {
    if (bytesReturned != nullptr)
        *bytesReturned = 0;
    // The driver writes into a block of our own, so a request abandoned on a time-out never writes into the
    // caller's memory.
    DWORD dataLength = inputLength > outputLength ? inputLength : outputLength;
    // Input and output share the data area, so it is sized for the larger: 40 bytes in and 16 out
    // reserve 40.
    auto* block = static_cast<SyncBlock*>(AllocZeroed(sizeof(SyncBlock) + dataLength));
    if (block == nullptr)
        return false;
    // Each call gets an event of its own, manual-reset and unsignalled, so completions of other
    // requests cannot wake this wait.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        FreeMemory(block);
        return false;
    }
    if (inputLength != 0)
        memcpy(block->data, input, inputLength);
    block->overlapped.hEvent = event;

    DWORD bytes = 0;
    bool ok = DeviceIoControl(GnssDevice.Handle, code, inputLength != 0 ? block->data : nullptr, inputLength,
                              outputLength != 0 ? block->data : nullptr, outputLength, &bytes,
                              &block->overlapped) != FALSE;
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForCompletion(&block->overlapped, kSyncRequestTimeoutMs, &bytes, &ok) ==
            Completion::Incomplete) {
            if (!CancelAndWait(&block->overlapped)) {
                Abandon(block); // the event goes with it
                return false;
            }
            ok = false;
        }
    }
    if (ok) {
        if (bytes > outputLength)
            bytes = outputLength;
        if (bytes != 0)
            memcpy(output, block->data, bytes);
        if (bytesReturned != nullptr)
            *bytesReturned = bytes;
    }
    CloseHandle(event);
    FreeMemory(block);
    return ok;
}

// The event is borrowed: EndAsyncRequest frees the request but does not close the event, which
// must outlive the request.
AsyncRequest* CreateAsyncRequest(HANDLE event) {
    auto* request = static_cast<AsyncRequest*>(AllocZeroed(sizeof(AsyncRequest)));
    if (request == nullptr)
        return nullptr;
    request->Overlapped.hEvent = event;
    request->State = AsyncState::Idle;
    return request;
}

// Call it for a request that is not pending, because the OVERLAPPED and the event buffer are wiped
// for reuse. The input is copied into the request, so the caller's variable need not outlive the
// call.
bool SendAsyncRequest(AsyncRequest* request, DWORD code, const ULONG* input, DWORD* error) {
    *error = ERROR_SUCCESS;
    HANDLE event = request->Overlapped.hEvent;
    memset(&request->Overlapped, 0, sizeof(request->Overlapped));
    request->Overlapped.hEvent = event;
    memset(&request->Event, 0, sizeof(request->Event));
    if (input != nullptr)
        request->Input = *input;
    // Cleared before sending; a reset afterwards could wipe out the signal of a request that
    // completed at once.
    ResetEvent(event);
    BOOL ok = DeviceIoControl(GnssDevice.Handle, code, input != nullptr ? &request->Input : nullptr,
                              input != nullptr ? sizeof(request->Input) : 0, &request->Event,
                              sizeof(request->Event), nullptr, &request->Overlapped);
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
        // Nothing is pending at the driver; the request still counts as sent and is not re-sent.
        *error = GetLastError();
        // Dead is a final state: ReleaseFailedRequest revives Failed requests only.
        request->State = AsyncState::Dead;
        return false;
    }
    // Holds for an immediate success too, whose result CollectAsyncRequest then picks up in the
    // same way.
    request->State = AsyncState::Pending;
    return true;
}

// Never blocks. Data means request->Event has been filled and the request is Idle, so the caller
// must read the event before sending again, which zeroes it.
AsyncResult CollectAsyncRequest(AsyncRequest* request) {
    if (request->State != AsyncState::Pending)
        return AsyncResult::NotDone;
    DWORD bytes = 0;
    bool ok = false;
    if (Poll(&request->Overlapped, &bytes, &ok) == Completion::Incomplete)
        return AsyncResult::NotDone;
    if (!ok) {
        // A failed completion carries no event; the request goes again a second later.
        request->State = AsyncState::Failed;
        request->FailedAt = GetTickCount64();
        return AsyncResult::Failed;
    }
    request->State = AsyncState::Idle;
    return AsyncResult::Data;
}

// Lets a failed request be sent again once the delay is over: with FailedAt at 50000 it returns
// false until the tick count reaches 51000, then true once.
bool ReleaseFailedRequest(AsyncRequest* request) {
    if (request == nullptr || request->State != AsyncState::Failed ||
        GetTickCount64() - request->FailedAt < kRetryAfterFailureMs)
        return false;
    request->State = AsyncState::Idle;
    return true;
}

// The OVERLAPPED and the event buffer live inside the request, so a pending one is cancelled
// before it is freed, and abandoned if that does not finish.
void EndAsyncRequest(AsyncRequest* request) {
    if (request == nullptr)
        return;
    if (request->State == AsyncState::Pending && !CancelAndWait(&request->Overlapped)) {
        Abandon(request);
        return;
    }
    FreeMemory(request);
}

HRESULT GetGnssDeviceInterfacePath(char* buffer, int length, bool* listFailed) {
    if (listFailed != nullptr)
        *listFailed = false;
    if (length != 0 && buffer != nullptr)
        buffer[0] = '\0';
    if (length <= 0 || buffer == nullptr)
        return E_INVALIDARG;
    ULONG listLength = 0;
    GUID guid = GUID_DEVINTERFACE_GNSS;
    if (CM_Get_Device_Interface_List_SizeA(&listLength, &guid, nullptr,
                                           CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS) {
        if (listFailed != nullptr)
            *listFailed = true;
        return E_FAIL;
    }
    if (listLength == 0)
        listLength = 1;
    char* list = static_cast<char*>(AllocZeroed(listLength * 1));
    if (list == nullptr)
        return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    if (CM_Get_Device_Interface_ListA(&guid, nullptr, list, listLength,
                                      CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS) {
        if (listFailed != nullptr)
            *listFailed = true;
        hr = E_FAIL;
    } else {
        list[listLength - 1] = '\0';
        // The list is a run of terminated strings, so strlen measures the first path and later
        // ones are ignored.
        size_t pathLength = strlen(list);
        size_t room = static_cast<size_t>(length);
        // Equality is too long as well, since the terminator needs a place: a path of 8 characters
        // in a buffer of 8 keeps 7 and reports ERROR_INSUFFICIENT_BUFFER.
        if (pathLength >= room) {
            memcpy(buffer, list, room - 1);
            buffer[room - 1] = '\0';
            hr = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        } else {
            memcpy(buffer, list, pathLength + 1);
        }
    }
    FreeMemory(list);
    return hr;
}

HRESULT OpenGnssDevice(GnssDeviceHandle* device, bool* listFailed) {
    device->Opened = 0;
    bool failed = false;
    HRESULT hr = GetGnssDeviceInterfacePath(device->InterfacePath, sizeof(device->InterfacePath), &failed);
    if (listFailed != nullptr)
        *listFailed = failed;
    if (hr < 0)
        return hr;
    // FILE_FLAG_OVERLAPPED is what lets requests stay pending, time out and be cancelled.
    HANDLE handle =
        CreateFileA(device->InterfacePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return HRESULT_FROM_WIN32(GetLastError());
    device->Handle = handle;
    device->Opened = 1;
    return S_OK;
}

HRESULT FindAndOpenGnssDevice() {
    printf("Looking for installed GNSS Device.\n");
    HRESULT hr = E_FAIL;
    bool listFailed = false;
    // Six attempts with a second between them, so a missing device costs about five seconds before
    // the last result is reported.
    for (int attempt = 1; attempt <= 6; attempt++) {
        hr = OpenGnssDevice(&GnssDevice, &listFailed);
        if (hr >= 0) {
            SetColour(kColourGreen);
            printf("GNSS Device Opened Successfully\n");
            SetColour(kColourWhite);
            return S_OK;
        }
        if (attempt < 6)
            Sleep(1000);
    }
    SetColour(kColourRed);
    if (listFailed)
        printf("GNSS Device not connected or driver not installed\n");
    else
        printf("Failed looking for GNSS device, HRESULT %lu\n",
               static_cast<unsigned long>(static_cast<ULONG>(hr)));
    SetColour(kColourWhite);
    return hr;
}

void CloseGnssDevice(GnssDeviceHandle* device) {
    if (device->Opened != 0) {
        CloseHandle(device->Handle);
        device->Opened = 0;
    }
}

DWORD CALLBACK OnDeviceNotification(HCMNOTIFICATION, PVOID, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA,
                                    DWORD) {
    // Indexed by the CM_NOTIFY_ACTION value, so the order must follow that enumeration; values
    // past the table print nothing.
    static constexpr const char* kLines[] = {
        "\nCM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL\n", "\nCM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL\n",
        "\nCM_NOTIFY_ACTION_DEVICEQUERYREMOVE\n",      "\nCM_NOTIFY_ACTION_DEVICEQUERYREMOVEFAILED\n",
        "\nCM_NOTIFY_ACTION_DEVICEREMOVEPENDING\n",    "\nCM_NOTIFY_ACTION_DEVICEREMOVECOMPLETE\n",
        "\nCM_NOTIFY_ACTION_DEVICECUSTOMEVENT\n",      "\nCM_NOTIFY_ACTION_DEVICEINSTANCEENUMERATED\n",
        "\nCM_NOTIFY_ACTION_DEVICEINSTANCESTARTED\n",  "\nCM_NOTIFY_ACTION_DEVICEINSTANCEREMOVED\n",
    };
    auto index = static_cast<unsigned>(action);
    if (index < sizeof(kLines) / sizeof(kLines[0])) {
        printf("%s", kLines[index]);
        fflush(stdout);
    }
    // Removal actions end the running worker. The handle stays open here: the worker still uses it for its
    // stop request, and a query-remove is never vetoed.
    if (index >= 1 && index <= 5)
        RequestCancel();
    return ERROR_SUCCESS;
}

// Needs an open device for the second registration. A failed registration is left null and skipped
// when unregistering, and the tool goes on without it.
void RegisterDeviceNotifications(DeviceNotifications* registrations) {
    registrations->InterfaceClass = nullptr;
    registrations->DeviceHandle = nullptr;
    CM_NOTIFY_FILTER filter;
    memset(&filter, 0, sizeof(filter));
    filter.cbSize = sizeof(filter);
    filter.Flags = 0;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = GUID_DEVINTERFACE_GNSS;
    if (CM_Register_Notification(&filter, nullptr, OnDeviceNotification, &registrations->InterfaceClass) !=
        CR_SUCCESS)
        registrations->InterfaceClass = nullptr;

    memset(&filter, 0, sizeof(filter));
    filter.cbSize = sizeof(filter);
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEHANDLE;
    filter.u.DeviceHandle.hTarget = GnssDevice.Handle;
    if (CM_Register_Notification(&filter, nullptr, OnDeviceNotification, &registrations->DeviceHandle) !=
        CR_SUCCESS)
        registrations->DeviceHandle = nullptr;
}

// Must not run inside OnDeviceNotification: CM_Unregister_Notification waits for running callbacks
// to return.
void UnregisterDeviceNotifications(DeviceNotifications* registrations) {
    if (registrations->InterfaceClass != nullptr)
        CM_Unregister_Notification(registrations->InterfaceClass);
    if (registrations->DeviceHandle != nullptr)
        CM_Unregister_Notification(registrations->DeviceHandle);
    registrations->InterfaceClass = nullptr;
    registrations->DeviceHandle = nullptr;
}
