// The state machine through the modelled machine: commands refused in the wrong state, the command and event
// queues, PRE_STOP and STOP, the exception request outside a handshake, the exception waits, and removal
// while a handler still runs.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_modem.h"
#include "SharedCode/PCIE/platform/R5X/75/zel_pcie.h"
#include "modem/boot_rom.h"
#include "pnp/rig.h"
#include "boot_fixture.h"
#include "library_access.h"
#include "wpp/recorder.h"

using model::modem::BootRomStatus;
using model::modem::BootStep;
using model::modem::DumpStatus;
using model::modem::FirmwareStatus;
using tarvex::test::Eventually;
using tarvex::test::kMs;
using tarvex::test::kSecond;

namespace {

class FsmTest : public tarvex::test::BootFixture {
protected:
    // The dump stage leaves the FSM idle in state 1.
    void BootIdle() {
        Boot(DumpStatus(1));
        ASSERT_TRUE(Eventually([] { return model::wpp::Contains("indicate \"CD_READY\""); }, 5 * kSecond));
    }
    int Wait(int id) { return ccci_fsm_append_command(fsm_, id, CCCI_CMD_FLAG_WAIT); }
    tarvex::test::FsmHandle fsm_;
};

TEST_F(FsmTest, CommandsRefusedInTheWrongStateCompleteWithMinusOneAndChangeNothing) {
    BootIdle();
    const int md_state = ccci_fsm_get_md_state(0);
    for (int id : {CCCI_CMD_READY, CCCI_CMD_EXCEPTION}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Wait(id), -1);
        EXPECT_EQ(ccci_fsm_get_state(0), CCCI_FSM_STARTING);
        EXPECT_EQ(ccci_fsm_get_md_state(0), md_state);
    }
    // The refused exception still posts its monitor record.
    EXPECT_EQ(fsm_->monitor.last_record, 0xFAF50006u);
}

TEST_F(FsmTest, OutOfRangeIdsAreRefusedAndACommandWithoutHandlerFlushesTheQueues) {
    BootIdle();
    EXPECT_EQ(ccci_fsm_append_command(fsm_, 9, 0), -106);
    EXPECT_EQ(ccci_fsm_append_command(fsm_, 0, 0), -106);
    EXPECT_EQ(ccci_fsm_append_event(fsm_, 8, nullptr, 0), -106);
    const u8 payload[3] = {1, 2, 3};
    ASSERT_EQ(ccci_fsm_append_event(fsm_, CCCI_EVT_EXCP, payload, sizeof(payload)), 0);
    EXPECT_EQ(Wait(7), -1);
    // The command completes before the queues are flushed.
    EXPECT_TRUE(Eventually([] { return model::wpp::Contains("flushed event 3"); }, kSecond));
    ccci_fsm_event* left = ccci_fsm_take_event(fsm_, CCCI_EVT_EXCP);
    EXPECT_EQ(left, nullptr);
    ccci_fsm_free_event(left);
}

TEST_F(FsmTest, AWaitingCommandQueuedAtDispatchLevelDoesNotWait) {
    BootIdle();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const int r = ccci_fsm_append_command(fsm_, CCCI_CMD_READY, CCCI_CMD_FLAG_WAIT);
    KeLowerIrql(old);
    EXPECT_EQ(r, 0);
}

