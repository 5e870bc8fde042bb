/*
 * Computes the next status code from the current one and the live slot's data. Apart from small
 * differences in order, each policy keeps the status while the status policy is inactive, then
 * lets a release rule force status 1, and only then applies its own measure. The match and
 * coverage policies use different limits depending on the current status, so a value near one
 * limit does not flip the status back and forth. The policies keep no state; the World supplies
 * the current status on each call.
 */
#include "tracking/dense/policies/StatusPolicies.h"

#include "tracking/dense/policies/PolicyHelpers.h"

#include <cmath>
#include <vector>

namespace bv {

namespace {

constexpr int32_t kTracking = SparsePolicyContext::kStatusTracking;
constexpr int32_t kRecovering = SparsePolicyContext::kStatusRecovering;
// Coverage grid: columns across the image, and the occupied shares that keep recovering from
// tracking (status 1) and from any other status.
constexpr int32_t kCoverageColumns = 5;
constexpr double kCoverageWhileTracking = 0.75;
constexpr double kCoverageOtherwise = 0.65;

// Two independent rules, either of which suffices. The first needs both settings on and a live
// frame that is not a keyframe; the second needs the check enabled and a component that is present
// but not ready.
bool releaseRuleHolds(const SparsePolicyContext& context)
{
    const SparsePolicySettings& s = context.settings();
    if (s.keyframeRelease && !context.liveFrameIsKeyframe() && s.releaseFlag)
        return true;
    return s.externalReadinessCheck && context.hasExternalComponent() &&
           !context.externalComponentReady();
}

// Share of the grid cells over the camera that hold at least one point match's keypoint.
double occupiedShare(const SparsePolicyContext& context, const PolicyFrame& live,
                     const PolicyCamera& camera)
{
    if (camera.width <= 0 || camera.height <= 0)
        return 0.0;
    // Rounding up makes five square cells span the whole width. A 640 by 480 camera gets cells of
    // 128 pixels and 4 rows, 20 cells in all, the last row reaching past the image.
    const int32_t cell = (camera.width + kCoverageColumns - 1) / kCoverageColumns;
    const int32_t rows = (camera.height + cell - 1) / cell;
    std::vector<char> occupied(static_cast<size_t>(rows) * kCoverageColumns, 0);
    const std::vector<PolicyKeypoint>& keypoints =
        camera.keypoints.empty() ? live.keypoints : camera.keypoints;
    for (const PolicyPointMatch& match : context.pointMatches()) {
        // Match indices may not fit the list chosen above, and the default of -1 means no
        // keypoint.
        if (match.keypointIndex < 0 ||
            match.keypointIndex >= static_cast<int32_t>(keypoints.size()))
            continue;
        const PolicyKeypoint& k = keypoints[match.keypointIndex];
        // Written as negated comparisons so that NaN coordinates are dropped as well, before the
        // conversion to integers.
        if (!(k.x >= 0.0f) || !(k.y >= 0.0f))
            continue;
        const int32_t column = static_cast<int32_t>(k.x / cell);
        const int32_t row = static_cast<int32_t>(k.y / cell);
        // A cell is marked rather than counted up, so many matches in one cell weigh no more than
        // a single one.
        if (column < kCoverageColumns && row < rows)
            occupied[static_cast<size_t>(row) * kCoverageColumns + column] = 1;
    }
    int32_t count = 0;
    for (char c : occupied)
        count += c;
    return static_cast<double>(count) / static_cast<double>(occupied.size());
}

} // namespace

int32_t windowStatusPolicy(const SparsePolicyContext& context)
{
    const int32_t status = context.status();
    if (!context.statusPolicyActive())
        return status;
    if (releaseRuleHolds(context))
        return kTracking;
    const PolicyFrame* live = context.liveFrame();
    // Leaving status 1 needs no live frame; the frame window matters only for the way back.
    if (status == kTracking)
        return kRecovering;
    if (!live)
        return status;
    // With the last good frame at 100 and a window of 10 the end is 109: frame 108 still answers
    // 3, frame 109 answers 1. Signed 64-bit arithmetic keeps the sum from wrapping.
    const int64_t windowEnd = static_cast<int64_t>(context.lastGoodFrameIndex()) +
                              context.settings().statusFrameWindow - 1;
    return static_cast<int64_t>(live->id.index) < windowEnd ? kRecovering : kTracking;
}

int32_t timeStatusPolicy(const SparsePolicyContext& context)
{
    const int32_t status = context.status();
    // A missing last good time ends the decision before the release rules are asked, and it keeps
    // NaN out of the sum at the end.
    if (!context.statusPolicyActive() || std::isnan(context.lastGoodTime()))
        return status;
    if (releaseRuleHolds(context))
        return kTracking;
    if (status == kTracking)
        return kRecovering;
    const PolicyFrame* live = context.liveFrame();
    if (!live)
        return status;
    const SparsePolicySettings& s = context.settings();
    // This test precedes the hold flag and the hold time, so past the limit neither of them can
    // change the answer.
    if (!std::isnan(s.statusTimeLimit) && live->midExposureTime > s.statusTimeLimit)
        return kRecovering;
    if (context.holdFlag())
        return status;
    // With a last good time of 12.0 s and a hold time of 1.0 s, a mid-exposure time of 12.9 s
    // answers 3 and 13.0 s answers 1.
    return live->midExposureTime >= context.lastGoodTime() + s.holdTime ? kTracking : kRecovering;
}

int32_t matchStatusPolicy(const SparsePolicyContext& context)
{
    const int32_t status = context.status();
    if (!context.statusPolicyActive())
        return status;
    if (releaseRuleHolds(context))
        return kTracking;
    const SparsePolicySettings& s = context.settings();
    const int32_t points = static_cast<int32_t>(context.pointMatches().size());
    // Entering status 3 depends on the point count alone: with the starting limit of 50, it takes
    // 51 matches.
    if (status == kTracking)
        return points > s.statusMatchLimit ? kRecovering : kTracking;
    if (points <= s.lowMatchCount)
        return kTracking;
    // Having passed the low-count test, 30 points with 20 lines give 0.6 and stay in 3, while 30
    // with 40 give 0.43 and fall back to 1 at the starting limit of 0.5.
    const float share =
        static_cast<float>(points) / static_cast<float>(points + context.lineMatchCount());
    return share > s.pointShareLimit ? kRecovering : kTracking;
}

int32_t coverageStatusPolicy(const SparsePolicyContext& context)
{
    const int32_t status = context.status();
    if (!context.statusPolicyActive())
        return status;
    if (releaseRuleHolds(context))
        return kTracking;
    const PolicyFrame* live = context.liveFrame();
    const int32_t cameraIndex = live ? policy::lastActiveCamera(*live) : -1;
    if (cameraIndex < 0)
        return kTracking;
    const double share = occupiedShare(context, *live, live->cameras[cameraIndex]);
    // On a 20-cell grid, entering status 3 takes 16 occupied cells, but 14 are enough to stay
    // there, since the share must exceed the limit.
    const double limit = status == kTracking ? kCoverageWhileTracking : kCoverageOtherwise;
    return share > limit ? kRecovering : kTracking;
}

int32_t firstChangeStatusPolicy(const SparsePolicyContext& context)
{
    const int32_t status = context.status();
    if (!context.statusPolicyActive())
        return status;
    if (releaseRuleHolds(context))
        return kTracking;
    for (const StatusPolicy& member : context.settings().statusPolicyMembers) {
        if (!member)
            continue;
        const int32_t answer = member(context);
        // A member that repeats the current status counts as having no opinion, so the order of
        // members decides between differing answers.
        if (answer != status)
            return answer;
    }
    return status;
}

} // namespace bv
