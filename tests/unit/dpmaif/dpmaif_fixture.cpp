/*
 * Builds and tears down the modelled machine the data-path tests run on, and gives them helpers to
 * send, receive and inspect. SetUp brings up the rig, the interfaces and the engine context; Start
 * then opens the data path, and TearDown undoes it all in reverse. ctx_ and ccmni_ are borrowed
 * from the device, so Remove and WaitResetDone null them and nothing may send after either until
 * SetUp runs again. Sizes below 20 and absent receive queues are tolerated, but a missing context
 * is not.
 */
#include "dpmaif_fixture.h"

#include <cstring>

#include "wpp/recorder.h"

namespace tarvex::test {

std::vector<uint8_t> Ipv4(uint32_t size, uint8_t seed, uint8_t proto) {
    std::vector<uint8_t> p(size < 20 ? 20 : size);
    p[0] = 0x45;
    // Total length goes in big-endian: 1500 is 0x05DC, so byte 2 is 0x05 and byte 3 is 0xDC.
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = proto;
    const uint8_t src[4] = {10, 0, 0, 1};
    const uint8_t dst[4] = {10, 0, 0, 2};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    // The pattern starts right after the IP header, so transport header bytes hold it too; a test
    // that needs a real ICMP type writes byte 20 itself.
    for (size_t i = 20; i < p.size(); i++)
        p[i] = static_cast<uint8_t>(seed + i);
    return p;
}

void DpmaifFixture::SetUp() {
    model::wpp::Clear();
    rig_ = std::make_unique<model::pnp::Rig>();
    ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
    tx_ = std::make_unique<TxWrappers>(kTxTag);
    if (!Pcie()->ccmni) {
        ASSERT_EQ(ccmni_init(0, Pcie()), 0);
    }
    ccmni_ = static_cast<ccmni_instance*>(Pcie()->ccmni);
    ASSERT_NE(ccmni_, nullptr);
    for (u32 i = 0; i < ccmni_->interface_count; i++)
        ASSERT_EQ(ccmni_->interfaces[i]->dev->netdev_ops->ndo_open(ccmni_->interfaces[i]->dev), 0);
    ctx_ = ccmni_->dpmaif;
    ASSERT_NE(ctx_, nullptr);
}

void DpmaifFixture::Start() {
    ASSERT_EQ(dpmaif_md_state_notify(0, ctx_, 2), 0);
    OpenDl();
    OpenReceiveQueues();
}

void DpmaifFixture::OpenReceiveQueues() {
    // Existing receivers are kept, so a second Start after a stop goes on with the same queues and
    // their counts.
    if (!rx_)
        rx_ = std::make_unique<SessionReceivers>(rig_->Node().Device(), std::vector<ULONG>{0, 1});
}

void DpmaifFixture::OpenDl() {
    dpmaif_enable_irq(ctx_);
    dpmaif_unmask_dlq_intr(ctx_);
    drv_dpmaif_start_queues(&ctx_->hw);
}

void DpmaifFixture::Remove() {
    // The OS's queues close first: what they hold goes back to the engine's pools while those exist.
    rx_.reset();
    // A device reset took the interfaces with the device they were made on.
    if (ccmni_ && rig_ && Pcie()->ccmni == ccmni_)
        ccmni_uninit(0, Pcie());
    // A stop that gave up waiting would have cleared the rings under a running receive or transmit pass.
    EXPECT_FALSE(model::wpp::Contains("stays in use"));
    ccmni_ = nullptr;
    ctx_ = nullptr;
}

void DpmaifFixture::WaitResetDone() {
    // Generation 2 is the device after one reset, so this fits a single reset per SetUp.
    ASSERT_TRUE(rig_->Node().WaitGeneration(2, model::Now() + 60 * kSecond));
    tx_->CancelInReset();
    rx_.reset();
    // With ccmni_ null, Remove skips ccmni_uninit for interfaces that are already gone.
    ccmni_ = nullptr;
    ctx_ = nullptr;
}

void DpmaifFixture::FlowReceived(bool keep) {
    ASSERT_NE(rx_, nullptr);
    rx_->Flow(keep);
}

void DpmaifFixture::HoldReceived(bool hold) {
    ASSERT_NE(rx_, nullptr);
    rx_->Hold(hold);
}

void DpmaifFixture::ReleaseHeld() {
    if (rx_)
        rx_->Release();
}

// Counts DRBs, not packets: a packet in one buffer takes two, so five packets move it from 0 to
// 10.
u16 DpmaifFixture::WrIdx(uint32_t queue) {
    dpmaif_tx_queue& txq = ctx_->txq[queue];
    WdfSpinLockAcquire(txq.drb_lock);
    const u16 w = txq.wr_idx;
    WdfSpinLockRelease(txq.drb_lock);
    return w;
}

void DpmaifFixture::TearDown() {
    ReleaseHeld();
    Remove();
    tx_.reset(); // the engine gave back every packet: their buffers go before the driver is unloaded
    if (rig_)
        rig_->Finish();
    rig_.reset();
    EXPECT_EQ(model::pnp::Leftovers(), "");
}

sk_buff* DpmaifFixture::TxPacket(uint32_t channel, const std::vector<uint8_t>& ip) {
    std::vector<uint8_t> bytes(16 + ip.size(), 0);
    // The length word covers the header as well: a 100-byte datagram gives 116.
    const uint32_t len = static_cast<uint32_t>(bytes.size());
    std::memcpy(bytes.data(), &channel, 4);
    std::memcpy(bytes.data() + 4, &len, 4);
    std::memcpy(bytes.data() + 16, ip.data(), ip.size());
    return tx_->Make(bytes);
}

// The run must not be empty. When it is refused, the caller still owns its packets and either
// sends them again or frees them.
int DpmaifFixture::Send(uint32_t queue, const std::vector<sk_buff*>& run, sk_buff** refused) {
    for (size_t i = 0; i + 1 < run.size(); i++)
        run[i]->chain_next = run[i + 1];
    IPC_NET_TX_CONTEXT tx = {1, 0, static_cast<u32>(run.size()), 0, nullptr};
    const int r = dpmaif_tx_send_skb(0, ctx_, queue, run.front(), 0, &tx);
    if (refused)
        *refused = tx.refused;
    return r;
}

std::vector<SessionReceivers::Packet> DpmaifFixture::Received() {
    return rx_ ? rx_->Received() : std::vector<SessionReceivers::Packet>{};
}

std::vector<std::vector<uint8_t>> DpmaifFixture::ReceivedOn(ULONG session) {
    return rx_ ? rx_->Of(session) : std::vector<std::vector<uint8_t>>{};
}

size_t DpmaifFixture::ReceivedPackets() {
    return rx_ ? rx_->Count() : 0;
}

bool DpmaifFixture::WaitReceived(size_t packets, model::Ticks within) {
    return rx_ && rx_->Wait(packets, within);
}

size_t DpmaifFixture::Completed() {
    return tx_->Completed();
}

bool DpmaifFixture::WaitCompleted(size_t packets, model::Ticks within) {
    return tx_->WaitCompleted(packets, within);
}

std::vector<model::modem::Dpmaif::RegWrite> DpmaifFixture::WritesSince(size_t from) {
    // One copy of the log supplies both iterators, and a mark at or past its end yields an empty
    // list.
    auto log = Engine().Log();
    return from < log.size() ? std::vector<model::modem::Dpmaif::RegWrite>(log.begin() + from, log.end())
                             : std::vector<model::modem::Dpmaif::RegWrite>{};
}

} // namespace tarvex::test
