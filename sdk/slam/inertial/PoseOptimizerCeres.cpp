// FramePoseOptimizer::optimizeWithCeres: the frame pose refinement as a series of small Ceres
// problems over the pose block, with the window's pose-only costs, the line segment functor and
// the inertial costs of PoseInertialCosts.h.

#include "slam/inertial/PoseCeresRefinement.h"
#include "slam/inertial/PoseInertialCosts.h"
#include "slam/inertial/PoseOptimizer.h"

#include "base/geometry/Rotations.h"
#include "slam/geometry/CameraPair.h"
#include "slam/geometry/LineSegmentResidual.h"
#include "slam/geometry/PoseConversions.h"
#include "slam/records/ImuPreintegration.h"
#include "slam/records/InertialState.h"
#include "slam/window/LocalParameterisations.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/problem.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace bv {
namespace slam {

namespace {

// An extrinsic this close to the identity (every rotation entry, compared in single precision,
// and every translation entry) is taken as the identity.
constexpr double kIdentityExtrinsicTolerance = 1e-7;

using CeresLineCostFunction =
    ceres::AutoDiffCostFunction<LineSegmentFunctor, kLineEndpointResiduals, Se3Pose<double>::kSize>;

// The wrapper borrows the inner loss and does not copy or delete it, so the loss passed in must
// outlive every user of the returned pointer. The scale multiplies the value of the inner loss,
// not its argument, so a Huber threshold still applies to the unscaled residual.
std::shared_ptr<ceres::LossFunction> scaledPoseLoss(const ceres::LossFunction& loss, double scale)
{
    return std::make_shared<ceres::ScaledLoss>(&loss, scale, ceres::DO_NOT_TAKE_OWNERSHIP);
}

// The reference camera's extrinsic, or the identity when it has a NaN or differs from the
// identity by no more than kIdentityExtrinsicTolerance.
Pose3d effectiveExtrinsic(const Pose3d& extrinsic)
{
    // A NaN extrinsic must not reach the composed poses of the inertial cost, which would turn NaN
    // with it; the body and camera frames are then taken as one.
    if (extrinsic.hasNaN())
        return Pose3d::identity();
    Pose3d e = extrinsic;
    // Orthonormalising first means that rounding drift in the stored matrix is not mistaken for a
    // real rotation in the comparison below.
    e.orthonormalize();
    bool differs = false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // An off-diagonal entry of 2e-7 counts as a rotation, one of 5e-8 does not.
            const float identity = r == c ? 1.0f : 0.0f;
            differs |= std::abs(static_cast<float>(e.r(r, c)) - identity) >
                       static_cast<float>(kIdentityExtrinsicTolerance);
        }
    // Entries 9 to 11 of the storage are the translation. The negated comparison makes a NaN entry
    // count as different, which a plain greater-than would miss.
    for (int i = 9; i < 12; ++i)
        differs |= !(std::abs(e.m[i]) <= kIdentityExtrinsicTolerance);
    return differs ? e : Pose3d::identity();
}

Eigen::Vector2d keypointPixel(const KeyPoint& keypoint)
{
    return {double(keypoint.x), double(keypoint.y)};
}

} // namespace

// The per-level losses of buildCeresCosts point at the members of this table, so the table has to
// live as long as the cost entries built from it.
PoseLossTable::PoseLossTable(const SparseConfig& config)
    : mono(config.poseMonoHuberThreshold()),
      stereo(config.poseStereoHuberThreshold()),
      depth(config.poseDepthHuberThreshold())
{
}

