#include "modem/boot_rom.h"

#include <modem_brom.h>

namespace model::modem {

BootRom::BootRom(Modem& modem) : modem_(modem) {
    Listen();
}

// The download port is the SAP engine's raw TX queue 0; the firmware takes the engine over once it runs.
void BootRom::Listen() {
    modem_.Cldma().Engine(0).SetFirmware([this](unsigned queue, const std::vector<uint8_t>& bytes) {
        if (queue == 0)
            Receive(bytes.data(), bytes.size());
    });
}

BootRom::~BootRom() {
    modem_.Cldma().Engine(0).SetFirmware(nullptr);
    Stop();
}

void BootRom::Stop() {
    {
        auto lk = Lock();
        stop_ = true;
        Notify(lk);
    }
    thread_.Join();
}

void BootRom::Run(std::vector<BootStep> script) {
    Stop();
    {
        auto lk = Lock();
        stop_ = false;
        done_ = false;
        started_ = false; // a new boot of the ROM: the host sends the start sequence again
        matched_ = 0;
    }
    Listen();
    thread_.Start("modem-bootrom", [this, script = std::move(script)]() mutable { Play(std::move(script)); });
}

void BootRom::Play(std::vector<BootStep> script) {
    for (const BootStep& step : script) {
        {
            auto lk = Lock();
            const Ticks until = Now() + step.delay;
            Wait(
                lk, [&] { return stop_ || Now() >= until; }, until);
            if (stop_)
                return;
            if (step.kind == BootStep::Kind::AwaitStartSequence) {
                Wait(lk, [&] { return stop_ || started_; });
                if (stop_)
                    return;
            }
        }
        switch (step.kind) {
        case BootStep::Kind::Status:
            modem_.SetBootStatus(step.value);
            break;
        case BootStep::Kind::LinkLost:
            modem_.SetLinkLost(true);
            break;
        case BootStep::Kind::SubsystemVendor:
            modem_.SetSubsystemVendor(static_cast<uint16_t>(step.value));
            break;
        case BootStep::Kind::BootEvent:
            modem_.RaiseToHost(d2h::kBootEvent);
            break;
        case BootStep::Kind::AwaitHostRequest:
            // The request bits are a register the host writes; the boot ROM looks at them every millisecond.
            while (modem_.HostRequest() != step.value) {
                auto lk = Lock();
                const Ticks until = Now() + kTicksPerMs;
                Wait(
                    lk, [&] { return stop_; }, until);
                if (stop_)
                    return;
            }
            break;
        case BootStep::Kind::AwaitStartSequence:
            break;
        }
    }
    auto lk = Lock();
    done_ = true;
    Notify(lk);
}

void BootRom::Receive(const uint8_t* data, size_t length) {
    auto lk = Lock();
    packets_.emplace_back(data, data + length);
    if (started_)
        return;
    // One byte per packet, in order; anything else starts the match over.
    if (length == 1 && data[0] == MODEM_BROM_START_SEQUENCE[matched_])
        matched_++;
    else
        matched_ = length == 1 && data[0] == MODEM_BROM_START_SEQUENCE[0] ? 1 : 0;
    if (matched_ == sizeof(MODEM_BROM_START_SEQUENCE)) {
        started_ = true;
        Notify(lk);
    }
}

bool BootRom::StartSequenceReceived() {
    auto lk = Lock();
    return started_;
}

std::vector<std::vector<uint8_t>> BootRom::Packets() {
    auto lk = Lock();
    return packets_;
}

bool BootRom::WaitDone(Ticks deadline) {
    auto lk = Lock();
    return Wait(
        lk, [&] { return done_; }, deadline);
}

} // namespace model::modem
