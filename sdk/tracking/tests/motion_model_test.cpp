/*
 * Drives a motion model with synthetic device-motion events and tracked poses and checks the
 * poses, rates, gravity and snapshots it answers. Samples are turned from device to camera axes on
 * the way in; a tracked pose then anchors the model to the sample at its time, and a later pose is
 * that anchor turned by the change in attitude since, with velocity added unless switched off.
 * With no sample near the asked time, poses fall back to the tracked one. The turning depends on a
 * process-wide calibration registry, so the model's tests share a fixture that holds a scope on
 * it.
 */
#include "tracking/motion/TrackerMotionModel.h"

#include "base/geometry/Rotations.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/session/DeviceMotionEvent.h"
#include "kvtest/CalibrationRegistryScope.h"
#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using bv::MotionSample;
using bv::ReferencedPose;
using bv::TrackerMotionModel;

// Device axes to camera axes of the model without a calibration: (x, y, z) → (−y, −x, −z).
const double kDeviceToCamera[9] = {0, -1, 0, -1, 0, 0, 0, 0, -1}; // column-major, symmetric

bv::DeviceMotionEvent motionEvent(double t, const double q[4], const double rate[3],
                                  const double gravity[3] = nullptr)
{
    bv::DeviceMotionEvent event;
    event.timestamp = t;
    for (int i = 0; i < 4; ++i)
        event.motion.attitudeQuaternion[i] = q[i];
    for (int i = 0; i < 3; ++i) {
        event.motion.rotationRate[i] = rate[i];
        // Without a gravity argument the device lies level, gravity along device -z, which is +z
        // in camera axes.
        event.motion.gravity[i] = gravity ? gravity[i] : (i == 2 ? -1.0 : 0.0);
        event.motion.userAcceleration[i] = 0.0;
    }
    return event;
}

void addStillSamples(TrackerMotionModel& model, double from, double to, double step)
{
    const double identity[4] = {0, 0, 0, 1}, zero[3] = {0, 0, 0};
    // The 1e-9 slack keeps the last sample in despite rounding in the running sum; 0 to 10 by 0.01
    // gives 1,001 samples, and equal ends give one.
    for (double t = from; t <= to + 1e-9; t += step)
        model.addDeviceMotion(motionEvent(t, identity, zero));
}

ReferencedPose trackedAt(float x, float y, float z)
{
    ReferencedPose state;
    state.pose = Pose3f::identity();
    state.pose.m[9] = x;
    state.pose.m[10] = y;
    state.pose.m[11] = z;
    // Frame 0 leaves the pose as given when it is resolved, as the last test shows, so these
    // translations come out unchanged.
    state.frameId = 0;
    return state;
}

double rotationAngleBetween(const BVMatrix3<double>& a, const BVMatrix3<double>& b)
{
    // The trace of aᵀb is 1 + 2 cos(angle). Rounding can push it just past 3, where acos would
    // give NaN, hence the clamp.
    double trace = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            trace += a(k, i) * b(k, i);
    return std::acos(std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0)));
}

BVMatrix3<double> widen(const Pose3f& pose)
{
    BVMatrix3<double> out;
    for (int i = 0; i < 9; ++i)
        out.m[i] = pose.m[i];
    return out;
}

struct ModelCase {
    const char* name;
    std::function<void()> run;
};

// The motion model turns device vectors by the slot-0 calibration of the process-wide registry.
class TrackerMotionModelTest : public ::testing::Test
{
protected:
    // gtest makes a new fixture for each test, so the scope spans one test; one of them publishes
    // a record to slot 0, while the others count on the axes used without a calibration.
    kvtest::CalibrationRegistryScope m_registry;
};

