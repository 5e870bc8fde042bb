// The IMU fusion filter's object: construction, IMU intake and merge, the bounded buffers, reset,
// the gravity prior, the world correction, the camera-to-IMU transform and the state dump.
#include "slam/fusion/FusionFilterCore.h"
#include "slam/fusion/ImuFusionFilter.h"
#include "slam/fusion/TrimToNewest.h"

#include "base/geometry/Rotations.h"
#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace bv {

// Hands out m_states by reference, so a test can set times, vision counts or extra records
// directly in the filter. No lock is taken here, so use it only where no other thread touches the
// filter.
struct ImuFusionFilterInspector {
    static std::deque<TrackerPoseState>& states(ImuFusionFilter& f) { return f.m_states; }
};

} // namespace bv

namespace imu_fusion_filter_test {

using bv::ImuFusionFilter;
using bv::ImuFusionFilterSettings;
using bv::TrackerPoseState;

// Most values differ by axis and by block, so a swapped axis or a misplaced block changes a number
// that the tests compare. Every test in this file that builds a filter starts from these settings.
ImuFusionFilterSettings someSettings(bool estimateExtrinsics)
{
    ImuFusionFilterSettings s;
    s.cameraToImu = Pose3d::identity();
    s.estimateExtrinsics = estimateExtrinsics;
    // Scalar last: 0.01 + 0.04 + 0.09 = 0.14, and the fourth value is the square root of the
    // remaining 0.86.
    const double q[4] = {0.1, -0.2, 0.3, 0.9273618495495703}; // unit
    std::memcpy(s.attitude, q, sizeof q);
    for (int i = 0; i < 3; ++i) {
        s.attitudeSigma[i] = 0.01 * (i + 1);
        s.gyroBias[i] = 0.001 * (i + 1);
        s.gyroBiasSigma[i] = 0.002 * (i + 1);
        s.gyroNoiseSigma[i] = 0.003;
        s.translation[i] = 1.0 + i;
        s.translationSigma[i] = 0.1 * (i + 1);
        s.velocity[i] = 0.2 * (i + 1);
        s.velocitySigma[i] = 0.3 * (i + 1);
        s.accelBias[i] = -0.01 * (i + 1);
        s.accelBiasSigma[i] = 0.04 * (i + 1);
        s.accelNoiseSigma[i] = 0.05;
        s.gravitySigma[i] = 0.06 * (i + 1);
    }
    s.gravity[0] = 0.0;
    s.gravity[1] = 9.81;
    s.gravity[2] = 0.0;
    // NaN is how a record says it has no pose yet. The reset and mode-change tests look for the
    // same NaN to see that the filter went back to this state.
    s.time = NAN;
    return s;
}

// filter18 is the top-left of filter24, the state and covariance hold the arguments in their
// blocks, and the extrinsics prior is fixed whatever the arguments.
TEST(ImuFusionFilterConstruction, BothFiltersStartFromTheArguments)
{
    for (bool extrinsics : {false, true}) {
        SCOPED_TRACE(extrinsics);
        ImuFusionFilterSettings s = someSettings(extrinsics);
        if (extrinsics) {
            s.attitudeSigma[0] = NAN; // not checked: goes in squared
            // The sign vanishes in the square: the variance at index 10 must be 4.0, the same as
            // for +2.0.
            s.velocitySigma[1] = -2.0;
        }
        const ImuFusionFilter filter(s);
        const bv::FusionFilterCore& core = filter.coreUnlocked();
        EXPECT_EQ(filter.estimatesExtrinsics(), extrinsics);
        EXPECT_FALSE(filter.hasCameraToImu());
        const auto& p24 = core.filter24.covariance;
        EXPECT_TRUE(core.filter18.state.cwiseEqual(core.filter24.state.head<18>()).all());
        // NaN never equals itself, so entries that are NaN in both matrices are skipped. If only
        // one side is NaN the comparison still runs and fails.
        for (int r = 0; r < 18; ++r)
            for (int c = 0; c < 18; ++c)
                if (!(std::isnan(p24(r, c)) && std::isnan(core.filter18.covariance(r, c)))) {
                    EXPECT_EQ(core.filter18.covariance(r, c), p24(r, c)) << r << "," << c;
                }

        // The order of this array is the block order of the state: attitude at 0, gyro bias at 3,
        // translation at 6, velocity at 9, gravity at 12, accelerometer bias at 15. The extrinsics
        // follow at 18 and 21.
        const double* sigmas[] = {s.attitudeSigma, s.gyroBiasSigma, s.translationSigma,
                                  s.velocitySigma, s.gravitySigma, s.accelBiasSigma};
        for (int block = 0; block < 6; ++block)
            for (int i = 0; i < 3; ++i) {
                // For example block 3, axis 1 gives k = 10, the y velocity, whose variance comes
                // from velocitySigma[1].
                const int k = 3 * block + i;
                const double expected = sigmas[block][i] * sigmas[block][i];
                if (std::isnan(expected)) {
                    EXPECT_TRUE(std::isnan(p24(k, k)));
                } else {
                    EXPECT_EQ(p24(k, k), expected) << k;
                }
            }
        // This is 0.05 * 0.05 as a double, trailing digit included, because the comparison is
        // exact. The next block is 1.5 degrees in radians, squared; CameraToImuTransform reads
        // both back as 0.05 and 1.5.
        for (int k = 18; k < 21; ++k)
            EXPECT_EQ(p24(k, k), 0.0025000000000000005);
        for (int k = 21; k < 24; ++k)
            EXPECT_EQ(p24(k, k), 0.0006853891945200944);
        for (int r = 0; r < 24; ++r)
            for (int c = 0; c < 24; ++c)
                if (r != c) {
                    EXPECT_EQ(p24(r, c), 0.0) << r << "," << c;
                }

        // Attitude, translation and the extrinsics stay zero in the filter state even though the
        // settings give an attitude and a translation. Those two values live in the pose record,
        // which is checked next.
        bv::FusionState<24> x = bv::FusionState<24>::Zero();
        x.segment<3>(3) = Eigen::Vector3d(s.gyroBias);
        x.segment<3>(9) = Eigen::Vector3d(s.velocity);
        x.segment<3>(12) = Eigen::Vector3d(s.gravity);
        x.segment<3>(15) = Eigen::Vector3d(s.accelBias);
        EXPECT_EQ(core.filter24.state, x);

        TrackerPoseState first;
        filter.latestState(first);
        EXPECT_EQ(0, std::memcmp(first.attitude, s.attitude, sizeof s.attitude));
        EXPECT_EQ(0, std::memcmp(first.translation, s.translation, sizeof s.translation));
        EXPECT_EQ(first.imuTranslation[2], 0.0);
        EXPECT_EQ(first.imuRotation[0], 0.0);
        EXPECT_TRUE(std::isnan(first.time));
        EXPECT_TRUE(std::isnan(first.gravityCovariance[0]));
        EXPECT_EQ(filter.stateCount(), 1u);
    }
}

// Trimming starts only once the size exceeds the upper limit, and then cuts down to the smaller
// count. With limits 5 and 3, a buffer just cut to 3 takes two more entries untouched and is cut
// again by the third.
TEST(ImuFusionFilterConstruction, TrimToNewestKeepsTheNewestInOrder)
{
    struct Case {
        int size;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {5, {0, 1, 2, 3, 4}}, // exactly maxCount: unchanged
        {6, {3, 4, 5}},       // maxCount + 1: the newest keepCount
        {2, {0, 1}},
    };
    for (const Case& c : cases) {
        std::vector<int> buffer;
        for (int i = 0; i < c.size; ++i)
            buffer.push_back(i);
        bv::trimToNewest(buffer, 5, 3);
        EXPECT_EQ(buffer, c.expected) << c.size;
    }
}

void gyro(ImuFusionFilter& f, double t, double x, double y = 0.0, double z = 0.0)
{
    const double v[3] = {x, y, z};
    f.addGyroscopeReading(t, v);
}

// Values go in as multiples of g; the filter stores them multiplied by 9.81, so an x of 1.0 reads
// back as 9.81 m/s².
void accel(ImuFusionFilter& f, double t, double x, double y = 0.0, double z = 0.0)
{
    const double v[3] = {x, y, z};
    f.addAccelerometerReading(t, v);
}

// The times can be compared exactly, since each sample carries the time of one reading unchanged
// instead of a computed one.
std::vector<double> sampleTimes(const ImuFusionFilter& f)
{
    std::vector<double> out;
    for (const bv::ImuSample& s : f.samplesSnapshot())
        out.push_back(s.time);
    return out;
}

// Readings are taken with strictly increasing times and bounded by keeping the newest; one
// gyroscope reading alone makes no sample.
TEST(ImuFusionFilterIntake, ReadingsAreOrderedAndBounded)
{
    ImuFusionFilter filter(someSettings(false));
    gyro(filter, 1.0, 0.5);
    accel(filter, 1.0, 1.0);
    EXPECT_TRUE(filter.samplesSnapshot().empty());
    gyro(filter, 1.0, 7.0); // same time: dropped
    gyro(filter, 0.5, 7.0); // older: dropped
    // The rate itself is plain zero. It is the NaN time in the call below that gets the reading
    // refused, as NaN is not later than any stored time.
    const double nanRate[3] = {0, 0, 0};
    filter.addGyroscopeReading(NAN, nanRate);
    ASSERT_EQ(filter.gyroscopeReadings().size(), 1u);
    EXPECT_EQ(filter.gyroscopeReadings()[0].value[0], 0.5);
    accel(filter, 1.0, 2.0);
    EXPECT_EQ(filter.accelerometerReadings().size(), 1u);
    // Still the first reading, 1.0 g, and not the 2.0 g one sent with the same time: a duplicate
    // does not overwrite.
    EXPECT_DOUBLE_EQ(filter.accelerometerReadings()[0].value[0], 9.81);

    // With the reading at 1.0 already stored, i = 99 brings the buffer to 100 and i = 100 makes it
    // 101, which triggers the cut.
    for (int i = 1; i <= 100; ++i)
        gyro(filter, 1.0 + 0.01 * i, i);
    // The 101st reading leaves the newest 24.
    const auto readings = filter.gyroscopeReadings();
    // The values run from 77 to 100, which is 24 readings, so the oldest are the ones dropped and
    // the order is kept.
    ASSERT_EQ(readings.size(), 24u);
    for (size_t i = 0; i < readings.size(); ++i)
        EXPECT_EQ(readings[i].value[0], 77.0 + i);
}

// An accelerometer reading later than every gyroscope reading waits; meanwhile a sample appears
// at the newest gyroscope time with the acceleration interpolated between the two newest readings.
TEST(ImuFusionFilterIntake, AccelerometerReadingsWaitForTheGyroscope)
{
    ImuFusionFilter filter(someSettings(false));
    gyro(filter, 0.00, 0.0);
    gyro(filter, 0.01, 1.0);
    // This time lies between the two gyroscope readings, so the sample forms at once, with the
    // rate halfway between 0 and 1.
    accel(filter, 0.005, 1.0);
    EXPECT_EQ(sampleTimes(filter), std::vector<double>({0.005}));
    // The newest gyroscope time is 0.01, so 0.02 has to wait. The sample that appears at 0.01 lies
    // a third of the way from 0.005 to 0.02, which makes its acceleration 1 + 2/3 g.
    accel(filter, 0.02, 3.0);
    ASSERT_EQ(sampleTimes(filter), std::vector<double>({0.005, 0.01}));
    const bv::ImuSample extra = filter.samplesSnapshot()[1];
    EXPECT_EQ(extra.gyro[0], 1.0);
    EXPECT_NEAR(extra.accel[0], 9.81 * (1.0 + 2.0 * (0.01 - 0.005) / 0.015), 1e-12);
    // A sample merged from the two streams has no orientation, and NaN in the last component marks
    // that.
    EXPECT_TRUE(std::isnan(extra.orientation[3]));
    // Still short of 0.02, so the reading keeps waiting and another interpolated sample is added
    // at 0.015.
    gyro(filter, 0.015, 2.0);
    ASSERT_EQ(sampleTimes(filter), std::vector<double>({0.005, 0.01, 0.015}));

    // Now the gyroscope covers the waiting reading.
    gyro(filter, 0.03, 4.0);
    const auto samples = filter.samplesSnapshot();
    ASSERT_EQ(sampleTimes(filter), std::vector<double>({0.005, 0.01, 0.015, 0.02}));
    // The sample at 0.02 lies a third of the way from 0.015 to 0.03, so the rate is 2 + 2/3. The
    // interpolated samples before it stay in place, and the gyroscope reading at 0.03 gets none of
    // its own.
    EXPECT_NEAR(samples[3].gyro[0], 2.0 + 2.0 / 3.0, 1e-12);
    EXPECT_NEAR(samples[0].gyro[0], 0.5, 1e-12);
    EXPECT_DOUBLE_EQ(samples[3].accel[0], 3.0 * 9.81);
}

// The rate is interpolated linearly between neighbouring readings: at 1.25 it is 1 + 0.25 * 2 =
// 1.5. The first and last times count as covered, while anything outside them, or an empty buffer,
// gives false instead of an extrapolated value.
TEST(ImuFusionFilterIntake, GyroscopeRateAtATime)
{
    ImuFusionFilter filter(someSettings(false));
    double out[3];
    EXPECT_FALSE(filter.gyroscopeAt(1.0, out));
    gyro(filter, 1.0, 1.0, 2.0, 3.0);
    gyro(filter, 2.0, 3.0, 2.0, 1.0);
    struct Case {
        double t;
        bool found;
        double x;
    };
    const Case cases[] = {{0.5, false, 0}, {1.0, true, 1.0}, {1.25, true, 1.5}, {2.0, true, 3.0}, {2.5, false, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(filter.gyroscopeAt(c.t, out), c.found) << c.t;
        if (c.found) {
            EXPECT_DOUBLE_EQ(out[0], c.x) << c.t;
        }
    }
}

// The fixture's streams through the event interface: every sample pairs the accelerometer
// reading (in m/s²) with the gyroscope rate at its time.
TEST(ImuFusionFilterIntake, FixtureStreamsMergeIntoSamples)
{
    kvtest::ImuFixtureSettings settings;
    settings.duration = 0.5;
    settings.spinRate = 0.4;
    settings.axis[0] = 0.6;
    settings.axis[1] = 0.0;
    settings.axis[2] = 0.8;
    settings.sway[0] = 0.05;
    settings.swayFrequency = 1.0;
    const kvtest::ImuFixture fixture(settings);
    ImuFusionFilter filter(someSettings(false));
    // Events are replayed in the order the fixture lists them, through the same handlers that take
    // platform sensor events.
    for (const auto& e : fixture.events()) {
        if (e.kind == kvtest::ImuFixture::Gyroscope)
            filter.handleGyroscopeEvent(kvtest::ImuFixture::gyroscopeEvent(e.values));
        else if (e.kind == kvtest::ImuFixture::Accelerometer)
            filter.handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(e.values));
    }
    const auto samples = filter.samplesSnapshot();
    // Without a lower bound the loop below would pass on an empty or nearly empty result.
    ASSERT_GE(samples.size(), 45u);
    for (size_t i = 0; i < samples.size(); ++i) {
        const bv::ImuSample& s = samples[i];
        if (i > 0) {
            // Equal times are accepted between samples, unlike between raw readings, which must
            // strictly increase.
            EXPECT_LE(samples[i - 1].time, s.time);
        }
        double w[3], f[3];
        fixture.bodyRateAt(s.time, w);
        fixture.specificForceAt(s.time, f);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(s.gyro[k], w[k], 1e-9) << s.time;
            // The fixture gives specific force in g, hence the factor 9.81.
            EXPECT_NEAR(s.accel[k], 9.81 * f[k], 1e-6) << s.time;
        }
    }
}

