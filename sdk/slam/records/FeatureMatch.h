#pragma once

// The association of one keypoint or line segment of a frame with a landmark: the element of
// every match list of the live frame and camera records, and the observation record of the
// observation index. 72 bytes, a plain value; its first 48 bytes (frame and landmark) are the
// observation's key.

#include "slam/records/FrameId.h"

#include <cstdint>
#include <limits>

namespace bv {
namespace slam {

struct FeatureMatch {
    static constexpr int32_t kUnsetIndex = std::numeric_limits<int32_t>::max();
    // Depth states of the observed keypoint or segment.
    static constexpr int32_t kNoDepth = 0;
    static constexpr int32_t kDepthFromStereoOrMesh = 1;
    static constexpr int32_t kDepthFromDepthImage = 2;

    FrameId frameId;                  // the observing frame
    FeatureRef feature;               // the observed landmark
    int32_t cameraIndex = kUnsetIndex; // camera record of the keypoint; 17765 the frame's own set
    int32_t keypointIndex = kUnsetIndex; // index in that camera's detected keypoints
    // Observation kind of the writer; for matches of the live frame, 1 for a provisional match
    // carried over from a prediction that a later search may replace.
    int32_t provisional = 0;
    // Status word: 1 once the pose refinement rejected the match.
    int32_t outlier = 0;
    // Code given by the producer (0, 1 or 2).
    int32_t matchTag = 0;
    int32_t depthState = kNoDepth;

    // Camera index in the low 32 bits, keypoint index in the high 32 bits.
    uint64_t location() const
    {
        return static_cast<uint32_t>(cameraIndex) |
               (static_cast<uint64_t>(static_cast<uint32_t>(keypointIndex)) << 32);
    }

    // The location word of a keypoint (or segment) of a camera.
    static uint64_t locationOf(int32_t camera, int32_t keypoint)
    {
        return static_cast<uint32_t>(camera) |
               (static_cast<uint64_t>(static_cast<uint32_t>(keypoint)) << 32);
    }

    // A match of frame `frameId` at `location` (camera index low, keypoint index high) with
    // `feature`: the observation kind, the writer's further value, 0, then the depth state.
    static FeatureMatch make(const FrameId& frameId, uint64_t location, const FeatureRef& feature,
                             int32_t kind, int32_t further, int32_t depthState)
    {
        FeatureMatch match;
        match.frameId = frameId;
        match.feature = feature;
        match.cameraIndex = static_cast<int32_t>(static_cast<uint32_t>(location));
        match.keypointIndex = static_cast<int32_t>(static_cast<uint32_t>(location >> 32));
        match.provisional = kind;
        match.outlier = further;
        match.matchTag = 0;
        match.depthState = depthState;
        return match;
    }
};

static_assert(sizeof(FeatureMatch) == 72, "FeatureMatch is a 72-byte record");

// The other names the stages use for the same record.
using MatchRecord = FeatureMatch;
using PointObservation = FeatureMatch;
using Observation = FeatureMatch;

} // namespace slam
} // namespace bv