TEST_F(TrackerMotionModelTest, BehaviourTable)
{
    const double identity[4] = {0, 0, 0, 1};
    const double zero[3] = {0, 0, 0};
    const ModelCase cases[] = {
        {"5 ms past the newest sample extrapolates by its rate; 13 ms falls back",
         [&] {
             TrackerMotionModel model;
             const double rate[3] = {0, 0, 1}; // device z: camera −z
             model.addDeviceMotion(motionEvent(1.00, identity, rate));
             model.addDeviceMotion(motionEvent(1.01, identity, rate));
             model.updateWithTrackedState(trackedAt(0, 0, 0), 1.01);
             // 5 ms at 1 rad/s is 0.005 rad, negative because device z is camera -z.
             const Pose3f predicted = model.poseAt(1.015, false);
             const BVMatrix3<float> expected =
                 rotationMatrixFromEulerAngles3f({0.0f, 0.0f, -0.005f});
             for (int i = 0; i < 9; ++i)
                 EXPECT_NEAR(predicted.m[i], expected.m[i], 1e-5) << i;
             // 13 ms is too far to extrapolate, so the tracked pose comes back exactly, with no
             // turn.
             const Pose3f fallback = model.poseAt(1.023, false);
             for (int i = 0; i < 12; ++i)
                 EXPECT_EQ(fallback.m[i], Pose3f::identity().m[i]) << i;
             float out[3];
             // A failed lookup overwrites the output with NaN rather than leaving old values in
             // it.
             EXPECT_FALSE(model.rotationRateAt(out, 1.023));
             EXPECT_TRUE(std::isnan(out[0]));
             EXPECT_TRUE(model.rotationRateAt(out, 1.015));
             EXPECT_FLOAT_EQ(out[2], -1.0f);
         }},
        {"before the oldest sample: that sample with its own time",
         [&] {
             TrackerMotionModel model;
             const double rate[3] = {0.5, 0, 0};
             model.addDeviceMotion(motionEvent(2.0, identity, rate));
             model.addDeviceMotion(motionEvent(2.01, identity, zero));
             const MotionSample s = TrackerMotionModel::sampleAt(model.getState()->samples, 1.9, true);
             // The sample is not relabelled with the asked time 1.9. Its 0.5 about device x
             // becomes -0.5 about camera y, which sets it apart from the second sample's zero
             // rate.
             EXPECT_DOUBLE_EQ(s.timestamp, 2.0);
             EXPECT_FLOAT_EQ(s.rotationRate[1], -0.5f);
             EXPECT_TRUE(TrackerMotionModel::sampleAt({}, 1.9, true).empty());
         }},
        {"dot −0.5 interpolates the short way",
         [&] {
             std::vector<MotionSample> samples(2);
             samples[0].timestamp = 3.0;
             samples[1].timestamp = 3.1;
             // With a half-angle of 120° this is a turn of 240° about z. Its dot with the identity
             // is -0.5, so it is negated to mean -120°; halfway is -60°, giving z = -sin 30° =
             // -0.5 and w = cos 30° = 0.866.
             samples[1].attitude[2] = std::sin(static_cast<float>(M_PI) * 2.0f / 3.0f);
             samples[1].attitude[3] = -0.5f;
             const MotionSample s = TrackerMotionModel::sampleAt(samples, 3.05, true);
             EXPECT_DOUBLE_EQ(s.timestamp, 3.05);
             EXPECT_NEAR(s.attitude[2], -0.5f, 1e-5);
             EXPECT_NEAR(s.attitude[3], std::sqrt(3.0f) / 2.0f, 1e-5);
         }},
        {"states 0.5 s and 2 units apart give speed 1",
         [&] {
             TrackerMotionModel model;
             model.updateWithTrackedState(trackedAt(0, 0, 0), 1.0);
             model.updateWithTrackedState(trackedAt(2, 0, 0), 1.5);
             const auto state = model.getState();
             // The plain quotient is 2 / 0.5 = 4, yet 1 is expected, while the 0.5 / 0.5 = 1 of
             // the next case passes whole: the speed is held to 1.
             EXPECT_FLOAT_EQ(state->velocity[0], 1.0f);
             EXPECT_FLOAT_EQ(state->velocity[1], 0.0f);
         }},
        {"poseAt 0.08 s on moves 0.066 s of velocity, 0.1 s on none",
         [&] {
             TrackerMotionModel model;
             addStillSamples(model, 1.0, 1.7, 0.01);
             model.updateWithTrackedState(trackedAt(0, 0, 0), 1.0);
             model.updateWithTrackedState(trackedAt(0.5f, 0, 0), 1.5);
             // Velocity is 1 unit/s from the anchor at 1.5. At 0.08 s ahead the time it acts is
             // cut to 0.066 s, at 0.03 s it counts in full, and at 0.1 s the velocity is dropped
             // altogether. True as the second argument leaves it out too.
             EXPECT_NEAR(model.poseAt(1.58, false).m[9], 0.5f + 0.066f, 1e-5);
             EXPECT_NEAR(model.poseAt(1.53, false).m[9], 0.53f, 1e-5);
             EXPECT_FLOAT_EQ(model.poseAt(1.58, true).m[9], 0.5f);
             EXPECT_FLOAT_EQ(model.poseAt(1.6, false).m[9], 0.5f);
             model.setVelocityPrediction(false);
             EXPECT_FLOAT_EQ(model.poseAt(1.58, false).m[9], 0.5f);
         }},
        {"1,001 samples keep 100",
         [&] {
             TrackerMotionModel model;
             addStillSamples(model, 0.0, 10.0, 0.01);
             const auto state = model.getState();
             ASSERT_EQ(state->samples.size(), 100u);
             // The oldest go first: 100 samples ending at 10.0 start at 10.0 - 0.99 = 9.01. The
             // count still includes the dropped ones.
             EXPECT_NEAR(state->samples.front().timestamp, 9.01, 1e-9);
             EXPECT_EQ(state->deviceMotionCount, 1001);
         }},
        {"ready from the 11th sample",
         [&] {
             TrackerMotionModel model;
             // 0.00 to 0.09 makes ten samples, one too few; the next call adds exactly one. With
             // the IMU disabled no samples are waited for.
             addStillSamples(model, 0.0, 0.09, 0.01);
             EXPECT_FALSE(model.isReady());
             addStillSamples(model, 0.1, 0.1, 0.01);
             EXPECT_TRUE(model.isReady());
             TrackerMotionModel off;
             off.setImuDisabled(true);
             EXPECT_TRUE(off.isReady());
         }},
        {"IMU unavailable adds one neutral sample",
         [&] {
             TrackerMotionModel model;
             model.setImuAvailable(false);
             ReferencedPose state = trackedAt(1, 2, 3);
             state.pose.m[0] = 0.0f; // a quarter turn about z
             state.pose.m[1] = 1.0f;
             state.pose.m[3] = -1.0f;
             state.pose.m[4] = 0.0f;
             // With no IMU to supply samples, the tracked pose brings its own, an identity
             // attitude at 5.0, so that there is something to anchor to. The attitude does not
             // change after it, so a prediction repeats the tracked pose.
             model.updateWithTrackedState(state, 5.0);
             const auto snapshot = model.getState();
             ASSERT_EQ(snapshot->samples.size(), 1u);
             EXPECT_DOUBLE_EQ(snapshot->samples[0].timestamp, 5.0);
             EXPECT_FLOAT_EQ(snapshot->samples[0].attitude[3], 1.0f);
             EXPECT_EQ(snapshot->deviceMotionCount, 1);
             const Pose3f near = model.poseAt(5.005, false);
             for (int i = 0; i < 12; ++i)
                 EXPECT_FLOAT_EQ(near.m[i], state.pose.m[i]) << i;
             model.updateWithTrackedState(state, 5.1);
             EXPECT_EQ(model.getState()->deviceMotionCount, 1);
         }},
        {"a forced pose with a sample moves the anchor; without one drops it",
         [&] {
             TrackerMotionModel model;
             addStillSamples(model, 1.0, 1.1, 0.01);
             model.updateWithTrackedState(trackedAt(0, 0, 0), 1.05);
             ASSERT_TRUE(model.hasValidState());
             // A sample exists at 1.08, so the anchor takes the forced pose but keeps its own time
             // of 1.05, while lastPose reports the forced time. The jump of one unit is not
             // movement and must not turn into velocity.
             model.setStateAtTime(trackedAt(0, 1, 0), 1.08);
             Pose3f anchor;
             float attitude[4], gravity[3];
             double anchorTime;
             ASSERT_TRUE(model.anchoredState(anchor, attitude, gravity, anchorTime));
             EXPECT_DOUBLE_EQ(anchorTime, 1.05);
             EXPECT_FLOAT_EQ(anchor.m[10], 1.0f);
             double last;
             EXPECT_FLOAT_EQ(model.lastPose(&last).m[10], 1.0f);
             EXPECT_DOUBLE_EQ(last, 1.08);
             EXPECT_FLOAT_EQ(model.getState()->velocity[1], 0.0f);

             // 3.0 lies far beyond the newest sample at 1.1, so there is nothing to tie the pose
             // to: the anchor and the samples both go, and lastPose still answers the forced pose.
             model.setStateAtTime(trackedAt(0, 2, 0), 3.0);
             EXPECT_FALSE(model.hasValidState());
             EXPECT_FALSE(model.anchoredState(anchor, attitude, gravity, anchorTime));
             EXPECT_TRUE(model.getState()->samples.empty());
             EXPECT_FLOAT_EQ(model.lastPose(&last).m[10], 2.0f);
             EXPECT_DOUBLE_EQ(last, 3.0);
         }},
        {"the initial state holds until the first anchor",
         [&] {
             TrackerMotionModel model;
             double last = 0.0;
             EXPECT_EQ(model.lastPose(&last).m[0], 1.0f);
             EXPECT_EQ(model.initialState().frameId, -2);
             EXPECT_DOUBLE_EQ(last, -1.0);
             model.setInitialState(trackedAt(4, 0, 0));
             EXPECT_FLOAT_EQ(model.initialPose().m[9], 4.0f);
             model.updateWithTrackedState(trackedAt(1, 0, 0), 1.0);
             // Ignored, as the anchor set just before closes the initial state; reset then drops
             // the anchor but keeps the initial pose at 4.
             model.setInitialState(trackedAt(9, 0, 0));
             EXPECT_FLOAT_EQ(model.initialPose().m[9], 4.0f);
             model.reset();
             EXPECT_FLOAT_EQ(model.initialPose().m[9], 4.0f);
             EXPECT_FALSE(model.hasValidState());
         }},
        {"samplesBetween takes the ends and the samples strictly inside the margins",
         [&] {
             TrackerMotionModel model;
             addStillSamples(model, 1.0, 1.1, 0.01);
             // The margin admits samples strictly between 1.021 and 1.049, so 1.02 and 1.05 fall
             // out and 1.03 and 1.04 stay; with the two ends, made at the asked times, that gives
             // four.
             const std::vector<MotionSample> between = model.samplesBetween(1.015, 1.055, 0.006);
             ASSERT_EQ(between.size(), 4u);
             EXPECT_DOUBLE_EQ(between.front().timestamp, 1.015);
             EXPECT_NEAR(between[1].timestamp, 1.03, 1e-9);
             EXPECT_NEAR(between[2].timestamp, 1.04, 1e-9);
             EXPECT_DOUBLE_EQ(between.back().timestamp, 1.055);
             EXPECT_TRUE(TrackerMotionModel().samplesBetween(1.0, 1.1, 0.0).empty());
         }},
        {"gravity and device rotation: the sample at the time, else the last tracked one",
         [&] {
             TrackerMotionModel model;
             float g[3], r[9];
             EXPECT_FALSE(model.gravityAt(g, 1.0));
             EXPECT_TRUE(std::isnan(g[1]));
             EXPECT_FALSE(model.deviceRotationAt(r, 1.0));
             EXPECT_TRUE(std::isnan(r[4]));
             // A quarter turn about device z is one about camera −z.
             const double quarter[4] = {0, 0, std::sin(M_PI / 4.0), std::cos(M_PI / 4.0)};
             model.addDeviceMotion(motionEvent(1.0, quarter, zero));
             model.addDeviceMotion(motionEvent(1.01, quarter, zero));
             EXPECT_TRUE(model.gravityAt(g, 1.005));
             EXPECT_NEAR(g[2], 1.0f, 1e-6);
             EXPECT_TRUE(model.deviceRotationAt(r, 1.005));
             EXPECT_NEAR(r[1], -1.0f, 1e-6); // R10 of Rz(−90°)
             model.updateWithTrackedState(trackedAt(0, 0, 0), 1.01);
             // False does not mean NaN here: once a pose has been tracked, the output holds that
             // sample's gravity and rotation, and the return value alone tells that they are not
             // for 2.0.
             EXPECT_FALSE(model.gravityAt(g, 2.0));
             EXPECT_NEAR(g[2], 1.0f, 1e-6);
             EXPECT_FALSE(model.deviceRotationAt(r, 2.0));
             EXPECT_NEAR(r[3], 1.0f, 1e-6);
             float q[4];
             EXPECT_TRUE(model.predictedOrientationAt(q, 1.01));
             EXPECT_NEAR(std::fabs(q[3]), 1.0f, 1e-6);
             EXPECT_FALSE(TrackerMotionModel().predictedOrientationAt(q, 1.0));
         }},
        {"events without a finite time are ignored",
         [&] {
             TrackerMotionModel model;
             model.addDeviceMotion(motionEvent(NAN, identity, zero));
             model.addDeviceMotion(motionEvent(INFINITY, identity, zero));
             EXPECT_TRUE(model.getState()->samples.empty());
         }},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed ASSERT returns from its lambda only, so the remaining cases still run, and the
        // trace names the one that failed.
        c.run();
    }
}

