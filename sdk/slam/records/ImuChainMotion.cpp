/*
 * Turns interval poses, the map's keyframes and IMU samples into motion. Two timed states give the
 * velocity that predictLiveFrame carries on to the live frame's time, while gravity and angular
 * velocity come from interpolated sensor readings. Intermediate poses are stored relative to their
 * interval's start keyframe, so that keyframe is looked up in the map whenever a world pose is
 * needed. NaN stands for an absent time or reading, and the checks on time gaps are negated
 * comparisons so that NaN fails them. The sample hint and the interval cursor are not searched
 * backwards, so times have to come in increasing order.
 */
#include "slam/records/ImuChainMotion.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "frames/color/ColorFrameTiming.h"

#include <cmath>

namespace bv {
namespace slam {

namespace {

// A time and the world pose of a frame at it.
struct TimedState {
    // NaN marks an unset state: any gap computed with it is NaN too, which predictLiveFrame
    // rejects, so no separate flag is needed.
    double time = kNaN;
    Pose3d pose;
};

TimedState timedStateOf(const Frame& frame) { return {frameTimestamp(frame), frame.pose}; }

// Works on a copy, so the frame's pose keeps its stored values. Callers rely on the result being
// orthonormal because they use its transpose as its inverse.
BVMatrix3<double> orthonormalRotationOf(const Pose3d& pose)
{
    BVMatrix3<double> r = pose.rotation();
    orthonormalizeRotation3d(r);
    return r;
}

BVMatrix3<double> transposeOf(const BVMatrix3<double>& a)
{
    BVMatrix3<double> t;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            t(r, c) = a(c, r);
    return t;
}

BVMatrix3<double> productOf(const BVMatrix3<double>& a, const BVMatrix3<double>& b)
{
    BVMatrix3<double> p;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            p(r, c) = a(r, 0) * b(0, c) + a(r, 1) * b(1, c) + a(r, 2) * b(2, c);
    return p;
}

Vector3 productOf(const BVMatrix3<double>& a, const Vector3& v)
{
    Vector3 p;
    for (int r = 0; r < 3; ++r)
        p[r] = a(r, 0) * v[0] + a(r, 1) * v[1] + a(r, 2) * v[2];
    return p;
}

// The Hamilton product p·q of quaternions (x, y, z, w).
BVVector4<double> hamiltonProduct(const BVVector4<double>& p, const BVVector4<double>& q)
{
    return {p.w * q.x + p.x * q.w + p.y * q.z - p.z * q.y,
            p.w * q.y - p.x * q.z + p.y * q.w + p.z * q.x,
            p.w * q.z + p.x * q.y - p.y * q.x + p.z * q.w,
            p.w * q.w - p.x * q.x - p.y * q.y - p.z * q.z};
}

bool allFiniteValues(const double* values, int count)
{
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(values[i]))
            return false;
    return true;
}

// The older state of the newest interval: its last intermediate frame, its start keyframe when it
// has none; unset when the chain has no interval or the start keyframe is not in the map.
TimedState olderStateOfNewestInterval(const ImuIntervalChain& chain, const Map& map)
{
    // The newest frame id names the keyframe that closes the newest interval. With no such
    // interval the returned state keeps its NaN time and the prediction fails.
    const ImuIntervalChain::IntervalPtr interval = chain.findEndingAt(chain.newestFrameId());
    if (!interval)
        return {};
    const std::shared_ptr<Frame> start = map.findFrameShared(interval->startFrameId());
    if (!start)
        return {};
    if (interval->poses().empty())
        return timedStateOf(*start);
    const TimedPose& last = interval->poses().back();
    // The relative pose is in the start keyframe's axes, so the keyframe's pose has to be the left
    // factor. The product is formed in float and widened afterwards.
    return {last.timestamp, (start->pose.toFloat() * last.pose).toPose3d()};
}

// The older and the newer reference state of the constant-velocity prediction.
void chooseReferenceStates(const ImuIntervalChain& chain, const Map& map,
                           const RecentFrames& recent, bool keyframeWithItsInterval,
                           TimedState& older, TimedState& newer)
{
    // As soon as the list has an entry, the chain alone is no longer used for both states. A null
    // entry leaves its state unset, and no other frame takes its place.
    if (!recent.empty()) {
        if (recent.front())
            newer = timedStateOf(*recent.front());
        if (recent.size() >= 2) {
            // The list is newest first, so index 1 is the frame tracked just before the front one.
            if (recent[1])
                older = timedStateOf(*recent[1]);
        } else if (chain.newestFrameId().isValid()) {
            const std::shared_ptr<Frame> keyframe = map.findFrameShared(chain.newestFrameId());
            // The one recent frame is often the keyframe just taken: paired with itself it gives
            // no velocity (see SparseConfig::motionModelAcrossNewKeyframe).
            if (keyframeWithItsInterval && keyframe && recent.front() &&
                keyframe->frameId() == recent.front()->frameId())
                older = olderStateOfNewestInterval(chain, map);
            else if (keyframe)
                older = timedStateOf(*keyframe);
        }
        return;
    }
    const ImuIntervalChain::IntervalPtr interval = chain.findEndingAt(chain.newestFrameId());
    if (!interval)
        return;
    // An end keyframe that the map no longer holds leaves newer unset, so no prediction follows
    // even if the older state is found.
    if (const std::shared_ptr<Frame> end = map.findFrameShared(interval->endFrameId()))
        newer = timedStateOf(*end);
    older = olderStateOfNewestInterval(chain, map);
}

// Frames of this camera kind report their selected camera's pose.
constexpr int32_t kCameraPoseReportingKind = 1;

// The pose a frame reports: its camera's pose for a frame of camera kind 1, unless the frame's own
// pose is asked for.
Pose3f reportedPoseOf(const Frame& frame, bool framePoses)
{
    // The two ways of reporting differ only for this camera kind; every other frame reports its
    // own pose whatever framePoses says.
    if (!framePoses && frame.leadingCameraKind() == kCameraPoseReportingKind)
        return frame.cameraPoseFromExtrinsics().toFloat();
    return frame.pose.toFloat();
}

} // namespace

double frameTimestamp(const Frame& frame)
{
    return computeColorFrameTiming(frame.primaryMetadata).midExposure;
}

Vector3 interpolateSampleList(const std::vector<ImuEventValues>& list, double t, size_t& hint)
{
    // Bisection for the first sample later than t, from hint on.
    size_t low = hint < list.size() ? hint : list.size();
    // The loop keeps samples before low at or before t and those from high on later than t. A NaN
    // time compares false throughout, so low runs to the end of the list and the result is NaN.
    size_t high = list.size();
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (IMUData::timeOf(list[middle]) > t)
            high = middle;
        else
            low = middle + 1;
    }
    hint = low;
    // Both neighbours are required. A time equal to the last sample's therefore gives NaN as well,
    // since nothing later exists to interpolate towards.
    if (low == 0 || low >= list.size())
        return kNaNVector3;
    const ImuEventValues& before = list[low - 1];
    const ImuEventValues& after = list[low];
    const double tb = IMUData::timeOf(before);
    // Reached when the hint already lies past t: the bisection cannot go back, so the sample
    // before it may be later than t.
    if (!(t >= tb))
        return kNaNVector3;
    const double ta = IMUData::timeOf(after);
    // c is the weight of the earlier sample. With samples at 0.01 and 0.02 and t = 0.0125, c =
    // 0.0075 / 0.01 = 0.75, so the result is a quarter of the later reading plus three quarters of
    // the earlier. Here tb <= t < ta, so the divisor is positive.
    const double c = (ta - t) / (ta - tb);
    return {(1.0 - c) * after.x + c * before.x, (1.0 - c) * after.y + c * before.y,
            (1.0 - c) * after.z + c * before.z};
}

