// HIF dispatch by slot: which engines a slot mask reaches, in which order, and the bounds of slots and
// queues.
#include <gtest/gtest.h>

#include "SharedCode/ext_drv/ccci/eccci/ccci_core.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_hif.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_modem.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_port.h"
#include "boot_fixture.h"
#include "wpp/recorder.h"

namespace {

// The probe creates the HIF objects; a boot status of 0 keeps the state machine away from the engines.
class HifTest : public tarvex::test::BootFixture {
protected:
    void SetUp() override { Boot(0); }
    void TearDown() override {
        ccci_hif_set_queue_max_len(0);
        BootFixture::TearDown();
    }
};

TEST_F(HifTest, CreateVisitsTheMdEngineBeforeTheSapEngineAndSkipsDpmaif) {
    EXPECT_EQ(engine_.Of(0).create, 1);
    EXPECT_EQ(engine_.Of(1).create, 1);
    const auto created = model::wpp::Find("hif: created");
    ASSERT_GE(created.size(), 2u);
    EXPECT_NE(created[created.size() - 2].text.find("hif 1 (slot 0)"), std::string::npos);
    EXPECT_NE(created[created.size() - 1].text.find("hif 0 (slot 1)"), std::string::npos);
}

TEST_F(HifTest, SendReachesTheEngineOfItsSlotOnly) {
    sk_buff* skb = ccci_bm_alloc_skb(8, 1, 0, 0x74736554);
    ASSERT_NE(skb, nullptr);
    skb_put(skb, 8);
    EXPECT_EQ(ccci_hif_send_skb(0, CCCI_SLOT_MASK_DPMAIF, 0, skb, 0, 0), 0); // nothing serves slot 2
    EXPECT_TRUE(engine_.Sent().empty());
    ASSERT_EQ(ccci_hif_send_skb(0, CCCI_SLOT_MASK_MD, 3, skb, 0, 0), 0);
    ASSERT_EQ(engine_.Sent().size(), 1u);
    EXPECT_EQ(engine_.Sent()[0].hif, 1u);
    EXPECT_EQ(engine_.Sent()[0].queue, 3u);
    EXPECT_EQ(ccci_hif_send_skb(1, CCCI_SLOT_MASK_MD, 0, nullptr, 0, 0), -1);
    engine_.SetSendResult(-16); // a refusal leaves the buffer with the caller
    skb = ccci_bm_alloc_skb(8, 1, 0, 0x74736554);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(ccci_hif_send_skb(0, CCCI_SLOT_MASK_SAP, 0, skb, 0, 0), -16);
    ccci_port_free_skb(skb);
}

TEST_F(HifTest, QueueLengthsFollowTheRingModeOfTheCldmaSlots) {
    EXPECT_EQ(ccci_hif_queue_max_len(0, 0, 0), 3584u);
    EXPECT_EQ(ccci_hif_queue_max_len(0, 2, 0), 3568u);
    EXPECT_EQ(ccci_hif_queue_max_len(0, 3, 7), 3568u);
    ccci_hif_set_ring_mode(0, 1, CCCI_RING_MODE_BOOT);
    EXPECT_EQ(engine_.Of(0).ringMode, 2u);
    for (u32 slot : {0u, 1u}) {
        EXPECT_EQ(ccci_hif_queue_max_len(0, slot, 0), 2048u);
        EXPECT_EQ(ccci_hif_queue_max_len(0, slot, 1), 2048u);
        EXPECT_EQ(ccci_hif_queue_max_len(0, slot, 2), 3584u);
    }
}

TEST_F(HifTest, SlotsAndQueuesOutsideTheTablesReachNoEngine) {
    ccci_hif_set_ring_mode(0, 4, CCCI_RING_MODE_BOOT);
    EXPECT_EQ(engine_.Of(0).ringMode, 0u);
    EXPECT_EQ(engine_.Of(1).ringMode, 0u);
    EXPECT_EQ(ccci_hif_tx_free_count(0, 0, 255), 0);
    EXPECT_EQ(ccci_hif_tx_free_count(0, 0, 7), 64);
    EXPECT_EQ(ccci_hif_tx_free_count(0, 2, 0), 0);
    EXPECT_EQ(ccci_md_start(1), -1);
}

} // namespace