// Gyroscope and accelerometer readings from two threads while a third reads: every reading is
// taken once and in order, and the merged samples stay time-ordered, whatever the interleaving.
TEST(ImuFusionFilterIntake, ConcurrentIntakeKeepsTheBuffersOrdered)
{
    ImuFusionFilter filter(someSettings(false));
    constexpr int kReadings = 2000;
    // Each stream has one producing thread, so its own times arrive in order and none is dropped
    // as old. Only the interleaving between the two streams varies.
    std::thread gyroThread([&] {
        for (int i = 0; i < kReadings; ++i)
            gyro(filter, 0.0025 * i, 0.001 * i);
    });
    std::thread accelThread([&] {
        for (int i = 0; i < kReadings / 2; ++i)
            accel(filter, 0.005 * i + 0.001, 1.0);
    });
    // The results are not checked, because they depend on timing. The thread is there to make the
    // locked read paths overlap with the intake.
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            TrackerPoseState s;
            filter.latestState(s);
            double rate[3];
            filter.gyroscopeAt(1.0, rate);
            (void)filter.estimatesExtrinsics();
        }
    });
    gyroThread.join();
    accelThread.join();
    reader.join();
    // Sent after the joins, so the buffers no longer change while they are compared.
    gyro(filter, 100.0, 0.0); // covers every waiting accelerometer reading

    const auto readings = filter.gyroscopeReadings();
    for (size_t i = 1; i < readings.size(); ++i)
        EXPECT_LT(readings[i - 1].time, readings[i].time);
    const auto samples = filter.samplesSnapshot();
    ASSERT_FALSE(samples.empty());
    for (size_t i = 1; i < samples.size(); ++i)
        EXPECT_LE(samples[i - 1].time, samples[i].time) << i;
    // The last accelerometer time is 0.005 * 999 + 0.001 = 4.996. The gyroscope reading at 100
    // adds no sample of its own. The number of samples is left unchecked.
    EXPECT_DOUBLE_EQ(samples.back().time, 0.005 * (kReadings / 2 - 1) + 0.001);
}