TEST_F(TrackerMotionModelTest, DeviceVectorsTurnIntoCameraAxes)
{
    TrackerMotionModel model;
    // 0.6 and 0.8 make a unit quaternion about device x; its vector part turns like any vector, so
    // it ends up on camera -y with w unchanged.
    const double q[4] = {0.6, 0.0, 0.0, 0.8};
    const double rate[3] = {1.0, 2.0, 3.0};
    const double gravity[3] = {0.0, 0.0, -1.0};
    bv::DeviceMotionEvent event = motionEvent(1.0, q, rate, gravity);
    event.motion.userAcceleration[0] = 0.5;
    model.addDeviceMotion(event);
    const MotionSample s = model.getState()->samples.at(0);
    EXPECT_NEAR(s.attitude[0], 0.0f, 1e-5);
    EXPECT_NEAR(s.attitude[1], -0.6f, 1e-5);
    EXPECT_NEAR(s.attitude[3], 0.8f, 1e-5);
    EXPECT_NEAR(s.rotationRate[0], -2.0f, 1e-5);
    EXPECT_NEAR(s.rotationRate[1], -1.0f, 1e-5);
    EXPECT_NEAR(s.rotationRate[2], -3.0f, 1e-5);
    EXPECT_NEAR(s.gravity[2], 1.0f, 1e-5);
    EXPECT_NEAR(s.userAcceleration[1], -0.5f * 9.81f, 1e-5);
    // Gravity and user acceleration come in g and are summed in m/s²: -0.5 × 9.81 on y from the
    // user part, 9.81 on z from gravity. The gravity field itself stays in g.
    EXPECT_NEAR(s.acceleration[1], -0.5f * 9.81f, 1e-5);
    EXPECT_NEAR(s.acceleration[2], 9.81f, 1e-5);
}

