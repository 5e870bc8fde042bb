#pragma once

// A small World for the loop-closure tests: keyframes of one session one second apart, chained by
// IMU intervals, each with a grid of keypoints whose descriptors name a scene point (keypoint i
// of every keyframe sees scene point i) and, for the first `mapped` keypoints, a landmark hosted
// by the keyframe at that scene point in its own coordinates. Keyframes share no observation
// unless linked. The map poses may differ from the true poses the landmarks are placed with, so
// that a loop reveals drift.

#include "keyframe_road_fixture.h"

#include "slam/backend/KeyframeFollowUp.h"
#include "slam/records/Frame.h"
#include "slam/records/ImuInterval.h"
#include "slam/records/LoopConstraint.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace loopworld {

using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LoopConstraint;
using bv::slam::World;

constexpr size_t kKeypoints = 60;
constexpr uint64_t kSession = 0; // the fixture frames' session word

// A rigid pose turned by yaw (radians) about +Y at position (x, y, z).
inline Pose3d yawPose(double yaw, double x, double y, double z)
{
    Pose3d pose = Pose3d::identity();
    pose.r(0, 0) = std::cos(yaw);
    pose.r(0, 2) = std::sin(yaw);
    pose.r(2, 0) = -std::sin(yaw);
    pose.r(2, 2) = std::cos(yaw);
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

// Keyframe k of a World that turns once round in seven steps (keyframe 7 looks where keyframe 0
// does): yaw 2π·k/7 on a circle of 0.5 m.
inline Pose3d turnPose(uint64_t k)
{
    const double yaw = 2.0 * M_PI * double(k) / 7.0;
    return yawPose(yaw, 0.5 * std::sin(yaw), 0.0, 0.5 * std::cos(yaw));
}

// The scene points, the same for every World: a fixed draw in a 4 m box.
inline const std::vector<std::array<double, 3>>& scenePoints()
{
    static const std::vector<std::array<double, 3>> points = [] {
        std::mt19937 generator(7);
        std::uniform_real_distribution<double> coordinate(-2.0, 2.0);
        std::vector<std::array<double, 3>> out(kKeypoints);
        for (auto& p : out)
            p = {coordinate(generator), coordinate(generator), coordinate(generator)};
        return out;
    }();
    return points;
}

class LoopWorld
{
public:
    explicit LoopWorld(const bv::SparseConfig& config = bv::SparseConfig()) : world(config)
    {
        world.sessionId = kSession;
        world.imuChains[kSession] = std::make_shared<bv::slam::ImuIntervalChain>();
    }

    // Keyframe `index` at time `index` seconds with the map pose `pose`; its first `mapped`
    // keypoints get landmarks placed with the true pose `truth`.
    std::shared_ptr<Frame> addKeyframe(uint64_t index, const Pose3d& pose, const Pose3d& truth,
                                       size_t mapped = kKeypoints)
    {
        auto frame = keyframe_road_fixture::makeFrame(
            index, double(index), keyframe_road_fixture::gridKeypoints(kKeypoints, [](size_t) {
                return 2.0;
            }),
            pose);
        frame->keyframeStatus = 2;
        world.map.insert(frame);
        for (size_t i = 0; i < mapped; ++i) {
            const FeatureRef ref = bv::slam::pointLandmarkForKeypoint(world, frame, uint32_t(i));
            const auto& p = scenePoints()[i];
            const BVVector3<double> local =
                truth.inversed() * BVVector3<double>{p[0], p[1], p[2]};
            frame->pointFeature(ref)->assignPosition({local.x, local.y, local.z});
        }
        bv::slam::ImuIntervalChain& chain = *world.imuChains[kSession];
        if (chain.keyframeCount() == 0)
            chain.start(frame->id);
        else
            chain.append(std::make_shared<bv::slam::ImuInterval>(
                chain.newestFrameId(), frame->id, double(index) - 1.0, double(index)));
        world.lastKeyframeId = frame->id;
        world.recentKeyframes.push_front(frame->id);
        return frame;
    }
    std::shared_ptr<Frame> addKeyframe(uint64_t index, const Pose3d& pose)
    {
        return addKeyframe(index, pose, pose);
    }

    std::shared_ptr<Frame> frame(uint64_t index) const
    {
        return world.map.findFrameShared(FrameId{kSession, index});
    }
    static FrameId id(uint64_t index) { return FrameId{kSession, index}; }

    // Makes the two keyframes share observations (one covisibility weight).
    void link(uint64_t a, uint64_t b) { world.observationIndex.table(0).addEdge(id(a), id(b)); }

    // The constraint between keyframes a (older) and b with the given loop correction: its
    // relative similarity is S(A)⁻¹ ∘ correction ∘ S(B) of their map poses.
    std::shared_ptr<LoopConstraint> constraintWithCorrection(uint64_t a, uint64_t b,
                                                             const bv::Sim3<double>& correction,
                                                             int32_t inliers = 20) const
    {
        auto c = std::make_shared<LoopConstraint>();
        c->frameA = id(a);
        c->frameB = id(b);
        c->timeA = double(a);
        c->timeB = double(b);
        const bv::Sim3<double> worldFromA = bv::Sim3<double>::fromPose(frame(a)->pose);
        const bv::Sim3<double> worldFromB = bv::Sim3<double>::fromPose(frame(b)->pose);
        c->relative = worldFromA.inverse() * correction * worldFromB;
        c->inlierCount = inliers;
        return c;
    }

    World world;
};

} // namespace loopworld