// Reset keeps attitude, biases and gravity, zeroes the velocity, and returns to "no pose yet";
// an 18-value filter refills filter24's extrinsics from the record rather than keeping stale ones.
TEST(ImuFusionFilterReset, KeepsTheRecordAndRestartsTheFilters)
{
    for (bool extrinsics : {false, true}) {
        SCOPED_TRACE(extrinsics);
        ImuFusionFilter filter(someSettings(extrinsics));
        auto& states = bv::ImuFusionFilterInspector::states(filter);
        // A real time, a vision count and a second record give the reset something to clear. The
        // 0.02 is the value that the 18-value filter must later copy into the extrinsics.
        states.front().time = 5.0;
        states.front().numVisionUpdates = 3;
        states.front().imuTranslation[1] = 0.02;
        states.push_front(states.front());
        bv::FusionFilterCore& core = filter.coreUnlocked();
        core.filter24.state.tail<6>().setConstant(0.5);
        // The two filters get different gravities so the checks can tell which one was the source:
        // filter24 when extrinsics are estimated, filter18 otherwise.
        core.filter24.state.segment<3>(12) = Eigen::Vector3d(0.1, 9.7, 0.2);
        core.filter18.state.segment<3>(12) = Eigen::Vector3d(0.2, 9.8, 0.3);
        TrackerPoseState before;
        filter.latestState(before);

        // One sigma per block, in state order: attitude, gyro bias, translation, velocity,
        // gravity. They replace the sigmas from the settings.
        const double a[3] = {0.1, 0.1, 0.1}, b[3] = {0.2, 0.2, 0.2}, t[3] = {0.3, 0.3, 0.3}, v[3] = {0.4, 0.4, 0.4},
                     g[3] = {0.5, 0.5, 0.5};
        filter.reset(a, b, t, v, g);
        TrackerPoseState after;
        filter.latestState(after);
        EXPECT_EQ(filter.stateCount(), 1u);
        EXPECT_TRUE(std::isnan(after.time));
        EXPECT_EQ(after.numVisionUpdates, 0);
        EXPECT_EQ(0, std::memcmp(after.attitude, before.attitude, sizeof after.attitude));
        EXPECT_EQ(0, std::memcmp(after.gyroBias, before.gyroBias, sizeof after.gyroBias));
        EXPECT_EQ(0, std::memcmp(after.gravity, before.gravity, sizeof after.gravity));
        EXPECT_EQ(0, std::memcmp(after.accelBias, before.accelBias, sizeof after.accelBias));

        EXPECT_TRUE(core.filter24.state.segment<3>(9).isZero(0.0));
        // After a reset both filters agree again, although their gravities differed just before
        // it.
        EXPECT_TRUE(core.filter18.state.cwiseEqual(core.filter24.state.head<18>()).all());
        const Eigen::Vector3d gravity = extrinsics ? Eigen::Vector3d(0.1, 9.7, 0.2) : Eigen::Vector3d(0.2, 9.8, 0.3);
        EXPECT_EQ(core.filter24.state.segment<3>(12), gravity);
        // The tail holds the IMU translation first, then its rotation. With extrinsics the
        // estimated 0.5 survives; without them it is overwritten by the record, whose y
        // translation is 0.02.
        bv::FusionState<6> tail;
        if (extrinsics)
            tail.setConstant(0.5);
        else
            tail << 0.0, 0.02, 0.0, 0.0, 0.0, 0.0;
        EXPECT_EQ(core.filter24.state.tail<6>(), tail);
        // The first five are the squares of the arguments. Reset takes no accelerometer bias
        // sigma, so that block gets 0.0225, which is 0.15 squared, whatever the settings held. The
        // extrinsics return to the variances they had at construction.
        const double expectedDiagonal[8] = {0.01, 0.04, 0.09, 0.16, 0.25, 0.0225, 0.0025000000000000005,
                                            0.0006853891945200944};
        for (int k = 0; k < 24; ++k)
            EXPECT_DOUBLE_EQ(core.filter24.covariance(k, k), expectedDiagonal[k / 3]) << k;
        EXPECT_TRUE(core.filter18.covariance.isApprox(core.filter24.covariance.topLeftCorner<18, 18>()));
    }
}

