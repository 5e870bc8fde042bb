// The optimiser: graph bookkeeping, Levenberg-Marquardt on a small pose graph, fixed vertices, the
// verbose report, and failures that must leave the estimates alone.
#include "g2o/EdgeSE3.h"
#include "g2o/SparseOptimizer.h"
#include "g2o/VertexSE3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

// The turn is about the y axis, so a path built from these poses with steps along x stays in the
// x-z plane.
Eigen::Isometry3d pose(double yaw, const Eigen::Vector3d& t)
{
    Eigen::Isometry3d p = Eigen::Isometry3d::Identity();
    p.linear() = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()).toRotationMatrix();
    p.translation() = t;
    return p;
}

// Each part is moved into the next: the linear solver into the block solver, that into the
// algorithm, and the optimiser takes over the algorithm's raw pointer.
std::unique_ptr<g2o::SparseOptimizer> denseOptimizer()
{
    auto optimizer = std::make_unique<g2o::SparseOptimizer>();
    auto linear = std::make_unique<g2o::LinearSolverDense<g2o::BlockSolverX::PoseMatrixType>>();
    optimizer->setAlgorithm(new g2o::OptimizationAlgorithmLevenberg(
        std::make_unique<g2o::BlockSolverX>(std::move(linear))));
    return optimizer;
}

// The optimiser owns the vertex once it is accepted; the returned pointer is only borrowed and
// ends with the optimiser or its clear.
g2o::VertexSE3* addPose(g2o::SparseOptimizer& optimizer, int id, const Eigen::Isometry3d& p,
                        bool fixed)
{
    auto* v = new g2o::VertexSE3;
    v->setId(id);
    v->setEstimate(p);
    v->setFixed(fixed);
    EXPECT_TRUE(optimizer.addVertex(v));
    return v;
}

// z is the pose of b as seen from a, so the edge's error is zero when b = a · z.
void addRelative(g2o::SparseOptimizer& optimizer, g2o::VertexSE3* a, g2o::VertexSE3* b,
                 const Eigen::Isometry3d& z)
{
    auto* e = new g2o::EdgeSE3;
    e->setVertex(0, a);
    e->setVertex(1, b);
    e->setMeasurement(z);
    EXPECT_TRUE(optimizer.addEdge(e));
}

TEST(SparseOptimizer, RejectsDuplicateIdsAndForeignVertices)
{
    g2o::SparseOptimizer optimizer;
    auto first = std::make_unique<g2o::VertexSE3>();
    first->setId(3);
    ASSERT_TRUE(optimizer.addVertex(first.get()));
    // The unique_ptr lets go only after the graph has accepted the vertex, so there is one owner
    // at each stage.
    g2o::VertexSE3* kept = first.release();
    // A refused vertex remains the caller's, which is what allows a stack object here; the same
    // holds for the edge below.
    g2o::VertexSE3 duplicate;
    duplicate.setId(3);
    EXPECT_FALSE(optimizer.addVertex(&duplicate));
    EXPECT_FALSE(optimizer.addVertex(nullptr));
    EXPECT_EQ(optimizer.vertex(3), kept);
    EXPECT_EQ(optimizer.vertex(4), nullptr);

    g2o::EdgeSE3 missing;
    // Slot 1 is still empty, the first reason to refuse the edge.
    missing.setVertex(0, kept);
    EXPECT_FALSE(optimizer.addEdge(&missing));
    missing.setVertex(1, &duplicate); // same id, but not the graph's vertex
    EXPECT_FALSE(optimizer.addEdge(&missing));
    EXPECT_EQ(optimizer.edgeCount(), 0u);
}

TEST(SparseOptimizer, ClosesADriftedLoopAndKeepsTheFixedVertex)
{
    // Four poses on a square; odometry says each step is 1 m then a quarter turn, the start poses
    // drift, and a loop edge from the last back to the first closes the square.
    auto optimizer = denseOptimizer();
    optimizer->setVerbose(true);
    // One metre forward and a quarter turn, applied four times, leads back to the start. The
    // closing edge from pose 3 to pose 0 can therefore use the same step, and all four
    // measurements can be met at once.
    const Eigen::Isometry3d step = pose(M_PI / 2, {1, 0, 0});
    std::vector<g2o::VertexSE3*> v;
    Eigen::Isometry3d truth = Eigen::Isometry3d::Identity();
    for (int i = 0; i < 4; ++i) {
        // The drift grows with the index: none at pose 0, which is fixed and so has to start at
        // its true place, up to a 0.15 rad turn and an offset of (0.3, 0.15, -0.3) at pose 3.
        const Eigen::Isometry3d drift = pose(0.05 * i, {0.1 * i, 0.05 * i, -0.1 * i});
        v.push_back(addPose(*optimizer, i, truth * drift, i == 0));
        truth = truth * step;
    }
    for (int i = 0; i < 3; ++i)
        addRelative(*optimizer, v[size_t(i)], v[size_t(i + 1)], step);
    addRelative(*optimizer, v[3], v[0], step);

    ASSERT_TRUE(optimizer->initializeOptimization());
    // The capture surrounds only the solver run, as the verbose report is expected on stderr.
    testing::internal::CaptureStderr();
    const int iterations = optimizer->optimize(20);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(iterations, 0);
    EXPECT_NE(log.find("iteration= 0"), std::string::npos) << log;
    EXPECT_NE(log.find("chi2= "), std::string::npos);

    // The tolerance is this tight because a fixed vertex is not written back at all.
    EXPECT_TRUE(v[0]->estimate().isApprox(Eigen::Isometry3d::Identity(), 1e-15));
    // Absolute poses can be compared only because pose 0 is held: the edges measure relative
    // motion, so a free square could move as a whole without any change in error.
    Eigen::Isometry3d expected = Eigen::Isometry3d::Identity();
    for (int i = 0; i < 4; ++i) {
        EXPECT_LT((v[size_t(i)]->estimate().translation() - expected.translation()).norm(), 1e-6)
            << i;
        EXPECT_TRUE(v[size_t(i)]->estimate().linear().isApprox(expected.linear(), 1e-6)) << i;
        expected = expected * step;
    }
    // activeChi2 just adds up the edges' chi2, so the errors are first recomputed from the final
    // estimates.
    optimizer->computeActiveErrors();
    EXPECT_LT(optimizer->activeChi2(), 1e-12);
}

