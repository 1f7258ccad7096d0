// The modem's DPMAIF engine as hardware: the UL and DL register blocks with their command registers, the
// DRB, BAT and PIT rings in host memory reached by device DMA, the interrupt status and mask registers and
// the two interrupt lines (vectors 0 and 5). Behind it a small packet network: what the host sends on a
// channel is echoed, answered, counted or dropped, and the network can originate traffic of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "kernel/vclock.h"

namespace model::modem {

class Dpmaif {
public:
    // What the engine uses of the modem around it.
    struct Bus {
        std::function<bool(uint64_t, void*, size_t)> read;
        std::function<bool(uint64_t, const void*, size_t)> write;
        std::function<bool(uint64_t, uint32_t*)> readAcquire32;
        std::function<bool(uint64_t, uint32_t)> writeRelease32;
        std::function<void()> linesChanged; // the modem samples Lines() again
    };

    enum class Mode { Count, Echo, IcmpReply, Drop };

    struct Faults {
        std::set<uint32_t> stuckBusy;   // command registers whose busy bit never clears
        bool linkDown = false;          // the DRB read positions read 0xFFFF
        uint32_t drbReadAhead = 0;      // DRBs the read positions report beyond those really read
        bool ulStall = false;           // the UL side stops consuming DRBs
        bool drbWriteBack = false;      // the UL side clears the first word of each DRB it has read
        bool batWriteStuck = false;     // the BAT write index ignores BAT-add doorbells
        uint32_t payloadOffset = 64;    // where a payload starts in its normal buffer
        int64_t seqGapAt = -1;          // DL packet number whose message entry skips a sequence number
        int64_t invalidBidAt = -1;      // DL packet number given a normal buffer id beyond the BAT
        int64_t invalidFragBidAt = -1;  // DL packet number given a fragment buffer id beyond its BAT
        int64_t fragOverrunAt = -1;     // DL packet number whose fragment length runs past its buffer
        uint32_t fragmentAbove = 0;     // payload bytes above this go into fragment buffers (0: never)
        int64_t normalMoreAt = -1;      // DL packet number whose normal payload entry claims "more" alone
        int64_t lastBeforeFragsAt = -1; // DL packet number whose normal entry claims "last" before fragments
        int64_t normalOverrunAt = -1;   // DL packet number whose normal payload length runs past its buffer
        int64_t duplicateBidAt = -1;    // DL packet number given the previous packet's normal buffer id
        int64_t bidAheadAt = -1;        // DL packet number written into a BAT entry not yet read
        bool pitWriteBeyond = false;    // the PIT write index registers read beyond the ring
        int64_t pitWriteEarlyAt = -1;   // DL packet number whose PIT write index is published 500 us early
        bool dlStall = false;           // the DL side writes no packet though buffers are available
        uint32_t batPrefetch = 0;       // BAT entries read at a time and used last first (0: one, in order)
    };

    struct Packet {
        unsigned channel = 0;
        std::vector<uint8_t> bytes;
        bool drop = false;    // DL: the message entry's drop bit
        unsigned queue = 0;   // DL: RX queue
        uint8_t checksum = 0; // DL: checksum result bits
    };

    struct RegWrite {
        uint32_t address;
        uint32_t value;
        bool operator==(const RegWrite&) const = default;
    };

    struct Stats {
        uint64_t ulPackets = 0; // whole packets read from DRBs
        uint64_t ulBytes = 0;
        uint64_t ulMalformed = 0;
        uint64_t ulDropped = 0; // by the network's drop mode
        uint64_t dlPackets = 0; // written into host buffers
        uint64_t dlBytes = 0;
        uint64_t dlWaiting = 0;               // queued for delivery, not yet written
        std::array<uint64_t, 2> dlPerQueue{}; // written, by RX queue
        uint64_t pitReleased = 0;
        std::array<uint64_t, 256> ulPerChannel{};
    };

    explicit Dpmaif(Bus bus);
    ~Dpmaif();
    Dpmaif(const Dpmaif&) = delete;
    Dpmaif& operator=(const Dpmaif&) = delete;

    static bool Decodes(uint64_t deviceAddr);
    // A reset of the modem: registers, rings and queued DL packets back to their reset state (the network,
    // its modes, faults, capture and statistics stay).
    void Reset();
    // Host register accesses; the modem serialises them under its lock.
    uint32_t Read(uint64_t deviceAddr);
    void Write(uint64_t deviceAddr, uint32_t value);
    // Interrupt lines of RX queue 0 (vector 0, also the UL events) and RX queue 1 (vector 5).
    std::array<bool, 2> Lines();

