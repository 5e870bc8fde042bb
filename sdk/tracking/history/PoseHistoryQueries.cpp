// The time-stamped questions trackers ask of their pose history: poses (interpolated inside the
// pose window, extrapolated past it), rotations between two times, gravity, device motion and the
// rotations of a rolling-shutter image's rows.

#include "tracking/history/PoseHistory.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "base/threads/CriticalSection.h"
#include "tracking/history/RecordSearch.h"
#include "base/geometry/QuaternionMath3d.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv {

namespace {

// Interpolation weights closer than this to 0 or 1 take the record itself.
constexpr double kQuerySnap = 0.001;
// Spacing of pose records assumed per requested sample when windowing the prediction.
constexpr double kQueryPoseSpacing = 0.034;
// Translation prediction: no velocity after this gap, speeds above this clamped, at most this
// far ahead (mode 2).
constexpr double kQueryVelocityGap = 0.1;
constexpr double kQueryMaxSpeed = 1.0;
// With the speed clamp above, a mode 2 prediction moves the position by at most 1.0 m/s × 0.066 s
// = 0.066 m.
constexpr double kQueryMaxStep = 0.066;
// Extra tracked poses a prediction needs beyond its count.
constexpr int32_t kQueryTrackedMargin = 5;
// A gyroscope or accelerometer record this close to the query time counts as current.
constexpr double kQueryFreshness = 0.02;
// Newest accelerometer older than this: gravity comes from the filter history instead.
constexpr double kQueryAccelGravityGap = 0.001;
// Rolling-shutter rows may start this long after the newest gyroscope record.
constexpr double kQueryRowReach = 0.1;
// Score of the constant-acceleration model when it cannot be formed.
constexpr double kQueryNoScore = 1000.0;
// Turns the stored accelerations, which are in g, into m/s² for the translation integration.
constexpr double kQueryStandardGravity = 9.81;

// Writes just the nine rotation elements. The translation in m[9] to m[11] keeps its value, so
// callers fill it separately.
void querySetRotation(Pose3d& pose, const double q[4])
{
    const BVMatrix3<double> r = rotationMatrixFromQuaternion3d({q[0], q[1], q[2], q[3]});
    std::copy(r.m, r.m + 9, pose.m);
}

double queryNormSquared(const double v[3])
{
    return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
}

// The snapping weight rule: c = 1 at the earlier record, 0 at the later one.
enum class QuerySnap { Earlier, Later, Blend };
// Snapping returns a stored record unchanged when the query practically hits it. For records 5 ms
// apart this happens within 5 µs of either one. A NaN weight fails both comparisons and ends up as
// Blend.
QuerySnap querySnap(double c)
{
    if (c > 1.0 - kQuerySnap)
        return QuerySnap::Earlier;
    if (c < kQuerySnap)
        return QuerySnap::Later;
    return QuerySnap::Blend;
}

// The value of a three-vector at weight c between an earlier and a later record, snapped.
void querySnapBlend(const double earlier[3], const double later[3], double c, double out[3])
{
    const QuerySnap snap = querySnap(c);
    for (int i = 0; i < 3; ++i)
        out[i] = snap == QuerySnap::Earlier ? earlier[i]
                 : snap == QuerySnap::Later ? later[i]
                                            : c * earlier[i] + (1.0 - c) * later[i];
}

// The world-frame linear acceleration (m/s²) at time between two records (one: its value).
void queryWorldAcceleration(const AccelRecord* before, const AccelRecord* after, double time,
                            double out[3])
{
    // With a single neighbour its value is held constant. With both, the value is overwritten
    // below by the linear interpolation, which needs two different times to avoid dividing by
    // zero.
    const AccelRecord* only = after ? after : before;
    if (!only) {
        std::fill(out, out + 3, 0.0);
        return;
    }
    for (int i = 0; i < 3; ++i)
        out[i] = only->worldLinear[i];
    if (before && after && after->time != before->time) {
        const double f = (time - before->time) / (after->time - before->time);
        for (int i = 0; i < 3; ++i)
            out[i] = before->worldLinear[i] + (after->worldLinear[i] - before->worldLinear[i]) * f;
    }
    // The stored values have the opposite sign to the motion, so the scale is negative: a
    // worldLinear z of -0.1 g becomes +0.981 m/s². Dropping the sign would make the integration
    // move the pose backwards.
    for (int i = 0; i < 3; ++i)
        out[i] *= -kQueryStandardGravity;
}

} // namespace

