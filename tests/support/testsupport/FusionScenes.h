#pragma once

// Scenes, frames and trajectory errors for the reconstruction tests and benchmarks: processed
// depth frames as an RGB-D processor delivers them, a box room with a sphere and an orbit around
// it, and the absolute trajectory error after rigid alignment.

#include <testsupport/SyntheticCamera.h>
#include <testsupport/SyntheticScene.h>
#include <testsupport/Trajectory.h>

#include <ntk/camera/rgbd_image.h>

#include <Eigen/Geometry>

#include <vector>

namespace testsupport {

// A processed frame: `depth` (metres, copied), the mask of its valid pixels (255 where depth > 0),
// the sensor's calibration, serial "SIM0001" and grabber type "openni2".
ntk::RGBDImage processedDepthFrame(const cv::Mat& depth,
                                   const ntk::Ptr<ntk::RGBDCalibration>& calibration);

// The calibration of a 640x480 sensor with fx = fy = 525 and centre (319.5, 239.5).
ntk::Ptr<ntk::RGBDCalibration> vgaCalibration();

// A box room of 2.4 m with a sphere of 0.5 m radius at its centre, the world origin.
SyntheticScene boxRoomWithSphere();
// Distance (metres) from a point to the nearest surface of that scene.
double distanceToBoxRoomWithSphere(const Eigen::Vector3d& point);

// A camera 1 m from the sphere's centre and 0.2 m above it, looking at it, `degrees` along the
// orbit (0: on the -z side).
SyntheticCamera orbitCamera(double degrees);

} // namespace testsupport
