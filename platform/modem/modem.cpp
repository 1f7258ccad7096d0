/*
 * Plays a PCIe modem towards its driver: config space, BARs, interrupts, DMA and a firmware
 * thread. A host access enters through BarPort, is checked against config space by Decodes, and
 * reaches the MAC, the doorbell block, a DMA engine or plain storage. A doorbell is queued for the
 * firmware thread, whose timed answer sets a status bit and through it a MAC level. mu_ guards
 * register and config state, Lock() the doorbell queues; where both are held, mu_ is taken first.
 * Taps, reset listeners and the PME sink run with mu_ released, so they may call back in.
 */
#include "modem/modem.h"

#include <algorithm>
#include <cstdio>

namespace model::modem {

using namespace pci;

namespace {

constexpr size_t kLogLimit = 1024;

constexpr uint16_t kCommandMemory = 0x0002;
constexpr uint16_t kCommandMaster = 0x0004;
constexpr uint16_t kCommandIntxOff = 0x0400;
constexpr uint16_t kPmcsrState = 0x0003;
constexpr uint16_t kPmcsrPmeEnable = 0x0100;
constexpr uint16_t kPmcsrPmeStatus = 0x8000;
constexpr uint16_t kDevCtlInitiateFlr = 0x8000;

// Width 1 gives 0xFF and width 2 gives 0xFFFF. Width 4 is handled apart because shifting a 32-bit
// value by 32 is undefined.
uint32_t WidthMask(unsigned width) {
    return width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
}

} // namespace

// Ties a registered MMIO range to its index, so that BarRead and BarWrite know which range was
// hit. The simulator keeps a raw pointer to it, so it must live until the destructor has
// unregistered the range.
class Modem::BarPort : public MmioHandler {
public:
    BarPort(Modem& modem, unsigned bar) : modem_(modem), bar_(bar) {}
    uint32_t MmioRead(uint64_t offset, unsigned width) override {
        return modem_.BarRead(bar_, offset, width);
    }
    void MmioWrite(uint64_t offset, uint32_t value, unsigned width) override {
        modem_.BarWrite(bar_, offset, value, width);
    }

private:
    Modem& modem_;
    unsigned bar_;
};

// Runs under the modem's lock, so the order of raises and line changes is the order of the register events.
class Modem::Output : public IrqOutput {
public:
    explicit Output(Modem& modem) : modem_(modem) {}
    void Message(unsigned index) override {
        if (modem_.options_.interrupts != InterruptKind::Messages || index >= modem_.idCount_)
            return;
        // A message is a memory write of the function's: it needs bus mastering and D0.
        if (!modem_.Masters()) {
            // The blocked message is counted and dropped, not kept for later. What may remain of
            // it is a PME, if the function is in D3hot with PME enabled.
            modem_.gated_.messages++;
            modem_.SignalPmeLocked();
            return;
        }
        RaiseInterrupt(modem_.firstId_ + index);
    }
    void Line(bool asserted) override {
        if (modem_.options_.interrupts != InterruptKind::Line)
            return;
        // Keeps what the MAC wants apart from what is driven, so that UpdateLine can raise the
        // line later, when the power state or the command register allows it again.
        modem_.lineRequested_ = asserted;
        modem_.UpdateLine();
    }

private:
    Modem& modem_;
};

Modem::Modem(const Options& options) : options_(options), output_(std::make_unique<Output>(*this)) {
    // BuildConfig describes three ranges with BARs, so a fourth is granted without one; Decodes
    // treats that index specially.
    options_.memoryBars = std::min<unsigned>(options_.memoryBars, 4);
    options_.interruptCount = std::max<unsigned>(options_.interruptCount, 1);
    resumeState_ = options_.resumeState;
    bootStatus_ = options_.bootStatus;
    idleSince_ = Now();

    bool messages = options_.interrupts == InterruptKind::Messages;
    MacConfig& mc = macConfig_;
    mc.messageMode = messages;
    mc.messages = messages ? options_.interruptCount : 1;
    mc.msix = messages && options_.msixCapability;
    mc.msixTableSize = std::max<unsigned>(options_.msixTableSize, 1);
    // The Mac must exist before BuildConfig, which ends by copying the MSI-X control bits into it.
    // It keeps using output_, which is therefore made first.
    mac_ = std::make_unique<Mac>(*output_, mc);
    BuildConfig();
    // As the bus left it after enumeration: memory decoding and bus mastering on.
    cfg_.Set(kCfgCommand, cfg_.Get16(kCfgCommand) | kCommandMemory | kCommandMaster, 2);

    idCount_ = options_.interruptCount;
    firstId_ = AllocateInterruptIds(idCount_);
    requester_ = CreateDmaRequester("modem");
    for (unsigned i = 0; i < idCount_; i++)
        resources_.interrupts.push_back(InterruptResource{firstId_ + i, messages});
    // Range i gets a port with the same index, so index 1 is BAR2 and index 2 is BAR4 to the host.
    for (unsigned i = 0; i < options_.memoryBars; i++) {
        resources_.memory.push_back(MemoryResource{options_.barBase[i], options_.barSize[i]});
        bars_.push_back(std::make_unique<BarPort>(*this, i));
        RegisterMmio(options_.barBase[i], options_.barSize[i], bars_.back().get(), requester_);
    }

    // Host state 2 rings no doorbell: the firmware reports it together with its answer to host state 0.
    reactions_[ch::kHostState0] = Reaction{d2h::kHostState0Ack | d2h::kHostState2Ack, options_.ackDelay, 0};
    // A Reaction holds the status bits to raise, the delay, and the PM code the request word must
    // carry in its upper half; code 0 answers unconditionally.
    reactions_[ch::kHostState3] = Reaction{d2h::kHostState3Ack, options_.ackDelay, 0};
    // No delay is given here because FirmwareMain adds the wake-up time it gets from WakeRequest.
    reactions_[ch::kWake] = Reaction{d2h::kAwake, 0, 0};
    reactions_[ch::kSuspend1] = Reaction{d2h::kSuspendAck1, options_.ackDelay, kPmSuspendCode};
    reactions_[ch::kSuspend2] = Reaction{d2h::kSuspendAck2, options_.ackDelay, kPmSuspendCode};
    reactions_[ch::kResume1] = Reaction{d2h::kResumeAck1, options_.ackDelay, kPmResumeCode};
    reactions_[ch::kResume2] = Reaction{d2h::kResumeAck2, options_.ackDelay, kPmResumeCode};
    // The thread reads reactions_ as soon as a doorbell arrives, so the table is filled before it
    // starts.
    firmware_.Start("modem-firmware", [this] { FirmwareMain(); });
    cldma_ = std::make_unique<CldmaUnit>(*this);
    modem::Dpmaif::Bus bus;
    bus.read = [this](uint64_t a, void* d, size_t n) { return DmaRead(a, d, n, "DPMAIF"); };
    bus.write = [this](uint64_t a, const void* s, size_t n) { return DmaWrite(a, s, n, "DPMAIF"); };
    bus.readAcquire32 = [this](uint64_t a, uint32_t* v) { return DmaReadAcquire32(a, v, "DPMAIF"); };
    bus.writeRelease32 = [this](uint64_t a, uint32_t v) { return DmaWriteRelease32(a, v, "DPMAIF"); };
    // mu_ is not recursive, so the engine must not call this from inside a call made with mu_
    // held. DeviceWrite holds it across Write and updates the lines itself afterwards.
    bus.linesChanged = [this] {
        std::lock_guard<std::mutex> g(mu_);
        UpdateDpmaifLines();
    };
    dpmaif_ = std::make_unique<modem::Dpmaif>(std::move(bus));
}

// The engines go first because their callbacks use the MAC and mu_. The firmware thread is then
// stopped and joined, and the ranges are unregistered before the ports and the interrupt ids they
// rely on disappear.
Modem::~Modem() {
    dpmaif_.reset();
    cldma_.reset();
    {
        auto lk = Lock();
        // Set under Lock() and followed by a notify, so the firmware thread cannot miss it between
        // testing its condition and going to sleep.
        stop_ = true;
        Notify(lk);
    }
    firmware_.Join();
    for (const auto& m : resources_.memory)
        UnregisterMmio(m.base);
    if (options_.interrupts == InterruptKind::Line)
        SetInterruptLine(firstId_, false); // a removed device drops its line
    FreeInterruptIds(firstId_, idCount_);
    DeleteDmaRequester(requester_);
}

MmioHandler& Modem::Bar(unsigned index) {
    // Throws std::out_of_range for an index without a granted range.
    return *bars_.at(index);
}

// ---- configuration space ----

void Modem::BuildConfig() {
    const Options& o = options_;
    bool messages = o.interrupts == InterruptKind::Messages;
    cfg_.SetHeader(o.vendorId, o.deviceId, o.revision, o.classCode, 0x00);
    // A 64-bit BAR takes two 32-bit slots, hence slots 0, 2 and 4.
    cfg_.SetMemoryBar64(0, o.barBase[0], o.barSize[0]);
    cfg_.SetMemoryBar64(2, o.barBase[1], o.barSize[1]);
    cfg_.SetMemoryBar64(4, o.barBase[2], o.barSize[2]);
    cfg_.Set(kCfgSubsystemVendor, o.subsystemVendorId, 2);
    cfg_.Set(kCfgSubsystem, o.subsystemId, 2);
    cfg_.Set(kCfgInterruptPin, 1, 1);

    // PME from D0, D3hot and D3cold; no soft reset on D3hot to D0 (the function keeps its state).
    uint8_t pm = cfg_.AddCapability(kCapPm, 8);
    pmCap_ = pm;
    cfg_.Set(pm + 2, 0xC803, 2);
    cfg_.Set(pm + 4, 0x0008, 2);
    // Software may change the power state and PME enable (0x0003 and 0x0100). PME status is
    // cleared by writing 1, and until that happens SignalPmeLocked reports nothing further.
    cfg_.SetWritable(pm + 4, 0x0103, 2);
    cfg_.SetWriteOneToClear(pm + 4, 0x8000, 2);
    if (o.msiCapability) {
        uint8_t msi = cfg_.AddCapability(kCapMsi, 24);
        uint32_t control = 0x0180 | (5u << 1); // per-vector masking, 64-bit, 32 messages capable
        if (messages && !o.msixCapability) {
            // Finds the largest power of two not above the count, since MSI grants vectors in
            // powers of two. For 6 messages the loop passes 2 and 4 and stops at 8, so log2 is 2
            // and control becomes 0x018A | 0x21 = 0x01AB.
            unsigned log2 = 0;
            while ((2u << log2) <= std::min(o.interruptCount, 32u))
                log2++;
            control |= 1u | (log2 << 4);
        }
        cfg_.Set(msi + 2, control, 2);
        // Leaves the enable bit and the three bits of the granted message count writable; the
        // capable count stays fixed.
        cfg_.SetWritable(msi + 2, 0x0071, 2);
        cfg_.SetWritable(msi + 4, 0xFFFFFFFC, 4);
        cfg_.SetWritable(msi + 8, 0xFFFFFFFF, 4);
        cfg_.SetWritable(msi + 12, 0xFFFF, 2);
        cfg_.SetWritable(msi + 16, 0xFFFFFFFF, 4);
    }
    if (o.pcieCapability) {
        // Function-level reset, 256-byte payload; gen3 x1 with L0s, L1 and clock PM.
        uint32_t linkCap = (0x00077C13u & ~0xC00u) | (static_cast<uint32_t>(o.aspmSupport & 3) << 10);
        uint8_t px = cfg_.AddPcieCapability(0, 0x10008FC1, linkCap, 0x1013, o.ltrCapability);
        cfg_.Set(px + kPcieDevCtl, 0x2010, 2);
        pcieCap_ = px;
    }
    if (o.msixCapability) {
        msixCap_ = cfg_.AddCapability(kCapMsix, 12);
        // The table size is stored as size minus one in 11 bits, so 8 entries read as 7.
        uint32_t control = (std::max<unsigned>(o.msixTableSize, 1) - 1) & 0x7FF;
        if (messages)
            control |= 0x8000;
        cfg_.Set(msixCap_ + 2, control, 2);
        cfg_.SetWritable(msixCap_ + 2, 0xC000, 2);
        // The offset is a multiple of 8, which leaves its low three bits free for the BAR
        // indicator: offset 0x2000 in BAR 4 is stored as 0x2004.
        cfg_.Set(msixCap_ + 4, (o.msixTableOffset & ~7u) | (o.msixTableBir & 7u), 4);
        cfg_.Set(msixCap_ + 8, (o.msixPbaOffset & ~7u) | (o.msixPbaBir & 7u), 4);
    }
    if (o.aerCapability) {
        uint16_t aer = cfg_.AddExtendedCapability(kExtCapAer, 2, 0x48);
        cfg_.SetWriteOneToClear(aer + 0x04, 0x03FFF030, 4);
        cfg_.SetWritable(aer + 0x08, 0x03FFF030, 4);
        cfg_.Set(aer + 0x0C, 0x00462030, 4);
        cfg_.SetWritable(aer + 0x0C, 0x03FFF030, 4);
        cfg_.SetWriteOneToClear(aer + 0x10, 0x0000F1C1, 4);
        cfg_.Set(aer + 0x14, 0x00002000, 4);
        cfg_.SetWritable(aer + 0x14, 0x0000F1C1, 4);
        cfg_.Set(aer + 0x18, 0x000000A0, 4);
        cfg_.SetWritable(aer + 0x18, 0x00000140, 4);
    }
    if (o.ltrCapability) {
        uint16_t ltr = cfg_.AddExtendedCapability(kExtCapLtr, 1, 8);
        cfg_.SetWritable(ltr + 4, 0x1FFF1FFF, 4);
    }
    if (o.l1ssCapability) {
        // L1 PM substates as chosen; T_POWER_ON 10 us.
        cfg_.AddL1ssCapability(0x00002810u | (o.l1ssSupport & 0xFu), 0x28);
    }
    // Replaces the pointer that ends the capability list, so that a list walk continues at the
    // chosen offset, even one it has already visited.
    if (o.lastCapabilityNext && cfg_.LastCapability() != 0)
        cfg_.Set(cfg_.LastCapability() + 1u, *o.lastCapabilityNext, 1);
    if (o.lastExtendedNext && cfg_.LastExtendedCapability() != 0) {
        uint16_t at = cfg_.LastExtendedCapability();
        // An extended header holds the next offset in its top 12 bits; the low 20, with the id and
        // version, are kept.
        cfg_.Set(at,
                 (cfg_.Get32(at) & 0x000FFFFF) | (static_cast<uint32_t>(*o.lastExtendedNext & 0xFFF) << 20),
                 4);
    }
    SyncMsixControl();
}

// Hands the MAC the enable bit (15) and the function mask bit (14). It must follow every change of
// the control word, as the MAC has its own copy of both.
void Modem::SyncMsixControl() {
    if (msixCap_ == 0)
        return;
    uint16_t control = cfg_.Get16(msixCap_ + 2);
    mac_->SetMsixControl((control & 0x8000) != 0, (control & 0x4000) != 0);
}

uint32_t Modem::ReadConfig(uint32_t offset, uint8_t* dst, uint32_t length) {
    std::lock_guard<std::mutex> g(mu_);
    // A function that does not answer reads as all ones. The start is compared with kConfigSize
    // before subtracting, so an offset past the end gives 0 bytes instead of a wrapped length.
    if (!Present() || InResetLocked()) {
        uint32_t n = offset >= kConfigSize ? 0 : std::min(length, kConfigSize - offset);
        std::fill(dst, dst + n, 0xFF);
        return n;
    }
    return cfg_.Read(offset, dst, length);
}

uint32_t Modem::WriteConfig(uint32_t offset, const uint8_t* src, uint32_t length) {
    uint32_t n;
    bool reset = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The write is lost, yet its clamped length is returned, so the caller sees no difference
        // from a write that arrived.
        if (!Present() || InResetLocked())
            return offset >= kConfigSize ? 0 : std::min(length, kConfigSize - offset);
        n = cfg_.Write(offset, src, length);
        // Initiate function-level reset: bit 15 of device control, self-clearing.
        uint32_t flrByte = pcieCap_ != 0 ? pcieCap_ + kPcieDevCtl + 1u : kConfigSize;
        if (flrByte >= offset && flrByte - offset < n &&
            (src[flrByte - offset] & (kDevCtlInitiateFlr >> 8))) {
            ResetLocked();
            // Until this time config reads give all ones and BAR accesses are refused, although
            // the state has already been reset.
            resetUntil_ = Now() + options_.flrDuration;
            reset = true;
        }
        // The write may have changed MSI-X control, the power state or the INTx disable bit, so
        // the MAC's copy and the line are recomputed here.
        SyncMsixControl();
        UpdateLine();
    }
    // Listeners run after mu_ is released; called under it, one that queries the modem would
    // deadlock.
    if (reset)
        AfterReset();
    return n;
}

