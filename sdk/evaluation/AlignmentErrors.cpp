/*
 * Measures how far two pose trajectories disagree once the world transform, device transform,
 * scale and time offset between them are given. computeAlignmentErrors finds a trajectory 0 pose
 * for the samples of trajectory 1 and passes the matched pairs to computeErrorFigures, which first
 * clears the old figures, then fills the absolute, per-axis, per-speed and frame-to-frame errors
 * and, from four pairs on, the drift and the windowed errors. Drift and windows compare motions
 * from a start sample through motionPairError, so the world transform plays no part in them.
 * computeArvrAlignmentErrors is a separate pass that takes its alignment from the result itself;
 * it has to run after computeErrorFigures, which resets arvrSampleCount.
 */
#include "evaluation/AlignmentErrors.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "frames/geometry/PoseGeometry.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <stdexcept>

namespace bv {

namespace {

// Floats, not doubles, because percentiles multiplies in single precision before it truncates to
// an index.
constexpr float kMedian = 0.5f;
constexpr float kPercentile95 = 0.95f;
// Relative window segments: the end lies within 10 % of the window length; past 120 % the scan
// from that start gives up.
constexpr double kWindowTolerance = 0.1;
constexpr double kWindowScanLimit = 1.2;
// Below this the x-y-z Euler decomposition of the AR/VR figures is at its singularity.
constexpr double kGimbalLockLimit = 4e-7;

// The rotation is orthonormalized first: the poses are stored as floats and multiplied together,
// so their matrices drift slightly from true rotations, and the quaternion conversion expects a
// true one.
BVVector4<double> unitQuaternionOf(const Pose3d& pose)
{
    BVMatrix3<double> r = pose.rotation();
    orthonormalizeRotation3d(r);
    return quaternionFromRotationMatrix3d(r);
}

// The angle of a unit quaternion in [0, π]: q and −q are the same rotation.
double angleOf(const BVVector4<double>& q)
{
    // The arctangent of both parts keeps its precision for tiny angles, where an arccosine of w
    // near 1 would lose most digits. A 10° rotation has |w| = cos 5° and a vector part of length
    // sin 5°, which gives back 2 · 5°.
    return 2.0 * std::atan2(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z), std::abs(q.w));
}

double norm(const BVVector3<double>& v)
{
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

BVVector3<double> difference(const BVVector3<double>& a, const BVVector3<double>& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// Works in place on elements 9 to 11, the translation; the rotation in the first nine stays as it
// is. Callers apply it after the full product of transforms, so the offset brought in by the
// device transform is divided as well.
void divideTranslation(Pose3d& pose, double scale)
{
    for (int i = 9; i < 12; ++i)
        pose.m[i] /= scale;
}

// Rᵀ·v for the rotation of a pose.
BVVector3<double> rotateBack(const Pose3d& pose, const BVVector3<double>& v)
{
    return {pose.r(0, 0) * v.x + pose.r(1, 0) * v.y + pose.r(2, 0) * v.z,
            pose.r(0, 1) * v.x + pose.r(1, 1) * v.y + pose.r(2, 1) * v.z,
            pose.r(0, 2) * v.x + pose.r(1, 2) * v.y + pose.r(2, 2) * v.z};
}

// Bin k covers speeds from k to k + 1 bin widths and is labelled with its middle: the third bin
// has its centre at 2.5 widths.
std::vector<AngularSpeedBin> freshAngularSpeedBins()
{
    std::vector<AngularSpeedBin> bins(kAngularSpeedBinCount);
    for (int k = 0; k < kAngularSpeedBinCount; ++k)
        bins[std::size_t(k)].centre = (k + 0.5) * kAngularSpeedBinWidth;
    return bins;
}

// Puts back the defaults of the figures computeErrorFigures writes itself, so that a result used
// twice does not add to old sums. The alignment, the window lengths and the histogram settings are
// inputs and stay untouched.
void resetErrorFields(TrajectoryAlignmentResult& result)
{
    const TrajectoryAlignmentResult fresh;
    result.rmseTranslationError = fresh.rmseTranslationError;
    result.rmseRotationError = fresh.rmseRotationError;
    result.maxTranslationError = fresh.maxTranslationError;
    result.maxRotationError = fresh.maxRotationError;
    result.meanRelativeTranslationError = fresh.meanRelativeTranslationError;
    result.meanRelativeRotationError = fresh.meanRelativeRotationError;
    for (int i = 0; i < 3; ++i) {
        result.meanAngleErrorPerAxis[i] = fresh.meanAngleErrorPerAxis[i];
        result.standardDeviationAngleErrorPerAxis[i] = fresh.standardDeviationAngleErrorPerAxis[i];
        result.meanTranslationErrorPerAxis[i] = fresh.meanTranslationErrorPerAxis[i];
        result.standardDeviationTranslationErrorPerAxis[i] =
            fresh.standardDeviationTranslationErrorPerAxis[i];
    }
    result.driftTranslationError = fresh.driftTranslationError;
    result.driftRotationError = fresh.driftRotationError;
    result.translationErrors.clear();
    result.arvrSampleCount = 0;
    // The bins are built here at full count because computeErrorFigures indexes them directly
    // without checking their size.
    result.rotationErrorsByAngularSpeed = freshAngularSpeedBins();
    result.translationErrorsByAngularSpeed = freshAngularSpeedBins();
}

// Per-axis mean and population standard deviation of absolute values.
void meanAndDeviation(const std::vector<BVVector3<double>>& values, double factor, double mean[3],
                      double deviation[3])
{
    // The values must arrive already made absolute; nothing here takes a magnitude. The division
    // is by n, not n − 1: the values 1 and 3 give mean 2 and deviation sqrt((1 + 1) / 2) = 1. An
    // empty list gives NaN for both, from 0 / 0.
    const double n = double(values.size());
    double sums[3] = {0.0, 0.0, 0.0};
    for (const BVVector3<double>& v : values) {
        sums[0] += v.x;
        sums[1] += v.y;
        sums[2] += v.z;
    }
    double squares[3] = {0.0, 0.0, 0.0};
    for (int axis = 0; axis < 3; ++axis)
        sums[axis] /= n;
    for (const BVVector3<double>& v : values) {
        const double d[3] = {v.x - sums[0], v.y - sums[1], v.z - sums[2]};
        for (int axis = 0; axis < 3; ++axis)
            squares[axis] += d[axis] * d[axis];
    }
    // The factor, used to turn radians into degrees, scales mean and deviation alike, so it can
    // wait until the sums are done.
    for (int axis = 0; axis < 3; ++axis) {
        mean[axis] = sums[axis] * factor;
        deviation[axis] = std::sqrt(squares[axis] / n) * factor;
    }
}

// The relative pose error of a motion pair: trajectory 0 moved from `aFromInverse`⁻¹ to `aTo`,
// trajectory 1 from `bFromInverse`⁻¹ to `bTo`, seen from device 0 with its translation divided by
// the scale.
RelativePoseError motionPairError(const Pose3d& aFromInverse, const Pose3d& aTo,
                                  const Pose3d& bFromInverse, const Pose3d& bTo,
                                  const Pose3d& device, const Pose3d& deviceInverse, double scale,
                                  double timeSpan)
{
    const Pose3d motionA = aFromInverse * aTo;
    const Pose3d motionB = bFromInverse * bTo;
    // The motion of device 1 is turned into the motion device 0 would have made by wrapping it
    // between the device transform and its inverse. Only then are the two motions in the same
    // frame and comparable, and only then is the translation brought to the scale of trajectory 0.
    Pose3d motionB0 = device * motionB * deviceInverse;
    divideTranslation(motionB0, scale);
    const BVVector3<double> dt = difference(motionA.translation(), motionB0.translation());
    // R_dA·R_dB'ᵀ: the rotation of dA·dB'⁻¹.
    Pose3d rotation = motionA * motionB0.inversed();
    const double angle = angleOf(unitQuaternionOf(rotation));
    // The errors are returned squared, the angle in radians, so that callers can add them up for
    // an RMS and take the root once at the end.
    return {dt.x * dt.x + dt.y * dt.y + dt.z * dt.z, angle * angle, timeSpan};
}

// The segment from `start` of a window of `length`: the first later sample whose span lies within
// the tolerance, none (n) when the span passes the scan limit first or the samples run out.
// `cursor` carries, from one start to the next (starts ascending), the first sample whose span
// reaches the window's lower edge.
std::size_t windowEnd(const PoseTrajectory& a, bool timesInOrder, std::size_t start, double length,
                      std::size_t& cursor)
{
    // A length of 10 accepts spans from 9 to 11 and stops looking past 12. With samples at 0, 8.5
    // and 12.5 the start at 0 gets no segment: 8.5 is too short, and 12.5 is beyond the scan
    // limit, so n comes back.
    const std::size_t n = a.size();
    std::size_t first = start + 1;
    if (timesInOrder) {
        // Times in order: the span from `start` grows with the end, so every end before the first
        // whose span reaches the window's lower edge is too short, and that first end never moves
        // back as the start moves on. The walk below starts one sample before it (a span on the
        // edge may round either way).
        const double lowest = length - kWindowTolerance * length;
        // The cursor may lag behind when the start has moved past it, and an end must come after
        // its start, hence the larger of the two.
        std::size_t lo = std::max(cursor, start + 1);
        while (lo < n && a[lo].timestamp - a[start].timestamp < lowest)
            ++lo;
        cursor = lo;
        // Stepping back one sample must not reach the start itself, whose span is zero.
        first = std::max(start + 1, lo - 1);
    }
    for (std::size_t end = first; end < n; ++end) {
        const double dt = a[end].timestamp - a[start].timestamp;
        if (std::abs(dt - length) <= kWindowTolerance * length)
            return end;
        // A span between 110 % and 120 % is neither accepted nor final. The walk goes on, which
        // matters only when timestamps are out of order and a later sample can have a shorter
        // span.
        if (dt > kWindowScanLimit * length)
            return n;
    }
    return n;
}

// The lists of one window's segments: squared endpoint errors and, for the histograms, segment
// RMS errors.
struct WindowSegments {
    std::vector<double> squaredTranslations, squaredAngles, segmentTranslations, segmentRotations;
};

// The per-window lists hold up to 32 bytes a segment, and every window can have a segment at
// every start: windows are taken in groups that keep the lists of a group within this budget.
constexpr std::size_t kWindowListBudgetBytes = std::size_t(16) << 20;

// Relative errors over windows of each length (the per-window records of the result). The
// segments of every window that start at one sample share their first motions, so one walk from
// each start serves all the windows of a group (segmentRelativeError over all their ends).
void computeWindowErrors(const PoseTrajectory& a, const PoseTrajectory& b, const Pose3d& device,
                         double scale, TrajectoryAlignmentResult& result)
{
    const std::size_t n = a.size();
    // Finiteness is tested before order because a NaN compares false with everything and could let
    // a disordered list pass as sorted. When either test fails, windowEnd drops its cursor
    // shortcut and walks from the sample after each start.
    const bool timesInOrder =
        std::all_of(a.begin(), a.end(), [](const StampedPose& x) { return std::isfinite(x.timestamp); }) &&
        std::is_sorted(a.begin(), a.end(),
                       [](const StampedPose& x, const StampedPose& y) { return x.timestamp < y.timestamp; });
    // One record per window length, at the same index, so that the CSV writer can pair the two
    // lists by position.
    const std::size_t windowCount = result.relativeErrorWindows.size();
    result.relativeErrorWindowResults.resize(windowCount);
    const double tw = result.translationHistogramBinWidth;
    const int tc = result.translationHistogramBinCount;
    const double rw = result.rotationHistogramBinWidth;
    const int rc = result.rotationHistogramBinCount;
    // The segment RMS errors only enter the histograms.
    const bool translationHistograms = tw > 0.0 && tc >= 1;
    // A list that no histogram will read is not stored, which also lowers the bytes per segment
    // and lets more windows share a group.
    const bool rotationHistograms = rw > 0.0 && rc >= 1;
    const std::size_t bytesPerSegment =
        sizeof(double) * (2 + std::size_t(translationHistograms) + std::size_t(rotationHistograms));
    // With both histograms on, 10000 samples take 320000 bytes per window, so a 16 MiB budget
    // holds 52 windows in a group. The outer maximum keeps at least one window in a group when a
    // single one exceeds the budget; with zero the group loop would not advance.
    const std::size_t groupSize = std::max<std::size_t>(
        1, kWindowListBudgetBytes / (bytesPerSegment * std::max<std::size_t>(n, 1)));

    for (std::size_t groupStart = 0; groupStart < windowCount; groupStart += groupSize) {
        const std::size_t groupEnd = std::min(windowCount, groupStart + groupSize);
        std::vector<WindowSegments> lists(groupEnd - groupStart);
        // Each window keeps its own cursor, starting from 0 in every group because the walk over
        // the starts begins again there.
        std::vector<std::size_t> endOf(groupEnd - groupStart), cursors(groupEnd - groupStart, 0), ends;
        std::vector<SegmentError> segments;
        std::vector<RelativePoseError> endpoints;
        for (std::size_t start = 0; start < n; ++start) {
            ends.clear();
            for (std::size_t w = groupStart; w < groupEnd; ++w) {
                const double length = result.relativeErrorWindows[w];
                // A window that is no finite length matches no pair of samples.
                endOf[w - groupStart] = std::isfinite(length)
                                            ? windowEnd(a, timesInOrder, start, length, cursors[w - groupStart])
                                            : n;
                if (endOf[w - groupStart] < n)
                    ends.push_back(endOf[w - groupStart]);
            }
            if (ends.empty())
                continue;
            // segmentRelativeError needs its ends ascending. Windows of similar length often stop
            // at the same sample, and removing the duplicates gives one result per distinct end,
            // which those windows then share.
            std::sort(ends.begin(), ends.end());
            ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
            segments = segmentRelativeError(a, b, device, scale, start, ends, &endpoints);
            for (std::size_t w = groupStart; w < groupEnd; ++w) {
                const std::size_t end = endOf[w - groupStart];
                if (end >= n)
                    continue;
                // Finds the position of this window's end in the sorted list without duplicates;
                // segments and endpoints hold their results in that same order. The end is known
                // to be present, since it was added above.
                const std::size_t k =
                    std::size_t(std::lower_bound(ends.begin(), ends.end(), end) - ends.begin());
                WindowSegments& list = lists[w - groupStart];
                list.squaredTranslations.push_back(endpoints[k].squaredTranslation);
                list.squaredAngles.push_back(endpoints[k].squaredAngle);
                if (translationHistograms)
                    list.segmentTranslations.push_back(segments[k].rmsTranslation);
                if (rotationHistograms)
                    list.segmentRotations.push_back(segments[k].rmsRotation);
            }
        }

        for (std::size_t w = groupStart; w < groupEnd; ++w) {
            const WindowSegments& list = lists[w - groupStart];
            // A window that found no segment is skipped before the divisions by the count, and its
            // record is left as it stands.
            if (list.squaredTranslations.empty())
                continue;
            RelativeErrorWindowResult& out = result.relativeErrorWindowResults[w];
            const double count = double(list.squaredTranslations.size());
            double sumTranslation = 0.0, sumAngle = 0.0;
            for (std::size_t i = 0; i < list.squaredTranslations.size(); ++i) {
                sumTranslation += list.squaredTranslations[i];
                sumAngle += list.squaredAngles[i];
            }
            // Percentiles can be taken on the squares because squaring keeps the order of
            // non-negative errors; the root of the chosen value is then the percentile of the
            // errors themselves.
            const std::vector<double> pt = percentiles(list.squaredTranslations, {kMedian, kPercentile95});
            const std::vector<double> pr = percentiles(list.squaredAngles, {kMedian, kPercentile95});
            out.rmsTranslation = std::sqrt(sumTranslation / count);
            out.medianTranslation = std::sqrt(pt[0]);
            out.p95Translation = std::sqrt(pt[1]);
            out.rmsRotation = std::sqrt(sumAngle / count) * kDegreesPerRadian;
            out.medianRotation = std::sqrt(pr[0]) * kDegreesPerRadian;
            out.p95Rotation = std::sqrt(pr[1]) * kDegreesPerRadian;
            out.segmentCount = count;
            out.windowLength = result.relativeErrorWindows[w];
            // The endpoint lists hold squares, with angles in radians, so the histogram takes
            // roots and converts to degrees. The segment lists below are finished RMS values
            // already in degrees and go in unchanged.
            fillHistogram(list.squaredTranslations, tw, tc, 1.0, true, out.translationHistogram);
            fillHistogram(list.squaredAngles, rw, rc, kDegreesPerRadian, true, out.rotationHistogram);
            fillHistogram(list.segmentTranslations, tw, tc, 1.0, false, out.segmentTranslationHistogram);
            fillHistogram(list.segmentRotations, rw, rc, 1.0, false, out.segmentRotationHistogram);
        }
    }
}

} // namespace

void computeAlignmentErrors(const PoseTrajectory& trajectory0, const PoseTrajectory& trajectory1,
                            const Pose3f& world1FromWorld0, const Pose3f& device0FromDevice1,
                            double scale, double time1FromTime0, double maxTimeGap,
                            TrajectoryAlignmentResult& result)
{
    // The offset takes trajectory 0 time to trajectory 1 time, so it is subtracted for the lookup:
    // with an offset of 2, a sample at 12 asks trajectory 0 for its pose at 10. An offset of NaN
    // counts as none.
    const double offset = std::isnan(time1FromTime0) ? 0.0 : time1FromTime0;
    PoseTrajectory a, b;
    a.reserve(trajectory1.size());
    b.reserve(trajectory1.size());
    for (const StampedPose& sample : trajectory1) {
        Eigen::Matrix4d m;
        if (!poseAtTime(trajectory0, sample.timestamp - offset, maxTimeGap, m))
            continue;
        // The looked-up pose takes the timestamp of the trajectory 1 sample, so both lists share
        // one clock and later time spans are the same in either. A sample whose lookup fails is
        // left out of both, which keeps the indices matched.
        StampedPose looked;
        looked.timestamp = sample.timestamp;
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                looked.pose.r(r, c) = float(m(r, c));
        for (int r = 0; r < 3; ++r)
            looked.pose.m[9 + r] = float(m(r, 3));
        a.push_back(looked);
        b.push_back(sample);
    }
    computeErrorFigures(a, b, world1FromWorld0, device0FromDevice1, scale, result);
}

void computeErrorFigures(const PoseTrajectory& a, const PoseTrajectory& b,
                         const Pose3f& world1FromWorld0, const Pose3f& device0FromDevice1,
                         double scale, TrajectoryAlignmentResult& result)
{
    resetErrorFields(result);
    // Pairs are formed by index alone: a[i] and b[i] must already describe the same moment. Extra
    // samples of the longer list are ignored by the loop below.
    const std::size_t n = std::min(a.size(), b.size());
    const Pose3d worldInverse = world1FromWorld0.toPose3d().inversed();
    const Pose3d device = device0FromDevice1.toPose3d();
    const Pose3d deviceInverse = device.inversed();

    // With no pairs the maxima stay at kNoPairsMaximum, while the RMS figures and per-axis means
    // become NaN through a division by zero.
    double squaredTranslationSum = 0.0, squaredRotationSum = 0.0;
    double maxTranslation = kNoPairsMaximum, maxAngle = kNoPairsMaximum;
    double relativeTranslationSum = 0.0, relativeRotationSum = 0.0;
    std::vector<BVVector3<double>> absoluteTranslations, absoluteAngles;
    absoluteTranslations.reserve(n);
    absoluteAngles.reserve(n);
    result.translationErrors.reserve(n);
    Pose3d previousA, previousPrediction;
    for (std::size_t i = 0; i < n; ++i) {
        const Pose3d poseA = a[i].pose.toPose3d();
        // Carries the pose of trajectory 1 into the world and device of trajectory 0, so that with
        // a perfect alignment it equals poseA.
        Pose3d prediction = worldInverse * b[i].pose.toPose3d() * deviceInverse;
        divideTranslation(prediction, scale);

        // The error is turned into the axes of device 0 at this pose, so the per-axis figures tell
        // about the device's own directions and not the world's. Its length is not changed by the
        // turn.
        const BVVector3<double> e =
            rotateBack(poseA, difference(prediction.translation(), poseA.translation()));
        const double eNorm = norm(e);
        result.translationErrors.push_back(eNorm);
        squaredTranslationSum += eNorm * eNorm;
        maxTranslation = std::max(maxTranslation, eNorm);
        absoluteTranslations.push_back({std::abs(e.x), std::abs(e.y), std::abs(e.z)});

        const Pose3d error = poseA.inversed() * prediction;
        BVMatrix3<double> rotation = error.rotation();
        orthonormalizeRotation3d(rotation);
        // Two measures of the same rotation error are used: the length of the rotation vector, the
        // full angle, goes into the RMS and the speed bins, while the Euler angles go into the
        // per-axis figures and the maximum.
        const BVVector3<double> w =
            rotationVectorFromQuaternion3d(quaternionFromRotationMatrix3d(rotation));
        const double squaredRotation = w.x * w.x + w.y * w.y + w.z * w.z;
        squaredRotationSum += squaredRotation;
        const BVVector3<double> euler = eulerAnglesFromRotationMatrix3d(rotation);
        const BVVector3<double> absEuler = {std::abs(euler.x), std::abs(euler.y),
                                            std::abs(euler.z)};
        absoluteAngles.push_back(absEuler);
        // The rotation maximum is the largest single Euler angle, not the full angle: an error
        // with axis angles of 3°, 4° and 0° counts as 4° here.
        maxAngle = std::max({maxAngle, absEuler.x, absEuler.y, absEuler.z});

        // The first pair has no predecessor, so it enters no speed bin and no relative error. This
        // is why the relative means below divide by n − 1.
        if (i >= 1) {
            const double dt = a[i].timestamp - a[i - 1].timestamp;
            const Pose3d motion0 = previousA.inversed() * poseA;
            const double speed = norm(rotationVectorFromQuaternion3d(unitQuaternionOf(motion0))) *
                                 kDegreesPerRadian / dt;
            // A repeated timestamp, or one before the previous, gives no speed: it must not
            // become a bin index.
            if (std::isfinite(speed) && speed >= 0.0) {
                // The cap is applied while the value is still a double, since converting a huge
                // speed to int first would overflow. Speeds past the last bin are collected in it.
                const int k = int(std::min(std::floor(speed / kAngularSpeedBinWidth),
                                           double(kAngularSpeedBinCount - 1)));
                AngularSpeedBin& rotationBin = result.rotationErrorsByAngularSpeed[std::size_t(k)];
                rotationBin.count += 1;
                rotationBin.sum += squaredRotation;
                AngularSpeedBin& translationBin =
                    result.translationErrorsByAngularSpeed[std::size_t(k)];
                translationBin.count += 1;
                translationBin.sum += eNorm * eNorm;
            }
            // Equal steps in both trajectories cancel to the identity here, so a constant offset
            // on the reference side of the error does not count, only what changed between the two
            // frames.
            const Pose3d motionError =
                motion0 * (previousPrediction.inversed() * prediction).inversed();
            relativeTranslationSum += norm(motionError.translation()) / dt;
            // The angle is in [0°, 180°] before it becomes a rate: 10° between frames 1/30 s
            // apart is 300°/s.
            relativeRotationSum +=
                angleOf(unitQuaternionOf(motionError)) * kDegreesPerRadian / dt;
        }
        previousA = poseA;
        previousPrediction = prediction;
    }

    const double count = double(n);
    result.rmseTranslationError = std::sqrt(squaredTranslationSum / count);
    result.rmseRotationError = std::sqrt(squaredRotationSum / count) * kDegreesPerRadian;
    result.maxTranslationError = maxTranslation;
    result.maxRotationError = maxAngle * kDegreesPerRadian;
    meanAndDeviation(absoluteAngles, kDegreesPerRadian, result.meanAngleErrorPerAxis,
                     result.standardDeviationAngleErrorPerAxis);
    meanAndDeviation(absoluteTranslations, 1.0, result.meanTranslationErrorPerAxis,
                     result.standardDeviationTranslationErrorPerAxis);
    result.meanRelativeTranslationError = n >= 2 ? relativeTranslationSum / (count - 1.0) : 0.0;
    result.meanRelativeRotationError = n >= 2 ? relativeRotationSum / (count - 1.0) : 0.0;

    constexpr std::size_t kDriftPairs = 4;
    // Below four pairs the drift fields keep their reset values and the windows are not computed.
    if (n < kDriftPairs)
        return;
    // Drift is the error of one single motion, from the first pair to the last.
    const RelativePoseError drift = relativePoseError(a, b, device, scale, 0, n - 1);
    result.driftTranslationError = std::sqrt(drift.squaredTranslation);
    result.driftRotationError = std::sqrt(drift.squaredAngle) * kDegreesPerRadian;
    if (!result.relativeErrorWindows.empty())
        computeWindowErrors(a, b, device, scale, result);
}

RelativePoseError relativePoseError(const PoseTrajectory& a, const PoseTrajectory& b,
                                    const Pose3d& device0FromDevice1, double scale,
                                    std::size_t from, std::size_t to)
{
    return motionPairError(a.at(from).pose.toPose3d().inversed(), a.at(to).pose.toPose3d(),
                           b.at(from).pose.toPose3d().inversed(), b.at(to).pose.toPose3d(),
                           device0FromDevice1, device0FromDevice1.inversed(), scale,
                           a[to].timestamp - a[from].timestamp);
}

// One walk serves every end, because the squared errors of a shorter segment are the first terms
// of a longer one. For a start at 2 and ends 4 and 7, the sums are read at sample 4 and divided by
// 2, then read at 7 and divided by 5. The start itself is not counted, as its error is zero by
// definition.
std::vector<SegmentError> segmentRelativeError(const PoseTrajectory& a, const PoseTrajectory& b,
                                               const Pose3d& device0FromDevice1, double scale,
                                               std::size_t from, const std::vector<std::size_t>& ends,
                                               std::vector<RelativePoseError>* endpoints)
{
    std::vector<SegmentError> out;
    out.reserve(ends.size());
    // Cleared before the early return, so that a caller reusing the list does not read the
    // previous start's values.
    if (endpoints)
        endpoints->clear();
    if (ends.empty())
        return out;
    // An end at or before the start would never be met by the walk and would shift all later
    // results against their ends; a descending one would be missed in the same way.
    if (!std::is_sorted(ends.begin(), ends.end()) || ends.front() <= from)
        throw std::invalid_argument("segmentRelativeError: the ends must ascend after the start");
    // The ends ascend, so checking the last one against both trajectories covers every index the
    // walk reads.
    const std::size_t last = ends.back();
    // Each index is checked as relativePoseError checks it.
    const Pose3d aFromInverse = a.at(from).pose.toPose3d().inversed();
    const Pose3d bFromInverse = b.at(from).pose.toPose3d().inversed();
    (void)a.at(last);
    (void)b.at(last);
    const Pose3d deviceInverse = device0FromDevice1.inversed();
    double translation = 0.0, angle = 0.0;
    std::size_t next = 0;
    for (std::size_t i = from + 1; i <= last; ++i) {
        const RelativePoseError e =
            motionPairError(aFromInverse, a[i].pose.toPose3d(), bFromInverse, b[i].pose.toPose3d(),
                            device0FromDevice1, deviceInverse, scale, a[i].timestamp - a[from].timestamp);
        translation += e.squaredTranslation;
        angle += e.squaredAngle;
        // A loop and not a single test, so that an end listed twice gives two results and the
        // output stays parallel to the ends.
        for (; next < ends.size() && ends[next] == i; ++next) {
            const double n = double(i - from);
            out.push_back({std::sqrt(translation / n), std::sqrt(angle / n) * kDegreesPerRadian});
            if (endpoints)
                endpoints->push_back(e);
        }
    }
    return out;
}

void fillHistogram(const std::vector<double>& values, double binWidth, int binCount,
                   double factor, bool squareRoots, ErrorHistogram& out)
{
    out.clear();
    // Written as a negation so that a NaN width is refused too. The histogram is then left empty.
    if (!(binWidth > 0.0) || binCount < 1)
        return;
    out.resize(std::size_t(binCount));
    for (int i = 0; i < binCount; ++i)
        out[std::size_t(i)] = {(i + 0.5) * binWidth, 0.0};
    // Each value adds an equal share, so the bins hold fractions and not counts. For an empty list
    // the share is infinite but never used, and all fractions stay 0.
    const double share = 1.0 / double(values.size());
    for (double v : values) {
        // A squared error of 0.09 with bins 0.25 wide becomes 0.3 and falls in bin 1, centred at
        // 0.375.
        const double x = (squareRoots ? std::sqrt(v) : v) * factor;
        const double bin = std::floor(x / binWidth);
        // A value that is not finite goes in no bin but was counted in the share, so the fractions
        // then add up to less than 1.
        if (!std::isfinite(bin))
            continue;
        const int k = int(std::clamp(bin, 0.0, double(binCount - 1)));
        out[std::size_t(k)].fraction += share;
    }
}

std::vector<double> percentiles(std::vector<double> values, const std::vector<float>& fractions)
{
    std::vector<double> out;
    out.reserve(fractions.size());
    std::sort(values.begin(), values.end());
    for (float p : fractions) {
        if (values.empty()) {
            out.push_back(unsetDouble());
            continue;
        }
        // Picks an existing value without interpolating: for 1, 2, 3, 4 and a fraction of 0.5 the
        // index is 2 and the result 3, the upper of the two middle values. The index is held
        // inside the list, so a fraction of 1 gives the largest value.
        const float position = std::trunc(float(values.size()) * p);
        const std::size_t index =
            std::min(std::size_t(std::max(position, 0.0f)), values.size() - 1);
        out.push_back(values[index]);
    }
    return out;
}

FilterResult computeArvrAlignmentErrors(const PoseTrajectory& trajectory0,
                                        const PoseTrajectory& trajectory1,
                                        TrajectoryAlignmentResult& result)
{
    // This pass uses the drift-optimized transforms stored in the result, whereas
    // computeErrorFigures is given its transforms by the caller.
    const Pose3d worldInverse = result.world1FromWorld0DriftOptimized.toPose3d().inversed();
    const Pose3d deviceInverse = result.device0FromDevice1DriftOptimized.toPose3d().inversed();
    const double offset = result.time1FromTime0;
    const double scale = result.scaleWorld1FromWorld0;

    std::vector<Pose3d> poses, predictions;
    for (const StampedPose& sample : trajectory0) {
        // Here the samples of trajectory 0 lead and trajectory 1 is interpolated, so the offset is
        // added. The search needs trajectory 1 in ascending time order.
        const double u = sample.timestamp + offset;
        const auto after = std::upper_bound(
            trajectory1.begin(), trajectory1.end(), u,
            [](double t, const StampedPose& s) { return t < s.timestamp; });
        // Samples outside trajectory 1 are dropped, not extrapolated. One exactly at its last
        // timestamp is dropped as well, since the search wants a strictly later sample.
        if (after == trajectory1.begin() || after == trajectory1.end())
            continue;
        const StampedPose& before = *(after - 1);
        // The earlier sample is at or before u and the later one strictly after, so the divisor is
        // positive: u = 10.25 between 10 and 10.5 gives 0.5.
        const float fraction =
            float((u - before.timestamp) / (after->timestamp - before.timestamp));
        Pose3d prediction =
            worldInverse * interpolatePoses(before.pose, after->pose, fraction).toPose3d() *
            deviceInverse;
        divideTranslation(prediction, scale);
        poses.push_back(sample.pose.toPose3d());
        predictions.push_back(prediction);
    }

    std::vector<BVVector3<double>> angles, translations;
    angles.reserve(poses.size());
    translations.reserve(poses.size());
    for (std::size_t i = 0; i < poses.size(); ++i) {
        // Both motions are taken relative to the first matched sample, so the error there is the
        // identity and the figures show how the trajectories part from that moment on.
        const Pose3d error = (poses[i].inversed() * poses[0]).inversed() *
                             (predictions[i].inversed() * predictions[0]);
        // M = Rx(a)·Ry(b)·Rz(c).
        const double m00 = error.r(0, 0), m01 = error.r(0, 1), m02 = error.r(0, 2);
        const double m10 = error.r(1, 0), m11 = error.r(1, 1), m12 = error.r(1, 2);
        const double m22 = error.r(2, 2);
        // The root is never negative, which keeps b between −90° and 90° and makes the
        // decomposition unique away from the singularity.
        const double cosB = std::sqrt(m12 * m12 + m22 * m22);
        const double b = std::atan2(m02, cosB);
        double a = 0.0, c;
        if (cosB > kGimbalLockLimit) {
            a = std::atan2(-m12, m22);
            c = std::atan2(-m01, m00);
        } else {
            // Near b = ±90° the turns about x and z act on the same axis and cannot be told apart.
            // The angle a stays 0 and c takes the whole turn.
            c = std::atan2(m10, m11);
        }
        angles.push_back({a * kDegreesPerRadian, b * kDegreesPerRadian, c * kDegreesPerRadian});
        translations.push_back(error.translation());
    }

    // Both series are smoothed before any figure is written, so a failure of either returns with
    // the result unchanged.
    FilterResult filtered = smoothVector3Series(angles);
    if (filtered.ok())
        filtered = smoothVector3Series(translations);
    if (!filtered.ok())
        return filtered;

    double rotationSum = 0.0, translationSum = 0.0, maxRotation = 0.0, maxTranslation = 0.0;
    for (std::size_t i = 0; i < angles.size(); ++i) {
        for (double v : {angles[i].x, angles[i].y, angles[i].z}) {
            rotationSum += std::abs(v);
            maxRotation = std::max(maxRotation, std::abs(v));
        }
        for (double v : {translations[i].x, translations[i].y, translations[i].z}) {
            translationSum += std::abs(v);
            maxTranslation = std::max(maxTranslation, std::abs(v));
        }
    }
    constexpr double kCentimetresPerUnit = 100.0;
    const double n = double(angles.size());
    result.arvrSampleCount = std::int64_t(angles.size());
    // The mean is over single components, three per sample: angles of 1°, 2° and 3° in one sample
    // give a mean of 2° and a maximum of 3°.
    result.arvrAlignmentMeanRotationErrorDegrees = rotationSum / (3.0 * n);
    result.arvrAlignmentMeanTranslationErrorCm = kCentimetresPerUnit * translationSum / (3.0 * n);
    result.arvrAlignmenttMaxRotationErrorDegrees = maxRotation;
    result.arvrAlignmentMaxTranslationErrorCm = kCentimetresPerUnit * maxTranslation;
    return {};
}

// Replaces an existing file at the path. Returns false when it cannot be opened or when writing
// fails.
bool writeRelativeErrorWindowsCsv(const TrajectoryAlignmentResult& result, const std::string& path)
{
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file)
        return false;
    file << "windowLength,segmentCount,rmsTranslation,medianTranslation,p95Translation,rmsRotation,"
            "medianRotation,p95Rotation\n";
    file << std::fixed << std::setprecision(6);
    // A window without any segment keeps the record the resizing made (NaN figures), and one not
    // computed at all (fewer than four pairs) has no record: it is written with its length alone.
    for (std::size_t w = 0; w < result.relativeErrorWindows.size(); ++w) {
        const RelativeErrorWindowResult none;
        const RelativeErrorWindowResult& r =
            w < result.relativeErrorWindowResults.size() ? result.relativeErrorWindowResults[w] : none;
        // The order must match the header line above; the values carry no names of their own.
        const double fields[] = {result.relativeErrorWindows[w], r.segmentCount, r.rmsTranslation,
                                 r.medianTranslation, r.p95Translation, r.rmsRotation,
                                 r.medianRotation, r.p95Rotation};
        const char* separator = "";
        for (const double value : fields) {
            // NaN in one spelling, whatever its sign bit.
            file << separator;
            if (std::isnan(value))
                file << "nan";
            else
                file << value;
            separator = ",";
        }
        file << '\n';
    }
    // Text still in the stream's buffer may fail only when it is written out, so the flush has to
    // come before the state is tested.
    file.flush();
    return bool(file);
}

} // namespace bv
