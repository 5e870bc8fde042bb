#pragma once

// Point landmarks for the window fixture's arc: points ahead of random host keyframes, seen by
// every keyframe whose image holds them, with noisy keypoints and, optionally, gross outliers.
// Shared by the whole-run test and the window benchmark.

#include "local_ba_fixture.h"

#include <cstddef>
#include <random>
#include <utility>
#include <vector>

namespace localba {

struct ArcPointSettings {
    float focal = 500.0f;
    float centre = 320.0f; // both axes
    double width = 640.0;
    double height = 640.0;
    double noisePixels = 1.0;
    double outlierShare = 0.0;   // share of non-host observations moved by outlierPixels in u
    double outlierPixels = 30.0;
    double outlierPixelsAcross = 0.0; // and by this in v (across the arc's epipolar lines)
    double nearestDepth = 0.5;   // closer points are not seen
    double hostDepth = 4.0;      // points lie hostDepth .. hostDepth + depthSpan ahead of the host
    double depthSpan = 3.0;
};

using ArcOutlier = std::pair<bv::slam::FrameId, bv::slam::FeatureRef>;

// Camera coordinates of world point x, and its pixel position through the settings' pinhole.
inline void projectOnArc(const ArcPointSettings& s, const Pose3d& bodyFromWorld,
                         const bv::slam::Vector3& x, double& u, double& v, double& z)
{
    double c[3];
    for (int k = 0; k < 3; ++k)
        c[k] = bodyFromWorld.r(k, 0) * x[0] + bodyFromWorld.r(k, 1) * x[1] +
               bodyFromWorld.r(k, 2) * x[2] + bodyFromWorld.m[9 + k];
    z = c[2];
    u = s.focal * c[0] / c[2] + s.centre;
    v = s.focal * c[1] / c[2] + s.centre;
}

// Gives the first `frames` keyframes the settings' intrinsics, then adds points (hostDepth to
// hostDepth + depthSpan ahead of a random host, within ±1.5 m across) until `points` exist or
// the observations reach `observationLimit` (0: no limit). Gross outliers are appended to
// `outliers` when given. Returns the number of observations added.
inline size_t addArcPoints(WindowWorld& window, int frames, int points,
                           const ArcPointSettings& s, std::mt19937& random,
                           std::vector<ArcOutlier>* outliers = nullptr,
                           size_t observationLimit = 0)
{
    std::normal_distribution<double> noise(0.0, s.noisePixels);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < frames; ++i) {
        auto& frame = *window.frame(uint64_t(i));
        frame.primaryIntrinsics.fx = frame.primaryIntrinsics.fy = s.focal;
        frame.primaryIntrinsics.cx = frame.primaryIntrinsics.cy = s.centre;
    }
    size_t observations = 0;
    for (int p = 0; p < points; ++p) {
        if (observationLimit > 0 && observations >= observationLimit)
            break;
        const int host = int(unit(random) * frames) % frames;
        const Pose3d hostPose = window.frame(uint64_t(host))->pose;
        const double local[3] = {-1.5 + 3.0 * unit(random), -1.5 + 3.0 * unit(random),
                                 s.hostDepth + s.depthSpan * unit(random)};
        bv::slam::Vector3 x;
        for (int k = 0; k < 3; ++k)
            x[k] = hostPose.r(k, 0) * local[0] + hostPose.r(k, 1) * local[1] +
                   hostPose.r(k, 2) * local[2] + hostPose.m[9 + k];
        const bv::slam::FeatureRef ref = window.frame(uint64_t(host))->addPointFeature(
            bv::slam::FeatureRef::kFrameCamera, p, 0, x, {}, {0, 0, 1}, 0.1, 100.0);
        for (int i = 0; i < frames; ++i) {
            auto& frame = *window.frame(uint64_t(i));
            double u, v, z;
            projectOnArc(s, frame.inversePose, x, u, v, z);
            if (z <= s.nearestDepth || u < 0.0 || u >= s.width || v < 0.0 || v >= s.height)
                continue; // not in the image
            const bool gross = i != host && s.outlierShare > 0.0 && unit(random) < s.outlierShare;
            bv::KeyPoint keypoint;
            keypoint.x = float(u + noise(random) + (gross ? s.outlierPixels : 0.0));
            keypoint.y = float(v + noise(random) + (gross ? s.outlierPixelsAcross : 0.0));
            keypoint.octave = 0;
            frame.detectedKeypoints.keypoints.push_back(keypoint);
            bv::slam::PointObservation o;
            o.frameId = frame.id;
            o.feature = ref;
            o.cameraIndex = bv::slam::FeatureRef::kFrameCamera;
            o.keypointIndex = int32_t(frame.detectedKeypoints.keypoints.size() - 1);
            window.world.observationIndex.addPointObservation(o);
            ++observations;
            if (gross && outliers)
                outliers->emplace_back(frame.id, ref);
        }
    }
    return observations;
}

} // namespace localba
