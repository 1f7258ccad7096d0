// The NetAdapter side on the modelled machine: the MBB device started by the rig, adapters created as MbbCx
// creates them (an adapter init for a session, then the driver's create-adapter callback), the OS's data path
// on them, and a receive-buffer pool standing for the data path's. Platform-rule reports are collected;
// every test ends with them empty, every buffer back in its pool and nothing outstanding.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "boot_fixture.h"
#include "ipc_context.h"
#include "kernel/kernel_model.h"
#include "mbbcx/mbbcx_adapter.h"
#include "modem/handshake.h"
#include "net_session.h"
#include "netadapter/netadapter_model.h"
#include "wwan_adapter.h"
#include "wwan_calls.h"

namespace tarvex::test {

constexpr ULONG kPoolSkbTag = 0x6C6F6F50; // "Pool"

// Receive buffers as the data path's pool keeps them: each knows its pool, and skb_free_chain_to_pool puts it
// back.
class RxPool {
public:
    explicit RxPool(size_t count, u32 size = 3584) {
        InitializeListHead(&pool_.free_list);
        EXPECT_TRUE(NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &pool_.lock)));
        pool_.buf_size = size;
        for (size_t i = 0; i < count; i++) {
            sk_buff* skb = dev_alloc_skb(size, kPoolSkbTag);
            skb->pool = &pool_;
            skb->pool_link.skb = skb;
            InsertTailList(&pool_.free_list, &skb->pool_link.link);
            pool_.count++;
            all_.push_back(skb);
        }
    }
    ~RxPool() {
        EXPECT_EQ(pool_.count, all_.size()) << "receive buffers not back in their pool";
        for (sk_buff* skb : all_) {
            skb->pool = nullptr;
            dev_kfree_skb(skb, kPoolSkbTag);
        }
        WdfObjectDelete(pool_.lock);
    }
    u32 Free() {
        WdfSpinLockAcquire(pool_.lock);
        const u32 n = pool_.count;
        WdfSpinLockRelease(pool_.lock);
        return n;
    }
    size_t Size() const { return all_.size(); }

    // A received chain as the ccmni layer hands it up: one packet per entry, its session and its bytes.
    struct Rx {
        u32 session;
        std::vector<uint8_t> bytes;
    };
    sk_buff* Chain(const std::vector<Rx>& packets) {
        sk_buff* first = nullptr;
        sk_buff** tail = &first;
        WdfSpinLockAcquire(pool_.lock);
        for (const Rx& r : packets) {
            LIST_ENTRY* e = RemoveHeadList(&pool_.free_list);
            InitializeListHead(e); // a buffer out of its pool links to itself, as the data path's pool leaves it
            pool_.count--;
            sk_buff* skb = CONTAINING_RECORD(e, skb_pool_node, link)->skb;
            skb->len = 0;
            skb->data_len = 0;
            std::memcpy(skb_put(skb, static_cast<u32>(r.bytes.size())), r.bytes.data(), r.bytes.size());
            skb->session = r.session;
            skb->protocol = 0x0008;
            skb->chain_next = nullptr;
            *tail = skb;
            tail = &skb->chain_next;
        }
        WdfSpinLockRelease(pool_.lock);
        return first;
    }
    // Hands a chain up as the ccmni layer does.
    void Indicate(const std::vector<Rx>& packets) {
        WwanRx_IndicatePackets(Chain(packets), static_cast<ULONG>(packets.size()));
    }

private:
    dpmaif_rx_buf_pool pool_{};
    std::vector<sk_buff*> all_;
};

