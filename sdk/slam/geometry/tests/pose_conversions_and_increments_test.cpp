/*
 * Tests the conversion of rotation matrices to quaternions and the increment rules that an
 * optimiser applies to rotation and pose blocks. Quaternions are stored as x, y, z, w, and in a
 * pose block the translation follows at indices 4 to 6. The conversion is run on single-precision
 * poses and on Ceres Jets. The increments are checked for their result, their inverse, their
 * Jacobian and the way they restore unit length.
 */
#include "slam/geometry/PoseIncrements.h"
#include "slam/geometry/Se3Pose.h"

#include <ceres/autodiff_manifold.h>
#include <ceres/jet.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;

// Rounds to single precision. The rotation fills the first nine values of m and the translation
// the last three.
Pose3f pose3fOf(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation)
{
    Pose3f pose = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            pose.r(r, c) = float(rotation(r, c));
    for (int i = 0; i < 3; ++i)
        pose.m[9 + i] = float(translation[i]);
    return pose;
}

struct Pose3fCase {
    std::string name;
    Eigen::Vector3d axis;
    double angle;
};

// The quaternion of a Pose3f is unit length and gives back the pose's rotation, on both branches
// of the matrix conversion; the half turns (trace −1) need the largest-diagonal branch.
TEST(Se3PoseConversions, Pose3fGivesAUnitQuaternionOfItsRotation)
{
    // The axes need not be unit vectors, as they are normalised before use. The last row has trace
    // 1 + 2·cos(π − 0.001), about −1 + 1e-6, and a small but nonzero w of about 0.0005.
    const std::vector<Pose3fCase> cases = {
        {"identity", {0, 0, 1}, 0.0},
        {"small turn", {1, 2, 3}, 0.3},
        {"half turn about x", {1, 0, 0}, kPi},
        {"half turn about y", {0, 1, 0}, kPi},
        {"half turn about z", {0, 0, 1}, kPi},
        {"half turn about a diagonal", {1, -1, 2}, kPi},
        {"just below a half turn", {0, 1, 1}, kPi - 1e-3},
    };
    for (const Pose3fCase& pc : cases) {
        const Eigen::Matrix3d rotation =
            Eigen::AngleAxisd(pc.angle, pc.axis.normalized()).toRotationMatrix();
        const Eigen::Vector3d translation(0.5, -1.25, 2.0);
        const bv::Se3Pose<double> pose = bv::Se3Pose<double>::fromPose3f(pose3fOf(rotation, translation));
        // Eigen's constructor takes w first, whereas the block stores it fourth.
        const Eigen::Quaterniond q(pose.values[3], pose.values[0], pose.values[1], pose.values[2]);
        // Much tighter than float precision: the input matrix is orthonormal only to about 1e-7,
        // so the quaternion's length must not inherit that error.
        EXPECT_NEAR(q.norm(), 1.0, 1e-15) << pc.name;
        EXPECT_LT((q.toRotationMatrix() - rotation).cwiseAbs().maxCoeff(), 1e-6) << pc.name;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(pose.values[4 + i], double(float(translation[i]))) << pc.name;
        // The comparison is exact because the table stores this very constant. For a half turn w =
        // cos(π/2), hence close to zero.
        if (pc.angle == kPi) {
            EXPECT_LT(std::abs(q.w()), 1e-6) << pc.name;
        }
    }
}

// On a Jet matrix the conversion takes the branch of the values and gives the double result as
// the value parts, on both branches.
TEST(Se3PoseConversions, JetMatrixGivesTheDoubleQuaternion)
{
    using Jet = ceres::Jet<double, 3>;
    // The traces 1 + 2·cos(angle) are about 2.84, −1 and −0.60, so both positive and negative
    // traces occur.
    for (double angle : {0.4, kPi, 2.5}) {
        const Eigen::Matrix3d m = Eigen::AngleAxisd(angle, Eigen::Vector3d(0.3, -0.5, 0.8).normalized())
                                      .toRotationMatrix();
        Eigen::Matrix<Jet, 3, 3> jets;
        // Seeds each entry with a unit derivative in one of the three slots, so derivatives flow
        // through whichever entries the chosen branch reads.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                jets(r, c) = Jet(m(r, c), (r + c) % 3);
        double q[4];
        Jet qj[4];
        bv::quaternionFromRotationMatrix(m, q);
        bv::quaternionFromRotationMatrix(jets, qj);
        for (int i = 0; i < 4; ++i) {
            // Exact equality holds only if values and Jets go through the same operations in the
            // same branch.
            EXPECT_EQ(qj[i].a, q[i]) << angle << " " << i;
            // A square root taken at zero would show up here as an infinite or NaN derivative.
            EXPECT_TRUE(std::isfinite(qj[i].v.squaredNorm())) << angle << " " << i;
        }
    }
}

