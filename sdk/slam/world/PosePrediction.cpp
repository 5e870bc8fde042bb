/*
 * Gives the live frame a starting pose and velocity before it is tracked. makePosePredictor stores
 * one of five predictors in the World; each one writes the live frame's pose and velocity and
 * records the pose source in its slot. They fall back on one another: the IMU blend to the plain
 * IMU or the motion model, the IMU and the external pose to the motion model, and the motion model
 * to the previous frame. The IMU predictors share integrateImuToTime, which carries a frame's
 * state forward over the World's samples. Without a live frame, a predictor does nothing.
 */
#include "slam/world/PosePrediction.h"

#include "slam/world/World.h"

#include "slam/backend/LiveRelocalisation.h"

#include "slam/records/ImuChainMotion.h"
#include "slam/records/SparseConfig.h"
// The two integrations below are pure functions over records (their headers include nothing of
// the stages above the World).
#include "slam/inertial/ImuPosePropagation.h"
#include "slam/inertial/ImuStatePrediction.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace bv {
namespace slam {

namespace {

// Chain samples gathered before the start of a pre-integration, seconds: longer than the longest
// step the pre-integration accepts, so the sample at or before the start is always among them.
constexpr double kChainSampleLookBack = 0.2;
// |q1·q2| from which the blend's coefficients are the linear weights (1 − 2⁻⁵²).
constexpr double kSlerpLinearThreshold = 0.9999999999999998;
// Translation values of a Pose3d.
constexpr int kTranslation = 9;

bool hasNaN(const Vector3& v) { return hasNaN3d(v.data()); }

Frame* liveFrameOf(World& world)
{
    return world.liveFrameSlot ? world.liveFrameSlot->frame.get() : nullptr;
}

Frame* previousFrameOf(World& world)
{
    return world.previousFrameSlot ? world.previousFrameSlot->frame.get() : nullptr;
}

// Dereferences the live slot without a test, so callers must have obtained a frame from
// liveFrameOf first.
void setPoseSource(World& world, PoseSource source)
{
    world.liveFrameSlot->poseSource = source;
}

// pose, or with keepRotation the live frame's rotation with pose's translation.
Pose3d withRotationOf(const Frame& live, const Pose3d& pose, bool keepRotation)
{
    if (!keepRotation)
        return pose;
    Pose3d kept = live.pose;
    // Values 9 to 11 of the pose are the translation; the nine before them, the rotation, stay
    // those of the live frame.
    std::copy(pose.m + kTranslation, pose.m + 12, kept.m + kTranslation);
    return kept;
}

// The live biases; unset biases when the session has no entry (a prediction reports no error).
ImuBiases liveBiasesOf(World& world)
{
    if (world.sessionStates.count(world.sessionId) == 0)
        return ImuBiases();
    return world.liveImuBiases();
}

// The start state of an integration from frame: its time, pose and IMU velocity.
ImuPredictionState stateOf(const Frame& frame, const World& world)
{
    ImuPredictionState state;
    state.timestamp = frameTimestamp(frame);
    state.pose = frame.pose;
    // The frame's velocity is converted to that of the IMU through the extrinsic, as the
    // integration works on the sensor's motion.
    state.velocity = frame.sensorVelocityInWorld(world.inertialState.imuFromColor);
    return state;
}

BVVector4<double> unitQuaternionOf(const Pose3d& pose)
{
    BVMatrix3<double> rotation = pose.rotation();
    // The quaternion conversion expects a true rotation matrix, so rounding drift is removed
    // first; blendPoses relies on unit quaternions when it takes the arc cosine of their dot
    // product.
    orthonormalizeRotation3d(rotation);
    return quaternionFromRotationMatrix3d(rotation);
}

const Pose3d& imuExtrinsicOf(const World& world) { return world.inertialState.imuFromColor; }

} // namespace

// Gathers the frames of the previous slot and the window slots, newest first and each frame once.
// Empty slots and the live frame itself are left out.
std::vector<RecentFrameEntry> recentFrameEntriesOf(const World& world, const Frame* live)
{
    std::vector<RecentFrameEntry> entries;
    const auto add = [&](const std::shared_ptr<LiveFrameSlot>& slot) {
        if (!slot || !slot->frame || slot->frame.get() == live)
            return;
        for (RecentFrameEntry& entry : entries)
            if (entry.frame == slot->frame) {
                // The same frame may sit in two slots with different flags; one slot marking it
                // relocalised is enough.
                entry.relocalised = entry.relocalised || slot->relocalised;
                return;
            }
        entries.push_back({slot->frame, slot->relocalised != 0});
    };
    // Added before the window slots, so on equal timestamps the stable sort keeps the previous
    // frame ahead of them.
    add(world.previousFrameSlot);
    for (const std::shared_ptr<LiveFrameSlot>& slot : world.windowSlots)
        add(slot);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RecentFrameEntry& a, const RecentFrameEntry& b) {
                         return frameTimestamp(*a.frame) > frameTimestamp(*b.frame);
                     });
    return entries;
}

