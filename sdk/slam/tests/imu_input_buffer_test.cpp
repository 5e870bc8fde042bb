// The sparse tracker's IMU input buffer: what it keeps of each kind of event and how it pairs
// gyroscope samples with accelerometer samples in time.

#include "slam/world/ImuInputBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using bv::slam::ImuInputBuffer;

ImuEventValues sampleAt(double t, double x, double y = 0.0, double z = 0.0)
{
    ImuEventValues sample;
    sample.x = x;
    sample.y = y;
    sample.z = z;
    sample.deviceCode = 3;
    sample.setTimestamp(t, NAN);
    return sample;
}

bv::DeviceMotionEvent motionAt(double t, double rate, double gravity, double user)
{
    bv::DeviceMotionEvent event;
    event.timestamp = t;
    for (int i = 0; i < 3; ++i) {
        event.motion.rotationRate[i] = rate;
        event.motion.gravity[i] = gravity;
        event.motion.userAcceleration[i] = user;
    }
    return event;
}

struct Taken {
    std::vector<ImuEventValues> gyro;
    std::vector<ImuEventValues> accel;
};

Taken take(ImuInputBuffer& buffer, bool clear = true)
{
    Taken out;
    buffer.take(out.gyro, out.accel, clear);
    EXPECT_EQ(out.gyro.size(), out.accel.size());
    return out;
}

TEST(ImuInputBuffer, RepeatedTimes)
{
    ImuInputBuffer buffer;
    buffer.addAccelerometer(sampleAt(1.0, 1.0));
    buffer.addAccelerometer(sampleAt(1.0, 2.0)); // the same time: dropped
    buffer.addAccelerometer(sampleAt(0.5, 3.0)); // earlier: dropped
    buffer.addGyroscope(sampleAt(1.0, 10.0));
    buffer.addGyroscope(sampleAt(1.0, 11.0)); // kept
    EXPECT_EQ(buffer.pendingAccelerometerCount(), 1u);
    EXPECT_EQ(buffer.pendingGyroscopeCount(), 2u);
    const Taken taken = take(buffer);
    ASSERT_EQ(taken.gyro.size(), 2u);
    EXPECT_EQ(taken.accel[0].x, 1.0);
    EXPECT_EQ(taken.accel[1].x, 1.0);
}

TEST(ImuInputBuffer, DeviceMotionUntilTheFirstRawEvent)
{
    ImuInputBuffer buffer;
    buffer.addDeviceMotion(motionAt(1.0, 0.0, 0.0, 0.5)); // no rate, no gravity: ignored
    EXPECT_EQ(buffer.pendingGyroscopeCount(), 0u);
    buffer.addDeviceMotion(motionAt(2.0, 0.1, -1.0, 0.25));
    EXPECT_EQ(buffer.pendingGyroscopeCount(), 1u);
    // Raw samples not later than the last motion event are dropped.
    buffer.addGyroscope(sampleAt(2.0, 5.0));
    buffer.addAccelerometer(sampleAt(1.5, 5.0));
    EXPECT_EQ(buffer.pendingGyroscopeCount(), 1u);
    EXPECT_EQ(buffer.pendingAccelerometerCount(), 1u);
    // After a raw event, device motion is ignored for good.
    buffer.addDeviceMotion(motionAt(3.0, 0.2, -1.0, 0.0));
    EXPECT_EQ(buffer.pendingGyroscopeCount(), 1u);
    const Taken taken = take(buffer);
    ASSERT_EQ(taken.gyro.size(), 1u);
    EXPECT_EQ(taken.gyro[0].x, 0.1);
    EXPECT_EQ(taken.accel[0].z, -0.75); // user acceleration plus gravity
    EXPECT_EQ(taken.accel[0].correctedTimestamp, 2.0);
    EXPECT_EQ(taken.accel[0].deviceCode, -1);
}

