// Reading frames' inertial-state covariances out of a solved window: the block layout, the pairs
// asked of the estimator, the dense block read, the exactly symmetric assembly, and a linear
// Gaussian of known covariance solved through Ceres and read back by both covariance routes.

#include "slam/inertial/DenseStatePriors.h"
#include "slam/geometry/EigenDecompositions.h"
#include "slam/inertial/MarginalCovarianceAssembly.h"
#include "slam/window/LocalParameterisations.h"
#include "slam/window/WindowCovariance.h"

#include <Eigen/Eigenvalues>
#include <ceres/covariance.h>
#include <ceres/problem.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using bv::WindowCovariance;
using bv::slam::InertialBlockSelection;
using bv::slam::InertialStateBlocks;
using bv::slam::StateBlockEntry;

// The five blocks of one frame's state, owned here.
struct StateStorage {
    // The first four numbers are a unit quaternion with its real part last, here the identity, and
    // the other three the translation. Seven numbers are stored, but the pose takes only six rows
    // in a covariance.
    std::array<double, 7> pose{0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0};
    std::array<double, 3> velocity{}, gyroBias{}, accelBias{}, gravity{};

    // The returned pointers borrow from this object, and a block is identified by its address. The
    // storage must therefore stay in place while layouts, pairs or a problem refer to it; a copy
    // would have different blocks.
    InertialStateBlocks blocks()
    {
        return {pose.data(), velocity.data(), gyroBias.data(), accelBias.data(), gravity.data()};
    }
};

Eigen::MatrixXd randomMatrix(int rows, int cols, std::mt19937& rng)
{
    std::normal_distribution<double> g(0.0, 1.0);
    Eigen::MatrixXd m(rows, cols);
    for (int i = 0; i < m.size(); ++i)
        m.data()[i] = g(rng);
    return m;
}

TEST(MarginalCovarianceAssembly, LayoutOffsetsSizesAndSharedFlags)
{
    StateStorage s0, s1;
    struct Case {
        InertialBlockSelection selection;
        int states;
        std::vector<int32_t> offsets;
        std::vector<int32_t> sizes;
        int rows;
    };
    // One full state takes 6 + 3 + 3 + 3 + 3 = 18 rows, so the second state's pose starts at
    // offset 18 and two states need 36. Without the pose, velocity moves to offset 0; without
    // gravity, a state shrinks to 15 rows.
    const Case cases[] = {
        {{true, true},
         2,
         {0, 6, 9, 12, 15, 18, 24, 27, 30, 33},
         {6, 3, 3, 3, 3, 6, 3, 3, 3, 3},
         36},
        {{false, true}, 1, {0, 3, 6, 9}, {3, 3, 3, 3}, 12},
        {{true, false}, 2, {0, 6, 9, 12, 15, 21, 24, 27}, {6, 3, 3, 3, 6, 3, 3, 3}, 30},
        {{false, false}, 1, {0, 3, 6}, {3, 3, 3}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pose " << c.selection.includePose << ", gravity "
                                        << c.selection.includeGravity);
        std::vector<InertialStateBlocks> states{s0.blocks()};
        if (c.states == 2)
            states.push_back(s1.blocks());
        for (bool shared : {false, true}) {
            const std::vector<StateBlockEntry> layout =
                bv::slam::buildStateBlockLayout(c.selection, states, shared);
            ASSERT_EQ(layout.size(), c.offsets.size());
            for (size_t i = 0; i < layout.size(); ++i) {
                EXPECT_EQ(layout[i].offset, c.offsets[i]) << "entry " << i;
                EXPECT_EQ(layout[i].size, c.sizes[i]) << "entry " << i;
                // Gravity counts as a bias here: the test is that the block is neither a pose nor
                // a velocity. Looking at the first and last state is enough because no case has
                // more than two.
                const bool bias = layout[i].block != states[0].pose &&
                                  layout[i].block != states[0].velocity &&
                                  layout[i].block != states.back().pose &&
                                  layout[i].block != states.back().velocity;
                EXPECT_EQ(layout[i].shared, shared && bias) << "entry " << i;
            }
        }
        EXPECT_EQ(bv::slam::stateLayoutRows(c.selection, size_t(c.states)), c.rows);
    }
    // The blocks in state order, and within a state in kind order.
    const auto layout = bv::slam::buildStateBlockLayout({true, true}, {s0.blocks(), s1.blocks()},
                                                        false);
    EXPECT_EQ(layout[0].block, s0.pose.data());
    EXPECT_EQ(layout[4].block, s0.gravity.data());
    EXPECT_EQ(layout[5].block, s1.pose.data());
    EXPECT_EQ(layout[7].block, s1.gyroBias.data());
}

