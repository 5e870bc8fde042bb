#pragma once

// How a refined frame of a dense tracker (the depth tracker, the model keyframe tracker and the
// live intensity tracker) becomes the tracker's status code and status record, and the small pose decisions of its track step: the rotation-jump test and the pose of
// an externally given sample.
//
// Status codes: -1 none or lost; 0 lost after a rotation jump, or a latched loss while resuming is
// allowed; 1 degraded (model too near, or model term poor); 2 anchoring; 3 tracked without
// convergence; 4 tracked and converged.
//
// The status record is the base's TrackerStatusDetails read as: flag0 lost, flag1 weak,
// statusValue coverage (the depth tracker's: of the model view, or of the frame reference
// without one), flag2 too close, flag3 anchored, flag6 converged (the record's first quality
// flag; flag5, the orientation-only flag, is the tracker wrapper's and stays clear here); a
// cleared record is the default-constructed one (every flag clear, coverage NaN, flag4 set).

#include "base/geometry/Pose3.h"
#include "tracking/records/ReferencedPose.h"
#include "tracking/tracker/TrackerRecords.h"

#include <cmath>
#include <cstdint>

namespace bv {

enum DepthTrackingCode : int32_t {
    kDepthTrackingLost = -1,
    kDepthTrackingJumpLost = 0,
    kDepthTrackingDegraded = 1,
    kDepthTrackingAnchoring = 2,
    kDepthTrackingNotConverged = 3,
    kDepthTrackingTracked = 4,
};

// Frames in a row with a poor model term after which, with resuming off, the tracker is lost.
constexpr int32_t kMaxPoorFramesWithoutResume = 90;

// What the evaluation reads of the last refined frame.
struct TrackedFrameOutcome {
    bool frameValid = false;
    bool frameConverged = false;
    bool rotationJump = false;
    float modelCoverage = NAN;
    // Refinement state of the frame.
    bool modelPoor = false;
    bool modelTooNear = false;
    bool anchorReset = false;
    int32_t anchorCountdown = 0;
};

struct DepthTrackingStatus {
    int32_t code = kDepthTrackingLost;
    TrackerStatusDetails record; // cleared
};

// What differs between the trackers sharing the evaluation.
struct TrackingStatusRules {
    // Poor model frames in a row after which, with resuming off, the tracker is lost; negative for
    // no limit (the loss then comes only from a latched rotation jump).
    int32_t maxPoorFrames = kMaxPoorFramesWithoutResume;
    // The status value of a frame that was not tracked.
    float lostValue = 0.0f;
};

// The keyframe trackers' rules: no poor-frame limit, and an untracked frame's record stays
// cleared (value NaN).
inline TrackingStatusRules keyframeTrackerStatusRules()
{
    return TrackingStatusRules{-1, NAN};
}

class TrackingStatusEvaluator
{
public:
    explicit TrackingStatusEvaluator(TrackingStatusRules rules = TrackingStatusRules()) : m_rules(rules) {}

    // The status of a frame. previousWeak is the weak flag of the last record.
    DepthTrackingStatus evaluate(const TrackedFrameOutcome& frame, int32_t trackingMode,
                                 bool resumeAfterLoss, int32_t anchorFrames, bool previousWeak);
    // Clears the loss latch and the poor-frame count.
    void reset();

    bool lostLatch() const { return m_lostLatch; }
    int32_t poorCount() const { return m_poorCount; }

private:
    TrackingStatusRules m_rules;
    bool m_lostLatch = false;
    int32_t m_poorCount = 0;
};

// The angle in degrees between the rotations of two poses, 2·atan2(|q.xyz|, q.w) of the
// quaternion of R_aᵀ·R_b; NaN when either pose holds a NaN.
float rotationChangeDegrees(const Pose3f& a, const Pose3f& b);

// A jump: the countdown has run out and |angle| exceeds the limit. A NaN angle is no jump, and an
// angle exactly at the limit is none either.
bool isRotationJump(float angleDegrees, int32_t anchorCountdown, float maxRotationJumpDeg);

// The pose an external sample stands for: its pose (frame id 0) or its pose composed with the
// inverse of its first or second frame transform (1 and 2). False, with out untouched, for any
// other kind or when the result holds a NaN: such a sample must leave the tracker as it was.
bool externalPoseFromSample(const ReferencedPose& sample, Pose3f& out);

} // namespace bv
