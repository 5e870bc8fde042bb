#pragma once

// A sparse tracker's World staged for the sparse-map query: a live frame at the origin looking
// down +z and one local keyframe, at the origin too, holding one point feature at `position`
// that `matches` matches confirmed.

#include "slam/records/Frame.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <array>
#include <memory>

namespace slamtest {

inline void stageOneMapPoint(bv::SparseTracker& tracker, const std::array<double, 3>& position, int32_t matches)
{
    bv::slam::World& world = *tracker.world();
    const bv::slam::FrameId keyframeId{0, 1};
    auto keyframe = std::make_shared<bv::slam::Frame>();
    keyframe->frameId() = keyframeId;
    keyframe->pose = Pose3d::identity();
    keyframe->inversePose = Pose3d::identity();
    bv::slam::FeatureRef ref;
    ref.frame = keyframeId;
    ref.camera = bv::slam::FeatureRef::kFrameCamera;
    ref.slot = 0;
    bv::slam::PointFeature point;
    point.ref = ref;
    point.trackedCount = matches;
    point.assignPosition({position[0], position[1], position[2]});
    keyframe->pointFeatures.push_back(point);
    world.map.insertFrame(keyframe);
    world.observationIndex.addFrame(keyframeId);
    bv::slam::FeatureMatch observation;
    observation.frameId = keyframeId;
    observation.feature = ref;
    observation.cameraIndex = 0;
    observation.keypointIndex = 0;
    world.observationIndex.addPointObservation(observation);
    world.localKeyframeIds = {keyframeId};
    world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    auto live = std::make_shared<bv::slam::Frame>();
    live->pose = Pose3d::identity();
    live->inversePose = Pose3d::identity();
    world.liveFrameSlot->frame = live;
}

} // namespace slamtest