// ---- the function's state ----

bool Modem::Present() const {
    return !linkLost_ && mainPower_;
}

bool Modem::InResetLocked() const {
    // A zero resetUntil_ means no function-level reset has been started. The reset ends by time
    // alone, without an event.
    return resetUntil_ != 0 && Now() < resetUntil_;
}

// Tells whether the function claims a memory access: it must be present, out of reset, in D0 and
// with memory decoding on, and its BAR must hold the granted base.
bool Modem::Decodes(unsigned bar) const {
    if (!Present() || InResetLocked() || (cfg_.Get16(pmCap_ + 4u) & kPmcsrState) != 0 ||
        (cfg_.Get16(kCfgCommand) & kCommandMemory) == 0)
        return false;
    if (bar >= 3)
        return true; // a range no BAR describes (a wrong grant): decoded as granted
    // Each BAR is a pair of registers 8 bytes apart from the next pair. The low four bits are type
    // flags, not address, so they are masked off.
    uint32_t at = kCfgBar0 + 8 * bar;
    uint64_t base = (static_cast<uint64_t>(cfg_.Get32(at + 4)) << 32) | (cfg_.Get32(at) & ~0xFull);
    // ResetLocked clears the BAR addresses, so a range stays silent after a reset until the host
    // writes its base back, even with decoding already enabled. The mask aligns the base and
    // relies on a power-of-two size.
    return base == (options_.barBase[bar] & ~(options_.barSize[bar] - 1));
}

