// The modelled machine the fuzz targets share: the driver loaded, the device started, the modem booted
// through the boot ROM and the handshake of both cores to READY with its MBIM function, and session 0
// connected as the OS's service connects it, with the OS's protocol stack on its adapter. It is booted once
// and lives for the whole process (persistent mode): each input goes in where the real input enters, the
// machine settles, and what the models keep of it is forgotten. The driver's own pool ledger says whether the
// inputs make the host hold more and more.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ihv/lower_driver.h"
#include "kernel/kernel_model.h"
#include "kernel/vclock.h"
#include "mbb_driver.h"
#include "mbbcx/mbbcx_model.h"
#include "modem/boot_rom.h"
#include "modem/handshake.h"
#include "modem/mbim_fw.h"
#include "modem/mbim_messages.h"
#include "modem/serial_fw.h"
#include "netadapter/netadapter_model.h"
#include "pnp/upper_driver.h"
#include "registry/registry_model.h"
#include "wwan_bus.h"
#include "fuzz_replay.h"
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
    // With `com` the device's AT and GNSS children are switched on (the modem enumerates their ports and
    // runs its serial functions), and the PnP manager loads an upper driver on the AT child.
    explicit Machine(bool com) {
        model::modem::Options mo;
        mo.bootStatus = model::modem::FirmwareStatus();
        rig_ = std::make_unique<model::pnp::Rig>(mo);
        rom_ = std::make_unique<model::modem::BootRom>(rig_->Modem());
        model::modem::HandshakeOptions o;
        o.md.featureBytes[0] = 0x02;
        o.sap.featureBytes[1] = 0x02;
        if (com) {
            model::registry::SetDword(rig_->Node().DriverKey(), u"WWANFeatureAT", 1);
            model::registry::SetDword(rig_->Node().DriverKey(), u"WWANFeatureGNSS", 1);
            model::wdf::SetFunctionDriver([this](WDFDEVICE pdo, bool arriving) {
                if (arriving && ChildKind(pdo) == kAtChild)
                    at_ = model::pnp::UpperDriver::Load(pdo, GUID_WWAN_UPPER_INTERFACE);
            });
            o.md.ports = {0x200A | 0x8000};
            o.sap.ports = {0x1004 | 0x8000};
        }
        if (!NT_SUCCESS(rig_->Start()))
            Fail("the device did not start");
        hs_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem(), o);
        fw_ = std::make_unique<model::modem::MbimFirmware>(rig_->Modem(), *hs_);
        if (com)
            serial_ = std::make_unique<model::modem::SerialFirmware>(rig_->Modem(), *hs_);
        if (!test::library::WaitIpcState(IPC_MODEM_STATE_READY, 10 * kSecond))
            Fail("the modem did not reach READY");
        if (!Lower().WaitPendingReads(1, 5 * kSecond))
            Fail("no packet read from the lower driver");
        if (!test::Eventually([] { return test::library::NetDeviceBound(); }, 5 * kSecond))
            Fail("the net device was not bound");
        const model::mbbcx::Session session = model::mbbcx::ConnectSession(Device(), 0);
        if (!NT_SUCCESS(session.status) || !session.adapter)
            Fail("session 0 did not connect");
        adapter_ = session.adapter;
        net_ = std::make_unique<model::netadapter::Datapath>(session.adapter,
                                                             model::netadapter::DatapathOptions{256, 256});
        if (!NT_SUCCESS(net_->Status()))
            Fail("the OS's stack did not bind to session 0's adapter");
        if (com && (!model::wdf::WaitChildListIdle(Device()) || !at_))
            Fail("the AT child has no upper driver");
        Settle();
        baseline_ = model::PoolOutstandingBytes();
    }

    static constexpr ULONG kAtChild = 1;
    // A child of the device by its kind, from the identification its bus driver gave it; null when none.
    WDFDEVICE Child(ULONG kind) {
        for (const auto& c : model::wdf::Children(Device()))
            if (ChildKind(c.pdo) == kind)
                return c.pdo;
        return nullptr;
    }
    model::pnp::UpperDriver* AtUpper() { return at_.get(); }

    WDFDEVICE Device() { return rig_->Node().Device(); }
    model::ihv::LowerDriver& Lower() { return rig_->Node().LowerDriver(); }
    // Session 0's adapter and the OS's protocol stack on it.
    NETADAPTER Adapter() { return adapter_; }
    model::netadapter::Datapath& Net() { return *net_; }
    model::modem::Modem& Modem() { return rig_->Modem(); }
    model::modem::HandshakeFirmware& Firmware() { return *hs_; }

    // Lets the machine run until what the input started has been handled, then forgets what the models kept
    // of it and checks the pool every kPoolCheckEvery inputs (walking the ledger costs more than an input;
    // growth past the limit is seen a few inputs later all the same).
    void Settle() {
        model::SleepFor(2 * kMs);
        model::mbbcx::WaitIdle(Device(), kSecond);
        Forget();
        if (baseline_ && ++settled_ % kPoolCheckEvery == 0)
            CheckPool();
    }
    void CheckPool() {
        if (model::PoolOutstandingBytes() > baseline_ + kPoolGrowthLimit)
            Fail("the pool keeps growing");
    }
