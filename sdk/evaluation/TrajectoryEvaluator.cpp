/*
 * Compares recorded trajectories with a reference and turns the outcome into JSON. evaluate()
 * picks one routine by the reference's kind and runs it for the raw list, the finalized list or
 * both. A routine starts a fresh result, selects the poses, aligns them with the reference as
 * trajectory 0 and the estimate as trajectory 1, and derives the figures. Results stay in one slot
 * per list, where toJson() reads them. The routines share m_referenceSettings and m_lastAlignment,
 * which must be set before computeJitter() is called.
 */
#include "evaluation/TrajectoryEvaluator.h"

#include "base/Log.h"
#include "base/options/JsonOptions.h"
#include "evaluation/AlignmentErrors.h"
#include "evaluation/EvaluationJson.h"
#include "evaluation/StationaryErrors.h"
#include "evaluation/TrajectoryAlignment.h"
#include "frames/geometry/PoseGeometry.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {

// How far from a sample time the sparse-reference lookups and the relative-motion comparison
// may look (seconds).
constexpr double kLookupTolerance = 0.005;
// Beside the list's stationary CSV files, with the same name prefix.
constexpr const char* kRelativeErrorWindowsFile = "relativeErrorWindows.csv";

// Both ends are inclusive, and a NaN bound leaves its side open.
bool inWindow(double t, double start, double end)
{
    return (std::isnan(start) || t >= start) && (std::isnan(end) || t <= end);
}

// Drops from both lists the samples before the later of their two first timestamps (the
// reference's when they are equal or either is NaN).
void cutToCommonStart(PoseTrajectory& reference, PoseTrajectory& estimated)
{
    // Both lists must be non-empty here, which selectEstimated checks first. With a reference
    // starting at 10.0 s and an estimate at 12.5 s, start is 12.5 and the reference loses what
    // lies before it.
    const double r = reference.front().timestamp, e = estimated.front().timestamp;
    const double start = e > r ? e : r;
    const auto cut = [start](PoseTrajectory& list) {
        // When no sample reaches start, find_if returns end() and the whole list goes, so the
        // caller has to test for empty lists afterwards.
        list.erase(list.begin(),
                   std::find_if(list.begin(), list.end(),
                                [start](const StampedPose& s) { return s.timestamp >= start; }));
    };
    cut(reference);
    cut(estimated);
}

// The pose at t: interpolated between the neighbours around it when one lies within the
// tolerance, or an end pose strictly closer than the tolerance.
bool lookUpWithin(const PoseTrajectory& list, double t, double tolerance, Pose3f& pose)
{
    if (list.empty())
        return false;
    const auto endPose = [&](std::size_t i) {
        if (!(std::abs(list[i].timestamp - t) < tolerance))
            return false;
        pose = list[i].pose;
        return true;
    };
    const auto after = std::lower_bound(
        list.begin(), list.end(), t,
        [](const StampedPose& s, double time) { return s.timestamp < time; });
    if (after == list.end())
        return endPose(list.size() - 1);
    if (after == list.begin())
        return endPose(0);
    const StampedPose& before = *(after - 1);
    // One near neighbour is enough: with tolerance 0.005 and samples at 1.000 and 1.100, t = 1.003
    // is interpolated with weight 0.03, while t = 1.050 is refused.
    if (tolerance < std::min(std::abs(after->timestamp - t), std::abs(before.timestamp - t)))
        return false;
    // In a list sorted by time, before is strictly earlier than t and after is at or past it, so
    // the divisor is positive. An exact hit gives weight 1, the pose of after.
    pose = interpolatePoses(before.pose, after->pose,
                            float((t - before.timestamp) / (after->timestamp - before.timestamp)));
    return true;
}

// The settings every routine takes from the reference's.
TrajectoryAlignmentOptions commonOptions(const EvaluationReferenceSettings& settings)
{
    // maxTimeShift, searchWindow and minOverlap stay NaN here, so a routine that can reach the
    // clock search has to set them.
    TrajectoryAlignmentOptions options;
    options.resamplePeriod = settings.resamplePeriod;
    options.maxTimeGap = settings.maxTimeGap;
    return options;
}

