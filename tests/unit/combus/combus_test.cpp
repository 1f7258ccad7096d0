// The WWAN COM bus on a started MBB device: children plugged as port functions bind, their identities and
// interfaces, ejection, the GNSS ring and its parked reads, deliveries to the upper driver on a child with
// its time-out and query-remove, and writes whose port cannot take them.
#include "combus_fixture.h"

namespace {

using namespace combustest;

TEST_F(ComBusTest, BindingTheAtFunctionPlugsAtAndNmeaChildrenWithTheirIdentityAndParentInterfaces) {
    Start();
    ASSERT_EQ(SetupWwanIFDevice(device_, 7, IPC_FUNCTION_AT), STATUS_SUCCESS);
    EXPECT_EQ(Kinds(), (std::vector<ULONG>{1, 10}));
    auto kids = model::wdf::Children(device_);
    EXPECT_EQ(kids[0].instanceId, u"01");
    EXPECT_EQ(kids[1].instanceId, u"10");
    EXPECT_EQ(kids[0].deviceId, u"PCI\\VID_6E1B&PID_7101");
    EXPECT_EQ(kids[0].hardwareIds, std::vector<std::u16string>{u"PCI\\VID_6E1B&PID_7101"});
    EXPECT_EQ(kids[0].compatibleIds, kids[0].hardwareIds);
    ASSERT_EQ(kids[1].texts.size(), 1u);
    EXPECT_EQ(kids[1].texts[0].description, u"Quarn Ostra COM Device NMEA");
    EXPECT_EQ(kids[1].texts[0].location, u"WWAN COM Bus");
    EXPECT_EQ(kids[1].texts[0].locale, 0x409u);
    EXPECT_EQ(kids[1].deviceType, static_cast<ULONG>(FILE_DEVICE_SERIAL_PORT));
    EXPECT_TRUE(kids[0].forwardToParent);
    std::vector<std::u16string> refs;
    for (const auto& i : model::wdf::Interfaces())
        if (i.device == device_ && i.interfaceClass == GUID_WWAN_COM_INTERFACE)
            refs.push_back(i.reference);
    EXPECT_EQ(refs, (std::vector<std::u16string>{u"WWAN_COM_AT_Interface", u"WWAN_COM_NMEA_Interface"}));
    EXPECT_TRUE(Ctx()->PortFlags.at.added);
    // The same kind again is refused; the child stays.
    EXPECT_EQ(WwanEnumerateInterface(device_, IPC_FUNCTION_AT, TRUE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Kinds().size(), 2u);
}

TEST_F(ComBusTest, SwitchesAndModemStateDecideWhichChildrenAppear) {
    struct Case {
        const char* name;
        Switches sw;
        LONG state;
        LONG code, type;
        NTSTATUS status;
        std::vector<ULONG> kinds;
    };
    Switches noAt;
    noAt.at = false;
    Switches noFlash;
    noFlash.flash = false;
    const Case cases[] = {
        {"AT off, NMEA on", noAt, MBB_DEVICE_STATE_READY, 7, IPC_FUNCTION_AT, STATUS_SUCCESS, {10}},
        {"AT before ready", {}, MBB_DEVICE_STATE_NOT_READY, 7, IPC_FUNCTION_AT, STATUS_UNSUCCESSFUL, {}},
        {"flash before ready", {}, MBB_DEVICE_STATE_ROM_READY, 4, IPC_FUNCTION_BROM, STATUS_SUCCESS, {9}},
        {"crash dump at CD_READY", {}, MBB_DEVICE_STATE_CD_READY, 5, IPC_FUNCTION_DUMP, STATUS_SUCCESS, {7}},
        {"flash switched off",
         noFlash,
         MBB_DEVICE_STATE_ROM_READY,
         4,
         IPC_FUNCTION_BROM,
         STATUS_UNSUCCESSFUL,
         {}},
        {"GNSS at ready", {}, MBB_DEVICE_STATE_READY, 6, IPC_FUNCTION_GNSS, STATUS_SUCCESS, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gSwitches = c.sw;
        Start(c.state);
        EXPECT_EQ(SetupWwanIFDevice(device_, c.code, c.type), c.status);
        EXPECT_EQ(Kinds(), c.kinds);
        TearDown();
        device_ = nullptr;
        SetUp();
    }
}

TEST_F(ComBusTest, EjectingNmeaClearsItsSwitchAndEjectingAtClosesOnlyAnOpenedPort) {
    Start();
    ASSERT_EQ(SetupWwanIFDevice(device_, 7, IPC_FUNCTION_AT), STATUS_SUCCESS);
    ASSERT_EQ(Kinds().size(), 2u);
    ASSERT_EQ(WwanEnumerateInterface(device_, IPC_FUNCTION_NMEA, FALSE), STATUS_SUCCESS);
    EXPECT_FALSE(Ctx()->PortFlags.nmea_enabled);
    ASSERT_EQ(WwanEnumerateInterface(device_, IPC_FUNCTION_AT, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(Kinds().empty());
    EXPECT_TRUE(Ctx()->PortFlags.at.enabled) << "the local service clears it after a successful eject";
    EXPECT_FALSE(Ctx()->PortFlags.at.opened);
    EXPECT_NE(WwanEnumerateInterface(device_, IPC_FUNCTION_AT, FALSE), STATUS_SUCCESS) << "nothing to eject";
}

TEST_F(ComBusTest, PeerNodesFollowTheRecordAndAreAllFreed) {
    // Released before any record was set up: the all-zero record holds nothing to free.
    Start(MBB_DEVICE_STATE_ROM_READY);
    RtlZeroMemory(&Ctx()->InterfaceRecord, sizeof(WWAN_IF_DEVICE));
    DisconnectPeers(device_);
    // Flash mode, then ready: the one record is set up again, never linked twice.
    ASSERT_EQ(SetupWwanIFDevice(device_, 4, IPC_FUNCTION_BROM), STATUS_SUCCESS);
    Ctx()->DeviceState = MBB_DEVICE_STATE_READY;
    ASSERT_EQ(SetupWwanIFDevice(device_, 2, IPC_FUNCTION_ZIPC), STATUS_SUCCESS);
    LIST_ENTRY* head = &Ctx()->InterfaceList;
    ASSERT_EQ(head->Flink, &Ctx()->InterfaceRecord.link);
    EXPECT_EQ(Ctx()->InterfaceRecord.link.Flink, head) << "one record, linked once";
    std::vector<LONG> types;
    for (PLIST_ENTRY e = Ctx()->InterfaceRecord.peers.Flink; e != &Ctx()->InterfaceRecord.peers; e = e->Flink)
        types.push_back(CONTAINING_RECORD(e, WWAN_PEER_NODE, link)->type);
    EXPECT_EQ(types, (std::vector<LONG>{4, 6, 5, 9, 10, 11, 12, 7, 8, 13, 15, 1}));
    // A port function bound now finds its node.
    IPC_ENTRY_DEVICE at{};
    at.type = IPC_FUNCTION_AT;
    EXPECT_TRUE(ConnectPeers(device_, nullptr, nullptr, &at));
    ASSERT_NE(at.peer, nullptr);
    EXPECT_EQ(at.peer->device, &at);
    DisconnectPeers(device_);
    EXPECT_TRUE(IsListEmpty(&Ctx()->InterfaceRecord.peers));
    EXPECT_EQ(at.peer, nullptr) << "a freed node is not left behind in its device";
    RemoveEntryList(&at.mbb_link);
}

TEST_F(ComBusTest, FailedInterfaceCreationDropsTheChildAndLeavesItsPortUnbound) {
    gSwitches.gnss = false;
    Start();
    model::PoolFailTag(model::PoolTag("FxDi"));
    Ctx()->PortFlags.gnss.enabled = TRUE;
    EXPECT_EQ(WwanEnumerateInterface(device_, IPC_FUNCTION_GNSS, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(Kinds().empty());
    model::PoolClearFaults();
    EXPECT_FALSE(Ctx()->PortFlags.gnss.added);
    EXPECT_EQ(WwanEnumerateInterface(device_, IPC_FUNCTION_GNSS, TRUE), STATUS_SUCCESS) << "it can come back";
    EXPECT_EQ(Kinds(), std::vector<ULONG>{2});
}

// ---- Port data ----

TEST_F(ComBusTest, GnssRingServesParkedReadsThenKeepsTheRestUpToItsFullBoundary) {
    Start();
    ASSERT_EQ(SetupWwanIFDevice(device_, 6, IPC_FUNCTION_GNSS), STATUS_SUCCESS);
    auto f = UserFile::OpenDevice(Child(WWAN_CHILD_KIND_GNSS));
    ASSERT_NE(f, nullptr);
    // A read with the ring empty waits; 10 bytes complete it and leave nothing behind.
    auto parked = f->StartRead(16);
    EXPECT_FALSE(UserFile::Done(parked));
    FromModem(WwanComRecvCb_GNSS, Bytes(10));
    auto r = UserFile::Await(parked);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.data, Bytes(10));
    // 8 bytes in the ring: a read of 5, then one of 3.
    FromModem(WwanComRecvCb_GNSS, Bytes(8, 50));
    auto all = Bytes(8, 50);
    EXPECT_EQ(f->Read(5).data, std::vector<uint8_t>(all.begin(), all.begin() + 5));
    EXPECT_EQ(f->Read(100).data, std::vector<uint8_t>(all.begin() + 5, all.end()));
    // The full boundary: with one byte held (262,143 free) 262,143 bytes are dropped, 262,142 stored.
    FromModem(WwanComRecvCb_GNSS, {0xEE});
    FromModem(WwanComRecvCb_GNSS, Bytes(262'143));
    EXPECT_EQ(f->Read(1).data, std::vector<uint8_t>{0xEE});
    FromModem(WwanComRecvCb_GNSS, {0xEE});
    FromModem(WwanComRecvCb_GNSS, Bytes(262'142, 3));
    EXPECT_EQ(f->Read(1).data, std::vector<uint8_t>{0xEE});
    auto big = f->Read(300'000);
    EXPECT_EQ(big.data, Bytes(262'142, 3)) << "stored whole, across the ring's end";
    // Data while the GNSS switch is off is dropped.
    Ctx()->PortFlags.gnss.enabled = FALSE;
    FromModem(WwanComRecvCb_GNSS, Bytes(4));
    auto late = f->StartRead(4);
    EXPECT_FALSE(UserFile::Done(late));
    UserFile::Cancel(late);
    EXPECT_EQ(UserFile::Await(late).status, STATUS_CANCELLED);
}

TEST_F(ComBusTest, NmeaWritesAndNonGnssReadsCompleteWithNothingAndUnopenablePortsFailTheWrite) {
    Start();
    ASSERT_EQ(SetupWwanIFDevice(device_, 7, IPC_FUNCTION_AT), STATUS_SUCCESS);
    auto nmea = UserFile::OpenDevice(Child(WWAN_CHILD_KIND_NMEA));
    auto w = nmea->Write(Bytes(6));
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, 0u);
    auto at = UserFile::OpenDevice(Child(1));
    auto r = at->Read(8);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    // No AT port exists below: the write fails rather than claiming its bytes went out.
    auto aw = at->Write(Bytes(3));
    EXPECT_EQ(aw.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(aw.information, 0u);
    EXPECT_FALSE(Ctx()->PortFlags.at.opened);
}

TEST_F(ComBusTest, ModemLogDataReachesTheUpperDriverOnceItRegisters) {
    Start();
    ASSERT_EQ(SetupWwanIFDevice(device_, 8, IPC_FUNCTION_MDLOG), STATUS_SUCCESS);
    ASSERT_NE(Child(3), nullptr);
    // No upper driver: dropped (and traced).
    FromModem(WwanComRecvCb_TRACE, Bytes(32));
    EXPECT_EQ(WwanGetChildExtension(Child(3))->remote_target, nullptr);
    auto upper = UpperDriver::Load(Child(3), GUID_WWAN_UPPER_INTERFACE);
    uppers_.push_back(upper);
    FromModem(WwanComRecvCb_TRACE, Bytes(32, 9));
    ASSERT_EQ(upper->DeliveredCount(), 1u);
    EXPECT_EQ(upper->Delivered()[0], Bytes(32, 9));
    EXPECT_EQ(upper->OpenFiles(), 1u) << "the target stays open for the next delivery";
    FromModem(WwanComRecvCb_TRACE, Bytes(5));
    EXPECT_EQ(upper->DeliveredCount(), 2u);
}

TEST_F(ComBusTest, BlockingUpperDriverTimesOutAt100MsAndQueryRemoveRefusesDeliveriesUntilCancelled) {
    WDFDEVICE child = nullptr;
    std::shared_ptr<UpperDriver> upper;
    ASSERT_NO_FATAL_FAILURE(StartWithModemLogUpper(&child, &upper));
    upper->Block(true);
    model::Ticks before = model::Now();
    EXPECT_EQ(wwan_send_resp(device_, Bytes(4).data(), 4, 3), STATUS_IO_TIMEOUT);
    model::Ticks took = model::Now() - before;
    EXPECT_GE(took, 100 * model::kTicksPerMs);
    EXPECT_LT(took, 150 * model::kTicksPerMs);
    EXPECT_EQ(upper->Cancelled(), 1u);
    upper->Block(false);

    // Query-remove of the child's stack: the target closes and deliveries are refused until it is cancelled.
    ASSERT_TRUE(model::wdf::QueryRemove(child));
    EXPECT_TRUE(WwanGetChildExtension(child)->removing);
    EXPECT_EQ(upper->OpenFiles(), 0u);
    FromModem(WwanComRecvCb_TRACE, Bytes(4));
    EXPECT_EQ(upper->DeliveredCount(), 0u);
    model::wdf::CancelRemove(child);
    EXPECT_FALSE(WwanGetChildExtension(child)->removing);
    FromModem(WwanComRecvCb_TRACE, Bytes(4, 2));
    ASSERT_EQ(upper->DeliveredCount(), 1u);
    // Query-remove then remove-complete: the target goes; the next data opens a new one.
    ASSERT_TRUE(model::wdf::QueryRemove(child));
    model::wdf::CompleteRemove(child);
    EXPECT_EQ(WwanGetChildExtension(child)->remote_target, nullptr);
}

TEST_F(ComBusTest, AtDataIsDroppedWhileTheAtSwitchIsOff) {
    loadUpper_ = true;
    Start();
    ASSERT_EQ(SetupWwanIFDevice(device_, 7, IPC_FUNCTION_AT), STATUS_SUCCESS);
    ASSERT_NE(Child(1), nullptr);
    ASSERT_FALSE(uppers_.empty());
    auto upper = uppers_[0];
    FromModem(WwanComRecvCb_AT, {'O', 'K'});
    EXPECT_EQ(upper->DeliveredCount(), 1u);
    Ctx()->PortFlags.at.enabled = FALSE;
    FromModem(WwanComRecvCb_AT, {'O', 'K'});
    EXPECT_EQ(upper->DeliveredCount(), 1u);
}

} // namespace

namespace {

TEST_F(ComBusTest, AWriteArrivingAtDispatchLevelIsServedAtPassiveLevel) {
    Start();
    ASSERT_EQ(SetupWwanIFDevice(device_, 7, IPC_FUNCTION_AT), STATUS_SUCCESS);
    auto data = Bytes(3);
    auto irp = model::wdf::NewIrp(model::wdf::IoType::Write, 0, data.data(), data.size(), 0);
    // The write path waits on its lock and in the port: at DISPATCH_LEVEL the model would stop the run.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    model::wdf::FrameworkDevice(Child(1))->Dispatch(irp);
    KeLowerIrql(old);
    EXPECT_EQ(UserFile::Await(irp).status, STATUS_DEVICE_NOT_CONNECTED);
}

} // namespace
