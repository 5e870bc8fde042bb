/*
 * Map lines are created from segment depths, refitted from all their sightings, and moved to
 * another frame when their anchor frame goes. Creation lifts segment ends through the source
 * camera into the world and stores the line in a target frame. Refitting and re-anchoring start
 * from the observations in the line graph and look each one up again in the map, since frames and
 * segments may have disappeared. Where a line cannot be kept, both remove it through
 * removeLineLandmark, so a caller's reference or handle to it may no longer be usable afterwards.
 */
#include "slam/world/LineFeatureMaintenance.h"

#include "slam/geometry/CameraProjection.h"
#include "slam/geometry/LineGeometry.h"
#include "slam/geometry/LineSegmentExtent.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameRetirement.h"
#include "slam/world/LineFeatureTests.h"
#include "slam/world/World.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace bv {
namespace slam {

namespace {

// What the depth-backed line creation reads of its source camera.
struct LineSource {
    // The segments, intrinsics and pose are references into the source, so this record must not
    // outlive it. It is built as a temporary for a single addLines call.
    FrameId frameId;
    int32_t camera;
    const std::vector<LineSegment2D>& segments;
    const KV::Intrinsics& intrinsics;
    const Pose3d& worldFromCamera;
};

BVVector3<double> toBV(const Vector3& v)
{
    return {v[0], v[1], v[2]};
}

Vector3 toVector3(const BVVector3<double>& v)
{
    return {v.x, v.y, v.z};
}

Vector3 backProject(const LineSegment2D::Point& pixel, double depth, const KV::Intrinsics& k)
{
    // Plain pinhole model, with depth measured along the camera's z axis. With fx 500, cx 320,
    // pixel x 420 and depth 2 the x coordinate is 100 * 2 / 500 = 0.4.
    return {(double(pixel.x) - k.cx) * depth / k.fx, (double(pixel.y) - k.cy) * depth / k.fy,
            depth};
}

// The segment's side profile as the line's descriptor; null when the segment has none.
const LineDescriptor* descriptorOf(const LineSegment2D& segment, LineDescriptor& storage)
{
    if (!segment.sideData)
        return nullptr;
    static_assert(sizeof(LineDescriptor) == sizeof(SegmentSideProfile),
                  "a line descriptor holds one side profile");
    // The result points into the caller's storage, so it is valid only as long as that storage
    // lives.
    std::memcpy(storage.data(), segment.sideData.get(), storage.size());
    return &storage;
}

// Segments, depths and selected are parallel, and index i means the same segment in each. Entries
// beyond the shortest of them are skipped, as are segments with a NaN depth at either end, since a
// line needs both endpoints.
void addLines(const SparseConfig& config, const World& world, Frame& target,
              const LineSource& source, int32_t kind, const std::vector<DepthPair>& depths,
              const std::shared_ptr<FeatureListenerList>& listeners,
              const std::vector<bool>& selected, std::vector<FeatureRef>& added)
{
    const FrameId current = minImuChainLastFrameId(world);
    const bool isCurrentFrame = current.isValid() && current == source.frameId;
    // A segment of the current frame may be as deep as it likes unless matchingValue17 is set;
    // lines from other sources are limited. A depth equal to the limit still passes.
    const bool limitDepth = !isCurrentFrame || config.matchingValue17;
    const size_t count = std::min(source.segments.size(), selected.size());
    for (size_t i = 0; i < count; ++i) {
        if (!selected[i] || i >= depths.size())
            continue;
        const double d0 = depths[i].start;
        const double d1 = depths[i].end;
        if (std::isnan(d0) || std::isnan(d1))
            continue;
        if (limitDepth && (d0 > config.option1197 || d1 > config.option1197))
            continue;
        const LineSegment2D& segment = source.segments[i];
        const Vector3 start = toVector3(
            source.worldFromCamera * toBV(backProject(segment.start, d0, source.intrinsics)));
        const Vector3 end = toVector3(
            source.worldFromCamera * toBV(backProject(segment.end, d1, source.intrinsics)));
        LineDescriptor storage{};
        // The segment's index is stored as the line's detection, which later ties the line to its
        // own observation and segment in the refit.
        const FeatureRef ref = target.addLineFeature(source.camera, int32_t(i), kind, start, end,
                                                     descriptorOf(segment, storage));
        LineFeature* line = target.lineFeature(ref);
        // The listeners are attached before the notification, so they hear about the new line.
        line->listeners = listeners;
        line->notifyChanged();
        added.push_back(ref);
    }
}

// The camera record of a frame by its camera index; null when the frame has none of that index.
const FrameImageData* cameraRecord(const Frame& frame, int32_t camera)
{
    for (const FrameImageData& record : frame.cameras)
        if (record.cameraIndex == camera)
            return &record;
    return nullptr;
}

// The segments, intrinsics and poses through which a frame's camera saw a line: the frame-level
// camera when the frame has no camera records, else the record of the camera index.
struct ObservingCamera {
    const std::vector<LineSegment2D>* segments = nullptr;
    const KV::Intrinsics* intrinsics = nullptr;
    const Pose3d* cameraFromWorld = nullptr;
    const Pose3d* worldFromCamera = nullptr;
};

// The result points into the frame, so the caller must keep the frame alive while using it. All
// four pointers are null when the camera index has no record; callers test for that or go through
// segmentAt.
ObservingCamera observingCamera(const Frame& frame, int32_t camera)
{
    if (frame.cameras.empty())
        return {&frame.lineSegments, &frame.primaryIntrinsics, &frame.inversePose, &frame.pose};
    const FrameImageData* record = cameraRecord(frame, camera);
    if (!record)
        return {};
    return {&record->lineSegments, &record->primaryIntrinsics, &record->inverseCameraPose,
            &record->cameraPose};
}

const LineSegment2D* segmentAt(const ObservingCamera& camera, int32_t index)
{
    // The negative test comes before the cast, because -1 turned into size_t would become a huge
    // index.
    if (!camera.segments || index < 0 || size_t(index) >= camera.segments->size())
        return nullptr;
    return &(*camera.segments)[size_t(index)];
}

Eigen::Vector3f toEigenf(const Vector3& v)
{
    return Eigen::Vector3f(float(v[0]), float(v[1]), float(v[2]));
}

bool isOwnObservation(const FeatureMatch& o, const FeatureRef& ref)
{
    return o.frameId == ref.frame && o.cameraIndex == ref.camera && o.keypointIndex == ref.detection;
}

} // namespace

void addDepthLineFeatures(const SparseConfig& config, const World& world, Frame& target,
                          const Frame& source, int32_t kind, const std::vector<DepthPair>& depths,
                          const std::shared_ptr<FeatureListenerList>& listeners,
                          const std::vector<bool>& selected, std::vector<FeatureRef>& added)
{
    addLines(config, world, target,
             {source.id, Frame::kFrameCamera, source.lineSegments, source.primaryIntrinsics,
              source.pose},
             kind, depths, listeners, selected, added);
}

void addDepthLineFeatures(const SparseConfig& config, const World& world, Frame& target,
                          const FrameImageData& source, int32_t kind,
                          const std::vector<DepthPair>& depths,
                          const std::shared_ptr<FeatureListenerList>& listeners,
                          const std::vector<bool>& selected, std::vector<FeatureRef>& added)
{
    addLines(config, world, target,
             {source.frameId, source.cameraIndex, source.lineSegments, source.primaryIntrinsics,
              source.cameraPose},
             kind, depths, listeners, selected, added);
}

// Takes the endpoints a and b in world coordinates. True means new endpoints were stored. False
// has two meanings: without a usable observation of its own the line is left unchanged, while a
// failed fit or a missing owner camera removes it. The caller must therefore not touch the line
// after false without looking it up again.
bool refitLineFeatureExtent(const SparseConfig& config, World& world, LineFeature& line,
                            Frame& owner, const Vector3& a, const Vector3& b, double e1, double e2)
{
    // Copied by value, because the removals below need the handle and the line itself may go with
    // them.
    const FeatureRef ref = line.ref;
    std::vector<FeatureMatch> observations;
    world.observationIndex.lineGraph->observationsOfLandmark(ref, observations);

    std::vector<Eigen::Vector2f> starts;
    std::vector<Eigen::Vector2f> ends;
    std::vector<KV::Intrinsics> intrinsics;
    std::vector<Pose3f> poses;
    bool ownSeen = false;
    for (const FeatureMatch& o : observations) {
        if (o.outlier != 0)
            continue;
        const std::shared_ptr<Frame> frame = world.map.findFrameShared(o.frameId);
        if (!frame)
            continue;
        // The lookup uses the frame as it is now. An observation whose camera record or segment no
        // longer exists is left out, and the line can still be fitted from the others.
        const ObservingCamera camera = observingCamera(*frame, o.cameraIndex);
        const LineSegment2D* segment = segmentAt(camera, o.keypointIndex);
        if (!segment)
            continue;
        ownSeen = ownSeen || isOwnObservation(o, ref);
        // The four lists grow together, so entry i of each describes the same sighting. The pose
        // pushed is camera from world, which lets the fit work on world endpoints.
        starts.emplace_back(segment->start.x, segment->start.y);
        ends.emplace_back(segment->end.x, segment->end.y);
        intrinsics.push_back(*camera.intrinsics);
        poses.push_back(camera.cameraFromWorld->toFloat());
    }
    if (!ownSeen)
        return false;

    Eigen::Vector3f p = toEigenf(a);
    Eigen::Vector3f q = toEigenf(b);
    // The fit works in place: p and q enter as the given endpoints and hold the fitted ones
    // afterwards.
    if (!updateLineSegmentExtent(p, q, starts, ends, intrinsics, poses)) {
        removeLineLandmark(ref, world);
        return false;
    }

    // The fitted endpoints in the line's own camera, clipped and ordered like its detection.
    const ObservingCamera own = observingCamera(owner, ref.camera);
    if (!own.cameraFromWorld) {
        removeLineLandmark(ref, world);
        return false;
    }
    line.extentRefined = true;
    BVVector3<double> pc = *own.cameraFromWorld * BVVector3<double>{p.x(), p.y(), p.z()};
    BVVector3<double> qc = *own.cameraFromWorld * BVVector3<double>{q.x(), q.y(), q.z()};
    Eigen::Vector3d pe(pc.x, pc.y, pc.z);
    Eigen::Vector3d qe(qc.x, qc.y, qc.z);
    // Clipping comes before the projection, because a point at or behind the camera has no
    // meaningful pixel position.
    clipSegmentToNearPlane(pe, qe, kRefitNearPlane);
    if (const LineSegment2D* detected = segmentAt(own, ref.detection)) {
        const PixelPoint ps = projectPointDistorted(
            BVVector3<float>{float(pe.x()), float(pe.y()), float(pe.z())}, *own.intrinsics, true);
        const PixelPoint pq = projectPointDistorted(
            BVVector3<float>{float(qe.x()), float(qe.y()), float(qe.z())}, *own.intrinsics, true);
        const float dx = detected->end.x - detected->start.x;
        const float dy = detected->end.y - detected->start.y;
        // A negative dot product means the fitted line runs against its detection. For a detection
        // from x 100 to 200 on one row and fitted ends at 190 and 110, it is -80 * 100 = -8000, so
        // the ends are swapped.
        if ((pq.x - ps.x) * dx + (pq.y - ps.y) * dy < 0.0f)
            std::swap(pe, qe);
    }
    // Stored in the owner's body coordinates (through the camera's world pose).
    const Pose3d bodyFromCamera = owner.inversePose * *own.worldFromCamera;
    line.setEndpoints(toVector3(bodyFromCamera * BVVector3<double>{pe.x(), pe.y(), pe.z()}),
                      toVector3(bodyFromCamera * BVVector3<double>{qe.x(), qe.y(), qe.z()}));
    // The errors passed in do not affect the fit or the result; one above the limit only puts the
    // line on the map's pending queue as well.
    const double threshold = lineParameterLimit(config);
    if (e1 > threshold || e2 > threshold)
        world.map.queuePendingLine(ref);
    return true;
}

// The geometry, parameters and values come from the old line, but the descriptor comes from the
// segment observed in the new frame. Listeners are not set here; the caller attaches them.
FeatureRef copyLineIntoFrame(const LineFeature& moved, const Frame& oldFrame, Frame& newFrame,
                             int32_t camera, int32_t segment, const LineSegment2D& observed)
{
    // Old body to world to new body. With the old frame at x = 1 and the new one at x = 3, both
    // unrotated, a sample point at x = 5 moves to 5 + 1 - 3 = 3.
    const Pose3d newFromOld = newFrame.inversePose * oldFrame.pose;
    const Vector3 startWorld = toVector3(oldFrame.pose * toBV(moved.start()));
    const Vector3 endWorld = toVector3(oldFrame.pose * toBV(moved.end()));
    LineDescriptor storage{};
    const FeatureRef added = newFrame.addLineFeature(camera, segment, moved.kind, startWorld,
                                                     endWorld, descriptorOf(observed, storage));
    LineFeature& slot = *newFrame.lineFeature(added);
    slot.setSegmentParameters(moved.segmentParameters()[0], moved.segmentParameters()[1]);
    slot.valueA = moved.valueA;
    slot.valueB = moved.valueB;
    // Sample points are kept in the anchor's body coordinates: carried into the new anchor's.
    slot.samplePoints.clear();
    for (const Vector3& p : moved.samplePoints)
        slot.samplePoints.push_back(toVector3(newFromOld * toBV(p)));
    return added;
}

// The dropped frame must still be in the map when this is called, since the line is read from it.
// With fewer than two observations, or no other usable one, the line is removed and an empty
// handle is returned.
FeatureRef reanchorLineFeature(World& world, const FeatureRef& line, const FrameId& dropped,
                               LineHandleRemap& remap)
{
    std::vector<FeatureMatch> observations;
    world.observationIndex.lineGraph->observationsOfLandmark(line, observations);
    const std::shared_ptr<Frame> oldFrame = world.map.findFrameShared(dropped);
    const LineFeature* old = oldFrame ? oldFrame->lineFeature(line) : nullptr;
    if (observations.size() < 2 || !old) {
        removeLineLandmark(line, world);
        return {};
    }
    // The first observation outside the dropped frame whose frame and segment are still there.
    const FeatureMatch* chosen = nullptr;
    // Declared outside the loop because observed points into this frame; the shared pointer keeps
    // it alive until the copy is done.
    std::shared_ptr<Frame> newFrame;
    const LineSegment2D* observed = nullptr;
    for (const FeatureMatch& o : observations) {
        if (o.frameId == dropped)
            continue;
        newFrame = world.map.findFrameShared(o.frameId);
        if (!newFrame)
            continue;
        observed = segmentAt(observingCamera(*newFrame, o.cameraIndex), o.keypointIndex);
        if (observed) {
            chosen = &o;
            break;
        }
    }
    if (!chosen) {
        removeLineLandmark(line, world);
        return {};
    }

    // Everything the new slot takes from the old one, before the old one goes.
    const LineFeature moved = *old;
    // The new line is created while the old one still exists, so a line is given up only after its
    // successor is in place.
    const FeatureRef added = copyLineIntoFrame(moved, *oldFrame, *newFrame, chosen->cameraIndex,
                                               chosen->keypointIndex, *observed);
    LineFeature& slot = *newFrame->lineFeature(added);
    slot.listeners = world.lineListeners;
    slot.notifyChanged();

    // Records old handle to new handle, so that holders of the old one can be translated.
    remap[line] = added;
    // The observations are a local copy and can still be read below after the old line has gone.
    removeLineLandmark(line, world);
    world.recentLineFeatures.push_back(added);
    // Taken by value, so the handle can be replaced before the observation is added again. With
    // five observations, one of them in the dropped frame, four are carried over, those marked as
    // outliers included.
    for (FeatureMatch o : observations) {
        if (o.frameId == dropped)
            continue;
        o.feature = added;
        world.observationIndex.addLineObservation(o);
    }
    return added;
}

// The failure paths above and the re-anchoring all remove lines through this one call, so they
// treat the World's records of a line alike.
void removeLineLandmark(const FeatureRef& line, World& world)
{
    dropLineFeature(world, line);
}

} // namespace slam
} // namespace bv
