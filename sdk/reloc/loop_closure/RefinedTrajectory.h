#pragma once

// A tracker's refined trajectory as the loop closer's final pass reads it: timed poses, ordered
// by time, and the nearest-record search that pairs them with keyframes and frames.

#include "base/geometry/Pose3.h"
#include "tracking/tracker/TrackerRecords.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace bv {
class Tracker;
} // namespace bv

// The tracker's refined camera poses about the times, ordered by time (out replaced): what
// Tracker::refinedPosesAt answers, through a tracker wrapper too. False for a tracker that keeps
// no refined trajectory.
bool refinedPoseRecords(bv::Tracker& tracker, const std::vector<double>& times, std::vector<RefinedPose>& out);

// The record nearest to time among records[from, end): the first later than time, or the one
// before it when that one is strictly nearer or when none is later; `from` when none is earlier.
// records.size() when the range is empty. A NaN time gives `from`.
size_t nearestRefinedPose(const std::vector<RefinedPose>& records, size_t from, double time);