// The conjugation keeps the rotation angle and re-expresses the axis in camera coordinates, so an
// identity input stays the identity. The second product writes over its own first operand, so
// quaternionProduct3d has to cope with an output that aliases an input.
void PoseHistory::imuRotationToCamera(const double q[4], float out[4]) const
{
    const double* e = m_state.extrinsicsQuaternion;
    double inverse[4], product[4];
    quaternionInverse3d(e, inverse);
    quaternionProduct3d(e, q, product);
    quaternionProduct3d(product, inverse, product);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<float>(product[i]);
}

// An age is negative when the query lies before the newest record: with the newest sample at
// 10.00, a query at 10.02 gives 0.02 and one at 9.95 gives -0.05. An empty buffer leaves the NaN
// default in place.
void PoseHistory::fillAgesLocked(PoseQueryStatus& status, double time) const
{
    const State& s = m_state;
    if (!s.gyro.empty())
        status.gyroAge = time - s.gyro.back().time;
    if (!s.accel.empty())
        status.accelAge = time - s.accel.back().time;
    if (!s.poses.empty())
        status.poseAge = time - s.poses.back().time;
    status.filterReady = s.filterReady;
    status.biasReady = s.biasReady;
}

// Requires front().time <= x < back().time, as imuPoseAtLocked checks. In a time-ordered buffer
// this guarantees a record on both sides of x, so that after - 1 is a valid index.
Pose3d PoseHistory::interpolatePoseRecordsLocked(double x) const
{
    const std::vector<PoseRecord>& poses = m_state.poses;
    const size_t after = history::firstRecordAfter(poses, x);
    const PoseRecord& later = poses[after];
    const PoseRecord& earlier = poses[after - 1];
    // c is the weight of the earlier record. For poses at 10.00 and 10.04 and x = 10.03, c = 0.01
    // / 0.04 = 0.25, so the later pose contributes three quarters.
    const double c = (later.time - x) / (later.time - earlier.time);
    switch (querySnap(c)) {
    case QuerySnap::Earlier:
        return earlier.pose;
    case QuerySnap::Later:
        return later.pose;
    case QuerySnap::Blend:
        break;
    }
    double qLater[4], qEarlier[4], q[4];
    history::quaternionOfPose(later.pose, qLater);
    history::quaternionOfPose(earlier.pose, qEarlier);
    // The slerp runs from the later to the earlier quaternion because c grows towards the earlier
    // record. Swapping the operands would put the rotation at a different time from the
    // translation blended below.
    quaternionSlerp3d(qLater, qEarlier, c, q);
    Pose3d out;
    querySetRotation(out, q);
    for (int i = 9; i < 12; ++i)
        out.m[i] = (1.0 - c) * later.pose.m[i] + c * earlier.pose.m[i];
    return out;
}

// Returns 0 for a time inside the pose window, 1 when the translation was predicted and 2 when it
// was held at the newest pose. Negative codes leave a default pose: -1 without poses, -2 before
// the first pose or for a NaN time, -3 when the newest pose has status 0 and so cannot start an
// extrapolation. cameraPoseAtLocked derives its qualities from these codes.
int PoseHistory::imuPoseAtLocked(double x, int32_t rotationMode, int32_t translationMode,
                                 int32_t n, Pose3d& pose) const
{
    const std::vector<PoseRecord>& poses = m_state.poses;
    pose = Pose3d();
    if (poses.empty())
        return -1;
    const PoseRecord& newest = poses.back();
    // The upper end is excluded because interpolation needs a record later than x. An exact hit on
    // the newest pose is handled next.
    if (x >= poses.front().time && x < newest.time) {
        pose = interpolatePoseRecordsLocked(x);
        return 0;
    }
    if (x == newest.time) {
        pose = newest.pose;
        return 0;
    }
    // Written as a negation so that a NaN time, which fails each comparison, also leaves here
    // instead of being extrapolated.
    if (!(x > newest.time))
        return -2;
    if (newest.status == 0)
        return -3;
    // The extrapolation starts at the newest pose's own rotation, not at the attitude filter's.
    // The gyroscope contributes just the turn made since that pose, so the result continues the
    // tracker's pose without a jump.
    OrientationRecord orientation;
    orientation.time = newest.time;
    history::quaternionOfPose(newest.pose, orientation.q);
    propagateOrientationLocked(orientation, x, rotationMode);
    querySetRotation(pose, orientation.q);
    MotionState motion;
    motion.time = newest.time;
    for (int i = 0; i < 3; ++i)
        motion.position[i] = newest.pose.m[9 + i];
    motion.status = newest.status;
    // Code 2 stands unless the prediction succeeds. predictTranslationLocked leaves motion
    // untouched when it returns false, so the newest position is then used as it is.
    int code = 2;
    if ((translationMode == 2 || translationMode == 5) &&
        predictTranslationLocked(motion, x, translationMode, n))
        code = 1;
    for (int i = 0; i < 3; ++i)
        pose.m[9 + i] = motion.position[i];
    return code;
}

