/*
 * Finds the rigid transforms, and on request the scale and clock offset, that bring one pose
 * trajectory onto another by nonlinear least squares. Two entry paths, one without and one with a
 * clock offset, choose starting values and hand them to the same joint solve, which then computes
 * the errors and, if wanted, a drift fit. They share one result object, so order matters: the
 * joint solve resets its outputs first, the drift fit reads the solved scale, offset and device
 * transform, and the error figures follow.
 */
#include "evaluation/TrajectoryAlignment.h"

#include "base/Log.h"
#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "evaluation/AlignmentErrors.h"
#include "evaluation/AlignmentResiduals.h"
#include "evaluation/ClosedFormAlignment.h"
#include "slam/geometry/PoseIncrements.h"

#include <ceres/autodiff_manifold.h>
#include <ceres/ceres.h>

#include <Eigen/Core>
#include <Eigen/SVD>

#include <algorithm>
#include <array>
#include <cmath>

namespace bv {

namespace {

using PoseBlock = std::array<double, 7>;

// Solver settings of both solves; everything else keeps Ceres' defaults (Levenberg-Marquardt,
// 50 iterations, one thread).
constexpr double kFunctionTolerance = 1e-10;
// Zero in effect switches off the stop on small steps, so a solve ends on the cost change, the
// gradient, or the iteration and time limits.
constexpr double kParameterTolerance = 0.0;
// Running into this limit, or into the iteration limit, is not a failure in itself: Ceres reports
// no convergence, which IsSolutionUsable still accepts.
constexpr double kMaxSolverSeconds = 120.0;
// The comparison runs after the solve start at the third and end at the third-last sample.
constexpr std::size_t kRunMargin = 2;
// Three is the smallest size for which the unsigned index size - 1 - kRunMargin does not wrap: 3 -
// 1 - 2 = 0.
constexpr std::size_t kMinPreparedSamples = kRunMargin + 1;

constexpr const char* kSolveFailed =
    "the solve gave no usable result (nothing to compare, or values that are not finite)";
constexpr const char* kRunsNotFound = "the runs the clock-offset search compared are not on the grids";

// Writes why an alignment gave no result where the caller asked for it; false.
bool failWith(std::string* failure, const std::string& why)
{
    // The reason is optional. The constant false lets callers refuse and explain in a single
    // return statement.
    if (failure)
        *failure = why;
    return false;
}

// Why a trajectory cannot be prepared (prepareTrajectory): named by its role.
std::string unpreparedReason(const char* role, const PoseTrajectory& source)
{
    // Emptiness is tested first, because the other message puts every remaining refusal down to
    // the times.
    if (source.empty())
        return formatString("the %s holds no pose", role);
    return formatString("the %s's times are not numbers, or two of them lie %g s or more apart",
                        role, kMaxSampleInterval);
}

// Quaternion of the re-orthonormalised rotation, widened and normalised, then the translation;
// the identity for an unset pose.
PoseBlock blockOf(const Pose3f& pose)
{
    // The solver cannot start from NaN, so callers may pass a pose they have no estimate for and
    // the solve begins at the identity.
    if (pose.hasNaN())
        return {0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0};
    BVMatrix3<float> rotation = pose.rotation();
    orthonormalizeRotation3f(rotation);
    const BVVector4<float> q = quaternionFromRotationMatrix3f(rotation);
    // Normalising after the widening gives a length of one to double precision; a quaternion
    // normalised in float would start slightly off the unit sphere on which the manifold steps.
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    const double n = std::sqrt(x * x + y * y + z * z + w * w);
    return {x / n, y / n, z / n, w / n, pose.m[9], pose.m[10], pose.m[11]};
}

// The way back from blockOf, with the same layout: quaternion x, y, z, w in elements 0 to 3,
// translation in 4 to 6. The values are narrowed to float only here, after the solve.
Pose3f poseOf(const double* block)
{
    const BVMatrix3<double> r =
        rotationMatrixFromQuaternion3d({block[0], block[1], block[2], block[3]});
    Pose3f pose = Pose3f::identity();
    for (int i = 0; i < 9; ++i)
        pose.m[i] = float(r.m[i]);
    for (int i = 0; i < 3; ++i)
        pose.m[9 + i] = float(block[4 + i]);
    return pose;
}

// Checked on the solved blocks before anything is copied to a result, so NaN or infinity never
// leaves a solve as a pose.
template <std::size_t N>
bool finite(const std::array<double, N>& block)
{
    return std::all_of(block.begin(), block.end(), [](double v) { return std::isfinite(v); });
}

ceres::Solver::Options solverOptions()
{
    ceres::Solver::Options options;
    options.function_tolerance = kFunctionTolerance;
    options.parameter_tolerance = kParameterTolerance;
    options.max_solver_time_in_seconds = kMaxSolverSeconds;
    return options;
}

// Both solves pass the address of a local manifold to SetManifold. Under Ceres' default ownership
// the problem would delete those stack objects in its destructor.
ceres::Problem::Options problemOptions()
{
    ceres::Problem::Options options;
    // The manifolds live on the solve's stack; cost functions go with the problem.
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    return options;
}

// Works on an orthonormalised copy, so the estimate below can use the transpose as the inverse;
// the caller's pose stays as it was.
Eigen::Matrix3d rotationOf(const Pose3f& pose)
{
    BVMatrix3<float> r = pose.rotation();
    orthonormalizeRotation3f(r);
    Eigen::Matrix3d out;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            out(row, c) = r(row, c);
    return out;
}

Eigen::Vector3d translationOf(const Pose3f& pose)
{
    return {pose.m[9], pose.m[10], pose.m[11]};
}

Pose3f poseOf(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation)
{
    Pose3f pose = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            pose.r(r, c) = float(rotation(r, c));
    for (int r = 0; r < 3; ++r)
        pose.m[9 + r] = float(translation[r]);
    return pose;
}

// Takes the trajectory by value, so the caller's copy keeps its absolute timestamps, which are
// still needed after the solve.
PoseTrajectory shifted(PoseTrajectory trajectory, double seconds)
{
    for (StampedPose& sample : trajectory)
        sample.timestamp += seconds;
    return trajectory;
}

void shiftInterval(double interval[2], double seconds)
{
    interval[0] += seconds;
    interval[1] += seconds;
}

} // namespace

// Closed-form starting value for the device transform. With the world transform W and pose pairs
// A, B, each pair votes for the rotation Ra^T·Rw^T·Rb and for the translation that carries device
// 0's origin to device 1's; both are averaged. Samples are paired by index, so equal indices must
// mean equal times, and the surplus of the longer list is ignored.
void estimateDevice0FromDevice1(const std::vector<StampedPose>& samples0,
                                const std::vector<StampedPose>& samples1,
                                const Pose3f& world1FromWorld0, float scale,
                                Pose3f& device0FromDevice1)
{
    const std::size_t n = std::min(samples0.size(), samples1.size());
    const Eigen::Matrix3d worldRotation = rotationOf(world1FromWorld0);
    const Eigen::Vector3d worldTranslation = translationOf(world1FromWorld0);
    Eigen::Matrix3d mean = Eigen::Matrix3d::Zero();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Matrix3d ra = rotationOf(samples0[i].pose);
        const Eigen::Matrix3d rb = rotationOf(samples1[i].pose);
        mean += ra.transpose() * worldRotation.transpose() * rb;
        const Eigen::Vector3d ta = translationOf(samples0[i].pose);
        const Eigen::Vector3d tb = translationOf(samples1[i].pose);
        // The remainder of tb after mapping ta into world 1 is turned into device 0's axes and
        // divided by the scale. With identity rotations, no world translation, scale 2, ta = (1,
        // 0, 0) and tb = (3, 0, 0), the pair gives (3 - 2)/2 = 0.5 along x.
        translation += ra.transpose() * worldRotation.transpose() *
                       (tb - double(scale) * worldRotation * ta - worldTranslation) /
                       double(scale);
    }
    mean /= double(n);
    translation /= double(n);
    // With no pairs the divisions above are 0/0, and one non-finite rotation spoils the whole sum.
    // Either case hands back a default pose instead of feeding the decomposition.
    if (n == 0 || !mean.allFinite()) {
        device0FromDevice1 = Pose3f();
        return;
    }
    // A mean of rotations is in general not a rotation. Dropping the singular values keeps the
    // orthogonal matrix nearest to it.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(mean, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d nearest = svd.matrixU() * svd.matrixV().transpose();
    // The incoming rotation is used as a left factor, so the argument must hold a valid pose on
    // entry; both callers pass the identity. The incoming translation is replaced.
    device0FromDevice1 = poseOf(rotationOf(device0FromDevice1) * nearest, translation);
}

