// The COM bus's fixture: an MBB device with the bus's part of device add, started as PnP starts it; the
// children's upper drivers load when asked; every test ends with nothing outstanding in the pool.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "kernel/kernel_model.h"
#include "pnp/upper_driver.h"
#include "pnp/user_io.h"
#include "wdf/wdf_model.h"
#include "wwan_bus.h"

namespace combustest {

using model::pnp::UpperDriver;
using model::pnp::UserFile;

// DeviceAdd copies these into the context's port flags, so a test changes them before Start; later
// changes go to Ctx()->PortFlags directly.
struct Switches {
    bool at = true, nmea = true, gnss = true, modemLog = true, flash = true, crashDump = true;
};
inline Switches gSwitches;

// What device add does for the bus: the context's lists and lock, the port switches, the child list.
inline NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    // The child list has to be described on init before WdfDeviceCreate, which consumes init; a
    // default list cannot be added to a finished device.
    WDF_CHILD_LIST_CONFIG list;
    WDF_CHILD_LIST_CONFIG_INIT(&list, sizeof(WWAN_CHILD_ID_DESCRIPTION), Wwan_EvtDeviceListCreatePdo);
    list.EvtChildListScanForChildren = Bus_EvtChildListScanForChildren;
    list.EvtChildListDeviceReenumerated = Bus_EvtChildListDeviceReenumerated;
    WdfFdoInitSetDefaultChildListConfig(init, &list, WDF_NO_OBJECT_ATTRIBUTES);
    WDF_OBJECT_ATTRIBUTES attrs;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attrs, MBB_DEVICE_CONTEXT);
    WDFDEVICE device;
    NTSTATUS st = WdfDeviceCreate(&init, &attrs, &device);
    if (!NT_SUCCESS(st))
        return st;
    MBB_DEVICE_CONTEXT* ctx = MbbGetDeviceContext(device);
    ctx->Device = device;
    // An empty list head points at itself. A context fresh from the framework is zeroed, and
    // inserting into a zeroed head would follow a null link.
    InitializeListHead(&ctx->InterfaceList);
    InitializeListHead(&ctx->IpcDeviceList);
    WDF_OBJECT_ATTRIBUTES lock;
    WDF_OBJECT_ATTRIBUTES_INIT(&lock);
    // Parented to the device, the lock is deleted with it, so TearDown has no lock to free.
    lock.ParentObject = device;
    st = WdfSpinLockCreate(&lock, &ctx->DeviceLock);
    MBB_PORT_FLAGS& f = ctx->PortFlags;
    f.at.enabled = gSwitches.at;
    f.nmea_enabled = gSwitches.nmea;
    f.gnss.enabled = gSwitches.gnss;
    f.modem_log.enabled = gSwitches.modemLog;
    f.flash.enabled = gSwitches.flash;
    f.crash_dump.enabled = gSwitches.crashDump;
    return st;
}

// A repeatable pattern that shows up lost or shifted bytes: Bytes(4) is 1, 8, 15, 22 and Bytes(4,
// 3) is 3, 10, 17, 24. Values wrap at 256, and since 7 is odd the pattern repeats only after 256
// bytes.
inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