// Before any vision update the gravity prior sets the record, the active filter's gravity and its
// variance block (cross terms kept); afterwards it does nothing.
TEST(ImuFusionFilterPriors, GravityPriorOnlyBeforeTheFirstUpdate)
{
    const double prior[3] = {0.1, 9.8, -0.2};
    for (bool extrinsics : {false, true}) {
        SCOPED_TRACE(extrinsics);
        ImuFusionFilter filter(someSettings(extrinsics));
        bv::FusionFilterCore& core = filter.coreUnlocked();
        // A marker between gravity x and gyro bias x. It shows that only the 3x3 gravity block is
        // rewritten.
        core.filter18.covariance(12, 3) = 0.7;
        core.filter24.covariance(12, 3) = 0.7;
        filter.setGravityPrior(prior);
        TrackerPoseState s;
        filter.latestState(s);
        EXPECT_EQ(s.gravity[2], -0.2);
        // Generic because the two filters have different sizes; the template keyword is needed
        // since the type of f depends on the parameter.
        const auto check = [&](const auto& f) {
            EXPECT_EQ(f.state.template segment<3>(12), Eigen::Vector3d(prior));
            // A fixed variance of 0.2 replaces the 0.06 * 0.06 from the settings.
            EXPECT_EQ(f.covariance(12, 12), 0.2);
            EXPECT_EQ(f.covariance(12, 13), 0.0);
            EXPECT_EQ(f.covariance(12, 3), 0.7);
        };
        if (extrinsics)
            check(core.filter24);
        else
            check(core.filter18);
    }

    ImuFusionFilter updated(someSettings(false));
    // A single vision update is enough to make the prior a no-op, for the filter state and the
    // record alike.
    bv::ImuFusionFilterInspector::states(updated).front().numVisionUpdates = 1;
    const auto before = updated.coreUnlocked().filter18.state;
    updated.setGravityPrior(prior);
    EXPECT_EQ(updated.coreUnlocked().filter18.state, before);
    TrackerPoseState s;
    updated.latestState(s);
    EXPECT_EQ(s.gravity[1], 9.81);

    // A second record blocks the prior as well, with no vision count set by hand. Index 13 is
    // gravity y, which must still be 9.81.
    ImuFusionFilter twoRecords(someSettings(false));
    auto& states = bv::ImuFusionFilterInspector::states(twoRecords);
    states.push_front(states.front());
    twoRecords.setGravityPrior(prior);
    EXPECT_EQ(twoRecords.coreUnlocked().filter18.state(13), 9.81);
}

