/*
 * Collects gyroscope, accelerometer and camera pose samples and derives device orientations and
 * gravity-free accelerations from them. Both IMU streams feed the attitude filter; its output
 * becomes one orientation track, and two smoothed tracks are pulled towards that one. Camera poses
 * anchor a separate orientation chain held in the accelerometer records. Accelerometer samples may
 * arrive through a serial queue, while m_lock guards the state and the filter. Code that needs the
 * queued samples finished calls drain before it takes the lock.
 */
#include "tracking/history/PoseHistory.h"

#include "base/dispatch/DispatchQueue.h"
#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "base/threads/CriticalSection.h"
#include "frames/session/CaptureSessionSample.h"
#include "tracking/history/AttitudeFilter.h"
#include "tracking/history/RecordSearch.h"
#include "base/geometry/QuaternionMath3d.h"

#include <KV/CaptureSessionSample.h>

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

// The attitude filter's smoothing of its low-passed rate and acceleration.
constexpr double kHistoryFilterSmoothing = 0.7;
// Once the filter is trusted its accelerometer noise is raised by this factor.
constexpr double kHistoryAccelNoiseRaise = 10.0;
constexpr double kRadiansToDegrees = 57.29577951308232;
// Smoothed orientations: gain toward the filter and the rotation-speed band (degrees per second)
// over which the gain fades in.
constexpr double kSmoothedGain = 0.02;
constexpr double kSmoothedBandLow = 0.0;
constexpr double kSmoothedBandHigh = 0.0001;
constexpr double kGatedGain = 0.002;
constexpr double kGatedBandLow = 10.0;
constexpr double kGatedBandHigh = 60.0;

// Trims in blocks, so that the erase does not run on every append: with capacity 4 and keep 2, the
// fifth record leaves only the newest two. A negative keep, or one not below the current size,
// turns trimming off. Pointers into the buffer are invalid after this call.
template <typename Record>
void appendAndTrim(std::vector<Record>& buffer, const Record& record, int32_t capacity, int32_t keep)
{
    buffer.push_back(record);
    if (static_cast<int64_t>(buffer.size()) > capacity && keep >= 0 &&
        static_cast<size_t>(keep) < buffer.size()) {
        buffer.erase(buffer.begin(), buffer.end() - keep);
    }
}

// R(q)·v through the rotation matrix of q.
void rotateVectorByQuaternionMatrix(const double q[4], const double v[3], double out[3])
{
    const BVMatrix3<double> r = rotationMatrixFromQuaternion3d({q[0], q[1], q[2], q[3]});
    for (int i = 0; i < 3; ++i)
        out[i] = r(i, 0) * v[0] + r(i, 1) * v[1] + r(i, 2) * v[2];
}

} // namespace

// The default extrinsics map (x, y, z) to (−y, −x, −z), a proper rotation (determinant +1) without
// translation. The matrix is symmetric, so row or column storage makes no difference.
// extrinsicsQuaternion holds the same rotation and has to change together with it.
PoseHistory::State::State()
{
    const double rotation[9] = {0, -1, 0, -1, 0, 0, 0, 0, -1};
    std::copy(rotation, rotation + 9, extrinsics.m);
    extrinsics.m[9] = extrinsics.m[10] = extrinsics.m[11] = 0.0;
    orthonormalizeRotation3dInPlace(extrinsics.m);
    history::quaternionOfPose(extrinsics, extrinsicsQuaternion);
}

std::unique_ptr<PoseHistory::State> PoseHistory::State::clone() const
{
    return std::make_unique<State>(*this);
}