// Works in the IMU's world position, starting from state, which holds the newest pose. The checks
// first settle k, the number of intervals looked back over. Each refusal comes before the first
// write to state, which the caller relies on.
bool PoseHistory::predictTranslationLocked(MotionState& state, double x, int32_t mode,
                                           int32_t n) const
{
    const std::vector<PoseRecord>& poses = m_state.poses;
    if (state.status < 2)
        return false;
    const int32_t count = static_cast<int32_t>(poses.size());
    // k intervals need k + 1 poses, hence the limit of count - 1. With n = 0 k becomes 0 and no
    // prediction is made, whatever the mode.
    int32_t k = std::min(count - 1, n);
    if (k <= 0)
        return false;
    // Shrinks the window until its base pose is at most n × 0.034 s old. With n = 3 the limit is
    // 0.102 s: poses 0.05 s apart put the third one back at 0.15 s, so k drops to 2, whose base is
    // 0.10 s old.
    while (k > 0 && state.time - n * kQueryPoseSpacing > poses[count - k - 1].time)
        --k;
    if (k <= 0)
        return false;
    // Counts the unbroken run of newest poses with status 2 or more. The test below wants n + 5 of
    // them, so n = 3 needs eight such poses in a row and, because of the count - 1 limit, at least
    // nine poses held.
    const int32_t lookAt = std::min(count - 1, std::max(k, n + kQueryTrackedMargin));
    int32_t run = 0;
    while (run < lookAt && poses[count - 1 - run].status >= 2)
        ++run;
    k = std::min(k, run);
    if (k <= 0 || run < n + kQueryTrackedMargin)
        return false;

    // The pose just before the window. The fits below measure time and displacement from it.
    const PoseRecord& base = poses[count - k - 1];
    auto position = [&](int32_t index, int axis) { return poses[index].pose.m[9 + axis]; };
    const PoseRecord& newest = poses[count - 1];
    const PoseRecord& second = poses[count - 2];
    double lastTwo[3];
    for (int i = 0; i < 3; ++i)
        lastTwo[i] = (newest.pose.m[9 + i] - second.pose.m[9 + i]) / (newest.time - second.time);

    if (mode == 2) {
        double v[3] = {lastTwo[0], lastTwo[1], lastTwo[2]};
        double delta = x - state.time;
        // The gap is tested before delta is capped to 0.066 s; in the reverse order it could never
        // reach 0.1 s. After a long gap the velocity is zero, so the position stays put, yet the
        // method still reports a prediction.
        if (delta >= kQueryVelocityGap)
            std::fill(v, v + 3, 0.0);
        const double speed = std::sqrt(queryNormSquared(v));
        // Scaling all three components by the same factor limits the speed and keeps the
        // direction.
        if (speed > kQueryMaxSpeed)
            for (double& c : v)
                c *= kQueryMaxSpeed / speed;
        delta = std::min(delta, kQueryMaxStep);
        for (int i = 0; i < 3; ++i) {
            state.position[i] += v[i] * delta;
            state.velocity[i] = v[i];
        }
        state.time = x;
        return true;
    }

    const std::vector<AccelRecord>& accel = m_state.accel;
    const size_t afterBase = history::firstRecordAfter(accel, base.time);
    // The samples must start before the base pose and reach at least the newest pose, so the whole
    // fitting window is covered by measurements. The NaN test looks at the sample just before the
    // base, the first one the integration reads; a NaN there would spread into every later
    // position.
    const bool accelQualifies = !accel.empty() && base.time > accel.front().time &&
                                accel.back().time >= state.time && afterBase >= 1 &&
                                afterBase < accel.size() &&
                                !std::isnan(accel[afterBase - 1].worldLinear[0]);
    if (accelQualifies) {
        // Integrates from the base with zero initial velocity. Whatever distance to the real poses
        // remains is then explained by the unknown velocity at the base, growing as velocity × dt.
        MotionState integrated;
        integrated.time = base.time;
        for (int i = 0; i < 3; ++i) {
            integrated.position[i] = base.pose.m[9 + i];
            integrated.velocity[i] = 0.0;
        }
        double weighted[3] = {0.0, 0.0, 0.0}, squares = 0.0;
        // Poses are visited in ascending order because integrated carries on from one pose to the
        // next. The least-squares base velocity is sum(dt × residual) / sum(dt²): residuals of
        // 0.0033 m at 0.033 s and 0.0066 m at 0.066 s give 0.1 m/s.
        for (int32_t j = count - k; j < count; ++j) {
            integrateAccelerationLocked(integrated, poses[j].time, 0);
            const double dt = poses[j].time - base.time;
            for (int i = 0; i < 3; ++i)
                weighted[i] += dt * (position(j, i) - integrated.position[i]);
            squares += dt * dt;
        }
        // Adds the velocity gained since the base to the fitted base velocity, which yields the
        // velocity at the newest pose. The position still comes from that pose itself, so the
        // prediction starts without an offset.
        for (int i = 0; i < 3; ++i)
            state.velocity[i] = integrated.velocity[i] + weighted[i] / squares;
        // Mode 5 makes the integration cover the time past the last accelerometer sample at
        // constant velocity, so state reaches x.
        integrateAccelerationLocked(state, x, 5);
        return true;
    }

    // Without the accelerometer: the best of standing still, the least-squares velocity through
    // the base and the last two poses' velocity, each scored by how well it explains the window.
    double weighted[3] = {0.0, 0.0, 0.0}, squares = 0.0;
    // The line is forced through the base pose, leaving the velocity as the one unknown. With k =
    // 1 it equals the velocity of the last two poses.
    for (int32_t j = count - k; j < count; ++j) {
        const double dt = poses[j].time - base.time;
        for (int i = 0; i < 3; ++i)
            weighted[i] += dt * (position(j, i) - base.pose.m[9 + i]);
        squares += dt * dt;
    }
    double leastSquares[3];
    for (int i = 0; i < 3; ++i)
        leastSquares[i] = weighted[i] / squares;
    // Squared errors of the three models: sumL is the distance from the fitted line, sumP the
    // movement between neighbouring poses, which standing still would predict as zero, and sumC
    // the miss when each pose is predicted from the two before it.
    double sumL = 0.0, sumP = 0.0, sumC = 0.0;
    for (int32_t j = count - k; j < count; ++j) {
        const double dt = poses[j].time - base.time;
        double l[3], p[3];
        for (int i = 0; i < 3; ++i) {
            l[i] = position(j, i) - base.pose.m[9 + i] - dt * leastSquares[i];
            p[i] = position(j, i) - position(j - 1, i);
        }
        sumL += queryNormSquared(l);
        sumP += queryNormSquared(p);
        // Predicting pose j takes poses j - 1 and j - 2. At the first j the latter would lie
        // before the base, so this sum has k - 1 terms and the mean below divides by k - 1.
        if (j > count - k) {
            const double span = poses[j - 1].time - poses[j - 2].time;
            double c[3];
            for (int i = 0; i < 3; ++i) {
                const double predicted =
                    position(j - 1, i) + (position(j - 1, i) - position(j - 2, i)) / span *
                                             (poses[j].time - poses[j - 1].time);
                c[i] = position(j, i) - predicted;
            }
            sumC += queryNormSquared(c);
        }
    }
    const double eL = std::sqrt(sumL / k);
    const double e0 = std::sqrt(sumP / k);
    const double eC = k >= 2 ? std::sqrt(sumC / (k - 1)) : kQueryNoScore;
    double v[3];
    // A tie goes to standing still first and to the fitted line second, so poses that do not move
    // at all produce no drift. For k = 1 the constant-velocity score is 1000, which keeps that
    // model from winning against ordinary errors in metres.
    if (e0 <= std::min(eC, eL))
        std::fill(v, v + 3, 0.0);
    else if (eL <= std::min(eC, e0))
        std::copy(leastSquares, leastSquares + 3, v);
    else
        std::copy(lastTwo, lastTwo + 3, v);
    for (int i = 0; i < 3; ++i) {
        state.position[i] += v[i] * (x - state.time);
        state.velocity[i] = v[i];
    }
    state.time = x;
    return true;
}

