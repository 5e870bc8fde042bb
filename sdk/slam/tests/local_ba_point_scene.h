#pragma once

// The point-landmark scene of the local bundle adjustment tests: a pose component with the nodes
// a test picks and a point component after it, on the arc fixture.

#include "local_ba_fixture.h"

#include "slam/window/LocalBaComponentKinds.h"
#include "slam/window/LocalBaPoseComponent.h"

#include <ceres/problem.h>

#include <gtest/gtest.h>

#include <memory>

namespace localba {

inline constexpr float kFocal = 500.0f;
inline constexpr float kCentreX = 320.0f;
inline constexpr float kCentreY = 240.0f;

// A few keyframes of the arc with pinhole intrinsics, a pose component whose nodes the test picks
// and a point component (of the point kind or one derived from it) gathering after it.
template <typename Component>
class PointScene
{
public:
    explicit PointScene(int frames, bv::SparseConfig settings = bv::SparseConfig())
        : config(std::move(settings)), window(frames, config),
          poses(std::make_shared<bv::slam::LocalBaPoseComponent>()),
          points(std::make_shared<Component>())
    {
        for (int i = 0; i < frames; ++i) {
            bv::slam::Frame& f = frame(i);
            f.primaryIntrinsics.fx = kFocal;
            f.primaryIntrinsics.fy = kFocal;
            f.primaryIntrinsics.cx = kCentreX;
            f.primaryIntrinsics.cy = kCentreY;
        }
    }

    bv::slam::Frame& frame(int i) { return *window.frame(static_cast<uint64_t>(i)); }
    bv::slam::FrameId id(int i) const { return frameId(WindowWorld::kSession, uint64_t(i)); }
    bv::slam::World& world() { return window.world; }
    bv::slam::LocalBaComponentList earlier() { return {poses}; }

    void node(int i, bool free) { ASSERT_TRUE(poses->addNode(id(i), free, config, world(), true)); }

    bv::slam::FeatureRef addPoint(int host, const bv::slam::Vector3& position)
    {
        return frame(host).addPointFeature(bv::slam::FeatureRef::kFrameCamera, 0, 0, position, {},
                                           {0, 0, 1}, 0.1, 100.0);
    }

    // The observation of ref by frame observer: a keypoint at the projection (moved by offset
    // pixels in u) on the given level, recorded in the observation index.
    bv::slam::PointObservation observe(int observer, const bv::slam::FeatureRef& ref,
                                       double offset = 0.0, int32_t level = 0,
                                       int32_t state = 0)
    {
        bv::slam::Vector3 position;
        EXPECT_TRUE(world().pointFeatureWorldPosition(ref, position));
        bv::slam::Frame& f = frame(observer);
        const Pose3d& t = f.inversePose;
        double c[3];
        for (int k = 0; k < 3; ++k)
            c[k] = t.r(k, 0) * position[0] + t.r(k, 1) * position[1] + t.r(k, 2) * position[2] +
                   t.m[9 + k];
        bv::KeyPoint keypoint;
        keypoint.x = float(kFocal * c[0] / c[2] + kCentreX + offset);
        keypoint.y = float(kFocal * c[1] / c[2] + kCentreY);
        keypoint.octave = level;
        f.detectedKeypoints.keypoints.push_back(keypoint);
        bv::slam::PointObservation o;
        o.frameId = id(observer);
        o.feature = ref;
        o.cameraIndex = bv::slam::FeatureRef::kFrameCamera;
        o.keypointIndex = int32_t(f.detectedKeypoints.keypoints.size() - 1);
        o.outlier = state;
        world().observationIndex.addPointObservation(o);
        return o;
    }

    void gather(int32_t mode = bv::slam::kLocalBaLocalWindow)
    {
        bv::slam::LocalBaRequest request;
        request.requestMode = mode;
        ASSERT_TRUE(points->gatherFromWorld(earlier(), request, config, world()));
    }

    bv::slam::PointBaLandmark& landmark(const bv::slam::FeatureRef& ref)
    {
        return points->frames().at(ref.frame).landmarks.at(size_t(ref.slot));
    }

    // Gathers, prepares and classifies at the current values (no solve), as after a round.
    void classify(ceres::Problem& problem, int32_t round = 0)
    {
        gather();
        points->prepareProblemData(config, earlier());
        poses->addToProblem(round, earlier(), problem);
        points->addToProblem(round, earlier(), problem);
        points->afterRound(earlier(), problem, stats, nullptr);
    }

    static ceres::Problem::Options problemOptions()
    {
        ceres::Problem::Options options;
        options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        return options;
    }

    bv::SparseConfig config;
    WindowWorld window;
    std::shared_ptr<bv::slam::LocalBaPoseComponent> poses;
    std::shared_ptr<Component> points;
    bv::slam::LocalBaRoundStats stats;
};

} // namespace localba
