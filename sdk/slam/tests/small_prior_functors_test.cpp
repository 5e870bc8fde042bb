// The five small Gaussian priors of inertial blocks: residuals against their closed forms and
// Jacobians against central differences, then the cases where the numbers matter (the norm at
// zero, the change prior's symmetry, covariance weights, a block-diagonal pair).

#include "cost_jacobian_check.h"

#include "slam/geometry/InverseSqrt.h"
#include "slam/inertial/SmallPriorFunctors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using bv::slam::DeltaPriorFunctor;
using bv::slam::DiagonalPriorFunctor;
using bv::slam::NormPriorFunctor;
using bv::slam::PairCovariancePriorFunctor;
using bv::slam::Vector3CovariancePriorFunctor;
using cost_check::Blocks;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

Eigen::Vector3d vec(const std::vector<double>& v)
{
    return Eigen::Vector3d(v[0], v[1], v[2]);
}

// A symmetric positive definite matrix with eigenvalues spread over two decades.
template <int N>
Eigen::Matrix<double, N, N> spdMatrix(unsigned seed)
{
    // Seeding the C library's rand, which Eigen's Random draws from, makes each matrix repeatable.
    // The product is positive semidefinite, and the added 0.05 keeps every eigenvalue at about
    // 0.05 or above.
    std::srand(seed);
    const Eigen::Matrix<double, N, N> a = Eigen::Matrix<double, N, N>::Random();
    return a * a.transpose() + 0.05 * Eigen::Matrix<double, N, N>::Identity();
}

// expected recomputes the residuals from the same blocks, in the same order, that the cost
// function receives. The functions capture their functor by value because they outlive the locals
// of priorCases.
struct PriorCase {
    std::string name;
    std::shared_ptr<ceres::CostFunction> cost;
    Blocks blocks;
    std::function<Eigen::VectorXd(const Blocks&)> expected;
};

std::vector<PriorCase> priorCases()
{
    std::vector<PriorCase> cases;

    // The squared norm is 1 + 4 + 90.25 = 95.25 and its root about 9.7596, so the residual is
    // about (9.7596 - 9.81) · 100 = -5.04.
    NormPriorFunctor norm;
    norm.mean = 9.81;
    norm.inverseSigma = 100.0;
    cases.push_back({"norm", NormPriorFunctor::makeCostFunction(norm), {{1.0, -2.0, 9.5}},
                     [](const Blocks& b) {
                         Eigen::VectorXd r(1);
                         r[0] = (std::sqrt(vec(b[0]).squaredNorm() + 1e-10) - 9.81) * 100.0;
                         return r;
                     }});

    // The differences (0.5, -1.0, 0.2) times (2, 0.5, 10) give (1, -0.5, 2).
    DiagonalPriorFunctor diagonal;
    diagonal.mean = Eigen::Vector3d(1.0, 2.0, 3.0);
    diagonal.inverseSigma = Eigen::Vector3d(2.0, 0.5, 10.0);
    cases.push_back({"diagonal", DiagonalPriorFunctor::makeCostFunction(diagonal),
                     {{1.5, 1.0, 3.2}}, [diagonal](const Blocks& b) {
                         // Converted to a plain vector here because the Eigen expression refers to
                         // temporaries that die when the function returns.
                         return Eigen::VectorXd(
                             (vec(b[0]) - diagonal.mean).cwiseProduct(diagonal.inverseSigma));
                     }});

    // The expected value uses the functor's own root, so this case checks the product and its
    // derivatives; the root itself is checked by the covariance weight test below.
    Vector3CovariancePriorFunctor covariance;
    covariance.mean = Eigen::Vector3d(0.01, -0.02, 0.03);
    bv::inverseSqrt3x3(spdMatrix<3>(3), covariance.sqrtInformation);
    cases.push_back({"covariance", Vector3CovariancePriorFunctor::makeCostFunction(covariance),
                     {{0.2, 0.1, -0.4}}, [covariance](const Blocks& b) {
                         return Eigen::VectorXd(covariance.sqrtInformation *
                                                (vec(b[0]) - covariance.mean));
                     }});

    // Second block minus first minus mean is (0.1, 0.3, -0.7), weighted to (0.1, 0.6, -2.1); this
    // fixes the sign convention.
    DeltaPriorFunctor delta;
    delta.mean = Eigen::Vector3d(0.1, 0.2, -0.3);
    delta.inverseSigma = Eigen::Vector3d(1.0, 2.0, 3.0);
    cases.push_back({"change", DeltaPriorFunctor::makeCostFunction(delta),
                     {{0.5, -1.0, 2.0}, {0.7, -0.5, 1.0}}, [delta](const Blocks& b) {
                         return Eigen::VectorXd((vec(b[1]) - vec(b[0]) - delta.mean)
                                                    .cwiseProduct(delta.inverseSigma));
                     }});

    PairCovariancePriorFunctor pair;
    pair.meanA = Eigen::Vector3d(0.1, 0.0, -0.1);
    pair.meanB = Eigen::Vector3d(0.0, 9.81, 0.0);
    bv::inverseSqrt6x6(spdMatrix<6>(6), pair.sqrtInformation);
    cases.push_back({"pair", PairCovariancePriorFunctor::makeCostFunction(pair),
                     {{0.3, -0.2, 0.1}, {0.5, 9.5, -0.3}}, [pair](const Blocks& b) {
                         // The first block fills the upper three rows, so the rows and columns of
                         // the 6 × 6 root follow the order A, B.
                         Eigen::Matrix<double, 6, 1> e;
                         e << vec(b[0]) - pair.meanA, vec(b[1]) - pair.meanB;
                         return Eigen::VectorXd(pair.sqrtInformation * e);
                     }});
    return cases;
}

