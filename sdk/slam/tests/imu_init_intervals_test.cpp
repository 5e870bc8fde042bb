// The initialisation intervals along an IMU chain: end points at a target spacing (keyframes,
// recorded poses, then the recent frames), every-frame mode on the frames the window has worked
// on, failed integrations, keyframes missing from the map, and the pre-integration table.

#include "slam/inertial/ImuInitIntervals.h"
#include "slam/records/InertialState.h"

#include "base/geometry/Rotations.h"

#include "imu_segment_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using bv::slam::FrameId;
using bv::slam::IMUData;
using bv::slam::ImuBiases;
using bv::slam::ImuInitInterval;
using bv::slam::ImuInterval;
using bv::slam::ImuIntervalChain;
using bv::slam::TimedPose;

constexpr double kBase = 64.0;  // seconds; all times below are exact binary fractions past it
constexpr double kStep = 0.125; // frame period
constexpr double kSpacing = 0.5;
constexpr uint64_t kIntervalsSession = 7;

Pose3d rotationPose(const BVVector3<double>& axis, double angle, const BVVector3<double>& t)
{
    return Pose3d::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3d(quaternionFromAngleAxis(angle, axis)), t);
}

Pose3d framePose(double t)
{
    const double s = t - kBase;
    return rotationPose({0.0, 0.3, 1.0}, 0.2 * s, {s, 2.0 * s, 0.5});
}

struct Scene {
    bv::slam::Map map;
    ImuIntervalChain::IntervalList chain;
    bv::slam::RecentFrames recent; // newest first
    bv::slam::InertialState state;
    IMUData samples;
    ImuBiases biases;
    uint64_t next = 0;

    Scene()
    {
        state.imuFromColor = rotationPose({1.0, 0.0, 0.0}, 0.3, {0.01, 0.02, 0.03});
        biases.gyroBias = {0.0, 0.0, 0.0};
        biases.accelBias = {0.0, 0.0, 0.0};
    }

    // Keyframes at these times, each closing an interval from the one before; counters 1.
    void keyframes(const std::vector<double>& times)
    {
        for (double t : times) {
            const FrameId id{kIntervalsSession, next++};
            auto frame = imutest::makeFrame(id, t, framePose(t));
            frame->windowFactorCount = 1;
            map.insert(frame);
            if (lastId.isValid())
                chain.push_back(std::make_shared<ImuInterval>(lastId, id, lastTime, t));
            lastId = id;
            lastTime = t;
        }
    }
    void recentFrames(const std::vector<double>& times)
    {
        for (double t : times)
            recent.insert(recent.begin(), imutest::makeFrame({kIntervalsSession, next++}, t, framePose(t)));
    }
    // Samples at 400 Hz over [from, to], none strictly inside the hole.
    void fillSamples(double from, double to, double holeStart = 0.0, double holeEnd = 0.0)
    {
        for (int k = 0; from + k / 400.0 <= to; ++k) {
            const double t = from + k / 400.0;
            if (t > holeStart && t < holeEnd)
                continue;
            ImuEventValues g, a;
            g.x = 0.1 * std::sin(t);
            g.y = 0.2;
            g.z = 0.05;
            a.x = 0.1;
            a.y = -1.0;
            a.z = 0.05 * std::cos(3.0 * t);
            g.setTimestamp(t, 0.0);
            a.setTimestamp(t, 0.0);
            samples.gyroscope.push_back(g);
            samples.accelerometer.push_back(a);
        }
    }
    std::vector<ImuInitInterval> build(bool everyFrame, bv::slam::ImuPreintegrationTable* table,
                                       double spacing = kSpacing)
    {
        std::vector<ImuInitInterval> out;
        EXPECT_TRUE(bv::slam::buildImuInitIntervals(map, recent, state, chain, spacing, biases,
                                                    samples, table != nullptr, everyFrame,
                                                    table, out));
        return out;
    }

    FrameId lastId;
    double lastTime = 0.0;
};

std::vector<double> frameTimes(double from, double to)
{
    std::vector<double> times;
    for (double t = from; t <= to; t += kStep)
        times.push_back(t);
    return times;
}

using Pair = std::pair<double, double>;

std::vector<Pair> pairsOf(const std::vector<ImuInitInterval>& intervals)
{
    std::vector<Pair> pairs;
    for (const ImuInitInterval& i : intervals)
        pairs.emplace_back(i.startTime - kBase, i.endTime - kBase);
    return pairs;
}