// Adds one residual block per pose of trajectory 0, each comparing it with trajectory 1 at the
// offset time, and solves for all free unknowns together. Unknowns that are not to be optimised
// stay in the problem as constant blocks, so the cost functions need no variants for them. On
// false the transforms, scale and offset are not written.
bool solveAlignment(const PoseTrajectory& trajectory0, const PoseTrajectory& trajectory1,
                    const AlignmentProblemOptions& options, TrajectoryAlignmentResult& result)
{
    // The search path fills in its start time, comparison intervals and compared runs before
    // calling this and returns them afterwards, so the reset must leave those fields alone.
    result.resetSolveOutputs();
    const bool knownTranslation =
        options.optimizeDeviceRotation && !options.optimizeDeviceTranslation;
    // No residual ties the translation alone; no caller asks for it.
    if (trajectory0.empty() || trajectory1.empty() ||
        (options.optimizeDeviceTranslation && !options.optimizeDeviceRotation))
        return false;

    // NaN means no starting value: scale 1 and offset 0. When the unknown is not optimised, that
    // value is also the one the solve is held to.
    double scale = std::isnan(options.initialScale) ? 1.0 : options.initialScale;
    double offset = std::isnan(options.initialTimeOffset) ? 0.0 : options.initialTimeOffset;
    PoseBlock world = blockOf(options.initialWorld1FromWorld0);
    PoseBlock device = blockOf(options.initialDevice0FromDevice1);
    // When only the device rotation is free, the solve works on this four-element copy, and the
    // translation enters the cost functions as a fixed value rather than as a parameter.
    std::array<double, 4> deviceRotation = {device[0], device[1], device[2], device[3]};
    const float known[3] = {float(device[4]), float(device[5]), float(device[6])};

    // Declared outside the inner scope because the problem only borrows the manifolds: they must
    // outlive it, as must the parameter blocks whose addresses it holds. They also keep the steps
    // on valid rotations, six degrees of freedom for seven numbers and three for four.
    ceres::AutoDiffManifold<LocalParamSe3, 7, 6> se3;
    ceres::AutoDiffManifold<LocalParamSo3, 4, 3> so3;
    {
        ceres::Problem problem(problemOptions());
        for (const StampedPose& sample : trajectory0) {
            if (knownTranslation) {
                problem.AddResidualBlock(
                    AlignedPosesTimeOffsetWithKnownDevice0FromDevice1TranslationCost::create(
                        trajectory1, sample.pose, sample.timestamp, known, options.maxTimeGap,
                        options.rotationOnly, options.translationOnly),
                    nullptr, world.data(), deviceRotation.data(), &offset, &scale);
            } else {
                problem.AddResidualBlock(
                    AlignedPosesTimeOffsetCost::create(trajectory1, sample, options.maxTimeGap,
                                                       options.rotationOnly,
                                                       options.translationOnly),
                    nullptr, world.data(), device.data(), &offset, &scale);
            }
        }
        // Ceres accepts a manifold only for a block it already knows, so this has to follow the
        // residual loop. The check for an empty trajectory 0 guarantees that the loop has added
        // the blocks.
        problem.SetManifold(world.data(), &se3);
        if (knownTranslation) {
            problem.SetManifold(deviceRotation.data(), &so3);
        } else {
            problem.SetManifold(device.data(), &se3);
            if (!options.optimizeDeviceRotation)
                problem.SetParameterBlockConstant(device.data());
        }
        if (!options.optimizeScale)
            problem.SetParameterBlockConstant(&scale);
        if (!options.optimizeTimeOffset)
            problem.SetParameterBlockConstant(&offset);

        ceres::Solver::Summary summary;
        ceres::Solve(solverOptions(), &problem, &summary);
        // Puts the solved rotation, brought back to unit length, into the full device block.
        // Elements 4 to 6 still hold the given translation, so the code below can treat both cases
        // alike.
        if (knownTranslation) {
            const double n = std::sqrt(deviceRotation[0] * deviceRotation[0] +
                                       deviceRotation[1] * deviceRotation[1] +
                                       deviceRotation[2] * deviceRotation[2] +
                                       deviceRotation[3] * deviceRotation[3]);
            for (int i = 0; i < 4; ++i)
                device[std::size_t(i)] = deviceRotation[std::size_t(i)] / n;
        }
        // A usable summary alone is not enough, since every value that goes into the result must
        // also be finite. Nothing but the reset has touched the result up to here.
        if (!summary.IsSolutionUsable() || !finite(world) || !finite(device) ||
            !std::isfinite(scale) || !std::isfinite(offset))
            return false;
        result.optimizationCost = summary.final_cost;
    }

    result.world1FromWorld0 = poseOf(world.data());
    result.device0FromDevice1 = poseOf(device.data());
    result.scaleWorld1FromWorld0 = scale;
    result.time1FromTime0 = offset;
    result.relativeErrorWindows = options.relativeErrorWindows;
    result.translationHistogramBinWidth = options.translationHistogramBinWidth;
    result.translationHistogramBinCount = options.translationHistogramBinCount;
    result.rotationHistogramBinWidth = options.rotationHistogramBinWidth;
    result.rotationHistogramBinCount = options.rotationHistogramBinCount;

    // The overlap of the two recordings, given once in each clock, where time 1 = time 0 + offset.
    // With spans [0, 10] and [5, 20] and an offset of 2, it is [3, 10] in clock 0 and [5, 12] in
    // clock 1, 7 s in both. Without an overlap the start exceeds the end.
    const double a0 = trajectory0.front().timestamp, z0 = trajectory0.back().timestamp;
    const double a1 = trajectory1.front().timestamp, z1 = trajectory1.back().timestamp;
    result.refinedComparisonInterval0[0] = std::max(a0, a1 - offset);
    result.refinedComparisonInterval0[1] = std::min(z0, z1 - offset);
    result.refinedComparisonInterval1[0] = std::max(a1, a0 + offset);
    result.refinedComparisonInterval1[1] = std::min(z1, z0 + offset);
    result.fullInterval0[0] = a0;
    result.fullInterval0[1] = z0;
    result.fullInterval1[0] = a1;
    result.fullInterval1[1] = z1;

    // Runs only now because it reads the solved scale, offset and device transform from the
    // result. Its failure does not fail the alignment: the ordinary errors are still computed, and
    // only the figures that depend on the drift fit are skipped.
    const bool drift =
        options.refineDrift && solveDriftAlignment(trajectory0, trajectory1, options.maxTimeGap,
                                                   result);
    computeAlignmentErrors(trajectory0, trajectory1, result.world1FromWorld0,
                           result.device0FromDevice1, scale, offset, options.maxTimeGap, result);
    // Too few pairs for the filter leave the AR/VR figures unset.
    if (drift)
        computeArvrAlignmentErrors(trajectory0, trajectory1, result);
    return true;
}

