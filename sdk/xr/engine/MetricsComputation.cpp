/*
 * Turns the trajectories recorded in a tracking run into accuracy figures against a reference and
 * writes them, with the tracking statistics, as one JSON results file. saveMetrics drives the
 * work: it starts a statistics object, merges in the run's own statistics, builds the reference
 * from the ground-truth text and hands both to computeAndSaveMetrics, which merges in figures
 * trajectory by trajectory. Those trajectories come from sample logs through recordedTrajectoryOf,
 * and their evaluator settings from one option set that is filled from JSON before anything reads
 * it. A failure in the trajectory part is logged and leaves what was already merged, so the
 * results file is still written. For two reference kinds, the alignment found for the tracked
 * trajectory also goes into side files under the poses prefix.
 */
#include "xr/engine/MetricsComputation.h"

#include "xr/engine/GroundTruthReference.h"
#include "xr/engine/MetricsSettings.h"

#include "base/Exception.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/metrics/MetricsRegistry.h"
#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "base/options/OptionSet.h"
#include "calibration/groundtruth/GroundTruthConfig.h"
#include "calibration/groundtruth/TrackingSampleLog.h"
#include "evaluation/EvaluationJson.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>

namespace PE {

namespace {

using kvjson::Json;
namespace keys = evaluator_options;

constexpr const char* kRemovedDescription = "String removed in Release";
constexpr const char* kLocalTimeFormat = "%Y-%m-%d_%H-%M-%S";
// Position is the trajectory index used throughout: 0 tracked, 1 tracked before the filter, 2
// predicted. kTrajectoryNames and recordedLists in computeAndSaveMetrics follow the same order, so
// a change here has to be made in all three.
constexpr const char* kMetricsMembers[] = {"trackedTrajectoryMetrics",
                                           "trackedPreUkfTrajectoryMetrics",
                                           "predictedTrajectoryMetrics"};
constexpr const char* kRawMetricsMember = "rawTrajectoryMetrics";

constexpr const char* kStatisticsFileName = "liveTrackerMetrics.results.json";
// Appended to a folder to form a file prefix, hence the leading slash: with folder "out" the poses
// prefix is "out/poses/live", and a side file becomes "out/poses/live.sensorsFromLighthouse.json".
constexpr const char* kLiveStem = "/live";

// The figures of an evaluator's raw list; null when it made none.
Json rawMetricsOf(const bv::TrajectoryEvaluator& evaluator)
{
    // Held in a named local because raw refers into it; the return then copies the figures out
    // before it is destroyed.
    const Json results = evaluator.toJson();
    const Json& raw = results[kRawMetricsMember];
    return raw.isObject() ? raw : Json();
}

// Moves the three time lists by the same offset so that they stay on one clock: with an offset of
// -0.5, a pose at 10.0 s and a failed frame at 10.1 s become 9.5 s and 9.6 s. A NaN time stays
// NaN.
void shiftTimes(bv::RecordedTrajectoryPoses& trajectory, double offset)
{
    for (StampedPose& s : trajectory.raw)
        s.timestamp += offset;
    for (StampedPose& s : trajectory.finalized)
        s.timestamp += offset;
    for (double& t : trajectory.failedFrameTimes)
        t += offset;
}

// Writes the text (created or truncated); a file that cannot be written is logged.
bool writeTextFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the test matters: buffered text may reach the disk only here, and a failed
    // flush sets the stream's state. The one check below therefore covers a failed open, write or
    // close.
    out.close();
    if (!out) {
        BV_LOG_ERROR("Could not write %s.", path.c_str());
        return false;
    }
    return true;
}

// Wraps a value as a one-member object, the shape mergeJson needs to add a single named member to
// a larger object.
Json object(const std::string& key, const Json& value)
{
    return Json(Json::object{{key, value}});
}

// Whether a recorded pose lies between the evaluated span's bounds.
bool anyPoseInSpan(const bv::RecordedTrajectoryPoses& trajectory,
                   const bv::TrajectoryEvaluatorOptions& options)
{
    // Both bounds are inclusive. A NaN timestamp fails both comparisons, so a trajectory with
    // nothing but NaN times counts as outside any span.
    for (const StampedPose& sample : trajectory.raw)
        if (sample.timestamp >= options.startTime && sample.timestamp <= options.endTime)
            return true;
    return false;
}

// The evaluated span holds none of the poses: said with the options that bound it.
std::string outsideSpanReason(const bv::RecordedTrajectoryPoses& trajectory,
                              const bv::TrajectoryEvaluatorOptions& options)
{
    // Starting from +infinity and -infinity lets the first real time replace both. With the
    // running value as first argument, std::min and std::max keep it when the sample's time is
    // NaN, so such samples do not spoil the range. An empty list would leave the infinities in the
    // message; the caller has returned before that case.
    double first = std::numeric_limits<double>::infinity(), last = -first;
    for (const StampedPose& sample : trajectory.raw) {
        first = std::min(first, sample.timestamp);
        last = std::max(last, sample.timestamp);
    }
    return bv::formatString("none of its %zu poses (%.6g to %.6g s) lies between %s %.6g s and %s %.6g s",
                            trajectory.raw.size(), first, last, metricsLowerBoundOptionName(),
                            options.startTime, metricsUpperBoundOptionName(), options.endTime);
}

constexpr const char* kTrajectoryNames[] = {"tracked", "tracked pre-filter", "predicted"};

// Why a recorded trajectory holds no pose to evaluate.
std::string emptyTrajectoryReason(std::int32_t index, const bv::RecordedTrajectoryPoses& trajectory,
                                  const MetricsRunKind& run)
{
    // The order of the tests decides which reason is given. Predictions come first because the
    // tracked-frame reasons below do not apply to them; the run mode comes before the failed
    // frames, and the missing filter is named only when no failed frame explains the gap.
    if (index == 2)
        return "no pose prediction was recorded (the engine records one for each "
               "predictCameraPose call of a tracked run, at least 5 ms after the one before)";
    if (!run.recordsTrackedFrames)
        return "the engine records tracked frames only with its tracking back end, not in the "
               "live modes (1 and 4)";
    if (!trajectory.failedFrameTimes.empty())
        return bv::formatString(
            "none of the %zu frames was counted as tracked: a frame counts when the tracker reports "
            "it ready, not lost, in its model's view and with both quality flags set (a dense "
            "tracker's first is its convergence)",
            trajectory.failedFrameTimes.size());
    if (index == 1)
        return "the tracker runs no pose filter, so there is no pose from before it";
    return "no frame was given to the tracker";
}

// Says why a description gives no trajectory figures: it names no kind of reference, or its
// reference holds no pose.
void logNoReferencePoses(const GroundTruthConfig& config)
{
    namespace gt = groundtruth_keys;
    // A missing reference kind is separated from a reference that was named but yielded no pose,
    // since the first is cured in the description and the second in the file it points to.
    if (config.type == GroundTruthConfig::Type::None) {
        BV_LOG_WARNING("No trajectory metrics: \"dataset_groundTruth\" gives no \"%s\" (for a "
                       "ground-truth CSV file \"%s\"; \"%s\" means no ground truth).",
                       gt::kType, "gravity_negative_y", "none");
        return;
    }
    BV_LOG_WARNING("No trajectory metrics: the ground truth (\"%s\" \"%s\") holds no pose; the "
                   "log above says what could not be read.",
                   gt::kGroundTruthPath, config.groundTruthPath.c_str());
}

} // namespace

