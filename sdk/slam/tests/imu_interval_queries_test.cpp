// IMU interval chains and their queries, on the samples of a device spinning about z (gyroscope
// 200 Hz, accelerometer 100 Hz paired with each gyroscope sample, frames 30 Hz).

#include "slam/records/ImuInterval.h"
#include "slam/records/InertialState.h"

#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using bv::slam::FrameId;
using bv::slam::IMUData;
using bv::slam::ImuBiases;
using bv::slam::ImuInterval;
using bv::slam::ImuIntervalChain;
using bv::slam::ImuPreintegration;
using bv::slam::InertialState;

constexpr double kStart = 100.0;
constexpr double kFrameRate = 30.0;
constexpr double kGyroPeriod = 1.0 / 200.0;
constexpr int kFrames = 10; // frames 0..9, intervals 0..8

double frameTime(int k) { return kStart + static_cast<double>(k) / kFrameRate; }
FrameId frameId(int k) { return {1, static_cast<uint64_t>(k)}; }

// Every gyroscope sample of the fixture with the accelerometer interpolated at its time.
IMUData fixtureSamples(double duration)
{
    kvtest::ImuFixtureSettings settings;
    settings.startTime = kStart;
    settings.duration = duration;
    settings.spinRate = 0.5;
    settings.motionRate = 0.0;
    const kvtest::ImuFixture fixture(settings);
    std::vector<ImuEventValues> accel;
    IMUData samples;
    for (const auto& event : fixture.events()) {
        if (event.kind == kvtest::ImuFixture::Gyroscope)
            samples.gyroscope.push_back(event.values);
        else if (event.kind == kvtest::ImuFixture::Accelerometer)
            accel.push_back(event.values);
    }
    for (const ImuEventValues& gyro : samples.gyroscope) {
        const double t = IMUData::timeOf(gyro);
        size_t i = 0;
        while (i + 2 < accel.size() && IMUData::timeOf(accel[i + 1]) <= t)
            ++i;
        const ImuEventValues& a = accel[i];
        const ImuEventValues& b = accel[i + 1];
        const double w = (t - IMUData::timeOf(a)) / (IMUData::timeOf(b) - IMUData::timeOf(a));
        samples.accelerometer.push_back(kvtest::ImuFixture::imuValues(
            t, a.x + w * (b.x - a.x), a.y + w * (b.y - a.y), a.z + w * (b.z - a.z)));
    }
    return samples;
}

// A chain of the intervals between frames first..last; an interval holds the samples with
// start <= time < end. Samples after the last frame are returned as the pending extra samples.
struct Chain {
    ImuIntervalChain chain;
    IMUData pending;
};

Chain makeChain(int first = 0, int last = kFrames - 1)
{
    const IMUData all = fixtureSamples(static_cast<double>(kFrames + 1) / kFrameRate);
    Chain c;
    for (int k = first; k < last; ++k) {
        auto interval = std::make_shared<ImuInterval>(frameId(k), frameId(k + 1), frameTime(k),
                                                      frameTime(k + 1));
        interval->samples().appendInRange(all, frameTime(k), frameTime(k + 1) - 1e-9);
        EXPECT_TRUE(c.chain.append(interval));
    }
    c.pending.appendAfter(all, frameTime(last) - 1e-9);
    return c;
}

TEST(ImuIntervalQueries, FrameAtTimeExactlyOrNear)
{
    const Chain c = makeChain();
    const FrameId unset;
    struct Case {
        double t;
        FrameId exact;
        FrameId near;
    };
    const std::vector<Case> cases = {
        {frameTime(0), frameId(0), frameId(0)},
        {frameTime(4), frameId(4), frameId(4)},
        {frameTime(4) + 0.01, unset, unset},          // inside an interval
        {frameTime(6) - 0.002, unset, frameId(6)},    // 2 ms before an end
        {frameTime(6) - 0.003, unset, unset},         // 3 ms before it
        {frameTime(2) + 0.001, unset, frameId(2)},    // just after a start
        {frameTime(kFrames - 1), frameId(kFrames - 1), frameId(kFrames - 1)},
        {frameTime(kFrames - 1) + 0.01, unset, unset}, // after the newest frame
        {kStart - 1.0, unset, unset},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(c.chain.frameIdAtTime(test.t), test.exact) << test.t - kStart;
        EXPECT_EQ(c.chain.frameIdNearTime(test.t), test.near) << test.t - kStart;
    }
    const ImuIntervalChain empty;
    EXPECT_EQ(empty.frameIdAtTime(kStart), unset);
    EXPECT_EQ(empty.frameIdNearTime(kStart), unset);
}

