#pragma once

#include "tests/support/TraceCapture.h"
#include "vdev/VirtualDevice.h"

#include <gtest/gtest.h>

#include <memory>

// Every test starts from a bus with no device, rule or fault, and records the
// trace of what it does.
class VirtualBusTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vdev::VirtualBus::Install());
        Bus().Reset();
        mTrace.reset(new TraceCapture(L"capture", 0xFFFFFFFF));
    }
    void TearDown() override {
        mTrace.reset();
        Bus().Reset();
    }

    static vdev::VirtualBus& Bus() { return vdev::VirtualBus::Instance(); }
    TraceCapture& Trace() { return *mTrace; }

    // A device of the default profile with another instance number.
    static int AddDevice(uint32_t instanceNumber = 1) {
        vdev::DeviceProfile profile = vdev::DefaultDeviceProfile();
        profile.asioInstanceNumber = instanceNumber;
        return Bus().AddDevice(profile);
    }

private:
    std::unique_ptr<TraceCapture> mTrace;
};
