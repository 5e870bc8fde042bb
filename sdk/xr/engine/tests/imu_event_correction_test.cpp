/*
 * Checks how PE::correctedImuEvent turns a raw IMU reading into a calibrated, time-shifted copy.
 * One test sends an event with scaling data through both sensor kinds; the other leaves the data
 * out, so that the time shift shows alone. The expected values follow from scale times reading
 * minus sensor offset, and from device time minus the total time offset.
 */
#include "xr/engine/ImuEventCorrection.h"

#include "capture/live/LiveSourceRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using PE::ImuEventKind;

// The three axes differ so that a swapped axis or a wrong matrix row changes a result. The offset
// is subtracted from the timestamp: (10.0, 0.02) gives a corrected time of 9.98.
KV::ImuEventRecord eventAt(double timestamp, double offset)
{
    KV::ImuEventRecord event;
    event.values.x = 1.0;
    event.values.y = 2.0;
    event.values.z = 3.0;
    event.values.setTimestamp(timestamp, offset);
    event.values.temperature = 30.0;
    return event;
}

std::shared_ptr<const KV::ImuScalingRecord> calibration()
{
    auto record = std::make_shared<KV::ImuScalingRecord>();
    // Accelerometer: rows (1 0 0), (0 2 0), (1 0 1) and offsets 0.5, 0.25, 1; the gyroscope's scale
    // is the identity with offset 0.1 on x.
    const double accel[9] = {1, 0, 0, 0, 2, 0, 1, 0, 1};
    const double gyro[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) {
        // Both matrices are stored row by row, so elements 6 to 8 are the third row and (1 0 1)
        // mixes x into z.
        record->accelerometerScale[i] = accel[i];
        record->gyroscopeScale[i] = gyro[i];
    }
    record->accelerometerOffsets[0] = 0.5;
    record->accelerometerOffsets[1] = 0.25;
    record->accelerometerOffsets[2] = 1.0;
    record->gyroscopeOffsets[0] = 0.1;
    record->gyroscopeOffsets[1] = record->gyroscopeOffsets[2] = 0.0;
    return record;
}

TEST(ImuEventCorrection, CalibratedAndShifted)
{
    KV::ImuEventRecord event = eventAt(10.0, 0.02);
    event.sourceData = calibration();
    const KV::ImuEventRecord accel = PE::correctedImuEvent(event, ImuEventKind::Accelerometer, 0.03);
    EXPECT_DOUBLE_EQ(accel.values.x, 0.5);  // 1 − 0.5
    EXPECT_DOUBLE_EQ(accel.values.y, 3.75); // 4 − 0.25
    EXPECT_DOUBLE_EQ(accel.values.z, 3.0);  // 1 + 3 − 1
    EXPECT_EQ(accel.sourceData, nullptr);
    // The event's own offset and the configured one add up, 0.02 + 0.03 = 0.05, and the device
    // time stays as it was.
    EXPECT_DOUBLE_EQ(accel.values.offset, 0.05);
    EXPECT_DOUBLE_EQ(accel.values.correctedTimestamp, 9.95);
    EXPECT_DOUBLE_EQ(accel.values.deviceTimestamp, 10.0);
    EXPECT_DOUBLE_EQ(accel.values.temperature, 30.0);
    EXPECT_NE(event.sourceData, nullptr); // the caller's event keeps its calibration

    const KV::ImuEventRecord gyro = PE::correctedImuEvent(event, ImuEventKind::Gyroscope, 0.03);
    EXPECT_DOUBLE_EQ(gyro.values.x, 0.9);
    EXPECT_DOUBLE_EQ(gyro.values.y, 2.0);
    EXPECT_DOUBLE_EQ(gyro.values.z, 3.0);
}

TEST(ImuEventCorrection, WithoutCalibrationOnlyShifted)
{
    const KV::ImuEventRecord shifted =
        PE::correctedImuEvent(eventAt(10.0, 0.02), ImuEventKind::Accelerometer, -0.01);
    EXPECT_DOUBLE_EQ(shifted.values.x, 1.0);
    EXPECT_DOUBLE_EQ(shifted.values.y, 2.0);
    EXPECT_DOUBLE_EQ(shifted.values.z, 3.0);
    EXPECT_DOUBLE_EQ(shifted.values.offset, 0.01);
    EXPECT_DOUBLE_EQ(shifted.values.correctedTimestamp, 9.99);

    // No configured offset: the event's own times.
    const KV::ImuEventRecord same = PE::correctedImuEvent(eventAt(10.0, 0.02), ImuEventKind::Gyroscope, NAN);
    EXPECT_DOUBLE_EQ(same.values.offset, 0.02);
    EXPECT_DOUBLE_EQ(same.values.correctedTimestamp, 9.98);

    // An event without an offset of its own stays unshifted: its offset stays unset.
    const KV::ImuEventRecord unset = PE::correctedImuEvent(eventAt(10.0, NAN), ImuEventKind::Gyroscope, 0.5);
    // The configured 0.5 does not stand in for the missing offset; otherwise the corrected time
    // would be 9.5. NaN equals nothing, itself included, hence isnan.
    EXPECT_TRUE(std::isnan(unset.values.offset));
    EXPECT_DOUBLE_EQ(unset.values.correctedTimestamp, 10.0);
}

} // namespace
