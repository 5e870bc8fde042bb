/*
 * Models an RGB-D sensor looking at a synthetic scene: makeCalibration() writes the sensor's
 * geometry into a toolkit calibration, and capture() renders a view into raw 16-bit depth and
 * colour with a calibration attached. Both read the same intrinsics and depthToColor, so these
 * must not change between the two calls. The depth camera given to capture() has to carry
 * depthIntrinsics for its images to match.
 */
#include "SyntheticSensor.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/geometry/pose_3d.h>

#include <opencv2/core.hpp>

namespace testsupport {

namespace {

cv::Mat cameraMatrix(const CameraIntrinsics& k)
{
    cv::Mat m = cv::Mat::eye(3, 3, CV_64F);
    m.at<double>(0, 0) = k.fx;
    m.at<double>(1, 1) = k.fy;
    m.at<double>(0, 2) = k.cx;
    m.at<double>(1, 2) = k.cy;
    return m;
}

constexpr double kMaxUnits = 65535.0;

} // namespace

ntk::Ptr<ntk::RGBDCalibration> SyntheticSensor::makeCalibration() const
{
    ntk::Ptr<ntk::RGBDCalibration> calibration(new ntk::RGBDCalibration());
    ntk::RGBDCalibration& c = *calibration;
    c.depth_intrinsics = cameraMatrix(depthIntrinsics);
    c.rgb_intrinsics = cameraMatrix(colorIntrinsics);
    c.depth_distortion = cv::Mat::zeros(1, 5, CV_64F);
    c.rgb_distortion = cv::Mat::zeros(1, 5, CV_64F);
    c.updateDistortionFlags();
    // The calibration's colour pose is [G R^-1 G | -G T] applied after the depth pose, with
    // G = diag(1, -1, -1): choose R and T so that it equals depthToColor.
    const Eigen::Matrix3d g = Eigen::Vector3d(1, -1, -1).asDiagonal();
    // G is its own inverse, so G R^-1 G gives back depthToColor's rotation and -G T its
    // translation. A pure shift of (0.025, 0, 0) yields R = identity and T = (-0.025, 0, 0).
    const Eigen::Matrix3d r = g * depthToColor.linear().inverse() * g;
    const Eigen::Vector3d t = -(g * depthToColor.translation());
    c.R = cv::Mat(3, 3, CV_64F);
    c.T = cv::Mat(3, 1, CV_64F);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            c.R.at<double>(i, j) = r(i, j);
        c.T.at<double>(i) = t[i];
    }
    c.raw_depth_size = c.depth_size = cv::Size(depthIntrinsics.width, depthIntrinsics.height);
    c.raw_rgb_size = c.rgb_size = cv::Size(colorIntrinsics.width, colorIntrinsics.height);
    c.raw_depth_unit_in_meters = depthUnitInMeters;
    c.depth_pose = std::make_unique<ntk::Pose3D>();
    c.rgb_pose = std::make_unique<ntk::Pose3D>();
    // Comes last, once the intrinsics, R, T and both pose objects are in place.
    c.updatePoses();
    return calibration;
}

SyntheticCamera SyntheticSensor::colorCamera(const SyntheticCamera& depthCamera) const
{
    // Applied right to left: world to depth camera, then depth camera to colour camera.
    return SyntheticCamera(colorIntrinsics, depthToColor * depthCamera.worldToCamera());
}

ntk::RGBDImage SyntheticSensor::capture(const SyntheticScene& scene, const SyntheticCamera& depthCamera,
                                        const ntk::Ptr<ntk::RGBDCalibration>& calibration,
                                        int timestamp, const RenderOptions& options) const
{
    const SyntheticFrame depthView = scene.render(depthCamera, options);
    ntk::RGBDImage image;
    cv::Mat units;
    depthView.depth.convertTo(units, CV_64F, 1.0 / depthUnitInMeters);
    // Readings past the 16-bit range become 0, meaning no measurement; the conversion alone would
    // clamp them to 65535. With a 0.1 mm unit, 7 m is 70000 units and so turns into 0.
    units.setTo(0, units > kMaxUnits);
    units.convertTo(image.rawDepth16bitsRef(), CV_16U); // rounds to the nearest unit
    const CameraIntrinsics& d = depthIntrinsics;
    const CameraIntrinsics& c = colorIntrinsics;
    // When both cameras coincide, the depth rendering's colour image serves as it is and a second
    // rendering is spared.
    const bool registered = depthToColor.isApprox(Eigen::Isometry3d::Identity()) && d.fx == c.fx
                            && d.fy == c.fy && d.cx == c.cx && d.cy == c.cy && d.width == c.width
                            && d.height == c.height;
    if (registered) {
        image.rawRgbRef() = depthView.color;
    } else {
        image.rawRgbRef() = scene.render(colorCamera(depthCamera), options).color;
    }
    ntk::RGBDImageInfo& info = image.infoRef();
    info.calibration = calibration;
    info.serial = serial;
    info.grabberType = grabberType;
    info.timestamp = timestamp;
    return image;
}

} // namespace testsupport
