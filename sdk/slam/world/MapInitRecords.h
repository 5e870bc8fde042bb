#pragma once

// What the World keeps for starting the map of a World without depth: the statistics of the
// attempts, the reset request, the two-view correspondences and tracked reference keypoints,
// the start frames read from a loaded map and the pool of candidate references. The times and
// poses of the frames the last start used are the World's mapInit* members.

#include "features/keypoints/KeyPoint.h"
#include "slam/records/FrameId.h"
#include "slam/records/FrameParts.h"
#include "slam/records/KeypointPairMatch.h"
#include "slam/world/LiveFrameSlot.h"

#include "base/geometry/Pose3.h"

#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

// Failure statistics of the map start: failure count (too few correspondences, points or
// inliers) and second count (ambiguous motion, too little parallax).
struct MapInitCounts {
    int32_t failureCount = 0;
    int32_t secondCount = 0;
};

// The statistics window of the attempts.
struct MapInitRecord {
    static constexpr int32_t kMoreFailures = 1;      // the window closed with more failures
    static constexpr int32_t kNotMoreFailures = 2;   // ... with at most as many as second counts

    double windowStart = std::numeric_limits<double>::quiet_NaN(); // seconds, SDK clock
    MapInitCounts counts;
    int32_t windowOutcome = 0;
};

// The two frames of a start read from a saved map (NaN when absent).
struct LoadedMapInitFrames {
    double refFrameTimestamp = std::numeric_limits<double>::quiet_NaN();
    double liveFrameTimestamp = std::numeric_limits<double>::quiet_NaN();
    Pose3d refWorldFromColor = Pose3d::identity();
    Pose3d liveWorldFromColor = Pose3d::identity();
};

struct MapInitState {
    // Set by an attempt that needs a fresh reference; the World's reset clears it.
    bool resetRequested = false;
    // The live frame with which the last start completed.
    FrameId frameId;
    // The keyframe a replayed start made at the recorded reference time. Frames tracked against
    // their predecessor replace the World's last keyframe meanwhile, so the replay keeps its own.
    FrameId recordedReferenceId;
    // Two-view correspondences: query = reference keypoint, index = live keypoint, cost = distance.
    std::vector<KeypointPairMatch> correspondences;
    // The reference keypoints moved to their latest match (tracked correspondences).
    std::vector<KeyPoint> trackedKeypoints;
    MapInitRecord record;
    LoadedMapInitFrames loadedFrames;
    // Candidate references, oldest first.
    std::list<std::shared_ptr<LiveFrameSlot>> candidates;
    // The listeners every new map point shares (none until a stage installs them).
    std::shared_ptr<FeatureListenerList> pointListeners;

    // What a snapshot of the World keeps: everything but the candidate slots.
    MapInitState snapshot() const
    {
        MapInitState copy;
        copy.resetRequested = resetRequested;
        copy.frameId = frameId;
        copy.recordedReferenceId = recordedReferenceId;
        copy.correspondences = correspondences;
        copy.trackedKeypoints = trackedKeypoints;
        copy.record = record;
        copy.loadedFrames = loadedFrames;
        copy.pointListeners = pointListeners;
        return copy;
    }
    // The World's reset: a new reference is to be found.
    void resetAttempt()
    {
        resetRequested = false;
        correspondences.clear();
        trackedKeypoints.clear();
    }
};

} // namespace slam
} // namespace bv
