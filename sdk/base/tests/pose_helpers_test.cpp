#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

double determinant(const BVMatrix3<double>& m)
{
    return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) -
           m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
           m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

double frobeniusDistance(const BVMatrix3<double>& a, const BVMatrix3<double>& b)
{
    double sum = 0;
    for (int i = 0; i < 9; ++i)
        sum += (a.m[i] - b.m[i]) * (a.m[i] - b.m[i]);
    return std::sqrt(sum);
}

BVMatrix3<double> product(const BVMatrix3<double>& a, const BVMatrix3<double>& b)
{
    BVMatrix3<double> p;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            p(r, c) = a(r, 0) * b(0, c) + a(r, 1) * b(1, c) + a(r, 2) * b(2, c);
    return p;
}

BVMatrix3<double> diagonal(double a, double b, double c)
{
    BVMatrix3<double> m{};
    m(0, 0) = a;
    m(1, 1) = b;
    m(2, 2) = c;
    return m;
}

void expectRotation(const BVMatrix3<double>& m, double tolerance)
{
    const BVMatrix3<double> mtm = product(
        [&] {
            BVMatrix3<double> t;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    t(r, c) = m(c, r);
            return t;
        }(),
        m);
    EXPECT_LT(frobeniusDistance(mtm, diagonal(1, 1, 1)), tolerance);
    EXPECT_NEAR(determinant(m), 1.0, tolerance);
}

} // namespace

TEST(PoseHelpersTest, NearestRotationOfDriftedScaledAndReflectedMatrices)
{
    const BVMatrix3<double> r0 = rotationMatrixFromEulerAngles3d({0.4, -0.3, 1.9});
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 0.01);
    BVMatrix3<double> drifted = r0;
    for (double& v : drifted.m)
        v += noise(random);
    BVMatrix3<double> scaled = r0;
    for (double& v : scaled.m)
        v *= 2;

    struct Case {
        const char* name;
        BVMatrix3<double> input;
        BVMatrix3<double> expected;
    };
    const Case cases[] = {
        {"exact rotation", r0, r0},
        {"scaled by 2", scaled, r0},
        {"identity", diagonal(1, 1, 1), diagonal(1, 1, 1)},
        // Determinant −1: the smallest singular direction is the one flipped.
        {"reflection of the weakest axis", diagonal(-1, 2, 3), diagonal(1, 1, 1)},
        {"rotation times a reflection of its weakest axis", product(r0, diagonal(3, 2, -0.5)), r0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BVMatrix3<double> m = c.input;
        orthonormalizeRotation3d(m);
        expectRotation(m, 1e-12);
        EXPECT_LT(frobeniusDistance(m, c.expected), 1e-12);

        BVMatrix3<float> f;
        for (int i = 0; i < 9; ++i)
            f.m[i] = static_cast<float>(c.input.m[i]);
        orthonormalizeRotation3f(f);
        for (int i = 0; i < 9; ++i)
            EXPECT_NEAR(f.m[i], c.expected.m[i], 1e-5);
    }

    // A drifted matrix lands on a rotation at least as near as any other rotation tried.
    BVMatrix3<double> nearest = drifted;
    orthonormalizeRotation3d(nearest);
    expectRotation(nearest, 1e-12);
    const double best = frobeniusDistance(nearest, drifted);
    EXPECT_LE(best, frobeniusDistance(r0, drifted));
    std::uniform_real_distribution<double> angle(-0.05, 0.05);
    for (int i = 0; i < 200; ++i) {
        const BVMatrix3<double> other = product(
            nearest, rotationMatrixFromEulerAngles3d({angle(random), angle(random), angle(random)}));
        EXPECT_LE(best, frobeniusDistance(other, drifted) + 1e-12);
    }
}

TEST(PoseHelpersTest, ReflectionsBecomeProperRotations)
{
    for (const BVMatrix3<double>& reflection :
         {diagonal(-1, 1, 1), diagonal(1, -1, 1), diagonal(1, 1, -1), diagonal(-1, -1, -1)}) {
        BVMatrix3<double> m = reflection;
        orthonormalizeRotation3d(m);
        expectRotation(m, 1e-12);
    }
}

