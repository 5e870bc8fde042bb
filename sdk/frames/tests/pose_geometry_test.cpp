// Pose interpolation, pose comparison and view geometry.

#include "frames/geometry/PoseGeometry.h"

#include "base/geometry/Rotations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Checks pose interpolation, pose comparison, view geometry and the 4x4 to 3x4 pose conversion
// against values worked out by hand. The tests build their inputs as turns about z or as literal
// vectors, call the library function, then compare either the twelve stored pose values or an
// angle read back from the rotation. Angles are in degrees in the first helpers and in radians at
// the library calls. The tests share no mutable state, so they can run in any order.
constexpr float kPi = 3.14159265358979f;

Pose3f poseAboutZ(float degrees, BVVector3<float> t = {0, 0, 0})
{
    return Pose3f::fromRotationAndTranslation(
        rotationMatrixFromEulerAngles3f({0, 0, degrees * kPi / 180}), t);
}

// Reads the angle from the first rotation column, so it holds only for turns about z. The result
// lies within −180 to 180, and angles near the seam must be compared modulo 360.
float yawDegrees(const Pose3f& p) { return std::atan2(p.r(1, 0), p.r(0, 0)) * 180 / kPi; }

// Compares all twelve stored values: the column-major rotation in m[0] to m[8], then the
// translation in m[9] to m[11].
void expectPoseNear(const Pose3f& a, const Pose3f& b, float tolerance)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "value " << i;
}

TEST(PoseInterpolation, EndsAndEqualPoses)
{
    const Pose3f a = poseAboutZ(20, {1, 2, 3});
    const Pose3f b = poseAboutZ(-50, {-1, 0, 5});
    for (auto interpolate : {&interpolatePoses, &interpolatePoseExponential}) {
        expectPoseNear(interpolate(a, b, 0), a, 1e-5f);
        expectPoseNear(interpolate(a, b, 1), b, 1e-5f);
        expectPoseNear(interpolate(a, a, 0.3f), a, 1e-5f);
    }
    const Pose3f half = interpolatePoses(a, b, 0.5f);
    // Halfway between 20° and −50° is (20 − 50) / 2 = −15°; the z translation is (3 + 5) / 2 = 4.
    EXPECT_NEAR(yawDegrees(half), -15, 1e-3);
    EXPECT_NEAR(half.m[11], 4, 1e-6);
}

TEST(PoseInterpolation, TakesTheShorterArcThrough180Degrees)
{
    const Pose3f a = poseAboutZ(170);
    const Pose3f b = poseAboutZ(-170);
    struct Case {
        float t, yaw;
    };
    // From 170° to −170° the short way is 20° through 180°, so a quarter of it gives 175° and
    // three quarters give 185°, which reads as −175°. Blending the angles as plain numbers would
    // pass through 0° instead.
    for (const Case c : {Case{0.25f, 175}, Case{0.5f, 180}, Case{0.75f, -175}}) {
        SCOPED_TRACE(c.t);
        for (auto interpolate : {&interpolatePoses, &interpolatePoseExponential}) {
            const float yaw = yawDegrees(interpolate(a, b, c.t));
            // The remainder folds the difference into −180 to 180, so a result of −180° matches an
            // expected 180°.
            EXPECT_NEAR(std::fabs(std::remainder(yaw - c.yaw, 360.0f)), 0, 1e-2);
        }
        const BVMatrix3<float> r = interpolateRotationExponential(a.rotation(), b.rotation(), c.t);
        const float yaw = std::atan2(r(1, 0), r(0, 0)) * 180 / kPi;
        EXPECT_NEAR(std::fabs(std::remainder(yaw - c.yaw, 360.0f)), 0, 1e-2);
    }
}

