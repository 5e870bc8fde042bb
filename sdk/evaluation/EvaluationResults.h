#pragma once

#include "evaluation/TrajectoryAlignmentResult.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// What a trajectory evaluation reports for one list of a recorded trajectory: tracker frame
// quality, the alignment against the reference, the jitter, the relative motion from the first to
// the last pose and the stationary errors. Every measure starts "not computed": NaN for measures,
// -1 for counts.

namespace bv {

struct FrameQuality {
    std::int32_t numInitializationFrames = -1;
    std::int32_t numTrackerFrames = -1;
    std::int32_t numTrackedFramesWithHighQuality = -1;
    std::int32_t numTrackerFailedFrames = -1;
    float percentTrackedFramesWithHighQuality = unsetFloat();
    float percentTrackedFrames = unsetFloat();
};

// The high-frequency part of the tracker's position error against the aligned reference
// (metres): over the whole run and the largest over sub-sequences.
struct JitterNorms {
    double medianNorm = unsetDouble();
    double meanNorm = unsetDouble();
    double maxSubSequenceMedianNorm = unsetDouble();
    double maxSubSequenceMeanNorm = unsetDouble();
};

// The tracker's relative motion from its first to its last evaluated pose against the
// reference's between the same two times.
struct RelativeFirstLastPose {
    bool valid = false;
    Pose3f estimatedMotion;
    Pose3f referenceMotion;
    double lengthRatio = unsetDouble();
    double relativeTranslationError = unsetDouble(); // metres
    double relativeRotationError = unsetDouble();    // degrees
    float translationDifference[3] = {unsetFloat(), unsetFloat(), unsetFloat()};
};

// A span of time (seconds, tracker clock) during which the device was held still.
struct StationaryInterval {
    double start = 0.0;
    double end = 0.0;
};
using StationaryIntervals = std::vector<StationaryInterval>;

// The relative errors over one window length, one entry per evaluated start sample.
struct StationaryWindowResult {
    double window = unsetDouble(); // seconds
    std::vector<double> times;
    std::vector<double> rotationErrors;            // degrees
    std::vector<double> translationErrors;         // metres
    std::vector<double> relativeRotationErrors;    // error / (reference angle + 0.3)
    std::vector<double> relativeTranslationErrors; // error / (reference length + 0.004)
    std::vector<double> rotationSpeeds;            // degrees per second of the reference
    std::vector<double> translationSpeeds;         // metres per second of the reference
    std::vector<double> flowErrors;                // pixels
    std::vector<double> stationaryFlowErrors;      // pixels per second, 0 while moving
    std::vector<double> stationaryRotationErrors;
    std::vector<double> stationaryTranslationErrors;
    std::vector<std::pair<float, float>> stationaryCenterFlows;
    double areaUnderCurve = unsetDouble();
};

struct StationaryErrors {
    std::vector<StationaryWindowResult> windows;
    double aggregatedAreaUnderCurve = unsetDouble();
};

struct TrajectoryEvaluationResults {
    FrameQuality frameQuality;
    TrajectoryAlignmentResult alignment;
    JitterNorms jitter;
    RelativeFirstLastPose relativeFirstLastPose;
    StationaryErrors floatMetrics;
    PoseTrajectory estimated;      // the tracker poses evaluated
    PoseTrajectory referencePoses; // the reference poses evaluated
    // Why the evaluation failed, for its caller to report; empty after a success.
    std::string failure;

    // A fresh record: control block and record in one allocation.
    static std::shared_ptr<TrajectoryEvaluationResults> create()
    {
        return std::make_shared<TrajectoryEvaluationResults>();
    }
};

} // namespace bv

// The stationary intervals the reference configuration rebuilds from its aligned poses
// (rebuildMotionSegments); the reference configuration holds it by shared pointer.
struct MotionSegmentList {
    bv::StationaryIntervals intervals;
};
