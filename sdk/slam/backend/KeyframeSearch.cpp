/*
 * Chooses keyframes and cameras by comparing poses, in two ways. The searches over the whole map
 * score each keyframe by axis angle, with or without distance, and accept it only with enough
 * point observations; findKeyframeNearPose instead walks the covisibility graph and lets
 * NearestKeyframeVisitor gather the best camera. They meet in the World's referenceKeyframeId:
 * findReferenceKeyframeByViewDirection and resetReferenceToNewestKeyframe write it, and the walk
 * starts from it when that keyframe is still in the map.
 */
#include "slam/backend/KeyframeSearch.h"

#include "slam/geometry/PoseDistance.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "frames/color/ColorFrameTiming.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace slam {

namespace keyframe_search {

// findNearestKeyframe weighs the squared axis angle this much against the squared distance.
constexpr double kNearestAngleWeight = 10.0;
// A reference pose belongs to the live frame when their times differ by less than this (s).
constexpr double kReferencePoseTimeTolerance = 0.001;
// Depth of the covisibility walk of findKeyframeNearPose.
constexpr int kNearPoseWalkDepth = 8;
// Inside this squared distance (0.25 m) a camera is near enough; then observations decide.
constexpr double kNearSquaredDistance = 0.0625;
// closestCameraByViewDirection's starting angle (radians).
constexpr double kNoAngleYet = 1e10;
// Camera roles: the reference camera, another camera (never a match target), another camera
// with enough registered points.
constexpr int32_t kReferenceRole = 0;
constexpr int32_t kOtherRole = 1;
constexpr int32_t kRegisteredRole = 2;

// A camera record takes part only when both its frame id and its intrinsics are valid.
bool inUse(const FrameImageData& camera)
{
    return camera.frameId.isValid() && camera.primaryIntrinsics.isValid();
}

uint64_t pointCount(const World& world, const FrameId& id)
{
    return world.observationIndex.pointGraph->frameObservationCount(id);
}

// The comparison is strict: a minimum of 20 needs 21 observations, and 0 still needs one. A
// negative minimum turns the test off and has to be caught first, because the cast would make it a
// huge count that no keyframe reaches.
bool qualifies(const SparseConfig& config, const World& world, const FrameId& id)
{
    const int64_t minimum = config.minReferenceKeyframePoints;
    return minimum < 0 || pointCount(world, id) > static_cast<uint64_t>(minimum);
}

Pose3d unsetPose()
{
    return Pose3d();
}

} // namespace keyframe_search

// Elements 9 to 11 of the pose hold the translation. With weight 10, a candidate 1 m away and
// turned by 0.2 rad scores 1 + 10 * 0.04 = 1.4, worse than one 1.1 m away with the same axis
// (1.21).
double keyframePoseScore(const Pose3d& query, const Pose3d& candidate, double weight)
{
    const double dx = query.m[9] - candidate.m[9];
    const double dy = query.m[10] - candidate.m[10];
    const double dz = query.m[11] - candidate.m[11];
    const double angle = viewingAxisAngle(query, candidate);
    return dx * dx + dy * dy + dz * dz + weight * angle * angle;
}

FrameId findNearestKeyframe(const SparseConfig& config, const World& world,
                            const Pose3d& queryPose, int perCamera)
{
    using namespace keyframe_search;
    double bestScore = std::numeric_limits<double>::max();
    FrameId best;
    for (const auto& entry : world.map.frames()) {
        const Frame& keyframe = *entry.second;
        // Stays at the maximum when no camera record is usable, and the strict comparison below
        // then keeps the keyframe from winning.
        double score = std::numeric_limits<double>::max();
        if (perCamera != 0 && !keyframe.cameras.empty()) {
            for (const FrameImageData& camera : keyframe.cameras)
                if (inUse(camera) && camera.cameraRole != kOtherRole)
                    score = std::min(score, keyframePoseScore(queryPose,
                                                              keyframe.pose * camera.bodyFromCamera,
                                                              kNearestAngleWeight));
        } else {
            score = keyframePoseScore(queryPose, keyframe.pose, kNearestAngleWeight);
        }
        // The score is tested first, so observations are counted only for a keyframe that would
        // become the best. On equal scores the one met first stays.
        if (score < bestScore && qualifies(config, world, entry.first)) {
            bestScore = score;
            best = entry.first;
        }
    }
    return best;
}

