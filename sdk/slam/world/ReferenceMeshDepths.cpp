/*
 * Measures keypoint depths by casting viewing rays into a mesh. The depthsFromReferenceMesh forms
 * look up the recorded pose, put it into the record or frame, let depthsAlongRays read it from
 * there, restore the old pose and only then replace the stored depths. Both kinds of source end in
 * castRays, which works on a keypoint set, intrinsics and a pose alone.
 */
#include "slam/world/ReferenceMeshDepths.h"

#include "base/Log.h"
#include "calibration/groundtruth/GroundTruthData.h"
#include "frames/mesh/BigMesh.h"
#include "slam/records/Frame.h"
#include "slam/world/World.h"

#include <algorithm>
#include <limits>

namespace bv {
namespace slam {

namespace {

constexpr double kNoDepth = std::numeric_limits<double>::quiet_NaN();

void castRays(const BigMesh& mesh, const KeypointSet& set, const KV::Intrinsics& k,
              const Pose3d& worldFromCamera, std::vector<double>& out)
{
    out.resize(set.keypoints.size(), kNoDepth);
    const BVVector3<double> centre = worldFromCamera.translation();
    const BigMesh::Point3 origin{float(centre.x), float(centre.y), float(centre.z)};
    const bool distorted = !k.k1k2k3p1p2AreZero();
    // Keypoint i and secondary keypoint i form a stereo pair. The shorter list bounds the loop, so
    // keypoints without a counterpart entry get no ray.
    const size_t count = std::min(set.keypoints.size(), set.secondaryKeypoints.size());
    for (size_t i = 0; i < count; ++i) {
        if (set.secondaryKeypoints[i].size == 0.0f)
            continue;
        float x = set.keypoints[i].x;
        float y = set.keypoints[i].y;
        if (distorted)
            KV::Intrinsics::undistortPixel(x, y, k);
        // Back-projects the pixel to a fixed depth, not a fixed ray length. With cx 320, fx 500
        // and x 420 the end lies 100 * 10 / 500 = 2 m sideways at 10 m depth, so the ray is about
        // 10.2 m long.
        const BVVector3<double> end = worldFromCamera * BVVector3<double>{
            (double(x) - k.cx) * kReferenceRayDepth / k.fx,
            (double(y) - k.cy) * kReferenceRayDepth / k.fy, kReferenceRayDepth};
        BigMesh::Point3 hit{};
        if (!mesh.intersectSegment(origin, {float(end.x), float(end.y), float(end.z)}, hit,
                                   nullptr, true))
            continue;
        // The hit's coordinate along the optical axis (the rotation's third column).
        out[i] = worldFromCamera.r(0, 2) * (hit.x - centre.x) +
                 worldFromCamera.r(1, 2) * (hit.y - centre.y) +
                 worldFromCamera.r(2, 2) * (hit.z - centre.z);
    }
}

// The recorded pose at the time, or nothing (with an error) when the World cannot answer.
bool recordedPose(const World& world, double time, Pose3d& pose)
{
    // When both are missing, the message names the trajectory. A true result says only that the
    // lookup was made, not that a pose was found near the time.
    if (!world.groundTruth || !world.mesh) {
        BV_LOG_ERROR("reference mesh depths: the world holds no %s; depths left as they are",
                     world.groundTruth ? "reference mesh" : "recorded trajectory");
        return false;
    }
    pose = world.groundTruth->poseAt(time, TrajectorySelector{}, kReferencePoseTolerance)
               .pose.toPose3d();
    return true;
}

// Needs depths at least as long as found; the callers ensure it by sizing both to the keypoint
// count.
void overwrite(std::vector<double>& depths, const std::vector<double>& found)
{
    std::copy(found.begin(), found.end(), depths.begin());
}

} // namespace

void depthsAlongRays(const BigMesh& mesh, const FrameImageData& record, std::vector<double>& out)
{
    castRays(mesh, record.detectedKeypoints, record.primaryIntrinsics, record.cameraPose, out);
}

void depthsAlongRays(const BigMesh& mesh, const Frame& frame, std::vector<double>& out)
{
    castRays(mesh, frame.detectedKeypoints, frame.primaryIntrinsics, frame.pose, out);
}

void depthsFromReferenceMesh(const SparseConfig&, World& world, FrameImageData& record)
{
    Pose3d pose;
    if (!recordedPose(world, record.primaryMetadata.timestamp, pose))
        return;
    KeypointSet& set = record.detectedKeypoints;
    // Done after the pose lookup, so the early return above leaves even the length of depths
    // unchanged.
    set.depths.resize(set.keypoints.size(), kNoDepth);
    const Pose3d savedPose = record.cameraPose;
    // The inverse is saved as well, because inverting the restored pose again could differ in the
    // last bits.
    const Pose3d savedInverse = record.inverseCameraPose;
    record.cameraPose = pose;
    record.inverseCameraPose = pose.inversed();
    // Starts empty, so the resize in castRays sets each entry to NaN before any hit is written.
    std::vector<double> found;
    depthsAlongRays(*world.mesh, record, found);
    record.cameraPose = savedPose;
    record.inverseCameraPose = savedInverse;
    // NaN entries are copied too: an earlier depth does not survive where the ray found nothing.
    overwrite(set.depths, found);
}

void depthsFromReferenceMesh(const SparseConfig&, World& world, Frame& frame)
{
    Pose3d pose;
    if (!recordedPose(world, frame.primaryMetadata.timestamp, pose))
        return;
    KeypointSet& set = frame.detectedKeypoints;
    set.depths.resize(set.keypoints.size(), kNoDepth);
    const Pose3d savedPose = frame.pose;
    frame.setPose(pose);
    std::vector<double> found;
    depthsAlongRays(*world.mesh, frame, found);
    frame.setPose(savedPose);
    overwrite(set.depths, found);
}

} // namespace slam
} // namespace bv
