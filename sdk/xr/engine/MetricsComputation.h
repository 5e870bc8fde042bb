#pragma once

// The engine's trajectory metrics after a run: its three recorded trajectories (tracked, tracked
// before the inertial filter, predicted) evaluated against the run's reference, the figures
// merged into one metrics document, the evaluator's CSV files below the metrics folder and, for
// live pose files and lighthouse references, a calibration side file beside the poses.
//
// Files written under <folder> by saveMetrics:
//   metrics/liveTrackerMetrics.results.json        the metrics document
//   metrics/<tracked|trackedPreUkf|predicted>/live.results.float.*.csv
//   poses/live.trackerWorldFromLiveCsvWorld.json    reference kind 3
//   poses/live.sensorsFromLighthouse.json           reference kind 4
// All paths are joined with '/'.

#include "evaluation/EvaluationReference.h"
#include "evaluation/TrajectoryEvaluator.h"

#include <json/Json.h>

#include <cstdint>
#include <string>

class MetricsRegistry;
struct GroundTruthConfig;
struct TrackingSampleLog;

namespace bv {
class OptionSet;
}

namespace PE {

// The engine core's recorded trajectories, as poses.
struct RecordedTrajectories {
    bv::RecordedTrajectoryPoses tracked;
    bv::RecordedTrajectoryPoses trackedPreUkf; // the inner tracker's states
    bv::RecordedTrajectoryPoses predicted;
};

// A prediction-quality window as the evaluator reads it: its samples and secondary samples
// expressed in the window's frame of reference (its sensor kind), the high-accuracy flag of each
// sample and the times of the frames that were not tracked.
bv::RecordedTrajectoryPoses recordedTrajectoryOf(const TrackingSampleLog& window);

// Names of the evaluator options (the members of the metrics options JSON). The first three are
// the metrics options of every trajectory (MetricsSettings.h): "metricsSelection", the stationary
// window lengths (seconds; "nan" elements allowed), and "metricsLowerBound" / "metricsUpperBound",
// the span of estimated times evaluated (seconds).
namespace evaluator_options {
inline constexpr const char* kSerialNumber = "serial_number";
inline constexpr const char* kHeadsetModel = "headset_model";
inline constexpr const char* kComment = "calibration_comment";
inline constexpr const char* kSource = "calibration_source";
inline constexpr const char* kRectifiedFromRaw = "rectified_from_raw_reference_camera";
inline constexpr const char* kTimeOffset = "time_offset"; // seconds added to recorded times
} // namespace evaluator_options

// The largest time offset (seconds either way) the evaluator options take.
constexpr double kMaxMetricsTimeOffset = 1e9;

inline constexpr const char* kDefaultSensorSerial = "YOUR_SENSOR_SERIAL_HERE";
inline constexpr const char* kDefaultHeadsetModel = "YOUR_HEADSET_MODEL_HERE";

// The evaluator option set "evaluator" with its defaults; the time-offset option is bound to
// `timeOffset` (NaN by default), which must outlive the set.
bv::OptionSet makeEvaluatorOptionSet(double* timeOffset);

// The evaluator options of trajectory `index` (0 tracked, 1 pre-UKF, 2 predicted), from the
// trajectory's evaluation settings (makeMetricsEvaluationSettings over the set's metrics
// options). With a metrics prefix ("<metrics folder>/live") its CSV files go below
// "<metrics folder>/<name>", which is created with its parents.
bv::TrajectoryEvaluatorOptions makeTrajectoryEvaluatorOptions(const bv::OptionSet& options,
                                                              const std::string& metricsPrefix,
                                                              std::int32_t index);

// How the engine ran, for the reasons a trajectory gives no figures.
struct MetricsRunKind {
    // The engine runs a multi-camera mode, where the lighthouse file needs the rectified-from-raw
    // pose.
    bool stereoMode = false;
    // The engine records its tracked frames (the tracking back end; the live back end of modes 1
    // and 4 records none).
    bool recordsTrackedFrames = true;
};

// Evaluates the trajectories against the reference and merges
// {"trackedTrajectoryMetrics", "trackedPreUkfTrajectoryMetrics", "predictedTrajectoryMetrics"}
// (those evaluated) into `metrics`; writes the side files under the poses prefix. Nothing
// happens when the reference has no poses. Every trajectory that gives no figures says why in
// one log line: one with no pose (the reason from the run: a live mode, no frame the tracker
// counted as tracked, no prediction asked for), a reference kind that is not evaluated, or an
// evaluation that failed (the evaluator's reason). The tracked trajectory's member is still
// merged after a failed evaluation (its figures unset); no side file is written without it.
// Option members that name no option or do not fit it, and a time offset beyond
// kMaxMetricsTimeOffset, throw the option errors before anything is evaluated.
void computeAndSaveMetrics(const kvjson::Json& options, const bv::EvaluationReference& reference,
                           kvjson::Json& metrics, const std::string& metricsPrefix,
                           const std::string& posesPrefix,
                           const RecordedTrajectories& trajectories, const MetricsRunKind& run);

// {"internalTrackingMetrics": the snapshot's JSON form}; null in place of the form when the back
// end did not fill a snapshot (`filled` null).
kvjson::Json trackingStatisticsJson(const MetricsRegistry* filled);

// The private API's statistics dump: the compact JSON text, without a final line break, in the
// file at `path` (created or truncated). False, logged, when it cannot be written.
bool dumpTrackingStatistics(const std::string& path, const kvjson::Json& statistics);

// What the private API's metrics call needs of the engine core.
struct MetricsRun {
    kvjson::Json trackingStatistics; // {"internalTrackingMetrics": ...}
    RecordedTrajectories trajectories;
    MetricsRunKind kind;
};

// The private API's metrics call: creates <folder>/metrics, merges the run's statistics into
// {"algo": "XRService bvr replay", "dataset": "Dataset_name"}, and, with computeMetrics, parses
// the options and the ground-truth description ({"dataset_groundTruth": ...,
// "algoDesc_groundTruth": ...}; the members of "lightHouseAlignmentData" of the JSON file at
// alignmentPath, when given, merged in), creates <folder>/poses and computes the metrics. Writes
// the document as one line to <folder>/metrics/liveTrackerMetrics.results.json. Errors of the
// options or the description are logged and leave the metrics out; the document is still
// written. False when the document could not be written.
bool saveMetrics(const std::string& folder, bool computeMetrics, const std::string& optionsText,
                 const std::string& groundTruthText, const std::string& alignmentPath,
                 const MetricsRun& run);

} // namespace PE
