// The pose graph's own optimisation types: the plane vertex, the plane-observation edge and the
// gravity-prior edge.
#include "reloc/loop_closure/EdgeSE3GravityPrior.h"
#include "reloc/loop_closure/EdgeSE3Plane.h"
#include "reloc/loop_closure/VertexPlane.h"

#include "g2o/SparseOptimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>

namespace {

// The references given to the setters are added to the update, and then the whole four-vector is
// divided by the length of its normal. The stored distance therefore changes scale with the
// normal, even when the distance itself is held.
TEST(PoseGraphPlaneVertex, EstimateNormalisationAndHeldParts)
{
    g2o::VertexPlane v;
    const double data[4] = {0, 0, 2, 4};
    // The data are divided by the normal's length, distance included: (0, 0, 2, 4) becomes (0, 0,
    // 1, 2), which is the same plane.
    v.setEstimateData(data);
    EXPECT_EQ(v.estimate(), Eigen::Vector4d(0, 0, 1, 2));

    // A held normal snaps back after every update (to the reference divided by its length); the
    // distance stays free.
    g2o::VertexPlane held;
    held.setNormal(Eigen::Vector3d(0, -2, 0), true);
    held.setDistance(1.0, false);
    EXPECT_FALSE(held.fixed());
    const double update[4] = {0.3, 0.1, -0.2, 0.5};
    // The update's first three values are discarded because the normal is held. The distance
    // becomes 1.0 + 0.5 = 1.5 and is then divided by the reference normal's length of 2, giving
    // 0.75.
    held.oplus(update);
    EXPECT_TRUE(held.estimate().head<3>().isApprox(Eigen::Vector3d(0, -1, 0)));
    EXPECT_DOUBLE_EQ(held.estimate()[3], (1.0 + 0.5) / 2.0);

    // A held distance snaps back, the normal moves.
    g2o::VertexPlane distanceHeld;
    distanceHeld.setNormal(Eigen::Vector3d(0, -1, 0), false);
    distanceHeld.setDistance(0.25, true);
    EXPECT_FALSE(distanceHeld.fixed());
    // The normal moves to (0.3, -0.9, -0.2), whose length is about 0.97. The distance goes back to
    // 0.25 and is then divided by that length, so it ends near 0.258 and not at 0.25 itself.
    distanceHeld.oplus(update);
    EXPECT_NEAR(distanceHeld.estimate().head<3>().norm(), 1.0, 1e-12);
    EXPECT_GT(distanceHeld.estimate()[0], 0.2);
    EXPECT_NEAR(distanceHeld.estimate()[3] * distanceHeld.estimate().head<3>().norm(),
                0.25 / Eigen::Vector3d(0.3, -0.9, -0.2).norm(), 1e-12);

    // Both held: a fixed vertex, whichever setter comes last.
    g2o::VertexPlane both;
    // Holding one part is not enough to fix the vertex, since the optimiser must still move the
    // other part.
    both.setDistance(0.0, true);
    EXPECT_FALSE(both.fixed());
    both.setNormal(Eigen::Vector3d(0, -1, 0), true);
    EXPECT_TRUE(both.fixed());

    // The origin is the references: NaN before any setter.
    g2o::VertexPlane unset;
    unset.setToOrigin();
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(std::isnan(unset.estimate()[i])) << i;

    // A zero normal is left as it is.
    const double zero[4] = {0, 0, 0, 3};
    g2o::VertexPlane degenerate;
    // Dividing by the zero length would spoil all four values, so the distance of 3 is kept
    // undivided as well.
    degenerate.setEstimateData(zero);
    EXPECT_EQ(degenerate.estimate(), Eigen::Vector4d(0, 0, 0, 3));

    std::stringstream stream;
    // Text output and input are refused by return value, unlike the gravity prior's further down,
    // which round-trips.
    EXPECT_FALSE(v.write(stream));
    EXPECT_FALSE(v.read(stream));
}

// One row of the table: an observation in camera coordinates, a plane in world coordinates, and
// the two errors expected. The pose stays at its default identity for these rows, so both frames
// coincide.
struct PlaneCase {
    const char* name;
    Eigen::Vector3d observedNormal;
    Eigen::Vector3d observedPoint;
    // Normal first, then the offset d; the signed distance of a point p is (n · p + d) / |n|.
    Eigen::Vector4d plane;
    // In radians, from 0 for equal directions to pi for opposite ones. A plane and its flipped
    // copy are therefore not treated as the same.
    double angle;
    double distance;
};

TEST(PoseGraphPlaneEdge, ErrorIsAngleAndSignedDistance)
{
    // Normalised, this direction's dot product with itself rounds to 1 + 2⁻⁵².
    const Eigen::Vector3d skew(-0.9433050469559874, 0.6715302078397394, -0.13446586418989326);
    // Worked distance for the unnormalised plane: (0, -2, 0) · (0, -3, 0) + 2 = 8, divided by the
    // length 2, gives 4. With a zero normal there is no division, so the offset 0.5 comes back as
    // it is, and the zero dot product gives an angle of pi / 2.
    const PlaneCase cases[] = {
        {"aligned", {0, -1, 0}, {0, 0, 0}, {0, -1, 0, 0}, 0.0, 0.0},
        {"point above", {0, -1, 0}, {0, -0.5, 0}, {0, -1, 0, 0}, 0.0, 0.5},
        {"opposite normal", {0, 1, 0}, {0, 0, 0}, {0, -1, 0, 0}, M_PI, 0.0},
        // A dot product that rounds past 1 still gives an angle.
        {"dot past one", skew, {0, 0, 0}, {skew[0], skew[1], skew[2], 0}, 0.0, 0.0},
        {"unnormalised plane", {0, -1, 0}, {0, -3, 0}, {0, -2, 0, 2}, 0.0, 4.0},
        {"zero plane normal", {0, -1, 0}, {1, 2, 3}, {0, 0, 0, 0.5}, M_PI / 2, 0.5},
    };
    for (const PlaneCase& c : cases) {
        g2o::VertexSE3 pose;
        g2o::VertexPlane plane;
        plane.setEstimate(c.plane);
        g2o::EdgeSE3Plane edge;
        // Slot 0 takes the camera pose and slot 1 the plane.
        edge.setVertex(0, &pose);
        edge.setVertex(1, &plane);
        // The measurement is packed as the normal's three values followed by the point's three.
        double measurement[6];
        for (int i = 0; i < 3; ++i) {
            measurement[i] = c.observedNormal[i];
            measurement[3 + i] = c.observedPoint[i];
        }
        edge.setMeasurementData(measurement);
        edge.computeError();
        // The angle's tolerance is much wider than the distance's because acos is steep near 1: a
        // dot product one rounding step below 1 already gives about 1.5e-8 rad.
        EXPECT_NEAR(edge.error()[0], c.angle, 1e-7) << c.name;
        EXPECT_NEAR(edge.error()[1], c.distance, 1e-12) << c.name;
    }

    // The observation is taken through the pose: a camera rotated a quarter turn about z sees the
    // floor normal along its x axis.
    g2o::VertexSE3 rotated;
    Eigen::Isometry3d p = Eigen::Isometry3d::Identity();
    p.linear() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    p.translation() = Eigen::Vector3d(0, -1, 0);
    rotated.setEstimate(p);
    g2o::VertexPlane floor;
    floor.setEstimate(Eigen::Vector4d(0, -1, 0, 0));
    g2o::EdgeSE3Plane edge;
    edge.setVertex(0, &rotated);
    edge.setVertex(1, &floor);
    // The quarter turn takes the seen normal (-1, 0, 0) to (0, -1, 0), the floor's own normal, so
    // the angle is 0. The seen point is the camera centre, at (0, -1, 0) in the world, which lies
    // 1 along that normal.
    const double seen[6] = {-1, 0, 0, 0, 0, 0};
    edge.setMeasurementData(seen);
    edge.computeError();
    EXPECT_NEAR(edge.error()[0], 0.0, 1e-7);
    EXPECT_NEAR(edge.error()[1], 1.0, 1e-12);
    EXPECT_EQ(edge.measurementDimension(), 6);
    std::stringstream stream;
    EXPECT_FALSE(edge.write(stream));
    EXPECT_FALSE(edge.read(stream));
}

// A pose turned about x by the given angle in radians. Its translation is deliberately not zero,
// so a test can tell whether the position was disturbed.
g2o::VertexSE3 tilted(double angle)
{
    g2o::VertexSE3 v;
    Eigen::Isometry3d p = Eigen::Isometry3d::Identity();
    p.linear() = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitX()).toRotationMatrix();
    p.translation() = Eigen::Vector3d(1, 2, 3);
    v.setEstimate(p);
    return v;
}

