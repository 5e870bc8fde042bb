#pragma once

// The sparse configuration of the recorded TUM runs through the tracker's own road: the map
// maintenance on (recent-landmark culling, neighbour fusion, triangulation and the keyframe window
// optimisation; keyframe culling runs by default) with at most 15 keyframes, and the loss handling
// that resets the World keeping its inertial state, so that the frame after a loss starts a new
// map. Without an IMU the live pose is predicted by the constant-velocity motion model of the
// recent frames (the default takes the previous frame's pose, which a turn of two degrees between
// frames leaves some twenty pixels off). Keyframes are counted, and the point culling and the
// window write-back leave their timings.

#include "slam/backend/RecentLandmarkCulling.h"
#include "slam/records/SparseConfig.h"
#include "slam/window/LocalBaDriver.h"

namespace tumroad {

constexpr int32_t kMaxKeyframes = 15;

inline bv::SparseConfig maintainedRoadConfig()
{
    bv::SparseConfig config;
    config.pointCullingEnabled() = true;
    config.neighbourFusionEnabled() = true;
    config.keyframeOptimizationStageEnabled = true;
    config.triangulatePoints = true;
    config.keepPoseOnLoss = true;
    config.relocaliseOnLoss = true;
    config.alwaysCountKeyframes = true;
    config.maxKeyframes = kMaxKeyframes;
    config.posePredictionPolicy = 1; // the motion model
    config.enabledFlags = {bv::slam::kRecentPointCullingTimeMetric,
                           bv::slam::kLocalBaWriteBackTimeFlag};
    return config;
}

} // namespace tumroad
