#pragma once

// The consistency filter of loop closing: of a list of loop constraints, keeps only one group
// that agrees on the correction it would apply to the map. The loop correction of a constraint
// c is the similarity C(c) = S(world from A) ∘ c.relative ∘ S(B from world), S(pose) the
// similarity of scale 1 of a rigid pose: the identity when the map already agrees with the loop,
// otherwise the drift the loop reveals. Two constraints agree when their A frames or their B
// frames are one frame or share observations, and C(ci) ∘ C(cj)⁻¹ moves less than
// loopGroupMaxDistance (map units), turns less than loopGroupMaxAngle (degrees) and their scales
// differ by less than loopGroupMaxScaleDifference. On the World's queue.

#include "slam/records/FrameId.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {
struct SparseConfig;

namespace slam {
class World;
struct LoopConstraint;

using LoopConstraintList = std::vector<std::shared_ptr<LoopConstraint>>;

// Whether two keyframes are one or share point observations (the covisibility table has no self
// edge).
bool loopFramesShareObservations(const World& world, const FrameId& a, const FrameId& b);

// For each constraint index, the indices that agree with it: its own first, then the others in
// ascending order. With loopGroupRecentOnly only the last loopGroupRecentCount constraints take
// part; a constraint with a frame absent from the map (or a null entry) takes part in no group.
std::vector<std::vector<int32_t>> groupConsistentLoops(const LoopConstraintList& constraints,
                                                       const World& world,
                                                       const SparseConfig& config);

// The group of at least loopGroupMinSize members with the largest sum of inlier counts (the
// earlier on a tie, never a sum of 0), owner first; empty when there is none. With
// loopGroupTruncate a group larger than loopGroupMaxSize keeps its members with the most inliers.
LoopConstraintList selectConsistentLoopGroup(const SparseConfig& config, const World& world,
                                             const LoopConstraintList& constraints);

} // namespace slam
} // namespace bv
