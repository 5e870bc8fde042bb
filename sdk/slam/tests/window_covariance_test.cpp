/*
 * Checks covariances of selected parameter blocks of a Ceres problem, obtained by two routes that
 * the last argument of makeWindowCovariance picks. With false, a matrix is computed from the block
 * list, with columns for the queried blocks only; with true, the matrix stays empty and reads
 * answer for the requested pairs. Small linear problems with known inverses pin the numbers, then
 * a bundle adjustment compares the two routes. On a singular problem the first route returns null,
 * while the second returns an object whose block() reads fail. The problems borrow their costs and
 * manifolds, so each test keeps those alive beside them.
 */
#include "slam/window/LocalParameterisations.h"
#include "slam/window/PosePointCosts.h"
#include "slam/window/WindowCovariance.h"

#include <ceres/cost_function.h>
#include <ceres/problem.h>
#include <ceres/sized_cost_function.h>
#include <ceres/solver.h>
#include <ceres/normal_prior.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using bv::CovarianceBlockEntry;
using bv::WindowCovariance;

// Leaves costs and manifolds with the caller. The tests hand over raw pointers to objects held by
// unique_ptr or by value, which a Problem with its default ownership would delete as well.
ceres::Problem::Options borrowingOptions()
{
    ceres::Problem::Options o;
    o.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    o.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    o.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    return o;
}

// r = A·(x − b) on one block of the diagonal's size.
std::unique_ptr<ceres::NormalPrior> diagonalPrior(const std::vector<double>& diagonal)
{
    const int n = int(diagonal.size());
    ceres::Matrix a = ceres::Matrix::Zero(n, n);
    for (int i = 0; i < n; ++i)
        a(i, i) = diagonal[i];
    // The mean is zero, so the information of each value is the square of its diagonal entry: 0.5
    // gives 0.25, hence a variance of 4.
    return std::make_unique<ceres::NormalPrior>(a, ceres::Vector::Zero(n));
}

// r = y − x − c over two 3-vectors.
class DifferenceCost : public ceres::SizedCostFunction<3, 3, 3> {
public:
    bool Evaluate(const double* const* p, double* r, double** j) const override
    {
        // The constant c is 1 on each axis, so x = 0 and y = 1 give zero residuals.
        for (int i = 0; i < 3; ++i)
            r[i] = p[1][i] - p[0][i] - 1.0;
        if (j) {
            for (int b = 0; b < 2; ++b)
                if (j[b])
                    for (int i = 0; i < 9; ++i)
                        j[b][i] = (i % 4 == 0) ? (b == 0 ? -1.0 : 1.0) : 0.0;
        }
        return true;
    }
};

