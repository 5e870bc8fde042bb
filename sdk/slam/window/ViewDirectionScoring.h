#pragma once

// Frame scoring for the back end's choice of frames that look along a reference direction: a
// frame whose viewing direction lies within 60° of the reference becomes a candidate weighted by
// its count in the owner's table and by how far the cosine exceeds 0.5.

#include "slam/records/FrameId.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace bv {
namespace slam {

class Frame;

// What the selection keeps between visits: the reference viewing direction (world coordinates,
// unit length) and a count per frame.
struct ViewDirectionSelection {
    float direction[3] = {0.0f, 0.0f, 0.0f};
    std::unordered_map<FrameId, uint64_t, FrameIdHash> counts;
};

struct ViewDirectionCandidate {
    double weight = 0.0;
    FrameId frame;
};

// Scores one frame: v = the frame's rotation (made orthonormal) applied to (0, 0, 1) and
// x = g·v − 0.5 with g the selection's direction; a frame with x not above 0 is passed over,
// another appended with weight n·x² (n its count). A frame that passes but has no count raises
// std::out_of_range and appends nothing.
void scoreFrameByViewDirection(const ViewDirectionSelection& selection,
                               const std::shared_ptr<Frame>& frame,
                               std::vector<ViewDirectionCandidate>& candidates);

} // namespace slam
} // namespace bv
