#pragma once

// A tracker's refined trajectory as the loop closer's final pass reads it: timed poses, ordered
// by time, and the nearest-record search that pairs them with keyframes and frames.

#include "base/geometry/Pose3.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace bv {
class Tracker;
} // namespace bv

// One pose of a refined trajectory (depth camera to world) with its time in seconds.
struct RefinedPose {
    Pose3f pose;
    double time = NAN;
};

// A tracker that keeps a refined trajectory of its own, besides the sparse tracker; the final
// pass asks it through this interface.
class RefinedTrajectorySource
{
public:
    virtual ~RefinedTrajectorySource() = default;
    // Fills out with the refined poses about the given times (seconds), ordered by time; false
    // when the trajectory cannot answer.
    virtual bool refinedPoses(const std::vector<double>& times, std::vector<RefinedPose>& out) = 0;
};

// The tracker's refined poses about the times, ordered by time: the sparse tracker's timed
// camera poses (through a tracker wrapper too), or a RefinedTrajectorySource's. False for any
// other tracker: the base's bare poses cannot be paired with times.
bool refinedPoseRecords(bv::Tracker& tracker, const std::vector<double>& times, std::vector<RefinedPose>& out);

// The record nearest to time among records[from, end): the first later than time, or the one
// before it when that one is strictly nearer or when none is later; `from` when none is earlier.
// records.size() when the range is empty. A NaN time gives `from`.
size_t nearestRefinedPose(const std::vector<RefinedPose>& records, size_t from, double time);
