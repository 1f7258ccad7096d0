// Fuzz target: what the modem's CLDMA engines write back into the receive descriptors they fill on a READY
// machine: the flags, host-mark and buffer-size bytes and the received-length word, around CCCI frames on
// every receive queue the host runs. An input is a sequence of records (see ForEachRecord): the selector
// picks the engine and the queue (see Pick); the bytes are the descriptor's first word (4 bytes,
// little-endian), its length word (bit 4 of the selector: a 16-bit signed change to the true length; else the
// whole 32-bit word) and then the frame.
#include <cstring>
#include <deque>
#include <mutex>

#include "cldma_queues.h"

namespace {

using tarvex::fuzz::M;

struct Writeback {
    uint32_t word0;
    bool relative;
    uint32_t word5;
};

// The write-backs still to come, per engine and queue, in the order of the frames they go with.
struct Pending {
    std::mutex mu;
    std::deque<Writeback> queued[2][8];
};

Pending& Writebacks() {
    static Pending* p = [] {
        auto* pending = new Pending;
        for (unsigned hif : {0u, 1u}) {
            model::modem::CldmaFaults f;
            f.rxWriteback = [pending, hif](unsigned q, const std::vector<uint8_t>& packet, uint32_t& word0,
                                           uint32_t& word5) {
                std::lock_guard g(pending->mu);
                auto& queued = pending->queued[hif][q];
                if (queued.empty())
                    return;
                const Writeback w = queued.front();
                queued.pop_front();
                word0 = w.word0;
                word5 = w.relative ? static_cast<uint16_t>(packet.size() + static_cast<int16_t>(w.word5))
                                   : w.word5;
            };
            M().Modem().Cldma().Engine(hif).SetFaults(f);
        }
        return pending;
    }();
    return *p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Pending& pending = Writebacks();
    tarvex::fuzz::SendFrames(
        data, size, [&](const tarvex::fuzz::Queue& q, uint8_t selector, std::vector<uint8_t>& bytes) {
            Writeback w{0, (selector & 0x10) != 0, 0};
            const size_t head = w.relative ? 6 : 8;
            if (bytes.size() <= head) {
                bytes.clear();
                return;
            }
            std::memcpy(&w.word0, bytes.data(), 4);
            std::memcpy(&w.word5, bytes.data() + 4, head - 4);
            bytes.erase(bytes.begin(), bytes.begin() + head);
            std::lock_guard g(pending.mu);
            pending.queued[q.hif][q.queue].push_back(w);
        });
    M().Settle();
    return 0;
}
