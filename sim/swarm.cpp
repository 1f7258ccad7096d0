// The swarm's generator, its step executor and its invariants. The machine is the runner's: a modem on a
// PCI function, the driver loaded and started by the PnP model, the modem's firmware played by the models.
// A traffic thread of the OS's own keeps the open data paths busy while the steps run; the ledger of what
// it handed to each ring and what came back is settled whenever a ring closes.
#include "swarm.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccci_core.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "SharedCode/ext_drv/ccci/eccci/hif/ccci_hif_dpmaif.h"
#include "kernel/kernel_model.h"
#include "kernel/vclock.h"
#include "kernel_test_support.h"
#include "mbb_reset.h"
#include "mbbcx/mbbcx_model.h"
#include "modem/boot_rom.h"
#include "modem/dpmaif.h"
#include "modem/handshake.h"
#include "modem/mbim_fw.h"
#include "modem/serial_fw.h"
#include "netadapter/netadapter_model.h"
#include "pci_bus.h"
#include "pnp/rig.h"
#include "pnp/upper_driver.h"
#include "pnp/user_io.h"
#include "registry/registry_model.h"
#include "wdf/wdf_model.h"
#include "wpp/recorder.h"
#include "wwan_bus.h"

#include "outside.h" // after the driver's trace provider

namespace sim::swarm {
namespace {

using model::Ticks;
namespace mm = model::modem;
namespace mb = model::mbim;
namespace cx = model::mbbcx;
namespace na = model::netadapter;
using Bytes = std::vector<uint8_t>;

constexpr Ticks kMs = model::kTicksPerMs;
constexpr Ticks kSecond = model::kTicksPerSecond;
// The boot from the ROM's hand-over through both handshakes: the handshake's own time-out is 60 s.
constexpr Ticks kBootWithin = 90 * kSecond;
constexpr unsigned kSessions = 2;

struct KindName {
    Kind kind;
    const char* name;
    bool hasArg;
};
constexpr KindName kKinds[] = {
    {Kind::Connect, "connect", true},
    {Kind::Disconnect, "disconnect", true},
    {Kind::Query, "query", false},
    {Kind::Traffic, "traffic", true},
    {Kind::At, "at", false},
    {Kind::Gnss, "gnss", false},
    {Kind::Idle, "idle", false},
    {Kind::Sleep, "sleep", false},
    {Kind::Crash, "crash", false},
    {Kind::Fldr, "fldr", false},
    {Kind::Pldr, "pldr", false},
    {Kind::StopStart, "stop-start", false},
    {Kind::Surprise, "surprise", false},
    {Kind::LowMemory, "low-memory", true},
    {Kind::DlSeqGap, "dl-seq-gap", false},
    {Kind::DlBadBid, "dl-bad-bid", false},
    {Kind::DlFragBid, "dl-frag-bid", false},
    {Kind::DlFragOver, "dl-frag-over", false},
    {Kind::CtlRxOverrun, "ctl-rx-overrun", false},
    {Kind::MbimOversize, "mbim-oversize", false},
};

const KindName& NameOf(Kind k) {
    for (const KindName& n : kKinds)
        if (n.kind == k)
            return n;
    return kKinds[0];
}

// ---- the OS's traffic on the open sessions ----

// What the OS received, without the posted packets the driver handed back empty.
size_t Delivered(const std::vector<na::RxPacket>& packets) {
    return static_cast<size_t>(
        std::count_if(packets.begin(), packets.end(), [](const na::RxPacket& p) { return !p.ignore; }));
}

// One session's adapter and the OS's data path on it, with the ledger of the path's current opening.
struct Session {
    NETADAPTER adapter = nullptr;
    std::unique_ptr<na::Datapath> path;
    bool open = false;     // the path's queues are up
    size_t sent = 0;       // packets the ring took since it opened
    size_t received = 0;   // packets the OS received on it since it opened
    size_t returnedAt = 0; // the path's returned count when it opened
};

class Traffic {
public:
    explicit Traffic(uint64_t seed) : rng_(seed ^ 0x5eed) {}
    ~Traffic() { Stop(); }

    void Start() {
        stop_ = false;
        thread_ = std::make_unique<model::Thread>();
        thread_->Start("os-traffic", [this] { Serve(); });
    }
    void Stop() {
        if (!thread_)
            return;
        {
            auto lk = model::Lock();
            stop_ = true;
            model::Notify(lk);
        }
        thread_->Join();
        thread_.reset();
    }
    void SetRate(uint32_t perTurn) {
        Gate g(*this);
        perTurn_ = perTurn;
    }

    // The gate the steps take to change a session while the traffic thread may be in its ring.
    class Gate {
    public:
        explicit Gate(Traffic& t) : t_(t) {
            auto lk = model::Lock();
            model::Wait(
                lk,
                [this] {
                    if (t_.busy_)
                        return false;
                    t_.busy_ = true;
                    return true;
                },
                model::kForever, "swarm traffic", &t_);
            lk.unlock();
            model::SyncAcquire(&t_.busy_);
        }
        ~Gate() {
            model::SyncRelease(&t_.busy_);
            auto lk = model::Lock();
            t_.busy_ = false;
            model::Notify(lk);
        }
        Gate(const Gate&) = delete;
        Gate& operator=(const Gate&) = delete;

    private:
        Traffic& t_;
    };

    Session sessions[kSessions];

private:
    Bytes Packet(size_t n) {
        // An IPv4 datagram of 40 to 1500 bytes; the echo network sends it back unchanged.
        const size_t size = 40 + rng_() % 1461;
        Bytes p(size, static_cast<uint8_t>(n));
        p[0] = 0x45;
        p[2] = static_cast<uint8_t>(size >> 8);
        p[3] = static_cast<uint8_t>(size);
        p[9] = 17;
        return p;
    }
    void Turn() {
        Gate g(*this);
        for (Session& s : sessions) {
            if (!s.open)
                continue;
            std::vector<Bytes> batch;
            const uint32_t n = perTurn_ == 0 ? 0 : 1 + static_cast<uint32_t>(rng_() % perTurn_);
            for (uint32_t i = 0; i < n && s.path->TxGiven() + batch.size() < 200; i++)
                batch.push_back(Packet(s.sent + i));
            s.sent += s.path->Send(batch);
            s.path->AdvanceTx();
            if (s.path->RxGiven() < 64)
                s.path->PostRx(64);
            s.path->AdvanceRx();
            s.received += Delivered(s.path->TakeReceived());
        }
    }
    void Serve() {
        for (;;) {
            {
                auto lk = model::Lock();
                if (stop_)
                    return;
            }
            Turn();
            model::SleepFor(static_cast<Ticks>(1 + rng_() % 5) * kMs);
        }
    }

