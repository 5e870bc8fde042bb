// The dense priors over whole frame states: what their constructors store (the inverse of the
// linearisation pose, the weight of a covariance, Am and Bm as given), the stacked difference
// x ⊟ x̄ they evaluate (zero at the mean, the tangent step δ at x̄ ⊞ δ, ρ = t for a pure
// translation) and their Jacobians against central differences.

#include "cost_jacobian_check.h"

#include "slam/inertial/DenseStatePriors.h"

#include <ceres/cost_function.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using bv::MarginalCovariance;
using bv::MarginalStateMean;
using bv::Se3Pose;
using bv::WindowMatrix;
using bv::slam::CovariancePriorFunctor;
using bv::slam::MarginalizationPriorFunctor;
using cost_check::Blocks;

// Evaluates two dense priors over stacked states, one weighted by a covariance and one given
// directly as Am and Bm, through the cost functions built from them. Random means come from
// randomState, moved shifts them by a known tangent step, and blocksOf lays them out as parameter
// blocks. The residuals should then be W·δ for the first prior and Am·δ + Bm for the second. The
// row order has to agree across all these helpers: six for the pose, then three each for velocity,
// gyroscope bias, accelerometer bias and gravity, 18 in all.
constexpr int kFullRows = 18;

MarginalStateMean randomState(std::mt19937& rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    MarginalStateMean s;
    // The axis has a z component of at least 1 before normalising, so its length cannot be zero,
    // and the angle stays within 2 rad, short of a half turn.
    Eigen::Quaterniond q(Eigen::AngleAxisd(
        2.0 * u(rng), Eigen::Vector3d(u(rng), u(rng), u(rng) + 2.0).normalized()));
    // The pose array stores x, y, z, w and then the translation, whereas Eigen's four-scalar
    // constructor takes w first; writing the values out by name avoids mixing the two orders.
    const double xyzw[4] = {q.x(), q.y(), q.z(), q.w()};
    for (int k = 0; k < 4; ++k)
        s.pose[k] = xyzw[k];
    for (int k = 0; k < 3; ++k) {
        s.pose[4 + k] = 3.0 * u(rng);
        s.velocity[k] = u(rng);
        s.gyroBias[k] = 0.01 * u(rng);
        s.accelBias[k] = 0.1 * u(rng);
        s.gravity[k] = u(rng);
    }
    // Puts gravity near its real magnitude along y, with the random part as a tilt.
    s.gravity[1] += 9.81;
    s.frame = {1, uint64_t(rng() % 100)};
    return s;
}

// The blocks of the states as a cost function takes them.
Blocks blocksOf(const std::vector<MarginalStateMean>& states, bool pose, bool gravity)
{
    // The order and number of blocks must match the parameter blocks of the cost function, so a
    // state part the prior leaves out must be left out here too. A pose takes seven values here
    // although it yields six residual rows.
    Blocks b;
    for (const MarginalStateMean& s : states) {
        if (pose)
            b.emplace_back(s.pose, s.pose + 7);
        b.emplace_back(s.velocity, s.velocity + 3);
        b.emplace_back(s.gyroBias, s.gyroBias + 3);
        b.emplace_back(s.accelBias, s.accelBias + 3);
        if (gravity)
            b.emplace_back(s.gravity, s.gravity + 3);
    }
    return b;
}

// x̄ ⊞ δ with δ in the prior's row order: the pose moved on the right by Exp(ρ, ω).
std::vector<MarginalStateMean> moved(std::vector<MarginalStateMean> states,
                                     const Eigen::VectorXd& delta)
{
    // The row index runs on across the states: the second state starts at row 18. The states were
    // taken by value, so the caller's means stay as they were.
    int row = 0;
    for (MarginalStateMean& s : states) {
        Se3Pose<double> pose = Se3Pose<double>::fromValues(s.pose);
        // The step multiplies on the right, in the body's own frame, so that the inverse mean
        // times the moved pose leaves exactly Exp(δ). Multiplying on the left would give a
        // different difference for a rotated mean.
        pose *= Se3Pose<double>::exp(delta.data() + row);
        std::copy(pose.values, pose.values + 7, s.pose);
        row += 6;
        // This list has to follow the prior's row order; swapping two entries would apply the
        // steps to the wrong quantities.
        for (double* v : {s.velocity, s.gyroBias, s.accelBias, s.gravity})
            for (int k = 0; k < 3; ++k)
                v[k] += delta[row++];
    }
    return states;
}

