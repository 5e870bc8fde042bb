// The motion estimates of an IMU interval chain against their analytic answers: the
// constant-velocity prediction of the live frame, the gravity direction, the gyroscope angular
// velocity at a time and the final frame poses at given times.

#include "slam/records/ImuChainMotion.h"

#include "base/geometry/Rotations.h"

#include "imu_segment_builder.h"
#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::IMUData;
using bv::slam::ImuInterval;
using bv::slam::ImuIntervalChain;
using bv::slam::StoredExtrinsics;
using bv::slam::TimedPose;
using bv::slam::Vector3;
using imutest::makeFrame;
using imutest::Segment;
using imutest::SegmentPlan;

using bv::slam::kNaN;

// The axes passed in this file have unit length, so the angle alone sets how far the result turns.
BVMatrix3<double> rotationAbout(const BVVector3<double>& axis, double angle)
{
    return rotationMatrixFromQuaternion3d(quaternionFromAngleAxis(angle, axis));
}

// Row by column, so the result applies b first and then a. Swapping the arguments changes the
// rotation unless both turn about the same axis.
BVMatrix3<double> product(const BVMatrix3<double>& a, const BVMatrix3<double>& b)
{
    BVMatrix3<double> p;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            p(r, c) = a(r, 0) * b(0, c) + a(r, 1) * b(1, c) + a(r, 2) * b(2, c);
    return p;
}

// Reads m column by column, which multiplies by the transpose without building it. For the
// rotation matrices passed here the transpose is the inverse, so this takes a vector back through
// the rotation.
Vector3 transposedTimes(const BVMatrix3<double>& m, const Vector3& v)
{
    Vector3 out;
    for (int r = 0; r < 3; ++r)
        out[r] = m(0, r) * v[0] + m(1, r) * v[1] + m(2, r) * v[2];
    return out;
}

// Compares all twelve stored numbers, rotation and translation alike, under one tolerance. A NaN
// on either side fails the check, since no comparison with NaN holds.
void expectPoseNear(const Pose3d& actual, const Pose3d& expected, double tolerance)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], tolerance) << "element " << i;
}

void expectVectorNear(const Vector3& actual, const Vector3& expected, double tolerance)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

// A body turning at a constant rate about a fixed body axis while moving at constant velocity.
struct ConstantMotion {
    BVVector3<double> axis{0.36, 0.48, 0.8}; // unit
    double rate = 0.6;                       // rad/s
    Vector3 velocity = {0.4, -0.3, 0.1};     // m/s, world
    BVMatrix3<double> initial = rotationAbout({1.0, 0.0, 0.0}, 0.4);
    Vector3 position = {1.0, 2.0, 0.5};

    // The turn stands to the right of the initial rotation, which makes the axis a body axis. Time
    // is absolute and not counted from a first frame: at t = 10.5 the body has turned 6.3 rad and
    // its x is 1.0 + 0.4 * 10.5 = 5.2.
    Pose3d poseAt(double t) const
    {
        return Pose3d::fromRotationAndTranslation(
            product(initial, rotationAbout(axis, rate * t)),
            {position[0] + velocity[0] * t, position[1] + velocity[1] * t,
             position[2] + velocity[2] * t});
    }
    // In body coordinates, and the same at every time because the axis is fixed in the body. Its
    // length equals the rate only while the axis is a unit vector.
    Vector3 angularVelocity() const { return {axis.x * rate, axis.y * rate, axis.z * rate}; }
};

} // namespace

