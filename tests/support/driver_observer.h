// What the Tarvex driver did, as a test sees it from outside: the modem-state events its handler took and
// the idle time-outs it was asked for (from the trace recorder), and the PnP callbacks that ran.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ipc_context.h"
#include "kernel/vclock.h"
#include "wpp/recorder.h"

namespace tarvex::test::driver {

struct StateEvent {
    IPC_EVT_MODEM_STATE code;
    uint8_t irql;
    model::Ticks at;
};

struct IdleTimeout {
    unsigned long ms;
    uint8_t irql;
};

// Observations start again from here (the recorder itself is left alone).
inline uint64_t& Mark() {
    static uint64_t mark = 0;
    return mark;
}
inline void Clear() {
    Mark() = model::wpp::TotalRecorded();
}

inline std::vector<StateEvent> Events() {
    std::vector<StateEvent> out;
    for (const auto& r : model::wpp::Records()) {
        if (r.seq <= Mark())
            continue;
        const char* p = std::strstr(r.text.c_str(), "IpcEvtModemState: event ");
        int code = 0;
        unsigned irql = 0;
        if (p != nullptr && std::sscanf(p, "IpcEvtModemState: event %d at IRQL %u", &code, &irql) == 2)
            out.push_back({static_cast<IPC_EVT_MODEM_STATE>(code), static_cast<uint8_t>(irql), r.time});
    }
    return out;
}

inline bool WaitEvents(size_t count, model::Ticks deadline) {
    while (Events().size() < count) {
        if (model::Now() >= deadline)
            return false;
        model::SleepFor(model::kTicksPerMs);
    }
    return true;
}

inline std::vector<IdleTimeout> IdleTimeouts() {
    std::vector<IdleTimeout> out;
    for (const auto& r : model::wpp::Records()) {
        if (r.seq <= Mark())
            continue;
        const char* p = std::strstr(r.text.c_str(), "AssignSettings_S0Idle: state ");
        int state = 0;
        unsigned stored = 0;
        int caps = 0;
        unsigned long ms = 0;
        unsigned irql = 0;
        if (p != nullptr &&
            std::sscanf(p, "AssignSettings_S0Idle: state %d, stored %u ms caps %d, new %lu ms at IRQL %u",
                        &state, &stored, &caps, &ms, &irql) == 5)
            out.push_back({ms, static_cast<uint8_t>(irql)});
    }
    return out;
}

// The removal-side PnP callbacks that ran, in order: "D0 exit", "surprise removal", "release hardware".
inline std::vector<std::string> PnpCalls() {
    std::vector<std::string> out;
    for (const auto& r : model::wpp::Records()) {
        if (r.seq <= Mark())
            continue;
        if (r.text.rfind("Mbb_EvtDeviceD0ExitPreInterruptsDisabled: to", 0) == 0)
            out.push_back("D0 exit");
        else if (r.text.rfind("Mbb_EvtDeviceSurpriseRemoval:", 0) == 0)
            out.push_back("surprise removal");
        else if (r.text.rfind("Mbb_EvtDeviceReleaseHardware: enter", 0) == 0)
            out.push_back("release hardware");
    }
    return out;
}

} // namespace tarvex::test::driver