    std::mt19937_64 rng_;
    uint32_t perTurn_ = 4;
    bool busy_ = false; // under the scheduler lock
    bool stop_ = false; // under the scheduler lock
    std::unique_ptr<model::Thread> thread_;
};

// Whether `text` holds one whole NMEA sentence ("$body*HH\r\n") whose checksum is right.
bool HoldsSentence(const std::string& text) {
    for (size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + 1)) {
        const size_t star = text.find('*', at);
        if (star == std::string::npos || star + 5 > text.size() || text.compare(star + 3, 2, "\r\n") != 0)
            continue;
        char sum[4];
        std::snprintf(sum, sizeof sum, "%02X",
                      mm::SerialFirmware::Checksum(text.substr(at + 1, star - at - 1)));
        if (text.compare(star + 1, 2, sum) == 0)
            return true;
    }
    return false;
}

// ---- the machine ----

mm::HandshakeOptions Handshake(bool answer) {
    mm::HandshakeOptions hs;
    hs.md.featureBytes[0] = 0x02;
    hs.md.ports = {0x200A | 0x8000, 0x20D0 | 0x8000}; // the AT and MBIM ports
    hs.md.answer = answer;
    hs.sap.featureBytes[1] = 0x02;
    hs.sap.ports = {0x1004 | 0x8000}; // the GNSS port
    return hs;
}

struct Baseline {
    std::vector<model::PoolUsage> pool;
    size_t objects = 0;
    std::string kinds; // the live objects by kind, one line each
};

// The lines of one object report that the other lacks or counts otherwise ("1 WorkItem (parent Device)").
std::string KindsApart(const std::string& was, const std::string& now) {
    auto lines = [](const std::string& text) {
        std::map<std::string, std::string> out; // kind -> count
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (size_t sp = line.find(' '); sp != std::string::npos)
                out[line.substr(sp + 1)] = line.substr(0, sp);
        return out;
    };
    const auto a = lines(was), b = lines(now);
    std::string out;
    for (const auto& [kind, n] : b)
        if (auto it = a.find(kind); it == a.end() || it->second != n)
            out +=
                (out.empty() ? "" : ", ") + n + " " + kind + " (" + (it == a.end() ? "0" : it->second) + ")";
    for (const auto& [kind, n] : a)
        if (!b.contains(kind))
            out += (out.empty() ? "" : ", ") + std::string("0 ") + kind + " (" + n + ")";
    return out;
}

// The socket buffers the library keeps ready in pools, the data buffers of the large class and the data
// engine's receive buffers and records: their level follows the refills and the rings, not a leak; removal
// still has to give back every one.
bool Pooled(const model::PoolUsage& u) {
    return u.kind == model::MemoryKind::Contiguous || u.tag == CCCI_BM_SMALL_TAG ||
           u.tag == CCCI_BM_MID_TAG || u.tag == CCCI_BM_LARGE_TAG || u.tag == DPMAIF_POOL_TAG;
}

std::string Differs(const Baseline& was, const Baseline& now) {
    std::string out;
    auto same = [](const model::PoolUsage& a, const model::PoolUsage& b) {
        return a.tag == b.tag && a.kind == b.kind && a.count == b.count && a.bytes == b.bytes;
    };
    for (const auto& u : now.pool)
        if (!Pooled(u) &&
            std::none_of(was.pool.begin(), was.pool.end(), [&](const auto& w) { return same(w, u); })) {
            out += model::PoolTagText(u.tag) + " " + model::MemoryKindName(u.kind) + " " +
                   std::to_string(u.bytes) + " bytes in " + std::to_string(u.count) + " allocations";
            for (const auto& w : was.pool)
                if (w.tag == u.tag && w.kind == u.kind)
                    out += " (" + std::to_string(w.bytes) + " bytes in " + std::to_string(w.count) +
                           " after the boot)";
            out += "; ";
        }
    for (const auto& w : was.pool)
        if (!Pooled(w) &&
            std::none_of(now.pool.begin(), now.pool.end(), [&](const auto& u) { return u.tag == w.tag; }))
            out += model::PoolTagText(w.tag) + " gone; ";
    if (was.objects != now.objects)
        out += std::to_string(now.objects) + " framework objects, " + std::to_string(was.objects) +
               " after the boot: " + KindsApart(was.kinds, now.kinds) + "; ";
    return out;
}

Baseline Measure() {
    return {model::PoolOutstanding(), model::wdf::LiveObjects(), model::wdf::ObjectReport()};
}

// The ledger once the engines' refills and the framework's work have settled: unchanged over 100 ms (at
// most 3 s waited).
Baseline Quiet() {
    Baseline last = Measure();
    for (int i = 0; i < 30; i++) {
        model::SleepFor(100 * kMs);
        Baseline now = Measure();
        if (Differs(last, now).empty())
            return now;
        last = std::move(now);
    }
    return last;
}

class Machine {
public:
    Machine(const Program& p, bool print, Plant plant)
        : program_(p), print_(print), plant_(plant), traffic_(p.seed) {}

    std::optional<Failure> Run();

private:
    using Check = std::optional<std::pair<std::string, std::string>>; // invariant, detail

    void Say(const std::string& s) {
        if (print_)
            std::printf("      %9.3f s  %s\n", static_cast<double>(model::Now()) / kSecond, s.c_str());
    }
    static Check Broken(const char* invariant, std::string detail) {
        return std::make_pair(std::string(invariant), std::move(detail));
    }

    Check Load();
    Check BootToReady(bool answer = true);
    void ArmBootRom();
    Check Do(const Step& s);
    Check Recovered();
    Check BackUp(const std::vector<unsigned>& were);
    Check Violations();
    Check Mbim();
    Check Remove();

