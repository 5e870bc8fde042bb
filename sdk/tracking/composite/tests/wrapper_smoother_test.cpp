// The tracker wrapper's inertial-smoother mode: keyframe keys, the smoother's steps, the gap rule,
// the floor-height correction, the gravity-alignment smoothing and the smoother's queries.

#include "WrapperRig.h"

#include "frames/color/MultiCameraColorFrame.h"
#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace wrappertest;
using bv::TrackerWrapperOptions;
using kvtest::ImuFixture;

TrackerWrapperOptions smootherOptions()
{
    TrackerWrapperOptions options;
    options.usePostTrackingFilter = true;
    options.useInertialSmoother = true;
    return options;
}

const ImuFixture& epochFixture()
{
    static const ImuFixture fixture = [] {
        kvtest::ImuFixtureSettings settings;
        settings.startTime = 1.3e9;
        settings.spinRate = 0.4;
        settings.velocity[0] = 0.2;
        return ImuFixture(settings);
    }();
    return fixture;
}

const ImuFixture& stillFixture()
{
    static const ImuFixture fixture{kvtest::ImuFixtureSettings()};
    return fixture;
}

bool isIdentity(const Pose3d& pose)
{
    const Pose3d identity = Pose3d::identity();
    for (int i = 0; i < 12; ++i)
        if (std::fabs(pose.m[i] - identity.m[i]) > 1e-9)
            return false;
    return true;
}

// The angle between the output's vertical and the device's (turned into camera axes).
double misalignment(const Pose3f& output, const float turnedDevice[9])
{
    const double u[3] = {output.m[1], output.m[4], output.m[7]};
    const double g[3] = {turnedDevice[1], turnedDevice[4], turnedDevice[7]};
    const double nu = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    return std::acos(std::min(1.0, (u[0] * g[0] + u[1] * g[1] + u[2] * g[2]) / nu));
}

struct KeyCase {
    const char* name;
    const ImuFixture* fixture;
    double times[4]; // the first frame only starts the chain; frame 1 is the keyframe
    bool sameKey;    // frames 1 and 2 fall into one millisecond
};

// Frame 3 is tracked against the keyframe of frame 1. When frames 1 and 2 have different keys the
// smoother gets the motion between their stored poses; when they share a key it gets the motion
// since the last output instead.
TEST(WrapperSmoother, KeyframePosesAreKeyedByWholeMilliseconds)
{
    const KeyCase cases[] = {
        {"one millisecond", &kvtest::movingFixture(), {100.0, 100.0301, 100.0304, 100.0604}, true},
        {"epoch times", &epochFixture(), {1.3e9, 1.3e9 + 0.033, 1.3e9 + 0.066, 1.3e9 + 0.099}, false},
    };
    for (const KeyCase& c : cases) {
        WrapperRig rig(InnerKind::Keyframe, smootherOptions(), kvtest::ReplayScript(), *c.fixture,
                       [](WrapperRig& r) { r.keyframe->keyframeFrames = {1}; });
        std::vector<FrameOutput> out;
        for (double t : c.times)
            out.push_back(rig.track(t));
        // No previous output to measure from: the inertial pose is only started.
        EXPECT_EQ(out[0].status, 1) << c.name;
        const RecordingSmoother& smoother = rig.factory.smoother();
        ASSERT_EQ(smoother.updates.size(), 3u) << c.name;
        const bv::SmootherUpdate& last = smoother.updates.back();
        EXPECT_DOUBLE_EQ(last.time, c.times[3]) << c.name;
        EXPECT_DOUBLE_EQ(last.previousTime, c.times[2]) << c.name;
        if (c.sameKey) {
            EXPECT_DOUBLE_EQ(last.keyframeTime, c.times[2]) << c.name;
            EXPECT_TRUE(isIdentity(last.keyframeMotion)) << c.name;
        } else {
            EXPECT_DOUBLE_EQ(last.keyframeTime, c.times[1]) << c.name;
            EXPECT_FALSE(isIdentity(last.keyframeMotion)) << c.name;
        }
        EXPECT_EQ(rig.wrapper->filterMeasurements(), 3) << c.name;
        EXPECT_EQ(out[3].status, 4) << c.name;
    }
}

TEST(WrapperSmoother, SmootherIsBuiltWithItsNoise)
{
    WrapperRig rig(InnerKind::Keyframe, smootherOptions());
    ASSERT_EQ(rig.factory.smoothers.size(), 1u);
    EXPECT_TRUE(rig.factory.filters.empty());
    const bv::InertialSmootherSettings& s = rig.factory.smoother().settings;
    EXPECT_DOUBLE_EQ(s.gyroNoise[0], 0.01);
    EXPECT_DOUBLE_EQ(s.accelNoise[2], 0.01962);
    EXPECT_FLOAT_EQ(static_cast<float>(s.cameraToImu.r(1, 0)), -1.0f);
}

