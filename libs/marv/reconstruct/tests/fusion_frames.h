#pragma once

// Frames and scenes shared by the fusion tests of this folder.

#include <marv/reconstruct/kinect_fusion.h>

#include <ntk/camera/rgbd_image.h>

#include <testsupport/SyntheticCamera.h>
#include <testsupport/SyntheticScene.h>

#include <Eigen/Geometry>

#include <vector>

namespace fusiontest {

// A processed frame: `depth` (metres), a mask of its valid pixels, the sensor's calibration.
ntk::RGBDImage processedFrame(const cv::Mat& depth, const ntk::Ptr<ntk::RGBDCalibration>& calibration);

// The calibration of a 640x480 sensor with fx = fy = 525 and centre (319.5, 239.5).
ntk::Ptr<ntk::RGBDCalibration> vgaCalibration();

// A box room of 2.4 m with a sphere of 0.5 m radius at its centre (the world origin).
testsupport::SyntheticScene boxRoomWithSphere();
// Distance from a point to the nearest surface of that scene.
double distanceToBoxRoomWithSphere(const Eigen::Vector3d& p);

// A camera at radius 1 m around the sphere, 0.2 m above its centre, looking at it; `degrees`
// along the orbit.
testsupport::SyntheticCamera orbitCamera(double degrees);

// Back-end parameters for the box room: a 2.56 m cube of 256^3 voxels centred on the origin,
// truncation 3 cm, the first camera pose given.
marv::KinectFusion::Params boxRoomParams(const ntk::Pose3D& firstPose);

// Root-mean-square distance between two position lists after the rigid motion that best aligns
// the first onto the second.
double alignedRmse(const std::vector<Eigen::Vector3d>& estimated,
                   const std::vector<Eigen::Vector3d>& truth);

} // namespace fusiontest