// Advances state from its own time towards x, one interval between accelerometer samples at a
// time. Returns -1 when no sample is later than state.time and the whole span was covered at
// constant velocity, otherwise 0.
int PoseHistory::integrateAccelerationLocked(MotionState& state, double x, int32_t mode) const
{
    const std::vector<AccelRecord>& accel = m_state.accel;
    size_t index = history::firstRecordAfter(accel, state.time);
    if (index >= accel.size()) {
        for (int i = 0; i < 3; ++i)
            state.position[i] += state.velocity[i] * (x - state.time);
        state.time = x;
        return -1;
    }
    // The first step may start in the middle of an interval and ends at the next sample or at x,
    // whichever comes first. Without an earlier sample the acceleration is held at the later one's
    // value.
    integrateAccelerationStepLocked(index > 0 ? &accel[index - 1] : nullptr, &accel[index], state,
                                    std::min(x, accel[index].time));
    for (++index; index < accel.size() && x > state.time; ++index)
        integrateAccelerationStepLocked(&accel[index - 1], &accel[index], state,
                                        std::min(x, accel[index].time));
    // Modes above 2 continue past the last sample at the velocity reached. With a lower mode, such
    // as the 0 used while fitting, state.time stays at that last sample.
    if (x > state.time && mode > 2) {
        for (int i = 0; i < 3; ++i)
            state.position[i] += state.velocity[i] * (x - state.time);
        state.time = x;
    }
    return 0;
}

