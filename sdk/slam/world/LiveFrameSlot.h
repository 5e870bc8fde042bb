#pragma once

// The unit in which a frame travels through the sparse SLAM pipeline: the shared Frame with its
// own IMU pre-integration, the four match lists of the frame and the flags and states the stages
// set on it. The World holds the live and the previous frame's slot, the slot whose features a
// background job prepares and the slots of recent non-keyframes.

#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"
#include "slam/records/ImuPreintegration.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

struct LiveFrameSlot {
    // Frame states.
    static constexpr int32_t kTrackPreviousFrame = 1;
    static constexpr int32_t kMatchAgainstMap = 3;

    std::unique_ptr<ImuPreintegration> preintegration; // made with the slot, fresh
    std::vector<FeatureMatch> matchesA;
    std::vector<FeatureMatch> matchesB;
    int32_t countA = 0;
    int32_t countB = 0;
    std::vector<FeatureMatch> matchesC;
    std::vector<FeatureMatch> matchesD;
    int32_t countC = 0;
    int32_t countD = 0;
    // Point matches the frame's first pose solve was given, countA of them kept: the solve against
    // the reference keyframe, or the map search's solve that stands in for it (a failed reference
    // solve, a relocalisation's search).
    int32_t referenceMatches = 0;
    // Point inliers of the last live pose solve whose measured depth that solve compared
    // (depthCheckedInliers of the live pose solving); 0 when it weighed no depth.
    int32_t depthCheckedInliers = 0;
    bool takenAsKeyframe = false; // set when the keyframe stage takes the frame
    std::shared_ptr<void> handle;
    bool isTrackingReference = false;
    bool featuresPrepared = false;
    bool dataReleased = false;
    int32_t frameState = 0;  // 1 track against the previous frame, 3 match against the map
    int32_t poseSource = 0;  // how the frame's pose was predicted
    bool trackingRestarted = false;
    int32_t priorSource = -1; // which prior refined the frame
    double priorTimestamp = std::numeric_limits<double>::quiet_NaN();
    uint8_t imuPoseApplied = 0;
    uint8_t relocalised = 0;
    uint8_t priorRejected = 0;
    uint8_t referenceTrackingFailed = 0; // tracking against the reference failed this frame
    // The reference frame the window-refinement step pre-integrated the IMU from (into
    // preintegration): its id and pose, and whether that happened for the current frame.
    FrameId imuReferenceId;
    Pose3d imuReferencePose;
    bool imuReferenceIntegrated = false;
    std::shared_ptr<Frame> frame;
    // The back end registered the frame as a keyframe candidate (registerKeyframeCandidate): the
    // per-frame step's keyframe decision takes it as its request.
    bool keyframeCandidate = false;

    LiveFrameSlot();
    LiveFrameSlot(const LiveFrameSlot&) = delete;
    // A deep copy: the pre-integration and the Frame are copied into objects of their own.
    LiveFrameSlot& operator=(const LiveFrameSlot& other);
    // Back to a fresh slot: a new pre-integration, empty lists, no frame.
    void reset();
    // The slot pool's hook (PooledHandle): the same as reset.
    void emptyForReuse() { reset(); }
    // Frees the bulky data of a retired frame: the frame's (Frame::releaseData), the
    // pre-integration, the last two match lists and, when dropImageData without keepKeypoints,
    // the first two; then sets dataReleased. Throws std::logic_error when the slot holds no frame.
    void releaseData(bool dropImageData, bool keepKeypoints);
};

// A new slot holding a deep copy of source (its own pre-integration and Frame); empty for an
// empty source.
std::shared_ptr<LiveFrameSlot> copyLiveFrameSlot(const std::shared_ptr<LiveFrameSlot>& source);

} // namespace slam
} // namespace bv
