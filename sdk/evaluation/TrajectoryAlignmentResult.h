#pragma once

#include "evaluation/TrajectoryResampling.h"

#include <cstdint>
#include <vector>

// What the trajectory alignment is asked to do and what it reports: the solved world, device,
// scale and clock offset with the intervals compared, and the error figures measured under them.
// Conventions: trajectory 0 holds world0FromDevice0 poses on clock 0, trajectory 1
// world1FromDevice1 poses on clock 1; aFromB maps b coordinates into a; time1FromTime0 added to a
// clock-0 time gives the same instant on clock 1; lengths in the trajectories' unit (metres),
// angles in degrees where a name or comment says so. Unset values are NaN.

namespace bv {

// The alignment's settings. Default construction leaves the search settings unset (NaN): the
// evaluator fills them in from the reference's settings.
struct TrajectoryAlignmentOptions {
    double maxTimeShift = unsetDouble();   // s, largest shift the clock search tries each way
    double searchWindow = unsetDouble();   // s, longest run the clock search compares
    double resamplePeriod = unsetDouble(); // s, step of the common time grid
    double minOverlap = unsetDouble();     // s, shortest run the search accepts; NaN: none
    Pose3d knownDevice0FromDevice1;        // used when the device transform is not estimated
    bool optimizeDeviceRotation = false;
    bool optimizeDeviceTranslation = false; // callers set both device flags alike
    bool optimizeScale = false;
    bool optimizeTimeOffset = false;
    bool timeOffsetStartsAtZero = false;
    double maxTimeGap = unsetDouble(); // s, widest interval interpolated across; NaN: no limit
    bool searchTimeOffset = true;
    bool initialWorldFromFirstPoses = false; // only the alignment without time offset
    bool rotationOnly = false;
    bool translationOnly = false;
    bool refineDrift = false;
    std::vector<double> relativeErrorWindows; // s, window lengths of the relative errors
    double translationHistogramBinWidth = 0.0; // length unit
    std::int32_t translationHistogramBinCount = 0;
    double rotationHistogramBinWidth = 0.0; // degrees
    std::int32_t rotationHistogramBinCount = 0;
};

// Accumulated errors of the pairs whose trajectory-0 angular speed falls in one 50°/s bin.
struct AngularSpeedBin {
    std::int32_t count = 0;
    double sum = 0.0;
    double centre = 0.0; // degrees per second
};

struct HistogramBin {
    double centre = 0.0;
    double fraction = 0.0;
};
using ErrorHistogram = std::vector<HistogramBin>;

// The relative errors over the segments of one window length.
struct RelativeErrorWindowResult {
    double rmsTranslation = unsetDouble();
    double medianTranslation = unsetDouble();
    double p95Translation = unsetDouble();
    double rmsRotation = unsetDouble(); // degrees, as the two below
    double medianRotation = unsetDouble();
    double p95Rotation = unsetDouble();
    double segmentCount = unsetDouble();
    double windowLength = unsetDouble(); // s
    ErrorHistogram translationHistogram;        // endpoint translation errors
    ErrorHistogram rotationHistogram;           // endpoint rotation angles, degrees
    ErrorHistogram segmentTranslationHistogram; // the segments' RMS translation errors
    ErrorHistogram segmentRotationHistogram;    // the segments' RMS rotation errors, degrees
};

struct TrajectoryAlignmentResult {
    // The main solve.
    Pose3f world1FromWorld0;
    Pose3f device0FromDevice1;
    double scaleWorld1FromWorld0 = unsetDouble();
    double time1FromTime0 = unsetDouble();
    double optimizationCost = unsetDouble();
    // The drift solve: the main solve's world and the device fitted to relative motions.
    Pose3f world1FromWorld0DriftOptimized;
    Pose3f device0FromDevice1DriftOptimized;
    // Absolute times (start, end): the overlap under the solved offset, and each whole trajectory.
    double refinedComparisonInterval0[2] = {unsetDouble(), unsetDouble()};
    double refinedComparisonInterval1[2] = {unsetDouble(), unsetDouble()};
    double fullInterval0[2] = {unsetDouble(), unsetDouble()};
    double fullInterval1[2] = {unsetDouble(), unsetDouble()};
    // The clock search (or the runs after the solve): times relative to each grid's start.
    double startTime1From0 = unsetDouble();
    double comparisonInterval0[2] = {-1.0, -1.0};
    double comparisonInterval1[2] = {-1.0, -1.0};
    // The runs of the two trajectories that the error figures compare.
    SampledTrajectory comparedTrajectory0;
    SampledTrajectory comparedTrajectory1;

    // Absolute errors of the pairs.
    double rmseTranslationError = unsetDouble();
    double rmseRotationError = unsetDouble(); // degrees
    double maxTranslationError = unsetDouble();
    double maxRotationError = unsetDouble(); // degrees, largest per-axis Euler angle
    double meanRelativeTranslationError = unsetDouble(); // per second, consecutive motions
    double meanRelativeRotationError = unsetDouble();    // degrees per second
    double meanAngleErrorPerAxis[3] = {unsetDouble(), unsetDouble(), unsetDouble()}; // degrees
    double standardDeviationAngleErrorPerAxis[3] = {unsetDouble(), unsetDouble(), unsetDouble()};
    double meanTranslationErrorPerAxis[3] = {unsetDouble(), unsetDouble(), unsetDouble()};
    double standardDeviationTranslationErrorPerAxis[3] = {unsetDouble(), unsetDouble(),
                                                          unsetDouble()};
    // Relative pose error between the first and the last pair.
    double driftTranslationError = unsetDouble();
    double driftRotationError = unsetDouble(); // degrees
    // The translation error norm of every pair, in pair order.
    std::vector<double> translationErrors;
    // Squared rotation-vector norms (rad²) and squared translation errors by the angular speed of
    // trajectory 0: 15 bins of 50°/s, the last also holding everything faster.
    std::vector<AngularSpeedBin> rotationErrorsByAngularSpeed;
    std::vector<AngularSpeedBin> translationErrorsByAngularSpeed;
    // Inputs of the relative errors, copied from the options by the solve.
    std::vector<double> relativeErrorWindows;
    double translationHistogramBinWidth = 0.0;
    std::int32_t translationHistogramBinCount = 0;
    double rotationHistogramBinWidth = 0.0;
    std::int32_t rotationHistogramBinCount = 0;
    std::vector<RelativeErrorWindowResult> relativeErrorWindowResults;
    // The AR/VR figures of the drift solve: motion errors since the first pair, low-pass filtered.
    std::int64_t arvrSampleCount = 0;
    double arvrAlignmentMeanTranslationErrorCm = unsetDouble();
    double arvrAlignmentMeanRotationErrorDegrees = unsetDouble();
    double arvrAlignmentMaxTranslationErrorCm = unsetDouble();
    double arvrAlignmenttMaxRotationErrorDegrees = unsetDouble();

    // Unsets what a main solve writes: its outputs, the error figures and the refined and full
    // intervals. The drift poses, the search's start and the comparison intervals stay.
    void resetSolveOutputs();
    // Copies what a main solve writes (see resetSolveOutputs) from other.
    void copySolveOutputs(const TrajectoryAlignmentResult& other);
};

} // namespace bv
