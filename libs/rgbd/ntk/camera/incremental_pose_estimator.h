#pragma once

// The interface of every frame-by-frame camera tracker: given the newest frame, estimate its
// camera pose from the poses estimated before.

#include <ntk/camera/rgbd_image.h>
#include <ntk/geometry/pose_3d.h>

#include <memory>
#include <string>

namespace ntk {

class FeatureSet;

class IncrementalPoseEstimator
{
public:
    IncrementalPoseEstimator();
    virtual ~IncrementalPoseEstimator();

    // Estimates the pose of the current frame into currentPose; false when it cannot.
    virtual bool estimateCurrentPose() = 0;
    // currentPose becomes the default pose.
    virtual void reset();
    // An independent copy of the estimator, owned by the caller.
    virtual IncrementalPoseEstimator* clone() const = 0;
    // currentPose becomes `pose` (the pose to track the next frame of camera `serial` from); the
    // base ignores the serial.
    virtual void setCurrentPose(const std::string& serial, const Pose3D& pose);

    const Pose3D& currentPose() const { return m_currentPose; }

protected:
    IncrementalPoseEstimator(const IncrementalPoseEstimator& other);

    Pose3D m_currentPose;
};

// An estimator that works from the frame's images.
class IncrementalPoseEstimatorFromImage : public IncrementalPoseEstimator
{
public:
    IncrementalPoseEstimatorFromImage();
    ~IncrementalPoseEstimatorFromImage() override;

    // Deep copy of the frame whose pose is estimated next.
    virtual void setCurrentImage(const RGBDImage& frame);
    // Features of the last frame, for estimators that extract features; null otherwise.
    virtual std::shared_ptr<const FeatureSet> currentFeatures() const;

    const RGBDImage& currentImage() const { return m_currentImage; }

protected:
    // Deep copy of the current frame and pose.
    IncrementalPoseEstimatorFromImage(const IncrementalPoseEstimatorFromImage& other);

    RGBDImage m_currentImage;
};

} // namespace ntk