// Converts a sample log into the evaluator's form. raw, rawHighAccuracy and window.samples are
// parallel lists, as are finalized and window.secondarySamples; the loops index one by the other,
// so samplesIn and secondarySamplesIn must return one pose per sample in the same order.
bv::RecordedTrajectoryPoses recordedTrajectoryOf(const TrackingSampleLog& window)
{
    bv::RecordedTrajectoryPoses out;
    out.sensorKind = std::int32_t(window.frame);
    // The times are those of the window's own frame kind. Where that time is NaN, the loop below
    // takes colorTime, or frameTime if colorTime is NaN too: with colorTime 12.5 the pose gets
    // 12.5, and with colorTime NaN and frameTime 12.4 it gets 12.4. If both are NaN the pose keeps
    // a NaN time and lies in no evaluated span.
    out.raw = window.samplesIn(window.frame);
    // A sample without the time of its frame kind (a prediction has no frame timestamp) keeps its
    // other time.
    for (std::size_t i = 0; i < out.raw.size(); ++i)
        if (std::isnan(out.raw[i].timestamp))
            out.raw[i].timestamp = std::isnan(window.samples[i].colorTime) ? window.samples[i].frameTime
                                                                          : window.samples[i].colorTime;
    out.rawHighAccuracy.reserve(window.samples.size());
    for (const TrackingSample& sample : window.samples)
        out.rawHighAccuracy.push_back(sample.statusFlag);
    // Secondary samples have their own time fields, so the same fallback is repeated against
    // window.secondarySamples rather than reusing the times chosen for raw.
    out.finalized = window.secondarySamplesIn(window.frame);
    for (std::size_t i = 0; i < out.finalized.size(); ++i)
        if (std::isnan(out.finalized[i].timestamp))
            out.finalized[i].timestamp = std::isnan(window.secondarySamples[i].colorTime)
                                             ? window.secondarySamples[i].frameTime
                                             : window.secondarySamples[i].colorTime;
    out.failedFrameTimes = window.untrackedTimes;
    return out;
}

