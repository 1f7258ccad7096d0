// The SIO bridge's fixture: a modem booted to the stage a test needs, fake ports behind the bridge, and the
// MBB side's binding of them (state, peer, hooks) done as its device would do it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_port.h"
#include "ipc_context.h"
#include "ipc_sio.h"
#include "kernel/kernel_model.h"
#include "pnp/rig.h"
#include "stage_fixture.h"
#include "wdf/wdf_model.h"
#include "wpp/recorder.h"
#include "../../support/test_lock.h"

namespace tarvex::test::siotest {

constexpr ULONG kTag = 0x6F695374; // "tSio"

// A port behind a file record, as the port code would give it to the bridge.
struct FakePort {
    ccci_port_file file{};
    std::deque<std::vector<char>> pending; // what the modem sent, not yet read
    LONG_PTR read_result = 0;              // used when nothing is pending (0: nothing, negative: error)
    size_t accept = 0;                     // bytes each write takes
    int writes = 0;
    int opens = 0;
    int releases = 0;
    std::vector<char> written;
};

inline FakePort* PortOf(file* f) {
    return static_cast<FakePort*>(f->private_data);
}

inline int FakeOpen(inode*, file* f) {
    PortOf(f)->opens++;
    return 0;
}
inline int FakeRelease(inode*, file* f) {
    PortOf(f)->releases++;
    return 0;
}
inline LONG_PTR FakeRead(file* f, char* buffer, size_t count, s64*) {
    FakePort* p = PortOf(f);
    if (p->pending.empty())
        return p->read_result;
    std::vector<char> d = p->pending.front();
    p->pending.pop_front();
    const size_t n = d.size() < count ? d.size() : count;
    std::memcpy(buffer, d.data(), n);
    return static_cast<LONG_PTR>(n);
}
inline LONG_PTR FakeWrite(file* f, const char* buffer, size_t count, s64*) {
    FakePort* p = PortOf(f);
    p->writes++;
    const size_t n = p->accept < count ? p->accept : count;
    p->written.insert(p->written.end(), buffer, buffer + n);
    return static_cast<LONG_PTR>(n);
}
inline u32 FakePoll(file* f, poll_table_entry*) {
    FakePort* p = PortOf(f);
    return !p->pending.empty() || p->read_result != 0 ? 0x01 : 0;
}
inline const file_operations kFakeFops = {nullptr,   FakeOpen, FakeRelease, FakeRead,
                                          FakeWrite, FakePoll, nullptr};

// The MBB side's hooks.
struct Hooks {
    std::vector<std::vector<char>> received;
    int write_completions = 0;
    std::vector<std::vector<char>> nodes;
    std::vector<KIRQL> node_irql;
};
inline Hooks& H() {
    static Hooks h;
    return h;
}

inline VOID Receive(IPC_COMPLETION_ARG* arg) {
    const char* d = static_cast<const char*>(arg->binding->data);
    tarvex::test::TestLock lk;
    H().received.emplace_back(d, d + arg->binding->length);
    model::Notify(lk);
}
inline NTSTATUS WriteComplete(IPC_COMPLETION_ARG*) {
    H().write_completions++;
    return STATUS_SUCCESS;
}
inline NTSTATUS MbimReadComplete(LIST_ENTRY* list, KSPIN_LOCK* lock, WDFDEVICE) {
    const KIRQL irql = KeGetCurrentIrql();
    while (LIST_ENTRY* e = ExInterlockedRemoveHeadList(list, lock)) {
        auto* node = CONTAINING_RECORD(e, MBIM_RESPONSE_NODE, link);
        std::vector<char> bytes(static_cast<char*>(node->buffer),
                                static_cast<char*>(node->buffer) + node->length);
        WdfObjectDelete(node->memory);
        tarvex::test::TestLock lk;
        H().nodes.push_back(std::move(bytes));
        H().node_irql.push_back(irql);
        model::Notify(lk);
    }
    return STATUS_SUCCESS;
}

// The MBB side parks requests in a port's queues: an internal IOCTL sent to the MBB device goes to the queue
// its code names.
inline WDFQUEUE g_parking[3];
inline VOID ParkRequest(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code) {
    if (code >= 3 || !NT_SUCCESS(WdfRequestForwardToIoQueue(request, g_parking[code])))
        WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
}

inline WWAN_PEER_NODE* const kPeer = reinterpret_cast<WWAN_PEER_NODE*>(0x1000);

class SioTest : public StageFixture {
protected:
    // Boots the modem (again) to a stage; the MBB device has bound its own ports when this returns.
    void BootTo(Stage stage) {
        DropFakes();
        {
            tarvex::test::TestLock lk;
            H() = {};
        }
        StageFixture::BootTo(stage);
    }
    void DropFakes() {
        for (FakePort* p : fakes_)
            sio_delete(&p->file);
        for (FakePort* p : fakes_)
            delete p;
        fakes_.clear();
    }
    void TearDown() override {
        DropFakes();
        StageFixture::TearDown();
    }
    // The MBB side binds a device when the modem state exposes it and connects it to its child.
    static void Bind(IPC_ENTRY_DEVICE* d) {
        InterlockedExchange(&d->state, IPC_DEVICE_BOUND); // the driver reads it on its modem-state work
        d->peer = kPeer;
        d->ops.receive = Receive;
        d->ops.write_complete = WriteComplete;
        d->ops.mbim_read_complete = MbimReadComplete;
    }
    FakePort* Fake(u32 minor) {
        auto* p = new FakePort;
        p->file.fops = &kFakeFops;
        p->file.f_file.private_data = p;
        EXPECT_EQ(sio_add(&p->file, minor, 1), 0);
        fakes_.push_back(p);
        return p;
    }
    std::vector<IPC_ENTRY_DEVICE*> Devices() {
        std::vector<IPC_ENTRY_DEVICE*> out;
        LIST_ENTRY* head = &IpcOf(*rig_)->SioDeviceList;
        for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
            out.push_back(CONTAINING_RECORD(e, IPC_ENTRY_DEVICE, link));
        return out;
    }
    static bool WaitReceived(size_t n) {
        tarvex::test::TestLock lk;
        return model::Wait(
            lk, [&] { return H().received.size() >= n; }, model::Now() + kSecond);
    }

    std::vector<FakePort*> fakes_;
};

} // namespace tarvex::test::siotest
