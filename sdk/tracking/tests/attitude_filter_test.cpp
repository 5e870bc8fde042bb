/*
 * Feeds hand-made gyroscope and accelerometer records to a gravity-pulled attitude filter and
 * checks its codes, time, orientation and gain. The filter has no time (NaN) until an
 * accelerometer sample is applied, so a test that needs a running filter first primes it with a
 * sample without predecessor and then applies a second one. The last test swaps the filter the
 * factory makes through a process-wide hook, which has to be cleared before other filters are
 * created.
 */
#include "tracking/history/AttitudeFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using bv::AccelRecord;
using bv::GravityPullAttitudeFilter;
using bv::GyroRecord;

const double kGyroSigma[3] = {0.005, 0.005, 0.005};
const double kAccelSigma[3] = {0.003, 0.003, 0.003};
// World gravity points along -z, so a device reading of (0, 0, -1) already agrees with the
// identity orientation and asks for no turn.
const double kDown[3] = {0.0, 0.0, -1.0};

GyroRecord gyroAt(double t, double z = 0.0)
{
    GyroRecord r;
    r.time = t;
    r.rate[0] = 0.0;
    r.rate[1] = 0.0;
    r.rate[2] = z;
    r.deviceCode = 0;
    return r;
}

AccelRecord accelAt(double t, double x, double y, double z)
{
    AccelRecord r;
    r.time = t;
    r.raw[0] = x;
    r.raw[1] = y;
    r.raw[2] = z;
    r.deviceCode = 0;
    return r;
}

// The world direction of a device vector under the filter's orientation.
void toWorld(const bv::AttitudeEstimate& o, const double v[3], double out[3])
{
    const double x = o.orientation[0], y = o.orientation[1], z = o.orientation[2], w = o.orientation[3];
    out[0] = (1 - 2 * (y * y + z * z)) * v[0] + 2 * (x * y - z * w) * v[1] + 2 * (x * z + y * w) * v[2];
    out[1] = 2 * (x * y + z * w) * v[0] + (1 - 2 * (x * x + z * z)) * v[1] + 2 * (y * z - x * w) * v[2];
    out[2] = 2 * (x * z - y * w) * v[0] + 2 * (y * z + x * w) * v[1] + (1 - 2 * (x * x + y * y)) * v[2];
}

TEST(GravityPullAttitudeFilter, AccelerometerCodes)
{
    GravityPullAttitudeFilter filter(0.7, kGyroSigma, kAccelSigma, kDown);
    std::vector<GyroRecord> gyro{gyroAt(1.0)};
    const AccelRecord first = accelAt(1.0, 0.0, 0.0, -1.0);
    bool notApplied = false;
    // One gyroscope record and no previous sample.
    EXPECT_EQ(filter.processAccelerometer(first, nullptr, gyro, notApplied),
              bv::kAttitudeTooFewGyro | bv::kAttitudeNoPreviousAccel);
    EXPECT_TRUE(notApplied);
    EXPECT_TRUE(std::isnan(filter.attitude().time));

    gyro.push_back(gyroAt(1.005));
    gyro.push_back(gyroAt(1.01));
    // A reading of 1.5 g is motion, not gravity.
    EXPECT_EQ(filter.processAccelerometer(accelAt(1.01, 0.0, 0.0, -1.5), &first, gyro, notApplied),
              bv::kAttitudeBadMagnitude);
    // No sample has been applied yet, so there is no filter time to advance from; the next test
    // gets false with the same code once its filter is running.
    EXPECT_TRUE(notApplied);
    EXPECT_EQ(filter.processAccelerometer(accelAt(1.01, 0.0, 0.0, NAN), &first, gyro, notApplied),
              bv::kAttitudeBadMagnitude);

    // The first applied sample sets the time and turns the measured direction onto gravity: the
    // low-passed reading so far is the first sample's, (1, 0, 0) stands for a later one below.
    GravityPullAttitudeFilter side(0.7, kGyroSigma, kAccelSigma, kDown);
    // Primes the low-pass with the x reading; the code is ignored, since a sample without a
    // predecessor is not applied. The next call then mixes equal readings, so the direction is
    // exactly x whatever the smoothing.
    side.processAccelerometer(accelAt(0.99, 1.0, 0.0, 0.0), nullptr, gyro, notApplied);
    EXPECT_EQ(side.processAccelerometer(accelAt(1.01, 1.0, 0.0, 0.0), &first, gyro, notApplied), 1);
    EXPECT_FALSE(notApplied);
    const bv::AttitudeEstimate o = side.attitude();
    EXPECT_DOUBLE_EQ(o.time, 1.01);
    const double x[3] = {1.0, 0.0, 0.0};
    double world[3];
    toWorld(o, x, world);
    // The first applied sample makes the whole quarter turn at once; a turn scaled by the gain
    // would leave world z short of -1.
    EXPECT_NEAR(world[2], -1.0, 1e-12);
}