    Check Connect(unsigned session, bool service = true);
    Check CloseSession(unsigned session, bool keepAdapter);
    Check Settle(Session& s, unsigned id);
    Check DropSessions(bool deleteAdapters, std::vector<unsigned>* were);
    Check Reconnect(const std::vector<unsigned>& sessions);
    Check Probe();
    Check Reset(Kind kind);
    Check Query();
    Check At();
    Check Gnss();
    Check Idle();
    Check Sleep();
    Check Crash();
    Check LowMemory(uint32_t which);
    Check Hostile(Kind kind);
    WDFDEVICE Child(ULONG kind);

    WDFDEVICE Device() { return rig_->Node().Device(); }

    const Program& program_;
    bool print_;
    Plant plant_;
    ktest::ViolationRecorder violations_;
    std::unique_ptr<model::pnp::Rig> rig_;
    std::unique_ptr<mm::BootRom> rom_;
    std::unique_ptr<mm::HandshakeFirmware> firmware_;
    std::unique_ptr<mm::SerialFirmware> serial_;
    std::unique_ptr<mm::MbimFirmware> mbim_;
    std::mutex uppersMu_;
    std::vector<std::shared_ptr<model::pnp::UpperDriver>> uppers_;
    Traffic traffic_;
    Baseline booted_; // after the first boot, no session up
    Baseline loaded_; // the driver loaded, no device
    bool ready_ = false;
    std::atomic<size_t> asserted_{
        0}; // the driver's forced assertions, as traced (the recorder may drop them)
    // The state machine's modem state as last traced: the record of a move long ago may have left the
    // recorder's ring under traffic while the state still holds.
    std::atomic<int> modemState_{0};
    // Where held packets may sit, as last traced: the modem state the data path engine was last told of
    // and when, the MBB device's last state event and when, and the runs a stopped engine gave back.
    struct Traced {
        std::atomic<int> state{-1};
        std::atomic<Ticks> at{0};
    };
    Traced engine_, device_;
    std::atomic<size_t> unsentRuns_{0};
    std::string WhereHeld(Session& s);
    bool WaitReady(Ticks within) {
        return tarvex::test::Eventually([this] { return modemState_.load() == CCCI_MD_STATE_READY; }, within);
    }
};

void Machine::ArmBootRom() {
    serial_.reset();
    mbim_.reset();
    firmware_.reset();
    rig_->Modem().SetBootStatus(mm::BootRomStatus(1, 4));
    rom_->Run({mm::BootStep::AwaitStart(), mm::BootStep::Status(10 * kMs, mm::FirmwareStatus())});
}

Machine::Check Machine::BootToReady(bool answer) {
    if (!rom_->WaitDone(model::Now() + 10 * kSecond))
        return Broken("ready", "the boot ROM got no start sequence within 10 s");
    firmware_ = std::make_unique<mm::HandshakeFirmware>(rig_->Modem(), Handshake(answer));
    mm::SerialOptions serial;
    serial.gnssPeriod = 200 * kMs;
    serial_ = std::make_unique<mm::SerialFirmware>(rig_->Modem(), *firmware_, serial);
    if (!WaitReady(kBootWithin))
        return Broken("ready", std::string("no READY within 90 s of the hand-over; modem state ") +
                                   std::to_string(modemState_.load()));
    if (!tarvex::test::Eventually(tarvex::test::driver::DeviceReady, 10 * kSecond))
        return Broken("ready", "the modem READY, the MBB device not ready within 10 s");
    mbim_ = std::make_unique<mm::MbimFirmware>(rig_->Modem(), *firmware_);
    for (unsigned ch = 0; ch < kSessions; ch++)
        rig_->Modem().DataPath().SetMode(ch, mm::Dpmaif::Mode::Echo);
    ready_ = true;
    return {};
}

Machine::Check Machine::Load() {
    mm::Options options;
    options.bootStatus = mm::BootRomStatus(1, 4);
    rig_ = std::make_unique<model::pnp::Rig>(options);
    for (const char16_t* name : {u"WWANFeatureAT", u"WWANFeatureGNSS"})
        model::registry::SetDword(rig_->Node().DriverKey(), name, 1);
    model::wdf::SetFunctionDriver([this](WDFDEVICE pdo, bool arriving) {
        std::lock_guard<std::mutex> g(uppersMu_);
        if (!arriving) {
            for (auto it = uppers_.begin(); it != uppers_.end(); ++it)
                if ((*it)->Pdo() == pdo) {
                    (*it)->Unload();
                    uppers_.erase(it);
                    break;
                }
            return;
        }
        if (WwanGetChildExtension(pdo)->kind != WWAN_CHILD_KIND_GNSS)
            uppers_.push_back(model::pnp::UpperDriver::Load(pdo, GUID_WWAN_UPPER_INTERFACE));
    });
    rom_ = std::make_unique<mm::BootRom>(rig_->Modem());
    ArmBootRom();
    if (!NT_SUCCESS(rig_->Load()))
        return Broken("load", "DriverEntry failed");
    loaded_ = Measure();
    if (!NT_SUCCESS(rig_->Start()))
        return Broken("load", "the device did not start");
    if (Check c = BootToReady())
        return c;
    model::wdf::WaitChildListIdle(Device());
    // The ports are used once, as the OS's services do at start, so that what their first use makes and
    // keeps for the device's life is in the baseline.
    if (Check c = At())
        return c;
    booted_ = Quiet();
    traffic_.Start();
    return {};
}

// ---- sessions ----

Machine::Check Machine::Connect(unsigned id, bool service) {
    Session& s = traffic_.sessions[id];
    if (s.adapter != nullptr)
        return {};
    uint32_t mbimStatus = 0;
    if (service && id == 0) {
        if (!NT_SUCCESS(cx::OpenDevice(Device(), &mbimStatus)))
            return Broken("mbim", "OPEN got no answer");
    }
    const cx::Session c = cx::ConnectSession(Device(), id);
    if (!NT_SUCCESS(c.status) || c.adapter == nullptr)
        return Broken("mbim", "CONNECT of session " + std::to_string(id) + " got no answer (status 0x" +
                                  std::to_string(static_cast<unsigned>(c.status)) + ")");
    auto path = std::make_unique<na::Datapath>(c.adapter, na::DatapathOptions{256, 256});
    if (!NT_SUCCESS(path->Status()))
        return Broken("traffic", "the adapter's queues did not start");
    Traffic::Gate g(traffic_);
    s.adapter = c.adapter;
    s.path = std::move(path);
    s.open = true;
    s.sent = s.received = 0;
    s.returnedAt = s.path->TxReturned();
    if (plant_ == Plant::CompletedTwice && id == 0)
        s.path->Send({Bytes(60, 0x45)}); // a packet the ledger never hears of
    if (plant_ == Plant::NeverCompleted && id == 0)
        s.sent++; // a packet the ledger counts and the ring never took
    return {};
}

// Where the packets the driver still holds may sit: taken from the ring or not, the engine and the MBB
// device as last traced, what the device read.
std::string Machine::WhereHeld(Session& s) {
    const auto rings = s.path->RingsOf(true);
    auto traced = [](const Traced& t) {
        char at[32];
        std::snprintf(at, sizeof at, "%.6f", static_cast<double>(t.at.load()) / kSecond);
        return std::to_string(t.state.load()) + " at " + at + " s";
    };
    return std::to_string(rings.packetsGiven) + " packets still held (" + std::to_string(rings.packetsTaken) +
           " taken by the driver, " + std::to_string(rings.packetsGiven - rings.packetsTaken) +
           " not; the data path engine last told of md state " + traced(engine_) +
           ", the MBB device's last state event " + traced(device_) + "; " +
           std::to_string(unsentRuns_.load()) + " runs given back by a stopped engine; " +
           std::to_string(rig_->Modem().DataPath().Statistics().ulPackets) + " packets read by the device)";
}

// Every packet the OS handed over came back once; none came back that was not sent.
Machine::Check Machine::Settle(Session& s, unsigned id) {
    const size_t returned = s.path->TxReturned() - s.returnedAt;
    const std::string which = "session " + std::to_string(id) + ": ";
    if (s.path->TxGiven() != 0)
        return Broken("completed once", which + WhereHeld(s));
    if (returned != s.sent)
        return Broken("completed once", which + std::to_string(s.sent) + " packets handed over, " +
                                            std::to_string(returned) + " completed");
    if (s.received > s.sent)
        return Broken("delivered once", which + std::to_string(s.received) + " packets received for " +
                                            std::to_string(s.sent) + " echoed");
    return {};
}

// The OS's stack takes the session's queues down (cancel, every packet back); the adapter stays for a wake.
Machine::Check Machine::CloseSession(unsigned id, bool keepAdapter) {
    Session& s = traffic_.sessions[id];
    if (s.adapter == nullptr)
        return {};
    Traffic::Gate g(traffic_);
    Check c;
    if (s.open) {
        // NetAdapterCx's stop: both queues cancelled and advanced until the driver gave every packet back.
        s.path->Cancel(true);
        s.path->Cancel(false);
        tarvex::test::Eventually(
            [&] {
                s.path->AdvanceTx();
                s.path->AdvanceRx();
                s.received += Delivered(s.path->TakeReceived());
                return s.path->TxGiven() == 0;
            },
            kSecond);
        c = Settle(s, id);
        s.open = false;
        if (s.path->TxGiven() != 0) {
            // The driver still holds packets: the OS never frees them under it (NetAdapterCx would wait
            // for ever); the run ends here.
            static_cast<void>(s.path.release());
            return c;
        }
        s.path->Close();
    }
    if (!keepAdapter)
        s.path.reset();
    return c;
}

Machine::Check Machine::DropSessions(bool deleteAdapters, std::vector<unsigned>* were) {
    for (unsigned id = 0; id < kSessions; id++) {
        Session& s = traffic_.sessions[id];
        if (s.adapter == nullptr)
            continue;
        if (were)
            were->push_back(id);
        if (Check c = CloseSession(id, false))
            return c;
        if (deleteAdapters)
            na::DeleteAdapter(s.adapter);
        s.adapter = nullptr;
    }
    return {};
}

Machine::Check Machine::Reconnect(const std::vector<unsigned>& sessions) {
    for (unsigned id : sessions)
        if (Check c = Connect(id))
            return c;
    return Probe();
}

// Traffic flows: every open session carries packets both ways within a second.
Machine::Check Machine::Probe() {
    for (unsigned id = 0; id < kSessions; id++) {
        Session& s = traffic_.sessions[id];
        size_t sent = 0, got = 0;
        {
            Traffic::Gate g(traffic_);
            if (!s.open)
                continue;
            sent = s.sent;
            got = s.received;
        }
        const bool flows = tarvex::test::Eventually(
            [&] {
                Traffic::Gate g(traffic_);
                return s.sent > sent + 8 && s.received > got + 8;
            },
            2 * kSecond);
        if (!flows) {
            Traffic::Gate g(traffic_);
            return Broken("traffic flows", "session " + std::to_string(id) + " carried no traffic for 2 s (" +
                                               std::to_string(s.sent - sent) + " packets sent, " +
                                               std::to_string(s.received - got) + " received, " +
                                               std::to_string(s.path->TxGiven()) + " held by the driver)");
        }
    }
    return {};
}

// ---- steps ----

Machine::Check Machine::Query() {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    const auto done = cx::ServiceCommand(Device(), mb::DeviceCapsQuery, &status);
    if (!done) {
        // The service's own time-out is the only failure without an answer a ready modem may give.
        return Broken("one answer", std::string("device caps query: no answer, status ") +
                                        std::to_string(static_cast<unsigned>(status)));
    }
    if (!mb::ParseDeviceCaps(*done))
        return Broken("one answer", "device caps query: an answer that does not parse");
    return {};
}

WDFDEVICE Machine::Child(ULONG kind) {
    model::wdf::WaitChildListIdle(Device());
    for (const auto& c : model::wdf::Children(Device()))
        if (WwanGetChildExtension(c.pdo)->kind == kind)
            return c.pdo;
    return nullptr;
}

Machine::Check Machine::At() {
    WDFDEVICE pdo = Child(1);
    std::shared_ptr<model::pnp::UpperDriver> upper;
    {
        std::lock_guard<std::mutex> g(uppersMu_);
        for (auto& u : uppers_)
            if (u->Pdo() == pdo)
                upper = u;
    }
    if (!upper)
        return Broken("ports", "no upper driver on the AT child");
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto file = model::pnp::UserFile::Open(upper->Link(), &status);
    if (!file)
        return Broken("ports", "the AT port does not open");
    const std::string at = "AT\r";
    if (!NT_SUCCESS(file->Write(Bytes(at.begin(), at.end()), 5 * kSecond).status))
        return Broken("ports", "the AT write failed");
    const auto r = file->Read(256, 5 * kSecond).data;
    if (std::string(r.begin(), r.end()).find("OK") == std::string::npos)
        return Broken("ports", "no OK to AT");
    return {};
}

Machine::Check Machine::Gnss() {
    WDFDEVICE pdo = Child(WWAN_CHILD_KIND_GNSS);
    if (pdo == nullptr)
        return Broken("ports", "no GNSS child");
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto file = model::pnp::UserFile::OpenDevice(pdo, &status);
    if (!file)
        return Broken("ports", "the GNSS port does not open");
    const std::string start = "$PQGNSS,START\r\n";
    if (!NT_SUCCESS(file->Write(Bytes(start.begin(), start.end()), 5 * kSecond).status))
        return Broken("ports", "the GNSS start write failed");
    // The child's receive ring is a byte stream that reads drain: a read may begin inside a sentence the
    // last read cut, so it has to hold one whole sentence, not begin with one.
    const auto r = file->Read(512, 2 * kSecond);
    if (r.status != STATUS_SUCCESS || !HoldsSentence(std::string(r.data.begin(), r.data.end())))
        return Broken("ports", "no whole NMEA sentence within 2 s");
    return {};
}

Machine::Check Machine::Idle() {
    // The traffic flows into the power-down: NetAdapterCx cancels the queues with packets in flight.
    model::SleepFor(5 * kMs);
    for (unsigned id = 0; id < kSessions; id++)
        if (Check c = CloseSession(id, true))
            return c;
    if (!NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::None)))
        return Broken("ready", "idle power-down failed");
    model::SleepFor(kSecond);
    if (!NT_SUCCESS(rig_->Node().PowerUp()))
        return Broken("ready", "the wake failed");
    if (!WaitReady(5 * kSecond))
        return Broken("ready", "modem not READY within 5 s of the wake");
    for (unsigned id = 0; id < kSessions; id++) {
        Session& s = traffic_.sessions[id];
        if (!s.path)
            continue;
        Traffic::Gate g(traffic_);
        if (!NT_SUCCESS(s.path->Open()))
            return Broken("traffic flows", "the queues did not start again after the wake");
        s.open = true;
        s.sent = s.received = 0;
        s.returnedAt = s.path->TxReturned();
    }
    return Probe();
}

