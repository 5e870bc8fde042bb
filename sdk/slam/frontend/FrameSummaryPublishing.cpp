/*
 * Copies the live frame's pose, sensor velocity and status into one of two summary records that
 * the World holds behind opaque handles. Both publish functions check the World and its live
 * frame, fetch or create their record, write its first word and leave the shared fields to
 * fillSummary. The record is also the smoother's memory: the pose of the last publication is where
 * the next one starts, so it is updated in place and each summary smooths from its own history.
 */
#include "slam/frontend/FrameSummaryPublishing.h"

#include "slam/geometry/PoseConversions.h"
#include "slam/records/ImuBiasChecks.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameSummary.h"
#include "slam/world/World.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace bv {
namespace slam {

namespace summary_publishing {

constexpr int32_t kTracking = 2;
constexpr int32_t kLost = 3;
constexpr int32_t kSetupWithMapKeyframes = 1;

// The scale factor of a step toward a target component: the projection ratio clamped to
// [−limit, limit], NaN counting as −limit, rounded to single precision.
double stepFactor(double projection, double squaredLength, double limit)
{
    double f = projection / squaredLength;
    if (std::isnan(f))
        f = -limit;
    // With a limit of 0.1, an error of 0.2 along a step of length 4 gives 0.8 / 16 = 0.05, a step
    // 5 % longer; an error of 2 along it gives 0.5, cut to 0.1.
    f = std::min(limit, std::max(-limit, f));
    return double(float(f));
}

Eigen::Vector3d rotationVectorOf(const Pose3d& pose)
{
    const Eigen::AngleAxisd angleAxis(orthonormalQuaternion(pose));
    // Without rotation the angle is 0, so the product is the zero vector whatever axis Eigen
    // reports.
    return angleAxis.angle() * angleAxis.axis();
}

// The reported pose moving on from last by the frame motion D = previous⁻¹ · live, each part
// scaled by at most kSmoothingStepLimit toward the error E = (last · D)⁻¹ · live.
Pose3d smoothedPose(const Pose3d& last, const Frame& previous, const Frame& live)
{
    const Pose3d motion = previous.inversePose * live.pose;
    // If the last reported pose equals the previous tracked one, last · motion is already the live
    // pose and the error is the identity, so a non-zero step keeps its length.
    const Pose3d error = (last * motion).inversed() * live.pose;
    const Eigen::Vector3d e = rotationVectorOf(error);
    const Eigen::Vector3d d = rotationVectorOf(motion);
    const double v = stepFactor(e.dot(d), d.squaredNorm(), kSmoothingStepLimit);
    // Only the length of the rotation vector changes; its axis stays that of the frame's own
    // motion.
    const Eigen::Vector3d scaled = d * (1.0 + v);
    const double angle = scaled.norm();
    // A frame without rotation has a zero vector here, and dividing by its angle would give NaN.
    const Eigen::Matrix3d rotation =
        angle > 0.0 ? Eigen::AngleAxisd(angle, scaled / angle).toRotationMatrix()
                    : Eigen::Matrix3d::Identity();
    // Translation gets its own factor, independent of the one used for rotation.
    const Vector3 step = scaleStepTowards({motion.m[9], motion.m[10], motion.m[11]},
                                          {error.m[9], error.m[10], error.m[11]},
                                          kSmoothingStepLimit);
    return last * poseFrom(rotation, Eigen::Vector3d(step[0], step[1], step[2]));
}

template <typename Summary>
Summary& summaryOf(OpaqueHandle& handle)
{
    if (!handle) {
        auto made = std::make_shared<Summary>();
        // Zero-filled, as a first publication (which never smooths) finds it.
        std::fill(std::begin(made->pose.m), std::end(made->pose.m), 0.0);
        made->sensorVelocity = {0.0, 0.0, 0.0};
        handle = made;
    }
    // The cast is not checked at run time, so a handle must keep the Summary type it was created
    // with.
    return *std::static_pointer_cast<Summary>(handle);
}

// The fields both summaries share, after the first word.
template <typename Summary>
void fillSummary(const SparseConfig& config, World& world, Summary& summary)
{
    const Frame& live = *world.liveFrameSlot->frame;
    summary.sensorVelocity = live.sensorVelocityInWorld(world.inertialState.imuFromColor);
    summary.trackingStatus = live.trackingStatus;
    if (config.keepPoseOnLoss && live.trackingStatus == kLost && !live.pose.hasNaN())
        summary.trackingStatus = kTracking;

    const bool hold = config.cameraSetup() == kSetupWithMapKeyframes &&
                      accelBiasMissing(world.liveImuBiases(), config);
    const Frame* previous =
        world.previousFrameSlot ? world.previousFrameSlot->frame.get() : nullptr;
    // The pose passed in is still the last published one. After a frame without a pose, the live
    // pose is copied as it is, which restarts smoothing from the tracked pose.
    if (config.smoothOutputPose && previous && !previous->pose.hasNaN() && !hold)
        summary.pose = smoothedPose(summary.pose, *previous, live);
    else
        summary.pose = live.pose;
}

World& worldOf(World* world)
{
    if (!world)
        throw std::invalid_argument("frame summary: no World");
    return *world;
}

bool hasLiveFrame(const World& world)
{
    return world.liveFrameSlot && world.liveFrameSlot->frame;
}

} // namespace summary_publishing

Vector3 scaleStepTowards(const Vector3& step, const Vector3& target, double limit)
{
    const double projection = target[0] * step[0] + target[1] * step[1] + target[2] * step[2];
    const double squared = step[0] * step[0] + step[1] * step[1] + step[2] * step[2];
    // Only the part of target along step counts: step (1, 0, 0) with target (0.05, 3, 0) becomes
    // about (1.05, 0, 0).
    const double scale = 1.0 + summary_publishing::stepFactor(projection, squared, limit);
    return {step[0] * scale, step[1] * scale, step[2] * scale};
}

void publishFrameSummary(const SparseConfig& config, World* world)
{
    World& w = summary_publishing::worldOf(world);
    // Leaving before summaryOf keeps the last summary unchanged and creates none.
    if (!summary_publishing::hasLiveFrame(w))
        return;
    FrameSummary& summary = summary_publishing::summaryOf<FrameSummary>(w.frameSummary);
    summary.featureKinds = w.trackedFeatureKinds;
    summary_publishing::fillSummary(config, w, summary);
}

void publishRefinementSummary(const SparseConfig& config, World* world)
{
    World& w = summary_publishing::worldOf(world);
    if (!summary_publishing::hasLiveFrame(w))
        return;
    RefinementSummary& summary =
        summary_publishing::summaryOf<RefinementSummary>(w.refinementSummary);
    summary.verdict = w.refinementCounter;
    summary_publishing::fillSummary(config, w, summary);
}

} // namespace slam
} // namespace bv