// The counterpart of Decodes for accesses the function starts itself, used by DMA and message
// interrupts. It tests bus mastering in place of memory decoding and needs no BAR.
bool Modem::Masters() const {
    return Present() && !InResetLocked() && (cfg_.Get16(pmCap_ + 4u) & kPmcsrState) == 0 &&
           (cfg_.Get16(kCfgCommand) & kCommandMaster) != 0;
}

// Works out the driven line from the MAC's wish and config space. Call it with mu_ held after
// changing either, or after a change of link, power or reset state.
void Modem::UpdateLine() {
    if (options_.interrupts != InterruptKind::Line)
        return;
    bool allowed = Present() && !InResetLocked() && (cfg_.Get16(pmCap_ + 4u) & kPmcsrState) == 0 &&
                   (cfg_.Get16(kCfgCommand) & kCommandIntxOff) == 0;
    if (lineRequested_ && !allowed)
        SignalPmeLocked();
    bool out = lineRequested_ && allowed;
    // Reports edges and not levels: repeated calls with the same result do not reach
    // SetInterruptLine.
    if (out != lineOut_) {
        lineOut_ = out;
        SetInterruptLine(firstId_, out);
    }
}

// Records a wake event if the function is in D3hot with PME enabled and no PME already pending.
// The sink cannot be called here under mu_, so pmeDue_ stays set until the next FlushPme.
void Modem::SignalPmeLocked() {
    if (!Present() || (cfg_.Get16(pmCap_ + 4u) & kPmcsrState) != 3)
        return;
    uint16_t pmcsr = cfg_.Get16(pmCap_ + 4u);
    // A status bit still set means the host has not acknowledged the last PME; further events
    // merge into it and are not counted.
    if ((pmcsr & kPmcsrPmeEnable) == 0 || (pmcsr & kPmcsrPmeStatus) != 0)
        return;
    cfg_.Set(pmCap_ + 4u, pmcsr | kPmcsrPmeStatus, 2);
    pmeSignals_++;
    pmeDue_ = true;
}