Machine::Check Machine::Sleep() {
    model::SleepFor(5 * kMs);
    std::vector<unsigned> were;
    for (unsigned id = 0; id < kSessions; id++)
        if (Check c = CloseSession(id, true))
            return c;
    if (!NT_SUCCESS(rig_->Node().PowerDown(WdfPowerDeviceD3, model::pnp::PowerAction::Sleep)))
        return Broken("ready", "sleep failed");
    model::SleepFor(5 * kSecond);
    ArmBootRom(); // main power was cut
    ready_ = false;
    if (Check c = DropSessions(true, &were))
        return c;
    if (!NT_SUCCESS(rig_->Node().PowerUp()))
        return Broken("ready", "resume failed");
    return BackUp(were);
}

// A crash with traffic in flight: the exception's host states, its record and dump; the function-level
// reset recovers it.
Machine::Check Machine::Crash() {
    constexpr uint32_t kExcp = 0x45584350, kErec = 0x45524543;
    model::SleepFor(5 * kMs);
    auto& modem = rig_->Modem();
    const uint64_t rung = modem.DoorbellCount(2);
    firmware_->RaiseException();
    if (!tarvex::test::Eventually([&] { return modem.DoorbellCount(2) > rung; }, 10 * kSecond))
        return Broken("ready", "the host did not run its exception host states");
    firmware_->SendControl(4, kExcp);
    firmware_->SendControl(6, kErec, Bytes(300, 0xEE));
    if (!tarvex::test::Eventually([] { return model::wpp::Contains("exception stage 1"); }, 15 * kSecond))
        return Broken("ready", "no exception stage 1");
    firmware_->SendControl(8, 0);
    if (!tarvex::test::Eventually([] { return model::wpp::Contains("exception stage 2"); }, 50 * kSecond))
        return Broken("ready", "no exception stage 2");
    return Reset(Kind::Fldr);
}

