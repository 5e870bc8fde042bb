/*
 * Turns the candidate live slot into a keyframe of the map. insertKeyframe sets the order: it
 * closes the IMU interval since the last keyframe, puts the frame in the map, lets go of the
 * tracked slots up to it, creates point and line landmarks from depth and registers the slot's
 * matches as observations. The creation functions wrap templates that take either a whole frame or
 * one camera record; they look the keyframe up in the map and do nothing before it is there. A
 * ClaimMask keeps features that already have a landmark from getting a second one.
 */
#include "slam/backend/KeyframeInsertion.h"

#include "slam/backend/MapPointHelpers.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LineFeatureMaintenance.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include "frames/color/ColorFrameTiming.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kMonocularCamera = 3;
constexpr int32_t kStereoCamera = 2;
constexpr int32_t kDefaultRole = FrameImageData::kDefaultRole;
constexpr int32_t kTrackedRole = 2;
constexpr int32_t kDepthLineKind = 1;
constexpr int32_t kPointDepthLineKind = 2;
constexpr size_t kMaskBits = 32;
constexpr double kRadiansToDegrees = 57.29577951308232;

// The camera index and the keypoint sets and depths of the two landmark sources.
const KeypointSet& keypointsOf(const Frame& frame) { return frame.detectedKeypoints; }
const KeypointSet& keypointsOf(const Frame::ImageData& record) { return record.detectedKeypoints; }
const FrameId& frameIdOf(const Frame& frame) { return frame.id; }
const FrameId& frameIdOf(const Frame::ImageData& record) { return record.frameId; }
// A whole frame reports the frame-level camera, so matches made in its camera records are not
// counted against the frame's own keypoints.
int32_t cameraOf(const Frame&) { return Frame::kFrameCamera; }
int32_t cameraOf(const Frame::ImageData& record) { return record.cameraIndex; }

// The keyframe's observation of a landmark it hosts.
FeatureMatch keyframeObservation(const FrameId& keyframe, const FeatureRef& ref, int32_t depthState)
{
    // The ref names the camera and detection the landmark was made from, so the keyframe observes
    // it at the very feature that created it.
    return FeatureMatch::make(keyframe, FeatureMatch::locationOf(ref.camera, ref.detection), ref, 0,
                              0, depthState);
}

// The bits of the keypoints (or segments) a match list claims for this camera.
class ClaimMask
{
public:
    // Starts with every feature free; a true bit means a landmark may still be made from it.
    explicit ClaimMask(size_t count) : m_count(count), m_free(count, true) {}

    // Matches of other cameras are passed over because their indices refer to another feature set.
    // An index outside this set throws, since the list then does not belong to the source and
    // would write past the bits.
    void claim(const std::vector<FeatureMatch>& list, int32_t camera, bool onlyNonProvisional)
    {
        for (const FeatureMatch& match : list) {
            if (match.cameraIndex != camera || (onlyNonProvisional && match.provisional != 0))
                continue;
            if (match.keypointIndex < 0 || size_t(match.keypointIndex) >= m_count)
                throw std::out_of_range("keyframe insertion: feature index " +
                                        std::to_string(match.keypointIndex) + " outside " +
                                        std::to_string(m_count));
            m_free[size_t(match.keypointIndex)] = false;
        }
    }
    bool isFree(size_t i) const { return m_free[i]; }
    // Takes the feature out of creation just as a claim does; no method sets a bit back to free.
    void release(size_t i) { m_free[i] = false; }
    const std::vector<bool>& bits() const { return m_free; }

    // The bits in the factory's form: bit i % 32 of word i / 32.
    std::vector<uint32_t> words() const
    {
        // Rounded up to whole words: 33 features need two words, and index 32 lands in bit 0 of
        // word 1.
        std::vector<uint32_t> out((m_count + kMaskBits - 1) / kMaskBits, 0u);
        for (size_t i = 0; i < m_count; ++i)
            if (m_free[i])
                out[i / kMaskBits] |= 1u << (i % kMaskBits);
        return out;
    }

private:
    size_t m_count;
    std::vector<bool> m_free;
};

