// The GNSS driver model. One receiver serves every GNSS device of the script; its engine thread runs the
// script's timeline (devices arriving and going, fixes, NMEA sentences, geofence reports) on the virtual
// clock, and its dispatch routine answers the requests the I/O manager hands it, under the scheduler lock.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>

#include "gnss/gnss_model.h"

namespace model::gnss {

namespace {

using win32::IrpRef;

// Longest backlog of fixes one session keeps while nobody asks for them: the 17th undelivered fix
// pushes out the oldest.
constexpr size_t kFixQueue = 16;
// The same limit for the shared NMEA and tracking queues and for the alert queue of each geofence.
constexpr size_t kEventQueue = 64;

// What a pending request waits for. Parked matches no event, so such a request ends only by its
// scripted failure time, a cancel, the closing of its handle, device removal or Shutdown.
enum class What { Fix, Nmea, Alert, Tracking, Parked };

class GnssDevice;

// A request that was not answered at once. DeliverOrQueue pairs it with an event when both `what`
// and `key` match. CancelWhere takes it out by whatever test its caller needs.
struct Pending {
    IrpRef irp;
    GnssDevice* dev;
    What what;
    // The session id for Fix and the geofence id for Alert; 0 for the kinds that have one queue
    // for the whole receiver.
    ULONG key;
    // Set by a Short fault: the later answer copies and reports at most this many bytes, even if
    // the output buffer holds more.
    std::optional<ULONG> shortBytes;
    Ticks failAt = kForever; // a request that fails after it went pending
    NTSTATUS failStatus = STATUS_SUCCESS;
};

using Bytes = std::vector<uint8_t>;

// A running fix session, made by START_FIXSESSION and gone when it is stopped or its handle is
// cleaned up; fixes still queued go with it.
struct Session {
    FixSessionParams p{};
    Ticks start = 0;
    // When the engine produces the next fix; kForever once a session that reports a single time
    // has done so.
    Ticks nextFix = kForever;
    uint64_t file = 0;
    std::deque<Bytes> fixes;
    // One flag per NMEA entry of the script, used for those with a time of their own, so that each
    // goes out once per session.
    std::vector<bool> nmeaSent;
};

// A created geofence. Each one walks the script's alert and tracking lists by itself, from the
// first entry, with times counted from `created`.
struct Fence {
    GeofenceCreateParams p{};
    Ticks created = 0;
    // Index of the next entry to report in the script's alerts and trackings; at the end of its
    // list nothing more is due from it.
    size_t nextAlert = 0, nextTracking = 0;
    std::deque<Bytes> alerts;
};

struct DevState {
    win32::DeviceId id = 0;
    DeviceSpec deviceSpec;
    GnssDevice* dev = nullptr;
    bool arrived = false, removed = false; // timeline steps taken
};

// Copies the input into a T. Input shorter than T leaves the remaining bytes zero, so this also
// works for logging cut-off requests; a caller that acts on the values has to check inLen itself.
template <class T> T ReadIn(const win32::Irp& irp) {
    T v{};
    std::memcpy(&v, irp.buffer.data(), std::min<size_t>(irp.inLen, sizeof(T)));
    return v;
}

// Writes text as a quoted, one-line string for the log. It stops at a NUL or after `max` bytes,
// whichever comes first, so a fixed field without a terminator is not read past its end. Other
// control and non-ASCII bytes become hex: 0x80 is written as \x80.
std::string Quote(const char* s, size_t max) {
    std::string out = "\"";
    for (size_t i = 0; i < max && s[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

#if defined(_WIN32)
// mingw's own stdio (the models' build there) formats as C99 does, which the plain archetype does not check.
std::string Fmt(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#endif
// Formats into a 512-byte buffer, so results are cut at 511 characters. Decode therefore appends
// quoted client strings with + instead of passing them through here.
std::string Fmt(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The name of a status, or its hex value when NtStatusName gives an empty string.
std::string StatusText(NTSTATUS s) {
    const char* n = win32::NtStatusName(s);
    return *n != '\0' ? n : Fmt("0x%08X", static_cast<unsigned>(s));
}

// The time put in an event: the script's raw value unchanged if there is one, else the system time
// shifted by the offset in seconds. The sum is done signed, so a large negative offset ends at 0
// instead of wrapping to a huge unsigned time.
ULONGLONG Stamp(double gpsOffset, const std::optional<ULONGLONG>& raw) {
    if (raw)
        return *raw;
    const auto now = static_cast<int64_t>(win32::SystemFileTimeLocked());
    const int64_t t = now + static_cast<int64_t>(std::llround(gpsOffset * kTicksPerSecond));
    return t <= 0 ? 0 : static_cast<ULONGLONG>(t);
}

// Splits a 64-bit time into its low and high halves: 0x100000002 becomes low 2, high 1.
FILETIME ToFileTime(ULONGLONG v) {
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Turns the script's seconds into an absolute time, rounded to the nearest tick; 1.5 gives base
// plus one and a half times kTicksPerSecond.
Ticks After(Ticks base, double seconds) {
    return base + static_cast<Ticks>(std::llround(seconds * kTicksPerSecond));
}

// One log file for the whole process, so it stays open and keeps growing when Load replaces the
// receiver.
std::FILE*& LogFile() {
    static std::FILE* f = nullptr;
    return f;
}

// The state behind all devices of one script. Requests enter through Dispatch on the caller's
// side, and timed events come from Run on the engine thread. Both change the same sessions,
// fences, queues and pending list, which is why they work under the scheduler lock. A request
// either finds a queued event or is left in pending_ for the engine to answer. The order of life
// is Install, StartEngine, Shutdown, JoinEngine.
class Receiver : public std::enable_shared_from_this<Receiver> {
public:
    // nextFence_ reads s_, not the moved-from parameter; this relies on s_ being declared before
    // it.
    Receiver(Script s, Ticks epoch) : s_(std::move(s)), epoch_(epoch), nextFence_(s_.geofenceId) {}

    void Install(model::SchedLock& lk);
    void StartEngine();
    void Shutdown(model::SchedLock& lk);
    // Call it after Shutdown and without the scheduler lock: Run needs that lock to see stop_ and
    // return.
    void JoinEngine() { engine_.Join(); }

    // Called by the devices, under the lock.
    void Opened(GnssDevice& dev);
    void Closed(GnssDevice& dev);
    void Dispatch(GnssDevice& dev, const IrpRef& irp, model::SchedLock& lk);
    void Cancel(const IrpRef& irp, model::SchedLock& lk);
    void Cleanup(uint64_t fileId, model::SchedLock& lk);
    void Remove(GnssDevice& dev, model::SchedLock& lk);

    std::vector<RequestRecord> Records() const { return records_; }
    // Drops the records of the requests completed so far; those in flight keep theirs.
    void ForgetRecords() {
        std::vector<RequestRecord> kept;
        // Positions shift when finished records go, so the map is rebuilt with the list. With
        // records 5, 6 and 7 of which only 6 is in flight, 6 moves to index 0, and Finish must
        // find it there.
        std::map<uint64_t, size_t> index;
        for (RequestRecord& r : records_) {
            if (r.done)
                continue;
            index[r.seq] = kept.size();
            kept.push_back(std::move(r));
        }
        records_ = std::move(kept);
        recordOf_ = std::move(index);
    }

private:
    void Run();
    bool Step(model::SchedLock& lk, Ticks& next, bool take);
    void Finish(const IrpRef& irp, NTSTATUS status, size_t info, model::SchedLock& lk);
    void Answer(const Pending& p, const Bytes& ev, model::SchedLock& lk);
    void DeliverOrQueue(What what, ULONG key, Bytes ev, std::deque<Bytes>& queue, size_t cap,
                        model::SchedLock& lk);
    bool TakeQueued(std::deque<Bytes>& queue, Pending p, model::SchedLock& lk);
    // Completes the pending requests that match, with STATUS_CANCELLED or the status given.
    void CancelWhere(const std::function<bool(const Pending&)>& pred, model::SchedLock& lk,
                     NTSTATUS status = STATUS_CANCELLED);
    void ProduceFix(ULONG id, Session& s, model::SchedLock& lk);
    Bytes FixEvent(const Session& s, const FixSpec& f);
    Bytes NmeaEvent(const std::string& text);
    Bytes AlertEvent(ULONG id, const Fence& fence, const AlertSpec& a);
    Bytes TrackingEvent(const TrackingSpec& t);
    const FaultSpec* Fault(ULONG code);
    std::string Decode(const win32::Irp& irp);
    void Log(const std::string& line);
    // Log time stamp in whole milliseconds since the epoch of the script: 1.5 seconds in gives
    // @1500.
    std::string At() const { return Fmt("@%" PRId64, (Now() - epoch_) / kTicksPerMs); }
    // To be called after anything that adds, drops or moves a timeline step. Run sleeps until the
    // next time it worked out; the new gen_ ends that sleep and makes it work the time out again.
    void Changed(model::SchedLock& lk) {
        gen_++;
        Notify(lk);
    }

    Script s_;
    Ticks epoch_;
    std::vector<DevState> devs_;
    std::vector<std::shared_ptr<GnssDevice>> owned_;
    // Keyed by the id the client chose. The table serves all devices of the script, so the same id
    // sent to two of them means the same session.
    std::map<ULONG, Session> sessions_;
    std::map<ULONG, Fence> fences_;
    std::deque<Bytes> nmea_, tracking_;
    std::vector<Pending> pending_;
    ULONG nextFence_;
    // Positions in the script's ttff and fix lists. They run on across sessions, so a second
    // session goes on where the first one left the list.
    size_t sessionsStarted_ = 0, fixesReported_ = 0;
    // The fix reported last by any session, repeated for a GNSS_FixSession_LKG session.
    std::optional<FixSpec> lastFix_;
    std::vector<RequestRecord> records_;
    // Maps a request's seq to its index in records_, so that Finish can fill in the result.
    std::map<uint64_t, size_t> recordOf_;
    Thread engine_;
    bool stop_ = false;
    // Counts timeline changes; see Changed and the wait in Run.
    uint64_t gen_ = 0;
};

// The driver object of one device path. It keeps no request state and passes each call on to the
// shared receiver with itself as the sender. Its shared_ptr keeps that receiver alive for handles
// that are still open after a Load.
class GnssDevice final : public win32::DeviceModel {
public:
    GnssDevice(std::shared_ptr<Receiver> r, std::string path) : r_(std::move(r)), path_(std::move(path)) {}
    const std::string& Path() const { return path_; }
    // Set when the device is removed; from then on Dispatch answers its requests with the script's
    // removedStatus.
    bool removed = false;

    NTSTATUS Create(uint64_t) override {
        r_->Opened(*this);
        return STATUS_SUCCESS;
    }
    void DeviceControl(const IrpRef& irp, model::SchedLock& lk) override { r_->Dispatch(*this, irp, lk); }
    void Cancel(const IrpRef& irp, model::SchedLock& lk) override { r_->Cancel(irp, lk); }
    void Cleanup(uint64_t fileId, model::SchedLock& lk) override { r_->Cleanup(fileId, lk); }
    void Close(uint64_t) override { r_->Closed(*this); }
    void Remove(model::SchedLock& lk) override { r_->Remove(*this, lk); }

private:
    std::shared_ptr<Receiver> r_;
    std::string path_;
};

// Creates the devices of the script. It needs the receiver to be owned by a shared_ptr already,
// because shared_from_this is called here, and must come before StartEngine, as Step walks devs_.
void Receiver::Install(model::SchedLock& lk) {
    for (const DeviceSpec& deviceSpec : s_.devices) {
        auto dev = std::make_shared<GnssDevice>(shared_from_this(), deviceSpec.path);
        win32::DeviceInfo info;
        info.interfaceClass = GUID_DEVINTERFACE_GNSS;
        info.path = deviceSpec.path;
        info.instanceId = deviceSpec.instance;
        info.openError = deviceSpec.openError;
        info.driver = dev;
        DevState st;
        st.deviceSpec = deviceSpec;
        st.dev = dev.get();
        // A device without an arrival time is present from the start. One with a time is added as
        // absent, and Step announces it later.
        st.arrived = !deviceSpec.arrive.has_value();
        st.id = win32::AddDevice(std::move(info), st.arrived, lk);
        devs_.push_back(st);
        owned_.push_back(dev);
    }
}

void Receiver::StartEngine() {
    engine_.Start("gnss-receiver", [this] { Run(); });
}

// Ends this receiver's part in the machine: its devices are withdrawn and all pending requests
// complete as cancelled. The engine thread only learns of it through stop_, hence the Notify, and
// has to be joined afterwards.
void Receiver::Shutdown(model::SchedLock& lk) {
    stop_ = true;
    for (DevState& d : devs_)
        win32::ForgetDevice(d.id, lk);
    CancelWhere([](const Pending&) { return true; }, lk);
    Notify(lk);
}

void Receiver::Log(const std::string& line) {
    if (std::FILE* f = LogFile()) {
        std::fputs((line + "\n").c_str(), f);
        // Flushed for each line, so the log is complete up to the last event even if the program
        // dies.
        std::fflush(f);
    }
}

void Receiver::Opened(GnssDevice& dev) {
    Log(At() + " open " + Quote(dev.Path().c_str(), SIZE_MAX));
}
void Receiver::Closed(GnssDevice& dev) {
    Log(At() + " close " + Quote(dev.Path().c_str(), SIZE_MAX));
}

// Finds the first fault that applies; code 0 stands for every request. Hit is asked only for
// faults whose code matches, and none after the first hit are asked, so the order of faults in the
// script matters.
const FaultSpec* Receiver::Fault(ULONG code) {
    for (FaultSpec& f : s_.faults)
        if ((f.code == 0 || f.code == code) && f.rule.Hit())
            return &f;
    return nullptr;
}

// Makes the log text from the raw input before anything is validated, so every case must cope with
// short or inconsistent input.
std::string Receiver::Decode(const win32::Irp& irp) {
    switch (irp.code) {
    case IOCTL_GNSS_SEND_DRIVERCOMMAND: {
        auto c = ReadIn<DriverCommandSuplVersionParams>(irp);
        std::string data;
        // Prints at most two words, and only those that were sent. With a CommandDataSize of 8 but
        // 536 input bytes, words is 2 and avail is 1, so only MajorVersion appears.
        ULONG words = std::min<ULONG>(c.CommandDataSize, 8) / 4;
        ULONG avail = irp.inLen > 532 ? (irp.inLen - 532) / 4 : 0;
        const ULONG w[2] = {c.MajorVersion, c.MinorVersion};
        for (ULONG i = 0; i < std::min(words, avail); i++)
            data += (i ? "," : "") + Fmt("%08x", w[i]);
        return Fmt("size=%u type=%u datasize=%u data=%s", c.Size, c.CommandType, c.CommandDataSize,
                   data.empty() ? "-" : data.c_str());
    }
    case IOCTL_GNSS_START_FIXSESSION:
    case IOCTL_GNSS_MODIFY_FIXSESSION: {
        auto p = ReadIn<FixSessionParams>(irp);
        return Fmt(
            "size=%u version=%u id=%u type=%u accuracy=%u confidence=%u detail=%u psize=%u pversion=%u "
            "time=%u",
            p.Size, p.Version, p.FixSessionID, p.SessionType, p.HorizontalAccuracy, p.HorizontalConfidence,
            p.FixLevelOfDetails, p.ParamSize, p.ParamVersion, p.ResponseTimeOrReportInterval);
    }
    case IOCTL_GNSS_STOP_FIXSESSION:
    case IOCTL_GNSS_DELETE_GEOFENCE: {
        auto p = ReadIn<FixSessionStopParams>(irp);
        return Fmt("size=%u id=%u", p.Size, p.FixSessionID);
    }
    case IOCTL_GNSS_GET_FIXDATA:
    case IOCTL_GNSS_LISTEN_GEOFENCE_ALERT:
    case IOCTL_GNSS_LISTEN_GEOFENCES_TRACKINGSTATUS:
        return irp.inLen >= 4 ? Fmt("id=%u", ReadIn<ULONG>(irp)) : "id=-";
    case IOCTL_GNSS_SET_SUPL_HSLP: {
        auto h = ReadIn<SuplHslpConfig>(irp);
        return Fmt("size=%u hslp=", h.Size) + Quote(h.SuplHslp, sizeof h.SuplHslp);
    }
    case IOCTL_GNSS_CONFIG_SUPL_CERT: {
        auto c = ReadIn<SuplCertConfig>(irp);
        // The claimed CertSize is cut to what really follows the header in the input, and to
        // nothing when the input ends before CertData.
        size_t dataMax = irp.inLen > offsetof(SuplCertConfig, CertData)
                             ? std::min<size_t>(c.CertSize, irp.inLen - offsetof(SuplCertConfig, CertData))
                             : 0;
        const char* data =
            reinterpret_cast<const char*>(irp.buffer.data()) + offsetof(SuplCertConfig, CertData);
        return Fmt("size=%u action=%u name=", c.Size, c.CertAction) +
               Quote(c.SuplCertName, sizeof c.SuplCertName) + Fmt(" certsize=%u data=", c.CertSize) +
               Quote(data, dataMax);
    }
    case IOCTL_GNSS_CREATE_GEOFENCE: {
        auto g = ReadIn<GeofenceCreateParams>(irp);
        return Fmt("size=%u alerts=%u state=%u rsize=%u rversion=%u rtype=%u lat=%.6f lon=%.6f radius=%.6f",
                   g.Size, g.AlertTypes, g.InitialState, g.Boundary.Size, g.Boundary.Version,
                   g.Boundary.RegionType, g.Boundary.Circle.CenterLatitude, g.Boundary.Circle.CenterLongitude,
                   g.Boundary.Circle.RadiusInMeters);
    }
    default:
        return "";
    }
}

// All completions of this class go through here, so the record, the log and the I/O manager get
// the same status. The record is written before the request is handed back.
void Receiver::Finish(const IrpRef& irp, NTSTATUS status, size_t info, model::SchedLock& lk) {
    auto it = recordOf_.find(irp->seq);
    if (it != recordOf_.end()) {
        RequestRecord& r = records_[it->second];
        r.done = true;
        r.status = status;
        // A failed request is recorded with 0 bytes, whatever the caller passed.
        r.information = NT_SUCCESS(status) ? info : 0;
        Log(At() + Fmt(" #%" PRIu64 " %s -> %s info=%zu", irp->seq, r.name.c_str(),
                       StatusText(status).c_str(), r.information));
    }
    win32::CompleteIrp(irp, status, info, lk);
}

// Copies an event into the request and completes it with the number of bytes copied: the smallest
// of the event size, the output buffer and a Short fault's limit.
void Receiver::Answer(const Pending& p, const Bytes& ev, model::SchedLock& lk) {
    size_t n = std::min<size_t>(ev.size(), p.irp->outLen);
    if (p.shortBytes)
        n = std::min<size_t>(n, *p.shortBytes);
    std::memcpy(p.irp->buffer.data(), ev.data(), n);
    Finish(p.irp, STATUS_SUCCESS, n, lk);
}

// Hands an event to the oldest pending request of the same kind and key, or queues it. One event
// answers one request, so two listeners need two events. A full queue loses its oldest entry, not
// the new one.
void Receiver::DeliverOrQueue(What what, ULONG key, Bytes ev, std::deque<Bytes>& queue, size_t cap,
                              model::SchedLock& lk) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->what == what && it->key == key) {
            // Copied out before the erase, which would leave `it` pointing at nothing.
            Pending p = *it;
            pending_.erase(it);
            Answer(p, ev, lk);
            return;
        }
    }
    queue.push_back(std::move(ev));
    if (queue.size() > cap)
        queue.pop_front();
}

// The other half of DeliverOrQueue: the oldest queued event answers the request at once, and with
// an empty queue the request waits. So for one key there are never both queued events and waiting
// requests left by this pair.
bool Receiver::TakeQueued(std::deque<Bytes>& queue, Pending p, model::SchedLock& lk) {
    if (queue.empty()) {
        pending_.push_back(std::move(p));
        return false;
    }
    Bytes ev = std::move(queue.front());
    queue.pop_front();
    Answer(p, ev, lk);
    return true;
}

void Receiver::CancelWhere(const std::function<bool(const Pending&)>& pred, model::SchedLock& lk,
                           NTSTATUS status) {
    // Matches are first taken out of pending_ and completed afterwards, so nothing that a
    // completion sets off can meet a half-walked list or find the same request again.
    std::vector<Pending> hit;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (pred(*it)) {
            hit.push_back(*it);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (const Pending& p : hit)
        Finish(p.irp, status, 0, lk);
}

void Receiver::Cancel(const IrpRef& irp, model::SchedLock& lk) {
    CancelWhere([&irp](const Pending& p) { return p.irp == irp; }, lk);
}

// Runs when a handle goes away: its own waiting requests are cancelled and its sessions end.
// Geofences are not tied to a handle and stay.
void Receiver::Cleanup(uint64_t fileId, model::SchedLock& lk) {
    CancelWhere([fileId](const Pending& p) { return p.irp->fileId == fileId; }, lk);
    // Sessions belong to the handle that started them.
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = it->second.file == fileId ? sessions_.erase(it) : std::next(it);
    Changed(lk);
}

// Cancels only what waits on this device. Sessions and geofences belong to the receiver and
// remain.
void Receiver::Remove(GnssDevice& dev, model::SchedLock& lk) {
    dev.removed = true;
    CancelWhere([&dev](const Pending& p) { return p.dev == &dev; }, lk);
}

Bytes ToBytes(const GnssEvent& e) {
    Bytes b(sizeof(GnssEvent));
    std::memcpy(b.data(), &e, sizeof e);
    return b;
}

void FillBasic(GnssFixBasicData& b, double lat, double lon, const FixSpec& f) {
    b.Size = sizeof b;
    b.Version = GNSS_DRIVER_VERSION_4;
    b.Latitude = lat;
    b.Longitude = lon;
    b.Altitude = f.alt;
    b.Speed = f.speed;
    b.Heading = f.heading;
}

// The confidence is passed in because it comes from the session's parameters, not from the script;
// an alert has no session and passes 0.
void FillAccuracy(GnssFixAccuracyData& a, const FixSpec& f, ULONG confidence) {
    a.Size = sizeof a;
    a.Version = GNSS_DRIVER_VERSION_4;
    a.HorizontalAccuracy = f.acc;
    a.HorizontalConfidence = confidence;
    a.PositionDilutionOfPrecision = static_cast<float>(f.pdop);
    a.HorizontalDilutionOfPrecision = static_cast<float>(f.hdop);
    a.VerticalDilutionOfPrecision = static_cast<float>(f.vdop);
}

Bytes Receiver::FixEvent(const Session& s, const FixSpec& f) {
    auto ev = std::make_unique<GnssEvent>();
    // Clears the whole event including padding, since it is later copied out byte for byte.
    std::memset(ev.get(), 0, sizeof(GnssEvent));
    ev->Size = sizeof(GnssEvent);
    ev->Version = GNSS_DRIVER_VERSION_4;
    ev->EventType = GNSS_Event_FixAvailable;
    ev->EventDataSize = sizeof(GnssFixData);
    GnssFixData& d = ev->FixData;
    d.Size = sizeof d;
    d.Version = GNSS_DRIVER_VERSION_4;
    d.FixSessionID = s.p.FixSessionID;
    d.FixTimeStamp = ToFileTime(Stamp(f.gpsOffset, f.filetime));
    d.IsFinalFix = s.p.SessionType != GNSS_FixSession_ContinuousTracking;
    d.FixStatus = f.status;
    // The script can force the detail flags; otherwise the session gets what it asked for. Each
    // block below is filled only if its flag is set and stays zero, Size included, if not.
    d.FixLevelOfDetails = f.detail.value_or(s.p.FixLevelOfDetails);
    if (d.FixLevelOfDetails & GNSS_FIXDETAIL_BASIC)
        FillBasic(d.BasicData, f.lat, f.lon, f);
    if (d.FixLevelOfDetails & GNSS_FIXDETAIL_ACCURACY)
        FillAccuracy(d.AccuracyData, f, s.p.HorizontalConfidence);
    if (d.FixLevelOfDetails & GNSS_FIXDETAIL_SATELLITE) {
        GnssFixSatelliteData& sd = d.SatelliteData;
        sd.Size = sizeof sd;
        sd.Version = GNSS_DRIVER_VERSION_4;
        // The reported count can be set by the script independently of the list; the entries
        // filled in below follow the list and stop at GNSS_MAX_SATELLITES.
        sd.SatelliteCount = s_.satCount.value_or(static_cast<ULONG>(s_.sats.size()));
        size_t n = std::min<size_t>(s_.sats.size(), GNSS_MAX_SATELLITES);
        for (size_t i = 0; i < n; i++) {
            GnssSatelliteInfo& si = sd.SatelliteArray[i];
            si.SatelliteId = s_.sats[i].id;
            si.UsedInPosition = s_.sats[i].used ? 1 : 0;
            si.Elevation = s_.sats[i].el;
            si.Azimuth = s_.sats[i].az;
            si.SignalToNoiseRatio = s_.sats[i].cn0;
        }
    }
    return ToBytes(*ev);
}

Bytes Receiver::NmeaEvent(const std::string& text) {
    auto ev = std::make_unique<GnssEvent>();
    std::memset(ev.get(), 0, sizeof(GnssEvent));
    ev->Size = sizeof(GnssEvent);
    ev->Version = GNSS_DRIVER_VERSION_4;
    ev->EventType = GNSS_Event_NmeaData;
    ev->EventDataSize = sizeof(GnssNmeaData);
    ev->NmeaData.Size = sizeof(GnssNmeaData);
    ev->NmeaData.Version = GNSS_DRIVER_VERSION_4;
    // Longer text is cut so that the last byte of the field stays the zero from memset and ends
    // the string.
    std::memcpy(ev->NmeaData.NmeaSentences, text.data(), std::min(text.size(), GNSS_NMEA_TEXT_BYTES - 1));
    return ToBytes(*ev);
}

Bytes Receiver::AlertEvent(ULONG id, const Fence& fence, const AlertSpec& a) {
    auto ev = std::make_unique<GnssEvent>();
    std::memset(ev.get(), 0, sizeof(GnssEvent));
    ev->Size = sizeof(GnssEvent);
    ev->Version = GNSS_DRIVER_VERSION_4;
    ev->EventType = GNSS_Event_GeofenceAlertData;
    ev->EventDataSize = sizeof(GnssGeofenceAlertData);
    GnssGeofenceAlertData& d = ev->GeofenceAlertData;
    d.Size = sizeof d;
    d.Version = GNSS_DRIVER_VERSION_4;
    d.GeofenceID = id;
    d.GeofenceState = a.state;
    // An alert without a scripted position is reported at the centre of its geofence.
    FillBasic(d.FixBasicData, a.lat.value_or(fence.p.Boundary.Circle.CenterLatitude),
              a.lon.value_or(fence.p.Boundary.Circle.CenterLongitude), a.fix);
    FillAccuracy(d.FixAccuracyData, a.fix, 0);
    return ToBytes(*ev);
}

Bytes Receiver::TrackingEvent(const TrackingSpec& t) {
    auto ev = std::make_unique<GnssEvent>();
    std::memset(ev.get(), 0, sizeof(GnssEvent));
    ev->Size = sizeof(GnssEvent);
    ev->Version = GNSS_DRIVER_VERSION_4;
    ev->EventType = GNSS_Event_GeofencesTrackingStatus;
    ev->EventDataSize = sizeof(GnssGeofencesTrackingStatusData);
    GnssGeofencesTrackingStatusData& d = ev->GeofencesTrackingStatusData;
    d.Size = sizeof d;
    d.Version = GNSS_DRIVER_VERSION_4;
    d.Status = t.status;
    d.StatusTimeStamp = ToFileTime(Stamp(t.gpsOffset, t.filetime));
    return ToBytes(*ev);
}

// Takes the session's next fix from the script, schedules the following one and delivers it, with
// the untimed NMEA sentences after it.
void Receiver::ProduceFix(ULONG id, Session& s, model::SchedLock& lk) {
    FixSpec f;
    // Repeating the last fix does not use up an entry of the script's list. Before any fix was
    // reported there is nothing to repeat, and the session takes a list entry like the others.
    if (s.p.SessionType == GNSS_FixSession_LKG && lastFix_) {
        f = *lastFix_;
    } else {
        if (!s_.fixes.empty())
            f = s_.fixes[std::min(fixesReported_, s_.fixes.size() - 1)];
        fixesReported_++;
    }
    lastFix_ = f;
    Bytes ev = FixEvent(s, f);
    if (s.p.SessionType == GNSS_FixSession_ContinuousTracking ||
        s.p.SessionType == GNSS_FixSession_DistanceTracking) {
        // At least one second, because an interval of 0 would leave nextFix where it is and the
        // same step would be due again without end.
        ULONG interval = std::max<ULONG>(s.p.ResponseTimeOrReportInterval, 1);
        // Counted from the planned time, not from Now, so a late engine does not shift the series:
        // a first fix at 2 s with interval 5 is followed by 7 s and 12 s.
        s.nextFix += static_cast<Ticks>(interval) * kTicksPerSecond;
    } else {
        s.nextFix = kForever;
    }
    DeliverOrQueue(What::Fix, id, std::move(ev), s.fixes, kFixQueue, lk);
    for (const NmeaSpec& n : s_.nmea)
        if (!n.after)
            DeliverOrQueue(What::Nmea, 0, NmeaEvent(n.text), nmea_, kEventQueue, lk);
}

// Answers one request, or leaves it in pending_. The order is fixed: record and log, removed
// device, scripted fault, then the request itself. A request failed by a fault therefore has no
// effect on sessions or geofences but still shows up in Requests.
void Receiver::Dispatch(GnssDevice& dev, const IrpRef& irp, model::SchedLock& lk) {
    RequestRecord rec;
    rec.seq = irp->seq;
    rec.at = Now() - epoch_;
    rec.path = dev.Path();
    rec.code = irp->code;
    rec.name = *RequestName(irp->code) ? RequestName(irp->code) : Fmt("0x%08X", irp->code);
    // The input is copied now, as answers are written into the same buffer later.
    rec.input.assign(irp->buffer.begin(), irp->buffer.begin() + irp->inLen);
    rec.outLen = irp->outLen;
    rec.fields = Decode(*irp);
    Log(At() + Fmt(" #%" PRIu64 " %s in=%u out=%u", rec.seq, rec.name.c_str(), irp->inLen, irp->outLen) +
        (rec.fields.empty() ? "" : " " + rec.fields));
    // The index has to be in place before any of the returns below, because Finish looks the
    // record up by seq.
    recordOf_[rec.seq] = records_.size();
    records_.push_back(std::move(rec));

    if (dev.removed)
        return Finish(irp, s_.removedStatus, 0, lk);
    Pending p{irp, &dev, What::Parked, 0, std::nullopt};
    if (const FaultSpec* f = Fault(irp->code)) {
        switch (f->kind) {
        case FaultKind::Fail:
            if (!f->after)
                return Finish(irp, f->status, 0, lk);
            p.failAt = After(Now(), *f->after);
            p.failStatus = f->status;
            // Kept as Parked so no event can answer it before its time. Changed is needed here
            // because failAt is a new timeline step.
            pending_.push_back(p);
            Changed(lk);
            return;
        case FaultKind::Pend:
            // No Changed here: without a failAt the request adds nothing to the timeline.
            pending_.push_back(p);
            return;
        case FaultKind::Short:
            // Not a failure: the request is carried out as usual, and only the bytes that `reply`
            // or Answer return are limited.
            p.shortBytes = f->bytes;
            break;
        }
    }
    // Returns a fixed record. The buffer must hold the full size even when a Short fault cuts the
    // answer: a limit of 4 still needs the whole buffer, then copies and reports 4 bytes.
    auto reply = [&](const void* rec, size_t size) {
        if (irp->outLen < size)
            return Finish(irp, STATUS_BUFFER_TOO_SMALL, 0, lk);
        size_t n = std::min<size_t>(size, p.shortBytes.value_or(static_cast<ULONG>(size)));
        std::memcpy(irp->buffer.data(), rec, n);
        Finish(irp, STATUS_SUCCESS, n, lk);
    };
    auto ok = [&] { Finish(irp, STATUS_SUCCESS, 0, lk); };
    auto bad = [&] { Finish(irp, STATUS_INVALID_PARAMETER, 0, lk); };
    // A fixed record: the whole record in the buffer, its Size within what was sent.
    auto record = [&](size_t size) {
        return irp->inLen >= size && ReadIn<ULONG>(*irp) >= size && ReadIn<ULONG>(*irp) <= irp->inLen;
    };
    // A listen request: answered from its queue at once, or kept for the next report. A keyed one names its
    // session or geofence in its 32-bit input.
    auto listen = [&](What what, std::deque<Bytes>* queue,
                      const std::function<std::deque<Bytes>*(ULONG)>& byKey) {
        if (byKey && irp->inLen < sizeof(ULONG))
            return bad();
        // Checked before the request can wait, so a buffer too small for an event fails at once
        // instead of when the event comes.
        if (irp->outLen < sizeof(GnssEvent))
            return Finish(irp, STATUS_BUFFER_TOO_SMALL, 0, lk);
        if (byKey) {
            p.key = ReadIn<ULONG>(*irp);
            // An unknown session or geofence id is refused here, so no request waits on a key that
            // never existed.
            if ((queue = byKey(p.key)) == nullptr)
                return bad();
        }
        p.what = what;
        TakeQueued(*queue, p, lk);
    };
    // Ends a session or a geofence (both records carry the id at offset 8) and what waits on it.
    auto end = [&](size_t size, auto& table, What what) {
        if (!record(size))
            return bad();
        ULONG id = ReadIn<FixSessionStopParams>(*irp).FixSessionID;
        // erase returns 0 for an id that is not in the table, which makes a second stop or delete
        // of the same id fail.
        if (table.erase(id) == 0)
            return bad();
        // The requests waiting on the ended object are completed as cancelled before the stop or
        // delete itself succeeds.
        CancelWhere([id, what](const Pending& q) { return q.what == what && q.key == id; }, lk);
        Changed(lk);
        ok();
    };

    switch (irp->code) {
    case IOCTL_GNSS_GET_DEVICE_CAPABILITY: {
        DeviceCapability c = s_.capability;
        c.Size = sizeof c;
        c.Version = GNSS_DRIVER_VERSION_4;
        return reply(&c, sizeof c);
    }
    case IOCTL_GNSS_GET_CHIPSETINFO: {
        ChipsetInfo c{};
        c.Size = sizeof c;
        c.Version = GNSS_DRIVER_VERSION_4;
        // Widens each byte string to the wide field. c starts out zeroed and at most
        // GNSS_CHIPSET_STRING_CHARS - 1 characters are copied, so every field stays terminated.
        for (auto [src, dst] :
             {std::pair{&s_.manufacturer, c.ManufacturerID}, std::pair{&s_.hardware, c.HardwareID},
              std::pair{&s_.firmware, c.FirmwareVersion}})
            for (size_t i = 0; i < src->size() && i < GNSS_CHIPSET_STRING_CHARS - 1; i++)
                dst[i] = static_cast<unsigned char>((*src)[i]);
        return reply(&c, sizeof c);
    }
    case IOCTL_GNSS_SEND_DRIVERCOMMAND: {
        auto c = ReadIn<DriverCommandParams>(*irp);
        const size_t head = offsetof(DriverCommandParams, CommandData);
        // The tests build on each other: c.Size is known to be at least `head` before `head` is
        // subtracted from it, so the unsigned difference cannot wrap.
        if (irp->inLen < head || c.Size < head || c.Size > irp->inLen || c.CommandDataSize > c.Size - head)
            return bad();
        if (c.CommandType == GNSS_ResetGeofencesTracking) {
            // Drops all geofences with their queued alerts. nextFence_ is left alone, so ids given
            // out earlier are not used again.
            fences_.clear();
            CancelWhere([](const Pending& q) { return q.what == What::Alert; }, lk);
            Changed(lk);
        }
        return ok();
    }
    case IOCTL_GNSS_START_FIXSESSION: {
        if (!record(sizeof(FixSessionParams)))
            return bad();
        auto params = ReadIn<FixSessionParams>(*irp);
        if (params.SessionType < GNSS_FixSession_SingleShot || params.SessionType > GNSS_FixSession_LKG)
            return bad();
        Session s;
        s.p = params;
        s.start = Now();
        s.file = irp->fileId;
        s.nmeaSent.assign(s_.nmea.size(), false);
        // Each new session takes the next time to first fix, and the last entry serves all later
        // ones: with 30 and 5, sessions wait 30, 5, 5 seconds. The list must have at least one
        // entry. An LKG session counts as well, though its fix is due at once.
        double ttff = s_.ttff[std::min(sessionsStarted_, s_.ttff.size() - 1)];
        sessionsStarted_++;
        s.nextFix = After(s.start, params.SessionType == GNSS_FixSession_LKG ? 0 : ttff);
        // Starting with an id already in use replaces that session, its schedule and its queued
        // fixes.
        sessions_[params.FixSessionID] = std::move(s);
        Changed(lk);
        return ok();
    }
    case IOCTL_GNSS_MODIFY_FIXSESSION: {
        if (!record(sizeof(FixSessionParams)))
            return bad();
        auto params = ReadIn<FixSessionParams>(*irp);
        auto it = sessions_.find(params.FixSessionID);
        // A session can change its parameters but not its type.
        if (it == sessions_.end() || params.SessionType != it->second.p.SessionType)
            return bad();
        // nextFix is kept, so a new interval counts only after the fix already planned: with that
        // fix at 5 s and the interval changed to 10, the next ones come at 5 s and 15 s.
        it->second.p = params;
        Changed(lk);
        return ok();
    }
    case IOCTL_GNSS_STOP_FIXSESSION:
        return end(sizeof(FixSessionStopParams), sessions_, What::Fix);
    case IOCTL_GNSS_GET_FIXDATA:
        return listen(What::Fix, nullptr, [this](ULONG id) {
            auto it = sessions_.find(id);
            return it == sessions_.end() ? nullptr : &it->second.fixes;
        });
    case IOCTL_GNSS_LISTEN_NMEA:
        return listen(What::Nmea, &nmea_, nullptr);
    case IOCTL_GNSS_CREATE_GEOFENCE: {
        if (!record(sizeof(GeofenceCreateParams)))
            return bad();
        // Checked before the geofence is made, so a request that cannot receive the id leaves no
        // geofence behind.
        if (irp->outLen < sizeof(GeofenceCreateResponse))
            return Finish(irp, STATUS_BUFFER_TOO_SMALL, 0, lk);
        auto g = ReadIn<GeofenceCreateParams>(*irp);
        if (g.Boundary.RegionType != GNSS_GeoRegion_Circle || g.Boundary.Size < 16 + sizeof(GeoRegionCircle))
            return bad();
        GeofenceCreateResponse r{};
        r.Size = sizeof r;
        r.Version = GNSS_DRIVER_VERSION_4;
        r.CreationStatus = s_.geofenceStatus;
        // A scripted creation error travels inside the response: the request itself succeeds,
        // GeofenceID stays 0 and no geofence exists.
        if (r.CreationStatus == 0) {
            r.GeofenceID = nextFence_++;
            Fence f;
            f.p = g;
            f.created = Now();
            fences_[r.GeofenceID] = std::move(f);
            Changed(lk);
        }
        return reply(&r, sizeof r);
    }
    case IOCTL_GNSS_DELETE_GEOFENCE:
        return end(sizeof(GeofenceDeleteParams), fences_, What::Alert);
    case IOCTL_GNSS_LISTEN_GEOFENCE_ALERT:
        return listen(What::Alert, nullptr, [this](ULONG id) {
            auto it = fences_.find(id);
            return it == fences_.end() ? nullptr : &it->second.alerts;
        });
    case IOCTL_GNSS_LISTEN_GEOFENCES_TRACKINGSTATUS:
        return listen(What::Tracking, &tracking_, nullptr);
    case IOCTL_GNSS_SET_SUPL_HSLP: {
        if (!record(sizeof(SuplHslpConfig)))
            return bad();
        auto h = ReadIn<SuplHslpConfig>(*irp);
        // The name must end inside its fixed field.
        if (std::memchr(h.SuplHslp, 0, sizeof h.SuplHslp) == nullptr)
            return bad();
        return ok();
    }
    case IOCTL_GNSS_CONFIG_SUPL_CERT: {
        const size_t head = offsetof(SuplCertConfig, CertData);
        auto c = ReadIn<SuplCertConfig>(*irp);
        if (irp->inLen < sizeof(SuplCertConfig) || c.Size < head || c.Size > irp->inLen)
            return bad();
        if (c.CertAction < GNSS_Supl_Cert_Inject || c.CertAction > GNSS_Supl_Cert_Purge ||
            std::memchr(c.SuplCertName, 0, sizeof c.SuplCertName) == nullptr)
            return bad();
        // The data and its terminator lie inside the buffer that was sent.
        if (c.CertAction == GNSS_Supl_Cert_Inject &&
            (c.CertSize >= irp->inLen - head || irp->buffer[head + c.CertSize] != 0))
            return bad();
        return ok();
    }
    default:
        return Finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0, lk);
    }
}

// Finds the earliest timeline step that is due and takes it when `take`; false when none is due, with `next`
// the time of the next one.
bool Receiver::Step(model::SchedLock& lk, Ticks& next, bool take) {
    // One reading of the clock for the whole pass, so all candidates are judged against the same
    // time.
    const Ticks now = Now();
    Ticks best = kForever;
    next = kForever;
    // Steps are only collected while the tables are walked and the chosen one runs at the end,
    // because it may change those same tables. It holds references into them, so it must run
    // before this call returns and the lock can be released.
    std::function<void()> act;
    auto consider = [&](Ticks t, std::function<void()> f) {
        next = std::min(next, t);
        // Strictly earlier wins, so of several steps due at the same time the first one considered
        // is taken: devices, then sessions in order of id, failing requests and geofences.
        if (t <= now && t < best) {
            best = t;
            act = std::move(f);
        }
    };
    for (DevState& d : devs_) {
        if (!d.arrived && d.deviceSpec.arrive)
            consider(After(epoch_, *d.deviceSpec.arrive), [&d, &lk] {
                d.arrived = true;
                win32::ArriveDevice(d.id, lk);
            });
        else if (d.arrived && !d.removed && d.deviceSpec.remove)
            consider(After(epoch_, std::max(*d.deviceSpec.remove, d.deviceSpec.arrive.value_or(0))),
                     [&d, &lk] {
                         d.removed = true;
                         win32::RemoveDevice(d.id, d.deviceSpec.removal, lk);
                     });
    }
    // Named members, not structured bindings, for the lambdas: clang 14 cannot capture a binding.
    for (auto& entry : sessions_) {
        const auto id = entry.first;
        auto& s = entry.second;
        consider(s.nextFix, [this, id, &s, &lk] { ProduceFix(id, s, lk); });
        for (size_t i = 0; i < s_.nmea.size(); i++)
            if (s_.nmea[i].after && !s.nmeaSent[i])
                consider(After(s.start, *s_.nmea[i].after), [this, &s, i, &lk] {
                    s.nmeaSent[i] = true;
                    DeliverOrQueue(What::Nmea, 0, NmeaEvent(s_.nmea[i].text), nmea_, kEventQueue, lk);
                });
    }
    for (const Pending& q : pending_)
        if (q.failAt != kForever)
            consider(q.failAt, [this, irp = q.irp, status = q.failStatus, &lk] {
                CancelWhere([&irp](const Pending& p) { return p.irp == irp; }, lk, status);
            });
    for (auto& entry : fences_) {
        const auto id = entry.first;
        auto& f = entry.second;
        if (f.nextAlert < s_.alerts.size())
            consider(After(f.created, s_.alerts[f.nextAlert].after), [this, id, &f, &lk] {
                // The index moves on as the event is built, so the entry is reported once for this
                // geofence.
                Bytes ev = AlertEvent(id, f, s_.alerts[f.nextAlert++]);
                DeliverOrQueue(What::Alert, id, std::move(ev), f.alerts, kEventQueue, lk);
            });
        if (f.nextTracking < s_.trackings.size())
            consider(After(f.created, s_.trackings[f.nextTracking].after), [this, &f, &lk] {
                Bytes ev = TrackingEvent(s_.trackings[f.nextTracking++]);
                DeliverOrQueue(What::Tracking, 0, std::move(ev), tracking_, kEventQueue, lk);
            });
    }
    if (!act)
        return false;
    if (take)
        act();
    return true;
}

// The engine loop: look for a due step, take one, let others run, look again; with nothing due,
// sleep. Taking a single step per round lets a client react to one event before the next one is
// produced.
void Receiver::Run() {
    auto lk = Lock();
    while (!stop_) {
        Ticks next;
        if (Step(lk, next, false)) {
            // A scripted event comes after everything else that is due at its time.
            win32::RunLast(lk, win32::kRankScript);
            if (!stop_)
                Step(lk, next, true);
            // What the event completed may run before the timeline goes on.
            lk.unlock();
            SchedulePoint("GNSS receiver event");
            lk.lock();
            continue;
        }
        // Sleep to the next step of the timeline, or until a request changes it.
        const uint64_t seen = gen_;
        Wait(
            lk, [&] { return stop_ || gen_ != seen; }, next);
    }
}

std::shared_ptr<Receiver>& Current() {
    // The pointer is never deleted, so the receiver is not destroyed by static destruction at exit
    // while its engine thread may still be running.
    static auto* r = new std::shared_ptr<Receiver>;
    return *r;
}

// Sets the clock, the keyboard input and the host faults from the script. Times in it count from
// the same epoch as the receiver's timeline.
void ConfigureHost(const Script& s, Ticks epoch) {
    win32::HostConfig h;
    h.start = epoch;
    if (s.tickCount)
        h.tickCountAtStart = *s.tickCount;
    h.systemTimeAtStart = s.systemTime.value_or(win32::DefaultSystemTime());
    win32::ConfigureHost(h);
    // Comes before the keys are typed, so input left from an earlier script does not mix with the
    // new one.
    win32::ResetStdin();
    for (const auto& [at, code] : s.keys)
        win32::TypeKey(code, After(epoch, at));
    if (s.stdinClose)
        win32::CloseStdin(After(epoch, *s.stdinClose));
    // The faults are set even when the script names none; the default rule replaces one left by
    // the previous script.
    win32::SetThreadFault(s.threadFail.value_or(win32::FaultRule{}));
    win32::SetAllocFault(s.allocFail.value_or(win32::FaultRule{}));
    win32::SetCmFault(s.cmFail.value_or(win32::FaultRule{}));
}

} // namespace

void LoadAt(const std::string& text, Ticks epoch) {
    // Parsed first, so a script error throws while the old machine is still whole and running.
    Script s = ParseScript(text);
    std::shared_ptr<Receiver> old;
    {
        auto lk = Lock();
        // Leaves Current() empty until the new receiver is installed; Requests returns an empty
        // list in between.
        old = std::move(Current());
        if (old)
            old->Shutdown(lk);
    }
    if (old)
        old->JoinEngine();
    ConfigureHost(s, epoch);
    auto r = std::make_shared<Receiver>(std::move(s), epoch);
    {
        auto lk = Lock();
        r->Install(lk);
        Current() = r;
    }
    // Started last, when the devices are in place and the host is configured.
    r->StartEngine();
}

void OpenRequestLog(const char* path) {
    // The first file opened stays for the whole process, and later calls change nothing. A null or
    // empty path means no log.
    if (LogFile() != nullptr || path == nullptr || *path == '\0')
        return;
    LogFile() = std::fopen(path, "w");
    if (LogFile() == nullptr)
        throw std::runtime_error(std::string("cannot write the request log ") + path);
}

void Load(const std::string& text) {
    // The time is taken before the script is parsed and the old engine joined, so the script's
    // times count from the call.
    LoadAt(text, Now());
}

std::vector<RequestRecord> Requests() {
    auto lk = Lock();
    // A copy made under the lock, so the caller can read it while requests go on. Before the first
    // Load it is empty.
    return Current() ? Current()->Records() : std::vector<RequestRecord>{};
}

void ForgetRequests() {
    auto lk = Lock();
    if (Current())
        Current()->ForgetRecords();
}

} // namespace model::gnss
