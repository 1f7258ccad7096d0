// A modelled machine with the data-path engine probed by the ccmni layer on the rig's PCIe function, both
// interfaces open, transmit packets made as the driver's transmit queue makes them and, once the data path is
// started, the OS's receive queues on the adapters of sessions 0 and 1 (the interfaces' sessions). Every test
// ends with the engine removed, the device gone and nothing outstanding.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/hif/ccci_hif_dpmaif.h"
#include "SharedCode/ext_drv/ccci/eccci/ccmni.h"
#include "boot_fixture.h"
#include "ipc_context.h"
#include "pnp/rig.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "upper_edge.h"

namespace tarvex::test {

constexpr ULONG kTxTag = 0x74547854; // "TxTt"

class DpmaifFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // md state 2, then the DL interrupts opened as the receive-queue start opens them, and the receive
    // queues.
    void Start();
    void OpenDl();
    // The OS's receive queues of sessions 0 and 1 created and started (their start opens the DL interrupts).
    void OpenReceiveQueues();
    void Remove();
    // After the data path asked for a warm reset: the driver resets the function and the device comes back
    // (its interfaces went with the old one); the OS's queues return what they gave.
    void WaitResetDone();

    // A transmit packet: 16-byte ccmni header on channel `channel`, then `ip`.
    sk_buff* TxPacket(uint32_t channel, const std::vector<uint8_t>& ip);
    // Sends a run of packets (linked by chain_next) on `queue`.
    int Send(uint32_t queue, const std::vector<sk_buff*>& run, sk_buff** refused = nullptr);

    // The OS's stack takes what arrives as it arrives, on its own thread, and with `keep` false only counts
    // it.
    void FlowReceived(bool keep);
    // Received buffers are kept (as an OS slow to return them) until ReleaseHeld.
    void HoldReceived(bool hold);
    void ReleaseHeld();
    std::vector<SessionReceivers::Packet> Received();
    size_t ReceivedPackets();
    bool WaitReceived(size_t packets, model::Ticks within = kSecond);
    size_t Completed();
    bool WaitCompleted(size_t packets, model::Ticks within = kSecond);

    model::modem::Dpmaif& Engine() { return rig_->Modem().DataPath(); }
    // The engine's faults: those `set` chooses, all others off.
    void SetFaults(const std::function<void(model::modem::Dpmaif::Faults&)>& set) {
        model::modem::Dpmaif::Faults f;
        set(f);
        Engine().SetFaults(f);
    }
    // The PCIe device context of the device the rig started: the module's owner.
    IPC_CONTEXT* Ipc() { return IpcGetContext(rig_->Node().Device()); }
    zel_pci_dev_context* Pcie() { return zel_pci_get_context(Ipc()->PciDev); }
    std::vector<model::modem::Dpmaif::RegWrite> WritesSince(size_t from);
    // A TX queue's write index, read under its lock as the push thread moves it.
    u16 WrIdx(uint32_t queue);
    // The packets of one session, in order.
    std::vector<std::vector<uint8_t>> ReceivedOn(ULONG session);

    std::unique_ptr<model::pnp::Rig> rig_;
    ccmni_instance instance_{}; // a bare instance for probing the engine alone
    ccmni_instance* ccmni_ = nullptr;
    dpmaif_hif_context* ctx_ = nullptr;
    std::unique_ptr<TxWrappers> tx_;
    std::unique_ptr<SessionReceivers> rx_;
};

// An IPv4 UDP packet of `size` bytes whose payload counts from `seed`.
std::vector<uint8_t> Ipv4(uint32_t size, uint8_t seed, uint8_t proto = 17);

} // namespace tarvex::test