// The filter and the queue must both exist before clear runs, because it drains the queue and
// resets the filter. The state holds variances while the filter factory takes standard deviations,
// hence the square roots.
PoseHistory::PoseHistory()
    : m_lock(createCriticalSection())
{
    double gyroSigma[3], accelSigma[3];
    for (int i = 0; i < 3; ++i) {
        gyroSigma[i] = std::sqrt(m_state.gyroNoiseVariance[i]);
        accelSigma[i] = std::sqrt(m_state.accelNoiseVariance[i]);
    }
    m_filter = AttitudeFilter::create(kHistoryFilterSmoothing, gyroSigma, accelSigma, m_state.gravity);
    m_queue = cxx_dispatch_queue_create("PoseHistory accelerometer", cxx_dispatch_queue_attr_serial(),
                                        nullptr);
    clear();
}

PoseHistory::~PoseHistory()
{
    // Queued blocks hold a bare this pointer, so they have to finish before any member goes away.
    drain();
    {
        CriticalSectionLock lock(*m_lock);
        clearLocked();
    }
    m_queue.reset();
}

// The queue is serial, so the empty block runs only after every block submitted earlier. Never
// call this with m_lock held: a queued block waiting for that lock would never finish, and neither
// would this wait.
void PoseHistory::drain()
{
    cxx_dispatch_sync(m_queue, kDispatchPriorityOrdinary, [] {});
}

void PoseHistory::clear()
{
    drain();
    CriticalSectionLock lock(*m_lock);
    clearLocked();
}

// The caller holds m_lock. Capacity, keepCount, extrinsics, noise variances and gravity are
// settings and survive; samples, counters, readiness flags and the learnt bias go.
void PoseHistory::clearLocked()
{
    State& s = m_state;
    s.gyro.clear();
    s.accel.clear();
    s.poses.clear();
    s.filterOrientations.clear();
    s.smoothedOrientations.clear();
    s.gatedOrientations.clear();
    s.acceptedAccelCount = 0;
    s.gyroCount = s.accelCount = s.gyroRejectedCount = s.accelRejectedCount = 0;
    s.lastAcceptedAccelTime = NAN;
    s.firstGyroTime = NAN;
    s.firstAccelTime = NAN;
    s.filterReady = false;
    s.biasReady = false;
    std::fill(s.gyroBias, s.gyroBias + 3, 0.0);
    s.latestFrameId = -2;
    s.latestFrameTransform1 = Pose3d();
    s.latestFrameTransform2 = Pose3d();
    m_filter->reset();
}

// Samples without a time or older than the newest one are dropped uncounted, still with return
// value 0; a sample with an equal time is kept.
int PoseHistory::addGyroscope(const KV::GyroscopeEvent& event)
{
    const ImuEventValues& values = event.that()->values;
    GyroRecord record;
    record.time = values.correctedTimestamp;
    record.rate[0] = values.x;
    record.rate[1] = values.y;
    record.rate[2] = values.z;
    record.deviceCode = values.deviceCode;
    // A sample without a time cannot be placed in the time-ordered buffer.
    if (std::isnan(record.time))
        return 0;

    CriticalSectionLock lock(*m_lock);
    State& s = m_state;
    if (!s.gyro.empty() && s.gyro.back().time > record.time)
        return 0;
    // The filter gets the record before the new one, so its low-passed rate runs one sample
    // behind. The pointer is into the buffer and must be used before the append below.
    const GyroRecord* previous = s.gyro.empty() ? nullptr : &s.gyro.back();
    const bool usable = m_filter->processGyroscope(record.time, previous);
    ++s.gyroCount;
    if (std::isnan(s.firstGyroTime))
        s.firstGyroTime = record.time;
    // The sample is stored even so; only the applied rate in statistics leaves it out. This is the
    // normal case until the filter has a time, which comes with its first applied accelerometer
    // sample.
    if (!usable)
        ++s.gyroRejectedCount;
    appendAndTrim(s.gyro, record, s.capacity, s.keepCount);
    // The smoothed tracks advance on every second counted sample, and only after the record has
    // joined the buffer.
    if (s.filterReady && s.gyroCount % 2 == 0)
        updateSmoothedOrientationsLocked(record);
    return 0;
}