TEST(ImuIntervalQueries, IdsCountsAndLookups)
{
    Chain c = makeChain(2, 8);
    EXPECT_EQ(c.chain.newestFrameId(), frameId(8));
    FrameId oldest;
    EXPECT_TRUE(c.chain.oldestFrameId(oldest));
    EXPECT_EQ(oldest, frameId(2));
    EXPECT_EQ(c.chain.find(frameId(3))->startFrameId(), frameId(3));
    EXPECT_EQ(c.chain.findEndingAt(frameId(3))->endFrameId(), frameId(3));
    EXPECT_EQ(c.chain.find(frameId(8)), nullptr);
    EXPECT_EQ(c.chain.findEndingAt(frameId(2)), nullptr);

    EXPECT_EQ(c.chain.intervalsAfterFrame(frameId(8)), 0);
    EXPECT_EQ(c.chain.intervalsAfterFrame(frameId(5)), 3);
    EXPECT_EQ(c.chain.intervalsAfterFrame(frameId(2)), 6); // no interval ends there
    EXPECT_EQ(c.chain.intervalsAfterFrame({7, 7}), 6);

    c.chain.find(frameId(2))->poses().resize(3);
    c.chain.find(frameId(6))->poses().resize(1);
    EXPECT_EQ(c.chain.countTimelineNodes(), 1 + 6 + 3 + 1);

    const ImuIntervalChain empty;
    EXPECT_FALSE(empty.oldestFrameId(oldest));
    EXPECT_EQ(oldest, FrameId());
    EXPECT_EQ(empty.intervalsAfterFrame(frameId(1)), 0);
    EXPECT_EQ(empty.countTimelineNodes(), 1);
    ImuIntervalChain chain;
    EXPECT_FALSE(chain.append(nullptr));
    EXPECT_FALSE(chain.append(std::make_shared<ImuInterval>()));
}

TEST(ImuIntervalQueries, SamplesWithOneSampleOfMargin)
{
    const Chain c = makeChain();
    // Interval 3..4 starts on a sample (frame 3 at 0.1 s): no margin before, one after.
    IMUData out;
    ASSERT_TRUE(c.chain.collectSamplesEndingAt(frameId(4), out));
    const IMUData& own3 = c.chain.findEndingAt(frameId(4))->samples();
    EXPECT_EQ(IMUData::timeOf(own3.gyroscope.front()), frameTime(3));
    EXPECT_EQ(out.gyroscope.size(), own3.gyroscope.size() + 1);
    EXPECT_EQ(IMUData::timeOf(out.gyroscope.back()),
              IMUData::timeOf(c.chain.find(frameId(4))->samples().gyroscope.front()));
    EXPECT_EQ(out.accelerometer.size(), out.gyroscope.size());

    // Interval 4..5 starts between samples: the last sample of 3..4 comes first.
    ASSERT_TRUE(c.chain.collectSamplesEndingAt(frameId(5), out));
    const IMUData& own4 = c.chain.findEndingAt(frameId(5))->samples();
    EXPECT_EQ(out.gyroscope.size(), own4.gyroscope.size() + 2);
    EXPECT_EQ(IMUData::timeOf(out.gyroscope.front()), IMUData::timeOf(own3.gyroscope.back()));
    EXPECT_TRUE(out.covers(frameTime(4), frameTime(5)));

    // Starting at a frame gives the same samples as ending at the next one.
    IMUData starting;
    ASSERT_TRUE(c.chain.collectSamplesStartingAt(frameId(4), starting));
    ASSERT_EQ(starting.gyroscope.size(), out.gyroscope.size());
    for (size_t i = 0; i < out.gyroscope.size(); ++i)
        EXPECT_EQ(IMUData::timeOf(starting.gyroscope[i]), IMUData::timeOf(out.gyroscope[i]));
}

