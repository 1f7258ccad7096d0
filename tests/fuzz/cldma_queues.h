// The CLDMA receive queues of the booted machine that the targets writing into them pick from.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_machine.h"
#include "wpp/recorder.h"

namespace tarvex::fuzz {

struct Queue {
    unsigned hif;
    unsigned queue;
};

// The receive queues the host runs at READY: a frame on a channel no port has goes into each, and those
// whose frame reached the host are kept (a frame for a queue the host never runs would stay in the modem).
inline const std::vector<Queue>& LiveQueues() {
    static const std::vector<Queue> live = [] {
        std::vector<Queue> out;
        auto& cldma = M().Modem().Cldma();
        for (unsigned hif : {0u, 1u}) {
            auto& engine = cldma.Engine(hif);
            for (unsigned q = 0; q < 8; q++) {
                const uint64_t before = engine.Delivered();
                std::vector<uint8_t> probe(16, 0);
                probe[4] = 16;
                probe[8] = 0xFE;
                probe[9] = 0x7F;
                engine.Send(q, probe);
                if (engine.WaitDelivered(before + 1, model::Now() + 20 * kMs))
                    out.push_back({hif, q});
            }
        }
        M().Settle();
        if (out.empty())
            Fail("no receive queue runs");
        return out;
    }();
    return live;
}

// Bit 3 of the selector picks the engine (MD, else SAP), bits 0-2 the queue; a queue the host does not run
// gives way to the first one it runs on that engine, or on the other.
inline Queue Pick(uint8_t selector) {
    const std::vector<Queue>& live = LiveQueues();
    const unsigned hif = selector & 8 ? 1 : 0, queue = selector & 7;
    const Queue* first = nullptr;
    for (const Queue& q : live) {
        if (q.hif == hif && q.queue == queue)
            return q;
        if (q.hif == hif && !first)
            first = &q;
    }
    return first ? *first : live.front();
}

// What each receive queue holds and how its ring stands, for a finding's report.
inline void ReportQueues() {
    auto& cldma = M().Modem().Cldma();
    for (const Queue& q : LiveQueues()) {
        auto& engine = cldma.Engine(q.hif);
        std::fprintf(stderr, "hif %u queue %u: %zu frames held, ring", q.hif, q.queue, engine.Held(q.queue));
        for (const model::modem::GpdView& g : engine.Ring(true, q.queue))
            std::fprintf(stderr, " %08x/%u", g.word0, g.length);
        std::fprintf(stderr, "\n");
    }
    // What the host did before its queue stopped, verbose messages left out: the retries of a busy port that
    // end the record are passed over, so that what led there shows.
    const std::vector<model::wpp::TraceRecord> records = model::wpp::Records();
    auto retry = [](const model::wpp::TraceRecord& r) {
        return r.text.find(" busy") != std::string::npos || r.text.find("sequence gap") != std::string::npos;
    };
    size_t end = records.size();
    while (end > 0 && (retry(records[end - 1]) || records[end - 1].level >= TRACE_LEVEL_VERBOSE))
        end--;
    size_t shown = 0, from = end;
    while (from > 0 && shown < 150)
        shown += records[--from].level < TRACE_LEVEL_VERBOSE;
    for (size_t i = from; i < std::min(records.size(), end + 6); i++)
        if (records[i].level < TRACE_LEVEL_VERBOSE)
            std::fprintf(stderr, "%lld ms %s: %s\n", static_cast<long long>(records[i].time / kMs),
                         records[i].thread.c_str(), records[i].text.c_str());
}

// Whether the MBIM port's receive list has been full since the machine booted. Its reader takes what the
// port queues at once, so only a reader that fell behind fills it; then the port drops or refuses every MBIM
// message after, which silences the control path even while the queues still move.
inline bool MbimPortFilled() {
    static std::atomic<bool>* filled = [] {
        auto* f = new std::atomic<bool>(false);
        model::wpp::SetTap(
            [f](const model::wpp::TraceRecord& r) {
                if (r.text.find("ttyCMBIM0 full") != std::string::npos ||
                    r.text.find("ttyCMBIM0 busy") != std::string::npos)
                    f->store(true);
            },
            // Only a port's own full and busy messages are formatted for it, not every message traced.
            [](const char* format) {
                return std::strstr(format, "%s full") != nullptr || std::strstr(format, "%s busy") != nullptr;
            });
        return f;
    }();
    return filled->load();
}

// Sends each record's frame (cut to a receive descriptor's buffer) on the queue its selector picks, calling
// `before(queue, selector, frame)` first (it may take bytes off the frame), and waits until the host has
// taken every one of them within 5 s of virtual time. A queue whose frames the host has not taken by then
// does not recover: one left waiting for ten more minutes took no frame either.
template <typename Fn> void SendFrames(const uint8_t* data, size_t size, Fn before) {
    constexpr size_t kMaxFrame = 3584; // a receive descriptor's buffer
    LiveQueues();
    MbimPortFilled();
    auto& cldma = M().Modem().Cldma();
    uint64_t want[2] = {cldma.Engine(0).Delivered(), cldma.Engine(1).Delivered()};
    ForEachRecord(data, size, 16, [&](uint8_t selector, std::vector<uint8_t>& frame) {
        const Queue q = Pick(selector);
        before(q, selector, frame);
        if (frame.empty())
            return;
        if (frame.size() > kMaxFrame)
            frame.resize(kMaxFrame);
        cldma.Engine(q.hif).Send(q.queue, frame);
        want[q.hif]++;
    });
    for (unsigned hif : {0u, 1u})
        if (!cldma.Engine(hif).WaitDelivered(want[hif], model::Now() + 5 * kSecond)) {
            ReportQueues();
            Fail("the host stopped taking frames from a receive queue");
        }
    if (MbimPortFilled()) {
        ReportQueues();
        Fail("the MBIM port's receive list filled");
    }
}

} // namespace tarvex::fuzz
