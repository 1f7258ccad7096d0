// Fuzz target: what the modem says while the host brings it up and while it has crashed, where no READY
// machine hears it: the boot-status register (stage, boot-ROM and dump sub-stages, boot error, the reset
// unit's reason bits) at each boot event, the handshake message 2 its firmware builds (feature bytes, entry
// types and count, port enumeration and its claimed count, lengths past the payload, the magic), CCCI frames
// on every CLDMA queue while the host waits for that message, and CCCI frames once the modem crashed and the
// host runs the exception stages (EXCP, EREC and its record, message 8). Each input is one life of the device
// on one process-long modelled machine: the driver loaded, the device added and started, the boot, the
// handshake and, when READY came, the crash; then the device goes and the driver unloads, which must leave
// nothing behind (pool, framework objects, the library's own objects).
//
// An input is a sequence of records (see ForEachRecord); bits 6-7 of the selector give the record's kind:
//   0  a boot-status value (4 bytes, little-endian) the modem shows at a boot event, in order; bit 5: the
//      subsystem vendor id the firmware brings instead (2 bytes). After the last, the firmware runs.
//   1  a frame at the handshake (bit 3 of the selector: MD engine, else SAP; bits 0-2 the queue);
//   2  a frame in the exception stages (the same);
//   3  the MD core's handshake (bit 0 of the selector: the SAP core's instead): entry type of the host's
//      entry, entry count, flags (bit 0 bad magic, bit 1 no answer), claimed extra enumeration entries (2
//      bytes), extra control length (2 bytes), then port entries (4 bytes each, up to 16) and the feature
//      bytes.
#include <cstring>

#include "fuzz_machine.h"
#include "wpp/recorder.h"

namespace {

using tarvex::fuzz::kMs;
using tarvex::fuzz::kSecond;

struct Life {
    std::vector<model::modem::BootStep> boot;
    uint32_t firstStatus = model::modem::FirmwareStatus();
    bool statusSet = false;
    model::modem::HandshakeOptions hs;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> handshakeFrames, exceptionFrames;
};

uint32_t Le(const std::vector<uint8_t>& b, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n && at + i < b.size(); i++)
        v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}

void ParseCore(model::modem::CoreHandshake& core, const std::vector<uint8_t>& b) {
    core.requiredType = static_cast<uint8_t>(Le(b, 0, 1));
    core.entries = Le(b, 1, 1);
    core.badMagic = Le(b, 2, 1) & 1;
    core.answer = !(Le(b, 2, 1) & 2);
    core.enumCountExtra = static_cast<uint16_t>(Le(b, 3, 2));
    core.lengthExtra = Le(b, 5, 2);
    size_t at = 7;
    const size_t ports = b.size() > at ? std::min<size_t>(Le(b, at, 1), 16) : 0;
    at++;
    core.ports.clear();
    for (size_t i = 0; i < ports && at + 4 <= b.size(); i++, at += 4)
        core.ports.push_back(Le(b, at, 4));
    for (size_t i = 0; i < core.featureBytes.size() && at < b.size(); i++, at++)
        core.featureBytes[i] = b[at];
}

