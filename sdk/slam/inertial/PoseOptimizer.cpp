#include "slam/inertial/PoseOptimizer.h"

#include "slam/inertial/PoseLevenbergMarquardt.h"
#include "slam/inertial/PoseVisualResiduals.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace slam {

namespace {

constexpr size_t kInitialCameraBuckets = 8;

struct PassCounts {
    int32_t inliers = 0;
    int32_t changes = 0;
};

// A point is an inlier when its depth error (if any) is within the depth gate and its
// reprojection error within its level's gate; a NaN error makes it an outlier.
PassCounts reclassifyPoints(PointResidualSet& set)
{
    PassCounts counts;
    for (PointResidual& record : set.points) {
        const bool depthOk =
            std::isnan(record.depthError2) || record.depthThreshold2 >= record.depthError2;
        const bool inlier = depthOk && record.reprojectionThreshold2 >= record.reprojectionError2;
        counts.changes += inlier != record.inlier ? 1 : 0;
        counts.inliers += inlier ? 1 : 0;
        record.inlier = inlier;
    }
    set.inlierCount = counts.inliers;
    return counts;
}

// A line is an inlier when its mean squared distance is at most half its squared sigma.
PassCounts reclassifyLines(LineResidualSet& set)
{
    PassCounts counts;
    for (LineResidual& record : set.lines) {
        const bool inlier = 0.5 * record.sigma2 >= record.meanDistance2;
        counts.changes += inlier != record.inlier ? 1 : 0;
        counts.inliers += inlier ? 1 : 0;
        record.inlier = inlier;
    }
    set.inlierCount = counts.inliers;
    return counts;
}

} // namespace

FramePoseOptimizer::FramePoseOptimizer()
{
    cameras.max_load_factor(1.0f);
    cameras.rehash(kInitialCameraBuckets);
}

void FramePoseOptimizer::buildInertialPrior(PoseInertialPrior& prior,
                                            Eigen::Vector3d& startVelocityEstimate,
                                            Eigen::Vector3d& startVelocityOut,
                                            Eigen::Vector3d& endVelocityOut) const
{
    const Eigen::Vector3d unset = Eigen::Vector3d::Constant(FramePoseOptimizerResult::kNaN);
    startVelocityEstimate = unset;
    startVelocityOut = unset;
    endVelocityOut = unset;
    // No inertial terms are formed: the prior stays disabled (NaN weight) whatever the IMU mode.
    prior = PoseInertialPrior();
}

bool FramePoseOptimizer::optimize(FramePoseOptimizerResult& result, int32_t landmarkMode)
{
    result = FramePoseOptimizerResult();
    result.lineInliers.assign(lineObservations.size(), false);

    const bool pointsMode =
        landmarkMode == kPointLandmarks || landmarkMode == kPointAndLineLandmarks;
    const int32_t passes = config.poseOptimizerUsePassCount() ? config.poseOptimizerPassCount() : 1;

    PointResidualSet pointSet;
    LineResidualSet lineSet;
    if (!buildResidualSets(pointSet, lineSet))
        return false;

    PoseInertialPrior prior;
    Eigen::Vector3d startVelocityEstimate, startVelocityPrior, endVelocityPrior;
    buildInertialPrior(prior, startVelocityEstimate, startVelocityPrior, endVelocityPrior);
    // The prior is disabled (NaN weight): the passes refine the pose from the visual terms.
    const PoseInertialTerms* inertial = nullptr;
    const PoseSolverLayout layout = inertial ? inertial->layout() : PoseSolverLayout::PoseOnly;

    PoseSolverState solved;
    PassCounts points, lines;
    bool enoughInliers = true;
    for (int32_t pass = 0; pass < passes; ++pass) {
        if (pass == passes - 1 && passes > 1) {
            // The final pass of several weighs point and line terms without Huber.
            pointSet.monoHuber2 = PointResidualSet::kNaN;
            pointSet.stereoHuber2 = PointResidualSet::kNaN;
            lineSet.lineHuber2 = PointResidualSet::kNaN;
        }
        // Every pass starts again from the initial state; only flags and thresholds change.
        solved = runPoseLevenbergMarquardt(initialPose, startVelocityPrior, endVelocityPrior,
                                           pointSet, lineSet, inertial);
        accumulateVisualResiduals(solved.pose, pointSet, lineSet, VisualSystem{}, false,
                                  config.poseFiveSampleLines);
        points = reclassifyPoints(pointSet);
        lines = reclassifyLines(lineSet);

        if (pointsMode) {
            enoughInliers = points.inliers >= kMinPointInliers ||
                            lines.inliers >= kMinLineInliersWithPoints;
            if (!enoughInliers)
                break;
            if (points.changes == 0 && lines.changes == 0)
                pass = std::max(pass, passes - 2);
        } else {
            enoughInliers = lines.inliers >= kMinLineInliers;
            if (!enoughInliers)
                return false;
            if (lines.changes == 0)
                pass = std::max(pass, passes - 2);
        }
    }

    // A pose that is not finite (a NaN input, a degenerate system) is never a success.
    const Pose3d pose = solved.pose.inversed();
    const bool finite =
        std::all_of(pose.m, pose.m + 12, [](double v) { return std::isfinite(v); });
    if (!enoughInliers || !finite)
        return false;

    result.inlierIndices.reserve(pointSet.points.size());
    for (size_t i = 0; i < pointSet.points.size(); ++i)
        if (pointSet.points[i].inlier)
            result.inlierIndices.push_back(static_cast<int32_t>(i));
    for (size_t j = 0; j < lineSet.lines.size(); ++j)
        result.lineInliers[j] = lineSet.lines[j].inlier;
    result.pose = pose;
    if (layout != PoseSolverLayout::PoseOnly) {
        result.startVelocity = solved.startVelocity;
        result.endVelocity = solved.endVelocity;
    }
    if (layout == PoseSolverLayout::PoseVelocitiesAndStartPose)
        result.startPose = solved.startPose.inversed();
    return true;
}

} // namespace slam
} // namespace bv
