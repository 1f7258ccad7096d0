// MbbCx, MBIM side: it sends control messages to its client one fragment at a time through the send
// callback, waiting for each fragment's completion before the next; when the client says a response is
// available it fetches one fragment with the receive callback into a buffer of the maximum fragment size,
// reassembles fragmented messages, and checks every whole message with libmbim.
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <utility>

#include "kernel/vclock.h"
#include "mbbcx/mbbcx_internal.h"
#include "mbbcx/mbbcx_adapter.h"
#include "mbbcx/mbbcx_model.h"
#include "wdf/wdf_model.h"
#include "netadapter/netadapter_model.h"
#include "modem/mbim_messages.h"
#include "ntddk.h"

// A fragment MbbCx hands its client. Its fields below `buffer` live under the scheduler lock.
struct MBBREQUEST__ {
    WDFDEVICE device = nullptr;
    bool receive = false;
    std::vector<uint8_t> buffer;
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

namespace model::mbbcx {

namespace {

constexpr size_t kDefaultFragment = 2048;
constexpr size_t kHeader = 12;
constexpr size_t kFragmentHeader = 20;
constexpr Ticks kReceiveCompletion = 60 * kTicksPerSecond;
constexpr uint8_t kUnwritten = 0xCD;

uint32_t Word(const Bytes& m, size_t at) {
    return model::mbim::Word(m, at);
}

bool Fragmented(uint32_t type) {
    return type == model::mbim::kCommand || type == model::mbim::kCommandDone ||
           type == model::mbim::kIndicateStatus;
}

struct Partial {
    Bytes message;
    uint32_t total = 0;
    uint32_t next = 0;
};

// Under the scheduler lock, except `drainer`.
struct MbimState {
    std::vector<SentFragment> requests; // every fragment, kept so that a late completion finds it
    std::vector<Bytes> received;
    std::vector<std::string> invalid;
    std::map<std::pair<uint32_t, uint32_t>, Partial> partial; // by type and transaction id
    size_t failedReceives = 0;
    size_t announced = 0; // responses announced and not yet fetched
    bool draining = false;
    bool lingering = false; // the fetching thread waits for the next announcement before it ends
    bool paused = false;
    bool opened = false;     // the OS's service opened the device (OPEN_DONE with status 0)
    uint32_t serviceTid = 0; // transaction ids of the service's own commands
    bool removed = false;    // the device is being removed: MbbCx calls it no more
    int calling = 0;         // callbacks into the client running: they hold the device, a removal waits
};

// Every request handed out, to tell the client's handles from stray ones.
std::mutex g_requestsMu;
std::map<const MBBREQUEST__*, std::weak_ptr<MBBREQUEST__>> g_requests;

struct SessionData {
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
};
std::map<WDFMEMORY, SessionData> g_sessionData; // under the scheduler lock

std::shared_ptr<MbimState> StateOf(WDFDEVICE device) {
    return std::static_pointer_cast<MbimState>(
        internal::MbimSlot(device, [] { return std::make_shared<MbimState>(); }));
}

// Every callback into the client goes through here: none once the device's removal has begun (false), and
// the removal waits for the one that runs.
bool CallClient(MbimState& st, const std::function<void()>& call) {
    {
        auto lk = Lock();
        if (st.removed)
            return false;
        st.calling++;
    }
    call();
    SyncRelease(&st.calling); // what the callback did is seen by the removal that waits for it
    auto lk = Lock();
    st.calling--;
    Notify(lk);
    return true;
}

std::shared_ptr<MBBREQUEST__> Known(MBBREQUEST request, const char* api) {
    std::shared_ptr<MBBREQUEST__> r;
    {
        std::lock_guard<std::mutex> g(g_requestsMu);
        auto it = g_requests.find(request);
        if (it != g_requests.end())
            r = it->second.lock();
    }
    if (!r)
        Violation("MbbCx: not a fragment MbbCx handed out", api);
    return r;
}

SentFragment NewRequest(WDFDEVICE device, bool receive, Bytes buffer) {
    auto r = std::make_shared<MBBREQUEST__>();
    r->device = device;
    r->receive = receive;
    r->buffer = std::move(buffer);
    {
        std::lock_guard<std::mutex> g(g_requestsMu);
        g_requests[r.get()] = r;
    }
    if (auto st = StateOf(device)) {
        auto lk = Lock();
        st->requests.push_back(r);
    }
    return r;
}

PFN_MBB_DEVICE_SEND_MBIM_FRAGMENT SendCallback(WDFDEVICE device) {
    const DeviceRecord d = Device(device);
    return d.initialized ? d.config.EvtMbbDeviceSendMbimFragment : nullptr;
}

size_t MaxFragment(WDFDEVICE device) {
    const DeviceRecord d = Device(device);
    return d.parameterCalls > 0 && d.parameters.MaximumFragmentSize != 0 ? d.parameters.MaximumFragmentSize
                                                                         : kDefaultFragment;
}

std::mutex g_tapMu;
MbimTap g_tap;

void Tap(bool toHost, const Bytes& fragment) {
    MbimTap tap;
    {
        std::lock_guard<std::mutex> g(g_tapMu);
        tap = g_tap;
    }
    if (tap)
        tap(toHost, fragment);
}

// A whole message: libmbim must parse it. Caller holds the scheduler lock.
void Deliver(MbimState& st, Bytes message) {
    if (auto why = model::mbim::Invalid(message))
        st.invalid.push_back(*why);
    st.received.push_back(std::move(message));
}

// One received fragment, reassembled with those before it. Caller holds the scheduler lock.
void Assemble(MbimState& st, Bytes f) {
    if (f.size() < kHeader) {
        st.invalid.push_back("a fragment of " + std::to_string(f.size()) + " bytes");
        return;
    }
    const uint32_t type = Word(f, 0);
    if (Word(f, 4) != f.size()) {
        st.invalid.push_back("MessageLength " + std::to_string(Word(f, 4)) + " in a fragment of " +
                             std::to_string(f.size()) + " bytes");
        return;
    }
    if (!Fragmented(type) || f.size() < kFragmentHeader) {
        Deliver(st, std::move(f));
        return;
    }
    const uint32_t total = Word(f, 12);
    const uint32_t current = Word(f, 16);
    const auto key = std::make_pair(type, Word(f, 8));
    if (total == 1 && current == 0) {
        Deliver(st, std::move(f));
        return;
    }
    if (current == 0 && total > 1) {
        st.partial[key] = {std::move(f), total, 1};
        return;
    }
    auto it = st.partial.find(key);
    if (it == st.partial.end() || current != it->second.next || total != it->second.total) {
        st.invalid.push_back("fragment " + std::to_string(current) + " of " + std::to_string(total) +
                             " out of order (transaction " + std::to_string(key.second) + ")");
        if (it != st.partial.end())
            st.partial.erase(it);
        return;
    }
    Partial& p = it->second;
    p.message.insert(p.message.end(), f.begin() + kFragmentHeader, f.end());
    if (++p.next < p.total)
        return;
    Bytes whole = std::move(p.message);
    st.partial.erase(it);
    model::mbim::SetWord(whole, 4, static_cast<uint32_t>(whole.size()));
    model::mbim::SetWord(whole, 12, 1);
    model::mbim::SetWord(whole, 16, 0);
    Deliver(st, std::move(whole));
}

// One fetch with the receive callback, at passive level; the status it was completed with.
NTSTATUS ReceiveOne(WDFDEVICE device, MbimState& st, ULONG_PTR* information = nullptr) {
    const DeviceRecord d = Device(device);
    auto request = NewRequest(device, true, Bytes(MaxFragment(device), kUnwritten));
    if (!CallClient(st, [&] { d.config.EvtMbbDeviceReceiveMbimFragment(device, request.get()); }))
        return STATUS_NO_SUCH_DEVICE;
    auto lk = Lock();
    if (!Wait(
            lk, [&] { return request->completions > 0; }, Now() + kReceiveCompletion,
            "MbbCx: a receive fragment's completion", request.get())) {
        st.invalid.push_back("a receive fragment was not completed");
        return STATUS_PENDING;
    }
    if (information)
        *information = request->information;
    if (!NT_SUCCESS(request->status)) {
        st.failedReceives++;
        return request->status;
    }
    Bytes fragment(request->buffer.begin(),
                   request->buffer.begin() + static_cast<long>(request->information));
    Assemble(st, fragment);
    Notify(lk);
    lk.unlock();
    Tap(true, fragment);
    return request->status;
}

// How long the fetching thread waits for the next announcement before it ends: a thread for each response
// would cost a host thread's start and end per command.
constexpr Ticks kDrainLinger = 100 * kTicksPerMs;

// Takes over the fetching when a response is announced and nothing stops it (caller holds the lock).
bool ClaimDrain(MbimState& st) {
    if (st.draining || st.paused || st.removed || st.announced == 0)
        return false;
    st.draining = true;
    return true;
}

// Fetches, one at a time and in order, the responses announced; waits a while for more before it ends.
void Drain(WDFDEVICE device, std::shared_ptr<MbimState> st) {
    for (;;) {
        {
            auto lk = Lock();
            if (st->announced == 0 || st->paused || st->removed) {
                SyncRelease(st.get()); // what the fetches did is seen by whoever waits for MbbCx to be idle
                st->draining = false;
                Notify(lk);
                st->lingering = true;
                bool claimed = false;
                Wait(
                    lk, WaitKeys{{st.get()}, 1},
                    [&] {
                        claimed = ClaimDrain(*st);
                        return claimed || st->removed;
                    },
                    Now() + kDrainLinger, "MbbCx: the next response", st.get());
                // An announcement made as the wait timed out saw this thread lingering: it is taken here.
                if (!claimed)
                    claimed = ClaimDrain(*st);
                st->lingering = false;
                if (!claimed)
                    return;
                SyncAcquire(&st->announced); // after what the announcer did, as a thread started by it
                continue;
            }
        }
        ReceiveOne(device, *st);
        auto lk = Lock();
        st->announced--;
        Notify(lk);
    }
}

// Starts the one fetching thread when there is something to fetch and nothing stops it.
void StartDrain(WDFDEVICE device, const std::shared_ptr<MbimState>& st) {
    SyncRelease(&st->announced); // before the fetch, on a thread started here or on the lingering one
    {
        auto lk = Lock();
        // A lingering fetching thread takes the announcement over itself.
        if (st->lingering) {
            Notify(lk, st.get());
            return;
        }
        if (!ClaimDrain(*st))
            return;
    }
    Thread t;
    t.Start("MbbCx receive", [device, st] { Drain(device, st); });
    t.Detach();
}

void Complete(MBBREQUEST request, NTSTATUS status, ULONG_PTR information, const char* api) {
    if (CurrentIrql() > DISPATCH_LEVEL)
        Violation("IRQL: MbbCx call above DISPATCH_LEVEL", api);
    auto r = Known(request, api);
    if (!r)
        return;
    if (information > r->buffer.size())
        Violation("MbbCx: a fragment completed with more bytes than its buffer holds",
                  std::string(api) + ": " + std::to_string(information) + " of " +
                      std::to_string(r->buffer.size()));
    auto lk = Lock();
    if (++r->completions > 1) {
        Violation("MbbCx: a fragment completed twice", api);
        return;
    }
    r->status = status;
    r->information = information;
    Notify(lk);
}

} // namespace

std::vector<Bytes> Fragments(const Bytes& message, size_t maxFragment) {
    if (message.size() <= maxFragment || !Fragmented(Word(message, 0)) || maxFragment <= kFragmentHeader)
        return {message};
    const size_t room = maxFragment - kFragmentHeader;
    const size_t body = message.size() - kFragmentHeader;
    const uint32_t total = static_cast<uint32_t>((body + room - 1) / room);
    std::vector<Bytes> out;
    for (uint32_t i = 0; i < total; i++) {
        const size_t at = kFragmentHeader + i * room;
        const size_t n = std::min(room, message.size() - at);
        Bytes f(kFragmentHeader + n);
        std::memcpy(f.data(), message.data(), kFragmentHeader);
        std::memcpy(f.data() + kFragmentHeader, message.data() + at, n);
        model::mbim::SetWord(f, 4, static_cast<uint32_t>(f.size()));
        model::mbim::SetWord(f, 12, total);
        model::mbim::SetWord(f, 16, i);
        out.push_back(std::move(f));
    }
    return out;
}

SentFragment SendFragment(WDFDEVICE device, const Bytes& fragment, KIRQL irql) {
    auto send = SendCallback(device);
    if (!send) {
        Violation("MbbCx: MBIM message for a device MbbCx did not initialise", "SendFragment");
        return nullptr;
    }
    auto st = StateOf(device);
    auto request = NewRequest(device, false, fragment);
    Tap(false, fragment);
    const bool called = CallClient(*st, [&] {
        KIRQL old = PASSIVE_LEVEL;
        if (irql > PASSIVE_LEVEL)
            KeRaiseIrql(irql, &old);
        send(device, request.get());
        if (irql > PASSIVE_LEVEL)
            KeLowerIrql(old);
    });
    if (!called) {
        auto lk = Lock();
        request->completions = 1;
        request->status = STATUS_NO_SUCH_DEVICE;
        Notify(lk);
    }
    return request;
}

void SetMbimTap(MbimTap tap) {
    std::lock_guard<std::mutex> g(g_tapMu);
    g_tap = std::move(tap);
}

NTSTATUS Fetch(WDFDEVICE device, ULONG_PTR* information) {
    auto st = StateOf(device);
    if (!st || !Device(device).initialized)
        return STATUS_INVALID_DEVICE_STATE;
    return ReceiveOne(device, *st, information);
}

NTSTATUS WaitCompleted(const SentFragment& fragment, Ticks timeout) {
    if (!fragment)
        return STATUS_INVALID_PARAMETER;
    auto lk = Lock();
    if (!Wait(
            lk, [&] { return fragment->completions > 0; }, Now() + timeout, "MbbCx: a fragment's completion",
            fragment.get()))
        return STATUS_PENDING;
    return fragment->status;
}

int Completions(const SentFragment& fragment) {
    auto lk = Lock();
    return fragment ? fragment->completions : 0;
}

std::vector<SentFragment> Sent(WDFDEVICE device) {
    auto st = StateOf(device);
    std::vector<SentFragment> out;
    auto lk = Lock();
    if (st)
        for (const auto& r : st->requests)
            if (!r->receive)
                out.push_back(r);
    return out;
}

NTSTATUS SendMessage(WDFDEVICE device, const Bytes& message, KIRQL irql, Ticks timeout) {
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    for (const Bytes& f : Fragments(message, MaxFragment(device))) {
        status = WaitCompleted(SendFragment(device, f, irql), timeout);
        if (!NT_SUCCESS(status))
            break;
    }
    return status;
}

std::vector<Bytes> Received(WDFDEVICE device) {
    auto st = StateOf(device);
    auto lk = Lock();
    return st ? st->received : std::vector<Bytes>{};
}

bool WaitReceived(WDFDEVICE device, size_t count, Ticks timeout) {
    auto st = StateOf(device);
    if (!st)
        return false;
    auto lk = Lock();
    return Wait(
        lk, [&] { return st->received.size() >= count; }, Now() + timeout, "MbbCx: responses", st.get());
}

std::vector<std::string> Invalid(WDFDEVICE device) {
    auto st = StateOf(device);
    auto lk = Lock();
    return st ? st->invalid : std::vector<std::string>{};
}

void ForgetReceived(WDFDEVICE device) {
    auto st = StateOf(device);
    if (!st)
        return;
    {
        auto lk = Lock();
        st->received.clear();
        st->invalid.clear();
        std::erase_if(st->requests, [](const SentFragment& r) { return r->completions > 0; });
    }
    std::lock_guard<std::mutex> g(g_requestsMu);
    std::erase_if(g_requests, [](const auto& e) { return e.second.expired(); });
}

size_t FailedReceives(WDFDEVICE device) {
    auto st = StateOf(device);
    auto lk = Lock();
    return st ? st->failedReceives : 0;
}

namespace {
// Waits for the fetch that runs to end (no other starts while paused or removed).
void WaitFetchEnded(SchedLock& lk, const std::shared_ptr<MbimState>& st) {
    Wait(
        lk, [&] { return !st->draining; }, kForever, "MbbCx: a fetch to end", st.get());
    SyncAcquire(st.get());
}
} // namespace

void PauseReceive(WDFDEVICE device, bool paused) {
    auto st = StateOf(device);
    if (!st)
        return;
    if (paused) {
        auto lk = Lock();
        st->paused = true;
        WaitFetchEnded(lk, st);
        return;
    }
    {
        auto lk = Lock();
        st->paused = false;
    }
    StartDrain(device, st);
}

bool WaitIdle(WDFDEVICE device, Ticks timeout) {
    auto st = StateOf(device);
    if (!st)
        return true;
    auto lk = Lock();
    if (!Wait(
            lk, [&] { return st->announced == 0 && !st->draining; }, Now() + timeout, "MbbCx: fetches",
            st.get()))
        return false;
    SyncAcquire(st.get());
    return true;
}

NTSTATUS SendSessionData(WDFDEVICE device, ULONG session, const Bytes& data, Ticks timeout) {
    const DeviceRecord d = Device(device);
    if (!d.initialized || !d.config.EvtMbbDeviceSendDeviceServiceSessionData)
        return STATUS_NOT_SUPPORTED;
    auto st = StateOf(device);
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    NTSTATUS status =
        WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0x4D624464, data.size(), &memory, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    if (!data.empty())
        std::memcpy(buffer, data.data(), data.size());
    {
        auto lk = Lock();
        g_sessionData[memory] = {};
    }
    if (!CallClient(*st,
                    [&] { d.config.EvtMbbDeviceSendDeviceServiceSessionData(device, session, memory); })) {
        {
            auto lk = Lock();
            g_sessionData.erase(memory);
        }
        WdfObjectDelete(memory);
        return STATUS_NO_SUCH_DEVICE;
    }
    {
        auto lk = Lock();
        SessionData& s = g_sessionData[memory];
        if (!Wait(
                lk, [&] { return s.completions > 0; }, Now() + timeout, "MbbCx: session data completion",
                memory))
            return STATUS_PENDING; // the client still owns it
        status = s.status;
        g_sessionData.erase(memory);
    }
    WdfObjectDelete(memory);
    return status;
}

} // namespace model::mbbcx

using namespace model::mbbcx;

PVOID MbbRequestGetBuffer(MBBREQUEST Request, size_t* BufferSize) {
    auto r = Known(Request, "MbbRequestGetBuffer");
    if (BufferSize != nullptr)
        *BufferSize = r ? r->buffer.size() : 0;
    return r ? r->buffer.data() : nullptr;
}

VOID MbbRequestComplete(MBBREQUEST Request, NTSTATUS NtStatus) {
    Complete(Request, NtStatus, 0, "MbbRequestComplete");
}

VOID MbbRequestCompleteWithInformation(MBBREQUEST Request, NTSTATUS NtStatus, ULONG_PTR Information) {
    Complete(Request, NtStatus, Information, "MbbRequestCompleteWithInformation");
}

VOID MbbDeviceResponseAvailable(WDFDEVICE Device) {
    if (model::CurrentIrql() > DISPATCH_LEVEL)
        model::Violation("IRQL: MbbCx call above DISPATCH_LEVEL", "MbbDeviceResponseAvailable");
    const DeviceRecord d = model::mbbcx::Device(Device);
    if (!d.initialized) {
        model::Violation("MbbCx: a response announced for a device MbbCx did not initialise",
                         "MbbDeviceResponseAvailable");
        return;
    }
    auto st = StateOf(Device);
    model::SyncRelease(&st->announced); // before the fetch that answers it
    {
        auto lk = model::Lock();
        st->announced++;
        model::Notify(lk);
    }
    StartDrain(Device, st);
}

VOID MbbDeviceSendDeviceServiceSessionDataComplete(WDFMEMORY Data, NTSTATUS Status) {
    if (model::CurrentIrql() > DISPATCH_LEVEL)
        model::Violation("IRQL: MbbCx call above DISPATCH_LEVEL",
                         "MbbDeviceSendDeviceServiceSessionDataComplete");
    auto lk = model::Lock();
    auto it = g_sessionData.find(Data);
    if (it == g_sessionData.end()) {
        model::Violation("MbbCx: session data MbbCx did not hand out",
                         "MbbDeviceSendDeviceServiceSessionDataComplete");
        return;
    }
    if (++it->second.completions > 1) {
        model::Violation("MbbCx: session data completed twice",
                         "MbbDeviceSendDeviceServiceSessionDataComplete");
        return;
    }
    it->second.status = Status;
    model::Notify(lk);
}

namespace model::mbbcx {

namespace {

constexpr Ticks kCloseWait = 5 * kTicksPerSecond; // what the service gives a CLOSE before the device goes

// Sends one message of the service's own and waits for the answer with its transaction id.
std::optional<Bytes> Exchange(WDFDEVICE device, const std::shared_ptr<MbimState>& st,
                              const std::function<Bytes(uint32_t)>& make, uint32_t answerType, Ticks timeout,
                              NTSTATUS* status) {
    uint32_t tid;
    size_t from;
    {
        auto lk = Lock();
        tid = ++st->serviceTid;
        from = st->received.size();
    }
    *status = SendMessage(device, make(tid), PASSIVE_LEVEL, timeout);
    if (!NT_SUCCESS(*status))
        return std::nullopt;
    auto lk = Lock();
    std::optional<Bytes> answer;
    Wait(
        lk,
        [&] {
            for (size_t i = from; i < st->received.size(); i++)
                if (Word(st->received[i], 0) == answerType && Word(st->received[i], 8) == tid) {
                    answer = st->received[i];
                    return true;
                }
            return false;
        },
        Now() + timeout, "MbbCx: the service's answer", st.get());
    if (!answer)
        *status = STATUS_IO_TIMEOUT;
    return answer;
}

} // namespace

NTSTATUS OpenDevice(WDFDEVICE device, uint32_t* mbimStatus, Ticks timeout) {
    auto st = StateOf(device);
    if (!st || !Device(device).initialized)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status;
    auto done = Exchange(
        device, st, [](uint32_t tid) { return model::mbim::Open(tid); }, model::mbim::kOpenDone, timeout,
        &status);
    if (!done)
        return status;
    const uint32_t answer = Word(*done, 12);
    if (mbimStatus != nullptr)
        *mbimStatus = answer;
    if (answer != 0)
        return STATUS_UNSUCCESSFUL;
    auto lk = Lock();
    st->opened = true;
    return STATUS_SUCCESS;
}

std::optional<Bytes> ServiceCommand(WDFDEVICE device, const std::function<Bytes(uint32_t tid)>& make,
                                    NTSTATUS* status, Ticks timeout) {
    auto st = StateOf(device);
    if (!st) {
        *status = STATUS_INVALID_DEVICE_STATE;
        return std::nullopt;
    }
    return Exchange(device, st, make, model::mbim::kCommandDone, timeout, status);
}

Session ConnectSession(WDFDEVICE device, ULONG sessionId, Ticks timeout) {
    Session out;
    auto st = StateOf(device);
    const DeviceRecord rec = Device(device);
    if (!st || !rec.initialized || rec.config.EvtMbbDeviceCreateAdapter == nullptr) {
        out.status = STATUS_INVALID_DEVICE_STATE;
        return out;
    }
    bool opened;
    {
        auto lk = Lock();
        opened = st->opened;
    }
    if (!opened) {
        out.status = OpenDevice(device, &out.mbimStatus, timeout);
        if (!NT_SUCCESS(out.status))
            return out;
    }
    // The adapter comes first: the session's packets have somewhere to go as soon as the modem activates it.
    const auto before = model::netadapter::AdaptersOf(device);
    out.status = STATUS_NO_SUCH_DEVICE;
    CallClient(*st, [&] {
        out.status =
            rec.config.EvtMbbDeviceCreateAdapter(device, AllocateSessionAdapterInit(device, sessionId));
    });
    const auto after = model::netadapter::AdaptersOf(device);
    if (after.size() > before.size())
        out.adapter = after.back();
    if (!NT_SUCCESS(out.status))
        return out;
    auto done = ServiceCommand(
        device, [sessionId](uint32_t tid) { return model::mbim::ConnectSet(tid, sessionId, true); },
        &out.status, timeout);
    if (!done)
        return out;
    out.mbimStatus = Word(*done, 40);
    if (auto c = model::mbim::ParseConnect(*done))
        out.activation = c->state;
    if (out.mbimStatus != 0 || out.activation != model::mbim::kActivated)
        out.status = STATUS_UNSUCCESSFUL;
    return out;
}

NTSTATUS DisconnectSession(WDFDEVICE device, ULONG sessionId, Ticks timeout) {
    NTSTATUS status;
    auto done = ServiceCommand(
        device, [sessionId](uint32_t tid) { return model::mbim::ConnectSet(tid, sessionId, false); }, &status,
        timeout);
    if (done && Word(*done, 40) != 0)
        status = STATUS_UNSUCCESSFUL;
    return status;
}

// The service closes the MBIM function it opened before the device goes (an orderly removal of a device in
// D0; not a surprise removal, when nothing answers), then MbbCx stops calling the client.
void internal::StopMbim(WDFDEVICE device) {
    auto st = StateOf(device);
    if (!st)
        return;
    bool close;
    {
        auto lk = Lock();
        close = st->opened && !st->removed;
        st->opened = false;
    }
    if (close && model::wdf::DeviceInD0(device) && !model::wdf::SurpriseRemoved(device)) {
        NTSTATUS status;
        Exchange(
            device, st, [](uint32_t tid) { return model::mbim::Close(tid); }, model::mbim::kCloseDone,
            kCloseWait, &status);
    }
    auto lk = Lock();
    st->removed = true;
    WaitFetchEnded(lk, st);
    Wait(
        lk, [&] { return st->calling == 0; }, kForever, "MbbCx: a callback into the client to return",
        st.get());
    SyncAcquire(&st->calling);
}

} // namespace model::mbbcx