TEST(ImuIntervalQueries, MarginAfterTheNewestIntervalComesFromTheExtraSamples)
{
    const Chain c = makeChain();
    const int newest = kFrames - 1;
    IMUData out;
    EXPECT_FALSE(c.chain.collectSamplesEndingAt(frameId(newest), out)); // no extra samples

    ASSERT_TRUE(c.chain.collectSamplesEndingAt(frameId(newest), out, &c.pending));
    const IMUData& own = c.chain.findEndingAt(frameId(newest))->samples();
    // Frame 8 lies between samples: one margin sample before; every pending sample is later
    // than the interval's last one.
    EXPECT_EQ(out.gyroscope.size(), 1 + own.gyroscope.size() + c.pending.gyroscope.size());
    EXPECT_EQ(out.accelerometer.size(), out.gyroscope.size());
    EXPECT_TRUE(out.covers(frameTime(newest - 1), frameTime(newest)));

    // Extra samples that stop before the interval's end do not count.
    IMUData early;
    early.gyroscope.push_back(kvtest::ImuFixture::imuValues(frameTime(newest) - 0.001, 0, 0, 0));
    early.accelerometer = early.gyroscope;
    EXPECT_FALSE(c.chain.collectSamplesEndingAt(frameId(newest), out, &early));
}

TEST(ImuIntervalQueries, MissingOrEmptyNeighboursFail)
{
    // The chain starts at frame 1, between samples: nothing ends there to give the margin.
    Chain c = makeChain(1);
    IMUData out;
    EXPECT_FALSE(c.chain.collectSamplesEndingAt(frameId(2), out));
    EXPECT_FALSE(c.chain.collectSamplesStartingAt(frameId(1), out));
    EXPECT_FALSE(c.chain.collectSamplesEndingAt({5, 5}, out));
    EXPECT_FALSE(c.chain.collectSamplesStartingAt({5, 5}, out));

    // An interval without samples fails; so does its successor that needs its last sample.
    c.chain.find(frameId(4))->samples().clear();
    EXPECT_FALSE(c.chain.collectSamplesEndingAt(frameId(5), out));
    EXPECT_FALSE(c.chain.collectSamplesEndingAt(frameId(6), out));
    EXPECT_TRUE(c.chain.collectSamplesEndingAt(frameId(7), out));
}

TEST(ImuIntervalQueries, SamplesAfterATime)
{
    const Chain c = makeChain();
    const double t = frameTime(7) + 0.004;
    IMUData out;
    c.chain.collectSamplesAfter(t, &c.pending, out);
    ASSERT_FALSE(out.gyroscope.empty());
    EXPECT_GT(IMUData::timeOf(out.gyroscope.front()), t);
    EXPECT_LE(IMUData::timeOf(out.gyroscope.front()), t + kGyroPeriod);
    for (size_t i = 1; i < out.gyroscope.size(); ++i)
        EXPECT_GT(IMUData::timeOf(out.gyroscope[i]), IMUData::timeOf(out.gyroscope[i - 1]));
    EXPECT_EQ(IMUData::timeOf(out.gyroscope.back()),
              IMUData::timeOf(c.pending.gyroscope.back()));

    // Past the chain only the pending samples later than t remain.
    c.chain.collectSamplesAfter(frameTime(kFrames) - 0.004, &c.pending, out);
    EXPECT_FALSE(out.gyroscope.empty());
    EXPECT_GT(IMUData::timeOf(out.gyroscope.front()), frameTime(kFrames) - 0.004);
    c.chain.collectSamplesAfter(frameTime(kFrames) + 1.0, nullptr, out);
    EXPECT_TRUE(out.empty());
}

TEST(ImuIntervalQueries, LatestSampleLooksBackPastEmptyIntervals)
{
    Chain c = makeChain();
    IMUData out;
    ASSERT_TRUE(c.chain.latestSample(out));
    ASSERT_EQ(out.gyroscope.size(), 1u);
    EXPECT_EQ(IMUData::timeOf(out.gyroscope[0]),
              IMUData::timeOf(c.chain.findEndingAt(frameId(kFrames - 1))->samples().gyroscope.back()));

    c.chain.findEndingAt(frameId(kFrames - 1))->samples().clear();
    c.chain.findEndingAt(frameId(kFrames - 2))->samples().clear();
    ASSERT_TRUE(c.chain.latestSample(out));
    EXPECT_EQ(IMUData::timeOf(out.gyroscope[0]),
              IMUData::timeOf(c.chain.findEndingAt(frameId(kFrames - 3))->samples().gyroscope.back()));
    EXPECT_EQ(out.accelerometer.size(), 1u);

    for (const auto& interval : c.chain.intervals())
        interval->samples().clear();
    EXPECT_FALSE(c.chain.latestSample(out));
    EXPECT_FALSE(ImuIntervalChain().latestSample(out));
}

