// The pose graph's rigid edge with written-out Jacobians against automatic differentiation of the
// same residuals, compared in the tangent of the blocks' manifold (the directions Ceres moves).

#include "slam/window/LocalParameterisations.h"
#include "slam/window/RelativePoseCosts.h"

#include <ceres/autodiff_cost_function.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <random>

namespace {

using bv::slam::RelativePoseCost;
using bv::slam::RelativePoseEdgeCost;
using Ambient = Eigen::Matrix<double, 6, 7, Eigen::RowMajor>;
using Tangent = Eigen::Matrix<double, 6, 6>;
using Plus = Eigen::Matrix<double, 7, 6, Eigen::RowMajor>;

// The block layout is the quaternion with its scalar at index 3, then the translation at 4 to 6.
// Cost functor, edge cost and manifold all read the blocks this way.
void writeBlock(const Eigen::Quaterniond& q, const Eigen::Vector3d& t, double* block)
{
    block[0] = q.x();
    block[1] = q.y();
    block[2] = q.z();
    block[3] = q.w();
    for (int i = 0; i < 3; ++i)
        block[4 + i] = t[i];
}

// The quaternion has four numbers for three degrees of freedom, so two correct 6×7 Jacobians may
// differ in the direction that leaves the unit sphere. Multiplying by the 7×6 Jacobian of the
// manifold's plus removes that direction and leaves the 6×6 part to compare.
Tangent tangentOf(const Ambient& ambient, const double* block)
{
    Plus plus;
    bv::LocalParamSe3Analytic().PlusJacobian(block, plus.data());
    return ambient * plus;
}

struct Case {
    const char* name;
    double residualAngle; // radians between the blocks' relative rotation and the measured one
};

TEST(RelativePoseEdgeCost, JacobiansMatchAutomaticDifferentiationInTheTangent)
{
    // At 0 the residual rotation has no axis, and at 1e-6 formulas that divide by the angle lose
    // digits. 3.0 stays just short of π, where the rotation vector stops being unique.
    const Case cases[] = {
        {"at the measurement", 0.0},
        {"a small residual", 1e-6},
        {"an ordinary residual", 0.3},
        {"close to a half turn", 3.0},
    };
    // A fixed seed keeps the trials the same from run to run.
    std::mt19937 random(11);
    std::normal_distribution<double> normal;
    const auto vector = [&] { return Eigen::Vector3d(normal(random), normal(random), normal(random)); };
    const auto rotation = [&](double angle) {
        return Eigen::Quaterniond(Eigen::AngleAxisd(angle, vector().normalized()));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int trial = 0; trial < 20; ++trial) {
            const Eigen::Quaterniond qa = rotation(2.5 * std::abs(normal(random)));
            const Eigen::Quaterniond qb = rotation(2.5 * std::abs(normal(random)));
            const Eigen::Vector3d ta = vector(), tb = vector();
            double first[7], second[7];
            writeBlock(qa, ta, first);
            writeBlock(qb, tb, second);

            // The measurement: the blocks' own relative rotation, turned by the residual angle.
            const Eigen::Quaterniond relative = qb * qa.conjugate();
            // Turning on the left puts the two rotations exactly the residual angle apart,
            // whichever side they are compared on.
            const Eigen::Quaterniond measured = rotation(c.residualAngle) * relative;
            RelativePoseCost functor;
            // The conjugate is the inverse because the quaternion has unit length.
            const Eigen::Quaterniond inverse = measured.conjugate();
            functor.inverseRotation[0] = inverse.x();
            functor.inverseRotation[1] = inverse.y();
            functor.inverseRotation[2] = inverse.z();
            functor.inverseRotation[3] = inverse.w();
            // Weights 1, 2, 3 and 3, 2, 1 differ between axes, so a swapped row or a weight on the
            // wrong axis shows. The random translation keeps the translation residual away from
            // zero even in the first case.
            for (int i = 0; i < 3; ++i) {
                functor.translation[i] = normal(random);
                functor.rotationWeights[i] = 1.0 + i;
                functor.translationWeights[i] = 3.0 - i;
            }

            const double* parameters[2] = {first, second};
            double expectedResiduals[6], residuals[6];
            Ambient expected[2], analytic[2];
            // Ceres takes one row-major array per parameter block, which is why the ambient type
            // is declared row-major.
            double* expectedJacobians[2] = {expected[0].data(), expected[1].data()};
            double* jacobians[2] = {analytic[0].data(), analytic[1].data()};
            // The cost function owns the functor it is given and deletes it, hence the copy made
            // with new.
            ceres::AutoDiffCostFunction<RelativePoseCost, 6, 7, 7> automatic(
                new RelativePoseCost(functor));
            ASSERT_TRUE(automatic.Evaluate(parameters, expectedResiduals, expectedJacobians));
            ASSERT_TRUE(RelativePoseEdgeCost(functor).Evaluate(parameters, residuals, jacobians));

            for (int i = 0; i < 6; ++i)
                EXPECT_NEAR(residuals[i], expectedResiduals[i], 1e-12);
            for (int block = 0; block < 2; ++block) {
                const Tangent want = tangentOf(expected[block], parameters[block]);
                const Tangent got = tangentOf(analytic[block], parameters[block]);
                // The bound grows with the Jacobian's size; the added 1 keeps it from vanishing
                // when the expected block is close to zero.
                EXPECT_LT((got - want).norm(), 1e-9 * (1.0 + want.norm()))
                    << "block " << block << "\nwant\n" << want << "\ngot\n" << got;
            }

            // Residuals alone, and one block's Jacobian alone.
            double only[6];
            ASSERT_TRUE(RelativePoseEdgeCost(functor).Evaluate(parameters, only, nullptr));
            Ambient secondOnly;
            // A null entry tells the cost that this block's Jacobian is not wanted; writing to it
            // regardless would crash.
            double* secondJacobian[2] = {nullptr, secondOnly.data()};
            ASSERT_TRUE(RelativePoseEdgeCost(functor).Evaluate(parameters, only, secondJacobian));
            // Leaving out the first block must not change the arithmetic of the second, so the
            // comparison is exact.
            EXPECT_EQ(secondOnly, analytic[1]);
        }
    }
}

} // namespace
