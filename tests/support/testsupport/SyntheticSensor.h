#pragma once

// A simulated RGB-D sensor: a calibration built from camera intrinsics, and raw frames (16-bit
// depth in the calibration's units, colour) rendered from a synthetic scene as a grabber of that
// sensor would deliver them.

#include <testsupport/SyntheticScene.h>

#include <ntk/camera/rgbd_image.h>

#include <string>

namespace testsupport {

struct SyntheticSensor
{
    CameraIntrinsics depthIntrinsics = CameraIntrinsics::vga();
    CameraIntrinsics colorIntrinsics = CameraIntrinsics::vga();
    // Depth camera to colour camera, in the toolkit's camera axes (x right, y up, z backwards),
    // metres. Identity: depth registered to colour.
    Eigen::Isometry3d depthToColor = Eigen::Isometry3d::Identity();
    float depthUnitInMeters = 0.001f;
    std::string serial = "SIM0001";
    std::string grabberType = "openni2";

    // A calibration without lens distortion whose poses are built (depth pose at the origin).
    ntk::Ptr<ntk::RGBDCalibration> makeCalibration() const;

    // The colour camera when the depth camera is `depthCamera`.
    SyntheticCamera colorCamera(const SyntheticCamera& depthCamera) const;

    // Renders `scene` from `depthCamera` (and the matching colour camera) into a raw frame:
    // rawDepth16bits = round(depth / unit) (0 where nothing was hit or beyond 65535 units),
    // rawRgb, the calibration, serial, grabber type and `timestamp` (milliseconds).
    ntk::RGBDImage capture(const SyntheticScene& scene, const SyntheticCamera& depthCamera,
                           const ntk::Ptr<ntk::RGBDCalibration>& calibration, int timestamp = 0,
                           const RenderOptions& options = RenderOptions()) const;
};

} // namespace testsupport
