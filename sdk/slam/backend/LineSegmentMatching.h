#pragma once

// Matching of the line segments of two views whose relative pose is known, as new-line
// triangulation needs it: every segment of the source view is placed at a fixed depth, carried
// into the target camera and projected, and the target segment that agrees in direction, lies on
// the projected line, overlaps it and whose two sides look most like the source segment's is its
// match. Plain values; no lock.

#include "features/lines/ImageLineSegment.h"
#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace bv {
namespace slam {

// The outcome for one source segment.
struct LineMatch {
    int32_t source = -1;  // index in the source view
    int32_t match = -1;   // index in the target view, -1 when none
    int32_t runnerUp = -1; // the next best target segment, -1 when none
    float cost = std::numeric_limits<float>::quiet_NaN();        // sum of the two side distances
    float runnerUpCost = std::numeric_limits<float>::quiet_NaN();
};

// Candidates whose cost (the sum of the two side distances) reaches this are never taken.
constexpr float kLineMatchCostCeiling = 512.0f;

struct LineMatchSettings {
    float backProjectionDepth = 2.0f;   // metres, where source endpoints are placed
    float maxEndpointDistance = 40.0f;  // pixels, projected endpoints from a candidate's line
    float minDirectionCosine = 0.866f;  // least |cos| between candidate and projection
    float weightedSideBound = 50.0f;    // closer side's bound with useSideInformation
    float euclideanSideBound = 40.0f;   // closer side's bound without it
    // Set: side distances sqrt(dᵀ I d) with the candidate's information matrices; clear:
    // Euclidean distances of the side means.
    bool useSideInformation = false;
};

// One LineMatch per source segment, in order (`out` is replaced), with the best and the
// runner-up target and their costs (NaN when there is none). A source segment whose bit is
// set in sourceUsed, that has no side profile, or whose endpoints at the back-projection depth
// do not both land in front of the target camera with distinct projections gets no match;
// target segments whose bit is set in targetUsed are never taken (missing bits count as clear).
// targetFromSource maps source-camera coordinates into target-camera coordinates; only fx, fy,
// cx and cy of the intrinsics are read.
void matchLineSegments(std::vector<LineMatch>& out,
                       const std::vector<ImageLineSegment>& source,
                       const std::vector<ImageLineSegment>& target,
                       const Pose3f& targetFromSource,
                       const KV::Intrinsics& sourceIntrinsics,
                       const KV::Intrinsics& targetIntrinsics,
                       const LineMatchSettings& settings,
                       const std::vector<bool>& sourceUsed,
                       const std::vector<bool>& targetUsed);

} // namespace slam
} // namespace bv