Eigen::MatrixXd spdMatrix(int n, std::mt19937& rng)
{
    std::normal_distribution<double> g(0.0, 1.0);
    Eigen::MatrixXd a(n, n);
    for (int i = 0; i < a.size(); ++i)
        a.data()[i] = g(rng);
    // The product alone is only positive semi-definite. Adding 0.1 on the diagonal lifts every
    // eigenvalue to at least about 0.1, so the matrix can be inverted as a covariance.
    return a * a.transpose() + 0.1 * Eigen::MatrixXd::Identity(n, n);
}

// x ⊟ x̄ itself, read through a marginalisation prior with Am = I and Bm = 0.
Eigen::VectorXd stackedDifference(const std::vector<MarginalStateMean>& means,
                                  const std::vector<MarginalStateMean>& at)
{
    const int n = kFullRows * int(means.size());
    // With an identity Am and a zero Bm, the residual Am·d + Bm is the difference d itself,
    // unweighted.
    const auto cost = MarginalizationPriorFunctor::makeCostFunction(
        std::make_unique<MarginalizationPriorFunctor>(means, Eigen::MatrixXd::Identity(n, n),
                                                      Eigen::VectorXd::Zero(n)));
    Eigen::VectorXd r;
    EXPECT_TRUE(cost_check::residuals(*cost, blocksOf(at, true, true), r));
    return r;
}

TEST(DenseStatePriors, StoreTheNormalisedInverseOfTheMeanPose)
{
    struct Case {
        double pose[7];
        double inverse[7];
    };
    // Rounded on purpose: the squares of two such values sum to about 1.00000005, so the 1e-12
    // comparison with √0.5 passes only if the constructor normalises the quaternion.
    const double h = 0.7071068;
    // The first quaternion has length 2 and no rotation, so the inverse just negates the
    // translation. The second is a quarter turn about z at (1, 0, 0): turning back gives (0, −1,
    // 0), and negating that gives (0, 1, 0).
    const Case cases[] = {
        {{0, 0, 0, 2, 1, 2, 3}, {0, 0, 0, 1, -1, -2, -3}},
        {{0, 0, h, h, 1, 0, 0}, {0, 0, -std::sqrt(0.5), std::sqrt(0.5), 0, 1, 0}},
    };
    for (const Case& c : cases) {
        std::vector<MarginalStateMean> states(1);
        std::copy(c.pose, c.pose + 7, states[0].pose);
        MarginalCovariance covariance;
        covariance.includePose = true;
        // Gravity is not switched on for this covariance, so one state needs 6 + 9 = 15 rows; the
        // marginalisation prior below includes it and needs 18.
        covariance.matrix = Eigen::MatrixXd::Identity(15, 15);
        const CovariancePriorFunctor a(states, covariance);
        const MarginalizationPriorFunctor b(states, Eigen::MatrixXd::Identity(18, 18),
                                            Eigen::VectorXd::Zero(18));
        for (const bv::slam::DenseStatePrior* prior :
             {static_cast<const bv::slam::DenseStatePrior*>(&a),
              static_cast<const bv::slam::DenseStatePrior*>(&b)}) {
            ASSERT_EQ(prior->stateMeans.size(), 1u);
            for (int k = 0; k < 7; ++k)
                EXPECT_NEAR(prior->stateMeans[0].inversePose.values[k], c.inverse[k], 1e-12)
                    << "value " << k;
        }
    }
}

