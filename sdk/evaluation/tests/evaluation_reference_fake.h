#pragma once

#include "evaluation/EvaluationReference.h"

// A reference of given poses and settings, as the engine's reference configuration would offer
// it; the relative motion and the stationary intervals answer what the test sets.

namespace evaluation_test {

class FakeReference : public bv::EvaluationReference
{
public:
    std::int32_t referenceKind = 4;
    bv::EvaluationReferenceSettings referenceSettings;
    bv::PoseTrajectory referencePoses;
    bool sensorPoses = false;
    bv::RelativeFirstLastPose motion;
    bool derivedIntervals = false;
    bv::StationaryIntervals intervals;
    mutable double lastTimeOffset = 0.0;

    std::int32_t kind() const override { return referenceKind; }
    const bv::EvaluationReferenceSettings& settings() const override { return referenceSettings; }
    bv::PoseTrajectory poses() const override { return referencePoses; }
    bool hasPosesFor(std::int32_t) const override { return sensorPoses; }
    bv::PoseTrajectory posesFor(std::int32_t) const override { return referencePoses; }
    bv::RelativeFirstLastPose compareRelativeMotion(const StampedPose&, const StampedPose&,
                                                    std::int32_t, double) const override
    {
        return motion;
    }
    bool stationaryIntervalsUnder(double timeOffset, const Pose3d&, const Pose3d&,
                                  bv::StationaryIntervals& out) const override
    {
        lastTimeOffset = timeOffset;
        out = intervals;
        return derivedIntervals;
    }
};

} // namespace evaluation_test
