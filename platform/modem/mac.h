// The modem's PCIe MAC as the host sees it in BAR0: interrupt status (write 1 to clear), the line-mode enable
// and mask, the message-mode mask, the interrupt gate, the MSI vector-count field, the address-translation
// (ATR) table, and the MSI-X table with its pending bits. It turns source bits into messages or a level line.
// A status bit stays set until the host acknowledges it: in line mode the line stays asserted while an
// enabled, unmasked bit is set; in message mode a bit sends one message per event, and a bit left set
// sends no more (unless the latch setting is on, which re-sends a set bit each time it is unmasked).
// Not locked: the modem serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace model::modem {

namespace mac {
constexpr uint32_t kLatchMode = 0x0BC;
constexpr uint32_t kLineEnable = 0x188;
constexpr uint32_t kLineStatus = 0x18C;
constexpr uint32_t kGate = 0x1AC;
constexpr uint32_t kLineUnmask = 0x1F0;
constexpr uint32_t kLineMask = 0x1F4;
constexpr uint32_t kLineAck2 = 0x3CC;
constexpr uint32_t kMsiCount = 0x3EC;
constexpr uint32_t kAtrBase = 0x600;
constexpr uint32_t kAtrWindows = 6;
constexpr uint32_t kAtrEntries = 8;
constexpr uint32_t kAtrEntrySize = 32;
constexpr uint32_t kAtrEnd = kAtrBase + kAtrWindows * kAtrEntries * kAtrEntrySize;
constexpr uint32_t kMsgStatus = 0xF00;
constexpr uint32_t kMsgUnmask = 0x3000;
constexpr uint32_t kMsgMask = 0x3080;
constexpr uint32_t kMsgEnable = 0x3100;
// Windows 0-1 translate host accesses to BAR2 into device addresses; windows 2-5 translate the device's
// DMA addresses into host addresses.
constexpr uint32_t kInboundWindows = 2;

constexpr uint32_t VectorBit(unsigned vector) {
    return 1u << (24 + vector);
}
constexpr uint32_t kGroup8 = 0x000F0000;
constexpr uint32_t kGroup9 = 0x00F00000;
} // namespace mac

// Where the MAC's interrupts go: message `index` of the granted ones, or the level of the line.
class IrqOutput {
public:
    virtual ~IrqOutput() = default;
    virtual void Message(unsigned index) = 0;
    virtual void Line(bool asserted) = 0;
};

struct MacConfig {
    bool messageMode = true; // messages granted (else one line)
    unsigned messages = 32;  // granted messages
    bool msix = true;        // messages go through the MSI-X table (else plain MSI)
    unsigned msixTableSize = 32;
};

class Mac {
public:
    Mac(IrqOutput& out, const MacConfig& config);

    // Host register access to the MAC's offsets; Handles() tells which offsets these are.
    static bool Handles(uint32_t offset);
    uint32_t Read(uint32_t offset) const;
    void Write(uint32_t offset, uint32_t value);

    // Device side: a pulse latches status bits; a level keeps them set while it is high.
    void Latch(uint32_t bits);
    void SetLevel(uint32_t bits, bool high);
    uint32_t Status() const { return latch_ | level_; }

    // MSI-X table (16 bytes per entry) and pending-bit array, offsets relative to each.
    uint32_t TableRead(uint32_t offset) const;
    void TableWrite(uint32_t offset, uint32_t value);
    uint32_t PbaRead(uint32_t offset) const;
    uint32_t TableSize() const { return config_.msix ? config_.msixTableSize : 0; }
    bool SetEntryMasked(uint32_t entry, bool masked);
    bool SetEntryMessage(uint32_t entry, uint32_t message);
    bool GetEntry(uint32_t entry, uint32_t* message, bool* masked) const;
    // MSI-X enable and function mask from the message control register.
    void SetMsixControl(bool enabled, bool functionMask);

    // ATR: host address in BAR2 -> device address; device DMA address -> host address. Empty when no enabled
    // window holds the whole range.
    std::optional<uint64_t> Inbound(uint64_t hostAddr, uint64_t length) const;
    std::optional<uint64_t> Outbound(uint64_t deviceAddr, uint64_t length) const;

    // A lost link delivers nothing and drops the line.
    void SetLinkUp(bool up);

private:
    struct Entry {
        uint32_t addrLo = 0;
        uint32_t addrHi = 0;
        uint32_t data = 0;
        uint32_t control = 1; // bit 0: masked
        uint32_t message = 0;
        bool pending = false;
    };

    std::optional<uint64_t> Translate(uint32_t firstWindow, uint32_t lastWindow, uint64_t addr,
                                      uint64_t length) const;
    unsigned EntryFor(unsigned bit) const;
    void Signal(unsigned entry);
    void Deliver(unsigned entry);
    bool EntryBlocked(unsigned entry) const;
    void Evaluate();

    IrqOutput& out_;
    MacConfig config_;
    uint32_t latch_ = 0;
    uint32_t level_ = 0;
    uint32_t latchMode_ = 0;
    uint32_t lineEnable_ = 0;
    uint32_t lineMask_ = 0;
    uint32_t gate_ = 1; // held off until the driver opens it
    uint32_t lineAck2_ = 0;
    uint32_t msiCount_ = 0;
    uint32_t msgEnable_ = 0xFFFFFFFF;
    uint32_t signalled_ = 0; // latch setting on: active bits already sent as a message
    uint32_t owed_ = 0;      // bits whose event has not been sent as a message yet
    bool lineAsserted_ = false;
    bool linkUp_ = true;
    bool msixEnabled_ = true;
    bool functionMask_ = false;
    std::array<uint32_t, mac::kAtrWindows * mac::kAtrEntries * mac::kAtrEntrySize / 4> atr_{};
    std::array<Entry, 2048> table_{};
};

} // namespace model::modem
