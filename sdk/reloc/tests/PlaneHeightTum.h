#pragma once

// The slow freiburg1_rpy stretch (a handheld Kinect over a desk) for the plane-height tests: its
// frames at their ground-truth poses, turned into a gravity-aligned world with y down by the
// Kinect's accelerometer log, and the height of the desk top in the registered depth.

#include "reloc/planes/PlaneHeightMatcher.h"

#include "kvtest/TumGravity.h"
#include "kvtest/TumStretch.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace planetest {

// The height of the strongest horizontal surface below the camera in a frame's registered depth
// (gravity-aligned world, 1 cm bins of the points' heights, refined by the mean of its ±2 cm).
inline double depthSurfaceHeight(const DepthImage& depth, const Pose3f& pose, const KV::Intrinsics& in)
{
    std::vector<double> heights;
    const Eigen::Matrix3d r = kvtest::poseRotation(pose);
    const Eigen::Vector3d c(pose.m[9], pose.m[10], pose.m[11]);
    for (int32_t v = 0; v < depth.height; v += 2)
        for (int32_t u = 0; u < depth.width; u += 2) {
            const float mm = depth.row(v)[u];
            if (!(mm > 0))
                continue;
            const double z = mm * 0.001;
            const Eigen::Vector3d p = r * Eigen::Vector3d((u + 0.5 - in.cx) / in.fx * z, (v + 0.5 - in.cy) / in.fy * z, z) + c;
            if (p.y() > c.y() + 0.25)
                heights.push_back(p.y());
        }
    std::map<int64_t, int> counts;
    for (double h : heights)
        ++counts[int64_t(std::floor(h * 100.0))];
    const auto peak = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    const double centre = (double(peak->first) + 0.5) / 100.0;
    double sum = 0;
    int n = 0;
    for (double h : heights)
        if (std::fabs(h - centre) < 0.02)
            sum += h, ++n;
    return sum / n;
}

// The opened stretch with its gravity alignment.
struct TumDeskRun {
    kvtest::TumStretch stretch;
    Eigen::Matrix3d gravity;
    // Whether the gravity alignment and the first frame's pose and depth were found.
    bool aligned = false;
    // The desk height in the first frame's registered depth.
    double depthDesk = 0;

    // False when the recording is absent.
    bool open()
    {
        if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
            return false;
        Pose3f first;
        DepthImage depth;
        aligned = kvtest::tumGravityAlignment(stretch, gravity) &&
                  stretch.groundTruthPose(stretch.frame(0).colourTime, first) && stretch.loadDepth(0, depth);
        if (aligned)
            depthDesk =
                depthSurfaceHeight(depth, kvtest::rotatedPose(gravity, first), kvtest::TumStretch::intrinsics());
        return true;
    }

    // Feeds every frame to the matcher; false when a frame or pose is missing.
    bool feed(bv::planes::PlaneHeightMatcher& matcher) const
    {
        CameraImage image;
        for (size_t k = 0; k < stretch.size(); ++k) {
            Pose3f pose;
            if (!stretch.groundTruthPose(stretch.frame(k).colourTime, pose) || !stretch.loadIntensity(k, image))
                return false;
            image.metadata.timestamp = stretch.frame(k).colourTime;
            matcher.processFrame(image, kvtest::rotatedPose(gravity, pose), CameraImage());
        }
        return true;
    }
};

} // namespace planetest
