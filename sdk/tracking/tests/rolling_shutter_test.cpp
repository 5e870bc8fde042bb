/*
 * Tests the per-row correction of depth frames taken while the device turns. Rendered frames of a
 * plane and a sphere go in together with motion data, either gyroscope records in a PoseHistory or
 * events in a TrackerMotionModel. The tests check the row transforms first, then the cases where
 * correction is refused, and finally the corrected depth against a reference rendering. Motion has
 * to be added before a transform is requested, with timestamps close to the frame's exposure
 * start.
 */
#include "tracking/rolling/RollingShutterCorrection.h"

#include "base/geometry/Rotations.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/session/DeviceMotionEvent.h"
#include "kvtest/ImuFixture.h"
#include "kvtest/SyntheticDepthScene.h"
#include "tracking/history/PoseHistory.h"
#include "tracking/motion/TrackerMotionModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using kvtest::ImuFixture;

// Frames and motion records are both placed relative to this time, so the offsets in the tests are
// distances from the start of exposure.
constexpr double kExposureStart = 50.0;

kvtest::DepthScene wallAndBall()
{
    kvtest::DepthScene scene;
    const float n[3] = {0.3f, 0.1f, -1.0f};
    const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Dividing the normal and the offset by the same length (the square root of 1.1, about 1.049)
    // gives a unit normal without moving the plane.
    scene.planes.push_back({n[0] / length, n[1] / length, n[2] / length, 2.0f / length});
    scene.spheres.push_back({0.2f, -0.1f, 1.4f, 0.25f});
    return scene;
}

// Gyroscope records of a device turning at `rate` about the camera's y axis (the history's default
// extrinsics turn camera y into IMU −x).
void addYawGyro(bv::PoseHistory& history, double from, double to, double rate)
{
    // Repeatedly adding 0.005 builds up rounding error, and the 1e-9 slack keeps the record at the
    // end time from being lost to it.
    for (double t = from; t <= to + 1e-9; t += 0.005)
        history.addGyroscope(ImuFixture::gyroscopeEvent(ImuFixture::imuValues(t, -rate, 0.0, 0.0)));
}

// The bound is inclusive, so a tolerance of 0 still accepts an exact identity.
bool isIdentity(const Pose3f& pose, float tolerance)
{
    const Pose3f identity = Pose3f::identity();
    for (int i = 0; i < 12; ++i)
        if (std::fabs(pose.m[i] - identity.m[i]) > tolerance)
            return false;
    return true;
}

// The camera turning about its y axis, as a camera-to-world pose.
Pose3f yawPose(float angle)
{
    return Pose3f::fromRotationAndTranslation(rotationMatrixFromEulerAngles3f({0.0f, angle, 0.0f}),
                                              {0.0f, 0.0f, 0.0f});
}

