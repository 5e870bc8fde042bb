// The feature-based pose estimator: the first frame becomes the reference, later frames are
// matched but not placed, frames it cannot use are refused with an error, and the best reference
// is chosen newest first with early stopping.

#include <ntk/features/incremental_pose_estimator_from_rgb_features.h>

#include <testsupport/ProcessedFrames.h>

#include <ntk/camera/rgbd_processor.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <memory>

namespace {

using testsupport::SyntheticCamera;
using testsupport::SyntheticScene;
using testsupport::SyntheticSensor;

ntk::RGBDImage processedFrame(const SyntheticCamera& camera, int timestamp)
{
    static const SyntheticScene scene = testsupport::featureRichScene();
    static const SyntheticSensor sensor;
    static const ntk::Ptr<ntk::RGBDCalibration> calibration = sensor.makeCalibration();
    return testsupport::renderProcessedFrame(scene, camera, sensor, calibration, timestamp, ntk::ComputeMapping);
}

SyntheticCamera cameraAt(const Eigen::Vector3d& eye)
{
    return SyntheticCamera::lookAt(testsupport::CameraIntrinsics::vga(), eye, {0.0, -0.8, -1.2});
}

ntk::FeatureSetParams defaultParams()
{
    ntk::FeatureSetParams params;
    params.detector_type = "FAST";
    params.descriptor_type = "BRIEF64";
    return params;
}

bool samePose(const ntk::Pose3D& a, const ntk::Pose3D& b)
{
    return cv::norm(a.cameraTransformMatDouble(), b.cameraTransformMatDouble(), cv::NORM_INF) < 1e-9
           && a.hasCameraParams() == b.hasCameraParams();
}

TEST(RgbFeaturePoseEstimator, StoresTheFirstFrameAndReportsLaterFramesUnplaced)
{
    ntk::IncrementalPoseEstimatorFromRgbFeatures estimator(defaultParams(), 7);
    EXPECT_TRUE(estimator.params().only_features_with_depth) << "always on";
    EXPECT_FALSE(estimator.currentFeatures());

    const ntk::RGBDImage first = processedFrame(cameraAt({0.0, 0.2, 1.0}), 0);
    estimator.setCurrentImage(first);
    ASSERT_TRUE(estimator.estimateCurrentPose());
    ASSERT_EQ(estimator.numReferences(), 1u);
    const auto features = estimator.currentFeatures();
    ASSERT_TRUE(features);
    EXPECT_GT(features->size(), 50u);
    // The current pose is the calibration's depth pose; the reference keeps only colour and info.
    EXPECT_TRUE(samePose(estimator.currentPose(), first.info().depthPose()));
    const ntk::RGBDImage& kept = estimator.referenceFrames().front().image;
    EXPECT_FALSE(kept.rgb().empty());
    EXPECT_TRUE(kept.depth().empty());
    EXPECT_TRUE(kept.mappedDepth().empty());
    EXPECT_EQ(kept.info().timestamp, 0);
    EXPECT_EQ(kept.calibration().get(), first.calibration().get());
    // Every feature has depth and its point projects back onto its keypoint.
    const ntk::Pose3D colorPose = first.info().rgbPose();
    for (const ntk::FeaturePoint& f : features->features()) {
        ASSERT_TRUE(f.has_depth);
        const cv::Point3f p = colorPose.projectToImage(f.p3d);
        EXPECT_NEAR(p.x, f.pt.x, 0.05);
        EXPECT_NEAR(p.y, f.pt.y, 0.05);
    }

    // Later frames: false, the state as it was.
    const ntk::Pose3D before = estimator.currentPose();
    for (int i = 1; i <= 2; ++i) {
        estimator.setCurrentImage(processedFrame(cameraAt({0.03 * i, 0.2, 1.0}), 33 * i));
        EXPECT_FALSE(estimator.estimateCurrentPose());
        EXPECT_EQ(estimator.numReferences(), 1u);
        EXPECT_EQ(estimator.currentFeatures(), features);
        EXPECT_TRUE(samePose(estimator.currentPose(), before));
    }

    // reset and clone leave no reference; the next frame is a first frame again.
    std::unique_ptr<ntk::IncrementalPoseEstimatorFromRgbFeatures> clone(estimator.clone());
    EXPECT_EQ(clone->numReferences(), 0u);
    EXPECT_FALSE(clone->currentFeatures());
    EXPECT_FALSE(clone->currentPose().hasCameraParams());
    EXPECT_EQ(clone->currentImage().info().timestamp, 66) << "the clone copies the current frame";
    EXPECT_TRUE(clone->estimateCurrentPose());

    estimator.reset();
    EXPECT_EQ(estimator.numReferences(), 0u);
    EXPECT_FALSE(estimator.currentFeatures());
    EXPECT_FALSE(estimator.currentPose().hasCameraParams());
    EXPECT_TRUE(estimator.estimateCurrentPose());
    EXPECT_EQ(estimator.numReferences(), 1u);
}

TEST(RgbFeaturePoseEstimator, RefusesFramesWithoutCalibrationOrMappedDepthWithAnError)
{
    const ntk::RGBDImage frame = processedFrame(cameraAt({0.0, 0.2, 1.0}), 0);
    ntk::RGBDImage uncalibrated = frame;
    uncalibrated.setCalibration(ntk::Ptr<ntk::RGBDCalibration>());
    ntk::RGBDImage unmapped = frame;
    unmapped.mappedDepthRef().release();

    for (const ntk::RGBDImage* bad : {&uncalibrated, &unmapped}) {
        ntk::IncrementalPoseEstimatorFromRgbFeatures estimator(defaultParams());
        estimator.setCurrentImage(*bad);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(estimator.estimateCurrentPose());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(bad == &uncalibrated ? "ERROR: Image must be calibrated."
                                                : "ERROR: Image must have depth mapping."),
                  std::string::npos)
            << err;
        EXPECT_EQ(estimator.numReferences(), 0u);
        // The frame was not stored: a good one is still the first.
        estimator.setCurrentImage(frame);
        EXPECT_TRUE(estimator.estimateCurrentPose());
    }
}

