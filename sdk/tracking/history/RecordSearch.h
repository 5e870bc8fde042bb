#pragma once

// Lookups shared by the pose history and its attitude filter: the time search over a time-ordered
// record buffer and the quaternion of a pose's rotation.

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bv {
namespace history {

// Index of the first record whose time is strictly greater than time (the size when none is).
template <typename Record>
size_t firstRecordAfter(const std::vector<Record>& buffer, double time)
{
    return static_cast<size_t>(
        std::upper_bound(buffer.begin(), buffer.end(), time,
                         [](double t, const Record& r) { return t < r.time; }) -
        buffer.begin());
}

// The quaternion (x, y, z, w) of the nearest rotation to the pose's rotation block.
inline void quaternionOfPose(const Pose3d& pose, double q[4])
{
    BVMatrix3<double> r = pose.rotation();
    orthonormalizeRotation3d(r);
    const BVVector4<double> v = quaternionFromRotationMatrix3d(r);
    q[0] = v.x;
    q[1] = v.y;
    q[2] = v.z;
    q[3] = v.w;
}

} // namespace history
} // namespace bv
