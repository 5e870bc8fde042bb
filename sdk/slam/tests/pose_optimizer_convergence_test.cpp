// The frame pose optimiser on synthetic scenes: from a start 2° and 5 cm off, every camera kind
// (single camera, rectified stereo, two-camera rig, measured depth) and line segments alone
// bring the pose back to the true one, flag the gross outliers and keep the clean observations.

#include "pose_optimizer_scene.h"

#include "slam/inertial/PoseOptimizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using bv::slam::FramePoseOptimizer;
using bv::slam::FramePoseOptimizerResult;
using pose_scene::SceneKind;
using pose_scene::SceneSettings;

// With 0.5 px noise the estimate itself scatters about the true pose; without noise the
// solver must land on it.
constexpr double kMaxRotationErrorDegrees = 0.02;
constexpr double kMaxTranslationError = 0.0005; // metres
constexpr double kNoiseFreeRotationErrorDegrees = 1e-4;
constexpr double kNoiseFreeTranslationError = 1e-5;
constexpr int32_t kLinesLandmarkMode = 2;

struct ConvergenceCase {
    const char* name;
    SceneKind kind;
    int points;
    int lines;
    int32_t landmarkMode;
    bool noiseFree = false;
};

class PoseOptimizerConvergence : public ::testing::TestWithParam<ConvergenceCase>
{
};

TEST_P(PoseOptimizerConvergence, RecoversTheTruePoseAndFlagsTheOutliers)
{
    const ConvergenceCase& c = GetParam();
    SceneSettings settings;
    settings.kind = c.kind;
    settings.points = c.points;
    settings.lines = c.lines;
    if (c.noiseFree) {
        settings.pixelNoise = 0.0;
        settings.lineNoise = 0.0;
        settings.depthNoise = 0.0;
    }
    auto scene = pose_scene::makeScene(settings);

    FramePoseOptimizerResult result;
    ASSERT_TRUE(scene->optimizer.optimize(result, c.landmarkMode));

    EXPECT_LT(pose_scene::rotationErrorDegrees(result.pose, scene->truePose),
              c.noiseFree ? kNoiseFreeRotationErrorDegrees : kMaxRotationErrorDegrees);
    EXPECT_LT(pose_scene::translationError(result.pose, scene->truePose),
              c.noiseFree ? kNoiseFreeTranslationError : kMaxTranslationError);

    // Inlier indices: ascending, every clean point kept, no gross outlier among them.
    EXPECT_TRUE(std::is_sorted(result.inlierIndices.begin(), result.inlierIndices.end()));
    std::vector<bool> isInlier(scene->pointOutlier.size(), false);
    for (int32_t index : result.inlierIndices)
        isInlier.at(index) = true;
    for (size_t i = 0; i < isInlier.size(); ++i)
        EXPECT_NE(isInlier[i], static_cast<bool>(scene->pointOutlier[i])) << "point " << i;

    ASSERT_EQ(result.lineInliers.size(), scene->lineOutlier.size());
    for (size_t j = 0; j < result.lineInliers.size(); ++j)
        EXPECT_NE(result.lineInliers[j], static_cast<bool>(scene->lineOutlier[j])) << "line " << j;

    // Without an inertial prior the velocities and the start pose are not estimated.
    EXPECT_TRUE(result.startVelocity.array().isNaN().all());
    EXPECT_TRUE(result.endVelocity.array().isNaN().all());
    EXPECT_TRUE(result.startPose.hasNaN());
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, PoseOptimizerConvergence,
    ::testing::Values(
        ConvergenceCase{"Mono", SceneKind::Mono, 300, 30, FramePoseOptimizer::kPointLandmarks},
        ConvergenceCase{"RectifiedStereo", SceneKind::RectifiedStereo, 300, 30,
                        FramePoseOptimizer::kPointLandmarks},
        ConvergenceCase{"Rig", SceneKind::Rig, 300, 30, FramePoseOptimizer::kPointLandmarks},
        ConvergenceCase{"Depth", SceneKind::Depth, 300, 30, FramePoseOptimizer::kPointLandmarks},
        ConvergenceCase{"LinesOnly", SceneKind::Mono, 0, 120, kLinesLandmarkMode},
        ConvergenceCase{"MonoNoiseFree", SceneKind::Mono, 300, 30,
                        FramePoseOptimizer::kPointLandmarks, true},
        ConvergenceCase{"RectifiedStereoNoiseFree", SceneKind::RectifiedStereo, 300, 30,
                        FramePoseOptimizer::kPointLandmarks, true},
        ConvergenceCase{"RigNoiseFree", SceneKind::Rig, 300, 30,
                        FramePoseOptimizer::kPointLandmarks, true},
        ConvergenceCase{"DepthNoiseFree", SceneKind::Depth, 300, 30,
                        FramePoseOptimizer::kPointLandmarks, true},
        ConvergenceCase{"LinesOnlyNoiseFree", SceneKind::Mono, 0, 120, kLinesLandmarkMode,
                        true}),
    [](const ::testing::TestParamInfo<ConvergenceCase>& info) {
        return std::string(info.param.name);
    });

// A second camera of the frame, not the reference one, observes half of the points: its
// observations are carried through the relative pose of the two extrinsics.
TEST(PoseOptimizerConvergence, ObservationsOfASecondCameraOfTheFrameCount)
{
    SceneSettings settings;
    settings.lines = 0;
    auto scene = pose_scene::makeScene(settings);
    FramePoseOptimizer& o = scene->optimizer;

    // Camera 1 sits 0.2 m to the right of the reference camera, turned 15° about y.
    constexpr int32_t kSideCamera = 1;
    ASSERT_GT(pose_scene::addSideCamera(*scene, kSideCamera, 0.2, 15.0, 2), 100);

    FramePoseOptimizerResult result;
    ASSERT_TRUE(o.optimize(result));
    EXPECT_LT(pose_scene::rotationErrorDegrees(result.pose, scene->truePose),
              kMaxRotationErrorDegrees);
    EXPECT_LT(pose_scene::translationError(result.pose, scene->truePose), kMaxTranslationError);
}

} // namespace
