/*
 * Stands in for a CLDMA engine by handing the library tables of static functions, which reach the
 * live TestHifEngine through a file-wide pointer. A packet going down is copied and recorded, its
 * buffer is freed, and the copy goes to the test's sink on the sending thread. A packet going up
 * is built in a fresh socket buffer and pushed into the port layer on the caller's thread.
 * Settings, counters and the sent list are guarded by the model lock, which is released before the
 * sink runs.
 */
#include "test_hif_engine.h"

#include "SharedCode/ext_drv/ccci/eccci/ccci_core.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_fsm.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_hif.h"
#include "SharedCode/ext_drv/ccci/eccci/ccci_port.h"

namespace tarvex::test {

namespace {

TestHifEngine* g_engine = nullptr;
constexpr ULONG kTag = 0x54484946; // "FIHT"

// Guards the indexing of the two-entry arrays counts_ and objects_, so it has to come before any
// use of hif as an index.
bool cldma(uint32_t hif) {
    return hif == CCCI_HIF_CLDMA_SAP || hif == CCCI_HIF_CLDMA_MD;
}

} // namespace

struct TestHifEngine::Ops {
    // Runs fn on the HIF's counters under the model lock; an id outside the two gets -1 and counts
    // nothing.
    template <typename Fn> static int Count(uint32_t hif, Fn fn) {
        if (!cldma(hif))
            return -1;
        auto lk = model::Lock();
        fn(g_engine->counts_[hif]);
        return 0;
    }

    // Ownership of skb passes to the engine only when this returns 0. On each error path the
    // buffer is neither freed nor recorded, so the caller still holds it.
    static int Send(u8, u32 hif, u32 queue, sk_buff* skb, u8, u8) {
        if (!cldma(hif) || !skb)
            return -1;
        if (queue >= CCCI_CLDMA_QUEUE_COUNT)
            return -321;
        Sink sink;
        // The bytes are copied out first because the buffer is freed before the sink reads them.
        SentPacket p{hif, queue, std::vector<uint8_t>(skb->data, skb->data + skb->len), model::Now()};
        {
            auto lk = model::Lock();
            if (g_engine->sendResult_ != 0)
                return g_engine->sendResult_;
            g_engine->sent_.push_back(p);
            // The sink is copied under the lock and called after it is dropped, so it may call
            // SendUp or the setters, and SetFirmware can replace it meanwhile.
            sink = g_engine->sink_;
            model::Notify(lk);
        }
        ccci_port_free_skb(skb);
        if (sink)
            sink(hif, queue, p.bytes);
        return 0;
    }
    static int Dump(u8, u32 hif, u32, u32, u32) {
        return Count(hif, [](EngineCounts& c) { c.dump++; });
    }
    static int Start(u8, u32 hif) {
        return Count(hif, [](EngineCounts& c) { c.start++; });
    }
    static int Stop(u8, u32 hif) {
        return Count(hif, [](EngineCounts& c) { c.stop++; });
    }
    static void Reset(u8, u32 hif, u32) {
        Count(hif, [](EngineCounts& c) { c.reset++; });
    }

    static void* Create(u8 md, u32 hif, zel_pci_dev_context*) {
        if (!cldma(hif))
            return nullptr;
        Count(hif, [](EngineCounts& c) {
            c.create++;
            c.live = true;
        });
        ccci_hif_register_object(md, hif, &g_engine->objects_[hif], &kOps);
        return &g_engine->objects_[hif];
    }
    // The counts survive a destroy; only live is cleared, so a test can still compare creates with
    // destroys afterwards.
    static void Destroy(u8 md, u32 hif) {
        Count(hif, [](EngineCounts& c) {
            c.destroy++;
            c.live = false;
        });
        ccci_hif_unregister_object(md, hif);
    }
    static int Init(u8, u32 hif) {
        return Count(hif, [](EngineCounts& c) { c.init++; });
    }
    static int HwInit(u8, u32 hif) {
        return Count(hif, [](EngineCounts& c) { c.hwInit++; });
    }
    static int SetState(u8, u32 hif, int) {
        return Count(hif, [](EngineCounts& c) { c.setState++; });
    }
    // With the default of 64 the boot-ROM stage reports 1, and with 63 it reports 0; outside that
    // stage the number is returned as set.
    static int TxFree(u8, u32 hif, u32) {
        if (!cldma(hif))
            return -1;
        auto lk = model::Lock();
        // In the boot-ROM stage the CLDMA engine reports room as a yes or no.
        if (g_ccci_brom_flag)
            return g_engine->txFree_ > 63 ? 1 : 0;
        return g_engine->txFree_;
    }
    static void RingMode(u8, u32 hif, u32 mode) {
        Count(hif, [mode](EngineCounts& c) { c.ringMode = mode; });
        ccci_hif_set_queue_max_len(mode);
    }