// The motion is exactly uniform, so two states determine it and the extrapolated pose can be
// checked against the formula at the live time.
TEST(ImuChainMotion, LiveFramePredictionFromTheLatestStates)
{
    const ConstantMotion motion;
    struct Case {
        const char* name;
        std::vector<double> recentTimes; // newest first
        double keyframeTime;             // the chain's only keyframe; NaN: chain not started
        double liveTime;
        // Gives the recent frames default-constructed poses while their times stay valid, so the
        // refusal has to come from the poses.
        bool unsetPoses;
        bool predicted;
    };
    // The rows bracket the limits. Two states 0.5 s apart are accepted and 1.5 s apart refused; a
    // live frame 1.0 s after the newest state is accepted and 1.5 s after it refused. The pair
    // must also run strictly backwards in time, so equal times are refused, as is an older state
    // listed first.
    const Case cases[] = {
        {"two recent frames 0.5 s apart", {10.5, 10.0}, kNaN, 10.7, false, true},
        {"live frame exactly 1 s ahead", {10.5, 10.0}, kNaN, 11.5, false, true},
        {"one recent frame and the newest keyframe", {10.5}, 10.25, 10.7, false, true},
        {"states 1.5 s apart", {11.5, 10.0}, kNaN, 11.7, false, false},
        {"states at the same time", {10.5, 10.5}, kNaN, 10.7, false, false},
        {"states out of order", {10.0, 10.5}, kNaN, 10.7, false, false},
        {"one recent frame, chain not started", {10.5}, kNaN, 10.7, false, false},
        {"live frame 1.5 s ahead", {10.5, 10.0}, kNaN, 12.0, false, false},
        {"live frame without a time", {10.5, 10.0}, kNaN, kNaN, false, false},
        {"states without poses", {10.5, 10.0}, kNaN, 10.7, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Map and chain are built afresh for each case, so a keyframe from one row cannot serve as
        // the second state of another.
        bv::slam::Map map;
        ImuIntervalChain chain;
        // Without a keyframe time the chain stays unstarted, which leaves a single recent frame
        // with no partner.
        if (!std::isnan(c.keyframeTime)) {
            const FrameId keyframe{1, 0};
            map.insert(makeFrame(keyframe, c.keyframeTime, motion.poseAt(c.keyframeTime)));
            chain.start(keyframe);
        }
        bv::slam::RecentFrames recent;
        // Counts down because the times are listed newest first: for {10.5, 10.0} the frame at
        // 10.5 gets number 10 and the one at 10.0 gets 9. In the out-of-order row the numbers
        // still descend, so only the times are wrong.
        uint64_t number = 10;
        for (const double t : c.recentTimes)
            recent.push_back(makeFrame(FrameId{1, number--}, t,
                                       c.unsetPoses ? Pose3d() : motion.poseAt(t)));
        Frame live;
        imutest::setFrameTime(live, c.liveTime);

        ASSERT_EQ(bv::slam::predictLiveFrame(chain, map, recent, live), c.predicted);
        const bv::slam::FrameMotionPrediction& prediction = live.inputMotion;
        // A refused prediction must read as unset: a caller can tell from the NaN time or pose,
        // without the return value.
        if (!c.predicted) {
            EXPECT_TRUE(std::isnan(prediction.timestamp));
            EXPECT_TRUE(prediction.pose.hasNaN());
            continue;
        }
        EXPECT_EQ(prediction.timestamp, c.liveTime);
        // The tight tolerance holds because both states are double precision frame poses; the
        // interval test below has to allow more.
        expectPoseNear(prediction.pose, motion.poseAt(c.liveTime), 1e-9);
        expectVectorNear(prediction.angularVelocity, motion.angularVelocity(), 1e-9);
        expectVectorNear(prediction.linearVelocity, motion.velocity, 1e-9);
    }
}

// With no recent frames the two states come from the end of the chain. The test covers an interval
// with frames between its keyframes and one without.
TEST(ImuChainMotion, LiveFramePredictionFromTheNewestInterval)
{
    const ConstantMotion motion;
    SegmentPlan plan;
    plan.startTime = 20.0;
    plan.keyframes = 3;
    // The lambda holds plan by reference and reads the start time and frame rate when it is
    // called, so plan has to outlive every use of it.
    plan.trackedPose = [&](int f) { return motion.poseAt(plan.startTime + f / plan.frameRate); };
    // No IMU samples are given, so the predictions below can rest on poses and times alone.
    Segment segment(plan, IMUData());
    // Fifteen frames per keyframe leave fourteen strictly between two keyframes; the keyframes
    // themselves are not stored in the interval's poses.
    ASSERT_EQ(segment.chain.intervals().back()->poses().size(), 14u);

    // The newest keyframe and the last frame before it.
    Frame live;
    const double liveTime = segment.frameTimes.back() + 0.2;
    imutest::setFrameTime(live, liveTime);
    ASSERT_TRUE(bv::slam::predictLiveFrame(segment.chain, segment.map, {}, live));
    // Looser than 1e-9 because poses inside an interval are floats. The two states are one frame,
    // 1/30 s, apart, so rounding errors grow thirtyfold in the velocity, and extrapolating 0.2 s
    // carries them over six frame steps.
    expectPoseNear(live.inputMotion.pose, motion.poseAt(liveTime), 1e-4);
    expectVectorNear(live.inputMotion.linearVelocity, motion.velocity, 1e-3);
    expectVectorNear(live.inputMotion.angularVelocity, motion.angularVelocity(), 1e-3);

    // The newest keyframe as the one recent frame (the frame after a keyframe was taken): asked
    // to, paired with the frame before it in the interval; else with itself, which gives no
    // velocity.
    const bv::slam::RecentFrames newestKeyframe{
        segment.map.findFrameShared(segment.chain.newestFrameId())};
    // A null entry would make the refusal below pass for the wrong reason, so the lookup is
    // checked first.
    ASSERT_TRUE(newestKeyframe.front());
    Frame afterKeyframe;
    imutest::setFrameTime(afterKeyframe, liveTime);
    EXPECT_FALSE(bv::slam::predictLiveFrame(segment.chain, segment.map, newestKeyframe,
                                            afterKeyframe));
    // The final argument asks for the pairing inside the interval. The same live frame is used
    // again, so the call must replace whatever the refused one left in it.
    ASSERT_TRUE(bv::slam::predictLiveFrame(segment.chain, segment.map, newestKeyframe,
                                           afterKeyframe, true));
    expectPoseNear(afterKeyframe.inputMotion.pose, motion.poseAt(liveTime), 1e-4);
    expectVectorNear(afterKeyframe.inputMotion.angularVelocity, motion.angularVelocity(), 1e-3);

    // Without intermediate frames: the interval's two keyframes, also when the newest one is the
    // one recent frame.
    plan.framesPerKeyframe = 1;
    // One frame per keyframe at 2 Hz puts the keyframes at 20.0, 20.5 and 21.0 s, and 0.5 * f
    // gives those same times. The live time 21.3 is then 0.3 s past the newest.
    plan.trackedPose = [&](int f) { return motion.poseAt(plan.startTime + 0.5 * f); };
    plan.frameRate = 2.0;
    Segment sparse(plan, IMUData());
    Frame later;
    imutest::setFrameTime(later, 21.3);
    ASSERT_TRUE(bv::slam::predictLiveFrame(sparse.chain, sparse.map, {}, later));
    // Both states are now keyframes from the map in double precision, so the tight tolerance
    // applies again.
    expectPoseNear(later.inputMotion.pose, motion.poseAt(21.3), 1e-9);
    Frame laterAfterKeyframe;
    imutest::setFrameTime(laterAfterKeyframe, 21.3);
    ASSERT_TRUE(bv::slam::predictLiveFrame(
        sparse.chain, sparse.map, {sparse.map.findFrameShared(sparse.chain.newestFrameId())},
        laterAfterKeyframe, true));
    expectPoseNear(laterAfterKeyframe.inputMotion.pose, motion.poseAt(21.3), 1e-9);

    // An empty chain and no recent frames: nothing to predict from.
    Frame unpredicted;
    // The live frame has a valid time, which leaves the lack of states as the cause of the
    // refusal.
    imutest::setFrameTime(unpredicted, 21.3);
    EXPECT_FALSE(bv::slam::predictLiveFrame(ImuIntervalChain(), sparse.map, {}, unpredicted));
}

TEST(ImuChainMotion, GravityFromTheAccelerometerAtFrameTimes)
{
    // Readings every 5 ms from the start up to, but not including, the end. They are constant, so
    // interpolating at a frame time returns the same reading and adds no error.
    const auto staticSamples = [](double from, double to, const Vector3& reading) {
        IMUData samples;
        for (double t = from; t < to; t += 0.005) {
            samples.gyroscope.push_back(kvtest::ImuFixture::imuValues(t, 0.0, 0.0, 0.0));
            samples.accelerometer.push_back(
                kvtest::ImuFixture::imuValues(t, reading[0], reading[1], reading[2]));
        }
        return samples;
    };
    // The two rotations are about different axes and do not commute, so a swapped order or a
    // forgotten transpose would change the expected vector.
    const BVMatrix3<double> tilt = rotationAbout({0.0, 1.0, 0.0}, 0.5);
    const BVMatrix3<double> mount = rotationAbout({1.0, 0.0, 0.0}, 1.2);
    struct Case {
        const char* name;
        BVMatrix3<double> keyframeRotation;
        BVMatrix3<double> sensorRotation;
        double samplesFrom, samplesTo;
        bool estimated;
    };
    const BVMatrix3<double> identity = Pose3d::identity().rotation();
    const Case cases[] = {
        {"static device, identity rotations", identity, identity, 49.5, 52.0, true},
        {"tilted frames, mounted sensor", tilt, mount, 49.5, 52.0, true},
        {"every frame time outside the samples", identity, identity, 53.0, 54.0, false},
    };
    // Its length is deliberately not 9.81, so a result returned without scaling fails.
    const Vector3 reading = {0.0, 0.0, 9.7};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentPlan plan;
        plan.startTime = 50.0;
        plan.trackedPose = [&](int) {
            return Pose3d::fromRotationAndTranslation(c.keyframeRotation, {0.0, 0.0, 0.0});
        };
        Segment segment(plan, staticSamples(c.samplesFrom, c.samplesTo, reading));
        // The translation does not enter the expected value: a direction depends on the sensor's
        // rotation only.
        const Pose3d sensorPose = Pose3d::fromRotationAndTranslation(c.sensorRotation, {1, 2, 3});
        Vector3 gravity;
        ASSERT_EQ(bv::slam::estimateGravity(segment.chain, segment.map, sensorPose, gravity),
                  c.estimated);
        if (!c.estimated) {
            EXPECT_TRUE(std::isnan(gravity[0]) && std::isnan(gravity[1]) && std::isnan(gravity[2]));
            continue;
        }
        // R · Sᵀ · a, scaled to 9.81.
        const Vector3 inFrame = transposedTimes(c.sensorRotation, reading);
        Vector3 expected;
        for (int r = 0; r < 3; ++r)
            expected[r] = (c.keyframeRotation(r, 0) * inFrame[0] +
                           c.keyframeRotation(r, 1) * inFrame[1] +
                           c.keyframeRotation(r, 2) * inFrame[2]) *
                          9.81 / 9.7;
        expectVectorNear(gravity, expected, 1e-9);
    }

    Vector3 gravity;
    // An empty chain has no frame times to read at, and the output is still overwritten with NaN.
    EXPECT_FALSE(bv::slam::estimateGravity(ImuIntervalChain(), bv::slam::Map(),
                                           Pose3d::identity(), gravity));
    EXPECT_TRUE(std::isnan(gravity[2]));
}

