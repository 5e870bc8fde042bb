#pragma once

// Retirement of keyframes by the map maintenance: a retired keyframe leaves every index of the
// World at once (its landmarks, both observation graphs, its IMU interval chain, the map and the
// World's keyframe lists), and its shared handle moves into a retired list that is released on
// the World's release queue, so that frames are destroyed away from the World's queue.

#include "slam/records/Frame.h"
#include "slam/records/FrameId.h"

#include <memory>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;

// The keyframes one maintenance run retired.
using RetiredKeyframes = std::vector<std::shared_ptr<Frame>>;

// Retires the keyframe: its own point and line landmarks leave the observation graphs and the
// recent lists, then the frame leaves the observation index (landmarks it leaves too weak are
// dropped from the map), its IMU interval chain, the map, the recent, fast-motion and window
// lists and, in hold modes 2 and 3 (or with forced maintenance or held triangulated keyframes),
// the frame holds. The handle then moves to the end of retired (keyframe becomes empty) and the
// result is true. With keepKeyframeGraphConnected set and a removal that would split the
// keyframe graph nothing changes and the result is false; an empty handle changes nothing
// (false). A frame no longer in the map is only moved to the list.
bool retireKeyframeFromMap(const SparseConfig& config, World& world,
                           std::shared_ptr<Frame>& keyframe, RetiredKeyframes& retired);

// Moves the handles of a non-empty list into a block on the World's release queue, which drops
// them there; the list is empty on return. Without a release queue they are dropped here. An
// empty or null list queues nothing.
void releaseRetiredKeyframes(World& world, const std::shared_ptr<RetiredKeyframes>& retired);

} // namespace slam
} // namespace bv