void claimMatches(const SparseConfig& config, ClaimMask& mask, int32_t camera,
                  const std::vector<FeatureMatch>& first, const std::vector<FeatureMatch>& second)
{
    // A provisional match in the first list claims its feature unless skipSourceFlaggedMatches is
    // on; in the second list it claims nothing.
    mask.claim(first, camera, config.skipSourceFlaggedMatches);
    if (config.useSecondMatchLists)
        mask.claim(second, camera, true);
}

// Applies the depth rule to the free keypoints with a depth (those without stay out anyway).
void applyDepthRule(const SparseConfig& config, const World& world, const FrameId& keyframe,
                    const KeypointSet& set, ClaimMask& mask)
{
    const double limit = config.newPointDepthLimit;
    // Normally a keypoint deeper than the limit is taken out. The keyframe that
    // minImuChainStartFrameId names is let off that test when depthLimitForFirstKeyframe is off,
    // and the second pass below then trims it only if the map does not consist of this one frame.
    const bool chainStart = keyframe == minImuChainStartFrameId(world);
    const bool unlimited = chainStart && !config.depthLimitForFirstKeyframe;
    std::vector<std::pair<double, size_t>> candidates;
    for (size_t i = 0; i < set.keypoints.size(); ++i) {
        // A depth list shorter than the keypoint list reads as missing depth, not as an error.
        const double depth = i < set.depths.size() ? set.depths[i] : std::nan("");
        if (!mask.isFree(i) || std::isnan(depth))
            continue;
        if (!unlimited && depth > limit)
            mask.release(i);
        else
            candidates.emplace_back(depth, i);
    }
    // Under the relaxed rule, a sole frame in the map keeps all its free keypoints with a depth,
    // however far they are.
    if (!unlimited || world.map.frameCount() == 1)
        return;
    // Stable, so keypoints of equal depth stay in index order and the cut below does not depend on
    // how the sort treats ties.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const std::pair<double, size_t>& a, const std::pair<double, size_t>& b) {
                         return a.first < b.first;
                     });
    // The nearest kNearestKeyframePointsKept candidates stay even beyond the limit; after them
    // only those within it do. With a limit of 5, a depth of 7 survives only among the nearest
    // ones.
    for (size_t k = kNearestKeyframePointsKept; k < candidates.size(); ++k)
        if (candidates[k].first > limit)
            mask.release(candidates[k].second);
}

template <typename Source>
int32_t createPoints(const SparseConfig& config, World& world, const Source& source,
                     int32_t cameraKind, const std::vector<FeatureMatch>& listA,
                     const std::vector<FeatureMatch>& listB)
{
    const std::shared_ptr<Frame> keyframe = world.map.findFrameShared(frameIdOf(source));
    // Zero therefore means a keyframe absent from the map or a monocular source as well as a
    // source that simply made no points.
    if (!keyframe || cameraKind == kMonocularCamera)
        return 0;
    const KeypointSet& set = keypointsOf(source);
    ClaimMask mask(set.keypoints.size());
    claimMatches(config, mask, cameraOf(source), listA, listB);
    applyDepthRule(config, world, keyframe->id, set, mask);

    // The mask carries the depth rule; the factory takes every depth it is given.
    MapPointSettings settings = MapPointSettings::fromConfig(config);
    settings.maxKeypointDepth = std::numeric_limits<double>::infinity();
    std::vector<FeatureRef> created;
    created.reserve(kNearestKeyframePointsKept);
    createPointLandmarksFromDepth(settings, world, *keyframe, source, nullptr, mask.words(),
                                  created);
    for (const FeatureRef& ref : created) {
        if (PointFeature* point = keyframe->pointFeature(ref)) {
            // The keyframe sees the point it created, so it counts as the first view in both
            // counters.
            ++point->projectedCount;
            ++point->trackedCount;
        }
        // The observation is registered right away, so the line creation that follows can find the
        // new point through the point graph.
        world.recentPointFeatures.push_back(ref);
        world.observationIndex.addPointObservation(keyframeObservation(
            keyframe->id, ref, source.pointDepthState(size_t(ref.detection))));
    }
    return int32_t(created.size());
}