// Fits the device transform to motions instead of absolute poses. Both trajectories are expressed
// relative to their first matched pose, which cancels the world transform, so the device block is
// the only unknown; scale and offset stay as the joint solve left them. The result is written only
// on success.
bool solveDriftAlignment(const PoseTrajectory& trajectory0, const PoseTrajectory& trajectory1,
                         double maxTimeGap, TrajectoryAlignmentResult& result)
{
    const double scale = result.scaleWorld1FromWorld0;
    const double offset = result.time1FromTime0;
    std::vector<Pose3f> poses0, poses1;
    for (const StampedPose& sample : trajectory0) {
        Eigen::Matrix4d m;
        // Poses with no counterpart within maxTimeGap are dropped from both lists, which keeps the
        // indices paired. The motions therefore start at the first matched pose, which need not be
        // the first sample.
        if (!poseAtTime(trajectory1, sample.timestamp + offset, maxTimeGap, m))
            continue;
        Pose3f pose1 = Pose3f::identity();
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r)
                pose1.r(r, c) = float(m(r, c));
        // Dividing by the scale brings trajectory 1's translations to trajectory 0's units, since
        // the drift cost is given no scale.
        for (int r = 0; r < 3; ++r)
            pose1.m[9 + r] = float(m(r, 3) / scale);
        poses0.push_back(sample.pose);
        poses1.push_back(pose1);
    }
    // One pair gives no motion to fit.
    if (poses0.size() < 2)
        return false;

    PoseBlock device = blockOf(result.device0FromDevice1);
    ceres::AutoDiffManifold<LocalParamSe3, 7, 6> se3;
    ceres::Problem problem(problemOptions());
    const Pose3f first0Inverse = poses0.front().inversed();
    const Pose3f first1Inverse = poses1.front().inversed();
    // Starts at 1 because pair 0 is the reference itself: its motion is the identity on both
    // sides. The size check above ensures at least one block, which SetManifold needs.
    for (std::size_t k = 1; k < poses0.size(); ++k)
        problem.AddResidualBlock(
            AlignedPosesDriftCost::create(first0Inverse * poses0[k], first1Inverse * poses1[k]),
            nullptr, device.data());
    problem.SetManifold(device.data(), &se3);
    ceres::Solver::Summary summary;
    ceres::Solve(solverOptions(), &problem, &summary);
    if (!summary.IsSolutionUsable() || !finite(device))
        return false;
    result.device0FromDevice1DriftOptimized = poseOf(device.data());
    // Relative motions say nothing about the world transform, so the joint solve's value is
    // carried over.
    result.world1FromWorld0DriftOptimized = result.world1FromWorld0;
    return true;
}