#ifdef TARVEX_LIBFUZZER
    static constexpr uint64_t kPoolCheckEvery = 256;
#else
    static constexpr uint64_t kPoolCheckEvery = 1; // a corpus replayed as a test checks after each input
#endif

    // The models' records of what crossed their boundary, which a long run would otherwise keep for ever.
    void Forget() {
        model::mbbcx::ForgetReceived(Device());
        Lower().ForgetAnswered();
        hs_->ForgetMessages();
        fw_->Forget();
        if (serial_)
            serial_->Forget();
        if (at_)
            at_->ForgetDelivered();
        for (unsigned hif : {0u, 1u})
            Modem().Cldma().Engine(hif).ForgetReceived();
    }

private:
    ULONG ChildKind(WDFDEVICE pdo) {
        for (const auto& c : model::wdf::Children(Device())) {
            WWAN_CHILD_ID_DESCRIPTION d{};
            if (c.pdo == pdo && c.identification.size() >= sizeof(d)) {
                std::memcpy(&d, c.identification.data(), sizeof(d));
                return d.kind;
            }
        }
        return 0;
    }
    model::ThreadScope self_{"fuzz"};
    std::unique_ptr<model::pnp::Rig> rig_;
    std::unique_ptr<model::modem::BootRom> rom_;
    std::unique_ptr<model::modem::HandshakeFirmware> hs_;
    std::unique_ptr<model::modem::MbimFirmware> fw_;
    std::unique_ptr<model::modem::SerialFirmware> serial_;
    std::shared_ptr<model::pnp::UpperDriver> at_;
    NETADAPTER adapter_ = nullptr;
    std::unique_ptr<model::netadapter::Datapath> net_;
    size_t baseline_ = 0;
    uint64_t settled_ = 0;
};

// The machine, booted on first use (with the COM children when the first use asks for them); it lives to the
// end of the process.
inline Machine& M(bool com = false) {
    static Machine* m = new Machine(com);
    return *m;
}

// Calls `fn(selector, bytes)` for each record of an input, at most `max` of them: a byte and a 16-bit
// little-endian length, then that many bytes (fewer at the end). Lets one input carry a sequence.
template <typename Fn> void ForEachRecord(const uint8_t* data, size_t size, int max, Fn fn) {
    const uint8_t* p = data;
    const uint8_t* const end = data + size;
    std::vector<uint8_t> bytes;
    for (int n = 0; n < max && end - p >= 3; n++) {
        const uint8_t selector = p[0];
        size_t length = static_cast<size_t>(p[1]) | static_cast<size_t>(p[2]) << 8;
        p += 3;
        if (length > static_cast<size_t>(end - p))
            length = static_cast<size_t>(end - p);
        bytes.assign(p, p + length);
        p += length;
        fn(selector, bytes);
    }
}

} // namespace tarvex::fuzz
