#include "tracking/records/ReferencedPose.h"

namespace bv {

Pose3f ReferencedPose::resolved() const { return poseForSensor(0); }

Pose3f ReferencedPose::inColorFrame() const { return poseForSensor(1); }

Pose3f ReferencedPose::poseForSensor(int32_t target) const
{
    switch (target) {
    case 0:
        if (frameId == 0)
            return pose;
        if (frameId == 1)
            return pose * frameTransform1.inversed();
        if (frameId == 2)
            return pose * frameTransform2.inversed();
        break;
    case 1:
        if (frameId == 1 || frameId == 4)
            return pose;
        if (frameId == 0)
            return pose * frameTransform1;
        if (frameId == 2)
            return pose * frameTransform2.inversed() * frameTransform1;
        break;
    case 2:
    case 4:
        if (frameId == 2 || frameId == 4)
            return pose;
        if (frameId == 0)
            return pose * frameTransform2;
        if (frameId == 1)
            return pose * frameTransform1.inversed() * frameTransform2;
        break;
    case 3:
        if (frameId == 3)
            return pose;
        break;
    default:
        break;
    }
    return Pose3f();
}

int32_t sensorCodeOfCameraKind(int32_t cameraKind)
{
    switch (cameraKind) {
    case 0:
        return 1;
    case 1:
    case 2:
        return 2;
    case 3:
    case 6:
        return 4;
    default:
        return -2;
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
