#pragma once

// Frames the fusion benchmarks run on, made once per process.

#include <Eigen/Geometry>
#include <opencv2/core/mat.hpp>

#include <vector>

namespace bench {

struct BenchFrame
{
    cv::Mat depth;                   // CV_32FC1, metres
    Eigen::Isometry3d cameraToWorld; // toolkit camera convention (looks along -z, y up)
};

struct BenchSequence
{
    std::vector<BenchFrame> frames;
    double fx = 525, fy = 525, cx = 319.5, cy = 239.5;
    int width = 640, height = 480;
    // The volume: 256^3 voxels over a cube of `volumeSize` metres whose corner is at
    // `volumeOrigin` in world coordinates.
    float volumeSize = 2.56f;
    Eigen::Vector3d volumeOrigin{-1.28, -1.28, -1.28};
    float truncation = 0.04f;
};

// 60 frames of a 2.4 m box room with a 0.5 m sphere in its middle, the camera on a quarter orbit
// around the sphere looking at it, 1 mm depth noise: the scene and volume of the Open3D reference
// script's synthetic mode, so that figures compare.
const BenchSequence& syntheticSequence();

} // namespace bench
