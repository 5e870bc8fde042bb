#include "base/geometry/Pose3.h"
#include "base/geometry/Rotations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;

Pose3d poseFrom(const BVVector3<double>& eulerAngles, const BVVector3<double>& translation)
{
    return Pose3d::fromRotationAndTranslation(rotationMatrixFromEulerAngles3d(eulerAngles),
                                              translation);
}

void expectNear(const Pose3d& a, const Pose3d& b, double tolerance)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "value " << i;
}

void expectNear(const BVVector3<double>& a, const BVVector3<double>& b, double tolerance)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// Poses of every orientation class the trackers meet.
const Pose3d kPoses[] = {
    Pose3d::identity(),
    poseFrom({0.0, 0.0, kPi / 2}, {1.0, 0.0, 0.0}),
    poseFrom({0.3, -0.2, 2.5}, {-1.5, 0.25, 3.0}),
    poseFrom({kPi - 0.01, 0.1, -kPi + 0.02}, {100.0, -200.0, 0.001}),
    poseFrom({0.0, kPi / 2 - 1e-4, 0.0}, {0.0, 0.0, -4.0}),
};

} // namespace

TEST(PoseTest, DefaultPoseIsUnsetWithTheSignedQuietNaN)
{
    const Pose3f f;
    const Pose3d d;
    EXPECT_TRUE(f.hasNaN());
    EXPECT_TRUE(d.hasNaN());
    for (int i = 0; i < 12; ++i) {
        uint32_t fbits;
        uint64_t dbits;
        std::memcpy(&fbits, &f.m[i], sizeof(fbits));
        std::memcpy(&dbits, &d.m[i], sizeof(dbits));
        EXPECT_EQ(fbits, 0xFFC00000u);
        EXPECT_EQ(dbits, 0xFFF8000000000000ull);
    }
    Pose3d set = Pose3d::identity();
    EXPECT_FALSE(set.hasNaN());
    set.m[11] = NAN;
    EXPECT_TRUE(set.hasNaN());
    set.setNaN();
    EXPECT_EQ(std::memcmp(set.m, d.m, sizeof(set.m)), 0);
}

TEST(PoseTest, CompositionAppliesTheRightPoseFirst)
{
    const Pose3d a = kPoses[1]; // quarter turn about z, then 1 along x
    const Pose3d b = Pose3d::fromRotationAndTranslation(
        rotationMatrixFromEulerAngles3d({0.0, 0.0, 0.0}), {0.0, 2.0, 0.0});
    const BVVector3<double> p{1.0, 0.0, 0.0};

    // b moves p to (1, 2, 0); a turns it to (−2, 1, 0) and shifts it to (−1, 1, 0).
    expectNear((a * b) * p, {-1.0, 1.0, 0.0}, 1e-12);
    // b·a first turns p to (0, 1, 0), shifts it to (1, 1, 0), then b shifts it to (1, 3, 0).
    expectNear((b * a) * p, {1.0, 3.0, 0.0}, 1e-12);

    for (const Pose3d& x : kPoses)
        for (const Pose3d& y : kPoses)
            expectNear((x * y) * p, x * (y * p), 1e-9);
}

TEST(PoseTest, RigidInverseUndoesThePose)
{
    for (const Pose3d& pose : kPoses) {
        expectNear(pose * pose.inversed(), Pose3d::identity(), 1e-12);
        expectNear(pose.inversed() * pose, Pose3d::identity(), 1e-12);
        expectNear(pose.inversed().inversed(), pose, 1e-12);

        const Pose3f f = pose.toFloat();
        const Pose3f product = f * f.inversed();
        const Pose3f identity = Pose3f::identity();
        for (int i = 0; i < 12; ++i)
            EXPECT_NEAR(product.m[i], identity.m[i], 2e-4 * (1 + std::abs(pose.m[9])));
    }
}