struct GapCase {
    double gap;
    bool reinitialises;
};

// A frame that the smoother does not measure (inner status 2) moves the last output time on; the
// next measured frame closes the gap by prediction, or re-initialises after more than a second.
TEST(WrapperSmoother, LongGapsReinitialiseShortOnesArePredicted)
{
    for (const GapCase& c : {GapCase{0.5, false}, GapCase{1.2, true}}) {
        kvtest::ReplayScript script;
        script.statuses = {4, 4, 4, 4, 2, 4};
        WrapperRig rig(InnerKind::Keyframe, smootherOptions(), script);
        double t = frameAt(0);
        std::vector<double> times;
        for (int i = 0; i < 6; ++i) {
            times.push_back(t);
            rig.track(t);
            t += (i == 3) ? c.gap : kWrapperFrameStep;
        }
        const RecordingSmoother& smoother = rig.factory.smoother();
        EXPECT_EQ(smoother.resets, c.reinitialises ? 1 : 0) << c.gap;
        EXPECT_EQ(rig.wrapper->filterMeasurements(), c.reinitialises ? 1 : 4) << c.gap;
        const bv::SmootherUpdate& last = smoother.updates.back();
        EXPECT_FALSE(last.predictOnly);
        EXPECT_DOUBLE_EQ(last.previousTime, times[4]);
        if (!c.reinitialises) {
            const bv::SmootherUpdate& advance = smoother.updates[smoother.updates.size() - 2];
            EXPECT_TRUE(advance.predictOnly);
            EXPECT_DOUBLE_EQ(advance.previousTime, times[3]);
            EXPECT_DOUBLE_EQ(advance.time, times[4]);
        }
    }
}

struct FloorCase {
    const char* name;
    std::vector<double> above; // height above the uncorrected output per call from 1 (NaN: none)
    std::vector<bool> accepted;
};

TEST(WrapperSmoother, FloorHeightsWithinTheToleranceCorrectTheOutput)
{
    const FloorCase cases[] = {
        {"first 2.5 m above, then 0.5 m, then 0.2 m", {2.5, 0.5, 0.2}, {false, false, true}},
        {"first 1 m above, then 0.25 m", {1.0, 0.25}, {true, true}},
        {"nothing found keeps the first tolerance", {NAN, 1.5, 0.5}, {false, true, false}},
        {"a floor below is always taken", {-3.0, -1.0}, {true, true}},
    };
    for (const FloorCase& c : cases) {
        TrackerWrapperOptions options = smootherOptions();
        options.estimateFloorHeight = true;
        WrapperRig* rigPtr = nullptr;
        std::vector<double> uncorrected;
        WrapperRig rig(InnerKind::Keyframe, options, kvtest::ReplayScript(), kvtest::movingFixture(),
                       [&](WrapperRig& r) {
                           r.factory.floorHeight = [&, c](int call) {
                               if (call == 0 || call > static_cast<int>(c.above.size()))
                                   return static_cast<double>(NAN);
                               // The uncorrected output height: the smoother's pose raised by the
                               // offset so far.
                               const double y = static_cast<float>(
                                   static_cast<float>(rigPtr->factory.smoother().lastPose.m[10]) +
                                   rigPtr->wrapper->floorOffset());
                               uncorrected.push_back(y);
                               return y + c.above[call - 1];
                           };
                       });
        rigPtr = &rig;
        std::vector<FrameOutput> out = rig.trackFrames(static_cast<int>(c.above.size()) + 1);
        ASSERT_EQ(uncorrected.size(), c.above.size()) << c.name;
        for (size_t i = 0; i < c.above.size(); ++i) {
            const double y = uncorrected[i];
            const double expected = c.accepted[i] ? 0.9 * y + 0.1 * (y + c.above[i]) : y;
            EXPECT_NEAR(out[i + 1].pose.m[10], expected, 1e-5) << c.name << ", call " << i + 1;
        }
    }
}

