// Rescaling and re-orienting the World for the visual-inertial initialisation.

#include "slam/inertial/WorldScaleGravity.h"

#include "slam/inertial/WorldFrameVisit.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_set>

namespace bv {
namespace slam {

namespace {

// Below this horizontal length of the unit gravity direction the turn axis is taken as +x.
constexpr double kMinAxisLength = 1e-12;

Eigen::Vector3d toEigen(const Vector3& v) { return {v[0], v[1], v[2]}; }
Vector3 fromEigen(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

} // namespace

// Remembers frames by address, so one held by both the map and a window slot is visited once; a
// second visit with s = 2 would scale it by 4. The visitor runs while windowSlots and
// retainedFrames are being iterated, so it must not add or remove entries there.
void forEachWorldFrameOnce(World& world, const WorldFrameVisitor& visit)
{
    std::unordered_set<const Frame*> visited;
    auto once = [&](const std::shared_ptr<Frame>& frame) {
        if (!frame || !visited.insert(frame.get()).second)
            return;
        const auto& keyframes = world.map.frames();
        const bool isKeyframe = keyframes.find(frame->id) != keyframes.end();
        visit(*frame, isKeyframe);
    };
    world.map.forEachFrame([&](const std::shared_ptr<Frame>& keyframe) { once(keyframe); });
    for (const std::shared_ptr<LiveFrameSlot>& slot : world.windowSlots)
        if (slot)
            once(slot->frame);
    for (const std::shared_ptr<Frame>& frame : world.retainedFrames)
        once(frame);
    for (const auto* slot :
         {&world.liveFrameSlot, &world.previousFrameSlot, &world.pendingFeatureSlot})
        if (*slot)
            once((*slot)->frame);
}

// Example: g = (9.8, 0, 0) gives the unit (1, 0, 0), the axis (0, 0, 1) and the angle acos(0) = 90
// degrees, and that turn carries +x onto +y.
bool rotationOntoUpAxis(const Vector3& g, Eigen::Matrix3d& rotation)
{
    const Eigen::Vector3d gravity = toEigen(g);
    const double length = gravity.norm();
    // A NaN component makes the length NaN, which isfinite rejects together with infinity.
    if (!std::isfinite(length) || length <= 0.0)
        return false;
    const Eigen::Vector3d unit = gravity / length;
    // ĝ × (0, 1, 0) = (−ĝz, 0, ĝx).
    const Eigen::Vector3d axis(-unit.z(), 0.0, unit.x());
    const double angle = std::acos(std::clamp(unit.y(), -1.0, 1.0));
    const double axisLength = axis.norm();
    // The axis length is the sine of the angle, so it vanishes at both +y and −y, where dividing
    // by it would give no usable axis.
    if (axisLength < kMinAxisLength) {
        // Along +y nothing turns; along −y any horizontal axis gives the half turn.
        rotation = unit.y() > 0.0 ? Eigen::Matrix3d::Identity()
                                  : Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX()).toRotationMatrix();
        return true;
    }
    rotation = Eigen::AngleAxisd(angle, axis / axisLength).toRotationMatrix();
    return true;
}

void applyFrameSimilarity(Frame& frame, double s, const Eigen::Vector3d& offset,
                          const Eigen::Matrix3d& rotation, const Pose3d& sensorPose)
{
    // The offset is added before the turn here but after it in applyFrameRigidTransform, so an
    // offset made for one does not fit the other.
    const Eigen::Vector3d t = s * translationOf(frame.pose) + offset;
    frame.setPose(poseFrom(rotation * rotationOf(frame.pose), rotation * t));
    frame.setLinearVelocity(fromEigen(rotation * (s * toEigen(frame.linearVelocity))),
                            sensorPose);
    // Features get the factor alone. For coordinates relative to the frame, x = R_f·p + t, the new
    // pose applied to s·p gives R·(s·x + o), the map the frame itself went through.
    for (PointFeature& point : frame.pointFeatures) {
        point.setPosition(fromEigen(s * toEigen(point.position())));
        point.valueA *= s;
        point.valueB *= s;
    }
    for (LineFeature& line : frame.lineFeatures)
        line.setEndpoints(fromEigen(s * toEigen(line.start())), fromEigen(s * toEigen(line.end())));
}

void applyFrameRigidTransform(Frame& frame, const Eigen::Matrix3d& rotation,
                              const Eigen::Vector3d& offset, const Pose3d& sensorPose,
                              bool rotateGravity)
{
    frame.setPose(poseFrom(rotation * rotationOf(frame.pose),
                           rotation * translationOf(frame.pose) + offset));
    frame.setLinearVelocity(fromEigen(rotation * toEigen(frame.linearVelocity)), sensorPose);
    if (rotateGravity)
        frame.imuBiases.gravity = fromEigen(rotation * toEigen(frame.imuBiases.gravity));
}

void applyScaleAndGravity(World& world, double s, Vector3& g, bool alignGravity)
{
    if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
        return;
    const Eigen::Vector3d live = translationOf(world.liveFrameSlot->frame->pose);
    // Example: s = 2 and a live position (1, 0, 0) give the offset (−1, 0, 0), and 2·1 − 1 is 1
    // again. The turn is about the world origin, so with alignment the live frame ends at R·live.
    const Eigen::Vector3d offset = live - s * live;
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    // When g cannot be aligned, rotation keeps the identity, so the steps below can apply it
    // without another test.
    if (alignGravity && rotationOntoUpAxis(g, rotation))
        g = fromEigen(rotation * toEigen(g));

    const Pose3d& sensorPose = world.inertialState.imuFromColor;
    forEachWorldFrameOnce(world, [&](Frame& frame, bool isKeyframe) {
        applyFrameSimilarity(frame, s, offset, rotation, sensorPose);
        // A keyframe's own gravity is a world vector and turns with the World.
        if (isKeyframe && alignGravity)
            frame.imuBiases.gravity = fromEigen(rotation * toEigen(frame.imuBiases.gravity));
    });
    for (auto& entry : world.imuChains)
        if (entry.second)
            entry.second->scalePoseTranslations(static_cast<float>(s));
    {
        std::lock_guard<std::mutex> lock(world.latestPoseMutex);
        // The published pose takes the same map as the frames, R·(s·t + o), to stay consistent
        // with them.
        if (!std::isnan(world.latestPoseTimestamp)) {
            const Eigen::Vector3d p = rotation * (s * translationOf(world.latestPose) + offset);
            world.latestPose = poseFrom(rotation * rotationOf(world.latestPose), p);
            world.latestVelocity = fromEigen(rotation * (s * toEigen(world.latestVelocity)));
        }
    }
    world.inertialState.appliedScale = s;
    world.inertialState.appliedOffset = fromEigen(offset);
}

bool applyImuInitResult(const SparseConfig& config, World& world, bool apply)
{
    ImuBiases state;
    state.gyroBias = world.sessionStateById(world.sessionId).gyroBias;
    state.accelBias = world.inertialState.initResult.accelBias;
    state.gravity = world.inertialState.initResult.gravity;
    // The limits are tested before anything moves, so a state the store would refuse cannot leave
    // a rescaled World behind. The store comes last because applyScaleAndGravity turns
    // state.gravity in place, and the stored gravity must match the turned map.
    if (apply && World::isImuStateWithinLimits(state))
        applyScaleAndGravity(world, world.inertialState.initResult.scale, state.gravity,
                             config.imuInitAlignGravity);
    return world.storeSessionImuState(world.sessionId, state, ImuUncertainty());
}

} // namespace slam
} // namespace bv