// The resets and PnP removals that take the device away and bring a new one: the sessions go with it, the
// new device boots to READY and the OS's service connects the sessions again.
Machine::Check Machine::Reset(Kind kind) {
    model::SleepFor(5 * kMs); // traffic in flight when the reset is asked for
    std::vector<unsigned> were;
    const int generation = rig_->Node().Generation();
    // NetAdapterCx stops the data path as the device leaves; the adapters go with it. A rebalance keeps the
    // device, so its adapters are deleted before the stop, as the OS's service does.
    if (Check c = DropSessions(kind == Kind::StopStart, &were))
        return c;
    NTSTATUS status = STATUS_SUCCESS;
    bool newDevice = true;
    if (kind == Kind::Fldr) {
        auto file = model::pnp::UserFile::OpenDevice(Device(), &status, model::wdf::Caller::Administrator);
        if (!file)
            return Broken("ready", "the device does not open for the reset IOCTL");
        status = file->Ioctl(MBB_IOCTL_FLDR, {0, 0, 0, 0}, 4).status;
    } else if (kind == Kind::Pldr) {
        DEVICE_RESET_INTERFACE_STANDARD reset{};
        status = WdfFdoQueryForInterface(Device(), &GUID_DEVICE_RESET_INTERFACE_STANDARD,
                                         reinterpret_cast<INTERFACE*>(&reset), sizeof reset, 1, nullptr);
        if (NT_SUCCESS(status)) {
            status = reset.DeviceReset(reset.Context, PlatformLevelDeviceReset, 0, nullptr);
            reset.InterfaceDereference(reset.Context);
        }
    } else if (kind == Kind::StopStart) {
        newDevice = false;
        status = rig_->Node().Stop();
        if (NT_SUCCESS(status)) {
            ArmBootRom();
            status = rig_->Node().Start();
        }
    } else { // surprise removal and re-add
        // Unplugged: the link goes first, then the device; plugged in again it powers up from its reset.
        newDevice = false;
        rig_->Modem().SetLinkLost(true);
        rig_->Node().SurpriseRemove();
        rig_->Modem().SetMainPower(false);
        rig_->Modem().SetLinkLost(false);
        rig_->Modem().SetMainPower(true);
        if (tarvex::test::library::Held() != "")
            return Broken("removal leaves nothing",
                          "the library still holds " + tarvex::test::library::Held());
        if (std::string d = Differs(loaded_, Measure()); !d.empty())
            return Broken("removal leaves nothing", d);
        ArmBootRom();
        status = rig_->Add();
        if (NT_SUCCESS(status))
            status = rig_->Node().Start();
    }
    ready_ = false;
    if (!NT_SUCCESS(status))
        return Broken("ready", std::string(NameOf(kind).name) + " failed: status " +
                                   std::to_string(static_cast<unsigned>(status)));
    if (newDevice) {
        ArmBootRom();
        if (!rig_->Node().WaitGeneration(generation + 1, model::Now() + 30 * kSecond))
            return Broken("ready", "the device was not added again within 30 s");
    }
    return BackUp(were);
}