// Settings of the still-device and pose-file comparisons: no clock search beyond shift 0, the
// clock offset held at zero.
TrajectoryAlignmentOptions sameClockOptions(const EvaluationReferenceSettings& settings)
{
    TrajectoryAlignmentOptions options = commonOptions(settings);
    options.maxTimeShift = 0.0;
    options.searchWindow = 2000000.0;
    options.minOverlap = 0.0;
    // optimizeTimeOffset keeps its default of false, which is what holds the offset at this start.
    options.timeOffsetStartsAtZero = true;
    return options;
}

// Records why the evaluation failed; false.
bool failWith(TrajectoryEvaluationResults& results, const std::string& why)
{
    results.failure = why;
    return false;
}

// Why a time window holds none of the list's poses.
std::string outsideWindow(const PoseTrajectory& list, double start, double end)
{
    if (list.empty())
        return "the trajectory holds no pose";
    return formatString("none of its %zu poses (%.6f to %.6f s) lies in the evaluated span "
                        "(%.6g to %.6g s)",
                        list.size(), list.front().timestamp, list.back().timestamp, start, end);
}

} // namespace

TrajectoryEvaluator::TrajectoryEvaluator(const TrajectoryEvaluatorOptions& options)
    : m_options(options)
{
}

// Replaces the slot before the run, so a routine that returns early leaves its failure there and
// no figures from an earlier run.
std::shared_ptr<TrajectoryEvaluator::Results> TrajectoryEvaluator::resetResults(bool raw)
{
    std::shared_ptr<Results>& slot = raw ? m_rawResults : m_finalizedResults;
    slot = Results::create();
    return slot;
}

// 0 is the raw list and 1 the finalized one; another number, or a list not yet evaluated, gives a
// default result with its figures unset.
TrajectoryAlignmentResult TrajectoryEvaluator::alignmentResult(std::int32_t list) const
{
    const std::shared_ptr<Results>& results =
        list == 0 ? m_rawResults : list == 1 ? m_finalizedResults : nullptr;
    return results ? results->alignment : TrajectoryAlignmentResult();
}

// An early return leaves both slots as earlier calls left them, since only the routines replace
// them. List numbers other than 0 and 1 are ignored, and repeats count once.
bool TrajectoryEvaluator::evaluate(const EvaluationReference& reference,
                                   const RecordedTrajectoryPoses& trajectory,
                                   const std::vector<std::int32_t>& lists)
{
    m_referenceSettings = reference.settings();
    if (reference.poses().empty())
        return false;
    const bool wantRaw = std::find(lists.begin(), lists.end(), 0) != lists.end();
    const bool wantFinalized = std::find(lists.begin(), lists.end(), 1) != lists.end();
    // One requested list that is empty stops the whole call, so the other is not evaluated either.
    if ((wantRaw && trajectory.raw.empty()) || (wantFinalized && trajectory.finalized.empty()))
        return false;

    using Routine = bool (TrajectoryEvaluator::*)(const EvaluationReference&,
                                                  const RecordedTrajectoryPoses&, bool);
    Routine routine = nullptr;
    switch (ReferenceKind(reference.kind())) {
    case ReferenceKind::StillDevice:
        routine = &TrajectoryEvaluator::evaluateAgainstStillDevice;
        break;
    case ReferenceKind::PoseFile:
        routine = &TrajectoryEvaluator::evaluateAgainstPoseFile;
        break;
    case ReferenceKind::GroundTruth:
    case ReferenceKind::GroundTruthAlternative:
        routine = &TrajectoryEvaluator::evaluateAgainstGroundTruth;
        break;
    case ReferenceKind::NotEvaluated:
        // Succeeds only if neither list was asked for.
        return !wantRaw && !wantFinalized;
    default:
        return false;
    }
    // Each call below stands left of &&, so it runs whatever ok holds; with the operands swapped,
    // a failed raw run would skip the finalized one.
    bool ok = true;
    if (wantRaw)
        ok = (this->*routine)(reference, trajectory, true) && ok;
    // Also after a failed raw run.
    if (wantFinalized)
        ok = (this->*routine)(reference, trajectory, false) && ok;
    return ok;
}

// Needs the list sorted by time, as both ends are found by binary search. Samples exactly at start
// or end are kept, and a NaN bound makes its comparison false throughout, which leaves that side
// open. If end lies before start, the second search begins at first, so the range is empty, not
// reversed.
PoseTrajectory TrajectoryEvaluator::selectTimeRange(const PoseTrajectory& trajectory, double start,
                                                    double end)
{
    const auto first = std::lower_bound(
        trajectory.begin(), trajectory.end(), start,
        [](const StampedPose& s, double t) { return s.timestamp < t; });
    const auto last = std::upper_bound(
        first, trajectory.end(), end, [](double t, const StampedPose& s) { return t < s.timestamp; });
    return PoseTrajectory(first, last);
}