TEST(PoseTest, NaNPassesThroughCompositionAndInversion)
{
    Pose3f pose = Pose3f::identity();
    pose.m[10] = NAN;
    EXPECT_TRUE((pose * Pose3f::identity()).hasNaN());
    EXPECT_TRUE((Pose3f::identity() * pose).hasNaN());
    EXPECT_TRUE(pose.inversed().hasNaN());
    EXPECT_TRUE(Pose3d().toFloat().hasNaN());
    EXPECT_TRUE(Pose3f().toPose3d().hasNaN());
    EXPECT_TRUE(Pose3f::fromTranslationAndQuaternion({0, 0, NAN}, {0, 0, 0, 1}).hasNaN());
}

TEST(PoseTest, PrecisionConversionsKeepTheValues)
{
    const Pose3d pose = kPoses[2];
    const Pose3f f = pose.toFloat();
    const Pose3d back = f.toPose3d();
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(f.m[i], static_cast<float>(pose.m[i]));
        EXPECT_EQ(back.m[i], static_cast<double>(f.m[i]));
    }

    // A pose from a translation and a quaternion: a quarter turn about z.
    const float h = std::sqrt(0.5f);
    const Pose3f q = Pose3f::fromTranslationAndQuaternion({1, 2, 3}, {0, 0, h, h});
    const BVVector3<float> moved = q * BVVector3<float>{1, 0, 0};
    EXPECT_NEAR(moved.x, 1.0f, 1e-6f);
    EXPECT_NEAR(moved.y, 3.0f, 1e-6f);
    EXPECT_NEAR(moved.z, 3.0f, 1e-6f);
}

TEST(PoseTest, TextForms)
{
    struct Case {
        const char* name;
        Pose3d pose;
        bool angleAxis;
        const char* text;
        const char* floatText = nullptr; // when single precision prints differently
    };
    Pose3d tzUnset = Pose3d::identity();
    tzUnset.m[11] = NAN;
    Pose3d scaled = Pose3d::identity();
    for (int i : {0, 4, 8})
        scaled.m[i] = 2.0;
    scaled.m[9] = 1.0;
    scaled.m[10] = 2.0;
    scaled.m[11] = 3.0;
    Pose3d drifted = poseFrom({0.0, 0.0, kPi / 2}, {0.5, -1.25, 2.0});
    for (int i = 0; i < 9; ++i)
        drifted.m[i] *= 1.001;
    const double deg = kPi / 180;

    const Case cases[] = {
        {"unset", Pose3d(), false, "NaN"},
        {"only tz unset", tzUnset, false, "NaN"},
        {"identity", Pose3d::identity(), false, "R = [0.00 0.00 0.00] T = [0.0000 0.0000 0.0000]"},
        {"not a rotation", scaled, false, "R = [NAN, NAN, NAN] T = [1.000000 2.000000 3.000000]"},
        {"Euler angles in degrees", poseFrom({10 * deg, 20 * deg, 30 * deg}, {0.5, -1.25, 2.0}), false,
         "R = [10.00 20.00 30.00] T = [0.5000 -1.2500 2.0000]"},
        {"drifted rotation prints as the nearest", drifted, false,
         "R = [0.00 0.00 90.00] T = [0.5000 -1.2500 2.0000]"},
        {"angle and axis", poseFrom({0.0, 0.0, kPi / 2}, {0.5, -1.25, 2.0}), true,
         "R = [90.000000 | 0.000000 0.000000 1.000000](0.000000 0.000000 90.000000) "
         "T = [0.500000 -1.250000 2.000000]",
         "R = [90.000000 | 0.000000 0.000000 1.000000](0.000000 0.000000 89.999996) "
         "T = [0.500000 -1.250000 2.000000]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(poseToString(c.pose, c.angleAxis), c.text);
        EXPECT_EQ(poseToString(c.pose.toFloat(), c.angleAxis), c.floatText ? c.floatText : c.text);
    }

    // A zero rotation has no axis.
    const std::string zero = poseToString(Pose3f::identity(), true);
    EXPECT_EQ(zero.rfind("R = [0.000000 | ", 0), 0u) << zero;
    EXPECT_NE(zero.find("nan"), std::string::npos) << zero;
}
