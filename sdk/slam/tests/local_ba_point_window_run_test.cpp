// A whole local-window run with point landmarks on the arc fixture: noisy keypoints, a few gross
// outliers and perturbed poses; the run pulls the free poses back, drops the outliers and leaves
// the reprojection error at the noise level.

#include "local_ba_fixture.h"

#include "slam/window/LocalBaDriver.h"
#include "slam/window/WindowFrameSelection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using bv::slam::FeatureRef;
using bv::slam::PointObservation;

constexpr int kFrames = 12;
constexpr int kPoints = 1500;
constexpr double kNoisePixels = 1.0;
constexpr double kOutlierShare = 0.05;
constexpr double kOutlierPixels = 30.0;
// What the free positions reach from 2 cm away under this noise (metres).
constexpr double kPoseTolerance = 0.005;
constexpr float kFocal = 500.0f;
constexpr float kCentre = 320.0f;
constexpr double kWidth = 640.0;
constexpr double kHeight = 640.0;

void project(const Pose3d& bodyFromWorld, const bv::slam::Vector3& x, double& u, double& v,
             double& z)
{
    double c[3];
    for (int k = 0; k < 3; ++k)
        c[k] = bodyFromWorld.r(k, 0) * x[0] + bodyFromWorld.r(k, 1) * x[1] +
               bodyFromWorld.r(k, 2) * x[2] + bodyFromWorld.m[9 + k];
    z = c[2];
    u = kFocal * c[0] / c[2] + kCentre;
    v = kFocal * c[1] / c[2] + kCentre;
}

// The arc pose moved by 2 cm and turned by 1° about a tilted axis.
Pose3d perturbed(const Pose3d& pose, int i)
{
    const double angle = M_PI / 180.0;
    const double axis[3] = {0.6, 0.8, 0.0};
    Pose3d turn = Pose3d::identity();
    const double c = std::cos(angle), s = std::sin(angle);
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
            double value = (1 - c) * axis[r] * axis[k] + (r == k ? c : 0.0);
            const int cross[3][3] = {{0, -3, 2}, {3, 0, -1}, {-2, 1, 0}};
            const int e = cross[r][k];
            if (e != 0)
                value += (e > 0 ? 1.0 : -1.0) * s * axis[std::abs(e) - 1];
            turn.r(r, k) = value;
        }
    Pose3d out = pose * turn;
    out.m[9] += (i % 2 ? 0.02 : -0.02);
    out.m[10] += 0.01;
    return out;
}

