/*
 * Measures how steady a tracker is against an aligned reference: position jitter over a run, and
 * pose and pixel-flow errors over short time windows, with special weight on spans where the
 * device was held still. Still spans are found from the pixel speed of a point in front of the
 * device, and the window errors then use those spans to decide which samples count as stationary.
 * Moving samples keep their place in the stationary series as zeros, which the averaging step
 * leaves out. The alignment's poses, scale and time offset must be solved beforehand, because they
 * bring both trajectories into one frame. A last step writes the stationary series as CSV files
 * and gathers their names and the averages in a JSON object.
 */
#include "evaluation/StationaryErrors.h"

#include "base/Log.h"
#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "base/options/JsonOptions.h"
#include "evaluation/AlignmentErrors.h"
#include "frames/geometry/PoseGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>

namespace bv {

namespace {

// The jitter of one evaluation, in the log (metres).
void logJitter(const JitterNorms& jitter)
{
    BV_LOG_INFO("Jitter Norm: %g %g; Jitter Sub Sequence Norms: %g %g", jitter.medianNorm,
                jitter.meanNorm, jitter.maxSubSequenceMedianNorm, jitter.maxSubSequenceMeanNorm);
}

// With this focal length the point (0.1, 0, 0.5) projects to 275 · 0.1 / 0.5 = 55 pixels from the
// centre.
constexpr float kFocalLength = 275.0f; // pixels, principal point at the origin
constexpr int kFlowPointCount = 5;
constexpr float kFlowPoints[kFlowPointCount][3] = {
    {0.0f, 0.0f, 0.5f}, {0.1f, 0.0f, 0.5f}, {0.0f, 0.1f, 0.5f}, {-0.1f, 0.0f, 0.5f},
    {0.0f, -0.1f, 0.5f}};
// Stationary interval detection, centre-point flow in pixels per second.
constexpr double kStillSpeed = 75.0;
// The gap between the two limits is hysteresis: a speed of 100 neither opens an interval nor
// closes an open one.
constexpr double kMovingSpeed = 150.0;
constexpr double kEntryLookAhead = 0.3; // s
constexpr double kExitLookAhead = 0.05; // s
constexpr double kMinRecordStep = 0.01; // s
// Relative errors: offsets that keep the ratios finite for motionless windows.
constexpr float kRotationOffset = 0.3f;     // degrees
constexpr float kTranslationOffset = 0.004f; // metres
constexpr float kStationaryFlowCap = 55.0f;
// Windows and weights of the aggregated area under the curve.
constexpr std::pair<double, double> kAggregateWeights[] = {{0.033, 0.3}, {0.066, 0.3},
                                                           {0.333, 0.4}};

// Divides by the transformed depth, so the point must not end up at z = 0.
std::pair<float, float> project(const Pose3f& pose, const float point[3])
{
    const BVVector3<float> p = pose * BVVector3<float>{point[0], point[1], point[2]};
    return {kFocalLength * p.x / p.z, kFocalLength * p.y / p.z};
}

// The pose at `time`: interpolated between the first sample not before it and the one before;
// none at or before the first sample and after the last.
bool poseAt(const PoseTrajectory& trajectory, double time, Pose3f& out)
{
    const auto after = std::lower_bound(
        trajectory.begin(), trajectory.end(), time,
        [](const StampedPose& s, double t) { return s.timestamp < t; });
    if (after == trajectory.begin() || after == trajectory.end())
        return false;
    // The bisection gives before.timestamp < time <= after->timestamp, so the divisor is positive
    // even when timestamps repeat. At a sample's own time the fraction is 1. The trajectory must
    // be in time order, and no limit is put on the gap being bridged.
    const StampedPose& before = *(after - 1);
    out = interpolatePoses(before.pose, after->pose,
                           float((time - before.timestamp) /
                                 (after->timestamp - before.timestamp)));
    return true;
}

// The angle in degrees of a rotation block, from its nearest rotation's quaternion.
float angleDegrees(BVMatrix3<float> rotation)
{
    orthonormalizeRotation3f(rotation);
    const BVVector4<float> q = quaternionFromRotationMatrix3f(rotation);
    // atan2 of the vector length and |w| stays accurate for tiny angles, where an arc cosine would
    // lose digits. The absolute value treats q and -q alike, so the result lies between 0 and 180
    // degrees.
    const float v = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    return float(2.0f * std::atan2(v, std::abs(q.w)) * kDegreesPerRadian);
}

BVMatrix3<float> orthonormal(BVMatrix3<float> rotation)
{
    orthonormalizeRotation3f(rotation);
    return rotation;
}

// a·bᵀ of two rotation blocks.
BVMatrix3<float> timesTransposed(const BVMatrix3<float>& a, const BVMatrix3<float>& b)
{
    BVMatrix3<float> out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out(r, c) = a(r, 0) * b(c, 0) + a(r, 1) * b(c, 1) + a(r, 2) * b(c, 2);
    return out;
}

bool stationaryAt(const StationaryIntervals& intervals, double t, double window)
{
    for (const StationaryInterval& interval : intervals) {
        if (interval.start > t)
            return false;
        if (t <= interval.end)
            return t > interval.start + window / 2.0;
    }
    return false;
}

// Speed of the centre point in pixels per second over one step, stamped with the later sample's
// time.
struct MotionRecord {
    double speed;
    double time;
};

} // namespace

// Takes the position error of each sample pair, subtracts a Gaussian-smoothed copy of the error
// and reports the length of what remains. Slow drift and constant offsets are thereby removed and
// fast shaking is kept. The two compared lists are paired by index, so they must already be
// resampled at the same times, resamplePeriod apart.
JitterNorms computeJitter(const TrajectoryAlignmentResult& alignment, double resamplePeriod,
                          double sigma, double window)
{
    JitterNorms out;
    const std::vector<StampedPose>& reference = alignment.comparedTrajectory0.samples;
    const std::vector<StampedPose>& tracker = alignment.comparedTrajectory1.samples;
    // Written as negated comparisons so that NaN settings are turned away too; all four norms then
    // stay NaN.
    if (!(resamplePeriod > 0.0) || !(sigma > 0.0) || !(window > 0.0) || reference.empty())
        return out;
    const double dt = resamplePeriod;

    const float scale = float(alignment.scaleWorld1FromWorld0);
    std::vector<BVVector3<double>> errors;
    for (std::size_t i = 0; i < reference.size() && i < tracker.size(); ++i) {
        // Pairs without a pose are dropped and the rest close up, so the kernel below treats the
        // kept errors as evenly spaced.
        if (reference[i].pose.hasNaN() || tracker[i].pose.hasNaN())
            continue;
        // The scale belongs to the reference's translation and has to be applied before the world
        // pose, whose own translation is not scaled.
        Pose3f scaled = reference[i].pose;
        for (int k = 9; k < 12; ++k)
            scaled.m[k] *= scale;
        const Pose3f mapped = alignment.world1FromWorld0 * scaled * alignment.device0FromDevice1;
        errors.push_back({double(mapped.m[9] - tracker[i].pose.m[9]),
                          double(mapped.m[10] - tracker[i].pose.m[10]),
                          double(mapped.m[11] - tracker[i].pose.m[11])});
    }

    // A kernel wider than the run leaves no value to smooth (and would size the weights by the
    // settings alone); a window longer than the run gives no sub-sequence.
    const double halfWidth = std::ceil(4.0 * sigma / dt);
    const double subSequence = std::ceil(window / dt);
    // With sigma 0.2 and a period of 0.005 the half width is 160 samples, so at least 321 errors
    // are needed. Below that the sub-sequence norms are 0 while the overall norms stay NaN.
    // Testing in double before the cast to int also stops a huge half width from overflowing.
    if (!(2.0 * halfWidth + 1.0 <= double(errors.size()))) {
        out.maxSubSequenceMedianNorm = 0.0;
        out.maxSubSequenceMeanNorm = 0.0;
        logJitter(out);
        return out;
    }
    const int d = int(halfWidth);
    std::vector<double> weights;
    double weightSum = 0.0;
    for (int k = -d; k <= d; ++k) {
        weights.push_back(std::exp(-(k * dt) * (k * dt) / (2.0 * sigma * sigma)));
        weightSum += weights.back();
    }
    // With weights that sum to 1 a constant error smooths to itself and yields zero jitter.
    for (double& w : weights)
        w /= weightSum;

    std::vector<double> jitter;
    const std::ptrdiff_t n = std::ptrdiff_t(errors.size());
    // Only positions with a full kernel on both sides are kept, so 1000 errors with a half width
    // of 160 give 680 jitter values.
    for (std::ptrdiff_t i = d; i < n - d; ++i) {
        BVVector3<double> smooth{0.0, 0.0, 0.0};
        for (int k = -d; k <= d; ++k) {
            const double w = weights[std::size_t(k + d)];
            const BVVector3<double>& e = errors[std::size_t(i + k)];
            smooth = {smooth.x + w * e.x, smooth.y + w * e.y, smooth.z + w * e.z};
        }
        const BVVector3<double>& e = errors[std::size_t(i)];
        jitter.push_back(std::sqrt((e.x - smooth.x) * (e.x - smooth.x) +
                                   (e.y - smooth.y) * (e.y - smooth.y) +
                                   (e.z - smooth.z) * (e.z - smooth.z)));
    }

    // A window that is not shorter than the run gets a length one above the count, which makes the
    // loop below skip each start and leaves both maxima at 0. The comparison is made in double,
    // before the cast, so an oversized window is never converted.
    const std::size_t length =
        subSequence < double(jitter.size()) ? std::size_t(subSequence) : jitter.size() + 1;
    // Sub-sequences overlap by about three quarters. For 3000 values and a length of 1000 the
    // starts are 0, 250, up to 1750. Lengths under 4 step by 1, since a step of 0 would never end
    // the loop.
    const std::size_t step = length < 4 ? 1 : length / 4;
    const std::size_t count = jitter.size();
    const std::size_t startLimit = count < length ? count : count - length;
    double maxMedian = 0.0, maxMean = 0.0;
    std::vector<double> part;
    for (std::size_t start = 0; start < startLimit; start += step) {
        // Keeps the copied range inside the jitter list; it matters when the length exceeds the
        // count.
        if (start + length >= count)
            continue;
        part.assign(jitter.begin() + std::ptrdiff_t(start),
                    jitter.begin() + std::ptrdiff_t(start + length));
        std::sort(part.begin(), part.end());
        double sum = 0.0;
        for (double v : part)
            sum += v;
        // For an even length this is the upper of the two middle values, without averaging.
        const double median = part[length / 2];
        const double mean = sum / double(length);
        if (median > maxMedian)
            maxMedian = median;
        if (mean > maxMean)
            maxMean = mean;
    }

    if (!jitter.empty()) {
        // Sorting in place destroys the time order, so it has to come after the sub-sequences have
        // been cut.
        std::sort(jitter.begin(), jitter.end());
        double sum = 0.0;
        for (double v : jitter)
            sum += v;
        out.medianNorm = jitter[jitter.size() / 2];
        out.meanNorm = sum / double(jitter.size());
    }
    out.maxSubSequenceMedianNorm = maxMedian;
    out.maxSubSequenceMeanNorm = maxMean;
    logJitter(out);
    return out;
}

// Mean pixel distance between the projections of the five fixed points under the two motions. All
// points lie half a metre ahead, so translation and rotation both show up as pixels.
float meanFlowDifference(const Pose3f& a, const Pose3f& b)
{
    float sum = 0.0f;
    for (const auto& point : kFlowPoints) {
        const auto pa = project(a, point);
        const auto pb = project(b, point);
        sum += std::hypot(pb.first - pa.first, pb.second - pa.second);
    }
    return sum / float(kFlowPointCount);
}

// The centre point projects to the origin when there is no motion, so its flow is simply the
// negated projection. A pose shifted by 0.01 m along x gives 275 · 0.01 / 0.5 = 5.5, hence a flow
// of -5.5 pixels.
std::pair<float, float> centerPointFlow(const Pose3f& pose)
{
    const auto p = project(pose, kFlowPoints[0]);
    return {-p.first, -p.second};
}

// The rate is in pixels per second and capped, whereas `centre` receives the centre point's
// uncapped difference in plain pixels. Over a window of 0.033 s a mean of 1 pixel gives about
// 30.3, and 2 pixels give about 60.6, which a cap of 55 cuts. With the cap as first argument
// std::min also returns the cap for a NaN rate.
float flowErrorRate(const Pose3f& a, const Pose3f& b, double window,
                    std::pair<float, float>& centre, float cap)
{
    const auto pa = project(a, kFlowPoints[0]);
    const auto pb = project(b, kFlowPoints[0]);
    centre = {pb.first - pa.first, pb.second - pa.second};
    return std::min(cap, float(double(meanFlowDifference(a, b)) / window));
}

// Trapezoid area divided by the time it covers, leaving out each step that has a zero at either
// end. Zeros stand for moving samples, so the mean covers stationary time alone. Times 0, 1, 2, 3
// with values 0, 2, 4, 0 use just the middle step: area 3 over 1 s gives 3. When no step is left,
// 0 / 0 gives NaN.
double timeWeightedMean(const std::vector<double>& times, const std::vector<double>& values)
{
    if (times.empty() || values.empty())
        return unsetDouble();
    double area = 0.0, duration = 0.0;
    const std::size_t n = std::min(times.size(), values.size());
    for (std::size_t i = 1; i < n; ++i) {
        // NaN counts as non-zero.
        if (values[i - 1] == 0.0 || values[i] == 0.0)
            continue;
        const double dt = times[i] - times[i - 1];
        area += (values[i - 1] + values[i]) / 2.0 * dt;
        duration += dt;
    }
    return area / duration;
}

// First turns the trajectory into a list of speeds, then walks it with a two-state machine. The
// intervals come out in time order and without overlap, which stationaryAt and
// computeStationaryErrors depend on.
void detectStationaryIntervals(const PoseTrajectory& trajectory, StationaryIntervals& out)
{
    out.clear();
    if (trajectory.empty())
        return;
    std::vector<MotionRecord> records;
    const StampedPose* previous = &trajectory.front();
    for (std::size_t i = 1; i < trajectory.size(); ++i) {
        const StampedPose& sample = trajectory[i];
        const double dt = sample.timestamp - previous->timestamp;
        // `previous` does not advance here, so short steps add up until they span at least 0.01 s:
        // samples at 0, 4, 8 and 12 ms give one record, at 12 ms. This keeps pose noise from being
        // divided by a tiny time.
        if (dt < kMinRecordStep)
            continue;
        const auto flow = centerPointFlow(sample.pose.inversed() * previous->pose);
        records.push_back({std::hypot(double(flow.first), double(flow.second)) / dt,
                           sample.timestamp});
        previous = &sample;
    }
    out.reserve(records.size() / 10);

    bool inside = false;
    double start = 0.0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const MotionRecord& record = records[i];
        const bool last = i + 1 == records.size();
        if (!inside) {
            if (record.speed > kStillSpeed)
                continue;
            bool rejected = false;
            // A slow record opens an interval only if nothing in the next 0.3 s exceeds the moving
            // speed. Near the end of the list the look-ahead covers just the records that are
            // left.
            for (std::size_t j = i + 1;
                 j < records.size() && records[j].time <= record.time + kEntryLookAhead; ++j) {
                if (records[j].speed > kMovingSpeed) {
                    rejected = true;
                    break;
                }
            }
            if (!rejected) {
                inside = true;
                start = record.time;
            }
            // The record that opens an interval is never tested for closing it, so an interval
            // that would open at the very last record is not reported.
            continue;
        }
        // The last record closes an open interval whatever its speed.
        if (!last) {
            if (record.speed < kMovingSpeed)
                continue;
            // A short burst does not end the interval: if any record within the next 0.05 s is
            // slow again, it goes on.
            bool settles = false;
            for (std::size_t j = i + 1;
                 j < records.size() && records[j].time <= record.time + kExitLookAhead; ++j) {
                if (records[j].speed < kStillSpeed) {
                    settles = true;
                    break;
                }
            }
            if (settles)
                continue;
        }
        // The end is the time of the record that closed the interval, so the first fast step is
        // included.
        out.push_back({start, record.time});
        inside = false;
    }
}