// After a recovery: READY, the ledger as after the boot, the sessions that were up connected again.
Machine::Check Machine::BackUp(const std::vector<unsigned>& were) {
    if (Check c = BootToReady(plant_ != Plant::NoReady))
        return c;
    if (Check c = Recovered())
        return c;
    return Reconnect(were);
}

// The pool ledger and the framework objects are where they were after the boot (no session is up yet).
Machine::Check Machine::Recovered() {
    model::wdf::WaitChildListIdle(Device());
    if (Check c = At()) // as after the boot: the services open the port again
        return c;
    // The planted leak: one more allocation of a tag the driver holds after its boot.
    void* kept = nullptr;
    uint32_t tag = 0;
    for (const auto& u : booted_.pool)
        if (plant_ == Plant::Leak && tag == 0 && u.tag != 0 && !Pooled(u))
            tag = u.tag;
    if (tag != 0)
        kept = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, tag);
    const std::string d = Differs(booted_, Quiet());
    if (kept != nullptr)
        ExFreePoolWithTag(kept, tag);
    if (!d.empty())
        return Broken("back to the boot", d);
    return {};
}

Machine::Check Machine::LowMemory(uint32_t which) {
    const auto pool = model::PoolOutstanding();
    if (pool.empty())
        return {};
    const uint32_t tag = pool[which % pool.size()].tag;
    Say("allocations of " + model::PoolTagText(tag) + " fail for 200 ms");
    model::PoolFailTag(tag);
    model::SleepFor(200 * kMs);
    model::PoolClearFaults();
    return Probe();
}

// A hostile modem: the fault is armed a few packets ahead, traffic runs into it, then it is taken away; the
// driver drops what it must drop and the sessions carry traffic again.
Machine::Check Machine::Hostile(Kind kind) {
    auto& dp = rig_->Modem().DataPath();
    const size_t asserted = asserted_.load();
    const int64_t at = static_cast<int64_t>(dp.Statistics().dlPackets) + 4;
    mm::Dpmaif::Faults f;
    mm::CldmaFaults cf;
    mm::MbimOptions mo;
    switch (kind) {
    case Kind::DlSeqGap:
        f.seqGapAt = at;
        break;
    case Kind::DlBadBid:
        f.invalidBidAt = at;
        break;
    case Kind::DlFragBid:
        f.fragmentAbove = 512;
        f.invalidFragBidAt = at;
        break;
    case Kind::DlFragOver:
        f.fragmentAbove = 512;
        f.fragOverrunAt = at;
        break;
    case Kind::CtlRxOverrun:
        cf.rxLengthOverrun = true;
        break;
    case Kind::MbimOversize:
        mo.oversizeLength = 64 * 1024;
        break;
    default:
        break;
    }
    if (kind == Kind::CtlRxOverrun) {
        rig_->Modem().Cldma().Engine(1).SetFaults(cf);
        NTSTATUS status = STATUS_SUCCESS;
        (void)cx::ServiceCommand(Device(), mb::DeviceCapsQuery, &status, 2 * kSecond);
        rig_->Modem().Cldma().Engine(1).SetFaults({});
    } else if (kind == Kind::MbimOversize) {
        mbim_->SetOptions(mo);
        NTSTATUS status = STATUS_SUCCESS;
        (void)cx::ServiceCommand(Device(), mb::DeviceCapsQuery, &status, 2 * kSecond);
        mbim_->SetOptions({});
    } else {
        dp.SetFaults(f);
        model::SleepFor(100 * kMs);
        dp.SetFaults({});
    }
    // The control path answers again and the sessions carry traffic; a data path the driver stopped on an
    // assertion it traced stays stopped until a reset, which is then asked for and has to recover it.
    if (Check c = Query())
        return c;
    Check c = Probe();
    if (c && asserted_.load() != asserted) {
        Say("the driver stopped its data path on a forced assertion: reset by the IOCTL");
        return Reset(Kind::Fldr);
    }
    return c;
}

Machine::Check Machine::Do(const Step& s) {
    const bool anySession =
        traffic_.sessions[0].adapter != nullptr || traffic_.sessions[1].adapter != nullptr;
    switch (s.kind) {
    case Kind::Connect:
        return Connect(s.arg % kSessions);
    case Kind::Disconnect: {
        const unsigned id = s.arg % kSessions;
        Session& ss = traffic_.sessions[id];
        if (ss.adapter == nullptr)
            return {};
        if (Check c = CloseSession(id, false))
            return c;
        const NTSTATUS st = cx::DisconnectSession(Device(), id);
        na::DeleteAdapter(ss.adapter);
        ss.adapter = nullptr;
        if (!NT_SUCCESS(st))
            return Broken("one answer", "disconnect of session " + std::to_string(id) + " got no answer");
        return {};
    }
    case Kind::Query:
        if (!anySession && !NT_SUCCESS(cx::OpenDevice(Device())))
            return Broken("one answer", "OPEN got no answer");
        return Query();
    case Kind::Traffic:
        traffic_.SetRate(s.arg);
        model::SleepFor(static_cast<Ticks>(20 + s.arg * 7) * kMs);
        return Probe();
    case Kind::At:
        return At();
    case Kind::Gnss:
        return Gnss();
    case Kind::Idle:
        return Idle();
    case Kind::Sleep:
        return Sleep();
    case Kind::Crash:
        return Crash();
    case Kind::Fldr:
    case Kind::Pldr:
    case Kind::StopStart:
    case Kind::Surprise:
        return Reset(s.kind);
    case Kind::LowMemory:
        return LowMemory(s.arg);
    default:
        if (!anySession && !NT_SUCCESS(cx::OpenDevice(Device())))
            return Broken("one answer", "OPEN got no answer");
        return Hostile(s.kind);
    }
}