// Declared ahead because createLines uses it before its definition.
template <typename Source>
void registerNewLines(World& world, Frame& keyframe, const Source& source,
                      const std::vector<FeatureRef>& added);

template <typename Source>
void createLines(const SparseConfig& config, World& world, const Source& source,
                 int32_t cameraKind, const std::vector<FeatureMatch>& listC,
                 const std::vector<FeatureMatch>& listD)
{
    // A stereo source makes lines only with linesForStereoCameras, while its points need no such
    // option.
    if (cameraKind == kMonocularCamera ||
        (cameraKind == kStereoCamera && !config.linesForStereoCameras))
        return;
    const std::shared_ptr<Frame> keyframe = world.map.findFrameShared(frameIdOf(source));
    if (!keyframe)
        return;
    const size_t count = source.lineSegments.size();
    ClaimMask mask(count);
    claimMatches(config, mask, cameraOf(source), listC, listD);
    std::vector<bool> selected = mask.bits();
    for (size_t i = 0; i < count; ++i) {
        // Both ends need a depth. A segment with one missing gets no landmark here, so
        // createLinesFromPoints may still try it.
        const bool withDepth = i < source.lineSegmentDepths.size() &&
                               !std::isnan(source.lineSegmentDepths[i].start) &&
                               !std::isnan(source.lineSegmentDepths[i].end);
        selected[i] = selected[i] && withDepth;
    }
    std::vector<FeatureRef> added;
    addDepthLineFeatures(config, world, *keyframe, source, kDepthLineKind,
                         source.lineSegmentDepths, nullptr, selected, added);
    registerNewLines(world, *keyframe, source, added);
}

// Counts the new lines, puts them on probation and lets the keyframe observe them.
template <typename Source>
void registerNewLines(World& world, Frame& keyframe, const Source& source,
                      const std::vector<FeatureRef>& added)
{
    for (const FeatureRef& ref : added) {
        if (LineFeature* line = keyframe.lineFeature(ref)) {
            ++line->valueA;
            ++line->valueB;
        }
        world.recentLineFeatures.push_back(ref);
        world.observationIndex.addLineObservation(keyframeObservation(
            keyframe.id, ref, source.lineDepthState(size_t(ref.detection))));
    }
}

// nearbyDepth uses these overloads to bring a world point into the source's own camera, where z is
// the depth.
const Pose3d& cameraFromWorldOf(const Frame& frame) { return frame.inversePose; }
const Pose3d& cameraFromWorldOf(const Frame::ImageData& record) { return record.inverseCameraPose; }

// Per feature index: the observation that names its landmark (unset landmark when none).
using ObservationTable = std::vector<FeatureMatch>;

// Entries are overwritten, so the last list tabulated wins. Indices outside the table are passed
// over here, where ClaimMask throws.
void tabulate(ObservationTable& table, int32_t camera, const std::vector<FeatureMatch>& list,
              bool skipProvisional)
{
    for (const FeatureMatch& match : list)
        if (match.cameraIndex == camera && !(skipProvisional && match.provisional != 0) &&
            match.keypointIndex >= 0 && size_t(match.keypointIndex) < table.size())
            table[size_t(match.keypointIndex)] = match;
}

void tabulateGraph(ObservationTable& table, int32_t camera, const ObservationGraph& graph,
                   const FrameId& frame)
{
    const auto found = graph.frames().find(frame);
    if (found == graph.frames().end())
        return;
    std::vector<FeatureMatch> observations;
    for (const auto& entry : found->second)
        observations.push_back(entry.second);
    // Registered observations count even when marked provisional, unlike those from the match
    // lists.
    tabulate(table, camera, observations, false);
}

template <typename Source>
ObservationTable observationTable(const SparseConfig& config, const Source& source, size_t count,
                                  const std::vector<FeatureMatch>& first,
                                  const std::vector<FeatureMatch>& second,
                                  const ObservationGraph& graph)
{
    // The graph goes in last and so overrides the match lists where both name a landmark for the
    // same feature.
    ObservationTable table(count);
    tabulate(table, cameraOf(source), first, true);
    if (config.useSecondMatchLists)
        tabulate(table, cameraOf(source), second, true);
    tabulateGraph(table, cameraOf(source), graph, frameIdOf(source));
    return table;
}