TEST_F(FsmTest, ReadyOnlyFollowsTheSecondHandshakeStateAndNotifiersHearEveryChange) {
    BootIdle();
    struct Heard {
        std::vector<int> states;
    } heard;
    ccci_fsm_notifier n = {};
    n.callback = [](int state, void* data) { static_cast<Heard*>(data)->states.push_back(state); };
    n.data = &heard;
    ASSERT_EQ(ccci_fsm_notifier_register(0, &n), 0);
    EXPECT_EQ(ccci_fsm_notifier_register(1, &n), -EINVAL);
    ccci_fsm_set_md_state(fsm_, CCCI_MD_STATE_WAIT_HS1);
    ccci_fsm_set_md_state(fsm_, CCCI_MD_STATE_READY); // refused: not from state 3
    EXPECT_EQ(ccci_fsm_get_md_state(0), CCCI_MD_STATE_WAIT_HS1);
    ccci_fsm_set_md_state(fsm_, CCCI_MD_STATE_WAIT_HS2);
    ccci_fsm_set_md_state(fsm_, CCCI_MD_STATE_READY);
    EXPECT_EQ(ccci_fsm_get_user_state(0), 2);
    ccci_fsm_set_md_state(fsm_, CCCI_MD_STATE_EXCEPTION);
    EXPECT_EQ(ccci_fsm_get_user_state(0), 3);
    ASSERT_EQ(ccci_fsm_notifier_unregister(0, &n), 0);
    ccci_fsm_set_md_state(fsm_, CCCI_MD_STATE_NONE);
    EXPECT_EQ(heard.states, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(ccci_fsm_get_state(1), CCCI_FSM_STOPPED);
}

TEST_F(FsmTest, NotifiersThatUnregisterThemselvesOrTheNextInTheirCallbackEndTheWalk) {
    BootIdle();
    struct Record {
        ccci_fsm_notifier n;
        ccci_fsm_notifier* drop; // unregistered from inside the callback
        int calls;
    };
    Record a = {}, b = {}, c = {};
    auto cb = [](int, void* data) {
        auto* r = static_cast<Record*>(data);
        r->calls++;
        if (r->drop)
            ccci_fsm_notifier_unregister(0, r->drop);
    };
    for (Record* r : {&a, &b, &c}) {
        r->n.callback = cb;
        r->n.data = r;
        ASSERT_EQ(ccci_fsm_notifier_register(0, &r->n), 0);
    }
    a.drop = &b.n; // the walk's next record goes before it is reached
    c.drop = &c.n; // the last record goes from its own callback
    ccci_fsm_set_md_state(fsm_, CCCI_MD_STATE_WAIT_HS1);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 0);
    EXPECT_EQ(c.calls, 1);
    a.drop = &a.n;
    ccci_fsm_set_md_state(fsm_, CCCI_MD_STATE_WAIT_HS2);
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(c.calls, 1);
    ccci_fsm_set_md_state(fsm_, CCCI_MD_STATE_NONE); // nobody left
    EXPECT_EQ(a.calls, 2);
}

TEST_F(FsmTest, UnregisteringANotifierWhoseCallbackRunsElsewhereReturnsOnlyOnceTheCallbackHasEnded) {
    BootIdle();
    // The owner frees what its callback uses as soon as the unregistration returns (ccmni frees the data
    // path): a state change being delivered on another thread must have left the callback by then.
    struct Slow {
        ccci_fsm_notifier n;
        KEVENT entered, release;
        volatile LONG done;
    } slow = {};
    KeInitializeEvent(&slow.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&slow.release, NotificationEvent, FALSE);
    slow.n.data = &slow;
    slow.n.callback = [](int, void* data) {
        auto* s = static_cast<Slow*>(data);
        KeSetEvent(&s->entered, 0, FALSE);
        KeWaitForSingleObject(&s->release, Executive, KernelMode, FALSE, nullptr);
        model::SleepFor(50 * kMs);
        InterlockedExchange(&s->done, 1);
    };
    ASSERT_EQ(ccci_fsm_notifier_register(0, &slow.n), 0);
    model::Thread deliverer;
    deliverer.Start("deliverer", [&] { ccci_fsm_notifier_call(0, CCCI_MD_STATE_WAIT_HS1); });
    KeWaitForSingleObject(&slow.entered, Executive, KernelMode, FALSE, nullptr);
    KeSetEvent(&slow.release, 0, FALSE);
    ASSERT_EQ(ccci_fsm_notifier_unregister(0, &slow.n), 0);
    EXPECT_EQ(ReadAcquire(&slow.done), 1);
    deliverer.Join();
}

