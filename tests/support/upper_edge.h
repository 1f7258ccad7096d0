// The MBB driver above the library's data path, for the tests of the modules below it: transmit packets are
// the driver's own wrappers, handed back when the library marks them done, and received packets reach the OS
// through the receive queues of the session adapters MbbCx makes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "boot_fixture.h"
#include "ipc_net.h"
#include "kernel/vclock.h"
#include "mbb_driver.h"
#include "mbbcx/mbbcx_adapter.h"
#include "netadapter/netadapter_model.h"
#include "wwan_adapter.h"

namespace tarvex::test {

// Transmit packets as the driver's transmit queue posts them: each a wrapper the driver builds in the
// backfill of the packet's own buffer (sized by the data path's buffer numbers, as adapter creation declares
// it), with a posted-packet slot of a queue that stands for a NetAdapter one (its notifications off). The
// library hands a packet back by marking its NetAdapter packet done; the buffer lives until then, and goes
// before the driver is unloaded.
class TxWrappers {
public:
    explicit TxWrappers(ULONG tag)
        : tag_(tag), device_(std::make_unique<MBB_DEVICE_CONTEXT>()),
          queue_(std::make_unique<NETPACKETQUEUE_CONTEXT>()) {
        IpcNetGetBufferDefaults(&device_->NetBufferNumbers);
        adapter_.DeviceContext = device_.get();
        queue_->AdapterContext = &adapter_;
    }
    ~TxWrappers() {
        EXPECT_EQ(Completed(), made_) << "packets the library never handed back";
        for (Entry& e : live_)
            ExFreePoolWithTag(e.region, tag_);
    }
    TxWrappers(const TxWrappers&) = delete;
    TxWrappers& operator=(const TxWrappers&) = delete;

    // A wrapper holding `bytes`; `headroom` narrows the room in front of them below the backfill (a caller
    // that leaves too little).
    sk_buff* Make(const std::vector<uint8_t>& bytes, std::optional<u32> headroom = {}) {
        Reap();
        const ULONG room = Room();
        const ULONG length = room + static_cast<ULONG>(bytes.size());
        auto* region = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, length, tag_));
        if (region == nullptr)
            return nullptr;
        live_.push_back({region, std::make_unique<NET_PACKET>(), std::make_unique<POSTED_PACKET_SLOT>()});
        Entry& e = live_.back();
        sk_buff* skb = WwanTx_BuildSkbInBackfill(region, length, queue_.get());
        EXPECT_NE(skb, nullptr);
        std::memcpy(skb->data, bytes.data(), bytes.size());
        if (headroom)
            skb->head = skb->data - *headroom;
        *e.packet = {};
        *e.slot = {};
        e.slot->Packet = e.packet.get();
        e.slot->Wrapper = skb;
        e.slot->Queue = queue_.get();
        skb->tx_slot = e.slot.get();
        e.skb = skb;
        made_++;
        return skb;
    }

    // What the transmit queue's cancel does in a device reset: every packet the library still holds is done.
    void CancelInReset() {
        for (Entry& e : live_)
            InterlockedOr(PacketWord(e), 0x2);
    }

    // The packets handed back that are still kept, in the order they were made.
    std::vector<sk_buff*> Done() const {
        std::vector<sk_buff*> out;
        for (const Entry& e : live_)
            if (IsDone(e))
                out.push_back(e.skb);
        return out;
    }
    size_t Completed() const {
        // A done mark stays: the done run in front is counted once, so a poll costs what is in flight.
        while (doneFront_ < live_.size() && IsDone(live_[doneFront_]))
            doneFront_++;
        size_t n = reaped_ + doneFront_;
        for (size_t i = doneFront_; i < live_.size(); i++)
            n += IsDone(live_[i]) ? 1 : 0;
        return n;
    }
    bool WaitCompleted(size_t n, model::Ticks within) const {
        return Eventually([&] { return Completed() >= n; }, within);
    }

