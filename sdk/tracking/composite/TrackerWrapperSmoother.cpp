// The tracker wrapper's inertial-smoother mode: the inner RGB-D tracker's keyframe results drive
// the inertial smoother, whose pose (the inertial pose) becomes the output, aligned with gravity
// and raised by the floor-height correction.

#include "tracking/composite/TrackerWrapper.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"
#include "tracking/composite/TrackerWrapperMath.h"
#include "tracking/history/PoseHistory.h"
#include "tracking/tracker/RgbdKeyframeTracking.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv {

namespace {

// Measurement noise of a keyframe-relative pose.
constexpr double kSmootherRotationSigma = 0.0008726646259971648; // 0.05 degrees
constexpr double kSmootherTranslationSigma = 0.0005;             // metres
// A gap between the smoother's time and the last output longer than this re-initialises it.
constexpr double kMaxSmootherGapSeconds = 1.0;
// The turn from the device's axes to the camera's, about x (single precision, as the sensor
// rotations are).
constexpr float kDeviceToCameraTurn = -1.5707964f;
// Tolerance of every floor height after the first (single precision, as stored).
constexpr float kFloorTolerance = 0.3f;
// Weight of the uncorrected height in the corrected one.
constexpr double kFloorKeepWeight = 0.9;
// The share of the pending gravity correction kept per frame (the rest, 2 %, is applied), and the
// weight of the kept correction against a new measurement of the misalignment.
constexpr float kGravityKeptShare = 0.98f;
constexpr float kGravityKeptWeight = 0.9f;
// The device rotation turned into the camera's axes: Rx(−90°) · D.
void turnedDeviceRotation(const float device[9], float out[9])
{
    // Takes (x, y, z) to (x, z, −y), so the device's z axis (0, 0, 1) lands on (0, 1, 0), the
    // vertical that upThroughInverse reads.
    const float axis[3] = {1.0f, 0.0f, 0.0f};
    float turn[9];
    wrappermath::rotationOfAxisAngle(axis, kDeviceToCameraTurn, turn);
    wrappermath::multiply3(turn, device, out);
}

// The vertical (0, 1, 0) through the inverse of a rotation: its second row.
void upThroughInverse(const float r[9], float up[3])
{
    up[0] = r[1];
    up[1] = r[4];
    up[2] = r[7];
}

Pose3d widened(const Pose3f& pose) { return pose.toPose3d(); }

} // namespace

void TrackerWrapper::resetSmootherState()
{
    m_inertialPose = Pose3f();
    // The alignment is kept both as a quaternion, which accumulates the steps, and as a matrix,
    // which is applied to poses. The two must describe the same rotation, so they are reset
    // together.
    m_alignmentQuaternion[0] = m_alignmentQuaternion[1] = m_alignmentQuaternion[2] = 0.0f;
    m_alignmentQuaternion[3] = 1.0f;
    wrappermath::setIdentity3(m_alignmentRotation);
    m_floorOffset = 0.0;
    m_keyframePoses.clear();
    m_keyframePoses.rehash(8);
}

// Finds the turn that brings the pose's vertical onto the one the device measured at t. With u =
// (0, 1, 0) and g = (0, 0, 1) it gives the axis (−1, 0, 0) and 90°. On false neither axis nor
// angle has been written, so callers must not use them.
bool TrackerWrapper::gravityMisalignment(const Pose3f& pose, double t, float axis[3], float& angle)
{
    float device[9];
    if (!m_inner->deviceRotationAt(device, t))
        return false;
    float turned[9];
    turnedDeviceRotation(device, turned);
    float g[3], u[3];
    upThroughInverse(turned, g);
    float rotation[9];
    std::copy(pose.m, pose.m + 9, rotation);
    orthonormalizeRotation3fInPlace(rotation);
    upThroughInverse(rotation, u);
    // The turn about g × u, applied on the right of the pose's rotation, takes its vertical u onto
    // the device's g (about u × g it would turn u away from g by as much again).
    const float c[3] = {g[1] * u[2] - g[2] * u[1], g[2] * u[0] - g[0] * u[2],
                        g[0] * u[1] - g[1] * u[0]};
    const float dot = u[0] * g[0] + u[1] * g[1] + u[2] * g[2];
    const float norm = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    if (std::isnan(dot) || std::isnan(norm))
        return false;
    // Rounding can take the dot product of two unit vectors past 1; parallel vectors need no
    // turn about any axis.
    angle = std::acos(std::clamp(dot, -1.0f, 1.0f));
    if (norm > 0.0f) {
        for (int i = 0; i < 3; ++i)
            axis[i] = c[i] / norm;
    } else {
        axis[0] = 1.0f;
        axis[1] = axis[2] = 0.0f;
    }
    return true;
}