// Must be called without mu_. The flag is cleared and the sink copied under the lock, so one due
// PME leads to at most one call even when two threads flush together.
void Modem::FlushPme() {
    std::function<void()> sink;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!pmeDue_)
            return;
        pmeDue_ = false;
        sink = pmeSink_;
    }
    if (sink)
        sink();
}

// Puts config space, MAC, doorbell block, engines, power state and plain registers back to their
// start values. The caller holds mu_ and must call AfterReset once it has released it. Link and
// main power are left alone, as they are conditions outside the function.
void Modem::ResetLocked() {
    // BuildConfig adds capabilities to whatever is there, so it has to start from an empty space
    // and cleared offsets.
    cfg_ = ConfigSpace{};
    msixCap_ = pmCap_ = pcieCap_ = 0;
    BuildConfig();
    // Reset values: no BAR assigned, no decoding, no mastering, MSI and MSI-X off, D0.
    for (uint32_t at = kCfgBar0; at < kCfgBar0 + 24; at += 4)
        cfg_.Set(at, cfg_.Get32(at) & 0xF, 4);
    if (msixCap_ != 0)
        cfg_.Set(msixCap_ + 2, cfg_.Get16(msixCap_ + 2) & ~0xC000u, 2);
    // BuildConfig writes the control words as enumeration would leave them, enabled in message
    // mode; a function fresh from reset has them off.
    if (uint8_t msi = cfg_.FindCapability(kCapMsi); msi != 0)
        cfg_.Set(msi + 2, cfg_.Get16(msi + 2) & ~0x0071u, 2);
    SyncMsixControl();
    mac_ = std::make_unique<Mac>(*output_, macConfig_);
    // The replaced Mac does not know about a lost link, so it is told again.
    mac_->SetLinkUp(!linkLost_);
    mhccif_ = Mhccif{};
    if (dpmaif_)
        dpmaif_->Reset();
    if (cldma_)
        cldma_->PowerOnReset();
    pmStatus_ = hostAwake_ = sleepCtl_ = 0;
    resumeState_ = 0; // the state a warm resume would have found is gone
    bootStatus_ = options_.bootStatus;
    power_ = Power::Awake;
    idleSince_ = Now();
    for (auto& plain : plain_)
        plain.clear();
    // The request came from the MAC just discarded. Clearing it before UpdateLine makes a driven
    // line drop.
    lineRequested_ = false;
    UpdateLine();
    resets_++;
    // Lock() is taken inside mu_, the order used by RingDoorbell too. Dropping both queues keeps
    // doorbells and delayed answers from before the reset out of the new session.
    auto lk = Lock();
    rung_.clear();
    pending_.clear();
}

// Resets just the two DMA engines. Config space, doorbells and the reset count stay, and no
// listener is called. The levels are recomputed because the MAC still holds the old ones.
void Modem::ResetEngines() {
    std::lock_guard<std::mutex> g(mu_);
    cldma_->PowerOnReset();
    dpmaif_->Reset();
    UpdateCldmaLevels();
    UpdateDpmaifLines();
}

void Modem::AfterReset() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Works on a copy, so a listener may register another one without disturbing the loop.
        listeners = resetListeners_;
    }
    for (auto& l : listeners)
        l();
}

void Modem::SetMainPower(bool on) {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Setting the same state again does nothing; in particular, a repeated "on" causes no
        // second reset.
        if (on == mainPower_)
            return;
        mainPower_ = on;
        if (on)
            ResetLocked(); // power back: a fundamental reset
        else
            UpdateLine();
    }
    if (on)
        AfterReset();
}

bool Modem::MainPower() {
    std::lock_guard<std::mutex> g(mu_);
    return mainPower_;
}

unsigned Modem::PowerState() {
    std::lock_guard<std::mutex> g(mu_);
    return cfg_.Get16(pmCap_ + 4u) & kPmcsrState;
}

bool Modem::InReset() {
    std::lock_guard<std::mutex> g(mu_);
    return InResetLocked();
}

uint64_t Modem::Resets() {
    std::lock_guard<std::mutex> g(mu_);
    return resets_;
}

Gated Modem::GatedAccesses() {
    std::lock_guard<std::mutex> g(mu_);
    return gated_;
}

void Modem::OnReset(std::function<void()> listener) {
    std::lock_guard<std::mutex> g(mu_);
    resetListeners_.push_back(std::move(listener));
}

void Modem::SetPmeSink(std::function<void()> sink) {
    std::lock_guard<std::mutex> g(mu_);
    pmeSink_ = std::move(sink);
}

uint64_t Modem::PmeSignals() {
    std::lock_guard<std::mutex> g(mu_);
    return pmeSignals_;
}

uint32_t Modem::MsixTableSize() {
    std::lock_guard<std::mutex> g(mu_);
    return mac_->TableSize();
}

