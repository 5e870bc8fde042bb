/*
 * Chooses the frame to promote to keyframe, by one of several interchangeable rules. Each rule
 * takes the same const context and returns a frame handle, or null for no keyframe. Apart from
 * neverKeyframe, they give up at once while keyframing is disabled. Most weigh the live frame; the
 * window rule picks from the recent frames instead, and firstMatchKeyframePolicy chains other
 * rules taken from the settings.
 */
#include "tracking/dense/policies/KeyframePolicies.h"

#include "tracking/dense/policies/KeyframeCriterion.h"
#include "tracking/dense/policies/PolicyHelpers.h"

#include <algorithm>

namespace bv {

namespace {

// Window policy: frames after the latest keyframe before matches are weighed ...
constexpr int64_t kWindowMinFrames = 5;
// ... after which the last recent frame is taken regardless of the match drop ...
constexpr int64_t kWindowMaxFrames = 30;
// ... the match drop relative to the reference keyframe's observations that triggers it ...
constexpr double kWindowMatchDrop = 0.9;
// ... and the fewest matches a selected frame must keep.
constexpr int32_t kWindowMinMatches = 15;
// Window match-count mode that counts every point match.
constexpr int32_t kCountAllMatches = 1;

// Zero stands for no latest keyframe, which looks the same as a keyframe with index 0. Both
// callers therefore handle an empty map first.
int64_t latestKeyframeIndex(const SparsePolicyContext& context)
{
    const PolicyFrame* latest = context.latestKeyframe();
    return latest ? static_cast<int64_t>(latest->id.index) : 0;
}

} // namespace

PolicyFrameHandle neverKeyframe(const SparsePolicyContext&) { return nullptr; }

PolicyFrameHandle ratioKeyframePolicy(const SparsePolicyContext& context)
{
    const PolicyFrame* live = context.liveFrame();
    // The keypoint check also protects the division below from a zero count.
    if (!context.keyframingEnabled() || !live || live->keypoints.empty())
        return nullptr;
    if (!context.findKeyframe(context.referenceKeyframeId()))
        return live->handle;
    const SparsePolicySettings& s = context.settings();
    const int32_t tracked = policy::keptPointMatches(context);
    const float ratio =
        static_cast<float>(tracked) / static_cast<float>(live->keypoints.size());
    // Both limits must be undercut. With limits of 0.1 and 100, 80 tracked of 1000 keypoints
    // trigger a keyframe, while 120 of 2000 do not, despite the lower ratio of 0.06.
    if (ratio < s.trackedRatioLimit && tracked < s.trackedCountLimit)
        return live->handle;
    return nullptr;
}

PolicyFrameHandle criteriaKeyframePolicy(const SparsePolicyContext& context)
{
    const PolicyFrame* live = context.liveFrame();
    if (!context.keyframingEnabled() || !live)
        return nullptr;
    if (live->cameras.empty())
        return keyframeCriterion(context, -1) ? live->handle : nullptr;
    // The first camera that accepts decides for the whole frame. If every camera is marked skip,
    // no keyframe is made.
    for (size_t i = 0; i < live->cameras.size(); ++i) {
        if (live->cameras[i].skip)
            continue;
        if (keyframeCriterion(context, static_cast<int32_t>(i)))
            return live->handle;
    }
    return nullptr;
}

PolicyFrameHandle intervalKeyframePolicy(const SparsePolicyContext& context)
{
    const PolicyFrame* live = context.liveFrame();
    if (!context.keyframingEnabled() || !live)
        return nullptr;
    if (context.keyframeCount() == 0)
        return live->handle;
    // With the latest keyframe at index 40 and a gap of 10, frames from index 50 on qualify.
    const int64_t due = latestKeyframeIndex(context) + context.settings().keyframeFrameGap;
    return static_cast<int64_t>(live->id.index) >= due ? live->handle : nullptr;
}

PolicyFrameHandle windowKeyframePolicy(const SparsePolicyContext& context)
{
    const std::vector<PolicyFrameHandle>& recent = context.recentFrames();
    if (!context.keyframingEnabled() || recent.empty())
        return nullptr;
    // An empty map takes the first entry of the window, whereas later selections take the last.
    if (context.keyframeCount() == 0)
        return recent.front();
    const PolicyFrame* live = context.liveFrame();
    if (!live)
        return nullptr;
    const int64_t liveIndex = live->id.index;
    const int64_t latestIndex = latestKeyframeIndex(context);
    if (liveIndex < latestIndex + kWindowMinFrames)
        return nullptr;
    const int32_t matches = context.settings().windowMatchCountMode == kCountAllMatches
                                ? static_cast<int32_t>(context.pointMatches().size())
                                : policy::keptPointMatches(context);
    const double observations = context.referenceKeyframeObservations();
    // Against 100 reference observations, 85 matches trigger at once, while 95 wait until 30
    // frames have passed. Either way, fewer than 15 matches yield no keyframe, so a badly tracked
    // frame is not promoted even when overdue.
    if (liveIndex >= latestIndex + kWindowMaxFrames || matches <= kWindowMatchDrop * observations)
        return matches >= kWindowMinMatches ? recent.back() : nullptr;
    return nullptr;
}

PolicyFrameHandle timestampKeyframePolicy(const SparsePolicyContext& context)
{
    const PolicyFrame* live = context.liveFrame();
    if (!context.keyframingEnabled() || !live)
        return nullptr;
    if (context.keyframeCount() == 0)
        return live->handle;
    return policy::nearForcedTimestamp(context.settings().forcedKeyframeTimestamps,
                                       live->timestamp)
               ? live->handle
               : nullptr;
}

PolicyFrameHandle firstMatchKeyframePolicy(const SparsePolicyContext& context)
{
    if (!context.keyframingEnabled())
        return nullptr;
    // Order in the list is priority: later members are not called once one returns a frame. Unset
    // members are skipped. The list must not contain this policy itself, since it would read the
    // same list again and recurse.
    for (const KeyframePolicy& member : context.settings().keyframePolicyMembers) {
        if (!member)
            continue;
        if (PolicyFrameHandle frame = member(context))
            return frame;
    }
    return nullptr;
}

} // namespace bv
