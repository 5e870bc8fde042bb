/*
 * Finds starting values for a window solve: gravity from the first usable of three sources, and
 * replacements for missing IMU estimate vectors, with NaN marking a value as missing.
 */
#include "slam/window/WindowStartEstimates.h"

#include "slam/records/ImuChainMotion.h"

#include <cmath>
#include <stdexcept>

namespace bv {
namespace slam {

Vector3 estimateInitialGravity(const std::vector<FrameId>& flaggedFrames, const World& world,
                               bool& found)
{
    found = false;
    for (const FrameId& id : flaggedFrames) {
        const std::shared_ptr<Frame> frame = world.findFrame(id);
        if (!frame)
            throw std::out_of_range("invalid unordered_map<K, T> key");
        const Vector3& gravity = frame->imuBiases.gravity;
        // Only a flagged frame's gravity sets found; the two fallbacks below return with it false.
        if (!hasNaN3d(gravity.data())) {
            found = true;
            return gravity;
        }
    }
    Vector3 out = kNaNVector3;
    if (const std::shared_ptr<Frame> keyframe = world.map.findFrameShared(world.lastKeyframeId)) {
        // A copy, so that orthonormalize leaves the map's keyframe unchanged.
        Pose3d pose = keyframe->pose;
        pose.orthonormalize();
        const Vector3& d = keyframe->gravityDirection;
        // The rotation is stored by columns: identity with d = (0, 0, 1) gives (0, 0,
        // kStandardGravity).
        for (int r = 0; r < 3; ++r)
            out[r] = kStandardGravity *
                     (pose.m[r] * d[0] + pose.m[r + 3] * d[1] + pose.m[r + 6] * d[2]);
    }
    // Still NaN if there was no keyframe or its direction held NaN.
    if (hasNaN3d(out.data()))
        estimateGravity(world.liveFrameRecord(), world.map, world.inertialState.imuFromColor, out);
    return out;
}

void fillMissingImuEstimate(const Vector3& c, bool flagValue, const Vector3& a, const Vector3& b,
                            ImuEstimateVectors& target, bool& flag)
{
    constexpr Vector3 kZero = {0.0, 0.0, 0.0};
    if (std::isnan(target.first[0]))
        target.first = hasNaN3d(a.data()) ? kZero : a;
    if (std::isnan(target.second[0]))
        target.second = hasNaN3d(b.data()) ? kZero : b;
    // c is stored without a NaN test, and flag changes only together with third.
    if (std::isnan(target.third[0])) {
        target.third = c;
        flag = flagValue;
    }
}

} // namespace slam
} // namespace bv