    static constexpr ccci_hif_ops kOps = {
        .send_skb = Send,
        .reserved1 = nullptr,
        .queue_counter = nullptr,
        .start_queue = nullptr,
        .stop_queue = nullptr,
        .dump_status = Dump,
        .reserved6 = nullptr,
        .start = Start,
        .stop = Stop,
        .reset_queues = nullptr,
        .stub10 = nullptr,
        .reset = Reset,
        .queue_reset = nullptr,
        .reset_restart = nullptr,
    };
    static constexpr ccci_hif_engine kEngine = {
        .name = "test CLDMA",
        .create = Create,
        .destroy = Destroy,
        .init = Init,
        .hw_init = HwInit,
        .set_state = SetState,
        .tx_free_count = TxFree,
        .switch_ring_mode = RingMode,
        .set_host_state = nullptr,
        .get_irq_flags = nullptr,
    };
};

TestHifEngine::TestHifEngine() {
    // Set before the installs, since the operations dereference it; the destructor goes in the
    // opposite order. Keep one instance at a time, as a second would take over the pointer.
    g_engine = this;
    ccci_hif_install_engine(CCCI_HIF_CLDMA_SAP, &Ops::kEngine);
    ccci_hif_install_engine(CCCI_HIF_CLDMA_MD, &Ops::kEngine);
}

TestHifEngine::~TestHifEngine() {
    ccci_hif_install_engine(CCCI_HIF_CLDMA_SAP, nullptr);
    ccci_hif_install_engine(CCCI_HIF_CLDMA_MD, nullptr);
    g_engine = nullptr;
}

TestHifEngine* TestHifEngine::Current() {
    return g_engine;
}

void TestHifEngine::SetFirmware(Sink sink) {
    auto lk = model::Lock();
    sink_ = std::move(sink);
}

void TestHifEngine::SetSendResult(int result) {
    auto lk = model::Lock();
    sendResult_ = result;
}

void TestHifEngine::SetTxFree(int count) {
    auto lk = model::Lock();
    txFree_ = count;
}

namespace {

sk_buff* make_skb(const std::vector<uint8_t>& bytes) {
    sk_buff* skb = ccci_bm_alloc_skb(static_cast<int>(bytes.size()), 1, 0, kTag);
    if (!skb)
        return nullptr;
    memcpy(skb_put(skb, static_cast<u32>(bytes.size())), bytes.data(), bytes.size());
    return skb;
}

} // namespace

// Returns -305 if no buffer could be allocated, otherwise the dispatch result. After any result
// but busy the buffer is not touched here again.
int TestHifEngine::SendUp(uint32_t hif, const std::vector<uint8_t>& bytes) {
    sk_buff* skb = make_skb(bytes);
    if (!skb)
        return -305;
    const int r = ccci_port_recv_dispatch(0, hif, skb);
    if (r == CCCI_ERR_PORT_BUSY)
        ccci_port_free_skb(skb); // the engine would keep it for a retry; here the firmware resends
    return r;
}

int TestHifEngine::SendUpRaw(uint32_t hif, uint32_t queue, const std::vector<uint8_t>& bytes) {
    sk_buff* skb = make_skb(bytes);
    if (!skb)
        return -305;
    const int r = ccci_port_recv_queue_skb(0, hif, queue, skb);
    if (r == CCCI_ERR_PORT_BUSY)
        ccci_port_free_skb(skb);
    return r;
}

std::vector<SentPacket> TestHifEngine::Sent() {
    auto lk = model::Lock();
    return sent_;
}

// Counts from construction, as sent_ is never cleared: to await one more packet after three, pass
// 4. A packet is recorded before its sink call, so the sink may still be running when this
// returns.
bool TestHifEngine::WaitSent(size_t count, model::Ticks deadline) {
    auto lk = model::Lock();
    return model::Wait(
        lk, [&] { return sent_.size() >= count; }, deadline);
}

// Returns a snapshot, all zero for an id that is not CLDMA.
EngineCounts TestHifEngine::Of(uint32_t hif) {
    auto lk = model::Lock();
    return cldma(hif) ? counts_[hif] : EngineCounts{};
}

} // namespace tarvex::test
