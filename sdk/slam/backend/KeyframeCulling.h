#pragma once

// Culling of redundant keyframes after a keyframe insertion: a keyframe whose close point
// observations (depth within newPointDepthLimit) are mostly seen, at the same or a finer scale,
// by enough other keyframes adds little and is retired at once or queued in the World's pending
// removals (framesToRetire) when removals are deferred. A second rule caps the keyframe count
// (maxKeyframes), one keyframe per run. Keyframes that must stay are never culled: the newest
// of each IMU chain, culling-protected ones, held ones in the hold modes, and (with the inertial
// span rule) those whose intervals span too long a time. On the World's queue, without locks;
// retired keyframes are released on the World's release queue.

#include "slam/world/FrameRetirement.h"
#include "slam/records/covisibility/CovisibilityTable.h"
#include "slam/records/FrameId.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;

// The clock of a culling run (milliseconds); tests inject their own.
using CullingClock = std::function<double()>;

// The fraction of a keyframe's observations that the covisible-support variant (hold mode 4)
// needs on landmarks hosted elsewhere and seen more than kSupportObservationCount times.
constexpr double kSupportRatio = 0.9;
constexpr uint64_t kSupportObservationCount = 3;
// Intervals of the chain that must follow a keyframe before the inertial span rule lets it go.
constexpr int32_t kSpanRuleIntervalsAfter = 20;
// The keyframe limit never takes one of the live chain's newest this many intervals (at least).
constexpr int32_t kLimitSparedIntervals = 10;

// True when removals are deferred (deferredRemovalBudgetMs is a number).
bool deferredRemovalEnabled(const SparseConfig& config);

// Whether a run that started at startMs must stop: more than cullingTimeBudgetMs has passed (when
// it is a number), or removals are deferred, pauseCullingWhilePending is set and removals wait.
bool cullingBudgetExceeded(const SparseConfig& config, const World& world, double startMs,
                           const CullingClock& clock);

// The keyframe when it may be culled, else empty: it must be in the map, its session must have
// an IMU chain of which it is not the newest frame, and intervals must end and start at it; in
// hold modes 2 and 3 it must be neither the newest recent keyframe nor held; with the inertial
// span rule (keyframeOptimizationStageEnabled or spanRuleSwitch2, inertialPoseCoupling at least
// 1) a span of its two intervals beyond inertialCullSpanShort keeps it unless
// inertialCullSpanLong is a number the span stays within and kSpanRuleIntervalsAfter intervals
// follow; culling-protected keyframes and recent keyframes with camera records stay.
std::shared_ptr<Frame> keyframeCullingCandidate(const SparseConfig& config, const World& world,
                                                const FrameId& candidate);

// Over the keyframe's point observations: (redundant, close). An observation is close when its
// keypoint's depth lies in [0, newPointDepthLimit] (a monocular camera, or one without depths,
// counts every observation as close); it is redundant when its landmark's observation weight
// exceeds redundantObservationCount and that many observations of other map keyframes were made
// on a level at most one coarser. A keyframe without observations gives (0, 0).
std::pair<int32_t, int32_t> countRedundantObservations(const SparseConfig& config,
                                                       const World& world, const Frame& keyframe);

// The keyframe limit: when more than maxKeyframes (a positive value) keyframes stay beyond the
// pending removals, one keyframe that ends an interval of an IMU chain (not the chain's newest,
// not among the live chain's newest max(recentKeyframeCount, 10) intervals, not held in the live
// chain, not protected, not pending) goes by keyframeLimitCriterion; with
// keepKeyframeGraphConnected the first per chain whose removal keeps the graph connected.
void enforceKeyframeLimit(const SparseConfig& config, World& world, RetiredFrames& retired);

// The stage body after the keyframe `keyframe` was inserted (nothing in hold mode 0; the
// covisible-support variant in mode 4). With at least two keyframes in the map, every seed
// (modes 2 and 3: the settled frames, or only the oldest with seedWithOldestSettledFrame; else
// the new keyframe) offers its strongest covisible keyframes, and those whose redundant close
// observations exceed redundancyRatio of their close ones are removed (sparing the newest of
// them with spareNewestRedundantKeyframe), within cullingTimeBudgetMs. Then the keyframe limit;
// with releaseSeedsAfterCulling 1 the seeds lose their hold entries; the retired keyframes go to
// the release queue.
void cullRedundantKeyframes(const SparseConfig& config, World& world, const FrameId& keyframe);
void cullRedundantKeyframes(const SparseConfig& config, World& world, const FrameId& keyframe,
                            const CullingClock& clock);

// Hold mode 4: every keyframe within two covisibility edges of `keyframe` (itself and the
// oldest newest-frame of the IMU chains excluded) that may be culled goes when more than
// kSupportRatio of its observations are on landmarks hosted by another keyframe and seen more
// than kSupportObservationCount times.
void cullKeyframesByCovisibleSupport(const SparseConfig& config, World& world,
                                     const FrameId& keyframe);

// A covisibility walk's visitor that collects the frames it visits, leaving out the excluded ones.
class ExcludingFrameCollector : public CovisibilityVisitor
{
public:
    ExcludingFrameCollector(std::vector<FrameId>& out, std::vector<FrameId> excluded)
        : m_out(out), m_excluded(std::move(excluded))
    {
    }
    void visitFrame(const FrameId& frame) override;

private:
    std::vector<FrameId>& m_out;
    std::vector<FrameId> m_excluded;
};

} // namespace slam
} // namespace bv
