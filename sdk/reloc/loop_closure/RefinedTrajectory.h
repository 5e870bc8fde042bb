#pragma once

// A tracker's refined trajectory as the loop closer's final pass reads it: timed poses, ordered
// by time (bv::Tracker::refinedPosesAt), and the nearest-record search that pairs them with
// keyframes and frames.

#include "tracking/tracker/TrackerRecords.h"

#include <cmath>
#include <cstddef>
#include <vector>

// One pose of a refined trajectory (depth camera to world) with its time in seconds: what
// bv::Tracker::refinedPosesAt hands out.
using RefinedPose = bv::RefinedPose;

// The record nearest to time among records[from, end): the first later than time, or the one
// before it when that one is strictly nearer or when none is later; `from` when none is earlier.
// records.size() when the range is empty. A NaN time gives `from`.
size_t nearestRefinedPose(const std::vector<RefinedPose>& records, size_t from, double time);