bool Modem::MsixSetMessage(uint32_t entry, uint32_t message) {
    std::lock_guard<std::mutex> g(mu_);
    return mac_->SetEntryMessage(entry, message);
}

bool Modem::MsixSetMasked(uint32_t entry, bool masked) {
    std::lock_guard<std::mutex> g(mu_);
    return mac_->SetEntryMasked(entry, masked);
}

bool Modem::MsixGetEntry(uint32_t entry, uint32_t* message, bool* masked) {
    std::lock_guard<std::mutex> g(mu_);
    return mac_->GetEntry(entry, message, masked);
}

// ---- registers ----

uint32_t Modem::BarRead(unsigned bar, uint64_t offset, unsigned width) {
    // The first tap runs before the access and gets value 0, as nothing has been read yet; the
    // second gets the result. Both see the word-aligned offset. They stay outside BarReadThrough
    // because that holds mu_.
    RunTap(&Modem::tap_, bar, offset & ~3ull, false, 0);
    const uint32_t v = BarReadThrough(bar, offset, width);
    RunTap(&Modem::readDoneTap_, bar, offset & ~3ull, false, v);
    return v;
}

// Reads the whole aligned word and then cuts out the bytes asked for. A 1-byte read at 0x11
// fetches the word at 0x10 and returns bits 8 to 15.
uint32_t Modem::BarReadThrough(unsigned bar, uint64_t offset, unsigned width) {
    std::lock_guard<std::mutex> g(mu_);
    if (!Decodes(bar)) { // nobody claims the request: all ones
        // Accesses over a lost link are left out of the count, which covers refusals by power,
        // reset or config state.
        if (!linkLost_)
            gated_.barAccesses++;
        return WidthMask(width);
    }
    uint64_t aligned = offset & ~3ull;
    unsigned shift = static_cast<unsigned>(offset & 3) * 8;
    uint32_t v = 0;
    // Tested before the BAR's own registers because the table and pending bits may lie in any
    // range except index 1.
    if (MsixPart part = MsixAt(bar, aligned); part != MsixPart::None) {
        v = MsixRead(part, aligned);
    } else if (bar == 0) {
        v = Bar0Read(static_cast<uint32_t>(aligned));
    } else if (bar == 1) {
        // The MAC translates host addresses, so the granted base is added back to get the device
        // address. Without a matching window the read gives all ones and counts as stray.
        auto dev = mac_->Inbound(options_.barBase[1] + aligned, 4);
        if (!dev) {
            stray_++;
            return WidthMask(width);
        }
        v = DeviceRead(*dev);
    } else {
        auto& plain = plain_[bar];
        // Looks up without inserting, so reading a register never written gives 0 and leaves the
        // map unchanged.
        auto it = plain.find(aligned);
        v = it == plain.end() ? 0 : it->second;
    }
    return (v >> shift) & WidthMask(width);
}

void Modem::BarWrite(unsigned bar, uint64_t offset, uint32_t value, unsigned width) {
    // The tap sees the write before it takes effect, with the offset as given, and also if the
    // write is rejected further down for its width.
    RunTap(&Modem::tap_, bar, offset, true, value);
    std::lock_guard<std::mutex> g(mu_);
    if (!Decodes(bar)) {
        if (!linkLost_)
            gated_.barAccesses++;
        return;
    }
    if (MsixPart part = MsixAt(bar, offset); part != MsixPart::None) {
        // Table writes other than aligned whole words are dropped silently.
        if (part == MsixPart::Table && width == 4 && (offset & 3) == 0)
            mac_->TableWrite(static_cast<uint32_t>(offset - options_.msixTableOffset), value);
        return; // the pending bits are read-only
    }
    if (bar >= 2) { // plain registers: narrow writes merge into the word
        uint64_t aligned = offset & ~3ull;
        unsigned shift = static_cast<unsigned>(offset & 3) * 8;
        // Writing 0xAB as one byte at offset 0x13 gives shift 24 and mask 0xFF000000: the top byte
        // changes and the other three are kept.
        uint32_t mask = WidthMask(width) << shift;
        uint32_t& word = plain_[bar][aligned];
        word = (word & ~mask) | ((value << shift) & mask);
        return;
    }
    // The MAC and device registers take aligned 32-bit writes only; anything else is reported and
    // not applied. The message doubles the index because range 1 is BAR2.
    if (width != 4 || (offset & 3) != 0) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "BAR%u offset 0x%llx written with width %u", bar * 2,
                      static_cast<unsigned long long>(offset), width);
        Violation("modem-register-width", detail);
        return;
    }
    if (bar == 0) {
        Bar0Write(static_cast<uint32_t>(offset), value);
        return;
    }
    auto dev = mac_->Inbound(options_.barBase[1] + offset, 4);
    if (!dev) {
        stray_++;
        return;
    }
    // The BAR offset goes along because an unmodelled write is recorded under it, not under the
    // device address.
    DeviceWrite(*dev, value, offset);
}

void Modem::SetRegisterTap(RegisterTap tap) {
    std::lock_guard<std::mutex> g(mu_);
    tap_ = std::move(tap);
    // Each setter looks at both taps, so removing one does not switch off the other.
    tapSet_.store(tap_ || readDoneTap_);
}

void Modem::SetReadDoneTap(RegisterTap tap) {
    std::lock_guard<std::mutex> g(mu_);
    readDoneTap_ = std::move(tap);
    tapSet_.store(tap_ || readDoneTap_);
}

void Modem::RunTap(RegisterTap Modem::*which, unsigned bar, uint64_t offset, bool write, uint32_t value) {
    // A shortcut that spares accesses the lock when no tap is set. Relaxed order is enough, since
    // the tap itself is read again under mu_.
    if (!tapSet_.load(std::memory_order_relaxed))
        return;
    RegisterTap tap;
    std::optional<uint64_t> dev;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Taps see accesses through BAR2 that the function decodes and an inbound window
        // translates. The tap is copied so that it can run after mu_ is released.
        if (!(this->*which) || bar != 1 || !Decodes(bar))
            return;
        dev = mac_->Inbound(options_.barBase[1] + offset, 4);
        tap = this->*which;
    }
    if (dev)
        tap(write, *dev, value);
}