void expectPoseNear(const Pose3d& actual, const Pose3d& expected, double tolerance)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], tolerance) << "element " << i;
}

TEST(ImuInitIntervals, SpacingModeTakesEveryFourthFrame)
{
    Scene scene;
    scene.keyframes(frameTimes(kBase, kBase + 2.0));
    scene.fillSamples(kBase, kBase + 2.1);
    const auto intervals = scene.build(false, nullptr);
    EXPECT_EQ(pairsOf(intervals),
              (std::vector<Pair>{{0.0, 0.5}, {0.5, 1.0}, {1.0, 1.5}, {1.5, 2.0}}));
    const Pose3d toImu = scene.state.imuFromColor.inversed();
    for (const ImuInitInterval& i : intervals) {
        expectPoseNear(i.startPose, framePose(i.startTime) * toImu, 1e-12);
        expectPoseNear(i.endPose, framePose(i.endTime) * toImu, 1e-12);
        EXPECT_EQ(i.preintegration.startTime, i.startTime);
        EXPECT_EQ(i.preintegration.endTime, i.endTime);
        EXPECT_TRUE(i.preintegration.valid);
    }
}

// A candidate 1.6 spacings on is rejected but starts the next pair; a failed integration drops
// its pair and the walk goes on from its end.
TEST(ImuInitIntervals, RejectedAndFailedPairsStillAdvanceTheWalk)
{
    Scene gap;
    std::vector<double> times = frameTimes(kBase, kBase + 0.5);
    for (double t : frameTimes(kBase + 1.3, kBase + 2.3))
        times.push_back(t);
    gap.keyframes(times);
    gap.fillSamples(kBase, kBase + 2.4);
    const auto rejected = pairsOf(gap.build(false, nullptr));
    ASSERT_EQ(rejected.size(), 3u);
    EXPECT_EQ(rejected[0], Pair(0.0, 0.5));
    EXPECT_NEAR(rejected[1].first, 1.3, 1e-12);
    EXPECT_NEAR(rejected[1].second, 1.8, 1e-12);
    EXPECT_NEAR(rejected[2].second, 2.3, 1e-12);

    Scene hole;
    hole.keyframes(frameTimes(kBase, kBase + 2.0));
    hole.fillSamples(kBase, kBase + 2.1, kBase + 0.8, kBase + 0.95);
    EXPECT_EQ(pairsOf(hole.build(false, nullptr)),
              (std::vector<Pair>{{0.0, 0.5}, {1.0, 1.5}, {1.5, 2.0}}));
}

TEST(ImuInitIntervals, RecordedPosesServeAsEndPoints)
{
    Scene scene;
    scene.keyframes({kBase, kBase + 2.0});
    const Pose3d inverseStart = framePose(kBase).inversed();
    for (double t : frameTimes(kBase + kStep, kBase + 2.0 - kStep))
        scene.chain.front()->poses().push_back(TimedPose{(inverseStart * framePose(t)).toFloat(), t});
    scene.fillSamples(kBase, kBase + 2.1);
    const auto intervals = scene.build(false, nullptr);
    EXPECT_EQ(pairsOf(intervals),
              (std::vector<Pair>{{0.0, 0.5}, {0.5, 1.0}, {1.0, 1.5}, {1.5, 2.0}}));
    const Pose3d toImu = scene.state.imuFromColor.inversed();
    for (const ImuInitInterval& i : intervals)
        expectPoseNear(i.endPose, framePose(i.endTime) * toImu, 1e-5); // poses kept in floats
}

// Every-frame mode: each frame 1 ms or more on is the next end point; a pair is kept when its end
// frame has a positive window counter and it is shorter than 2.5 s. Recent frames are not used.
TEST(ImuInitIntervals, EveryFrameModeKeepsOptimisedFramesCloseEnough)
{
    Scene scene;
    scene.keyframes({kBase, kBase + 0.125, kBase + 0.25, kBase + 0.375, kBase + 0.5, kBase + 3.0,
                     kBase + 3.125, kBase + 5.5});
    scene.map.findFrameShared({kIntervalsSession, 2})->windowFactorCount = 0; // the frame at 0.25 s
    scene.recentFrames({kBase + 5.625, kBase + 5.75});
    scene.fillSamples(kBase, kBase + 6.0);
    EXPECT_EQ(pairsOf(scene.build(true, nullptr)),
              (std::vector<Pair>{{0.0, 0.125}, {0.25, 0.375}, {0.375, 0.5}, {3.0, 3.125},
                                 {3.125, 5.5}}));
}

