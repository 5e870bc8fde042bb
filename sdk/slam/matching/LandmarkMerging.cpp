/*
 * Folds one landmark into another and keeps the observation index, the map and the recent lists in
 * step. The two fuse functions pick the survivor by observation count and hand over to the merge
 * functions, which do the moving. A merge first reads what it needs from the losing slot, then
 * moves the observations, and removes the landmark last, because its slot and index entries are
 * gone afterwards. Callers should go on with the returned reference or the updated match, not with
 * the pointer or reference to the merged landmark.
 */
#include "slam/matching/LandmarkMerging.h"

#include "slam/backend/MapPointHelpers.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameRetirement.h"
#include "slam/world/World.h"

#include <cmath>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

namespace {

// The record of an observation moved over to the survivor.
FeatureMatch movedObservation(const FeatureMatch& o, const FeatureRef& survivor)
{
    // Frame, camera and keypoint stay as observed; the landmark reference changes and the
    // provisional mark is cleared.
    FeatureMatch moved = o;
    moved.feature = survivor;
    moved.provisional = 0;
    return moved;
}

// The line's direction in the world, unit length; zero when its endpoints coincide or its frame
// is not in the map.
BVVector3<double> worldDirection(const World& world, const LineFeature& line)
{
    const std::shared_ptr<Frame> frame = world.map.findFrameShared(line.ref.frame);
    if (!frame)
        return {0.0, 0.0, 0.0};
    const Vector3& a = line.start();
    const Vector3& b = line.end();
    const BVVector3<double> wa = frame->pose * BVVector3<double>{a[0], a[1], a[2]};
    const BVVector3<double> wb = frame->pose * BVVector3<double>{b[0], b[1], b[2]};
    const BVVector3<double> d{wb.x - wa.x, wb.y - wa.y, wb.z - wa.z};
    const double norm = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    // The negated test also catches a NaN length. A zero vector gives a dot product of 0 with
    // whatever it meets, so the caller then treats the lines as not opposed.
    if (!(norm > 0.0))
        return {0.0, 0.0, 0.0};
    return {d.x / norm, d.y / norm, d.z / norm};
}

// The segment an observation names in its observing keyframe: in the camera record with the
// observation's camera index, or the keyframe's own list for the frame-level camera. Null when
// the keyframe, the record or the segment does not exist.
ImageLineSegment* observedSegment(const World& world, const FeatureMatch& o)
{
    const std::shared_ptr<Frame> frame = world.map.findFrameShared(o.frameId);
    // The negative index has to be refused here, since the cast to size_t below would turn it into
    // a huge number.
    if (!frame || o.keypointIndex < 0)
        return nullptr;
    std::vector<LineSegment2D>* segments = nullptr;
    if (o.cameraIndex == Frame::kFrameCamera) {
        segments = &frame->lineSegments;
    } else {
        // The record is found by its cameraIndex value, not by its position in the list.
        for (FrameImageData& record : frame->cameras)
            if (record.cameraIndex == o.cameraIndex) {
                segments = &record.lineSegments;
                break;
            }
    }
    if (!segments || size_t(o.keypointIndex) >= segments->size())
        return nullptr;
    // Points into the keyframe's own list, so it is to be used at once, before that list changes
    // or the keyframe leaves the map.
    return &(*segments)[size_t(o.keypointIndex)];
}

template <typename List>
void eraseReference(List& list, const FeatureRef& ref)
{
    list.remove(ref);
}

} // namespace

FeatureRef fusePointLandmarks(const SparseConfig& config, FeatureMatch& match, PointFeature* first,
                              PointFeature* second, World& world)
{
    // The match is left unchanged on each of the early returns; it is redirected when a merge
    // takes place.
    if (!first && !second)
        return FeatureRef{};
    if (!first)
        return second->ref;
    if (!second)
        return first->ref;
    if (first->ref == second->ref)
        return first->ref;
    const ObservationGraph& graph = *world.observationIndex.pointGraph;
    // With 3 observations against 5 the first is merged into the second; with 4 against 4 the
    // comparison fails and the first survives.
    if (graph.landmarkObservationCount(first->ref) < graph.landmarkObservationCount(second->ref)) {
        const FeatureRef survivor = second->ref;
        mergePointLandmark(config, *first, *second, match, world);
        return survivor;
    }
    const FeatureRef survivor = first->ref;
    mergePointLandmark(config, *second, *first, match, world);
    return survivor;
}