TEST(SmallPriorFunctors, ResidualsAndJacobiansMatchClosedFormsAndDifferences)
{
    for (const PriorCase& c : priorCases()) {
        SCOPED_TRACE(c.name);
        Eigen::VectorXd r;
        ASSERT_TRUE(cost_check::residuals(*c.cost, c.blocks, r));
        const Eigen::VectorXd want = c.expected(c.blocks);
        ASSERT_EQ(r.size(), want.size());
        EXPECT_LT((r - want).norm(), 1e-12 * (1.0 + want.norm()));

        const auto analytic = cost_check::jacobians(*c.cost, c.blocks);
        // Differences with a step of 1e-6 carry truncation and rounding errors, hence a bound of
        // 1e-6 here against 1e-12 for the residuals.
        const auto numeric = cost_check::numericJacobians(*c.cost, c.blocks, 1e-6);
        for (size_t b = 0; b < analytic.size(); ++b)
            EXPECT_LT((analytic[b] - numeric[b]).norm(), 1e-6 * (1.0 + analytic[b].norm()))
                << "block " << b << "\n"
                << analytic[b] << "\n"
                << numeric[b];
    }
}

TEST(SmallPriorFunctors, NormPriorStaysFiniteAtZeroAndIsNotExactAtTheMean)
{
    NormPriorFunctor f;
    f.mean = 0.0;
    f.inverseSigma = 1.0;
    const auto cost = NormPriorFunctor::makeCostFunction(f);
    const Blocks zero{{0.0, 0.0, 0.0}};
    Eigen::VectorXd r;
    ASSERT_TRUE(cost_check::residuals(*cost, zero, r));
    // √1e-10 = 1e-5, with mean 0 and weight 1. The derivative x / √(|x|² + 1e-10) is then 0 / 1e-5
    // = 0, where the plain norm would give 0 / 0.
    EXPECT_NEAR(r[0], 1e-5, 1e-15);
    const auto j = cost_check::jacobians(*cost, zero);
    EXPECT_TRUE(j[0].allFinite());
    EXPECT_EQ(j[0].norm(), 0.0);

    // The constant under the square root leaves a residual of about 1e-10 / (2·9.81).
    for (double inverseSigma : {1.0, 100.0}) {
        f.mean = 9.81;
        f.inverseSigma = inverseSigma;
        double value = 0.0;
        const double x[3] = {0.0, 0.0, 9.81};
        f(x, &value);
        // 1e-10 / 19.62 is about 5.097e-12. Dividing by the weight makes the bound the same for
        // both runs, and the spacing of doubles near 9.81, about 1.8e-15, is far finer than the
        // 5e-14 allowed.
        EXPECT_NEAR(value / inverseSigma, 5.1e-12, 0.05e-12);
        EXPECT_NE(value, 0.0);
    }
}