// For trajectories that already share a clock: no resampling and no search, and no starting offset
// is passed on, so the solve begins at zero. The starting values pair the samples by index, while
// the solve itself pairs them by time. Only the options copied below take effect; the rest keep
// the problem's defaults.
bool alignTrajectoriesWithoutTimeOffset(const PoseTrajectory& trajectory0,
                                        const PoseTrajectory& trajectory1,
                                        const TrajectoryAlignmentOptions& options,
                                        TrajectoryAlignmentResult& result, std::string* failure)
{
    Pose3f world;
    double scale = unsetDouble();
    // Two ways to a starting world transform: the one that maps the first pose of trajectory 0
    // exactly onto the first of trajectory 1, or a closed-form fit over all index pairs. Only the
    // fit can supply a scale. With an empty input the first way leaves the pose at its default,
    // and solveAlignment then refuses.
    if (options.initialWorldFromFirstPoses) {
        if (!trajectory0.empty() && !trajectory1.empty())
            world = trajectory1.front().pose * trajectory0.front().pose.inversed();
    } else {
        // The shorter length bounds both ranges, as the fit is given no end for trajectory 1.
        const std::size_t n = std::min(trajectory0.size(), trajectory1.size());
        closedFormAlignment(trajectory0.data(), trajectory0.data() + n, trajectory1.data(), world,
                            options.optimizeScale ? &scale : nullptr);
    }

    Pose3f device = Pose3f::identity();
    if (options.optimizeDeviceRotation) {
        estimateDevice0FromDevice1(trajectory0, trajectory1, world,
                                   float(options.optimizeScale ? scale : 1.0), device);
    } else if (!options.knownDevice0FromDevice1.hasNaN()) {
        device = options.knownDevice0FromDevice1.toFloat();
    }

    AlignmentProblemOptions problem;
    problem.initialWorld1FromWorld0 = world;
    problem.initialDevice0FromDevice1 = device;
    problem.initialScale = options.optimizeScale ? scale : unsetDouble();
    problem.optimizeDeviceRotation = options.optimizeDeviceRotation;
    problem.optimizeDeviceTranslation = options.optimizeDeviceTranslation;
    problem.optimizeScale = options.optimizeScale;
    const bool solved = solveAlignment(trajectory0, trajectory1, problem, result);
    // Set after the solve and even when it fails. Nothing is trimmed here: the compared runs are
    // the complete inputs.
    result.comparedTrajectory0 = toSampledTrajectory(trajectory0);
    result.comparedTrajectory1 = toSampledTrajectory(trajectory1);
    return solved || failWith(failure, kSolveFailed);
}