// Each observation becomes one entry that owns its costs and shares its losses, and entry i stays
// aligned with observation i because nothing is skipped. solveCeresPosePass relies on the entries
// surviving between passes, and optimizeWithCeres turns entry positions straight into result
// indices. The entries borrow the loss objects of `losses`.
void FramePoseOptimizer::buildCeresCosts(const PoseLossTable& losses,
                                         std::vector<PointCostEntry>& pointEntries,
                                         std::vector<LineCostEntry>& lineEntries) const
{
    const SparseConfig& active = settings();
    const PoseOptimizerCamera& camera = cameras.at(referenceCamera);
    const bool stereoPair = camera.kind == PoseOptimizerCamera::kStereoPair;
    const Se3Pose<double> second = toQuaternionTranslation(camera.secondPose);
    const Eigen::Vector4d secondRotation(second.values[0], second.values[1], second.values[2],
                                         second.values[3]);
    const Eigen::Vector3d secondTranslation(second.values[4], second.values[5], second.values[6]);
    // For a rectified pair a match differs only in its column, so the cheaper cost taking just the
    // right image's x can be used; any other pair needs the full right pixel and the second
    // camera's intrinsics.
    const bool sameCamera = stereoPair && isRectifiedCameraPair(secondRotation, secondTranslation,
                                                                camera.primary, camera.second);
    // The loss follows the camera kind, not the single observation: in a stereo pair a point
    // without a right match is still weighted with the stereo Huber loss, although it gets the
    // mono cost and the mono gate.
    const ceres::LossFunction& huber =
        stereoPair ? static_cast<const ceres::LossFunction&>(losses.stereo) : losses.mono;

    // Per-level information, gates and losses.
    const ExtractorSettings& pyramid = active.primaryExtractor;
    // A negative level count would become a huge vector size, so it is clamped to zero; every
    // keypoint is then out of range and throws below.
    const int32_t levelCount = std::max(pyramid.pyramidLevels, 0);
    std::vector<double> information(levelCount), monoGate(levelCount), stereoGate(levelCount);
    std::vector<std::shared_ptr<ceres::LossFunction>> robustByLevel(levelCount),
        plainByLevel(levelCount);
    for (int32_t l = 0; l < levelCount; ++l) {
        information[l] = pyramid.levelInformation(l);
        // The gate is the configured threshold divided by the square root of the information. A
        // level with information 0.25 gives s = 2, so its gate is twice the configured threshold,
        // while information 1 leaves the threshold as it is.
        const double s = 1.0 / std::sqrt(information[l]);
        monoGate[l] = s * active.poseMonoInlierThreshold;
        stereoGate[l] = s * active.poseStereoInlierThreshold;
        // Both variants carry the level's information as weight, so switching from robust to plain
        // in the last pass removes only the Huber shape and keeps the relative weight of the
        // levels.
        robustByLevel[l] = scaledPoseLoss(huber, information[l]);
        plainByLevel[l] = scaledPoseLoss(losses.trivial, information[l]);
    }
    const std::shared_ptr<ceres::LossFunction> depthLoss =
        scaledPoseLoss(losses.depth, active.poseDepthWeight);
    const DepthModelCoefficients depthModel{camera.depthModel[0], camera.depthModel[1],
                                            camera.depthModel[2]};

    pointEntries.clear();
    pointEntries.reserve(pointObservations.size());
    for (size_t i = 0; i < pointObservations.size(); ++i) {
        const OptimizerPointObservation& observation = pointObservations[i];
        const int32_t level = observation.keypoint.octave;
        if (level < 0 || level >= levelCount)
            throw std::out_of_range("pose refinement: keypoint level " + std::to_string(level) +
                                    " outside the " + std::to_string(levelCount) +
                                    "-level pyramid");
        // Throws when there are fewer points than observations; surplus points are ignored.
        const Eigen::Vector3d& point = points.at(i);
        const Eigen::Vector2d pixel = keypointPixel(observation.keypoint);

        PointCostEntry entry;
        entry.level = level;
        if (stereoPair && observation.rightKeypoint.size > 0.0f) {
            const Eigen::Vector2d right = keypointPixel(observation.rightKeypoint);
            std::unique_ptr<PoseOnlyObservation> cost;
            if (sameCamera) {
                auto stereo = std::make_unique<RectifiedStereoPoseCost>(
                    point, pixel, right.x(), camera.primary, second, stereoGate[level]);
                // The raw pointer is taken before the move and stays valid after it, because
                // moving a unique_ptr does not move the object. It gives the scoring step access
                // to the error and threshold of the very cost that Ceres solves.
                entry.mainError = stereo.get();
                entry.mainCost = std::move(stereo);
            } else {
                auto rig = std::make_unique<StereoPoseCost>(point, pixel, right, camera.primary,
                                                            camera.second, second,
                                                            stereoGate[level]);
                entry.mainError = rig.get();
                entry.mainCost = std::move(rig);
            }
        } else {
            const PinholeParameters k = pinholeFromIntrinsics(camera.primary);
            auto mono = std::make_unique<MonoPoseCost>(point, pixel, k.fx, k.fy, k.cx, k.cy,
                                                       monoGate[level]);
            entry.mainError = mono.get();
            entry.mainCost = std::move(mono);
        }
        // The depth cost is added beside the pixel cost, not in place of it. A NaN depth means no
        // measurement, and the point is then judged by its pixel error alone.
        if (active.poseUseDepth() && camera.kind == PoseOptimizerCamera::kDepthCamera &&
            !std::isnan(observation.depth)) {
            auto depth = std::make_unique<DepthPoseCost>(point, depthModel, observation.depth);
            entry.depthError = depth.get();
            entry.depthCost = std::move(depth);
            entry.depthLoss = depthLoss;
        }
        entry.robustLoss = robustByLevel[level];
        entry.plainLoss = plainByLevel[level];
        pointEntries.push_back(std::move(entry));
    }

    // Lines have no second-image measurement: the camera kind only picks the Huber loss.
    const std::shared_ptr<ceres::LossFunction> lineRobust =
        scaledPoseLoss(huber, kCeresLineLossScale);
    const std::shared_ptr<ceres::LossFunction> linePlain =
        scaledPoseLoss(losses.trivial, kCeresLineLossScale);
    lineEntries.clear();
    lineEntries.reserve(lineObservations.size());
    for (size_t j = 0; j < lineObservations.size(); ++j) {
        const OptimizerLineObservation& observation = lineObservations[j];
        const PoseOptimizerLine& line = lines.at(j);
        LineCostEntry entry;
        entry.functor = std::make_unique<LineSegmentFunctor>(
            line.first, line.second,
            ObservedEndpoint(double(observation.x1), double(observation.y1)),
            ObservedEndpoint(double(observation.x2), double(observation.y2)), camera.primary,
            active.poseLineInlierSigma);
        entry.robustLoss = lineRobust;
        entry.plainLoss = linePlain;
        // A line marked unusable still gets an entry, which keeps the indices aligned; it is left
        // out of the solve but still scored after each pass.
        entry.usable = observation.usable;
        lineEntries.push_back(std::move(entry));
    }
}

