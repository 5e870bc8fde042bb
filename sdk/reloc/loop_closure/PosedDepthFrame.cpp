/*
 * Frees and restores a posed frame's depth pixels on demand and derives its view pose, with each
 * method coping with a missing depth frame.
 */
#include "reloc/loop_closure/PosedDepthFrame.h"

#include "frames/depth/DepthFrameData.h"
#include "tracking/records/ReferencedPose.h"

void PosedDepthFrame::releaseDepthPixels()
{
    if (depthFrame && depthFrame->kind)
        depthFrame->clearImages();
}

bool PosedDepthFrame::ensureDepthPixels()
{
    // The width is tested first, so prepareMillimeters runs only while no millimetre image is
    // present.
    return depthFrame && (depthFrame->millimeterImage.width > 0 || depthFrame->prepareMillimeters());
}

bool PosedDepthFrame::hasDepthPixels() const
{
    return depthFrame && depthFrame->millimeterImage.width > 0;
}

Pose3f PosedDepthFrame::viewPose() const
{
    if (!depthFrame)
        return Pose3f();
    const Pose3f converted = bv::makeReferencedPose(relativePose, 0, depthFrame->metadata).poseForSensor(poseKind);
    if (!converted.hasNaN())
        return converted;
    // Identity transforms replace the metadata's, so relativePose is converted without any sensor
    // offset.
    bv::ReferencedPose registered;
    registered.pose = relativePose;
    registered.frameId = 0;
    registered.frameTransform1 = Pose3f::identity();
    registered.frameTransform2 = Pose3f::identity();
    return registered.poseForSensor(poseKind);
}
