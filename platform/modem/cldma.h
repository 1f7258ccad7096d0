// The modem's two CLDMA engines (HIF 0 of the SAP core, HIF 1 of the MD core) as hardware: register windows A
// and B in the device's address space (reached through BAR2), eight TX and eight RX queues walking GPD rings
// in host memory by DMA, interrupt status (write 1 to clear) with mask state that latches while masked and
// drives the engine's MAC vector (1 or 2) while unmasked, and the reset block at 0x10001000. Each engine's
// firmware exchanges whole packets with the host: what the host sends goes to the firmware's sink, what the
// firmware sends waits on its RX queue until the host has armed a GPD for it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kernel/vclock.h"

namespace model::modem {

class Modem;
class CldmaUnit;

namespace cldma {
constexpr uint64_t kSapWindowA = 0x10049000;
constexpr uint64_t kSapWindowB = 0x1021D000;
constexpr uint64_t kMdWindowA = 0x1004B000;
constexpr uint64_t kMdWindowB = 0x1021F000;
constexpr uint64_t kWindowSize = 0x2000;
constexpr uint64_t kResetBlock = 0x10001000;
constexpr uint64_t kResetBlockSize = 0x1000;
constexpr unsigned kQueues = 8;
constexpr unsigned kGpdSize = 24;

// Window B.
constexpr uint32_t kTxStartAddr = 0x004; // + 8q, low then high
constexpr uint32_t kTxCurAddr = 0x044;   // + 8q
constexpr uint32_t kTxQueueStatus = 0x084;
constexpr uint32_t kTxStart = 0x088;
constexpr uint32_t kTxResume = 0x08C;
constexpr uint32_t kTxStop = 0x090;
constexpr uint32_t kRxStart = 0x5BC;
constexpr uint32_t kRxResume = 0x5C0;
constexpr uint32_t kRxStop = 0x5C4;
constexpr uint32_t kTxIntStatus = 0x810;
constexpr uint32_t kTxIntMaskState = 0x818;
constexpr uint32_t kTxIntUnmask = 0x820;
constexpr uint32_t kTxIntMask = 0x828;
constexpr uint32_t kTxError0 = 0x830;
constexpr uint32_t kTxError1 = 0x834;
constexpr uint32_t kRxIntStatus = 0x850;
constexpr uint32_t kRxError0 = 0x870;
constexpr uint32_t kRxError1 = 0x874;
// Window A.
constexpr uint32_t kRxStartAddr = 0x478; // + 8q
constexpr uint32_t kRxCurAddr = 0x4B8;   // + 8q
constexpr uint32_t kRxQueueStatus = 0x4F8;
constexpr uint32_t kRxIntMaskState = 0x858;
constexpr uint32_t kRxIntUnmask = 0x860;
constexpr uint32_t kRxIntMask = 0x868;
// Reset block: asserting bit 20 of 0x730 resets the MD engine and holds it in reset until bit 20 of 0x734
// releases it; bit 18 of 0x140 and 0x144 is a second such pair. Held in either, the engine answers no
// register (reads 0, writes lost) and walks no ring.
constexpr uint32_t kResetAssert = 0x730;
constexpr uint32_t kResetRelease = 0x734;
constexpr uint32_t kResetBit = 1u << 20;
constexpr uint32_t kResetAssert2 = 0x140;
constexpr uint32_t kResetRelease2 = 0x144;
constexpr uint32_t kResetBit2 = 1u << 18;

constexpr uint32_t DoneBit(unsigned q) {
    return 1u << q;
}
constexpr uint32_t EmptyBit(unsigned q) {
    return 0x100u << q;
}
constexpr uint32_t ErrorBit(unsigned q) {
    return 0x10000u << q;
}
} // namespace cldma

// One entry of the engines' shared log: register writes of the host, in order, and the engines' DMA.
struct CldmaEvent {
    enum class Kind { RegWrite, DmaRead, DmaWrite, HostFault };
    Kind kind;
    unsigned hif;      // 0 SAP, 1 MD; 2 for the reset block
    uint64_t address;  // device address of the register, or the DMA address
    uint32_t value;    // register value, or the DMA length
    uint64_t sequence; // order over all events of both engines
    Ticks at;
};

// One GPD as the device reads it from host memory.
struct GpdView {
    uint64_t address;
    uint32_t word0; // flags, host mark, RX buffer size
    uint64_t next;
    uint64_t data;
    uint16_t length;
};

// A packet the host sent, as the firmware received it.
struct CldmaPacket {
    unsigned hif;
    unsigned queue;
    std::vector<uint8_t> bytes;
    uint64_t sequence; // order over both engines
    Ticks at;
};

struct CldmaFaults {
    bool txPaused = false;         // the engine fetches no TX GPD (a stalled ring)
    bool stopNeverClears = false;  // a stop command leaves the running bit set
    bool rxLengthOverrun = false;  // the length written into an RX GPD exceeds its buffer
    bool txStallOnNextGpd = false; // once: a TX queue stops with its current GPD pointing past the one it
                                   // still has to send
    Ticks stopLatency = 20 * 10;   // 20 us from a stop command to the running bit clearing
    // Holding the TX side mid-ring: with a limit, the engine takes that many more TX GPDs and then fetches no
    // more (the rest stay device-owned); with txHoldInFlight it begins the next fetch (descriptor read, data
    // not yet) and holds it in flight. A fetch in flight keeps its queue's running bit set, past a stop's
    // latency, until it ends. Any change of the faults lets a held fetch go on.
    int txFetchLimit = -1;
    bool txHoldInFlight = false;
    // Hostile engines. The next N GPDs the engine takes (TX or RX) come back with HWO cleared and nothing
    // done: no TX packet reaches the firmware, no RX packet is written (its length stays as armed).
    int returnUnprocessed = 0;
    // Each GPD's ownership is handed back only after the next one's, that long after it (the data goes in
    // ring order; a queue that stops gives back what it holds first).
    bool returnOutOfOrder = false;
    Ticks outOfOrderGap = 100 * 10;
    // A queue started or resumed from a stop (as after a sleep) keeps reading its current-address register
    // as before the stop until it has finished a GPD.
    bool staleCurAddress = false;
    // A bad peer's write-back into each RX GPD it fills: called on the engine's thread with the queue, the
    // packet, the GPD's first word (flags, host mark, buffer size; HWO already cleared) and its last word
    // (the received length, then 0), as the engine is about to write them; it may change both, bar HWO, which
    // the engine clears all the same (the GPD is handed back).
    std::function<void(unsigned queue, const std::vector<uint8_t>& packet, uint32_t& word0, uint32_t& word5)>
        rxWriteback;
};

class CldmaEngine {
public:
    using Sink = std::function<void(unsigned queue, const std::vector<uint8_t>& bytes)>;

