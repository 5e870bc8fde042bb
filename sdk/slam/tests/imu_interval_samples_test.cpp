// Moving IMU samples into an interval: the pending buffer split at the interval's times, the
// retention windows of long intervals, the interpolated start sample, late samples, intermediate
// poses and merging a following interval.

#include "slam/records/ImuInterval.h"
#include "slam/records/Map.h"

#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using bv::slam::FrameId;
using bv::slam::IMUData;
using bv::slam::ImuInterval;
using bv::slam::ImuPreintegration;
using bv::slam::TimedPose;

// Sample times start at 10 s rather than zero, so sample 200 lies at about 11 s.
constexpr double kBase = 10.0;
constexpr double kPeriod = 1.0 / 200.0;
// NaN stands for "no limit". Every ordered comparison with NaN is false, and the tests below
// expect a fill with it to keep the whole span.
constexpr double kNoLimit = std::numeric_limits<double>::quiet_NaN();

// The same index gives the same double each time, so the tests can compare sample times with
// EXPECT_EQ and no tolerance.
double sampleTime(int i) { return kBase + i * kPeriod; }

// Parallel samples 0..last on a 200 Hz grid; the gyroscope's x is its time, the accelerometer's
// x twice it, so that an interpolated sample shows its time in its values.
IMUData samples(int first, int last)
{
    // Both ends are included: samples(0, 800) holds 801 samples in each list.
    IMUData data;
    for (int i = first; i <= last; ++i) {
        const double t = sampleTime(i);
        data.gyroscope.push_back(kvtest::ImuFixture::imuValues(t, t, -t, 1.0));
        data.accelerometer.push_back(kvtest::ImuFixture::imuValues(t, 2 * t, 0.0, 9.81));
    }
    return data;
}

// Counts over the half-open range from ≤ t < to, the convention by which an interval takes its
// samples. Only the gyroscope list is looked at; expectParallel ties the accelerometer list to it.
size_t countIn(const IMUData& data, double from, double to)
{
    size_t n = 0;
    for (const ImuEventValues& s : data.gyroscope)
        n += IMUData::timeOf(s) >= from && IMUData::timeOf(s) < to;
    return n;
}

void expectParallel(const IMUData& data)
{
    // The sizes must match before the loop indexes both lists with i. A failing ASSERT here leaves
    // only this helper, and the calling test runs on.
    ASSERT_EQ(data.gyroscope.size(), data.accelerometer.size());
    for (size_t i = 0; i < data.gyroscope.size(); ++i) {
        EXPECT_EQ(IMUData::timeOf(data.gyroscope[i]), IMUData::timeOf(data.accelerometer[i]));
        if (i > 0) {
            // Strictly increasing times also rule out a sample that was taken twice.
            EXPECT_LT(IMUData::timeOf(data.gyroscope[i - 1]), IMUData::timeOf(data.gyroscope[i]));
        }
    }
}

ImuInterval interval(double start, double end)
{
    return ImuInterval(FrameId{1, 1}, FrameId{1, 2}, start, end);
}

} // namespace

TEST(ImuIntervalSamples, FillWithoutLimitTakesTheSpanAndLeavesTheRest)
{
    IMUData pending = samples(0, 800);
    ImuInterval span = interval(sampleTime(200), sampleTime(400));
    // The cached record is set before the fill so that the last check can show that filling
    // discards it.
    span.setCachedPreintegration(ImuPreintegration());
    span.fillSamples(pending, false, kNoLimit);

    // Samples 200 to 399 make 200; the one exactly at the end time is not taken and belongs to
    // whatever follows.
    EXPECT_EQ(span.samples().gyroscope.size(), 200u);
    EXPECT_EQ(IMUData::timeOf(span.samples().gyroscope.front()), sampleTime(200));
    EXPECT_EQ(IMUData::timeOf(span.samples().gyroscope.back()), sampleTime(399));
    expectParallel(span.samples());
    // 801 samples less the 200 taken. Samples 0 to 199 keep their places, so index 200 now holds
    // sample 400.
    EXPECT_EQ(pending.gyroscope.size(), 601u);
    EXPECT_EQ(countIn(pending, sampleTime(200), sampleTime(400)), 0u);
    EXPECT_EQ(IMUData::timeOf(pending.gyroscope[200]), sampleTime(400)); // later ones stay
    expectParallel(pending);
    EXPECT_EQ(span.cachedPreintegration(), nullptr);
}