// Expects results.referencePoses to be filled already, since it checks and may cut them. The time
// window is applied before the common start, so the cut works from the window's first pose, not
// the recording's.
bool TrajectoryEvaluator::selectEstimated(const PoseTrajectory& list,
                                          const EvaluationReferenceSettings& settings,
                                          Results& results) const
{
    results.estimated = selectTimeRange(list, m_options.startTime, m_options.endTime);
    if (results.estimated.empty())
        return failWith(results, outsideWindow(list, m_options.startTime, m_options.endTime));
    if (results.referencePoses.empty())
        return failWith(results, "the reference holds no pose");
    if (!settings.synchronizedStart)
        return true;
    // Read before the cut, which may empty either list and leave back() invalid for the message.
    const double referenceEnd = results.referencePoses.back().timestamp;
    const double estimatedEnd = results.estimated.back().timestamp;
    cutToCommonStart(results.referencePoses, results.estimated);
    if (results.estimated.empty() || results.referencePoses.empty())
        return failWith(results, formatString("cut to a common start (the clocks taken as "
                                              "synchronized), nothing is left: the reference ends "
                                              "at %.6f s and the trajectory at %.6f s",
                                              referenceEnd, estimatedEnd));
    return true;
}

// A failed alignment does not end the routine: jitter, stationary errors and frame quality are
// still computed from the result as the alignment left it, and the return value carries the
// failure.
bool TrajectoryEvaluator::evaluateAgainstGroundTruth(const EvaluationReference& reference,
                                                     const RecordedTrajectoryPoses& trajectory,
                                                     bool raw)
{
    const std::shared_ptr<Results> results = resetResults(raw);
    const EvaluationReferenceSettings& settings = reference.settings();
    results->referencePoses = reference.poses();
    if (!selectEstimated(raw ? trajectory.raw : trajectory.finalized, settings, *results))
        return false;

    TrajectoryAlignmentOptions options = commonOptions(settings);
    options.maxTimeShift = settings.maxTimeShift;
    options.searchWindow = settings.searchWindow;
    options.minOverlap = settings.minOverlap;
    options.optimizeScale = settings.optimizeScale;
    options.rotationOnly = settings.rotationOnly;
    options.translationOnly = settings.translationOnly;
    options.searchTimeOffset = settings.searchTimeOffset;
    options.refineDrift = settings.refineDrift;
    options.relativeErrorWindows = settings.relativeErrorWindows;
    options.translationHistogramBinWidth = settings.translationHistogramBinWidth;
    options.translationHistogramBinCount = settings.translationHistogramBinCount;
    options.rotationHistogramBinWidth = settings.rotationHistogramBinWidth;
    options.rotationHistogramBinCount = settings.rotationHistogramBinCount;
    options.optimizeTimeOffset = true;
    // Synchronized clocks only fix where the offset starts; optimizeTimeOffset above leaves it
    // free in the solve.
    options.timeOffsetStartsAtZero = settings.synchronizedStart;
    // estimateDevicePose wins over the other two settings. Without it, deviceIsIdentity makes the
    // identity the known device even if knownDevicePose has NaN, and a NaN pose without that flag
    // turns estimation on.
    const bool estimateDevice =
        (settings.knownDevicePose.hasNaN() && !settings.deviceIsIdentity) ||
        settings.estimateDevicePose;
    options.optimizeDeviceRotation = options.optimizeDeviceTranslation = estimateDevice;
    if (!estimateDevice)
        options.knownDevice0FromDevice1 =
            settings.deviceIsIdentity ? Pose3d::identity() : settings.knownDevicePose;

    TrajectoryAlignmentResult alignment;
    const bool aligned = alignTrajectoriesWithTimeOffset(
        results->referencePoses, results->estimated, options, alignment, &results->failure);
    results->alignment = std::move(alignment);
    m_lastAlignment = options;
    results->jitter = computeJitter(results->alignment);

    StationaryIntervals intervals;
    // time1FromTime0 leads from the reference clock to the trajectory's; negated it leads back, so
    // an offset of 2.5 s is passed as -2.5.
    const bool derived = reference.stationaryIntervalsUnder(
        -results->alignment.time1FromTime0, results->alignment.device0FromDevice1.toPose3d(),
        results->alignment.world1FromWorld0.toPose3d(), intervals);
    results->floatMetrics =
        computeStationaryErrors(results->estimated, results->referencePoses,
                                derived ? &intervals : nullptr, results->alignment,
                                m_options.stationaryWindows);
    results->frameQuality = computeFrameQuality(results->estimated.front().timestamp,
                                                results->estimated.back().timestamp, trajectory);
    return aligned;
}

