/*
 * Turns the candidates of a finished triangulation job into landmarks of the map.
 * insertTriangulationResult drives the flow: it rescales the candidates when the map gauge has
 * changed, filters them against the observation graphs, then inserts points and after them lines,
 * while a scope object gives back the frames' triangulation holds. Both insertion loops resolve
 * the two frames, add a slot to the first, queue its handle on the World's recent list and record
 * one observation per frame. The handle comes from the new slot, so the slot has to be added
 * before the list entry and the observations that refer to it.
 */
#include "slam/backend/TriangulationInsertion.h"

#include "base/profiling/SteadyClock.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

namespace bv {
namespace slam {

namespace {

// Drops the candidates either of whose features already observes a landmark of the graph: a
// feature the map took while the job ran is not triangulated twice.
template <typename Candidate>
void dropObservedCandidates(const ObservationGraph& graph, std::vector<Candidate>& candidates,
                            int32_t Candidate::*first, int32_t Candidate::*second)
{
    // remove_if keeps the survivors in their old order, so insertion still follows the order of
    // the job's list. The whole list is tested before the caller inserts from it, so two
    // candidates of one list that share a feature do not exclude each other here.
    candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                    [&](const Candidate& c) {
                                        // One observed side is enough to drop the pair. The member
                                        // pointers let the same test read keypoint indices for
                                        // points and segment indices for lines.
                                        return graph.isKeypointObserved(c.firstFrame,
                                                                        uint64_t(c.firstCamera),
                                                                        c.*first) ||
                                               graph.isKeypointObserved(c.secondFrame,
                                                                        uint64_t(c.secondCamera),
                                                                        c.*second);
                                    }),
                     candidates.end());
}

// Triangulation hold modes: 2 holds the keyframe and its neighbours, 3 the keyframe only.
constexpr int32_t kHoldKeyframeAndNeighbours = 2;
constexpr int32_t kHoldKeyframeOnly = 3;
// A new feature starts with one observation count.
constexpr int32_t kTiNewFeatureCount = 1;
// The value written after the two flags of every new observation.
constexpr int32_t kTiObservationTag = 1;
// Per-camera observation counts are kept for these camera indices.
constexpr int32_t kTiCountedCameras = 4;

Vector3 tiApply(const Pose3d& pose, const Vector3& p)
{
    const BVVector3<double> q = pose * BVVector3<double>{p[0], p[1], p[2]};
    return {q.x, q.y, q.z};
}

uint64_t tiLocation(int32_t camera, int32_t index)
{
    // The camera takes the low 32 bits and the feature index the high 32: camera 1 with index 5
    // gives 0x0000000500000001. Both pass through uint32_t first, because a negative camera
    // widened directly would be sign-extended and fill the index bits with ones.
    return uint32_t(camera) | (uint64_t(uint32_t(index)) << 32);
}

// Where a candidate's feature lives in its frame: the frame's own set or one camera record.
struct TiFeatureHost {
    // Both pointers are borrowed from the frame, so they hold only while the frame lives and its
    // camera records are not reallocated.
    const Pose3d* worldFromCamera = nullptr;
    FrameImageData* record = nullptr; // null for the frame's own set
};

TiFeatureHost tiHost(Frame& frame, int32_t camera)
{
    // Without camera records the camera number is ignored and the frame's own pose and features
    // are used. With records, at() throws for an index beyond them.
    if (frame.cameras.empty() || camera == Frame::kFrameCamera)
        return {&frame.pose, nullptr};
    FrameImageData& record = frame.cameras.at(size_t(camera));
    return {&record.cameraPose, &record};
}

int32_t tiDepthKind(const Frame& frame, const TiFeatureHost& host, int32_t keypoint)
{
    return host.record ? host.record->pointDepthState(size_t(keypoint))
                       : frame.pointDepthState(size_t(keypoint));
}

// The second frame of a candidate: a keyframe, else the live frame (live set), else none.
std::shared_ptr<Frame> tiSecondFrame(const World& world, const FrameId& id, bool& live)
{
    // Cleared first, so that it ends up true only when the live slot supplied the frame. The map
    // is asked before the slot: a frame found there as a keyframe gets its observation in the
    // index, not in the live match list.
    live = false;
    if (std::shared_ptr<Frame> keyframe = world.map.findFrameShared(id))
        return keyframe;
    const std::shared_ptr<LiveFrameSlot>& slot = world.liveFrameSlot;
    if (slot && slot->frame && slot->frame->id == id) {
        live = true;
        return slot->frame;
    }
    return nullptr;
}

bool tiGaugesDiffer(const MapGauge& a, const MapGauge& b)
{
    // The comparison is exact, with no tolerance: a scale of 1.0 against 1.0000001 already counts
    // as a change.
    for (size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i]))
            return true;
    }
    return false;
}

