/*
 * Thins out the map after a keyframe insertion. cullRedundantKeyframes picks seed frames, asks the
 * covisibility graph for their neighbours, drops those keyframeCullingCandidate refuses, weighs
 * the rest with countRedundantObservations and hands the losers to removeKeyframe. A removal
 * either goes into the run's RetiredFrames at once or leaves only an id in framesToRetire.
 * enforceKeyframeLimit comes after that pass, so its count already reflects what the pass removed
 * or queued. dispatchRetiredFrames has to follow the last retirement, because it hands on
 * everything the run gathered. Hold mode 4 replaces the whole sequence with a test of its own.
 */
#include "slam/backend/KeyframeCulling.h"

#include "base/profiling/SteadyClock.h"
#include "slam/records/ImuInterval.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv {
namespace slam {

namespace keyframe_culling {

// Hold modes treated specially here. Another value, such as 1, passes both early exits of
// cullRedundantKeyframes and takes the ordinary path with the new keyframe as its only seed.
constexpr int32_t kHoldModeOff = 0;
constexpr int32_t kHoldModeKeyframeAndNeighbours = 2;
constexpr int32_t kHoldModeKeyframe = 3;
constexpr int32_t kHoldModeCovisibleSupport = 4;
constexpr int32_t kMonocularCamera = 3;
constexpr int32_t kOldestFirst = 0;
constexpr int32_t kFewestUniqueObservations = 1;
constexpr int32_t kFastestTurning = 2;

// Decides two things that belong together: cullingSeeds then starts from the settled frames, and
// keyframeCullingCandidate then refuses referenced keyframes and the newest recent one.
bool seedsFromSettledFrames(const SparseConfig& config)
{
    return config.triangulationHoldMode() == kHoldModeKeyframeAndNeighbours ||
           config.triangulationHoldMode() == kHoldModeKeyframe;
}

// The ordering key keyframes are compared by: the frame index, which grows with insertion.
uint64_t keyframeStamp(const Frame& keyframe) { return keyframe.id.w1; }

// Chains are keyed by session, the id's w0. Null stands for a session without a chain, and callers
// must test for it. The pointer is borrowed from the World.
const ImuIntervalChain* chainOf(const World& world, const FrameId& id)
{
    const auto found = world.imuChains.find(id.w0);
    return found == world.imuChains.end() ? nullptr : found->second.get();
}

// The keypoint set and camera kind an observation's camera index names in the frame.
struct ObservingCamera {
    const KeypointSet* keypoints = nullptr;
    int32_t kind = 0;
};

// A frame without camera records answers with its own keypoints whatever index is given. An index
// outside the records gives a null keypoint set, which both callers check. The pointer refers into
// the frame, so it must not outlive it.
ObservingCamera observingCamera(const Frame& frame, int32_t camera)
{
    if (frame.cameras.empty() || camera == Frame::kFrameCamera)
        return {&frame.detectedKeypoints, frame.cameraKind};
    if (camera < 0 || size_t(camera) >= frame.cameras.size())
        return {};
    const Frame::ImageData& record = frame.cameras[size_t(camera)];
    return {&record.detectedKeypoints, record.cameraKind};
}

// The octave of the observing keypoint; -1 when the observation names no keypoint of the frame.
int32_t observedOctave(const Frame& frame, const FeatureMatch& observation)
{
    const ObservingCamera camera = observingCamera(frame, observation.cameraIndex);
    if (!camera.keypoints || observation.keypointIndex < 0 ||
        size_t(observation.keypointIndex) >= camera.keypoints->keypoints.size())
        return -1;
    return camera.keypoints->keypoints[size_t(observation.keypointIndex)].octave;
}

// Whether the observation counts as close: a camera with depths needs the keypoint's depth within
// [0, limit]; a monocular camera or one without depths counts every observation.
bool isCloseObservation(const Frame& frame, const FeatureMatch& observation, double limit)
{
    const ObservingCamera camera = observingCamera(frame, observation.cameraIndex);
    if (!camera.keypoints)
        return false;
    const std::vector<double>& depths = camera.keypoints->depths;
    if (camera.kind == kMonocularCamera || depths.empty())
        return true;
    if (observation.keypointIndex < 0 || size_t(observation.keypointIndex) >= depths.size())
        return false;
    const double depth = depths[size_t(observation.keypointIndex)];
    return !std::isnan(depth) && depth >= 0.0 && depth <= limit;
}

// An observation is redundant when enough other keyframes saw the landmark at least about as
// finely. With redundantObservationCount 3 and the keypoint on octave 2, three other map keyframes
// that saw it on octaves 0 to 3 suffice, while one on octave 4 does not count.
bool isRedundantObservation(const SparseConfig& config, const World& world, const Frame& keyframe,
                            const FeatureMatch& observation)
{
    int32_t weight = 0;
    const ObservationGraph::ObservationMap* others = nullptr;
    try {
        others = &world.pointLandmarkObservations(observation.feature, weight);
    } catch (const std::out_of_range&) {
        // A landmark the graph cannot look up has no proven support, so its observation speaks for
        // keeping the keyframe.
        return false;
    }
    // Cheap exit before the walk over the observers. The weight alone cannot settle the question,
    // since the loop below still leaves out this keyframe, frames no longer in the map and coarser
    // views.
    if (weight <= config.redundantObservationCount)
        return false;
    const int32_t octave = observedOctave(keyframe, observation);
    int32_t seen = 0;
    for (const auto& entry : *others) {
        if (seen >= config.redundantObservationCount)
            break;
        const FeatureMatch& other = entry.second;
        if (other.frameId == keyframe.id)
            continue;
        const std::shared_ptr<Frame> frame = world.map.findFrameShared(other.frameId);
        if (!frame)
            continue;
        const int32_t otherOctave = observedOctave(*frame, other);
        if (otherOctave >= 0 && otherOctave <= octave + 1)
            ++seen;
    }
    return seen >= config.redundantObservationCount;
}

// The single place where the redundancy pass and the limit choose between retiring now and
// queuing. Queuing stores just the id, so the frame is not added to retired.
void removeKeyframe(const SparseConfig& config, World& world, std::shared_ptr<Frame> keyframe,
                    RetiredFrames& retired)
{
    if (deferredRemovalEnabled(config))
        world.framesToRetire.insert(keyframe->id);
    else
        retireFrame(config, keyframe, world, retired);
}

// Without a live frame the World's own session id stands in, with a zero frame index. The caller
// reads only w0.
FrameId liveSession(const World& world)
{
    if (world.liveFrameSlot && world.liveFrameSlot->frame)
        return world.liveFrameSlot->frame->id;
    return FrameId{world.sessionId, 0};
}

// The settled list may be empty. The redundancy pass then has nothing to do, but the keyframe
// limit still runs.
std::vector<FrameId> cullingSeeds(const SparseConfig& config, const World& world,
                                  const FrameId& keyframe)
{
    if (!seedsFromSettledFrames(config))
        return {keyframe};
    std::vector<FrameId> settled;
    world.collectUnreferencedFrames(settled);
    if (!config.seedWithOldestSettledFrame || settled.empty())
        return settled;
    // Compares w1 alone, so the session part of the id plays no role in which frame is oldest.
    const auto oldest = std::min_element(
        settled.begin(), settled.end(),
        [](const FrameId& a, const FrameId& b) { return a.w1 < b.w1; });
    return {*oldest};
}

} // namespace keyframe_culling

using namespace keyframe_culling;

// Keeps the order of the walk. The linear search suits the exclusion list used here, which holds
// at most two ids.
void ExcludingFrameCollector::visitFrame(const FrameId& frame)
{
    if (std::find(m_excluded.begin(), m_excluded.end(), frame) == m_excluded.end())
        m_out.push_back(frame);
}

bool deferredRemovalEnabled(const SparseConfig& config)
{
    return !std::isnan(config.deferredRemovalBudgetMs());
}

// Either limit can be off by itself: a NaN time budget disables the first test, a NaN removal
// budget the second. With pausing on, the first removal a run queues ends its redundancy pass at
// the next check, and a run that starts with removals waiting examines no seed.
bool cullingBudgetExceeded(const SparseConfig& config, const World& world, double startMs,
                           const CullingClock& clock)
{
    if (!std::isnan(config.cullingTimeBudgetMs) &&
        clock() - startMs > double(config.cullingTimeBudgetMs))
        return true;
    return deferredRemovalEnabled(config) && config.pauseCullingWhilePending &&
           !world.framesToRetire.empty();
}

// Answers only whether a keyframe may go, not whether it is worth keeping. Both culling variants
// call it before weighing observations; the keyframe limit applies its own, shorter set of
// conditions.
std::shared_ptr<Frame> keyframeCullingCandidate(const SparseConfig& config, const World& world,
                                                const FrameId& candidate)
{
    std::shared_ptr<Frame> keyframe = world.map.findFrameShared(candidate);
    const ImuIntervalChain* chain = chainOf(world, candidate);
    if (!keyframe || !chain || candidate == chain->newestFrameId())
        return nullptr;
    if (seedsFromSettledFrames(config)) {
        if (!world.recentKeyframes.empty() && world.recentKeyframes.front() == candidate)
            return nullptr;
        if (world.isFrameReferenced(candidate))
            return nullptr;
    }
    // The first frame of a chain has no interval ending at it, so it stays, just as the newest
    // does.
    const ImuIntervalChain::IntervalPtr previous = chain->findEndingAt(candidate);
    const ImuIntervalChain::IntervalPtr next = chain->find(candidate);
    if (!previous || !next)
        return nullptr;
    // The time one interval would have to bridge if this keyframe went. With short 0.5 and long 3,
    // a span of 0.4 passes freely, 2 passes only if at least 20 intervals follow the next frame,
    // and 3.5 keeps the keyframe.
    const double span = next->endTime() - previous->startTime();
    const bool spanRule = (config.keyframeOptimizationStageEnabled || config.spanRuleSwitch2) &&
                          config.inertialPoseCoupling >= 1;
    if (spanRule && span > double(config.inertialCullSpanShort)) {
        if (std::isnan(config.inertialCullSpanLong))
            return nullptr;
        if (chain->intervalsAfterFrame(next->endFrameId()) < kSpanRuleIntervalsAfter)
            return nullptr;
        if (span > double(config.inertialCullSpanLong))
            return nullptr;
    }
    if (keyframe->cullingProtected)
        return nullptr;
    // Being recent protects only frames with camera records. A recent frame without them can still
    // be culled here.
    if (!keyframe->cameras.empty() &&
        std::find(world.recentKeyframes.begin(), world.recentKeyframes.end(), candidate) !=
            world.recentKeyframes.end())
        return nullptr;
    return keyframe;
}

// Observations that are not close enter neither number, so far points can neither save nor condemn
// a keyframe. The first number never exceeds the second.
std::pair<int32_t, int32_t> countRedundantObservations(const SparseConfig& config,
                                                       const World& world, const Frame& keyframe)
{
    const auto& frames = world.observationIndex.pointGraph->frames();
    const auto observations = frames.find(keyframe.id);
    if (observations == frames.end())
        return {0, 0};
    int32_t redundant = 0, close = 0;
    for (const auto& entry : observations->second) {
        const FeatureMatch& observation = entry.second;
        if (!isCloseObservation(keyframe, observation, config.newPointDepthLimit))
            continue;
        ++close;
        if (isRedundantObservation(config, world, keyframe, observation))
            ++redundant;
    }
    return {redundant, close};
}

void enforceKeyframeLimit(const SparseConfig& config, World& world, RetiredFrames& retired)
{
    // Keyframes already queued for removal are subtracted, otherwise each run would remove another
    // one while the queue waits. With a limit of 50, 52 frames in the map and 2 pending, nothing
    // happens.
    const int64_t limit = config.maxKeyframes;
    if (limit <= 0 ||
        int64_t(world.map.frameCount()) - int64_t(world.framesToRetire.size()) <= limit)
        return;
    const int64_t spared = std::max<int64_t>(config.recentKeyframeCount, kLimitSparedIntervals);
    const int32_t criterion = config.keyframeLimitCriterion;
    // The starting value lets a first candidate win: the maximum for the two criteria that look
    // for the lowest score, 0 for the one that looks for the highest. The comparisons include
    // equality, so of equal scores the later one visited wins.
    double best = criterion == kFastestTurning ? 0.0
                                               : double(std::numeric_limits<int32_t>::max());
    const World::SessionId live = liveSession(world).w0;
    std::shared_ptr<Frame> chosen;
    for (const auto& entry : world.imuChains) {
        if (!entry.second)
            continue;
        const ImuIntervalChain::IntervalList& intervals = entry.second->intervals();
        const bool liveChain = entry.first == live;
        int64_t following = int64_t(intervals.size());
        for (const ImuIntervalChain::IntervalPtr& interval : intervals) {
            // From here on this is the number of intervals after the current one, so 0 marks the
            // interval that ends at the chain's newest frame. In a live chain of 15 intervals with
            // 10 spared, the values run from 14 down to 0 and only the first five intervals are
            // considered.
            --following;
            if (!interval || following == 0 || (liveChain && following < spared))
                continue;
            const FrameId candidate = interval->endFrameId();
            if (liveChain && world.isFrameReferenced(candidate))
                continue;
            std::shared_ptr<Frame> keyframe = world.map.findFrameShared(candidate);
            if (!keyframe || keyframe->cullingProtected || world.framesToRetire.count(candidate))
                continue;
            // Such a keyframe is taken without a score. The break leaves only this chain's
            // intervals, and the next chain is still searched.
            if (config.keepKeyframeGraphConnected() &&
                world.observationIndex.canRemoveFrame(world, FrameRetirementRules(), candidate)) {
                chosen = keyframe;
                break;
            }
            double score = 0.0;
            bool take = true;
            if (criterion == kOldestFirst) {
                score = double(int32_t(uint32_t(keyframeStamp(*keyframe))));
                take = score <= best;
            } else if (criterion == kFewestUniqueObservations) {
                const auto counts = countRedundantObservations(config, world, *keyframe);
                // Close observations that are not redundant: 40 close with 30 redundant score 10.
                score = double(counts.second - counts.first);
                take = score <= best;
            } else if (criterion == kFastestTurning) {
                const Vector3& w = keyframe->angularVelocity;
                score = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
                take = score >= best; // false for NaN
            }
            if (take) {
                chosen = keyframe;
                best = score;
            }
        }
    }
    if (chosen)
        removeKeyframe(config, world, chosen, retired);
}

void cullRedundantKeyframes(const SparseConfig& config, World& world, const FrameId& keyframe)
{
    cullRedundantKeyframes(config, world, keyframe, [] { return nowInMilliseconds(); });
}

void cullRedundantKeyframes(const SparseConfig& config, World& world, const FrameId& keyframe,
                            const CullingClock& clock)
{
    if (config.triangulationHoldMode() == kHoldModeOff)
        return;
    if (config.triangulationHoldMode() == kHoldModeCovisibleSupport) {
        cullKeyframesByCovisibleSupport(config, world, keyframe);
        return;
    }
    if (world.map.frameCount() < 2)
        return;
    // Held by shared pointer so that the release step can keep the retired frames beyond this
    // call.
    auto retired = std::make_shared<RetiredFrames>();
    const std::vector<FrameId> seeds = cullingSeeds(config, world, keyframe);
    // Taken after the seeds are gathered, so that work is not charged to the budget. The budget is
    // checked before each seed and each candidate; a candidate already being weighed is finished.
    const double start = clock();
    std::shared_ptr<Frame> spared;
    std::vector<FrameId> candidates;
    bool stopped = false;
    for (const FrameId& seed : seeds) {
        if (stopped || cullingBudgetExceeded(config, world, start, clock))
            break;
        // A seed may have left the map, for instance as a neighbour retired while an earlier seed
        // was handled.
        if (!world.map.findFrameShared(seed))
            continue;
        candidates.clear();
        world.observationIndex.bestCovisibleFrames(
            ObservationIndex::kPointKind, seed,
            size_t(std::max<int32_t>(config.cullingCovisibleMaxCount, 0)),
            uint32_t(std::max<int32_t>(config.cullingCovisibleMinWeight, 0)), candidates);
        // A count of 0 would mean every neighbour to the table.
        if (config.cullingCovisibleMaxCount <= 0)
            candidates.clear();
        for (const FrameId& id : candidates) {
            if (cullingBudgetExceeded(config, world, start, clock)) {
                stopped = true;
                break;
            }
            // The same neighbour can come up again under another seed. Without the comparison the
            // spared keyframe would meet itself below and be removed.
            std::shared_ptr<Frame> candidate = keyframeCullingCandidate(config, world, id);
            if (!candidate || candidate == spared)
                continue;
            const std::pair<int32_t, int32_t> counts =
                countRedundantObservations(config, world, *candidate);
            // Strictly greater, so a keyframe with no close observations stays. With a ratio of
            // 0.5 and 10 close observations, 5 redundant ones keep it and 6 remove it.
            if (!(float(counts.first) > float(counts.second) * config.redundancyRatio))
                continue;
            // Holds back the newest redundant keyframe seen so far across all seeds. For stamps 5,
            // 9, 7 in that order, 5 is held first, 9 takes its place and 5 is removed, then 7 is
            // removed and 9 survives.
            if (config.spareNewestRedundantKeyframe) {
                if (!spared) {
                    spared = candidate;
                    continue;
                }
                if (keyframeStamp(*candidate) > keyframeStamp(*spared))
                    std::swap(candidate, spared);
            }
            removeKeyframe(config, world, candidate, *retired);
        }
    }
    // Reached after an early stop too: the time budget limits only the loop above, not the
    // keyframe limit, the release of the seeds or the dispatch.
    enforceKeyframeLimit(config, world, *retired);
    if (config.releaseSeedsAfterCulling == 1)
        for (const FrameId& seed : seeds)
            world.frameReferenceCounts.erase(seed);
    dispatchRetiredFrames(config, world, retired);
}

// Collects the whole neighbourhood before retiring anything, so the walk never runs over a graph
// that is being changed. Removals here are immediate even when deferral is configured, and no time
// budget applies.
void cullKeyframesByCovisibleSupport(const SparseConfig& config, World& world,
                                     const FrameId& keyframe)
{
    std::vector<FrameId> excluded{keyframe};
    const FrameId oldestNewest = minImuChainLastFrameId(world);
    if (oldestNewest.isValid())
        excluded.push_back(oldestNewest);
    std::vector<FrameId> collected;
    ExcludingFrameCollector collector(collected, excluded);
    world.observationIndex.traverseCovisibility(ObservationIndex::kPointKind, keyframe, 2,
                                                collector);
    auto retired = std::make_shared<RetiredFrames>();
    const ObservationGraph& graph = *world.observationIndex.pointGraph;
    for (const FrameId& id : collected) {
        // Checked and looked up anew for each id, because earlier turns of the loop may have
        // retired frames. The empty test also keeps the ratio below from dividing by zero.
        std::shared_ptr<Frame> candidate = keyframeCullingCandidate(config, world, id);
        const auto observations = graph.frames().find(id);
        if (!candidate || observations == graph.frames().end() ||
            observations->second.empty())
            continue;
        uint64_t supported = 0;
        for (const auto& entry : observations->second) {
            const FeatureRef& landmark = entry.second.feature;
            // A landmark hosted by the candidate itself never counts as support, however often it
            // was seen. Others need at least four observations.
            if (landmark.frame != id &&
                graph.landmarkObservationCount(landmark) > kSupportObservationCount)
                ++supported;
        }
        // Exactly the ratio is not enough: 9 supported of 10 keeps the keyframe, 19 of 20 retires
        // it.
        if (double(supported) / double(observations->second.size()) > kSupportRatio)
            retireFrame(config, candidate, world, *retired);
    }
    dispatchRetiredFrames(config, world, retired);
}

} // namespace slam
} // namespace bv