void rebuildMotionSegments(std::shared_ptr<MotionSegmentList>& segments,
                           const PoseTrajectory& alignedTrajectory)
{
    // An existing list is refilled in place, so other holders of the shared pointer see the new
    // intervals too.
    if (!segments)
        segments = std::make_shared<MotionSegmentList>();
    detectStationaryIntervals(alignedTrajectory, segments->intervals);
}

// For each tracker sample and window length w, compares the motion between t - w and t in the
// tracker with the same motion in the mapped reference. Each window in the result collects its own
// series, all indexed like its `times`.
StationaryErrors computeStationaryErrors(const PoseTrajectory& estimated,
                                         const PoseTrajectory& reference,
                                         const StationaryIntervals* intervals,
                                         const TrajectoryAlignmentResult& alignment,
                                         const std::vector<double>& windows)
{
    StationaryErrors out;
    for (double w : windows) {
        StationaryWindowResult window;
        window.window = w;
        out.windows.push_back(window);
    }
    // Without intervals the result still has one entry per window, holding its length, empty
    // series and NaN areas.
    if (!intervals)
        return out;
    // Samples from the start of the first interval to the end of the last are evaluated, including
    // moving ones in between.
    const double first = intervals->empty() ? 0.0 : intervals->front().start;
    const double last = intervals->empty() ? 0.0 : intervals->back().end;
    const float scale = float(alignment.scaleWorld1FromWorld0);
    const double offset = alignment.time1FromTime0;
    // The world pose cancels out in the relative motions below; the device pose does not, and it
    // moves the reference onto the tracker's device.
    const auto toTracker = [&](const Pose3f& pose) {
        return alignment.world1FromWorld0 * pose * alignment.device0FromDevice1;
    };
    // The scale is taken out of the tracker's translations here, whereas computeJitter multiplies
    // it into the reference's.
    const auto unscaled = [scale](Pose3f pose) {
        for (int k = 9; k < 12; ++k)
            pose.m[k] /= scale;
        return pose;
    };

    for (const StampedPose& sample : estimated) {
        const double t = sample.timestamp;
        if (!(t >= first && t <= last))
            continue;
        Pose3f refStart, estStart;
        // The reference runs on its own clock: with an offset of 0.5 s the tracker time 10 is
        // looked up at 9.5. This lookup does not depend on the window, so it is done once per
        // sample.
        const bool haveStart =
            poseAt(reference, t - offset, refStart) && poseAt(estimated, t, estStart);
        for (StationaryWindowResult& window : out.windows) {
            const double w = window.window;
            Pose3f refEnd, estEnd;
            // A missing pose skips this window alone, before anything is appended, so its series
            // stay equally long. Different windows may hold different numbers of entries.
            if (!haveStart || !poseAt(reference, t - offset - w, refEnd) ||
                !poseAt(estimated, t - w, estEnd))
                continue;
            const bool stationary = stationaryAt(*intervals, t, w);
            const Pose3f refStartMapped = toTracker(refStart), refEndMapped = toTracker(refEnd);
            const Pose3f estStartScaled = unscaled(estStart), estEndScaled = unscaled(estEnd);
            // "Start" is the pose at t and "end" the earlier one at t - w. This product is
            // therefore the later device pose seen from the earlier one, for the reference and the
            // tracker alike, which lets their translations be subtracted directly.
            const Pose3f relRef = refEndMapped.inversed() * refStartMapped;
            const Pose3f relEst = estEndScaled.inversed() * estStartScaled;
            const float rotationError = angleDegrees(
                timesTransposed(orthonormal(relRef.rotation()), orthonormal(relEst.rotation())));
            const float referenceAngle = angleDegrees(relRef.rotation());
            const float dx = relRef.m[9] - relEst.m[9], dy = relRef.m[10] - relEst.m[10],
                        dz = relRef.m[11] - relEst.m[11];
            const float translationError = std::sqrt(dx * dx + dy * dy + dz * dz);
            const float referenceLength = std::sqrt(relRef.m[9] * relRef.m[9] +
                                                    relRef.m[10] * relRef.m[10] +
                                                    relRef.m[11] * relRef.m[11]);
            window.times.push_back(t);
            window.rotationErrors.push_back(rotationError);
            window.translationErrors.push_back(translationError);
            // The offset keeps small motions from blowing up the ratio: an error of 0.5 degrees
            // over a reference turn of 0.7 gives 0.5 / 1.0 = 0.5.
            window.relativeRotationErrors.push_back(rotationError /
                                                    (referenceAngle + kRotationOffset));
            window.relativeTranslationErrors.push_back(translationError /
                                                       (referenceLength + kTranslationOffset));
            window.rotationSpeeds.push_back(referenceAngle / w);
            window.translationSpeeds.push_back(referenceLength / w);
            // The flow needs the inverse direction: points fixed in the earlier device frame,
            // expressed in the later one.
            const Pose3f refMotion = refStartMapped.inversed() * refEndMapped;
            const Pose3f estMotion = estStartScaled.inversed() * estEndScaled;
            window.flowErrors.push_back(meanFlowDifference(refMotion, estMotion));
            if (stationary) {
                std::pair<float, float> centre;
                window.stationaryFlowErrors.push_back(
                    flowErrorRate(refMotion, estMotion, w, centre, kStationaryFlowCap));
                window.stationaryCenterFlows.push_back(centre);
                window.stationaryRotationErrors.push_back(rotationError);
                window.stationaryTranslationErrors.push_back(translationError);
            } else {
                // Zeros rather than gaps keep these series in step with `times`, and
                // timeWeightedMean recognises them as moving.
                window.stationaryFlowErrors.push_back(0.0);
                window.stationaryCenterFlows.push_back({0.0f, 0.0f});
                window.stationaryRotationErrors.push_back(0.0);
                window.stationaryTranslationErrors.push_back(0.0);
            }
        }
    }

    for (StationaryWindowResult& window : out.windows)
        window.areaUnderCurve = timeWeightedMean(window.times, window.stationaryFlowErrors);
    // The lengths are compared exactly, so only windows given as 0.033, 0.066 or 0.333 contribute.
    // Areas of 10, 20 and 5 give 3 + 6 + 2 = 11. The weights are not rescaled when a window is
    // absent, and one NaN area among the three makes the sum NaN.
    if (!out.windows.empty()) {
        double aggregate = 0.0;
        for (const StationaryWindowResult& window : out.windows)
            for (const auto& [length, weight] : kAggregateWeights)
                if (window.window == length)
                    aggregate += weight * window.areaUnderCurve;
        out.aggregatedAreaUnderCurve = aggregate;
    }
    return out;
}