Vector3 accelerationAt(const IMUData& samples, double t, size_t& hint)
{
    return interpolateSampleList(samples.accelerometer, t, hint);
}

Vector3 interpolateGyroscope(const IMUData& samples, double t, size_t& hint)
{
    return interpolateSampleList(samples.gyroscope, t, hint);
}

bool predictLiveFrame(const ImuIntervalChain& chain, const Map& map, const RecentFrames& recent,
                      Frame& live, bool keyframeWithItsInterval)
{
    TimedState older, newer;
    chooseReferenceStates(chain, map, recent, keyframeWithItsInterval, older, newer);
    // Unset states carry a NaN time, so this one subtraction also tells whether both states were
    // found.
    const double gap = newer.time - older.time;
    // A gap of zero, a negative one or one that is not a number gives no velocity.
    if (!(gap > 0.0) || !(gap <= kMaxPredictionGap))
        return false;

    const BVMatrix3<double> rotationF = orthonormalRotationOf(older.pose);
    const BVMatrix3<double> rotationG = orthonormalRotationOf(newer.pose);
    // The relative rotation taken from the older frame's axes to the newer one's. Its rotation
    // vector has the same components in both sets of axes, because a rotation leaves its own axis
    // unchanged; this is why it can later be applied on the newer frame.
    const BVVector3<double> turn = rotationVectorFromQuaternion3d(
        quaternionFromRotationMatrix3d(productOf(transposeOf(rotationF), rotationG)));
    const Vector3 angular = {turn.x / gap, turn.y / gap, turn.z / gap};
    // Elements 9 to 11 of a pose are its translation. With x going from 1.0 to 1.1 over a gap of
    // 0.05 s the velocity is 2.0 per second, and a live frame 0.05 s further on is predicted at
    // 1.2.
    const Vector3 linear = {(newer.pose.m[9] - older.pose.m[9]) / gap,
                            (newer.pose.m[10] - older.pose.m[10]) / gap,
                            (newer.pose.m[11] - older.pose.m[11]) / gap};

    const double liveTime = frameTimestamp(live);
    const double ahead = liveTime - newer.time;
    // Only the upper limit is tested, so a live time before the newer state passes and the motion
    // is run backwards by that amount.
    if (!(ahead <= kMaxPredictionGap))
        return false;

    const BVVector4<double> increment = quaternionFromRotationVector3d(
        {angular[0] * ahead, angular[1] * ahead, angular[2] * ahead});
    // The increment is the right factor because the angular velocity is expressed in the newer
    // frame's own axes; as the left factor it would turn about world axes.
    const BVMatrix3<double> rotationL = rotationMatrixFromQuaternion3d(
        hamiltonProduct(quaternionFromRotationMatrix3d(rotationG), increment));
    Pose3d predicted = Pose3d::fromRotationAndTranslation(
        rotationL, {newer.pose.m[9] + linear[0] * ahead, newer.pose.m[10] + linear[1] * ahead,
                    newer.pose.m[11] + linear[2] * ahead});
    // Checked before anything is written, so a failed prediction leaves live.inputMotion as it
    // was.
    if (!allFiniteValues(angular.data(), 3) || !allFiniteValues(linear.data(), 3) ||
        !allFiniteValues(predicted.m, 12))
        return false;

    FrameMotionPrediction& prediction = live.inputMotion;
    prediction.timestamp = liveTime;
    prediction.pose = predicted;
    prediction.angularVelocity = angular;
    prediction.linearVelocity = linear;
    return true;
}

