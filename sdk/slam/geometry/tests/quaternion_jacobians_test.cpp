/*
 * Verifies analytic Jacobians of quaternion, projection and line-distance functions against
 * central differences. Each table entry pairs a plain re-implementation of the function with the
 * analytic matrix at the same point, and one loop compares them entry by entry. The helpers work
 * on quaternions stored as x, y, z, w and do not normalise them, because the formulas are tested
 * away from unit length. Separate tests cover exact values at special quaternions, the argument
 * order of the products and the projection of two line endpoints under a pose step.
 */
#include "slam/geometry/QuaternionJacobians.h"

#include "slam/geometry/PoseLogarithm.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using Vector = Eigen::VectorXd;
using Matrix = Eigen::MatrixXd;
using Function = std::function<Vector(const Vector&)>;

// The truncation error of a central difference falls with the square of the step, while rounding
// grows as the step shrinks; 1e-6 keeps both below the tolerance used here.
constexpr double kCentralStep = 1e-6;
// Absolute for derivatives up to 1 and relative above that, through the factor in the comparison.
constexpr double kDifferenceAgreement = 1e-6;

// Central differences of f at x, one column per input.
Matrix differences(const Function& f, const Vector& x)
{
    // Evaluated only for the number of outputs, which sets the row count.
    const Vector f0 = f(x);
    Matrix j(f0.size(), x.size());
    for (int c = 0; c < x.size(); ++c) {
        Vector plus = x, minus = x;
        plus[c] += kCentralStep;
        minus[c] -= kCentralStep;
        j.col(c) = (f(plus) - f(minus)) / (2.0 * kCentralStep);
    }
    return j;
}

// Evaluates the quadratic formula as it stands, so a non-unit q gives a matrix that is not a
// rotation. Normalising here would remove the derivative along q and no longer match the analytic
// Jacobians.
Eigen::Matrix3d rawRotation(const Eigen::Vector4d& q)
{
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    Eigen::Matrix3d r;
    r << 1 - 2 * y * y - 2 * z * z, 2 * x * y - 2 * z * w, 2 * x * z + 2 * y * w,
        2 * x * y + 2 * z * w, 1 - 2 * x * x - 2 * z * z, 2 * y * z - 2 * x * w,
        2 * x * z - 2 * y * w, 2 * y * z + 2 * x * w, 1 - 2 * x * x - 2 * y * y;
    return r;
}

