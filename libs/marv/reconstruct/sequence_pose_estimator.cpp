/*
 * Runs one incremental estimator over a series of frames and records the poses it yields. The
 * history grows only when estimatePose succeeds, so its indices count tracked frames, not frames
 * offered.
 */
#include "sequence_pose_estimator.h"

namespace marv {

SequencePoseEstimator::SequencePoseEstimator(const ntk::Ptr<ntk::IncrementalPoseEstimator>& estimator)
    : m_estimator(estimator)
{
}

SequencePoseEstimator::~SequencePoseEstimator() = default;

void SequencePoseEstimator::reset()
{
    m_poses.clear();
    m_estimator->reset();
}

bool SequencePoseEstimator::estimatePose(const ntk::RGBDImage& frame)
{
    auto* fromImage = dynamic_cast<ntk::IncrementalPoseEstimatorFromImage*>(m_estimator.get());
    if (!fromImage)
        return false;
    fromImage->setCurrentImage(frame);
    if (!m_estimator->estimateCurrentPose())
        return false;
    // With frames 0 and 2 tracked and frame 1 failed, frame 2's pose sits at index 1.
    m_poses.push_back(m_estimator->currentPose());
    return true;
}

ntk::Pose3D SequencePoseEstimator::poseAt(int index) const
{
    // An index outside the history throws std::out_of_range; -1 becomes a huge size_t and throws
    // too.
    return m_poses.at(size_t(index));
}

ntk::Pose3D SequencePoseEstimator::lastPose() const
{
    return m_poses.empty() ? ntk::Pose3D() : m_poses.back();
}

ntk::Ptr<ntk::RGBDImage> SequencePoseEstimator::frameAt(int) const
{
    return ntk::Ptr<ntk::RGBDImage>();
}

ntk::Pose3D SequencePoseEstimator::currentPose() const
{
    return m_estimator->currentPose();
}

void SequencePoseEstimator::copyFrom(const SequencePoseEstimator& other)
{
    // A clone, since sharing the pointer would let tracking in one object move the other's pose.
    m_estimator = ntk::Ptr<ntk::IncrementalPoseEstimator>(other.m_estimator->clone());
    m_poses = other.m_poses;
}

} // namespace marv
