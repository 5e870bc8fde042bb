/*
 * Serves ground-truth poses and evaluation settings to the trajectory evaluator. Construction
 * derives the settings from the configuration and loads the poses into m_data; the const queries
 * then read that data without changing it. Pose queries and relative comparisons go to
 * GroundTruthData and come back in the evaluator's types. The stationary-interval query works on a
 * scratch copy and depends on the rebuilder that installMotionSegmentRebuilder registers, so that
 * call has to come first.
 */
#include "xr/engine/GroundTruthReference.h"

#include "evaluation/StationaryErrors.h"

namespace PE {

namespace {

// Selector of the aligned main trajectory (GroundTruthData::selectTrajectory).
constexpr TrajectorySelector kAlignedTrajectory{1, 0};

} // namespace

// The settings depend on the configuration alone, so they are valid even when loading leaves the
// poses empty.
GroundTruthReference::GroundTruthReference(const GroundTruthConfig& config)
    : m_settings(settingsOf(config))
{
    GroundTruthData::load(m_data, config);
}

// This mapping is where the configuration's numbered options gain their meaning: alignmentSetting1
// becomes the search window and alignmentSetting3 the minimum overlap, for example. Keep each
// pairing exact, since the numbered names give no hint when two are swapped.
bv::EvaluationReferenceSettings GroundTruthReference::settingsOf(const GroundTruthConfig& config)
{
    bv::EvaluationReferenceSettings s;
    // A known body alignment is already applied to the aligned poses: the device poses of the
    // two trajectories then coincide.
    if (!config.bodyAlignment.hasNaN())
        s.knownDevicePose = Pose3d::identity();
    s.deviceIsIdentity = config.assumeIdentityBodyAlignment;
    s.synchronizedStart = config.timestampsSynchronized;
    s.estimateDevicePose = config.estimateBodyAlignment;
    s.searchWindow = config.alignmentSetting1;
    s.maxTimeShift = config.alignmentSetting2;
    s.resamplePeriod = config.resamplingPeriod;
    s.minOverlap = config.alignmentSetting3;
    s.maxTimeGap = config.maxInterpolationGap;
    s.optimizeScale = config.alignmentSwitch1;
    s.rotationOnly = config.alignmentSwitch2;
    s.translationOnly = config.alignmentSwitch3;
    s.searchTimeOffset = config.alignmentSwitch4;
    s.refineDrift = config.alignmentSwitch5;
    s.sparseReference = config.alignmentSwitch6;
    s.relativeErrorWindows = config.alignmentValues;
    // In both pairs the first element is the bin width and the second the bin count.
    s.translationHistogramBinWidth = config.alignmentPairA.first;
    s.translationHistogramBinCount = config.alignmentPairA.second;
    s.rotationHistogramBinWidth = config.alignmentPairB.first;
    s.rotationHistogramBinCount = config.alignmentPairB.second;
    s.jitterSigma = config.jitterSmoothingSigma;
    s.jitterWindow = config.jitterSubsequenceDuration;
    return s;
}

std::int32_t GroundTruthReference::kind() const
{
    return std::int32_t(m_data.config.type);
}

bv::PoseTrajectory GroundTruthReference::poses() const
{
    // Falls back to the trajectory as loaded when no aligned one exists, so the result is empty
    // only when both are.
    return m_data.alignedTrajectory.empty() ? m_data.trajectory : m_data.alignedTrajectory;
}

bool GroundTruthReference::hasPosesFor(std::int32_t sensorKind) const
{
    // Tests the loaded trajectory, not the aligned one, and also needs the configuration to be
    // expressible in the requested frame. The integer is cast to the enumeration without a range
    // check.
    return !m_data.trajectory.empty() && m_data.canExpressIn(bv::FrameOfReference(sensorKind));
}

bv::PoseTrajectory GroundTruthReference::posesFor(std::int32_t sensorKind) const
{
    return m_data.trajectoryIn(bv::FrameOfReference(sensorKind));
}

bv::RelativeFirstLastPose GroundTruthReference::compareRelativeMotion(
    const StampedPose& first, const StampedPose& last, std::int32_t sensorKind,
    double tolerance) const
{
    // Each pose travels with its own timestamp, and the frame sits between the first pose and its
    // time.
    const RelativeMotionComparison c = m_data.compareRelativeMotion(
        first.pose, bv::FrameOfReference(sensorKind), first.timestamp, last.pose, last.timestamp,
        kAlignedTrajectory, tolerance);
    bv::RelativeFirstLastPose out;
    out.valid = c.valid;
    out.estimatedMotion = c.estimatedMotion;
    out.referenceMotion = c.groundTruthMotion;
    out.lengthRatio = c.translationRatio;
    out.relativeTranslationError = c.translationError;
    // This error is in degrees.
    out.relativeRotationError = c.rotationErrorDegrees;
    out.translationDifference[0] = c.translationDifference.x;
    out.translationDifference[1] = c.translationDifference.y;
    out.translationDifference[2] = c.translationDifference.z;
    return out;
}

bool GroundTruthReference::stationaryIntervalsUnder(double timeOffset,
                                                    const Pose3d& device0FromDevice1,
                                                    const Pose3d& world1FromWorld0,
                                                    bv::StationaryIntervals& out) const
{
    // Cleared before any early return, so a false result leaves no intervals of an earlier call
    // behind.
    out.clear();
    // A copy of the configuration over the poses the evaluation compared, re-aligned: its
    // alignment rebuilds the motion segments (the installed rebuilder) from the derived poses.
    GroundTruthData derived;
    derived.config = m_data.config;
    // Poses that are already aligned become the input here, so the given offset and transforms
    // apply on top of the configured alignment.
    derived.trajectory = poses();
    GroundTruthData::setAlignment(derived, timeOffset, device0FromDevice1, world1FromWorld0,
                                  Pose3d());
    if (derived.alignedTrajectory.empty() || !derived.motionSegments)
        return false;
    // Copied out because derived, with its segments, ends with this call.
    out = derived.motionSegments->intervals;
    return true;
}

void installMotionSegmentRebuilder()
{
    // The setter is static, so one registration serves all GroundTruthData objects. The velocity
    // samples are ignored.
    GroundTruthData::setMotionSegmentRebuilder(
        [](std::shared_ptr<MotionSegmentList>& segments, const std::vector<StampedPose>& trajectory,
           const std::vector<VelocitySample>&) { bv::rebuildMotionSegments(segments, trajectory); });
}

} // namespace PE
