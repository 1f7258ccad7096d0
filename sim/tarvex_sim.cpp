// The scenario runner: starts the driver on a modelled machine (a modem on a PCI function under a root port,
// loaded and started by the PnP model), runs one scenario on the virtual clock and reports what happened and
// what was left behind. Exit code 0 when the scenario ended clean.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "driver_observer.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "kernel/vclock.h"
#include "modem/boot_rom.h"
#include "modem/handshake.h"
#include "pnp/rig.h"
#include "pnp/standin_driver.h"
#include "wpp/recorder.h"

namespace {

using model::pnp::PowerAction;
using model::pnp::Rig;
namespace drv = tarvex::test::driver;

struct Settings {
    std::string scenario = "bringup";
    bool realTime = false;
    bool line = false;
    unsigned messages = 32;
};

void usage() {
    std::printf("usage: tarvex-sim [--scenario bringup|idle|boot] [--line | --messages N] [--real-time]\n"
                "  bringup  load the driver, start the modem's device, report the modem states, remove\n"
                "  idle     as bringup, with an idle power-down to D3 and back between\n"
                "  boot     the boot ROM takes the start sequence through the SAP CLDMA engine, the\n"
                "           firmware comes up and the state machine enters the handshake stage until the\n"
                "           handshake time-out\n"
                "  TARVEX_TRACE_LEVEL=1..5 prints traces up to that level to stderr\n");
}

double seconds(model::Ticks t) {
    return static_cast<double>(t) / model::kTicksPerSecond;
}

void reportEvents() {
    for (const auto& e : drv::Events())
        std::printf("  %10.6f s  modem-state event %d at IRQL %u\n", seconds(e.at), static_cast<int>(e.code),
                    e.irql);
}

const char* fsmState(int state) {
    switch (state) {
    case CCCI_FSM_STARTING:
        return "starting";
    case CCCI_FSM_HANDSHAKE:
        return "handshake";
    case CCCI_FSM_READY:
        return "ready";
    case CCCI_FSM_EXCEPTION:
        return "exception";
    default:
        return "other";
    }
}

// Follows the state machine until it reaches READY or the exception stage, or `until` passes.
void followBoot(model::Ticks until) {
    int last = -1;
    while (model::Now() < until) {
        const int state = ccci_fsm_get_state(0);
        if (state != last) {
            std::printf("%10.6f s  state machine: %s\n", seconds(model::Now()), fsmState(state));
            last = state;
        }
        if (state == CCCI_FSM_EXCEPTION || state == CCCI_FSM_READY)
            break;
        model::SleepFor(10 * model::kTicksPerMs);
    }
}

int run(const Settings& s) {
    model::modem::Options options;
    if (s.line) {
        options.interrupts = model::modem::InterruptKind::Line;
        options.interruptCount = 1;
    } else {
        options.interruptCount = s.messages;
    }
    int failures = 0;
    const bool boot = s.scenario == "boot";
    if (boot)
        options.bootStatus = model::modem::BootRomStatus(1, 4);
    {
        Rig rig(options);
        model::modem::BootRom rom(rig.Modem()); // on the SAP engine's raw queue 0
        if (boot)
            rom.Run(
                {model::modem::BootStep::AwaitStart(),
                 model::modem::BootStep::Status(10 * model::kTicksPerMs, model::modem::FirmwareStatus())});
        std::printf("%10.6f s  start: %s\n", seconds(model::Now()),
                    s.line ? "one line interrupt" : (std::to_string(s.messages) + " messages").c_str());
        NTSTATUS status = rig.Start();
        std::printf("%10.6f s  started: status 0x%08x\n", seconds(model::Now()),
                    static_cast<unsigned>(status));
        if (!NT_SUCCESS(status))
            failures++;
        drv::WaitEvents(1, model::Now() + model::kTicksPerSecond);
        model::SleepFor(100 * model::kTicksPerMs);
        if (s.scenario == "idle" && NT_SUCCESS(status)) {
            status = rig.Node().PowerDown(WdfPowerDeviceD3, PowerAction::None);
            std::printf("%10.6f s  idle power-down: status 0x%08x\n", seconds(model::Now()),
                        static_cast<unsigned>(status));
            model::SleepFor(model::kTicksPerSecond);
            status = rig.Node().PowerUp();
            std::printf("%10.6f s  power-up: status 0x%08x\n", seconds(model::Now()),
                        static_cast<unsigned>(status));
            if (!NT_SUCCESS(status))
                failures++;
            model::SleepFor(100 * model::kTicksPerMs);
        }
        if (boot && NT_SUCCESS(status)) {
            // Once the boot ROM has handed over, the firmware requests and answers the handshake of both
            // cores.
            const bool handed = rom.WaitDone(model::Now() + 10 * model::kTicksPerSecond);
            std::printf("boot-ROM packets received: %zu\n", rom.Packets().size());
            model::modem::HandshakeOptions hs;
            hs.md.featureBytes[0] = 0x02;
            hs.md.ports = {0x200A | 0x8000, 0x20D0 | 0x8000};
            hs.sap.featureBytes[1] = 0x02;
            std::optional<model::modem::HandshakeFirmware> firmware;
            if (handed)
                firmware.emplace(rig.Modem(), hs);
            followBoot(model::Now() + 90 * model::kTicksPerSecond);
            if (ccci_fsm_get_state(0) != CCCI_FSM_READY)
                failures++;
        }
        reportEvents();
        rig.Finish();
        std::printf("%10.6f s  removed and unloaded\n", seconds(model::Now()));
    }
    std::printf("traces recorded: %zu\n", model::wpp::Size());
    const std::string left = model::pnp::Leftovers();
    if (!left.empty()) {
        std::printf("left behind:\n%s\n", left.c_str());
        failures++;
    } else {
        std::printf("nothing left behind\n");
    }
    std::printf("%s\n", failures == 0 ? "scenario passed" : "scenario FAILED");
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (std::strcmp(a, "--scenario") == 0 && i + 1 < argc) {
            s.scenario = argv[++i];
        } else if (std::strcmp(a, "--line") == 0) {
            s.line = true;
        } else if (std::strcmp(a, "--messages") == 0 && i + 1 < argc) {
            s.messages = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(a, "--real-time") == 0) {
            s.realTime = true;
        } else {
            usage();
            return std::strcmp(a, "--help") == 0 ? 0 : 2;
        }
    }
    if (s.scenario != "bringup" && s.scenario != "idle" && s.scenario != "boot") {
        usage();
        return 2;
    }
    model::UseRealTime(s.realTime);
    model::ThreadScope self("sim-main");
    return run(s);
}
