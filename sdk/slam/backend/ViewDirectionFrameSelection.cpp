/*
 * Ranks the map's frames against a viewing direction, then walks the ranking and sums the viewing
 * directions of the frames it takes. The selection is both input and output: scoring reads it
 * before its list and direction are overwritten, so a repeated call scores against the direction
 * the previous one left.
 */
#include "slam/backend/ViewDirectionFrameSelection.h"

#include "slam/records/Frame.h"
#include "slam/window/ViewDirectionScoring.h"
#include "slam/world/World.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace slam {

const std::vector<FrameId>& selectFramesByViewDirection(const World& world,
                                                        ViewDirectionSelection& selection,
                                                        size_t limit)
{
    std::vector<ViewDirectionCandidate> candidates;
    for (const auto& entry : world.map.frames())
        scoreFrameByViewDirection(selection, entry.second, candidates);
    // The id tie-break makes the frames kept at the limit independent of the map's iteration
    // order.
    std::sort(candidates.begin(), candidates.end(),
              [](const ViewDirectionCandidate& a, const ViewDirectionCandidate& b) {
                  return a.weight > b.weight || (a.weight == b.weight && a.frame < b.frame);
              });
    // Cleared only after the scoring loop, so an exception thrown there leaves the old list in
    // place.
    selection.selected.clear();
    double sum[3] = {0.0, 0.0, 0.0};
    for (const ViewDirectionCandidate& candidate : candidates) {
        if (selection.selected.size() >= limit)
            break;
        // A candidate that is no longer found uses up no place in the limit.
        const std::shared_ptr<Frame> frame = world.map.findFrameShared(candidate.frame);
        if (!frame)
            continue;
        double view[3];
        poseViewingDirection(frame->pose, view);
        for (int i = 0; i < 3; ++i)
            sum[i] += view[i];
        selection.selected.push_back(candidate.frame);
    }
    selection.direction[0] = selection.direction[1] = selection.direction[2] = 0.0f;
    // Views (1, 0, 0) and (0, 1, 0) give norm 1.414 and direction (0.707, 0.707, 0). Opposite
    // views can cancel to norm 0, which leaves the direction zero although frames were taken.
    const double norm = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    if (norm > 0.0)
        for (int i = 0; i < 3; ++i)
            selection.direction[i] = static_cast<float>(sum[i] / norm);
    return selection.selected;
}

} // namespace slam
} // namespace bv
