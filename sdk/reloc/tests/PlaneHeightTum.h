#pragma once

// The slow freiburg1_rpy stretch (a handheld Kinect over a desk) for the plane-height tests: its
// grey frames at their ground-truth poses, turned into a gravity-aligned world with y down by the
// Kinect's accelerometer log, and the height of the desk top in the registered depth.
//
// The ground truth is the pose of the colour camera's optical centre, so the grey frames carry
// the colour camera's own calibration (TUM's, with its distortion). The registered depth keeps
// the ROS defaults TUM gives for it (TumStretch::intrinsics) and its own capture time.

#include "reloc/planes/PlaneHeightMatcher.h"

#include "kvtest/TumGravity.h"
#include "kvtest/TumStretch.h"

#include <Eigen/Core>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

namespace planetest {

// TUM's calibration of the freiburg1 colour camera (k1, k2, p1, p2, k3 = d0 … d4).
inline KV::Intrinsics tumColourCamera()
{
    return KV::Intrinsics(640, 480, 517.3f, 516.5f, 318.6f, 255.3f, 0.2624f, -0.9531f, 1.1633f, -0.0054f,
                          0.0026f);
}

// The grey frame resampled to the colour camera's pinhole model without distortion.
inline void undistortToPinhole(CameraImage& image)
{
    const KV::Intrinsics in = tumColourCamera();
    const cv::Mat k = (cv::Mat_<double>(3, 3) << in.fx, 0, in.cx, 0, in.fy, in.cy, 0, 0, 1);
    const cv::Mat d = (cv::Mat_<double>(1, 5) << in.k1, in.k2, in.p1, in.p2, in.k3);
    const cv::Mat recorded(image.height, image.width, CV_8UC1, image.pixels.data(), size_t(image.stride));
    cv::Mat pinhole;
    cv::undistort(recorded, pinhole, k, d, k);
    for (int32_t y = 0; y < image.height; ++y)
        std::memcpy(image.pixels.data() + y * image.stride, pinhole.ptr(y), size_t(image.width));
    image.metadata.intrinsics = KV::Intrinsics(in.width, in.height, in.fx, in.fy, in.cx, in.cy, 0, 0, 0, 0, 0);
}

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
                  stretch.groundTruthPose(stretch.frame(0).depthTime, first) && stretch.loadDepth(0, depth);
        if (aligned)
            depthDesk =
                depthSurfaceHeight(depth, kvtest::rotatedPose(gravity, first), kvtest::TumStretch::intrinsics());
        return true;
    }

    // How the grey frames reach the matcher: as recorded with the colour camera's calibration,
    // resampled to its pinhole model, or as recorded with the registered depth's camera model.
    enum class Frames { Recorded, Pinhole, DepthModel };

    // Feeds every frame to the matcher; false when a frame or pose is missing.
    bool feed(bv::planes::PlaneHeightMatcher& matcher, Frames frames = Frames::Recorded) const
    {
        CameraImage image;
        for (size_t k = 0; k < stretch.size(); ++k) {
            Pose3f pose;
            if (!stretch.groundTruthPose(stretch.frame(k).colourTime, pose) || !stretch.loadIntensity(k, image))
                return false;
            image.metadata.timestamp = stretch.frame(k).colourTime;
            if (frames == Frames::Pinhole)
                undistortToPinhole(image);
            else if (frames == Frames::Recorded)
                image.metadata.intrinsics = tumColourCamera();
            matcher.processFrame(image, kvtest::rotatedPose(gravity, pose), CameraImage());
        }
        return true;
    }
};

} // namespace planetest