TEST(DenseStatePriors, OptionalBlocksFollowTheCovarianceFlags)
{
    std::mt19937 rng(3);
    const std::vector<MarginalStateMean> states{randomState(rng), randomState(rng)};
    struct Case {
        bool pose, gravity;
        int rowsPerState;
        std::vector<int> sizesPerState;
    };
    // Rows and block sizes differ by one wherever the pose is present: 7 + 4 · 3 = 19 values give
    // 18 rows.
    const Case cases[] = {{true, true, 18, {7, 3, 3, 3, 3}},
                          {false, true, 12, {3, 3, 3, 3}},
                          {true, false, 15, {7, 3, 3, 3}},
                          {false, false, 9, {3, 3, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pose " << c.pose << ", gravity " << c.gravity);
        MarginalCovariance covariance;
        covariance.includePose = c.pose;
        covariance.includeGravity = c.gravity;
        covariance.matrix = spdMatrix(2 * c.rowsPerState, rng);
        auto functor = std::make_unique<CovariancePriorFunctor>(states, covariance);
        // Although the input states are random, parts left out must keep neutral values: an
        // identity pose, whose w sits at index 3, and zero gravity. This has to be read before the
        // functor is moved into the cost function, which leaves the pointer null.
        for (const auto& mean : functor->stateMeans) {
            if (!c.pose) {
                for (int k = 0; k < 7; ++k)
                    EXPECT_EQ(mean.inversePose.values[k], k == 3 ? 1.0 : 0.0);
            }
            if (!c.gravity) {
                EXPECT_EQ(mean.gravity, Eigen::Vector3d::Zero());
            }
        }
        const auto cost = CovariancePriorFunctor::makeCostFunction(std::move(functor));
        EXPECT_EQ(cost->num_residuals(), 2 * c.rowsPerState);
        std::vector<int32_t> sizes(c.sizesPerState.begin(), c.sizesPerState.end());
        // Two states, so the per-state list of sizes appears twice in a row.
        sizes.insert(sizes.end(), c.sizesPerState.begin(), c.sizesPerState.end());
        EXPECT_EQ(cost->parameter_block_sizes(), sizes);

        // A covariance of the wrong size for the states is refused.
        covariance.matrix = Eigen::MatrixXd::Identity(c.rowsPerState, c.rowsPerState);
        EXPECT_THROW(CovariancePriorFunctor(states, covariance), std::invalid_argument);
    }
}

TEST(DenseStatePriors, ZeroAtTheMeanAndTheTangentStepAwayFromIt)
{
    std::mt19937 rng(5);
    const std::vector<MarginalStateMean> means{randomState(rng), randomState(rng)};
    const int n = 2 * kFullRows;
    MarginalCovariance covariance;
    covariance.includePose = covariance.includeGravity = true;
    covariance.matrix = spdMatrix(n, rng);
    const Eigen::MatrixXd am = spdMatrix(n, rng);
    const Eigen::VectorXd bm = Eigen::VectorXd::Random(n);
    auto covarianceFunctor = std::make_unique<CovariancePriorFunctor>(means, covariance);
    // Copied out now, because the functor is handed over on the next line.
    const Eigen::MatrixXd w = covarianceFunctor->sqrtInformation;
    const auto a = CovariancePriorFunctor::makeCostFunction(std::move(covarianceFunctor));
    const auto b = MarginalizationPriorFunctor::makeCostFunction(
        std::make_unique<MarginalizationPriorFunctor>(means, am, bm));

    Eigen::VectorXd ra, rb;
    ASSERT_TRUE(cost_check::residuals(*a, blocksOf(means, true, true), ra));
    ASSERT_TRUE(cost_check::residuals(*b, blocksOf(means, true, true), rb));
    // A tolerance is used since a random rotation multiplied by its inverse only comes back to
    // identity up to rounding.
    EXPECT_LT(ra.cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((rb - bm).cwiseAbs().maxCoeff(), 1e-12);

    std::normal_distribution<double> g(0.0, 0.02);
    Eigen::VectorXd delta(n);
    for (int i = 0; i < n; ++i)
        delta[i] = g(rng);
    const std::vector<MarginalStateMean> x = moved(means, delta);
    // The logarithm undoes the exponential, so the step is recovered to rounding and not merely to
    // first order; an error in the V matrix coupling ρ and ω would show here at the size of δ
    // squared.
    EXPECT_LT((stackedDifference(means, x) - delta).norm(), 1e-12);
    ASSERT_TRUE(cost_check::residuals(*a, blocksOf(x, true, true), ra));
    ASSERT_TRUE(cost_check::residuals(*b, blocksOf(x, true, true), rb));
    // The bound is relative because the weights scale the residual and its rounding error alike.
    EXPECT_LT((ra - w * delta).norm(), 1e-10 * (w * delta).norm());
    EXPECT_LT((rb - (am * delta + bm)).norm(), 1e-10 * (am * delta + bm).norm());
}

TEST(DenseStatePriors, MarginalisationPriorIsExactlyBmAtAnUnrotatedMean)
{
    std::vector<MarginalStateMean> means(1);
    // With no rotation, subtracting the translation from itself is exact, which is what justifies
    // the strict equality at the end.
    const double pose[7] = {0.0, 0.0, 0.0, 1.0, 0.25, -1.5, 3.0};
    std::copy(pose, pose + 7, means[0].pose);
    means[0].velocity[0] = 0.3;
    means[0].gravity[1] = 9.81;
    // Every entry is nonzero, so a leftover in any single row of the difference would spread into
    // all 18 residuals.
    const Eigen::MatrixXd am = Eigen::MatrixXd::Constant(18, 18, 0.7);
    const Eigen::VectorXd bm = Eigen::VectorXd::LinSpaced(18, -1.0, 1.0);
    const auto cost = MarginalizationPriorFunctor::makeCostFunction(
        std::make_unique<MarginalizationPriorFunctor>(means, am, bm));
    Eigen::VectorXd r;
    ASSERT_TRUE(cost_check::residuals(*cost, blocksOf(means, true, true), r));
    EXPECT_EQ(r, bm);
}

TEST(DenseStatePriors, PureTranslationGivesRhoEqualToIt)
{
    std::vector<MarginalStateMean> means(1);
    std::vector<MarginalStateMean> at = means;
    const double t[3] = {0.5, -2.0, 1.25};
    // The translation starts after the four quaternion values. Without rotation the V matrix is
    // the identity, so ρ equals t.
    std::copy(t, t + 3, at[0].pose + 4);
    const Eigen::VectorXd d = stackedDifference(means, at);
    for (int k = 0; k < 3; ++k)
        EXPECT_DOUBLE_EQ(d[k], t[k]);
    EXPECT_EQ(d.tail(15), Eigen::VectorXd::Zero(15));
    // The identity itself, and a rotation far below the series threshold.
    EXPECT_EQ(stackedDifference(means, means), Eigen::VectorXd::Zero(18));
    at = means;
    // A quaternion z of 1e-12 with w = 1 is a turn of 2e-12 rad, because the vector part holds the
    // sine of half the angle. It appears in row 5, after three rows of ρ and the x and y of ω; a
    // plain division by the angle's square could lose it or yield NaN.
    at[0].pose[2] = 1e-12;
    const Eigen::VectorXd tiny = stackedDifference(means, at);
    EXPECT_NEAR(tiny[5], 2e-12, 1e-24);
    EXPECT_TRUE(tiny.allFinite());
}

TEST(DenseStatePriors, DiagonalCovarianceWeighsByInverseSigma)
{
    std::vector<MarginalStateMean> states(1);
    Eigen::VectorXd sigma(9);
    // Nine values fit a state without pose or gravity: velocity, gyroscope bias and accelerometer
    // bias, three each.
    sigma << 0.1, 0.2, 0.3, 0.01, 0.02, 0.03, 1.0, 2.0, 0.5;
    MarginalCovariance covariance;
    covariance.matrix = sigma.cwiseAbs2().asDiagonal();
    const CovariancePriorFunctor f(states, covariance);
    // The largest variance is 2.0² = 4, so the shift is 4e-8. It barely touches σ = 0.1, where 10
    // becomes about 9.99998, but shows more at σ = 0.01, where 100 becomes about 99.98.
    const double shift = 1e-8 * 4.0;
    Eigen::VectorXd want = (sigma.cwiseAbs2().array() + shift).rsqrt().matrix();
    // Subtracting the whole diagonal matrix checks the off-diagonal entries as well, which must
    // stay at zero.
    EXPECT_LT((f.sqrtInformation - Eigen::MatrixXd(want.asDiagonal())).norm(), 1e-9);
    // 1/σ, shifted by 1e-8 · the largest variance.
    EXPECT_NEAR(f.sqrtInformation(0, 0), 10.0, 3e-5);
}

TEST(DenseStatePriors, MarginalisationPriorCopiesAmAndBmAsGiven)
{
    std::mt19937 rng(9);
    const std::vector<MarginalStateMean> states{randomState(rng)};
    Eigen::MatrixXd am = spdMatrix(18, rng);
    Eigen::VectorXd bm = Eigen::VectorXd::Random(18);
    // NaN entries show that the constructor stores the values without judging them: it neither
    // throws nor replaces them. Since NaN compares unequal to itself, the loops below need the
    // isnan branch.
    am(3, 4) = std::numeric_limits<double>::quiet_NaN();
    bm[7] = std::numeric_limits<double>::quiet_NaN();
    const MarginalizationPriorFunctor f(states, am, bm);
    EXPECT_TRUE(f.includePose);
    EXPECT_TRUE(f.includeGravity);
    for (int i = 0; i < am.size(); ++i)
        EXPECT_TRUE(f.am.data()[i] == am.data()[i] ||
                    (std::isnan(f.am.data()[i]) && std::isnan(am.data()[i])));
    for (int i = 0; i < bm.size(); ++i)
        EXPECT_TRUE(f.bm.data()[i] == bm.data()[i] ||
                    (std::isnan(f.bm.data()[i]) && std::isnan(bm.data()[i])));

    // Three shapes are refused in turn: an Am that is not square, a Bm with more than one column,
    // and matrices for one state passed with two, which would need 36 rows.
    EXPECT_THROW(MarginalizationPriorFunctor(states, am.topLeftCorner(18, 17), bm),
                 std::invalid_argument);
    EXPECT_THROW(MarginalizationPriorFunctor(states, am, Eigen::MatrixXd::Zero(18, 2)),
                 std::invalid_argument);
    EXPECT_THROW(MarginalizationPriorFunctor({states[0], states[0]}, am, bm),
                 std::invalid_argument);
}

TEST(DenseStatePriors, JacobiansMatchCentralDifferences)
{
    std::mt19937 rng(13);
    const std::vector<MarginalStateMean> means{randomState(rng), randomState(rng)};
    const int n = 2 * kFullRows;
    // The point lies well away from the means, so the derivative of the pose logarithm is not the
    // identity there and its rotation terms are tested too.
    std::normal_distribution<double> g(0.0, 0.1);
    Eigen::VectorXd delta(n);
    for (int i = 0; i < n; ++i)
        delta[i] = g(rng);
    const Blocks at = blocksOf(moved(means, delta), true, true);

    MarginalCovariance covariance;
    covariance.includePose = covariance.includeGravity = true;
    covariance.matrix = spdMatrix(n, rng);
    const std::shared_ptr<ceres::CostFunction> costs[] = {
        CovariancePriorFunctor::makeCostFunction(
            std::make_unique<CovariancePriorFunctor>(means, covariance)),
        MarginalizationPriorFunctor::makeCostFunction(std::make_unique<MarginalizationPriorFunctor>(
            means, spdMatrix(n, rng), Eigen::VectorXd::Random(n)))};
    for (const auto& cost : costs) {
        const auto analytic = cost_check::jacobians(*cost, at);
        const auto numeric = cost_check::numericJacobians(*cost, at, 1e-6);
        // Two states of five blocks each.
        ASSERT_EQ(analytic.size(), 10u);
        // The bound mixes an absolute and a relative part: blocks with small derivatives are held
        // to about 1e-6, and larger ones in proportion to their norm.
        for (size_t b = 0; b < analytic.size(); ++b)
            EXPECT_LT((analytic[b] - numeric[b]).norm(), 1e-6 * (1.0 + analytic[b].norm()))
                << "block " << b;
    }
}

} // namespace
