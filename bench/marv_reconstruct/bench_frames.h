#pragma once

// Frames the fusion benchmarks run on, made or loaded once per process.

#include <marv/reconstruct/kinect_fusion.h>

#include <ntk/camera/rgbd_image.h>

#include <Eigen/Geometry>

#include <vector>

namespace bench {

struct BenchSequence
{
    std::vector<ntk::RGBDImage> frames;      // processed frames: depth, mask, calibration
    std::vector<Eigen::Isometry3d> truth;    // camera-to-world poses, toolkit convention
    std::vector<bool> hasTruth;
    // Back-end parameters: a 256^3 volume around the scene, the first camera pose.
    marv::KinectFusion::Params params;
    bool empty() const { return frames.empty(); }
};

// 60 frames of a 2.4 m box room with a 0.5 m sphere in its middle, the camera on a quarter orbit
// around the sphere looking at it, 1 mm depth noise, into a 2.56 m cube: the scene and volume of
// the Open3D reference script's synthetic mode, so that figures compare.
const BenchSequence& syntheticSequence();

// The recorded TUM excerpt (empty when absent), into the 4 m cube of the Open3D reference script
// around the first camera.
const BenchSequence& tumSequence();
// The faster stretch of the same recording (about 75 degrees/s), likewise.
const BenchSequence& tumFastSequence();

} // namespace bench