TEST(PoseGraphGravityPrior, ErrorComparesWithTheWorldYAxis)
{
    g2o::VertexSE3 identity;
    g2o::EdgeSE3GravityPrior edge;
    edge.setVertex(0, &identity);
    // At the identity pose the world y axis has the same coordinates in the camera, so this
    // measurement leaves no error at all.
    const double down[3] = {0, 1, 0};
    edge.setMeasurementData(down);
    edge.computeError();
    EXPECT_EQ(edge.error(), Eigen::Vector3d::Zero());
    // The error is the measured direction minus the world y axis seen from the camera, times
    // 0.033: (0, 0, 1) - (0, 1, 0) = (0, -1, 1) gives (0, -0.033, 0.033).
    const double forward[3] = {0, 0, 1};
    edge.setMeasurementData(forward);
    edge.computeError();
    EXPECT_NEAR(edge.error()[0], 0.0, 1e-15);
    EXPECT_NEAR(edge.error()[1], -0.033, 1e-15);
    EXPECT_NEAR(edge.error()[2], 0.033, 1e-15);

    g2o::VertexSE3 pose = tilted(0.4);
    edge.setVertex(0, &pose);
    testing::internal::CaptureStdout();
    // The measurement is replaced by what the current pose predicts, so the recomputed error is
    // exactly zero. The printed warning is part of the checked behaviour, hence the capture around
    // the call.
    EXPECT_TRUE(edge.setMeasurementFromState());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Setting gravity measurement from state! This shouldn't happen!\n");
    edge.computeError();
    EXPECT_EQ(edge.error(), Eigen::Vector3d::Zero());

    testing::internal::CaptureStdout();
    edge.initialEstimate();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Setting initial estimate via gravity prior! Not yet implemented!\n");
    // Exact equality is possible because a fresh tilted(0.4) repeats the same arithmetic; the call
    // must leave the estimate alone.
    EXPECT_EQ(pose.estimate().matrix(), tilted(0.4).estimate().matrix());
}

