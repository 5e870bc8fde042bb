#include "slam/backend/TwoViewInitialisation.h"

#include "slam/backend/InitialMapPoints.h"
#include "slam/backend/KeyframeCandidates.h"
#include "slam/backend/MapPointHelpers.h"
#include "slam/backend/TwoViewMotion.h"
#include "slam/matching/DescriptorIndexMatching.h"
#include "slam/matching/WindowMatching.h"
#include "slam/window/LocalBaComponent.h"
#include "slam/window/LocalBaDriver.h"
#include "slam/world/World.h"

#include "base/profiling/SteadyClock.h"
#include "frames/color/ColorFrameTiming.h"

#include <Eigen/Geometry>

#include <cmath>

namespace bv {
namespace slam {

const char* const kMapInitPointsCounter = "mapInitPoints";

namespace {

void countFailure(World& world) { ++world.mapInit.record.counts.failureCount; }

std::shared_ptr<Frame> liveFrameOf(const World& world)
{
    return world.liveFrameSlot ? world.liveFrameSlot->frame : nullptr;
}

// Mode 3: the reference keypoints are tracked into the live frame.
bool collectTracked(const SparseConfig& config, World& world, const Frame& reference,
                    const Frame& live)
{
    MapInitState& state = world.mapInit;
    if (state.trackedKeypoints.empty()) {
        if (reference.keypoints().keypoints.size() <= kMinInitKeypoints) {
            countFailure(world);
            return false;
        }
        state.trackedKeypoints = reference.keypoints().keypoints;
        return true;
    }
    if (live.keypoints().keypoints.size() <= kMinInitKeypoints ||
        state.trackedKeypoints.size() != reference.keypoints().keypoints.size()) {
        failMapInitAttempt(world);
        return false;
    }
    matchKeypointsForInitialization(config, reference, live, state.trackedKeypoints,
                                    state.correspondences);
    if (state.correspondences.size() < size_t(std::max(config.minInitCorrespondences, 0))) {
        failMapInitAttempt(world);
        return false;
    }
    return true;
}

// Modes 4 and 7: the live keypoints are matched to the reference's through its descriptor index.
bool collectMatched(const SparseConfig& config, World& world, Frame& reference, const Frame& live)
{
    MapInitState& state = world.mapInit;
    if (reference.keypoints().keypoints.size() <= kMinInitKeypoints) {
        failMapInitAttempt(world);
        return false;
    }
    if (live.keypoints().keypoints.size() <= kMinInitKeypoints) {
        countFailure(world);
        return false;
    }
    KeypointSet& referenceSet = reference.keypoints();
    indexMissingDescriptors(config, referenceSet);
    IndexMatchParams params;
    params.maxDistance = config.initMatchMaxDistance;
    params.ratio = kInitMatchRatio;
    std::vector<KeypointPairMatch> found;
    if (matchFramesThroughDescriptorIndex(params, live.keypoints(), referenceSet, found)) {
        state.correspondences.reserve(found.size());
        for (const KeypointPairMatch& m : found)
            state.correspondences.push_back({m.index, m.query, m.cost});
    }
    if (state.correspondences.size() < size_t(std::max(config.minInitCorrespondences, 0))) {
        failMapInitAttempt(world);
        return false;
    }
    return true;
}

size_t pointObservationCount(const World& world, const FrameId& frame)
{
    const auto& frames = world.observationIndex.pointGraph->frames();
    const auto found = frames.find(frame);
    return found == frames.end() ? 0 : found->second.size();
}

bool defaultBundleAdjust(const SparseConfig& config, World& world)
{
    return runLocalBundleAdjustment(config, world, kLocalBaLocalWindow, FrameId(),
                                    config.optimizationTimeBudget());
}

void defaultMissingDescriptors(const SparseConfig& config, World&,
                               const std::shared_ptr<LiveFrameSlot>& slot)
{
    if (slot && slot->frame)
        indexMissingDescriptors(config, slot->frame->keypoints());
}

} // namespace

void failMapInitAttempt(World& world)
{
    ++world.mapInit.record.counts.failureCount;
    world.mapInit.resetRequested = true;
}

void alignFrameToGravity(Frame& frame)
{
    const Vector3& g = frame.gravity();
    if (std::isnan(g[0]) || std::isnan(g[1]) || std::isnan(g[2]))
        return;
    Pose3d pose = frame.worldFromBody();
    pose.orthonormalize();
    Eigen::Matrix3d r;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            r(k, c) = pose.r(k, c);
    const Eigen::Vector3d d = r * Eigen::Vector3d(g[0], g[1], g[2]).normalized();
    const Eigen::Vector3d cross = d.cross(Eigen::Vector3d::UnitY());
    if (cross.norm() == 0.0 && d.y() > 0.0)
        return; // already aligned
    const Eigen::Vector3d axis = cross.norm() > 0.0 ? cross.normalized() : Eigen::Vector3d::UnitX();
    const double angle = std::acos(std::max(-1.0, std::min(1.0, d.y())));
    const Eigen::Matrix3d aligned = Eigen::AngleAxisd(angle, axis).toRotationMatrix() * r;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            pose.r(k, c) = aligned(k, c);
    frame.setPose(pose);
}

std::vector<FeatureMatch> observationRecordsOf(const std::vector<InitialObservation>& list)
{
    std::vector<FeatureMatch> out;
    out.reserve(list.size());
    for (const InitialObservation& o : list) {
        FeatureMatch m;
        m.frameId = o.frame;
        m.feature = o.landmark;
        m.cameraIndex = o.camera;
        m.keypointIndex = o.keypoint;
        m.provisional = 0;
        m.outlier = 0;
        m.depthState = o.depthState;
        out.push_back(m);
    }
    return out;
}

bool runStartBundleAdjustment(const SparseConfig& config, World& world,
                              const MapInitServices& services)
{
    SparseConfig adjustment = config;
    adjustment.initBundleAdjustFlag = true;
    return (services.bundleAdjust ? services.bundleAdjust : defaultBundleAdjust)(adjustment,
                                                                                 world);
}

bool scaleStartToMedianDepth(World& world, Frame& reference, Frame& live, double scale)
{
    if (!(scale > 0.0) || !std::isfinite(scale))
        return false;
    normalizeMapScale(world, scale);
    Pose3d relative = reference.worldFromBody().inversed() * live.worldFromBody();
    for (int k = 9; k < 12; ++k)
        relative.m[k] *= scale;
    live.setPose(reference.worldFromBody() * relative);
    return true;
}

void recordMapInitFrames(World& world, const Frame& reference, const Frame& live,
                         const Pose3d& referencePose, const Pose3d& livePose)
{
    const double liveTime = frameMidExposure(live);
    if (std::isnan(world.mapInitLiveTimestamp) ||
        liveTime - world.mapInitLiveTimestamp > kMapInitRecordMinGap) {
        world.mapInitRefTimestamp = frameMidExposure(reference);
        world.mapInitLiveTimestamp = liveTime;
        world.mapInitPoses = {referencePose, livePose};
    }
}

void insertMapInitKeyframe(const SparseConfig&, World& world,
                           const std::shared_ptr<LiveFrameSlot>& slot)
{
    if (!slot || !slot->frame || !slot->frame->frameId().isValid())
        return;
    const std::shared_ptr<Frame>& frame = slot->frame;
    world.map.insertFrame(frame);
    world.observationIndex.addFrame(frame->frameId());
    for (const FeatureMatch& m : slot->matchesA)
        if (m.frameId == frame->frameId() && !world.observationIndex.pointGraph->hasObservation(
                                                 m.frameId, m.feature))
            world.observationIndex.addPointObservation(m);
    world.lastKeyframeId = frame->frameId();
    world.lastKeyframeTimestamp = frameMidExposure(*frame);
    world.recentKeyframes.push_front(frame->frameId());
    slot->takenAsKeyframe = true;
}

void insertStartKeyframe(const SparseConfig& config, World& world,
                         const MapInitServices& services,
                         const std::shared_ptr<LiveFrameSlot>& slot)
{
    (services.insertKeyframe ? services.insertKeyframe : insertMapInitKeyframe)(config, world,
                                                                                  slot);
    (services.computeMissingDescriptors ? services.computeMissingDescriptors
                                        : defaultMissingDescriptors)(config, world, slot);
}

void retireMapInitFrame(const SparseConfig&, World& world, const FrameId& frame)
{
    const auto& frames = world.observationIndex.pointGraph->frames();
    if (frames.count(frame) != 0 || world.map.findFrameShared(frame)) {
        world.observationIndex.removeFrame(
            frame, [&world](const FeatureRef& line) { world.map.removeLineFeature(line); },
            [&world](const FeatureRef& point) { world.map.removePointFeature(point); },
            [](const FeatureRef&, const FrameId&) {}, [](const FeatureRef&, const FrameId&) {},
            &world);
    }
    world.map.eraseFrame(frame);
    world.recentKeyframes.remove(frame);
}

double frameMidExposure(const Frame& frame)
{
    return computeColorFrameTiming(frame.primaryMetadata).midExposure;
}

bool collectInitCorrespondences(const SparseConfig& config, World& world)
{
    world.mapInit.correspondences.clear();
    const std::shared_ptr<Frame> reference = world.map.findFrameShared(world.lastKeyframeId);
    const std::shared_ptr<Frame> live = liveFrameOf(world);
    if (!reference || !live)
        return false;
    switch (config.mapInitMode) {
    case kMapInitTracked:
        return collectTracked(config, world, *reference, *live);
    case kMapInitMatched:
    case kMapInitLoadedRecord:
        return collectMatched(config, world, *reference, *live);
    default:
        return true;
    }
}

void registerInitObservations(const SparseConfig& config, World& world,
                              const std::vector<FeatureMatch>& observations)
{
    const MapPointSettings settings = MapPointSettings::fromConfig(config);
    for (const FeatureMatch& o : observations) {
        world.observationIndex.addPointObservation(o);
        updateMapPointDescriptor(settings, world, o.feature);
        updateMapPointNormal(world, o.feature);
    }
}

void finishInitialPoint(World& world, Frame& reference, const FeatureRef& ref, bool countFound)
{
    if (ref.slot < 0 || size_t(ref.slot) >= reference.pointFeatures.size())
        return;
    PointFeature& point = reference.pointFeatures[size_t(ref.slot)];
    if (!(point.ref == ref))
        return;
    const Vector3& x = point.position();
    const double distance = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    const std::vector<double>& scales = reference.levelScales;
    const std::vector<KeyPoint>& keypoints = reference.keypoints().keypoints;
    double levelScale = 1.0;
    if (ref.detection >= 0 && size_t(ref.detection) < keypoints.size()) {
        const int32_t level = keypoints[size_t(ref.detection)].octave;
        if (level >= 0 && size_t(level) < scales.size())
            levelScale = scales[size_t(level)];
    }
    point.valueB = distance * levelScale;
    point.valueA = scales.empty() ? point.valueB : point.valueB / scales.back();
    ++point.projectedCount;
    if (countFound)
        ++point.trackedCount;
    world.recentPointFeatures.push_back(ref);
    if (!world.mapInit.pointListeners)
        world.mapInit.pointListeners = std::make_shared<FeatureListenerList>();
    point.listeners = world.mapInit.pointListeners;
    point.notifyChanged();
}

void normalizeMapScale(World& world, double scale)
{
    world.map.forEachPointFeature([scale](PointFeature* point) {
        if (point->ref.slot == FeatureRef::kUnsetSlot)
            return; // a freed slot
        const Vector3& x = point->position();
        point->setPosition({x[0] * scale, x[1] * scale, x[2] * scale});
        point->valueA *= scale;
        point->valueB *= scale;
    });
}

void updateMapInitStatsWindow(MapInitRecord& record, double now, double window)
{
    if (std::isnan(record.windowStart))
        record.windowStart = now;
    if (now - record.windowStart > window) {
        record.windowOutcome = uint32_t(record.counts.secondCount) <
                                       uint32_t(record.counts.failureCount)
                                   ? MapInitRecord::kMoreFailures
                                   : MapInitRecord::kNotMoreFailures;
        record.windowStart = now;
        record.counts = MapInitCounts();
    }
}

bool initializeMapTwoView(const SparseConfig& config, World& world,
                          const MapInitServices& services)
{
    MapInitState& state = world.mapInit;
    const bool collected = collectInitCorrespondences(config, world);
    if (!collected)
        countFailure(world);
    if (state.correspondences.empty())
        countFailure(world);
    updateMapInitStatsWindow(state.record, nowInSeconds(), config.initStatsWindow);
    if (!collected || state.resetRequested || state.correspondences.empty())
        return false;

    const std::shared_ptr<Frame> reference = world.map.findFrameShared(world.lastKeyframeId);
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    const std::shared_ptr<Frame> live = liveFrameOf(world);
    if (!reference || !live)
        return false;
    if (config.alignInitToGravity)
        alignFrameToGravity(*reference);

    const bool external = reference->hasExternalPose && live->hasExternalPose;
    const TwoViewFrames frames = twoViewFramesOf(*reference, *live, external);
    Pose3d liveFromReference;
    std::vector<Eigen::Vector3d> points;
    std::vector<TwoViewMatch> used;
    bool resetRequested = false;
    const bool estimated =
        estimateTwoViewMotion(config, frames, state.correspondences, liveFromReference, points,
                              used, state.record.counts, resetRequested);
    if (resetRequested)
        state.resetRequested = true;
    if (!estimated)
        return false;
    std::vector<FeatureRef> created;
    std::vector<InitialObservation> seenInReference, seenInLive;
    createInitialPoints(config, *reference, *reference, *live, used, liveFromReference, points,
                        created, seenInReference, seenInLive);
    const std::vector<FeatureMatch> referenceObservations = observationRecordsOf(seenInReference);
    const std::vector<FeatureMatch> liveObservations = observationRecordsOf(seenInLive);

    live->setPose(reference->worldFromBody() * liveFromReference.inversed());
    slot->matchesA = liveObservations;
    insertStartKeyframe(config, world, services, slot);
    for (const FeatureRef& ref : created)
        finishInitialPoint(world, *reference, ref);
    registerInitObservations(config, world, referenceObservations);

    const Pose3d referenceBefore = reference->worldFromBody();
    const Pose3d liveBefore = live->worldFromBody();
    runStartBundleAdjustment(config, world, services);

    const double scale = external ? 1.0 : 1.0 / world.medianDepthInFrame(*reference);
    // A NaN or infinite scale (no observed point left, or a zero median) would spread NaN through
    // the whole map: it fails like a negative one.
    if (pointObservationCount(world, live->frameId()) <
            size_t(std::max(config.minInitLivePoints, 0)) ||
        !scaleStartToMedianDepth(world, *reference, *live, scale)) {
        failMapInitAttempt(world);
        return false;
    }

    if (config.hasFlag(kMapInitPointsCounter))
        world.metrics.integerValue(kMapInitPointsCounter) += created.size();

    reference->keyframeStatus = 1;
    live->keyframeStatus = 1;
    slot->matchesA = liveObservations;
    state.frameId = live->frameId();
    recordMapInitFrames(world, *reference, *live, referenceBefore, liveBefore);
    return true;
}

} // namespace slam
} // namespace bv
