// The upright RGB-D tracker: the world's y axis put on the device's vertical (all of the tilt on
// the first frame, 1 % later), the height band and the pull towards a detected floor.

#include "RgbdFixtures.h"

#include "base/geometry/Rotations.h"
#include "frames/session/DeviceMotionEvent.h"
#include "tracking/dense/variants/rgbd/UprightRgbdTracker.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace bv;
using rgbdtest::RgbdInput;

namespace {

constexpr double kFrameInterval = 1.0 / 30.0;
constexpr float kHorizon = 0.1f; // rays steeper than this (y / z) reach the floor

KV::Intrinsics camera() { return rgbdtest::pinhole(160, 120, 150.0f); }

void wall(RgbdInput& in, double t)
{
    rgbdtest::makeInput(in, camera(), t, [](int32_t, int32_t) { return 1500.0f; }, rgbdtest::texture);
}

// A camera 1.5 m above a floor, looking level (y down): the lower half sees the floor (with a
// millimetre ripple, as measured depth has) up to 15 m away, the rest a wall 4 m ahead.
void floorView(RgbdInput& in, double t)
{
    const KV::Intrinsics k = camera();
    rgbdtest::makeInput(in, k, t,
                        [k](int32_t x, int32_t y) {
                            const float down = (float(y) + 0.5f - k.cy) / k.fy;
                            const float z = down > kHorizon ? 1.5f / down : 4.0f;
                            const float ripple = 1.0f + 0.001f * std::sin(float(7 * x + 13 * y));
                            return 1000.0f * z * ripple;
                        },
                        rgbdtest::texture);
}

// Device-motion events of a constant attitude (x, y, z, w) from t0 to t1.
void feedAttitude(UprightRgbdTracker& tracker, const double q[4], double t0, double t1)
{
    const BVMatrix3<double> r = rotationMatrixFromQuaternion3d({q[0], q[1], q[2], q[3]});
    for (double t = t0; t <= t1 + 1e-9; t += 0.005) {
        DeviceMotionEvent event;
        event.timestamp = t;
        for (int i = 0; i < 4; ++i)
            event.motion.attitudeQuaternion[i] = q[i];
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                event.motion.rotationMatrix[row * 3 + col] = r(row, col);
        for (int i = 0; i < 3; ++i) {
            event.motion.rotationRate[i] = 0.0;
            event.motion.gravity[i] = i == 2 ? -1.0 : 0.0;
            event.motion.userAcceleration[i] = 0.0;
        }
        tracker.handleDeviceMotionEvent(event);
    }
}

// The device's vertical in camera axes: the second row of Rx(−90°) · D.
void deviceVertical(UprightRgbdTracker& tracker, double t, double u[3])
{
    float d[9];
    ASSERT_TRUE(tracker.inner().deviceRotationAt(d, t));
    // Second row of Rx(−90°) = (0, 0, 1): the third row of D.
    u[0] = d[2];
    u[1] = d[5];
    u[2] = d[8];
}

double angleToVertical(const Pose3f& pose, const double u[3])
{
    const double v[3] = {pose.r(1, 0), pose.r(1, 1), pose.r(1, 2)};
    const double dot = v[0] * u[0] + v[1] * u[1] + v[2] * u[2];
    return std::acos(std::fmax(-1.0, std::fmin(1.0, dot))) * 180.0 / M_PI;
}

Pose3f tilted(double degrees)
{
    const BVMatrix3<float> r = rotationMatrixFromQuaternion3f(
        quaternionFromAngleAxis(float(degrees * M_PI / 180.0), BVVector3<float>{1.0f, 0.0f, 0.3f}));
    Pose3f p = Pose3f::identity();
    std::copy(r.m, r.m + 9, p.m);
    return p;
}

} // namespace

