/*
 * Produces frames of sensors that circle a textured room, either rendering each on request or
 * reusing a fixed set of views. The constructor sets up sensors and calibrations; frame() then
 * renders directly, or copies a cached view and restamps it so that the image still tells its
 * index.
 */
#include "SyntheticRig.h"

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/geometry/pose_3d.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

namespace testsupport {

namespace {

constexpr int kFrameIndexStep = 33; // milliseconds between frames of one sensor

} // namespace

SyntheticRig::SyntheticRig(int sensorCount, int width, int height, int distinctViews)
    : m_scene(SyntheticScene::texturedRoom()), m_distinctViews(distinctViews),
      m_views(size_t(sensorCount), std::vector<ntk::Ptr<ntk::RGBDImage>>(size_t(std::max(distinctViews, 0))))
{
    CameraIntrinsics k = CameraIntrinsics::vga();
    const double scale = double(width) / k.width;
    k.fx *= scale;
    k.fy *= scale;
    // Pixel centres sit at whole numbers and the image edge at -0.5, so the half pixel is added
    // before scaling and removed after: at width 320, cx = 320 * 0.5 - 0.5 = 159.5.
    k.cx = (k.cx + 0.5) * scale - 0.5;
    k.cy = (k.cy + 0.5) * scale - 0.5;
    k.width = width;
    k.height = height;
    for (int s = 0; s < sensorCount; ++s) {
        SyntheticSensor sensor;
        sensor.depthIntrinsics = k;
        sensor.colorIntrinsics = k;
        sensor.serial = std::string("SIM-") + char('A' + s);
        sensor.grabberType = "openni2";
        m_calibrations.push_back(sensor.makeCalibration());
        m_sensors.push_back(sensor);
    }
}

ntk::Ptr<ntk::RGBDImage> SyntheticRig::frame(int sensor, int index) const
{
    if (m_distinctViews <= 0)
        return render(sensor, index);
    ntk::Ptr<ntk::RGBDImage>& view = m_views[size_t(sensor)][size_t(index % m_distinctViews)];
    // Views are rendered on first use and the cache has no lock, so calls on one rig must not
    // overlap in this mode.
    if (!view)
        view = render(sensor, index % m_distinctViews);
    ntk::Ptr<ntk::RGBDImage> image(new ntk::RGBDImage());
    view->copyTo(*image);
    image->infoRef().timestamp = kFrameIndexStep * index + sensor;
    cv::Mat& depth = image->rawDepth16bitsRef();
    // The index is split over two 16-bit pixels, low half first: 70000 becomes 4464 and 1.
    depth.at<uint16_t>(0, 0) = uint16_t(index & 0xFFFF);
    depth.at<uint16_t>(0, 1) = uint16_t(index >> 16);
    return image;
}

ntk::Ptr<ntk::RGBDImage> SyntheticRig::render(int sensor, int index) const
{
    const SyntheticSensor& s = m_sensors[size_t(sensor)];
    // Two sensors half a turn apart on a slow circle around the room's centre, looking inwards.
    const double angle = 0.01 * index + M_PI * sensor;
    // The eye's y stays between 0.1 and 0.3, above the box (top at -0.8) and the sphere (top at
    // -0.7) of the default room. A full turn takes about 628 frames.
    const Eigen::Vector3d eye(1.2 * std::cos(angle), 0.2 + 0.1 * std::sin(0.05 * index), 1.2 * std::sin(angle));
    const SyntheticCamera camera =
        SyntheticCamera::lookAt(s.depthIntrinsics, eye, Eigen::Vector3d(0, -0.3, 0));
    ntk::Ptr<ntk::RGBDImage> image(new ntk::RGBDImage());
    s.capture(m_scene, camera, m_calibrations[size_t(sensor)], kFrameIndexStep * index + sensor).copyTo(*image);
    image->infoRef().estimatedPose = camera.toPose();
    return image;
}

} // namespace testsupport