void PoseHistory::integrateAccelerationStepLocked(const AccelRecord* before, const AccelRecord* after,
                                                  MotionState& state, double end) const
{
    // Exact for an acceleration varying linearly over the step.
    double a0[3], a1[3];
    // Both accelerations are read before state.time moves, since the first belongs to the start of
    // the step.
    queryWorldAcceleration(before, after, state.time, a0);
    queryWorldAcceleration(before, after, end, a1);
    const double dt = end - state.time;
    for (int i = 0; i < 3; ++i) {
        // The position is updated before the velocity because it needs the velocity at the start
        // of the step. With a constant 2 m/s² over 0.01 s the acceleration term is (2/3 + 2/6) ×
        // 0.0001 = 0.0001 m, the familiar half a t².
        state.position[i] += state.velocity[i] * dt + (a0[i] / 3.0 + a1[i] / 6.0) * dt * dt;
        state.velocity[i] += (a0[i] + a1[i]) / 2.0 * dt;
    }
    state.time = end;
}

int PoseHistory::cameraPoseAtLocked(double x, int32_t rotationMode, int32_t translationMode,
                                    int32_t n, Pose3d& pose, PoseQueryStatus& status) const
{
    const State& s = m_state;
    Pose3d imu;
    const int code = imuPoseAtLocked(x, rotationMode, translationMode, n, imu);
    // Since IMU pose = camera pose × extrinsics, the inverse has to be applied on the right. On a
    // negative code imu is the default pose, so callers must look at the qualities, which then
    // stay 0.
    pose = imu * s.extrinsics.inversed();
    status.time = x;
    if (code >= 0) {
        const double newestPose = s.poses.back().time;
        // The gyroscope must cover the stretch from the newest pose up to 0.02 s before x. For x =
        // 10.05 its newest record may be no older than 10.03.
        const bool gyroCurrent = !s.gyro.empty() && s.gyro.front().time <= newestPose &&
                                 s.gyro.back().time >= x - kQueryFreshness;
        status.rotationQuality =
            (code == 0 || (gyroCurrent && rotationMode >= 2 && s.biasReady)) ? 2 : 1;
        // The samples must also reach back over the whole look-back window: n = 5 asks for 5 ×
        // 0.034 = 0.17 s before the newest pose.
        const bool accelCurrent = !s.accel.empty() &&
                                  newestPose - n * kQueryPoseSpacing >= s.accel.front().time &&
                                  s.accel.back().time >= x - kQueryFreshness;
        // An interpolated position is good regardless of the sensors. A predicted one counts as
        // good just for translation mode 5, less than 0.1 s past the newest pose and with both
        // filter and bias ready.
        status.translationQuality =
            (code == 0 || (code == 1 && x - newestPose < kQueryVelocityGap && accelCurrent &&
                           translationMode == 5 && s.filterReady && s.biasReady))
                ? 2
                : 1;
    }
    fillAgesLocked(status, x);
    return code;
}