class ComBusTest : public testing::Test {
protected:
    void SetUp() override {
        model::PoolClearFaults();
        // Taken before the driver object exists, so that everything the test allocates from here
        // on counts against it in TearDown.
        basePool_ = model::PoolOutstandingBytes();
        drvObj_ = model::wdf::NewDriverObject();
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
        config.DriverPoolTag = model::PoolTag("Tcom");
        ASSERT_EQ(WdfDriverCreate(drvObj_, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver_),
                  STATUS_SUCCESS);
        model::wdf::SetFunctionDriver([this](WDFDEVICE pdo, bool arriving) {
            if (!arriving) {
                // An unloaded driver stays in uppers_, so indexes and counts a test relies on do
                // not shift when a child leaves.
                for (auto& u : uppers_)
                    if (u->Pdo() == pdo)
                        u->Unload();
                return;
            }
            if (loadUpper_ && WwanGetChildExtension(pdo)->kind != WWAN_CHILD_KIND_GNSS)
                uppers_.push_back(UpperDriver::Load(pdo, GUID_WWAN_UPPER_INTERFACE));
        });
    }
    // The order matters: the device leaves D0, its peer nodes are freed while its context still
    // exists, and only then is it removed. The function-driver callback stays set through the
    // removal so that departing children still unload their upper drivers. device_ keeps its old
    // value, so a test that runs TearDown and SetUp in a loop sets it to null itself.
    void TearDown() override {
        if (device_ != nullptr) {
            if (model::wdf::DeviceInD0(device_))
                model::wdf::D0Exit(device_, WdfPowerDeviceD3Final);
            DisconnectPeers(device_);
            model::wdf::RemoveDevice(device_);
        }
        model::wdf::SetFunctionDriver(nullptr);
        uppers_.clear();
        model::wdf::UnloadDriver(driver_);
        model::wdf::FreeDriverObject(drvObj_);
        gSwitches = Switches{};
        EXPECT_EQ(model::PoolOutstandingBytes(), basePool_) << model::PoolReport();
    }

    void Start(LONG state = MBB_DEVICE_STATE_READY) {
        ASSERT_EQ(model::wdf::AddDevice(driver_, &device_), STATUS_SUCCESS);
        ASSERT_EQ(model::wdf::PrepareHardware(device_, {}, {}), STATUS_SUCCESS);
        ASSERT_EQ(model::wdf::D0Entry(device_, WdfPowerDeviceD3Final), STATUS_SUCCESS);
        // Set last, so the requested state replaces whatever the start sequence left there.
        Ctx()->DeviceState = state;
    }
    // Started with the modem-log child (kind 3) and its upper driver loaded.
    void StartWithModemLogUpper(WDFDEVICE* child, std::shared_ptr<UpperDriver>* upper) {
        // Must be set before the child is plugged, because the callback reads it when the child
        // arrives.
        loadUpper_ = true;
        Start();
        ASSERT_EQ(SetupWwanIFDevice(device_, 8, IPC_FUNCTION_MDLOG), STATUS_SUCCESS);
        *child = Child(3);
        ASSERT_EQ(uppers_.size(), 1u);
        *upper = uppers_[0];
    }
    MBB_DEVICE_CONTEXT* Ctx() { return MbbGetDeviceContext(device_); }
    // Kinds come in child-list order, so tests compare them as a sequence, such as {1, 10} after
    // binding AT.
    std::vector<ULONG> Kinds() {
        EXPECT_TRUE(model::wdf::WaitChildListIdle(device_));
        std::vector<ULONG> out;
        for (const auto& c : model::wdf::Children(device_))
            out.push_back(WwanGetChildExtension(c.pdo)->kind);
        return out;
    }
    // Returns null when no child of that kind is present.
    WDFDEVICE Child(ULONG kind) {
        model::wdf::WaitChildListIdle(device_);
        for (const auto& c : model::wdf::Children(device_))
            if (WwanGetChildExtension(c.pdo)->kind == kind)
                return c.pdo;
        return nullptr;
    }
    // The modem's data for a port, as the library's receive path hands it to the port's receive slot.
    void FromModem(VOID (*cb)(IPC_COMPLETION_ARG*), const std::vector<uint8_t>& data) {
        // The port, binding and argument live on this stack frame and the binding points straight
        // at the caller's bytes, so they are valid only until cb returns.
        IPC_ENTRY_DEVICE port{};
        port.device = device_;
        WWAN_PORT_BINDING b{&port,
                            nullptr,
                            STATUS_UNSUCCESSFUL,
                            const_cast<uint8_t*>(data.data()),
                            static_cast<ULONG>(data.size()),
                            static_cast<ULONG>(data.size())};
        IPC_COMPLETION_ARG arg{&b, 0};
        cb(&arg);
    }

    PDRIVER_OBJECT drvObj_ = nullptr;
    WDFDRIVER driver_ = nullptr;
    WDFDEVICE device_ = nullptr;
    size_t basePool_ = 0;
    bool loadUpper_ = false;
    std::vector<std::shared_ptr<UpperDriver>> uppers_;
};

} // namespace combustest
