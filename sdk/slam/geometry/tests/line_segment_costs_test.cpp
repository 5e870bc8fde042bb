/*
 * Tests the line-segment costs for a fixed pose, two cameras, a free pose and ray depths, both as
 * Ceres cost functions and as functors called directly. A seeded scene supplies poses, points and
 * pixels; evaluate() runs a cost on them and expectJacobiansMatchDifferences() sets its
 * derivatives against differences of its residuals. The remaining tests use hand-made geometry to
 * fix what happens behind the camera, how errors and inlier limits are formed, and which residual
 * belongs to which camera.
 */
#include "line_scene.h"

#include "slam/geometry/LineSegmentCosts.h"
#include "slam/geometry/LineSegmentResidual.h"
#include "slam/geometry/PoseConversions.h"

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using Blocks = std::vector<std::vector<double>>;
using Pixel = Eigen::Vector2d;

constexpr double kDifferenceStep = 1e-6;
// Relative for derivatives above 1 in size and absolute below: 250 allows 2.5e-4, 0.01 allows
// 1e-6.
constexpr double kJacobianAgreement = 1e-6;
constexpr int kRandomPoses = 25;

// Evaluates a cost function at the blocks; the Jacobians row-major per block when asked.
bool evaluate(const ceres::CostFunction& cost, const Blocks& blocks, std::vector<double>& residuals,
              std::vector<std::vector<double>>* jacobians)
{
    std::vector<const double*> parameters;
    for (const auto& block : blocks)
        parameters.push_back(block.data());
    residuals.assign(cost.num_residuals(), 0.0);
    std::vector<double*> jacobianPointers;
    if (jacobians) {
        jacobians->clear();
        // The buffers start at −7 so that an entry the cost leaves unwritten cannot pass for a
        // zero derivative.
        for (size_t b = 0; b < blocks.size(); ++b)
            jacobians->emplace_back(cost.num_residuals() * blocks[b].size(), -7.0);
        for (auto& j : *jacobians)
            jacobianPointers.push_back(j.data());
    }
    return cost.Evaluate(parameters.data(), residuals.data(),
                         jacobians ? jacobianPointers.data() : nullptr);
}

// Compares the automatic Jacobians with central differences of the residual-only evaluation.
void expectJacobiansMatchDifferences(const ceres::CostFunction& cost, const Blocks& blocks)
{
    std::vector<double> residuals;
    std::vector<std::vector<double>> jacobians;
    ASSERT_TRUE(evaluate(cost, blocks, residuals, &jacobians));
    const int rows = cost.num_residuals();
    for (size_t b = 0; b < blocks.size(); ++b) {
        const int columns = int(blocks[b].size());
        for (int c = 0; c < columns; ++c) {
            Blocks plus = blocks, minus = blocks;
            plus[b][c] += kDifferenceStep;
            minus[b][c] -= kDifferenceStep;
            std::vector<double> rPlus, rMinus;
            ASSERT_TRUE(evaluate(cost, plus, rPlus, nullptr));
            ASSERT_TRUE(evaluate(cost, minus, rMinus, nullptr));
            for (int r = 0; r < rows; ++r) {
                const double numeric = (rPlus[r] - rMinus[r]) / (2.0 * kDifferenceStep);
                // Row-major: with three columns, row 1 and column 2 sit at index 1 · 3 + 2 = 5.
                const double automatic = jacobians[b][r * columns + c];
                EXPECT_NEAR(automatic, numeric,
                            kJacobianAgreement * std::max(1.0, std::abs(numeric)))
                    << "block " << b << " row " << r << " column " << c;
            }
        }
    }
}

// Random but repeatable geometry. All draws advance one generator, so an added, removed or moved
// call changes the scenes drawn after it.
struct RandomScene {
    std::mt19937 random{1322};
    std::uniform_real_distribution<double> unit{-1.0, 1.0};

    Pose3d cameraPose()
    {
        // Each component stays within ±0.3, so the rotation angle is at most 0.3 · √3, about 0.52
        // rad.
        return linescene::pose(0.3 * Eigen::Vector3d(unit(random), unit(random), unit(random)),
                               0.3 * Eigen::Vector3d(unit(random), unit(random), unit(random)));
    }
    // A point 3 to 5 in front of the given camera.
    std::vector<double> pointInFront(const Pose3d& cameraFromLandmark)
    {
        // Drawn in the camera's frame, where the depth can be bounded, then taken back to landmark
        // coordinates by the inverse pose.
        const BVVector3<double> c{unit(random), unit(random), 4.0 + unit(random)};
        const BVVector3<double> x = cameraFromLandmark.inversed() * c;
        return {x.x, x.y, x.z};
    }
    Pixel pixel() { return Pixel(320 + 200 * unit(random), 240 + 150 * unit(random)); }
};