// The file name is added to the JSON before the file is opened, so the key is present even when
// false is returned. `folder` must end in a separator because the name is appended directly. If
// the columns differ in length, the longer one is cut.
bool writeSeriesCsv(kvjson::Json& json, const std::string& key, const std::string& folder,
                    const std::string& fileName, const std::vector<double>& x,
                    const std::vector<double>& y)
{
    json = mergeJson(json, kvjson::Json(kvjson::Json::object{{key, kvjson::Json(fileName)}}));
    std::ofstream file(folder + fileName, std::ios::out | std::ios::trunc);
    if (!file)
        return false;
    file << std::fixed << std::setprecision(6);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
        file << x[i] << "," << y[i] << std::endl;
    // The stream remembers an earlier failed write, so one test at the end covers all the rows.
    return bool(file);
}

kvjson::Json writeStationaryOutputs(const StationaryErrors& errors, const std::string& directory,
                                    const std::string& prefix)
{
    kvjson::Json out;
    const std::string folder = directory + "/";
    for (const StationaryWindowResult& window : errors.windows) {
        char w[64];
        // The length becomes part of keys and file names: 0.033 gives "_0.033sec" and a file
        // ending in "float.stationaryOpticalFlowError_0.033sec.csv". Windows need to differ within
        // three decimals to get names of their own.
        std::snprintf(w, sizeof w, "%.3f", window.window);
        const std::string sec = std::string("_") + w + "sec";
        struct Series {
            const char* name;
            const std::vector<double>& values;
        };
        // The entries refer to the vectors in `errors` without copying them, so they are valid as
        // long as `errors` is.
        const Series series[] = {
            {"stationaryRelativeTranslationError", window.stationaryTranslationErrors},
            {"stationaryRelativeRotationError", window.stationaryRotationErrors},
            {"stationaryOpticalFlowError", window.stationaryFlowErrors},
        };
        for (const Series& s : series)
            writeSeriesCsv(out, s.name + sec, folder, prefix + "float." + s.name + sec + ".csv",
                           window.times, s.values);
        out = mergeJson(out, kvjson::Json(kvjson::Json::object{
                                 {"stationaryOpticalFlowErrorNormAreaUnderCurve" + sec,
                                  kvjson::Json(window.areaUnderCurve)}}));
    }
    return mergeJson(out, kvjson::Json(kvjson::Json::object{
                              {"aggregatedStationaryOpticalFlowErrorNormAreaUnderCurve",
                               kvjson::Json(errors.aggregatedAreaUnderCurve)}}));
}

} // namespace bv
