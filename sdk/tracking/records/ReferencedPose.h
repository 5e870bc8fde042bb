#pragma once

// The unit in which every tracker hands out and takes camera poses: a pose together with the frame
// of reference it refers to, and the polymorphic base of the state objects that trackers and their
// parts save and restore.

#include "base/geometry/Pose3.h"

#include <cstdint>

namespace bv {

// frameId: 0 the tracker's own frame; 1 and 2 the frames that frameTransform1 and frameTransform2
// describe; -1 no pose; -2 the default initial pose. The default value is the no-pose value: every
// pose value NaN and frameId -1.
struct ReferencedPose {
    Pose3f pose;
    int32_t frameId = -1;
    Pose3f frameTransform1; // NaN when absent
    Pose3f frameTransform2; // NaN when absent

    // The pose in the tracker's own frame: frameId 0 gives pose, 1 pose · frameTransform1⁻¹,
    // 2 pose · frameTransform2⁻¹, anything else the unset pose. Takes no lock, allocates nothing.
    // The same as poseForSensor(0).
    Pose3f resolved() const;
    // The pose of the colour camera (sensor 1): the same as poseForSensor(1).
    Pose3f inColorFrame() const;

    // The pose expressed for another sensor (frameTransform1 relates sensor 0 to sensor 1,
    // frameTransform2 sensor 0 to sensors 2 and 4):
    //   target 0: from 0 pose, from 1 pose · T1⁻¹, from 2 pose · T2⁻¹;
    //   target 1: from 1 or 4 pose, from 0 pose · T1, from 2 pose · T2⁻¹ · T1;
    //   targets 2 and 4: from 2 or 4 pose, from 0 pose · T2, from 1 pose · T1⁻¹ · T2;
    //   target 3: from 3 pose.
    // Every other pair gives the unset pose.
    Pose3f poseForSensor(int32_t target) const;
};

// The sensor code of a camera kind, as poses of images of that camera are referenced: kind 0
// gives 1; 1 and 2 give 2; 3 and 6 give 4; every other kind (negative ones included) gives −2.
int32_t sensorCodeOfCameraKind(int32_t cameraKind);

// Base of every saved state (motion model, pose history, trackers).
class StateSnapshot
{
public:
    virtual ~StateSnapshot() = default;
};

} // namespace bv

struct DepthImageMetadata;

namespace bv {

// pose and frameId unchanged; the two frame transforms from the depth payload's first two camera
// references (translation and quaternion each), unset when a reference is absent.
ReferencedPose makeReferencedPose(const Pose3f& pose, int32_t frameId,
                                  const DepthImageMetadata& metadata);

} // namespace bv