// Identity poses at the list's own timestamps form the reference, so the error left after
// alignment is the estimate's own movement. selectEstimated is not used, hence synchronizedStart
// has no effect here.
bool TrajectoryEvaluator::evaluateAgainstStillDevice(const EvaluationReference& reference,
                                                     const RecordedTrajectoryPoses& trajectory,
                                                     bool raw)
{
    const std::shared_ptr<Results> results = resetResults(raw);
    const PoseTrajectory& all = raw ? trajectory.raw : trajectory.finalized;
    // The reference covers the whole trajectory, the estimate only the window.
    results->referencePoses = all;
    for (StampedPose& sample : results->referencePoses)
        sample.pose = Pose3f::identity();
    results->estimated = selectTimeRange(all, m_options.startTime, m_options.endTime);
    if (results->estimated.empty() || results->referencePoses.empty())
        return failWith(*results, outsideWindow(all, m_options.startTime, m_options.endTime));

    const TrajectoryAlignmentOptions options = sameClockOptions(reference.settings());
    m_lastAlignment = options;
    const bool aligned = alignTrajectoriesWithoutTimeOffset(
        results->referencePoses, results->estimated, options, results->alignment,
        &results->failure);
    results->jitter = computeJitter(results->alignment);
    return aligned;
}

bool TrajectoryEvaluator::evaluateAgainstPoseFile(const EvaluationReference& reference,
                                                  const RecordedTrajectoryPoses& trajectory,
                                                  bool raw)
{
    const EvaluationReferenceSettings& settings = reference.settings();
    const std::int32_t sensor = trajectory.sensorKind;
    const bool hasSensorPoses = sensor != kInvalidSensorKind && sensor != kUnknownSensorKind &&
                                reference.hasPosesFor(sensor);
    const std::shared_ptr<Results> results = resetResults(raw);
    results->referencePoses = hasSensorPoses ? reference.posesFor(sensor) : reference.poses();
    if (!selectEstimated(raw ? trajectory.raw : trajectory.finalized, settings, *results))
        return false;

    // Poses held for the sensor are compared with the device fixed at the identity unless the
    // settings ask for an estimate; with the general poses the device transform is always solved
    // for.
    const bool estimateDevice = !hasSensorPoses || settings.estimateDevicePose;
    TrajectoryAlignmentOptions options = sameClockOptions(settings);
    options.optimizeDeviceRotation = options.optimizeDeviceTranslation = estimateDevice;
    if (!estimateDevice)
        options.knownDevice0FromDevice1 = Pose3d::identity();
    options.initialWorldFromFirstPoses = settings.sparseReference;

    // Has to come before the sparse branch, which replaces results->estimated and with it the
    // first and last pose compared here.
    if (hasSensorPoses) {
        const RelativeFirstLastPose motion = reference.compareRelativeMotion(
            results->estimated.front(), results->estimated.back(), sensor, kLookupTolerance);
        if (motion.valid)
            results->relativeFirstLastPose = motion;
    }

    bool aligned;
    // For a sparse reference the estimate is looked up at each reference time, giving two lists of
    // equal length that match by index and need no resampling.
    if (settings.sparseReference) {
        PoseTrajectory atReference;
        for (const StampedPose& sample : results->referencePoses) {
            StampedPose looked;
            looked.timestamp = sample.timestamp;
            // One missing time fails the whole comparison, so the windowed estimate has to reach
            // every reference pose. results->estimated is replaced only after the loop because the
            // lookups read it.
            if (!lookUpWithin(results->estimated, sample.timestamp, kLookupTolerance, looked.pose))
                return failWith(*results,
                                formatString("compared at the reference's own times, the "
                                             "trajectory has no pose within %g s of %.6f s",
                                             kLookupTolerance, sample.timestamp));
            atReference.push_back(looked);
        }
        results->estimated = std::move(atReference);
        aligned = alignTrajectoriesWithoutTimeOffset(results->referencePoses, results->estimated,
                                                     options, results->alignment,
                                                     &results->failure);
    } else {
        // This alignment resamples both lists, but sameClockOptions restricts its clock search to
        // shift 0 and keeps the offset out of the solve.
        aligned = alignTrajectoriesWithTimeOffset(results->referencePoses, results->estimated,
                                                  options, results->alignment, &results->failure);
    }
    m_lastAlignment = options;
    results->jitter = computeJitter(results->alignment);
    return aligned;
}

