// The system as a Windows observer sees it, read from the trace recorder: the library's upward indications,
// its modem states, its sessions and ports, what it created and freed, and what the Tarvex driver did (the
// modem-state events its handler took, the idle time-outs it asked for, the PnP callbacks that ran). The
// framework, MbbCx, NetAdapter, bus-driver and modem models are read through their own headers.
#pragma once

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc_context.h"
#include "ipc_sio.h"
#include "kernel/vclock.h"
#include "wpp.h"
#include "wpp/recorder.h"

namespace tarvex::test {

// Observations start again from here (the recorder itself is left alone).
inline uint64_t& Mark() {
    static uint64_t mark = 0;
    return mark;
}

// Polls in virtual time until the condition holds.
template <typename Fn> bool Eventually(Fn fn, model::Ticks within) {
    const model::Ticks until = model::Now() + within;
    while (!fn()) {
        if (model::Now() >= until)
            return false;
        model::SleepFor(10 * model::kTicksPerMs);
    }
    return true;
}

// Calls `fn` with every record the recorder holds, oldest first; with `fromMark`, only those after the mark.
template <typename Fn> void ScanTrace(Fn fn, bool fromMark = true) {
    model::wpp::Visit(fn, fromMark ? Mark() : 0);
}

// What `read` gives for the recorder as it stands, read again only once something was traced or cleared or
// the mark moved: waits ask every 10 ms of virtual time, mostly while nothing new is traced, and each read
// goes through every message held. Each reader (each `read`'s type) keeps its last answer and its key.
template <typename Key, typename Read> auto Memo(const Key& key, Read read) {
    using Value = decltype(read());
    struct Slot {
        Key key;
        uint64_t changes, mark;
        Value value;
    };
    static std::mutex mu;
    static std::optional<Slot> last;
    const uint64_t changes = model::wpp::Changes(), mark = Mark();
    std::lock_guard<std::mutex> g(mu);
    if (!last || last->key != key || last->changes != changes || last->mark != mark)
        last = Slot{key, changes, mark, read()};
    return last->value;
}

// The trace of an upward indication of `text`.
inline std::string IndicationLine(const char* text) {
    std::string line = "indicate \"";
    line.append(text);
    line.push_back('"');
    return line;
}

// How often a state text was indicated upward.
inline size_t Indications(const char* text) {
    return model::wpp::CountMatching(IndicationLine(text), TRACE_LEVEL_INFORMATION);
}

// The order in which the texts were indicated, among those given.
inline std::vector<std::string> Indicated(std::initializer_list<const char*> texts) {
    std::vector<std::string> out;
    ScanTrace(
        [&](const model::wpp::TraceRecord& r) {
            for (const char* t : texts)
                if (r.text.find(IndicationLine(t)) != std::string::npos)
                    out.push_back(t);
        },
        false);
    return out;
}

namespace library {

// The state machine's modem states (ccci_md_state), in the order it moved to them after the record `since`
// (0: all the recorder holds); a new state machine starts at 0.
// The modem state a record of the state machine moved it to (0 for a new state machine); -1 for any other.
inline int StateIn(const model::wpp::TraceRecord& r) {
    const char* p = std::strstr(r.text.c_str(), "CCCI_FSM: modem state ");
    int from = 0, to = 0;
    if (std::strstr(r.text.c_str(), "CCCI_FSM: FSM of modem 0 created") != nullptr)
        return 0;
    if (p != nullptr && std::strstr(p, "refused") == nullptr &&
        std::sscanf(p, "CCCI_FSM: modem state %d -> %d", &from, &to) == 2)
        return to;
    return -1;
}
inline std::vector<int> ModemStates(uint64_t since = 0) {
    return Memo(since, [=] {
        std::vector<int> out;
        ScanTrace(
            [&](const model::wpp::TraceRecord& r) {
                if (r.seq > since && StateIn(r) >= 0)
                    out.push_back(StateIn(r));
            },
            false);
        return out;
    });
}
// The state machine's modem state now (0 before it moved).
inline int ModemState() {
    const auto states = ModemStates();
    return states.empty() ? 0 : states.back();
}
inline bool WaitModemState(int state, model::Ticks within) {
    return Eventually([state] { return ModemState() == state; }, within);
}

// What the state machine found of each core when the handshake timed out (-1 each while it has not).
struct CoresDone {
    int md = -1, sap = -1;
    bool TimedOut() const { return md >= 0; }
};
inline CoresDone HandshakeTimeout() {
    return Memo(0, [=] {
        CoresDone done;
        ScanTrace(
            [&](const model::wpp::TraceRecord& r) {
                const char* p = std::strstr(r.text.c_str(), "CCCI_FSM: handshake time-out: ");
                if (p != nullptr)
                    std::sscanf(p, "CCCI_FSM: handshake time-out: MD done %d, SAP done %d", &done.md,
                                &done.sap);
            },
            false);
        return done;
    });
}

// The last exception record the state machine kept: how many bytes of how many, its first and last words.
struct ExceptionRecord {
    unsigned kept = 0;
    int length = -1; // -1: none kept
    uint32_t head = 0, tail = 0;
};
inline ExceptionRecord LastExceptionRecord() {
    return Memo(0, [=] {
        ExceptionRecord last;
        ScanTrace(
            [&](const model::wpp::TraceRecord& r) {
                const char* p = std::strstr(r.text.c_str(), "CCCI_FSM: exception record: ");
                ExceptionRecord e;
                if (p != nullptr &&
                    std::sscanf(p, "CCCI_FSM: exception record: %u of %d bytes kept, head 0x%x tail 0x%x",
                                &e.kept, &e.length, &e.head, &e.tail) == 4)
                    last = e;
            },
            false);
        return last;
    });
}

// The bridge's modem state (IPC_MODEM_STATE): what the indications made it, or what the MBB side marked it
// before a reset (and gave back when the reset did not start). Each start of the library begins a life at
// INITIAL; `life` counts them from the first the recorder holds (-1: the current one), and gives the state
// that life ended in.
inline LONG IpcState(int life = -1) {
    return Memo(life, [=] {
        std::vector<LONG> lives{IPC_MODEM_STATE_INITIAL};
        ScanTrace(
            [&](const model::wpp::TraceRecord& r) {
                const char* t = r.text.c_str();
                int from = 0, to = 0;
                if (std::strstr(t, "IpcInit: library v") != nullptr)
                    lives.push_back(IPC_MODEM_STATE_INITIAL);
                else if (const char* p = std::strstr(t, "indicate_state: state ");
                         p && std::sscanf(p, "indicate_state: state %d", &to) == 1)
                    lives.back() = to;
                else if (const char* q = std::strstr(t, "Mbb_MarkIpcReset: library state ");
                         q && std::sscanf(q, "Mbb_MarkIpcReset: library state %d -> %d", &from, &to) == 2)
                    lives.back() = to;
                else if (std::strstr(t, "ResetFallback: reset not started (") != nullptr &&
                         std::strstr(t, " back to ready") != nullptr)
                    lives.back() = IPC_MODEM_STATE_READY; // the reset did not start: the mark is undone
            },
            false);
        // The first entry stands for what came before the first start the recorder holds.
        if (life < 0)
            return lives.back();
        return static_cast<size_t>(life) + 1 < lives.size() ? lives[life + 1] : IPC_MODEM_STATE_INITIAL;
    });
}
inline bool WaitIpcState(LONG state, model::Ticks within) {
    return Eventually([state] { return IpcState() == state; }, within);
}

// The ready event took the library's net device up to the MBB side.
inline bool NetDeviceBound() {
    const std::string line = "IpcFunctionAdd: function type " + std::to_string(IPC_FUNCTION_NET);
    for (const auto& r : model::wpp::Find(line))
        if (r.text.size() >= line.size() &&
            r.text.compare(r.text.size() - line.size(), line.size(), line) == 0)
            return true;
    return false;
}

// Whether MBIM session `session` is bound to its ccmni interface now, by the bindings the library traced.
inline bool SessionBound(unsigned session) {
    return Memo(session, [=] {
        bool bound = false;
        ScanTrace(
            [&](const model::wpp::TraceRecord& r) {
                unsigned s = 0;
                const char* t = r.text.c_str();
                if (const char* p = std::strstr(t, "IpcNetLinkActivate: session ");
                    p && std::sscanf(p, "IpcNetLinkActivate: session %u", &s) == 1 && s == session)
                    bound = std::strstr(p, " bound to ") != nullptr;
                else if (const char* q = std::strstr(t, "IpcNetLinkDeactivate: session ");
                         q && std::sscanf(q, "IpcNetLinkDeactivate: session %u", &s) == 1 && s == session)
                    bound = false;
            },
            false);
        return bound;
    });
}
inline unsigned SessionsBound(unsigned sessions = 8) {
    unsigned n = 0;
    for (unsigned s = 0; s < sessions; s++)
        n += SessionBound(s) ? 1 : 0;
    return n;
}

// Whether a port of the modem (by its name) is switched on now, by the last switch the port layer traced.
inline bool PortEnabled(const char* name) {
    return Memo(std::string(name), [=] {
        const std::string on = std::string("CCCI_PORT: ") + name + " enabled";
        const std::string off = std::string("CCCI_PORT: ") + name + " disabled";
        bool enabled = false;
        ScanTrace(
            [&](const model::wpp::TraceRecord& r) {
                if (r.text.find(on) != std::string::npos)
                    enabled = true;
                else if (r.text.find(off) != std::string::npos)
                    enabled = false;
            },
            false);
        return enabled;
    });
}

// How often a character port of the modem (by its name) was opened.
inline size_t PortOpens(const char* name) {
    std::string line = "PORT_CHAR: ";
    line.append(name).append(" opened (");
    return model::wpp::CountMatching(line);
}

// What the library still holds of what it made, by its own traces: its state machine and its engine
// objects, each made and not yet freed (the last word on each decides, so records the recorder pushed out
// do not count). Empty when everything went.
inline std::string Held() {
    return Memo(0, [=] {
        std::string fsm, hif[8];
        ScanTrace(
            [&](const model::wpp::TraceRecord& r) {
                const char* t = r.text.c_str();
                unsigned h = 0;
                if (std::strstr(t, "CCCI_FSM: FSM of modem 0 created"))
                    fsm = "the state machine\n";
                else if (std::strstr(t, "CCCI_FSM: FSM of modem 0 freed"))
                    fsm.clear();
                else if (const char* p = std::strstr(t, "hif: hif ");
                         p && std::sscanf(p, "hif: hif %u", &h) == 1 && h < 8)
                    hif[h] =
                        std::strstr(p, "registered") != nullptr && std::strstr(p, "unregistered") == nullptr
                            ? "engine object of hif " + std::to_string(h) + "\n"
                            : "";
            },
            false);
        for (const std::string& s : hif)
            fsm += s;
        return fsm;
    });
}

} // namespace library

namespace driver {

struct StateEvent {
    IPC_EVT_MODEM_STATE code;
    uint8_t irql;
    model::Ticks at;
};

struct IdleTimeout {
    unsigned long ms;
    uint8_t irql;
};

inline void Clear() {
    Mark() = model::wpp::TotalRecorded();
}

inline std::vector<StateEvent> Events() {
    return Memo(0, [=] {
        std::vector<StateEvent> out;
        ScanTrace([&](const model::wpp::TraceRecord& r) {
            const char* p = std::strstr(r.text.c_str(), "IpcEvtModemState: event ");
            int code = 0;
            unsigned irql = 0;
            if (p != nullptr && std::sscanf(p, "IpcEvtModemState: event %d at IRQL %u", &code, &irql) == 2)
                out.push_back({static_cast<IPC_EVT_MODEM_STATE>(code), static_cast<uint8_t>(irql), r.time});
        });
        return out;
    });
}

inline bool WaitEvents(size_t count, model::Ticks deadline) {
    while (Events().size() < count) {
        if (model::Now() >= deadline)
            return false;
        model::SleepFor(10 * model::kTicksPerMs);
    }
    return true;
}

// How often the handler took `code`.
inline size_t Took(IPC_EVT_MODEM_STATE code) {
    size_t n = 0;
    for (const auto& e : Events())
        n += e.code == code ? 1 : 0;
    return n;
}
inline bool WaitTook(IPC_EVT_MODEM_STATE code, model::Ticks within, size_t times = 1) {
    return Eventually([code, times] { return Took(code) >= times; }, within);
}

inline std::vector<IdleTimeout> IdleTimeouts() {
    return Memo(0, [=] {
        std::vector<IdleTimeout> out;
        ScanTrace([&](const model::wpp::TraceRecord& r) {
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
        });
        return out;
    });
}

// The device is ready for the OS: the handler's last event was READY and it went on to the ready idle
// time-out, which it asks for only once the device state is ready and the ports are bound.
inline bool DeviceReady() {
    return Memo(0, [=] {
        bool ready = false;
        bool afterReady = false;
        ScanTrace([&](const model::wpp::TraceRecord& r) {
            const char* t = r.text.c_str();
            int code = 0;
            unsigned long ms = 0;
            if (const char* p = std::strstr(t, "IpcEvtModemState: event ");
                p && std::sscanf(p, "IpcEvtModemState: event %d", &code) == 1) {
                afterReady = code == IPC_EVT_MODEM_READY;
                ready = false;
            } else if (const char* q = std::strstr(t, "AssignSettings_S0Idle: state "); q && afterReady) {
                const char* n = std::strstr(q, ", new ");
                ready = n != nullptr && std::sscanf(n, ", new %lu ms", &ms) == 1 && ms == 5000;
            }
        });
        return ready;
    });
}

// The removal-side PnP callbacks that ran, in order: "D0 exit", "surprise removal", "release hardware".
inline std::vector<std::string> PnpCalls() {
    return Memo(0, [=] {
        std::vector<std::string> out;
        ScanTrace([&](const model::wpp::TraceRecord& r) {
            if (r.text.rfind("Mbb_EvtDeviceD0ExitPreInterruptsDisabled: to", 0) == 0)
                out.push_back("D0 exit");
            else if (r.text.rfind("Mbb_EvtDeviceSurpriseRemoval:", 0) == 0)
                out.push_back("surprise removal");
            else if (r.text.rfind("Mbb_EvtDeviceReleaseHardware: enter", 0) == 0)
                out.push_back("release hardware");
        });
        return out;
    });
}

} // namespace driver
} // namespace tarvex::test
