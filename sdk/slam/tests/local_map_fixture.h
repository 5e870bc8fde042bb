#pragma once

// A small hand-built keyframe map in a World for the back end's neighbourhood tests: keyframes
// at chosen poses (optionally with camera records), landmarks seen by chosen keyframes, match
// lists naming landmarks, and a live frame.

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <vector>

namespace local_map {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using Ids = std::vector<FrameId>;

inline FrameId kf(uint64_t index) { return FrameId{2, index}; }

// Camera at (x, y, z) whose optical axis is turned yawDegrees about the y axis.
inline Pose3d poseAt(double x, double y, double z, double yawDegrees = 0.0)
{
    constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;
    const double a = yawDegrees * kRadiansPerDegree;
    Pose3d pose = Pose3d::identity();
    pose.m[0] = std::cos(a);
    pose.m[2] = -std::sin(a);
    pose.m[6] = std::sin(a);
    pose.m[8] = std::cos(a);
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

inline FeatureRef landmark(int64_t slot)
{
    FeatureRef ref;
    ref.frame = FrameId{9, 9};
    ref.camera = 0;
    ref.detection = static_cast<int32_t>(slot);
    ref.slot = slot;
    return ref;
}

// One camera record in use (ids set, valid intrinsics) with the given role and body pose.
inline bv::slam::FrameImageData cameraRecord(const FrameId& owner, int32_t index, int32_t role,
                                             const Pose3d& bodyFromCamera = Pose3d::identity())
{
    bv::slam::FrameImageData record;
    record.frameId = owner;
    record.cameraIndex = index;
    record.cameraRole = role;
    record.cameraKind = 3;
    record.primaryIntrinsics = KV::Intrinsics(640, 480, 500.f, 500.f, 320.f, 240.f, 0.f, 0.f,
                                              0.f, 0.f, 0.f);
    record.bodyFromCamera = bodyFromCamera;
    return record;
}

class LocalMap : public ::testing::Test
{
protected:
    std::shared_ptr<Frame> addKeyframe(uint64_t index, const Pose3d& pose,
                                       std::vector<bv::slam::FrameImageData> cameras = {})
    {
        auto frame = std::make_shared<Frame>();
        frame->id = kf(index);
        frame->cameras = std::move(cameras);
        for (auto& record : frame->cameras)
            record.owner = frame.get();
        frame->setPose(pose);
        world.map.insert(frame);
        world.observationIndex.addFrame(frame->id);
        return frame;
    }
    // Point observations of the landmark by the keyframes, through the given camera.
    void see(int64_t l, std::initializer_list<uint64_t> keyframes,
             int32_t camera = FeatureRef::kFrameCamera)
    {
        for (uint64_t k : keyframes) {
            FeatureMatch o;
            o.frameId = kf(k);
            o.feature = landmark(l);
            o.cameraIndex = camera;
            o.keypointIndex = static_cast<int32_t>(l);
            world.observationIndex.addPointObservation(o);
        }
    }
    void seeLine(int64_t l, std::initializer_list<uint64_t> keyframes)
    {
        for (uint64_t k : keyframes) {
            FeatureMatch o;
            o.frameId = kf(k);
            o.feature = landmark(l);
            o.cameraIndex = FeatureRef::kFrameCamera;
            o.keypointIndex = static_cast<int32_t>(l);
            world.observationIndex.addLineObservation(o);
        }
    }
    static std::vector<FeatureMatch> matches(std::initializer_list<int64_t> landmarks)
    {
        std::vector<FeatureMatch> out;
        for (int64_t l : landmarks) {
            FeatureMatch m;
            m.feature = landmark(l);
            out.push_back(m);
        }
        return out;
    }
    std::shared_ptr<Frame> makeLiveFrame(const Pose3d& pose,
                                         std::vector<bv::slam::FrameImageData> cameras = {})
    {
        world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        auto frame = std::make_shared<Frame>();
        frame->id = FrameId{2, 1000};
        frame->cameras = std::move(cameras);
        for (auto& record : frame->cameras)
            record.owner = frame.get();
        frame->setPose(pose);
        world.liveFrameSlot->frame = frame;
        return frame;
    }

    bv::SparseConfig config;
    bv::slam::World world{config};
};

} // namespace local_map