    CldmaEngine(Modem& modem, CldmaUnit& unit, unsigned hif, unsigned vector, uint64_t windowA,
                uint64_t windowB);
    ~CldmaEngine();
    CldmaEngine(const CldmaEngine&) = delete;
    CldmaEngine& operator=(const CldmaEngine&) = delete;

    unsigned Hif() const { return hif_; }
    unsigned Vector() const { return vector_; }

    // Every packet that crossed the boundary: a TX packet as the engine fetched it, an RX packet once written
    // into a host GPD (on the engine's thread). For captures; the firmware does not see it.
    using Tap = std::function<void(bool toHost, unsigned queue, const std::vector<uint8_t>& bytes)>;
    void SetTap(Tap tap);

    // Firmware side.
    void SetFirmware(Sink sink); // receives every TX packet (on the engine's thread)
    void Send(unsigned queue, std::vector<uint8_t> bytes);
    size_t Held(unsigned queue);
    std::vector<CldmaPacket> Received(); // TX packets in arrival order
    void ForgetReceived();               // Received starts empty again (WaitReceived counts from there)
    bool WaitReceived(size_t count, Ticks deadline);
    bool WaitDelivered(uint64_t count, Ticks deadline); // RX packets written into host GPDs
    uint64_t Delivered();
    // RX stop commands the host wrote (for firmware that acts as the host stops its receive side).
    uint64_t RxStops();
    bool WaitRxStops(uint64_t count, Ticks deadline);

    // The ring the device finds at a queue's start address, followed by next addresses until it closes (at
    // most 1024 GPDs; a ring that does not close ends where a read fails).
    std::vector<GpdView> Ring(bool rx, unsigned queue);

    // Faults.
    void SetFaults(const CldmaFaults& faults);
    void RaiseTxError(unsigned queue, uint32_t reg0, uint32_t reg1);
    void RaiseRxError(unsigned queue, uint32_t reg0, uint32_t reg1);
    void LoseTxStartAddresses();     // as after the device slept without the host saving them
    bool WaitTxHeld(Ticks deadline); // a TX fetch is held in flight (txHoldInFlight)