// A calibration's translation never reaches rates, gravity or accelerations: they only turn.
TEST_F(TrackerMotionModelTest, SlotZeroCalibrationOnlyRotatesVectors)
{
    DeviceCalibrationRecord record;
    record.slot = 0;
    record.kind = kImuExtrinsicsRecordKind;
    // The translation is large against the unit vectors below, so any leak of it into them would
    // show.
    record.firstPose = Pose3f::fromRotationAndTranslation(
        rotationMatrixFromEulerAngles3f({0.0f, 0.0f, static_cast<float>(M_PI / 2.0)}), {5.0f, 6.0f, 7.0f});
    DeviceCalibrationRegistry::instance().publish(record);

    TrackerMotionModel model;
    const double identity[4] = {0, 0, 0, 1};
    const double rate[3] = {1.0, 0.0, 0.0};
    const double gravity[3] = {0.0, 1.0, 0.0};
    model.addDeviceMotion(motionEvent(1.0, identity, rate, gravity));
    const MotionSample s = model.getState()->samples.at(0);

    // The inverse of a quarter turn about z: x → −y, y → x.
    EXPECT_NEAR(s.rotationRate[0], 0.0f, 1e-6);
    EXPECT_NEAR(s.rotationRate[1], -1.0f, 1e-6);
    EXPECT_NEAR(s.rotationRate[2], 0.0f, 1e-6);
    EXPECT_NEAR(s.gravity[0], 1.0f, 1e-6);
    EXPECT_NEAR(s.gravity[1], 0.0f, 1e-6);
    EXPECT_NEAR(s.gravity[2], 0.0f, 1e-6);
    EXPECT_NEAR(s.acceleration[0], 9.81f, 1e-5);
    EXPECT_FLOAT_EQ(s.attitude[3], 1.0f);
}

