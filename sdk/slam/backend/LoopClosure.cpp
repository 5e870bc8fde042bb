#include "slam/backend/LoopClosure.h"

#include "slam/backend/HeadingSweep.h"
#include "slam/backend/KeyframeFollowUp.h"
#include "slam/backend/LoopCandidates.h"
#include "slam/backend/MapPointHelpers.h"
#include "slam/matching/LandmarkMerging.h"
#include "slam/records/Frame.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/ImuInterval.h"
#include "slam/records/LoopConstraint.h"
#include "slam/records/SparseConfig.h"
#include "slam/window/LocalBaComponent.h"
#include "slam/window/LocalBaDriver.h"
#include "slam/world/BackgroundTaskSlot.h"
#include "slam/world/World.h"

#include <cmath>
#include <limits>

namespace bv {
namespace slam {

const char* const kKeyframeOptimizationMetric = "keyframeOptimizationTimes";

namespace {

constexpr double kNoTimeBudget = std::numeric_limits<double>::quiet_NaN();
// The window kind of the loop-fusion pose graph.
constexpr int32_t kLoopFusionWindowKind = 2;
// A constraint's time may lie this far from its frame's and still be checked against the IMU
// samples, seconds; and within this of the frame's time (or of a sample's) it matches.
constexpr double kMaxConstraintTimeOffset = 3.0;
constexpr double kConstraintTimeTolerance = 0.0025;

bool isBusy(const std::unique_ptr<BackgroundTaskSlot>& slot) { return slot && slot->isBusy(); }

void endLoop(World& world)
{
    world.loopClosureState.state = LoopClosureState::kIdle;
    world.loopClosureState.endSweepLoop();
}

// Whether a constraint's time t belongs to the frame: near the frame's own time, or near a
// sample time of the IMU interval that starts at it.
bool timeMatchesFrame(const World& world, const Frame& frame, double t)
{
    const double offset = std::fabs(frameTimestamp(frame) - t);
    if (offset > kMaxConstraintTimeOffset)
        return false;
    if (offset < kConstraintTimeTolerance)
        return true;
    const auto chain = world.imuChains.find(frame.id.w0);
    if (chain == world.imuChains.end() || !chain->second)
        return false;
    const ImuIntervalChain::IntervalPtr interval = chain->second->find(frame.id);
    if (!interval)
        return false;
    const IMUData& samples = interval->samples();
    for (const auto* list : {&samples.gyroscope, &samples.accelerometer})
        for (const ImuEventValues& sample : *list)
            if (std::fabs(IMUData::timeOf(sample) - t) < kConstraintTimeTolerance)
                return true;
    return false;
}

// The constraint's matches as keypoint pairs, those outside either frame's keypoints left out (a
// constraint handed in from outside may name any index).
KeyframeKeypointMatches matchedKeypoints(const LoopConstraint& c, const Frame& a, const Frame& b)
{
    KeyframeKeypointMatches out;
    out.first = a.id;
    out.second = b.id;
    const uint64_t countA = a.keypoints().keypoints.size();
    const uint64_t countB = b.keypoints().keypoints.size();
    for (const KeypointMatch& m : c.matches)
        if (m.first < countA && m.second < countB)
            out.pairs.emplace_back(static_cast<uint32_t>(m.first), static_cast<uint32_t>(m.second));
    return out;
}

// The landmark an observation of the frame's keypoint already observes, through the same camera.
bool landmarkOfKeypoint(const World& world, const FeatureMatch& record, FeatureRef& out)
{
    const auto& frames = world.observationIndex.pointGraph->frames();
    const auto observations = frames.find(record.frameId);
    if (observations == frames.end())
        return false;
    for (const auto& entry : observations->second)
        if (entry.second.keypointIndex == record.keypointIndex &&
            entry.second.cameraIndex == record.cameraIndex) {
            out = entry.second.feature;
            return true;
        }
    return false;
}

void launchGlobalAdjustment(const SparseConfig& config, World& world)
{
    LoopClosureState& loop = world.loopClosureState;
    if (loop.state != LoopClosureState::kLoopFused)
        return;
    if (world.adjustmentLoopConstraints.empty() || !config.loopGlobalAdjustmentEnabled) {
        world.adjustmentLoopConstraints.clear();
        endLoop(world);
        return;
    }
    if (isBusy(world.taskSlot3))
        return; // tried again at the next frame
    SparseConfig adjustment = config;
    adjustment.windowOptimizationSynchronous() = config.loopAdjustmentSynchronous;
    adjustment.optimizationGlobalSwitch() = config.loopAdjustmentGlobalSwitch;
    adjustment.optimizationPassList().assign(config.loopAdjustmentPasses.begin(),
                                             config.loopAdjustmentPasses.end());
    loop.state = LoopClosureState::kGlobalAdjustmentRunning;
    if (!marginalizeFrameIfEnabled(adjustment, world, kLocalBaGlobal, FrameId(), kNoTimeBudget))
        endLoop(world);
    world.adjustmentLoopConstraints.clear();
}

// Loops handed in from outside (from the dense loop closer, through the sparse tracker's external
// poses) carry a relative pose between two map frames and no keypoint matches: there is nothing
// to fuse, and the pose graph alone bends the map onto them. One run takes every such constraint pending; those
// that name no frame of the map are set aside as rejected.
void closeHandedInLoops(const SparseConfig& config, World& world)
{
    if (world.loopClosureState.state != LoopClosureState::kIdle || isBusy(world.taskSlot0) ||
        isBusy(world.taskSlot3))
        return;
    std::vector<std::shared_ptr<LoopConstraint>> handedIn, kept;
    for (std::shared_ptr<LoopConstraint>& c : world.pendingLoopConstraints) {
        if (!c)
            continue;
        if (!c->handedIn) {
            kept.push_back(std::move(c));
            continue;
        }
        const bool named = c->frameA.isValid() && c->frameB.isValid() && c->frameA != c->frameB &&
                           world.map.findFrameShared(c->frameA) && world.map.findFrameShared(c->frameB);
        (named ? handedIn : world.rejectedLoopConstraints).push_back(std::move(c));
    }
    world.pendingLoopConstraints = std::move(kept);
    if (handedIn.empty())
        return;
    for (const std::shared_ptr<LoopConstraint>& c : handedIn)
        for (const FrameId& id : {c->frameA, c->frameB})
            world.map.findFrameShared(id)->cullingProtected = true;
    SparseConfig graph = config;
    graph.optimizationWindowKind() = kLoopFusionWindowKind;
    graph.windowOptimizationSynchronous() = true;
    // Later pose graphs keep the loop as an edge between its two frames.
    graph.keepLoopConstraints = true;
    std::vector<std::shared_ptr<LoopConstraint>> own = std::move(world.pendingLoopConstraints);
    world.pendingLoopConstraints = handedIn;
    const bool ran = marginalizeFrameIfEnabled(graph, world, kLocalBaPoseGraph, FrameId(), kNoTimeBudget);
    // A graph that could not be built (its frames without pose nodes, the map in pieces) would
    // fail again at every frame: its loops are set aside.
    if (ran)
        world.lastAcceptedLoopConstraint = std::make_shared<LoopConstraint>(*handedIn.back());
    else
        world.rejectedLoopConstraints.insert(world.rejectedLoopConstraints.end(),
                                             world.pendingLoopConstraints.begin(),
                                             world.pendingLoopConstraints.end());
    world.pendingLoopConstraints = std::move(own);
}

} // namespace

void loopDetectionStage(const SparseConfig& config, World& world)
{
    const int32_t method = config.loopDetectionMethod();
    if (method == 0 || world.loopClosureState.state != LoopClosureState::kIdle)
        return;
    if (const std::shared_ptr<LoopConstraint>& last = world.lastAcceptedLoopConstraint) {
        const Eigen::Matrix4d relative = last->relative.toMatrix4();
        if (!std::isnan(last->timeA) && !std::isnan(last->timeB) && !std::isnan(relative.sum()) &&
            double(config.loopMinInterval()) > liveFrameTime(world) - last->timeB)
            return;
    }
    switch (method) {
    case 1:
        loopCandidatesOldestNewest(config, world);
        break;
    case 2:
        loopCandidatesFromHints(config, world);
        break;
    case 3:
        loopCandidatesByViewDirection(config, world);
        break;
    case 4:
        loopCandidatesFromSweep(config, world, false, true);
        break;
    case 5:
        loopCandidatesFromSweep(config, world, true, false);
        break;
    default:
        break;
    }
    if (!world.pendingLoopConstraints.empty() && method != 5) {
        if (method == 4)
            releaseSweepAnchors(config, world);
        world.loopClosureState.state = LoopClosureState::kLoopDetected;
    }
    for (const std::shared_ptr<LoopConstraint>& c : world.pendingLoopConstraints) {
        if (!c || !c->frameA.isValid())
            continue;
        for (const FrameId& id : {c->frameA, c->frameB})
            if (const std::shared_ptr<Frame> frame = world.map.findFrameShared(id))
                frame->cullingProtected = true;
    }
}

void loopClosureStage(const SparseConfig& config, World& world)
{
    updateHeadingSweep(config, world);
    closeHandedInLoops(config, world);
    fuseLoopConstraints(config, world);
    launchGlobalAdjustment(config, world);
}

void collectLoopObservations(const SparseConfig& config, World& world,
                             std::vector<FeatureMatch>& out,
                             std::vector<std::shared_ptr<LoopConstraint>>* accepted)
{
    std::vector<std::shared_ptr<LoopConstraint>>& pending = world.pendingLoopConstraints;
    while (!pending.empty()) {
        const std::shared_ptr<LoopConstraint> c = std::move(pending.back());
        pending.pop_back();
        if (!c || !c->frameA.isValid())
            continue;
        const std::shared_ptr<Frame> a = world.map.findFrameShared(c->frameA);
        const std::shared_ptr<Frame> b = world.map.findFrameShared(c->frameB);
        if (!a || !b)
            continue;
        a->cullingProtected = config.loopKeepProtection;
        b->cullingProtected = config.loopKeepProtection;
        if (!config.loopFusionEnabled)
            continue;
        if (!timeMatchesFrame(world, *a, c->timeA) || !timeMatchesFrame(world, *b, c->timeB)) {
            world.rejectedLoopConstraints.push_back(c);
            continue;
        }
        const size_t before = out.size();
        crossLinkMatchedKeypoints(config, world, matchedKeypoints(*c, *a, *b), out);
        // Accepted only for observations of its own, not for those of earlier constraints.
        if (out.size() == before)
            continue;
        if (!c->frameA.isValid())
            c->frameA = a->id;
        if (!c->frameB.isValid())
            c->frameB = b->id;
        if (config.optimizeAfterLoopFusion || config.loopGlobalAdjustmentEnabled) {
            world.acceptedLoopConstraints.push_back(std::make_shared<LoopConstraint>(*c));
            world.adjustmentLoopConstraints.push_back(std::make_shared<LoopConstraint>(*c));
        }
        world.lastAcceptedLoopConstraint = std::make_shared<LoopConstraint>(*c);
        if (accepted)
            accepted->push_back(std::make_shared<LoopConstraint>(*c));
    }
}

void fuseLoopConstraints(const SparseConfig& config, World& world)
{
    if (world.loopClosureState.state != LoopClosureState::kLoopDetected ||
        isBusy(world.taskSlot0) || isBusy(world.taskSlot3))
        return;
    std::vector<FeatureMatch> records;
    std::vector<std::shared_ptr<LoopConstraint>> accepted;
    collectLoopObservations(config, world, records, &accepted);
    if (records.empty()) {
        endLoop(world);
        return;
    }
    if (config.optimizeAfterLoopFusion) {
        SparseConfig fusion = config;
        fusion.optimizationWindowKind() = kLoopFusionWindowKind;
        fusion.windowOptimizationSynchronous() = true;
        // The accepted list holds these constraints already.
        fusion.keepLoopConstraints = false;
        // The pose graph takes its loop edges from the pending list, which the collection has
        // just emptied: it is handed this fusion's constraints, and uses them up.
        world.pendingLoopConstraints = std::move(accepted);
        marginalizeFrameIfEnabled(fusion, world, kLocalBaPoseGraph, FrameId(), kNoTimeBudget);
        world.pendingLoopConstraints.clear();
    }
    const MapPointSettings settings = MapPointSettings::fromConfig(config);
    for (size_t i = 0; i < records.size(); ++i) {
        const FeatureMatch& r = records[i];
        if (world.observationIndex.pointGraph->hasObservation(r.frameId, r.feature))
            continue;
        FeatureRef other;
        if (!landmarkOfKeypoint(world, r, other)) {
            world.observationIndex.addPointObservation(r);
            refreshMapPoint(settings, world, r.feature);
            continue;
        }
        // The keypoint observes another landmark already: the loop shows the two are one.
        FeatureMatch match = r;
        const FeatureRef survivor =
            fusePointLandmarks(config, match, world.map.findPointFeature(r.feature),
                               world.map.findPointFeature(other), world);
        if (!survivor.isValid())
            continue;
        const FeatureRef loser = survivor == r.feature ? other : r.feature;
        for (size_t j = i + 1; j < records.size(); ++j)
            if (records[j].feature == loser)
                records[j].feature = survivor;
    }
    world.loopClosureState.state = LoopClosureState::kLoopFused;
}

void keyframeOptimizationStage(const SparseConfig& config, World& world, const FrameId& keyframe)
{
    if (world.loopClosureState.state != LoopClosureState::kIdle ||
        !config.keyframeOptimizationStageEnabled)
        return;
    const std::shared_ptr<Frame> frame = world.map.findFrameShared(keyframe);
    if (!frame)
        return;
    if (!config.optimizeEveryKeyframe && !world.optimizationRequested)
        return;
    const double maxLead = config.keyframeOptimizationMaxLead;
    // A NaN current time makes the lead NaN, which never passes a set limit.
    if (!std::isnan(maxLead) && !(maxLead > frameTimestamp(*frame) - world.currentFrameTime()))
        return;
    const FrameId reference = config.windowOptimizationEnabled() ? keyframe : FrameId();
    BackgroundTaskSlot* slot = world.taskSlot3.get();
    if (config.windowOptimizationSynchronous()) {
        if (slot) {
            // finish waits for the slot's jobs and runs a parked completion once.
            if (config.deterministicMode())
                slot->waitAndApply(config, &world);
            else
                slot->waitForJobs();
        }
    } else if (slot && slot->isBusy()) {
        return; // this keyframe is not optimised
    }
    marginalizeFrameIfEnabled(config, world, kLocalBaLocalWindow, reference, kNoTimeBudget);
    world.optimizationRequested = false;
    if (config.hasFlag(kKeyframeOptimizationMetric) || config.recordOptimizationMetric)
        world.metrics.doubleSeries(kKeyframeOptimizationMetric)
            .push_back(frame->primaryMetadata.timestamp);
}

} // namespace slam
} // namespace bv