TEST(RollingShutterCorrection, RowTransformsAndFailures)
{
    const kvtest::DepthSceneCamera camera = kvtest::vgaDepthCamera();
    const std::vector<float> depth = kvtest::renderDepthMillimetres(camera, wallAndBall());
    DepthFrameData frame;
    kvtest::depthFrameFromMillimetres(frame, camera, depth, kExposureStart);

    bv::PoseHistory turning;
    addYawGyro(turning, kExposureStart - 0.2, kExposureStart + 0.1, 1.0);
    std::vector<Pose3f> transforms;
    ASSERT_TRUE(bv::rowTransformsFromHistory(frame, turning, transforms));
    ASSERT_EQ(transforms.size(), 480u);
    // With a history the reference row is (480 - 1) / 2 = 239. Row 240 is one row step later and
    // already turned by 0.033 / 480, about 6.9e-5 rad, well above the tolerance.
    EXPECT_TRUE(isIdentity(transforms[239], 1e-6f));
    EXPECT_FALSE(isIdentity(transforms[240], 1e-6f));
    // Row 0 is 239 row steps before the middle: turned back by 239 × 0.033 / 480 rad about y.
    EXPECT_NEAR(std::atan2(transforms[0].r(0, 2), transforms[0].r(0, 0)), -239 * 0.033 / 480, 1e-5);

    // Exposed 0.05 s after the newest gyroscope record still works, 0.11 s does not.
    bv::PoseHistory stale;
    addYawGyro(stale, kExposureStart - 0.3, kExposureStart - 0.05, 1.0);
    EXPECT_TRUE(bv::rowTransformsFromHistory(frame, stale, transforms));
    bv::PoseHistory older;
    addYawGyro(older, kExposureStart - 0.3, kExposureStart - 0.11, 1.0);
    EXPECT_FALSE(bv::rowTransformsFromHistory(frame, older, transforms));
    DepthFrameData target;
    EXPECT_FALSE(bv::correctRollingShutterWithHistory(frame, older, target, 0.5f));
    // The failed correction must leave the default target empty.
    EXPECT_EQ(target.millimeterImage.width, 0);

    // The motion model's rows are centred on R/2 = 240.
    bv::TrackerMotionModel model;
    for (double t = kExposureStart - 0.05; t <= kExposureStart + 0.05; t += 0.01) {
        bv::DeviceMotionEvent event;
        event.timestamp = t;
        // The quaternion stores its scalar part last, so this is the identity attitude.
        const double identity[4] = {0, 0, 0, 1};
        std::copy(identity, identity + 4, event.motion.attitudeQuaternion);
        // Device axes turn into camera axes as (x, y, z) → (−y, −x, −z): camera y is device −x.
        const double rate[3] = {-1.0, 0.0, 0.0};
        // A device x rate of -1 becomes a camera y rate of +1 rad/s, the same turn as in the
        // gyroscope part above.
        std::copy(rate, rate + 3, event.motion.rotationRate);
        for (int i = 0; i < 3; ++i)
            event.motion.gravity[i] = event.motion.userAcceleration[i] = 0.0;
        model.addDeviceMotion(event);
    }
    ASSERT_TRUE(bv::rowTransformsFromMotionModel(frame, model, transforms));
    // Zero tolerance demands an exact identity here. The centre is one row later than with the
    // history, so row 0 below is 240 steps back instead of 239.
    EXPECT_TRUE(isIdentity(transforms[240], 0.0f));
    EXPECT_NEAR(std::atan2(transforms[0].r(0, 2), transforms[0].r(0, 0)), -240 * 0.033 / 480, 1e-5);
    // A model without any events has no motion to offer and must report failure.
    EXPECT_FALSE(bv::rowTransformsFromMotionModel(frame, bv::TrackerMotionModel(), transforms));
}

// A still device needs no correction: false, and the target keeps what it had.
TEST(RollingShutterCorrection, StillDeviceLeavesTheTargetUntouched)
{
    const kvtest::DepthSceneCamera camera = kvtest::vgaDepthCamera();
    DepthFrameData frame;
    kvtest::depthFrameFromMillimetres(frame, camera, kvtest::renderDepthMillimetres(camera, wallAndBall()), kExposureStart);
    kvtest::DepthSceneCamera small;
    small.width = 8;
    small.height = 4;
    DepthFrameData target;
    // The target starts as an 8 × 4 frame of 900 mm, unlike the source in size and content, so any
    // write to it would be noticed below.
    kvtest::depthFrameFromMillimetres(target, small, std::vector<float>(32, 900.0f), 1.0);

    bv::PoseHistory still;
    addYawGyro(still, kExposureStart - 0.2, kExposureStart + 0.1, 0.0);
    EXPECT_FALSE(bv::correctRollingShutterWithHistory(frame, still, target, 0.5f));
    bv::TrackerMotionModel model;
    bv::DeviceMotionEvent event;
    // A single event with zero rotation rate, stamped at the exposure start, is the model's whole
    // input.
    event.timestamp = kExposureStart;
    const double identity[4] = {0, 0, 0, 1};
    std::copy(identity, identity + 4, event.motion.attitudeQuaternion);
    for (int i = 0; i < 3; ++i)
        event.motion.rotationRate[i] = event.motion.gravity[i] = event.motion.userAcceleration[i] = 0.0;
    model.addDeviceMotion(event);
    EXPECT_FALSE(bv::correctRollingShutterWithMotionModel(frame, model, target, 0.5f));
    EXPECT_EQ(target.millimeterImage.width, 8);
    EXPECT_FLOAT_EQ(*target.millimeterImage.pixelAt(3, 2), 900.0f);
    EXPECT_NE(target.kind, nullptr);
}