namespace {

// Granted memory range of a BAR indicator: BAR0, BAR2 and BAR4 are ranges 0, 1 and 2.
unsigned RangeOfBir(uint8_t bir) {
    return bir / 2;
}

bool Within(uint64_t offset, uint64_t start, uint64_t length) {
    // Subtracting after the first test avoids computing start + length, which could overflow.
    return offset >= start && offset - start < length;
}

} // namespace

Modem::MsixPart Modem::MsixAt(unsigned bar, uint64_t offset) const {
    const Options& o = options_;
    uint32_t entries = mac_->TableSize();
    if (entries == 0 || bar == 1) // BAR2 is the ATR window onto the device
        return MsixPart::None;
    // A table entry takes 16 bytes. Pending bits are packed 32 to a word: 33 entries need 2 words,
    // so the range below is 8 bytes long.
    if (RangeOfBir(o.msixTableBir) == bar && Within(offset, o.msixTableOffset, entries * 16ull))
        return MsixPart::Table;
    if (RangeOfBir(o.msixPbaBir) == bar && Within(offset, o.msixPbaOffset, ((entries + 31) / 32) * 4ull))
        return MsixPart::Pba;
    return MsixPart::None;
}

uint32_t Modem::MsixRead(MsixPart part, uint64_t offset) const {
    if (part == MsixPart::Table)
        return mac_->TableRead(static_cast<uint32_t>(offset - options_.msixTableOffset));
    return mac_->PbaRead(static_cast<uint32_t>(offset - options_.msixPbaOffset));
}

uint32_t Modem::Bar0Read(uint32_t offset) {
    if (Mac::Handles(offset))
        return mac_->Read(offset);
    switch (offset) {
    case reg::kPmStatus:
        return pmStatus_;
    case reg::kHostAwake:
        return hostAwake_;
    case reg::kResumeState:
        return resumeState_;
    case reg::kBootStatus:
        return bootStatus_;
    case reg::kAwake:
        // Power changes are not driven by a timer, so the state is brought up to the present
        // before it is reported.
        UpdatePower();
        return power_ == Power::Awake ? reg::kAwakeBits : 0;
    case reg::kSleepSet:
    case reg::kSleepClear:
        return sleepCtl_;
    default:
        return 0;
    }
}

void Modem::Bar0Write(uint32_t offset, uint32_t value) {
    if (Mac::Handles(offset)) {
        mac_->Write(offset, value);
        return;
    }
    switch (offset) {
    case reg::kHostAwake:
        // The first UpdatePower settles the time spent under the old votes, the second applies the
        // new one. Without the first, a modem idle long enough to be asleep would count as awake
        // when the hold arrives, and the wake latency would be skipped.
        UpdatePower();
        hostAwake_ = value;
        // Counts each write with bit 7 set, including repeats while the hold is already in place.
        hostAwakeHolds_ += (value & 0x80) != 0 ? 1 : 0;
        UpdatePower();
        return;
    case reg::kSleepSet:
        UpdatePower();
        sleepCtl_ |= value;
        UpdatePower();
        return;
    case reg::kSleepClear:
        UpdatePower();
        sleepCtl_ &= ~value;
        UpdatePower();
        return;
    case reg::kBootStatus:
        // The host owns the upper half (its request and the cleared reason bits); the stage is the device's.
        bootStatus_ = (bootStatus_ & 0x0000FFFF) | (value & 0xFFFF0000);
        return;
    case reg::kPmStatus:
    case reg::kResumeState:
    case reg::kAwake:
        return; // read-only
    default:
        RecordUnmodelled(0, offset, value);
        return;
    }
}

uint32_t Modem::DeviceRead(uint64_t deviceAddr) {
    // The subtraction is unsigned, so an address below the block wraps to a huge value and fails
    // the same single comparison.
    if (deviceAddr - mhccif::kHostBlock < mhccif::kBlockSize)
        return mhccif_.HostRead(static_cast<uint32_t>(deviceAddr - mhccif::kHostBlock));
    if (deviceAddr - mhccif::kDeviceBlock < mhccif::kBlockSize)
        return mhccif_.DeviceBlockRead(static_cast<uint32_t>(deviceAddr - mhccif::kDeviceBlock));
    if (cldma_ && cldma_->Decodes(deviceAddr))
        return cldma_->Read(deviceAddr);
    if (Dpmaif::Decodes(deviceAddr))
        return dpmaif_->Read(deviceAddr);
    return 0;
}

void Modem::DeviceWrite(uint64_t deviceAddr, uint32_t value, uint64_t barOffset) {
    if (deviceAddr - mhccif::kHostBlock < mhccif::kBlockSize) {
        auto channel = mhccif_.HostWrite(static_cast<uint32_t>(deviceAddr - mhccif::kHostBlock), value);
        // Every write to the block may change status or mask, so the level is refreshed before a
        // doorbell is passed on.
        UpdateMhccifLevel();
        if (channel)
            RingDoorbell(*channel);
        return;
    }
    // The infrastructure block holds the reset and init bits of both DMA engines: each sees every write.
    if (deviceAddr - cldma::kResetBlock < cldma::kResetBlockSize) {
        cldma_->Write(deviceAddr, value);
        dpmaif_->Write(deviceAddr, value);
        UpdateCldmaLevels();
        UpdateDpmaifLines();
        return;
    }
    if (cldma_ && cldma_->Decodes(deviceAddr)) {
        cldma_->Write(deviceAddr, value);
        UpdateCldmaLevels();
        return;
    }
    if (Dpmaif::Decodes(deviceAddr)) {
        dpmaif_->Write(deviceAddr, value);
        UpdateDpmaifLines();
        return;
    }
    RecordUnmodelled(1, barOffset, value);
}

void Modem::RecordUnmodelled(unsigned bar, uint64_t offset, uint32_t value) {
    // Keeps the last value for an offset, while the counter includes every write.
    unmodelled_[bar][offset] = value;
    unmodelledCount_[bar]++;
}

void Modem::UpdateMhccifLevel() {
    mac_->SetLevel(mac::VectorBit(4), mhccif_.Pending());
}

void Modem::UpdateCldmaLevels() {
    // The MAC and firmware thread are running before the constructor creates this engine, so it
    // may still be null.
    if (!cldma_)
        return;
    for (unsigned hif : {0u, 1u}) {
        CldmaEngine& e = cldma_->Engine(hif);
        mac_->SetLevel(mac::VectorBit(e.Vector()), e.IrqLevel());
    }
}