PoseSample PoseHistory::fullSampleAt(double time, int32_t rotationMode, int32_t translationMode,
                                     int32_t n, PoseQueryStatus* status) const
{
    // The pose, its status and the frame data are read under one lock, so they belong to the same
    // state of the history.
    CriticalSectionLock lock(*m_lock);
    const State& s = m_state;
    PoseQueryStatus answer;
    PoseSample sample;
    if (!s.poses.empty()) {
        cameraPoseAtLocked(time, rotationMode, translationMode, n, sample.pose, answer);
        sample.frameId = s.latestFrameId;
        sample.frameTransform1 = s.latestFrameTransform1;
        sample.frameTransform2 = s.latestFrameTransform2;
    }
    if (status)
        *status = answer;
    return sample;
}

Pose3f PoseHistory::sampleAt(double time, int32_t rotationMode, int32_t translationMode, int32_t n,
                             PoseQueryStatus* status) const
{
    // Takes no lock itself; fullSampleAt holds it for the query, and the conversion works on the
    // returned copy.
    return fullSampleAt(time, rotationMode, translationMode, n, status).pose.toFloat();
}

void PoseHistory::rotationBetween(double start, double end, int32_t rotationMode, float q[4],
                                  PoseQueryStatus* status) const
{
    CriticalSectionLock lock(*m_lock);
    const State& s = m_state;
    OrientationRecord orientation;
    orientation.time = start;
    const double identity[4] = {0.0, 0.0, 0.0, 1.0};
    std::copy(identity, identity + 4, orientation.q);
    // Without gyroscope data at start the first part of the turn would be unknown, so the identity
    // is returned instead of a partial rotation. A NaN start fails the comparison as well.
    const bool valid = !s.gyro.empty() && start >= s.gyro.front().time;
    // Starting from the identity makes the propagated orientation the relative rotation from start
    // to end.
    if (valid)
        propagateOrientationLocked(orientation, end, rotationMode);
    else
        std::copy(identity, identity + 4, orientation.q);
    imuRotationToCamera(orientation.q, q);
    if (status) {
        PoseQueryStatus answer;
        answer.rotationQuality = !valid ? 0 : (s.biasReady && s.gyro.back().time >= end - kQueryFreshness) ? 2 : 1;
        fillAgesLocked(answer, end);
        *status = answer;
    }
}

void PoseHistory::gravityAt(double time, int32_t history, int32_t rotationMode, float gravity[3],
                            double q[4], PoseQueryStatus* status) const
{
    CriticalSectionLock lock(*m_lock);
    const State& s = m_state;
    // A negative code leaves NaN in q, and gravity is still computed from it. Callers recognise
    // that case by gravityQuality 0.
    const int code = orientationAtLocked(time, history, rotationMode, q);
    double inverse[4], g[3];
    // q maps device to world, so its inverse brings the world gravity into the device frame. With
    // an identity q and the default gravity the result is (0, 0, -1).
    quaternionInverse3d(q, inverse);
    rotateByQuaternion3d(inverse, s.gravity, g);
    for (int i = 0; i < 3; ++i)
        gravity[i] = static_cast<float>(g[i]);
    if (status) {
        PoseQueryStatus answer;
        answer.time = time;
        answer.gravityQuality = code < 0 ? 0 : (code == 0 && s.filterReady && s.biasReady) ? 2 : 1;
        fillAgesLocked(answer, time);
        *status = answer;
    }
}