// A plane and a sphere rendered row by row during a 60°/s yaw, corrected with the gyroscope, come
// out close to the frame rendered entirely at the middle row's orientation.
TEST(RollingShutterCorrection, CorrectedFrameMatchesTheMiddleRowView)
{
    const kvtest::DepthSceneCamera camera = kvtest::vgaDepthCamera();
    const double rate = M_PI / 3.0;
    // Time between rows: 0.033 / 480 is about 6.9e-5 s, so the whole frame spans a turn of nearly
    // 2°.
    const float step = static_cast<float>(0.033 / camera.height);
    kvtest::DepthScene moving = wallAndBall();
    const int32_t middle = (camera.height - 1) / 2;
    for (int32_t i = 0; i < camera.height; ++i)
        moving.rowPoses.push_back(yawPose(static_cast<float>(rate * double(float(i) * step))));
    kvtest::DepthScene reference = wallAndBall();
    // Every reference row gets the pose of row 239, about 0.99° into the turn. The angle uses the
    // same float arithmetic as the moving rows, so row 239 has the same pose in both scenes.
    reference.rowPoses.assign(size_t(camera.height), yawPose(static_cast<float>(rate * double(float(middle) * step))));

    DepthFrameData frame;
    kvtest::depthFrameFromMillimetres(frame, camera, kvtest::renderDepthMillimetres(camera, moving), kExposureStart);
    const std::vector<float> expected = kvtest::renderDepthMillimetres(camera, reference);
    bv::PoseHistory history;
    addYawGyro(history, kExposureStart - 0.2, kExposureStart + 0.1, rate);
    DepthFrameData corrected;
    ASSERT_TRUE(bv::correctRollingShutterWithHistory(frame, history, corrected, 0.5f));

    double correctedError = 0.0, uncorrectedError = 0.0;
    int64_t compared = 0, covered = 0;
    for (int32_t y = 0; y < camera.height; ++y)
        for (int32_t x = 0; x < camera.width; ++x) {
            const float truth = expected[size_t(y) * size_t(camera.width) + size_t(x)];
            const float original = *frame.millimeterImage.pixelAt(x, y);
            const float fixed = *corrected.millimeterImage.pixelAt(x, y);
            // The negated comparison drops zero, negative and NaN truth values in one test.
            if (!(truth > 0.0f) || std::isnan(original))
                continue;
            // Counted before the corrected pixel is examined, so holes left by the correction
            // lower the ratio checked below.
            ++covered;
            if (std::isnan(fixed))
                continue;
            ++compared;
            // Both errors are summed over the same pixels, which keeps the two means comparable.
            correctedError += std::fabs(fixed - truth);
            uncorrectedError += std::fabs(original - truth);
        }
    // More than nine tenths of the covered pixels must survive, so a correction cannot pass by
    // leaving mostly holes. With nothing covered, 0 > 0 fails and the test stops before dividing
    // by zero.
    ASSERT_GT(compared, covered * 9 / 10);
    correctedError /= double(compared);
    uncorrectedError /= double(compared);
    std::cout << "mean depth error (mm): uncorrected " << uncorrectedError << ", corrected "
              << correctedError << "\n";
    // The distortion has to be clearly present first, otherwise the relative limit would prove
    // little. An uncorrected mean of 10 mm, for example, requires a corrected mean below 2 mm.
    EXPECT_GT(uncorrectedError, 5.0);
    EXPECT_LT(correctedError, 0.2 * uncorrectedError);
}

} // namespace