// Applies the whole misalignment at once, unlike smoothGravityAlignment, which spreads it over
// frames. runSmootherPath uses it to seed the inertial pose and to align it when the smoother has
// no time yet. The translation is kept.
bool TrackerWrapper::alignInertialPose(double t)
{
    float axis[3], angle;
    if (!gravityMisalignment(m_inertialPose, t, axis, angle))
        return false;
    float rotation[9], correction[9];
    std::copy(m_inertialPose.m, m_inertialPose.m + 9, rotation);
    orthonormalizeRotation3fInPlace(rotation);
    wrappermath::rotationOfAxisAngle(axis, angle, correction);
    wrappermath::multiply3(rotation, correction, m_inertialPose.m);
    return true;
}

// Turns the depth image into points in the camera's axes, asks the floor finder for the camera's
// height above the floor, and blends that into the height of the output pose. height is written on
// success only.
bool TrackerWrapper::floorEstimate(const DepthFrameData* depth, const Pose3f& output,
                                   double& height)
{
    if (!m_floorFinder || !depth)
        return false;
    const KV::Intrinsics& in = depth->metadata.intrinsics;
    // Both focal lengths are divisors below, and the image size sets the size of the point buffer.
    if (in.width <= 0 || in.height <= 0 || !(in.fx != 0.0f) || !(in.fy != 0.0f))
        return false;
    DepthFrameData frame;
    // Preparing the millimetre image changes the frame, so it is done on a copy and the caller's
    // frame stays as it was.
    frame.copyFrom(*depth);
    frame.prepareMillimeters();
    const DepthImage& mm = frame.millimeterImage;
    const bool hasDepth = mm.width == in.width && mm.height == in.height;
    // Points begin as NaN and keep that value when the millimetre image does not match the size
    // given by the intrinsics; the finder is then still called, with no usable point.
    std::vector<float> points(static_cast<size_t>(in.width) * static_cast<size_t>(in.height) * 3, NAN);
    for (int32_t v = 0; hasDepth && v < in.height; ++v) {
        const float* row = mm.row(v);
        for (int32_t u = 0; u < in.width; ++u) {
            // Millimetres to metres, then the pinhole model. For u = 420, cx = 320, fx = 500 and a
            // depth of 2000, z is 2 and x is 100 / 500 · 2 = 0.4.
            const float z = row[u] * 0.001f;
            float* p = &points[(static_cast<size_t>(v) * in.width + u) * 3];
            p[0] = (static_cast<float>(u) - in.cx) / in.fx * z;
            p[1] = (static_cast<float>(v) - in.cy) / in.fy * z;
            p[2] = z;
        }
    }
    float rotation[9];
    std::copy(output.m, output.m + 9, rotation);
    orthonormalizeRotation3fInPlace(rotation);
    // The vertical is expressed in the camera's axes, the same ones the points are in.
    float up[3];
    upThroughInverse(rotation, up);
    const double found = m_floorFinder->cameraHeight(points, in.width, in.height, up);
    if (std::isnan(found))
        return false;
    // The stored tolerance serves for this height, then the fixed one takes over, even if this
    // height is rejected below. A NaN from the finder leaves the stored tolerance in place.
    const double tolerance = m_floorTolerance;
    m_floorTolerance = kFloorTolerance;
    const double y = output.m[10];
    // The limit is one-sided: a height far below y passes, one at or beyond y plus the tolerance
    // does not. The negated form also rejects a NaN y.
    if (!(found < y + tolerance))
        return false;
    // With y = 1.5 and found = 1.4 the result is 1.35 + 0.14 = 1.49, so a single estimate moves
    // the output by a tenth of the difference.
    height = kFloorKeepWeight * y + (1.0 - kFloorKeepWeight) * found;
    return true;
}

