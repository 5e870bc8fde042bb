#pragma once

// The table of filtered camera poses by frame time that the tracker wrapper keeps, so that it can
// look up the poses of two earlier frames by their times. Keys are whole milliseconds, 64 bits
// wide: recordings carry epoch times (about 1.3e9 s), whose millisecond values do not fit 32 bits.

#include "base/geometry/Pose3.h"

#include <cstdint>
#include <limits>
#include <unordered_map>

namespace bv {

// The key of a time that has none (NaN, infinite or beyond the key range); never a table key.
constexpr int64_t kNoPoseTimeKey = std::numeric_limits<int64_t>::min();

// The key of a frame time in seconds: the time in milliseconds, truncated toward zero
// (1.2345 s gives 1234, -0.0015 s gives -1); kNoPoseTimeKey for a time without one.
int64_t poseTimeKey(double seconds);

// Filtered camera poses by time key.
using PoseByTimeTable = std::unordered_map<int64_t, Pose3f>;
// One entry of the table: the key, then the pose at that frame.
using PoseByTimeEntry = PoseByTimeTable::value_type;

} // namespace bv