TEST_F(FsmTest, MonitorHasOneReaderAndHandsOutWholeRecords) {
    BootIdle();
    const file_operations& fops = ccci_fsm_monitor_fops;
    inode node{(0u << 16) | CCCI_MONITOR_MINOR};
    inode other{7};
    file reader{}, second{};
    EXPECT_EQ(fops.open(&other, &reader), -EINVAL);
    ASSERT_EQ(fops.open(&node, &reader), 0);
    EXPECT_EQ(fops.open(&node, &second), -EBUSY);
    EXPECT_EQ(fops.write(&reader, "x", 1, nullptr), -EACCES);
    // Control codes through the monitor: 0x2000430A posts 0xFAF50001, an unknown code is -25.
    EXPECT_EQ(fops.unlocked_ioctl(&reader, 0x20004301, 0), -ENOTTY);
    u32 user_state = 99;
    EXPECT_EQ(fops.unlocked_ioctl(&reader, 0x40044301, reinterpret_cast<ULONG_PTR>(&user_state)), 0);
    EXPECT_EQ(user_state, 0u); // modem state 0 in the dump stage
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(fops.unlocked_ioctl(&reader, i == 1 ? 0x2000430B : 0x2000430A, 0), 0);
    char shortbuf[15];
    EXPECT_EQ(fops.read(&reader, shortbuf, sizeof shortbuf, nullptr), -EFAULT); // the first record is gone
    u32 record[4] = {};
    ASSERT_EQ(fops.read(&reader, reinterpret_cast<char*>(record), sizeof record, nullptr), 16);
    EXPECT_EQ(record[0], 0xFFFFFFFFu);
    EXPECT_EQ(record[1], 0xFAF50003u);
    EXPECT_EQ(record[2], 0xF0000000u);
    EXPECT_EQ(record[3], 0u);
    // A full queue keeps 1024 records and releases the rest.
    for (u32 i = 0; i < CCCI_MONITOR_QUEUE + 10; i++)
        ASSERT_EQ(fops.unlocked_ioctl(&reader, 0x2000430A, 0), 0);
    EXPECT_EQ(fsm_->monitor.queue.queue.qlen, CCCI_MONITOR_QUEUE);
    EXPECT_EQ(fops.release(&node, &reader), 0);
    EXPECT_EQ(fsm_->monitor.queue.queue.qlen, 0u);
    ASSERT_EQ(fops.open(&node, &second), 0);
    EXPECT_EQ(fops.release(&node, &second), 0);
}

TEST_F(FsmTest, PreStopTwiceRefusesTheSecondAndRingsThePreStopDoorbellOnce) {
    BootIdle();
    EXPECT_EQ(Wait(CCCI_CMD_PRE_STOP), 0);
    EXPECT_EQ(ccci_fsm_get_state(0), CCCI_FSM_STOPPED);
    EXPECT_EQ(ccci_fsm_get_md_state(0), CCCI_MD_STATE_STOPPED);
    EXPECT_EQ(Wait(CCCI_CMD_PRE_STOP), -1);
    EXPECT_EQ(rig_->Modem().DoorbellCount(MHCCIF_H2D_PRE_STOP), 1u);
    // Both engines got their stop commands for every TX and RX queue.
    for (uint32_t hif : {0u, 1u}) {
        const uint64_t windowB =
            hif == 0 ? model::modem::cldma::kSapWindowB : model::modem::cldma::kMdWindowB;
        EXPECT_FALSE(Writes(hif, windowB + model::modem::cldma::kTxStop).empty()) << hif;
        EXPECT_FALSE(Writes(hif, windowB + model::modem::cldma::kRxStop).empty()) << hif;
    }
}

TEST_F(FsmTest, StopThenStartBootsAgain) {
    Boot(BootRomStatus(1, 1), {BootStep::Status(2 * kSecond, FirmwareStatus())});
    ASSERT_TRUE(Eventually([] { return model::wpp::Contains("boot ROM sub-stage 1"); }, 5 * kSecond));
    EXPECT_EQ(Wait(CCCI_CMD_STOP), 0);
    EXPECT_EQ(ccci_fsm_get_state(0), CCCI_FSM_STOPPED);
    EXPECT_EQ(Wait(CCCI_CMD_STOP), -1);
    // Polling stopped with STOP: the firmware's status is only seen by the next START.
    ASSERT_TRUE(rom_->WaitDone(model::Now() + 5 * kSecond));
    model::SleepFor(500 * kMs);
    EXPECT_EQ(ccci_fsm_get_state(0), CCCI_FSM_STOPPED);
    EXPECT_EQ(Wait(CCCI_CMD_START), 0);
    EXPECT_TRUE(Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_HANDSHAKE; }, 5 * kSecond));
}

TEST_F(FsmTest, ExceptionRefusedBeforeTheHandshakeDoesNotEndTheNextHandshake) {
    Boot(BootRomStatus(1, 1), {BootStep::Status(1 * kSecond, FirmwareStatus())});
    ASSERT_TRUE(Eventually([] { return model::wpp::Contains("boot ROM sub-stage 1"); }, 5 * kSecond));
    ASSERT_EQ(ccci_fsm_request(0, 1), 0);
    ASSERT_TRUE(Eventually([] { return model::wpp::Contains("EXCEPTION refused in FSM state 1"); }, kSecond));
    ASSERT_TRUE(Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_HANDSHAKE; }, 5 * kSecond));
    model::SleepFor(2 * kSecond);
    EXPECT_EQ(ccci_fsm_get_state(0), CCCI_FSM_HANDSHAKE);
    EXPECT_FALSE(model::wpp::Contains("HANDSHAKE: ended by an exception"));
}