TEST(MarginalCovarianceAssembly, PairsSkipTwoSharedBlocks)
{
    StateStorage s;
    const std::vector<InertialStateBlocks> states{s.blocks()};
    double other[3];
    for (bool shared : {false, true}) {
        bv::CovariancePairList pairs{{other, other}};
        bv::slam::collectCovarianceBlockPairs({true, true}, states, pairs, shared);
        // Five blocks give 15 unordered pairs, each block with itself included, plus the one
        // already in the list: 16. Sharing drops the 6 pairs formed among the two biases and
        // gravity, which leaves 9 + 1 = 10.
        ASSERT_EQ(pairs.size(), shared ? 10u : 16u);
        EXPECT_EQ(pairs[0].first, other); // appended after what was there
        EXPECT_EQ(pairs[1].first, s.pose.data());
        EXPECT_EQ(pairs[1].second, s.pose.data());
        const std::vector<const double*> sharedBlocks{s.gyroBias.data(), s.accelBias.data(),
                                                      s.gravity.data()};
        const auto isShared = [&](const double* b) {
            return std::find(sharedBlocks.begin(), sharedBlocks.end(), b) != sharedBlocks.end();
        };
        int bothShared = 0;
        // Starts at 1 to pass over the pair that was in the list before the call.
        for (size_t i = 1; i < pairs.size(); ++i)
            bothShared += isShared(pairs[i].first) && isShared(pairs[i].second);
        EXPECT_EQ(bothShared, shared ? 0 : 6);
    }
}

TEST(MarginalCovarianceAssembly, DenseBlockReadIsRowMajor)
{
    std::mt19937 rng(2);
    double a[3], b[6];
    WindowCovariance covariance(false);
    // A random matrix without symmetry makes the orientation visible: reading the block of (b, a)
    // in place of (a, b) would give different numbers. The unequal sizes 3 and 6 expose a wrong
    // stride too, since out[7] must be element (7, 1).
    covariance.matrix = randomMatrix(12, 12, rng);
    covariance.index[a] = {6, 3};
    covariance.index[b] = {0, 6};
    double out[18];
    ASSERT_TRUE(covariance.block(a, b, out));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 6; ++c)
            EXPECT_EQ(out[r * 6 + c], covariance.matrix(6 + r, c));
}