// Samples lie at 1, 2, 3 and 4 s with values (i, 2i, -i). The hint carries the search position
// between calls, so a run of queries must go forward in time.
TEST(ImuChainMotion, AccelerationBetweenSamplesWithAHint)
{
    IMUData samples;
    for (int i = 0; i < 4; ++i)
        samples.accelerometer.push_back(kvtest::ImuFixture::imuValues(1.0 + i, i, 2.0 * i, -i));
    size_t hint = 0;
    // A quarter of the way from sample 0 to sample 1, hence a quarter of (1, 2, -1). The hint ends
    // on the later of the two samples.
    expectVectorNear(bv::slam::accelerationAt(samples, 1.25, hint), {0.25, 0.5, -0.25}, 1e-12);
    EXPECT_EQ(hint, 1u);
    // Exactly on sample 2, which counts as the earlier end of its pair, so the hint moves on to 3.
    // By the same rule the last sample has no later partner and yields no reading at 4.0.
    expectVectorNear(bv::slam::accelerationAt(samples, 3.0, hint), {2.0, 4.0, -2.0}, 1e-12);
    EXPECT_EQ(hint, 3u);
    // Before the hint, at or after the last sample, before the first: no reading.
    EXPECT_TRUE(std::isnan(bv::slam::accelerationAt(samples, 1.5, hint)[0]));
    // Reset so that the next NaN is due to the requested time and not to a hint already past it.
    hint = 0;
    EXPECT_TRUE(std::isnan(bv::slam::accelerationAt(samples, 4.0, hint)[0]));
    hint = 0;
    EXPECT_TRUE(std::isnan(bv::slam::accelerationAt(samples, 0.5, hint)[0]));
}

