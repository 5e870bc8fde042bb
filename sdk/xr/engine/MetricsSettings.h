#pragma once

// Two helpers of the engine core's evaluation work: the evaluation settings of one kind of
// recorded trajectory (where its results go and which part of it is evaluated), and the one-line
// summary of prediction errors written to the profiling file "predictionQuality.plot".

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bv {
class OptionSet;
}

namespace KV {
class ProfilingFileLogger;
}

namespace PE {

// Kinds of recorded trajectories, with the names their output folders take.
enum TrajectoryKind : std::int32_t {
    TrajectoryKindTracked = 0,       // "tracked"
    TrajectoryKindTrackedPreUkf = 1, // "trackedPreUkf": before the inertial filter
    TrajectoryKindPredicted = 2,     // "predicted" (also every other value)
};
const char* trajectoryKindName(std::int32_t kind);

struct MetricsEvaluationSettings {
    bool trackerOutput = true;             // false for predicted trajectories only
    std::string fileStem;                  // the output path after its last '/'
    std::map<std::int32_t, std::string> labels;
    std::string outputFolder;              // the output path before its last '/'
    std::string kindName;                  // trajectoryKindName
    std::vector<double> selection;         // the first metrics option
    std::string note;
    double tolerance = 0.01;
    double lowerBound = std::numeric_limits<double>::lowest(); // the second metrics option
    double upperBound = std::numeric_limits<double>::max();    // the third metrics option
};

// The names of the three metrics options (entries 1700 to 1702 of the text table).
const char* metricsSelectionOptionName();
const char* metricsLowerBoundOptionName();
const char* metricsUpperBoundOptionName();

// The most stationary-error windows (metricsSelection) an evaluation takes.
constexpr int kMaxStationaryWindows = 32;

// The settings of one trajectory kind. The options must hold the three metrics options: the
// first a list of at most kMaxStationaryWindows numbers (a string reading "nan" in any letter
// case is NaN), the other two numbers. A missing option throws std::out_of_range ("invalid
// map<K, T> key"); a first option that is not a list, or is longer, and a string element other
// than nan throw OptionInvalidValueException naming the key. With a non-empty output path the file stem, output folder, label
// {0: ""} and kind name are set and the folder "<output folder>/<kind name>" is created with its
// parents (std::filesystem::filesystem_error when it cannot be).
MetricsEvaluationSettings makeMetricsEvaluationSettings(const bv::OptionSet& options,
                                                        const std::string& outputPath,
                                                        std::int32_t kind);

// The relative errors of one pose prediction: rotation about x, y, z, translation along x, y, z;
// NaN where not measured.
struct PredictionErrorSample {
    float errors[6];
};

// The summary line of a batch: "<start> <gap> \t rx3 <avg> <min> <max> <count> \t ry8 ... tz28 ...\n"
// (three decimals), each group over the samples whose component is not NaN, zeros for a group
// without any.
std::string predictionQualitySummaryLine(const std::vector<PredictionErrorSample>& samples,
                                         double monitorStartTime, double testedGap);

// The plot file: created (truncated) with its header in the profiling folder when the object is
// made; closed, so that every write is skipped, when it cannot be.
class PredictionQualityPlot
{
public:
    PredictionQualityPlot();
    ~PredictionQualityPlot();
    PredictionQualityPlot(const PredictionQualityPlot&) = delete;
    PredictionQualityPlot& operator=(const PredictionQualityPlot&) = delete;

    bool isOpen() const;
    // Appends the batch's summary line and flushes it.
    void write(const std::vector<PredictionErrorSample>& samples, double monitorStartTime,
               double testedGap);

private:
    std::unique_ptr<KV::ProfilingFileLogger> m_logger;
};

} // namespace PE