// An IPv4 UDP datagram of `size` bytes whose payload counts from `seed`.
inline std::vector<uint8_t> Udp4(size_t size, uint8_t seed) {
    std::vector<uint8_t> p(size, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(size >> 8);
    p[3] = static_cast<uint8_t>(size);
    p[9] = 17;
    for (size_t i = 28; i < size; i++)
        p[i] = static_cast<uint8_t>(seed + i);
    return p;
}

class NetAdapterFixture : public BootFixture {
protected:
    void SetUp() override {
        previous_ = model::SetViolationHandler([this](const std::string& rule, const std::string& detail) {
            std::lock_guard<std::mutex> g(mu_);
            violations_.push_back(rule + ": " + detail);
        });
    }
    void TearDown() override {
        paths_.clear();
        pools_.clear();
        Remove();
        model::SetViolationHandler(previous_);
        EXPECT_EQ(Violations(), std::vector<std::string>{});
        BootFixture::TearDown();
    }

    // The device started, its modem booting (no firmware answers the handshake: the device is not ready).
    void Start() { Boot(model::modem::FirmwareStatus()); }
    // The device started and its modem through the handshake: the device state is ready.
    void StartReady() {
        Start();
        model::modem::HandshakeOptions o;
        o.md.featureBytes[0] = 0x02;
        o.md.ports = {0x200A | 0x8000};
        o.sap.featureBytes[1] = 0x02;
        fw_ = std::make_unique<model::modem::HandshakeFirmware>(rig_->Modem(), std::move(o));
        ASSERT_TRUE(Eventually([this] { return ReadAcquire(&Dev()->DeviceState) == MBB_DEVICE_STATE_READY; },
                               10 * kSecond));
    }
    void Remove() {
        paths_.clear();
        mbim_.reset();
        fw_.reset();
        BootFixture::Remove();
    }

    // MbbCx connects the session on a ready device: its adapter, or null.
    NETADAPTER ConnectSession(u32 session) {
        NETADAPTER adapter = ConnectNetSession(*rig_, *fw_, mbim_, session);
        EXPECT_NE(adapter, nullptr) << "session " << session << " connected";
        return adapter;
    }

    WDFDEVICE Device() { return rig_->Node().Device(); }
    MBB_DEVICE_CONTEXT* Dev() { return MbbGetDeviceContext(Device()); }

    // MbbCx's request for a session's adapter. The new adapter, or null when the callback made none.
    NETADAPTER CreateAdapter(ULONG session, NTSTATUS* status = nullptr) {
        const auto before = model::netadapter::AdaptersOf(Device());
        const NTSTATUS st =
            EvtMbbDeviceCreateAdapter(Device(), model::mbbcx::AllocateSessionAdapterInit(Device(), session));
        if (status != nullptr)
            *status = st;
        const auto after = model::netadapter::AdaptersOf(Device());
        return after.size() > before.size() ? after.back() : nullptr;
    }
    // The OS binds its stack to an adapter: the queues are created and started.
    model::netadapter::Datapath& Open(NETADAPTER adapter, uint32_t rxRing = 64, uint32_t txRing = 64) {
        paths_.push_back(std::make_unique<model::netadapter::Datapath>(
            adapter, model::netadapter::DatapathOptions{txRing, rxRing}));
        EXPECT_EQ(paths_.back()->Status(), STATUS_SUCCESS);
        return *paths_.back();
    }
    // A started adapter of a client the test plants in the driver's place: its create-queue callbacks and
    // the fragments a transmit packet may carry.
    NETADAPTER PlantAdapter(PFN_NET_ADAPTER_CREATE_TXQUEUE createTx, PFN_NET_ADAPTER_CREATE_RXQUEUE createRx,
                            PFN_NET_ADAPTER_RETURN_RX_BUFFER returnRx, SIZE_T txFragments = 1) {
        NETADAPTER_INIT* init = model::netadapter::AllocateAdapterInit(Device());
        NET_ADAPTER_DATAPATH_CALLBACKS callbacks;
        NET_ADAPTER_DATAPATH_CALLBACKS_INIT(&callbacks, createTx, createRx);
        NetAdapterInitSetDatapathCallbacks(init, &callbacks);
        NETADAPTER adapter = nullptr;
        EXPECT_EQ(NetAdapterCreate(init, WDF_NO_OBJECT_ATTRIBUTES, &adapter), STATUS_SUCCESS);
        NET_ADAPTER_LINK_LAYER_CAPABILITIES link;
        NET_ADAPTER_LINK_LAYER_CAPABILITIES_INIT(&link, 1000, 1000);
        NetAdapterSetLinkLayerCapabilities(adapter, &link);
        NetAdapterSetLinkLayerMtuSize(adapter, 1500);
        NET_ADAPTER_DMA_CAPABILITIES dma;
        NET_ADAPTER_DMA_CAPABILITIES_INIT(&dma, IpcGetContext(Device())->PciDev->dev.dma_enabler);
        NET_ADAPTER_TX_CAPABILITIES tx;
        NET_ADAPTER_TX_CAPABILITIES_INIT_FOR_DMA(&tx, &dma, 1);
        tx.PayloadBackfill = 64;
        tx.MaximumTotalSize = 256;
        tx.MaximumNumberOfFragments = txFragments;
        NET_ADAPTER_RX_CAPABILITIES rx;
        NET_ADAPTER_RX_CAPABILITIES_INIT_DRIVER_MANAGED(&rx, returnRx, 256, 1);
        NetAdapterSetDataPathCapabilities(adapter, &tx, &rx);
        EXPECT_EQ(NetAdapterStart(adapter), STATUS_SUCCESS);
        return adapter;
    }
    RxPool& Pool(size_t count, u32 size = 3584) {
        pools_.push_back(std::make_unique<RxPool>(count, size));
        return *pools_.back();
    }

    std::vector<std::string> Violations() {
        std::lock_guard<std::mutex> g(mu_);
        return violations_;
    }
    std::vector<std::string> TakeViolations() {
        std::lock_guard<std::mutex> g(mu_);
        auto v = std::move(violations_);
        violations_.clear();
        return v;
    }

    std::unique_ptr<model::modem::HandshakeFirmware> fw_;
    std::unique_ptr<model::modem::MbimFirmware> mbim_;
    std::vector<std::unique_ptr<RxPool>> pools_;
    std::vector<std::unique_ptr<model::netadapter::Datapath>> paths_;

private:
    std::mutex mu_;
    std::vector<std::string> violations_;
    model::ViolationHandler previous_;
};

} // namespace tarvex::test
