// The sparse tracker hands its IMU events to its input buffer.

#include "slam/tracker/SparseTracker.h"

#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Two accelerometer samples at 1.0 s and 1.02 s surround one gyroscope sample at 1.01 s, and the
// buffer must hand that sample back with an acceleration interpolated to its time. The device
// motion event sent last must add no second entry.
TEST(SparseTrackerImuInput, EventsReachTheInputBuffer)
{
    const bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    using kvtest::ImuFixture;
    tracker.handleAccelerometerEvent(
        ImuFixture::accelerometerEvent(ImuFixture::imuValues(1.0, 0.0, 0.0, 1.0)));
    tracker.handleAccelerometerEvent(
        ImuFixture::accelerometerEvent(ImuFixture::imuValues(1.02, 0.0, 0.0, 3.0)));
    tracker.handleGyroscopeEvent(ImuFixture::gyroscopeEvent(ImuFixture::imuValues(1.01, 0.5, 0.0, 0.0)));
    // After raw events device motion no longer counts.
    bv::DeviceMotionEvent motion;
    motion.timestamp = 1.015;
    for (int i = 0; i < 3; ++i) {
        motion.motion.rotationRate[i] = 1.0;
        motion.motion.gravity[i] = -1.0;
        motion.motion.userAcceleration[i] = 0.0;
    }
    tracker.handleDeviceMotionEvent(motion);

    std::vector<ImuEventValues> gyro, accel;
    tracker.imuInput().take(gyro, accel, true);
    ASSERT_EQ(gyro.size(), 1u);
    EXPECT_EQ(gyro[0].x, 0.5);
    // The gyroscope time is halfway between the accelerometer times, so z is 1.0 + 0.5 * (3.0 -
    // 1.0) = 2.0, up to rounding.
    EXPECT_NEAR(accel[0].z, 2.0, 1e-9);
}

} // namespace
