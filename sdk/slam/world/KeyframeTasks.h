#pragma once

// The fourteen tasks a new keyframe appends to the World's low-priority task list, in order, and
// the small closures the keyframe stages use. Each task captures the keyframe's FrameId, tests its
// configuration gate when it runs (not when it is queued) and calls the stage that does the work:
//
//   1 the keyframe's camera-record job     8 the camera-IMU time offset (the inertial refinement)
//   2 loop detection                        9 the visual-inertial initialisation attempt
//   3 culling of recent points             10 the window optimisation and marginalisation
//   4 culling of recent lines              11 culling of redundant keyframes
//   5 new-point triangulation              12 retirement of fast-motion keyframes
//   6 point-track maintenance (fusion)     13 the refresh of the live matches
//   7 line-track maintenance (association) 14 the release of the keyframe's task hold

#include "slam/records/FrameId.h"
#include "slam/world/TaskLevels.h"
#include "slam/world/WorldTask.h"

#include <array>
#include <cstdint>
#include <vector>

namespace bv {
struct SparseConfig;

namespace slam {
class World;

constexpr size_t kKeyframeTaskCount = 14;
// The task names, in queue order (distinct, at most 31 characters).
extern const std::array<const char*, kKeyframeTaskCount> kKeyframeTaskNames;

// The task bodies, gate included (see the table above). `keyframe` is the captured FrameId.
WorldTask keyframeTask(size_t number, const FrameId& keyframe);
// Appends the fourteen tasks at the back of the World's low-priority list in one locked step.
// Task 5 has the heavy level only when `heavyTriangulation` holds.
void appendKeyframeTasks(World& world, const FrameId& keyframe, bool heavyTriangulation);

// Restores the World's reference keyframe after a stage changed it for a while.
WorldTask restoreReferenceKeyframeId(const FrameId& reference);
// The same, and the local keyframe list when the captured one differs from the World's.
WorldTask restoreReferenceState(const FrameId& reference, std::vector<FrameId> localKeyframes);

} // namespace slam
} // namespace bv
