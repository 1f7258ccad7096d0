// The modem as a PCIe peer: its PCI function (configuration space, MSI-X table), the resources it is granted
// (three memory BARs and messages or a line), BAR0 with the PCIe MAC and the power and boot registers, BAR2
// as the ATR window onto the device's address space with the MHCCIF blocks, BAR4, and the firmware thread
// that answers the host's doorbells. Device DMA goes through the ATR windows the driver programmed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kernel/device_model.h"
#include "kernel/vclock.h"
#include "modem/cldma.h"
#include "modem/dpmaif.h"
#include "modem/mac.h"
#include "modem/mhccif.h"
#include "pci/config_space.h"
#include "pci/pci_function.h"

namespace model::modem {

// BAR0 registers beyond the MAC's interrupt and ATR registers.
namespace reg {
constexpr uint32_t kPmStatus = 0x150;
constexpr uint32_t kHostAwake = 0x348; // bit 7: host holds the device awake
constexpr uint32_t kResumeState = 0xD0C;
constexpr uint32_t kBootStatus = 0xD1C;
constexpr uint32_t kAwake = 0xD28; // bits 0-4 all set: awake
constexpr uint32_t kSleepSet = 0xE50;
constexpr uint32_t kSleepClear = 0xE54;
constexpr uint32_t kSleepForbid = 0x2; // bit of the E50/E54 control word
constexpr uint32_t kAwakeBits = 0x1F;
} // namespace reg

// Device-to-host status bits the firmware raises in MHCCIF.
namespace d2h {
constexpr uint32_t kAwake = 0x1;
constexpr uint32_t kHostState0Ack = 0x4;
constexpr uint32_t kHostState2Ack = 0x8;
constexpr uint32_t kHostState3Ack = 0x10;
constexpr uint32_t kBootEvent = 0x20; // the boot status changed: the host reads it again
constexpr uint32_t kSuspendAck1 = 0x800;
constexpr uint32_t kResumeAck1 = 0x1000;
constexpr uint32_t kSuspendAck2 = 0x2000;
constexpr uint32_t kResumeAck2 = 0x4000;
} // namespace d2h

constexpr uint32_t kPmSuspendCode = 0x53550000;
constexpr uint32_t kPmResumeCode = 0x52450000;

// Host-to-device channels the firmware answers by default.
namespace ch {
constexpr unsigned kHostState0 = 1;
constexpr unsigned kHostState3 = 2;
constexpr unsigned kWake = 3;
constexpr unsigned kSuspend1 = 9;
constexpr unsigned kResume1 = 10;
constexpr unsigned kSuspend2 = 11;
constexpr unsigned kResume2 = 12;
} // namespace ch

enum class InterruptKind { Messages, Line };

struct Options {
    // Identity.
    uint16_t vendorId = 0x2D4A;
    uint16_t deviceId = 0x5C62;
    uint8_t revision = 0x01;
    uint32_t classCode = 0x0D4000;
    uint16_t subsystemVendorId = 0x2D4A;
    uint16_t subsystemId = 0x0C62;
    // Capabilities.
    bool msiCapability = true;
    bool msixCapability = true;
    bool pcieCapability = true;
    bool l1ssCapability = true;
    bool ltrCapability = true;
    bool aerCapability = true;
    uint8_t aspmSupport = 3;   // link capabilities bits 10-11: 1 L0s, 2 L1, 3 both
    uint8_t l1ssSupport = 0xF; // L1 PM substates capabilities bits 0-3
    uint16_t msixTableSize = 32;
    uint8_t msixTableBir = 0;
    uint32_t msixTableOffset = 0x4000;
    uint8_t msixPbaBir = 0;
    uint32_t msixPbaOffset = 0x5000;
    // Malformed lists: the next pointer of the last standard capability (0x40: a cycle; 0x01 or 0xFF: out of
    // range) and of the last extended capability (0x100: a cycle; 0xFFD-0xFFF: out of range).
    std::optional<uint8_t> lastCapabilityNext;
    std::optional<uint16_t> lastExtendedNext;
    // Resources granted: memory BARs (3 is right; 2 or 4 are wrong grants) and interrupts.
    unsigned memoryBars = 3;
    std::array<uint64_t, 4> barBase = {0xE0400000, 0xE0000000, 0xE0408000, 0xE040A000};
    std::array<uint64_t, 4> barSize = {0x8000, 0x400000, 0x2000, 0x1000};
    InterruptKind interrupts = InterruptKind::Messages;
    unsigned interruptCount = 32; // messages 1-32 (33 is a wrong grant), lines 1 (2 is wrong)
    // Power: the device sleeps on its own when nothing holds it awake.
    bool autoSleep = true;
    Ticks wakeLatency = 200 * 10; // 200 us
    Ticks idleBeforeSleep = 5 * kTicksPerMs;
    Ticks ackDelay = 100 * 10; // firmware's answer to a doorbell
    uint32_t bootStatus = 0;
    uint32_t resumeState = 1;
    // A function-level reset: how long the function stays in reset after the host initiated it.
    Ticks flrDuration = 20 * kTicksPerMs;
};

// What the function's state kept from the host, counted: BAR accesses while the function does not decode
// memory (memory space off, D3hot, power off, in reset), DMA while it may not master the bus, and messages it
// could not send.
struct Gated {
    uint64_t barAccesses = 0;
    uint64_t dma = 0;
    uint64_t messages = 0;
};

struct MemoryResource {
    uint64_t base;
    uint64_t length;
};

struct InterruptResource {
    InterruptId id;
    bool message; // else a level-triggered line
};

// What the PnP model turns into the raw and translated resource lists, in this order.
struct Resources {
    std::vector<MemoryResource> memory;
    std::vector<InterruptResource> interrupts;
};

struct Doorbell {
    unsigned channel;
    Ticks at;
};

struct Reaction {
    uint32_t bits;   // device-to-host status raised in answer
    Ticks delay;     // after the doorbell (after the wake-up for the wake channel)
    uint32_t pmCode; // non-zero: answered only when the PM request word carries this code
};

class Modem : public pci::Endpoint {
public:
    explicit Modem(const Options& options = {});
    ~Modem() override;
    Modem(const Modem&) = delete;
    Modem& operator=(const Modem&) = delete;

