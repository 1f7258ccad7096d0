// The scenario runner: the driver on a modelled machine (a modem on a PCI function under a root port, loaded
// and started by the PnP model), driven through a scenario's steps on the virtual clock. Each step prints the
// log of what happened in it, in time order, then one progress line; the run ends with a summary and exits
// non-zero when a step failed or something was left behind.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "capture.h"
#include "swarm.h"
#include "kernel/kernel_model.h"
#include "kernel/vclock.h"
#include "mbb_reset.h"
#include "mbbcx/mbbcx_model.h"
#include "modem/boot_rom.h"
#include "modem/dpmaif.h"
#include "modem/handshake.h"
#include "modem/mbim_fw.h"
#include "net_session.h"
#include "netadapter/netadapter_model.h"
#include "tarvex_trace.h"
#include "pnp/rig.h"
#include "registry/registry_model.h"
#include "pnp/user_io.h"
#include "wwan_bus.h"
#include "pnp/upper_driver.h"
#include "modem/serial_fw.h"
#include "wdf/wdf_model.h"
#include "wpp/recorder.h"

// After the driver's trace provider, which it reads.
#include "outside.h"

namespace {

using model::Ticks;
using model::pnp::PowerAction;
using model::pnp::Rig;
using Packet = std::vector<uint8_t>; // an IP packet or an MBIM message
namespace mm = model::modem;
namespace mb = model::mbim;
namespace cx = model::mbbcx;

// Durations below are products of these two, so a time written in the runner means the same
// whether the clock is virtual or, with --real-time, the wall clock.
constexpr Ticks kMs = model::kTicksPerMs;
constexpr Ticks kSecond = model::kTicksPerSecond;

// ---- options ----

enum class Fault { HandshakeTimeout, FldrRefused, FldrAtDispatch, ConnectRefused, NetDrop };

// One row of the table that the option parser, the run's header, the usage text and the summary
// all read. The names in `steps` must be spelled as in kSteps, because Parse compares them with
// the scenario's steps by strcmp; a misspelt one would make the fault look as if no step could
// meet it.
struct FaultName {
    const char* name;
    Fault fault;
    const char* what;
    std::vector<const char*> steps; // the steps that meet it
    const char* end;                // what a step that meets it ends with
};

// The table is built on the first call and lives until the process ends, so the references that
// FaultOf hands out stay valid for the whole run.
const std::vector<FaultName>& Faults() {
    static const std::vector<FaultName> kFaults = {
        {"hs-timeout",
         Fault::HandshakeTimeout,
         "the MD core never answers the handshake (the 60 s time-out)",
         {"boot", "sleep", "fldr"},
         "expected end once the handshake timed out; the steps that need a READY modem are skipped"},
        {"fldr-refused",
         Fault::FldrRefused,
         "the bus driver refuses the function-level reset",
         {"fldr"},
         "expected end once the driver reported the refusal; the modem stays as it was"},
        {"fldr-at-dispatch",
         Fault::FldrAtDispatch,
         "the reset's completion comes at DISPATCH_LEVEL",
         {"fldr"},
         "passed once the device was added again and the modem is READY"},
        {"connect-refused",
         Fault::ConnectRefused,
         "the modem refuses to activate session 0 (MBIM status FAILURE)",
         {"mbim"},
         "expected end once the service saw the refusal; traffic is skipped"},
        {"net-drop",
         Fault::NetDrop,
         "the modem's packet network drops every packet the host sends",
         {"traffic"},
         "expected end once every packet sent went unanswered (so too the pings after an idle wake)"},
    };
    return kFaults;
}

// Each enumerator of Fault has a row, so the loop finds it. A new enumerator needs a row too:
// without one the fallback would print it under the name and text of the first row.
const FaultName& FaultOf(Fault f) {
    for (const FaultName& k : Faults())
        if (k.fault == f)
            return k;
    return Faults().front();
}

// Filled by Parse and only read after that. Machine keeps a reference to it, so it has to outlive
// the run; main holds it on its stack around Run.
struct Settings {
    std::string scenario = "default";
    bool realTime = false;
    bool line = false;
    unsigned messages = 32;
    // Tells `--messages 32` from the default of 32, so that Parse can refuse `--line` together
    // with any given count, even one equal to the default.
    bool messagesGiven = false;
    unsigned processors = 0; // 0: the model's default
    unsigned packets = 2000; // UDP datagrams of the traffic step
    std::string traceFile;
    std::string pcapFile;
    std::string schedule; // TARVEX_SCHEDULE's value: the controlled scheduler's strategy and seed
    std::vector<Fault> faults;
    std::vector<std::pair<std::string, uint32_t>> switches; // --set, in order

    bool Has(Fault f) const { return std::find(faults.begin(), faults.end(), f) != faults.end(); }
};

// ---- the machine and its log ----

struct Entry {
    // The sort key of the step's log: the time the thing happened, which may be earlier than the
    // time it was noted.
    Ticks at;
    std::string text;
};

// Everything one run owns. `serial` and `mbim` are built on `*firmware`, and the firmware objects
// on the rig's modem, so what is built on must go last: members are destroyed in reverse order of
// declaration, and StepRemove and ArmBootRom keep the same order by hand.
struct Machine {
    explicit Machine(const Settings& s) : settings(s) {}
    const Settings& settings;
    // Null before the load step and after the remove step. Run takes a null rig to mean that there
    // is no device, and skips each step but load.
    std::unique_ptr<Rig> rig;
    std::unique_ptr<mm::BootRom> rom;
    // Null while the modem is in its boot ROM. BootToReady makes a new one after each boot and
    // ArmBootRom drops it again, so no state of the firmware survives a reset or a loss of power.
    std::unique_ptr<mm::HandshakeFirmware> firmware;
    std::unique_ptr<mm::SerialFirmware> serial;        // the AT and GNSS functions, on the firmware
    // Made by StepMbim on its first run after a boot and kept if the step runs again without one;
    // ArmBootRom drops it with the firmware.
    std::unique_ptr<mm::MbimFirmware> mbim;            // the MBIM function, on the firmware
    // A handle that is not owned: DropSession either deletes the adapter or only forgets it, when
    // the device's removal takes it.
    NETADAPTER adapter = nullptr;                      // session 0's, while its session is up
    // Null is how the traffic and idle steps see that there is no session to use. StopData closes
    // the data path but keeps the object, so that StepIdle can open it again after the wake.
    std::unique_ptr<model::netadapter::Datapath> data; // the OS's stack bound to it
    // Guards `uppers`, which the function driver callback set in StepLoad changes as children
    // arrive and leave while StepAt searches it.
    std::mutex uppersMu;
    std::vector<std::shared_ptr<model::pnp::UpperDriver>> uppers; // one per child but GNSS
    std::unique_ptr<sim::Capture> capture;
    std::vector<Entry> notes; // this step's
    int generation = 0;       // devices the step started from
    std::string noSession;    // why there is no data session; empty while there is one or none was tried
    size_t step = 0;          // the step running, from 1
    struct Met {
        Fault fault;
        size_t step;
        std::string what; // what it caused
    };
    // The summary looks up each injected fault here and reports its first entry; a fault without
    // an entry fails the run even when no step failed.
    std::vector<Met> met; // the injected faults the steps met, in order

    // The current step met fault `f`, which caused `what`.
    void Meets(Fault f, std::string what) { met.push_back({f, step, std::move(what)}); }

