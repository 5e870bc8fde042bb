// The pose optimiser's working records: the initial reprojection gate, the per-level gates, the
// stereo and depth terms a camera kind allows, the checks on levels and table keys, and the
// visual terms' handling of points on the image plane, lines behind the camera and the Huber
// weighting.

#include "pose_optimizer_scene.h"

#include "slam/inertial/PoseOptimizer.h"
#include "slam/inertial/PoseVisualResiduals.h"
#include "slam/records/FrameParts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

using bv::slam::FramePoseOptimizer;
using bv::slam::LineResidualSet;
using bv::slam::OptimizerPointObservation;
using bv::slam::PointResidualSet;
using bv::slam::PoseOptimizerCamera;
using pose_scene::SceneKind;

using bv::slam::kNaN;
constexpr int32_t kStereoCamera = 2;
constexpr int32_t kDepthCamera = 3;

// One camera of each kind; every camera is the reference camera's twin (identity extrinsics), the
// reference camera at the world origin looking along +z.
FramePoseOptimizer makeSetsOptimizer()
{
    FramePoseOptimizer o;
    o.cameras[pose_scene::kReferenceCamera] = pose_scene::cameraFor(SceneKind::Mono, 0.1);
    o.cameras[kStereoCamera] = pose_scene::cameraFor(SceneKind::RectifiedStereo, 0.1);
    o.cameras[kDepthCamera] = pose_scene::cameraFor(SceneKind::Depth, 0.1);
    o.cameras[kDepthCamera].depthModel = {50.0, 0.5, 0.1};
    o.referenceCamera = pose_scene::kReferenceCamera;
    o.initialPose = Pose3d::identity();
    return o;
}

// An observation at centred pixel (u, v) of the given camera (principal point 320, 240).
OptimizerPointObservation observationAt(int32_t camera, double u, double v, int32_t level = 0)
{
    OptimizerPointObservation observation;
    observation.keypoint = bv::KeyPoint(float(u + 320.0), float(v + 240.0), 7.0f, 0.0f, 1.0f);
    observation.keypoint.octave = level;
    observation.cameraIndex = camera;
    return observation;
}

struct GateCase {
    const char* name;
    Eigen::Vector3d point; // camera frame = world frame
    double observedU;      // centred pixel; v = 0
    bool inlier;
};

class PoseOptimizerInitialGate : public ::testing::TestWithParam<GateCase>
{
};

TEST_P(PoseOptimizerInitialGate, JudgesTheDistanceToTheProjectionAtTheInitialPose)
{
    const GateCase& c = GetParam();
    FramePoseOptimizer o = makeSetsOptimizer();
    o.points = {c.point};
    o.pointObservations = {observationAt(pose_scene::kReferenceCamera, c.observedU, 0.0)};
    PointResidualSet points;
    LineResidualSet lines;
    ASSERT_TRUE(o.buildResidualSets(points, lines));
    EXPECT_EQ(points.points.at(0).inlier, c.inlier);
}

