// QuarnGnss: the GNSS test console tool. Declarations shared by its source files.
#pragma once

#include <atomic>

#include <windows.h>
#include <cfgmgr32.h>
#include <gnssdriver.h>

// printf-style argument checking where the compiler has it.
#if defined(__MINGW32__)
#define QG_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define QG_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define QG_PRINTF_FORMAT(f, a)
#endif

// ---------------------------------------------------------------------------------------------------------
// Console (console.cpp).

constexpr WORD kColourGreen = 10;
constexpr WORD kColourRed = 12;
constexpr WORD kColourWhite = 15;
constexpr WORD kColourYellow = 14;

extern HANDLE ConsoleOutput;
void FetchConsoleOutput();
void SetColour(WORD attribute);
void PrintResultLine(const char* text, bool success, bool withResult);
// The line for a failure of the tool itself (a thread or memory it could not have).
void PrintInternalError();

// Zero-filled memory from the process heap; null when it cannot be had.
void* AllocZeroed(size_t bytes);
void FreeMemory(void* memory);

// Case-insensitive (ASCII) prefix and whole-string comparisons.
bool StartsWithNoCase(const char* text, const char* prefix);
bool EqualsNoCase(const char* a, const char* b);

// Text assembled in a fixed buffer: appends are bounded and remember whether anything was cut.
class BoundedText {
public:
    BoundedText(char* buffer, size_t capacity);
    void Append(const char* text);
    void AppendFormat(const char* format, ...) QG_PRINTF_FORMAT(2, 3);
    // Pads the text written since the last Mark() with spaces up to width characters.
    void PadFrom(size_t mark, size_t width);
    size_t Length() const { return length_; }
    bool Truncated() const { return truncated_; }
    const char* Text() const { return buffer_; }

private:
    char* buffer_;
    size_t capacity_;
    size_t length_ = 0;
    bool truncated_ = false;
};

// ---------------------------------------------------------------------------------------------------------
// Saved arguments and the dispatcher (dispatch.cpp, legacy.cpp).

struct SavedArguments {
    int count;
    char** vector;
};
extern SavedArguments SavedArgs;

int DispatchOptions(int argc, char** argv, bool NoDeviceMode);
void PrintUsage();
int RunQuarnGnss(int argc, char** argv);
HRESULT HandleLegacyGetCommand(int argc, char** argv);
int IgnoreOption(const char* text);

// ---------------------------------------------------------------------------------------------------------
// Device access (device.cpp).

struct GnssDeviceHandle {
    ULONG Opened;
    HANDLE Handle;
    char InterfacePath[260];
};
extern GnssDeviceHandle GnssDevice;

HRESULT OpenGnssDevice(GnssDeviceHandle* device, bool* listFailed);
HRESULT FindAndOpenGnssDevice();
void CloseGnssDevice(GnssDeviceHandle* device);
HRESULT GetGnssDeviceInterfacePath(char* buffer, int length, bool* listFailed);
DWORD CALLBACK OnDeviceNotification(HCMNOTIFICATION notification, PVOID context, CM_NOTIFY_ACTION action,
                                    PCM_NOTIFY_EVENT_DATA eventData, DWORD eventDataSize);

// The two notification registrations of one worker run.
struct DeviceNotifications {
    HCMNOTIFICATION InterfaceClass;
    HCMNOTIFICATION DeviceHandle;
};
void RegisterDeviceNotifications(DeviceNotifications* registrations);
void UnregisterDeviceNotifications(DeviceNotifications* registrations);

// A synchronous request on the overlapped device handle: its own OVERLAPPED and event, the completion status
// and byte count taken from GetOverlappedResult. Only the bytes the driver returned reach `output`.
bool SendSyncRequest(DWORD code, const void* input, DWORD inputLength, void* output, DWORD outputLength,
                     DWORD* bytesReturned);