bool estimateGravity(const ImuIntervalChain& chain, const Map& map, const Pose3d& sensorPose,
                     Vector3& gravity)
{
    IMUData samples;
    chain.collectSamples(nullptr, samples);
    // The transpose inverts the sensor rotation and so takes a reading from IMU axes to frame
    // axes. It is the same for every frame and is computed once.
    const BVMatrix3<double> imuToFrame = transposeOf(orthonormalRotationOf(sensorPose));

    Vector3 sum = {0.0, 0.0, 0.0};
    size_t hint = 0;
    // All terms share one hint, which holds only while the frames are visited in time order: a
    // keyframe, its intermediate frames, then the next interval. A reading without both neighbours
    // is dropped instead of making the whole sum NaN.
    const auto addTerm = [&](const BVMatrix3<double>& worldFromFrame, double t) {
        const Vector3 a = accelerationAt(samples, t, hint);
        if (std::isnan(a[0]) || std::isnan(a[1]) || std::isnan(a[2]))
            return;
        const Vector3 world = productOf(worldFromFrame, productOf(imuToFrame, a));
        for (int i = 0; i < 3; ++i)
            sum[i] += world[i];
    };
    for (const ImuIntervalChain::IntervalPtr& interval : chain.intervals()) {
        if (!interval)
            continue;
        // Without the start keyframe the intermediate poses have no world rotation either, so the
        // whole interval is left out.
        const std::shared_ptr<Frame> keyframe = map.findFrameShared(interval->startFrameId());
        if (!keyframe)
            continue;
        const BVMatrix3<double> rotationK = keyframe->pose.rotation();
        addTerm(rotationK, frameTimestamp(*keyframe));
        for (const TimedPose& relative : interval->poses())
            addTerm(productOf(rotationK, relative.pose.toPose3d().rotation()), relative.timestamp);
    }

    const double norm = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    // Guards the division below and also catches a NaN norm. The caller gets NaN in gravity and
    // not a vector of arbitrary direction.
    if (!(norm > kMinGravitySum)) {
        gravity = kNaNVector3;
        return false;
    }
    // Only the direction of the sum matters. For a sum of (0, 0, 4) the norm is 4 and the result
    // is (0, 0, 9.81), however many frames contributed.
    for (int i = 0; i < 3; ++i)
        gravity[i] = sum[i] * kGravityMagnitude / norm;
    return true;
}

