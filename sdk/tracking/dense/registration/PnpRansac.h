#pragma once

// The camera pose from 3-D points and their images: EPnP inside RANSAC.

#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>

#include <array>
#include <cstdint>
#include <vector>

struct PnpRansacSettings {
    int32_t iterations = 100;
    float reprojectionError = 8.0f; // pixels
    double confidence = 0.99;
};

// Solves the camera pose from 3-D points and their images (EPnP inside RANSAC). pose is the
// camera in the points' frame (rotation, then translation) on input and output; a pose with any
// NaN is no guess. The inlier list is empty when no solution was found. Lists of different
// lengths or with fewer than four correspondences are refused: false, pose untouched, no
// inliers.
bool solvePnpRansacPose(const PnpRansacSettings& settings, const KV::Intrinsics& intrinsics,
                        const std::vector<std::array<double, 3>>& points,
                        const std::vector<std::array<double, 2>>& pixels,
                        std::vector<int32_t>& inliers, Pose3d& pose);