// The frames the constant-velocity prediction extrapolates.
RecentFrames recentFramesOf(World& world, const Frame* live, bool throughRelocalisedRun)
{
    const std::vector<RecentFrameEntry> entries = recentFrameEntriesOf(world, live);
    // A relocalised frame was placed into the map afresh and at rest: the frames before it carry
    // the poses that tracking lost or guessed, and a velocity measured across it would be the
    // size of the correction, not the camera's motion. The extrapolation starts again from it.
    // Frames relocalised one after another were each placed into the map afresh: with
    // throughRelocalisedRun the velocity between them is taken (see
    // SparseConfig::motionModelAfterRelocalisation), and the run's oldest frame starts it.
    RecentFrames recent;
    for (size_t i = 0; i < entries.size(); ++i) {
        recent.push_back(entries[i].frame);
        // Looks one entry further back. With entries A and B relocalised and an older C not,
        // throughRelocalisedRun returns A and B; without it the list is A alone.
        const bool runGoesOn = throughRelocalisedRun && i + 1 < entries.size() &&
                               entries[i + 1].relocalised;
        // The test follows the push, so the relocalised frame itself is kept as the oldest entry.
        if (entries[i].relocalised && !runGoesOn)
            break;
    }
    return recent;
}

// Last step of the fallback chain: it depends on neither IMU samples nor a measured motion, and it
// sets a pose source on both branches.
void predictPoseFromPreviousFrame(const SparseConfig&, World* world, bool keepRotation)
{
    Frame* live = world ? liveFrameOf(*world) : nullptr;
    if (!live)
        return;
    const Frame* previous = previousFrameOf(*world);
    if (previous && !previous->pose.hasNaN()) {
        live->setPose(withRotationOf(*live, previous->pose, keepRotation));
        live->setLinearVelocity(previous->linearVelocity, imuExtrinsicOf(*world));
    } else {
        // A frame that lost tracking has no pose to hand on: the newest tracked pose stands in
        // for it (still NaN before any frame was tracked), at rest.
        live->setPose(withRotationOf(*live, world->lastTrackedPose, keepRotation));
        // Velocity follows what is known of the pose: zero when a tracked pose stands in, NaN when
        // there has been none.
        live->setLinearVelocity(world->lastTrackedPose.hasNaN() ? kNaNVector3 : Vector3{0, 0, 0},
                                imuExtrinsicOf(*world));
    }
    setPoseSource(*world, kPoseFromPreviousFrame);
}

void predictPoseWithMotionModel(const SparseConfig& config, World* world, bool keepRotation)
{
    Frame* live = world ? liveFrameOf(*world) : nullptr;
    if (!live)
        return;
    const RecentFrames recent =
        recentFramesOf(*world, live, config.motionModelAfterRelocalisation);
    // The result is read from the live frame's inputMotion, so a NaN pose there counts as failure
    // just like a false return.
    if (!predictLiveFrame(world->liveFrameRecord(), world->map, recent, *live,
                          config.motionModelAcrossNewKeyframe) ||
        live->inputMotion.pose.hasNaN()) {
        // Runs before the relocalisation step so that pose, velocity and source are already set if
        // no turned guess comes out. A valid guess then replaces the pose alone.
        predictPoseFromPreviousFrame(config, world, keepRotation);
        // A lone relocalised frame gives no velocity; the turn rate tracking last measured (kept
        // across relocalisations) turns its pose on across the gap, at rest.
        const bool afterRelocalisation = config.motionModelAfterRelocalisation &&
                                         world->previousFrameSlot &&
                                         world->previousFrameSlot->relocalised != 0;
        // Applies only when the setting is on and the previous slot was relocalised; otherwise the
        // plain fallback stands.
        if (afterRelocalisation) {
            const Pose3d turned = turnedRelocalisationGuess(*world, frameTimestamp(*live));
            if (!turned.hasNaN())
                live->setPose(withRotationOf(*live, turned, keepRotation));
        }
        return;
    }
    const FrameMotionPrediction& prediction = live->inputMotion;
    live->setPose(withRotationOf(*live, prediction.pose, keepRotation));
    live->setLinearVelocity(prediction.linearVelocity, imuExtrinsicOf(*world));
    setPoseSource(*world, kPoseFromMotionModel);
}