bool angularVelocityAt(const ImuIntervalChain& chain, double t,
                       const std::vector<ImuEventValues>* gyroscope,
                       const BVMatrix3<double>& rotation, const Vector3& bias, Vector3& out)
{
    const ImuEventValues* earlier = nullptr;
    const ImuEventValues* later = nullptr;
    const bool hasPending = gyroscope && !gyroscope->empty();
    // The first pending sample is not later than t here, so the backward scan ends at index 0 at
    // the latest with a valid earlier sample. Scanning from the back is short when t lies near the
    // newest samples.
    if (hasPending && !(t < IMUData::timeOf(gyroscope->front()))) {
        size_t i = gyroscope->size() - 1;
        while (i > 0 && IMUData::timeOf((*gyroscope)[i]) > t)
            --i;
        earlier = &(*gyroscope)[i];
        later = i + 1 < gyroscope->size() ? &(*gyroscope)[i + 1] : nullptr;
    } else {
        // The time lies before the pending samples, or there are none, so the chain's last
        // gyroscope sample serves as the earlier neighbour and bridges the two lists.
        const ImuIntervalChain::IntervalPtr newest = chain.findEndingAt(chain.newestFrameId());
        if (newest && !newest->samples().gyroscope.empty())
            earlier = &newest->samples().gyroscope.back();
        later = hasPending ? &gyroscope->front() : nullptr;
    }
    if (!earlier && !later) {
        out = kNaNVector3;
        return false;
    }

    Vector3 reading;
    // A missing neighbour gets a NaN time, but the branches below test the pointers first, so the
    // NaN does not reach the interpolation.
    const double te = earlier ? IMUData::timeOf(*earlier) : kNaN;
    const double tl = later ? IMUData::timeOf(*later) : kNaN;
    if (!earlier || (later && !(tl > te))) {
        // No earlier sample, or none strictly before the later one: the later reading as it is.
        reading = {later->x, later->y, later->z};
    } else if (!later) {
        reading = {earlier->x, earlier->y, earlier->z};
    } else {
        // With neighbours at 2.00 and 2.01 and t = 2.004, h = 0.006 / 0.01 = 0.6, giving 0.4 of
        // the later reading plus 0.6 of the earlier.
        const double h = (tl - t) / (tl - te);
        reading = {(1.0 - h) * later->x + h * earlier->x, (1.0 - h) * later->y + h * earlier->y,
                   (1.0 - h) * later->z + h * earlier->z};
    }

    // A bias not estimated yet would turn the whole result into NaN, so it is replaced by zero.
    // The first component decides for all three.
    const Vector3 b = std::isnan(bias[0]) ? Vector3{0.0, 0.0, 0.0} : bias;
    BVMatrix3<double> m = rotation;
    orthonormalizeRotation3d(m);
    const Vector3 unbiased = {reading[0] - b[0], reading[1] - b[1], reading[2] - b[2]};
    // The bias is subtracted in the sensor's axes, before the rotation; afterwards the two would
    // no longer share axes.
    out = productOf(transposeOf(m), unbiased);
    return true;
}