TEST(WindowCovariance, TangentSizesAndIndexOffsets)
{
    // Kind 0 has six tangent dimensions and kinds 1 to 5 have three. The values tried on either
    // side of that range give 0, not an error.
    EXPECT_EQ(bv::covarianceTangentSize(0), 6);
    for (int kind = 1; kind <= 5; ++kind)
        EXPECT_EQ(bv::covarianceTangentSize(kind), 3);
    EXPECT_EQ(bv::covarianceTangentSize(6), 0);
    EXPECT_EQ(bv::covarianceTangentSize(7), 0);
    EXPECT_EQ(bv::covarianceTangentSize(-1), 0);

    // A diagonal H: pose-sized and vector blocks with priors of known weights.
    std::vector<double> pose(6, 0.0), bias(3, 0.0), velocity(3, 0.0), landmark(3, 0.0),
        other(1, 0.0);
    const auto posePrior = diagonalPrior({1, 2, 3, 4, 5, 6});
    const auto biasPrior = diagonalPrior({0.5, 0.25, 2});
    const auto velocityPrior = diagonalPrior({3, 3, 3});
    const auto landmarkPrior = diagonalPrior({7, 8, 9});
    ceres::Problem problem(borrowingOptions());
    problem.AddResidualBlock(posePrior.get(), nullptr, pose.data());
    problem.AddResidualBlock(biasPrior.get(), nullptr, bias.data());
    problem.AddResidualBlock(velocityPrior.get(), nullptr, velocity.data());
    problem.AddResidualBlock(landmarkPrior.get(), nullptr, landmark.data());

    // Unqueried entries first in the list: the queried ones still take the first columns.
    const std::vector<CovarianceBlockEntry> blocks{{landmark.data(), 0, 5}, {velocity.data(), 0, 1},
                                                   {pose.data(), 1, 0},     {bias.data(), 1, 2},
                                                   {other.data(), 1, 7},    {pose.data(), 0, 0}};
    // Queried blocks take columns in list order: pose 0–5, then bias 6–8. Velocity and landmark
    // add rows alone, so there are 6 + 3 + 3 + 3 = 15 rows. The second pose entry adds nothing,
    // and kind 7 has size 0, so a block the problem does not contain can be listed without taking
    // a row or column.
    WindowCovariance covariance(false);
    ASSERT_TRUE(bv::computeWindowCovariance(problem, blocks, covariance));
    EXPECT_EQ(covariance.index.at(pose.data()).offset, 0);
    EXPECT_EQ(covariance.index.at(pose.data()).size, 6);
    EXPECT_EQ(covariance.index.at(bias.data()).offset, 6);
    EXPECT_EQ(covariance.index.at(bias.data()).size, 3);
    EXPECT_EQ(covariance.index.at(other.data()).size, 0);
    // An unqueried block gets no index entry, which is why reading it through block() further down
    // throws.
    EXPECT_EQ(covariance.index.count(velocity.data()), 0u);
    ASSERT_EQ(covariance.matrix.cols(), 9);
    ASSERT_EQ(covariance.matrix.rows(), 15);

    // H = diag(a²): the first m rows are the reciprocals, everything else 0.
    const double weights[9] = {1, 2, 3, 4, 5, 6, 0.5, 0.25, 2};
    for (int r = 0; r < 15; ++r)
        for (int c = 0; c < 9; ++c) {
            const double expected = r == c ? 1.0 / (weights[c] * weights[c]) : 0.0;
            EXPECT_NEAR(covariance.matrix(r, c), expected, 1e-12) << r << ", " << c;
        }
    // Sized for the 6×3 pose–bias block; the 3×3 bias block fills only the first nine values.
    double out[18];
    ASSERT_TRUE(covariance.block(bias.data(), bias.data(), out));
    EXPECT_NEAR(out[0], 4.0, 1e-12);
    EXPECT_NEAR(out[4], 16.0, 1e-12);
    EXPECT_NEAR(out[8], 0.25, 1e-12);
    ASSERT_TRUE(covariance.block(pose.data(), bias.data(), out));
    for (int i = 0; i < 18; ++i)
        EXPECT_NEAR(out[i], 0.0, 1e-15);
    // The inner catch checks the message and then rethrows, because EXPECT_THROW has to see the
    // exception itself to check its type.
    EXPECT_THROW(
        {
            try {
                covariance.block(velocity.data(), pose.data(), out);
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
                throw;
            }
        },
        std::out_of_range);
}

// x pulled to 0, y tied to x + 1: H = [[2I, −I], [−I, I]], H⁻¹ = [[I, I], [I, 2I]].
TEST(WindowCovariance, MarginalOfALinearChain)
{
    // These values already satisfy both costs, and the costs are linear, so the covariance can be
    // taken without solving first.
    std::vector<double> x(3, 0.0), y(3, 1.0);
    const auto prior = diagonalPrior({1, 1, 1});
    DifferenceCost difference;
    ceres::Problem problem(borrowingOptions());
    problem.AddResidualBlock(prior.get(), nullptr, x.data());
    problem.AddResidualBlock(&difference, nullptr, x.data(), y.data());

    const bv::CovariancePairList pairs{{y.data(), y.data()}};
    // y is the queried block, so it takes rows and columns 0–2 although it is listed second; x
    // follows in rows 3–5.
    const auto own =
        bv::makeWindowCovariance(problem, pairs, {{x.data(), 0, 1}, {y.data(), 1, 1}}, false);
    ASSERT_TRUE(own);
    double out[9];
    ASSERT_TRUE(own->block(y.data(), y.data(), out));
    // The variance of y is the 1 of x plus the 1 of the difference, on each axis.
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(out[i], i % 4 == 0 ? 2.0 : 0.0, 1e-12);
    // The unqueried row block holds cov(x, y) = I.
    EXPECT_NEAR(own->matrix(3, 0), 1.0, 1e-12);

    // The block list may be empty on this route, since the pairs alone say what to estimate.
    const auto solver = bv::makeWindowCovariance(problem, pairs, {}, true);
    ASSERT_TRUE(solver);
    EXPECT_EQ(solver->matrix.size(), 0);
    double fromSolver[9];
    ASSERT_TRUE(solver->block(y.data(), y.data(), fromSolver));
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(fromSolver[i], out[i], 1e-9);
    // Only the pairs it was asked for.
    EXPECT_FALSE(solver->block(x.data(), y.data(), fromSolver));

    // No pairs, no covariance, whatever the block list.
    EXPECT_FALSE(bv::makeWindowCovariance(problem, {}, {{y.data(), 1, 1}}, false));
}

