#include "slam/backend/GroundPlaneInitialisation.h"

#include "slam/backend/KeyframeFollowUp.h"
#include "slam/world/World.h"

#include "frames/camera/CameraModel.h"

#include <cmath>

namespace bv {
namespace slam {

namespace {

// A hit this close to the camera (squared world units) has no viewing direction.
constexpr double kGroundPlaneMinViewSquared = 1e-8;

bool hasDistortion(const KV::Intrinsics& in)
{
    // NaN coefficients count as distortion, as non-zero ones do.
    return !(in.k1 == 0.0f && in.k2 == 0.0f && in.p1 == 0.0f && in.p2 == 0.0f && in.k3 == 0.0f);
}

Eigen::Matrix3d rotationOfPose(const Pose3d& pose)
{
    Eigen::Matrix3d r;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            r(k, c) = pose.r(k, c);
    return r;
}

} // namespace

bool intersectKeypointsWithPlane(const SparseConfig&, const Frame& frame,
                                 const Eigen::Vector4d& plane, size_t minHits,
                                 std::vector<Eigen::Vector3d>& hits,
                                 std::vector<int32_t>& keypoints)
{
    hits.clear();
    keypoints.clear();
    const KV::Intrinsics& in = frame.primaryIntrinsics;
    const bool undistort = hasDistortion(in);
    const Eigen::Vector3d normal = plane.head<3>();
    const std::vector<KeyPoint>& detected = frame.keypoints().keypoints;
    for (size_t i = 0; i < detected.size(); ++i) {
        float u = detected[i].x, v = detected[i].y;
        if (undistort)
            Intrinsics::undistortPixel(in, detected[i].x, detected[i].y, u, v);
        const Eigen::Vector3d ray((double(u) - in.cx) / in.fx, (double(v) - in.cy) / in.fy, 1.0);
        const double s = plane[3] / -normal.dot(ray);
        const Eigen::Vector3d x = s * ray;
        // Behind the camera (s ≤ 0) or at infinity (a ray parallel to the plane) is no place for
        // a map point; NaN (an undefined ray or plane) neither.
        if (!(s > 0.0) || !x.allFinite())
            continue;
        hits.push_back(x);
        keypoints.push_back(int32_t(i));
    }
    if (hits.size() >= minHits)
        return true;
    hits.clear();
    keypoints.clear();
    return false;
}

bool initializeMapOnGroundPlane(const SparseConfig& config, World& world,
                                const MapInitServices& services)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return false;
    Frame& live = *slot->frame;
    if (config.alignInitToGravity)
        alignFrameToGravity(live);

    // The world plane y = kGroundPlaneDepth (normal −Y) in the live camera's coordinates.
    const Pose3d& pose = live.worldFromBody();
    const Eigen::Matrix3d r = rotationOfPose(pose);
    const Eigen::Vector3d t(pose.m[9], pose.m[10], pose.m[11]);
    Eigen::Vector4d plane;
    plane.head<3>() = -r.row(1).transpose();
    plane[3] = kGroundPlaneDepth - t.y();

    std::vector<Eigen::Vector3d> hits;
    std::vector<int32_t> indices;
    if (!intersectKeypointsWithPlane(config, live, plane, kGroundPlaneMinHits, hits, indices))
        return false;

    insertStartKeyframe(config, world, services, slot);
    const KeypointSet& set = live.keypoints();
    for (size_t j = 0; j < hits.size(); ++j) {
        const size_t k = size_t(indices[j]);
        if (k >= set.descriptors.size())
            continue; // a keypoint without a descriptor cannot be matched again
        const Eigen::Vector3d world3 = r * hits[j] + t;
        const Eigen::Vector3d view = world3 - t;
        if (view.squaredNorm() < kGroundPlaneMinViewSquared)
            continue;
        const double unset = std::nan("");
        const FeatureRef ref = live.addPointFeature(
            Frame::kFrameCamera, int32_t(k), 1, {world3.x(), world3.y(), world3.z()},
            set.descriptors[k], {view.x(), view.y(), view.z()}, unset, unset);
        // The distance range, the visible count, the recent points and the listeners.
        finishInitialPoint(world, live, ref, false);
        FeatureMatch observation;
        observation.frameId = live.frameId();
        observation.feature = ref;
        observation.cameraIndex = Frame::kFrameCamera;
        observation.keypointIndex = int32_t(k);
        observation.depthState = live.pointDepthState(k);
        world.observationIndex.addPointObservation(observation);
    }
    updatePointObservations(config, world, live.frameId());
    return true;
}

} // namespace slam
} // namespace bv