    const Options& Opts() const { return options_; }
    const Resources& Granted() const { return resources_; }
    // The register handler behind granted memory range `index` (0 BAR0, 1 BAR2, 2 BAR4, 3 a fourth range).
    MmioHandler& Bar(unsigned index);

    // pci::Endpoint
    uint32_t ReadConfig(uint32_t offset, uint8_t* dst, uint32_t length) override;
    uint32_t WriteConfig(uint32_t offset, const uint8_t* src, uint32_t length) override;
    uint32_t MsixTableSize() override;
    bool MsixSetMessage(uint32_t entry, uint32_t message) override;
    bool MsixSetMasked(uint32_t entry, bool masked) override;
    bool MsixGetEntry(uint32_t entry, uint32_t* message, bool* masked) override;

    // Firmware side.
    void RaiseToHost(uint32_t bits);  // MHCCIF device-to-host status
    void LatchSources(uint32_t bits); // MAC status bits (vector v: bit 24 + v; groups 8, 9)
    void SetSourceLevel(uint32_t bits, bool high);
    void SetBootStatus(uint32_t value);   // bits 0-15 and 26-27 are the device's
    void SetSubsystemVendor(uint16_t id); // the firmware reports its own id in place of the boot ROM's
    uint32_t BootStatus();
    uint32_t HostRequest(); // bits 28-31 of the boot-status register
    void SetResumeState(uint32_t value);
    void SetPmStatus(uint32_t value);
    bool Awake();
    uint32_t PmRequest();
    // Device DMA by one of the modem's engines (named in a fault report): device address -> ATR outbound
    // window -> host memory the driver made visible to this device. Outside every window, or outside the
    // device-visible ranges: a device fault.
    bool DmaRead(uint64_t deviceAddr, void* dst, size_t length, const char* engine = "modem");
    bool DmaWrite(uint64_t deviceAddr, const void* src, size_t length, const char* engine = "modem");
    // Descriptor ownership words: acquire on read, release on write.
    bool DmaReadAcquire32(uint64_t deviceAddr, uint32_t* value, const char* engine = "modem");
    bool DmaWriteRelease32(uint64_t deviceAddr, uint32_t value, const char* engine = "modem");
    std::optional<uint64_t> TranslateDma(uint64_t deviceAddr, size_t length);
    DmaRequester Requester() const { return requester_; }