private:
    struct Entry {
        UCHAR* region;
        std::unique_ptr<NET_PACKET> packet;
        std::unique_ptr<POSTED_PACKET_SLOT> slot;
        sk_buff* skb = nullptr;
    };
    // The backfill the driver declares: the socket-buffer header and its headroom.
    ULONG Room() const {
        const IPC_NET_BUFFER_CONFIG& n = adapter_.DeviceContext->NetBufferNumbers;
        return n.skb_header_size + n.headroom;
    }
    // The done mark is the packet's Scratch bit, set with an interlocked OR on the word that holds it.
    static LONG volatile* PacketWord(const Entry& e) {
        return reinterpret_cast<LONG volatile*>(reinterpret_cast<UCHAR*>(e.packet.get()) + 12);
    }
    static bool IsDone(const Entry& e) { return (ReadAcquire(PacketWord(e)) & 0x2) != 0; }
    // Long runs free what came back in front, so that memory stays bounded by what is in flight.
    void Reap() {
        if (live_.size() < kKeep)
            return;
        while (!live_.empty() && IsDone(live_.front())) {
            ExFreePoolWithTag(live_.front().region, tag_);
            live_.pop_front();
            reaped_++;
            doneFront_ = doneFront_ > 0 ? doneFront_ - 1 : 0;
        }
    }
    static constexpr size_t kKeep = 16384;

    ULONG tag_;
    std::unique_ptr<MBB_DEVICE_CONTEXT> device_;
    NETADAPTER_INSTANCE_CONTEXT adapter_{};
    std::unique_ptr<NETPACKETQUEUE_CONTEXT> queue_;
    std::deque<Entry> live_;
    size_t made_ = 0;
    size_t reaped_ = 0;
    mutable size_t doneFront_ = 0; // entries in front of live_ known to be done
};

// The OS's stack on one adapter per session, made as MbbCx makes them, with their data paths open: what the
// library indicates for a session reaches the OS on that adapter's receive queue. Polling posts receive
// packets, advances each queue and takes what the driver returned. Flow() hands that to a thread of the OS's
// own, as NetAdapterCx's execution context runs a data path. Close it before the device goes.
class SessionReceivers {
public:
    struct Packet {
        ULONG session;
        std::vector<uint8_t> bytes;
        u16 protocol; // as the socket buffer lent in the fragment (its return context) carried it
    };

    SessionReceivers(WDFDEVICE device, const std::vector<ULONG>& sessions, uint32_t ring = 1024)
        : ring_(ring) {
        for (ULONG s : sessions) {
            const auto before = model::netadapter::AdaptersOf(device);
            EXPECT_EQ(EvtMbbDeviceCreateAdapter(device, model::mbbcx::AllocateSessionAdapterInit(device, s)),
                      STATUS_SUCCESS);
            const auto after = model::netadapter::AdaptersOf(device);
            if (after.size() == before.size())
                continue;
            auto path = std::make_unique<model::netadapter::Datapath>(
                after.back(), model::netadapter::DatapathOptions{64, ring});
            EXPECT_EQ(path->Status(), STATUS_SUCCESS);
            path->HoldRxBuffers(true); // read before they go back; Poll returns them unless held

            sessions_.push_back({s, std::move(path)});
        }
        Poll();
    }
    ~SessionReceivers() {
        if (thread_.Started()) {
            {
                auto lk = model::Lock();
                stop_ = true;
                model::Notify(lk);
            }
            thread_.Join();
        }
        sessions_.clear();
    }
    SessionReceivers(const SessionReceivers&) = delete;
    SessionReceivers& operator=(const SessionReceivers&) = delete;