TEST(MarginalCovarianceAssembly, AssemblyIsExactlySymmetricFromTheLowerBlocks)
{
    std::mt19937 rng(4);
    StateStorage s;
    const std::vector<InertialStateBlocks> states{s.blocks()};
    WindowCovariance covariance(false);
    // Because the two halves disagree, the result shows which half the assembly read. A symmetric
    // source would hide a read from the upper blocks.
    covariance.matrix = randomMatrix(12, 12, rng); // not symmetric at all
    const auto layout = bv::slam::buildStateBlockLayout({false, true}, states, false);
    for (const StateBlockEntry& e : layout)
        covariance.index[e.block] = {e.offset, e.size};

    bv::WindowMatrix target(3, 3); // resized by the assembly
    ASSERT_TRUE(bv::slam::assembleMarginalCovariance({false, true}, states, covariance, target));
    ASSERT_EQ(target.rows(), 12);
    ASSERT_EQ(target.cols(), 12);
    // Compared without a tolerance: the upper half has to be a mirror of the lower, not a second
    // value that is merely close.
    EXPECT_EQ(target, target.transpose());
    // Every block at or below the diagonal comes from the source.
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j)
            if (i / 3 > j / 3 || (i / 3 == j / 3 && i >= j)) {
                // With 3 x 3 blocks, (4, 1) lies in a lower block and is checked, and so is (5, 4)
                // in the lower triangle of a diagonal block. (1, 2) is not, because the symmetry
                // check above already ties it to (2, 1).
                EXPECT_EQ(target(i, j), covariance.matrix(i, j)) << i << ", " << j;
            }

    // A block the dense source does not know is the source's error.
    covariance.index.erase(s.gravity.data());
    EXPECT_THROW(bv::slam::assembleMarginalCovariance({false, true}, states, covariance, target),
                 std::out_of_range);
}

// One state under the covariance prior of a known covariance S: the problem's covariance at the
// mean is (WᵀW)⁻¹ = S + 1e-8·λmax·I, whichever route reads it.
class KnownGaussian : public testing::Test
{
protected:
    KnownGaussian() : problem(borrowing())
    {
        std::mt19937 rng(8);
        const Eigen::MatrixXd a = randomMatrix(18, 18, rng);
        // The product is positive semidefinite, and adding 0.5 on the diagonal keeps every
        // eigenvalue at 0.5 or more up to rounding, so the covariance can be inverted. The 18 rows
        // are one state with pose and gravity.
        s = a * a.transpose() + 0.5 * Eigen::MatrixXd::Identity(18, 18);
        bv::MarginalStateMean mean;
        const double pose[7] = {0.1, -0.2, 0.3, 0.9, 1.0, 2.0, -0.5};
        const double norm = std::sqrt(0.01 + 0.04 + 0.09 + 0.81);
        // State and mean get the same values, so the problem is read at the mean. Only the first
        // four numbers are divided by the norm, about 0.975, to make a unit quaternion; the
        // translation is taken as it is.
        for (int k = 0; k < 7; ++k)
            state.pose[size_t(k)] = mean.pose[k] = k < 4 ? pose[k] / norm : pose[k];
        for (int k = 0; k < 3; ++k) {
            state.velocity[size_t(k)] = mean.velocity[k] = 0.1 * k;
            state.gravity[size_t(k)] = mean.gravity[k] = k == 1 ? 9.81 : 0.0;
        }
        bv::MarginalCovariance covariance;
        covariance.matrix = s;
        covariance.includePose = covariance.includeGravity = true;
        cost = bv::slam::CovariancePriorFunctor::makeCostFunction(
            std::make_unique<bv::slam::CovariancePriorFunctor>(
                std::vector<bv::MarginalStateMean>{mean}, covariance));
        // The blocks are passed in the layout's kind order, which is also the row order of the
        // covariance given to the prior.
        problem.AddResidualBlock(cost.get(), nullptr,
                                 {state.pose.data(), state.velocity.data(), state.gyroBias.data(),
                                  state.accelBias.data(), state.gravity.data()});
        // The manifold gives the pose six tangent directions in place of seven stored numbers.
        // Without it the problem would have 19 dimensions and no longer fit the 18 x 18
        // covariance.
        problem.SetManifold(state.pose.data(), &se3);
        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(s);
        // The added diagonal is not negligible in the comparison. Its norm is 1e-8·λmax·√18, which
        // exceeds the tolerance of 1e-8 times the norm of `expected` when the eigenvalues are
        // spread out, as they are for a random product.
        expected = s + 1e-8 * eigen.eigenvalues().maxCoeff() * Eigen::MatrixXd::Identity(18, 18);
    }

