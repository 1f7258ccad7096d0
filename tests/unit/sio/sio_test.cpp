// The SIO port bridge on a probed modem: the IPC devices the character ports get, the modem-state gate of
// their opens, reads handed to the MBB side's hooks or queued as MBIM response nodes, writes in pieces, and
// removal. The modem boots to the state a test needs; the ports under test are fakes behind the bridge, and
// the MBB side's binding of them (state, peer, hooks) is done here as its device would do it.
#include "sio_fixture.h"

namespace tarvex::test {
namespace {

using namespace siotest;

TEST_F(SioTest, EveryExposedPortHasOneDeviceAndTheLoopbackNone) {
    ASSERT_NO_FATAL_FAILURE(BootTo(Stage::Handshake));
    struct Row {
        u32 minor;
        s32 type;
    };
    const Row rows[] = {{101, 1}, {100, 12}, {10, 4}, {2, 5},  {0, 6},   {6, 7}, {21, 8},
                        {8, 9},   {9, 10},   {7, 11}, {1, 13}, {11, 15}, {3, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(IpcGetSioFunctionType((1u << 16) | r.minor), r.type) << r.minor;
    std::multiset<s32> types;
    for (IPC_ENTRY_DEVICE* d : Devices()) {
        EXPECT_EQ(d->kind, IPC_DEVICE_KIND_SIO);
        EXPECT_EQ(d->state, IPC_DEVICE_LISTED);
        auto* f = static_cast<ccci_port_file*>(d->target);
        EXPECT_EQ(f->ipc_device, d);
        EXPECT_EQ(IpcGetSioFunctionType(f->devt), d->type);
        EXPECT_NE(f->devt & 0xFFFF, 3u) << "the loopback port is not exposed";
        EXPECT_TRUE(f->f_file.f_flags & O_NONBLOCK);
        EXPECT_EQ(d->ops.open, sio_open);
        EXPECT_EQ(d->ops.post_write, sio_post_write);
        types.insert(d->type);
    }
    for (s32 t : {4, 5, 6, 7, 9, 10, 11, 13, 15})
        EXPECT_EQ(types.count(t), 1u) << t;
    EXPECT_EQ(types.count(0), 0u);
    EXPECT_EQ(types.count(14), 0u) << "NMEA has no port of its own";
    const auto all = Devices();
    EXPECT_EQ(IpcGetPortFnContextSio(IPC_FUNCTION_AT),
              *std::find_if(all.begin(), all.end(), [](auto* d) { return d->type == IPC_FUNCTION_AT; }));
}

// A bound port opens in its own modem state only: the boot-ROM port in ROM_READY, the dump port in CD_READY,
// the others in READY.
TEST_F(SioTest, OpensFollowTheModemStateAndASecondOpenIsRefused) {
    const struct {
        Stage stage;
        u32 opens; // the minor of the port that opens
    } cases[] = {{Stage::RomReady, 101}, {Stage::CoreDumpReady, 100}, {Stage::Ready, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opens);
        ASSERT_NO_FATAL_FAILURE(BootTo(c.stage));
        for (u32 minor : {101u, 100u, 0u}) {
            SCOPED_TRACE(minor);
            IPC_ENTRY_DEVICE* d = Fake(minor)->file.ipc_device;
            ASSERT_NE(d, nullptr);
            EXPECT_FALSE(sio_open(d)) << "not bound to a child yet";
            Bind(d);
            if (minor != c.opens) {
                EXPECT_FALSE(sio_open(d));
                continue;
            }
            EXPECT_TRUE(sio_open(d));
            EXPECT_EQ(d->state, IPC_DEVICE_OPEN);
            EXPECT_FALSE(sio_open(d)) << "already open";
            EXPECT_TRUE(sio_close(d));
            EXPECT_EQ(d->state, IPC_DEVICE_BOUND);
            EXPECT_FALSE(sio_close(d)) << "not open";
        }
        EXPECT_EQ(IpcOf(*rig_)->WatchdogArmed, c.stage == Stage::RomReady ? 1 : 0)
            << "only closing the boot-ROM port in ROM_READY arms the watchdog";
    }
}

TEST_F(SioTest, AnUnboundPortsDataIsReadAndDroppedABoundOnesReachesItsChild) {
    ASSERT_NO_FATAL_FAILURE(BootTo(Stage::Ready));
    FakePort* gnss = Fake(6);
    IPC_ENTRY_DEVICE* d = gnss->file.ipc_device;
    ASSERT_NE(d, nullptr);
    gnss->pending.push_back({'$', 'G', 'P'});
    EXPECT_EQ(IpcSioInPoll(&gnss->file), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(gnss->pending.empty()) << "read, though no child takes it";
    Bind(d);
    gnss->pending.push_back({'a', 'b', 'c', 'd'});
    IpcSioInPoll(&gnss->file);
    gnss->read_result = -5;
    IpcSioInPoll(&gnss->file);
    ASSERT_EQ(H().received.size(), 2u);
    EXPECT_EQ(H().received[0], (std::vector<char>{'a', 'b', 'c', 'd'}));
    EXPECT_TRUE(H().received[1].empty()) << "a failed read hands over no bytes";
}

TEST_F(SioTest, WritesGoOutInPiecesWithOneCompletionOrFailAfterASecondOfStalls) {
    ASSERT_NO_FATAL_FAILURE(BootTo(Stage::Ready));
    FakePort* p = Fake(0);
    IPC_ENTRY_DEVICE* d = p->file.ipc_device;
    Bind(d);
    ASSERT_TRUE(sio_open(d));
    p->accept = 10;
    std::vector<char> data(25);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i);
    WWAN_PORT_BINDING b = {d, nullptr, STATUS_UNSUCCESSFUL, data.data(), 0, 25};
    EXPECT_EQ(ProcessPortReq(&b, IPC_FUNCTION_AT), 0);
    EXPECT_EQ(p->writes, 3);
    EXPECT_EQ(b.length, 25u);
    EXPECT_EQ(b.status, STATUS_SUCCESS);
    EXPECT_EQ(p->written, data);
    EXPECT_EQ(H().write_completions, 1);

    p->accept = 0;
    p->writes = 0;
    WWAN_PORT_BINDING stuck = {d, nullptr, STATUS_UNSUCCESSFUL, data.data(), 0, 25};
    const model::Ticks start = model::Now();
    EXPECT_NE(ProcessPortReq(&stuck, IPC_FUNCTION_AT), 0) << "the caller learns that the write failed";
    // Retried 5 ms apart (each sleep lasts to the next clock tick) until a second has passed.
    EXPECT_GT(p->writes, 2);
    EXPECT_GE(model::Now() - start, 1000 * kMs);
    EXPECT_LT(model::Now() - start, 1040 * kMs);
    EXPECT_EQ(stuck.length, 25u);
    EXPECT_EQ(stuck.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(H().write_completions, 1) << "no completion for a failed write";

    WWAN_PORT_BINDING none = {nullptr, nullptr, STATUS_UNSUCCESSFUL, data.data(), 0, 25};
    EXPECT_NE(ProcessPortReq(&none, IPC_FUNCTION_NMEA), 0) << "no device of that type";
    EXPECT_TRUE(sio_close(d));
    EXPECT_EQ(sio_post_write(&b), STATUS_UNSUCCESSFUL) << "closed";
}

TEST_F(SioTest, FlashBytesWaitingBeforeTheOpenAreReadAfterIt) {
    ASSERT_NO_FATAL_FAILURE(BootTo(Stage::RomReady));
    FakePort* brom = Fake(101);
    IPC_ENTRY_DEVICE* d = brom->file.ipc_device;
    Bind(d);
    brom->pending.push_back({0x5A, 0x01, 0x02});
    ASSERT_TRUE(sio_open(d));
    ASSERT_TRUE(WaitReceived(1)) << "read without a new notification";
    EXPECT_EQ(H().received[0], (std::vector<char>{0x5A, 0x01, 0x02}));
}

TEST_F(SioTest, ClosingTheFlashPortInRomReadyArmsThe3SecondWatchdog) {
    ASSERT_NO_FATAL_FAILURE(BootTo(Stage::RomReady));
    FakePort* brom = Fake(101);
    IPC_ENTRY_DEVICE* d = brom->file.ipc_device;
    Bind(d);
    ASSERT_TRUE(sio_open(d));
    ASSERT_TRUE(sio_close(d));
    EXPECT_EQ(IpcOf(*rig_)->WatchdogArmed, 1);
    model::SleepFor(2900 * kMs);
    EXPECT_EQ(model::wpp::CountMatching("modem-init watchdog expired"), 0u);
    model::SleepFor(200 * kMs);
    EXPECT_EQ(model::wpp::CountMatching("modem-init watchdog expired"), 1u);
}

TEST_F(SioTest, AnMbimResponseBecomesOneNodeCompletedAtPassiveLevel) {
    ASSERT_NO_FATAL_FAILURE(BootTo(Stage::Ready));
    FakePort* mbim = Fake(10);
    IPC_ENTRY_DEVICE* d = mbim->file.ipc_device;
    Bind(d);
    std::vector<char> msg(48, 0x11);
    mbim->pending.push_back(msg);
    // The port code notifies from its receive work; here from dispatch level, which the bridge must not
    // carry into the completion.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS st = IpcSioInPoll(&mbim->file);
    KeLowerIrql(old);
    EXPECT_EQ(st, STATUS_SUCCESS);
    ASSERT_TRUE(Eventually(
        [] {
            tarvex::test::TestLock lk;
            return !H().nodes.empty();
        },
        kSecond));
    EXPECT_EQ(H().nodes[0], msg);
    EXPECT_EQ(H().node_irql[0], PASSIVE_LEVEL);
    EXPECT_EQ(IpcOf(*rig_)->LastReadDevice, d);
    // A failed read after the poll reported data makes no node.
    mbim->read_result = -35;
    EXPECT_EQ(IpcSioInPoll(&mbim->file), STATUS_UNSUCCESSFUL);
    model::SleepFor(10 * kMs);
    EXPECT_EQ(H().nodes.size(), 1u);
    KIRQL irql;
    KeAcquireSpinLock(&IpcOf(*rig_)->ModemReceiveLock, &irql);
    const bool empty = IsListEmpty(&IpcOf(*rig_)->ModemReceiveList);
    KeReleaseSpinLock(&IpcOf(*rig_)->ModemReceiveLock, irql);
    EXPECT_TRUE(empty);
}

TEST_F(SioTest, ABootPortOpenWhoseFirstReadCannotBeQueuedIsUndone) {
    ASSERT_NO_FATAL_FAILURE(BootTo(Stage::RomReady));
    FakePort* brom = Fake(101);
    IPC_ENTRY_DEVICE* d = brom->file.ipc_device;
    Bind(d);
    model::PoolFailNth(1); // the first read's work item
    EXPECT_FALSE(sio_open(d));
    model::PoolClearFaults();
    EXPECT_EQ(d->state, IPC_DEVICE_BOUND);
    EXPECT_EQ(brom->opens, 1);
    EXPECT_EQ(brom->releases, 1) << "the caller that saw the failure never closes";
    EXPECT_TRUE(sio_open(d)) << "and can open it again";
}

TEST_F(SioTest, AddUnderLowMemoryLeavesNoDeviceOrWorks) {
    ASSERT_NO_FATAL_FAILURE(BootTo(Stage::Handshake));
    // The engines' start-up work allocates too: let it finish so that the count is sio_add's own.
    model::SleepFor(100 * kMs);
    bool worked = false;
    bool queue_failed = false;
    for (unsigned n = 1; n <= 20 && !worked; n++) {
        SCOPED_TRACE(n);
        const size_t devices = Devices().size();
        const size_t objects = model::wdf::LiveObjects();
        auto* p = new FakePort;
        p->file.fops = &kFakeFops;
        p->file.f_file.private_data = p;
        model::PoolFailNth(n);
        const int r = sio_add(&p->file, 6, 1);
        model::PoolClearFaults();
        if (r == 0) {
            worked = true;
            fakes_.push_back(p);
            EXPECT_EQ(Devices().size(), devices + 1);
            continue;
        }
        EXPECT_TRUE(r == -12 || r == -1) << r;
        queue_failed |= r == -1;
        EXPECT_EQ(p->file.ipc_device, nullptr);
        EXPECT_EQ(Devices().size(), devices);
        EXPECT_EQ(model::wdf::LiveObjects(), objects) << "no half-made queue or lock stays";
        delete p;
    }
    EXPECT_TRUE(worked);
    EXPECT_TRUE(queue_failed);
}

TEST_F(SioTest, DeactivationCancelsWhatTheFirstAndThirdQueuesHoldBeforeItCloses) {
    ASSERT_NO_FATAL_FAILURE(BootTo(Stage::Ready));
    FakePort* p = Fake(0);
    Bind(p->file.ipc_device);
    ASSERT_TRUE(sio_open(p->file.ipc_device));
    WDFDEVICE device = IpcGetWdfDevice(nullptr);
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
    config.EvtIoInternalDeviceControl = ParkRequest;
    WDFQUEUE park = nullptr;
    ASSERT_TRUE(NT_SUCCESS(WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &park)));
    ASSERT_TRUE(
        NT_SUCCESS(WdfDeviceConfigureRequestDispatching(device, park, WdfRequestTypeDeviceControlInternal)));
    for (int i = 0; i < 3; i++)
        g_parking[i] = p->file.queues[i];
    struct Sent {
        ULONG queue;
        model::wdf::IrpRef irp;
        int releases_at_completion = -1;
    };
    std::vector<Sent> sent;
    for (ULONG q : {0u, 1u, 2u, 0u, 2u})
        sent.push_back({q, model::wdf::NewIrp(model::wdf::IoType::InternalDeviceControl, q, nullptr, 0, 0)});
    for (Sent& s : sent) {
        s.irp->onComplete = [&s, p](model::wdf::Irp&) { s.releases_at_completion = p->releases; };
        model::wdf::FrameworkDevice(device)->Dispatch(s.irp);
        ASSERT_FALSE(s.irp->completed);
    }
    sio_delete(&p->file);
    EXPECT_EQ(p->releases, 1);
    for (const Sent& s : sent) {
        ASSERT_TRUE(s.irp->completed) << "queue " << s.queue;
        EXPECT_EQ(s.irp->status, STATUS_CANCELLED) << "queue " << s.queue;
        // The first and third queues are drained before the port closes; the second goes with its queue.
        EXPECT_EQ(s.releases_at_completion, s.queue == 1 ? 1 : 0) << "queue " << s.queue;
    }
}

// On ready the driver binds the newest port of each type to the peer node of its function. The port's file
// can go while its device is bound (the state machine switches its port table on a restart, a test deletes
// it), and the MBB device then leaves D0 for good, which frees the peer nodes: no node may still point at the
// freed device (under ASan the read of it is a use after free).
TEST_F(SioTest, APortThatGoesWhileBoundToItsPeerLeavesNoNodePointingAtItsDevice) {
    ASSERT_NO_FATAL_FAILURE(BootTo(Stage::Handshake));
    FakePort* at = Fake(0);
    IPC_ENTRY_DEVICE* d = at->file.ipc_device;
    ASSERT_EQ(IpcGetPortFnContextSio(IPC_FUNCTION_AT), d);
    fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem()); // the modem asks for READY
    ASSERT_TRUE(Eventually([d] { return ReadAcquire(&d->state) == IPC_DEVICE_BOUND; }, 10 * kSecond))
        << "the driver's ready work binds it";
    EXPECT_NE(d->peer, nullptr) << "to the AT node of the interface record";
    sio_delete(&at->file);
    EXPECT_EQ(at->file.ipc_device, nullptr);
    fakes_.erase(std::find(fakes_.begin(), fakes_.end(), at));
    delete at;
    fw_.reset();
    Remove(); // D0 exit to D3 final frees the peer nodes, then release hardware the rest
}

TEST_F(SioTest, CleanupClosesAndRemovesEveryDevice) {
    ASSERT_NO_FATAL_FAILURE(BootTo(Stage::Ready));
    FakePort* p = Fake(0);
    Bind(p->file.ipc_device);
    ASSERT_TRUE(sio_open(p->file.ipc_device));
    // A port file that outlives the release of the hardware: the library's cleanup closes and removes its
    // device; its lock and queues go with the MBB device.
    fakes_.clear();
    fw_.reset();
    Remove();
    EXPECT_EQ(p->releases, 1);
    EXPECT_EQ(p->file.ipc_device, nullptr);
    delete p;
}

} // namespace
} // namespace tarvex::test
