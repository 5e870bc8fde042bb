#include "tracking/records/ReferencedPose.h"

namespace bv {

Pose3f ReferencedPose::resolved() const
{
    switch (frameId) {
    case 0:
        return pose;
    case 1:
        return pose * frameTransform1.inversed();
    case 2:
        return pose * frameTransform2.inversed();
    default:
        return Pose3f();
    }
}

} // namespace bv