// Builds a fresh problem from the usable entries and refines the blocks in place, so the caller
// must reset them before the next pass. A false return means only that there was nothing to solve;
// whether the solve itself succeeded has to be read from the summary.
bool solveCeresPosePass(std::vector<PointCostEntry>& points, std::vector<LineCostEntry>& lines,
                        double functionTolerance, const WindowFactor* inertial, bool rotationOnly,
                        bool robust, double* pose, double* startVelocity, double* endVelocity,
                        ceres::Solver::Summary& summary)
{
    ceres::Problem::Options problemOptions;
    // By default Ceres deletes costs, losses and manifolds with the problem. The entries are
    // reused by later passes and the manifold is a local variable, so ownership must stay outside.
    problemOptions.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    problemOptions.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problemOptions);

    // The point costs, each with its loss, as one block: the same cost and steps as one block per
    // cost, without the solver's work per block, which is most of a pass's time.
    PoseOnlyCostGroup pointCosts;
    for (PointCostEntry& entry : points) {
        if (!entry.usable)
            continue;
        // The depth loss does not depend on the robust switch, so depth residuals keep the same
        // loss in every pass.
        pointCosts.add(entry.mainCost.get(), (robust ? entry.robustLoss : entry.plainLoss).get());
        if (entry.depthCost)
            pointCosts.add(entry.depthCost.get(), entry.depthLoss.get());
    }
    // No loss is given here because the group applies the loss of each cost itself; one passed
    // here would act on the combined squared norm of all points.
    if (!pointCosts.empty())
        problem.AddResidualBlock(&pointCosts, nullptr, pose);
    // The wrappers borrow the entries' functors.
    std::vector<std::unique_ptr<CeresLineCostFunction>> wrappers;
    // Each wrapper is held by pointer, so the addresses given to the problem stay valid while the
    // vector grows.
    for (LineCostEntry& entry : lines) {
        if (!entry.usable)
            continue;
        wrappers.push_back(
            std::make_unique<CeresLineCostFunction>(entry.functor.get(),
                                                    ceres::DO_NOT_TAKE_OWNERSHIP));
        problem.AddResidualBlock(wrappers.back().get(),
                                 (robust ? entry.robustLoss : entry.plainLoss).get(), pose);
    }
    // The rotation prior depends on the pose alone. The full cost also brings in both velocities
    // as free variables, so their blocks are then optimised together with the pose.
    if (inertial && inertial->costFunction) {
        if (rotationOnly)
            problem.AddResidualBlock(inertial->costFunction.get(), nullptr, pose);
        else
            problem.AddResidualBlock(inertial->costFunction.get(), nullptr, pose, startVelocity,
                                     endVelocity);
    }
    // Without any residual the pose block is not part of the problem and cannot take its
    // manifold: there is nothing to solve.
    if (problem.NumResidualBlocks() == 0)
        return false;

    // The pose is stored as a quaternion and a translation, seven numbers for six degrees of
    // freedom; the manifold keeps steps on valid poses. It can be set only now, since the problem
    // knows the pose block only after a residual has used it.
    LocalParamSe3Analytic manifold;
    problem.SetManifold(pose, &manifold);

    ceres::Solver::Options options;
    // There are at most three small parameter blocks, so the normal equations stay tiny however
    // many observations there are, and a dense factorisation suits them.
    options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
    options.max_num_iterations = kCeresPoseMaxIterations;
    options.function_tolerance = functionTolerance;
    options.logging_type = ceres::SILENT;
    options.minimizer_progress_to_stdout = false;
    options.check_gradients = false;
    options.gradient_check_relative_precision = kGradientCheckRelativePrecision;
    ceres::Solve(options, &problem, &summary);
    return true;
}