// The identity changes nothing; a turn about z with a shift moves every record and the filter's
// world vectors and leaves the covariance alone.
TEST(ImuFusionFilterPriors, WorldCorrection)
{
    ImuFusionFilter filter(someSettings(false));
    auto& states = bv::ImuFusionFilterInspector::states(filter);
    states.front().time = 1.0;
    // Acceleration is a world vector and must turn with the correction; angular velocity is in the
    // IMU frame and must not. Both are nonzero so that a mix-up shows.
    for (int i = 0; i < 3; ++i) {
        states.front().linearAcceleration[i] = 0.5 * i;
        states.front().angularVelocityInImu[i] = 0.1 * i;
    }
    states.push_front(states.front());
    states.front().time = 2.0;
    const auto core18 = filter.coreUnlocked().filter18.state;
    const auto cov18 = filter.coreUnlocked().filter18.covariance;
    const std::deque<TrackerPoseState> original = states;

    filter.applyWorldCorrection(Pose3d::identity());
    // Comparing bytes also works for fields that are NaN, such as the gravity covariance of a
    // fresh record, where an ordinary comparison would fail.
    for (size_t i = 0; i < states.size(); ++i)
        EXPECT_EQ(0, std::memcmp(&states[i], &original[i], sizeof(TrackerPoseState))) << i;
    EXPECT_EQ(filter.coreUnlocked().filter18.state, core18);

    // 90 degrees about z: (x, y, z) -> (−y, x, z); then shifted.
    BVMatrix3<double> r{{0, 1, 0, -1, 0, 0, 0, 0, 1}};
    const Pose3d correction = Pose3d::fromRotationAndTranslation(r, BVVector3<double>{1.0, 2.0, 3.0});
    filter.applyWorldCorrection(correction);
    for (size_t i = 0; i < states.size(); ++i) {
        const TrackerPoseState& s = states[i];
        const TrackerPoseState& o = original[i];
        // Only positions take the shift: (1, 2, 3) becomes (-2 + 1, 1 + 2, 3 + 3) = (-1, 3, 6).
        // Velocity, gravity and acceleration are rotated only, so gravity goes from +y to -x.
        EXPECT_NEAR(s.translation[0], -o.translation[1] + 1.0, 1e-12);
        EXPECT_NEAR(s.translation[1], o.translation[0] + 2.0, 1e-12);
        EXPECT_NEAR(s.translation[2], o.translation[2] + 3.0, 1e-12);
        EXPECT_NEAR(s.linearVelocity[0], -o.linearVelocity[1], 1e-12);
        EXPECT_NEAR(s.gravity[0], -9.81, 1e-12);
        EXPECT_NEAR(s.linearAcceleration[1], o.linearAcceleration[0], 1e-12);
        EXPECT_EQ(s.angularVelocityInImu[2], o.angularVelocityInImu[2]);
        EXPECT_EQ(s.angularVelocityInImu[1], o.angularVelocityInImu[1]);
        // Attitude: q_R ⊗ q.
        const BVMatrix3<double> before = rotationMatrixFromQuaternion3d({o.attitude[0], o.attitude[1], o.attitude[2], o.attitude[3]});
        const BVMatrix3<double> after = rotationMatrixFromQuaternion3d({s.attitude[0], s.attitude[1], s.attitude[2], s.attitude[3]});
        for (int c = 0; c < 3; ++c) {
            // Compared as matrices because q and -q are the same rotation. Multiplying from the
            // left turns the world axes, so row 0 becomes minus the old row 1, and row 1 the old
            // row 0.
            EXPECT_NEAR(after(0, c), -before(1, c), 1e-12);
            EXPECT_NEAR(after(1, c), before(0, c), 1e-12);
        }
    }
    const auto& f = filter.coreUnlocked().filter18;
    EXPECT_NEAR(f.state(9), -core18(10), 1e-12);
    EXPECT_NEAR(f.state(10), core18(9), 1e-12);
    EXPECT_NEAR(f.state(12), -9.81, 1e-12);
    // Gyro bias belongs to the sensor, not to the world, so it has to come through bit for bit.
    EXPECT_EQ(f.state(3), core18(3));
    EXPECT_EQ(f.covariance, cov18);
}