TEST(RgbFeaturePoseEstimator, AFirstFrameWithoutFeaturesIsStillStored)
{
    ntk::RGBDImage blank = processedFrame(cameraAt({0.0, 0.2, 1.0}), 0);
    blank.rgbRef().setTo(cv::Scalar(128, 128, 128));
    blank.rgbAsGrayRef().setTo(128);
    ntk::IncrementalPoseEstimatorFromRgbFeatures estimator(defaultParams());
    estimator.setCurrentImage(blank);
    EXPECT_TRUE(estimator.estimateCurrentPose());
    ASSERT_TRUE(estimator.currentFeatures());
    EXPECT_EQ(estimator.currentFeatures()->size(), 0u);
}

// Sets whose matches against a query of kQueries rows are known: query j is the single value
// 10 j; a stored set holds exact copies of the first `copies` queries (ratio 0) and, for every
// other query, the two values 10 j - 3 and 10 j + 3 (ratio 1, refused). One dimension keeps the
// index's approximate search exact here: a query's two nearest values lie in the cells next to
// its own, which the search visits first whatever trees it drew.
constexpr int kQueries = 200;

ntk::FeatureSet querySet()
{
    cv::Mat1f rows(kQueries, 1, 0.0f);
    for (int j = 0; j < kQueries; ++j)
        rows(j, 0) = 10.0f * float(j);
    ntk::FeatureSet set;
    set.assign(ntk::Feature_BRIEF64, std::vector<ntk::FeaturePoint>(kQueries), rows);
    return set;
}

std::shared_ptr<ntk::FeatureSet> storedSet(int copies)
{
    cv::Mat1f rows(0, 1);
    for (int j = 0; j < kQueries; ++j) {
        if (j < copies) {
            rows.push_back(10.0f * float(j));
        } else {
            for (float d : {-3.0f, 3.0f})
                rows.push_back(10.0f * float(j) + d);
        }
    }
    auto set = std::make_shared<ntk::FeatureSet>();
    set->assign(ntk::Feature_BRIEF64, std::vector<ntk::FeaturePoint>(size_t(rows.rows)), rows);
    return set;
}

TEST(RgbFeaturePoseEstimator, ChoosesTheBestReferenceNewestFirstAndStopsAtEnoughMatches)
{
    struct Case
    {
        std::vector<int> copiesOldestFirst;
        int best;
        size_t matches;
        std::vector<bool> tried; // oldest first
    };
    const Case cases[] = {
        {{50, 120, 30}, 1, 120, {false, true, true}}, // newest first: 30, 120 (enough), never 50
        {{10, 40, 40}, 2, 40, {true, true, true}},    // equal counts: the newest wins
        {{}, 0, 0, {}},
    };
    const ntk::FeatureSet query = querySet();
    for (const Case& c : cases) {
        std::vector<std::shared_ptr<ntk::FeatureSet>> stored;
        for (int copies : c.copiesOldestFirst)
            stored.push_back(storedSet(copies));
        std::vector<cv::DMatch> matches;
        EXPECT_EQ(ntk::IncrementalPoseEstimatorFromRgbFeatures::bestReference(stored, query, matches), c.best);
        EXPECT_EQ(matches.size(), c.matches);
        for (size_t i = 0; i < stored.size(); ++i)
            EXPECT_EQ(stored[i]->hasDescriptorIndex(), c.tried[i]) << "reference " << i;
        for (const cv::DMatch& m : matches)
            EXPECT_EQ(m.distance, 0.0f);
    }
}

TEST(RgbFeaturePoseEstimator, MatchesAtTheSinglePrecisionSquareOfTheRatio)
{
    EXPECT_EQ(ntk::IncrementalPoseEstimatorFromRgbFeatures::kMatchRatio, std::nextafter(0.64f, 1.0f));
    // Integers a < b whose squared distances give exactly that quotient in single precision.
    const float target = ntk::IncrementalPoseEstimatorFromRgbFeatures::kMatchRatio;
    int a = 0, b = 0;
    for (int bb = 5; bb < 5000 && !a; ++bb)
        for (int aa = int(0.8 * bb); aa <= int(0.8 * bb) + 1 && !a; ++aa)
            if (float(aa) * float(aa) / (float(bb) * float(bb)) == target)
                a = aa, b = bb;
    ASSERT_GT(a, 0);

    cv::Mat1f storedRows = (cv::Mat1f(2, 1) << float(a), -float(b));
    auto stored = std::make_shared<ntk::FeatureSet>();
    stored->assign(ntk::Feature_ORB, std::vector<ntk::FeaturePoint>(2), storedRows);
    ntk::FeatureSet query;
    query.assign(ntk::Feature_ORB, std::vector<ntk::FeaturePoint>(1), cv::Mat1f(1, 1, 0.0f));

    std::vector<cv::DMatch> matches;
    stored->matchWith(query, matches, 0.64f);
    EXPECT_TRUE(matches.empty()) << "above 0.64f";
    ntk::IncrementalPoseEstimatorFromRgbFeatures::bestReference({stored}, query, matches);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].trainIdx, 0);
    EXPECT_EQ(matches[0].distance, target);
}

} // namespace
