#pragma once

// What the World keeps for its local bundle adjustment (slam/window): the frames its runs hold
// pinned, the gravity alignment of the last write-back and its time, and the completions of
// background runs that wait for the World's queue.

#include "slam/records/FrameId.h"
#include "slam/world/WorldTask.h"

#include "base/geometry/Pose3.h"

#include <array>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace bv {
namespace slam {

// The alignment the write-back found between the World's gravity and its +Y axis.
struct GravityAlignmentRecord {
    double time = std::numeric_limits<double>::quiet_NaN(); // the live frame's mid-exposure
    Pose3d alignment;
    std::array<double, 3> gravity = {std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::quiet_NaN()};
};

struct LocalBaWorldState {
    // Frames held by runs, with the number of holds.
    std::unordered_map<FrameId, int32_t, FrameIdHash> pinnedFrames;
    GravityAlignmentRecord gravityAlignment; // written under the World's latestPoseMutex
    double lastWriteBackTime = std::numeric_limits<double>::quiet_NaN();
    // Refreshes of the map's line segments that write-backs asked of the background line job.
    int32_t lineRefreshRequests = 0;

    // Completions of background runs for the World's queue (neither parked in the slot nor
    // posted), taken under completionMutex.
    std::vector<WorldTask> pendingCompletions;
    std::mutex completionMutex;

    LocalBaWorldState() = default;
    // A copy (the World's snapshots) takes the pins and states, not the waiting completions.
    LocalBaWorldState(const LocalBaWorldState& other)
        : pinnedFrames(other.pinnedFrames), gravityAlignment(other.gravityAlignment),
          lastWriteBackTime(other.lastWriteBackTime),
          lineRefreshRequests(other.lineRefreshRequests)
    {
    }
    LocalBaWorldState& operator=(const LocalBaWorldState&) = delete;

    // One more hold on the frame (inserted with 1).
    void pinFrame(const FrameId& id) { ++pinnedFrames[id]; }
    // One hold less; nothing for a frame without an entry.
    void unpinFrame(const FrameId& id)
    {
        const auto found = pinnedFrames.find(id);
        if (found != pinnedFrames.end())
            --found->second;
    }
    // The holds on the frame (0 without an entry).
    int32_t pinCount(const FrameId& id) const
    {
        const auto found = pinnedFrames.find(id);
        return found == pinnedFrames.end() ? 0 : found->second;
    }
};

} // namespace slam
} // namespace bv
