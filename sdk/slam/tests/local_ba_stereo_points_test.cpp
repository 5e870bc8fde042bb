// The point landmarks of the local bundle adjustment with stereo pairs: which second cameras are
// gathered, which observations are measured in both cameras, with what threshold and loss, and how
// such an observation counts for its point.

#include "local_ba_fixture.h"
#include "local_ba_point_scene.h"

#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/PosePointCosts.h"

#include <gtest/gtest.h>

#include <ceres/loss_function.h>
#include <ceres/problem.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using bv::slam::FeatureRef;
using bv::slam::LocalBaStereoPointComponent;
using bv::slam::PointBaResidual;
using bv::slam::PointObservation;
using StereoScene = localba::PointScene<LocalBaStereoPointComponent>;

// At depth 5 this baseline moves the second camera's keypoint by 480 * 0.1 / 5 = 9.6 pixels
// against a camera in the first one's place.
constexpr double kStereoBaseline = 0.1;
constexpr float kSecondFocal = 480.0f;
const bv::slam::Vector3 kAhead = {0.2, -0.1, 5.0};

// Stereo frames: the second camera kStereoBaseline to the right of the first, its own focal length.
void makeStereoFrames(StereoScene& scene, int frames)
{
    for (int i = 0; i < frames; ++i) {
        bv::slam::Frame& f = scene.frame(i);
        f.cameraKind = 2;
        f.secondaryFromPrimary = Pose3d::identity();
        // m[9] is the x translation. It is negative because the transform takes points from the
        // first camera to the second: a point at x = 0.2 in the first is at x = 0.1 in the second.
        f.secondaryFromPrimary.m[9] = -kStereoBaseline;
        // The copy comes before the focal length is set, or it would overwrite it. The principal
        // point stays the first camera's, and observeStereo() adds the matching kCentreX and
        // kCentreY.
        f.secondaryIntrinsics = f.primaryIntrinsics;
        f.secondaryIntrinsics.fx = f.secondaryIntrinsics.fy = kSecondFocal;
    }
}

// Observes the point in frame i (first camera on the given level) and stores the second camera's
// keypoint at the same index: its projection when matched, an entry without size when not.
PointObservation observeStereo(StereoScene& scene, int i, const FeatureRef& ref, bool matched,
                               int32_t level = 0, double offset = 0.0)
{
    // The offset goes to the first camera's keypoint alone; the second keypoint below is the exact
    // projection. The returned keypoint index then places that second keypoint.
    const PointObservation o = scene.observe(i, ref, offset, level);
    bv::slam::Frame& f = scene.frame(i);
    bv::slam::Vector3 x;
    EXPECT_TRUE(scene.world().pointFeatureWorldPosition(ref, x));
    double c[3];
    // Takes the world point into the first camera: rotation row k times x plus translation m[9 +
    // k]. Subtracting the baseline afterwards does the work of secondaryFromPrimary, whose
    // rotation is the identity here.
    for (int k = 0; k < 3; ++k)
        c[k] = f.inversePose.r(k, 0) * x[0] + f.inversePose.r(k, 1) * x[1] +
               f.inversePose.r(k, 2) * x[2] + f.inversePose.m[9 + k];
    c[0] -= kStereoBaseline;
    bv::KeyPoint second;
    second.x = float(kSecondFocal * c[0] / c[2] + localba::kCentreX);
    second.y = float(kSecondFocal * c[1] / c[2] + localba::kCentreY);
    second.octave = level;
    // The size alone tells a match from a gap. The position is filled in both cases, so code that
    // looked only at the coordinates would take the unmatched entry for a measurement.
    second.size = matched ? 7.0f : 0.0f;
    auto& list = f.detectedKeypoints.secondaryKeypoints;
    // Both arrays share one index, so the second is brought to the length of the first before the
    // entry is written.
    list.resize(f.detectedKeypoints.keypoints.size());
    list[size_t(o.keypointIndex)] = second;
    return o;
}

// Finds the residual by frame and landmark, which is enough because these tests observe a landmark
// at most once per frame. Gives nullptr when there is none, so callers assert on it before they
// dereference.
const PointBaResidual* residualOf(const StereoScene& scene, const PointObservation& o)
{
    const auto& residuals = scene.points->residuals();
    const auto found =
        std::find_if(residuals.begin(), residuals.end(), [&o](const PointBaResidual& r) {
            return r.observation.frameId == o.frameId && r.observation.feature == o.feature;
        });
    return found == residuals.end() ? nullptr : &*found;
}