// Feeds the misalignment of out into a pending correction and moves a small part of it into the
// alignment each frame, so the output turns towards gravity without a jump. If the misalignment is
// unknown, everything stays unchanged.
void TrackerWrapper::smoothGravityAlignment(Pose3f& out, double t)
{
    float axis[3], angle;
    if (!gravityMisalignment(out, t, axis, angle))
        return;
    // Keep most of the pending correction, blend in the new misalignment, apply 2 %.
    float measured[4], blended[4];
    const BVVector4<float> mq =
        quaternionFromAngleAxis(angle, BVVector3<float>{axis[0], axis[1], axis[2]});
    measured[0] = mq.x;
    measured[1] = mq.y;
    measured[2] = mq.z;
    measured[3] = mq.w;
    Pose3f pendingPose = Pose3f::identity();
    std::copy(m_gravityAlignment, m_gravityAlignment + 9, pendingPose.m);
    Pose3f measuredPose = Pose3f::identity();
    wrappermath::rotationOfQuaternion(measured, measuredPose.m);
    // Weight 0 is the measurement and weight 1 the pending correction. With nothing pending and
    // 10° measured, the blend is 1°, of which 0.02° is applied now and 0.98° stays pending.
    const Pose3f c = wrappermath::interpolatePoses(measuredPose, pendingPose, kGravityKeptWeight);
    wrappermath::quaternionOfPose(c, blended);
    const float xyz = std::sqrt(blended[0] * blended[0] + blended[1] * blended[1] +
                                blended[2] * blended[2]);
    // The vector part's length is the sine of half the angle, so atan2 recovers the angle without
    // an acos, which is inaccurate near zero.
    const float theta = 2.0f * std::atan2(xyz, blended[3]);
    const float sinHalf = std::sin(theta * 0.5f);
    float cAxis[3] = {1.0f, 0.0f, 0.0f};
    // Without a turn there is no axis to recover; the x axis set above stays and is used with a
    // zero angle.
    if (sinHalf != 0.0f)
        for (int i = 0; i < 3; ++i)
            cAxis[i] = blended[i] / sinHalf;
    float stepRotation[9];
    wrappermath::rotationOfAxisAngle(cAxis, (1.0f - kGravityKeptShare) * theta, stepRotation);
    wrappermath::rotationOfAxisAngle(cAxis, kGravityKeptShare * theta, m_gravityAlignment);
    Pose3f stepPose = Pose3f::identity();
    std::copy(stepRotation, stepRotation + 9, stepPose.m);
    float stepQ[4], outQ[4], outInverse[4], a[4], b[4], next[4];
    wrappermath::quaternionOfPose(stepPose, stepQ);
    wrappermath::quaternionOfPose(out, outQ);
    quaternionInverse3f(outQ, outInverse);
    // The step was measured on the right of out's rotation, while the alignment multiplies poses
    // on the left. out · step · inverse(out) is the same turn expressed for the left side, so it
    // can go in front of the alignment.
    wrappermath::multiplyQuaternions(outQ, stepQ, a);
    wrappermath::multiplyQuaternions(a, outInverse, b);
    wrappermath::multiplyQuaternions(b, m_alignmentQuaternion, next);
    // The alignment is a product that grows with every frame; without this division rounding would
    // slowly take it away from unit length.
    const float n = std::sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2] +
                              next[3] * next[3]);
    for (int i = 0; i < 4; ++i)
        m_alignmentQuaternion[i] = next[i] / n;
    wrappermath::rotationOfQuaternion(m_alignmentQuaternion, m_alignmentRotation);
    float inertialRotation[9];
    std::copy(m_inertialPose.m, m_inertialPose.m + 9, inertialRotation);
    // The rotation is rebuilt from the inertial pose and the complete new alignment, since out
    // already contained the old one. Position and floor correction are not touched.
    wrappermath::multiply3(m_alignmentRotation, inertialRotation, out.m);
    // The published copy is written under its mutex; the members used above are not part of it.
    std::lock_guard<std::mutex> lock(m_publishedMutex);
    std::copy(m_alignmentRotation, m_alignmentRotation + 9, m_published.alignmentRotation);
}

