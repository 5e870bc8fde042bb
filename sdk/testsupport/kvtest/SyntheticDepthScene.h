#pragma once

// Depth images of simple synthetic scenes for tests: infinite planes, spheres and axis-aligned
// boxes seen by a pinhole
// camera (pixel centres at +0.5, as in KV::Intrinsics), with optional depth noise and dropped
// pixels.

#include "base/geometry/Pose3.h"

#include <array>
#include <cstdint>
#include <vector>

class DepthFrameData;

namespace kvtest {

struct DepthSceneCamera
{
    std::int32_t width = 320;
    std::int32_t height = 240;
    float fx = 280.0f, fy = 280.0f;
    float cx = 160.0f, cy = 120.0f;
};

// A VGA depth camera: 640 × 480, focal length 525, centre (320, 240).
DepthSceneCamera vgaDepthCamera();

struct DepthScene
{
    // n, d of the planes n·p + d = 0 (metres); each pixel sees the nearest surface its ray hits.
    std::vector<std::array<float, 4>> planes;
    // Centre x, y, z and radius of spheres (metres).
    std::vector<std::array<float, 4>> spheres;
    // Axis-aligned boxes: smallest x, y, z, then largest x, y, z (metres, world coordinates).
    std::vector<std::array<float, 6>> boxes;
    // The camera pose (camera to world) with which each image row is seen, one per row, as a
    // rolling-shutter sensor that moves during its read-out; empty: the identity for all rows.
    std::vector<Pose3f> rowPoses;
    float noiseMm = 0.0f;          // standard deviation of Gaussian depth noise
    float dropFraction = 0.0f;     // share of pixels left without depth (0)
    std::uint32_t seed = 1;
};

// Millimetres, row-major width × height; 0 where no surface is hit within 20 m.
std::vector<float> renderDepthMillimetres(const DepthSceneCamera& camera, const DepthScene& scene);

// Fills frame as a shift sensor's frame of the camera's size and intrinsics holding these
// millimetres (0 = no depth, stored as NaN), time-stamped at the start of an instantaneous
// exposure.
void depthFrameFromMillimetres(DepthFrameData& frame, const DepthSceneCamera& camera,
                               const std::vector<float>& millimetres, double exposureStart);

} // namespace kvtest
