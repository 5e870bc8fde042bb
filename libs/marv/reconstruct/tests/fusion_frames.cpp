#include "fusion_frames.h"

#include <testsupport/SyntheticSensor.h>

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>

namespace fusiontest {

namespace {

constexpr double kRoomHalfSize = 1.2;
constexpr double kSphereRadius = 0.5;
constexpr double kPi = 3.14159265358979323846;

} // namespace

ntk::RGBDImage processedFrame(const cv::Mat& depth, const ntk::Ptr<ntk::RGBDCalibration>& calibration)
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
    return testsupport::SyntheticSensor().makeCalibration();
}

testsupport::SyntheticScene boxRoomWithSphere()
{
    testsupport::SyntheticScene scene;
    scene.addBox(Eigen::Vector3d::Constant(-kRoomHalfSize), Eigen::Vector3d::Constant(kRoomHalfSize),
                 testsupport::Material());
    scene.addSphere(Eigen::Vector3d::Zero(), kSphereRadius, testsupport::Material());
    return scene;
}

double distanceToBoxRoomWithSphere(const Eigen::Vector3d& p)
{
    double d = std::abs(p.norm() - kSphereRadius);
    for (int a = 0; a < 3; ++a)
        d = std::min(d, std::abs(kRoomHalfSize - std::abs(p[a])));
    return d;
}

testsupport::SyntheticCamera orbitCamera(double degrees)
{
    const double a = degrees * kPi / 180.0;
    const Eigen::Vector3d eye(std::sin(a), 0.2, -std::cos(a));
    return testsupport::SyntheticCamera::lookAt(testsupport::CameraIntrinsics::vga(), eye,
                                                Eigen::Vector3d::Zero());
}

marv::KinectFusion::Params boxRoomParams(const ntk::Pose3D& firstPose)
{
    marv::KinectFusion::Params params;
    params.useCpu = true;
    params.depthRows = 480;
    params.depthCols = 640;
    params.volumeSizeInMeters = {2.56f, 2.56f, 2.56f};
    params.tsdfTruncDist = 0.03f;
    params.cameraPose = firstPose;
    params.volumePose = ntk::Pose3D();
    params.volumePose.applyTransformAfter(cv::Vec3f(1.28f, 1.28f, 1.28f), cv::Vec3f(0, 0, 0));
    return params;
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

} // namespace fusiontest
