/*
 * Keeps a newest-first list of recorded states and one sample buffer shared by them, and answers a
 * time query by integrating from one of those states. The two sides feed each other: record
 * rebuilds the buffer, while predictAt may append to it and stores the look-back that decides, at
 * the next record, how many states and samples survive. A longer look-back therefore takes full
 * effect only after further recordings. The velocity carried along is the IMU's; it is converted
 * to the body origin's where the position is moved or the velocity reported.
 */
#include "slam/world/PosePredictionHistory.h"

#include "slam/world/World.h"

#include "slam/records/ImuChainMotion.h"
#include "slam/records/ImuPreintegration.h"
// Applying the increments is a pure function over records.
#include "slam/inertial/ImuStatePrediction.h"

#include "base/geometry/Rotations.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace bv {
namespace slam {

namespace {

// Index of the translation in Pose3d::m; the nine rotation entries come before it.
constexpr int kTranslation = 9;

Vector3 times(const BVMatrix3<double>& m, const Vector3& v)
{
    Vector3 out;
    for (int r = 0; r < 3; ++r)
        out[r] = m(r, 0) * v[0] + m(r, 1) * v[1] + m(r, 2) * v[2];
    return out;
}

Vector3 rotationOf(const Pose3d& pose, const Vector3& v) { return times(pose.rotation(), v); }

Vector3 cross(const Vector3& a, const Vector3& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The velocity of the body origin: the IMU velocity plus the turn of the lever arm.
Vector3 bodyVelocity(const Pose3d& pose, const Vector3& imuVelocity, const Vector3& bodyRate,
                     const Vector3& leverArm)
{
    // Both vectors are turned into world axes before the cross product. With an identity rotation,
    // a rate of 2 rad/s about z and a lever arm of (-0.02, 0, 0), the spin is (0, -0.04, 0) m/s.
    const Vector3 spin = cross(rotationOf(pose, bodyRate), rotationOf(pose, leverArm));
    return {imuVelocity[0] + spin[0], imuVelocity[1] + spin[1], imuVelocity[2] + spin[2]};
}

// The gyroscope reading minus the bias (a NaN bias counts as zero), turned into body axes.
Vector3 bodyRateOf(const ImuEventValues& gyro, const ImuBiases& biases, const ImuFrameTerms& frame)
{
    // The first component decides for the whole vector, so a bias must be set or unset as a unit.
    const bool noBias = std::isnan(biases.gyroBias[0]);
    const Vector3 unbiased = {gyro.x - (noBias ? 0.0 : biases.gyroBias[0]),
                              gyro.y - (noBias ? 0.0 : biases.gyroBias[1]),
                              gyro.z - (noBias ? 0.0 : biases.gyroBias[2])};
    return times(frame.bodyFromImu, unbiased);
}

ImuFrameTerms imuFrameOf(const InertialState& inertial)
{
    ImuFrameTerms terms;
    const BVMatrix3<double> r = inertial.imuFromColor.rotation();
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            terms.bodyFromImu(row, column) = r(column, row);
    // The translation of colorFromImu is the IMU's origin in body axes; negated, it points from
    // the IMU to the body origin. An IMU 0.02 m along body x gives a lever arm of -0.02 in x.
    const Pose3d colorFromImu = inertial.imuFromColor.inversed();
    terms.leverArm = {-colorFromImu.m[9], -colorFromImu.m[10], -colorFromImu.m[11]};
    return terms;
}

// Keeps incomplete states out of the list, so predictAt can integrate from any snapshot without
// testing for NaN again.
bool snapshotIsValid(const PredictionSnapshot& s)
{
    return !s.pose.hasNaN() && !hasNaN3d(s.sensorVelocity.data()) &&
           !std::isnan(s.biases.gyroBias[0]) && !std::isnan(s.biases.accelBias[0]) &&
           !std::isnan(s.biases.gravity[0]);
}

// The gyroscope reading at time t within the samples: the sample at t, or the one interpolated
// between the samples around it (the first one before them).
ImuEventValues gyroscopeAt(const std::vector<ImuEventValues>& gyro, double t)
{
    // The samples must be non-empty and in ascending time. With samples at 1.000 and 1.005, t =
    // 1.002 is interpolated between them, while t = 1.005 finds the end and returns the second
    // sample itself.
    const auto after = std::upper_bound(
        gyro.begin(), gyro.end(), t,
        [](double time, const ImuEventValues& sample) { return time < IMUData::timeOf(sample); });
    if (after == gyro.begin())
        return gyro.front();
    const ImuEventValues& before = *std::prev(after);
    if (after == gyro.end() || IMUData::timeOf(before) == t)
        return before;
    return interpolateImuSample(before, *after, t);
}

} // namespace

std::unique_ptr<PosePredictionHistory> PosePredictionHistory::create()
{
    return std::make_unique<PosePredictionHistory>();
}

void PosePredictionHistory::clear()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_snapshots.clear();
    m_samples.clear();
}

void PosePredictionHistory::record(World& world, const Pose3f& callerPoseA,
                                   const Pose3f& callerPoseB)
{
    PredictionSnapshot snapshot;
    // The biases and the time offset are read before the lock is taken and before anything is
    // stored, so an exception from either leaves the history as it was.
    snapshot.biases = world.liveImuBiases();
    const TimeOffsetState offset = world.liveTimeOffset();
    const Frame* live = world.liveFrameSlot ? world.liveFrameSlot->frame.get() : nullptr;
    // The cast is not checked at run time: world.frameSummary must really point to a FrameSummary.
    const std::shared_ptr<FrameSummary> summary =
        std::static_pointer_cast<FrameSummary>(world.frameSummary);
    if (!live || !summary)
        return;
    snapshot.time = frameTimestamp(*live);
    snapshot.pose = summary->pose;
    snapshot.sensorVelocity = summary->sensorVelocity;
    snapshot.featureKinds = summary->featureKinds;
    snapshot.poseCameraState = world.poseCameraState;
    snapshot.callerPoseA = callerPoseA;
    snapshot.callerPoseB = callerPoseB;
    snapshot.inertial = world.inertialState;
    snapshot.imuFrame = imuFrameOf(world.inertialState);
    snapshot.timeOffset = offset.offset;
    snapshot.timeOffsetValid = offset.converged && !std::isnan(offset.offset);
    if (!snapshotIsValid(snapshot) || std::isnan(snapshot.time))
        return;

    IMUData pending;
    pending.gyroscope = world.imuSamples;
    pending.accelerometer = world.imuSamplesAux;
    const auto chain = world.imuChains.find(live->id.w0);

    std::lock_guard<std::mutex> lock(m_lock);
    m_snapshots.push_front(snapshot);
    // The gap is measured before old snapshots are dropped, so those count too. A lone snapshot
    // gives a gap of 0 and a margin of 0.03 s; frames 0.033 s apart give 0.063 s.
    double gap = 0.0;
    for (auto newer = m_snapshots.begin(), older = std::next(newer); older != m_snapshots.end();
         ++newer, ++older)
        gap = std::max(gap, newer->time - older->time);
    const double margin = std::min(gap + kSampleMarginSlack, kMaxSampleMargin);
    // The snapshot just added has an age of 0, so with a look-back of at least 0 the loop stops
    // there at the latest and the list keeps one entry.
    while (snapshot.time - m_snapshots.back().time > m_lookBack + kSnapshotRetention)
        m_snapshots.pop_back();

    // The snapshot picked for a look-back can be up to one gap older than it, hence the margin.
    // With snapshots at 10.000, 9.967 and 9.934 and a look-back of 0.05, a query at 10.000 picks
    // 9.934, and the samples reach back to 9.887.
    const double since = snapshot.time - margin - m_lookBack;
    // Refilling from scratch also discards the samples predictAt appended from its caller; the
    // World's own take their place.
    m_samples.clear();
    if (chain != world.imuChains.end() && chain->second)
        chain->second->collectSamplesAfter(since, &pending, m_samples);
    else
        m_samples.appendAfter(pending, since);
}

// A failed query can still leave traces: the new look-back, and samples appended from extra, stay
// in the history.
bool PosePredictionHistory::predictAt(const PosePredictionQuery& query, PosePredictionRecord& out,
                                      const IMUData* extra)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_snapshots.empty())
        return false;
    auto chosen = m_snapshots.begin();
    // For a query at 10.010 with a look-back of 0.05, snapshots at 10.000 and 9.967 are too recent
    // (0.010 and 0.043), so 9.934 is taken. A NaN look-back uses the newest snapshot and keeps the
    // stored value.
    if (!std::isnan(query.lookBack)) {
        m_lookBack = query.lookBack;
        while (query.time - chosen->time < m_lookBack && std::next(chosen) != m_snapshots.end())
            ++chosen;
    }
    const PredictionSnapshot& s = *chosen;
    std::vector<ImuEventValues>& gyro = m_samples.gyroscope;
    if (gyro.empty() || IMUData::timeOf(gyro.front()) > s.time)
        return false;

    if (extra) {
        // A reading without a partner is ignored, which keeps the two buffers index-aligned.
        const size_t pairs = std::min(extra->gyroscope.size(), extra->accelerometer.size());
        for (size_t i = 0; i < pairs; ++i) {
            ImuEventValues g = extra->gyroscope[i];
            ImuEventValues a = extra->accelerometer[i];
            if (s.timeOffsetValid) {
                // The shift is applied to local copies, so the caller's samples stay unchanged.
                // With an offset of 0.004, a sample stamped 10.012 becomes 10.008.
                for (ImuEventValues* sample : {&g, &a}) {
                    sample->correctedTimestamp -= s.timeOffset;
                    sample->deviceTimestamp -= s.timeOffset;
                }
            }
            // Comparing with the current last sample skips readings the buffer already holds and
            // keeps its times strictly ascending, as gyroscopeAt's search needs.
            if (IMUData::timeOf(g) > IMUData::timeOf(gyro.back())) {
                gyro.push_back(g);
                m_samples.accelerometer.push_back(a);
            }
        }
    }

    // With the last sample at 10.008 and a query at 10.010, integration stops at 10.008 and the
    // remaining 0.002 s is extrapolated. For a query at 10.006, integration ends there and nothing
    // is extrapolated.
    const double end = std::min(IMUData::timeOf(gyro.back()), query.time);
    if (s.time > end)
        return false;
    PredictedState state{s.time, s.pose, s.sensorVelocity};
    // When the end equals the snapshot's time there is nothing to integrate, and the recorded pose
    // and velocity are used as they are.
    if (end > s.time) {
        ImuPreintegration increments;
        if (preintegrateImu(s.time, end, m_samples, s.inertial, s.biases, false, increments) !=
            kPreintegrationSuccess)
            return false;
        predictImuState(s.pose, s.sensorVelocity, increments, s.inertial.imuFromColor, s.biases,
                        state.pose, state.velocity);
        state.time = end;
    }
    // The query can lie beyond the end only when the end is the last sample's time, so gyro.back()
    // is the reading at the state's time.
    if (query.time > end)
        propagateToTime(state, query.time, s.biases, s.imuFrame, gyro.back());

    // Taken at the end of integration, this is the same rate the extrapolation holds constant, so
    // the reported angular rate matches the motion applied to the pose.
    const Vector3 rate = bodyRateOf(gyroscopeAt(gyro, end), s.biases, s.imuFrame);
    const Pose3f pose = state.pose.toFloat();
    std::copy(pose.m, pose.m + 12, out.pose);
    out.poseCameraState = s.poseCameraState;
    out.callerPoseA = s.callerPoseA;
    out.callerPoseB = s.callerPoseB;
    out.linearVelocity = bodyVelocity(state.pose, state.velocity, rate, s.imuFrame.leverArm);
    out.angularRate = rate;
    out.time = query.time;
    out.poseValid = 1;
    out.velocityValid = 1;
    out.poseTime = query.time;
    out.velocityTime = query.time;
    out.horizon = query.time - s.time;
    return true;
}

