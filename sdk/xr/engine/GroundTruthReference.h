#pragma once

// The run's reference configuration as the trajectory evaluator sees it: the ground-truth poses
// it names, loaded once, with the evaluation settings taken from the configuration's dataset and
// algorithm options.

#include "calibration/groundtruth/GroundTruthData.h"
#include "evaluation/EvaluationReference.h"

namespace PE {

class GroundTruthReference : public bv::EvaluationReference
{
public:
    // Loads what the configuration names (files that cannot be read leave the poses empty, with
    // a warning in the log).
    explicit GroundTruthReference(const GroundTruthConfig& config);

    std::int32_t kind() const override;
    const bv::EvaluationReferenceSettings& settings() const override { return m_settings; }
    // The aligned ground truth (the configuration's time offset, body and world poses applied).
    bv::PoseTrajectory poses() const override;
    bool hasPosesFor(std::int32_t sensorKind) const override;
    bv::PoseTrajectory posesFor(std::int32_t sensorKind) const override;
    bv::RelativeFirstLastPose compareRelativeMotion(const StampedPose& first,
                                                    const StampedPose& last,
                                                    std::int32_t sensorKind,
                                                    double tolerance) const override;
    // The stationary intervals of the compared poses brought into the tracker's world and time
    // by the alignment (GroundTruthData::setAlignment on a copy; the motion-segment rebuilder,
    // installed at the library's start-up, finds them); false when the alignment derives no
    // poses (an unset pose or a NaN offset) or no rebuilder is installed.
    bool stationaryIntervalsUnder(double timeOffset, const Pose3d& device0FromDevice1,
                                  const Pose3d& world1FromWorld0,
                                  bv::StationaryIntervals& out) const override;

    const GroundTruthData& data() const { return m_data; }

    // The evaluation settings of a configuration.
    static bv::EvaluationReferenceSettings settingsOf(const GroundTruthConfig& config);

private:
    GroundTruthData m_data;
    bv::EvaluationReferenceSettings m_settings;
};

// Installs the evaluation's rebuild of the motion segments (the stationary intervals of the
// aligned ground truth, bv::rebuildMotionSegments) as GroundTruthData's rebuilder.
void installMotionSegmentRebuilder();

} // namespace PE
