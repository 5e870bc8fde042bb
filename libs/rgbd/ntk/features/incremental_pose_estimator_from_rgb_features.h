#pragma once

// ntk::IncrementalPoseEstimatorFromRgbFeatures: the frame-by-frame estimator of the feature-based
// reconstruction. Each calibrated frame gets a feature set; the first frame after construction or
// reset becomes the reference (its pose the calibration's depth pose, its features placed in 3-D)
// and is accepted. Later frames are matched against the stored references to find the best one,
// but no pose is derived from the matches: they are reported as not placed and change nothing.
// Used by one processing thread; no locking.

#include <ntk/camera/incremental_pose_estimator.h>
#include <ntk/features/feature_set.h>

#include <memory>
#include <vector>

namespace cv {
struct DMatch;
}

namespace ntk {

class IncrementalPoseEstimatorFromRgbFeatures : public IncrementalPoseEstimatorFromImage
{
public:
    // A stored reference: its pose and a copy of the frame reduced to its colour image and info.
    struct ReferenceFrame
    {
        Pose3D pose;
        RGBDImage image;
    };

    // Ratio threshold of the matching against references: 0.8 squared in single precision
    // (0.64000005, one unit in the last place above 0.64f).
    static const float kMatchRatio;
    // Matching stops trying older references once this many matches are found.
    static constexpr size_t kEnoughMatches = 100;

    // `unused` changes nothing. Features are always kept only where the frame has depth.
    IncrementalPoseEstimatorFromRgbFeatures(const FeatureSetParams& params, int unused = 0);
    ~IncrementalPoseEstimatorFromRgbFeatures() override;

    // True for the first frame since construction or reset, which becomes the reference; false
    // for later frames (state unchanged) and, with an error line, for a frame without
    // calibration or without mapped depth.
    bool estimateCurrentPose() override;
    // Drops all references; the current pose becomes the default pose.
    void reset() override;
    // Same parameters and a copy of the current frame, no reference, default pose.
    IncrementalPoseEstimatorFromRgbFeatures* clone() const override;
    // The most recently stored feature set (null without reference).
    std::shared_ptr<const FeatureSet> currentFeatures() const override;

    // Matches `features` against the stored sets, newest first, until one gives kEnoughMatches;
    // `matches` becomes the largest match list found (the newest among equals). Returns the index
    // of that reference (0 when none matched).
    int computeNumMatchesWithPrevious(const FeatureSet& features, std::vector<cv::DMatch>& matches);
    // The same over any list of sets, oldest first; sets build their index on first use.
    static int bestReference(const std::vector<std::shared_ptr<FeatureSet>>& stored, const FeatureSet& features,
                             std::vector<cv::DMatch>& matches);

    const FeatureSetParams& params() const { return m_params; }
    const std::vector<ReferenceFrame>& referenceFrames() const { return m_referenceFrames; }
    size_t numReferences() const { return m_featureSets.size(); }

private:
    std::vector<std::shared_ptr<FeatureSet>> m_featureSets;
    std::vector<ReferenceFrame> m_referenceFrames;
    FeatureSetParams m_params;
};

} // namespace ntk
