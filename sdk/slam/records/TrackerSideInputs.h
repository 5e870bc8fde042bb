#pragma once

// What the sparse tracker queues for the World between frames: relative poses measured by an
// outside source and input events of the engine. The tracker fills them and moves them into the
// World before each frame; the World fills in the frame identifiers and attachments.

#include "slam/records/FrameId.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

// A relative pose between two times (seconds), startTime ≤ endTime.
struct ExternalPoseRecord {
    double startTime = 0;
    double endTime = 0;
    double rotation[4] = {0, 0, 0, 1}; // unit quaternion x, y, z, w
    double translation[3] = {0, 0, 0}; // metres
    FrameId fromFrame;
    FrameId toFrame;
    std::vector<std::shared_ptr<void>> attachments;
    int32_t flags = 0;
};

// An input event of the engine, carried whole: the World reads its fields.
struct TrackerInputEvent {
    int32_t identifier = -1;
    uint64_t source = 0;
    double values[4] = {0, 0, 0, 0};
    int32_t kind = 0;
    std::vector<double> first;
    std::vector<double> second;
    uint64_t value = 0;
    std::vector<double> third;
};

} // namespace slam
} // namespace bv
