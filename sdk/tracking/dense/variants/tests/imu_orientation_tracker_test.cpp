#include "tracking/dense/variants/inertial/ImuOrientationTracker.h"

#include "frames/color/MultiCameraColorFrame.h"
#include "kvtest/ImuFixture.h"
#include "kvtrack/ReplayTracker.h"
#include "tracking/dense/attitude/UnscentedAttitudeFilter.h"
#include "tracking/history/PoseHistory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

using bv::ImuOrientationTracker;
using kvtest::ImuFixture;

constexpr double kStart = 100.0;
constexpr double kInside = 101.0; // a time the still device below covers

// A still, level device with exact sensors, two seconds from kStart, with device-motion samples.
const ImuFixture& stillDevice()
{
    static const ImuFixture fixture([] {
        kvtest::ImuFixtureSettings settings;
        settings.startTime = kStart;
        settings.duration = 2.0;
        return settings;
    }());
    return fixture;
}

// The same device rolled by 30 degrees about its x axis.
const ImuFixture& rolledDevice()
{
    static const ImuFixture fixture([] {
        kvtest::ImuFixtureSettings settings;
        settings.startTime = kStart;
        settings.duration = 2.0;
        settings.initialOrientation[0] = std::sin(15.0 * 3.14159265358979323846 / 180.0);
        settings.initialOrientation[3] = std::cos(15.0 * 3.14159265358979323846 / 180.0);
        return settings;
    }());
    return fixture;
}

void feedImu(ImuOrientationTracker& tracker, bool withDeviceMotion,
             const ImuFixture& device = stillDevice())
{
    for (const ImuFixture::Event& e : device.events()) {
        if (e.kind == ImuFixture::Gyroscope)
            tracker.handleGyroscopeEvent(ImuFixture::gyroscopeEvent(e.values));
        else if (e.kind == ImuFixture::Accelerometer)
            tracker.handleAccelerometerEvent(ImuFixture::accelerometerEvent(e.values));
        else if (withDeviceMotion)
            tracker.handleDeviceMotionEvent(e.motion);
    }
}

bool allNaN(const Pose3f& pose)
{
    for (float v : pose.m)
        if (!std::isnan(v))
            return false;
    return true;
}

class ImuOrientationTrackerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        bv::UnscentedAttitudeFilter::install();
        tracker = std::make_unique<ImuOrientationTracker>();
        tracker->setSynchronousImuIntake(true);
    }
    void TearDown() override
    {
        tracker.reset();
        bv::AttitudeFilter::setCreationHook(nullptr);
    }

    std::unique_ptr<ImuOrientationTracker> tracker;
};

// An identity history orientation is the −90° turn about Y in the camera convention, with zero
// translation; the frame is tracked and its pose handed to the motion model and the history.
TEST_F(ImuOrientationTrackerTest, IdentityOrientationIsTheQuarterTurnAboutY)
{
    EXPECT_FALSE(tracker->isReadyToTrack());
    feedImu(*tracker, false);
    EXPECT_TRUE(tracker->isReadyToTrack());

    Pose3f pose;
    ASSERT_TRUE(tracker->trackFrames(nullptr, kvtest::replayColourFrame(kInside, 8, 6), pose));
    // Columns of Ry(−90°): (0, 0, 1), (0, 1, 0), (−1, 0, 0). The filter levels a still device to
    // within a few 1e-5 rad.
    const float expected[12] = {0, 0, 1, 0, 1, 0, -1, 0, 0, 0, 0, 0};
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(pose.m[i], expected[i], 2e-4) << i;
    for (int i = 9; i < 12; ++i)
        EXPECT_EQ(pose.m[i], 0.0f);
    EXPECT_EQ(tracker->lastStatus(), 4);
    const bv::TrackerStatusDetails details = tracker->lastStatusDetails();
    EXPECT_FALSE(details.flag0); // lost
    EXPECT_FALSE(details.flag1); // weak
    EXPECT_TRUE(details.flag6);  // converged

    const bv::PoseHistoryStatistics stats = tracker->poseHistory()->statistics();
    EXPECT_EQ(stats.poseRecords, 1);
    EXPECT_DOUBLE_EQ(stats.newestPose.time, kInside);
    EXPECT_TRUE(tracker->motionModel().hasValidState());

    // Past the newest gyroscope sample the orientation is extrapolated, still tracked.
    bv::ReferencedPose state;
    bv::PoseQueryStatus status;
    EXPECT_TRUE(tracker->stateAtTime(state, kStart + 5.0, false, &status));
    EXPECT_EQ(status.rotationQuality, 1);
    EXPECT_EQ(state.frameId, ImuOrientationTracker::kObservationSourceId);
    EXPECT_NEAR(state.pose.m[2], 1.0f, 2e-4);
}