// A synchronous call runs on the caller's thread and returns the real result, −1 for a dropped
// sample. A queued call returns 0 before the sample is looked at. A synchronous sample can
// overtake queued ones, which then count as late.
int PoseHistory::addAccelerometer(const KV::AccelerometerEvent& event, bool synchronous)
{
    const ImuEventValues& values = event.that()->values;
    const double time = values.correctedTimestamp;
    const double raw[3] = {values.x, values.y, values.z};
    const int32_t deviceCode = values.deviceCode;
    if (synchronous)
        return processAccelerometer(time, raw, deviceCode);
    // The block captures plain values, so it does not depend on the event's lifetime.
    cxx_dispatch_async(m_queue, kDispatchPriorityOrdinary, [this, time, x = raw[0], y = raw[1],
                                                            z = raw[2], deviceCode] {
        const double copy[3] = {x, y, z};
        processAccelerometer(time, copy, deviceCode);
    });
    return 0;
}

// Runs the filter on one sample, then fills the record's two derived parts: deviceLinear from the
// filter's orientation and worldLinear from the pose-anchored chain. The record is appended last
// because previous points into the buffer, which the append may reallocate.
int PoseHistory::processAccelerometer(double time, const double raw[3], int32_t deviceCode)
{
    AccelRecord record;
    record.time = time;
    std::copy(raw, raw + 3, record.raw);
    record.deviceCode = deviceCode;

    CriticalSectionLock lock(*m_lock);
    State& s = m_state;
    // A sample without a time cannot be placed among the others: dropped like a late one.
    if (std::isnan(time) || (!s.accel.empty() && s.accel.back().time >= time && deviceCode == 2)) {
        // For deviceCode 2 an equal time is refused as well, unlike for the gyroscope.
        ++s.accelRejectedCount;
        return -1;
    }
    const AccelRecord* previous = s.accel.empty() ? nullptr : &s.accel.back();
    bool notApplied = false;
    const int code = m_filter->processAccelerometer(record, previous, s.gyro, notApplied);
    ++s.accelCount;
    if (std::isnan(s.firstAccelTime))
        s.firstAccelTime = time;
    if (code == 1) {
        ++s.acceptedAccelCount;
        s.lastAcceptedAccelTime = time;
    }
    const AttitudeEstimate output = m_filter->attitude();
    if (s.acceptedAccelCount > kFilterReadyUpdates) {
        // Done once, at the first sample above the threshold. Higher accelerometer noise weakens
        // the pull towards gravity: in the built-in filter the gain is about sqrt(q / r) for small
        // q, so ten times the variance cuts it to roughly a third. It takes effect from the next
        // sample.
        if (!s.filterReady) {
            s.filterReady = true;
            double accelVariance[3];
            scaleVector3d(s.accelNoiseVariance, kHistoryAccelNoiseRaise, accelVariance);
            m_filter->setNoise(s.gyroNoiseVariance, accelVariance);
        }
        // Also true for a sample the filter refused but could still advance past on gyroscope
        // records alone; output.time may then be earlier than the sample's time.
        if (!notApplied) {
            OrientationRecord o;
            o.time = output.time;
            o.reserved = output.reserved;
            std::copy(output.orientation, output.orientation + 4, o.q);
            appendAndTrim(s.filterOrientations, o, s.capacity, s.keepCount);
        }
    }
    // Until this threshold s.gyroBias stays zero; afterwards it follows the filter's estimate with
    // every sample.
    if (s.acceptedAccelCount > kBiasReadyUpdates) {
        s.biasReady = true;
        std::copy(output.gyroBias, output.gyroBias + 3, s.gyroBias);
    }

    // Without a filter orientation the direction of gravity in the device is unknown.
    double q[4];
    if (orientationAtLocked(time, kFilterOrientations, 2, q) >= 0) {
        double inverse[4], gravityInDevice[3];
        quaternionInverse3d(q, inverse);
        rotateByQuaternion3d(inverse, s.gravity, gravityInDevice);
        // Gravity is turned into device axes and removed, so a device at rest gives about zero.
        subtractVector3d(record.raw, gravityInDevice, record.deviceLinear);
    }

    // Continues the chain from the previous record. A NaN there means that no camera pose has
    // anchored the chain, and it stays broken until reanchorAccelerometerOrientationsLocked starts
    // it again. orientationTime is passed on unchanged, so it still refers to the last record that
    // was re-anchored.
    if (previous && !std::isnan(previous->orientation[3])) {
        OrientationRecord running;
        running.time = previous->time;
        std::copy(previous->orientation, previous->orientation + 4, running.q);
        propagateOrientationLocked(running, time, 2);
        std::copy(running.q, running.q + 4, record.orientation);
        record.orientationTime = previous->orientationTime;
        rotateVectorByQuaternionMatrix(record.orientation, record.deviceLinear, record.worldLinear);
    }
    appendAndTrim(s.accel, record, s.capacity, s.keepCount);
    return 0;
}