// Called by the engine when its interrupt state changes on its own. It takes mu_, so it must not
// be reached from a Read or Write made under that lock.
void Modem::CldmaIrqChanged() {
    std::lock_guard<std::mutex> g(mu_);
    if (!linkLost_)
        UpdateCldmaLevels();
}

// DPMAIF raises vector 0 for RX queue 0 and the UL events, vector 5 for RX queue 1.
void Modem::UpdateDpmaifLines() {
    const auto lines = dpmaif_->Lines();
    mac_->SetLevel(mac::VectorBit(0), lines[0]);
    mac_->SetLevel(mac::VectorBit(5), lines[1]);
}

// ---- power ----

void Modem::UpdatePower() {
    Ticks now = Now();
    bool held = (sleepCtl_ & reg::kSleepForbid) != 0 || (hostAwake_ & 0x80) != 0;
    if (power_ == Power::Waking && now >= wakeAt_) {
        power_ = Power::Awake;
        // Idle time counts from the moment of waking, not of noticing it. With wakeAt_ 100 and 50
        // ticks before sleep, an unheld modem looked at again at 160 wakes and falls asleep in the
        // same call, if autoSleep is on.
        idleSince_ = wakeAt_;
    }
    if (power_ == Power::Asleep && held) {
        power_ = Power::Waking;
        wakeAt_ = now + options_.wakeLatency;
    }
    if (power_ == Power::Awake) {
        if (held)
            idleSince_ = now;
        else if (options_.autoSleep && now - idleSince_ >= options_.idleBeforeSleep)
            power_ = Power::Asleep;
    }
}

// Returns when the modem will be awake: now if it already is, otherwise the end of the wake
// latency. A wake under way keeps its time, so repeated requests do not push it back.
Ticks Modem::WakeRequest() {
    UpdatePower();
    Ticks now = Now();
    if (power_ == Power::Asleep) {
        power_ = Power::Waking;
        wakeAt_ = now + options_.wakeLatency;
    }
    if (power_ == Power::Waking)
        return wakeAt_;
    idleSince_ = now;
    return now;
}

bool Modem::Awake() {
    std::lock_guard<std::mutex> g(mu_);
    UpdatePower();
    return power_ == Power::Awake;
}

// ---- firmware ----

void Modem::RingDoorbell(unsigned channel) {
    auto lk = Lock();
    doorbellCount_[channel]++;
    log_.push_back(Doorbell{channel, Now()});
    if (log_.size() > kLogLimit)
        log_.pop_front();
    rung_.push_back(channel);
    Notify(lk);
}

// Sleeps until a doorbell, a due answer or stop. It then turns doorbells into timed entries in
// pending_ and raises the answers whose time has come.
void Modem::FirmwareMain() {
    auto lk = Lock();
    while (!stop_) {
        // Wakes for the earliest delayed answer; with none pending, nothing but a doorbell or stop
        // ends the wait.
        Ticks next = kForever;
        for (const auto& p : pending_)
            next = std::min(next, p.due);
        Wait(
            lk, WaitKeys{{this}, 1},
            [&] {
                if (stop_ || !rung_.empty())
                    return true;
                for (const auto& p : pending_)
                    if (p.due <= Now())
                        return true;
                return false;
            },
            next);
        if (stop_)
            break;
        std::deque<unsigned> rung;
        // Takes the whole queue at once, so doorbells arriving during handling collect for the
        // next pass.
        rung.swap(rung_);
        std::vector<uint32_t> due;
        Ticks now = Now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->due <= now) {
                due.push_back(it->bits);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        // Lock() has to be released before mu_ is taken below, because the register path takes
        // them in the opposite order and the two threads could block each other.
        lk.unlock();
        for (unsigned channel : rung) {
            uint32_t pmWord = 0;
            Ticks ready = Now();
            {
                std::lock_guard<std::mutex> g(mu_);
                mhccif_.Taken(channel);
                // The request word is read when the doorbell is handled, so the host must have
                // written it before ringing.
                pmWord = mhccif_.PmRequest();
                // Firmware that came up again after losing its state saves it for the next sleep request:
                // the resume after it finds the state kept.
                if (channel == ch::kSuspend1 && (pmWord & 0xFFFF0000) == kPmSuspendCode && resumeState_ == 0)
                    resumeState_ = options_.resumeState;
                if (channel == ch::kWake)
                    ready = WakeRequest();
            }
            auto relock = Lock();
            const auto& reaction = reactions_[channel];
            bool withheld = (withheld_ & (1u << channel)) != 0;
            // An answer is queued if a reaction is set, it is not withheld and the PM code fits.
            // The low half of the word is ignored. Even without delay it goes through pending_ and
            // is raised on the next pass.
            if (reaction && !withheld && (reaction->pmCode == 0 || (pmWord & 0xFFFF0000) == reaction->pmCode))
                pending_.push_back(Pending{ready + reaction->delay, reaction->bits});
        }
        for (uint32_t bits : due)
            RaiseToHost(bits);
        lk.lock();
    }
}

// Sets status bits for the host and refreshes the vector. Masked bits are stored but signal no
// PME, since Pending ignores them. FlushPme follows once mu_ is free.
void Modem::RaiseToHost(uint32_t bits) {
    {
        std::lock_guard<std::mutex> g(mu_);
        mhccif_.Raise(bits);
        UpdateMhccifLevel();
        if (mhccif_.Pending())
            SignalPmeLocked();
    }
    FlushPme();
}

// The MAC may send a message or move the line from inside this call; if that is blocked in D3hot
// it leaves a PME due, which is flushed after unlocking. SetSourceLevel works alike.
void Modem::LatchSources(uint32_t bits) {
    {
        std::lock_guard<std::mutex> g(mu_);
        mac_->Latch(bits);
    }
    FlushPme();
}

void Modem::SetSourceLevel(uint32_t bits, bool high) {
    {
        std::lock_guard<std::mutex> g(mu_);
        mac_->SetLevel(bits, high);
    }
    FlushPme();
}

void Modem::SetBootStatus(uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    // The two masks are complements: the device supplies the stage and bits 26 and 27, the host's
    // other upper bits stay. 0x30000001 updated with 0x04000002 becomes 0x34000002.
    bootStatus_ = (bootStatus_ & 0xF3FF0000) | (value & 0x0C00FFFF);
}

