#pragma once

// Tracks a calibrated RGB-D camera from frame to frame by matching image features: the features
// of the last tracked frame, placed in the world with its depth, are found again in the new
// frame, whose pose follows from those 3-D to 2-D matches.

#include <marv/color/feature_set.h>

#include <ntk/camera/incremental_pose_estimator.h>

#include <memory>

namespace ntk {

class IncrementalPoseEstimatorFromRgbFeatures : public IncrementalPoseEstimatorFromImage
{
public:
    // Fewest matches consistent with one pose that a frame needs to be tracked.
    static constexpr int kMinInliers = 12;

    // `option` is kept for the estimators that are cloned from this one and changes nothing.
    // Features are always kept only where the frame has depth.
    IncrementalPoseEstimatorFromRgbFeatures(const FeatureSettings& settings, bool option);
    ~IncrementalPoseEstimatorFromRgbFeatures() override;

    // First frame (after construction or reset): the frame becomes the reference, its pose the
    // current pose (the calibration's depth pose when the current pose has no camera parameters);
    // true. Later frames: matched against the reference; on success the current pose becomes the
    // frame's depth-camera pose and the frame the new reference. False for a frame without
    // calibration or without enough consistent matches (nothing changes then).
    bool estimateCurrentPose() override;
    // Drops the reference; the current pose becomes the default pose.
    void reset() override;
    // Same settings, current pose and frame; no reference.
    IncrementalPoseEstimatorFromRgbFeatures* clone() const override;
    // Features of the reference frame (null before the first frame).
    std::shared_ptr<const FeatureSet> currentFeatures() const override;

    const FeatureSettings& settings() const { return m_settings; }

private:
    IncrementalPoseEstimatorFromRgbFeatures(const IncrementalPoseEstimatorFromRgbFeatures& other);

    bool trackAgainstReference(const FeatureSet& features, Pose3D& depthPose) const;

    FeatureSettings m_settings;
    bool m_option;
    std::shared_ptr<FeatureSet> m_reference;
};

} // namespace ntk