TEST(LineSegmentCosts, AutomaticJacobiansMatchCentralDifferences)
{
    RandomScene scene;
    const KV::Intrinsics k = linescene::camera();
    for (int i = 0; i < kRandomPoses; ++i) {
        const Pose3d pose1 = scene.cameraPose(), pose2 = scene.cameraPose();
        // Both points lie in front of pose1, so the costs that use that pose alone get a real
        // projection and not the constant residual.
        const Blocks endpoints = {scene.pointInFront(pose1), scene.pointInFront(pose1)};
        const Pixel o1 = scene.pixel(), o2 = scene.pixel(), o3 = scene.pixel(), o4 = scene.pixel();
        {
            SCOPED_TRACE("fixed pose");
            std::unique_ptr<ceres::CostFunction> cost(
                bv::FixedPoseLineSegmentCost::create(o1, o2, pose1, k, 2.0));
            expectJacobiansMatchDifferences(*cost, endpoints);
        }
        {
            SCOPED_TRACE("two cameras");
            std::unique_ptr<ceres::CostFunction> cost(bv::TwoCameraLineSegmentCost::create(
                o1, o2, pose1, k, o3, o4, pose2, k, 2.0));
            expectJacobiansMatchDifferences(*cost, endpoints);
        }
        {
            SCOPED_TRACE("pose and endpoints");
            std::unique_ptr<ceres::CostFunction> cost(
                bv::PoseLineSegmentCost::create(o1, o2, k, 2.0, true));
            // The quaternion's four values are shifted one at a time without renormalising, so the
            // derivatives compared are those for four independent numbers.
            const bv::Se3Pose<double> block = bv::toQuaternionTranslation(pose1);
            const Blocks blocks = {std::vector<double>(block.values, block.values + 7),
                                   endpoints[0], endpoints[1]};
            expectJacobiansMatchDifferences(*cost, blocks);
        }
        {
            SCOPED_TRACE("ray depths");
            // With the identity pose, the first depth lies between 2 and 4 and the second is 4.
            // The smallest camera depth is then about −0.5 + 2 · 0.994 = 1.49, so neither endpoint
            // gets behind the camera.
            const Eigen::Vector3d origin(scene.unit(scene.random), 0.2, -0.5);
            const Eigen::Vector3d d1 = Eigen::Vector3d(0.1, 0.05, 1.0).normalized();
            const Eigen::Vector3d d2 = Eigen::Vector3d(-0.2, 0.1, 1.0).normalized();
            std::unique_ptr<ceres::CostFunction> cost(bv::RayDepthLineSegmentCost::create(
                o1, o2, linescene::pose(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()), k,
                origin, d1, d2));
            expectJacobiansMatchDifferences(*cost, {{3.0 + scene.unit(scene.random)}, {4.0}});
        }
    }
}