// A changed mode returns to "no pose yet"; while extrinsics are estimated the transform carries
// the record's correction, and the deviations come from filter24's covariance.
TEST(ImuFusionFilterPriors, CameraToImuTransform)
{
    ImuFusionFilter filter(someSettings(false));
    auto& states = bv::ImuFusionFilterInspector::states(filter);
    states.front().time = 3.0;
    const Pose3d shift = Pose3d::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3d({0, 0, 0, 1}), BVVector3<double>{0.1, 0.0, 0.0});
    // The mode is already false, so only the transform is replaced and the record with its time
    // survives.
    filter.setCameraToImu(shift, false);
    EXPECT_EQ(filter.latestStateTime(), 3.0);
    EXPECT_TRUE(filter.hasCameraToImu());
    // This correction has to be ignored while extrinsics are not estimated, hence the zero y
    // below.
    states.front().imuTranslation[1] = 0.5;
    Pose3d out;
    filter.currentCameraToImu(out);
    EXPECT_EQ(out.translation().y, 0.0);

    // Switching the mode drops the time but keeps the record's IMU translation, so the same 0.5
    // now appears in the transform.
    filter.setCameraToImu(shift, true);
    EXPECT_TRUE(std::isnan(filter.latestStateTime()));
    EXPECT_TRUE(filter.estimatesExtrinsics());
    filter.currentCameraToImu(out);
    EXPECT_NEAR(out.translation().x, 0.1, 1e-15);
    EXPECT_NEAR(out.translation().y, 0.5, 1e-15);
    double ts[3], rs[3];
    filter.currentCameraToImuWithDeviation(out, ts, rs);
    // The deviations are square roots of the filter24 diagonal. Translation keeps its unit, while
    // rotation is converted from radians to degrees: 0.02618 becomes 1.5.
    EXPECT_NEAR(ts[0], 0.05, 1e-15);
    EXPECT_NEAR(rs[2], 1.5, 1e-12);
    // Both deviation arrays are optional; the call only has to return normally.
    filter.currentCameraToImuWithDeviation(out, nullptr, nullptr);
}