    // The two CLDMA engines and their log; an engine calls CldmaIrqChanged after its status changed.
    CldmaUnit& Cldma() { return *cldma_; }
    void CldmaIrqChanged();

    // The data-path engine behind BAR2.
    modem::Dpmaif& DataPath() { return *dpmaif_; }

    // Firmware answers to doorbells; none for a channel: the doorbell is only logged.
    void SetReaction(unsigned channel, std::optional<Reaction> reaction);

    // The PCI function. Power state as the PMCSR says (0 D0 .. 3 D3hot); main power off is D3cold, and
    // power back on is a fundamental reset. A reset (function-level, fundamental) loses configuration, the
    // MAC's windows and interrupt state, MHCCIF and the firmware's state: the modem is back in its boot ROM.
    // The constructor leaves the function as the bus enumerated it (BARs assigned, decoding and mastering).
    void SetMainPower(bool on);
    bool MainPower();
    unsigned PowerState(); // PMCSR bits 0-1
    bool InReset();        // a function-level reset is running
    uint64_t Resets();     // resets the function went through
    Gated GatedAccesses();
    // The reset unit resets the modem's engines: both CLDMA engines and the data path as after power-on,
    // nothing they held kept.
    void ResetEngines();
    // Called after each reset, outside the modem's lock (firmware models start over from the boot ROM).
    void OnReset(std::function<void()> listener);
    // Wake: in D3hot with PME enabled, a device-side event sets PME status and signals the bus.
    void SetPmeSink(std::function<void()> sink);
    uint64_t PmeSignals();

    // Faults.
    void SetLinkLost(bool lost);
    void WithholdAck(unsigned channel, bool withhold);
    // Holds the host at its register accesses through BAR2: the tap runs on the accessing thread with the
    // device address, before the access reaches its block and outside the modem's lock, where on hardware
    // an interrupt or a busy bus can stall that processor. Empty: none.
    using RegisterTap = std::function<void(bool write, uint64_t deviceAddr, uint32_t value)>;
    void SetRegisterTap(RegisterTap tap);
    // The same once a read through BAR2 has completed (write false, the value the host got): the processor
    // can equally be stalled or preempted right after the load, before the host acts on the value.
    void SetReadDoneTap(RegisterTap tap);

    // Observation.
    uint64_t DoorbellCount(unsigned channel);
    bool WaitDoorbell(unsigned channel, uint64_t count, Ticks deadline);
    std::vector<Doorbell> Doorbells();
    std::optional<uint32_t> UnmodelledWrite(unsigned bar, uint64_t offset); // last value written
    uint64_t UnmodelledWrites(unsigned bar);
    uint64_t StrayHostAccesses(); // BAR2 accesses that no inbound ATR window translates
    uint32_t MacStatus();
    uint64_t HostAwakeHolds(); // host writes of the host-awake register with its bit 7 set

private:
    class BarPort;
    class Output;
    struct Pending {
        Ticks due;
        uint32_t bits;
    };

    enum class MsixPart { None, Table, Pba };

