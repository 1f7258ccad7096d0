// Shared pieces of the shim tests: a fixture that checks the pool ledger and the trace recorder, and the
// transmit-completion double.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "ipc_upcalls.h"
#include "kernel/kernel_model.h"
#include "mbb_device.h"
#include "skbuff.h"
#include "tarvex_trace.h"
#include "wpp/recorder.h"

constexpr ULONG kTestTag = model::PoolTag("Tsht");

// Every shim test ends with nothing outstanding in the pool ledger.
class ShimTest : public testing::Test {
protected:
    void SetUp() override {
        model::PoolClearFaults();
        model::wpp::Clear();
        ASSERT_EQ(model::PoolOutstandingCount(), 0u) << model::PoolReport();
    }
    void TearDown() override {
        model::PoolClearFaults();
        EXPECT_EQ(model::PoolOutstandingCount(), 0u) << model::PoolReport();
    }

    static size_t Outstanding(model::MemoryKind kind, ULONG tag = kTestTag) {
        size_t bytes = 0;
        for (const auto& u : model::PoolOutstanding())
            if (u.tag == tag && u.kind == kind)
                bytes += u.bytes;
        return bytes;
    }
};

// A WDF driver with one MBB device, remembered as the library's device; removed and unloaded at the end.
class ShimDriverTest : public ShimTest {
protected:
    static NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, MBB_DEVICE_CONTEXT);
        WDFDEVICE device;
        return WdfDeviceCreate(&init, &attributes, &device);
    }
    void SetUp() override;
    void TearDown() override;

    PDRIVER_OBJECT driver_object_ = nullptr;
    WDFDRIVER driver_ = nullptr;
    WDFDEVICE device_ = nullptr;
};

// What the MBB client driver's transmit queue was handed (WwanTx_IndicateCompletions, test double).
struct TxCompletion {
    sk_buff* skb;
    sk_buff* chain_next_seen;
};
std::vector<TxCompletion>& TxCompletions();
