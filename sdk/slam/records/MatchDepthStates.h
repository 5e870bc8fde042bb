#pragma once

// Marks the matches whose keypoints have a depth: the depth-state word of every match record whose
// keypoint (in the frame's own detected keypoints, or the camera record's) carries a depth that is
// a number is set to the given state.

#include "slam/records/FeatureMatch.h"

#include <cstdint>
#include <vector>

namespace bv {
namespace slam {

class Frame;
struct FrameImageData;

// For each match, the depth of its keypoint index in `depths` of the detected keypoints decides:
// not NaN sets the match's depthState to `state`, NaN leaves it. A keypoint index outside the
// depth list throws std::out_of_range (matches before it keep their new state).
void setDepthStates(std::vector<FeatureMatch>& matches, const FrameImageData& record,
                    int32_t state);
void setDepthStates(std::vector<FeatureMatch>& matches, const Frame& frame, int32_t state);

} // namespace slam
} // namespace bv