DeviceMotionEvent PoseHistory::deviceMotionAt(double x, int32_t history) const
{
    CriticalSectionLock lock(*m_lock);
    const State& s = m_state;
    DeviceMotionEvent event;
    double q[4];
    // Rotation mode 2 lets the attitude continue at the newest rate when x lies past the gyroscope
    // data.
    if (orientationAtLocked(x, history, 2, q) < 0)
        return event;
    DeviceMotionRecord& m = event.motion;
    event.timestamp = x;
    const BVVector3<double> euler = eulerAnglesFromQuaternion(BVVector4<double>{q[0], q[1], q[2], q[3]});
    m.attitudeAngles[0] = euler.x;
    m.attitudeAngles[1] = euler.y;
    m.attitudeAngles[2] = euler.z;
    std::copy(q, q + 4, m.attitudeQuaternion);
    const BVMatrix3<double> r = rotationMatrixFromQuaternion3d({q[0], q[1], q[2], q[3]});
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            m.rotationMatrix[3 * row + col] = r(row, col);
    double inverse[4], gravity[3];
    quaternionInverse3d(q, inverse);
    rotateByQuaternion3d(inverse, s.gravity, gravity);
    std::copy(gravity, gravity + 3, m.gravity);

    if (!s.gyro.empty()) {
        const size_t after = history::firstRecordAfter(s.gyro, x);
        const double* rate;
        double blended[3];
        if (after >= s.gyro.size()) {
            rate = s.gyro.back().rate;
        } else if (after == 0) {
            rate = s.gyro.front().rate; // before the oldest record
        } else {
            const GyroRecord& later = s.gyro[after];
            const GyroRecord& earlier = s.gyro[after - 1];
            querySnapBlend(earlier.rate, later.rate, (later.time - x) / (later.time - earlier.time),
                           blended);
            rate = blended;
        }
        // The records hold rates as measured, so the bias is taken off here for held and blended
        // rates alike.
        for (int i = 0; i < 3; ++i)
            m.rotationRate[i] = rate[i] - s.gyroBias[i];
    }
    if (!s.accel.empty()) {
        const AccelRecord& newest = s.accel.back();
        double raw[3];
        const double* reference = gravity;
        double older[3];
        if (x >= newest.time) {
            std::copy(newest.raw, newest.raw + 3, raw);
            // The newest acceleration was measured at newest.time, so gravity has to be removed in
            // the device attitude of that moment. Using gravity at x after the device has turned
            // by 1° would leave about sin 1° = 0.017 g of false user acceleration.
            if (std::fabs(x - newest.time) > kQueryAccelGravityGap) {
                double qn[4], inverseN[4];
                orientationAtLocked(newest.time, kFilterOrientations, 1, qn);
                quaternionInverse3d(qn, inverseN);
                rotateByQuaternion3d(inverseN, s.gravity, older);
                reference = older;
            }
        } else {
            const size_t after = history::firstRecordAfter(s.accel, x);
            if (after == 0) {
                std::copy(s.accel.front().raw, s.accel.front().raw + 3, raw); // before the oldest
            } else {
                const AccelRecord& later = s.accel[after];
                const AccelRecord& earlier = s.accel[after - 1];
                querySnapBlend(earlier.raw, later.raw, (later.time - x) / (later.time - earlier.time),
                               raw);
            }
        }
        for (int i = 0; i < 3; ++i)
            m.userAcceleration[i] = raw[i] - reference[i];
    }
    m.rotationRateAccuracy = 0;
    m.gravityAccuracy = 0;
    m.userAccelerationAccuracy = 0;
    std::fill(m.magneticField, m.magneticField + 3, 0.0);
    m.magneticFieldAccuracy = -1;
    return event;
}

bool PoseHistory::rowRotations(const std::vector<double>& times, std::vector<BVVector4<float>>& out) const
{
    // Filled before any return, so the caller gets one entry per time even when the result is
    // false. Entry 0 is the reference and stays the identity.
    out.assign(times.size(), BVVector4<float>{0.0f, 0.0f, 0.0f, 1.0f});
    if (times.empty())
        return false;
    CriticalSectionLock lock(*m_lock);
    const State& s = m_state;
    const std::vector<GyroRecord>& gyro = s.gyro;
    const double first = times.front();
    // first must be strictly later than the oldest record, which gives the first interval an
    // earlier record at j - 1. The negated form also rejects a NaN.
    if (gyro.empty() || !(first > gyro.front().time))
        return false;
    size_t j = history::firstRecordAfter(gyro, first);
    if (j >= gyro.size() && !(first - gyro.back().time <= kQueryRowReach))
        return false;

    // One running orientation is carried through all rows, so each gyroscope interval is
    // integrated once, not once per row. With records at 0.000, 0.005 and 0.010 and times 0.002,
    // 0.004 and 0.007, it advances to 0.004, then to the record at 0.005, then to 0.007.
    OrientationRecord orientation;
    orientation.time = first;
    const double identity[4] = {0.0, 0.0, 0.0, 1.0};
    std::copy(identity, identity + 4, orientation.q);
    const double zero[3] = {0.0, 0.0, 0.0};
    size_t next = 1;
    // Walk the gyroscope intervals in time order; past the newest record the last interval has no
    // end and turns at the newest rate.
    while (next < times.size()) {
        const bool open = j >= gyro.size();
        const GyroRecord* before = open ? &gyro.back() : &gyro[j - 1];
        const GyroRecord* after = open ? nullptr : &gyro[j];
        const double end = open ? std::numeric_limits<double>::infinity() : gyro[j].time;
        while (next < times.size()) {
            const double t = times[next];
            if (!(t >= orientation.time)) {
                ++next; // NaN or going back in time: never reached
                continue;
            }
            // This row belongs to a later interval. The orientation is first carried to the end of
            // the current one below, and the same row is tried again.
            if (t > end)
                break;
            integrateGyroInterval(before, after, orientation, t, s.gyroBias, zero);
            // Just a copy is normalised for output; the running orientation continues unchanged
            // into the next row.
            double normalised[4];
            std::copy(orientation.q, orientation.q + 4, normalised);
            quaternionNormalize3d(normalised);
            float q[4];
            imuRotationToCamera(normalised, q);
            out[next] = {q[0], q[1], q[2], q[3]};
            ++next;
        }
        // The open interval has an infinite end, so the inner loop has already dealt with the
        // remaining rows. Integrating up to that end must not happen.
        if (open)
            break;
        if (end > orientation.time)
            integrateGyroInterval(before, after, orientation, end, s.gyroBias, zero);
        ++j;
    }
    return true;
}