    void Note(std::string text) { NoteAt(model::Now(), std::move(text)); }
    // For something seen in a trace record, whose time lies in the past. The notes need not be
    // added in time order, since Run sorts them before printing.
    void NoteAt(Ticks at, std::string text) { notes.push_back({at, std::move(text)}); }
};

// What a step ends with: passed, failed, or the outcome the injected fault makes the expected end.
enum class Outcome { Passed, Failed, ExpectedEnd, Skipped };

// What a step hands back to Run: the outcome decides the counts and whether later steps are held
// back, the detail is only printed.
struct Result {
    Outcome outcome;
    std::string detail;
};

double Seconds(Ticks t) {
    return static_cast<double>(t) / static_cast<double>(kSecond);
}

// The text returned for a status without a name sits in one static buffer that the next such call
// overwrites, so a caller has to print or copy it before asking for another. The callers here do
// so within the same expression.
const char* StatusName(NTSTATUS status) {
    struct Name {
        NTSTATUS status;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_PENDING, "STATUS_PENDING"},
        {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
        {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
        {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
        {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
        {STATUS_DEVICE_NOT_READY, "STATUS_DEVICE_NOT_READY"},
        {STATUS_IO_TIMEOUT, "STATUS_IO_TIMEOUT"},
        {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
        {MBB_STATUS_RESET_BUSY, "reset busy (0xC0000476)"},
    };
    for (const Name& n : kNames)
        if (n.status == status)
            return n.name;
    static char other[32];
    std::snprintf(other, sizeof other, "status 0x%08X", static_cast<unsigned>(status));
    return other;
}

// An MBIM status with its name: "2 (FAILURE)".
std::string MbimStatusText(uint32_t status) {
    // The position in the table is the status value, so entries can't be reordered or dropped. The
    // nullptr holds the place of 24, which keeps NO_PHONEBOOK at 25.
    static constexpr const char* kNames[] = {
        "SUCCESS",
        "BUSY",
        "FAILURE",
        "SIM_NOT_INSERTED",
        "BAD_SIM",
        "PIN_REQUIRED",
        "PIN_DISABLED",
        "NOT_REGISTERED",
        "PROVIDERS_NOT_FOUND",
        "NO_DEVICE_SUPPORT",
        "PROVIDER_NOT_VISIBLE",
        "DATA_CLASS_NOT_AVAILABLE",
        "PACKET_SERVICE_DETACHED",
        "MAX_ACTIVATED_CONTEXTS",
        "NOT_INITIALIZED",
        "VOICE_CALL_IN_PROGRESS",
        "CONTEXT_NOT_ACTIVATED",
        "SERVICE_NOT_ACTIVATED",
        "INVALID_ACCESS_STRING",
        "INVALID_USER_NAME_PWD",
        "RADIO_POWER_OFF",
        "INVALID_PARAMETERS",
        "READ_FAILURE",
        "WRITE_FAILURE",
        nullptr,
        "NO_PHONEBOOK",
        "PARAMETER_TOO_LONG",
        "STK_BUSY",
        "OPERATION_NOT_ALLOWED",
        "MEMORY_FAILURE",
        "INVALID_MEMORY_INDEX",
        "MEMORY_FULL",
        "FILTER_NOT_SUPPORTED",
        "DSS_INSTANCE_LIMIT",
        "INVALID_DEVICE_SERVICE_OPERATION",
        "AUTH_INCORRECT_AUTN",
        "AUTH_SYNC_FAILURE",
        "AUTH_AMF_NOT_SET",
        "CONTEXT_NOT_SUPPORTED",
    };
    // The bound is tested before the index. A value past the end and the hole in the table both
    // end as unknown: 24 gives "24 (unknown)", 2 gives "2 (FAILURE)".
    const char* name = status < std::size(kNames) ? kNames[status] : nullptr;
    return std::to_string(status) + " (" + (name != nullptr ? name : "unknown") + ")";
}

// An MBIM activation state with its name.
std::string ActivationText(uint32_t state) {
    static constexpr const char* kNames[] = {"Unknown", "Activated", "Activating", "Deactivated",
                                             "Deactivating"};
    return std::to_string(state) + " (" + (state < std::size(kNames) ? kNames[state] : "unknown") + ")";
}

// The state machine's modem states, as it traces them.
const char* ModemStateName(int state) {
    switch (state) {
    case CCCI_MD_STATE_NONE:
        return "NONE";
    case CCCI_MD_STATE_WAIT_HS1:
        return "WAIT_HS1";
    case CCCI_MD_STATE_WAIT_HS2:
        return "WAIT_HS2";
    case CCCI_MD_STATE_READY:
        return "READY";
    case CCCI_MD_STATE_EXCEPTION:
        return "EXCEPTION";
    case CCCI_MD_STATE_WAIT_STOP:
        return "WAIT_STOP";
    case CCCI_MD_STATE_STOPPED:
        return "STOPPED";
    default:
        // The lower-case text marks a value that is none of the states above, and so differs from
        // the NONE of CCCI_MD_STATE_NONE.
        return "none";
    }
}

// Waits in virtual time until `done` holds; false when `within` passed first.
bool Await(const std::function<bool()>& done, Ticks within) {
    // The condition is polled every 10 ms, so a change can be seen up to 10 ms after it happened.
    // `done` runs on the caller's thread and at least once, even with a time of 0.
    const Ticks until = model::Now() + within;
    while (!done()) {
        // The deadline is looked at only after the condition was found false, so a condition that
        // became true during the last sleep still counts as met.
        if (model::Now() >= until)
            return false;
        model::SleepFor(10 * kMs);
    }
    return true;
}

// ---- the modem's firmware as the runner plays it ----

mm::HandshakeOptions HandshakeFor(const Settings& s) {
    mm::HandshakeOptions hs;
    hs.md.featureBytes[0] = 0x02;
    hs.md.ports = {0x200A | 0x8000, 0x20D0 | 0x8000}; // the AT and MBIM ports
    // This one flag is the whole of the hs-timeout fault. BootToReady builds its firmware from
    // these options at each boot, so the fault holds for the cold boot, the resume and the boot
    // after a reset alike.
    hs.md.answer = !s.Has(Fault::HandshakeTimeout);
    hs.sap.featureBytes[1] = 0x02;
    hs.sap.ports = {0x1004 | 0x8000}; // the GNSS port
    return hs;
}

// The boot ROM waits for the host's start sequence and hands over to the firmware. After every reset or loss
// of power the modem comes back in its boot ROM and the script plays again.
void ArmBootRom(Machine& m) {
    // The serial and MBIM functions hold on to the firmware object they were built with, so they
    // go first. BootToReady makes the firmware and the serial functions again, StepMbim the MBIM
    // one.
    m.serial.reset();
    m.mbim.reset();
    m.firmware.reset();
    m.rig->Modem().SetBootStatus(mm::BootRomStatus(1, 4));
    // The script is only armed here and plays while the runner goes on; BootToReady picks up its
    // end with WaitDone. At load and at resume it is armed before the device is started or powered
    // up, so that it is there when the driver sends its start sequence; 10 ms after that the
    // status changes to the firmware's.
    m.rom->Run({mm::BootStep::AwaitStart(), mm::BootStep::Status(10 * kMs, mm::FirmwareStatus())});
}

// Returns once everything the system does at this instant is done (the driver's handling of a state it was
// told of, the ports it adds), before time moves on: what a user does next comes after it.
void Settle() {
    // The wait is entered with the model's lock held and handed over in `lk`, which releases it
    // when this returns.
    auto lk = model::Lock();
    model::WaitUntilOthersBlocked(lk);
}

// How following the state machine ended.
struct Followed {
    int state;              // the modem state it was last in
    bool handshakeTimedOut; // a handshake time-out was traced
    bool inTime;            // it reached a state `done` accepts, or the time-out, before the deadline
};

// Follows the state machine as it traces, noting each modem state it moves to, until it is in a state `done`
// accepts or a handshake time-out takes it to its exception stage (the modem state stays as it was).
Followed Follow(Machine& m, Ticks within, bool (*done)(int state)) {
    using model::wpp::TraceRecord;
    // Taken before the current state is read. A change that falls between the two is then found
    // among the records instead of being lost, and if it was already in the state read, the
    // comparison below keeps it from being noted twice.
    uint64_t seen = model::wpp::TotalRecorded();
    Followed f{tarvex::test::library::ModemState(), false, true};
    m.Note(std::string("state machine: modem ") + ModemStateName(f.state));
    const Ticks until = model::Now() + within;
    while (!done(f.state)) {
        // Waits for the next record after `seen` that either carries a modem state or reports the
        // handshake time-out. The time-out needs its own test because it leaves the modem state as
        // it was, so waiting for states alone would run on to the deadline.
        const auto r = model::wpp::WaitFor(
            [](const TraceRecord& rec) {
                return tarvex::test::library::StateIn(rec) >= 0 ||
                       rec.text.find("handshake time-out: MD done") != std::string::npos;
            },
            until, seen);
        // No such record came before the deadline; `f.state` keeps the last state seen, which the
        // caller puts in its message.
        if (!r) {
            f.inTime = false;
            break;
        }
        // Moves past this record, or the next wait would return the same one again.
        seen = r->seq;
        const int state = tarvex::test::library::StateIn(*r);
        // The record matched but carries no state, so it is the time-out message.
        if (state < 0) {
            f.handshakeTimedOut = true;
            break;
        }
        // Noted at the record's own time, not at the time this thread got to it, so that it sorts
        // into its right place in the step's log.
        if (state != f.state)
            m.NoteAt(r->time, std::string("state machine: modem ") + ModemStateName(state));
        f.state = state;
    }
    return f;
}

// Once the boot ROM handed over, the firmware requests the handshake of both cores; the state machine is
// followed to READY (or, with the handshake fault, to the exception stage its time-out leads to).
Result BootToReady(Machine& m, Ticks within) {
    // Ends when the script that ArmBootRom armed has played to its end. A driver that does not
    // start the modem is reported here, apart from a handshake that fails later.
    if (!m.rom->WaitDone(model::Now() + 10 * kSecond))
        return {Outcome::Failed, "the boot ROM got no start sequence within 10 s"};
    m.Note("boot ROM handed over to the firmware");
    // The firmware has to exist before the serial functions, which take a reference to it.
    // Creating it is what starts the handshake that Follow then watches.
    m.firmware = std::make_unique<mm::HandshakeFirmware>(m.rig->Modem(), HandshakeFor(m.settings));
    mm::SerialOptions serial;
    serial.gnssPeriod = 200 * kMs;
    m.serial = std::make_unique<mm::SerialFirmware>(m.rig->Modem(), *m.firmware, serial);
    const Ticks began = model::Now();
    // EXCEPTION is accepted as an end as well, so that a modem that crashes while booting ends the
    // step at once instead of using up the whole time.
    const Followed f = Follow(m, within, [](int state) {
        return state == CCCI_MD_STATE_READY || state == CCCI_MD_STATE_EXCEPTION;
    });
    if (f.state == CCCI_MD_STATE_READY) {
        // The state is traced while the driver may still be acting on it. Letting that work finish
        // first means the next step meets a driver that has handled READY.
        Settle();
        return {Outcome::Passed, "modem READY"};
    }
    // The same event is a failure or the expected end depending on the fault alone: without
    // hs-timeout a time-out or an exception fails the step, with it the step ends as expected and
    // the fault is recorded as met.
    if (f.handshakeTimedOut || f.state == CCCI_MD_STATE_EXCEPTION) {
        if (!m.settings.Has(Fault::HandshakeTimeout))
            return {Outcome::Failed, "modem in its exception stage"};
        char what[96];
        std::snprintf(what, sizeof what, "the handshake timed out after %.3f s with the modem in %s",
                      Seconds(model::Now() - began), ModemStateName(f.state));
        m.Meets(Fault::HandshakeTimeout, what);
        return {Outcome::ExpectedEnd, "handshake timed out: the expected end with --fault hs-timeout"};
    }
    return {Outcome::Failed, std::string("no READY within the time; modem state ") + ModemStateName(f.state)};
}

// ---- IP traffic as the OS's stack sends it ----

constexpr uint8_t kHostAddress[4] = {10, 0, 0, 2}; // the session's address
constexpr uint8_t kPeerAddress[4] = {10, 0, 0, 1}; // a host in the modem's packet network
// Small enough for the 16-bit sequence field of an echo request, so no two requests of one flow
// share a number.
constexpr size_t kEchoes = 1000;
constexpr Ticks kStall = 2 * kSecond; // no answer for this long: the rest are lost

// The Internet checksum: the ones' complement of the ones' complement sum of the big-endian 16-bit
// words, an odd last byte counting as the high half of a word. Over data that already contains its
// right checksum it gives 0, which is how CheckEchoReply uses it; to fill a checksum field, the
// field must be 0 while this runs.
uint16_t InternetChecksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0)
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    // Folding once may carry again, hence the loop: 0x2FFFF becomes 0xFFFF + 2 = 0x10001, and that
    // becomes 2.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Network byte order, high byte first. `at + 1` has to lie inside the packet, as nothing is
// checked here.
void Put16(Packet& p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

// An IPv4 packet of `size` bytes from the session to the peer, its header checksum set; the payload counts
// from `seed` after `headers` bytes.
Packet Ipv4(uint8_t protocol, size_t size, size_t headers, uint32_t seed) {
    // `size` must cover the 20-byte header. `headers` counts the IP header and the transport
    // header together; the bytes from 20 up to it stay 0 for the caller to fill in.
    Packet p(size, 0);
    // Version 4 and a header of five 32-bit words, so 20 bytes without options; the fixed offsets
    // in the packet builders and checks rest on that.
    p[0] = 0x45;
    Put16(p, 2, static_cast<uint16_t>(size));
    Put16(p, 4, static_cast<uint16_t>(seed));
    p[8] = 128;
    p[9] = protocol;
    std::copy(std::begin(kHostAddress), std::end(kHostAddress), p.begin() + 12);
    std::copy(std::begin(kPeerAddress), std::end(kPeerAddress), p.begin() + 16);
    // Computed after the header's other fields are set and while its own field is still 0. A
    // header byte changed after this line would make the checksum wrong.
    Put16(p, 10, InternetChecksum(p.data(), 20));
    // Each payload byte is the low byte of `seed` plus its offset: with seed 3 and 28 bytes of
    // headers the first one is 31. Neighbouring packets therefore differ in every payload byte, so
    // one taken for the other is noticed.
    for (size_t i = headers; i < size; i++)
        p[i] = static_cast<uint8_t>(seed + i);
    return p;
}

// An ICMP echo request with sequence number `seq` and 56 bytes of payload.
Packet EchoRequest(uint32_t seq) {
    // 84 bytes are 20 of IP header, 8 of ICMP header and the 56 of payload. The result depends on
    // `seq` alone, so Pings can build the request again when its reply comes instead of keeping
    // what was sent.
    Packet p = Ipv4(1, 84, 28, seq);
    p[20] = 8;
    Put16(p, 24, 0x5458);
    Put16(p, 26, static_cast<uint16_t>(seq));
    // Covers the ICMP header and the payload, so it comes after the type, identifier and sequence
    // are set.
    Put16(p, 22, InternetChecksum(p.data() + 20, p.size() - 20));
    return p;
}

// What is wrong with `reply` as the peer's echo reply to `request`; empty when nothing.
std::string CheckEchoReply(const Packet& reply, const Packet& request) {
    // Has to come first: once the sizes are equal, the fixed offsets read below lie inside the
    // reply, since a request has 84 bytes.
    if (reply.size() != request.size())
        return "a reply of " + std::to_string(reply.size()) + " bytes to a request of " +
               std::to_string(request.size());
    // Protocol 1 is ICMP and type 0 is an echo reply, where the request has type 8.
    if (reply[9] != 1 || reply[20] != 0)
        return "not an echo reply";
    // The source address is at 12 and the destination at 16, so each one in the reply is compared
    // with the other one in the request.
    if (!std::equal(&reply[12], &reply[16], &request[16]) ||
        !std::equal(&reply[16], &reply[20], &request[12]))
        return "the addresses are not swapped";
    // Summed with their checksum fields included, so 0 means that they are right. The IP header
    // and the ICMP part have separate checksums.
    if (InternetChecksum(reply.data(), 20) != 0 ||
        InternetChecksum(reply.data() + 20, reply.size() - 20) != 0)
        return "a bad checksum";
    // Starts after the ICMP type, code and checksum, since the type and with it the checksum
    // differ between a request and its reply. Everything from offset 24 on has to come back
    // unchanged.
    if (!std::equal(reply.begin() + 24, reply.end(), request.begin() + 24))
        return "identifier, sequence or payload differ";
    return {};
}

// UDP datagram `n` of the stream to the peer's echo port: 64 to 1463 bytes.
Packet Datagram(uint32_t n) {
    // The sizes run 64, 161, 258 and so on and wrap: n = 14 gives 64 + 1358 = 1422, n = 15 gives
    // 64 + 55 = 119. As 97 and 1400 share no factor, any 1400 datagrams in a row have all 1400
    // sizes, as long as n * 97 fits in 32 bits.
    const size_t size = 64 + (n * 97u) % 1400;
    Packet p = Ipv4(17, size, 28, n);
    Put16(p, 20, 40000);
    Put16(p, 22, 7);
    // The UDP length counts its own 8-byte header and the payload, but not the IP header.
    Put16(p, 24, static_cast<uint16_t>(size - 20));
    return p; // no UDP checksum (allowed over IPv4)
}

// `answered` is also the number of the answer expected next, because answers are matched to
// packets by order alone. When `fault` is set, the counts stop at the last good answer.
struct Flow {
    size_t sent = 0, answered = 0;
    uint64_t bytesSent = 0, bytesAnswered = 0;
    std::string fault; // the first thing wrong; empty when nothing
};

// Sends `count` packets through the session's transmit ring while taking the answers from its receive ring,
// one answer per packet in order, each judged by `check` (n, answer) -> what is wrong; then every transmit
// packet back and no answer more.
Flow Pump(model::netadapter::Datapath& dp, size_t count, const std::function<Packet(uint32_t)>& make,
          const std::function<std::string(uint32_t, const Packet&)>& check) {
    Flow f;
    // The counter runs on over all flows of this data path, so only its growth since here says how
    // many of this flow's packets came back.
    const size_t returnedBefore = dp.TxReturned();
    Ticks lastAnswer = model::Now();
    unsigned quiet = 0; // turns without an answer: the OS polls less often
    // Ends when all are answered, when an answer was wrong, or when none came for kStall. The
    // stall time runs from the last answer, not from the last packet sent, so sending alone does
    // not keep a silent network's flow alive.
    while (f.answered < count && f.fault.empty() && model::Now() - lastAnswer <= kStall) {
        std::vector<Packet> batch;
        // At most 64 packets a turn, and no more than 200 given to the adapter in all, so the
        // sender waits for transmit packets to come back instead of building batches that can't go
        // out.
        while (f.sent + batch.size() < count && batch.size() < 64 && dp.TxGiven() + batch.size() < 200)
            batch.push_back(make(static_cast<uint32_t>(f.sent + batch.size())));
        // Fewer packets than offered may fit. The rest are dropped here and made again next turn,
        // numbered from the new `f.sent`; `make` must therefore return the same packet each time
        // for the same number.
        const auto [fitted, received] = tarvex::test::Turn(dp, batch);
        for (size_t i = 0; i < fitted; i++)
            f.bytesSent += batch[i].size();
        f.sent += fitted;
        for (const auto& p : received) {
            // The order of the tests matters: a packet marked ignore carries nothing to judge, and
            // `check` is asked only about a number that was really sent. Packets sent in this same
            // turn are already counted, so their answers are accepted.
            std::string wrong = p.ignore               ? "a packet marked ignore"
                                : f.answered >= f.sent ? "an answer to nothing sent"
                                                       : check(static_cast<uint32_t>(f.answered), p.bytes);
            if (!wrong.empty()) {
                f.fault = "answer " + std::to_string(f.answered) + ": " + wrong;
                break;
            }
            f.answered++;
            f.bytesAnswered += p.bytes.size();
        }
        if (!received.empty()) {
            lastAnswer = model::Now();
            quiet = 0;
        } else {
            // The pause doubles with each quiet turn: 0.1, 0.2, 0.4 and so on to 6.4 ms, then 10
            // ms, the cap that the next value of 12.8 would pass. The first answer sets it back to
            // 0.1 ms.
            model::SleepFor(std::min<Ticks>((kMs / 10) << std::min(quiet++, 7u), 10 * kMs));
        }
    }
    if (!f.fault.empty())
        return f;
    // With no fault so far, too few answers can only mean that the stall time ran out.
    if (f.answered < count) {
        f.fault = std::to_string(count - f.answered) + " answers missing (none for " +
                  std::to_string(kStall / kSecond) + " s)";
        return f;
    }
    // Packets may come back to the sender later than their answers arrive, so they get up to a
    // second. AdvanceTx is what collects them, which is why it is called at each poll.
    if (!Await(
            [&] {
                dp.AdvanceTx();
                return dp.TxReturned() - returnedBefore == count;
            },
            kSecond))
        f.fault = "transmit packets not returned";
    // Leaves time for a duplicated or late answer to arrive before the receive ring is looked at
    // once more. It also means that nothing of this flow is left to be taken for an answer of the
    // next one.
    model::SleepFor(50 * kMs);
    dp.AdvanceRx();
    if (f.fault.empty() && !dp.TakeReceived().empty())
        f.fault = "an answer more than was sent";
    if (f.fault.empty() && dp.RxBuffersLent() != 0)
        f.fault = "receive buffers still lent";
    return f;
}

// The modem's network behind session 0's channel answers as `mode` says, unless it drops everything.
void SetNetwork(Machine& m, mm::Dpmaif::Mode mode) {
    // The mode stays until the next call, so each flow sets its own before it sends. With net-drop
    // every mode asked for becomes Drop, which is why the fault also reaches the pings after an
    // idle wake.
    m.rig->Modem().DataPath().SetMode(0, m.settings.Has(Fault::NetDrop) ? mm::Dpmaif::Mode::Drop : mode);
}

Flow Pings(Machine& m, size_t count) {
    SetNetwork(m, mm::Dpmaif::Mode::IcmpReply);
    return Pump(*m.data, count, EchoRequest,
                [](uint32_t n, const Packet& reply) { return CheckEchoReply(reply, EchoRequest(n)); });
}

std::string FlowText(const Flow& f) {
    return std::to_string(f.sent) + " sent (" + std::to_string(f.bytesSent) + " bytes), " +
           std::to_string(f.answered) + " answered (" + std::to_string(f.bytesAnswered) + " bytes)";
}

// With the network dropping everything, a flow of which every packet went out and none came back is the
// expected end; one that got an answer fails. Nothing without the fault.
std::optional<Result> Dropped(Machine& m, const Flow& f, const char* what) {
    // Callers ask this before they look at the flow's own fault: a flow whose packets were all
    // dropped also carries an "answers missing" fault, which would otherwise fail the step.
    if (!m.settings.Has(Fault::NetDrop))
        return std::nullopt;
    // A flow that sent nothing proves nothing about the network dropping packets, so it fails here
    // as well.
    if (f.answered != 0 || f.sent == 0)
        return Result{Outcome::Failed, std::string("with --fault net-drop ") + what + " got " +
                                           std::to_string(f.answered) + " answers"};
    m.Meets(Fault::NetDrop, std::string(what) + ": " + std::to_string(f.sent) + " sent, none answered");
    return Result{Outcome::ExpectedEnd, std::to_string(f.sent) +
                                            " sent, none answered: the expected end with "
                                            "--fault net-drop"};
}

// ---- steps ----

Result StepLoad(Machine& m) {
    mm::Options options;
    if (m.settings.line) {
        options.interrupts = mm::InterruptKind::Line;
        options.interruptCount = 1;
    } else {
        options.interruptCount = m.settings.messages;
    }
    options.bootStatus = mm::BootRomStatus(1, 4);
    m.rig = std::make_unique<Rig>(options);
    // The AT and GNSS children are on unless the command line says otherwise.
    for (const char16_t* name : {u"WWANFeatureAT", u"WWANFeatureGNSS"})
        model::registry::SetDword(m.rig->Node().DriverKey(), name, 1);
    // The PnP manager loads the serial port's upper driver on every child but GNSS, whose reads the bus
    // driver serves itself.
    model::wdf::SetFunctionDriver([&m](WDFDEVICE pdo, bool arriving) {
        // Called by the PnP model for each child that arrives or leaves, so it changes the list
        // under the lock. It captures `m`, so StepRemove has to take it away before the machine's
        // parts are gone.
        std::lock_guard<std::mutex> g(m.uppersMu);
        if (!arriving) {
            for (auto it = m.uppers.begin(); it != m.uppers.end(); ++it)
                if ((*it)->Pdo() == pdo) {
                    (*it)->Unload();
                    m.uppers.erase(it);
                    break;
                }
            return;
        }
        if (WwanGetChildExtension(pdo)->kind != WWAN_CHILD_KIND_GNSS)
            m.uppers.push_back(model::pnp::UpperDriver::Load(pdo, GUID_WWAN_UPPER_INTERFACE));
    });
    // Comes after the two defaults, so that `--set WWANFeatureAT=0` wins over the 1 written above.
    // The names are known switches in plain ASCII, so widening them character by character is
    // enough.
    for (const auto& [name, value] : m.settings.switches) {
        model::registry::SetDword(m.rig->Node().DriverKey(), std::u16string(name.begin(), name.end()), value);
        m.Note("driver key: " + name + " = " + std::to_string(value));
    }
    m.rom = std::make_unique<mm::BootRom>(m.rig->Modem());
    // Attached before the device starts, so that the counts in the summary include what crosses
    // the boundary during the boot.
    m.capture->Attach(m.rig->Modem(), &m.rig->Node().LowerDriver());
    ArmBootRom(m);
    m.Note(m.settings.line ? "modem granted one line interrupt"
                           : "modem granted " + std::to_string(m.settings.messages) + " message interrupts");
    const NTSTATUS status = m.rig->Start();
    m.Note(std::string("driver loaded, device added and started: ") + StatusName(status));
    // The rig stays set after a failed start, so the remove step still runs and checks what the
    // failed start left behind.
    if (!NT_SUCCESS(status))
        return {Outcome::Failed, StatusName(status)};
    return {Outcome::Passed, "device started"};
}

Result StepBoot(Machine& m) {
    // 90 s is more than the driver's 60 s handshake time-out, so with hs-timeout Follow sees the
    // time-out itself and does not stop at its own deadline first.
    return BootToReady(m, 90 * kSecond);
}

// The session of a modem that lost power is gone: the OS's data path is closed and the service drops the
// adapter. A reset removes the device, and its adapters with it.
void DropSession(Machine& m, bool deleteAdapter, const char* why) {
    // Does nothing without a session, so steps can call it without knowing whether one was
    // connected.
    if (!m.adapter)
        return;
    // The stack is bound to the adapter, so it goes first; deleting the adapter under it would
    // leave its queues without their owner.
    m.data.reset();
    // False only for the function-level reset, where removing the device takes the adapter along.
    // After a sleep the device stays, so the adapter has to be deleted here.
    if (deleteAdapter)
        model::netadapter::DeleteAdapter(m.adapter);
    m.adapter = nullptr;
    m.Note(std::string("session 0 dropped: ") + why);
}

constexpr uint32_t kMbimStatusFailure = 2;

// The OS's service opens the device, reads its capabilities and connects session 0 over MBIM, every answer
// parsed; then the OS binds its stack to the session's adapter.
Result StepMbim(Machine& m) {
    WDFDEVICE device = m.rig->Node().Device();
    DropSession(m, true, "the service drops the session from before");
    // Kept if there is one, so a second mbim step without a boot in between goes on with the same
    // modem side. The refusal is set up for session 0 alone.
    if (!m.mbim) {
        mm::MbimOptions options;
        if (m.settings.Has(Fault::ConnectRefused))
            options.connect[0] = {kMbimStatusFailure, mb::kDeactivated};
        m.mbim = std::make_unique<mm::MbimFirmware>(m.rig->Modem(), *m.firmware, options);
    }
    uint32_t mbimStatus = 0;
    NTSTATUS status = cx::OpenDevice(device, &mbimStatus);
    m.Note(std::string("MBIM OPEN: ") + StatusName(status) + ", OPEN_DONE status " +
           MbimStatusText(mbimStatus));
    // Set ahead of the early returns, so that a later traffic step can say why it is skipped. The
    // refusal and the failed connect put a more exact reason in its place, and a connect that
    // works clears it.
    m.noSession = "the mbim step failed";
    if (!NT_SUCCESS(status))
        return {Outcome::Failed, "the device did not open"};
    // A failed command and an answer that does not parse both end as no caps; `status` in the
    // message helps to tell them apart.
    const auto capsDone = cx::ServiceCommand(device, mb::DeviceCapsQuery, &status);
    const auto caps = capsDone ? mb::ParseDeviceCaps(*capsDone) : std::nullopt;
    if (!caps)
        return {Outcome::Failed, std::string("no device caps: ") + StatusName(status)};
    m.Note("MBIM device caps: " + std::to_string(caps->maxSessions) + " sessions, device id " +
           caps->deviceId + ", firmware " + caps->firmware);
    // Marks where this connect's messages begin. The answer lands at index `before` and the
    // indication at `before + 1`, so the wait below is for `before + 2` messages: with 3 already
    // there, indexes 3 and 4, and a count of 5.
    const size_t before = cx::Received(device).size();
    const cx::Session session = cx::ConnectSession(device, 0);
    m.adapter = session.adapter;
    m.Note(std::string("MBIM CONNECT session 0: ") + StatusName(session.status) + ", status " +
           MbimStatusText(session.mbimStatus) + ", activation state " + ActivationText(session.activation));
    if (!NT_SUCCESS(session.status) || session.adapter == nullptr) {
        // The expected end needs all three: the fault was asked for, the modem answered with
        // FAILURE, and the service saw the connect fail. Any other way of getting no session fails
        // the step even with the fault set.
        if (m.settings.Has(Fault::ConnectRefused) && session.mbimStatus == kMbimStatusFailure &&
            !NT_SUCCESS(session.status)) {
            m.noSession = "session 0 refused with --fault connect-refused";
            m.Meets(Fault::ConnectRefused, "the modem refused session 0 with MBIM status " +
                                               MbimStatusText(session.mbimStatus) + "; the service saw " +
                                               StatusName(session.status));
            return {Outcome::ExpectedEnd, "session 0 refused: the expected end with --fault connect-refused"};
        }
        m.noSession = "session 0 did not connect";
        return {Outcome::Failed, "session 0 did not connect"};
    }
    m.noSession.clear();
    // The modem indicates the new state after its answer.
    if (!cx::WaitReceived(device, before + 2))
        return {Outcome::Failed, "no CONNECT indication"};
    const Packet indication = cx::Received(device)[before + 1];
    const auto state = mb::ParseConnect(indication);
    // An indication of another kind, session or state at that place fails the step, because a
    // connect answered as good is not enough: the modem must also announce the session as
    // activated.
    if (mb::Word(indication, 0) != mb::kIndicateStatus || !state || state->session != 0 ||
        state->state != mb::kActivated)
        return {Outcome::Failed, "the CONNECT indication does not say session 0 is activated"};
    m.Note("MBIM CONNECT indication: session 0 activated");
    // Collected on both sides, the messages the service received and those the modem did, and
    // looked at after the whole exchange. Only the first bad one is reported, the service's before
    // the modem's.
    const auto invalid = cx::Invalid(device), modemInvalid = m.mbim->Invalid();
    if (!invalid.empty() || !modemInvalid.empty())
        return {Outcome::Failed, "an MBIM message libmbim does not parse: " +
                                     (invalid.empty() ? modemInvalid.front() : invalid.front())};
    m.data = std::make_unique<model::netadapter::Datapath>(session.adapter,
                                                           model::netadapter::DatapathOptions{256, 256});
    m.Note(std::string("the OS's stack bound to the session's adapter: ") + StatusName(m.data->Status()));
    if (!NT_SUCCESS(m.data->Status()))
        return {Outcome::Failed, "the adapter's queues did not start"};
    return {Outcome::Passed, "opened, device caps read, session 0 connected and its adapter started"};
}

// ICMP echo to a host in the modem's network, then a UDP stream its echo port sends back: every answer in
// order and checked byte for byte.
Result StepTraffic(Machine& m) {
    // Skipped and not failed, because the cause was already counted in the step that should have
    // connected the session.
    if (!m.data)
        return {Outcome::Skipped, "no data session (" +
                                      (m.noSession.empty() ? "the mbim step connects one" : m.noSession) +
                                      ")"};
    const Flow icmp = Pings(m, kEchoes);
    m.Note("ICMP echo to 10.0.0.1: " + FlowText(icmp));
    if (const auto dropped = Dropped(m, icmp, "the echo requests"))
        return *dropped;
    if (!icmp.fault.empty())
        return {Outcome::Failed, "ICMP " + icmp.fault};
    // Changed only after the ping flow has drained: Pump returns without a fault once every reply
    // came and nothing more arrived, so no echo request meets the new mode.
    SetNetwork(m, mm::Dpmaif::Mode::Echo);
    // The echo must equal the datagram sent in every byte, addresses included, while a ping's
    // reply has them swapped. Datagram(n) is built again for the comparison, so even a long stream
    // keeps no copies.
    const Flow udp = Pump(*m.data, m.settings.packets, Datagram, [](uint32_t n, const Packet& echo) {
        return echo == Datagram(n) ? std::string() : std::string("the echoed bytes differ");
    });
    m.Note("UDP to 10.0.0.1:7: " + FlowText(udp));
    if (!udp.fault.empty())
        return {Outcome::Failed, "UDP " + udp.fault};
    return {Outcome::Passed, std::to_string(icmp.answered) + " echo replies and " +
                                 std::to_string(udp.answered) + " UDP echoes, every byte checked"};
}

// NetAdapterCx takes the data path down before the device leaves D0: the queues are cancelled, every packet
// comes back (the receive packets the driver held marked to be ignored) and the queues are deleted.
void StopData(Machine& m) {
    // Has to run before the device is powered down. The adapter and `m.data` stay, so the idle
    // step can open the same data path again, while the sleep step drops both afterwards.
    if (!m.data)
        return;
    m.data->Close();
    const size_t returned = m.data->TakeReceived().size();
    m.Note("the adapter's queues stopped and deleted for D3 (" + std::to_string(returned) +
           " receive packets returned)");
}

Result StepIdle(Machine& m) {
    StopData(m); // and NetAdapterCx brings it up again after the wake
    NTSTATUS status = m.rig->Node().PowerDown(WdfPowerDeviceD3, PowerAction::None);
    m.Note(std::string("idle power-down to D3: ") + StatusName(status));
    if (!NT_SUCCESS(status))
        return {Outcome::Failed, "idle power-down failed"};
    model::SleepFor(kSecond);
    status = m.rig->Node().PowerUp();
    m.Note(std::string("wake to D0: ") + StatusName(status));
    if (!NT_SUCCESS(status))
        return {Outcome::Failed, "wake failed"};
    // The modem kept its power, so no boot is expected: Follow notes the state and returns at once
    // if it is still READY, and gives the modem a second otherwise.
    if (Follow(m, kSecond, [](int state) { return state == CCCI_MD_STATE_READY; }).state !=
        CCCI_MD_STATE_READY)
        return {Outcome::Failed, "modem not READY after the wake"};
    // A scenario without the mbim step has no session; the wake alone is then what the step tests.
    if (!m.data)
        return {Outcome::Passed, "idle and wake, modem READY"};
    status = m.data->Open();
    m.Note(std::string("the adapter's queues created and started again: ") + StatusName(status));
    if (!NT_SUCCESS(status))
        return {Outcome::Failed, "the adapter's queues did not start after the wake"};
    // A short flow is enough to show that the queues opened again carry packets both ways; the
    // traffic step does the long one.
    const Flow icmp = Pings(m, 16);
    m.Note("ICMP echo after the wake: " + FlowText(icmp));
    if (const auto dropped = Dropped(m, icmp, "the echo requests after the wake"))
        return *dropped;
    if (!icmp.fault.empty())
        return {Outcome::Failed, "ICMP after the wake: " + icmp.fault};
    return {Outcome::Passed, "idle and wake, modem READY, the session carries traffic again"};
}

Result StepSleep(Machine& m) {
    StopData(m);
    NTSTATUS status = m.rig->Node().PowerDown(WdfPowerDeviceD3, PowerAction::Sleep);
    m.Note(std::string("system sleep (S3), device to D3: ") + StatusName(status));
    if (!NT_SUCCESS(status))
        return {Outcome::Failed, "sleep failed"};
    model::SleepFor(5 * kSecond);
    // Has to lie between the power-down and the power-up: the old firmware must be gone and the
    // boot script armed before the resume makes the driver start the modem again.
    ArmBootRom(m); // main power was cut: the modem boots from its ROM again
    DropSession(m, true, "the modem lost power, its adapter deleted");
    status = m.rig->Node().PowerUp();
    m.Note(std::string("resume, device to D0: ") + StatusName(status));
    if (!NT_SUCCESS(status))
        return {Outcome::Failed, "resume failed"};
    return BootToReady(m, 90 * kSecond);
}

Result StepCrash(Machine& m) {
    constexpr uint32_t kExcp = 0x45584350, kErec = 0x45524543;
    // Taken before the crash, so that the waits below match only messages traced from here on, and
    // not those of an earlier exception in the same run.
    const uint64_t seen = model::wpp::TotalRecorded();
    m.firmware->RaiseException();
    m.Note("the modem crashes (exception doorbell)");
    auto& modem = m.rig->Modem();
    // The host's answer to the exception shows as a growth of this count; it is compared with the
    // value read here because doorbells rung during the boot are already in it.
    const uint64_t rung = modem.DoorbellCount(2);
    if (!Await([&] { return modem.DoorbellCount(2) > rung; }, 10 * kSecond))
        return {Outcome::Failed, "the host did not run its exception host states"};
    // The two control messages together play the modem's side of the exception exchange, the
    // second with a payload of 300 equal bytes. The driver is then expected to trace stage 1; the
    // message after it leads to stage 2 in the same way.
    m.firmware->SendControl(4, kExcp);
    m.firmware->SendControl(6, kErec, std::vector<uint8_t>(300, 0xEE));
    if (!model::wpp::WaitFor("exception stage 1", model::Now() + 15 * kSecond, seen))
        return {Outcome::Failed, "no exception stage 1 (record and dump)"};
    m.firmware->SendControl(8, 0);
    if (!model::wpp::WaitFor("exception stage 2", model::Now() + 50 * kSecond, seen))
        return {Outcome::Failed, "no exception stage 2"};
    m.Note("exception record taken and dumped; the modem waits to be reset");
    // Passed although the modem is now in its exception state. That clears Run's `held`, which is
    // what lets the fldr step run next on a modem that is not READY.
    return {Outcome::Passed, "crash dumped"};
}

Result StepFldr(Machine& m) {
    // Set on the modelled function before the IOCTL, since the driver meets the behaviour only
    // when it asks the bus for the reset. Only one of the two is applied, and a refusal comes
    // first if both faults were given.
    if (m.settings.Has(Fault::FldrRefused)) {
        model::pci::ResetBehaviour refuse;
        refuse.status = STATUS_UNSUCCESSFUL;
        m.rig->Function().SetResetBehaviour(refuse);
    } else if (m.settings.Has(Fault::FldrAtDispatch)) {
        model::pci::ResetBehaviour how;
        how.completionIrql = DISPATCH_LEVEL;
        m.rig->Function().SetResetBehaviour(how);
    }
    // Read before the reset is asked for. The device may be back before the runner waits for it,
    // and the wait for `generation + 1` is then met at once instead of missing it.
    const int generation = m.rig->Node().Generation();
    DropSession(m, false, "the reset takes its adapter with the device");
    // The private IOCTL as an administrator's tool sends it (4-byte buffers both ways).
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto file =
        model::pnp::UserFile::OpenDevice(m.rig->Node().Device(), &status, model::wdf::Caller::Administrator);
    if (!file)
        return {Outcome::Failed, std::string("the device does not open: ") + StatusName(status)};
    status = file->Ioctl(MBB_IOCTL_FLDR, {0, 0, 0, 0}, 4).status;
    // Closed before the wait for the new device: the handle belongs to the device that the reset
    // removes.
    file.reset();
    m.Note(std::string("IOCTL 0x221804 (function-level reset): ") + StatusName(status));
    if (m.settings.Has(Fault::FldrRefused)) {
        // Takes the refusal away again, so that it applies to this reset only.
        m.rig->Function().SetResetBehaviour({});
        // A reset that the bus refused but the driver reported as done fails the step, because the
        // caller would believe that the modem was reset.
        if (NT_SUCCESS(status))
            return {Outcome::Failed, "the refused reset was reported as done"};
        m.Meets(Fault::FldrRefused, std::string("the bus driver refused the reset; the IOCTL ended with ") +
                                        StatusName(status) + " and the device stayed");
        return {Outcome::ExpectedEnd, std::string("reset refused (") + StatusName(status) +
                                          "): the expected end with --fault fldr-refused"};
    }
    if (!NT_SUCCESS(status))
        return {Outcome::Failed, StatusName(status)};
    ArmBootRom(m); // the reset took the modem back to its boot ROM
    if (!m.rig->Node().WaitGeneration(generation + 1, model::Now() + 30 * kSecond))
        return {Outcome::Failed, "the device was not added again"};
    m.Note("device removed and added again (generation " + std::to_string(m.rig->Node().Generation()) + ")");
    Result r = BootToReady(m, 90 * kSecond);
    // The fault counts as met only if the driver got through it to READY. If the boot fails, the
    // step fails, and the summary also says that the fault was not met.
    if (m.settings.Has(Fault::FldrAtDispatch) && r.outcome == Outcome::Passed)
        m.Meets(Fault::FldrAtDispatch, "the reset's completion ran at DISPATCH_LEVEL; the device was removed "
                                       "and added again and the modem booted to READY");
    return r;
}

// The child of a COM port kind, once the child list's work is done; null when there is none.
WDFDEVICE ChildOf(Machine& m, ULONG kind) {
    // Children are added by work that runs on its own; waiting for it first keeps the list from
    // being read halfway through a change.
    model::wdf::WaitChildListIdle(m.rig->Node().Device());
    for (const auto& c : model::wdf::Children(m.rig->Node().Device()))
        if (WwanGetChildExtension(c.pdo)->kind == kind)
            return c.pdo;
    return nullptr;
}

// The child of `kind` once the driver reported it: the driver adds the modem's functions after READY, so a
// child may come a little after the modem is ready; null when none came within a second.
WDFDEVICE AwaitChild(Machine& m, ULONG kind) {
    const Ticks deadline = model::Now() + kSecond;
    for (;;) {
        if (WDFDEVICE pdo = ChildOf(m, kind))
            return pdo;
        // Checked after the look, so a child that shows up during the last 10 ms pause is still
        // found.
        if (model::Now() >= deadline)
            return nullptr;
        model::SleepFor(10 * kMs);
    }
}

// Whether the driver key switches a port off: its switch 0 and its bit clear in the port mask.
bool SwitchedOff(Machine& m, const char16_t* name, uint32_t maskBit) {
    const std::u16string key = m.rig->Node().DriverKey();
    // A value that is not in the key counts as 0. Both tests must hold: with WWANFeatureAT at 0
    // but bit 0x1 set in WWANCIDBufferPortConfig the port counts as on, and a missing child then
    // fails the step.
    return model::registry::Dword(key, name).value_or(0) == 0 &&
           (model::registry::Dword(key, u"WWANCIDBufferPortConfig").value_or(0) & maskBit) == 0;
}

std::string Text(const std::vector<uint8_t>& v) {
    return {v.begin(), v.end()};
}

std::vector<uint8_t> Bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// Keeps an answer on one line of the log: a carriage return and a line feed are written out as \r
// and \n.
std::string Printable(const std::string& s) {
    std::string out;
    for (char c : s)
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

Result StepAt(Machine& m) {
    const bool off = SwitchedOff(m, u"WWANFeatureAT", 0x1);
    // A port that is switched off is looked up once without the second of waiting, as no child is
    // expected. If there is one after all, the step goes on and tests it.
    WDFDEVICE pdo = off ? ChildOf(m, 1) : AwaitChild(m, 1);
    if (pdo == nullptr && off)
        return {Outcome::Skipped, "the AT port is switched off (WWANFeatureAT is 0)"};
    if (pdo == nullptr)
        return {Outcome::Failed, "no AT child"};
    // The shared pointer is copied under the lock, so the upper driver stays alive for this step
    // even if the child leaves and the callback takes it off the list.
    std::shared_ptr<model::pnp::UpperDriver> upper;
    {
        std::lock_guard<std::mutex> g(m.uppersMu);
        for (auto& u : m.uppers)
            if (u->Pdo() == pdo)
                upper = u;
    }
    if (!upper)
        return {Outcome::Failed, "no upper driver on the AT child"};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto file = model::pnp::UserFile::Open(upper->Link(), &status);
    if (!file)
        return {Outcome::Failed, std::string("the AT port does not open: ") + StatusName(status)};
    m.Note("AT port opened through its upper driver");
    size_t answered = 0;
    for (const char* command : {"AT", "ATI", "AT+QBOGUS"}) {
        const auto w = file->Write(Bytes(std::string(command) + "\r"), 5 * kSecond);
        if (!NT_SUCCESS(w.status))
            return {Outcome::Failed, std::string("write of ") + command + ": " + StatusName(w.status)};
        const std::string answer = Text(file->Read(256, 5 * kSecond).data);
        m.Note(std::string("AT> ") + command + "  <" + Printable(answer));
        // The made-up command has to be refused with ERROR, the two real ones need a complete OK
        // line. An empty answer after a timed-out read contains neither and fails.
        const bool ok = std::string(command) == "AT+QBOGUS" ? answer.find("ERROR") != std::string::npos
                                                            : answer.find("\r\nOK\r\n") != std::string::npos;
        if (!ok)
            return {Outcome::Failed, std::string("no answer to ") + command};
        answered++;
    }
    return {Outcome::Passed, std::to_string(answered) + " AT commands answered"};
}

Result StepGnss(Machine& m) {
    const bool off = SwitchedOff(m, u"WWANFeatureGNSS", 0x80);
    WDFDEVICE pdo = off ? ChildOf(m, WWAN_CHILD_KIND_GNSS) : AwaitChild(m, WWAN_CHILD_KIND_GNSS);
    if (pdo == nullptr && off)
        return {Outcome::Skipped, "the GNSS port is switched off (WWANFeatureGNSS is 0)"};
    if (pdo == nullptr)
        return {Outcome::Failed, "no GNSS child"};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // Opened on the child itself, because the callback in StepLoad loads no upper driver for GNSS.
    auto file = model::pnp::UserFile::OpenDevice(pdo, &status);
    if (!file)
        return {Outcome::Failed, std::string("the GNSS port does not open: ") + StatusName(status)};
    const auto w = file->Write(Bytes("$PQGNSS,START\r\n"), 5 * kSecond);
    if (!NT_SUCCESS(w.status))
        return {Outcome::Failed, std::string("the start write: ") + StatusName(w.status)};
    // Collects what the reads return, since a read can end in the middle of a sentence; the rest
    // stays here until the next read completes it.
    std::string stream;
    const Ticks until = model::Now() + 10 * kSecond;
    size_t sentences = 0;
    while (sentences < 10 && model::Now() < until) {
        // Each read may wait only for what is left of the 10 s, so the loop as a whole keeps to
        // that time. A read that fails ends the loop, and the count below decides.
        const auto r = file->Read(512, until - model::Now());
        if (r.status != STATUS_SUCCESS)
            break;
        stream += Text(r.data);
        // Takes out each complete line in turn. The step expression removes the line and its two
        // end characters, so the search starts at the front again.
        for (size_t end; (end = stream.find("\r\n")) != std::string::npos; stream.erase(0, end + 2)) {
            const std::string line = stream.substr(0, end);
            const size_t star = line.find('*');
            // The checksum is the two hex digits after the star and covers what stands between `$`
            // and `*`. For `$AB*03` the star is at 3, the length test needs 6 characters, and the
            // text covered is "AB". The shape is tested first, so the substrings are taken only
            // from a line that has them.
            if (line.empty() || line[0] != '$' || star == std::string::npos || star + 3 > line.size() ||
                std::strtoul(line.substr(star + 1, 2).c_str(), nullptr, 16) !=
                    mm::SerialFirmware::Checksum(line.substr(1, star - 1)))
                return {Outcome::Failed, "a sentence with a bad checksum: " + line};
            // Every sentence is checked and counted, but only the first two are logged. A read can
            // bring several, so the count may end above 10.
            if (sentences++ < 2)
                m.Note("NMEA " + line);
        }
    }
    if (sentences < 10)
        return {Outcome::Failed, std::to_string(sentences) + " sentences in 10 s"};
    return {Outcome::Passed, std::to_string(sentences) + " NMEA sentences, checksums good"};
}

Result StepRemove(Machine& m) {
    // What uses the device goes first: the stack, then the modem's functions before the firmware
    // they were built on, then the boot ROM and the capture's hold on the modem. Only then is the
    // device taken down.
    m.data.reset();
    m.adapter = nullptr;
    m.serial.reset();
    m.mbim.reset();
    m.firmware.reset();
    m.rom.reset();
    m.capture->Detach();
    m.rig->Finish();
    m.Note("device removed, driver unloaded");
    // Taken away after Finish, because the children that leave during it still need the callback
    // to unload their upper drivers.
    model::wdf::SetFunctionDriver(nullptr);
    m.uppers.clear();
    m.rig.reset();
    // Asked last, when the rig and everything the runner held is released; anything still there
    // then was left by the driver or the model and not by the runner.
    const std::string left = model::pnp::Leftovers();
    if (!left.empty())
        return {Outcome::Failed, "left behind:\n" + left};
    return {Outcome::Passed, "nothing left behind"};
}

// One step as the scenarios name it. `run` gets the machine as the steps before left it, and the
// two flags tell Run when to skip the step and whether its failure puts the modem in doubt.
struct Step {
    const char* name;
    const char* what;
    Result (*run)(Machine&);
    bool needsReady;          // skipped once the modem is not READY
    // Set for the steps that only use the modem. When one of them fails, the later steps still
    // run, as the failure gives no reason to think that the modem left READY.
    bool leavesModem = false; // a failure of it says nothing of the modem's state
};

// The names are what scenarios, faults and Run's special cases compare against, so a renamed step
// has to be renamed in all of them. fldr does not need READY because it is the step that brings a
// crashed modem back.
constexpr Step kSteps[] = {
    {"load", "load the driver, add and start the device", StepLoad, false},
    {"boot", "cold boot through the boot ROM and both handshakes to READY", StepBoot, false},
    {"mbim", "MBIM OPEN, device caps and CONNECT of session 0 through MbbCx, the modem's answers parsed",
     StepMbim, true, true},
    {"traffic", "ICMP echo and a UDP stream through NetAdapter and the modem's network, every byte checked",
     StepTraffic, true, true},
    {"at", "an AT session through the AT child's upper driver", StepAt, true, true},
    {"gnss", "NMEA sentences from the GNSS child", StepGnss, true, true},
    {"idle", "runtime idle to D3 and wake (a session's data path stopped and started again)", StepIdle, true},
    {"sleep", "system sleep and resume (power cut, cold boot to READY)", StepSleep, true},
    {"crash", "a modem crash with its exception record and dump", StepCrash, true},
    {"fldr", "function-level reset by IOCTL 0x221804, device added again, boot to READY", StepFldr, false},
    {"remove", "remove the device, unload the driver, nothing left", StepRemove, false},
};

struct Scenario {
    const char* name;
    const char* what;
    std::vector<const char*> steps;
};

// Each name in a list must exist in kSteps, since Run uses the result of FindStep without a test.
// The lists begin with load, which makes the rig, and end with remove, which checks for leftovers.
const std::vector<Scenario>& Scenarios() {
    static const std::vector<Scenario> kScenarios = {
        {"default",
         "the whole machine: every step below, the session connected again after the resume",
         {"load", "boot", "mbim", "traffic", "at", "gnss", "idle", "sleep", "mbim", "traffic", "crash",
          "fldr", "remove"}},
        {"data",
         "a data session: connected over MBIM, IP traffic both ways",
         {"load", "boot", "mbim", "traffic", "remove"}},
        {"bringup", "load, boot to READY, remove", {"load", "boot", "remove"}},
        {"idle", "bringup with a runtime idle and wake", {"load", "boot", "idle", "remove"}},
        {"sleep", "bringup with a system sleep and resume", {"load", "boot", "sleep", "remove"}},
        {"crash", "a crash recovered by a function-level reset", {"load", "boot", "crash", "fldr", "remove"}},
        {"fldr", "a function-level reset of a ready modem", {"load", "boot", "fldr", "remove"}},
        {"ports", "the AT and GNSS ports of a ready modem", {"load", "boot", "at", "gnss", "remove"}},
    };
    return kScenarios;
}

const Step* FindStep(const char* name) {
    for (const Step& s : kSteps)
        if (std::strcmp(s.name, name) == 0)
            return &s;
    return nullptr;
}

// Null for an unknown name. Parse refuses such a name, which is why Run and the end of Parse can
// use the result directly.
const Scenario* FindScenario(const std::string& name) {
    for (const Scenario& s : Scenarios())
        if (name == s.name)
            return &s;
    return nullptr;
}

// ---- output ----

// Every trace message of the run, as the recorder records it: written to the trace file, and the state
// indications and reset traces among them kept for the step's log.
class Trace {
public:
    // An empty path means no file, but the tap is set all the same, because the steps' logs need
    // the records. The tap holds `this`, so the object must stay where it is until it is
    // destroyed.
    explicit Trace(const std::string& path) {
        if (!path.empty()) {
            file_ = std::fopen(path.c_str(), "w");
            error_ = errno;
        }
        if (file_) // a run a platform rule stops still leaves every message traced before
            std::setvbuf(file_, nullptr, _IOLBF, 1 << 16);
        model::wpp::SetTap([this](const model::wpp::TraceRecord& r) { Record(r); });
    }
    ~Trace() {
        // The tap is taken away before the file is closed, so no record arrives for a file that is
        // gone.
        model::wpp::SetTap(nullptr);
        if (file_)
            std::fclose(file_);
    }
    bool Failed(const std::string& path) const { return !path.empty() && file_ == nullptr; }
    int Error() const { return error_; } // why the file did not open

    // The log entries since the last call.
    void Collect(std::vector<Entry>* log) {
        // Called by Run after each step on its own thread, while traces may still come from
        // others. Entries are handed over once, so a late one falls into the log of the next step.
        std::lock_guard<std::mutex> g(mu_);
        log->insert(log->end(), pending_.begin(), pending_.end());
        pending_.clear();
    }

private:
    // On the thread that traced, under the recorder's lock.
    void Record(const model::wpp::TraceRecord& r) {
        // Written without `mu_`, since the recorder's lock already lets one record through at a
        // time. Every record goes to the file; only those picked out below reach the log.
        if (file_)
            std::fprintf(file_, "%12.6f %-24s L%u %-20s %s\n", Seconds(r.time), r.thread.c_str(), r.level,
                         r.flag < WPP_FLAG_BIT_COUNT ? WppFlagNames[r.flag] : "?", r.text.c_str());
        std::string text;
        const size_t at = r.text.find("indicate \"");
        if (at != std::string::npos) {
            // 10 is the length of the text searched for, with its opening quote. The closing quote
            // is taken off as well, so a text ending in `indicate "X"` is logged as `modem state
            // X`.
            std::string state = r.text.substr(at + 10);
            if (!state.empty() && state.back() == '"')
                state.pop_back();
            text = "modem state " + state;
        } else if (r.flag == TRACE_FLAG_RESET) {
            text = "reset: " + r.text;
        } else {
            return;
        }
        // Needed although the recorder has its own lock: Collect takes only this one.
        std::lock_guard<std::mutex> g(mu_);
        pending_.push_back({r.time, std::move(text)});
    }

    FILE* file_ = nullptr;
    int error_ = 0;
    std::mutex mu_;
    std::vector<Entry> pending_;
};

const char* OutcomeName(Outcome o) {
    switch (o) {
    case Outcome::Passed:
        return "passed";
    case Outcome::Failed:
        return "FAILED";
    case Outcome::ExpectedEnd:
        return "expected end";
    case Outcome::Skipped:
        return "skipped";
    }
    return "?";
}

int Run(const Settings& s) {
    // The name is one Parse accepted or the default, so the lookup finds it.
    const Scenario& scenario = *FindScenario(s.scenario);
    Machine m(s);
    Trace trace(s.traceFile);
    if (trace.Failed(s.traceFile)) {
        std::fprintf(stderr, "tarvex-sim: cannot write the trace file '%s': %s\n", s.traceFile.c_str(),
                     std::strerror(trace.Error()));
        return 2;
    }
    m.capture =
        std::make_unique<sim::Capture>(); // counts what crossed the modem boundary, with or without a file
    if (!s.pcapFile.empty()) {
        if (!m.capture->Open(s.pcapFile)) {
            std::fprintf(stderr, "tarvex-sim: cannot write the capture file '%s': %s\n", s.pcapFile.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    std::printf("scenario %s: %s\n", scenario.name, scenario.what);
    std::printf("machine: %d processors, %s, %s clock\n", model::ProcessorCount(),
                s.line ? "one line interrupt" : (std::to_string(s.messages) + " message interrupts").c_str(),
                s.realTime ? "real-time" : "virtual");
    if (s.faults.empty())
        std::printf("faults: none\n\n");
    for (size_t i = 0; i < s.faults.size(); i++)
        std::printf("%s%s: %s%s", i == 0 ? "faults: " : "        ", FaultOf(s.faults[i]).name,
                    FaultOf(s.faults[i]).what, i + 1 == s.faults.size() ? "\n\n" : "\n");

    const size_t total = scenario.steps.size();
    const int width = static_cast<int>(std::to_string(total).size());
    int passed = 0, failed = 0, expected = 0, skipped = 0;
    // Set when a step that can change the modem's state fails or meets its fault, and cleared by
    // the next step that passes. A skipped step leaves it, so a row of skipped steps gives the
    // same reason.
    std::string held; // why the modem may not be where the next step needs it; empty when it is
    const auto wallStart = std::chrono::steady_clock::now();
    for (size_t i = 0; i < total; i++) {
        const Step& step = *FindStep(scenario.steps[i]);
        const Ticks began = model::Now();
        const auto wallBegan = std::chrono::steady_clock::now();
        Result r;
        m.step = i + 1;
        // `held` alone does not skip a step: the modem must also be out of READY at this moment.
        // After a refused reset, for instance, the modem is still READY and the steps go on. fldr
        // is named here because it does not ask for READY itself, yet after a failed boot it would
        // have nothing sound to reset.
        if ((step.needsReady || std::strcmp(step.name, "fldr") == 0) && !held.empty() &&
            tarvex::test::library::ModemState() != CCCI_MD_STATE_READY)
            r = {Outcome::Skipped, "the modem is not READY " + held};
        else if (!m.rig && std::strcmp(step.name, "load") != 0)
            r = {Outcome::Skipped, "no device"};
        else
            r = step.run(m);
        // The driver's own messages first where the runner noted something at the same instant: the
        // runner notes what it saw when a call returned.
        std::vector<Entry> log;
        trace.Collect(&log);
        log.insert(log.end(), m.notes.begin(), m.notes.end());
        m.notes.clear();
        // The sort has to be stable: at equal times the trace entries, put in first, must stay
        // ahead of the runner's notes.
        std::stable_sort(log.begin(), log.end(), [](const Entry& a, const Entry& b) { return a.at < b.at; });
        for (const Entry& e : log)
            std::printf("  %11.6f s  %s\n", Seconds(e.at), e.text.c_str());
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBegan).count();
        std::printf("[%*zu/%zu] %-7s %-12s %s  (%s %.3f s, wall %.2f s)\n", width, i + 1, total, step.name,
                    OutcomeName(r.outcome), r.detail.c_str(), s.realTime ? "real time" : "virtual",
                    Seconds(model::Now() - began), wall);
        switch (r.outcome) {
        case Outcome::Passed:
            passed++;
            held.clear();
            break;
        case Outcome::Failed:
            failed++;
            if (!step.leavesModem)
                held = std::string("after the ") + step.name + " step failed";
            break;
        case Outcome::ExpectedEnd:
            expected++;
            if (!step.leavesModem)
                held = std::string("after the ") + step.name + " step's expected end";
            break;
        case Outcome::Skipped:
            skipped++;
            break;
        }
    }
    // The remove step resets the rig, so this does something only when a scenario ran without one.
    // A failure here counts towards the result but not towards the number of steps.
    if (m.rig) { // a scenario always ends with the machine taken down
        Result r = StepRemove(m);
        if (r.outcome == Outcome::Failed) {
            std::printf("  %s\n", r.detail.c_str());
            failed++;
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();

    std::printf("\nsummary: %zu steps: %d passed, %d failed, %d expected ends, %d skipped (%s %.3f s, wall "
                "%.2f s)\n",
                total, passed, failed, expected, skipped, s.realTime ? "real time" : "virtual",
                Seconds(model::Now()), wall);
    {
        // The capture was detached when the machine was taken down but still holds its counts. It
        // is closed before the file is announced, so that the file is complete by then.
        const sim::CaptureCounts c = m.capture->Counts();
        std::printf("  MBIM messages: %llu to the modem, %llu from it\n",
                    static_cast<unsigned long long>(c.mbimToModem),
                    static_cast<unsigned long long>(c.mbimFromModem));
        std::printf("  IP packets: %llu (%llu bytes) to the modem, %llu (%llu bytes) from it\n",
                    static_cast<unsigned long long>(c.ipToModem),
                    static_cast<unsigned long long>(c.ipBytesToModem),
                    static_cast<unsigned long long>(c.ipFromModem),
                    static_cast<unsigned long long>(c.ipBytesFromModem));
        m.capture->Close();
        if (!s.pcapFile.empty())
            std::printf("  capture written to %s\n", s.pcapFile.c_str());
    }
    // Printed after the machine is gone, so the figures show what is still outstanding at the end
    // of the run.
    std::printf("  pool ledger: %zu bytes in %zu allocations outstanding, %zu framework objects alive\n",
                model::PoolOutstandingBytes(), model::PoolOutstandingCount(), model::wdf::LiveObjects());
    if (!s.traceFile.empty())
        std::printf("  trace written to %s\n", s.traceFile.c_str());
    // Every fault injected was met by a step, or the run tested nothing of it.
    bool unmet = false;
    // A fault can pass the check in Parse and still not be met, for example when the step that
    // meets it was skipped or failed earlier. The run fails then, even if no step did.
    for (Fault f : s.faults) {
        const auto met =
            std::find_if(m.met.begin(), m.met.end(), [f](const Machine::Met& x) { return x.fault == f; });
        if (met == m.met.end()) {
            unmet = true;
            std::printf("  fault %s: not met (no step that meets it ran)\n", FaultOf(f).name);
            continue;
        }
        // Met steps are numbered from 1 and the scenario's list from 0, hence the minus one.
        std::printf("  fault %s: met in step %zu (%s): %s\n", FaultOf(f).name, met->step,
                    scenario.steps[met->step - 1], met->what.c_str());
    }
    // Skipped steps and expected ends do not fail the run; only a failed step or an unmet fault
    // does.
    const bool ok = failed == 0 && !unmet;
    std::printf("%s\n", ok ? "scenario passed" : "scenario FAILED");
    return ok ? 0 : 1;
}

// ---- command line ----

// The switches the driver reads from its device's driver key.
const char* const kSwitches[] = {
    "WwanMbimVersionDowngrade",
    "WWANCIDBufferPortConfig",
    "WWANFeatureAT",
    "WWANFeatureMDLOG",
    "WWANFeatureSAPLOG",
    "WWANFeatureADB",
    "WWANFeatureNPT",
    "WWANFeatureKALVSAP",
    "WWANFeatureGNSS",
    "WWANFeatureTEVOGNSS",
    "WWANFeatureKALVMD",
    "WWANFeatureNMEA",
    "WWANCIDBufferTRACE",
    "WWANCDConfig",
    "WWANMiniConfig",
    "_RxPerfOn",
};

// Step names as a list: "load, boot, remove".
std::string Joined(const std::vector<const char*>& steps) {
    std::string out;
    for (const char* st : steps)
        out += std::string(out.empty() ? "" : ", ") + st;
    return out;
}

void Usage() {
    std::printf("usage: tarvex-sim [options]\n\noptions:\n"
                "  --scenario NAME     the scenario to run (default: default)\n"
                "  --messages N        message interrupts granted to the modem, 1 to 32 (default 32)\n"
                "  --line              one line interrupt instead of messages\n"
                "  --processors N      modelled processors, 1 to 64 (default 2)\n"
                "  --packets N         UDP datagrams the traffic step sends and takes back, 1 to\n"
                "                      100000000 (default 2000)\n"
                "  --fault NAME        a fault of the modem or the bus (repeatable), see below\n"
                "  --trace FILE        write every trace message of the run to FILE\n"
                "  --pcap FILE         write the MBIM messages and IP packets that crossed the modem\n"
                "                      boundary, MbbCx's MBIM fragments and the lower driver's\n"
                "                      requests to FILE (pcapng, for Wireshark or tshark)\n"
                "  --set NAME=VALUE    a switch in the device's driver key before the device is added\n"
                "                      (repeatable; VALUE 0 to 4294967295, decimal or 0x hex), see below\n"
                "  --real-time         run on the wall clock instead of the virtual one\n"
                "  --schedule HOW      one thread at a time, chosen at every platform call: random:SEED or\n"
                "                      pct:SEED:DEPTH (a seed replays its run; default: free-running)\n"
                "  -h, --help          this text\n"
                "  --version           the driver's version, as its image traces it\n"
                "Options take their value as --opt VALUE or --opt=VALUE.\n\nscenarios:\n");
    // The scenarios, steps, faults and switches are printed from the tables the runner works with,
    // so a new row shows up in the help by itself.
    for (const Scenario& s : Scenarios())
        std::printf("  %-9s %s\n            steps: %s\n", s.name, s.what, Joined(s.steps).c_str());
    std::printf("\nsteps:\n");
    for (const Step& s : kSteps)
        std::printf("  %-7s %s\n", s.name, s.what);
    std::printf(
        "\nfaults (--fault): each is met by the steps named; the step that meets it ends as said, and\n"
        "a step that needs what it took away is skipped, saying why. The header names the faults, the\n"
        "summary says for each where it was met and what it caused. The run passes (exit 0) when no\n"
        "step failed and every fault was met; a fault no step of the scenario meets is refused.\n");
    for (const FaultName& f : Faults())
        std::printf("  %-17s %s\n                    met by: %s; %s\n", f.name, f.what,
                    Joined(f.steps).c_str(), f.end);
    std::printf("\ndriver-key switches (--set):\n");
    for (const char* n : kSwitches)
        std::printf("  %s\n", n);
    std::printf(
        "\nTARVEX_TRACE_LEVEL=0..5 prints the driver's trace messages up to that level to stderr\n"
        "(1 critical, 2 errors, 3 warnings, 4 information, 5 verbose; 0 none).\n"
        "\nexit status: 0 the scenario passed, 1 a step failed, a fault was not met or something was\n"
        "left behind, 2 a bad option.\n");
}

// Returns false so that a parser can report and give up in one statement. `fmt` must be a literal
// of this file with at most two %s; with only one, the second argument is ignored.
bool Fail(const char* fmt, const std::string& a, const std::string& b = {}) {
    std::fprintf(stderr, "tarvex-sim: ");
    std::fprintf(stderr, fmt, a.c_str(), b.c_str());
    std::fprintf(stderr, " (see --help)\n");
    return false;
}

bool ParseNumber(const std::string& option, const std::string& text, unsigned low, unsigned high,
                 unsigned* out) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    // Only digits are let through, so signs, spaces and hex are refused. Nine digits are enough
    // for the largest limit, 100000000, and keep the value within 32 bits, so the conversion can't
    // overflow.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return Fail("%s: '%s' is not a number", option, text);
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    // `*out` is written only after this, so a refused value leaves the setting as it was.
    if (v < low || v > high)
        return Fail("%s: must be from %s", option, range);
    *out = static_cast<unsigned>(v);
    return true;
}

// NAME=VALUE of a known switch.
bool ParseSwitch(const std::string& text, Settings* s) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        return Fail("--set: '%s' is not NAME=VALUE", text);
    const std::string name = text.substr(0, eq), value = text.substr(eq + 1);
    // Compared without regard to case, but the name goes into the driver key as it was typed.
    if (std::find_if(std::begin(kSwitches), std::end(kSwitches),
                     [&](const char* k) { return strcasecmp(k, name.c_str()) == 0; }) == std::end(kSwitches))
        return Fail("--set: unknown switch '%s'", name);
    const bool hex = value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0;
    const std::string digits = hex ? value.substr(2) : value;
    // Eight hex digits can't exceed 32 bits, but ten decimal ones can: 4294967296 passes this test
    // and is refused below. That is why the value is read as 64 bits wide.
    if (digits.empty() || digits.size() > (hex ? 8u : 10u) ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        return Fail("--set %s: '%s' is not a number from 0 to 4294967295", name, value);
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (v > 0xFFFFFFFFull)
        return Fail("--set %s: '%s' is not a number from 0 to 4294967295", name, value);
    s->switches.emplace_back(name, static_cast<uint32_t>(v));
    return true;
}

bool Parse(int argc, char** argv, Settings* s, bool* help, bool* version) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::optional<std::string> value;
        // Only the first `=` splits the option from its value, so `--set=NAME=1` leaves NAME=1 for
        // ParseSwitch. An argument that does not begin with two dashes is not split.
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        // Takes the value after the `=` if there was one, else the next argument, moving `i` past
        // it. A next argument that begins with two dashes is taken as an option, so `--trace
        // --line` reports a missing value.
        auto take = [&](std::string* out) {
            if (value) {
                *out = *value;
                return true;
            }
            if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0)
                return Fail("%s needs a value", arg);
            *out = argv[++i];
            return true;
        };
        // For options without a value: true when none was given, while `--line=1` is refused.
        auto flag = [&] { return value ? Fail("%s takes no value", arg) : true; };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            if (!flag())
                return false;
            *help = true;
        } else if (arg == "--version") {
            if (!flag())
                return false;
            *version = true;
        } else if (arg == "--scenario") {
            if (!take(&v))
                return false;
            if (!FindScenario(v))
                return Fail("unknown scenario '%s'", v);
            s->scenario = v;
        } else if (arg == "--messages") {
            if (!take(&v) || !ParseNumber(arg, v, 1, 32, &s->messages))
                return false;
            s->messagesGiven = true;
        } else if (arg == "--line") {
            if (!flag())
                return false;
            s->line = true;
        } else if (arg == "--processors") {
            if (!take(&v) || !ParseNumber(arg, v, 1, 64, &s->processors))
                return false;
        } else if (arg == "--packets") {
            if (!take(&v) || !ParseNumber(arg, v, 1, 100000000, &s->packets))
                return false;
        } else if (arg == "--fault") {
            if (!take(&v))
                return false;
            const FaultName* f = nullptr;
            for (const FaultName& k : Faults())
                if (v == k.name)
                    f = &k;
            if (!f)
                return Fail("unknown fault '%s'", v);
            s->faults.push_back(f->fault);
        } else if (arg == "--trace") {
            if (!take(&s->traceFile))
                return false;
        } else if (arg == "--pcap") {
            if (!take(&s->pcapFile))
                return false;
        } else if (arg == "--set") {
            if (!take(&v) || !ParseSwitch(v, s))
                return false;
        } else if (arg == "--schedule") {
            if (!take(&s->schedule))
                return false;
        } else if (arg == "--real-time") {
            if (!flag())
                return false;
            s->realTime = true;
        } else {
            return Fail("unknown option '%s'", arg);
        }
    }
    // Checked after the loop, so the order in which the two options were given makes no
    // difference.
    if (s->line && s->messagesGiven)
        return Fail("--line and --messages %s exclude each other", std::to_string(s->messages));
    const Scenario& scenario = *FindScenario(s->scenario);
    // Also after the loop, since --scenario may follow --fault. One step in common is enough:
    // net-drop is met by traffic, so the default and data scenarios accept it and bringup refuses
    // it.
    for (Fault f : s->faults) {
        const FaultName& k = FaultOf(f);
        if (std::none_of(k.steps.begin(), k.steps.end(), [&](const char* st) {
                return std::any_of(scenario.steps.begin(), scenario.steps.end(),
                                   [&](const char* x) { return std::strcmp(x, st) == 0; });
            }))
            return Fail("--fault %s: no step of this scenario meets it (scenario %s)", k.name, scenario.name);
    }
    // The variable is checked here though it is no option, so a bad level ends the program before
    // the machine is built. Unset passes; an empty value has length 0 and is refused.
    if (const char* level = std::getenv("TARVEX_TRACE_LEVEL");
        level != nullptr && (std::strlen(level) != 1 || level[0] < '0' || level[0] > '5'))
        return Fail("TARVEX_TRACE_LEVEL: '%s' is not a level from 0 to 5", level);
    return true;
}

// The driver's version as its image traces it when loaded: DriverEntry run on the model and unloaded.
int Version() {
    model::ThreadScope self("sim-main");
    // Keeps the trace messages of the load off stderr, so that the version line stands alone.
    model::wpp::SetPrintLevel(0);
    PDRIVER_OBJECT object = nullptr;
    WDFDRIVER driver = nullptr;
    const NTSTATUS status = model::pnp::LoadTarvex(&object, &driver);
    std::string version;
    for (const char* what : {"Tarvex ", "library v"})
        for (const auto& r : model::wpp::Find(what, TRACE_LEVEL_INFORMATION))
            if (version.find(r.text) == std::string::npos)
                version += (version.empty() ? "" : ", ") + r.text.substr(r.text.find(what));
    // Unloaded only when the load succeeded. The traces are read either way, so a driver that
    // failed after tracing its version still shows it.
    if (NT_SUCCESS(status))
        model::pnp::UnloadTarvex(object, driver);
    if (version.empty()) {
        std::fprintf(stderr, "tarvex-sim: the driver traced no version (%s)\n", StatusName(status));
        return 1;
    }
    std::printf("tarvex-sim: %s\n", version.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Recognised only as the first argument, and before Parse, which does not know the swarm's
    // options and would refuse them.
    if (argc > 1 && std::strcmp(argv[1], "--swarm") == 0)
        return sim::swarm::Main(argc, argv);
    Settings s;
    bool help = false, version = false;
    if (!Parse(argc, argv, &s, &help, &version))
        return 2;
    if (help) {
        Usage();
        return 0;
    }
    if (version)
        return Version();
    // The model takes its processor count from the environment, so this comes before anything of
    // the model is used. Without the option a value already in the environment is left alone.
    if (s.processors != 0)
        setenv("MODEL_PROCESSORS", std::to_string(s.processors).c_str(), 1);
    if (!s.schedule.empty())
        setenv("TARVEX_SCHEDULE", s.schedule.c_str(), 1);
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 12); // the report so far survives a stopped run
    // The clock is chosen before this thread enters the model, as the times taken from then on
    // belong to one clock or the other.
    model::UseRealTime(s.realTime);
    // Makes this thread one of the model's for as long as Run lasts, so that its waits and sleeps
    // take part in the virtual clock.
    model::ThreadScope self("sim-main");
    return Run(s);
}
