#pragma once

#include "evaluation/EvaluationReference.h"

#include <json/Json.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Measures how well one recorded tracker trajectory agrees with the run's reference: cuts both to
// a time window (and a common start when asked), aligns them, and adds the jitter, the stationary
// errors, the frame-quality counts and the first-to-last relative motion. The raw and the
// finalized list each get their own results. Runs on the caller's thread; not copied.

namespace bv {

struct TrajectoryEvaluatorOptions {
    bool evaluateFrameQuality = false; // false for the predicted trajectory
    std::string floatFilePrefix;       // name part of the CSV files; empty: no files
    std::map<std::int32_t, std::string> floatFileSuffixes; // by list index (0 raw, 1 finalized)
    std::string outputDirectory;      // the trajectory's CSV folder lies below it
    std::string trajectoryName;       // "tracked", "trackedPreUkf" or "predicted"
    std::vector<double> stationaryWindows; // seconds
    double startTime = -std::numeric_limits<double>::max(); // evaluated estimated times
    double endTime = std::numeric_limits<double>::max();
};

class TrajectoryEvaluator
{
public:
    using Results = TrajectoryEvaluationResults;

    explicit TrajectoryEvaluator(const TrajectoryEvaluatorOptions& options);
    TrajectoryEvaluator(const TrajectoryEvaluator&) = delete;
    TrajectoryEvaluator& operator=(const TrajectoryEvaluator&) = delete;

    // Evaluates the lists asked for (0 raw, 1 finalized; others ignored) against the reference.
    // False when the reference has no poses, an asked-for list is empty, an evaluation fails, or
    // the kind is not evaluated (kind 2: true only when no list was asked for).
    bool evaluate(const EvaluationReference& reference, const RecordedTrajectoryPoses& trajectory,
                  const std::vector<std::int32_t>& lists);

    // A fresh record for the list, replacing the previous one.
    std::shared_ptr<Results> resetResults(bool raw);
    std::shared_ptr<const Results> rawResults() const { return m_rawResults; }
    std::shared_ptr<const Results> finalizedResults() const { return m_finalizedResults; }
    // A copy of the list's alignment (0 raw, 1 finalized), a default one for other indices or a
    // list not evaluated.
    TrajectoryAlignmentResult alignmentResult(std::int32_t list) const;
    const TrajectoryAlignmentOptions& lastAlignmentOptions() const { return m_lastAlignment; }

    // {"rawTrajectoryMetrics": …, "finalizedTrajectoryMetrics": …} for the lists evaluated; writes
    // the stationary CSV files when floatFilePrefix is set and, when the reference asked for
    // relative error windows, the list's "<trajectoryName>/<floatFilePrefix><suffix>.results.
    // relativeErrorWindows.csv" (writeRelativeErrorWindowsCsv) below outputDirectory.
    kvjson::Json toJson() const;

    FrameQuality computeFrameQuality(double start, double end,
                                     const RecordedTrajectoryPoses& trajectory) const;
    // The samples from the first not before start to the last not after end.
    static PoseTrajectory selectTimeRange(const PoseTrajectory& trajectory, double start,
                                          double end);

private:
    bool evaluateAgainstStillDevice(const EvaluationReference& reference,
                                    const RecordedTrajectoryPoses& trajectory, bool raw);
    bool evaluateAgainstPoseFile(const EvaluationReference& reference,
                                 const RecordedTrajectoryPoses& trajectory, bool raw);
    bool evaluateAgainstGroundTruth(const EvaluationReference& reference,
                                    const RecordedTrajectoryPoses& trajectory, bool raw);
    // The list cut to the time window (and, when the settings ask, both lists to a common
    // start) into results.estimated; false when either list ends up empty.
    bool selectEstimated(const PoseTrajectory& list, const EvaluationReferenceSettings& settings,
                         Results& results) const;
    JitterNorms computeJitter(const TrajectoryAlignmentResult& alignment) const;
    kvjson::Json listJson(const Results& results, std::int32_t list) const;

    TrajectoryEvaluatorOptions m_options;
    std::shared_ptr<Results> m_finalizedResults;
    std::shared_ptr<Results> m_rawResults;
    TrajectoryAlignmentOptions m_lastAlignment;
    EvaluationReferenceSettings m_referenceSettings;
};

} // namespace bv
