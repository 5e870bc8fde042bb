/*
 * Supplies tests with a hand-assembled processed depth frame and with the box-room scene, its
 * distance function and orbit cameras. The scene and the distance both come from scenemath, so a
 * test can measure reconstructed points against the room it rendered.
 */
#include "FusionScenes.h"

#include <testsupport/SyntheticSensor.h>

#include <scenemath/BoxRoom.h>

#include <ntk/geometry/pose_3d.h>

namespace testsupport {

ntk::RGBDImage processedDepthFrame(const cv::Mat& depth,
                                   const ntk::Ptr<ntk::RGBDCalibration>& calibration)
{
    ntk::RGBDImage frame;
    frame.depthRef() = depth.clone();
    // The comparison gives 255 or 0 per pixel; a NaN depth compares false and is masked out like
    // zero.
    cv::Mat mask = depth > 0;
    frame.depthMaskRef() = mask;
    frame.setCalibration(calibration);
    frame.infoRef().serial = "SIM0001";
    frame.infoRef().grabberType = "openni2";
    return frame;
}

ntk::Ptr<ntk::RGBDCalibration> vgaCalibration()
{
    return SyntheticSensor().makeCalibration();
}

SyntheticScene boxRoomWithSphere()
{
    return SyntheticScene(scenemath::boxRoomWithSphere());
}

double distanceToBoxRoomWithSphere(const Eigen::Vector3d& point)
{
    return scenemath::distanceToBoxRoomWithSphere(point);
}

SyntheticCamera orbitCamera(double degrees)
{
    return SyntheticCamera::lookAt(CameraIntrinsics::vga(), scenemath::boxRoomOrbitEye(degrees),
                                   Eigen::Vector3d::Zero());
}

} // namespace testsupport