TEST(ImuChainMotion, AngularVelocityFromTheGyroscopeSamples)
{
    // Readings linear in time, so every interpolation is exact: g(t) = (1 + s, 2, -s), s = t - 10.
    const auto reading = [](double t) { return Vector3{1.0 + (t - 10.0), 2.0, -(t - 10.0)}; };
    const auto gyroSample = [&](double t) {
        const Vector3 g = reading(t);
        return kvtest::ImuFixture::imuValues(t, g[0], g[1], g[2]);
    };
    ImuIntervalChain chain;
    chain.start(FrameId{1, 0});
    // The interval's last sample, at 9.99, and the first pending one, at 10.0, enclose the query
    // at 9.995. That case can be answered only by interpolating across the two lists.
    auto newest = std::make_shared<ImuInterval>(FrameId{1, 0}, FrameId{1, 1}, 9.0, 9.995);
    for (double t : {9.98, 9.99})
        newest->samples().gyroscope.push_back(gyroSample(t));
    chain.append(newest);
    const std::vector<ImuEventValues> pending = {gyroSample(10.0), gyroSample(10.01),
                                                 gyroSample(10.02)};
    const std::vector<ImuEventValues> none;

    const BVMatrix3<double> rotation = rotationAbout({0.0, 0.6, 0.8}, 0.9);
    const Vector3 bias = {0.1, -0.2, 0.05};
    struct Case {
        const char* name;
        double t;
        // A pointer, so that having no list can be told from having an empty one. Both fall back
        // to the chain's last sample at 9.99, whose reading is (0.99, 2, 0.01).
        const std::vector<ImuEventValues>* events;
        double readingTime; // NaN: no answer
        bool biasSet;
    };
    // Past the last pending sample the reading is held and not extrapolated: a query at 10.5
    // expects the value at 10.02, which is (1.02, 2, -0.02).
    const Case cases[] = {
        {"exactly at a sample", 10.01, &pending, 10.01, true},
        {"between pending samples", 10.004, &pending, 10.004, true},
        {"after the last pending sample", 10.5, &pending, 10.02, true},
        {"before the pending samples", 9.995, &pending, 9.995, true},
        {"no pending samples", 10.3, &none, 9.99, true},
        {"no pending list", 10.3, nullptr, 9.99, true},
        {"bias not set", 10.01, &pending, 10.01, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vector3 out;
        // Only the first component is NaN. The bias must be dropped as a whole, since using the
        // remaining 5.0 values would shift y and z by 5 rad/s.
        const Vector3 b = c.biasSet ? bias : Vector3{kNaN, 5.0, 5.0};
        ASSERT_TRUE(bv::slam::angularVelocityAt(chain, c.t, c.events, rotation, b, out));
        const Vector3 g = reading(c.readingTime);
        const Vector3 used = c.biasSet ? bias : Vector3{0.0, 0.0, 0.0};
        // The bias is subtracted in the gyroscope's own axes before the transposed rotation is
        // applied; the other order would give a different vector.
        expectVectorNear(out, transposedTimes(rotation, {g[0] - used[0], g[1] - used[1],
                                                         g[2] - used[2]}),
                         1e-12);
    }

    Vector3 out;
    EXPECT_FALSE(bv::slam::angularVelocityAt(ImuIntervalChain(), 10.0, &none, rotation, bias, out));
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]) && std::isnan(out[2]));
}