// Declares each evaluator option with its default, so later lookups with at() find a value even
// when the JSON names none. The time offset is bound to the caller's variable by address: that
// variable must outlive the use of the set, and its initial value is what remains when no offset
// is given.
bv::OptionSet makeEvaluatorOptionSet(double* timeOffset)
{
    using bv::Option;
    using bv::OptionValue;
    // The default bounds are the lowest and highest finite doubles, so without bounds in the JSON
    // each finite time is inside the span. The default comment takes the local time at the moment
    // the set is built.
    bv::OptionSet set("evaluator");
    set.addOptions({
        Option(metricsSelectionOptionName(), "",
               OptionValue(std::vector<OptionValue>{OptionValue(0.033), OptionValue(0.066),
                                                    OptionValue(0.166), OptionValue(0.333)})),
        Option(metricsLowerBoundOptionName(), "", OptionValue(std::numeric_limits<double>::lowest())),
        Option(metricsUpperBoundOptionName(), "", OptionValue(std::numeric_limits<double>::max())),
        Option(keys::kSerialNumber, kRemovedDescription, OptionValue(kDefaultSensorSerial)),
        Option(keys::kHeadsetModel, kRemovedDescription, OptionValue(kDefaultHeadsetModel)),
        Option(keys::kComment, kRemovedDescription,
               OptionValue("Generated from PECppCore on " +
                           bv::formattedStringFromLocaltime(kLocalTimeFormat))),
        Option(keys::kSource, kRemovedDescription, OptionValue("Unknown")),
        Option(keys::kRectifiedFromRaw, kRemovedDescription, OptionValue(Pose3f())),
        Option(keys::kTimeOffset, kRemovedDescription, OptionValue(timeOffset)),
    });
    return set;
}

// Carries the settings made for one trajectory index (0 to 2) over to the evaluator's field names.
// The names differ on the two sides: the selection becomes the stationary windows, and the labels
// become the suffixes of the float files.
bv::TrajectoryEvaluatorOptions makeTrajectoryEvaluatorOptions(const bv::OptionSet& options,
                                                              const std::string& metricsPrefix,
                                                              std::int32_t index)
{
    const MetricsEvaluationSettings settings =
        makeMetricsEvaluationSettings(options, metricsPrefix, index);
    bv::TrajectoryEvaluatorOptions out;
    out.evaluateFrameQuality = settings.trackerOutput;
    out.floatFilePrefix = settings.fileStem;
    out.floatFileSuffixes = settings.labels;
    out.outputDirectory = settings.outputFolder;
    out.trajectoryName = settings.kindName;
    out.stationaryWindows = settings.selection;
    out.startTime = settings.lowerBound;
    out.endTime = settings.upperBound;
    return out;
}