TEST(UprightRgbdTracker, TheFirstFrameLosesItsWholeTiltAndLaterFramesOnePercent)
{
    UprightRgbdTracker tracker;
    tracker.setAnchorFloor(false);
    // The device stands turned about z by 20 degrees.
    const double q[4] = {0, 0, std::sin(M_PI / 18.0), std::cos(M_PI / 18.0)};
    feedAttitude(tracker, q, 0.9, 1.3);
    tracker.setInitialCameraPose(tilted(12.0), 0);
    RgbdInput a, b;
    wall(a, 1.0);
    wall(b, 1.0 + kFrameInterval);
    double u[3];
    deviceVertical(tracker, 1.0, u);
    Pose3f pose;
    ASSERT_TRUE(tracker.trackDepthFrame(a.depth, a.intensity, pose));
    EXPECT_LT(angleToVertical(pose, u), 0.05);

    // Tilt the tracker's world again: the next frame takes away 1 % of it.
    const Pose3f again = pose * tilted(8.0);
    tracker.setPoseAtTime(again, 1.0);
    const double before = angleToVertical(again, u);
    ASSERT_GT(before, 5.0);
    ASSERT_TRUE(tracker.trackDepthFrame(b.depth, b.intensity, pose));
    EXPECT_NEAR(angleToVertical(pose, u), 0.99 * before, 0.02);
}

TEST(UprightRgbdTracker, HeightsAreClampedToTheBand)
{
    struct Case {
        float height, expected;
    };
    const Case cases[] = {{-5.0f, -3.0f}, {1.0f, 0.2f}, {-1.0f, -1.0f}};
    for (const Case& c : cases) {
        UprightRgbdTracker tracker;
        tracker.setAlignGravity(false);
        tracker.setAnchorFloor(false);
        tracker.setClampHeight(true);
        tracker.setInitialCameraPose(Pose3f::fromTranslation(0.0f, c.height, 0.0f), 0);
        RgbdInput in;
        wall(in, 1.0);
        Pose3f pose;
        ASSERT_TRUE(tracker.trackDepthFrame(in.depth, in.intensity, pose));
        EXPECT_EQ(pose.m[10], c.expected) << c.height;
        EXPECT_EQ(tracker.lastHeight(), c.expected) << c.height;
        // The inner tracker continues in the clamped world.
        Pose3f inner;
        ASSERT_TRUE(tracker.inner().poseAtTime(inner, 1.0, nullptr));
        EXPECT_NEAR(inner.m[10], c.expected, 1e-5f) << c.height;
    }
}

TEST(UprightRgbdTracker, TheHeightIsPulledTowardsTheFloor)
{
    UprightRgbdTracker tracker;
    tracker.setAlignGravity(false);
    // Frame 1 sets no estimate (the estimator needs two calls since its last run); frame 2
    // measures the floor 1.5 m below (height −1.5 with the floor at 0, y down) and moves a tenth
    // of the way; frame 3 shifts the last estimate with the camera; frame 4 measures again.
    const float expected[] = {0.0f, -0.15f, -0.285f, -0.4065f};
    for (int k = 0; k < 4; ++k) {
        RgbdInput in;
        floorView(in, 1.0 + k * kFrameInterval);
        Pose3f pose;
        ASSERT_TRUE(tracker.trackDepthFrame(in.depth, in.intensity, pose)) << k;
        ASSERT_EQ(tracker.lastStatus(), 4) << k;
        EXPECT_NEAR(pose.m[10], expected[k], 0.005f) << "frame " << k;
    }
    EXPECT_NEAR(tracker.floorHeight(), -1.5f, 0.01f);
    // A reset forgets the floor comparison and the height.
    tracker.reset();
    EXPECT_TRUE(std::isnan(tracker.lastHeight()));
}

TEST(UprightRgbdTracker, AnInnerFailureWithAPoseAtTheTimeIsReportedAsRecovered)
{
    UprightRgbdTracker tracker;
    tracker.setAlignGravity(false);
    tracker.setAnchorFloor(false);
    RgbdInput a, b;
    rgbdtest::roomInput(a, kvtest::roomOrbitPose(20.0), 1.0);
    Pose3f moved = kvtest::roomOrbitPose(20.0);
    moved.m[9] += 0.04f; // 4 cm in 10 ms: the inner tracker refuses it
    rgbdtest::roomInput(b, moved, 1.01);
    Pose3f pose;
    ASSERT_TRUE(tracker.trackDepthFrame(a.depth, a.intensity, pose));
    EXPECT_TRUE(tracker.trackDepthFrame(b.depth, b.intensity, pose));
    EXPECT_EQ(tracker.inner().lastStatus(), -1);
    EXPECT_EQ(tracker.lastStatus(), 1);
    EXPECT_FALSE(tracker.lastStatusDetails().flag0);
    EXPECT_LT(rgbdtest::translationLength(pose), 1e-5) << "the inner tracker's pose at that time";
}