TEST(PoseComparison, DistancesAndCosines)
{
    const Pose3f a = poseAboutZ(0, {1, 2, 3});
    const PoseDifference same = poseDifference(a, a);
    EXPECT_FLOAT_EQ(same.squaredDistance, 0);
    EXPECT_FLOAT_EQ(same.cosAngle, 1);
    // Headings of 90° and −90° are half a turn apart, so the cosine is −1; the offset (0, 3, 4)
    // gives 9 + 16 = 25.
    const PoseDifference opposite = poseDifference(poseAboutZ(90), poseAboutZ(-90, {0, 3, 4}));
    EXPECT_FLOAT_EQ(opposite.squaredDistance, 25);
    EXPECT_NEAR(opposite.cosAngle, -1, 1e-6);
    // a·b⁻¹ of two poses that differ by a translation along the rotated axis.
    const Pose3f b = poseAboutZ(90, {0, 0, 0});
    const Pose3f c = Pose3f::fromRotationAndTranslation(b.rotation(), {0, 1, 0});
    EXPECT_NEAR(relativePoseDifference(c, b).squaredDistance, 1, 1e-6);
    EXPECT_NEAR(relativePoseDifference(c, b).cosAngle, 1, 1e-6);
}

TEST(ViewGeometry, RotationFromDirection)
{
    struct Case {
        BVVector3<float> direction, up;
        bool force;
    };
    const Case cases[] = {
        {{1, 0, 0}, {0, 0, 1}, false},
        {{0, 0.6f, 0.8f}, {0, 0, 1}, false},
        {{0, 0, 1}, {0, 0, 1}, false}, // parallel: forced, along z
        {{0, 0, -1}, {0, 1, 0}, true}, // forced, along −z
        {{0.6f, 0.8f, 0}, {0, 1, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.direction.x << " " << c.direction.y << " "
                                        << c.direction.z);
        Pose3f pose = Pose3f::identity();
        // A marker in the x translation: the call must write the rotation and leave the
        // translation alone.
        pose.m[9] = 7;
        rotationFromDirectionAndUp(pose, c.direction, c.force, c.up);
        // Where direction and up are parallel their cross product is zero, and normalising it
        // would fill the rotation with NaN.
        ASSERT_FALSE(pose.hasNaN());
        EXPECT_EQ(pose.m[9], 7);
        // The direction becomes the second column of the rotation, the pose's y axis.
        EXPECT_FLOAT_EQ(pose.r(0, 1), c.direction.x);
        EXPECT_FLOAT_EQ(pose.r(2, 1), c.direction.z);
        const BVMatrix3<float> r = pose.rotation();
        const float det = r(0, 0) * (r(1, 1) * r(2, 2) - r(1, 2) * r(2, 1)) -
                          r(0, 1) * (r(1, 0) * r(2, 2) - r(1, 2) * r(2, 0)) +
                          r(0, 2) * (r(1, 0) * r(2, 1) - r(1, 1) * r(2, 0));
        // A determinant of +1 rules out a mirrored set of axes, which unit-length perpendicular
        // columns alone would not.
        EXPECT_NEAR(det, 1, 1e-5);
    }

    // The horizontal form takes up = (r.y, −r.x, 0) / |(r.x, r.y)|; r's z and length do not count.
    struct HorizontalCase {
        BVVector3<float> direction, reference, up;
    };
    // For example, the reference (0, 2, 5) gives (2, 0, 0) / 2 = (1, 0, 0), and (−3, 0, 1) gives
    // (0, 3, 0) / 3 = (0, 1, 0).
    const HorizontalCase horizontal[] = {
        {{0, 1, 0}, {0, 2, 5}, {1, 0, 0}},
        {{0, 0.6f, 0.8f}, {-3, 0, 1}, {0, 1, 0}},
        {{0.6f, 0, 0.8f}, {1, 1, 0}, {0.70710678f, -0.70710678f, 0}},
    };
    for (const HorizontalCase& c : horizontal) {
        SCOPED_TRACE(testing::Message() << c.reference.x << " " << c.reference.y << " "
                                        << c.reference.z);
        Pose3f expected = Pose3f::identity();
        rotationFromDirectionAndUp(expected, c.direction, false, c.up);
        Pose3f pose = Pose3f::identity();
        rotationFromDirectionAndHorizontal(pose, c.direction, false, c.reference);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(pose.m[i], expected.m[i], 1e-6) << "entry " << i;
    }
}

TEST(ViewGeometry, AnglesAndLeverArms)
{
    struct Case {
        BVVector3<double> a, b;
        double angle;
    };
    const Case cases[] = {
        {{1, 2, 3}, {1, 2, 3}, 0},
        {{0.1, 0.7, -0.3}, {0.1, 0.7, -0.3}, 0},
        {{1, 0, 0}, {-2, 0, 0}, M_PI},
        {{1, 0, 0}, {0, 5, 0}, M_PI / 2},
    };
    // Rounding can push the cosine of two equal vectors slightly above 1, where an unclamped
    // arccosine returns NaN and fails this check. The vectors' lengths must not matter either, as
    // with (1, 0, 0) and (−2, 0, 0).
    for (const Case& c : cases)
        EXPECT_NEAR(angleBetweenVectors(c.a, c.b), c.angle, 1e-7);
    const BVVector3<float> v =
        addLeverArmVelocity(poseAboutZ(90), {1, 0, 0}, {1, 1, 1}, {0, 0, 1});
    // R·v = (0, 1, 0); (0, 1, 0) × (0, 0, 1) = (1, 0, 0).
    EXPECT_NEAR(v.x, 2, 1e-6);
    EXPECT_NEAR(v.y, 1, 1e-6);
    EXPECT_NEAR(v.z, 1, 1e-6);
}

TEST(ViewGeometry, VisibleFractionAfterMotion)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const KV::Intrinsics camera(640, 480, 500, 500, 320, 240, 0, 0, 0, 0, 0);
    EXPECT_FLOAT_EQ(visibleFractionAfterMotion(camera, Pose3f::identity(), nan), 1.0f);
    // Turning half the horizontal field of view away loses about half of the view.
    const Pose3f turned = Pose3f::fromRotationAndTranslation(
        rotationMatrixFromEulerAngles3f({0, std::atan(320.0f / 500) , 0}), {0, 0, 0});
    // The turn is atan(320 / 500), about 32.6°, which carries the optical axis to the image's
    // edge; the bounds leave room for perspective and sampling.
    const float fraction = visibleFractionAfterMotion(camera, turned, nan);
    EXPECT_GT(fraction, 0.4f);
    EXPECT_LT(fraction, 0.6f);
    // A lens with distortion still sees itself.
    const KV::Intrinsics lens(640, 480, 500, 500, 320, 240, -0.1f, 0.01f, 0, 0, 0);
    EXPECT_GT(visibleFractionAfterMotion(lens, Pose3f::identity(), 2.0f), 0.95f);
    // Narrow images step one pixel at a time instead of never.
    const KV::Intrinsics narrow(16, 12, 20, 20, 8, 6, 0, 0, 0, 0, 0);
    EXPECT_FLOAT_EQ(visibleFractionAfterMotion(narrow, Pose3f::identity(), nan), 1.0f);
}

} // namespace

namespace {

TEST(PoseConversion, Affine3x4DropsTheBottomRow)
{
    std::array<float, 16> values;
    for (int i = 0; i < 16; ++i)
        values[size_t(i)] = float(i + 1);
    const Pose3f pose = toAffine3x4(KV::Matrix4(values));
    // Column-major 4x4 → column-major 3x3 rotation, then the translation column.
    const float expected[12] = {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(pose.m[i], expected[i]) << i;
    const Pose3f turned = toAffine3x4(KV::Matrix4::identity().translated(1, 2, 3));
    const BVVector3<float> p = turned * BVVector3<float>{1, 1, 1};
    EXPECT_EQ(p.x, 2.0f);
    EXPECT_EQ(p.z, 4.0f);
}

} // namespace
