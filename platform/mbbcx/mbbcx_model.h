// The MbbCx model's own interface: what the class extension was given by the driver at device add and
// prepare hardware, and its failure injection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/vclock.h"
#include "mbbcx.h"

namespace model::mbbcx {

struct DeviceRecord {
    bool initConfigured = false; // MbbDeviceInitConfig ran on the device's init
    bool initialized = false;    // MbbDeviceInitialize succeeded
    MBB_DEVICE_CONFIG config{};
    int parameterCalls = 0;
    MBB_DEVICE_MBIM_PARAMETERS parameters{};
    int wakeCalls = 0;
    MBB_DEVICE_WAKE_CAPABILITIES wake{};
};

// Null-safe: a device MbbCx never saw gives an empty record.
DeviceRecord Device(WDFDEVICE device);
// The next calls fail with `status` (0: they succeed again).
void FailInitConfig(NTSTATUS status);
void FailInitialize(NTSTATUS status);
// Whether an init was configured by MbbDeviceInitConfig (for the PnP model, before the device exists).
bool InitConfigured(PWDFDEVICE_INIT init);

// ---- MBIM side: MbbCx as the OS's mobile-broadband service drives it ----

using Bytes = std::vector<uint8_t>;
using SentFragment = std::shared_ptr<MBBREQUEST__>;

// The fragments a message is cut into for fragments of `maxFragment` bytes (commands, their completions and
// indications are cut; other messages stay whole).
std::vector<Bytes> Fragments(const Bytes& message, size_t maxFragment);
// Sends a whole message as MbbCx does: cut to the device's maximum fragment size, each fragment handed to
// the send callback at `irql` once the one before it was completed. The first failing fragment's status,
// else the last one's; STATUS_PENDING when a fragment is not completed within `timeout`.
NTSTATUS SendMessage(WDFDEVICE device, const Bytes& message, KIRQL irql = PASSIVE_LEVEL,
                     Ticks timeout = 10 * kTicksPerSecond);
// One fragment handed to the send callback at `irql`; returns once the callback has returned. The device's
// removal waits for a callback that runs; once it has begun no callback is made and the fragment is completed
// with STATUS_NO_SUCH_DEVICE.
SentFragment SendFragment(WDFDEVICE device, const Bytes& fragment, KIRQL irql = PASSIVE_LEVEL);
// Its completion status, waited for (STATUS_PENDING on time-out); how often it was completed.
NTSTATUS WaitCompleted(const SentFragment& fragment, Ticks timeout = 10 * kTicksPerSecond);
int Completions(const SentFragment& fragment);
// Every fragment handed to the send callback, in order (including those whose callback has not returned).
std::vector<SentFragment> Sent(WDFDEVICE device);

// Sees every MBIM fragment as MbbCx hands it to the client (toHost false) and as the client gives one back
// (toHost true); none: no tap. For a capture of what crossed the class extension's boundary.
using MbimTap = std::function<void(bool toHost, const Bytes& fragment)>;
void SetMbimTap(MbimTap tap);

// What MbbCx received since the device was initialised: whole messages (fragments reassembled), in order.
std::vector<Bytes> Received(WDFDEVICE device);
bool WaitReceived(WDFDEVICE device, size_t count, Ticks timeout = 10 * kTicksPerSecond);
// Why a received message was rejected: libmbim could not parse it, or its fragments did not fit together.
std::vector<std::string> Invalid(WDFDEVICE device);
// Receive fragments the client completed with a failure (nothing waiting, a message larger than the buffer).
size_t FailedReceives(WDFDEVICE device);
// Forgets the messages received and the reasons kept so far, and the fragments already completed, as a
// long-running service keeps nothing of what it handled (Received, Invalid and Sent start empty again).
void ForgetReceived(WDFDEVICE device);
// One fetch of MbbCx's own with no response announced, as after a response-available it has already served:
// the status the client completed the receive fragment with, and its byte count.
NTSTATUS Fetch(WDFDEVICE device, ULONG_PTR* information = nullptr);
// While paused, MbbCx notes the responses announced and fetches them once resumed; the fetch that runs has
// ended when a pause returns.
void PauseReceive(WDFDEVICE device, bool paused);
// Waits until every response the client announced has been fetched.
bool WaitIdle(WDFDEVICE device, Ticks timeout = 10 * kTicksPerSecond);
// Device-service-session data handed to the client; the status it completed the data with.
NTSTATUS SendSessionData(WDFDEVICE device, ULONG session, const Bytes& data,
                         Ticks timeout = 10 * kTicksPerSecond);

// ---- Data sessions, as the OS's service brings them up ----

struct Session {
    NTSTATUS status = STATUS_UNSUCCESSFUL; // the outcome as the service sees it
    NETADAPTER adapter = nullptr;          // the adapter the client made for the session, if any
    uint32_t mbimStatus = 0;               // the Status of the modem's OPEN_DONE or CONNECT answer
    uint32_t activation = 0;               // the ActivationState the modem answered
};
// OPEN sent as the service sends it (also on a device it opened before: the function starts afresh) and its
// answer awaited; OPEN_DONE's Status in *mbimStatus. The status as the service sees it.
NTSTATUS OpenDevice(WDFDEVICE device, uint32_t* mbimStatus = nullptr, Ticks timeout = 10 * kTicksPerSecond);
// A command of the service's own: `make` builds it for the service's next transaction id. The COMMAND_DONE
// with that id, or nothing (*status says why).
std::optional<Bytes> ServiceCommand(WDFDEVICE device, const std::function<Bytes(uint32_t tid)>& make,
                                    NTSTATUS* status, Ticks timeout = 10 * kTicksPerSecond);
// Connects a data session: the device opened first if the service has not opened it yet, the client asked for
// the session's adapter, then CONNECT set (activate) sent and its answer awaited. The service numbers its
// own transaction ids from 1.
Session ConnectSession(WDFDEVICE device, ULONG sessionId, Ticks timeout = 10 * kTicksPerSecond);
// CONNECT set (deactivate) for the session; its answer awaited.
NTSTATUS DisconnectSession(WDFDEVICE device, ULONG sessionId, Ticks timeout = 10 * kTicksPerSecond);

} // namespace model::mbbcx