bool findReferenceKeyframeByViewDirection(const SparseConfig& config, World& world,
                                          const Pose3d& queryPose, Pose3d& relativePose,
                                          CameraCandidateTable* candidates)
{
    using namespace keyframe_search;
    if (candidates) {
        candidates->clear();
        candidates->reserve(world.map.frameCount());
    }
    // Shared by both passes: a keyframe found through the reference poses at 0.1 rad (0.01) gives
    // way in the map pass only to a smaller squared angle.
    double bestValue = std::numeric_limits<double>::max();
    std::shared_ptr<Frame> best;
    const Frame* live = world.liveFrameSlot ? world.liveFrameSlot->frame.get() : nullptr;

    if (config.useReferencePosesForKeyframeSearch && live) {
        // Reference poses are matched to the live frame by its mid-exposure time, and the first
        // record less than 1 ms away is taken. Without a match the pose keeps its NaN default and
        // this pass is skipped.
        const double t = computeColorFrameTiming(live->primaryMetadata).midExposure;
        Pose3d reference;
        for (const TimedReferencePose& record : world.referencePoses)
            if (std::fabs(record.timestamp - t) < kReferencePoseTimeTolerance) {
                reference = record.pose;
                break;
            }
        if (!reference.hasNaN()) {
            for (const KeyframeReferencePose& record : world.keyframeReferencePoses) {
                const double angle = viewingAxisAngle(reference, record.pose);
                if (angle * angle < bestValue && qualifies(config, world, record.keyframe)) {
                    bestValue = angle * angle;
                    best = world.map.findFrameShared(record.keyframe);
                    // The keyframe's reference pose expressed in the frame of the live reference
                    // pose.
                    relativePose = reference.inversed() * record.pose;
                }
            }
        }
    }

    for (const auto& entry : world.map.frames()) {
        const std::shared_ptr<Frame>& keyframe = entry.second;
        // Without camera records the body poses are compared directly. Such a keyframe can win but
        // adds nothing to the candidate table, whose entries need a camera index.
        if (keyframe->cameras.empty()) {
            const double angle = viewingAxisAngle(keyframe->pose, queryPose);
            if (angle * angle < bestValue && qualifies(config, world, entry.first)) {
                bestValue = angle * angle;
                best = keyframe;
                relativePose = unsetPose();
            }
            continue;
        }
        // Keyframes with camera records are compared camera by camera, which needs the live
        // frame's mounting poses; without a live frame they are passed over.
        if (!qualifies(config, world, entry.first) || !live)
            continue;
        for (const FrameImageData& liveCamera : live->cameras) {
            if (!inUse(liveCamera))
                continue;
            const Pose3d liveCameraPose = queryPose * liveCamera.bodyFromCamera;
            for (const FrameImageData& camera : keyframe->cameras) {
                if (!inUse(camera) || camera.cameraRole == kOtherRole)
                    continue;
                const double angle =
                    viewingAxisAngle(liveCameraPose, keyframe->pose * camera.bodyFromCamera);
                const double squared = angle * angle;
                // Only live camera 0 decides the winner, while the table below collects the pairs
                // of every live camera in use. A closer match seen by live camera 1 is therefore
                // listed but does not change the reference keyframe.
                if (squared < bestValue && liveCamera.cameraIndex == 0) {
                    bestValue = squared;
                    best = keyframe;
                }
                if (candidates)
                    (*candidates)[static_cast<uint32_t>(liveCamera.cameraIndex)].push_back(
                        {camera.cameraIndex, entry.first, squared});
            }
        }
    }
    if (candidates)
        for (auto& entry : *candidates)
            std::stable_sort(entry.second.begin(), entry.second.end(),
                             [](const CameraCandidate& a, const CameraCandidate& b) {
                                 return a.squaredAngle < b.squaredAngle;
                             });
    // The candidate table has been refilled by now even when the result is false.
    if (!best)
        return false;
    world.referenceKeyframeId = best->id;
    return true;
}

bool resetReferenceToNewestKeyframe(const SparseConfig&, World& world)
{
    world.referenceKeyframeId =
        world.recentKeyframes.empty() ? FrameId() : world.recentKeyframes.front();
    return true;
}

// The map and the index are held by reference and have to outlive the visitor; the query pose is
// copied.
NearestKeyframeVisitor::NearestKeyframeVisitor(const Map& map, const ObservationIndex& index,
                                               const Pose3d& queryPose, double angleLimitDegrees,
                                               int32_t cameraFilter)
    : m_map(map), m_index(index), m_query(queryPose), m_angleLimit(angleLimitDegrees),
      m_cameraFilter(cameraFilter)
{
}

void NearestKeyframeVisitor::visitFrame(const FrameId& id)
{
    using namespace keyframe_search;
    const std::shared_ptr<Frame> keyframe = m_map.findFrameShared(id);
    // A frame is weighed only when both the map and the point graph know it, since consider reads
    // its observations from that graph.
    if (!keyframe || m_index.pointGraph->frames().count(id) == 0)
        return;
    double angle = 0.0;
    double distance = 0.0;
    if (keyframe->cameras.empty()) {
        angleAndDistanceTo(keyframe->pose, m_query, angle, distance);
        // The camera filter is not applied to a keyframe without camera records.
        consider(angle, distance * distance, id, FeatureRef::kFrameCamera);
        return;
    }
    for (const FrameImageData& camera : keyframe->cameras) {
        if (m_cameraFilter >= 0 && m_cameraFilter != camera.cameraIndex)
            continue;
        if (!camera.frameId.isValid() || !camera.primaryIntrinsics.isValid())
            continue;
        if (camera.cameraRole != kReferenceRole && camera.cameraRole != kRegisteredRole)
            continue;
        // Uses the camera's stored pose, where the searches over the map compose it from the
        // keyframe's pose and the mounting.
        angleAndDistanceTo(camera.cameraPose, m_query, angle, distance);
        consider(angle, distance * distance, id, camera.cameraIndex);
    }
}

