// The modem's boot side as the host sees it through the boot-status register: a script of boot-status values
// over time (boot-ROM sub-stages, the dump stage, firmware running, boot errors, a lost link, a status that
// never leaves 0, the subsystem vendor id the firmware brings), the boot event that tells the host of a new
// stage (MHCCIF device bit 0x20), steps that wait for the host's request bits, and the boot ROM's download
// queue (raw TX queue 0 of the SAP CLDMA engine, which it takes over while it lives), which moves on only
// once the start sequence has arrived.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/vclock.h"
#include "modem/modem.h"

namespace model::modem {

struct BootStep {
    enum class Kind {
        Status,             // set the boot status (bits 0-15) to value
        LinkLost,           // the link goes down
        SubsystemVendor,    // the configuration space reports value as its subsystem vendor id
        BootEvent,          // raise the boot event (MHCCIF device bit 0x20): the host reads the status again
        AwaitStartSequence, // wait until the start sequence arrived on the download queue
        AwaitHostRequest,   // wait until the host request bits read value
    };
    Kind kind;
    Ticks delay; // after the previous step
    uint32_t value = 0;

    static BootStep Status(Ticks delay, uint32_t status) { return {Kind::Status, delay, status}; }
    static BootStep LinkLost(Ticks delay) { return {Kind::LinkLost, delay, 0}; }
    static BootStep Ssvid(Ticks delay, uint16_t id) { return {Kind::SubsystemVendor, delay, id}; }
    static BootStep BootEvent(Ticks delay) { return {Kind::BootEvent, delay, 0}; }
    static BootStep AwaitStart() { return {Kind::AwaitStartSequence, 0, 0}; }
    static BootStep AwaitHostRequest(uint32_t request) { return {Kind::AwaitHostRequest, 0, request}; }
};

// Boot-status values: stage in bits 0-2, boot-ROM sub-stage 4-6, dump sub-stage 8-10, boot error 12-15.
constexpr uint32_t BootRomStatus(uint32_t stage, uint32_t sub) {
    return (stage & 7) | ((sub & 7) << 4);
}
constexpr uint32_t DumpStatus(uint32_t sub) {
    return 3 | ((sub & 7) << 8);
}
constexpr uint32_t FirmwareStatus(uint32_t error = 0) {
    return 4 | ((error & 0xF) << 12);
}

class BootRom {
public:
    explicit BootRom(Modem& modem);
    ~BootRom();
    BootRom(const BootRom&) = delete;
    BootRom& operator=(const BootRom&) = delete;

    // Plays the script on a firmware thread of its own; a second call replaces a script still playing. Each
    // script is one boot of the ROM (after a reset or a loss of power): the start sequence is awaited anew.
    void Run(std::vector<BootStep> script);
    // One packet on the boot ROM's download queue (the engine calls it).
    void Receive(const uint8_t* data, size_t length);

    bool StartSequenceReceived();
    std::vector<std::vector<uint8_t>> Packets();
    // True once the script has played to its end.
    bool WaitDone(Ticks deadline);

private:
    void Listen();
    void Play(std::vector<BootStep> script);
    void Stop();

    Modem& modem_;
    bool stop_ = false;
    bool done_ = true;
    size_t matched_ = 0;
    bool started_ = false;
    std::vector<std::vector<uint8_t>> packets_;
    Thread thread_;
};

} // namespace model::modem