TEST(SparseOptimizer, FailuresLeaveTheEstimates)
{
    // Before initialisation, and without an algorithm.
    {
        g2o::SparseOptimizer optimizer;
        g2o::VertexSE3* a = addPose(optimizer, 0, Eigen::Isometry3d::Identity(), true);
        g2o::VertexSE3* b = addPose(optimizer, 1, pose(0.1, {1, 0, 0}), false);
        addRelative(optimizer, a, b, Eigen::Isometry3d::Identity());
        // The first call fails because nothing was initialised. Initialisation then fails for want
        // of an algorithm and leaves the flag unset, so the second call fails the same way.
        EXPECT_EQ(optimizer.optimize(10), -1);
        EXPECT_FALSE(optimizer.initializeOptimization());
        EXPECT_EQ(optimizer.optimize(10), -1);
    }
    // A measurement holding NaN: the solver cannot evaluate the start, nothing is written.
    {
        auto optimizer = denseOptimizer();
        g2o::VertexSE3* a = addPose(*optimizer, 0, Eigen::Isometry3d::Identity(), true);
        const Eigen::Isometry3d start = pose(0.1, {1, 0, 0});
        g2o::VertexSE3* b = addPose(*optimizer, 1, start, false);
        Eigen::Isometry3d bad = Eigen::Isometry3d::Identity();
        // The NaN sits in the measurement, not in an estimate, so it passes the check on the
        // starting values and shows up only when Ceres evaluates the edge. This covers the path
        // where the solver itself reports failure.
        bad.translation().x() = std::numeric_limits<double>::quiet_NaN();
        addRelative(*optimizer, a, b, bad);
        ASSERT_TRUE(optimizer->initializeOptimization());
        testing::internal::CaptureStderr();
        EXPECT_EQ(optimizer->optimize(10), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("g2o"), std::string::npos);
        EXPECT_TRUE(b->estimate().isApprox(start, 1e-15));
    }
    // A vertex whose estimate holds NaN is refused before the solver sees it.
    {
        auto optimizer = denseOptimizer();
        g2o::VertexSE3* a = addPose(*optimizer, 0, Eigen::Isometry3d::Identity(), true);
        g2o::VertexSE3* b = addPose(*optimizer, 1, pose(0.1, {1, 0, 0}), false);
        // With w NaN the norm is NaN too, so the quaternion is not normalised and the NaN spreads
        // into the stored rotation. Reading the estimate back then yields a non-finite value.
        const double unknown[7] = {0, 0, 0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN()};
        b->setEstimateData(unknown);
        addRelative(*optimizer, a, b, Eigen::Isometry3d::Identity());
        ASSERT_TRUE(optimizer->initializeOptimization());
        testing::internal::CaptureStderr();
        EXPECT_EQ(optimizer->optimize(10), -1);
        // The wording of the message tells this early refusal apart from a failure inside the
        // solver, which also returns -1.
        EXPECT_NE(testing::internal::GetCapturedStderr().find("non-finite"), std::string::npos);
    }
    // Everything fixed: nothing to do, a success with no iterations.
    {
        auto optimizer = denseOptimizer();
        g2o::VertexSE3* a = addPose(*optimizer, 0, Eigen::Isometry3d::Identity(), true);
        g2o::VertexSE3* b = addPose(*optimizer, 1, pose(0.1, {1, 0, 0}), true);
        addRelative(*optimizer, a, b, Eigen::Isometry3d::Identity());
        ASSERT_TRUE(optimizer->initializeOptimization());
        // The result is 0 and not -1: with no free vertex optimize returns before it builds a
        // problem, and callers can tell that from a failure.
        EXPECT_EQ(optimizer->optimize(10), 0);
        EXPECT_TRUE(b->estimate().isApprox(pose(0.1, {1, 0, 0}), 1e-15));
    }
}

} // namespace
