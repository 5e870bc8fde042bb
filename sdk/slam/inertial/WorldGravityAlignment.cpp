// The World's re-orientation onto gravity.

#include "slam/inertial/WorldGravityAlignment.h"

#include "slam/inertial/WorldFrameVisit.h"
#include "slam/inertial/WorldScaleGravity.h"
#include "slam/records/Frame.h"
#include "slam/world/World.h"

#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <mutex>

namespace bv {
namespace slam {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

bool hasNaN(const Eigen::Vector3d& v) { return v.hasNaN(); }

// The position of the slot's frame; false when the slot is empty or the position has a NaN.
bool anchorOf(const std::shared_ptr<LiveFrameSlot>& slot, Eigen::Vector3d& anchor)
{
    if (!slot || !slot->frame)
        return false;
    const Eigen::Vector3d position = translationOf(slot->frame->pose);
    if (hasNaN(position))
        return false;
    anchor = position;
    return true;
}

} // namespace

bool alignWorldToGravity(const SparseConfig& /*config*/, World& world, double thresholdDegrees,
                         Pose3d& transform)
{
    const Vector3 g = world.liveImuBiases().gravity;
    if (std::isnan(g[0]))
        return false;
    Eigen::Matrix3d rotation;
    if (!rotationOntoUpAxis(g, rotation))
        return false;
    const double angleDegrees = Eigen::AngleAxisd(rotation).angle() * kDegreesPerRadian;
    // Exactly along +y the turn is the identity: already aligned whatever the threshold.
    if (rotation.isIdentity(0.0) || thresholdDegrees > angleDegrees)
        return false;
    Eigen::Vector3d anchor;
    if (!anchorOf(world.liveFrameSlot, anchor) && !anchorOf(world.previousFrameSlot, anchor))
        return false;
    const Eigen::Vector3d offset = anchor - rotation * anchor;

    // Sessions that keep one state for all their frames; per-frame ones live in the keyframes.
    for (auto& entry : world.sessionStates) {
        SessionState& state = entry.second;
        if (state.biasesPerFrame)
            continue;
        ImuBiases turned = state.biases;
        if (!std::isnan(turned.gravity[0])) {
            const Eigen::Vector3d r =
                rotation * Eigen::Vector3d(turned.gravity[0], turned.gravity[1], turned.gravity[2]);
            turned.gravity = {r.x(), r.y(), r.z()};
        }
        world.storeSessionImuState(entry.first, turned, ImuUncertainty());
    }

    const Pose3d& sensorPose = world.inertialState.imuFromColor;
    forEachWorldFrameOnce(world, [&](Frame& frame, bool isKeyframe) {
        applyFrameRigidTransform(frame, rotation, offset, sensorPose, isKeyframe);
    });
    transform = poseFrom(rotation, offset);
    {
        std::lock_guard<std::mutex> lock(world.latestPoseMutex);
        if (!std::isnan(world.latestPoseTimestamp)) {
            world.latestPose = transform * world.latestPose;
            const Eigen::Vector3d v = rotation * Eigen::Vector3d(world.latestVelocity[0],
                                                                 world.latestVelocity[1],
                                                                 world.latestVelocity[2]);
            world.latestVelocity = {v.x(), v.y(), v.z()};
        }
    }
    return true;
}

} // namespace slam
} // namespace bv