    // By default Ceres deletes the cost functions and manifolds it is given. Here the manifold is
    // a member and the cost belongs to a shared_ptr, so ownership has to stay with the fixture or
    // both would be destroyed twice.
    static ceres::Problem::Options borrowing()
    {
        ceres::Problem::Options o;
        o.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        o.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        return o;
    }

    void expectExpected(const bv::WindowMatrix& m) const
    {
        ASSERT_EQ(m.rows(), 18);
        EXPECT_EQ(m, m.transpose());
        EXPECT_LT((m - expected).norm(), 1e-8 * expected.norm()) << m - expected;
    }

    StateStorage state;
    bv::LocalParamSe3Analytic se3;
    Eigen::MatrixXd s;
    Eigen::MatrixXd expected;
    std::shared_ptr<ceres::CostFunction> cost;
    // Declared last so that it is destroyed first, while the cost and the manifold it borrows
    // still exist.
    ceres::Problem problem;
};

TEST_F(KnownGaussian, EstimatorRouteReadsTheCovarianceBack)
{
    const std::vector<InertialStateBlocks> states{state.blocks()};
    bv::CovariancePairList pairs;
    bv::slam::collectCovarianceBlockPairs({true, true}, states, pairs, false);
    // The flag is true where the estimator fills the object, and false in the tests that use the
    // dense matrix and its index.
    WindowCovariance covariance(true);
    bv::computeSolverCovariance(problem, pairs, covariance);
    ASSERT_TRUE(covariance.solverComputed);
    bv::WindowMatrix m;
    ASSERT_TRUE(bv::slam::assembleMarginalCovariance({true, true}, states, covariance, m));
    expectExpected(m);

    // Pairs collected with the bias and gravity blocks shared leave those blocks out: they are
    // NaN in the result, which says so, and the rest is still read.
    pairs.clear();
    // collectCovarianceBlockPairs appends, so the list is cleared first. A new WindowCovariance is
    // used as well, so that no block from the full run above can stand in for one left out here.
    bv::slam::collectCovarianceBlockPairs({true, true}, states, pairs, true);
    WindowCovariance partial(true);
    bv::computeSolverCovariance(problem, pairs, partial);
    ASSERT_TRUE(partial.solverComputed);
    EXPECT_FALSE(bv::slam::assembleMarginalCovariance({true, true}, states, partial, m));
    // Rows and columns 9 to 17 are the two biases and gravity, after 6 for the pose and 3 for the
    // velocity.
    EXPECT_TRUE(m.block(9, 9, 9, 9).array().isNaN().all());
    // The first nine rows span all 18 columns, so they include the cross terms between pose or
    // velocity and the shared blocks. Those pairs are still collected, since only one of their two
    // blocks is shared.
    EXPECT_TRUE(m.topLeftCorner(9, 18).allFinite());
    EXPECT_LT((m.topLeftCorner(9, 18) - expected.topLeftCorner(9, 18)).norm(),
              1e-8 * expected.norm());
}

// Reads the same problem through the dense matrix and holds it to the same expected values and
// tolerance, so the two routes have to agree with the known covariance and thereby with each
// other.
TEST_F(KnownGaussian, DenseRouteReadsTheCovarianceBack)
{
    const std::vector<InertialStateBlocks> states{state.blocks()};
    const std::vector<bv::CovarianceBlockEntry> entries{{state.pose.data(), 1, 0},
                                                        {state.velocity.data(), 1, 1},
                                                        {state.gyroBias.data(), 1, 2},
                                                        {state.accelBias.data(), 1, 3},
                                                        {state.gravity.data(), 1, 4}};
    WindowCovariance covariance(false);
    ASSERT_TRUE(bv::computeWindowCovariance(problem, entries, covariance));
    bv::WindowMatrix m;
    ASSERT_TRUE(bv::slam::assembleMarginalCovariance({true, true}, states, covariance, m));
    expectExpected(m);
}

} // namespace
