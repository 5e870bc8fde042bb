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

#include "frames/depth/DepthImageMetadata.h"

namespace bv {

ReferencedPose makeReferencedPose(const Pose3f& pose, int32_t frameId,
                                  const DepthImageMetadata& metadata)
{
    ReferencedPose out;
    out.pose = pose;
    out.frameId = frameId;
    out.frameTransform1 = metadata.referencePose(0);
    out.frameTransform2 = metadata.referencePose(1);
    return out;
}

} // namespace bv
