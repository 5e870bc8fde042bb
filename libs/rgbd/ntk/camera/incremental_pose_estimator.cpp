/*
 * Keeps the state that frame-by-frame trackers share, the current pose and, for image-based ones,
 * their own copy of the current frame. The estimation itself is left to derived classes, which
 * read both.
 */
#include "incremental_pose_estimator.h"

namespace ntk {

IncrementalPoseEstimator::IncrementalPoseEstimator() = default;
IncrementalPoseEstimator::IncrementalPoseEstimator(const IncrementalPoseEstimator& other) = default;
IncrementalPoseEstimator::~IncrementalPoseEstimator() = default;

void IncrementalPoseEstimator::reset()
{
    m_currentPose = Pose3D();
}

void IncrementalPoseEstimator::setCurrentPose(const std::string&, const Pose3D& pose)
{
    m_currentPose = pose;
}

IncrementalPoseEstimatorFromImage::IncrementalPoseEstimatorFromImage() = default;

IncrementalPoseEstimatorFromImage::IncrementalPoseEstimatorFromImage(const IncrementalPoseEstimatorFromImage& other)
    : IncrementalPoseEstimator(other)
{
    // The base copies the pose; copyTo fills the still empty frame, so that a clone keeps its
    // image when the source moves on.
    other.m_currentImage.copyTo(m_currentImage);
}

IncrementalPoseEstimatorFromImage::~IncrementalPoseEstimatorFromImage() = default;

void IncrementalPoseEstimatorFromImage::setCurrentImage(const RGBDImage& frame)
{
    frame.copyTo(m_currentImage);
}

std::shared_ptr<const FeatureSet> IncrementalPoseEstimatorFromImage::currentFeatures() const
{
    return nullptr;
}

} // namespace ntk
