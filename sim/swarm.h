// The swarm: a seed becomes a program of steps on one modelled machine (traffic, MBIM, the AT and GNSS
// ports, power, crash, resets, PnP, low memory and a hostile modem, mixed at random with traffic flowing
// under every step), and the same invariants are checked after every step and at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::swarm {

enum class Kind {
    Connect,      // arg: session (0 or 1)
    Disconnect,   // arg: session
    Query,        // an MBIM device caps query
    Traffic,      // arg: packets per turn (1 to 32); sizes and turns from the seed
    At,           // AT commands through the AT child's upper driver
    Gnss,         // NMEA read from the GNSS child
    Idle,         // runtime idle to D3 and wake
    Sleep,        // system sleep and resume (power cut)
    Crash,        // a modem crash, dumped, recovered by the function-level reset
    Fldr,         // function-level reset by the private IOCTL
    Pldr,         // platform-level reset through the bus's reset interface
    StopStart,    // a PnP stop and start (rebalance)
    Surprise,     // surprise removal, then the device added again
    LowMemory,    // arg: which tag of those outstanding fails, for a while
    DlSeqGap,     // the modem skips a DL sequence number
    DlBadBid,     // the modem names a normal buffer beyond the BAT
    DlFragBid,    // the modem names a fragment buffer beyond its BAT
    DlFragOver,   // a fragment's length runs past its buffer
    CtlRxOverrun, // a control RX length beyond its buffer
    MbimOversize, // the next MBIM answer padded past every buffer
};

struct Step {
    Kind kind;
    uint32_t arg = 0;
};

struct Program {
    uint64_t seed = 0;
    unsigned processors = 2;
    std::vector<Step> steps;
};

// A fault planted on purpose, to show an invariant catches it.
enum class Plant {
    None,
    CompletedTwice, // the OS's ring gets a packet the ledger does not know of: one completion too many
    NeverCompleted, // the ledger counts a packet the ring never took: one completion missing
    Leak,           // an allocation of a driver tag made and kept after a recovery
    NoReady,        // the MD core never answers the handshake after a recovery
};

struct Failure {
    size_t step = 0;       // index of the step it broke after; steps.size() for the end
    std::string invariant; // its name
    std::string detail;
};

// The program of a seed; kinds in `skip` are left out of it (to look past a failure already known).
Program Generate(uint64_t seed, const std::vector<Kind>& skip = {});
std::string StepText(const Step& step);
// "connect:0,traffic:8,fldr" as StepText writes each; false when a name is unknown.
bool ParseSteps(const std::string& text, std::vector<Step>* out);
// Runs the program on a fresh machine (the processors the process has); prints each step when `print`.
std::optional<Failure> Execute(const Program& program, bool print, Plant plant = Plant::None);
// Drops steps while the same invariant stays broken.
Program Shrink(const Program& program, const Failure& failure, bool print);
// The processors a seed asks for (1 to 4); set before the models start.
unsigned ProcessorsOf(uint64_t seed);

// tarvex-sim --swarm SEED [--shrink] [--steps a,b,...] [--skip kind,...]: exit 0 passed, 1 failed, 2 usage.
int Main(int argc, char** argv);

} // namespace sim::swarm