TEST(ImuIntervalQueries, PreintegrationHandsOverSamplesAndKeepsTheCache)
{
    const Chain c = makeChain();
    const InertialState state;
    ImuBiases biases;
    biases.gyroBias = {0.001, 0.002, 0.003};

    // Coverage only: the samples and times are handed over as a pending record, not integrated.
    ImuPreintegration checked;
    ASSERT_TRUE(c.chain.preintegrateEndingAt(frameId(5), state, biases, false, false, true,
                                             nullptr, checked));
    EXPECT_EQ(checked.valid, 0);
    EXPECT_EQ(checked.startTime, frameTime(4));
    EXPECT_EQ(checked.endTime, frameTime(5));
    IMUData expected;
    ASSERT_TRUE(c.chain.collectSamplesEndingAt(frameId(5), expected));
    EXPECT_EQ(checked.pendingSamples.gyroscope.size(), expected.gyroscope.size());
    EXPECT_EQ(checked.pendingBiases.gyroBias, biases.gyroBias);
    EXPECT_TRUE(std::isnan(checked.deltaVelocity[0]));
    EXPECT_EQ(c.chain.findEndingAt(frameId(5))->cachedPreintegration(), nullptr);

    // Integrated with the cache: stored, and handed out unchanged after the samples change.
    ImuPreintegration first;
    ASSERT_TRUE(c.chain.preintegrateStartingAt(frameId(4), state, biases, true, false, false,
                                               nullptr, first));
    EXPECT_EQ(first.valid, 1);
    EXPECT_EQ(first.gyroBias, biases.gyroBias);
    EXPECT_TRUE(first.pendingSamples.empty());
    const auto interval = c.chain.find(frameId(4));
    ASSERT_NE(interval->cachedPreintegration(), nullptr);
    interval->samples().gyroscope.resize(2);
    interval->samples().accelerometer.resize(2);
    ImuPreintegration again;
    ASSERT_TRUE(c.chain.preintegrateEndingAt(frameId(5), state, ImuBiases(), true, false, false,
                                             nullptr, again));
    EXPECT_EQ(again.gyroBias, biases.gyroBias);
    EXPECT_EQ(again.deltaRotation, first.deltaRotation);
    // Without the cache the changed samples are integrated with the biases given (none: zero).
    ASSERT_TRUE(c.chain.preintegrateEndingAt(frameId(5), state, ImuBiases(), false, false, false,
                                             nullptr, again));
    EXPECT_EQ(again.gyroBias, (bv::slam::Vector3{0.0, 0.0, 0.0}));
    EXPECT_FALSE(c.chain.preintegrateEndingAt({3, 3}, state, biases, true, false, false, nullptr,
                                              again));
}

TEST(ImuIntervalQueries, IntegrationNeedsCoveringSamples)
{
    const InertialState state;
    IMUData samples;
    ImuPreintegration out;
    EXPECT_EQ(bv::slam::preintegrateImu(1.0, 2.0, samples, state, ImuBiases(), false, out), 1);
    for (double t : {1.0, 2.0}) {
        samples.gyroscope.push_back(kvtest::ImuFixture::imuValues(t, 0, 0, 0));
        samples.accelerometer.push_back(kvtest::ImuFixture::imuValues(t, 0, 0, -1));
    }
    // Two samples 1 s apart: covered, but one step is longer than 0.1 s.
    EXPECT_EQ(bv::slam::preintegrateImu(1.0, 2.0, samples, state, ImuBiases(), false, out), 3);
    EXPECT_EQ(out.valid, 0);
    EXPECT_EQ(bv::slam::preintegrateImu(1.0, 1.05, samples, state, ImuBiases(), false, out), 0);
    EXPECT_EQ(out.valid, 1);
    EXPECT_EQ(bv::slam::preintegrateImu(0.9, 1.05, samples, state, ImuBiases(), false, out), 1);
    EXPECT_EQ(out.valid, 0);
    EXPECT_EQ(bv::slam::preintegrateImu(1.0, 2.1, samples, state, ImuBiases(), false, out), 1);
    samples.accelerometer.pop_back(); // no accelerometer sample after the start
    EXPECT_EQ(bv::slam::preintegrateImu(1.0, 1.05, samples, state, ImuBiases(), false, out), 2);
}

} // namespace
