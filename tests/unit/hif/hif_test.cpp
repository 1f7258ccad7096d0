// HIF dispatch by slot: which engines a slot mask reaches, in which order, what an empty CLDMA slot answers,
// the MHCCIF object's doorbells, and the bounds of slots and queues.
#include <gtest/gtest.h>

#include "SharedCode/ext_drv/ccci/eccci/ccci_core.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_hif.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_modem.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_port.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "boot_fixture.h"
#include "wpp/recorder.h"

namespace {

constexpr ULONG kTag = 0x74736554;

// The probe creates the HIF objects; a boot status of 0 keeps the state machine away from the engines.
class HifTest : public tarvex::test::BootFixture {
protected:
    void SetUp() override { Boot(0); }
    void TearDown() override {
        ccci_hif_set_queue_max_len(0);
        BootFixture::TearDown();
    }
    static sk_buff* Packet(u32 length) {
        sk_buff* skb = ccci_bm_alloc_skb(static_cast<int>(length), 1, 0, kTag);
        if (skb)
            memset(skb_put(skb, length), 0x3C, length);
        return skb;
    }
};

TEST_F(HifTest, CreateVisitsTheMdEngineBeforeTheSapEngineThenMhccifAndSkipsDpmaif) {
    for (u32 hif : {0u, 1u, 3u})
        EXPECT_NE(ccci_hif_get_object(0, hif), nullptr) << hif;
    EXPECT_EQ(ccci_hif_get_object(0, 2), nullptr);
    const auto created = model::wpp::Find("hif: created");
    ASSERT_EQ(created.size(), 3u);
    EXPECT_NE(created[0].text.find("hif 1 (slot 0)"), std::string::npos);
    EXPECT_NE(created[1].text.find("hif 0 (slot 1)"), std::string::npos);
    EXPECT_NE(created[2].text.find("hif 3 (slot 3)"), std::string::npos);
}

TEST_F(HifTest, SendReachesTheEngineOfItsSlotOnly) {
    ccci_hif_set_ring_mode(0, 0, 1);
    ASSERT_EQ(ccci_hif_start(0, CCCI_SLOT_MASK_MD), 0);
    sk_buff* skb = Packet(8);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(ccci_hif_send_skb(0, CCCI_SLOT_MASK_DPMAIF, 0, skb, 0, 0), 0); // nothing serves slot 2
    Settle();
    EXPECT_TRUE(Cldma().Sent().empty());
    ASSERT_EQ(ccci_hif_send_skb(0, CCCI_SLOT_MASK_MD, 3, skb, 0, 0), 0);
    Settle();
    const auto sent = Cldma().Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].hif, 1u);
    EXPECT_EQ(sent[0].queue, 3u);
    EXPECT_EQ(sent[0].bytes, std::vector<uint8_t>(8, 0x3C));
    EXPECT_EQ(ccci_hif_send_skb(1, CCCI_SLOT_MASK_MD, 0, nullptr, 0, 0), -1);
    // The SAP engine was not started: refused, and the buffer stays with the caller.
    skb = Packet(8);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(ccci_hif_send_skb(0, CCCI_SLOT_MASK_SAP, 0, skb, 0, 0), -16);
    ccci_port_free_skb(skb);
}

TEST_F(HifTest, AnEmptyCldmaSlotIsAnErrorForEveryDispatcher) {
    // HIF 4 is a CLDMA configuration without an object.
    static constexpr u32 kEmptied[CCCI_HIF_SLOT_COUNT] = {CCCI_HIF_CLDMA_AUX, CCCI_HIF_CLDMA_SAP,
                                                          CCCI_HIF_DPMAIF, CCCI_HIF_MHCCIF};
    static constexpr u32 kSlots[CCCI_HIF_SLOT_COUNT] = {CCCI_HIF_CLDMA_MD, CCCI_HIF_CLDMA_SAP,
                                                        CCCI_HIF_DPMAIF, CCCI_HIF_MHCCIF};
    ccci_hif_set_slots(0, kEmptied);
    model::wpp::Clear();
    sk_buff* skb = Packet(4);
    EXPECT_EQ(ccci_hif_send_skb(0, CCCI_SLOT_MASK_MD, 0, skb, 0, 0), -1);
    EXPECT_EQ(ccci_hif_dump_status(0, CCCI_SLOT_MASK_MD, 0x80000, 0, 0), -1);
    EXPECT_EQ(ccci_hif_start(0, CCCI_SLOT_MASK_MD), -1);
    EXPECT_EQ(ccci_hif_set_state(0, CCCI_SLOT_MASK_MD, 0), -1);
    EXPECT_EQ(ccci_hif_hw_init(0, CCCI_SLOT_MASK_MD), -1);
    EXPECT_EQ(ccci_hif_init(0, CCCI_SLOT_MASK_MD), -1);
    EXPECT_EQ(ccci_hif_stop(0, CCCI_SLOT_MASK_MD), 0);
    ccci_hif_reset(0, CCCI_SLOT_MASK_MD, 0);
    EXPECT_EQ(ccci_hif_tx_free_count(0, 0, 0), -1);
    // Each one is traced at error level with the HIF id; the SAP slot beside it is still served.
    EXPECT_GE(model::wpp::CountMatching("(md 0, hif 4)"), 9u);
    EXPECT_EQ(ccci_hif_hw_init(0, CCCI_SLOT_MASK_SAP), 0);
    ccci_hif_set_slots(0, kSlots);
    ccci_port_free_skb(skb);
}

