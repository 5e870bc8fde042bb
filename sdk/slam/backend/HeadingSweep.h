#pragma once

// The heading sweep of loop-detection methods 4 and 5: it follows the horizontal heading of the
// live frame's optical axis (the World's vertical is its y axis), notices when the camera has
// turned far enough to come back on itself, then picks anchor keyframes from the start of the
// sweep and a target direction. The loop search compares the anchors with the newest keyframes
// (LoopCandidates.h); the sweep closes when the camera faces the target again. Its state lives
// in World::loopClosureState. On the World's queue.

#include <array>

namespace bv {
struct SparseConfig;

namespace slam {
class Frame;
class World;

// The per-frame update. Nothing for a live frame without a finite pose, or unless the method is
// 4 or 5. An armed sweep closes when the optical axis comes within 5 degrees of the target (with
// method 5 the pending constraints are first filtered and raise LoopDetected). Until the sweep
// has armed once and while the camera looks within 63 degrees of the horizon, each extreme
// follows a heading within about 41 degrees of it on its own side; the sweep opens once the
// extremes are more than 120 degrees apart and arms when they meet again within about 45 degrees,
// taking the nearer extreme turned 0.5 rad onwards as its target.
void updateHeadingSweep(const SparseConfig& config, World& world);
// Releases the anchors, then takes as anchors up to sweepAnchorCount keyframes that face the
// target (scoreSweepAnchor), best first, protects them from culling and points the target at
// their mean optical axis; target and anchors stay as they are when no keyframe faces it.
void chooseSweepAnchors(const SparseConfig& config, World& world);
// Clears the culling protection of the anchors still in the map and empties the anchor list.
void releaseSweepAnchors(const SparseConfig& config, World& world);
// A keyframe's score for the target: n·c² with c = target · axis − 0.5 and n its point
// observations; negative (not scored) when c is not positive.
double scoreSweepAnchor(const World& world, const Frame& keyframe,
                        const std::array<float, 3>& target);

} // namespace slam
} // namespace bv