namespace {

// Keyframes A (0 s), B (0.5 s) and C (1 s); A to B holds frames at 0.1 and 0.2 s, B to C one at
// 0.5045 s; two recent frames at 1.1 and 1.2 s.
struct PoseTimeline {
    bv::slam::Map map;
    ImuIntervalChain chain;
    bv::slam::RecentFrames recent;
    std::vector<std::shared_ptr<Frame>> keyframes;
    // Poses of the in-between frames relative to the keyframe that starts their interval, not to
    // the world.
    Pose3f relative[3];
    // Three translation components followed by a unit quaternion, here a 45 degree turn about z.
    StoredExtrinsics extrinsics = {0.05f, -0.02f, 0.01f, 0.0f, 0.0f, 0.38268343f, 0.92387953f};

    static Pose3d poseOf(double t)
    {
        return Pose3d::fromRotationAndTranslation(rotationAbout({0.0, 0.0, 1.0}, t),
                                                  {t, 2.0 * t, 0.5});
    }

    PoseTimeline()
    {
        const double times[3] = {0.0, 0.5, 1.0};
        // The vector and the map are given the same frame pointers, so a test can alter a keyframe
        // through the vector and expect lookups through the map to see it.
        for (uint64_t k = 0; k < 3; ++k) {
            keyframes.push_back(makeFrame(FrameId{1, k}, times[k], poseOf(times[k])));
            map.insert(keyframes.back());
        }
        chain.start(FrameId{1, 0});
        const double between[3] = {0.1, 0.2, 0.5045};
        // The index i / 2 selects the starting keyframe: 0 for the frames at 0.1 and 0.2 s, 1 for
        // the one at 0.5045 s.
        for (int i = 0; i < 3; ++i)
            relative[i] = (poseOf(times[i / 2]).inversed() * poseOf(between[i])).toFloat();
        auto first = std::make_shared<ImuInterval>(FrameId{1, 0}, FrameId{1, 1}, 0.0, 0.5);
        first->poses() = {TimedPose{relative[0], 0.1}, TimedPose{relative[1], 0.2}};
        auto second = std::make_shared<ImuInterval>(FrameId{1, 1}, FrameId{1, 2}, 0.5, 1.0);
        second->poses() = {TimedPose{relative[2], 0.5045}};
        chain.append(first);
        chain.append(second);
        // Newest first, the order in which recent frames are kept throughout these tests.
        recent = {makeFrame(FrameId{1, 4}, 1.2, poseOf(1.2)),
                  makeFrame(FrameId{1, 3}, 1.1, poseOf(1.1))};
    }
};

void expectPoseNear(const Pose3f& actual, const Pose3f& expected)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], 1e-5) << "element " << i;
}

} // namespace

