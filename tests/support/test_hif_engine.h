// A CLDMA stand-in for tests: installed as the engine of the two CLDMA HIF ids (0 SAP, 1 MD) until the CLDMA
// engine exists. Buffers the library sends go to the modem model's firmware (a sink the test sets); the
// firmware sends buffers up through the port proxy, by channel or, for the raw boot ports, by queue. It
// counts the engine operations the dispatchers call.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "kernel/vclock.h"

namespace tarvex::test {

struct SentPacket {
    uint32_t hif;
    uint32_t queue;
    std::vector<uint8_t> bytes;
    model::Ticks at;
};

struct EngineCounts {
    int create = 0;
    int destroy = 0;
    int init = 0;
    int hwInit = 0;
    int start = 0;
    int stop = 0;
    int dump = 0;
    int reset = 0;
    int setState = 0;
    uint32_t ringMode = 0;
    bool live = false; // created and not destroyed
};

class TestHifEngine {
public:
    using Sink = std::function<void(uint32_t hif, uint32_t queue, const std::vector<uint8_t>& bytes)>;

    TestHifEngine();  // installs itself for HIF ids 0 and 1
    ~TestHifEngine(); // uninstalls
    TestHifEngine(const TestHifEngine&) = delete;
    TestHifEngine& operator=(const TestHifEngine&) = delete;

    void SetFirmware(Sink sink);
    void SetSendResult(int result); // non-zero: every send is refused with it (the caller keeps the buffer)
    void SetTxFree(int count);

    // From the firmware: a buffer with a CCCI header, dispatched by channel; a raw one, by queue.
    int SendUp(uint32_t hif, const std::vector<uint8_t>& bytes);
    int SendUpRaw(uint32_t hif, uint32_t queue, const std::vector<uint8_t>& bytes);

    std::vector<SentPacket> Sent();
    bool WaitSent(size_t count, model::Ticks deadline);
    EngineCounts Of(uint32_t hif);

    static TestHifEngine* Current();

    // Engine operations (called through the HIF dispatchers).
    struct Ops;

private:
    friend struct Ops;
    Sink sink_;
    int sendResult_ = 0;
    int txFree_ = 64;
    std::vector<SentPacket> sent_;
    EngineCounts counts_[2];
    int objects_[2] = {};
};

} // namespace tarvex::test