// The keepRotation argument is ignored here: an external pose is taken whole, and the motion model
// fallback is called with false.
void predictPoseFromExternalPose(const SparseConfig& config, World* world, bool)
{
    Frame* live = world ? liveFrameOf(*world) : nullptr;
    if (!live)
        return;
    if (world->externalPoseF.hasNaN()) {
        predictPoseWithMotionModel(config, world, false);
        return;
    }
    const Frame* previous = previousFrameOf(*world);
    live->setPose(world->externalPoseF.toPose3d());
    // No velocity comes with the external pose, so the previous frame's is carried over, or NaN
    // without a previous frame.
    live->setLinearVelocity(previous ? previous->linearVelocity : kNaNVector3,
                            imuExtrinsicOf(*world));
    setPoseSource(*world, kPoseFromExternalPose);
}

// Integrates the IMU from the previous frame to the live time. The integration may deliver
// rotation alone, in which case the motion model supplies translation and velocity.
void predictPoseFromImu(const SparseConfig& config, World* world, bool)
{
    Frame* live = world ? liveFrameOf(*world) : nullptr;
    if (!live)
        return;
    const Frame* previous = previousFrameOf(*world);
    const double t = frameTimestamp(*live);
    ImuPredictionState integrated;
    // A previous frame without a pose gives the integration no start.
    const bool ok = previous && !previous->pose.hasNaN() &&
                    integrateImuToTime(config, *world, liveBiasesOf(*world),
                                                   stateOf(*previous, *world), false, live->id,
                                                   t, integrated);
    // Integration stops at the newest IMU sample, so its end may fall short of the frame time. The
    // negated comparison also rejects a NaN difference.
    if (!ok || !(std::fabs(integrated.timestamp - t) <= kImuPredictionTimeTolerance)) {
        predictPoseWithMotionModel(config, world, false);
        return;
    }
    // Must precede the motion model call below: with keepRotation that call reads the rotation
    // back from the live frame and replaces only the translation, which is NaN after an incomplete
    // integration.
    live->setPose(integrated.pose);
    // Reading previous is valid here because ok required it. One NaN in the block is enough to
    // call the uncertainty unset.
    const bool uncertaintyUnset =
        std::any_of(previous->estimateBlock.blockB.begin(), previous->estimateBlock.blockB.end(),
                    [](double v) { return std::isnan(v); });
    if (hasNaN(integrated.velocity) || (config.predictionStrictMode && uncertaintyUnset))
        predictPoseWithMotionModel(config, world, true); // the IMU rotation is kept
    else
        live->setLinearVelocityFromCamera(integrated.velocity, imuExtrinsicOf(*world));
    // Written last, since the nested motion model call records its own source and the rotation
    // still comes from the IMU.
    setPoseSource(*world, kPoseFromImu);
}

// Integrates to the live time from two starts, the previous frame and the front frame of the
// window, and blends the results by how near each start lies.
void predictPoseFromImuBlend(const SparseConfig& config, World* world, bool keepRotation)
{
    Frame* live = world ? liveFrameOf(*world) : nullptr;
    if (!live)
        return;
    const Frame* previous = previousFrameOf(*world);
    // With fewer than two window slots there is no second start, and the plain IMU prediction
    // takes over.
    const LiveFrameSlot* holderSlot =
        world->windowSlots.size() >= 2 ? world->windowSlots.front().get() : nullptr;
    const Frame* holder = holderSlot ? holderSlot->frame.get() : nullptr;
    if (!previous || previous->pose.hasNaN() || !holder || holder->pose.hasNaN()) {
        predictPoseFromImu(config, world, keepRotation);
        return;
    }

    const double t = frameTimestamp(*live);
    const ImuBiases biases = liveBiasesOf(*world);
    const ImuPredictionState fromPrevious = stateOf(*previous, *world);
    const ImuPredictionState fromHolder = stateOf(*holder, *world);
    ImuPredictionState p, h;
    // Exact equality works because integrateImuToTime returns the target time itself when the
    // samples reach it, and the earlier last sample time otherwise. This is stricter than the
    // tolerance in predictPoseFromImu.
    if (!integrateImuToTime(config, *world, biases, fromPrevious, false, live->id, t, p) ||
        p.timestamp != t) {
        predictPoseWithMotionModel(config, world, false);
        return;
    }
    // Only the second start failed, so the prediction from the previous frame alone is still worth
    // trying.
    if (!integrateImuToTime(config, *world, biases, fromHolder, false, live->id, t, h) ||
        h.timestamp != t) {
        predictPoseFromImu(config, world, keepRotation);
        return;
    }

    const double w1 = blendWeightOfPrevious(t, fromPrevious.timestamp, fromHolder.timestamp);
    const double w2 = 1.0 - w1;
    // Set before the velocity is chosen, because the motion model call below keeps the rotation it
    // finds in the live frame.
    live->setPose(blendPoses(p.pose, h.pose, w1));
    if (hasNaN(p.velocity)) {
        predictPoseWithMotionModel(config, world, true);
    } else if (hasNaN(h.velocity)) {
        live->setLinearVelocityFromCamera(p.velocity, imuExtrinsicOf(*world));
    } else {
        const Vector3 v = {w1 * p.velocity[0] + w2 * h.velocity[0],
                           w1 * p.velocity[1] + w2 * h.velocity[1],
                           w1 * p.velocity[2] + w2 * h.velocity[2]};
        live->setLinearVelocityFromCamera(v, imuExtrinsicOf(*world));
    }
    setPoseSource(*world, kPoseFromImuBlend);
}

