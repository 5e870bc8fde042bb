#include "FusionScenes.h"

#include <testsupport/SyntheticSensor.h>

#include <ntk/geometry/pose_3d.h>

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>

namespace testsupport {

namespace {

constexpr double kRoomHalfSize = 1.2;
constexpr double kSphereRadius = 0.5;
constexpr double kPi = 3.14159265358979323846;

} // namespace

ntk::RGBDImage processedDepthFrame(const cv::Mat& depth,
                                   const ntk::Ptr<ntk::RGBDCalibration>& calibration)
{
    ntk::RGBDImage frame;
    frame.depthRef() = depth.clone();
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
    SyntheticScene scene;
    scene.addBox(Eigen::Vector3d::Constant(-kRoomHalfSize), Eigen::Vector3d::Constant(kRoomHalfSize),
                 Material());
    scene.addSphere(Eigen::Vector3d::Zero(), kSphereRadius, Material());
    return scene;
}

double distanceToBoxRoomWithSphere(const Eigen::Vector3d& point)
{
    double d = std::abs(point.norm() - kSphereRadius);
    for (int a = 0; a < 3; ++a)
        d = std::min(d, std::abs(kRoomHalfSize - std::abs(point[a])));
    return d;
}

SyntheticCamera orbitCamera(double degrees)
{
    const double a = degrees * kPi / 180.0;
    const Eigen::Vector3d eye(std::sin(a), 0.2, -std::cos(a));
    return SyntheticCamera::lookAt(CameraIntrinsics::vga(), eye, Eigen::Vector3d::Zero());
}

} // namespace testsupport