// Tracks against a keyframe, brings the smoother up to the previous output's time, updates it with
// the new relative pose, and builds the output from the resulting inertial pose. The return value
// tells whether the keyframe tracking succeeded; pose can be filled from the inertial pose even
// when it did not.
bool TrackerWrapper::runSmootherPath(const TrackerInputSample& sample, Pose3f& pose)
{
    // The middle of the depth exposure is preferred, then that of the first colour frame present;
    // with neither the time is NaN.
    const double t = [&] {
        const DepthFrameData* depth = sample.depthFrame.get();
        if (depth && depth->metadata.intrinsics.width > 0 && depth->metadata.intrinsics.height > 0)
            return depth->metadata.computeExposureTiming().midExposure;
        const auto& colour = sample.colourFrame ? sample.colourFrame : sample.secondColourFrame;
        return colour ? computeColorFrameTiming(colour->metadata).midExposure : NAN;
    }();
    pose = Pose3f();
    Pose3f keyframeRelative;
    double keyframeTime = NAN;
    const auto& colour = sample.colourFrame ? sample.colourFrame : sample.secondColourFrame;
    const bool tracked = m_keyframeTracking->trackWithKeyframe(
        sample.depthFrame.get(), colour ? colour->sharedImage() : nullptr, pose, keyframeRelative,
        keyframeTime);
    const int32_t s = m_inner->lastStatus();
    const TrackerStatusDetails d = m_inner->lastStatusDetails();
    // The motion from the previous frame to this one, both as the keyframe tracking gave them. It
    // is the measurement when the keyframe's own smoothed pose cannot be used.
    Pose3f sinceLast = m_lastOutputPose.inversed() * pose;
    const double previousTime = m_lastOutputTime;
    // Without an inertial pose the smoother path starts at the origin, turned to match gravity if
    // the device's rotation is known and left at identity otherwise.
    if (m_inertialPose.hasNaN()) {
        m_inertialPose = Pose3f::identity();
        alignInertialPose(t);
    }
    const std::shared_ptr<InertialSmoother> sm = smoother();
    // A frame that cannot be measured leaves the smoother alone. The inertial pose then stays as
    // it was and is still given out below, with status 1 and flag6, or −1 and flag0 if there is
    // none.
    if (!tracked || s < 3 || keyframeRelative.hasNaN() || sinceLast.hasNaN() || !sm) {
        const bool none = m_inertialPose.hasNaN();
        m_lastStatusCode = none ? -1 : 1;
        m_lastStatusDetails = TrackerStatusDetails();
        m_lastStatusDetails.flag0 = none;
        m_lastStatusDetails.flag6 = !none;
    } else {
        SmootherUpdate step;
        std::fill(step.rotationVariance, step.rotationVariance + 3,
                  kSmootherRotationSigma * kSmootherRotationSigma);
        std::fill(step.translationVariance, step.translationVariance + 3,
                  kSmootherTranslationSigma * kSmootherTranslationSigma);
        double w = sm->time();
        // The last output time moves on with unmeasured frames too, so the smoother can lie behind
        // it. With the smoother at 10.0 s, a last output at 10.4 s is bridged by prediction, and
        // one at 11.5 s re-initialises.
        if (previousTime > w && !std::isnan(w)) {
            if (previousTime - w > kMaxSmootherGapSeconds) {
                reinitialiseFilters();
            } else {
                SmootherUpdate advance = step;
                // A prediction has no measurement to use, so the poses are identity and both
                // reference times are the smoother's own.
                advance.measurement = Pose3d::identity();
                advance.keyframeMotion = Pose3d::identity();
                advance.keyframeTime = w;
                advance.previousTime = w;
                advance.time = previousTime;
                advance.predictOnly = true;
                Pose3d inertial = widened(m_inertialPose);
                sm->update(advance, inertial);
                m_inertialPose = inertial.toFloat();
            }
            // Read again because both branches above can change the smoother's time, and the next
            // test depends on it.
            w = sm->time();
        }
        // An update spans previousTime to t, so it runs when the smoother stands exactly at
        // previousTime or has no time yet. In other cases the inertial pose is not advanced.
        if (std::isnan(w) || w == previousTime) {
            if (std::isnan(w) && !alignInertialPose(t))
                return false;
            const int64_t kk = poseTimeKey(keyframeTime);
            const int64_t kg = poseTimeKey(previousTime);
            const int64_t kt = poseTimeKey(t);
            Pose3f motion = Pose3f::identity();
            const auto atKeyframe = m_keyframePoses.find(kk);
            const auto atPrevious = m_keyframePoses.find(kg);
            // The motion from the keyframe to the previous frame needs smoothed poses stored for
            // both times. If one is missing, or the two are the same frame, the previous frame
            // serves as the keyframe: the motion stays identity and the measurement becomes
            // sinceLast.
            if (kk != kg && atKeyframe != m_keyframePoses.end() &&
                atPrevious != m_keyframePoses.end()) {
                motion = atKeyframe->second.inversed() * atPrevious->second;
            } else {
                keyframeTime = previousTime;
                keyframeRelative = sinceLast;
            }
            step.measurement = widened(keyframeRelative);
            step.keyframeMotion = widened(motion);
            step.keyframeTime = keyframeTime;
            step.previousTime = previousTime;
            step.time = t;
            float device[9];
            // The device's rotation is taken at the start of the step, not at t. If it is unknown,
            // step.orientation keeps its default.
            if (m_inner->deviceRotationAt(device, previousTime)) {
                float turned[9];
                turnedDeviceRotation(device, turned);
                BVMatrix3<double> r;
                for (int i = 0; i < 9; ++i)
                    r.m[i] = turned[i];
                const BVVector4<double> q = quaternionFromRotationMatrix3d(r);
                step.orientation[0] = q.x;
                step.orientation[1] = q.y;
                step.orientation[2] = q.z;
                step.orientation[3] = q.w;
            }
            step.predictOnly = false;
            Pose3d inertial = widened(m_inertialPose);
            sm->update(step, inertial);
            m_inertialPose = inertial.toFloat();
            // Stored by frame time so that later updates can look this frame up as their keyframe
            // or previous frame.
            if (kt != kNoPoseTimeKey)
                m_keyframePoses[kt] = m_inertialPose;
        }
        m_lastStatusCode = s;
        m_lastStatusDetails = d;
        ++m_filterMeasurements;
        ++m_totalMeasurements;
    }
    // Saved before pose is replaced by the smoothed output below; otherwise sinceLast would mix
    // the keyframe tracking's poses with aligned ones.
    m_lastOutputPose = pose;
    m_lastOutputTime = t;
    if (!m_inertialPose.hasNaN()) {
        // The history receives the inertial pose without alignment or floor offset. smootherQuery
        // passes both to the history lookup, so storing a corrected pose would apply them twice.
        addPoseToHistory(*m_poseHistory, m_lastStatusCode, t, m_inertialPose);
        Pose3f out = m_inertialPose;
        wrappermath::rotateLeft(m_alignmentRotation, out);
        out.m[10] = static_cast<float>(out.m[10] + m_floorOffset);
        double floorHeight;
        if (m_options.estimateFloorHeight && tracked && s >= 3 &&
            floorEstimate(sample.depthFrame.get(), out, floorHeight)) {
            // The offset absorbs the change of height. With an inertial height of 1.3, an offset
            // of 0.2 and a blended height of 1.49, the offset becomes 0.19 and the output 1.3 +
            // 0.19 = 1.49.
            m_floorOffset = m_floorOffset + floorHeight - out.m[10];
            out.m[10] = static_cast<float>(m_inertialPose.m[10] + m_floorOffset);
            std::lock_guard<std::mutex> lock(m_publishedMutex);
            m_published.floorOffset = m_floorOffset;
        }
        // Runs after the floor correction and rewrites just the rotation, so the corrected height
        // survives.
        if (m_options.smoothGravityAlignment)
            smoothGravityAlignment(out, t);
        pose = out;
        setLastFrameState(pose, sample.depthFrame.get(), t);
    }
    if (sample.completion)
        sample.completion(tracked);
    return tracked;
}

// Times at or after the smoother's are predicted once it has enough measurements. Earlier times, a
// NaN time and failed predictions go to the pose history. Both ways use the caller's alignment and
// floor offset, so the answers agree in frame and height.
bool TrackerWrapper::smootherQuery(const StateQuery& query, double floorOffset,
                                   const float alignment[9], StateQueryAnswer& answer)
{
    const std::shared_ptr<InertialSmoother> sm = smoother();
    if (sm && m_filterMeasurements >= kSmootherQueryMeasurements && query.time >= sm->time()) {
        Pose3d predicted;
        PoseQueryStatus status;
        if (sm->predict(predicted, query.time, status) >= 0) {
            Pose3f pose = predicted.toFloat();
            wrappermath::rotateLeft(alignment, pose);
            pose.m[10] = static_cast<float>(pose.m[10] + floorOffset);
            answer.state.pose = pose;
            answer.state.frameId = poseFrameId();
            extrinsicInverses(answer.state.frameTransform1, answer.state.frameTransform2);
            answer.status = status;
            return true;
        }
    }
    return historyQuery(*m_poseHistory, query.time, 5, answer, alignment, floorOffset);
}

} // namespace bv
