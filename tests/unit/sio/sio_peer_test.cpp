// A port's peer links belong to the MBB side, which sets and clears them under its device lock on its own
// threads (its modem-state work links a bound port and frees the record's old peers when a later function
// sets the record up again; D0 exit and release hardware free them), while an open on another thread reads
// them.
#include "sio_fixture.h"
#include "wwan_bus.h"

namespace tarvex::test {
namespace {

using namespace siotest;

TEST_F(SioTest, AnOpenOnItsOwnThreadWhileTheMbbSideFreesThePeerNodesReadsTheLinkWithoutARace) {
    ASSERT_NO_FATAL_FAILURE(BootTo(Stage::Handshake));
    FakePort* at = Fake(0);
    IPC_ENTRY_DEVICE* d = at->file.ipc_device;
    fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem()); // the modem asks for READY
    ASSERT_TRUE(Eventually([d] { return ReadAcquire(&d->state) == IPC_DEVICE_BOUND; }, 10 * kSecond))
        << "the driver's ready work binds it";
    // A COM write's open, on its own thread, which stays there while the peers go.
    BOOLEAN opened = FALSE;
    model::Thread writer;
    writer.Start("COM write", [&] {
        opened = sio_open(d);
        model::SleepFor(kSecond);
    });
    {
        auto lk = model::Lock();
        model::WaitUntilOthersBlocked(lk);
    }
    DisconnectPeers(d->device);
    writer.Join();
    EXPECT_TRUE(opened);
    EXPECT_EQ(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&d->peer)), nullptr);
    EXPECT_FALSE(sio_close(d)) << "no peer: the library's clean-up closes it";
}

} // namespace
} // namespace tarvex::test
