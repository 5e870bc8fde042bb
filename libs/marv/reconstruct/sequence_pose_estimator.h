#pragma once

// marv::SequencePoseEstimator: one incremental pose estimator with the history of the poses it
// estimated for a sequence of frames.

#include <ntk/camera/incremental_pose_estimator.h>
#include <ntk/thread/ptr.h>

#include <vector>

namespace marv {

class SequencePoseEstimator
{
public:
    explicit SequencePoseEstimator(const ntk::Ptr<ntk::IncrementalPoseEstimator>& estimator);
    virtual ~SequencePoseEstimator();

    // Clears the history, then resets the estimator (its pose becomes the default pose).
    virtual void reset();
    // Hands the frame to the estimator (a deep copy) and estimates its pose; on success the
    // estimator's pose is appended to the history. Only estimators that work from images can
    // take frames: false for the others.
    virtual bool estimatePose(const ntk::RGBDImage& frame);
    // Whether the estimator kept its frames for a second pass (none of the program's does).
    virtual bool keepsFrames() const { return false; }
    // Pose `index` of the history (0 = first estimated frame).
    virtual ntk::Pose3D poseAt(int index) const;
    // The last pose of the history; the default pose when it is empty.
    virtual ntk::Pose3D lastPose() const;
    // The frame kept for pose `index`; null (frames are not kept).
    virtual ntk::Ptr<ntk::RGBDImage> frameAt(int index) const;

    // The estimator's current pose.
    ntk::Pose3D currentPose() const;
    // Becomes an independent copy of `other`: a clone of its estimator and a copy of its history.
    void copyFrom(const SequencePoseEstimator& other);

    const ntk::Ptr<ntk::IncrementalPoseEstimator>& estimator() const { return m_estimator; }
    int poseCount() const { return int(m_poses.size()); }

private:
    std::vector<ntk::Pose3D> m_poses;
    ntk::Ptr<ntk::IncrementalPoseEstimator> m_estimator;
};

} // namespace marv