// The history's orientation q is reported as the rotation of q* ⊗ Q: a device rolled by 30 degrees
// gives Rx(−30°)·Ry(−90°).
TEST_F(ImuOrientationTrackerTest, RolledDeviceIsReportedThroughTheConjugate)
{
    feedImu(*tracker, false, rolledDevice());
    Pose3f pose;
    ASSERT_TRUE(tracker->trackFrames(nullptr, kvtest::replayColourFrame(kInside, 8, 6), pose));
    const float c = std::sqrt(3.0f) / 2.0f;
    const float expected[12] = {0, 0.5f, c, 0, c, -0.5f, -1, 0, 0, 0, 0, 0};
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(pose.m[i], expected[i], 1e-3) << i;
}

// Without an orientation at the frame time the pose is all NaN, the status −1 (lost and weak),
// and stateAtTime still answers, with the identity and rotation quality 0.
TEST_F(ImuOrientationTrackerTest, NoOrientationBeforeTheFirstGyroscopeSample)
{
    Pose3f pose = Pose3f::identity();
    EXPECT_FALSE(tracker->trackFrames(nullptr, kvtest::replayColourFrame(kInside, 8, 6), pose));
    EXPECT_TRUE(allNaN(pose));
    EXPECT_EQ(tracker->lastStatus(), -1);
    const bv::TrackerStatusDetails details = tracker->lastStatusDetails();
    EXPECT_TRUE(details.flag0);
    EXPECT_TRUE(details.flag1);
    EXPECT_FALSE(details.flag6);
    EXPECT_EQ(tracker->poseHistory()->statistics().poseRecords, 0);

    // A frame without colour has no time either.
    feedImu(*tracker, false);
    EXPECT_FALSE(tracker->trackFrames(nullptr, nullptr, pose));
    EXPECT_TRUE(allNaN(pose));

    bv::ReferencedPose state;
    bv::PoseQueryStatus status;
    EXPECT_TRUE(tracker->stateAtTime(state, kStart - 10.0, false, &status));
    EXPECT_EQ(status.rotationQuality, 0);
    EXPECT_NEAR(state.pose.m[2], 1.0f, 1e-6);
}

// Device-motion events change nothing, also once the engine has switched the tracker to the
// device-motion path.
TEST_F(ImuOrientationTrackerTest, DeviceMotionEventsChangeNothing)
{
    ImuOrientationTracker plain;
    plain.setSynchronousImuIntake(true);
    feedImu(plain, false);
    feedImu(*tracker, true);
    for (double t : {kStart + 0.5, kInside, kStart + 3.0}) {
        bv::ReferencedPose a, b;
        tracker->stateAtTime(a, t, false, nullptr);
        plain.stateAtTime(b, t, false, nullptr);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(a.pose.m[i], b.pose.m[i]);
    }

    tracker->configure(true, false, 0, false, true);
    kvtest::ImuFixtureSettings settings;
    settings.spinRate = 1.0;
    const ImuFixture turning(settings);
    for (const ImuFixture::Event& e : turning.events())
        if (e.kind == ImuFixture::DeviceMotion)
            tracker->handleDeviceMotionEvent(e.motion);
    const Pose3f attitude = tracker->attitudePose();
    const Pose3f identity = Pose3f::identity();
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(attitude.m[i], identity.m[i]);
    EXPECT_FALSE(tracker->motionModel().hasValidState());
}

// A multi-camera frame is tracked at its selected camera's time; an index outside it throws.
TEST_F(ImuOrientationTrackerTest, MultiCameraFramesUseTheSelectedCamera)
{
    feedImu(*tracker, false);
    bv::MultiCameraColorFrame frame;
    frame.addCamera(kvtest::replayColourFrame(kStart - 50.0, 8, 6)); // before the history
    frame.addCamera(kvtest::replayColourFrame(kInside, 8, 6));
    Pose3f pose;
    frame.setCurrentCameraIndex(1);
    EXPECT_TRUE(tracker->trackMultiCamera(frame, pose));
    EXPECT_EQ(tracker->lastStatus(), 4);
    frame.setCurrentCameraIndex(0);
    EXPECT_FALSE(tracker->trackMultiCamera(frame, pose));
    EXPECT_EQ(tracker->lastStatus(), -1);
    frame.setCurrentCameraIndex(2);
    EXPECT_THROW(tracker->trackMultiCamera(frame, pose), std::out_of_range);

    // Through the base's sample entry as well.
    bv::TrackerInputSample sample;
    auto shared = std::make_shared<bv::MultiCameraColorFrame>();
    shared->addCamera(kvtest::replayColourFrame(kInside, 8, 6));
    sample.multiCameraFrame = shared;
    EXPECT_TRUE(tracker->processSample(sample));
}

} // namespace