bool FramePoseOptimizer::optimizeWithCeres(FramePoseOptimizerResult& result) const
{
    const SparseConfig& active = settings();
    // Both lists are reset before anything can fail, so each false return leaves no inliers from
    // an earlier call.
    result.inlierIndices.clear();
    result.lineInliers.assign(lineObservations.size(), false);

    const int32_t passes = active.poseOptimizerUsePassCount() ? active.poseOptimizerPassCount() : 1;
    const PoseLossTable losses(active);
    std::vector<PointCostEntry> pointEntries;
    std::vector<LineCostEntry> lineEntries;
    buildCeresCosts(losses, pointEntries, lineEntries);

    // The inertial cost against the live record's start state.
    WindowFactor inertial;
    bool rotationOnly = false;
    // Every condition has to hold, otherwise the cost stays empty and the pose is refined from the
    // visual residuals alone.
    if (active.imuEstimationLevel() >= 1 && liveImu && liveImu->preintegration.valid &&
        inertialState) {
        const double weight = inertialState->noise1IntervalConstant
                                  ? active.poseInertialWeightInitialised()
                                  : active.poseInertialWeightDefault();
        const Pose3d extrinsic = effectiveExtrinsic(cameras.at(referenceCamera).extrinsic);
        // The extrinsic maps camera to body coordinates, so multiplying it on the right makes both
        // poses take camera coordinates, matching the pose block being solved.
        const Pose3d startCamera = liveImu->startPose * extrinsic;
        const Pose3d imuFromCamera = inertialState->imuFromColor * extrinsic;
        // Velocities can be tied to the measured motion only when gravity is known, so a single
        // NaN component falls back to the rotation prior even at a higher IMU level.
        rotationOnly = active.imuEstimationLevel() == 1 || gravity.array().isNaN().any();
        if (rotationOnly)
            inertial.costFunction = std::make_shared<PoseRotationPriorCost>(
                startCamera, imuFromCamera, liveImu->preintegration, weight);
        else
            inertial.costFunction = std::make_shared<PoseInertialCost>(
                startCamera, imuFromCamera, gravity, liveImu->preintegration, weight);
        inertial.frameId = liveImu->startFrame;
        inertial.otherFrameId = frameId;
    }
    const bool fullInertial = inertial.costFunction && !rotationOnly;

    // A pose block that is not finite cannot be solved (Ceres aborts on the manifold of such a
    // block): no pose.
    const Se3Pose<double> start = toQuaternionTranslation(initialPose.inversed());
    if (!std::all_of(start.values, start.values + Se3Pose<double>::kSize,
                     [](double v) { return std::isfinite(v); }))
        return false;
    Se3Pose<double> pose = start;
    // With the rotation prior or no inertial cost these blocks never enter the problem and are not
    // copied to the result.
    Eigen::Vector3d startVelocityBlock = Eigen::Vector3d::Constant(FramePoseOptimizerResult::kNaN);
    Eigen::Vector3d endVelocityBlock = startVelocityBlock;
    ceres::Solver::Summary summary;
    int32_t pass = 0;
    // Whether the last pass's scoring changed a usable flag, and whether that pass was robust.
    bool flagsChanged = true;
    bool lastRobust = false;
    int32_t solvedPasses = 0;
    for (; pass < passes; ++pass) {
        // With four passes, passes 0 to 2 are robust and pass 3 is plain; a single pass stays
        // robust, because no earlier pass has sorted out the outliers.
        const bool robust = !(pass == passes - 1 && pass > 0);
        // Every pass starts from the same pose: one over the entries of the pass before, with
        // the same losses, is the same problem and would give the same pose and the same flags.
        if (pass > 0 && !flagsChanged && robust == lastRobust)
            continue;
        pose = start;
        if (fullInertial) {
            startVelocityBlock = startVelocity;
            endVelocityBlock = endVelocity;
        }
        if (!solveCeresPosePass(pointEntries, lineEntries, active.poseFitFunctionTolerance,
                                inertial.costFunction ? &inertial : nullptr, rotationOnly, robust,
                                pose.values, startVelocityBlock.data(), endVelocityBlock.data(),
                                summary))
            return false;
        ++solvedPasses;
        lastRobust = robust;
        // Only a failed solve ends the refinement; one that stops at the iteration limit is
        // accepted and its pose is scored as usual.
        if (summary.termination_type == ceres::FAILURE)
            return false;

        // Every point is scored again, so an outlier of one pass may come back in the next.
        flagsChanged = false;
        int32_t pointInliers = 0;
        for (PointCostEntry& entry : pointEntries) {
            // The comparison is strict, so an error equal to the gate is an outlier, and so is a
            // NaN error, for which the comparison is false.
            const bool mainOk = entry.mainError->threshold > entry.mainError->error(pose);
            const bool depthOk =
                !entry.depthError || entry.depthError->threshold > entry.depthError->error(pose);
            // Pixel and depth measurement stand or fall together: a bad depth also removes the
            // point's pixel cost from the next pass.
            const bool usable = mainOk && depthOk;
            flagsChanged = flagsChanged || usable != entry.usable;
            entry.inlier = entry.usable = usable;
            pointInliers += entry.inlier ? 1 : 0;
        }
        // A line once unusable stays so, but still counts when it passes.
        int32_t passingLines = 0;
        for (LineCostEntry& entry : lineEntries) {
            const bool lineOk = entry.functor->threshold > entry.functor->error(pose.values);
            const bool usable = lineOk && entry.usable;
            flagsChanged = flagsChanged || usable != entry.usable;
            entry.inlier = entry.usable = usable;
            passingLines += lineOk ? 1 : 0;
        }
        // Either kind of support is enough: nine points fail with four passing lines but go on
        // with five. Because this runs after each solved pass, a weak intermediate pass ends the
        // call even if a later one might have recovered.
        if (pointInliers < kCeresMinPointInliers && passingLines < kCeresMinPassingLines)
            return false;
    }
    // Reached without any pass when the configured pass count is zero or negative; the pose would
    // then be just the unrefined start.
    if (pass == 0)
        return false;
    result.solvedPasses = solvedPasses;

    // Walking the entries in order gives ascending indices that refer directly to the point
    // observations. The flags come from scoring at the final pose, so they agree with the pose
    // returned.
    for (size_t i = 0; i < pointEntries.size(); ++i)
        if (pointEntries[i].inlier)
            result.inlierIndices.push_back(static_cast<int32_t>(i));
    for (size_t j = 0; j < lineEntries.size(); ++j)
        result.lineInliers[j] = lineEntries[j].inlier;
    // The pose and velocities are written only here, after the last check that can fail, so a
    // failed call leaves the caller's earlier values untouched.
    result.pose = poseFromRotation(pose).inversed();
    if (fullInertial) {
        result.startVelocity = startVelocityBlock;
        result.endVelocity = endVelocityBlock;
    }
    return true;
}

} // namespace slam
} // namespace bv
