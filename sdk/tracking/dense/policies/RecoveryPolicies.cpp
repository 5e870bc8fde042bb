/*
 * Decides whether the live frame should become the recovery reference, answering its handle or an
 * empty one. Five of the policies first ask commonRule and go on to their own test only when it
 * leaves the matter open; the timestamp and first-match policies make their own checks instead.
 * Nothing is stored here: each answer is computed from the context, and installing the new
 * reference is left to the caller.
 */
#include "tracking/dense/policies/RecoveryPolicies.h"

#include "tracking/dense/policies/KeyframeCriterion.h"
#include "tracking/dense/policies/PolicyHelpers.h"
#include "tracking/dense/policies/ViewOverlap.h"

#include <cmath>

namespace bv {

namespace {

// The overlap test fails below this share of the live camera's view.
constexpr double kMinViewOverlap = 0.75;

// The live frame when the common rule decides (no reference yet, or tracking); sets `decided`.
PolicyFrameHandle commonRule(const SparsePolicyContext& context, bool& decided)
{
    // An empty answer with `decided` set is final, so callers must test the flag and not the
    // handle.
    decided = true;
    const PolicyFrame* live = context.liveFrame();
    if (!context.recoveryEnabled() || !live)
        return nullptr;
    if (!context.recoveryReference().frame ||
        context.status() == SparsePolicyContext::kStatusTracking)
        return live->handle;
    // Reaching this point proves that recovery is on and that both the live frame and the
    // reference exist. The policies rely on it when they dereference the two without further
    // checks.
    decided = false;
    return nullptr;
}

// The camera of the live frame whose view the overlap test uses: the reference's camera index
// when the live frame has it, else its first active camera; -1 when none.
int32_t overlapCamera(const PolicyFrame& live, int32_t referenceCamera)
{
    if (referenceCamera >= 0 && referenceCamera < static_cast<int32_t>(live.cameras.size()))
        return referenceCamera;
    return policy::firstActiveCamera(live);
}

} // namespace

// Runs the cheap rotation and distance tests before the optional overlap test and stops at the
// first one exceeded. It reads neither the status nor the recovery switch, so those conditions are
// the caller's to check.
bool exceedsMotion(const SparsePolicyContext& context)
{
    const PolicyFrame* live = context.liveFrame();
    const PolicyRecoveryReference reference = context.recoveryReference();
    if (!live || !reference.frame)
        return false;
    const SparsePolicySettings& s = context.settings();
    // World from reference, followed by live from world, gives the reference camera's pose in the
    // live camera's frame.
    const Pose3d relative = live->inversePose * reference.frame->pose;
    if (rotationAngleDegrees(relative) > s.motionAngleLimitDeg)
        return true;
    const BVVector3<double> t = relative.translation();
    // Comparing squares avoids a square root: with a limit of 0.5, a translation of (0.3, 0.4,
    // 0.1) gives 0.26 against 0.25 and counts as exceeded.
    if (t.x * t.x + t.y * t.y + t.z * t.z > s.motionDistanceLimit * s.motionDistanceLimit)
        return true;
    if (s.motionOverlapTest) {
        const int32_t cameraIndex = overlapCamera(*live, reference.cameraIndex);
        // Without a usable camera the overlap test is left out, and the motion counts as within
        // limits.
        if (cameraIndex >= 0) {
            const PolicyCamera& camera = live->cameras[cameraIndex];
            const double overlap =
                viewOverlap(camera.intrinsics, camera.width, camera.height, relative.toFloat(),
                            std::numeric_limits<float>::quiet_NaN());
            if (overlap < kMinViewOverlap)
                return true;
        }
    }
    return false;
}

PolicyFrameHandle intervalReferencePolicy(const SparsePolicyContext& context)
{
    bool decided;
    PolicyFrameHandle answer = commonRule(context, decided);
    if (decided)
        return answer;
    const PolicyFrame* live = context.liveFrame();
    // Widening to 64 bits before adding keeps a large unsigned index from wrapping. With the
    // reference at index 100 and a gap of 15, frame 115 is the first to be answered.
    const int64_t due = static_cast<int64_t>(context.recoveryReference().frame->id.index) +
                        context.settings().referenceFrameGap;
    return static_cast<int64_t>(live->id.index) >= due ? live->handle : nullptr;
}

PolicyFrameHandle matchReferencePolicy(const SparsePolicyContext& context)
{
    bool decided;
    PolicyFrameHandle answer = commonRule(context, decided);
    if (decided)
        return answer;
    if (context.status() != SparsePolicyContext::kStatusRecovering)
        return nullptr;
    const SparsePolicySettings& s = context.settings();
    // Rejected matches count here too, unlike in keptPointMatches.
    const int32_t points = static_cast<int32_t>(context.pointMatches().size());
    const int32_t all = points + context.lineMatchCount();
    const bool fewPoints = points < s.minPointMatches;
    // The check on `all` prevents a division by zero. With the starting limits of 20 and 0.5, 30
    // points and 40 lines pass the count test but give a share of 0.43, so the live frame is
    // answered.
    const bool smallShare =
        all > 0 && static_cast<float>(points) / static_cast<float>(all) < s.minPointShare;
    return fewPoints || smallShare ? context.liveFrame()->handle : nullptr;
}

PolicyFrameHandle coverageReferencePolicy(const SparsePolicyContext& context)
{
    bool decided;
    PolicyFrameHandle answer = commonRule(context, decided);
    // No test of its own follows: an undecided common rule means the existing reference stays.
    return decided ? answer : nullptr;
}

PolicyFrameHandle motionReferencePolicy(const SparsePolicyContext& context)
{
    bool decided;
    PolicyFrameHandle answer = commonRule(context, decided);
    if (decided)
        return answer;
    const PolicyFrame* live = context.liveFrame();
    // The NaN test comes first so that a frame without a valid pose never replaces the reference
    // on the strength of a meaningless relative motion.
    return !live->pose.hasNaN() && exceedsMotion(context) ? live->handle : nullptr;
}

PolicyFrameHandle brightnessReferencePolicy(const SparsePolicyContext& context)
{
    bool decided;
    PolicyFrameHandle answer = commonRule(context, decided);
    if (decided)
        return answer;
    const PolicyFrame* live = context.liveFrame();
    const PolicyRecoveryReference reference = context.recoveryReference();
    const int32_t liveCamera = policy::firstActiveCamera(*live);
    const auto& referenceCameras = reference.frame->cameras;
    // Both indices are checked because the reference's camera index belongs to another frame's
    // camera list, which may differ in length.
    if (liveCamera < 0 || reference.cameraIndex < 0 ||
        reference.cameraIndex >= static_cast<int32_t>(referenceCameras.size()))
        return nullptr;
    const float x = referenceCameras[reference.cameraIndex].meanIntensity;
    const float y = live->cameras[liveCamera].meanIntensity;
    // The change is relative to the live camera, so it is not symmetric: a reference mean of 60
    // against a live 100 gives 0.4, the reverse about 0.67. A NaN mean makes the comparison below
    // false and keeps the reference.
    const float change = std::fabs(1.0f - x / y);
    return change >= context.settings().brightnessChangeLimit ? live->handle : nullptr;
}

PolicyFrameHandle timestampReferencePolicy(const SparsePolicyContext& context)
{
    const PolicyFrame* live = context.liveFrame();
    if (!context.recoveryEnabled() || !live)
        return nullptr;
    // Status is not consulted here, so while tracking an existing reference is replaced only at a
    // forced timestamp.
    if (!context.recoveryReference().frame)
        return live->handle;
    return policy::nearForcedTimestamp(context.settings().forcedReferenceTimestamps,
                                       live->timestamp)
               ? live->handle
               : nullptr;
}

PolicyFrameHandle firstMatchReferencePolicy(const SparsePolicyContext& context)
{
    if (!context.recoveryEnabled())
        return nullptr;
    for (const RecoveryPolicy& member : context.settings().recoveryPolicyMembers) {
        // Calling an empty std::function would throw, so unset members are passed over.
        if (!member)
            continue;
        if (PolicyFrameHandle frame = member(context))
            return frame;
    }
    return nullptr;
}

} // namespace bv
