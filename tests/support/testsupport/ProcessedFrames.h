#pragma once

// Processed RGB-D frames for tests of the modelers and reconstructors: synthetic views run
// through the sensor's RGB-D processor, and small hand-built frames of a plane facing the camera.

#include <testsupport/SyntheticSensor.h>

#include <ntk/camera/rgbd_image.h>

namespace testsupport {

// A textured room (4 x 3 x 4 m, centred on the origin, floor at y = -1.5) with a box and a sphere
// on the floor, whose surfaces lie off the checker squares' edges, so that every view shows clean
// corners for feature tracking.
SyntheticScene featureRichScene();

// Renders `scene` from `camera` as `sensor` delivers it, then runs the processor of the sensor's
// grabber type with `extraProcessorFlags` added (e.g. ntk::ComputeNormals).
ntk::RGBDImage renderProcessedFrame(const SyntheticScene& scene, const SyntheticCamera& camera,
                                    const SyntheticSensor& sensor,
                                    const ntk::Ptr<ntk::RGBDCalibration>& calibration, int timestamp = 0,
                                    int extraProcessorFlags = 0,
                                    const RenderOptions& options = RenderOptions());

// A processed frame of a plane facing the camera at `depth` metres: depth, full depth mask,
// normals (0, 0, 1) in the camera frame, colour (rgb and mappedRgb) `bgr`, the calibration of a
// registered sensor with those intrinsics, serial "PLANE", grabber type "openni2".
ntk::RGBDImage planeFrame(const CameraIntrinsics& intrinsics, float depth, const cv::Vec3b& bgr,
                          int timestamp = 0);

} // namespace testsupport