// Fed a turning device's device-motion stream and one tracked pose, the model predicts the
// camera rotation the device truly had.
TEST_F(TrackerMotionModelTest, PredictedRotationFollowsTheFixture)
{
    kvtest::ImuFixtureSettings settings;
    // A unit axis (0.2304 + 0.36 + 0.4096 = 1) with no zero component, so a swapped or flipped
    // camera axis shows up in the result.
    settings.axis[0] = 0.48;
    settings.axis[1] = 0.6;
    settings.axis[2] = 0.64;
    settings.spinRate = 1.0;
    settings.wobbleAmplitude = 0.3;
    settings.wobbleFrequency = 1.5;
    settings.duration = 1.0;
    const kvtest::ImuFixture fixture(settings);
    TrackerMotionModel model;
    for (const kvtest::ImuFixture::Event& event : fixture.events())
        if (event.kind == kvtest::ImuFixture::DeviceMotion)
            model.addDeviceMotion(event.motion);

    // Camera axes: the device's turned by the fixed axes above (R_camera = R_device · C).
    BVMatrix3<double> c;
    std::copy(kDeviceToCamera, kDeviceToCamera + 9, c.m);
    auto cameraRotation = [&](double t) {
        const BVMatrix3<double> device = fixture.devicePoseAt(t).rotation();
        BVMatrix3<double> out;
        for (int col = 0; col < 3; ++col)
            for (int row = 0; row < 3; ++row)
                out(row, col) = device(row, 0) * c(0, col) + device(row, 1) * c(1, col) +
                                device(row, 2) * c(2, col);
        return out;
    };
    const double tracked = 100.3;
    ReferencedPose state;
    state.frameId = 0;
    state.pose = Pose3d::fromRotationAndTranslation(cameraRotation(tracked), {0.0, 0.0, 0.0}).toFloat();
    model.updateWithTrackedState(state, tracked);

    double worst = 0.0;
    // True keeps velocity out. The single anchor at 100.3 serves the whole half second, and the
    // largest error must stay under 0.002 rad, about 0.11°.
    for (double x = tracked + 0.005; x < tracked + 0.5; x += 0.0137)
        worst = std::max(worst, rotationAngleBetween(widen(model.poseAt(x, true)), cameraRotation(x)));
    EXPECT_LT(worst, 2e-3);
    // The prediction does turn: half a second of the fixture is far more than the error.
    EXPECT_GT(rotationAngleBetween(cameraRotation(tracked), cameraRotation(tracked + 0.45)), 0.2);
}

