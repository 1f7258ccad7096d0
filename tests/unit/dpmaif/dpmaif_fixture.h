// A modelled machine with the data-path engine probed by the ccmni layer on the rig's PCIe function, both
// interfaces open, a receiver behind the NetAdapter receive indication and one behind the transmit
// completions. Every test ends with the engine removed, the device gone and nothing outstanding.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/hif/ccci_hif_dpmaif.h"
#include "SharedCode/ext_drv/ccci/eccci/ccmni.h"
#include "boot_fixture.h"
#include "ipc_context.h"
#include "pnp/rig.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"

namespace tarvex::test {

constexpr ULONG kTxTag = 0x74547854; // "TxTt"

struct RxChain {
    uint32_t channel; // the session the interface stamped
    uint32_t count;
    std::vector<std::vector<uint8_t>> packets;
};

class DpmaifFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // md state 2, then the DL interrupts opened as the receive-queue start opens them.
    void Start();
    void OpenDl();
    void Remove();

    // A transmit packet: 16-byte ccmni header on channel `channel`, then `ip`.
    static sk_buff* TxPacket(uint32_t channel, const std::vector<uint8_t>& ip);
    // Sends a run of packets (linked by chain_next) on `queue`.
    int Send(uint32_t queue, const std::vector<sk_buff*>& run, sk_buff** refused = nullptr);

    // Received chains are kept (as a NetAdapter queue holding its buffers) until ReleaseHeld.
    void HoldReceived(bool hold);
    void ReleaseHeld();
    std::vector<RxChain> Received();
    size_t ReceivedPackets();
    bool WaitReceived(size_t packets, model::Ticks within = kSecond);
    size_t Completed();
    bool WaitCompleted(size_t packets, model::Ticks within = kSecond);

    model::modem::Dpmaif& Engine() { return rig_->Modem().DataPath(); }
    // The PCIe device context of the device the rig started: the module's owner.
    IPC_CONTEXT* Ipc() { return IpcGetContext(rig_->Node().Device()); }
    zel_pci_dev_context* Pcie() { return zel_pci_get_context(Ipc()->PciDev); }
    std::vector<model::modem::Dpmaif::RegWrite> WritesSince(size_t from);
    // A TX queue's write index, read under its lock as the push thread moves it.
    u16 WrIdx(uint32_t queue);

    std::unique_ptr<model::pnp::Rig> rig_;
    ccmni_instance instance_{}; // a bare instance for probing the engine alone
    ccmni_instance* ccmni_ = nullptr;
    dpmaif_hif_context* ctx_ = nullptr;
};

// An IPv4 UDP packet of `size` bytes whose payload counts from `seed`.
std::vector<uint8_t> Ipv4(uint32_t size, uint8_t seed, uint8_t proto = 17);

} // namespace tarvex::test
