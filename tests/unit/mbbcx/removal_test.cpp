// MbbCx against a device being removed: a callback into the client that runs when the removal begins holds
// the removal until it returns, and none is made once the removal has begun (the client's context may be
// gone by then, as a reset frees it). Each of MbbCx's calls into its client is held at the same point.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/kernel_model.h"
#include "kernel/vclock.h"
#include "mbbcx.h"
#include "mbbcx/mbbcx_model.h"
#include "ntddk.h"
#include "wdf.h"
#include "wdf/wdf_model.h"

namespace {

namespace cx = model::mbbcx;

// The client's device context: what its callbacks touch and its removal takes down.
struct CLIENT_CONTEXT {
    int generation;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CLIENT_CONTEXT, ClientContext)

// Where every callback of the client stops while `hold` is set: it signals `entered`, waits for `go`.
struct Gate {
    bool hold = false;
    int calls = 0;
    KEVENT entered;
    KEVENT go;
};
Gate gGate;

void Pass(WDFDEVICE device) {
    gGate.calls++;
    if (gGate.hold) {
        KeSetEvent(&gGate.entered, 0, FALSE);
        KeWaitForSingleObject(&gGate.go, Executive, KernelMode, FALSE, nullptr);
    }
    ClientContext(device)->generation++;
}

VOID SendFragment(WDFDEVICE device, MBBREQUEST fragment) {
    Pass(device);
    MbbRequestComplete(fragment, STATUS_SUCCESS);
}

VOID ReceiveFragment(WDFDEVICE device, MBBREQUEST fragment) {
    Pass(device);
    MbbRequestCompleteWithInformation(fragment, STATUS_UNSUCCESSFUL, 0);
}

VOID SendSessionData(WDFDEVICE device, DSS_SESSION_ID, WDFMEMORY data) {
    Pass(device);
    MbbDeviceSendDeviceServiceSessionDataComplete(data, STATUS_SUCCESS);
}

NTSTATUS CreateAdapter(WDFDEVICE, NETADAPTER_INIT*) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    NTSTATUS status = MbbDeviceInitConfig(init);
    if (!NT_SUCCESS(status))
        return status;
    WDF_OBJECT_ATTRIBUTES attrs;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attrs, CLIENT_CONTEXT);
    WDFDEVICE device;
    status = WdfDeviceCreate(&init, &attrs, &device);
    if (!NT_SUCCESS(status))
        return status;
    MBB_DEVICE_CONFIG config;
    MBB_DEVICE_CONFIG_INIT(&config, SendFragment, ReceiveFragment, SendSessionData, CreateAdapter);
    return MbbDeviceInitialize(device, &config);
}

// One of MbbCx's calls into the client, as the OS's service makes it; the status it ends with.
struct Call {
    const char* name;
    std::function<NTSTATUS(WDFDEVICE)> make;
};

const Call kCalls[] = {
    {"MBIM fragment sent",
     [](WDFDEVICE d) { return cx::WaitCompleted(cx::SendFragment(d, cx::Bytes(16, 0))); }},
    {"MBIM fragment fetched", [](WDFDEVICE d) { return cx::Fetch(d); }},
    {"device-service-session data", [](WDFDEVICE d) { return cx::SendSessionData(d, 1, cx::Bytes(8, 0)); }},
};

class MbbCxRemovalTest : public testing::Test {
protected:
    void SetUp() override {
        basePool_ = model::PoolOutstandingBytes();
        driverObject_ = model::wdf::NewDriverObject();
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
        config.DriverPoolTag = model::PoolTag("Tmbc");
        ASSERT_EQ(WdfDriverCreate(driverObject_, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver_),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        model::wdf::UnloadDriver(driver_);
        model::wdf::FreeDriverObject(driverObject_);
        EXPECT_EQ(model::PoolOutstandingBytes(), basePool_) << model::PoolReport();
    }

    PDRIVER_OBJECT driverObject_ = nullptr;
    WDFDRIVER driver_ = nullptr;
    size_t basePool_ = 0;
};

TEST_F(MbbCxRemovalTest, ACallbackRunningWhenRemovalBeginsHoldsItAndNoneStartsAfter) {
    for (const Call& c : kCalls) {
        SCOPED_TRACE(c.name);
        WDFDEVICE device = nullptr;
        ASSERT_EQ(model::wdf::AddDevice(driver_, &device), STATUS_SUCCESS);
        gGate = Gate{};
        gGate.hold = true;
        KeInitializeEvent(&gGate.entered, NotificationEvent, FALSE);
        KeInitializeEvent(&gGate.go, NotificationEvent, FALSE);

        model::Thread service;
        service.Start("service", [&] { c.make(device); });
        KeWaitForSingleObject(&gGate.entered, Executive, KernelMode, FALSE, nullptr);
        // The removal begins while the callback is held; its end then takes the client's context down.
        model::Thread removal;
        removal.Start("removal", [&] {
            model::wdf::BeginRemoval(device);
            ClientContext(device)->generation = -1;
        });
        model::SleepFor(model::kTicksPerSecond);
        EXPECT_FALSE(removal.Finished()) << "the removal did not wait for the running callback";
        KeSetEvent(&gGate.go, 0, FALSE);
        service.Join();
        removal.Join();
        EXPECT_EQ(ClientContext(device)->generation, -1);

        gGate.hold = false;
        EXPECT_EQ(c.make(device), STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(gGate.calls, 1) << "a callback was made after the removal began";
        model::wdf::RemoveDevice(device);
    }
}

} // namespace