TEST(LocalBaStereoPoints, SecondCamerasOfRecordsWithKeypoints)
{
    StereoScene scene(1);
    bv::slam::Frame& f = scene.frame(0);
    f.cameras.resize(2);
    for (int32_t i = 0; i < 2; ++i) {
        bv::slam::FrameImageData& image = f.cameras[size_t(i)];
        // The indices 10 and 11 differ from the positions 0 and 1, so the lookup of key 10 below
        // shows that the table goes by cameraIndex and not by position.
        image.cameraIndex = 10 + i;
        image.secondaryIntrinsics = KV::Intrinsics::Identity(640, 480);
        image.secondaryIntrinsics.fx = 410.0f + float(i);
        // Turned by 0.2 rad about +Y into the second camera, 0.12 m along x.
        image.secondaryFromPrimary = Pose3d::identity();
        image.secondaryFromPrimary.r(0, 0) = std::cos(0.2);
        image.secondaryFromPrimary.r(0, 2) = std::sin(0.2);
        image.secondaryFromPrimary.r(2, 0) = -std::sin(0.2);
        image.secondaryFromPrimary.r(2, 2) = std::cos(0.2);
        image.secondaryFromPrimary.m[9] = 0.12;
    }
    f.cameras[0].detectedKeypoints.keypoints.resize(2);
    f.cameras[0].detectedKeypoints.secondaryKeypoints.resize(2);
    scene.node(0, true);
    scene.gather();

    const auto& table = scene.points->stereoTable();
    ASSERT_EQ(table.size(), 1u); // the record without keypoints has none
    const auto found = table.find({scene.id(0), 10});
    ASSERT_NE(found, table.end());
    const LocalBaStereoPointComponent::StereoCamera& camera = found->second;
    EXPECT_FLOAT_EQ(camera.intrinsics[0], 410.0f);
    // The rotation is a quaternion in the order x, y, z, w. A turn of 0.2 rad about +Y uses the
    // half angle: y = sin(0.1), about 0.0998, and w = cos(0.1), about 0.995.
    EXPECT_NEAR(camera.rotation[1], std::sin(0.1), 1e-6);
    EXPECT_NEAR(camera.rotation[3], std::cos(0.1), 1e-6);
    EXPECT_NEAR(camera.translation[0], 0.12, 1e-7);
    ASSERT_TRUE(camera.keypoints);
    EXPECT_EQ(camera.keypoints->size(), 2u);

    scene.points->reset();
    EXPECT_TRUE(scene.points->stereoTable().empty());
}