TEST(GravityPullAttitudeFilter, GyroscopeUsabilityAndAdvancingWithoutAnUpdate)
{
    GravityPullAttitudeFilter filter(0.7, kGyroSigma, kAccelSigma, kDown);
    std::vector<GyroRecord> gyro;
    for (int i = 0; i < 8; ++i)
        gyro.push_back(gyroAt(1.0 + 0.005 * i, 1.0));
    EXPECT_EQ(filter.processGyroscope(gyro[1].time, &gyro[0]), false); // no filter time yet
    const AccelRecord a0 = accelAt(1.0, 0.0, 0.0, -1.0);
    bool notApplied = true;
    filter.processAccelerometer(a0, nullptr, gyro, notApplied);
    ASSERT_EQ(filter.processAccelerometer(accelAt(1.01, 0.0, 0.0, -1.0), &a0, gyro, notApplied), 1);
    // The applied sample put the filter at 1.01, so record 3 at 1.015 is usable and record 1 at
    // 1.005 is not.
    EXPECT_EQ(filter.processGyroscope(gyro[3].time, &gyro[2]), true);
    EXPECT_EQ(filter.processGyroscope(gyro[1].time, &gyro[0]), false); // older than the filter time
    // A rejected sample at 1.027 still moves the filter to the last gyroscope record before it,
    // turning it by the gyroscope (1 rad/s about z for 0.015 s).
    const AccelRecord a1 = accelAt(1.01, 0.0, 0.0, -1.0);
    EXPECT_EQ(filter.processAccelerometer(accelAt(1.027, 0.0, 0.0, -2.0), &a1, gyro, notApplied),
              bv::kAttitudeBadMagnitude);
    // False although the reading was refused: the flag tells whether the filter stayed put, and
    // here it moved from 1.01 to 1.025.
    EXPECT_FALSE(notApplied);
    const bv::AttitudeEstimate o = filter.attitude();
    EXPECT_DOUBLE_EQ(o.time, 1.025);
    EXPECT_NEAR(2.0 * std::atan2(o.orientation[2], o.orientation[3]), 0.015, 1e-9);
}

TEST(GravityPullAttitudeFilter, NoiseSetsTheGainAndSnapshotsAreIndependent)
{
    GravityPullAttitudeFilter filter(0.7, kGyroSigma, kAccelSigma, kDown);
    const double gain = filter.correctionGain(0.01);
    EXPECT_GT(gain, 0.0);
    EXPECT_LT(gain, 1.0);
    // The gyroscope variance equals 0.005 squared, while 9e-5 is ten times 0.003 squared: a
    // noisier accelerometer must pull less.
    const double gyroVariance[3] = {2.5e-5, 2.5e-5, 2.5e-5};
    const double accelVariance[3] = {9e-5, 9e-5, 9e-5};
    std::shared_ptr<const bv::AttitudeFilter::State> before = filter.getState();
    filter.setNoise(gyroVariance, accelVariance);
    EXPECT_LT(filter.correctionGain(0.01), gain / 2.0);
    // The gain comes back, so a state carries the noise settings, and the snapshot taken earlier
    // did not follow setNoise.
    filter.setState(*before);
    EXPECT_DOUBLE_EQ(filter.correctionGain(0.01), gain);
}

TEST(AttitudeFilter, CreationHookReplacesTheBuiltInFilter)
{
    struct Marker : public GravityPullAttitudeFilter {
        using GravityPullAttitudeFilter::GravityPullAttitudeFilter;
    };
    double seenSmoothing = 0.0;
    bv::AttitudeFilter::setCreationHook(
        [&](double smoothing, const double* g, const double* a, const double* down) {
            seenSmoothing = smoothing;
            return std::make_unique<Marker>(smoothing, g, a, down);
        });
    auto hooked = bv::AttitudeFilter::create(0.7, kGyroSigma, kAccelSigma, kDown);
    // The hook refers to locals of this test, so it must go before they do; null brings the
    // built-in filter back.
    bv::AttitudeFilter::setCreationHook(nullptr);
    auto builtIn = bv::AttitudeFilter::create(0.7, kGyroSigma, kAccelSigma, kDown);
    EXPECT_NE(dynamic_cast<Marker*>(hooked.get()), nullptr);
    EXPECT_DOUBLE_EQ(seenSmoothing, 0.7);
    EXPECT_EQ(dynamic_cast<Marker*>(builtIn.get()), nullptr);
    EXPECT_NE(dynamic_cast<GravityPullAttitudeFilter*>(builtIn.get()), nullptr);
    // A fresh filter: identity, zero bias, no time.
    const bv::AttitudeEstimate o = builtIn->attitude();
    EXPECT_TRUE(std::isnan(o.time));
    EXPECT_DOUBLE_EQ(o.orientation[3], 1.0);
    EXPECT_DOUBLE_EQ(o.gyroBias[0], 0.0);
}

} // namespace
