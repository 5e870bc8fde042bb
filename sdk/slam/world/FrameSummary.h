#pragma once

// The small fixed-layout summary of the live frame the World publishes at the end of every
// per-frame step (World::frameSummary holds one): the pose to report, the sensor's velocity in
// the world, the feature kinds tracked and the frame's tracking status. The sparse tracker copies
// it into its output; the pose prediction history snapshots it.

#include "slam/records/FrameParts.h"

#include <cstdint>

namespace bv {
namespace slam {

struct FrameSummary {
    Pose3d pose;                          // reported world-from-body pose
    Vector3 sensorVelocity = kNaNVector3; // of the IMU, world coordinates, m/s
    int32_t featureKinds = 0;             // the World's trackedFeatureKinds (1, 2 or 3)
    int32_t trackingStatus = 0;           // 0 uninitialised, 1 initial, 2 tracking, 3 lost
};

// The summary the window refinement's last per-frame task publishes (World::refinementSummary
// holds one): the refinement verdict (the World's refinementCounter), then the same pose, sensor
// velocity and status as the frame summary.
struct RefinementSummary {
    int32_t verdict = 0;
    Pose3d pose;
    Vector3 sensorVelocity = kNaNVector3;
    int32_t trackingStatus = 0;
};

} // namespace slam
} // namespace bv
