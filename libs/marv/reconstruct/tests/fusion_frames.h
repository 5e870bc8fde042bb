#pragma once

// Back-end parameters for the scenes of the fusion tests, and an image comparison.

#include <marv/reconstruct/kinect_fusion.h>
#include <marv/reconstruct/volume_camera.h>

#include <opencv2/core/mat.hpp>

namespace testsupport {
class SyntheticCamera;
}

namespace fusiontest {

// The box room of the test-support scenes: a 2.56 m cube of 256^3 voxels (1 cm) centred on the
// world origin, truncation 3 cm, a 640x480 sensor whose first pose is `firstPose`.
marv::KinectFusion::Params boxRoomParams(const ntk::Pose3D& firstPose);

// A recorded desk scene (TUM): a 4 m cube of 256^3 voxels from 1 m behind to 3 m in front of the
// first camera, truncation 4 cm.
marv::KinectFusion::Params tumParams(const ntk::Pose3D& firstPose);

// The volume camera of a test-support camera, for a volume whose frame is the world's moved by
// `offset` on every axis (a world point p is the volume point p + offset).
marv::VolumeCamera volumeCamera(const testsupport::SyntheticCamera& camera, double offset = 0.0);

// Same size, type and bytes (NaN included): work shared over a pool must give these.
bool sameImage(const cv::Mat& a, const cv::Mat& b);

} // namespace fusiontest