TEST(PoseGraphGravityPrior, WriteThenReadRestores)
{
    g2o::EdgeSE3GravityPrior edge;
    const double measurement[3] = {0.25, 0.5, -0.75};
    edge.setMeasurementData(measurement);
    g2o::EdgeSE3GravityPrior::InformationType information;
    // The matrix must be symmetric: only its upper triangle is written, row by row (2 0.5 0.25, 3
    // -1, 4), and reading has to mirror it to restore the rest.
    information << 2, 0.5, 0.25, 0.5, 3, -1, 0.25, -1, 4;
    edge.setInformation(information);
    std::stringstream stream;
    ASSERT_TRUE(edge.write(stream));
    EXPECT_EQ(stream.str(), "0.25 0.5 -0.75 2 0.5 0.25 3 -1 4 ");
    g2o::EdgeSE3GravityPrior copy;
    ASSERT_TRUE(copy.read(stream));
    EXPECT_EQ(copy.measurement(), edge.measurement());
    EXPECT_EQ(copy.information(), information);

    // Measurement but a cut information: read succeeds with the identity.
    std::stringstream cut("1 2 3 5 6");
    g2o::EdgeSE3GravityPrior partial;
    // Set to something other than the identity first, so the check below shows that a failed
    // information read replaces the old matrix instead of keeping it.
    partial.setInformation(information);
    EXPECT_TRUE(partial.read(cut));
    EXPECT_EQ(partial.measurement(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(partial.information(), g2o::EdgeSE3GravityPrior::InformationType::Identity());
    // A cut measurement fails.
    std::stringstream short_("1 2");
    EXPECT_FALSE(g2o::EdgeSE3GravityPrior().read(short_));
}

TEST(PoseGraphGravityPrior, LevelsATiltedPoseWithoutMovingIt)
{
    // A camera tilted 0.3 rad whose accelerometer says it is level: the prior alone (numeric
    // derivatives through oplus) rotates it back and leaves the position.
    g2o::SparseOptimizer optimizer;
    auto linear = std::make_unique<g2o::LinearSolverDense<g2o::BlockSolverX::PoseMatrixType>>();
    // The optimizer takes ownership of the algorithm, and of the vertex and edge added below, so
    // none of them is deleted here.
    optimizer.setAlgorithm(new g2o::OptimizationAlgorithmLevenberg(
        std::make_unique<g2o::BlockSolverX>(std::move(linear))));
    auto* v = new g2o::VertexSE3(tilted(0.3));
    // The graph looks vertices up by id, so the id has to be set before the vertex is added.
    v->setId(0);
    ASSERT_TRUE(optimizer.addVertex(v));
    auto* prior = new g2o::EdgeSE3GravityPrior;
    prior->setVertex(0, v);
    const double down[3] = {0, 1, 0};
    prior->setMeasurementData(down);
    ASSERT_TRUE(optimizer.addEdge(prior));
    ASSERT_TRUE(optimizer.initializeOptimization());
    // The prior says nothing about position or about turning around the vertical. Levenberg's
    // damping keeps the system solvable in those directions.
    EXPECT_GT(optimizer.optimize(50), 0);
    // Row 1 of the rotation is the world y axis in camera coordinates. Its y value starts at cos
    // 0.3, about 0.955, and reaches 1 when the camera is level.
    const Eigen::Vector3d y = v->estimate().linear().row(1).transpose();
    EXPECT_NEAR(y[1], 1.0, 1e-6);
    EXPECT_TRUE(v->estimate().translation().isApprox(Eigen::Vector3d(1, 2, 3), 1e-12));
}

} // namespace