double blendWeightOfPrevious(double t, double tP, double tH)
{
    // The nearer start weighs more, as less error builds up over a shorter integration. With t =
    // 10.0, tP = 9.9 and tH = 9.7 the weight is 1 - 0.1 / 0.4 = 0.75. In predictPoseFromImuBlend
    // both starts lie before t, so the divisor is positive.
    const double w1 = 1.0 - (t - tP) / ((t - tH) + (t - tP));
    return std::min(w1, 1.0);
}

// Rotations are blended along the arc between the two quaternions, translations linearly; w1 is
// the share of a.
Pose3d blendPoses(const Pose3d& a, const Pose3d& b, double w1)
{
    const double w2 = 1.0 - w1;
    const BVVector4<double> q1 = unitQuaternionOf(a);
    const BVVector4<double> q2 = unitQuaternionOf(b);
    const double c = q1.x * q2.x + q1.y * q2.y + q1.z * q2.z + q1.w * q2.w;
    double ca = w1, cb = w2;
    // Nearly equal rotations have an angle close to zero, and dividing by its sine would lose all
    // precision, so the linear weights stay in that case.
    if (!(std::fabs(c) >= kSlerpLinearThreshold)) {
        // For an angle of 60 degrees and w1 = 0.75, ca = sin 45 / sin 60 = 0.816 and cb = sin 15 /
        // sin 60 = 0.299.
        const double angle = std::acos(std::fabs(c));
        const double s = std::sin(angle);
        ca = std::sin(angle * w1) / s;
        cb = std::sin(angle * w2) / s;
    }
    // A quaternion and its negative are the same rotation. Flipping one side when the dot product
    // is negative matches the absolute value taken above and blends along the shorter arc.
    if (c < 0.0)
        ca = -ca;
    const BVVector4<double> q = {ca * q1.x + cb * q2.x, ca * q1.y + cb * q2.y,
                                 ca * q1.z + cb * q2.z, ca * q1.w + cb * q2.w};
    // Translation uses the plain weights, not ca and cb: x values of 1 and 2 with w1 = 0.75 give
    // 1.25.
    return Pose3d::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3d(q),
        {w1 * a.m[9] + w2 * b.m[9], w1 * a.m[10] + w2 * b.m[10], w1 * a.m[11] + w2 * b.m[11]});
}

void makePosePredictor(const SparseConfig& config, World& world)
{
    switch (config.posePredictionPolicy) {
    case kPoseFromPreviousFrame:
        world.posePredictor = predictPoseFromPreviousFrame;
        return;
    case kPoseFromMotionModel:
        world.posePredictor = predictPoseWithMotionModel;
        return;
    case kPoseFromExternalPose:
        world.posePredictor = predictPoseFromExternalPose;
        return;
    case kPoseFromImu:
        world.posePredictor = predictPoseFromImu;
        return;
    case kPoseFromImuBlend:
        world.posePredictor = predictPoseFromImuBlend;
        return;
    default:
        // Thrown before any assignment, so the World keeps the predictor it had.
        throw std::invalid_argument("posePredictionPolicy: unknown value " +
                                    std::to_string(config.posePredictionPolicy) +
                                    " (expected 0 to 4)");
    }
}