// Estimates the depth at a line end from the tracked points around it: the landmarks of the
// keypoints within the radius are moved into this camera and the median of their depths is
// returned, or NaN when none is usable.
template <typename Source>
double nearbyDepth(const World& world, const Source& source, const ObservationTable& table,
                   const PixelPoint& pixel, float radius)
{
    std::vector<KeyPoint> near;
    std::vector<uint64_t> indices;
    source.featureGrid.featuresInArea(pixel.x, pixel.y, radius, 0, -1, near, indices);
    std::vector<double> depths;
    for (uint64_t index : indices) {
        if (index >= table.size() || !table[index].feature.frame.isValid())
            continue;
        const FeatureRef& landmark = table[index].feature;
        const PointFeature* point = world.map.findPointFeature(landmark);
        const std::shared_ptr<Frame> host = world.map.findFrameShared(landmark.frame);
        // A landmark or its host may have left the map while the match to it remained.
        if (!point || !host)
            continue;
        // The position is relative to the host frame, so it goes through the host's pose to the
        // world and from there into this camera.
        const Vector3& p = point->position();
        const BVVector3<double> inWorld = host->pose * BVVector3<double>{p[0], p[1], p[2]};
        const double depth = (cameraFromWorldOf(source) * inWorld).z;
        // A negative z lies behind the camera and would distort the median.
        if (depth >= 0.0)
            depths.push_back(depth);
    }
    if (depths.empty())
        return std::nan("");
    // Full sorting is not needed for a median. With an even count the upper middle value is taken:
    // depths 1, 2, 3 and 4 give 3.
    std::nth_element(depths.begin(), depths.begin() + long(depths.size() / 2), depths.end());
    return depths[depths.size() / 2];
}

// Handles segments without a line landmark. It has to run after the creation from measured depth,
// because the points made there supply depths here and the lines made there must show up in the
// graph so that they are not made twice.
template <typename Source>
void createLinesFromPoints(const SparseConfig& config, World& world, const Source& source,
                           const std::vector<FeatureMatch>& listA,
                           const std::vector<FeatureMatch>& listB,
                           const std::vector<FeatureMatch>& listC,
                           const std::vector<FeatureMatch>& listD)
{
    const std::shared_ptr<Frame> keyframe = world.map.findFrameShared(frameIdOf(source));
    if (!keyframe)
        return;
    const ObservationTable points =
        observationTable(config, source, keypointsOf(source).keypoints.size(), listA, listB,
                         *world.observationIndex.pointGraph);
    const size_t count = source.lineSegments.size();
    const ObservationTable lines =
        observationTable(config, source, count, listC, listD, *world.observationIndex.lineGraph);
    std::vector<DepthPair> depths(count);
    std::vector<bool> selected(count, false);
    for (size_t i = 0; i < count; ++i) {
        if (lines[i].feature.frame.isValid())
            continue;
        const LineSegment2D& segment = source.lineSegments[i];
        const double start = nearbyDepth(world, source, points, {segment.start.x, segment.start.y},
                                         kLineEndpointDepthRadius);
        const double end = nearbyDepth(world, source, points, {segment.end.x, segment.end.y},
                                       kLineEndpointDepthRadius);
        // One end without usable points nearby is enough to give the segment up; its selected flag
        // stays false.
        if (std::isnan(start) || std::isnan(end))
            continue;
        depths[i] = {start, end};
        selected[i] = true;
    }
    std::vector<FeatureRef> added;
    addDepthLineFeatures(config, world, *keyframe, source, kPointDepthLineKind, depths, nullptr,
                         selected, added);
    registerNewLines(world, *keyframe, source, added);
}

bool isFastMotion(const Frame& frame)
{
    const Vector3& v = frame.linearVelocity;
    const Vector3& w = frame.angularVelocity;
    const double linear = std::max({std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])});
    const double angular = std::max({std::fabs(w[0]), std::fabs(w[1]), std::fabs(w[2])});
    return linear > kFastLinearVelocity || angular * kRadiansToDegrees > kFastAngularVelocityDeg;
}