// Lasts until the next reset, which rebuilds config space from options_.
void Modem::SetSubsystemVendor(uint16_t id) {
    std::lock_guard<std::mutex> g(mu_);
    cfg_.Set(kCfgSubsystemVendor, id, 2);
}

uint32_t Modem::BootStatus() {
    std::lock_guard<std::mutex> g(mu_);
    return bootStatus_;
}

uint32_t Modem::HostRequest() {
    std::lock_guard<std::mutex> g(mu_);
    // The request is the top four bits: 0x30000012 gives 3.
    return bootStatus_ >> 28;
}

void Modem::SetResumeState(uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    resumeState_ = value;
}

void Modem::SetPmStatus(uint32_t value) {
    std::lock_guard<std::mutex> g(mu_);
    pmStatus_ = value;
}

uint32_t Modem::PmRequest() {
    std::lock_guard<std::mutex> g(mu_);
    return mhccif_.PmRequest();
}

std::optional<uint64_t> Modem::TranslateDma(uint64_t deviceAddr, size_t length) {
    std::lock_guard<std::mutex> g(mu_);
    if (length == 0)
        return std::nullopt;
    return mac_->Outbound(deviceAddr, length);
}

// Turns a device address into a host address, or nothing if the access must fail. A lost link
// fails without a count, missing bus mastering counts as gated, and an address outside the windows
// is a violation.
std::optional<uint64_t> Modem::ResolveDma(const char* what, const char* engine, uint64_t deviceAddr,
                                          size_t length) {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (linkLost_)
            return std::nullopt;
        if (!Masters()) { // the function may not master the bus: nothing leaves it
            gated_.dma++;
            return std::nullopt;
        }
    }
    // mu_ is released by now because TranslateDma takes it again; the transfer itself also runs
    // without it.
    auto host = TranslateDma(deviceAddr, length);
    if (!host) {
        char detail[160];
        std::snprintf(detail, sizeof detail,
                      "modem %s %s of %zu bytes at device address 0x%llx outside every ATR window", engine,
                      what, length, static_cast<unsigned long long>(deviceAddr));
        Violation("modem-dma-outside-atr", detail);
    }
    return host;
}

bool Modem::DmaRead(uint64_t deviceAddr, void* dst, size_t length, const char* engine) {
    // An empty transfer succeeds without any check, even when the function may not master the bus.
    if (length == 0)
        return true;
    auto host = ResolveDma("read", engine, deviceAddr, length);
    return host && model::DmaRead(DmaSource{requester_, engine}, *host, dst, length);
}

bool Modem::DmaWrite(uint64_t deviceAddr, const void* src, size_t length, const char* engine) {
    if (length == 0)
        return true;
    auto host = ResolveDma("write", engine, deviceAddr, length);
    return host && model::DmaWrite(DmaSource{requester_, engine}, *host, src, length);
}

bool Modem::DmaReadAcquire32(uint64_t deviceAddr, uint32_t* value, const char* engine) {
    auto host = ResolveDma("read", engine, deviceAddr, sizeof *value);
    return host && model::DmaReadAcquire32(DmaSource{requester_, engine}, *host, value);
}

bool Modem::DmaWriteRelease32(uint64_t deviceAddr, uint32_t value, const char* engine) {
    auto host = ResolveDma("write", engine, deviceAddr, sizeof value);
    return host && model::DmaWriteRelease32(DmaSource{requester_, engine}, *host, value);
}

// An empty reaction makes the firmware ignore the channel. Answers already in pending_ are still
// delivered.
void Modem::SetReaction(unsigned channel, std::optional<Reaction> reaction) {
    if (channel >= mhccif::kChannels)
        return;
    auto lk = Lock();
    reactions_[channel] = reaction;
}

void Modem::SetLinkLost(bool lost) {
    std::lock_guard<std::mutex> g(mu_);
    linkLost_ = lost;
    mac_->SetLinkUp(!lost);
    // Losing the link makes Present false, so a driven line drops here; on return it rises again
    // if the MAC still asks for it and config space allows it.
    UpdateLine();
}

void Modem::WithholdAck(unsigned channel, bool withhold) {
    if (channel >= mhccif::kChannels)
        return;
    auto lk = Lock();
    // Tested when the doorbell is handled, so an answer already queued is not stopped. The
    // doorbell is still counted and logged.
    withheld_ = withhold ? (withheld_ | (1u << channel)) : (withheld_ & ~(1u << channel));
}

uint64_t Modem::HostAwakeHolds() {
    std::lock_guard<std::mutex> g(mu_);
    return hostAwakeHolds_;
}

uint64_t Modem::DoorbellCount(unsigned channel) {
    if (channel >= mhccif::kChannels)
        return 0;
    auto lk = Lock();
    return doorbellCount_[channel];
}

// count is a total since construction, so to wait for the next doorbell pass DoorbellCount plus
// one. A channel out of range returns false at once.
bool Modem::WaitDoorbell(unsigned channel, uint64_t count, Ticks deadline) {
    if (channel >= mhccif::kChannels)
        return false;
    auto lk = Lock();
    return Wait(
        lk, [&] { return doorbellCount_[channel] >= count; }, deadline);
}

std::vector<Doorbell> Modem::Doorbells() {
    // Returns a copy, oldest first, of at most the last kLogLimit doorbells.
    auto lk = Lock();
    return std::vector<Doorbell>(log_.begin(), log_.end());
}

std::optional<uint32_t> Modem::UnmodelledWrite(unsigned bar, uint64_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    if (bar >= unmodelled_.size())
        return std::nullopt;
    // Uses find so that asking about an offset adds no entry; one never written gives an empty
    // result, distinct from a written 0.
    auto it = unmodelled_[bar].find(offset);
    if (it == unmodelled_[bar].end())
        return std::nullopt;
    return it->second;
}

uint64_t Modem::UnmodelledWrites(unsigned bar) {
    std::lock_guard<std::mutex> g(mu_);
    return bar < unmodelledCount_.size() ? unmodelledCount_[bar] : 0;
}

uint64_t Modem::StrayHostAccesses() {
    std::lock_guard<std::mutex> g(mu_);
    // Counts BAR2 accesses the function decoded but no inbound window translated; refused ones are
    // in GatedAccesses.
    return stray_;
}

uint32_t Modem::MacStatus() {
    std::lock_guard<std::mutex> g(mu_);
    return mac_->Status();
}

} // namespace model::modem
