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

Eigen::Vector3d cameraCentre(const ntk::Pose3D& pose)
{
    const Eigen::Matrix4d t = Eigen::Map<const Eigen::Matrix4d>(pose.matrixViews().cameraTransform);
    return -t.block<3, 3>(0, 0).transpose() * t.block<3, 1>(0, 3);
}

double alignedRmse(const std::vector<Eigen::Vector3d>& estimated,
                   const std::vector<Eigen::Vector3d>& truth)
{
    const size_t n = std::min(estimated.size(), truth.size());
    if (n == 0)
        return 0;
    Eigen::Vector3d me = Eigen::Vector3d::Zero(), mt = Eigen::Vector3d::Zero();
    for (size_t i = 0; i < n; ++i) {
        me += estimated[i];
        mt += truth[i];
    }
    me /= double(n);
    mt /= double(n);
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (size_t i = 0; i < n; ++i)
        covariance += (truth[i] - mt) * (estimated[i] - me).transpose();
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(covariance, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
    d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
    const Eigen::Matrix3d r = svd.matrixU() * d * svd.matrixV().transpose();
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += (r * (estimated[i] - me) + mt - truth[i]).squaredNorm();
    return std::sqrt(sum / double(n));
}

} // namespace testsupport
