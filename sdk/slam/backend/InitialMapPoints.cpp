/*
 * Carries data into and out of the two-view motion estimation. One function copies both frames'
 * pixels, intrinsics and poses into the estimator's input; the other takes matches and points,
 * drops unusable pairs, places the rest in the world and creates a landmark with one observation
 * per view. Both rely on match indices counting through the frames' keypoint lists in their stored
 * order.
 */
#include "slam/backend/InitialMapPoints.h"

#include "slam/backend/TwoViewTriangulation.h"

#include <cmath>
#include <limits>

namespace bv {
namespace slam {

namespace {

constexpr double kUnsetDistance = std::numeric_limits<double>::quiet_NaN();

TwoViewObservation pixelOf(const KeyPoint& p)
{
    return {double(p.x), double(p.y)};
}

// Keeps the order and leaves no keypoint out, so an index into the pixels is also an index into
// the keypoint list.
void pixelsOf(const KeypointSet& set, std::vector<Eigen::Vector2d>& out)
{
    out.clear();
    out.reserve(set.keypoints.size());
    for (const KeyPoint& k : set.keypoints)
        out.emplace_back(k.x, k.y);
}

} // namespace

TwoViewFrames twoViewFramesOf(const Frame& reference, const Frame& live, bool externalPoses)
{
    TwoViewFrames frames;
    frames.referenceIntrinsics = reference.primaryIntrinsics;
    frames.liveIntrinsics = live.primaryIntrinsics;
    pixelsOf(reference.keypoints(), frames.referencePixels);
    pixelsOf(live.keypoints(), frames.livePixels);
    frames.externalPoses = externalPoses;
    frames.referencePose = reference.worldFromBody();
    frames.livePose = live.worldFromBody();
    return frames;
}

void createInitialPoints(const SparseConfig& settings, Frame& receiver, const Frame& a,
                         const Frame& b, const std::vector<TwoViewMatch>& matches,
                         const Pose3d& bFromA, const std::vector<Eigen::Vector3d>& points,
                         std::vector<FeatureRef>& created,
                         std::vector<InitialObservation>& observationsA,
                         std::vector<InitialObservation>& observationsB)
{
    created.clear();
    observationsA.clear();
    observationsB.clear();
    created.reserve(matches.size());
    observationsA.reserve(matches.size());
    observationsB.reserve(matches.size());
    const KeypointSet& keypointsA = a.keypoints();
    const KeypointSet& keypointsB = b.keypoints();
    const bool retriangulate =
        settings.initTriangulationMethod == 1 || settings.initTriangulationMethod == 2;
    // The re-triangulation projects into both cameras' pixels: K_A · [I | 0] and K_B · [R | t].
    const ProjectionMatrix projectionA = projectionMatrix(a.primaryIntrinsics, Pose3d::identity());
    const ProjectionMatrix projectionB = projectionMatrix(b.primaryIntrinsics, bFromA);
    for (size_t i = 0; i < matches.size() && i < points.size(); ++i) {
        Eigen::Vector3d x = points[i];
        // Comes before the re-triangulation, so a pair whose point is undefined is dropped and not
        // given a new position.
        if (x.hasNaN())
            continue;
        // A negative index turns into a huge unsigned value, -1 into 4294967295, so the size tests
        // below reject it too. Only A's descriptor is read later, hence no descriptor test for B.
        const uint32_t ia = static_cast<uint32_t>(matches[i].query);
        const uint32_t ib = static_cast<uint32_t>(matches[i].index);
        if (ia >= keypointsA.keypoints.size() || ia >= keypointsA.descriptors.size() ||
            ib >= keypointsB.keypoints.size())
            continue;
        if (retriangulate) {
            TwoViewPoint linear;
            if (!triangulateLinear(projectionA, projectionB, pixelOf(keypointsA.keypoints[ia]),
                                   pixelOf(keypointsB.keypoints[ib]), linear))
                continue;
            // Still in A's camera coordinates, since A's projection uses the identity pose; the
            // step to the world below therefore fits both sources of x.
            x = {linear[0], linear[1], linear[2]};
        }
        // For example, a pose with no rotation and translation (1, 0, 0) takes the point (0, 0, 2)
        // to (1, 0, 2).
        const BVVector3<double> w = a.worldFromBody() * BVVector3<double>{x.x(), x.y(), x.z()};
        const Vector3 world = {w.x, w.y, w.z};
        const Vector3 unset = {kUnsetDistance, kUnsetDistance, kUnsetDistance};
        const FeatureRef ref =
            receiver.addPointFeature(Frame::kFrameCamera, int32_t(ia), 1, world,
                                     keypointsA.descriptors[ia], unset, kUnsetDistance,
                                     kUnsetDistance);
        // Nothing skips the pair from here on, so entry k of all three lists belongs to the same
        // landmark.
        created.push_back(ref);
        InitialObservation seenA;
        seenA.frame = a.frameId();
        seenA.landmark = ref;
        seenA.keypoint = int32_t(ia);
        seenA.depthState = a.pointDepthState(ia);
        observationsA.push_back(seenA);
        // The copy brings along the landmark, camera and weights; a new field that differs between
        // the views must be set again here.
        InitialObservation seenB = seenA;
        seenB.frame = b.frameId();
        seenB.keypoint = int32_t(ib);
        seenB.depthState = b.pointDepthState(ib);
        observationsB.push_back(seenB);
    }
}

} // namespace slam
} // namespace bv