// One overlapped listen or fix-data request with its own event buffer. Pending requests are cancelled and
// waited for before the buffer goes; one the driver never completes is kept alive. A request refused at once
// is Dead (not sent again); one that completes with an error is Failed for a second, then it is sent again: a
// transient driver error costs a second of reports, and a driver that keeps failing is asked once a second
// rather than in a spin that would starve the cancel.
enum class AsyncState { Idle, Pending, Failed, Dead };
enum class AsyncResult { NotDone, Data, Failed };
struct AsyncRequest {
    OVERLAPPED Overlapped;
    ULONG Input;
    AsyncState State;
    ULONGLONG FailedAt; // tick count of the failed completion
    GnssEvent Event;
};
AsyncRequest* CreateAsyncRequest(HANDLE event);
// Sends the request; an immediate failure other than ERROR_IO_PENDING returns false with the error.
bool SendAsyncRequest(AsyncRequest* request, DWORD code, const ULONG* input, DWORD* error);
AsyncResult CollectAsyncRequest(AsyncRequest* request);
// After a wait: a request Failed a second ago or more becomes Idle (to be sent again); true when it did.
bool ReleaseFailedRequest(AsyncRequest* request);
void EndAsyncRequest(AsyncRequest* request);

// ---------------------------------------------------------------------------------------------------------
// Configuration and information commands (config.cpp).

extern std::atomic<LONG> NmeaMode;

int SetLogging(const char* text);
int SetFeature(const char* text);
int SetPositionMode(const char* text);
int SetSuplVersion(const char* text);
int SetStartModeOrClearAssistance(const char* text);
int ForwardStartModeOrClearAssistance(const char* text);
int SetSuplHslp(const char* text);
int InjectSuplCert(const char* text);
int DeleteSuplCert(const char* text);
int PurgeSuplCerts(const char* text);
HRESULT HandleLegacyCertInject(int argc, char** argv);
int QueryInfo(const char* text);
bool QueryDeviceCapability();
bool QueryChipsetInfo();
void PrintDeviceCapability(const DeviceCapability* capability);
void PrintChipsetInfo(const ChipsetInfo* info);
int PrintCertAtCommands(const char* text);

// ---------------------------------------------------------------------------------------------------------
// Fix sessions (session.cpp) and their statistics (gnss_math.cpp).

enum SessionEventIndex {
    FixEvent,
    StopEvent,
    CancelEvent,
    NmeaEvent,
    GeofenceAlertEvent,
    TrackingStatusEvent
};
constexpr int kSessionEventCount = 6;
extern HANDLE SessionEvents[kSessionEventCount];
extern std::atomic<LONG> CancelRequested;
extern std::atomic<LONG> ModifyPending;
extern std::atomic<LONG> ModifyWaitMs;

struct Position {
    double Latitude;
    double Longitude;
    double Altitude;
};
extern double LastTtff;
extern Position FirstFixPosition;
extern Position TruthPosition;

void CreateSessionEvents();
int RunSessionCommand(const char* text);
DWORD WINAPI FixThread(LPVOID parameter);
DWORD WINAPI WaitForKeyPress(LPVOID parameter);
int ParseCepTruthPosition(const char* text);
void RequestCancel();

void ComputePositionError(double latitude, double longitude, double altitude, double* horizontal,
                          double* vertical, double* error3d);
void SortAscending(double* values, ULONG count);
void PercentilePositions(ULONG count, ULONG* p50, ULONG* p90, ULONG* p95);

// ---------------------------------------------------------------------------------------------------------
// Geofences (geofence.cpp).

extern ULONG StoredGeofenceId;
int HandleGeofenceCommand(const char* text);
int AddGeofence(const char* text);
DWORD WINAPI GeofenceThread(LPVOID parameter);
int ResetAllGeofences(const char* text);
int DeleteStoredGeofence(const char* text);

// ---------------------------------------------------------------------------------------------------------
// Event printing (print_event.cpp, gnss_math.cpp).

extern LONG SatelliteIdOrder;
int PrintGnssEvent(GnssEvent* event);
const char* ConstellationName(ULONG base);
ULONG SatelliteIdToConstellationBase(ULONG id);
LONG CheckSatelliteIdOrder(const GnssFixSatelliteData* data);
LONGLONG SystemTimeToTime64(const SYSTEMTIME* time);
LONG SystemTimeDifference(const SYSTEMTIME* a, const SYSTEMTIME* b);
void SetConstellationColour(ULONG base);
bool IsValidSatelliteId(ULONG id);
// Truncates a C/N toward zero; NaN, infinities and values outside the 32-bit range give 0.
LONG TruncateSignal(double value);