TEST_F(FsmTest, CrashDuringHandshakeFindsTheRecordBehindAStaleEvent) {
    Boot(FirmwareStatus());
    ASSERT_TRUE(Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_HANDSHAKE; }, 5 * kSecond));
    // An abandon event nobody takes sits in front of the exception record.
    ASSERT_EQ(ccci_fsm_append_event(fsm_, CCCI_EVT_MD_HK_ABANDON, nullptr, 0), 0);
    ASSERT_EQ(ccci_fsm_append_event(fsm_, CCCI_EVT_EREC, nullptr, 0), 0);
    const model::Ticks began = model::Now();
    ASSERT_EQ(ccci_fsm_request(0, 1), 0);
    // The host-state sequence runs first: its 2 s pause before host state 3, then the record is found at
    // once.
    ASSERT_TRUE(Eventually([] { return model::wpp::Contains("first wait ended (record)"); }, 4 * kSecond));
    EXPECT_LT(model::Now() - began, 3 * kSecond);
    EXPECT_EQ(ccci_fsm_get_state(0), CCCI_FSM_EXCEPTION);
    EXPECT_EQ(ccci_fsm_get_md_state(0), CCCI_MD_STATE_EXCEPTION);
    EXPECT_TRUE(model::wpp::Contains("indicate \"CRASH\""));
    // Without message 8 the second wait ends after 45 s; with the log port closed nothing is left to wait
    // for.
    EXPECT_TRUE(Eventually([] { return model::wpp::Contains("exception wait ended"); }, 50 * kSecond));
    EXPECT_GE(model::Now() - began, 45 * kSecond);
    model::SleepFor(130 * kSecond);
    EXPECT_FALSE(model::wpp::Contains("indicate \"RESET\""));
}

TEST_F(FsmTest, TheThreadServesTheGracePeriodThenLeavesAndWaitersStopWaiting) {
    BootIdle();
    UCHAR stop = 1;
    IpcShouldTerminateThreads(&stop);
    ASSERT_EQ(ccci_fsm_append_command(fsm_, CCCI_CMD_STOP, 0), 0);
    EXPECT_TRUE(Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_STOPPED; }, 40 * kMs));
    EXPECT_TRUE(Eventually([] { return model::wpp::Contains("fsm_main_thread exits"); }, kSecond));
    // Nobody serves the queue now: a waiting caller is not held.
    const model::Ticks began = model::Now();
    EXPECT_EQ(Wait(CCCI_CMD_START), -1);
    EXPECT_EQ(model::Now(), began);
}

TEST_F(FsmTest, RemovalDuringAHandshakeWaitsForTheThreadBeforeFreeing) {
    Boot(FirmwareStatus());
    ASSERT_TRUE(Eventually([] { return ccci_fsm_get_state(0) == CCCI_FSM_HANDSHAKE; }, 5 * kSecond));
    Remove();
    size_t exit_at = 0, freed_at = 0, i = 0;
    for (const auto& r : model::wpp::Records()) {
        i++;
        if (r.text.find("fsm_main_thread exits") != std::string::npos)
            exit_at = i;
        if (r.text.find("FSM of modem 0 freed") != std::string::npos)
            freed_at = i;
    }
    ASSERT_NE(exit_at, 0u);
    ASSERT_NE(freed_at, 0u);
    EXPECT_LT(exit_at, freed_at);
}

// Stage 2 dumps what stage 1 classified. A stage 1 that found no flow to classify leaves stage 2 nothing to
// dump, whatever an earlier exception classified.
TEST_F(FsmTest, AStage2AfterAStage1ThatStoppedEarlyDumpsNothing) {
    BootIdle();
    ccci_fsm_ee_stage(fsm_, 0); // the host detected the exception (a handshake time-out)
    EXPECT_TRUE(model::wpp::Contains("Host detect handshake timeout:"));
    ccci_fsm_ee_stage(fsm_, 1);
    model::wpp::Clear();
    ccci_fsm_ee_stage(fsm_, 2);
    EXPECT_TRUE(model::wpp::Contains("dump: hif 1")) << "host-detected: the engines are dumped";
    ccci_fsm_ee_stage(fsm_, 1); // the flags were cleared: no flow
    EXPECT_TRUE(model::wpp::Contains("open no flow"));
    model::wpp::Clear();
    ccci_fsm_ee_stage(fsm_, 2);
    EXPECT_FALSE(model::wpp::Contains("dump: hif"));
}

} // namespace