// Endpoints that are both behind the camera give the fixed residual with zero derivatives, so such
// a view adds cost but does not pull on the parameters.
TEST(LineSegmentCosts, SegmentsBehindTheCameraContributeConstantResiduals)
{
    const KV::Intrinsics k = linescene::camera();
    const Pose3d identity = Pose3d::identity();
    const Blocks behind = {{0.1, 0.2, -1.0}, {0.3, -0.2, -2.0}};
    const Pixel o1(100, 100), o2(300, 200);

    std::vector<std::unique_ptr<ceres::CostFunction>> costs;
    costs.emplace_back(bv::FixedPoseLineSegmentCost::create(o1, o2, identity, k, 2.0));
    costs.emplace_back(
        bv::TwoCameraLineSegmentCost::create(o1, o2, identity, k, o2, o1, identity, k, 2.0));
    for (const auto& cost : costs) {
        std::vector<double> residuals;
        std::vector<std::vector<double>> jacobians;
        ASSERT_TRUE(evaluate(*cost, behind, residuals, &jacobians));
        for (double r : residuals)
            EXPECT_EQ(r, bv::kLineBehindCameraResidual);
        for (const auto& block : jacobians)
            for (double value : block)
                EXPECT_EQ(value, 0.0);
    }

    std::unique_ptr<ceres::CostFunction> poseCost(
        bv::PoseLineSegmentCost::create(o1, o2, k, 2.0, true));
    std::vector<double> residuals;
    std::vector<std::vector<double>> jacobians;
    ASSERT_TRUE(evaluate(*poseCost, {{0, 0, 0, 1, 0, 0, 0}, behind[0], behind[1]}, residuals,
                         &jacobians));
    EXPECT_EQ(residuals[0], bv::kLineBehindCameraResidual);
    for (double value : jacobians[0])
        EXPECT_EQ(value, 0.0);

    // Ray depths that put both ends behind.
    std::unique_ptr<ceres::CostFunction> rays(bv::RayDepthLineSegmentCost::create(
        o1, o2, identity, k, Eigen::Vector3d::Zero(), Eigen::Vector3d(0.1, 0, 1),
        Eigen::Vector3d(0, 0.1, 1)));
    // The origin is zero and both directions have z = 1, so the depths are the z values, −2 and
    // −3.
    ASSERT_TRUE(evaluate(*rays, {{-2.0}, {-3.0}}, residuals, &jacobians));
    EXPECT_EQ(residuals[0], bv::kLineBehindCameraResidual);
    EXPECT_EQ(residuals[1], bv::kLineBehindCameraResidual);
    EXPECT_EQ(jacobians[0][0], 0.0);
    EXPECT_EQ(jacobians[1][1], 0.0);
}

// When one endpoint is behind the camera, RayDepthLineSegmentCost replaces it by its mirror image
// through the visible one, which lies on the same 3D line but in front. The expected values are
// built by hand from that rule and compared for both roles.
TEST(LineSegmentCosts, RayDepthReflectsAnEndpointBehindTheCamera)
{
    const KV::Intrinsics k = linescene::camera();
    const Pose3d pose = linescene::pose(Eigen::Vector3d(0.05, -0.1, 0.02), Eigen::Vector3d(0, 0, 1));
    const bv::Se3Pose<double> block = bv::toQuaternionTranslation(pose);
    const Eigen::Vector3d origin(0.1, -0.2, 0.3);
    const Eigen::Vector3d d1(0.1, 0.05, 1.0), d2(-0.3, 0.2, -1.0);
    const double depth1 = 2.0, depth2 = 3.0;  // Q ends up behind the camera
    const Pixel o1(150, 200), o2(420, 330);

    bv::RayDepthLineSegmentCost functor(o1, o2, pose, k, origin, d1, d2);
    double r[2];
    ASSERT_TRUE(functor(&depth1, &depth2, r));

    const Eigen::Vector3d p = origin + depth1 * d1, q = origin + depth2 * d2;
    Eigen::Vector3d pc, qc;
    block.transformPoint(p.data(), pc.data());
    block.transformPoint(q.data(), qc.data());
    // Guards on the set-up: the camera depths are about 3.3 for P and −1.7 for Q, and without that
    // sign change the test would not reach the reflection.
    ASSERT_GT(pc.z(), 0.0);
    ASSERT_LE(qc.z(), 0.0);
    const Eigen::Vector3d reflected = 2.0 * pc - qc;
    double expected[2];
    // The reflected point goes first: from it to P is the direction Q − P, the same as from P to
    // Q, so the signed distances keep their sign.
    bv::projectedLineResiduals(reflected.data(), pc.data(), k, o1.data(), o2.data(), expected,
                               false);
    EXPECT_NEAR(r[0], expected[0], 1e-9);
    EXPECT_NEAR(r[1], expected[1], 1e-9);

    // The same with the roles exchanged: P behind, Q in front.
    bv::RayDepthLineSegmentCost swapped(o1, o2, pose, k, origin, d2, d1);
    ASSERT_TRUE(swapped(&depth2, &depth1, r));
    const Eigen::Vector3d reflectedQ = 2.0 * pc - qc;
    bv::projectedLineResiduals(pc.data(), reflectedQ.data(), k, o1.data(), o2.data(), expected,
                               false);
    EXPECT_NEAR(r[0], expected[0], 1e-9);
    EXPECT_NEAR(r[1], expected[1], 1e-9);
}