// Keeps the best camera over the whole walk, so the result can depend on the visiting order.
// Example inside the angle limit: a camera at 2 m (4.0) is replaced by one at 1 m (1.0), then by
// one at 0.2 m (0.04). After that, one at 0.24 m (0.0576) still replaces it if it sees more
// points, while one at 0.1 m seeing fewer does not.
void NearestKeyframeVisitor::consider(double angle, double squaredDistance, const FrameId& id,
                                      int32_t camera)
{
    using namespace keyframe_search;
    if (angle > m_angleLimit) {
        // Outside the limit: the smallest angle serves only until a camera inside is taken.
        if (angle < bestAngle && bestSquaredDistance == std::numeric_limits<double>::max()) {
            // bestSquaredDistance is left at its maximum, which marks that no camera inside the
            // limit has been taken yet; the first one inside therefore replaces this entry
            // whatever its angle.
            bestKeyframe = id;
            bestCamera = camera;
            bestAngle = angle;
        }
        return;
    }
    // The bound never falls below the near radius, so once a near camera is held, others within
    // 0.25 m still reach the count comparison. The negated test also turns away a NaN distance.
    const double bound = std::max(bestSquaredDistance, kNearSquaredDistance);
    if (!(squaredDistance < bound))
        return;
    // Counts this camera's observations only, not the keyframe's total, and only after the
    // distance test, as it goes through all observations of the frame.
    uint32_t seen = 0;
    for (const auto& entry : m_index.pointGraph->frameObservations(id))
        if (entry.second.cameraIndex == camera)
            ++seen;
    // While the held camera is not near, being closer is enough; once it is near, only a higher
    // count wins, and a tie keeps the held one.
    if (bestSquaredDistance >= kNearSquaredDistance || bestCount < seen) {
        bestKeyframe = id;
        bestCamera = camera;
        bestCount = seen;
        bestAngle = angle;
        bestSquaredDistance = squaredDistance;
    }
}

KeyframeCameraRef findKeyframeNearPose(const World& world, const Pose3d& queryPose,
                                       double angleLimitDegrees, int32_t cameraFilter)
{
    using namespace keyframe_search;
    const KeyframeCameraRef none{FrameId(), kNoKeyframeCamera};
    if (queryPose.hasNaN())
        return none;
    const auto present = [&](const FrameId& id) {
        return id.isValid() && world.map.findFrameShared(id) != nullptr;
    };
    FrameId start;
    // A reference id whose keyframe has left the map is passed over in favour of the newest recent
    // keyframe. If that is absent too, there is nowhere to start.
    if (present(world.referenceKeyframeId))
        start = world.referenceKeyframeId;
    else if (!world.recentKeyframes.empty() && present(world.recentKeyframes.front()))
        start = world.recentKeyframes.front();
    else
        return none;
    NearestKeyframeVisitor visitor(world.map, world.observationIndex, queryPose,
                                   angleLimitDegrees, cameraFilter);
    // Only keyframes this walk reaches from the start are considered; a nearer one that is not
    // linked within the depth is not found.
    world.observationIndex.table(ObservationIndex::kPointKind)
        .traverse(start, kNearPoseWalkDepth, visitor);
    if (!visitor.bestKeyframe.isValid())
        return none;
    return {visitor.bestKeyframe, visitor.bestCamera};
}

// Accepts role 0 alone, whereas the walk above also takes cameras of role 2.
uint32_t closestCameraByViewDirection(const std::shared_ptr<Frame>& frame, const Pose3d& pose)
{
    using namespace keyframe_search;
    if (!frame)
        return kNoCamera;
    if (frame->cameras.empty())
        return static_cast<uint32_t>(FeatureRef::kFrameCamera);
    // Larger than any real angle, so the first qualifying camera is taken; a NaN angle fails the
    // comparison and leaves kNoCamera.
    double bestAngle = kNoAngleYet;
    uint32_t best = kNoCamera;
    for (const FrameImageData& camera : frame->cameras) {
        if (!inUse(camera) || camera.cameraRole != kReferenceRole)
            continue;
        const double angle = viewingAxisAngle(camera.cameraPose, pose);
        if (angle < bestAngle) {
            bestAngle = angle;
            best = static_cast<uint32_t>(camera.cameraIndex);
        }
    }
    return best;
}

} // namespace slam
} // namespace bv
