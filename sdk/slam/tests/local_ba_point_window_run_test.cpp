// A whole local-window run with point landmarks on the arc fixture: noisy keypoints, a few gross
// outliers and perturbed poses; the run pulls the free poses back, drops the outliers and leaves
// the reprojection error at the noise level.

#include "local_ba_arc_points.h"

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
    std::vector<Pose3d> truth;
    for (int i = 0; i < kFrames; ++i)
        truth.push_back(window.frame(uint64_t(i))->pose);
    localba::ArcPointSettings scene;
    scene.noisePixels = kNoisePixels;
    scene.outlierShare = kOutlierShare;
    scene.outlierPixels = kOutlierPixels;
    std::vector<localba::ArcOutlier> outliers;
    localba::addArcPoints(window, kFrames, kPoints, scene, random, &outliers);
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
            localba::projectOnArc(scene, frame->inversePose, x, u, v, z);
            const bv::KeyPoint& keypoint =
                frame->detectedKeypoints.keypoints[size_t(o.keypointIndex)];
            squared += (u - keypoint.x) * (u - keypoint.x) + (v - keypoint.y) * (v - keypoint.y);
            count += 2;
        }
    ASSERT_GT(count, 0u);
    EXPECT_LE(std::sqrt(squared / double(count)), 1.2 * kNoisePixels);
}

} // namespace
