// The trajectory evaluator's ATE for the TUM road test.

#include "evaluation/TrajectoryEvaluator.h"

#include <Eigen/Geometry>

#include <cmath>
#include <utility>
#include <vector>

namespace tumpreset {

namespace {

// The ground truth at the scored frames as the evaluator's reference: one clock and one device,
// so that its alignment is the world fit of the positions alone.
class TruthAtFrames : public bv::EvaluationReference
{
public:
    // Reference and estimate are built from the same time stamps, so no time offset is searched.
    // Only withScale varies: when true the alignment may also stretch the estimate, which hides a
    // pure scale error from the ATE.
    TruthAtFrames(bv::PoseTrajectory truth, bool withScale) : m_truth(std::move(truth))
    {
        m_settings.optimizeScale = withScale;
        m_settings.deviceIsIdentity = true;
        m_settings.synchronizedStart = true;
        m_settings.searchTimeOffset = false;
        m_settings.translationOnly = true;
    }
    std::int32_t kind() const override { return std::int32_t(bv::ReferenceKind::GroundTruth); }
    const bv::EvaluationReferenceSettings& settings() const override { return m_settings; }
    bv::PoseTrajectory poses() const override { return m_truth; }
    // Answers no for each sensor kind, while posesFor still returns the one ground-truth
    // trajectory whatever kind is asked for.
    bool hasPosesFor(std::int32_t) const override { return false; }
    bv::PoseTrajectory posesFor(std::int32_t) const override { return m_truth; }
    bv::RelativeFirstLastPose compareRelativeMotion(const StampedPose&, const StampedPose&,
                                                    std::int32_t, double) const override
    {
        return {};
    }
    bool stationaryIntervalsUnder(double, const Pose3d&, const Pose3d&,
                                  bv::StationaryIntervals&) const override
    {
        return false;
    }

private:
    bv::PoseTrajectory m_truth;
    bv::EvaluationReferenceSettings m_settings;
};

// Narrows a double pose to the float sample type: the rotation goes in element by element, the
// translation into m[9] to m[11]. For positions of a few metres the rounding stays below a
// micrometre.
StampedPose sampleOf(double time, const Eigen::Isometry3d& pose)
{
    StampedPose s;
    s.timestamp = time;
    s.pose = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            s.pose.r(r, c) = float(pose.linear()(r, c));
    for (int r = 0; r < 3; ++r)
        s.pose.m[9 + r] = float(pose.translation()[r]);
    return s;
}

} // namespace

double evaluatorAteMetres(const std::vector<double>& times,
                          const std::vector<Eigen::Isometry3d>& truth,
                          const std::vector<Eigen::Isometry3d>& estimated, bool withScale)
{
    bv::PoseTrajectory reference;
    bv::RecordedTrajectoryPoses tracked;
    tracked.sensorKind = 0;
    // The three vectors are read by one index, so truth and estimated need at least as many
    // entries as times; nothing here checks it.
    for (std::size_t i = 0; i < times.size(); ++i) {
        reference.push_back(sampleOf(times[i], truth[i]));
        tracked.raw.push_back(sampleOf(times[i], estimated[i]));
        tracked.rawHighAccuracy.push_back(true);
    }
    bv::TrajectoryEvaluator evaluator(bv::TrajectoryEvaluatorOptions{});
    // A failed evaluation gives NaN instead of a number. Ordered comparisons with NaN are false,
    // so a caller's upper bound on the error does not pass by accident.
    if (!evaluator.evaluate(TruthAtFrames(reference, withScale), tracked, {0}))
        return NAN;
    return evaluator.rawResults()->alignment.rmseTranslationError;
}

} // namespace tumpreset