TEST(WindowCovariance, SingularInformationGivesNone)
{
    // Only the sum of the three values is observed.
    struct SumCost : ceres::SizedCostFunction<1, 3> {
        bool Evaluate(const double* const* p, double* r, double** j) const override
        {
            // The Jacobian row is (1, 1, 1), so H is a 3×3 matrix of ones with rank 1 and has no
            // inverse.
            r[0] = p[0][0] + p[0][1] + p[0][2] - 1.0;
            if (j && j[0])
                j[0][0] = j[0][1] = j[0][2] = 1.0;
            return true;
        }
    } sum;
    std::vector<double> x(3, 0.0);
    ceres::Problem problem(borrowingOptions());
    problem.AddResidualBlock(&sum, nullptr, x.data());
    const bv::CovariancePairList pairs{{x.data(), x.data()}};
    EXPECT_FALSE(bv::makeWindowCovariance(problem, pairs, {{x.data(), 1, 1}}, false));
    // The estimator's failure shows as failed reads, not as a crash.
    const auto solver = bv::makeWindowCovariance(problem, pairs, {}, true);
    ASSERT_TRUE(solver);
    double out[9];
    EXPECT_FALSE(solver->block(x.data(), x.data(), out));

    // A block whose kind does not match its tangent size is refused.
    std::vector<double> y(3, 0.0);
    const auto prior = diagonalPrior({1, 1, 1});
    problem.AddResidualBlock(prior.get(), nullptr, y.data());
    WindowCovariance covariance(false);
    // Kind 0 stands for six tangent dimensions but y has three. The refusal leaves the index
    // empty, not half filled.
    EXPECT_FALSE(bv::computeWindowCovariance(problem, {{y.data(), 1, 0}}, covariance));
    EXPECT_TRUE(covariance.index.empty());
}

// Two frames looking at a cloud of points, the first frame held constant, the second frame and
// the points free. With a stereo rig in the first frame the gauge is fixed; with one camera per
// frame the scale is not.
struct SmallBundleAdjustment {
    static constexpr int kPoints = 25;
    // Quaternion as x, y, z, w, then the translation; this is the identity.
    double pose0[7] = {0, 0, 0, 1, 0, 0, 0};
    double pose1[7];
    // An int does not convert to an array, so the braces pick the size constructor and give 25
    // zeroed points. The problem keeps pointers into this storage, so the vector must not be
    // resized after construction.
    std::vector<std::array<double, 3>> points{kPoints};
    // The costs and the manifold are declared before the problem that borrows them, so they are
    // destroyed after it.
    std::vector<std::unique_ptr<ceres::CostFunction>> costs;
    bv::LocalParamSe3Analytic se3;
    ceres::Problem problem{borrowingOptions()};