// isInlier accepts an error up to and including half of threshold, and refuses whenever enabled is
// false.
TEST(LineSegmentCosts, InlierTestsAgainstHalfTheThreshold)
{
    const KV::Intrinsics k = linescene::camera();
    const Pose3d identity = Pose3d::identity();
    const double p[3] = {-1, 0, 4}, q[3] = {1, 0, 4};  // the image line v = 240
    bv::FixedPoseLineSegmentCost fixed(Pixel(100, 243), Pixel(400, 236), identity, k, 1.0, true);
    const double error = fixed.error(p, q);
    EXPECT_NEAR(error, std::sqrt((9.0 + 16.0) / 2.0), 1e-9);
    EXPECT_EQ(fixed.lastError, error);

    fixed.threshold = 2.0 * error;
    EXPECT_TRUE(fixed.isInlier(p, q));
    fixed.threshold = std::nextafter(2.0 * error, 0.0);
    EXPECT_FALSE(fixed.isInlier(p, q));
    // Back to the accepted limit, so that the refusal can only come from enabled.
    fixed.threshold = 2.0 * error;
    fixed.enabled = false;
    EXPECT_FALSE(fixed.isInlier(p, q));

    bv::TwoCameraLineSegmentCost two(Pixel(100, 243), Pixel(400, 236), identity, k,
                                     Pixel(100, 240), Pixel(400, 250), identity, k, 100.0);
    // Each camera contributes its plain norm, not a mean: √(3² + 4²) = 5 and √(0² + 10²) = 10.
    EXPECT_NEAR(two.error(p, q), 5.0 + 10.0, 1e-9);
    EXPECT_TRUE(two.isInlier(p, q));

    bv::PoseLineSegmentCost posed(Pixel(100, 243), Pixel(400, 236), k, 1.0, true);
    const double pose[7] = {0, 0, 0, 1, 0, 0, 0};
    EXPECT_NEAR(posed.error(pose, p, q, false), error, 1e-12);
    // Sampled: the five signed distances −3, −1.25, 0.5, 2.25, 4.
    const double sampled = std::sqrt((9.0 + 1.5625 + 0.25 + 5.0625 + 16.0) / 5.0);
    // The squares sum to 31.875, and √(31.875 / 5) is about 2.525, below the 3.536 of the
    // endpoints alone.
    EXPECT_NEAR(posed.error(pose, p, q, true), sampled, 1e-6);
    // A limit passed in is compared with the error as it is; halved like threshold, 2.526 would
    // become 1.263 and refuse.
    EXPECT_TRUE(posed.isInlier(pose, p, q, true, float(sampled + 1e-3)));
    EXPECT_FALSE(posed.isInlier(pose, p, q, true, float(sampled - 1e-3)));
    posed.threshold = 2.0 * error;
    EXPECT_TRUE(posed.isInlier(pose, p, q, false));
    posed.enabled = false;
    EXPECT_FALSE(posed.isInlier(pose, p, q, false));

    // Behind the camera the error is the constant residual.
    const double pb[3] = {-1, 0, -4}, qb[3] = {1, 0, -4};
    EXPECT_EQ(fixed.error(pb, qb), bv::kLineBehindCameraResidual);
    EXPECT_EQ(posed.error(pose, pb, qb, true), bv::kLineBehindCameraResidual);
}

// The four residuals are camera 1's two followed by camera 2's two, and an observed endpoint
// affects its own residual only.
TEST(LineSegmentCosts, TwoCameraResidualsSplitByCamera)
{
    RandomScene scene;
    const KV::Intrinsics k = linescene::camera();
    const Pose3d pose1 = scene.cameraPose(), pose2 = scene.cameraPose();
    const std::vector<double> p = scene.pointInFront(pose1), q = scene.pointInFront(pose1);
    const Pixel a1 = scene.pixel(), b1 = scene.pixel(), a2 = scene.pixel(), b2 = scene.pixel();

    double both[4], moved[4], second[2];
    bv::TwoCameraLineSegmentCost(a1, b1, pose1, k, a2, b2, pose2, k, 1.0)(p.data(), q.data(), both);
    bv::TwoCameraLineSegmentCost(a1 + Pixel(5, -3), b1, pose1, k, a2, b2, pose2, k, 1.0)(
        p.data(), q.data(), moved);
    bv::FixedPoseLineSegmentCost(a2, b2, pose2, k, 1.0, true)(p.data(), q.data(), second);

    EXPECT_NE(moved[0], both[0]);
    EXPECT_EQ(moved[1], both[1]);
    EXPECT_EQ(moved[2], both[2]);
    EXPECT_EQ(moved[3], both[3]);
    // The second half must equal, without tolerance, what a single-camera cost gives for the same
    // view.
    EXPECT_EQ(both[2], second[0]);
    EXPECT_EQ(both[3], second[1]);
}

} // namespace
