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
Pose3d poseAt(double x, double y, double z, double yawDegrees = 0.0);

FeatureRef landmark(int64_t slot);

// One camera record in use (ids set, valid intrinsics) with the given role and body pose.
bv::slam::FrameImageData cameraRecord(const FrameId& owner, int32_t index, int32_t role,
                                      const Pose3d& bodyFromCamera = Pose3d::identity());

class LocalMap : public ::testing::Test
{
protected:
    std::shared_ptr<Frame> addKeyframe(uint64_t index, const Pose3d& pose,
                                       std::vector<bv::slam::FrameImageData> cameras = {});
    // Point observations of the landmark by the keyframes, through the given camera.
    void see(int64_t l, std::initializer_list<uint64_t> keyframes,
             int32_t camera = FeatureRef::kFrameCamera);
    void seeLine(int64_t l, std::initializer_list<uint64_t> keyframes);
    static std::vector<FeatureMatch> matches(std::initializer_list<int64_t> landmarks);
    std::shared_ptr<Frame> makeLiveFrame(const Pose3d& pose,
                                         std::vector<bv::slam::FrameImageData> cameras = {});

    bv::SparseConfig config;
    bv::slam::World world{config};
};

} // namespace local_map