TEST(ImuFusionFilterDump, GoldenText)
{
    TrackerPoseState s;
    // Not a unit quaternion, and the expected text repeats it unscaled, so the dump does not
    // normalise. It prints the scalar first, although it is stored last.
    const double q[4] = {0.1, 0.2, 0.3, 0.9};
    std::memcpy(s.attitude, q, sizeof q);
    for (int i = 0; i < 3; ++i) {
        s.gyroBias[i] = i == 0 ? 0.017453292519943295 : 0.0; // one degree per second
        s.translation[i] = i + 1.0;
        s.linearVelocity[i] = i == 2 ? 2.0 : 0.0;
        s.gravity[i] = i == 1 ? 9.81 : 0.0;
        s.accelBias[i] = 0.0;
        s.imuTranslation[i] = 0.0;
        // Printed in degrees, like the gyro bias: 0.5 radians is 28.647890. This line has no
        // length in parentheses.
        s.imuRotation[i] = i == 0 ? 0.5 : 0.0;
        s.angularVelocityInImu[i] = 0.25;
        s.linearAcceleration[i] = -1.0;
    }
    s.time = 12.5;
    s.numVisionUpdates = 4;
    // Capture has to begin before the dump, which writes to stderr; fetching the text below also
    // ends the capture.
    testing::internal::CaptureStderr();
    s.dump("label");
    // The match is exact, blank lines and the mix of colons and equals signs included. A number in
    // parentheses is the length of the vector before it, in the unit printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nFusionState (label):\ntime: 12.500000  numVisionUpdates = 4\n"
              "attitude: 0.900000 0.100000 0.200000 0.300000\n"
              "gyroBias: 1.000000 0.000000 0.000000 (1.000000)\n"
              "translation: 1.000000 2.000000 3.000000\n"
              "linearVelocity: 0.000000 0.000000 2.000000 (2.000000)\n"
              "gravity = 0.000000 9.810000 0.000000 (9.810000)\n"
              "accelBias = 0.000000 0.000000 0.000000 (0.000000)\n"
              "imuTranslation = 0.000000 0.000000 0.000000 (0.000000)\n"
              "imuRotation = 28.647890 0.000000 0.000000\n\n"
              "\nNonStateDataAfterLastMeasurement:\nangularVelocityInImu: 0.250000 0.250000 0.250000\n"
              "linearAcceleration: -1.000000 -1.000000 -1.000000\n\n");
}

} // namespace imu_fusion_filter_test
