/*
 * Turns rotation matrices into unit quaternions of one fixed sign, since q and -q describe the
 * same rotation.
 */
#include "reloc/loop_closure/PoseConversions.h"

#include "base/geometry/Rotations.h"

#include <cmath>

void normalizeQuaternionPositiveW(BVVector4<double>& q)
{
    if (q.w < 0) {
        q.x = -q.x;
        q.y = -q.y;
        q.z = -q.z;
        q.w = -q.w;
    }
    const double squared = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // A zero quaternion is left as it is, which avoids dividing by zero; (0, 0, 0, -2) becomes (0,
    // 0, 0, 1).
    if (squared > 0) {
        const double length = std::sqrt(squared);
        q.x /= length;
        q.y /= length;
        q.z /= length;
        q.w /= length;
    }
}

QuaternionPose poseFromRotationAndTranslation(const BVMatrix3<double>& rotation,
                                              const BVVector3<double>& translation)
{
    QuaternionPose pose;
    pose.rotation = quaternionFromRotationMatrix3d(rotation);
    normalizeQuaternionPositiveW(pose.rotation);
    pose.translation = translation;
    return pose;
}
