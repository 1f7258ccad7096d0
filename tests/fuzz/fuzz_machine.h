// The modelled machine the fuzz targets share: the driver loaded, the device started, the modem booted
// through the boot ROM and the handshake of both cores to READY with its MBIM function, MbbCx's device opened
// and session 0's adapter created. It is booted once and lives for the whole process (persistent mode): each
// input goes in where the real input enters, the machine settles, and what the models keep of it is
// forgotten. The driver's own pool ledger says whether the inputs make the host hold more and more.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "ihv/lower_driver.h"
#include "kernel/kernel_model.h"
#include "kernel/vclock.h"
#include "mbb_driver.h"
#include "mbbcx/mbbcx_adapter.h"
#include "mbbcx/mbbcx_model.h"
#include "modem/boot_rom.h"
#include "modem/handshake.h"
#include "modem/mbim_fw.h"
#include "modem/mbim_messages.h"
#include "outside.h"
#include "pnp/rig.h"

namespace tarvex::fuzz {

constexpr model::Ticks kMs = model::kTicksPerMs;
constexpr model::Ticks kSecond = model::kTicksPerSecond;

// Past this much pool held beyond what the booted machine held, the inputs are making the host keep what the
// outside sent: a finding.
constexpr size_t kPoolGrowthLimit = 16u << 20;

[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz machine: %s\n%s", what, model::PoolReport().c_str());
    std::abort();
}

class Machine {
public:
    Machine() {
        model::modem::Options mo;
        mo.bootStatus = model::modem::FirmwareStatus();
        rig_ = std::make_unique<model::pnp::Rig>(mo);
        rom_ = std::make_unique<model::modem::BootRom>(rig_->Modem());
        if (!NT_SUCCESS(rig_->Start()))
            Fail("the device did not start");
        model::modem::HandshakeOptions o;
        o.md.featureBytes[0] = 0x02;
        o.sap.featureBytes[1] = 0x02;
        hs_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem(), o);
        fw_ = std::make_unique<model::modem::MbimFirmware>(rig_->Modem(), *hs_);
        if (!test::library::WaitIpcState(IPC_MODEM_STATE_READY, 10 * kSecond))
            Fail("the modem did not reach READY");
        if (!Lower().WaitPendingReads(1, 5 * kSecond))
            Fail("no packet read from the lower driver");
        if (!test::Eventually([] { return NetBound(); }, 5 * kSecond))
            Fail("the net device was not bound");
        if (!NT_SUCCESS(
                EvtMbbDeviceCreateAdapter(Device(), model::mbbcx::AllocateSessionAdapterInit(Device(), 0))))
            Fail("no adapter for session 0");
        if (!NT_SUCCESS(model::mbbcx::OpenDevice(Device())))
            Fail("MBIM OPEN failed");
        Settle();
        baseline_ = model::PoolOutstandingBytes();
    }

    WDFDEVICE Device() { return rig_->Node().Device(); }
    model::ihv::LowerDriver& Lower() { return rig_->Node().LowerDriver(); }
    model::modem::Modem& Modem() { return rig_->Modem(); }
    model::modem::HandshakeFirmware& Firmware() { return *hs_; }

    // Lets the machine run until what the input started has been handled, then forgets what the models kept
    // of it and checks the pool.
    void Settle() {
        model::SleepFor(2 * kMs);
        model::mbbcx::WaitIdle(Device(), kSecond);
        Forget();
        if (baseline_ && model::PoolOutstandingBytes() > baseline_ + kPoolGrowthLimit)
            Fail("the pool keeps growing");
    }

    // The models' records of what crossed their boundary, which a long run would otherwise keep for ever.
    void Forget() {
        model::mbbcx::ForgetReceived(Device());
        Lower().ForgetAnswered();
        hs_->ForgetMessages();
        fw_->Forget();
        for (unsigned hif : {0u, 1u})
            Modem().Cldma().Engine(hif).ForgetReceived();
    }

private:
    static bool NetBound() {
        const std::string line = "IpcFunctionAdd: function type " + std::to_string(IPC_FUNCTION_NET);
        for (const auto& r : model::wpp::Find(line))
            if (r.text.size() >= line.size() &&
                r.text.compare(r.text.size() - line.size(), line.size(), line) == 0)
                return true;
        return false;
    }

    model::ThreadScope self_{"fuzz"};
    std::unique_ptr<model::pnp::Rig> rig_;
    std::unique_ptr<model::modem::BootRom> rom_;
    std::unique_ptr<model::modem::HandshakeFirmware> hs_;
    std::unique_ptr<model::modem::MbimFirmware> fw_;
    size_t baseline_ = 0;
};

// The machine, booted on first use; it lives to the end of the process.
inline Machine& M() {
    static Machine* m = new Machine;
    return *m;
}

// Reads records from an input: a byte and a 16-bit little-endian length, then that many bytes (fewer at the
// end). Lets one input carry a sequence.
class Records {
public:
    Records(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool Next(uint8_t* selector, std::vector<uint8_t>* bytes) {
        if (end_ - p_ < 3)
            return false;
        *selector = p_[0];
        size_t n = static_cast<size_t>(p_[1]) | static_cast<size_t>(p_[2]) << 8;
        p_ += 3;
        if (n > static_cast<size_t>(end_ - p_))
            n = static_cast<size_t>(end_ - p_);
        bytes->assign(p_, p_ + n);
        p_ += n;
        return true;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

} // namespace tarvex::fuzz

// Outside the fuzz build each target replays the files named on its command line (its corpus) as a test.
#ifndef TARVEX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
int main(int argc, char** argv) {
    int replayed = 0;
    for (int i = 1; i < argc; i++) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(input.data(), input.size());
        replayed++;
    }
    std::printf("replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
#endif
