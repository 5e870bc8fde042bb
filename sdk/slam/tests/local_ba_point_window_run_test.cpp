// A whole local-window run with point landmarks on the arc fixture: noisy keypoints, a few gross
// outliers and perturbed poses; the run pulls the free poses back, drops the outliers, leaves the
// reprojection error at the noise level and carries the newest frame's correction on to the live
// frame recorded after the window.

#include "local_ba_arc_points.h"

#include "slam/window/LocalBaDriver.h"
#include "slam/window/WindowFrameSelection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace local_ba_window_run_test {

using bv::slam::FeatureRef;
using bv::slam::FrameId;
using bv::slam::PointObservation;

constexpr int kFrames = 12;
constexpr int kPoints = 1500;
constexpr double kOutlierShare = 0.05;
constexpr double kOutlierPixels = 30.0;

// A rotation of `degrees` about the unit axis (0.6, 0.8, 0).
Pose3d turnAboutTiltedAxis(double degrees)
{
    const double angle = degrees * M_PI / 180.0;
    const double axis[3] = {0.6, 0.8, 0.0};
    Pose3d turn = Pose3d::identity();
    const double c = std::cos(angle), s = std::sin(angle);
    const int cross[3][3] = {{0, -3, 2}, {3, 0, -1}, {-2, 1, 0}};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
            double value = (1 - c) * axis[r] * axis[k] + (r == k ? c : 0.0);
            const int e = cross[r][k];
            if (e != 0)
                value += (e > 0 ? 1.0 : -1.0) * s * axis[std::abs(e) - 1];
            turn.r(r, k) = value;
        }
    return turn;
}

// An arc pose turned by 1° in its own frame and moved by 2 cm.
Pose3d perturbed(const Pose3d& pose, int i)
{
    Pose3d out = pose * turnAboutTiltedAxis(1.0);
    out.m[9] += (i % 2 ? 0.02 : -0.02);
    out.m[10] += 0.01;
    return out;
}

// The drift the newest window frame and the live frame after it share: 1° and 2 cm in the world.
Pose3d sharedDrift()
{
    Pose3d drift = turnAboutTiltedAxis(1.0);
    drift.m[9] = 0.02;
    drift.m[10] = -0.01;
    drift.m[11] = 0.02;
    return drift;
}

double centreError(const Pose3d& pose, const Pose3d& truth)
{
    double squared = 0.0;
    for (int k = 9; k < 12; ++k)
        squared += (pose.m[k] - truth.m[k]) * (pose.m[k] - truth.m[k]);
    return std::sqrt(squared);
}

// Twelve keyframes on the arc with points 2 to 5 m ahead of their hosts, the run's own window
// choice, and optionally a live frame (not a keyframe) one interval after the last keyframe on the
// IMU chain. Without it the chain ends at the newest keyframe, which then joins the fixed frames:
// the window is 2 .. 10 and both its ends are held. With it the window is 2 .. 11 and the fixed
// frames are 0 and 1 (two, so that they hold the scale).
class ArcWindowRun
{
public:
    ArcWindowRun(double noisePixels, bool withLiveFrame)
        : settings(makeConfig()), window(kFrames, settings)
    {
        bv::slam::World& world = window.world;
        for (int i = 0; i <= kFrames; ++i)
            truth.push_back(localba::arcPose(i));
        if (withLiveFrame) {
            window.link(localba::frameId(1, 0), localba::frameId(1, 2)); // 0 joins the fixed
            world.imuChains.at(localba::WindowWorld::kSession)
                ->append(std::make_shared<bv::slam::ImuInterval>(
                    localba::frameId(1, kFrames - 1), localba::frameId(1, kFrames),
                    kFrames - 1.0, double(kFrames)));
            world.frameCallback(config(), &world);
            live = std::make_shared<bv::slam::Frame>();
            live->id = localba::frameId(1, kFrames);
            world.liveFrameSlot->frame = live;
        }

        scene.noisePixels = noisePixels;
        scene.outlierShare = noisePixels > 0.0 ? kOutlierShare : 0.0;
        scene.outlierPixels = kOutlierPixels;
        scene.outlierPixelsAcross = kOutlierPixels;
        scene.hostDepth = 2.0;
        scene.depthSpan = 3.0;
        std::mt19937 random(7);
        localba::addArcPoints(window, kFrames, kPoints, scene, random, &outliers);

        bv::slam::WindowSelectionSettings selection;
        selection.windowSize = config().localBaWindowSize;
        FrameId anchor;
        selected = bv::slam::selectLocalBaWindow(config(), selection, world, reference(), free,
                                                 fixed, anchor);
    }

    static bv::SparseConfig makeConfig()
    {
        bv::SparseConfig config;
        config.sensorMode = 1; // plain point landmarks
        config.localBaWindowSize = 10;
        return config;
    }
    const bv::SparseConfig& config() const { return settings; }

