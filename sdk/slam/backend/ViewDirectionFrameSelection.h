#pragma once

// The back end's choice of map frames that look along a reference viewing direction: every frame
// of the map is scored (scoreFrameByViewDirection), the best are taken up to a limit, and the
// reference direction becomes the mean viewing direction of those taken. On the World's queue.

#include "slam/records/FrameId.h"
#include "slam/records/ViewDirectionSelection.h"

#include <cstddef>
#include <vector>

namespace bv {
namespace slam {

class World;

// Scores every frame of the World's map against the selection's direction and takes the
// candidates by weight, highest first (the lower FrameId first on a tie), until `limit` are
// taken. The taken frames become the selection's `selected` list, and its direction is set to the
// normalised sum of their viewing directions (all zero when none was taken). Every frame the
// direction admits must have a count in the selection (std::out_of_range otherwise, with the
// selection unchanged). Returns the taken frames.
const std::vector<FrameId>& selectFramesByViewDirection(const World& world,
                                                        ViewDirectionSelection& selection,
                                                        size_t limit);

} // namespace slam
} // namespace bv