// With a constant misalignment the pending correction is applied at 2 % a frame, the new
// measurement of the misalignment weighing 10 % against the correction still pending.
TEST(WrapperSmoother, GravityAlignmentConvergesTwoPercentAFrame)
{
    TrackerWrapperOptions options = smootherOptions();
    options.smoothGravityAlignment = true;
    WrapperRig rig(InnerKind::Keyframe, options, kvtest::ReplayScript(), stillFixture());
    rig.trackFrames(2);
    // The device now tilts by 0.1 rad about the camera's z axis: turned = Rz(0.1).
    const double tilt = 0.1;
    const float c = static_cast<float>(std::cos(tilt)), s = static_cast<float>(std::sin(tilt));
    const float turned[9] = {c, s, 0, -s, c, 0, 0, 0, 1};
    // device = Rx(+90°) · turned
    const float rx[9] = {1, 0, 0, 0, 0, 1, 0, -1, 0};
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) {
            float v = 0;
            for (int k = 0; k < 3; ++k)
                v += rx[row + 3 * k] * turned[k + 3 * col];
            rig.keyframe->deviceRotation[row + 3 * col] = v;
        }
    double remaining = tilt, pending = 0.0;
    for (int i = 2; i < 14; ++i) {
        const FrameOutput out = rig.track(frameAt(i));
        const double blended = 0.1 * remaining + 0.9 * pending;
        remaining -= 0.02 * blended;
        pending = 0.98 * blended;
        EXPECT_NEAR(misalignment(out.pose, turned), remaining, 2e-5) << "frame " << i;
    }
    EXPECT_LT(remaining, tilt);
}

TEST(WrapperSmoother, FirstFrameIsGravityAligned)
{
    WrapperRig rig(InnerKind::Keyframe, smootherOptions(), kvtest::ReplayScript(), stillFixture());
    const float tilt = 0.3f;
    // device = Rx(+90°) · Rz(0.3): turned into camera axes it is Rz(0.3).
    const float c = std::cos(tilt), s = std::sin(tilt);
    const float turned[9] = {c, s, 0, -s, c, 0, 0, 0, 1};
    const float device[9] = {c, 0, s, -s, 0, c, 0, -1, 0};
    std::copy(device, device + 9, rig.keyframe->deviceRotation);
    const FrameOutput out = rig.track(frameAt(0));
    EXPECT_EQ(out.status, 1);
    EXPECT_TRUE(out.details.flag6);
    EXPECT_NEAR(misalignment(out.pose, turned), 0.0, 1e-3);
}

TEST(WrapperSmoother, WithoutDeviceRotationTheSmootherDoesNotStart)
{
    WrapperRig rig(InnerKind::Keyframe, smootherOptions(), kvtest::ReplayScript(), kvtest::movingFixture(),
                   [](WrapperRig& r) { r.keyframe->hasDeviceRotation = false; });
    rig.trackFrames(3);
    EXPECT_TRUE(rig.factory.smoother().updates.empty());
    EXPECT_EQ(rig.wrapper->filterMeasurements(), 0);
}

TEST(WrapperSmoother, FailedFramesHoldTheInertialPose)
{
    kvtest::ReplayScript script;
    script.statuses = {4, 4, 4, 1};
    WrapperRig rig(InnerKind::Keyframe, smootherOptions(), script);
    const std::vector<FrameOutput> out = rig.trackFrames(4);
    EXPECT_EQ(out[3].status, 1);
    EXPECT_TRUE(out[3].details.flag6);
    EXPECT_TRUE(out[3].result); // the inner tracker tracked; only its status was weak
    for (int i = 0; i < 12; ++i)
        EXPECT_FLOAT_EQ(out[3].pose.m[i], out[2].pose.m[i]) << i;
}

TEST(WrapperSmoother, MultiCameraSamplesAreRefused)
{
    WrapperRig rig(InnerKind::Keyframe, smootherOptions());
    auto frames = kvtest::replayMultiCameraFrame(frameAt(0), 2);
    bv::TrackerInputSample sample;
    sample.multiCameraFrame = frames;
    int completions = 0;
    sample.completion = [&](bool result) { completions += result ? 100 : 1; };
    EXPECT_FALSE(rig.wrapper->processSample(sample));
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(rig.inner->trackCalls() + rig.inner->multiCameraTracks(), 0u);
}

TEST(WrapperSmoother, QueriesUseTheSmootherFromTheTwentiethMeasurement)
{
    WrapperRig rig(InnerKind::Keyframe, smootherOptions());
    RecordingSmoother& smoother = rig.factory.smoother();
    bv::ReferencedPose state;
    rig.trackFrames(20); // 19 measurements: the first frame has nothing to measure from
    ASSERT_EQ(rig.wrapper->filterMeasurements(), 19);
    rig.wrapper->stateAtTime(state, frameAt(19), false, nullptr);
    EXPECT_EQ(smoother.predictions, 0);
    rig.track(frameAt(20));
    ASSERT_TRUE(rig.wrapper->stateAtTime(state, frameAt(20), false, nullptr));
    EXPECT_EQ(smoother.predictions, 1);
    const Pose3f expected = smoother.lastPose.toFloat();
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(state.pose.m[i], expected.m[i], 1e-5) << i;
    // Earlier than the smoother's time: the pose history answers.
    rig.wrapper->stateAtTime(state, frameAt(5), false, nullptr);
    EXPECT_EQ(smoother.predictions, 1);
}

} // namespace