struct So3PlusCase {
    std::string name;
    std::array<double, 4> x;
    std::array<double, 3> delta;
    std::array<double, 4> expected;
};

TEST(LocalParamSo3, PlusNormalisesTheBlockFirst)
{
    // A quarter turn has half angle π/4, so these are its z and w components.
    const double s = std::sin(kPi / 4), c = std::cos(kPi / 4);
    // Several blocks have length 2 or 3 to show that the scale drops out. In the last row a turn
    // of π/4, scaled by 3, followed by another π/4 gives the quarter turn.
    const std::vector<So3PlusCase> cases = {
        {"zero step on (0, 0, 0, 2)", {0, 0, 0, 2}, {0, 0, 0}, {0, 0, 0, 1}},
        {"zero step on a scaled turn", {0, 0, 2 * s, 2 * c}, {0, 0, 0}, {0, 0, s, c}},
        {"quarter turn about z", {0, 0, 0, 1}, {0, 0, kPi / 2}, {0, 0, s, c}},
        {"two eighths compose", {0, 0, 3 * std::sin(kPi / 8), 3 * std::cos(kPi / 8)},
         {0, 0, kPi / 4}, {0, 0, s, c}},
    };
    const bv::LocalParamSo3 plus;
    for (const So3PlusCase& pc : cases) {
        double out[4];
        ASSERT_TRUE(plus.Plus(pc.x.data(), pc.delta.data(), out));
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(out[i], pc.expected[i], 1e-15) << pc.name << " " << i;
        double back[3];
        // Minus receives the block at its original length and must still return the step, so the
        // scale may not matter there either.
        ASSERT_TRUE(plus.Minus(out, pc.x.data(), back));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(back[i], pc.delta[i], 1e-12) << pc.name << " " << i;
    }
}

// PlusJacobian at a unit quaternion (u, w): rows x, y, z (w·I + [u]×)/2, row w −uᵀ/2.
TEST(LocalParamSo3, JacobianAtAUnitQuaternion)
{
    const Eigen::Quaterniond q = Eigen::Quaterniond(0.3, -0.4, 0.5, 0.7).normalized();
    const double x[4] = {q.x(), q.y(), q.z(), q.w()};
    // The template sizes are the four stored values and the three step values; the Jacobian is
    // therefore 4×3, stored row by row.
    const ceres::AutoDiffManifold<bv::LocalParamSo3, 4, 3> manifold;
    double jacobian[12];
    ASSERT_TRUE(manifold.PlusJacobian(x, jacobian));
    const double expected[12] = {
        x[3] / 2, -x[2] / 2, x[1] / 2,  //
        x[2] / 2, x[3] / 2, -x[0] / 2,  //
        -x[1] / 2, x[0] / 2, x[3] / 2,  //
        -x[0] / 2, -x[1] / 2, -x[2] / 2,
    };
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(jacobian[i], expected[i], 1e-15) << i;
}

// The renormalisation of the product: a block of squared norm 1 + e comes back multiplied by
// 2/(2 + e) after a zero step, its translation unchanged.
TEST(LocalParamSe3, ZeroStepRenormalisesToFirstOrder)
{
    const double e = 1e-3;
    const double k = std::sqrt(1.0 + e);
    const double x[7] = {0, 0, 0, k, 1, 2, 3};
    const double zero[6] = {0, 0, 0, 0, 0, 0};
    double out[7];
    ASSERT_TRUE(bv::LocalParamSe3().Plus(x, zero, out));
    // With e = 0.001 the result is about 1 − 1.25e-7. A full normalisation would give 1 and fail
    // at this tolerance, so the check pins the first-order formula.
    EXPECT_NEAR(out[3], k * 2.0 / (2.0 + e), 1e-15);
    for (int i = 4; i < 7; ++i)
        EXPECT_EQ(out[i], x[i]);
}

} // namespace