// Pre-integrates from t0 to t1, using the World's pending samples alone when they start early
// enough and the IMU chain's otherwise. False means that samples were missing or the
// pre-integration did not succeed.
bool preintegrateImuBetween(const SparseConfig&, World& world, const FrameId& liveId, double t0,
                            double t1, bool computeCovariance, const ImuBiases& biases,
                            ImuPreintegration& out)
{
    if (world.imuSamples.empty())
        return false;
    IMUData pending;
    pending.gyroscope = world.imuSamples;
    pending.accelerometer = world.imuSamplesAux;
    // The pending samples suffice only when one of them lies before t0. If they begin at 10.00, a
    // start at 10.01 uses them alone, while 9.98 goes to the chain and gathers from 9.78.
    if (t0 > IMUData::timeOf(world.imuSamples.front()))
        return preintegrateImu(t0, t1, pending, world.inertialState, biases, computeCovariance,
                               out) == kPreintegrationSuccess;

    const auto found = world.imuChains.find(liveId.w0);
    if (found == world.imuChains.end() || !found->second)
        return false;
    IMUData samples;
    found->second->collectSamplesAfter(t0 - kChainSampleLookBack, &pending, samples);
    if (samples.empty())
        return false;
    return preintegrateImu(t0, t1, samples, world.inertialState, biases, computeCovariance,
                           out) == kPreintegrationSuccess;
}

// Carries a start state to targetTime, or to the newest pending sample if that comes first. On
// false the pose and velocity in out must not be used, though its timestamp may already be
// written.
bool integrateImuToTime(const SparseConfig& config, World& world, const ImuBiases& biases,
                        const ImuPredictionState& start, bool useGravityModel,
                        const FrameId& liveId, double targetTime, ImuPredictionState& out)
{
    const auto found = world.imuChains.find(liveId.w0);
    // The chain must exist and have a valid first frame even when the pending samples alone would
    // cover the interval.
    if (found == world.imuChains.end() || !found->second ||
        !found->second->firstFrameId().isValid() || world.imuSamples.empty())
        return false;
    const double reached = std::min(IMUData::timeOf(world.imuSamples.back()), targetTime);
    out.timestamp = reached;
    // Written as a negation so that a NaN start time is refused along with an interval of zero or
    // negative length.
    if (!(reached > start.timestamp))
        return false;

    // Translation needs a start velocity, an accelerometer bias and gravity; rotation can be
    // integrated without them.
    const bool complete = !hasNaN(start.velocity) && !std::isnan(biases.accelBias[0]) &&
                          !std::isnan(biases.gravity[0]);
    ImuBiases used = biases;
    Vector3 velocity = start.velocity;
    // Zeros keep NaN out of the arithmetic so that the rotation survives; the translation and
    // velocity computed from them are discarded below.
    if (!complete) {
        used.accelBias = {0.0, 0.0, 0.0};
        used.gravity = {0.0, 0.0, 0.0};
        velocity = {0.0, 0.0, 0.0};
    }
    // An unset gyroscope bias does not make the state incomplete; the rotation is then integrated
    // with zero bias.
    if (std::isnan(used.gyroBias[0]))
        used.gyroBias = {0.0, 0.0, 0.0};
    const Pose3d& imuFromColor = imuExtrinsicOf(world);

    // The three calls from the predictors above pass false for useGravityModel, so they take the
    // pre-integration branch.
    if (useGravityModel && complete) {
        IMUData pending, samples;
        pending.gyroscope = world.imuSamples;
        pending.accelerometer = world.imuSamplesAux;
        found->second->collectSamplesAfter(start.timestamp - kGravityModelSampleLead, &pending,
                                           samples);
        Pose3d imuPose;
        Vector3 imuVelocity;
        // The propagation works on the IMU's own pose, so the start pose is multiplied by the
        // inverse extrinsic here and the result by the extrinsic afterwards.
        if (!propagatePoseWithImu(reached, samples, used, start.timestamp,
                                  start.pose * imuFromColor.inversed(), velocity, imuPose,
                                  imuVelocity))
            return false;
        out.pose = imuPose * imuFromColor;
        out.velocity = imuVelocity;
    } else {
        ImuPreintegration record;
        if (!preintegrateImuBetween(config, world, liveId, start.timestamp, reached, false, used,
                                    record))
            return false;
        // Unlike the propagation above, this call is given the extrinsic, so start.pose goes in
        // unconverted.
        predictImuState(start.pose, velocity, record, imuFromColor, used, out.pose,
                        out.velocity);
        if (!complete) {
            // Marks position and velocity as unknown while leaving the rotation valid. The closing
            // check reads only the nine rotation values, so such a result still returns true and
            // callers must test the velocity for NaN.
            std::fill(out.pose.m + kTranslation, out.pose.m + 12, kNaN);
            out.velocity = kNaNVector3;
        }
    }
    // Unknown extrinsics or a damaged start pose give no rotation: no prediction.
    return !bv::detail::anyNaN(out.pose.m, kTranslation);
}

} // namespace slam
} // namespace bv
