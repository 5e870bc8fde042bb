#pragma once

// What one processed frame leaves for the tracker's outcome report: the World's summary of the
// live frame, the live frame's point and line inlier counts, the evidence behind a pose no motion
// prior predicted (reference solve and measured depth), the progress of the visual-inertial
// initialisation and the stereo rotation check's estimate.

#include "slam/world/FrameSummary.h"

#include "base/geometry/Pose3.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace bv {

// The stereo consistency monitor's last estimate of how far the stored stereo extrinsics are off
// (slam::StereoConsistencyMonitor); NaN until it estimated, and while the check is off.
struct StereoRotationStatus {
    double initialRms = NAN; // pixels, before the correction
    double finalRms = NAN;   // pixels, after it
    double rotationAngleDeg = NAN;
    double pairFraction = NAN; // stereo pairs per keypoint
    double residualXCorrelation = NAN;
    double residualYCorrelation = NAN;
    std::array<double, 3> eulerAnglesDeg = {NAN, NAN, NAN};
    Pose3d firstFromSecond; // the inverse of the corrected stereo extrinsics; unset until estimated
};

struct FrameTrackingResult {
    slam::FrameSummary summary;
    int32_t pointInliers = 0;
    int32_t lineInliers = 0;
    double imuInitProgress = NAN; // percent
    // The live frame was predicted at the previous frame's pose: no motion prior checked its pose.
    bool predictedAtPreviousPose = false;
    // Point matches the frame's first pose solve (against the reference keyframe, or the map search
    // standing in for it) was given, pointInliers of them kept (0 when the World recorded none).
    int32_t referenceMatches = 0;
    // Point inliers of the live frame's pose solve whose measured depth that solve compared (0
    // when it weighed no depth).
    int32_t depthCheckedInliers = 0;
    StereoRotationStatus stereoRotation;
};

} // namespace bv
