#pragma once

// Publishing the live frame's summary at the end of a per-frame step (FrameSummary.h): the pose
// to report, the sensor's velocity in the world, the feature kinds tracked and the tracking
// status. With SparseConfig::smoothOutputPose the reported pose follows the tracked one without
// jumps: each frame it moves by the frame's own motion, lengthened or shortened by at most 10 %
// in rotation and in translation toward the tracked pose. Runs on the World's queue.

#include "slam/records/FrameParts.h"
#include "slam/world/WorldTask.h"

namespace bv {
namespace slam {

// The largest relative change smoothing gives a frame's rotation or translation step.
constexpr double kSmoothingStepLimit = 0.1;

// step · (1 + f) with f = (target · step) / |step|², clamped to [−limit, limit] and rounded to
// single precision; an f that is not a number (a zero step) counts as −limit.
Vector3 scaleStepTowards(const Vector3& step, const Vector3& target, double limit);

// Writes World::frameSummary (a FrameSummary, made zero-filled on first use): featureKinds from
// the World's trackedFeatureKinds, the live frame's sensor velocity (through the inertial
// state's imuFromColor) and status (2 for a lost frame with a pose under keepPoseOnLoss), and
// its pose, smoothed as above when the configuration asks, the previous frame has a pose and
// camera set-up 1 is not waiting for an accelerometer bias. Nothing without a live slot.
void publishFrameSummary(const SparseConfig& config, World* world);
// The same into World::refinementSummary (a RefinementSummary), whose first word is the World's
// refinementCounter.
void publishRefinementSummary(const SparseConfig& config, World* world);

} // namespace slam
} // namespace bv
