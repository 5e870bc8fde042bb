#pragma once

// What one processed frame leaves for the tracker's outcome report: the World's summary of the
// live frame, the live frame's point and line inlier counts and the progress of the
// visual-inertial initialisation.

#include "slam/world/FrameSummary.h"

#include <cmath>
#include <cstdint>

namespace bv {

struct FrameTrackingResult {
    slam::FrameSummary summary;
    int32_t pointInliers = 0;
    int32_t lineInliers = 0;
    double imuInitProgress = NAN; // percent
};

} // namespace bv
