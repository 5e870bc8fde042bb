/*
 * Extracts depth-backed features from each calibrated frame and makes the first such frame the
 * reference for later ones. estimateCurrentPose checks the calibration and mapped depth, extracts
 * a feature set, and then either stores it with its pose or only matches it against the stored
 * sets. m_featureSets and m_referenceFrames run in parallel, so an index from bestReference is
 * valid in both, and they must grow and be cleared together.
 */
#include "incremental_pose_estimator_from_rgb_features.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/time.h>

#include <opencv2/core/types.hpp>

namespace ntk {

// The matcher compares squared distances, so a limit of 0.8 on plain distances has to be squared.
const float IncrementalPoseEstimatorFromRgbFeatures::kMatchRatio = 0.8f * 0.8f;

IncrementalPoseEstimatorFromRgbFeatures::IncrementalPoseEstimatorFromRgbFeatures(const FeatureSetParams& params,
                                                                                 int)
    : m_params(params)
{
    // Overrides the caller's choice, because a reference feature without depth could not be placed
    // in 3-D.
    m_params.only_features_with_depth = true;
    reset();
}

IncrementalPoseEstimatorFromRgbFeatures::~IncrementalPoseEstimatorFromRgbFeatures() = default;

void IncrementalPoseEstimatorFromRgbFeatures::reset()
{
    IncrementalPoseEstimatorFromImage::reset();
    m_featureSets.clear();
    m_referenceFrames.clear();
}

IncrementalPoseEstimatorFromRgbFeatures* IncrementalPoseEstimatorFromRgbFeatures::clone() const
{
    auto* copy = new IncrementalPoseEstimatorFromRgbFeatures(m_params);
    copy->setCurrentImage(m_currentImage);
    copy->reset();
    return copy;
}

std::shared_ptr<const FeatureSet> IncrementalPoseEstimatorFromRgbFeatures::currentFeatures() const
{
    if (m_featureSets.empty())
        return nullptr;
    // Shares ownership, so the caller's set survives a later reset().
    return m_featureSets.back();
}

int IncrementalPoseEstimatorFromRgbFeatures::bestReference(const std::vector<std::shared_ptr<FeatureSet>>& stored,
                                                           const FeatureSet& features,
                                                           std::vector<cv::DMatch>& matches)
{
    int best = 0;
    // `matches` should come in empty, since its size is the count to beat. With 30, 120 and 50
    // matches for sets 0, 1 and 2, set 2 is tried first, set 1 replaces it and ends the search,
    // and the result is 1 without trying set 0.
    for (int i = int(stored.size()) - 1; i >= 0 && matches.size() < kEnoughMatches; --i) {
        std::vector<cv::DMatch> found;
        stored[size_t(i)]->matchWith(features, found, kMatchRatio);
        if (found.size() > matches.size()) {
            matches.swap(found);
            best = i;
        }
    }
    return best;
}

int IncrementalPoseEstimatorFromRgbFeatures::computeNumMatchesWithPrevious(const FeatureSet& features,
                                                                           std::vector<cv::DMatch>& matches)
{
    return bestReference(m_featureSets, features, matches);
}

bool IncrementalPoseEstimatorFromRgbFeatures::estimateCurrentPose()
{
    StepTimer timer("RelativePoseEstimator", 1);
    const Ptr<RGBDCalibration> calibration = m_currentImage.calibration();
    if (!calibration || calibration->rgb_intrinsics.empty() || calibration->R.empty() || calibration->T.empty()) {
        ntk_log_error("Image must be calibrated.");
        return false;
    }
    // A pose without camera parameters, as after a reset, first takes the frame's depth pose.
    if (!m_currentPose.hasCameraParams())
        m_currentPose = m_currentImage.info().depthPose();
    if (m_currentImage.mappedDepth().empty()) {
        ntk_log_error("Image must have depth mapping.");
        return false;
    }

    auto features = std::make_shared<FeatureSet>();
    features->extractFromImage(m_currentImage, m_params);
    timer.markStep(" -- extract features from Image -- ");

    if (!m_featureSets.empty()) {
        std::vector<cv::DMatch> matches;
        computeNumMatchesWithPrevious(*features, matches);
        timer.markStep(" -- computeNumMatchesWithPrevious -- ");
        return false;
    }

    const Pose3D basePose = m_currentImage.info().depthPose();
    Pose3D colorPose = basePose;
    // Keypoints are in colour-image pixels, so they are back-projected through the colour camera,
    // while the depth pose is what is stored as the frame's pose.
    colorPose.setFromOpencvCamera(calibration->rgb_intrinsics, calibration->R, calibration->T);
    m_currentPose = basePose;
    features->compute3dLocation(colorPose);
    m_featureSets.push_back(features);
    ReferenceFrame reference;
    reference.pose = basePose;
    m_currentImage.copyColorAndInfoTo(reference.image);
    m_referenceFrames.push_back(std::move(reference));
    timer.markStep(" -- Finishing -- ");
    return true;
}

} // namespace ntk