TEST(ImuInputBuffer, PairsAcrossGapsAndOutOfOrderArrival)
{
    ImuInputBuffer buffer;
    // Accelerometer at 0.00, 0.05 (a close pair), then 0.20 (a gap of 0.15).
    buffer.addAccelerometer(sampleAt(0.00, 0.0, 1.0));
    buffer.addAccelerometer(sampleAt(0.05, 1.0, 3.0));
    buffer.addAccelerometer(sampleAt(0.20, 5.0));
    // Gyroscope events arrive out of order with the accelerometer's.
    buffer.addGyroscope(sampleAt(0.01, 100.0)); // between 0.00 and 0.05: interpolated
    buffer.addGyroscope(sampleAt(0.05, 101.0)); // exact
    buffer.addGyroscope(sampleAt(0.10, 102.0)); // in the gap: consumed unpaired
    buffer.addGyroscope(sampleAt(0.30, 103.0)); // after the last: waits
    Taken taken = take(buffer);
    ASSERT_EQ(taken.gyro.size(), 2u);
    EXPECT_EQ(taken.gyro[0].x, 100.0);
    EXPECT_NEAR(taken.accel[0].x, 0.2, 1e-12);
    EXPECT_NEAR(taken.accel[0].y, 1.4, 1e-12);
    EXPECT_EQ(taken.accel[0].correctedTimestamp, 0.01);
    EXPECT_EQ(taken.accel[0].deviceCode, -1);
    EXPECT_EQ(taken.accel[1].x, 1.0);
    EXPECT_EQ(taken.accel[1].deviceCode, 3);
    EXPECT_EQ(buffer.pendingGyroscopeCount(), 1u);
    // One passed-over sample stays for the next interpolation.
    EXPECT_EQ(buffer.pendingAccelerometerCount(), 1u);

    // The waiting gyroscope sample pairs once an accelerometer sample follows closely enough.
    buffer.addAccelerometer(sampleAt(0.28, 6.0));
    buffer.addAccelerometer(sampleAt(0.32, 8.0));
    taken = take(buffer);
    ASSERT_EQ(taken.gyro.size(), 1u);
    EXPECT_NEAR(taken.accel[0].x, 7.0, 1e-12);
    EXPECT_EQ(buffer.pendingGyroscopeCount(), 0u);
}

TEST(ImuInputBuffer, GapOfExactlyTheLimitIsUnpaired)
{
    ImuInputBuffer buffer;
    buffer.addAccelerometer(sampleAt(1.0, 0.0));
    buffer.addAccelerometer(sampleAt(1.125, 1.0)); // a gap of 0.125 s, above the limit
    buffer.addGyroscope(sampleAt(1.0625, 1.0));
    EXPECT_TRUE(take(buffer).gyro.empty());
    EXPECT_EQ(buffer.pendingGyroscopeCount(), 0u);
}

TEST(ImuInputBuffer, TakeWithoutClearHandsThePairsOutAgain)
{
    ImuInputBuffer buffer;
    buffer.addAccelerometer(sampleAt(1.0, 1.0));
    buffer.addGyroscope(sampleAt(1.0, 2.0));
    EXPECT_EQ(take(buffer, false).gyro.size(), 1u);
    buffer.addAccelerometer(sampleAt(1.01, 1.0));
    buffer.addGyroscope(sampleAt(1.01, 2.0));
    EXPECT_EQ(take(buffer, false).gyro.size(), 2u);
    EXPECT_EQ(take(buffer, true).gyro.size(), 2u);
    EXPECT_TRUE(take(buffer, true).gyro.empty());
}

TEST(ImuInputBuffer, ProducersAgainstTake)
{
    constexpr int kSamples = 2000;
    constexpr double kStep = 0.005;
    ImuInputBuffer buffer;
    std::atomic<int> producersDone{0};
    std::vector<std::thread> producers;
    producers.emplace_back([&] {
        for (int i = 0; i < kSamples; ++i)
            buffer.addAccelerometer(sampleAt(i * kStep, i));
        ++producersDone;
    });
    producers.emplace_back([&] {
        for (int i = 0; i < kSamples; ++i)
            buffer.addGyroscope(sampleAt(i * kStep, -i));
        ++producersDone;
    });
    producers.emplace_back([&] {
        for (int i = 0; i < kSamples; ++i)
            buffer.addDeviceMotion(motionAt(i * kStep, 0.0, 0.0, 0.0)); // all ignored
        ++producersDone;
    });
    Taken all;
    while (producersDone.load() < 3)
        buffer.take(all.gyro, all.accel, true);
    for (std::thread& producer : producers)
        producer.join();
    buffer.take(all.gyro, all.accel, true);
    ASSERT_EQ(all.gyro.size(), all.accel.size());
    // Accelerometer samples arrive in time order, so a gyroscope sample always finds its
    // partner of the same time: every one is paired, in order, with its own.
    ASSERT_EQ(all.gyro.size(), size_t(kSamples));
    for (size_t i = 0; i < all.gyro.size(); ++i) {
        EXPECT_EQ(all.gyro[i].correctedTimestamp, all.accel[i].correctedTimestamp);
        EXPECT_EQ(all.gyro[i].x, -all.accel[i].x);
        EXPECT_EQ(all.gyro[i].x, -double(i));
    }
    EXPECT_EQ(buffer.pendingGyroscopeCount(), 0u);
}

} // namespace
