#pragma once

// What the back end's choice of frames by viewing direction keeps between choices: the reference
// viewing direction, a count per frame that favours frames holding more of it, and the frames the
// last choice took.

#include "slam/records/FrameId.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace bv {
namespace slam {

struct ViewDirectionSelection {
    // World coordinates, unit length once a choice has set it; all zero before (no frame then
    // lies within 60° of it).
    float direction[3] = {0.0f, 0.0f, 0.0f};
    std::unordered_map<FrameId, uint64_t, FrameIdHash> counts;
    // The frames the last choice took, best first.
    std::vector<FrameId> selected;

    bool hasDirection() const
    {
        return direction[0] != 0.0f || direction[1] != 0.0f || direction[2] != 0.0f;
    }
    // Forgets the direction and the last choice; the counts stay.
    void clearChoice()
    {
        direction[0] = direction[1] = direction[2] = 0.0f;
        selected.clear();
    }
};

struct ViewDirectionCandidate {
    double weight = 0.0;
    FrameId frame;
};

} // namespace slam
} // namespace bv