Machine::Check Machine::Violations() {
    if (violations_.Total() != 0)
        return Broken("no model violation", violations_.Text());
    return {};
}

// Everything the service received parses, and the modem parsed everything the driver sent it.
Machine::Check Machine::Mbim() {
    if (!rig_ || Device() == nullptr)
        return {};
    const auto invalid = cx::Invalid(Device());
    if (!invalid.empty())
        return Broken("one answer", "a message MbbCx cannot parse: " + invalid.front());
    if (mbim_) {
        const auto modemInvalid = mbim_->Invalid();
        if (!modemInvalid.empty())
            return Broken("one answer", "a message the modem cannot parse: " + modemInvalid.front());
    }
    return {};
}

Machine::Check Machine::Remove() {
    Check c = DropSessions(false, nullptr);
    traffic_.Stop();
    serial_.reset();
    mbim_.reset();
    firmware_.reset();
    rom_.reset();
    rig_->Finish();
    model::wdf::SetFunctionDriver(nullptr);
    uppers_.clear();
    rig_.reset();
    if (c)
        return c;
    if (tarvex::test::library::Held() != "")
        return Broken("removal leaves nothing", "the library still holds " + tarvex::test::library::Held());
    if (std::string left = model::pnp::Leftovers(); !left.empty())
        return Broken("removal leaves nothing", left);
    return {};
}

std::optional<Failure> Machine::Run() {
    model::wpp::SetTap([this](const model::wpp::TraceRecord& r) {
        if (r.text.find("forced assertion") != std::string::npos)
            asserted_++;
        if (const int state = tarvex::test::library::StateIn(r); state >= 0)
            modemState_.store(state);
        int n = 0;
        unsigned runs = 0;
        auto note = [&](Traced& t, const char* text, const char* format) {
            const char* p = std::strstr(r.text.c_str(), text);
            if (p != nullptr && std::sscanf(p, format, &n) == 1) {
                t.state.store(n);
                t.at.store(r.time);
            }
        };
        note(engine_, "dpmaif_md_state_notify: md state ", "dpmaif_md_state_notify: md state %d");
        note(device_, "IpcEvtModemState: event ", "IpcEvtModemState: event %d");
        if (const char* p = std::strstr(r.text.c_str(), "stopped: ");
            p != nullptr && std::sscanf(p, "stopped: %u queued runs completed unsent", &runs) == 1)
            unsentRuns_ += runs;
    });
    model::wpp::Clear();
    tarvex::test::driver::Clear();
    model::registry::Clear();
    std::optional<Failure> failure;
    auto fail = [&](size_t at, Check c) {
        failure = Failure{at, c->first, c->second};
        if (print_)
            std::printf("  broken: %s: %s\n", c->first.c_str(), c->second.c_str());
    };
    Check c = Load();
    if (!c)
        c = Violations();
    if (c)
        fail(0, c);
    for (size_t i = 0; !failure && i < program_.steps.size(); i++) {
        const Step& s = program_.steps[i];
        const Ticks began = model::Now();
        if (print_)
            std::printf("[%2zu] %-16s", i + 1, StepText(s).c_str());
        c = Do(s);
        if (!c)
            c = Violations();
        if (!c)
            c = Mbim();
        if (print_)
            std::printf(" %s (virtual %.3f s)\n", c ? "BROKEN" : "ok",
                        static_cast<double>(model::Now() - began) / kSecond);
        if (c)
            fail(i, c);
    }
    c = Remove();
    if (!c)
        c = Violations();
    if (c && !failure)
        fail(program_.steps.size(), c);
    else if (c && print_)
        std::printf("  at the removal too: %s: %s\n", c->first.c_str(), c->second.c_str());
    model::PoolClearFaults();
    model::wpp::SetTap(nullptr);
    return failure;
}

} // namespace

// ---- the generator ----

unsigned ProcessorsOf(uint64_t seed) {
    std::mt19937_64 rng(seed);
    return 1 + static_cast<unsigned>(rng() % 4);
}

Program Generate(uint64_t seed, const std::vector<Kind>& skip) {
    std::mt19937_64 rng(seed);
    Program p;
    p.seed = seed;
    p.processors = 1 + static_cast<unsigned>(rng() % 4);
    const size_t count = 4 + rng() % 9;
    // Weighted: the data path and the control path most, the lifecycle and the hostile modem less.
    struct Weight {
        Kind kind;
        unsigned weight;
    };
    constexpr Weight kWeights[] = {
        {Kind::Connect, 8},   {Kind::Disconnect, 3}, {Kind::Query, 4},        {Kind::Traffic, 8},
        {Kind::At, 2},        {Kind::Gnss, 2},       {Kind::Idle, 3},         {Kind::Sleep, 2},
        {Kind::Crash, 2},     {Kind::Fldr, 2},       {Kind::Pldr, 2},         {Kind::StopStart, 2},
        {Kind::Surprise, 2},  {Kind::LowMemory, 2},  {Kind::DlSeqGap, 1},     {Kind::DlBadBid, 1},
        {Kind::DlFragBid, 1}, {Kind::DlFragOver, 1}, {Kind::CtlRxOverrun, 1}, {Kind::MbimOversize, 1},
    };
    auto weightOf = [&](const Weight& w) {
        return std::find(skip.begin(), skip.end(), w.kind) != skip.end() ? 0u : w.weight;
    };
    unsigned total = 0;
    for (const Weight& w : kWeights)
        total += weightOf(w);
    // The first step connects session 0, so that the traffic has somewhere to flow from the start.
    p.steps.push_back({Kind::Connect, 0});
    while (p.steps.size() < count) {
        unsigned pick = static_cast<unsigned>(rng() % total);
        const Weight* w = kWeights;
        while (pick >= weightOf(*w))
            pick -= weightOf(*w++);
        Step s{w->kind, 0};
        if (s.kind == Kind::Connect || s.kind == Kind::Disconnect)
            s.arg = static_cast<uint32_t>(rng() % kSessions);
        else if (s.kind == Kind::Traffic)
            s.arg = 1 + static_cast<uint32_t>(rng() % 32);
        else if (s.kind == Kind::LowMemory)
            s.arg = static_cast<uint32_t>(rng() % 64);
        p.steps.push_back(s);
    }
    return p;
}