Life Parse(const uint8_t* data, size_t size) {
    Life life;
    // The firmware the READY machines boot: the MD core's feature entry 0 and the SAP core's entry 1
    // supported.
    life.hs.md.featureBytes[0] = 0x02;
    life.hs.sap.featureBytes[1] = 0x02;
    tarvex::fuzz::ForEachRecord(data, size, 24, [&](uint8_t selector, std::vector<uint8_t>& bytes) {
        switch (selector >> 6) {
        case 0:
            if (selector & 0x20) {
                life.boot.push_back(
                    model::modem::BootStep::Ssvid(kMs, static_cast<uint16_t>(Le(bytes, 0, 2))));
            } else if (!life.statusSet) {
                life.firstStatus = Le(bytes, 0, 4);
                life.statusSet = true;
            } else {
                life.boot.push_back(model::modem::BootStep::Status(kMs, Le(bytes, 0, 4)));
                life.boot.push_back(model::modem::BootStep::BootEvent(0));
            }
            break;
        case 1:
            life.handshakeFrames.emplace_back(selector, std::move(bytes));
            break;
        case 2:
            life.exceptionFrames.emplace_back(selector, std::move(bytes));
            break;
        default:
            ParseCore(selector & 1 ? life.hs.sap : life.hs.md, bytes);
            break;
        }
    });
    if (life.statusSet) {
        // The firmware comes up after whatever the boot ROM showed.
        life.boot.push_back(model::modem::BootStep::Status(kMs, model::modem::FirmwareStatus()));
        life.boot.push_back(model::modem::BootStep::BootEvent(0));
    }
    // While the host waits for the handshake's answer the frames arrive first.
    if (!life.handshakeFrames.empty())
        life.hs.md.answerDelay = life.hs.sap.answerDelay = 5 * kMs;
    return life;
}

// Sends frames on the queues their selectors pick and gives the host `settle` to act on them: a queue the
// host does not run at this stage keeps its frames in the modem, which the device's removal drops.
void Send(model::modem::Modem& modem, const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& frames,
          model::Ticks settle) {
    constexpr size_t kMaxFrame = 3584; // a receive descriptor's buffer
    for (const auto& [selector, frame] : frames) {
        if (frame.empty())
            continue;
        std::vector<uint8_t> bytes(frame.begin(), frame.begin() + std::min(frame.size(), kMaxFrame));
        modem.Cldma().Engine(selector & 8 ? 1 : 0).Send(selector & 7, std::move(bytes));
    }
    model::SleepFor(settle);
}

void Check(const char* when) {
    std::string left = tarvex::test::library::Held() + model::pnp::Leftovers();
    if (!left.empty() || model::PoolOutstandingBytes() != 0) {
        std::fprintf(stderr, "stages: %s the driver left\n%s", when, left.c_str());
        tarvex::fuzz::Fail("the unload left what it held");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static model::ThreadScope self("fuzz");
    const Life life = Parse(data, size);
    model::wpp::Clear();
    model::registry::Clear();
    tarvex::test::driver::Clear();
    model::modem::Options mo;
    mo.bootStatus = life.firstStatus;
    {
        model::pnp::Rig rig(mo);
        model::modem::BootRom rom(rig.Modem());
        if (!life.boot.empty())
            rom.Run(life.boot);
        std::unique_ptr<model::modem::HandshakeFirmware> hs;
        std::unique_ptr<model::modem::MbimFirmware> mbim;
        if (NT_SUCCESS(rig.Start()) && rom.WaitDone(model::Now() + 10 * kSecond)) {
            hs = std::make_unique<model::modem::HandshakeFirmware>(rig.Modem(), life.hs);
            mbim = std::make_unique<model::modem::MbimFirmware>(rig.Modem(), *hs);
            if (!life.handshakeFrames.empty() && hs->WaitMessages(1, 0, 1, model::Now() + 10 * kSecond))
                Send(rig.Modem(), life.handshakeFrames, 20 * kMs);
            if (!life.exceptionFrames.empty() &&
                tarvex::test::library::WaitIpcState(IPC_MODEM_STATE_READY, 10 * kSecond)) {
                const uint64_t rung = rig.Modem().DoorbellCount(2);
                hs->RaiseException();
                // The host's first host-state doorbell: it has taken the crash and waits for the records.
                if (tarvex::test::Eventually([&] { return rig.Modem().DoorbellCount(2) > rung; },
                                             5 * kSecond))
                    // Long enough for the records to move the host through its exception stages (it
                    // looks for them every 20 ms).
                    Send(rig.Modem(), life.exceptionFrames, 500 * kMs);
            }
            model::SleepFor(10 * kMs);
        }
        // The device goes with the modem still running, then the driver unloads.
        rig.Finish();
    }
    Check("after this life");
    return 0;
}
