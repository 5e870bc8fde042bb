/*
 * Turns a frame's outcome into a status code and record by a chain of early returns, where the
 * first matching case wins. The loss latch and the poor-frame count carry over between calls and
 * change only for valid frames in model mode or by reset, so evaluate must run once per frame, in
 * frame order. The pose helpers keep no state.
 */
#include "tracking/dense/depthtracker/DepthTrackingStatus.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

constexpr int32_t kTrackingModeFrame = 0;
constexpr int32_t kTrackingModeModel = 1;
// Anchoring frames right after the countdown (re)starts during which a weak record stays weak.
constexpr int32_t kWeakCarryAfterReset = 5;
constexpr int32_t kWeakCarryOtherwise = 15;
constexpr float kRadiansToDegrees = 57.29577951308232f;

} // namespace

void TrackingStatusEvaluator::reset()
{
    m_lostLatch = false;
    m_poorCount = 0;
}

DepthTrackingStatus TrackingStatusEvaluator::evaluate(const TrackedFrameOutcome& frame,
                                                           int32_t trackingMode,
                                                           bool resumeAfterLoss,
                                                           int32_t anchorFrames, bool previousWeak)
{
    DepthTrackingStatus status;
    TrackerStatusDetails& record = status.record;
    if (!frame.frameValid) {
        record.flag0 = true;
        record.statusValue = m_rules.lostValue;
        return status;
    }
    record.flag6 = frame.frameConverged;
    record.statusValue = frame.modelCoverage;

    if (trackingMode == kTrackingModeFrame) {
        status.code = frame.rotationJump     ? kDepthTrackingJumpLost
                      : frame.frameConverged ? kDepthTrackingTracked
                                             : kDepthTrackingNotConverged;
        return status;
    }
    if (trackingMode != kTrackingModeModel)
        return status;

    // Counted before the too-near test, so a poor frame that is also too near still adds to the
    // run.
    if (frame.modelPoor) {
        ++m_poorCount;
    } else {
        m_poorCount = 0;
        m_lostLatch = false;
    }
    if (frame.modelTooNear) {
        record.flag2 = true;
        status.code = kDepthTrackingDegraded;
        return status;
    }
    if (frame.modelPoor) {
        record.flag1 = true;
        if (frame.rotationJump)
            m_lostLatch = true;
        // The latch outlives the jump: later poor frames stay lost until one with a good model
        // clears it. By count alone, a limit of 90 is passed on the 91st poor frame in a row.
        if (m_lostLatch || (!resumeAfterLoss && m_rules.maxPoorFrames >= 0 && m_poorCount > m_rules.maxPoorFrames)) {
            if (!resumeAfterLoss) {
                record.flag0 = true;
                status.code = kDepthTrackingLost;
            } else {
                status.code = kDepthTrackingJumpLost;
            }
        } else {
            status.code = kDepthTrackingDegraded;
        }
        return status;
    }
    if (frame.anchorCountdown > 0) {
        const int32_t carry = frame.anchorReset ? kWeakCarryAfterReset : kWeakCarryOtherwise;
        // With anchorFrames 30, a weak flag carries over at countdowns 30 to 26 after a reset,
        // otherwise at 30 to 16.
        if (previousWeak && frame.anchorCountdown > anchorFrames - carry)
            record.flag1 = true;
        record.flag3 = true;
        status.code = kDepthTrackingAnchoring;
        return status;
    }
    status.code = frame.frameConverged ? kDepthTrackingTracked : kDepthTrackingNotConverged;
    return status;
}

float rotationChangeDegrees(const Pose3f& a, const Pose3f& b)
{
    // std::max(0, NaN) returns 0, so without this test a NaN pose could come out as an angle of 0.
    if (a.hasNaN() || b.hasNaN())
        return NAN;
    // trace(R_aᵀ·R_b) is the sum of the element-wise products of the two rotations.
    float trace = 0.0f;
    for (int i = 0; i < 9; ++i)
        trace += a.m[i] * b.m[i];
    // The clamps absorb rounding that takes trace just past -1 or 3. A quarter turn has trace 1,
    // so w and v are both √2 and the result is 2·45 = 90.
    const float w = std::sqrt(std::max(0.0f, 1.0f + trace));     // 2·q.w
    const float v = std::sqrt(std::max(0.0f, 3.0f - trace));     // 2·|q.xyz|
    return 2.0f * std::atan2(v, w) * kRadiansToDegrees;
}

bool isRotationJump(float angleDegrees, int32_t anchorCountdown, float maxRotationJumpDeg)
{
    // While the countdown runs, even a 90 degree turn is no jump.
    return anchorCountdown <= 0 && std::fabs(angleDegrees) > maxRotationJumpDeg;
}

bool externalPoseFromSample(const ReferencedPose& sample, Pose3f& out)
{
    if (sample.frameId < 0 || sample.frameId > 2)
        return false;
    const Pose3f pose = sample.resolved();
    if (pose.hasNaN())
        return false;
    out = pose;
    return true;
}

} // namespace bv