void registerPointList(const MapPointSettings& settings, World& world,
                       const std::vector<FeatureMatch>& list)
{
    for (const FeatureMatch& match : list) {
        if (match.provisional != 0 || !world.map.findPointFeature(match.feature))
            continue;
        // The observation goes in first so that the descriptor and normal updates run with it
        // already in the index.
        world.observationIndex.addPointObservation(match);
        updateMapPointDescriptor(settings, world, match.feature);
        updateMapPointNormal(world, match.feature);
    }
}

void registerLineList(World& world, const std::vector<FeatureMatch>& list)
{
    // The same filter as for points, but no descriptor or normal is refreshed for lines.
    for (const FeatureMatch& match : list)
        if (match.provisional == 0 && world.map.findLineFeature(match.feature))
            world.observationIndex.addLineObservation(match);
}

} // namespace

// Interval ends, the reference pose lookup and the cut through the tracked slots all use this
// time, so they agree on which frame came first.
double frameMidExposureTime(const Frame& frame)
{
    return computeColorFrameTiming(frame.primaryMetadata).midExposure;
}

int32_t createPointsFromDepth(const SparseConfig& config, World& world,
                              const Frame::ImageData& record, int32_t,
                              const std::vector<FeatureMatch>& listA,
                              const std::vector<FeatureMatch>& listB)
{
    // The record's own kind is passed on, so one keyframe can mix cameras that make points with
    // cameras that do not.
    return createPoints(config, world, record, record.cameraKind, listA, listB);
}

int32_t createPointsFromFrameDepth(const SparseConfig& config, World& world, const Frame& frame,
                                   int32_t, const std::vector<FeatureMatch>& listA,
                                   const std::vector<FeatureMatch>& listB)
{
    return createPoints(config, world, frame, frame.cameraKind, listA, listB);
}

void createLinesFromDepth(const SparseConfig& config, World& world, const Frame::ImageData& record,
                          const std::vector<FeatureMatch>& listC,
                          const std::vector<FeatureMatch>& listD)
{
    createLines(config, world, record, record.cameraKind, listC, listD);
}

void createLinesFromFrameDepth(const SparseConfig& config, World& world, const Frame& frame,
                               const std::vector<FeatureMatch>& listC,
                               const std::vector<FeatureMatch>& listD)
{
    createLines(config, world, frame, frame.cameraKind, listC, listD);
}

void createLinesFromPointDepth(const SparseConfig& config, World& world,
                               const Frame::ImageData& record,
                               const std::vector<FeatureMatch>& listA,
                               const std::vector<FeatureMatch>& listB,
                               const std::vector<FeatureMatch>& listC,
                               const std::vector<FeatureMatch>& listD)
{
    createLinesFromPoints(config, world, record, listA, listB, listC, listD);
}

void createLinesFromFramePointDepth(const SparseConfig& config, World& world, const Frame& frame,
                                    const std::vector<FeatureMatch>& listA,
                                    const std::vector<FeatureMatch>& listB,
                                    const std::vector<FeatureMatch>& listC,
                                    const std::vector<FeatureMatch>& listD)
{
    createLinesFromPoints(config, world, frame, listA, listB, listC, listD);
}

// Landmarks made during the insertion got their observation on creation; this adds the slot's firm
// matches to landmarks still in the map.
void registerSlotObservations(const SparseConfig& config, World& world, LiveFrameSlot& slot)
{
    const MapPointSettings settings = MapPointSettings::fromConfig(config);
    registerPointList(settings, world, slot.matchesA);
    if (config.useSecondMatchLists)
        registerPointList(settings, world, slot.matchesB);
    if (!config.linesEnabled())
        return;
    registerLineList(world, slot.matchesC);
    if (config.useSecondMatchLists)
        registerLineList(world, slot.matchesD);
}

