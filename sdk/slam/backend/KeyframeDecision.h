#pragma once

// The keyframe decision of the live frame and the rotation of the live slot. Every live frame
// carries a keyframe state (Frame::keyframeStatus: 0 none, 1 requested, 2 keyframe, 3 withdrawn);
// the per-frame step advances it once per frame through updateKeyframeDecision, passing the
// request that moves a frame from 0 to 1, and the keyframe insertion stage reads it. At the start
// of each frame advanceFrameSlots turns the finished live slot into the previous slot and prepares its
// match lists as the reference for the next frame. On the World's queue, without locks.

#include <cstdint>

namespace bv {
struct SparseConfig;

namespace slam {
class World;

// Keyframe states of a frame (Frame::keyframeStatus).
constexpr int32_t kKeyframeNone = 0;
constexpr int32_t kKeyframeRequested = 1;
constexpr int32_t kKeyframeQualified = 2;
// Landmark kinds the World tracks (World::landmarkMode).
constexpr int32_t kLandmarkPoints = 1;
constexpr int32_t kLandmarkLines = 2;
constexpr int32_t kLandmarkPointsAndLines = 3;

// Whether the live frame qualifies as a keyframe, by its slot's tracking method: against the map
// by its point (and, without points in the mode, line) match counts; direct never; against the
// reference frame by its keyframe state. False without a live frame.
bool needNewKeyframe(const SparseConfig& config, const World& world);
// Advances the live frame's keyframe state: 0 -> 1 on request; 1 -> 2 or back to 0; 2 stays while
// it qualifies or sits in the map, else 3; 3 -> 2 once it qualifies again. The time is not used.
// Nothing without a live frame.
void updateKeyframeDecision(const SparseConfig& config, World& world, bool request, double time = 0.0);
// The live slot becomes the previous slot (the live slot is emptied) with its second point and
// line lists emptied. Unless no keyframe exists yet, the World has no depth (worldMode 1) or the
// frame is the newest keyframe, the frame's own point features (and, with trackLines, line
// features) join its first lists as provisional self-observations; with
// keepMatchesOfRemovedKeyframes off, matches of landmarks whose host left the map are dropped.
void advanceFrameSlots(const SparseConfig& config, World& world);

} // namespace slam
} // namespace bv