// metrics is both input and output: each trajectory that yields figures is merged into it at once,
// so an exception thrown later leaves the earlier ones in place. Unusable options throw; a
// trajectory without figures is logged and does not stop the others.
void computeAndSaveMetrics(const Json& optionsJson, const bv::EvaluationReference& reference,
                           Json& metrics, const std::string& metricsPrefix,
                           const std::string& posesPrefix,
                           const RecordedTrajectories& recorded, const MetricsRunKind& run)
{
    // Comes before the options are read, so with an empty reference even an invalid option raises
    // no error. The message for this case is logged by saveMetrics.
    if (reference.poses().empty())
        return;
    const std::int32_t kind = reference.kind();
    // NaN stands for "no offset given", which keeps it distinct from an explicit offset of 0. It
    // has to be set before the option set takes its address.
    double timeOffset = std::numeric_limits<double>::quiet_NaN();
    bv::OptionSet options = makeEvaluatorOptionSet(&timeOffset);
    // The selection takes the JSON value as it is (a list whose elements may be "nan" strings;
    // anything else is refused when the settings are made), not converted into the default's
    // element types.
    if (optionsJson.isObject() && optionsJson.hasMember(metricsSelectionOptionName()))
        options.setOption(bv::Option(metricsSelectionOptionName(), "", bv::OptionValue()));
    // Writes timeOffset through the bound pointer, so the offset may be read only after this line.
    // The range test below is written as a negated comparison and also refuses an infinite offset.
    options.assignFromJson(optionsJson);
    // The offset moves every recorded time: beyond this it leaves no time the reference has (and
    // far beyond, adds so much that the times no longer differ).
    if (!std::isnan(timeOffset) && !(std::abs(timeOffset) <= kMaxMetricsTimeOffset))
        bv::throwOptionInvalidValue(keys::kTimeOffset,
                                    bv::formatString("%g s: at most %g s either way", timeOffset,
                                                     kMaxMetricsTimeOffset));

    // Declared outside the block because trajectories may point to it until the function ends. The
    // recorded trajectories are const and are copied only when there is an offset to add.
    RecordedTrajectories shifted;
    const RecordedTrajectories* trajectories = &recorded;
    if (!std::isnan(timeOffset)) {
        shifted = recorded;
        shiftTimes(shifted.tracked, timeOffset);
        shiftTimes(shifted.trackedPreUkf, timeOffset);
        shiftTimes(shifted.predicted, timeOffset);
        // From here on all times are shifted ones, so the start and end options are compared with
        // shifted times: with an offset of 5, a pose recorded at 10 s is inside a span from 14 s
        // to 16 s.
        trajectories = &shifted;
    }

    // A reference kind the evaluator does not compare gives no trajectory any figure: said once.
    const bool evaluatedKind = kind == std::int32_t(bv::ReferenceKind::StillDevice) ||
                               kind == std::int32_t(bv::ReferenceKind::PoseFile) ||
                               kind == std::int32_t(bv::ReferenceKind::GroundTruth) ||
                               kind == std::int32_t(bv::ReferenceKind::GroundTruthAlternative);
    if (!evaluatedKind)
        BV_LOG_INFO("No trajectory metrics: reference kind %d compares no trajectory.", kind);

    // Order must match kMetricsMembers and kTrajectoryNames, since one index selects from all
    // three.
    const bv::RecordedTrajectoryPoses* recordedLists[] = {
        &trajectories->tracked, &trajectories->trackedPreUkf, &trajectories->predicted};
    // Evaluates one trajectory; its figures, or null with the reason logged once. The tracked
    // trajectory keeps the (unset) figures of a failed evaluation.
    const auto evaluateTrajectory = [&](std::int32_t index, bv::TrajectoryEvaluator& evaluator,
                                        const bv::TrajectoryEvaluatorOptions& span) {
        const bv::RecordedTrajectoryPoses& trajectory = *recordedLists[index];
        if (trajectory.raw.empty()) {
            // For a reference kind that is not compared, the single notice above already explains
            // the missing figures, so neither an empty nor a filled trajectory adds another
            // message.
            if (evaluatedKind)
                BV_LOG_INFO("No %s: %s.", kMetricsMembers[index],
                            emptyTrajectoryReason(index, trajectory, run).c_str());
            return Json();
        }
        if (!evaluatedKind)
            return Json();
        const bool evaluated = evaluator.evaluate(reference, trajectory, {0});
        // Read even after a failed evaluation, because the tracked trajectory may return these
        // figures below.
        const Json figures = rawMetricsOf(evaluator);
        if (evaluated)
            return figures;
        // The results pointer may be null and the failure text may be empty; both cases fall back
        // to a general reason, so the log message is never left without one.
        const std::shared_ptr<const bv::TrajectoryEvaluator::Results> results = evaluator.rawResults();
        std::string why = results && !results->failure.empty() ? results->failure
                                                               : std::string("it was not evaluated");
        // Replaces the evaluator's own reason, because the message then names the two options that
        // exclude the poses, which is what the user can change. One pose inside the span is enough
        // to keep the evaluator's reason.
        if (!anyPoseInSpan(trajectory, span))
            why = outsideSpanReason(trajectory, span);
        if (index == 0 && !figures.isNull()) {
            BV_LOG_WARNING("The %s trajectory's figures in %s are unset: %s.", kTrajectoryNames[index],
                           kMetricsMembers[index], why.c_str());
            return figures;
        }
        BV_LOG_WARNING("No %s (the %s trajectory, %zu poses): %s.", kMetricsMembers[index],
                       kTrajectoryNames[index], trajectory.raw.size(), why.c_str());
        return Json();
    };

    const bv::TrajectoryEvaluatorOptions trackedOptions =
        makeTrajectoryEvaluatorOptions(options, metricsPrefix, 0);
    // Lives until the end of the function, unlike the evaluators in the loop below, because the
    // side files need its alignment result after the evaluation.
    bv::TrajectoryEvaluator tracked(trackedOptions);
    const Json trackedMetrics = evaluateTrajectory(0, tracked, trackedOptions);
    // A null result adds no member at all, so a reader of the results file must expect any of the
    // three members to be absent.
    if (!trackedMetrics.isNull())
        metrics = bv::mergeJson(metrics, object(kMetricsMembers[0], trackedMetrics));
    for (std::int32_t index = 1; index <= 2; ++index) {
        const bv::TrajectoryEvaluatorOptions evaluatorOptions =
            makeTrajectoryEvaluatorOptions(options, metricsPrefix, index);
        bv::TrajectoryEvaluator evaluator(evaluatorOptions);
        const Json figures = evaluateTrajectory(index, evaluator, evaluatorOptions);
        if (!figures.isNull())
            metrics = bv::mergeJson(metrics, object(kMetricsMembers[index], figures));
    }

    // The side files below are built from the tracked trajectory's alignment, so without tracked
    // figures there is nothing to write. Figures of the other two trajectories are already merged
    // and stay.
    if (trackedMetrics.isNull())
        return;
    if (kind == std::int32_t(bv::ReferenceKind::PoseFile) && !posesPrefix.empty()) {
        const bv::TrajectoryAlignmentResult alignment = tracked.alignmentResult(0);
        writeTextFile(posesPrefix + ".trackerWorldFromLiveCsvWorld.json",
                      "// Generated by the Kelvora engine: the tracker output aligned with the live "
                      "tracker poses\n" +
                          object("trackerWorldFromLiveCsvWorld",
                                 bv::poseToJsonArray(alignment.world1FromWorld0))
                              .dump());
    }
    // Matches this one kind: the alternative ground-truth kind and the still device get figures
    // but no calibration.
    if (kind == std::int32_t(bv::ReferenceKind::GroundTruth)) {
        const Pose3f device0FromDevice1 = tracked.alignmentResult(0).device0FromDevice1;
        const std::string serial = options.at(keys::kSerialNumber).value.asString();
        const std::string comment = options.at(keys::kComment).value.asString();
        const std::string source = options.at(keys::kSource).value.asString();
        const std::string model = options.at(keys::kHeadsetModel).value.asString();
        // The type is checked before asPose because the value may have come from the JSON. The
        // throw happens after the figures were merged, so saveMetrics logs it and still writes
        // them, without the calibration file.
        const bv::OptionValue& rectified = options.at(keys::kRectifiedFromRaw).value;
        if (rectified.type() != bv::OptionValue::Type::Pose)
            bv::throwBareException();
        const Pose3f rectifiedFromRaw = rectified.asPose();
        // Read right to left: a raw-camera pose goes first into the rectified camera's frame, then
        // into the lighthouse device's frame. Swapping the factors would chain frames that do not
        // meet.
        const Pose3f lighthouseFromRaw = device0FromDevice1 * rectifiedFromRaw;
        // A pose holding NaN counts as unknown. In stereo mode the calibration is then neither
        // printed nor written; otherwise it is made without the two rectified entries.
        const bool rectifiedKnown = !rectifiedFromRaw.hasNaN();
        if (rectifiedKnown || !run.stereoMode) {
            Json calibration = Json(Json::object{
                {serial, Json(Json::object{
                             {"__comment", comment},
                             {"__source", source},
                             {"bvRawRefCamFromLighthouseDriverRef",
                              bv::poseToJsonArray(lighthouseFromRaw.inversed())},
                             {"__debug_lighthouseDriverRefFromBvRawRefCamera",
                              bv::poseToJsonArray(lighthouseFromRaw)},
                             {"viveModel", model},
                         })},
                {"headsetSerialNumber", serial},
            });
            // Uses the serial as key again so that the two entries land beside the five above.
            // This needs mergeJson to join nested objects: replacing the whole member would lose
            // those five.
            if (rectifiedKnown)
                calibration = bv::mergeJson(
                    calibration,
                    object(serial, Json(Json::object{
                                       {"__debug_lighthouseDriverRefFromBvRectifiedRefCamera",
                                        bv::poseToJsonArray(device0FromDevice1)},
                                       {"__bvRectifiedRefCamFromRaw",
                                        bv::poseToJsonArray(rectifiedFromRaw)},
                                   })));
            // The notice is for a headset run against its lighthouse: with no serial given the
            // reference is another ground-truth system, and the side file alone keeps the
            // alignment.
            if (serial != kDefaultSensorSerial)
                std::cerr << "The tracker poses were aligned with the lighthouse poses; this goes "
                             "into the sensor's sensorsFromLighthouse calibration file:\n"
                          << calibration.dump() << "\n";
            // Independent of the notice above: a run with the default serial prints nothing but
            // still gets its file, and an empty prefix suppresses the file but not the notice.
            if (!posesPrefix.empty())
                writeTextFile(posesPrefix + ".sensorsFromLighthouse.json", calibration.dump());
        }
    }
}