TEST(LocalBaPointWindowRun, NoisyArcConvergesAndLosesItsOutliers)
{
    bv::SparseConfig config;
    config.sensorMode = 1; // plain point landmarks
    config.localBaWindowSize = 10;
    localba::WindowWorld window(kFrames, config);
    bv::slam::World& world = window.world;
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, kNoisePixels);
    std::uniform_real_distribution<double> unit(0.0, 1.0);

    std::vector<Pose3d> truth;
    for (int i = 0; i < kFrames; ++i) {
        auto& frame = *window.frame(uint64_t(i));
        frame.primaryIntrinsics.fx = frame.primaryIntrinsics.fy = kFocal;
        frame.primaryIntrinsics.cx = frame.primaryIntrinsics.cy = kCentre;
        truth.push_back(frame.pose);
    }
    std::vector<std::pair<bv::slam::FrameId, FeatureRef>> outliers;
    for (int p = 0; p < kPoints; ++p) {
        // Ahead of a random host keyframe, 4 to 7 m away.
        const int host = int(unit(random) * kFrames) % kFrames;
        const Pose3d& hostPose = truth[size_t(host)];
        const double local[3] = {-1.5 + 3.0 * unit(random), -1.5 + 3.0 * unit(random),
                                 4.0 + 3.0 * unit(random)};
        bv::slam::Vector3 x;
        for (int k = 0; k < 3; ++k)
            x[k] = hostPose.r(k, 0) * local[0] + hostPose.r(k, 1) * local[1] +
                   hostPose.r(k, 2) * local[2] + hostPose.m[9 + k];
        const FeatureRef ref = window.frame(uint64_t(host))->addPointFeature(
            FeatureRef::kFrameCamera, p, 0, x, {}, {0, 0, 1}, 0.1, 100.0);
        for (int i = 0; i < kFrames; ++i) {
            auto& frame = *window.frame(uint64_t(i));
            double u, v, z;
            project(frame.inversePose, x, u, v, z);
            if (z <= 0.5 || u < 0.0 || u >= kWidth || v < 0.0 || v >= kHeight)
                continue; // not in the image
            const bool gross = i != host && unit(random) < kOutlierShare;
            bv::KeyPoint keypoint;
            keypoint.x = float(u + noise(random) + (gross ? kOutlierPixels : 0.0));
            keypoint.y = float(v + noise(random));
            keypoint.octave = 0;
            frame.detectedKeypoints.keypoints.push_back(keypoint);
            PointObservation o;
            o.frameId = frame.id;
            o.feature = ref;
            o.cameraIndex = FeatureRef::kFrameCamera;
            o.keypointIndex = int32_t(frame.detectedKeypoints.keypoints.size() - 1);
            world.observationIndex.addPointObservation(o);
            if (gross)
                outliers.emplace_back(frame.id, ref);
        }
    }
    // The run's own window choice: its free frames start away from the truth, its fixed frames
    // (two at least, so that they hold the scale too) stay on it.
    bv::slam::WindowSelectionSettings settings;
    settings.windowSize = config.localBaWindowSize;
    std::vector<bv::slam::FrameId> free, fixed;
    bv::slam::FrameId anchor;
    const bv::slam::FrameId reference = localba::frameId(1, kFrames - 1);
    ASSERT_TRUE(
        bv::slam::selectLocalBaWindow(config, settings, world, reference, free, fixed, anchor));
    ASSERT_GE(fixed.size(), 2u);
    for (const bv::slam::FrameId& id : free)
        window.frame(id.w1)->setPose(perturbed(truth[size_t(id.w1)], int(id.w1)));

    ASSERT_TRUE(bv::slam::runLocalBundleAdjustment(config, world, bv::slam::kLocalBaLocalWindow,
                                                   reference, NAN));

    // Every gross outlier made in a frame of the run is gone from the observation index.
    for (const auto& outlier : outliers) {
        const bool inRun = std::count(free.begin(), free.end(), outlier.first) +
                               std::count(fixed.begin(), fixed.end(), outlier.first) >
                           0;
        if (inRun) {
            EXPECT_FALSE(world.observationIndex.pointGraph->hasObservation(outlier.first,
                                                                           outlier.second))
                << outlier.first.w1;
        }
    }
    for (const bv::slam::FrameId& id : free) {
        const auto& frame = *window.frame(id.w1);
        for (int k = 9; k < 12; ++k)
            EXPECT_NEAR(frame.pose.m[k], truth[size_t(id.w1)].m[k], kPoseTolerance) << id.w1;
    }

    double squared = 0.0;
    size_t count = 0;
    for (const auto& byFrame : world.observationIndex.pointGraph->frames())
        for (const auto& entry : byFrame.second) {
            const PointObservation& o = entry.second;
            const auto frame = world.map.findFrameShared(o.frameId);
            bv::slam::Vector3 x;
            ASSERT_TRUE(world.pointFeatureWorldPosition(o.feature, x));
            double u, v, z;
            project(frame->inversePose, x, u, v, z);
            const bv::KeyPoint& keypoint =
                frame->detectedKeypoints.keypoints[size_t(o.keypointIndex)];
            squared += (u - keypoint.x) * (u - keypoint.x) + (v - keypoint.y) * (v - keypoint.y);
            count += 2;
        }
    ASSERT_GT(count, 0u);
    EXPECT_LE(std::sqrt(squared / double(count)), 1.2 * kNoisePixels);
}

} // namespace