void posesAt(const ImuIntervalChain& chain, const Map& map, const std::vector<double>& timestamps,
             const RecentFrames* recent, bool framePoses, std::vector<TimedPose>& out)
{
    const ImuIntervalChain::IntervalList& intervals = chain.intervals();
    auto cursor = intervals.begin();
    const auto near = [](double a, double b) { return std::fabs(a - b) < kPoseTimeTolerance; };
    const auto appendFrame = [&](const FrameId& id, double t) {
        if (const std::shared_ptr<Frame> frame = map.findFrameShared(id))
            out.push_back(TimedPose{reportedPoseOf(*frame, framePoses), t});
    };

    for (const double a : timestamps) {
        const double bound = a - kPoseTimeTolerance;
        // Drops intervals that end too early for this time, and so for every later one. For a time
        // of 5.000 the bound is 4.9975, so an interval ending at 4.998 is kept and can still match
        // by its end keyframe.
        while (cursor != intervals.end() && (!*cursor || (*cursor)->endTime() < bound))
            ++cursor;

        if (cursor == intervals.end()) {
            // After the chain: the recent frames, oldest first.
            if (!recent)
                return;
            const Frame* match = nullptr;
            // The list is newest first, so the reverse walk finds the oldest frame that is not too
            // early for this time.
            for (auto it = recent->rbegin(); it != recent->rend(); ++it) {
                if (*it && !(frameTimestamp(**it) < bound)) {
                    match = it->get();
                    break;
                }
            }
            // As the requested times increase, no later one could find a frame either, so the call
            // ends instead of going on to the next time.
            if (!match)
                return;
            // The frame found may lie well after the requested time; then the time is left out and
            // the next one is tried.
            if (near(frameTimestamp(*match), a))
                out.push_back(TimedPose{reportedPoseOf(*match, framePoses), a});
            continue;
        }

        // The search for this time runs on from the cursor without moving it, so that a time
        // that matches nothing leaves the later times their intervals.
        for (auto search = cursor; search != intervals.end(); ++search) {
            if (!*search)
                continue;
            const ImuInterval& interval = **search;
            if (near(interval.startTime(), a)) {
                // The search ends on a time match even when the map no longer holds the keyframe;
                // the time then gets no pose. The entry carries the requested time, not the
                // frame's own.
                appendFrame(interval.startFrameId(), a);
                break;
            }
            if (near(interval.endTime(), a)) {
                appendFrame(interval.endFrameId(), a);
                break;
            }
            const TimedPose* relative = nullptr;
            for (const TimedPose& pose : interval.poses()) {
                if (near(pose.timestamp, a)) {
                    relative = &pose;
                    break;
                }
            }
            if (!relative)
                continue;
            if (const std::shared_ptr<Frame> start = map.findFrameShared(interval.startFrameId())) {
                Pose3f pose = start->pose.toFloat() * relative->pose;
                // The intermediate frame's camera pose is built with the start keyframe's kind and
                // extrinsics, since the interval stores only a relative pose for it. The
                // extrinsics go on the right, after the frame's world pose.
                if (!framePoses && start->leadingCameraKind() == kCameraPoseReportingKind)
                    pose = pose * start->selectedCameraExtrinsics();
                out.push_back(TimedPose{pose, a});
            }
            break;
        }
    }
}

} // namespace slam
} // namespace bv