TEST(ReferencedPose, ResolvesToTheTrackersFrame)
{
    ReferencedPose referenced;
    referenced.pose = Pose3f::identity();
    referenced.pose.m[9] = 1.0f;
    referenced.frameTransform1 = Pose3f::identity();
    referenced.frameTransform2 = Pose3f::identity();
    referenced.frameTransform2.m[10] = 2.0f;
    struct Case {
        int32_t frameId;
        bool unset;
        float tx, ty;
    };
    // Id 2 applies the inverse of its frame's transform, moving y from 0 to -2; id 1 has an
    // identity transform here and changes nothing. The ids outside 0 to 2 have no frame and
    // resolve to NaN.
    const Case cases[] = {{0, false, 1, 0}, {1, false, 1, 0}, {2, false, 1, -2},
                          {3, true, 0, 0},  {-1, true, 0, 0}, {-2, true, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frameId);
        referenced.frameId = c.frameId;
        const Pose3f resolved = referenced.resolved();
        if (c.unset) {
            for (float v : resolved.m)
                EXPECT_TRUE(std::isnan(v));
        } else {
            EXPECT_FLOAT_EQ(resolved.m[9], c.tx);
            EXPECT_FLOAT_EQ(resolved.m[10], c.ty);
        }
    }
    // A default pose is unset in both ways: an id without a frame and NaN entries.
    const ReferencedPose none;
    EXPECT_EQ(none.frameId, -1);
    EXPECT_TRUE(none.pose.hasNaN());
}

} // namespace