void closeImuIntervalAtKeyframe(const SparseConfig& config, World& world, const FrameId& keyframe,
                                double keyframeTime)
{
    // A reference into the World's table, so a chain made here is stored there for the next
    // keyframe with the same w0.
    std::shared_ptr<ImuIntervalChain>& chain = world.imuChains[keyframe.w0];
    if (!chain)
        chain = std::make_shared<ImuIntervalChain>();
    // The samples are taken out of the World while they are sorted into intervals and put back at
    // the end; a return added in between would lose them.
    IMUData pending;
    pending.gyroscope = std::move(world.imuSamples);
    pending.accelerometer = std::move(world.imuSamplesAux);
    const double margin = config.imuSampleMargin;

    const FrameId last = chain->newestFrameId();
    // The first keyframe of a chain has no interval to close. It becomes the start, and samples
    // older than kChainStartSampleWindow before it are dropped.
    if (!last.isValid()) {
        chain->start(keyframe);
        pending.eraseBefore(keyframeTime - kChainStartSampleWindow);
    } else {
        const ImuIntervalChain::IntervalPtr previous = chain->findEndingAt(last);
        // Walks back from the newest closed interval to hand out samples that arrived late, and
        // stops at the first interval that takes none. The new interval is filled only after that.
        for (ImuIntervalChain::IntervalPtr interval = previous; interval;
             interval = chain->findEndingAt(interval->startFrameId()))
            if (interval->addLateSamples(pending, margin) == 0)
                break;
        const std::shared_ptr<Frame> lastFrame = world.map.findFrameShared(last);
        // If the last keyframe has left the map, its time is unknown: the interval still joins the
        // chain with a NaN start, but it gets no poses and no samples are erased.
        const double startTime = lastFrame ? frameMidExposureTime(*lastFrame) : std::nan("");
        auto interval = std::make_shared<ImuInterval>(last, keyframe, startTime, keyframeTime);
        interval->fillSamples(pending, previous != nullptr, margin);
        if (lastFrame && !lastFrame->pose.hasNaN()) {
            // Poses are given relative to the keyframe that starts the interval. They come from
            // the tracked slots, so this must happen before insertKeyframe lets those go.
            const Pose3f lastFromWorld = lastFrame->pose.inversed().toFloat();
            std::vector<TimedPose> poses;
            for (const std::shared_ptr<LiveFrameSlot>& slot : world.windowSlots)
                if (slot && slot->frame)
                    poses.push_back({lastFromWorld * slot->frame->pose.toFloat(),
                                     frameMidExposureTime(*slot->frame)});
            interval->takePoses(poses);
        }
        chain->append(interval);
        // Samples from the start of the new interval on are not erased here, so late ones can
        // still be sorted in when the next keyframe is inserted.
        if (!std::isnan(startTime))
            pending.eraseBefore(startTime);
    }
    world.imuSamples = std::move(pending.gyroscope);
    world.imuSamplesAux = std::move(pending.accelerometer);
}

void releaseTrackedFramesUpTo(const SparseConfig&, LiveFrameSlot& candidate, World& world)
{
    const double t = candidate.frame ? frameMidExposureTime(*candidate.frame) : std::nan("");
    std::list<std::shared_ptr<LiveFrameSlot>> kept;
    // Stops at the first slot that is empty or not newer than the candidate and drops the rest, so
    // the list has to run from newest to oldest. With slot times 5, 4, 3 and a candidate at 4,
    // only 5 is kept. A candidate without a frame gives a NaN time, which no slot exceeds, so all
    // of them go.
    for (const std::shared_ptr<LiveFrameSlot>& slot : world.windowSlots) {
        if (!slot || !slot->frame || !(frameMidExposureTime(*slot->frame) > t))
            break;
        kept.push_back(slot);
    }
    // The old list moves into shared ownership so that its slots are let go on the release queue
    // and not in this call. The member is then assigned anew, as a moved-from list has no
    // specified content.
    auto released =
        std::make_shared<std::list<std::shared_ptr<LiveFrameSlot>>>(std::move(world.windowSlots));
    world.windowSlots = std::move(kept);
    cxx_dispatch_async(world.releaseQueue, 0, [released]() { released->clear(); });
}