// The result tells whether the folders could be made and the results file was written. Failed
// trajectory metrics or side files do not change it; they show up in the log and as absent members
// or files.
bool saveMetrics(const std::string& folder, bool computeMetrics, const std::string& optionsText,
                 const std::string& groundTruthText, const std::string& alignmentPath,
                 const MetricsRun& run)
{
    Json statistics = Json(Json::object{{"algo", "XRService bvr replay"}, {"dataset", "Dataset_name"}});
    const std::string metricsFolder = folder + "/metrics";
    const std::string posesFolder = folder + "/poses";
    try {
        // Made before any computing, since without the metrics folder the results have no place to
        // go. A failure here ends the call, while one for the poses folder costs just the
        // trajectory part.
        bv::createDirectoryTree(folder);
        bv::createDirectoryTree(metricsFolder);
    } catch (const std::exception& e) {
        BV_LOG_ERROR("Cannot create the metrics folder %s: %s", metricsFolder.c_str(), e.what());
        return false;
    }
    // Merged before the trajectory metrics so that the tracking statistics are in the file
    // whatever happens in the block below.
    statistics = bv::mergeJson(statistics, run.trackingStatistics);

    if (computeMetrics) {
        try {
            std::string error;
            const Json options = Json::parse(optionsText, error);
            Json description = Json::parse(groundTruthText, error);
            if (!alignmentPath.empty()) {
                const Json alignment = bv::readJsonFile(alignmentPath, error);
                if (alignment.isNull())
                    BV_LOG_ERROR("Cannot read the alignment file %s: %s", alignmentPath.c_str(),
                                 error.c_str());
                // Each member of the alignment data is merged into the description at top level,
                // so this must happen before the configuration is built from it.
                for (const auto& [key, value] : alignment["lightHouseAlignmentData"].objectItems())
                    description = bv::mergeJson(description, object(key, value));
            }
            GroundTruthConfig config;
            GroundTruthConfig::fromJson(config, description["dataset_groundTruth"],
                                        description["algoDesc_groundTruth"], "ignore_me.bvr");
            // Inside the try block, so that a folder that cannot be created is logged like other
            // trajectory failures and the results file is still written.
            bv::createDirectoryTree(posesFolder);
            const GroundTruthReference reference(config);
            if (reference.poses().empty())
                logNoReferencePoses(config);
            // statistics is passed by reference and grows during the call; if the call throws, the
            // catch below keeps the members merged so far.
            computeAndSaveMetrics(options, reference, statistics, metricsFolder + kLiveStem,
                                  posesFolder + kLiveStem, run.trajectories, run.kind);
        } catch (const std::exception& e) {
            BV_LOG_ERROR("The trajectory metrics were not computed: %s", e.what());
        }
    }

    return writeTextFile(metricsFolder + "/" + kStatisticsFileName, statistics.dump() + "\n");
}

// The member is present in either case: without a registry the result is
// {"internalTrackingMetrics": null}, so readers have to accept null there.
Json trackingStatisticsJson(const MetricsRegistry* filled)
{
    return object("internalTrackingMetrics", filled ? filled->toJson() : Json());
}

// Writes the statistics alone, with no trailing newline. Unlike saveMetrics it creates no folder,
// so the parent folder of path must exist or the call logs an error and returns false.
bool dumpTrackingStatistics(const std::string& path, const Json& statistics)
{
    return writeTextFile(path, statistics.dump());
}

} // namespace PE