TEST(ImuIntervalSamples, LongIntervalsKeepOnlyTheirWindows)
{
    const double start = sampleTime(200);
    const double end = sampleTime(800); // 3 s
    struct Case {
        const char* name;
        double limit;
        bool windowed;
    };
    // The two middle rows pin the comparison: a duration equal to the limit is already windowed,
    // while a limit 1e-6 s above the duration keeps every sample.
    const Case cases[] = {
        {"limit of 1 s", 1.0, true},
        {"limit equal to the duration", end - start, true},
        {"limit just above the duration", end - start + 1e-6, false},
        {"no limit", kNoLimit, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IMUData pending = samples(0, 1000);
        ImuInterval span = interval(start, end);
        span.fillSamples(pending, false, c.limit);
        expectParallel(span.samples());
        // The whole span leaves the buffer either way.
        EXPECT_EQ(countIn(pending, start, end), 0u);
        // Samples 200 to 799 are gone from the buffer even when the interval keeps only its
        // windows; the middle ones are discarded, not handed back.
        EXPECT_EQ(pending.gyroscope.size(), 1001u - 600u);
        if (c.windowed) {
            // The expected number, about 20 per 0.1 s window, is counted on a fresh grid with the
            // same bounds, so a sample that rounding moves across a window edge does not upset the
            // test.
            EXPECT_EQ(span.samples().gyroscope.size(),
                      countIn(samples(0, 1000), start, start + 0.1) +
                          countIn(samples(0, 1000), end - 0.1, end));
            for (const ImuEventValues& s : span.samples().gyroscope) {
                const double t = IMUData::timeOf(s);
                EXPECT_TRUE(t < start + 0.1 || t >= end - 0.1) << t;
            }
        } else {
            EXPECT_EQ(span.samples().gyroscope.size(), 600u);
        }
    }

    // Every pending sample of the span inside the start window: all of them are kept.
    IMUData early = samples(0, 210);
    ImuInterval earlySpan = interval(start, end);
    earlySpan.fillSamples(early, false, 1.0);
    // Samples 200 to 210 reach only 0.05 s past the start, well within the 0.1 s window.
    EXPECT_EQ(earlySpan.samples().gyroscope.size(), 11u);

    // A short interval whose windows overlap keeps each sample once.
    IMUData pending = samples(0, 100);
    // The interval lasts 0.15 s, above the limit of 0.05 s, so windows apply. Two windows of 0.1 s
    // overlap by 0.05 s; joining them blindly would give about 40 samples instead of 30, with some
    // repeated.
    ImuInterval shortSpan = interval(sampleTime(10), sampleTime(40));
    shortSpan.fillSamples(pending, false, 0.05);
    EXPECT_EQ(shortSpan.samples().gyroscope.size(), 30u);
    expectParallel(shortSpan.samples());
}

TEST(ImuIntervalSamples, InterpolatedStartSampleOnlyBetweenSamples)
{
    // The start lies a quarter period after sample 200.
    const double between = sampleTime(200) + kPeriod / 4;
    IMUData pending = samples(0, 800);
    ImuInterval span = interval(between, sampleTime(400));
    span.fillSamples(pending, true, kNoLimit);
    ASSERT_EQ(span.samples().gyroscope.size(), 200u); // 201..399 and the interpolated one
    const ImuEventValues& gyro = span.samples().gyroscope.front();
    const ImuEventValues& accel = span.samples().accelerometer.front();
    EXPECT_EQ(IMUData::timeOf(gyro), between);
    EXPECT_EQ(gyro.deviceTimestamp, between);
    EXPECT_EQ(gyro.offset, 0.0);
    // The device code -1 tells an interpolated sample from the fixture's own samples, which carry
    // 0, as the next case checks.
    EXPECT_EQ(gyro.deviceCode, -1);
    // The values are linear in time, so interpolating a quarter of the way from sample 200 to 201
    // must give the start time itself, and twice it for the accelerometer. The tolerance allows
    // for rounding in the interpolation.
    EXPECT_NEAR(gyro.x, between, 1e-9);
    EXPECT_NEAR(gyro.y, -between, 1e-9);
    EXPECT_NEAR(accel.x, 2 * between, 1e-9);
    expectParallel(span.samples());

    // A pending sample exactly at the start: nothing is interpolated.
    IMUData exact = samples(0, 800);
    ImuInterval atSample = interval(sampleTime(200), sampleTime(400));
    atSample.fillSamples(exact, true, kNoLimit);
    EXPECT_EQ(atSample.samples().gyroscope.size(), 200u);
    EXPECT_EQ(atSample.samples().gyroscope.front().deviceCode, 0);

    // Without the flag, or with a buffer that starts after the start, nothing is interpolated.
    IMUData late = samples(210, 800);
    ImuInterval noEarlier = interval(between, sampleTime(400));
    // The flag is set, but no sample precedes the start, so there is no pair to interpolate
    // between and sample 210 comes first.
    noEarlier.fillSamples(late, true, kNoLimit);
    EXPECT_EQ(IMUData::timeOf(noEarlier.samples().gyroscope.front()), sampleTime(210));
}

TEST(ImuIntervalSamples, LateSamplesStartAfterTheLastOne)
{
    IMUData pending = samples(0, 300);
    ImuInterval span = interval(sampleTime(200), sampleTime(400));
    span.fillSamples(pending, false, kNoLimit);
    ASSERT_EQ(span.samples().gyroscope.size(), 101u);
    // This must follow the fill, which would discard the record.
    span.setCachedPreintegration(ImuPreintegration());

    // Nothing new: the cache stays.
    IMUData none;
    // The return value is the number of samples added.
    EXPECT_EQ(span.addLateSamples(none, kNoLimit), 0);
    EXPECT_NE(span.cachedPreintegration(), nullptr);

    // The late buffer repeats the last sample's time: that one is not taken.
    IMUData late = samples(300, 450);
    // Samples 301 to 399 are new and before the end, which makes 99.
    EXPECT_EQ(span.addLateSamples(late, kNoLimit), 99);
    EXPECT_EQ(span.cachedPreintegration(), nullptr);
    EXPECT_EQ(IMUData::timeOf(span.samples().gyroscope.back()), sampleTime(399));
    expectParallel(span.samples());
    // Sample 300 stays in the buffer although it was skipped, and 400 now follows it directly.
    EXPECT_EQ(IMUData::timeOf(late.gyroscope.front()), sampleTime(300));
    EXPECT_EQ(IMUData::timeOf(late.gyroscope[1]), sampleTime(400));

    // An empty interval takes late samples from its start.
    ImuInterval empty = interval(sampleTime(200), sampleTime(400));
    IMUData buffer = samples(150, 250);
    EXPECT_EQ(empty.addLateSamples(buffer, kNoLimit), 51);
}

TEST(ImuIntervalSamples, TakePosesKeepsTheInsideAndDropsTheBoundaries)
{
    ImuInterval span = interval(1.0, 2.0);
    std::vector<TimedPose> candidates;
    for (double t : {0.5, 1.0, 1.2, 1.7, 2.0, 2.5})
        candidates.push_back(TimedPose{Pose3f::fromTranslation(float(t), 0, 0), t});
    span.takePoses(candidates);
    ASSERT_EQ(span.poses().size(), 2u);
    EXPECT_EQ(span.poses()[0].timestamp, 1.2);
    EXPECT_EQ(span.poses()[1].timestamp, 1.7);
    // Of the six candidates two moved into the interval and two remain; those at exactly 1.0 and
    // 2.0 are in neither list.
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].timestamp, 0.5);
    EXPECT_EQ(candidates[1].timestamp, 2.5);
}

