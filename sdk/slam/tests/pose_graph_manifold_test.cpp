// The pose graph's Se3 manifold against the templated step it stands for (LocalParamSe3:
// x · Se3Pose::exp(δ)), over step sizes from the series threshold to nearly a half turn.

#include "slam/geometry/PoseIncrements.h"
#include "slam/window/PoseGraphManifold.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

TEST(PoseGraphSe3Manifold, PlusMatchesTheTemplatedStepAtEverySize)
{
    const bv::slam::PoseGraphSe3Manifold& manifold = bv::slam::poseGraphSe3Manifold();
    const bv::LocalParamSe3 templated;
    std::mt19937 random(2027);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // Rotation sizes of the step (radians), from just above the exponential's series threshold.
    const double sizes[] = {2e-10, 1e-7, 1e-4, 1e-2, 0.3, 1.5, 3.1};
    for (const double size : sizes) {
        SCOPED_TRACE(size);
        for (int k = 0; k < 40; ++k) {
            Eigen::Vector4d q(unit(random), unit(random), unit(random), unit(random));
            q.normalize();
            const double x[7] = {q[0], q[1], q[2], q[3], 5 * unit(random), 5 * unit(random),
                                 5 * unit(random)};
            Eigen::Vector3d phi(unit(random), unit(random), unit(random));
            phi *= size / phi.norm();
            const double delta[6] = {unit(random), unit(random), unit(random),
                                     phi[0],       phi[1],       phi[2]};
            double fast[7], reference[7];
            ASSERT_TRUE(manifold.Plus(x, delta, fast));
            ASSERT_TRUE(templated.Plus(x, delta, reference));
            // The templated step forms 1 − cos θ, which loses about 1e-16 absolute: its
            // translation is off by up to 1e-16·|ρ|/θ (|ρ| < 2 here), 2·sin²(θ/2) is not.
            const double tolerance = 1e-14 + 2e-16 * 2.0 / size;
            for (int i = 0; i < 7; ++i)
                EXPECT_NEAR(fast[i], reference[i], i < 4 ? 1e-15 : tolerance) << i;
        }
    }
    // A step without rotation is the templated step's to the last bit.
    const double x[7] = {0, 0.6, 0, 0.8, 1, 2, 3};
    const double translate[6] = {0.5, -0.25, 2, 0, 0, 0};
    double fast[7], reference[7];
    ASSERT_TRUE(manifold.Plus(x, translate, fast));
    ASSERT_TRUE(templated.Plus(x, translate, reference));
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(fast[i], reference[i]) << i;
}

// The plus Jacobian is LocalParamSe3Analytic's to the last bit, for quaternions of any length
// (Ceres asks for it at states it has not normalised).
TEST(PoseGraphSe3Manifold, PlusJacobianIsTheAnalyticParameterisationsOwn)
{
    const bv::slam::PoseGraphSe3Manifold& manifold = bv::slam::poseGraphSe3Manifold();
    const bv::LocalParamSe3Analytic analytic;
    std::mt19937 random(31);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double lengths[] = {1.0, 0.5, 2.0};
    for (const double length : lengths) {
        SCOPED_TRACE(length);
        for (int k = 0; k < 20; ++k) {
            Eigen::Vector4d q(unit(random), unit(random), unit(random), unit(random));
            q *= length / q.norm();
            const double x[7] = {q[0], q[1], q[2], q[3], unit(random), unit(random), unit(random)};
            double fast[42], reference[42];
            std::fill(fast, fast + 42, std::nan(""));
            ASSERT_TRUE(manifold.PlusJacobian(x, fast));
            ASSERT_TRUE(analytic.PlusJacobian(x, reference));
            for (int i = 0; i < 42; ++i)
                EXPECT_EQ(fast[i], reference[i]) << "row " << i / 6 << " column " << i % 6;
        }
    }
}

} // namespace