FeatureRef fuseLineLandmarks(const SparseConfig& config, FeatureMatch& match, LineFeature& first,
                             LineFeature& second, World& world)
{
    // Merging a line into itself would end by removing it, so equal references stop here.
    if (first.ref == second.ref)
        return first.ref;
    const ObservationGraph& graph = *world.observationIndex.lineGraph;
    if (graph.landmarkObservationCount(first.ref) < graph.landmarkObservationCount(second.ref)) {
        const FeatureRef survivor = second.ref;
        mergeLineLandmark(config, first, second, match, world);
        return survivor;
    }
    const FeatureRef survivor = first.ref;
    mergeLineLandmark(config, second, first, match, world);
    return survivor;
}

void mergePointLandmark(const SparseConfig& config, PointFeature& merged, PointFeature& survivor,
                        FeatureMatch& match, World& world, LandmarkDrops* batch)
{
    // The slot of `merged` is emptied below: keep what is needed of it first.
    const FeatureRef mergedRef = merged.ref;
    const FeatureRef survivorRef = survivor.ref;
    survivor.projectedCount += merged.projectedCount;
    survivor.trackedCount += merged.trackedCount;

    ObservationIndex& index = world.observationIndex;
    std::vector<FeatureMatch> observations;
    // Copied out before the removal, which drops these records from the index.
    index.pointGraph->observationsOfLandmark(mergedRef, observations);
    index.removePointLandmark(mergedRef);
    for (const FeatureMatch& o : observations) {
        // If the merged landmark is seen in frames 1, 2 and 3 and the survivor in 3 and 4, the
        // observations of 1 and 2 move and the one in 3 is dropped, leaving the survivor with four
        // frames.
        if (index.pointGraph->hasObservation(o.frameId, survivorRef))
            continue; // the frame keeps its own observation of the survivor
        index.addPointObservation(movedObservation(o, survivorRef));
    }

    index.removePointLandmark(mergedRef);
    world.map.removePointFeature(mergedRef);
    if (batch)
        batch->forgetRecentPoint(mergedRef);
    else
        eraseReference(world.recentPointFeatures, mergedRef);
    // Comes after the moves so that the refresh works from the survivor's enlarged set of
    // observations.
    refreshMapPoint(MapPointSettings::fromConfig(config), world, survivorRef);
    match.feature = survivorRef;
}

void mergeLineLandmark(const SparseConfig& /*config*/, LineFeature& merged, LineFeature& survivor,
                       FeatureMatch& match, World& world)
{
    const FeatureRef mergedRef = merged.ref;
    const FeatureRef survivorRef = survivor.ref;
    survivor.valueA += merged.valueA;
    survivor.valueB += merged.valueB;

    // Both directions are taken while the merged line still has its endpoints, as its slot is
    // removed at the end.
    const BVVector3<double> dm = worldDirection(world, merged);
    const BVVector3<double> ds = worldDirection(world, survivor);
    const bool opposed = dm.x * ds.x + dm.y * ds.y + dm.z * ds.z < 0.0;

    ObservationIndex& index = world.observationIndex;
    std::vector<FeatureMatch> observations;
    index.lineGraph->observationsOfLandmark(mergedRef, observations);
    for (const FeatureMatch& o : observations) {
        if (index.lineGraph->hasObservation(o.frameId, survivorRef))
            continue;
        // The old link is taken out before the frame is linked to the survivor, so the segment is
        // not listed under two lines.
        index.lineGraph->removeObservation(mergedRef, o.frameId);
        index.addLineObservation(movedObservation(o, survivorRef));
        if (!opposed)
            continue;
        // The segment's endpoint order has to follow the survivor's direction; a line running the
        // other way would otherwise leave start and end swapped in this keyframe.
        if (ImageLineSegment* segment = observedSegment(world, o))
            *segment = segment->reversed();
    }

    // Takes along the observations skipped above, in frames that already see the survivor.
    index.removeLineLandmark(mergedRef);
    world.map.removeLineFeature(mergedRef);
    eraseReference(world.recentLineFeatures, mergedRef);
    match.feature = survivorRef;
}

} // namespace slam
} // namespace bv