TEST_F(HifTest, HostStatesRingTheMhccifChannelsAndIrqFlagsReadItsStatus) {
    model::wpp::Clear();
    EXPECT_EQ(ccci_hif_get_irq_flags(0, CCCI_HIF_MHCCIF), 0u);
    EXPECT_EQ(ccci_hif_get_irq_flags(0, CCCI_HIF_CLDMA_SAP), 0u);
    EXPECT_FALSE(model::wpp::Contains("no HIF object"));
    EXPECT_FALSE(model::wpp::Contains("no engine"));
    auto& modem = rig_->Modem();
    const uint64_t ch1 = modem.DoorbellCount(MHCCIF_H2D_HOST_STATE0);
    const uint64_t ch2 = modem.DoorbellCount(MHCCIF_H2D_HOST_STATE3);
    EXPECT_EQ(ccci_hif_send_host_state(0, CCCI_HIF_MHCCIF, 0), 0);
    EXPECT_EQ(ccci_hif_send_host_state(0, CCCI_HIF_MHCCIF, 3), 0);
    for (int state : {2, 5})
        EXPECT_EQ(ccci_hif_send_host_state(0, CCCI_HIF_MHCCIF, state), 0);
    EXPECT_EQ(ccci_hif_send_host_state(0, CCCI_HIF_CLDMA_MD, 0), 0); // other ids: nothing
    Settle();
    EXPECT_EQ(modem.DoorbellCount(MHCCIF_H2D_HOST_STATE0), ch1 + 1);
    EXPECT_EQ(modem.DoorbellCount(MHCCIF_H2D_HOST_STATE3), ch2 + 1);
    // The firmware's acknowledgements (0x4 with 0x8, and 0x10, still masked) are modem bits: the flags show
    // them.
    EXPECT_EQ(ccci_hif_get_irq_flags(0, CCCI_HIF_MHCCIF), 0x1Cu);
}

TEST_F(HifTest, QueueLengthsFollowTheRingModeOfTheCldmaSlots) {
    EXPECT_EQ(ccci_hif_queue_max_len(0, 0, 0), 3584u);
    EXPECT_EQ(ccci_hif_queue_max_len(0, 2, 0), 3568u);
    EXPECT_EQ(ccci_hif_queue_max_len(0, 3, 7), 3568u);
    ccci_hif_set_ring_mode(0, 1, CCCI_RING_MODE_BOOT);
    EXPECT_EQ(ccci_hif_tx_free_count(0, 1, 0), 64); // mode 2: 64 TX GPDs on queue 0
    EXPECT_EQ(ccci_hif_tx_free_count(0, 1, 1), 16);
    for (u32 slot : {0u, 1u}) {
        EXPECT_EQ(ccci_hif_queue_max_len(0, slot, 0), 2048u);
        EXPECT_EQ(ccci_hif_queue_max_len(0, slot, 1), 2048u);
        EXPECT_EQ(ccci_hif_queue_max_len(0, slot, 2), 3584u);
    }
}

TEST_F(HifTest, SlotsAndQueuesOutsideTheTablesReachNoEngine) {
    ccci_hif_set_ring_mode(0, 4, CCCI_RING_MODE_BOOT);
    EXPECT_EQ(ccci_hif_tx_free_count(0, 0, 0), 0); // no rings yet
    EXPECT_EQ(ccci_hif_tx_free_count(0, 1, 0), 0);
    ccci_hif_set_ring_mode(0, 0, 1);
    EXPECT_EQ(ccci_hif_tx_free_count(0, 0, 255), 0);
    EXPECT_EQ(ccci_hif_tx_free_count(0, 0, 7), 16);
    EXPECT_EQ(ccci_hif_tx_free_count(0, 2, 0), 0);
    EXPECT_EQ(ccci_md_start(1), -1);
}

} // namespace
