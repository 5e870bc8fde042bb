#pragma once

#include "evaluation/EvaluationResults.h"

#include <cstdint>
#include <vector>

// What the trajectory evaluator needs of a run: the tracker's recorded lists as poses, and the
// run's reference (a device held still, a live pose file, an external ground truth) through a
// narrow interface that the engine implements over its reference configuration.

namespace bv {

// Reference kinds, by the value of the reference configuration's type.
enum class ReferenceKind : std::int32_t {
    StillDevice = 1,  // no external reference: the device is taken to be still
    NotEvaluated = 2, // loaded, not compared
    PoseFile = 3,     // a live pose file recorded beside the tracker
    GroundTruth = 4,  // an external ground-truth system
    GroundTruthAlternative = 5,
};

// Sensor kinds that carry no poses of their own.
constexpr std::int32_t kInvalidSensorKind = -1;
constexpr std::int32_t kUnknownSensorKind = -2;

// The reference's settings the evaluation reads (defaults as the reference configuration has
// them; seconds unless marked).
struct EvaluationReferenceSettings {
    Pose3d knownDevicePose;            // known device0FromDevice1; unset: not known
    bool deviceIsIdentity = false;     // device0FromDevice1 is the identity
    bool synchronizedStart = false;    // cut both lists to a common start, offset from zero
    bool sparseReference = false;      // compare at the reference's own timestamps
    bool estimateDevicePose = false;   // always estimate device0FromDevice1
    double searchWindow = 2000000.0;
    double maxTimeShift = 50.0;
    double resamplePeriod = 0.005;     // also the jitter's sample period
    double minOverlap = 10.0;
    double maxTimeGap = 0.5;
    bool optimizeScale = false;
    bool rotationOnly = false;
    bool translationOnly = false;
    bool searchTimeOffset = true;
    bool refineDrift = false;
    std::vector<double> relativeErrorWindows;
    double translationHistogramBinWidth = 0.0;
    std::int32_t translationHistogramBinCount = 0;
    double rotationHistogramBinWidth = 0.0; // degrees
    std::int32_t rotationHistogramBinCount = 0;
    double jitterSigma = 0.2;  // width of the jitter smoothing kernel
    double jitterWindow = 5.0; // length of the jitter sub-sequences
};

class EvaluationReference
{
public:
    virtual ~EvaluationReference() = default;

    virtual std::int32_t kind() const = 0;
    virtual const EvaluationReferenceSettings& settings() const = 0;
    // The reference's own poses (its default list), time-ordered.
    virtual PoseTrajectory poses() const = 0;
    // Whether, and how, its poses can be expressed for the tracker's sensor kind.
    virtual bool hasPosesFor(std::int32_t sensorKind) const = 0;
    virtual PoseTrajectory posesFor(std::int32_t sensorKind) const = 0;
    // The tracker's motion from `first` to `last` against the reference's between the same
    // times (tolerance in seconds); `valid` false when the reference cannot tell.
    virtual RelativeFirstLastPose compareRelativeMotion(const StampedPose& first,
                                                        const StampedPose& last,
                                                        std::int32_t sensorKind,
                                                        double tolerance) const = 0;
    // The stationary intervals of the reference re-derived under an alignment (time offset
    // subtracted from its times, device and world poses applied); false when the re-derivation
    // holds no derived poses.
    virtual bool stationaryIntervalsUnder(double timeOffset, const Pose3d& device0FromDevice1,
                                          const Pose3d& world1FromWorld0,
                                          StationaryIntervals& out) const = 0;
};

// One recorded tracker trajectory (tracked, tracked before the IMU filter, or predicted), its
// lists already expressed for `sensorKind` and stamped (one pose per recorded sample, unset where
// a sample has none).
struct RecordedTrajectoryPoses {
    PoseTrajectory raw;
    std::vector<bool> rawHighAccuracy; // per raw sample: the tracker's highest accuracy level
    PoseTrajectory finalized;
    std::int32_t sensorKind = kInvalidSensorKind;
    std::vector<double> failedFrameTimes; // frames skipped because tracking had failed
};

} // namespace bv