void PosePredictionHistory::propagateToTime(PredictedState& state, double target,
                                            const ImuBiases& biases, const ImuFrameTerms& imuFrame,
                                            const ImuEventValues& lastGyro)
{
    const double dt = target - state.time;
    const Vector3 rate = bodyRateOf(lastGyro, biases, imuFrame);
    const Vector3 turn = {rate[0] * dt, rate[1] * dt, rate[2] * dt};
    // Computed before the rotation changes, so the lever arm's contribution uses the orientation
    // at the start of the step.
    const Vector3 velocity = bodyVelocity(state.pose, state.velocity, rate, imuFrame.leverArm);

    const double angle = std::sqrt(turn[0] * turn[0] + turn[1] * turn[1] + turn[2] * turn[2]);
    if (angle > kMinPropagationAngle) {
        const BVMatrix3<double> increment =
            rotationMatrixFromQuaternion3d(quaternionFromRotationVector3d({turn[0], turn[1], turn[2]}));
        // The rate is in body axes, so the increment multiplies on the right; on the left it would
        // turn about world axes.
        const Pose3d turned = state.pose * Pose3d::fromRotationAndTranslation(increment,
                                                                              {0.0, 0.0, 0.0});
        std::copy(turned.m, turned.m + kTranslation, state.pose.m);
    }
    for (int k = 0; k < 3; ++k)
        state.pose.m[kTranslation + k] += velocity[k] * dt;
    state.time = target;
}

std::vector<double> PosePredictionHistory::snapshotTimes() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<double> out;
    for (const PredictionSnapshot& s : m_snapshots)
        out.push_back(s.time);
    return out;
}

IMUData PosePredictionHistory::bufferedSamples() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Returns a copy made under the lock, so the caller can keep reading it while record refills
    // the buffer.
    return m_samples;
}

double PosePredictionHistory::lookBack() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lookBack;
}

} // namespace slam
} // namespace bv
