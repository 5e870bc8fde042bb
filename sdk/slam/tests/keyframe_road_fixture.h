#pragma once

// Builders of the keyframe road's tests: RGB-D frames whose keypoints are the projections of known
// world points (with their camera depths), live slots holding them, and a World around them.

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace keyframe_road_fixture {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::LiveFrameSlot;

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;
constexpr float kFocal = 500.0f;

inline KV::Intrinsics pinhole()
{
    return KV::Intrinsics(kWidth, kHeight, kFocal, kFocal, kWidth / 2.0f, kHeight / 2.0f, 0, 0, 0,
                          0, 0);
}

// A keypoint at pixel (x, y) with a measured depth (NaN: none).
struct KeypointSample {
    float x;
    float y;
    double depth;
};

inline Pose3d offsetPose(double x, double y, double z)
{
    Pose3d pose = Pose3d::identity();
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

// A frame-level RGB-D frame (camera kind 1) of session 0 taken at `time`, at `pose`, at rest.
inline std::shared_ptr<Frame> makeFrame(uint64_t index, double time,
                                        const std::vector<KeypointSample>& keypoints,
                                        const Pose3d& pose = Pose3d::identity())
{
    auto frame = std::make_shared<Frame>();
    frame->id = FrameId{0, index};
    frame->cameraKind = 1;
    frame->primaryIntrinsics = pinhole();
    frame->primaryMetadata.intrinsics = pinhole();
    frame->primaryMetadata.timestamp = time;
    frame->primaryMetadata.cameraKind = 0;
    frame->primaryMetadata.instantExposure = 1; // mid-exposure at the timestamp
    frame->levelScales = {1.0, 1.2, 1.44};
    for (size_t i = 0; i < keypoints.size(); ++i) {
        bv::KeyPoint k;
        k.x = keypoints[i].x;
        k.y = keypoints[i].y;
        k.octave = 0;
        k.size = 7.0f;
        frame->detectedKeypoints.keypoints.push_back(k);
        bv::slam::Descriptor descriptor{};
        descriptor[0] = uint8_t(i);
        descriptor[1] = uint8_t(i >> 8);
        frame->detectedKeypoints.descriptors.push_back(descriptor);
        frame->detectedKeypoints.depths.push_back(keypoints[i].depth);
    }
    frame->setPose(pose);
    frame->linearVelocity = {0.0, 0.0, 0.0};
    frame->angularVelocity = {0.0, 0.0, 0.0};
    return frame;
}

// `count` keypoints on a grid, the i-th at depth depthOf(i).
template <typename DepthOf>
std::vector<KeypointSample> gridKeypoints(size_t count, DepthOf depthOf)
{
    std::vector<KeypointSample> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back({20.0f + float(i % 40) * 15.0f, 20.0f + float(i / 40) * 15.0f, depthOf(i)});
    return out;
}

inline std::shared_ptr<LiveFrameSlot> slotOf(const std::shared_ptr<Frame>& frame,
                                             int32_t trackingMethod)
{
    auto slot = std::make_shared<LiveFrameSlot>();
    slot->frame = frame;
    slot->frameState = trackingMethod;
    return slot;
}

// A match of keypoint `keypoint` of the frame's own camera with `landmark`.
inline FeatureMatch matchOf(const FrameId& observer, int32_t keypoint, const FeatureRef& landmark,
                            int32_t provisional = 0)
{
    return FeatureMatch::make(observer, FeatureMatch::locationOf(FeatureRef::kFrameCamera, keypoint),
                              landmark, provisional, 0, 0);
}

} // namespace keyframe_road_fixture