// Scale first, then shift: s = 2, t = (1, 0, 0) and x = (3, 4, 5) give (7, 8, 10).
Vector3 tiSimilarity(double s, const Vector3& t, const Vector3& x)
{
    return {s * x[0] + t[0], s * x[1] + t[1], s * x[2] + t[2]};
}

// Leaves the translation out, for coordinates relative to a camera: a shift of the map origin does
// not alter them.
Vector3 tiScaled(double s, const Vector3& x)
{
    return {s * x[0], s * x[1], s * x[2]};
}

void tiPromote(const SparseConfig& config, World& world,
                          const std::unordered_set<FrameId, FrameIdHash>& frames)
{
    const auto& frameObservations = world.observationIndex.pointGraph->frames();
    for (const FrameId& id : frames) {
        const std::shared_ptr<Frame> frame = world.map.findFrameShared(id);
        if (!frame)
            continue;
        // The counts are rebuilt from the point graph on each call, so they cover the non-rejected
        // observations the frame already had as well as those just added.
        std::array<uint64_t, kTiCountedCameras> counts{};
        const auto entry = frameObservations.find(id);
        if (entry != frameObservations.end()) {
            for (const auto& observation : entry->second) {
                const FeatureMatch& o = observation.second;
                if (o.outlier == 0 && o.cameraIndex >= 0 && o.cameraIndex < kTiCountedCameras)
                    ++counts[size_t(o.cameraIndex)];
            }
        }
        for (FrameImageData& record : frame->cameras) {
            // The count is looked up by the record's own cameraIndex, not by its place in the
            // vector. Records in another state are left alone, so promotion goes one way only.
            if (record.cameraRole != kCameraRecordGathering || record.cameraIndex < 0 ||
                record.cameraIndex >= kTiCountedCameras)
                continue;
            // Reaching the minimum is enough: with minTrackedPoints at 50, a camera with 50
            // counted observations is promoted and one with 49 stays in the gathering state.
            if (counts[size_t(record.cameraIndex)] >= config.minTrackedPoints)
                record.cameraRole = kCameraRecordTracked;
        }
    }
}

// Decrements the triangulation holds of a result's frames when it goes out of scope, so that a
// failed insertion still lets the held frames be culled.
class TriangulationHoldRelease
{
public:
    // Keeps references only, so the configuration, the World and the result must outlive this
    // object.
    TriangulationHoldRelease(const SparseConfig& config, World& world,
                             const TriangulationResult& result)
        : m_config(config), m_world(world), m_result(result)
    {
    }
    // A copy would run the destructor a second time and release each hold twice.
    TriangulationHoldRelease(const TriangulationHoldRelease&) = delete;
    TriangulationHoldRelease& operator=(const TriangulationHoldRelease&) = delete;
    ~TriangulationHoldRelease()
    {
        if (holdsTriangulatedKeyframe(m_config))
            m_world.releaseTriangulationRef(m_result.keyframe);
        if (!holdsTriangulationNeighbours(m_config))
            return;
        // The job lists the keyframe in frames too, so it is skipped here to avoid a second
        // release. With hold mode 2 and frames {K, A, B}, K is released above and A and B in this
        // loop, once each.
        for (const FrameId& id : m_result.frames) {
            if (id != m_result.keyframe)
                m_world.releaseTriangulationRef(id);
        }
    }

private:
    const SparseConfig& m_config;
    World& m_world;
    const TriangulationResult& m_result;
};

} // namespace

// The separate holdTriangulatedKeyframe switch holds the keyframe whatever the mode is. Since mode
// 2 satisfies this test as well, held neighbours imply a held keyframe.
bool holdsTriangulatedKeyframe(const SparseConfig& config)
{
    return config.triangulationHoldMode() == kHoldKeyframeAndNeighbours ||
           config.triangulationHoldMode() == kHoldKeyframeOnly || config.holdTriangulatedKeyframe;
}

bool holdsTriangulationNeighbours(const SparseConfig& config)
{
    return config.triangulationHoldMode() == kHoldKeyframeAndNeighbours;
}