int PoseHistory::addSample(const PoseSample& sample, double time, int32_t status)
{
    CriticalSectionLock lock(*m_lock);
    State& s = m_state;
    s.latestFrameId = sample.frameId;
    s.latestFrameTransform1 = sample.frameTransform1;
    s.latestFrameTransform2 = sample.frameTransform2;
    PoseRecord record;
    record.time = time;
    // Multiplying by the extrinsics on the right turns the camera pose into a device pose, so
    // stored poses are comparable with the IMU orientations.
    record.pose = sample.pose * s.extrinsics;
    record.status = status;
    appendAndTrim(s.poses, record, s.capacity, s.keepCount);
    // Must follow the append, since it starts from the newest stored pose.
    reanchorAccelerometerOrientationsLocked();
    return 0;
}

CameraPoseRecordD toDouble(const ReferencedPose& record)
{
    CameraPoseRecordD out;
    out.pose = record.pose.toPose3d();
    out.frameId = record.frameId;
    out.frameTransform1 = record.frameTransform1.toPose3d();
    out.frameTransform2 = record.frameTransform2.toPose3d();
    return out;
}

int PoseHistory::addSampleF(const ReferencedPose& pose, double time, int32_t status)
{
    return addSample(toDouble(pose), time, status);
}

// Rewrites the orientation and world acceleration of the samples later than the newest pose. With
// samples at 1.00, 1.01 and 1.02 s and a pose at 1.005 s, the last two change. A pose that is not
// older than any sample changes nothing.
void PoseHistory::reanchorAccelerometerOrientationsLocked()
{
    State& s = m_state;
    if (s.poses.empty())
        return;
    const PoseRecord& pose = s.poses.back();
    size_t index = history::firstRecordAfter(s.accel, pose.time);
    if (index >= s.accel.size())
        return;
    OrientationRecord running;
    running.time = pose.time;
    history::quaternionOfPose(pose.pose, running.q);
    for (; index < s.accel.size(); ++index) {
        AccelRecord& record = s.accel[index];
        // running carries on from record to record, so each stretch of time is integrated once and
        // not again from the pose.
        propagateOrientationLocked(running, record.time, 2);
        std::copy(running.q, running.q + 4, record.orientation);
        record.orientationTime = running.time;
        rotateVectorByQuaternionMatrix(record.orientation, record.deviceLinear, record.worldLinear);
    }
}