TEST(ImuChainMotion, PosesAtRequestedTimes)
{
    PoseTimeline timeline;
    const auto& kf = timeline.keyframes;
    // A stored relative pose becomes a world pose when its starting keyframe's pose is put on the
    // left.
    const Pose3f intermediate0 = kf[0]->pose.toFloat() * timeline.relative[0];
    const Pose3f intermediate2 = kf[1]->pose.toFloat() * timeline.relative[2];
    struct Case {
        const char* name;
        std::vector<double> times;
        std::vector<Pose3f> expected;
    };
    // A time matches a frame less than 2.5 ms away; the bound itself is excluded. For 0.503 the
    // keyframe at 0.5 is 3 ms off, but the frame at 0.5045 is only 1.5 ms off and wins. Nothing is
    // interpolated, so 1.15, midway between two recent frames, gives no entry.
    const Case cases[] = {
        {"2 ms after a keyframe", {0.002}, {kf[0]->pose.toFloat()}},
        {"3 ms after a keyframe", {0.003}, {}},
        {"exactly 2.5 ms after a keyframe", {0.0025}, {}},
        {"3 ms after a keyframe, near an intermediate frame", {0.503}, {intermediate2}},
        {"an intermediate frame", {0.1}, {intermediate0}},
        {"1 ms before an interval's end", {0.499}, {kf[1]->pose.toFloat()}},
        {"the newest keyframe", {1.0}, {kf[2]->pose.toFloat()}},
        {"a recent frame", {1.1}, {PoseTimeline::poseOf(1.1).toFloat()}},
        {"between recent frames", {1.15}, {}},
        {"after every frame", {2.0}, {}},
        {"unmatched times leave the later ones",
         {-1.0, 0.003, 0.1, 0.15, 0.5, 1.1, 1.15, 1.2, 5.0, 6.0},
         {intermediate0, kf[1]->pose.toFloat(), PoseTimeline::poseOf(1.1).toFloat(),
          PoseTimeline::poseOf(1.2).toFloat()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TimedPose> out;
        bv::slam::posesAt(timeline.chain, timeline.map, c.times, &timeline.recent, false, out);
        // Unmatched times are left out and not filled with NaN, so the output can be shorter than
        // the request and its indices do not line up with the requested times.
        ASSERT_EQ(out.size(), c.expected.size());
        for (size_t i = 0; i < out.size(); ++i)
            expectPoseNear(out[i].pose, c.expected[i]);
    }

    // Without recent frames the times after the chain match nothing.
    std::vector<TimedPose> out;
    bv::slam::posesAt(timeline.chain, timeline.map, {0.1, 1.1, 1.2}, nullptr, false, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].timestamp, 0.1);
}

TEST(ImuChainMotion, CameraKindOneFramesReportTheirCameraPose)
{
    PoseTimeline timeline;
    Frame& first = *timeline.keyframes[0];
    first.cameraKind = 1;
    // The first entry is NaN and the second is valid, so ignoring the selected index shows up at
    // once as a NaN pose.
    first.cameraExtrinsics = {bv::slam::kNaNExtrinsics, timeline.extrinsics};
    first.selectedCamera = 1;
    const StoredExtrinsics& e = timeline.extrinsics;
    const Pose3f bodyFromCamera =
        Pose3f::fromTranslationAndQuaternion({e[0], e[1], e[2]}, {e[3], e[4], e[5], e[6]});
    expectPoseNear(first.cameraPoseFromExtrinsics().toFloat(),
                   (first.pose * bodyFromCamera.toPose3d()).toFloat());

    std::vector<TimedPose> out;
    bv::slam::posesAt(timeline.chain, timeline.map, {0.0, 0.1}, nullptr, false, out);
    ASSERT_EQ(out.size(), 2u);
    expectPoseNear(out[0].pose, first.pose.toFloat() * bodyFromCamera);
    // A frame inside an interval carries no camera data of its own; it takes the extrinsics of the
    // keyframe its relative pose refers to.
    expectPoseNear(out[1].pose, first.pose.toFloat() * timeline.relative[0] * bodyFromCamera);

    // Asking for frame poses, or a frame whose first camera record is of another kind.
    out.clear();
    bv::slam::posesAt(timeline.chain, timeline.map, {0.0}, nullptr, true, out);
    ASSERT_EQ(out.size(), 1u);
    expectPoseNear(out[0].pose, first.pose.toFloat());
    // A first camera record takes precedence over the frame's own kind, which is still 1, so the
    // frame pose is returned although camera poses were asked for.
    first.cameras.resize(1);
    first.cameras[0].cameraKind = 2;
    out.clear();
    bv::slam::posesAt(timeline.chain, timeline.map, {0.0}, nullptr, false, out);
    ASSERT_EQ(out.size(), 1u);
    expectPoseNear(out[0].pose, first.pose.toFloat());

    // A selected camera without extrinsics has no camera pose.
    first.selectedCamera = 5;
    EXPECT_TRUE(first.cameraPoseFromExtrinsics().hasNaN());
}

namespace {

// The fixture's device: turning and wobbling about a tilted axis at constant velocity, IMU samples
// at 200 Hz with accelerometer noise; the camera mounted at a rotation to the IMU.
kvtest::ImuFixtureSettings movingDevice()
{
    kvtest::ImuFixtureSettings settings;
    settings.startTime = 100.0;
    settings.duration = 10.5;
    settings.gyroRate = 200.0;
    settings.accelRate = 200.0;
    settings.motionRate = 0.0;
    settings.axis[0] = 0.48;
    settings.axis[1] = 0.6;
    settings.axis[2] = 0.64;
    settings.spinRate = 0.3;
    settings.wobbleAmplitude = 0.2;
    settings.wobbleFrequency = 0.7;
    settings.velocity[0] = 0.5;
    settings.velocity[1] = 0.2;
    settings.accelNoise = 0.005;
    return settings;
}

Pose3d cameraToImu()
{
    return Pose3d::fromRotationAndTranslation(rotationAbout({1.0, 0.0, 0.0}, 1.5707963267948966),
                                              {0.02, 0.0, -0.01});
}

// Splits the mixed event stream into the two sample lists, keeping the order within each; events
// of other kinds are dropped.
IMUData fixtureSamples(const kvtest::ImuFixture& fixture)
{
    IMUData samples;
    for (const kvtest::ImuFixture::Event& event : fixture.events()) {
        if (event.kind == kvtest::ImuFixture::Gyroscope)
            samples.gyroscope.push_back(event.values);
        else if (event.kind == kvtest::ImuFixture::Accelerometer)
            samples.accelerometer.push_back(event.values);
    }
    return samples;
}

} // namespace

TEST(ImuChainMotion, PosesAfterAKeyframeCorrectionAreTheTruePoses)
{
    const kvtest::ImuFixture fixture(movingDevice());
    const Pose3d mount = cameraToImu();
    const auto truePose = [&](int f) { return fixture.cameraPoseAt(100.0 + f / 30.0, mount); };
    // Tracking drifts by a rigid offset that grows at every keyframe.
    const auto drift = [](int keyframe) {
        return Pose3d::fromRotationAndTranslation(rotationAbout({0.0, 0.0, 1.0}, 0.01 * keyframe),
                                                  {0.02 * keyframe, -0.01 * keyframe, 0.0});
    };
    SegmentPlan plan;
    plan.startTime = 100.0;
    plan.keyframes = 20; // 0 to 9.5 s
    plan.framesAfterLastKeyframe = 15;
    // Integer division gives frames 0 to 14 the drift of keyframe 0 and frames 15 to 29 that of
    // keyframe 1. The drift multiplies from the left, so it cancels in a pose relative to the
    // starting keyframe: inverse(D * K) * (D * F) = inverse(K) * F. Correcting the keyframes
    // therefore corrects the frames between them.
    plan.trackedPose = [&](int f) { return drift(f / plan.framesPerKeyframe) * truePose(f); };
    Segment segment(plan, fixtureSamples(fixture));
    // Nineteen intervals of 15 frames, 15 more after the last keyframe, and frame 0: 285 + 15 + 1.
    ASSERT_EQ(segment.frameTimes.size(), 301u);

    // The correction puts every keyframe at its true pose; the frames since the last keyframe
    // are tracked on from there.
    segment.map.forEachFrame([&](const std::shared_ptr<Frame>& frame) {
        // The second part of the id is the frame number, which is what truePose takes.
        frame->setPose(truePose(static_cast<int>(frame->id.w1)));
    });
    // The frames after the last keyframe are corrected separately, since no later keyframe closes
    // an interval around them.
    for (const std::shared_ptr<Frame>& frame : segment.recent)
        frame->setPose(truePose(static_cast<int>(frame->id.w1)));

    std::vector<TimedPose> poses;
    bv::slam::posesAt(segment.chain, segment.map, segment.frameTimes, &segment.recent, true, poses);
    // Every frame time must find its frame. The loop below relies on this when it uses one index
    // for poses, times and frame numbers.
    ASSERT_EQ(poses.size(), segment.frameTimes.size());
    for (size_t f = 0; f < poses.size(); ++f) {
        SCOPED_TRACE(f);
        EXPECT_EQ(poses[f].timestamp, segment.frameTimes[f]);
        const Pose3d expected = truePose(static_cast<int>(f));
        for (int i = 0; i < 12; ++i)
            ASSERT_NEAR(poses[f].pose.m[i], expected.m[i], 1e-5) << "element " << i;
    }
}

// Noise and real motion disturb single readings, so this checks the accuracy of the estimate over
// the whole chain and not an exact value.
TEST(ImuChainMotion, GravityOfTheMovingDeviceWithinATenthOfADegree)
{
    const kvtest::ImuFixture fixture(movingDevice());
    const Pose3d mount = cameraToImu();
    SegmentPlan plan;
    plan.startTime = 100.0;
    plan.keyframes = 20;
    plan.trackedPose = [&](int f) { return fixture.cameraPoseAt(100.0 + f / 30.0, mount); };
    Segment segment(plan, fixtureSamples(fixture));

    Vector3 gravity;
    ASSERT_TRUE(
        bv::slam::estimateGravity(segment.chain, segment.map, mount.inversed(), gravity));
    const double norm = std::sqrt(gravity[0] * gravity[0] + gravity[1] * gravity[1] +
                                  gravity[2] * gravity[2]);
    // The length is fixed by the scaling to 9.81, so it holds tightly whatever the noise; only the
    // direction is left to judge.
    EXPECT_NEAR(norm, 9.81, 1e-9);
    // The fixture's accelerometer reads the direction of gravity, (0, 0, -1) in the world.
    const double angle = std::acos(-gravity[2] / norm) * 180.0 / M_PI;
    // A tenth of a degree allows a sideways component of about 0.017 m/s² in a vector of length
    // 9.81.
    EXPECT_LT(angle, 0.1);
}