// Aligns trajectories from different clocks. The resampled grids serve the offset search and the
// compared runs, whereas the solve works on the prepared, unresampled poses. Some failures come
// after the solve or the search, so a false return can leave part of the result filled in.
bool alignTrajectoriesWithTimeOffset(const PoseTrajectory& source0, const PoseTrajectory& source1,
                                     const TrajectoryAlignmentOptions& options,
                                     TrajectoryAlignmentResult& result, std::string* failure)
{
    PoseTrajectory prepared0, prepared1;
    if (!prepareTrajectory(source0, prepared0))
        return failWith(failure, unpreparedReason("reference", source0));
    if (!prepareTrajectory(source1, prepared1))
        return failWith(failure, unpreparedReason("trajectory", source1));
    if (prepared0.size() < kMinPreparedSamples || prepared1.size() < kMinPreparedSamples)
        return failWith(failure, formatString("the reference holds %zu poses and the trajectory "
                                              "%zu at distinct times; each needs %zu",
                                              prepared0.size(), prepared1.size(),
                                              kMinPreparedSamples));
    const SampledTrajectory grid0 = resampleTrajectory(toSampledTrajectory(prepared0),
                                                       options.resamplePeriod, options.maxTimeGap);
    const SampledTrajectory grid1 = resampleTrajectory(toSampledTrajectory(prepared1),
                                                       options.resamplePeriod, options.maxTimeGap);

    // Without a search, found keeps its defaults, and the starting values taken from it below are
    // those defaults.
    const bool search = options.searchTimeOffset && !options.rotationOnly;
    TimeShiftSearch found;
    if (search) {
        TimeShiftSearchSettings settings;
        settings.maxTimeShift = options.maxTimeShift;
        settings.searchWindow = options.searchWindow;
        settings.resamplePeriod = options.resamplePeriod;
        settings.minOverlap = options.minOverlap;
        settings.estimateScale = options.optimizeScale;
        // The search receives the failure string itself, so its own reason reaches the caller and
        // is not overwritten here.
        if (!searchTimeShift(grid0, grid1, settings, found, failure))
            return false;
        result.startTime1From0 = found.startTime1From0;
        std::copy(found.comparisonInterval0, found.comparisonInterval0 + 2,
                  result.comparisonInterval0);
        std::copy(found.comparisonInterval1, found.comparisonInterval1 + 2,
                  result.comparisonInterval1);
        // Turns the intervals found, in seconds, into index ranges on the grids; the end index is
        // exclusive.
        std::size_t first0, end0, first1, end1;
        if (!locateRun(grid0.times, found.comparisonInterval0[0], found.comparisonInterval0[1],
                       first0, end0) ||
            !locateRun(grid1.times, found.comparisonInterval1[0], found.comparisonInterval1[1],
                       first1, end1))
            return failWith(failure, kRunsNotFound);
        result.comparedTrajectory0 = copySampledRange(grid0, first0, end0);
        result.comparedTrajectory1 = copySampledRange(grid1, first1, end1);
    }

    // Times from the start of trajectory 0, so that the solve's offset is not lost in the
    // digits of absolute timestamps.
    const double origin = prepared0.front().timestamp;
    // Both trajectories move by the same amount, so the offset between them is unchanged: starts
    // at 1000 and 1002 become 0 and 2, still 2 s apart. Only absolute times need shifting back
    // after the solve.
    const PoseTrajectory working0 = shifted(prepared0, -origin);
    const PoseTrajectory working1 = shifted(prepared1, -origin);

    Pose3f device = Pose3f::identity();
    // With the full device transform free, its start is estimated from the runs the search
    // matched, or stays the identity when no world transform was found. If the translation is not
    // free, the known pose is used, because its translation is held fixed in the solve.
    if (options.optimizeDeviceRotation && options.optimizeDeviceTranslation) {
        if (!found.world1FromWorld0.hasNaN())
            estimateDevice0FromDevice1(result.comparedTrajectory0.samples,
                                       result.comparedTrajectory1.samples, found.world1FromWorld0,
                                       float(found.scale), device);
    } else if (!options.optimizeDeviceTranslation) {
        device = options.knownDevice0FromDevice1.toFloat();
    }

    AlignmentProblemOptions problem;
    problem.initialWorld1FromWorld0 = found.world1FromWorld0;
    problem.initialDevice0FromDevice1 = device;
    problem.initialScale = options.optimizeScale ? found.scale : unsetDouble();
    // Three starts for the offset: zero, the search's match, or both recordings beginning
    // together. The search's intervals count from each trajectory's first pose, so those times are
    // added back: intervals starting at 1.0 and 0.5 with first poses at 100 and 103 give (0.5 +
    // 103) - (1.0 + 100) = 2.5 s.
    if (options.timeOffsetStartsAtZero)
        problem.initialTimeOffset = 0.0;
    else if (search)
        problem.initialTimeOffset = (found.comparisonInterval1[0] + prepared1.front().timestamp) -
                                    (found.comparisonInterval0[0] + prepared0.front().timestamp);
    else
        problem.initialTimeOffset = prepared1.front().timestamp - prepared0.front().timestamp;
    problem.optimizeDeviceRotation = options.optimizeDeviceRotation;
    problem.optimizeDeviceTranslation = options.optimizeDeviceTranslation;
    problem.optimizeScale = options.optimizeScale;
    problem.optimizeTimeOffset = options.optimizeTimeOffset;
    problem.maxTimeGap = options.maxTimeGap;
    problem.rotationOnly = options.rotationOnly;
    problem.translationOnly = options.translationOnly;
    problem.refineDrift = options.refineDrift;
    problem.relativeErrorWindows = options.relativeErrorWindows;
    problem.translationHistogramBinWidth = options.translationHistogramBinWidth;
    problem.translationHistogramBinCount = options.translationHistogramBinCount;
    problem.rotationHistogramBinWidth = options.rotationHistogramBinWidth;
    problem.rotationHistogramBinCount = options.rotationHistogramBinCount;
    if (!solveAlignment(working0, working1, problem, result))
        return failWith(failure, kSolveFailed);
    // The solve saw times relative to origin, so its intervals go back to absolute time. The
    // solved offset is a difference and needs no correction.
    shiftInterval(result.refinedComparisonInterval0, origin);
    shiftInterval(result.refinedComparisonInterval1, origin);
    shiftInterval(result.fullInterval0, origin);
    shiftInterval(result.fullInterval1, origin);
    // The runs the search compared stay as they are, even though the solve may have refined the
    // offset since.
    if (search)
        return true;

    // Without a search the compared runs are the overlap under the solved offset, measured from
    // the third sample of each trajectory.
    const double d = result.time1FromTime0;
    // The bounds below intersect both trimmed spans under offset d, each in its own clock. With d
    // = 2, spans [10, 30] and [15, 40] give 13 - 10 = 3 to 30 - 10 = 20 for trajectory 0 and 15 -
    // 15 = 0 to 32 - 15 = 17 for trajectory 1, both 17 s long, unless a grid ends earlier.
    const double a0 = prepared0[kRunMargin].timestamp;
    const double z0 = prepared0[prepared0.size() - 1 - kRunMargin].timestamp;
    const double a1 = prepared1[kRunMargin].timestamp;
    const double z1 = prepared1[prepared1.size() - 1 - kRunMargin].timestamp;
    // Calling back() on an empty vector is undefined, so an empty grid counts as ending at 0.
    const double lastTime0 = grid0.times.empty() ? 0.0 : grid0.times.back();
    const double lastTime1 = grid1.times.empty() ? 0.0 : grid1.times.back();
    const double start0 = std::max(a1 - d, a0) - a0;
    const double end0 = std::min(std::min(z1 - d, z0) - a0, lastTime0);
    const double start1 = std::max(a0 + d, a1) - a1;
    const double end1 = std::min(std::min(z0 + d, z1) - a1, lastTime1);
    std::size_t first0, last0, first1, last1;
    // This comes after the solve, so on failure the result already holds the solved transforms and
    // errors.
    if (!locateRun(grid0.times, start0, end0, first0, last0) ||
        !locateRun(grid1.times, start1, end1, first1, last1))
        return failWith(failure, formatString("the two trajectories do not overlap at the solved "
                                              "clock offset of %g s",
                                              d));
    // Both runs as long as that of trajectory 1, as far as trajectory 0's grid reaches.
    const std::size_t length = std::min(last1 - first1, grid0.times.size() - first0);
    // No search shifted the start, hence zero. The intervals keep the computed bounds even where
    // the common length cuts a run short, and equal lengths let later code pair the two runs by
    // index.
    result.startTime1From0 = 0.0;
    result.comparisonInterval0[0] = start0;
    result.comparisonInterval0[1] = end0;
    result.comparisonInterval1[0] = start1;
    result.comparisonInterval1[1] = end1;
    result.comparedTrajectory0 = copySampledRange(grid0, first0, first0 + length);
    result.comparedTrajectory1 = copySampledRange(grid1, first1, first1 + length);
    return true;
}

} // namespace bv