// Both tracks follow the gyroscope and are drawn a little towards the filter's orientation, which
// hides the filter's jumps. Without a filter orientation at this time neither track gets a record.
void PoseHistory::updateSmoothedOrientationsLocked(const GyroRecord& gyro)
{
    State& s = m_state;
    double target[4];
    if (orientationAtLocked(gyro.time, kFilterOrientations, 2, target) < 0)
        return;
    double bias[3], rate[3];
    std::copy(s.gyroBias, s.gyroBias + 3, bias);
    subtractVector3d(gyro.rate, bias, rate);
    const double speed = vectorNorm3d(rate) * kRadiansToDegrees;

    struct Band {
        std::vector<OrientationRecord>* history;
        double gain, low, high;
    };
    const Band bands[2] = {{&s.smoothedOrientations, kSmoothedGain, kSmoothedBandLow, kSmoothedBandHigh},
                           {&s.gatedOrientations, kGatedGain, kGatedBandLow, kGatedBandHigh}};
    for (const Band& band : bands) {
        OrientationRecord record;
        // A new track starts exactly on the filter's orientation, so its first pull has no effect.
        if (band.history->empty() || std::isnan(band.history->back().time)) {
            record.time = gyro.time;
            std::copy(target, target + 4, record.q);
        } else {
            record = band.history->back();
        }
        // Propagation comes before the pull, so that both orientations being blended belong to the
        // same time.
        propagateOrientationLocked(record, gyro.time, 2);
        // The gated track is not pulled up to 10 degrees per second, gets half its gain (0.001) at
        // 35 and the full 0.002 from 60. The other band is so narrow that almost any rotation
        // gives the full 0.02, which halves a constant difference in about 35 updates.
        const double d = std::min(1.0, std::max(0.0, (speed - band.low) / (band.high - band.low)));
        double pulled[4];
        quaternionSlerp3d(record.q, target, d * band.gain, pulled);
        std::copy(pulled, pulled + 4, record.q);
        appendAndTrim(*band.history, record, s.capacity, s.keepCount);
    }
}

// Drops the poses and what was derived from them, but keeps the raw samples, deviceLinear and the
// filter's tracks. The NaN orientations also stop processAccelerometer from continuing the old
// chain before a new pose arrives.
void PoseHistory::resetDerivedData()
{
    drain();
    CriticalSectionLock lock(*m_lock);
    State& s = m_state;
    if (s.poses.empty())
        return;
    s.poses.clear();
    for (AccelRecord& record : s.accel) {
        std::fill(record.worldLinear, record.worldLinear + 3, NAN);
        std::fill(record.orientation, record.orientation + 4, NAN);
        record.orientationTime = NAN;
    }
}

// Applies to poses added from now on; those already stored keep the extrinsics they were
// multiplied with.
void PoseHistory::setExtrinsics(const Pose3f& extrinsics)
{
    CriticalSectionLock lock(*m_lock);
    m_state.extrinsics = extrinsics.toPose3d();
    history::quaternionOfPose(m_state.extrinsics, m_state.extrinsicsQuaternion);
}

// Draining first brings samples already queued into the copy. The state and the filter's state are
// taken under one lock, so they belong to the same moment.
std::unique_ptr<StateSnapshot> PoseHistory::getState()
{
    drain();
    CriticalSectionLock lock(*m_lock);
    std::unique_ptr<State> copy = m_state.clone();
    copy->filterSnapshot = m_filter->getState();
    return copy;
}