int PoseHistory::orientationAt(double time, int32_t history, int32_t mode, double q[4]) const
{
    // Locks for outside callers. Queries that already hold the lock use orientationAtLocked
    // directly.
    CriticalSectionLock lock(*m_lock);
    return orientationAtLocked(time, history, mode, q);
}

int PoseHistory::orientationAtLocked(double x, int32_t history, int32_t mode, double q[4]) const
{
    const State& s = m_state;
    const std::vector<OrientationRecord>* records =
        history == kFilterOrientations    ? &s.filterOrientations
        : history == kSmoothedOrientations ? &s.smoothedOrientations
        : history == kGatedOrientations    ? &s.gatedOrientations
                                           : nullptr;
    // Set first so that each negative return leaves NaN in q.
    std::fill(q, q + 4, NAN);
    if (!records)
        return -2;
    if (records->empty())
        return -1;
    const OrientationRecord& first = records->front();
    const OrientationRecord& newest = records->back();
    if (x >= first.time && x < newest.time) {
        const size_t after = history::firstRecordAfter(*records, x);
        const OrientationRecord& later = (*records)[after];
        const OrientationRecord& earlier = (*records)[after - 1];
        const double c = (later.time - x) / (later.time - earlier.time);
        switch (querySnap(c)) {
        case QuerySnap::Earlier:
            std::copy(earlier.q, earlier.q + 4, q);
            break;
        case QuerySnap::Later:
            std::copy(later.q, later.q + 4, q);
            break;
        case QuerySnap::Blend:
            quaternionSlerp3d(later.q, earlier.q, c, q);
            break;
        }
        return 0;
    }
    if (x == newest.time) {
        std::copy(newest.q, newest.q + 4, q);
        return 0;
    }
    if (x > newest.time) {
        // Propagation changes the record it is given, so it works on a copy and the stored history
        // stays as it was.
        OrientationRecord copy = newest;
        propagateOrientationLocked(copy, x, mode);
        std::copy(copy.q, copy.q + 4, q);
        return 1;
    }
    // Reached for a time before the first record and for NaN, which fails the three tests above.
    return -2;
}

void PoseHistory::propagateOrientationLocked(OrientationRecord& record, double x, int32_t mode) const
{
    const State& s = m_state;
    const std::vector<GyroRecord>& gyro = s.gyro;
    // Uses up the held gyroscope records first. If record.time is still short of x afterwards, the
    // rest lies past the newest record and the mode decides what happens to it.
    integrateGyroRecords(gyro, record, x, s.gyroBias);
    if (x > record.time && !gyro.empty() && (mode == 2 || mode == 3)) {
        const GyroRecord& newest = gyro.back();
        double rate[3];
        subtractVector3d(newest.rate, s.gyroBias, rate);
        if (mode == 3 && gyro.size() >= 2) {
            const GyroRecord& previous = gyro[gyro.size() - 2];
            const double span = newest.time - previous.time;
            // Half the remaining span gives the mean rate over it under a steady trend. Rates of
            // 1.0 and then 1.2 taken 0.01 s apart, with 0.02 s left, add 20 × 0.01 = 0.2 to the
            // newest rate. The bias cancels in the difference, so the raw rates serve here.
            if (span > 0.0)
                for (int i = 0; i < 3; ++i)
                    rate[i] += (newest.rate[i] - previous.rate[i]) / span * ((x - record.time) / 2.0);
        }
        rotateOrientationByRate(record, rate, x - record.time);
    }
    quaternionNormalize3d(record.q);
}

} // namespace bv