    void Poll() {
        Gate g(*this);
        PollHere();
    }
    // From here on the OS's own thread serves the receive queues whenever the driver notifies, as
    // NetAdapterCx's execution context does, so the driver holds only what is in flight. With `keep` false
    // only the count is kept (a long load keeps no copy of every packet).
    void Flow(bool keep = true) {
        {
            Gate g(*this);
            keep_ = keep;
        }
        if (!thread_.Started())
            thread_.Start("os-receive", [this] { Serve(); });
    }
    std::vector<Packet> Received() {
        Gate g(*this);
        PollHere();
        return got_;
    }
    // The bytes one session received, in order.
    std::vector<std::vector<uint8_t>> Of(ULONG session) {
        Gate g(*this);
        PollHere();
        std::vector<std::vector<uint8_t>> out;
        for (const Packet& p : got_)
            if (p.session == session)
                out.push_back(p.bytes);
        return out;
    }
    size_t Count() {
        Gate g(*this);
        PollHere();
        return count_;
    }
    bool Wait(size_t n, model::Ticks within) {
        return Eventually([&] { return Count() >= n; }, within);
    }
    // Keeps the buffers of what the OS takes from here on (a stack slow to return them), or returns them.
    void Hold(bool hold) {
        Gate g(*this);
        hold_ = hold;
    }
    size_t Release() {
        Gate g(*this);
        size_t n = 0;
        for (Session& s : sessions_)
            n += s.path->ReturnRxBuffers();
        return n;
    }

private:
    struct Session {
        ULONG id;
        std::unique_ptr<model::netadapter::Datapath> path;
    };
    // The test's thread and the OS's take turns on the data paths. A platform wait, so that time can pass
    // while one waits for the other; its own release and acquire, as the scheduler lock orders nothing.
    class Gate {
    public:
        explicit Gate(SessionReceivers& r) : r_(r) {
            auto lk = model::Lock();
            model::Wait(
                lk,
                [this] {
                    if (r_.busy_)
                        return false;
                    r_.busy_ = true;
                    return true;
                },
                model::kForever, "session receivers", &r_);
            lk.unlock();
            model::SyncAcquire(&r_.busy_);
        }
        ~Gate() {
            model::SyncRelease(&r_.busy_);
            auto lk = model::Lock();
            r_.busy_ = false;
            model::Notify(lk);
        }
        Gate(const Gate&) = delete;
        Gate& operator=(const Gate&) = delete;

    private:
        SessionReceivers& r_;
    };

    // One pass over the sessions; the packets it took. The gate is held.
    size_t PollHere() {
        size_t n = 0;
        for (Session& s : sessions_) {
            s.path->PostRx(ring_);
            s.path->AdvanceRx();
            for (auto& p : s.path->TakeReceived()) {
                if (p.ignore)
                    continue; // a posted packet the driver handed back empty
                n++;
                if (!keep_)
                    continue;
                const auto* skb = reinterpret_cast<const sk_buff*>(p.returnContext);
                got_.push_back({s.id, std::move(p.bytes), skb != nullptr ? skb->protocol : u16{0}});
            }
            if (!hold_)
                s.path->ReturnRxBuffers();
        }
        count_ += n;
        return n;
    }
    size_t Notified() const {
        size_t n = 0;
        for (const Session& s : sessions_)
            n += s.path->Notifications(false);
        return n;
    }
    bool Stopping() {
        auto lk = model::Lock();
        return stop_;
    }
    // The execution context, as NetAdapterCx runs it: the OS's own loop turns the queues while they move;
    // a queue that stops moving is armed by that loop, looked at once more, and left alone until its
    // driver notifies. Once every queue waits so, the context sleeps until a notification.
    void Serve() {
        size_t quiet = 0; // passes that moved no packet and found no queue waiting
        while (!Stopping()) {
            const size_t seen = Notified();
            bool waiting = true;
            {
                Gate g(*this);
                std::vector<size_t> stalls;
                for (Session& s : sessions_)
                    stalls.push_back(s.path->Stalls(false));
                if (PollHere() != 0) {
                    quiet = 0;
                    continue;
                }
                for (size_t i = 0; i < sessions_.size(); i++)
                    waiting = waiting && sessions_[i].path->Stalls(false) > stalls[i];
            }
            if (!waiting && ++quiet < 8)
                continue;
            quiet = 0;
            // A queue that holds nothing is never armed: it is looked at again after a while.
            auto lk = model::Lock();
            model::Wait(
                lk, [&] { return stop_ || Notified() != seen; },
                waiting ? model::kForever : model::Now() + model::kTicksPerMs, "receive notification", this);
        }
    }

    uint32_t ring_;
    bool hold_ = false;
    bool keep_ = true;
    size_t count_ = 0; // packets the OS took, kept or not
    std::vector<Session> sessions_;
    std::vector<Packet> got_;
    bool busy_ = false; // the gate's (under the scheduler lock)
    bool stop_ = false; // under the scheduler lock
    model::Thread thread_;
};

} // namespace tarvex::test