// The bv:: qualifier is required: the plain name would find this member, which hides the free
// function.
JitterNorms TrajectoryEvaluator::computeJitter(const TrajectoryAlignmentResult& alignment) const
{
    return bv::computeJitter(alignment, m_lastAlignment.resamplePeriod,
                             m_referenceSettings.jitterSigma, m_referenceSettings.jitterWindow);
}

// Counts raw poses and failed frames even when the finalized list is evaluated; that list only
// sets the time span.
FrameQuality TrajectoryEvaluator::computeFrameQuality(
    double start, double end, const RecordedTrajectoryPoses& trajectory) const
{
    FrameQuality quality;
    if (!m_options.evaluateFrameQuality)
        return quality;
    int tracked = 0, highQuality = 0, failed = 0;
    for (std::size_t i = 0; i < trajectory.raw.size(); ++i) {
        if (!inWindow(trajectory.raw[i].timestamp, start, end))
            continue;
        ++tracked;
        // Flags match raw poses by index; a pose past the end of the flags counts as tracked but
        // not as high quality.
        if (i < trajectory.rawHighAccuracy.size() && trajectory.rawHighAccuracy[i])
            ++highQuality;
    }
    for (double t : trajectory.failedFrameTimes)
        if (inWindow(t, start, end))
            ++failed;
    quality.numInitializationFrames = -1;
    quality.numTrackerFrames = tracked + failed;
    quality.numTrackedFramesWithHighQuality = highQuality;
    quality.numTrackerFailedFrames = failed;
    // Failed frames are in the denominator of both percentages: 90 tracked poses, 45 of them high
    // quality, and 10 failures give 100 frames, 45 % and 90 %.
    const float frames = float(quality.numTrackerFrames);
    quality.percentTrackedFramesWithHighQuality = float(highQuality) * 100.0f / frames;
    quality.percentTrackedFrames = 100.0f - float(failed) / frames * 100.0f;
    return quality;
}

// Besides building the JSON this writes files when floatFilePrefix is set, so each toJson() call
// writes them again. Without a prefix the float metrics stay marked as not populated.
kvjson::Json TrajectoryEvaluator::listJson(const Results& results, std::int32_t list) const
{
    kvjson::Json floatMetrics = notPopulatedFloatMetrics();
    if (!m_options.floatFilePrefix.empty()) {
        const auto suffix = m_options.floatFileSuffixes.find(list);
        // With trajectoryName walk, floatFilePrefix eval and suffix .raw, the window file becomes
        // walk/eval.raw.results.relativeErrorWindows.csv below the output directory; a list
        // without a suffix entry leaves that part out.
        const std::string prefix =
            m_options.trajectoryName + "/" + m_options.floatFilePrefix +
            (suffix == m_options.floatFileSuffixes.end() ? std::string() : suffix->second) +
            ".results.";
        floatMetrics =
            writeStationaryOutputs(results.floatMetrics, m_options.outputDirectory, prefix);
        // The per-window relative errors stay out of the JSON; they go to a file of their own.
        if (!results.alignment.relativeErrorWindows.empty())
            writeRelativeErrorWindowsCsv(results.alignment, m_options.outputDirectory + "/" + prefix +
                                                                kRelativeErrorWindowsFile);
    }
    return evaluationResultsToJson(results, floatMetrics);
}

// A list gets its key whenever its slot is filled, even by an earlier evaluate() call; with both
// slots empty the value is a default-constructed Json.
kvjson::Json TrajectoryEvaluator::toJson() const
{
    kvjson::Json out;
    if (m_rawResults)
        out = mergeJson(out, kvjson::Json(kvjson::Json::object{
                                 {"rawTrajectoryMetrics", listJson(*m_rawResults, 0)}}));
    if (m_finalizedResults)
        out = mergeJson(out, kvjson::Json(kvjson::Json::object{
                                 {"finalizedTrajectoryMetrics", listJson(*m_finalizedResults, 1)}}));
    return out;
}

} // namespace bv