TEST(SmallPriorFunctors, ChangePriorIsZeroForEqualBlocksAndAntisymmetric)
{
    // The mean stays at its default. The equalities below need it to be zero, as a mean m would
    // subtract the same m in both directions instead of changing sign with them.
    DeltaPriorFunctor f;
    f.inverseSigma = Eigen::Vector3d(1.0, 4.0, 0.5);
    const double a[3] = {0.3, -1.2, 9.0};
    const double b[3] = {0.1, 0.4, 9.5};
    double same[3], forward[3], backward[3];
    f(a, a, same);
    f(a, b, forward);
    f(b, a, backward);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(same[k], 0.0);
        EXPECT_NE(forward[k], 0.0);
        // Exact equality can be asked for because b - a and a - b round to exact negatives;
        // forward is about (-0.2, 6.4, 0.25).
        EXPECT_EQ(forward[k], -backward[k]);
    }
}

TEST(SmallPriorFunctors, CovariancePriorWeighsAxesByInverseStandardDeviation)
{
    Vector3CovariancePriorFunctor f;
    ASSERT_FALSE(bv::inverseSqrt3x3(Eigen::Vector3d(4.0, 1.0, 0.25).asDiagonal().toDenseMatrix(),
                                    f.sqrtInformation));
    // 1/σ of the three axes, each variance shifted by 1e-8 · the largest one.
    const double weights[3] = {1.0 / std::sqrt(4.0 + 4e-8), 1.0 / std::sqrt(1.0 + 4e-8),
                               1.0 / std::sqrt(0.25 + 4e-8)};
    for (int axis = 0; axis < 3; ++axis) {
        double x[3] = {0.0, 0.0, 0.0};
        x[axis] = 1.0;
        double r[3];
        f(x, r);
        EXPECT_NEAR(r[axis], weights[axis], 1e-12);
        // The deviations 2, 1 and 0.5 give the weights 0.5, 1 and 2. The shift moves the last one
        // most, by about 1.6e-7, so 2e-7 is just wide enough.
        EXPECT_NEAR(r[axis], 0.5 * double(1 << axis), 2e-7);
        // A diagonal covariance must not leak one axis into the other two.
        EXPECT_NEAR(std::abs(r[(axis + 1) % 3]) + std::abs(r[(axis + 2) % 3]), 0.0, 1e-12);
    }

    // A direction without variance is weighted by 1/√(1e-8 · largest eigenvalue).
    const Eigen::Vector3d direction = Eigen::Vector3d(1.0, 1.0, 0.0).normalized();
    // This projector has eigenvalue 0 along direction and 1 across it, so the shift is 1e-8 and
    // the weight 1/√1e-8 = 1e4.
    const Eigen::Matrix3d singular =
        Eigen::Matrix3d::Identity() - direction * direction.transpose();
    ASSERT_FALSE(bv::inverseSqrt3x3(singular, f.sqrtInformation));
    double r[3];
    f(direction.data(), r);
    EXPECT_NEAR(Eigen::Vector3d(r[0], r[1], r[2]).norm(), 1e4, 1e-3);
}

TEST(SmallPriorFunctors, BlockDiagonalPairPriorIsTwoVectorPriors)
{
    const Eigen::Matrix3d sa = spdMatrix<3>(11);
    // The factor 4 gives the two blocks different magnitudes, so that a mix-up between them shows.
    const Eigen::Matrix3d sb = 4.0 * spdMatrix<3>(12);
    // Zero corner blocks mean no correlation, so the joint root has no cross terms and each half
    // of the joint residual depends on its own vector.
    Matrix6d s = Matrix6d::Zero();
    s.topLeftCorner<3, 3>() = sa;
    s.bottomRightCorner<3, 3>() = sb;

    PairCovariancePriorFunctor pair;
    pair.meanA = Eigen::Vector3d(0.1, 0.2, 0.3);
    pair.meanB = Eigen::Vector3d(-1.0, 9.0, 0.5);
    bv::inverseSqrt6x6(s, pair.sqrtInformation);
    Vector3CovariancePriorFunctor a, b;
    a.mean = pair.meanA;
    b.mean = pair.meanB;
    bv::inverseSqrt3x3(sa, a.sqrtInformation);
    bv::inverseSqrt3x3(sb, b.sqrtInformation);

    const double x[3] = {0.4, -0.1, 0.0};
    const double y[3] = {-0.8, 9.6, 0.1};
    double joint[6], ra[3], rb[3];
    pair(x, y, joint);
    a(x, ra);
    b(y, rb);
    // The shift 1e-8·λmax differs slightly between the joint and the separate matrices.
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(joint[k], ra[k], 1e-6 * (1.0 + std::abs(ra[k])));
        EXPECT_NEAR(joint[3 + k], rb[k], 1e-6 * (1.0 + std::abs(rb[k])));
    }
}

} // namespace