// Takes the buffers out of the snapshot instead of copying them, so a snapshot restores its
// records only once. Draining first lets samples queued earlier go into the old state, not the
// restored one.
void PoseHistory::setState(StateSnapshot& snapshot)
{
    drain();
    auto* other = dynamic_cast<State*>(&snapshot);
    // A snapshot of another type is ignored. The state itself must be refused too, because the
    // clears below would empty its own buffers.
    if (!other || other == &m_state)
        return;
    CriticalSectionLock lock(*m_lock);
    State& s = m_state;
    s.gyro = std::move(other->gyro);
    s.accel = std::move(other->accel);
    s.poses = std::move(other->poses);
    s.filterOrientations = std::move(other->filterOrientations);
    s.smoothedOrientations = std::move(other->smoothedOrientations);
    s.gatedOrientations = std::move(other->gatedOrientations);
    // A moved-from vector has unspecified content, so the clears make the snapshot's buffers
    // definitely empty.
    other->gyro.clear();
    other->accel.clear();
    other->poses.clear();
    other->filterOrientations.clear();
    other->smoothedOrientations.clear();
    other->gatedOrientations.clear();
    s.capacity = other->capacity;
    s.keepCount = other->keepCount;
    s.extrinsics = other->extrinsics;
    std::copy(other->extrinsicsQuaternion, other->extrinsicsQuaternion + 4, s.extrinsicsQuaternion);
    s.filterSnapshot = other->filterSnapshot;
    s.acceptedAccelCount = other->acceptedAccelCount;
    s.lastAcceptedAccelTime = other->lastAcceptedAccelTime;
    s.gyroCount = other->gyroCount;
    s.accelCount = other->accelCount;
    s.gyroRejectedCount = other->gyroRejectedCount;
    s.accelRejectedCount = other->accelRejectedCount;
    s.firstGyroTime = other->firstGyroTime;
    s.firstAccelTime = other->firstAccelTime;
    s.filterReady = other->filterReady;
    s.biasReady = other->biasReady;
    std::copy(other->gyroBias, other->gyroBias + 3, s.gyroBias);
    std::copy(other->gyroNoiseVariance, other->gyroNoiseVariance + 3, s.gyroNoiseVariance);
    std::copy(other->accelNoiseVariance, other->accelNoiseVariance + 3, s.accelNoiseVariance);
    std::copy(other->gravity, other->gravity + 3, s.gravity);
    s.latestFrameId = other->latestFrameId;
    s.latestFrameTransform1 = other->latestFrameTransform1;
    s.latestFrameTransform2 = other->latestFrameTransform2;
    // Without a filter snapshot the filter keeps its present state. For the built-in filter the
    // snapshot includes the noise variances, so a raised accelerometer noise comes back together
    // with filterReady.
    if (other->filterSnapshot)
        m_filter->setState(*other->filterSnapshot);
}

// Copies everything under the lock, so the values fit together. The newest records keep their
// defaults where a buffer is empty.
PoseHistoryStatistics PoseHistory::statistics() const
{
    CriticalSectionLock lock(*m_lock);
    const State& s = m_state;
    PoseHistoryStatistics out;
    out.filterReady = s.filterReady;
    out.biasReady = s.biasReady;
    std::copy(s.gyroBias, s.gyroBias + 3, out.gyroBias);
    out.gyroRecords = static_cast<int32_t>(s.gyro.size());
    out.accelRecords = static_cast<int32_t>(s.accel.size());
    out.poseRecords = static_cast<int32_t>(s.poses.size());
    out.acceptedAccelCount = s.acceptedAccelCount;
    if (!s.gyro.empty()) {
        // The span starts at the first sample since the last clear, not at the oldest one still
        // held, because gyroCount includes trimmed samples too: 201 samples over 2 s give 100.5
        // per second.
        const double span = s.gyro.back().time - s.firstGyroTime;
        out.gyroRate = s.gyroCount / span;
        out.appliedGyroRate = (s.gyroCount - s.gyroRejectedCount) / span;
        out.newestGyro = s.gyro.back();
    }
    if (!s.accel.empty()) {
        const double span = s.accel.back().time - s.firstAccelTime;
        out.accelRate = s.accelCount / span;
        out.appliedAccelRate = (s.accelCount - s.accelRejectedCount) / span;
        out.newestAccel = s.accel.back();
    }
    if (!s.poses.empty())
        out.newestPose = s.poses.back();
    if (!s.filterOrientations.empty())
        out.newestFilterOrientation = s.filterOrientations.back();
    if (!s.smoothedOrientations.empty())
        out.newestSmoothedOrientation = s.smoothedOrientations.back();
    if (!s.gatedOrientations.empty())
        out.newestGatedOrientation = s.gatedOrientations.back();
    return out;
}

} // namespace bv