TEST(PoseHelpersTest, InPlaceFormsAndPosesAgree)
{
    Pose3f pose = Pose3f::fromRotationAndTranslation(
        rotationMatrixFromEulerAngles3f({0.1f, 0.2f, 0.3f}), {1.0f, 2.0f, 3.0f});
    for (int i = 0; i < 9; ++i)
        pose.m[i] *= 1.01f;
    BVMatrix3<float> block = pose.rotation();
    orthonormalizeRotation3f(block);

    Pose3f copy = pose;
    orthonormalizeRotation3fInPlace(copy.m);
    pose.orthonormalize();
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(copy.m[i], block.m[i]);
        EXPECT_EQ(pose.m[i], block.m[i]);
    }
    EXPECT_EQ(pose.m[9], 1.0f);

    Pose3d d = pose.toPose3d();
    d.m[0] *= 1.5;
    d.orthonormalize();
    expectRotation(d.rotation(), 1e-12);
}

TEST(PoseHelpersTest, NonFiniteMatrixBecomesNaN)
{
    for (double bad : {NAN, INFINITY}) {
        BVMatrix3<double> m = diagonal(1, 1, 1);
        m(1, 2) = bad;
        orthonormalizeRotation3d(m);
        for (double v : m.m)
            EXPECT_TRUE(std::isnan(v));
    }
}

TEST(PoseHelpersTest, LookAtPoseLooksAtTheTarget)
{
    // The documented frame: up (0, 1, 0) and a view along +z turn x and y around.
    const Pose3f straight = lookAtPose({0, 0, 0}, {0, 0, 5}, {0, 1, 0});
    const BVVector3<float> x = straight * BVVector3<float>{1, 0, 0};
    const BVVector3<float> y = straight * BVVector3<float>{0, 1, 0};
    EXPECT_NEAR(x.x, -1.0f, 1e-6f);
    EXPECT_NEAR(y.y, -1.0f, 1e-6f);

    const struct {
        BVVector3<float> eye, target, up;
    } table[] = {
        {{0, 0, 0}, {0, 0, 5}, {0, 1, 0}},
        {{1, 2, 3}, {-4, 0.5f, 2}, {0, 0, 1}},
        {{-10, 3, 7}, {2, 2, 2}, {0.2f, 1, -0.3f}},
    };
    for (const auto& row : table) {
        const Pose3f pose = lookAtPose(row.eye, row.target, row.up);
        ASSERT_FALSE(pose.hasNaN());
        const BVMatrix3<float> rf = pose.rotation();
        BVMatrix3<double> r;
        for (int i = 0; i < 9; ++i)
            r.m[i] = rf.m[i];
        expectRotation(r, 1e-5);

        const BVVector3<float> eye = pose * row.eye;
        EXPECT_NEAR(eye.x, 0.0f, 1e-5f);
        EXPECT_NEAR(eye.y, 0.0f, 1e-5f);
        EXPECT_NEAR(eye.z, 0.0f, 1e-5f);
        const float dx = row.target.x - row.eye.x, dy = row.target.y - row.eye.y,
                    dz = row.target.z - row.eye.z;
        const BVVector3<float> target = pose * row.target;
        EXPECT_NEAR(target.x, 0.0f, 1e-4f);
        EXPECT_NEAR(target.y, 0.0f, 1e-4f);
        EXPECT_NEAR(target.z, std::sqrt(dx * dx + dy * dy + dz * dz), 1e-4f);
        // The up direction lies in the frame's y-z plane, pointing to −y.
        const BVVector3<float> up = pose * BVVector3<float>{row.eye.x + row.up.x, row.eye.y + row.up.y,
                                                            row.eye.z + row.up.z};
        EXPECT_NEAR(up.x, 0.0f, 1e-4f);
        EXPECT_LT(up.y, 0.0f);
    }

    // Nowhere to look, or looking along up: unset.
    EXPECT_TRUE(lookAtPose({1, 1, 1}, {1, 1, 1}, {0, 1, 0}).hasNaN());
    EXPECT_TRUE(lookAtPose({0, 0, 0}, {0, 3, 0}, {0, 1, 0}).hasNaN());
}

TEST(PoseHelpersTest, TwistHatMatrix)
{
    const float twist[6] = {1, 2, 3, 4, 5, 6};
    const float rows[4][4] = {{0, -3, 2, 4}, {3, 0, -1, 5}, {-2, 1, 0, 6}, {0, 0, 0, 0}};
    BVMatrix4<float> m;
    EXPECT_EQ(&twistHat4f(twist, m), &m);
    const double twistd[6] = {1, 2, 3, 4, 5, 6};
    BVMatrix4<double> md;
    EXPECT_EQ(&twistHat4d(twistd, md), &md);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(m(r, c), rows[r][c]) << r << "," << c;
            EXPECT_EQ(md(r, c), rows[r][c]) << r << "," << c;
        }
}