    // Network.
    void SetMode(unsigned channel, Mode mode);
    // The RX queue that the network's packets on `channel` (answers and originated traffic) arrive on.
    void SetRxQueue(unsigned channel, unsigned queue);
    void Deliver(Packet packet); // originates one packet towards the host
    // Originates `count` IPv4 UDP datagrams on `channel` at `perSecond`, sizes taken in turn from `sizes`.
    void Originate(unsigned channel, uint64_t count, uint64_t perSecond, std::vector<uint32_t> sizes);
    void Capture(bool on); // keep the packets the host sends
    std::vector<Packet> Captured();
    // Every packet that crossed the boundary: a UL packet once read whole from its DRBs, a DL packet once
    // written into host buffers (on the engine's thread). For captures; the network does not see it.
    using Tap = std::function<void(bool toHost, unsigned channel, const std::vector<uint8_t>& bytes)>;
    void SetTap(Tap tap);
    bool WaitUl(uint64_t packets, Ticks deadline);
    bool WaitDl(uint64_t packets, Ticks deadline);

    void SetFaults(const Faults& faults);
    // Latches interrupt status bits as the engine's own events do.
    void RaiseStatus(uint32_t ulBits, uint32_t dlBits);
    Stats Statistics();
    std::vector<RegWrite> Log();
    void ClearLog();
    uint64_t Accesses(); // host register reads and writes so far

private:
    struct Ring {
        uint64_t base = 0;
        uint32_t count = 0;
        uint32_t rd = 0;
        uint32_t wr = 0;
    };
    struct Pit {
        uint64_t base = 0;
        uint32_t count = 0;
        uint32_t wr = 0;
        uint64_t written = 0;
        uint64_t released = 0;
        uint32_t seq = 0;
    };
    struct Ul {
        uint64_t base = 0;
        uint32_t entries = 0;
        uint32_t rd = 0;
        uint64_t pending = 0; // DRBs added and not yet read
        std::vector<uint8_t> partial;
        unsigned channel = 0;
        uint32_t length = 0;
        bool inPacket = false;
    };

    uint32_t Plain(uint32_t address) const;
    void Command(uint32_t address, uint32_t value);
    void Kick();
    void Main();
    bool ServeUl(unsigned q);
    bool ServeDl();
    void Network(unsigned channel, std::vector<uint8_t> bytes);
    Tap TapNow();

    Bus bus_;
    std::mutex mu_; // engine state; taken inside the modem's lock, never around a bus call
    std::map<uint32_t, uint32_t> regs_;
    uint64_t accesses_ = 0;
    uint32_t ulMask_ = 0xFFFFFFFF;
    uint32_t dlMask_ = 0; // out of reset the DL line and done interrupts are open
    uint32_t ulStatus_ = 0;
    uint32_t dlStatus_ = 0;
    bool dlEnabled_ = false;
    Ring bat_, frag_;
    std::array<Pit, 2> pit_{};
    std::array<Ul, 5> ul_{};
    Faults faults_;
    std::array<Mode, 256> modes_{};
    std::array<uint8_t, 256> rxQueues_{};
    std::deque<Packet> dl_;
    uint64_t dlNumber_ = 0;
    std::deque<uint32_t> batCache_; // normal BAT entries read and not yet used
    uint32_t lastBid_ = 0;
    uint64_t epoch_ = 0; // resets so far: a serve that read across one writes nothing back
    bool capture_ = false;
    std::vector<Packet> captured_;
    Tap tap_;
    std::vector<RegWrite> log_;
    Stats stats_;
    struct Origin {
        unsigned channel;
        uint64_t left;
        Ticks interval;
        Ticks next;
        std::vector<uint32_t> sizes;
        uint64_t n = 0;
    };
    std::vector<Origin> origins_;

    std::atomic<bool> work_{false};
    std::atomic<uint64_t> ulDone_{0};
    std::atomic<uint64_t> dlDone_{0};
    std::atomic<Ticks> nextOrigin_{kForever};
    bool stop_ = false; // under the scheduler lock
    Thread thread_;
};

} // namespace model::modem