TEST(ImuIntervalSamples, AbsorbingAFollowerWithoutSamples)
{
    bv::slam::Map map;
    // The keyframes stand at x = 1, 2 and 3 without rotation, so changing a pose from one keyframe
    // to another is a plain shift in x.
    for (uint64_t k : {1, 2, 3}) {
        auto frame = std::make_shared<bv::slam::Frame>();
        frame->id = FrameId{1, k};
        frame->setPose(Pose3f::fromTranslation(float(k), 0, 0).toPose3d());
        ASSERT_TRUE(map.insert(frame));
    }
    IMUData pending = samples(0, 400);
    ImuInterval earlier(FrameId{1, 1}, FrameId{1, 2}, sampleTime(0), sampleTime(200));
    earlier.fillSamples(pending, false, kNoLimit);
    earlier.setCachedPreintegration(ImuPreintegration());
    ImuInterval next(FrameId{1, 2}, FrameId{1, 3}, sampleTime(200), sampleTime(400));
    std::vector<TimedPose> candidates{TimedPose{Pose3f::fromTranslation(0.5f, 0, 0), sampleTime(300)}};
    next.takePoses(candidates);

    // A copy by value is needed, since the merge changes the interval and a reference would be
    // compared with itself.
    const IMUData before = earlier.samples();
    earlier.absorbFollowing(next, map, kNoLimit);
    EXPECT_EQ(earlier.samples().gyroscope.size(), before.gyroscope.size());
    // The record is dropped although no sample was added, because the interval now ends at a later
    // time.
    EXPECT_EQ(earlier.cachedPreintegration(), nullptr);
    EXPECT_EQ(earlier.endFrameId(), (FrameId{1, 3}));
    EXPECT_EQ(earlier.endTime(), sampleTime(400));
    // The follower's pose (0.5 after keyframe 2 at x = 2) relative to keyframe 1 at x = 1.
    ASSERT_EQ(earlier.poses().size(), 1u);
    EXPECT_NEAR(earlier.poses()[0].pose.translation().x, 1.5f, 1e-6);
    EXPECT_EQ(earlier.poses()[0].timestamp, sampleTime(300));
}

TEST(ImuIntervalSamples, CopyHoldsItsOwnPreintegration)
{
    auto source = std::make_unique<ImuInterval>(interval(1.0, 2.0));
    ImuPreintegration record;
    record.startTime = 1.0;
    source->setCachedPreintegration(record);
    const ImuInterval copy(*source);
    ASSERT_NE(copy.cachedPreintegration(), nullptr);
    EXPECT_NE(copy.cachedPreintegration(), source->cachedPreintegration());
    // Destroying the source before the last read shows that the copy does not point into it.
    source.reset();
    EXPECT_EQ(copy.cachedPreintegration()->startTime, 1.0);
}