    // Register side (the modem's BAR2 decode; the modem's lock is held).
    bool Decodes(uint64_t deviceAddr) const;
    uint32_t Read(uint64_t deviceAddr);
    void Write(uint64_t deviceAddr, uint32_t value);
    bool IrqLevel(); // an unmasked status bit is set
    void Reset();    // the reset block's assertion
    // The modem's reset (reset unit, function-level reset, power): the engine as after power-on, the
    // packets the firmware had queued for the host gone, no reset pair holding it.
    void PowerOnReset();
    // The reset block holds (or releases) the engine in reset for one of its two pairs (0 or 1).
    void HoldReset(unsigned pair, bool held);
    bool InReset();

private:
    struct Queue {
        uint64_t start = 0;
        uint64_t cur = 0;
        bool running = false;
        std::optional<Ticks> stopAt;
        uint64_t generation = 0;
        bool inFlight = false;            // a TX fetch has begun and not ended
        std::optional<uint64_t> staleCur; // what the current-address register reads meanwhile
        // A GPD finished whose ownership the engine has not handed back yet: its address and word 0.
        std::optional<std::pair<uint64_t, uint32_t>> deferred;
    };

    uint32_t ReadA(uint32_t off);
    uint32_t ReadB(uint32_t off);
    void WriteA(uint32_t off, uint32_t value);
    void WriteB(uint32_t off, uint32_t value);
    void Settle(); // applies stops whose latency has passed
    void Command(std::array<Queue, cldma::kQueues>& queues, uint32_t bits, int kind);
    void Kick();
    void Main();
    bool StepTx(unsigned q);
    bool StepRx(unsigned q);
    bool Dma(bool write, uint64_t addr, void* data, size_t length);
    bool DmaWord(bool write, uint64_t addr, uint32_t* value);
    void HostFault(uint64_t addr, const char* what);
    void Refresh();
    // Hands back a GPD whose ownership was held back (returnOutOfOrder), raising its done bit.
    void ReleaseDeferred(bool rx, unsigned q);
    // Finishes a GPD: HWO cleared now, or held back until the next one's (returnOutOfOrder); `advance`
    // (under mu_) moves the queue on once the GPD is done. False when the ownership write failed.
    bool ReturnGpd(bool rx, unsigned q, uint64_t addr, uint32_t w0, const std::function<void()>& advance);

    Modem& modem_;
    CldmaUnit& unit_;
    const unsigned hif_;
    const unsigned vector_;
    const uint64_t windowA_;
    const uint64_t windowB_;

    std::mutex mu_; // engine registers and queues; taken inside the modem's lock, never around DMA
    std::array<Queue, cldma::kQueues> tx_{};
    std::array<Queue, cldma::kQueues> rx_{};
    uint32_t txStatus_ = 0;
    uint32_t rxStatus_ = 0;
    uint32_t txMask_ = 0xFFFF; // done and empty masked, errors unmasked, after reset
    uint32_t rxMask_ = 0xFFFF;
    uint32_t txErr_[2] = {};
    uint32_t rxErr_[2] = {};
    unsigned resetHeld_ = 0; // a bit per reset pair that holds the engine
    uint64_t rxStops_ = 0;
    std::array<std::deque<std::vector<uint8_t>>, cldma::kQueues> held_;
    std::unordered_map<uint32_t, uint32_t> plainA_, plainB_;
    CldmaFaults faults_;

    // Firmware and thread state, under the scheduler lock.
    uint64_t delivered_ = 0;
    uint64_t faultsChanged_ = 0; // counts SetFaults calls: a held fetch waits for the next
    bool txHeld_ = false;
    Sink sink_;
    Tap tap_;           // under the scheduler lock
    int sinkCalls_ = 0; // sink calls running (under the scheduler lock)
    std::vector<CldmaPacket> received_;
    bool kicked_ = false;
    bool stop_ = false;
    Thread thread_;
};

// Both engines, the reset block and the shared log.
class CldmaUnit {
public:
    explicit CldmaUnit(Modem& modem);

    CldmaEngine& Engine(unsigned hif) { return hif == 0 ? sap_ : md_; }
    // The modem's reset: both engines and the reset block as after power-on.
    void PowerOnReset();
    bool Decodes(uint64_t deviceAddr) const;
    uint32_t Read(uint64_t deviceAddr);
    void Write(uint64_t deviceAddr, uint32_t value);

    // Both engines' TX packets in arrival order.
    std::vector<CldmaPacket> Sent();
    uint64_t NextSequence();

    std::vector<CldmaEvent> Log();
    void ClearLog();
    void Record(CldmaEvent::Kind kind, unsigned hif, uint64_t address, uint32_t value);
    void SetLogging(bool on);

private:
    std::mutex mu_; // the log and the reset block
    std::unordered_map<uint32_t, uint32_t> reset_;
    std::deque<CldmaEvent> log_;
    uint64_t sequence_ = 0;
    uint64_t packets_ = 0;
    bool logging_ = true;
    CldmaEngine sap_;
    CldmaEngine md_;
};

} // namespace model::modem