    // Perturbs the free frames of the window (the newest and the live frame by one shared
    // drift) and runs the local-window adjustment.
    void run()
    {
        bv::slam::World& world = window.world;
        ASSERT_TRUE(selected);
        ASSERT_EQ(free.size(), live ? 10u : 9u);
        ASSERT_GE(fixed.size(), 2u);
        for (const FrameId& id : free) {
            const int i = int(id.w1);
            window.frame(id.w1)->setPose(i == kFrames - 1 ? sharedDrift() * truth[size_t(i)]
                                                          : perturbed(truth[size_t(i)], i));
        }
        newestBefore = window.frame(kFrames - 1)->pose;
        if (live) {
            live->setPose(sharedDrift() * truth[kFrames]);
            liveBefore = live->pose;
        }
        ASSERT_TRUE(bv::slam::runLocalBundleAdjustment(
            config(), world, bv::slam::kLocalBaLocalWindow, reference(), NAN));
    }

    FrameId reference() const { return localba::frameId(1, kFrames - 1); }
    bool isFree(const FrameId& id) const
    {
        return std::find(free.begin(), free.end(), id) != free.end();
    }
    bool inRun(const FrameId& id) const
    {
        return isFree(id) || std::find(fixed.begin(), fixed.end(), id) != fixed.end();
    }
    // Whether the point takes part in the run: seen by two frames of it, one of them free.
    bool takesPart(const FeatureRef& point) const
    {
        int views = 0;
        bool freeView = false;
        for (const auto& entry : window.world.observationIndex.pointLandmarkObservations(point))
            if (inRun(entry.second.frameId)) {
                ++views;
                freeView = freeView || isFree(entry.second.frameId);
            }
        return views >= 2 && freeView;
    }

    // RMS over the image axes of the remaining observations' reprojection errors.
    double rmsReprojection() const
    {
        const bv::slam::World& world = window.world;
        double squared = 0.0;
        size_t count = 0;
        for (const auto& byFrame : world.observationIndex.pointGraph->frames())
            for (const auto& entry : byFrame.second) {
                const PointObservation& o = entry.second;
                const auto frame = world.map.findFrameShared(o.frameId);
                bv::slam::Vector3 x;
                EXPECT_TRUE(world.pointFeatureWorldPosition(o.feature, x));
                double u, v, z;
                localba::projectOnArc(scene, frame->inversePose, x, u, v, z);
                const bv::KeyPoint& keypoint =
                    frame->detectedKeypoints.keypoints[size_t(o.keypointIndex)];
                squared +=
                    (u - keypoint.x) * (u - keypoint.x) + (v - keypoint.y) * (v - keypoint.y);
                count += 2;
            }
        return count > 0 ? std::sqrt(squared / double(count)) : NAN;
    }

    bv::SparseConfig settings;
    localba::WindowWorld window;
    localba::ArcPointSettings scene;
    std::vector<Pose3d> truth;
    std::vector<localba::ArcOutlier> outliers;
    std::shared_ptr<bv::slam::Frame> live; // null without one
    std::vector<FrameId> free, fixed; // the run's own window choice
    bool selected = false;
    Pose3d newestBefore, liveBefore;
};

// Without noise the solve lands on the truth (whatever the noisy run leaves is the noise's), and
// the live frame after the window moves with the newest frame's correction, onto its truth too.
TEST(LocalBaPointWindowRun, NoiseFreeArcReturnsToTheTruthAndCarriesTheLiveFrame)
{
    ArcWindowRun arc(0.0, true);
    arc.run();
    for (const FrameId& id : arc.free)
        EXPECT_LT(centreError(arc.window.frame(id.w1)->pose, arc.truth[size_t(id.w1)]), 1e-6)
            << id.w1;
    EXPECT_LT(arc.rmsReprojection(), 1e-4);

    const Pose3d correction = arc.window.frame(kFrames - 1)->pose * arc.newestBefore.inversed();
    const Pose3d expected = correction * arc.liveBefore;
    for (int k = 0; k < 12; ++k)
        EXPECT_NEAR(arc.live->pose.m[k], expected.m[k], 1e-9) << k;
    EXPECT_GT(centreError(arc.liveBefore, arc.truth[kFrames]), 0.02);
    EXPECT_LT(centreError(arc.live->pose, arc.truth[kFrames]), 1e-6);
}

TEST(LocalBaPointWindowRun, NoisyArcConvergesAndLosesItsOutliers)
{
    constexpr double kNoisePixels = 1.0;
    ArcWindowRun arc(kNoisePixels, false);
    std::vector<localba::ArcOutlier> judged; // outliers of points that take part in the run
    for (const auto& outlier : arc.outliers)
        if (arc.inRun(outlier.first) && arc.takesPart(outlier.second))
            judged.push_back(outlier);
    ASSERT_GT(judged.size(), 100u);
    arc.run();

    for (const auto& outlier : judged)
        EXPECT_FALSE(arc.window.world.observationIndex.pointGraph->hasObservation(
            outlier.first, outlier.second))
            << outlier.first.w1;
    for (const FrameId& id : arc.free) {
        const Pose3d& pose = arc.window.frame(id.w1)->pose;
        for (int k = 9; k < 12; ++k)
            EXPECT_NEAR(pose.m[k], arc.truth[size_t(id.w1)].m[k], 0.002) << id.w1;
    }
    EXPECT_LE(arc.rmsReprojection(), 1.2 * kNoisePixels);
}

} // namespace local_ba_window_run_test