MapGauge currentMapGauge(const World& world)
{
    const InertialState& s = world.inertialState;
    return {s.appliedScale, s.appliedOffset[0], s.appliedOffset[1], s.appliedOffset[2]};
}

void moveCandidatesToGauge(const MapGauge& snapshot, const MapGauge& current,
                           std::vector<PointCandidate>& points, std::vector<LineCandidate>& lines)
{
    if (!tiGaugesDiffer(snapshot, current))
        return;
    const double s = current[0];
    const Vector3 t{current[1], current[2], current[3]};
    for (PointCandidate& c : points) {
        c.worldPoint = tiSimilarity(s, t, c.worldPoint);
        // insertPointCandidates computes the stored position from this camera-relative point and
        // the host's pose, so the scale has to reach it and not just worldPoint.
        c.cameraPoint = tiScaled(s, c.cameraPoint);
        c.minDistance *= s;
        c.maxDistance *= s;
    }
    for (LineCandidate& c : lines) {
        c.worldStart = tiSimilarity(s, t, c.worldStart);
        c.worldEnd = tiSimilarity(s, t, c.worldEnd);
        c.cameraStart = tiScaled(s, c.cameraStart);
        c.cameraEnd = tiScaled(s, c.cameraEnd);
    }
}

// Called at the end of each completed insertion, so candidates skipped for a missing frame are not
// counted.
void countInsertedMapPoint(const SparseConfig&, World& world, bool counterOn,
                           const PointCandidate&)
{
    if (counterOn)
        ++world.metrics.integerValue(kTriangulatedPointCounter);
}

void insertPointCandidates(const SparseConfig& config, World& world,
                           const std::vector<PointCandidate>& candidates)
{
    const bool counterOn = config.hasFlag(kTriangulatedPointCounter);
    // Collects frames without duplicates, so a frame hosting hundreds of new points has its
    // observations counted once, after the loop.
    std::unordered_set<FrameId, FrameIdHash> promotion;
    for (const PointCandidate& c : candidates) {
        // Both frames are resolved before anything is written, so a skipped candidate leaves no
        // slot, list entry or observation behind.
        const std::shared_ptr<Frame> first = world.map.findFrameShared(c.firstFrame);
        if (!first)
            continue;
        bool secondIsLive = false;
        const std::shared_ptr<Frame> second = tiSecondFrame(world, c.secondFrame, secondIsLive);
        if (!second)
            continue;

        const TiFeatureHost host = tiHost(*first, c.firstCamera);
        const KeypointSet& keypoints =
            host.record ? host.record->detectedKeypoints : first->detectedKeypoints;
        // Called for its bounds check: a bad keypoint index throws here, before this candidate has
        // changed the map.
        keypoints.keypoints.at(size_t(c.firstKeypoint));
        const Descriptor& descriptor = keypoints.descriptors.at(size_t(c.firstKeypoint));
        if (host.record && host.record->cameraRole == kCameraRecordGathering)
            promotion.insert(c.firstFrame);
        // Uses the pose the host has now, so the landmark fits the keyframe even if that pose was
        // adjusted after the job took its copy.
        const Vector3 worldPoint = tiApply(*host.worldFromCamera, c.cameraPoint);

        const FeatureRef ref =
            first->addPointFeature(c.firstCamera, c.firstKeypoint, kTiNewFeatureCount, worldPoint,
                                   descriptor, c.viewingDirection, c.minDistance, c.maxDistance);
        // Both counts rise together, because the culling walk divides trackedCount by
        // projectedCount to decide whether the point stays.
        if (PointFeature* slot = first->pointFeature(ref)) {
            ++slot->projectedCount;
            ++slot->trackedCount;
        }
        // cullRecentPoints walks this list, so the handle must be on it for the new point to go
        // through probation.
        world.recentPointFeatures.push_back(ref);

        FeatureMatch firstObservation =
            FeatureMatch::make(c.firstFrame, tiLocation(c.firstCamera, c.firstKeypoint), ref, 0, 0,
                               tiDepthKind(*first, host, c.firstKeypoint));
        firstObservation.matchTag = kTiObservationTag;
        world.observationIndex.addPointObservation(firstObservation);

        const TiFeatureHost secondHost = tiHost(*second, c.secondCamera);
        FeatureMatch secondObservation =
            FeatureMatch::make(c.secondFrame, tiLocation(c.secondCamera, c.secondKeypoint), ref, 0,
                               0, tiDepthKind(*second, secondHost, c.secondKeypoint));
        secondObservation.matchTag = kTiObservationTag;
        // A live frame's observation waits in the live slot and stays out of the index. It
        // therefore does not count towards promotion, and the frame is not entered in the
        // promotion set.
        if (secondIsLive) {
            world.liveFrameSlot->matchesA.push_back(secondObservation);
        } else {
            world.observationIndex.addPointObservation(secondObservation);
            if (secondHost.record && secondHost.record->cameraRole == kCameraRecordGathering)
                promotion.insert(c.secondFrame);
        }
        countInsertedMapPoint(config, world, counterOn, c);
    }
    // Runs after the loop so that the counts include every observation added by this call. An
    // exception in the loop skips it.
    tiPromote(config, world, promotion);
}