std::string StepText(const Step& s) {
    const KindName& n = NameOf(s.kind);
    return n.hasArg ? std::string(n.name) + ":" + std::to_string(s.arg) : std::string(n.name);
}

std::optional<Failure> Execute(const Program& program, bool print, Plant plant) {
    Machine m(program, print, plant);
    return m.Run();
}

Program Shrink(const Program& program, const Failure& failure, bool print) {
    Program best = program;
    bool progress = true;
    while (progress) {
        progress = false;
        for (size_t chunk = std::max<size_t>(best.steps.size() / 2, 1); chunk >= 1; chunk /= 2) {
            for (size_t at = 0; at + chunk <= best.steps.size();) {
                Program trial = best;
                trial.steps.erase(trial.steps.begin() + static_cast<long>(at),
                                  trial.steps.begin() + static_cast<long>(at + chunk));
                const auto f = Execute(trial, false);
                if (f && f->invariant == failure.invariant) {
                    best = trial;
                    progress = true;
                    if (print) {
                        std::printf("shrink: %zu steps:", best.steps.size());
                        for (const Step& s : best.steps)
                            std::printf(" %s", StepText(s).c_str());
                        std::printf("\n");
                    }
                } else {
                    at++;
                }
            }
            if (chunk == 1)
                break;
        }
    }
    return best;
}

bool ParseSteps(const std::string& text, std::vector<Step>* out) {
    size_t from = 0;
    while (from <= text.size()) {
        const size_t comma = std::min(text.find(',', from), text.size());
        const std::string item = text.substr(from, comma - from);
        const size_t colon = item.find(':');
        const std::string name = item.substr(0, colon);
        const KindName* k = nullptr;
        for (const KindName& n : kKinds)
            if (name == n.name)
                k = &n;
        if (k == nullptr)
            return false;
        Step s{k->kind, 0};
        if (colon != std::string::npos)
            s.arg = static_cast<uint32_t>(std::strtoul(item.c_str() + colon + 1, nullptr, 10));
        out->push_back(s);
        from = comma + 1;
    }
    return !out->empty();
}

namespace {

std::string StepList(const Program& p) {
    std::string out;
    for (const Step& s : p.steps)
        out += (out.empty() ? "" : ",") + StepText(s);
    return out;
}

} // namespace

constexpr const char* kUsage =
    "usage: tarvex-sim --swarm SEED [--shrink] [--steps STEP,STEP,...] [--skip STEP,...]\n"
    "  --shrink   on a failure, drop steps while the same invariant stays broken\n"
    "  --steps    run these steps instead of the seed's program (the replay of a shrunk one)\n"
    "  --skip     leave these kinds of step out of the seed's program\n"
    "steps: connect:S disconnect:S query traffic:N at gnss idle sleep crash fldr pldr stop-start surprise\n"
    "       low-memory:N dl-seq-gap dl-bad-bid dl-frag-bid dl-frag-over ctl-rx-overrun mbim-oversize\n";

int Main(int argc, char** argv) {
    uint64_t seed = 0;
    bool haveSeed = false, shrink = false;
    std::vector<Step> steps, skip;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--swarm" && i + 1 < argc) {
            char* end = nullptr;
            seed = std::strtoull(argv[++i], &end, 10);
            haveSeed = end != nullptr && *end == '\0';
        } else if (a == "--shrink") {
            shrink = true;
        } else if (a == "--steps" && i + 1 < argc) {
            if (!ParseSteps(argv[++i], &steps)) {
                std::fprintf(stderr, "tarvex-sim: --steps: '%s' is not a list of steps\n", argv[i]);
                return 2;
            }
        } else if (a == "--skip" && i + 1 < argc) {
            if (!ParseSteps(argv[++i], &skip)) {
                std::fprintf(stderr, "tarvex-sim: --skip: '%s' is not a list of steps\n", argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    if (!haveSeed) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    std::vector<Kind> skipped;
    for (const Step& s : skip)
        skipped.push_back(s.kind);
    Program p = Generate(seed, skipped);
    if (!steps.empty())
        p.steps = steps;
    // The processors come from the seed unless the environment already chose.
    if (std::getenv("MODEL_PROCESSORS") == nullptr)
        setenv("MODEL_PROCESSORS", std::to_string(p.processors).c_str(), 1);
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 12);
    model::ThreadScope self("swarm");
    std::printf("swarm seed %llu: %zu steps on %d processors: %s\n", static_cast<unsigned long long>(seed),
                p.steps.size(), model::ProcessorCount(), StepList(p).c_str());
    const auto f = Execute(p, true);
    if (!f) {
        std::printf("swarm seed %llu passed\n", static_cast<unsigned long long>(seed));
        return 0;
    }
    std::printf("swarm seed %llu FAILED after step %zu: invariant \"%s\": %s\n",
                static_cast<unsigned long long>(seed), f->step + 1, f->invariant.c_str(), f->detail.c_str());
    std::printf("  steps: %s\n", StepList(p).c_str());
    Program minimal = p;
    if (shrink) {
        minimal = Shrink(p, *f, true);
        std::printf("  minimal steps (%zu): %s\n", minimal.steps.size(), StepList(minimal).c_str());
    }
    // Under a controlled schedule the same schedule replays it.
    const std::string schedule = model::Controlled() ? model::ScheduleReplay() + " " : "";
    std::printf("  replay: %starvex-sim --swarm %llu --steps %s\n", schedule.c_str(),
                static_cast<unsigned long long>(seed), StepList(minimal).c_str());
    return 1;
}

} // namespace sim::swarm