void insertKeyframe(const SparseConfig& config, World& world,
                    const std::shared_ptr<LiveFrameSlot>& candidate)
{
    // Refused before anything in the World has changed.
    if (!candidate || !candidate->frame)
        throw std::invalid_argument("keyframe insertion: the candidate holds no frame");
    LiveFrameSlot& slot = *candidate;
    const std::shared_ptr<Frame> frame = slot.frame;
    const FrameId id = frame->id;
    const double t = frameMidExposureTime(*frame);

    // Has to run before the rest: it takes the previous keyframe from the end of the chain and
    // needs the tracked slots, and a chain started here is in place when the depth rule asks for
    // the chain's first frame.
    closeImuIntervalAtKeyframe(config, world, id, t);
    world.lastKeyframeId = id;
    // The newest keyframe is the reference the next live frames are searched around: it holds
    // the landmarks of the view they see, where an older reference sees less and less of it.
    world.referenceKeyframeId = id;
    // The creation functions find the keyframe by its id in the map, so it goes in before they are
    // called.
    world.map.insert(frame);
    world.recentKeyframes.push_front(id);
    // One id is added per call, so dropping one is enough to hold the size: with a limit of 10,
    // the eleventh keyframe pushes the oldest out.
    if (world.recentKeyframes.size() > config.recentKeyframeCount)
        world.recentKeyframes.pop_back();
    // The first pose within the tolerance wins, so a keyframe gets at most one; without a match
    // none is stored.
    for (const TimedReferencePose& reference : world.referencePoses)
        if (std::fabs(reference.timestamp - t) < kKeyframeReferencePoseTolerance) {
            world.keyframeReferencePoses.push_back({id, reference.pose});
            break;
        }
    if (config.alwaysCountKeyframes || config.hasFlag(kInsertedKeyframeCounter))
        ++world.metrics.integerValue(kInsertedKeyframeCounter);
    releaseTrackedFramesUpTo(config, slot, world);

    if (!frame->cameras.empty()) {
        for (Frame::ImageData& record : frame->cameras) {
            // Monocular records make nothing from depth, and skipping them also leaves their role
            // as it is even when minTrackedPoints is 0.
            if (!record.frameId.isValid() || !record.primaryIntrinsics.isValid() ||
                record.cameraKind == kMonocularCamera)
                continue;
            const int32_t made =
                createPointsFromDepth(config, world, record, 1, slot.matchesA, slot.matchesB);
            // The sign is tested before the cast because a negative count would turn into a huge
            // unsigned one and pass the limit.
            if (made >= 0 && uint64_t(made) >= config.minTrackedPoints &&
                record.cameraRole == kDefaultRole)
                record.cameraRole = kTrackedRole;
            if (config.linesEnabled()) {
                // Measured depth gets the first go at a segment, before a depth inferred from
                // points is tried.
                createLinesFromDepth(config, world, record, slot.matchesC, slot.matchesD);
                if (config.inferLineDepthFromPoints)
                    createLinesFromPointDepth(config, world, record, slot.matchesA, slot.matchesB,
                                              slot.matchesC, slot.matchesD);
            }
        }
    } else {
        // A keyframe without camera records uses its frame-level features instead; there is no
        // record whose role could change.
        createPointsFromFrameDepth(config, world, *frame, 1, slot.matchesA, slot.matchesB);
        if (config.linesEnabled()) {
            createLinesFromFrameDepth(config, world, *frame, slot.matchesC, slot.matchesD);
            if (config.inferLineDepthFromPoints)
                createLinesFromFramePointDepth(config, world, *frame, slot.matchesA,
                                               slot.matchesB, slot.matchesC, slot.matchesD);
        }
    }
    registerSlotObservations(config, world, slot);

    // A sole keyframe is not added to the index here. When the second arrives both go in, the
    // earlier one by the chain start id; from the third on only the new one is added.
    const size_t keyframes = world.map.frameCount();
    if (keyframes == 2) {
        world.observationIndex.addFrame(minImuChainStartFrameId(world));
        world.observationIndex.addFrame(world.lastKeyframeId);
    } else if (keyframes > 2) {
        world.observationIndex.addFrame(world.lastKeyframeId);
    }
    if (config.fastMotionRetirement() && isFastMotion(*frame))
        world.fastMotionKeyframes.push_front(id);
}

} // namespace slam
} // namespace bv