// Follows the steps of insertPointCandidates, but both end points are placed through the host's
// pose and the observations carry 0 where points pass a depth state.
void insertLineCandidates(const SparseConfig&, World& world,
                          const std::vector<LineCandidate>& candidates)
{
    for (const LineCandidate& c : candidates) {
        const std::shared_ptr<Frame> first = world.map.findFrameShared(c.firstFrame);
        if (!first)
            continue;
        bool secondIsLive = false;
        const std::shared_ptr<Frame> second = tiSecondFrame(world, c.secondFrame, secondIsLive);
        if (!second)
            continue;
        const TiFeatureHost host = tiHost(*first, c.firstCamera);
        const std::vector<LineSegment2D>& segments =
            host.record ? host.record->lineSegments : first->lineSegments;
        // Checks the segment index before the map is touched; at() throws when it is out of range.
        segments.at(size_t(c.firstSegment));
        const Vector3 start = tiApply(*host.worldFromCamera, c.cameraStart);
        const Vector3 end = tiApply(*host.worldFromCamera, c.cameraEnd);
        const FeatureRef ref =
            first->addLineFeature(c.firstCamera, c.firstSegment, kTiNewFeatureCount, start, end,
                                  nullptr);
        // cullRecentLines reads valueA as the visible count and valueB as the found count, so the
        // two are raised in step.
        if (LineFeature* slot = first->lineFeature(ref)) {
            ++slot->valueA;
            ++slot->valueB;
        }
        world.recentLineFeatures.push_back(ref);

        FeatureMatch firstObservation = FeatureMatch::make(
            c.firstFrame, tiLocation(c.firstCamera, c.firstSegment), ref, 0, 0, 0);
        firstObservation.matchTag = kTiObservationTag;
        world.observationIndex.addLineObservation(firstObservation);
        FeatureMatch secondObservation = FeatureMatch::make(
            c.secondFrame, tiLocation(c.secondCamera, c.secondSegment), ref, 0, 0, 0);
        secondObservation.matchTag = kTiObservationTag;
        // Lines of the live frame go to matchesB, while points use matchesA.
        if (secondIsLive)
            world.liveFrameSlot->matchesB.push_back(secondObservation);
        else
            world.observationIndex.addLineObservation(secondObservation);
    }
}

void insertTriangulationResult(const SparseConfig& config, World& world,
                               std::shared_ptr<TriangulationResult> result)
{
    if (!result)
        return;
    const double start = nowInMilliseconds();
    {
        // Declared before the first step that can throw, and confined to this block, so the holds
        // end once both insertions are done or as soon as one fails, and before the metric is
        // written.
        const TriangulationHoldRelease holds(config, world, *result);
        // The gauge is optional; a result without one is inserted in the coordinates it came with.
        if (result->gauge)
            moveCandidatesToGauge(*result->gauge, currentMapGauge(world), result->points,
                                  result->lines);

        dropObservedCandidates(*world.observationIndex.pointGraph, result->points,
                               &PointCandidate::firstKeypoint, &PointCandidate::secondKeypoint);
        insertPointCandidates(config, world, result->points);
        // Lines are checked against their own graph, so the points inserted just above have no
        // effect on this filter.
        dropObservedCandidates(*world.observationIndex.lineGraph, result->lines,
                               &LineCandidate::firstSegment, &LineCandidate::secondSegment);
        insertLineCandidates(config, world, result->lines);
    }
    if (config.hasFlag(kTriangulationInsertionTimeMetric))
        world.metrics.doubleSeries(kTriangulationInsertionTimeMetric)
            .push_back(nowInMilliseconds() - start);
}

} // namespace slam
} // namespace bv
