// A started rig (device add gives the MBB device its CID routing table), for the tests of the MBIM control
// path; every test ends with the device removed and nothing outstanding.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "mbb_device.h"
#include "pnp/rig.h"
#include "wpp/recorder.h"
#include "wwan_cid.h"

namespace tarvex::test {

class MbbDeviceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        model::wpp::Clear();
        rig_ = std::make_unique<model::pnp::Rig>();
        ASSERT_TRUE(NT_SUCCESS(rig_->Start()));
        device_ = rig_->Node().Device();
    }
    void TearDown() override {
        rig_->Finish();
        rig_.reset();
        EXPECT_EQ(model::pnp::Leftovers(), "") << "the table goes with the device";
    }
    MBB_DEVICE_CONTEXT* Ctx() { return MbbGetDeviceContext(device_); }

    std::unique_ptr<model::pnp::Rig> rig_;
    WDFDEVICE device_ = nullptr;
};

} // namespace tarvex::test
