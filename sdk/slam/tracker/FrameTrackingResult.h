#pragma once

// What one processed frame leaves for the tracker's outcome report: the World's summary of the
// live frame, the live frame's point and line inlier counts, the evidence behind a pose no motion
// prior predicted (reference solve and measured depth) and the progress of the visual-inertial
// initialisation.

#include "slam/world/FrameSummary.h"

#include <cmath>
#include <cstdint>

namespace bv {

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
};

} // namespace bv