    void BuildConfig();
    void ResetLocked(); // caller holds mu_; listeners are due afterwards
    void AfterReset();  // outside mu_: listeners, then a PME that is due
    bool Present() const;
    bool InResetLocked() const;
    bool Decodes(unsigned bar) const;
    bool Masters() const;
    void UpdateLine();
    void SignalPmeLocked();
    void FlushPme();
    MsixPart MsixAt(unsigned bar, uint64_t offset) const;
    uint32_t MsixRead(MsixPart part, uint64_t offset) const;
    uint32_t BarRead(unsigned bar, uint64_t offset, unsigned width);
    void BarWrite(unsigned bar, uint64_t offset, uint32_t value, unsigned width);
    uint32_t Bar0Read(uint32_t offset);
    void Bar0Write(uint32_t offset, uint32_t value);
    uint32_t DeviceRead(uint64_t deviceAddr);
    void DeviceWrite(uint64_t deviceAddr, uint32_t value, uint64_t barOffset);
    void RecordUnmodelled(unsigned bar, uint64_t offset, uint32_t value);
    void UpdateMhccifLevel();
    void UpdateCldmaLevels();
    void UpdateDpmaifLines(); // caller holds mu_
    void UpdatePower();
    Ticks WakeRequest();
    void SyncMsixControl();
    void RingDoorbell(unsigned channel); // caller holds mu_
    std::optional<uint64_t> ResolveDma(const char* what, const char* engine, uint64_t deviceAddr,
                                       size_t length);
    void FirmwareMain();
    // Takes and lets go the lock.
    void RunTap(RegisterTap Modem::*tap, unsigned bar, uint64_t offset, bool write, uint32_t value);
    uint32_t BarReadThrough(unsigned bar, uint64_t offset, unsigned width);

    Options options_;
    Resources resources_;
    std::vector<std::unique_ptr<BarPort>> bars_;
    std::unique_ptr<Output> output_;
    InterruptId firstId_ = 0;
    unsigned idCount_ = 0;
    DmaRequester requester_ = kAnyRequester;

    std::mutex mu_; // device state; taken before the scheduler lock, never inside it
    pci::ConfigSpace cfg_;
    uint8_t msixCap_ = 0;
    uint8_t pmCap_ = 0;
    uint8_t pcieCap_ = 0;
    MacConfig macConfig_;
    bool mainPower_ = true;
    Ticks resetUntil_ = 0;
    uint64_t resets_ = 0;
    Gated gated_;
    bool lineRequested_ = false;
    bool lineOut_ = false;
    bool pmeDue_ = false;
    uint64_t pmeSignals_ = 0;
    std::function<void()> pmeSink_;
    std::vector<std::function<void()>> resetListeners_;
    std::unique_ptr<Mac> mac_;
    Mhccif mhccif_;
    bool linkLost_ = false;
    uint32_t pmStatus_ = 0;
    uint32_t hostAwake_ = 0;
    uint64_t hostAwakeHolds_ = 0;
    uint32_t resumeState_ = 0;
    uint32_t bootStatus_ = 0;
    uint32_t sleepCtl_ = 0;
    enum class Power { Awake, Waking, Asleep } power_ = Power::Awake;
    Ticks wakeAt_ = 0;
    Ticks idleSince_ = 0;
    std::array<std::map<uint64_t, uint32_t>, 4> unmodelled_;
    std::array<uint64_t, 4> unmodelledCount_{};
    std::unordered_map<uint64_t, uint32_t> plain_[4]; // plain registers of BAR4 and a fourth range
    uint64_t stray_ = 0;
    RegisterTap tap_;
    std::atomic<bool> tapSet_{false}; // spares every other access the lock
    RegisterTap readDoneTap_;

    // Firmware state, under the scheduler lock.
    bool stop_ = false;
    std::deque<unsigned> rung_;
    std::vector<Pending> pending_;
    std::array<std::optional<Reaction>, mhccif::kChannels> reactions_{};
    uint32_t withheld_ = 0;
    std::array<uint64_t, mhccif::kChannels> doorbellCount_{};
    std::deque<Doorbell> log_;
    Thread firmware_;
    std::unique_ptr<modem::Dpmaif> dpmaif_;
    std::unique_ptr<CldmaUnit> cldma_; // last: its engine threads go first
};

} // namespace model::modem