    explicit SmallBundleAdjustment(bool stereoFirstFrame)
    {
        const bv::PinholeFloats camera{400.0f, 400.0f, 320.0f, 240.0f};
        // The fixed seed makes repeated runs draw the same cloud and the same noise.
        std::mt19937 random(7);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        std::normal_distribution<double> noise(0.0, 0.5);
        const Eigen::Quaterniond q1(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitY()));
        const double initial[7] = {q1.x(), q1.y(), q1.z(), q1.w(), -0.3, 0.02, 0.01};
        std::copy(initial, initial + 7, pose1);
        // The rig shifts points by −0.1 along x. It is multiplied on the left of the frame's pose,
        // so it acts after the point has reached the first camera.
        bv::Se3Pose<double> rig = bv::Se3Pose<double>::identity();
        rig.values[4] = -0.1;
        const auto observe = [&](const bv::Se3Pose<double>& pose, const double* p) {
            double c[3];
            pose.transformPoint(p, c);
            return Eigen::Vector2d(400.0 * c[0] / c[2] + 320.0 + noise(random),
                                   400.0 * c[1] / c[2] + 240.0 + noise(random));
        };
        for (auto& p : points) {
            // Depths from 3 to 5 keep the points in front of the cameras, away from a division by
            // zero in the projection.
            p = {unit(random), unit(random), 4.0 + unit(random)};
            const Eigen::Vector2d o0 = observe(bv::Se3Pose<double>::fromValues(pose0), p.data());
            if (stereoFirstFrame) {
                const Eigen::Vector2d right =
                    observe(rig * bv::Se3Pose<double>::fromValues(pose0), p.data());
                costs.push_back(
                    std::make_unique<bv::StereoPointCost>(o0, right, camera, camera, rig, 2.0));
            } else {
                costs.push_back(std::make_unique<bv::MonoPointCost>(o0, camera, 2.0));
            }
            problem.AddResidualBlock(costs.back().get(), nullptr, pose0, p.data());
            costs.push_back(std::make_unique<bv::MonoPointCost>(
                observe(bv::Se3Pose<double>::fromValues(pose1), p.data()), camera, 2.0));
            problem.AddResidualBlock(costs.back().get(), nullptr, pose1, p.data());
        }
        // Ceres accepts a manifold or a constant flag only for blocks it already knows, so these
        // calls follow the residual blocks.
        problem.SetManifold(pose0, &se3);
        problem.SetManifold(pose1, &se3);
        problem.SetParameterBlockConstant(pose0);
        // The pixel noise moves the minimum away from the generating values. Solving first brings
        // the second pose and the points close to it, and both routes then linearise at the same
        // state.
        ceres::Solver::Options options;
        options.linear_solver_type = ceres::DENSE_SCHUR;
        options.max_num_iterations = 30;
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);
        EXPECT_TRUE(summary.IsSolutionUsable());
    }

    // The second frame's pose queried, the first point queried as a landmark, the rest listed.
    std::vector<CovarianceBlockEntry> blocks()
    {
        std::vector<CovarianceBlockEntry> list{{pose1, 1, 0}};
        // The loop takes references because the address is both the block's identity in the
        // problem and the test for the first point.
        for (auto& p : points)
            list.push_back({p.data(), &p == &points[0] ? uint8_t(1) : uint8_t(0), 5});
        return list;
    }
    bv::CovariancePairList pairs()
    {
        return {{pose1, pose1}, {pose1, points[0].data()}, {points[0].data(), points[0].data()}};
    }
};

TEST(WindowCovariance, SmallBundleAdjustmentRoutesAgree)
{
    constexpr int kPoints = SmallBundleAdjustment::kPoints;
    SmallBundleAdjustment ba(true);
    auto& problem = ba.problem;
    auto& points = ba.points;
    double* pose1 = ba.pose1;
    const std::vector<CovarianceBlockEntry> blocks = ba.blocks();
    const bv::CovariancePairList pairs = ba.pairs();
    EXPECT_EQ(pose1, blocks[0].block);
    EXPECT_EQ(points[0].data(), blocks[1].block);
    const auto own = bv::makeWindowCovariance(problem, pairs, blocks, false);
    const auto solver = bv::makeWindowCovariance(problem, pairs, blocks, true);
    ASSERT_TRUE(own);
    ASSERT_TRUE(solver);
    EXPECT_EQ(own->matrix.cols(), 9);
    // Six rows for the pose and 3 · 25 for the points make 81, while the nine columns belong to
    // the pose and the first point.
    EXPECT_EQ(own->matrix.rows(), 6 + 3 * kPoints);
    for (const auto& [a, b] : pairs) {
        const int sa = own->index.at(a).size, sb = own->index.at(b).size;
        // The three pairs give blocks of 6×6, 6×3 and 3×3 values.
        std::vector<double> x(sa * sb), y(sa * sb);
        ASSERT_TRUE(own->block(a, b, x.data()));
        ASSERT_TRUE(solver->block(a, b, y.data()));
        double largest = 0.0;
        for (double v : y)
            largest = std::max(largest, std::abs(v));
        // Without this check two all-zero blocks would count as agreement. The tolerance below
        // scales with the largest entry once that exceeds 1.
        ASSERT_GT(largest, 0.0);
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_NEAR(x[i], y[i], 1e-9 * std::max(1.0, largest)) << i;
    }
}

// Nothing measures the scale: no covariance from either route.
TEST(WindowCovariance, UnfixedScaleGivesNone)
{
    // With one camera per frame, the second translation and the points can grow together about the
    // fixed first camera without changing any projection, so H is singular.
    SmallBundleAdjustment ba(false);
    EXPECT_FALSE(bv::makeWindowCovariance(ba.problem, ba.pairs(), ba.blocks(), false));
    const auto solver = bv::makeWindowCovariance(ba.problem, ba.pairs(), ba.blocks(), true);
    ASSERT_TRUE(solver);
    double out[36];
    EXPECT_FALSE(solver->block(ba.pose1, ba.pose1, out));
}

} // namespace