TEST(ImuInitIntervals, KeyframesMissingFromTheMapAreSkipped)
{
    Scene scene;
    scene.keyframes(frameTimes(kBase, kBase + 1.25));
    scene.fillSamples(kBase, kBase + 1.3);
    scene.map.eraseFrame({kIntervalsSession, 4}); // 0.5 s: end of one interval, start of the next
    EXPECT_EQ(pairsOf(scene.build(false, nullptr)),
              (std::vector<Pair>{{0.0, 0.625}, {0.625, 1.125}}));
    scene.map.eraseFrame({kIntervalsSession, 0}); // the chain's first keyframe
    EXPECT_EQ(pairsOf(scene.build(false, nullptr)),
              (std::vector<Pair>{{0.125, 0.625}, {0.625, 1.125}}));
}

// The chain's pairs are stored and found again whatever the biases; the pairs over the recent
// frames are integrated every time and never stored.
TEST(ImuInitIntervals, TableServesTheChainPairsOnly)
{
    Scene scene;
    scene.keyframes(frameTimes(kBase, kBase + 2.0));
    scene.recentFrames(frameTimes(kBase + 2.125, kBase + 3.0));
    scene.fillSamples(kBase, kBase + 3.1);
    bv::slam::ImuPreintegrationTable table;
    const auto first = scene.build(false, &table);
    EXPECT_EQ(pairsOf(first), (std::vector<Pair>{{0.0, 0.5}, {0.5, 1.0}, {1.0, 1.5}, {1.5, 2.0},
                                                 {2.0, 2.5}, {2.5, 3.0}}));
    EXPECT_EQ(table.size(), 4u);

    // Without samples nothing can be integrated: the chain's pairs all come from the table.
    scene.samples.clear();
    scene.biases.gyroBias = {0.1, 0.1, 0.1};
    const auto second = scene.build(false, &table);
    ASSERT_EQ(second.size(), 4u);
    for (size_t i = 0; i < second.size(); ++i) {
        EXPECT_EQ(second[i].startTime, first[i].startTime);
        EXPECT_EQ(second[i].preintegration.deltaPosition, first[i].preintegration.deltaPosition);
        EXPECT_EQ(second[i].preintegration.gyroBias, first[i].preintegration.gyroBias);
    }
    EXPECT_TRUE(scene.build(false, nullptr).empty());
}

TEST(ImuInitIntervals, TimeKeysTruncateToWholeMilliseconds)
{
    bv::slam::ImuInitTimeKey key;
    ASSERT_TRUE(bv::slam::imuInitTimeKey(9, kBase, kBase + 0.4005, key));
    EXPECT_EQ(key.frameWord, 9u);
    EXPECT_EQ(key.milliseconds, 400u);
    ASSERT_TRUE(bv::slam::imuInitTimeKey(9, kBase, kBase + 5e9, key));
    EXPECT_EQ(key.milliseconds, 5000000000000u); // beyond 32 bits
    EXPECT_FALSE(bv::slam::imuInitTimeKey(9, kBase, kBase - 0.5, key));
    EXPECT_FALSE(bv::slam::imuInitTimeKey(9, kBase, std::nan(""), key));

    bv::slam::ImuInitTimeKey a{9, 100}, b{9, 500};
    EXPECT_EQ(bv::slam::ImuInitIntervalKey::between(b, a), bv::slam::ImuInitIntervalKey::between(a, b));
    EXPECT_EQ(bv::slam::ImuInitIntervalKey::between(b, a).first, a);
}

TEST(ImuInitIntervals, SpacingMustBePositive)
{
    Scene scene;
    scene.keyframes(frameTimes(kBase, kBase + 1.0));
    scene.fillSamples(kBase, kBase + 1.1);
    for (double spacing : {0.0, -0.5, std::nan("")}) {
        std::vector<ImuInitInterval> out;
        EXPECT_FALSE(bv::slam::buildImuInitIntervals(scene.map, scene.recent, scene.state,
                                                     scene.chain, spacing, scene.biases,
                                                     scene.samples, false, false, nullptr, out));
        EXPECT_TRUE(out.empty());
    }
}

} // namespace
