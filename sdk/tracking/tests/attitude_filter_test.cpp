#include "tracking/history/ImuAttitudeFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using bv::AccelRecord;
using bv::GravityPullAttitudeFilter;
using bv::GyroRecord;

const double kGyroSigma[3] = {0.005, 0.005, 0.005};
const double kAccelSigma[3] = {0.003, 0.003, 0.003};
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
void toWorld(const bv::ImuAttitudeFilter::Output& o, const double v[3], double out[3])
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
    EXPECT_EQ(filter.addAccelerometer(first, nullptr, gyro, true, notApplied),
              bv::kAttitudeTooFewGyro | bv::kAttitudeNoPreviousAccel);
    EXPECT_TRUE(notApplied);
    EXPECT_TRUE(std::isnan(filter.orientation().time));

    gyro.push_back(gyroAt(1.005));
    gyro.push_back(gyroAt(1.01));
    // A reading of 1.5 g is motion, not gravity.
    EXPECT_EQ(filter.addAccelerometer(accelAt(1.01, 0.0, 0.0, -1.5), &first, gyro, true, notApplied),
              bv::kAttitudeBadMagnitude);
    EXPECT_TRUE(notApplied);
    EXPECT_EQ(filter.addAccelerometer(accelAt(1.01, 0.0, 0.0, NAN), &first, gyro, true, notApplied),
              bv::kAttitudeBadMagnitude);

    // The first applied sample sets the time and turns the measured direction onto gravity: the
    // low-passed reading so far is the first sample's, (1, 0, 0) stands for a later one below.
    GravityPullAttitudeFilter side(0.7, kGyroSigma, kAccelSigma, kDown);
    side.addAccelerometer(accelAt(0.99, 1.0, 0.0, 0.0), nullptr, gyro, true, notApplied);
    EXPECT_EQ(side.addAccelerometer(accelAt(1.01, 1.0, 0.0, 0.0), &first, gyro, true, notApplied), 1);
    EXPECT_FALSE(notApplied);
    const bv::ImuAttitudeFilter::Output o = side.orientation();
    EXPECT_DOUBLE_EQ(o.time, 1.01);
    const double x[3] = {1.0, 0.0, 0.0};
    double world[3];
    toWorld(o, x, world);
    EXPECT_NEAR(world[2], -1.0, 1e-12);
}

TEST(GravityPullAttitudeFilter, GyroscopeUsabilityAndAdvancingWithoutAnUpdate)
{
    GravityPullAttitudeFilter filter(0.7, kGyroSigma, kAccelSigma, kDown);
    std::vector<GyroRecord> gyro;
    for (int i = 0; i < 8; ++i)
        gyro.push_back(gyroAt(1.0 + 0.005 * i, 1.0));
    EXPECT_EQ(filter.addGyroscope(gyro[1], &gyro[0]), 0); // no filter time yet
    const AccelRecord a0 = accelAt(1.0, 0.0, 0.0, -1.0);
    bool notApplied = true;
    filter.addAccelerometer(a0, nullptr, gyro, true, notApplied);
    ASSERT_EQ(filter.addAccelerometer(accelAt(1.01, 0.0, 0.0, -1.0), &a0, gyro, true, notApplied), 1);
    EXPECT_EQ(filter.addGyroscope(gyro[3], &gyro[2]), 1);
    EXPECT_EQ(filter.addGyroscope(gyro[1], &gyro[0]), 0); // older than the filter time
    // A rejected sample at 1.027 still moves the filter to the last gyroscope record before it,
    // turning it by the gyroscope (1 rad/s about z for 0.015 s).
    const AccelRecord a1 = accelAt(1.01, 0.0, 0.0, -1.0);
    EXPECT_EQ(filter.addAccelerometer(accelAt(1.027, 0.0, 0.0, -2.0), &a1, gyro, true, notApplied),
              bv::kAttitudeBadMagnitude);
    EXPECT_FALSE(notApplied);
    const bv::ImuAttitudeFilter::Output o = filter.orientation();
    EXPECT_DOUBLE_EQ(o.time, 1.025);
    EXPECT_NEAR(2.0 * std::atan2(o.orientation[2], o.orientation[3]), 0.015, 1e-9);
}

TEST(GravityPullAttitudeFilter, NoiseSetsTheGainAndSnapshotsAreIndependent)
{
    GravityPullAttitudeFilter filter(0.7, kGyroSigma, kAccelSigma, kDown);
    const double gain = filter.correctionGain(0.01);
    EXPECT_GT(gain, 0.0);
    EXPECT_LT(gain, 1.0);
    const double gyroVariance[3] = {2.5e-5, 2.5e-5, 2.5e-5};
    const double accelVariance[3] = {9e-5, 9e-5, 9e-5};
    std::shared_ptr<bv::ImuAttitudeFilter> before = filter.snapshot();
    filter.setNoise(gyroVariance, accelVariance);
    EXPECT_LT(filter.correctionGain(0.01), gain / 2.0);
    EXPECT_DOUBLE_EQ(dynamic_cast<GravityPullAttitudeFilter&>(*before).correctionGain(0.01), gain);
}

TEST(ImuAttitudeFilter, CreationHookReplacesTheBuiltInFilter)
{
    struct Marker : public GravityPullAttitudeFilter {
        using GravityPullAttitudeFilter::GravityPullAttitudeFilter;
    };
    double seenSmoothing = 0.0;
    bv::ImuAttitudeFilter::setCreationHook(
        [&](double smoothing, const double* g, const double* a, const double* down) {
            seenSmoothing = smoothing;
            return std::make_unique<Marker>(smoothing, g, a, down);
        });
    auto hooked = bv::ImuAttitudeFilter::create(0.7, kGyroSigma, kAccelSigma, kDown);
    bv::ImuAttitudeFilter::setCreationHook(nullptr);
    auto builtIn = bv::ImuAttitudeFilter::create(0.7, kGyroSigma, kAccelSigma, kDown);
    EXPECT_NE(dynamic_cast<Marker*>(hooked.get()), nullptr);
    EXPECT_DOUBLE_EQ(seenSmoothing, 0.7);
    EXPECT_EQ(dynamic_cast<Marker*>(builtIn.get()), nullptr);
    EXPECT_NE(dynamic_cast<GravityPullAttitudeFilter*>(builtIn.get()), nullptr);
    // A fresh filter: identity, zero bias, no time.
    const bv::ImuAttitudeFilter::Output o = builtIn->orientation();
    EXPECT_TRUE(std::isnan(o.time));
    EXPECT_DOUBLE_EQ(o.orientation[3], 1.0);
    EXPECT_DOUBLE_EQ(o.gyroBias[0], 0.0);
}

} // namespace