// The point (0.1, 0, ±1) projects to u = ±50.
INSTANTIATE_TEST_SUITE_P(
    Distances, PoseOptimizerInitialGate,
    ::testing::Values(GateCase{"EightyPixelsOff", {0.1, 0.0, 1.0}, 130.0, false},
                      GateCase{"SeventyPixelsOff", {0.1, 0.0, 1.0}, 120.0, true},
                      GateCase{"BehindAtItsMirroredProjection", {0.1, 0.0, -1.0}, -50.0, true},
                      GateCase{"BehindWhereItWouldBeInFront", {0.1, 0.0, -1.0}, 50.0, false},
                      GateCase{"NaNPointKept", {kNaN, 0.0, 1.0}, 0.0, true}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

TEST(PoseOptimizerResidualSets, GatesAndTermsFollowTheCameraKindAndLevel)
{
    FramePoseOptimizer o = makeSetsOptimizer();
    o.mapPoints.assign(5, nullptr);
    bv::slam::PointFeature feature;
    feature.ref.frame = {4, 9};
    feature.ref.slot = 3;
    o.mapPoints[1] = &feature;
    o.points.assign(5, Eigen::Vector3d(0.0, 0.0, 2.0));
    OptimizerPointObservation stereo = observationAt(kStereoCamera, 0.0, 0.0, 2);
    stereo.rightKeypoint = bv::KeyPoint(300.0f, 240.0f, 7.0f, 0.0f, 1.0f);
    stereo.depth = 2.0; // a stereo camera makes no depth term
    OptimizerPointObservation stereoWithoutRight = observationAt(kStereoCamera, 0.0, 0.0, 2);
    OptimizerPointObservation depth = observationAt(kDepthCamera, 0.0, 0.0);
    depth.depth = 2.0;
    OptimizerPointObservation depthMissing = observationAt(kDepthCamera, 0.0, 0.0);
    o.pointObservations = {observationAt(pose_scene::kReferenceCamera, 0.0, 0.0), stereo,
                           stereoWithoutRight, depth, depthMissing};
    o.config.poseDepthWeight = 3.0;

    PointResidualSet points;
    LineResidualSet lines;
    ASSERT_TRUE(o.buildResidualSets(points, lines));
    ASSERT_EQ(points.points.size(), 5u);

    const double mono = o.config.poseMonoInlierThreshold;
    const double stereoGate = o.config.poseStereoInlierThreshold;
    const double level2 = o.config.primaryExtractor.levelInformation(2);
    EXPECT_FLOAT_EQ(float(level2), float(1.0 / std::pow(1.2, 4)));
    // Level 0: weight 1, the gates are the configured thresholds.
    EXPECT_EQ(points.points[0].levelWeight, 1.0);
    EXPECT_EQ(points.points[0].reprojectionThreshold2, mono * mono);
    EXPECT_TRUE(std::isnan(points.points[0].rightPixel.x()));
    EXPECT_EQ(points.points[0].source, bv::slam::FeatureRef());
    EXPECT_EQ(points.points[1].source, feature.ref);

    EXPECT_EQ(points.points[1].levelWeight, level2);
    EXPECT_DOUBLE_EQ(points.points[1].reprojectionThreshold2, stereoGate * stereoGate / level2);
    EXPECT_EQ(points.points[1].rightPixel, Eigen::Vector2d(-20.0, 0.0));
    EXPECT_TRUE(std::isnan(points.points[1].depth));
    EXPECT_TRUE(points.points[1].context->sameCamera);

    // A stereo observation without a right keypoint takes its level's single-camera gate.
    EXPECT_TRUE(std::isnan(points.points[2].rightPixel.x()));
    EXPECT_DOUBLE_EQ(points.points[2].reprojectionThreshold2, mono * mono / level2);

    // The depth term: the measured depth through the camera's depth model.
    EXPECT_DOUBLE_EQ(points.points[3].depth, 50.0 / (2.0 + 0.5) + 0.1);
    EXPECT_EQ(points.points[3].depthWeight, 3.0);
    EXPECT_EQ(points.points[3].depthThreshold2, bv::slam::kDepthInlierThreshold2);
    EXPECT_TRUE(std::isnan(points.points[4].depth));

    // Without the depth switch no depth term is made.
    o.config.poseUseDepth() = false;
    ASSERT_TRUE(o.buildResidualSets(points, lines));
    EXPECT_TRUE(std::isnan(points.points[3].depth));
    EXPECT_TRUE(std::isnan(points.points[3].depthThreshold2));
}

TEST(PoseOptimizerResidualSets, LevelInformationFollowsTheWeightingSwitch)
{
    bv::ExtractorSettings pyramid;
    EXPECT_EQ(pyramid.levelInformation(0), 1.0f);
    const float cube = 1.2f * 1.2f * 1.2f;
    EXPECT_FLOAT_EQ(pyramid.levelInformation(3), 1.0f / cube / cube);
    pyramid.levelWeighting() = false;
    EXPECT_EQ(pyramid.levelInformation(3), 1.0f);
    EXPECT_LT(pyramid.levelInformation(3, true), 0.34f);
    EXPECT_EQ(pyramid.levelInformation(0, true), 1.0f);
}

TEST(PoseOptimizerResidualSets, LevelCountsAndKeysOutsideTheTablesAreRefused)
{
    FramePoseOptimizer o = makeSetsOptimizer();
    o.points = {Eigen::Vector3d(0.0, 0.0, 2.0)};
    o.pointObservations = {observationAt(pose_scene::kReferenceCamera, 0.0, 0.0)};
    o.lineObservations.resize(2);
    for (auto& line : o.lineObservations)
        line.cameraIndex = pose_scene::kReferenceCamera;
    o.lines.resize(2);
    PointResidualSet points;
    LineResidualSet lines;

    // More pyramid levels than the gate tables hold fail the call, leaving a clean result.
    o.config.primaryExtractor.pyramidLevels = bv::slam::kMaxPyramidLevels + 1;
    EXPECT_FALSE(o.buildResidualSets(points, lines));
    bv::slam::FramePoseOptimizerResult result;
    EXPECT_FALSE(o.optimize(result));
    EXPECT_EQ(result.lineInliers, std::vector<bool>(2, false));
    EXPECT_TRUE(result.pose.hasNaN());
    o.config.primaryExtractor.pyramidLevels = bv::slam::kMaxPyramidLevels;
    EXPECT_TRUE(o.buildResidualSets(points, lines));

    // A keypoint level outside the configured pyramid, a missing camera or point: out of range.
    o.config.primaryExtractor.pyramidLevels = 8;
    o.pointObservations[0].keypoint.octave = 8;
    EXPECT_THROW(o.buildResidualSets(points, lines), std::out_of_range);
    o.pointObservations[0].keypoint.octave = -1;
    EXPECT_THROW(o.buildResidualSets(points, lines), std::out_of_range);
    o.pointObservations[0].keypoint.octave = 0;
    o.pointObservations[0].cameraIndex = 7;
    EXPECT_THROW(o.buildResidualSets(points, lines), std::out_of_range);
    o.pointObservations[0].cameraIndex = pose_scene::kReferenceCamera;
    o.points.clear();
    EXPECT_THROW(o.buildResidualSets(points, lines), std::out_of_range);
    o.points = {Eigen::Vector3d(0.0, 0.0, 2.0)};
    o.referenceCamera = 7;
    EXPECT_THROW(o.optimize(result), std::out_of_range);
}

// Visual terms at the identity pose.
class PoseOptimizerVisualTerms : public ::testing::Test
{
protected:
    void build()
    {
        ASSERT_TRUE(optimizer.buildResidualSets(points, lines));
    }
    bv::slam::PoseCosts evaluate(bool withSystem = true)
    {
        bv::slam::PoseCosts costs{};
        bv::slam::accumulateVisualResiduals(Pose3d::identity(), points, lines,
                                            withSystem ? bv::slam::VisualSystem{&h, &g, &costs}
                                                       : bv::slam::VisualSystem{},
                                            false, false);
        return costs;
    }

    FramePoseOptimizer optimizer = makeSetsOptimizer();
    PointResidualSet points;
    LineResidualSet lines;
    Eigen::Matrix<double, 6, 6> h;
    Eigen::Matrix<double, 6, 1> g;
};

TEST_F(PoseOptimizerVisualTerms, APointOnTheImagePlaneContributesNothing)
{
    optimizer.points = {Eigen::Vector3d(0.1, 0.0, 0.0)};
    optimizer.pointObservations = {observationAt(pose_scene::kReferenceCamera, 0.0, 0.0)};
    build();
    const bv::slam::PoseCosts costs = evaluate();
    EXPECT_TRUE(std::isnan(points.points[0].reprojectionError2));
    EXPECT_EQ(costs[bv::slam::kPointAndLineCost], 0.0);
    EXPECT_TRUE(h.isZero());
    EXPECT_TRUE(g.isZero());
}

TEST_F(PoseOptimizerVisualTerms, LineEndpointsBehindTheCameraAreReflectedOrSkipped)
{
    // The first endpoint behind the camera is reflected through the second; with both behind,
    // the line is skipped.
    optimizer.lines = {{Eigen::Vector3d(0.2, -0.1, -1.0), Eigen::Vector3d(0.2, 0.1, 2.0)},
                       {Eigen::Vector3d(0.2, -0.1, -1.0), Eigen::Vector3d(0.2, 0.1, -2.0)}};
    bv::slam::OptimizerLineObservation observation;
    observation.cameraIndex = pose_scene::kReferenceCamera;
    observation.x1 = observation.x2 = 320.0f + 23.0f;
    observation.y1 = 200.0f;
    observation.y2 = 260.0f;
    optimizer.lineObservations = {observation, observation};
    build();
    evaluate(false);
    // Reflected: (0.2, 0.3, 5) and (0.2, 0.1, 2) project to (20, 30) and (50, 25).
    const Eigen::Vector2d p1(20.0, 30.0), p2(50.0, 25.0);
    const Eigen::Vector2d n = Eigen::Vector2d(p2.y() - p1.y(), p1.x() - p2.x()).normalized();
    const double d1 = n.dot(Eigen::Vector2d(23.0, -40.0) - p1);
    const double d2 = n.dot(Eigen::Vector2d(23.0, 20.0) - p1);
    EXPECT_NEAR(lines.lines[0].meanDistance2, 0.5 * (d1 * d1 + d2 * d2), 1e-3);
    EXPECT_TRUE(std::isnan(lines.lines[1].meanDistance2));
}

TEST_F(PoseOptimizerVisualTerms, HuberWeightingAndPlainLeastSquares)
{
    EXPECT_EQ(bv::slam::huberFactor(4.0, 4.0), 1.0);
    EXPECT_DOUBLE_EQ(bv::slam::huberFactor(9.0, 4.0), 2.0 / 3.0);
    EXPECT_EQ(bv::slam::huberFactor(9.0, kNaN), 1.0);

    // A residual of 3 px against a threshold of 2 px (level 0, weight 1).
    optimizer.points = {Eigen::Vector3d(0.0, 0.0, 2.0)};
    optimizer.pointObservations = {observationAt(pose_scene::kReferenceCamera, 3.0, 0.0)};
    optimizer.config.poseMonoHuberThreshold() = 2.0;
    build();
    EXPECT_DOUBLE_EQ(evaluate()[bv::slam::kPointAndLineCost], 2.0 / 3.0 * 9.0);
    const double robustGradient = g[3];
    points.monoHuber2 = kNaN;
    EXPECT_DOUBLE_EQ(evaluate()[bv::slam::kPointAndLineCost], 9.0);
    EXPECT_DOUBLE_EQ(g[3], 1.5 * robustGradient);
}

} // namespace