// Worked for level 2 with weighting: 1 / 1.44 = 0.694, squared 0.482. The threshold grows from
// 2.796 to 2.796 * 1.44 = 4.026, while the loss shrinks to 0.482 of the plain Huber value. The
// third case keeps the level but expects factor 1.
TEST(LocalBaStereoPoints, LevelScalesThresholdAndLoss)
{
    struct Case {
        const char* name;
        int32_t level;
        bool weighting;
    };
    const Case cases[] = {
        {"level 0", 0, true},
        {"level 2", 2, true},
        {"level 2 without level weighting", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::SparseConfig config;
        config.primaryExtractor.levelWeighting() = c.weighting;
        StereoScene scene(2, config);
        makeStereoFrames(scene, 2);
        const FeatureRef ref = scene.addPoint(0, kAhead);
        scene.node(0, false);
        scene.node(1, true);
        observeStereo(scene, 0, ref, true);
        const PointObservation o = observeStereo(scene, 1, ref, true, c.level);
        scene.gather();
        scene.points->prepareProblemData(scene.config, scene.earlier());
        ASSERT_NE(residualOf(scene, o), nullptr);
        const PointBaResidual& r = *residualOf(scene, o);

        // The level's information weight, (1/1.2^level)² in single precision.
        float factor = 1.0f;
        if (c.weighting && c.level > 0) {
            // Computed in float on purpose: the loss is compared to 1e-12, and the same factor in
            // double would differ by far more than that.
            const float inverse = 1.0f / std::pow(1.2f, float(c.level));
            factor = inverse * inverse;
        }
        ASSERT_TRUE(r.cost);
        // Two residuals for each of the two cameras. The extra weight of 1 below makes the
        // observation count twice for its point.
        EXPECT_EQ(r.cost->num_residuals(), 4);
        EXPECT_EQ(r.extraWeight, 1);
        ASSERT_NE(r.check, nullptr);
        EXPECT_DOUBLE_EQ(r.check->threshold, std::sqrt(7.815) / std::sqrt(double(factor)));
        ceres::HuberLoss huber(std::sqrt(7.815));
        // The loss takes the squared error, so the Huber bend lies at 7.815. 0.5 is below it and
        // stays 0.5; 30 is above it and becomes 2 * 2.796 * 5.477 - 7.815, about 22.8, both before
        // the factor.
        for (const double s : {0.5, 30.0}) {
            double expected[3], actual[3];
            huber.Evaluate(s, expected);
            r.robustLoss->Evaluate(s, actual);
            EXPECT_NEAR(actual[0], double(factor) * expected[0], 1e-12) << s;
        }
        // At the true pose and point both cameras see the point where their keypoints lie.
        double residuals[4];
        // The cost takes the pose block first and the point position second. The tolerance of 1e-3
        // below leaves room for keypoints rounded to float.
        const double* blocks[2] = {scene.poses->node(scene.id(1)).se3,
                                   scene.landmark(ref).position};
        ASSERT_TRUE(r.cost->Evaluate(blocks, residuals, nullptr));
        for (const double value : residuals)
            EXPECT_NEAR(value, 0.0, 1e-3);
    }
}

TEST(LocalBaStereoPoints, ObservationsWithoutAMatchKeepTheirSingleCameraCost)
{
    StereoScene scene(2);
    makeStereoFrames(scene, 2);
    scene.node(0, false);
    scene.node(1, true);
    const FeatureRef unmatchedRef = scene.addPoint(0, kAhead);
    const FeatureRef beyondRef = scene.addPoint(0, {0.4, 0.1, 6.0});
    observeStereo(scene, 0, unmatchedRef, true);
    observeStereo(scene, 0, beyondRef, true);
    // This has to precede the plain observe() below. observeStereo() stretches the second array to
    // the length of the first, so in the other order the later keypoint would get an entry too.
    const PointObservation unmatched = observeStereo(scene, 1, unmatchedRef, false);
    // The second array ends before this keypoint: it has no match.
    const PointObservation beyond = scene.observe(1, beyondRef);
    scene.gather();
    scene.points->prepareProblemData(scene.config, scene.earlier());
    for (const PointObservation* o : {&unmatched, &beyond}) {
        ASSERT_NE(residualOf(scene, *o), nullptr);
        const PointBaResidual& r = *residualOf(scene, *o);
        EXPECT_EQ(r.cost->num_residuals(), 2) << o->keypointIndex;
        EXPECT_EQ(r.extraWeight, 0);
    }
}

TEST(LocalBaStereoPoints, PointSeenOnceByAPairStaysInTheProblem)
{
    StereoScene scene(3);
    makeStereoFrames(scene, 3);
    const FeatureRef ref = scene.addPoint(0, kAhead);
    scene.node(0, false);
    scene.node(1, true);
    scene.node(2, true);
    observeStereo(scene, 1, ref, true);
    // The offset of 40 makes this the observation that the first round sorts out, which leaves the
    // point with the pair's observation alone.
    observeStereo(scene, 2, ref, false, 0, 40.0); // a gross outlier, single camera
    ceres::Problem first(StereoScene::problemOptions());
    scene.classify(first);
    EXPECT_EQ(scene.stats.counts[2], 1);

    ceres::Problem second(StereoScene::problemOptions());
    scene.poses->addToProblem(1, scene.earlier(), second);
    scene.points->addToProblem(1, scene.earlier(), second);
    EXPECT_TRUE(second.HasParameterBlock(scene.landmark(ref).position));
    // One observation is left, and it counts 1 plus its extra weight of 1. A single-camera
    // observation would bring the count to just 1.
    EXPECT_EQ(scene.landmark(ref).residualCount, 2);
}

} // namespace