// The product a ⊗ b in x, y, z, w order; it is not commutative, so the argument order matters to
// callers.
Eigen::Vector4d hamilton(const Eigen::Vector4d& a, const Eigen::Vector4d& b)
{
    return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
            a[3] * b[1] + a[1] * b[3] + a[2] * b[0] - a[0] * b[2],
            a[3] * b[2] + a[2] * b[3] + a[0] * b[1] - a[1] * b[0],
            a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// Rotates p by the rotation vector phi. The zero case avoids 0 / 0 and is reached when the
// difference loop varies only the translation part of a pose step.
Eigen::Vector3d rotateSmall(const Eigen::Vector3d& phi, const Eigen::Vector3d& p)
{
    const double angle = phi.norm();
    if (angle == 0.0)
        return p;
    return Eigen::AngleAxisd(angle, phi / angle) * p;
}

struct JacobianCase {
    std::string name;
    Function function;
    Vector at;
    // One row per output and one column per input, which is why gradient vectors are transposed
    // when they enter the table.
    Matrix analytic;
};

TEST(QuaternionJacobians, MatchCentralDifferencesAtNonUnitQuaternions)
{
    const Eigen::Vector4d q(0.3, -0.5, 0.4, 1.3);  // |q| ≠ 1
    // A negative w takes the logarithm through its other sign case, which the first quaternion
    // does not reach.
    const Eigen::Vector4d negative(0.2, 0.1, -0.4, -0.7);
    const Eigen::Vector3d p(0.4, -0.3, 2.5);
    const double fx = 500, fy = 480;
    // The derivatives of the pixel (fx·X/Z, fy·Y/Z) with respect to the camera point: a = 500 /
    // 2.5 = 200, b = 192, c = −32 and d = 23.04.
    const double a = fx / p.z(), b = fy / p.z(), c = -fx * p.x() / (p.z() * p.z()),
                 d = -fy * p.y() / (p.z() * p.z());
    Eigen::Matrix3d m;
    m << 0.3, -1.2, 0.5, 2.0, 0.1, -0.7, 0.4, 0.9, -1.1;

    const auto logOf = [](const Vector& x) {
        Vector omega(3);
        double theta;
        bv::quaternionLogAndAngle(x.data(), omega.data(), theta);
        return omega;
    };
    // Returns the sum of the dot products of the selected rows of m and R(q). The lambda holds m
    // by reference, so m has to outlive the table, while the row list is copied.
    const auto rows = [&m](bv::QuatRows selector, std::vector<int> selected) {
        return [&m, selector, selected](const Vector& x) {
            const Eigen::Matrix3d r = rawRotation(x);
            Vector s = Vector::Zero(1);
            for (int i : selected)
                s[0] += m.row(i).dot(r.row(i));
            return s;
        };
    };
    // Gives both pixel rows, with a to d held fixed. It is linear in the rotated point, so only
    // the dependence on the rotation is differentiated.
    const auto projectionU = [&](const Vector& x) {
        const Eigen::Vector3d rp = rawRotation(x) * p;
        Vector out(2);
        out << a * rp[0] + c * rp[2], b * rp[1] + d * rp[2];
        return out;
    };
    const auto [gu, gv] = bv::projectionRotationJacobian(p, a, b, c, d, q);
    Matrix rotationRows(2, 4);
    rotationRows << gu.transpose(), gv.transpose();
    const auto [lu, lv] = bv::projectionLocalRotationJacobian(p, a, b, c, d, q);
    Matrix localRows(2, 3);
    localRows << lu.transpose(), lv.transpose();

    const Eigen::Vector2d point(3.0, -1.0), lineA(0.5, 0.2), lineB(4.0, 2.5);
    Vector lineAt(4);
    // The line's ends are packed as A, then B, the order in which the distance function and the
    // analytic gradient's four entries are read.
    lineAt << lineA, lineB;

    std::vector<JacobianCase> cases = {
        {"inverse", [](const Vector& x) {
             Vector inv(4);
             inv << -x[0], -x[1], -x[2], x[3];
             // The explicit Vector forces evaluation. Otherwise the lambda would return an Eigen
             // expression that still refers to the local inv. The division by the squared norm is
             // needed because q is not a unit quaternion.
             return Vector(inv / x.squaredNorm());
         },
         q, bv::quatInverseJacobian(q)},
        {"logarithm", logOf, q, bv::quaternionLogJacobian(q)},
        {"logarithm, negative w", logOf, negative, bv::quaternionLogJacobian(negative)},
        {"rows, all", rows(bv::QuatRows::All, {0, 1, 2}), q,
         bv::quatRowJacobian(m, q, bv::QuatRows::All).transpose()},
        {"rows 1 and 2", rows(bv::QuatRows::Rows12, {1, 2}), q,
         bv::quatRowJacobian(m, q, bv::QuatRows::Rows12).transpose()},
        {"rows 0 and 2", rows(bv::QuatRows::Rows02, {0, 2}), q,
         bv::quatRowJacobian(m, q, bv::QuatRows::Rows02).transpose()},
        {"row 0", rows(bv::QuatRows::Row0, {0}), q,
         bv::quatRowJacobian(m, q, bv::QuatRows::Row0).transpose()},
        {"row 1", rows(bv::QuatRows::Row1, {1}), q,
         bv::quatRowJacobian(m, q, bv::QuatRows::Row1).transpose()},
        {"row 2", rows(bv::QuatRows::Row2, {2}), q,
         bv::quatRowJacobian(m, q, bv::QuatRows::Row2).transpose()},
        {"projection rotation", projectionU, q, rotationRows},
        {"projection local rotation",
         [&](const Vector& delta) {
             // Half the step with w = 1 matches the unit quaternion of a small rotation to first
             // order, which is enough for a derivative at zero. Multiplying on the right makes the
             // step local to q.
             const Eigen::Vector4d step(delta[0] / 2, delta[1] / 2, delta[2] / 2, 1.0);
             return projectionU(hamilton(q, step));
         },
         Vector::Zero(3), localRows},
        {"projection pose",
         [&](const Vector& x) {
             // The step rotates the already transformed point and then translates it; the first
             // three inputs are the rotation and the last three the translation.
             const Eigen::Vector3d moved = rotateSmall(x.head<3>(), p) + x.tail<3>();
             Vector out(2);
             out << a * moved.x() + c * moved.z(), b * moved.y() + d * moved.z();
             return out;
         },
         Vector::Zero(6), bv::projectionPoseJacobian(p, a, b, c, d)},
        {"point-line distance",
         [&](const Vector& x) {
             const Eigen::Vector2d dd = x.tail<2>() - x.head<2>();
             Vector out(1);
             // Moving either end changes both the cross product and the length, so the gradient
             // has to include the derivative of the division.
             out << ((point.x() - x[0]) * dd.y() - (point.y() - x[1]) * dd.x()) / dd.norm();
             return out;
         },
         lineAt, bv::pointLineDistanceJacobian(point, lineA, lineB).transpose()},
    };
    for (const JacobianCase& jc : cases) {
        const Matrix numeric = differences(jc.function, jc.at);
        // The shapes are asserted first, since the loops index the analytic matrix with the
        // numeric bounds.
        ASSERT_EQ(numeric.rows(), jc.analytic.rows()) << jc.name;
        ASSERT_EQ(numeric.cols(), jc.analytic.cols()) << jc.name;
        for (int r = 0; r < numeric.rows(); ++r)
            for (int c2 = 0; c2 < numeric.cols(); ++c2)
                EXPECT_NEAR(jc.analytic(r, c2), numeric(r, c2),
                            kDifferenceAgreement * std::max(1.0, std::abs(numeric(r, c2))))
                    << jc.name << " (" << r << ", " << c2 << ")";
    }
}

TEST(QuaternionJacobians, SpecialValues)
{
    Eigen::Matrix<double, 3, 4> expected = Eigen::Matrix<double, 3, 4>::Zero();
    expected.leftCols<3>() = 2.0 * Eigen::Matrix3d::Identity();
    EXPECT_EQ(bv::quaternionLogJacobian({0, 0, 0, 1}), expected);

    // w = 0 with |u| = 1: h = −π, the negative side (w = 0 counts as negative).
    const Eigen::Matrix<double, 3, 4> halfTurn = bv::quaternionLogJacobian({1, 0, 0, 0});
    EXPECT_EQ(halfTurn(1, 1), -bv::kLogPi);
    EXPECT_EQ(halfTurn(0, 0), 0.0);  // m·1 + h = π − π
    // For a tiny positive w the entry across the axis is +π, against −π at w = 0: the logarithm's
    // Jacobian jumps in sign there.
    EXPECT_EQ(bv::quaternionLogJacobian({0, 1, 0, 1e-12})(0, 0), bv::kLogPi);

    const Eigen::Vector4d unit = Eigen::Vector4d(0.3, -0.1, 0.5, 0.8).normalized();
    const Eigen::Vector4d identity = bv::quatConjugateMultiply(unit, unit);
    EXPECT_NEAR((identity - Eigen::Vector4d(0, 0, 0, 1)).norm(), 0.0, 1e-15);
    EXPECT_NEAR((bv::quatMultiplyConjugate(unit, unit) - Eigen::Vector4d(0, 0, 0, 1)).norm(), 0.0,
                1e-15);
    // The two products against an explicit Hamilton product with the conjugate.
    const Eigen::Vector4d other(0.2, 0.7, -0.1, 0.4);
    const Eigen::Vector4d conjOther(-0.2, -0.7, 0.1, 0.4), conjUnit(-unit[0], -unit[1], -unit[2],
                                                                    unit[3]);
    // The second argument is the conjugated one and stays on the right: unit ⊗ other*.
    EXPECT_NEAR((bv::quatMultiplyConjugate(unit, other) - hamilton(unit, conjOther)).norm(), 0.0,
                1e-15);
    // Here too the second argument is conjugated, but it moves to the left: the call with (other,
    // unit) equals unit* ⊗ other.
    EXPECT_NEAR((bv::quatConjugateMultiply(other, unit) - hamilton(conjUnit, other)).norm(), 0.0,
                1e-15);
    EXPECT_EQ(bv::quatHalfVector(other), Eigen::Vector3d(0.1, 0.35, -0.05));
    // A value outside the selectors must throw rather than yield a Jacobian.
    EXPECT_THROW(bv::quatRowJacobian(Eigen::Matrix3d::Identity(), unit, bv::QuatRows(6)),
                 std::out_of_range);
}

TEST(QuaternionJacobians, TwoPointProjection)
{
    const double fx = 500, fy = 450;
    const Pose3d pose = [] {
        Pose3d p = Pose3d::identity();
        p.m[9] = 0.1;
        p.m[11] = 0.3;
        return p;
    }();
    const Eigen::Vector3d w1(-0.4, 0.2, 3.0), w2(0.5, -0.1, 2.0);
    const auto transform = [&](const Eigen::Vector3d& w) {
        const BVVector3<double> v = pose * BVVector3<double>{w.x(), w.y(), w.z()};
        return Eigen::Vector3d(v.x, v.y, v.z);
    };
    // With no rotation in the pose, these are the world points plus (0.1, 0, 0.3): (−0.3, 0.2,
    // 3.3) and (0.6, −0.1, 2.3).
    const Eigen::Vector3d v1 = transform(w1), v2 = transform(w2);
    // The principal point is left out, as a constant offset does not affect the derivative.
    const auto pixel = [&](const Eigen::Vector3d& x) {
        return Eigen::Vector2d(fx * x.x() / x.z(), fy * x.y() / x.z());
    };
    // Applies the step in the camera frame, after the pose. The explicit Vector3d evaluates the
    // sum before the temporaries it refers to are gone.
    const auto moved = [&](const Vector& delta, const Eigen::Vector3d& v) {
        return Eigen::Vector3d(rotateSmall(delta.head<3>(), v) + delta.tail<3>());
    };

    // X = Y for both: block-wise P_k·S_k, the derivative of each point's own pixel.
    const Matrix plain = bv::lineEndpointsProjectionJacobian(fx, fy, v1, v2, v1, v2, w1, w2, pose);
    const Matrix plainNumeric = differences(
        [&](const Vector& delta) {
            Vector out(4);
            out << pixel(moved(delta, v1)), pixel(moved(delta, v2));
            return out;
        },
        Vector::Zero(6));
    // An absolute bound suits entries in pixels, such as 500 / 3.3, about 152.
    EXPECT_LT((plain - plainNumeric).cwiseAbs().maxCoeff(), 1e-4);

    // The first point reflected through the second.
    const Eigen::Vector3d reflected = 2.0 * v2 - v1;
    const Matrix mixed =
        bv::lineEndpointsProjectionJacobian(fx, fy, reflected, v2, v1, v2, w1, w2, pose);
    const Matrix mixedNumeric = differences(
        [&](const Vector& delta) {
            Vector out(4);
            out << pixel(2.0 * moved(delta, v2) - moved(delta, v1)), pixel(moved(delta, v2));
            return out;
        },
        Vector::Zero(6));
    EXPECT_LT((mixed - mixedNumeric).cwiseAbs().maxCoeff(), 1e-4);

    // The second reflected, and a NaN reference counts as a difference.
    const Eigen::Vector3d reflected2 = 2.0 * v1 - v2;
    const Eigen::Vector3d nan(std::nan(""), 0, 0);
    // An equality test against NaN is false, so the second point is treated as the reflection 2·v1
    // − v2 and its rows combine the derivatives of both endpoints.
    const Matrix second =
        bv::lineEndpointsProjectionJacobian(fx, fy, v1, reflected2, v1, nan, w1, w2, pose);
    const Matrix secondNumeric = differences(
        [&](const Vector& delta) {
            Vector out(4);
            out << pixel(moved(delta, v1)), pixel(2.0 * moved(delta, v1) - moved(delta, v2));
            return out;
        },
        Vector::Zero(6));
    EXPECT_LT((second - secondNumeric).cwiseAbs().maxCoeff(), 1e-4);
}

} // namespace
