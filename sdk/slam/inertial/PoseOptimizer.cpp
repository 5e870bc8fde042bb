/*
 * Estimates a frame's pose from point and line observations, optionally tied to an IMU prediction.
 * optimize builds the residual records, derives the inertial prior, then alternates solver passes
 * with a reclassification whose inlier flags select the records of the next pass. Patch residuals
 * can join the final pass, taken from the frames where the inlier points were first placed in the
 * records' source. The residual sets are members so that their storage is reused, and
 * emptyForReuse must run before the object takes new inputs. The pose and inliers are written to
 * the result only on success.
 */
#include "slam/inertial/PoseOptimizer.h"

#include "slam/records/Frame.h"
#include "slam/records/ImageSampling.h"
#include "slam/world/PatchWarping.h"
#include "slam/world/World.h"

#include "frames/images/CameraImage.h"

#include "slam/inertial/PoseInertialResiduals.h"
#include "slam/inertial/PoseLevenbergMarquardt.h"
#include "slam/inertial/PoseVisualResiduals.h"

#include "base/geometry/PoseHelpers.h"
#include "slam/geometry/PoseConversions.h"
#include "slam/records/ImuPreintegration.h"
#include "slam/records/InertialState.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace slam {

namespace {

// Outcome of one reclassification. `changes` counts flags that flipped; zero means the next pass
// would work on the same records, which optimize uses to skip ahead.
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
        // Both sides are squared, so no root is needed, and an error equal to its gate still
        // passes. Writing the error on the right of >= makes a NaN fail.
        const bool inlier = depthOk && record.reprojectionThreshold2 >= record.reprojectionError2;
        // Has to read the old flag before it is overwritten below.
        counts.changes += inlier != record.inlier ? 1 : 0;
        counts.inliers += inlier ? 1 : 0;
        record.inlier = inlier;
    }
    // Keeps the count stored in the set in step with the flags just written.
    set.inlierCount = counts.inliers;
    return counts;
}

// A line is an inlier when its mean squared distance is at most half its squared sigma.
PassCounts reclassifyLines(LineResidualSet& set)
{
    PassCounts counts;
    for (LineResidual& record : set.lines) {
        // With sigma2 = 4 a mean squared distance of 2.0 is kept and 2.1 is not; NaN compares
        // false and drops the line.
        const bool inlier = 0.5 * record.sigma2 >= record.meanDistance2;
        counts.changes += inlier != record.inlier ? 1 : 0;
        counts.inliers += inlier ? 1 : 0;
        record.inlier = inlier;
    }
    set.inlierCount = counts.inliers;
    return counts;
}

// The IMU mode in which gravity is known and the velocities become variables.
constexpr int32_t kFullInertialMode = 2;
// An extrinsic this close to the identity counts as none.
constexpr double kIdentityExtrinsicTolerance = 1e-7;

// Whether the pose's re-orthonormalised rotation (compared in single precision) and its
// translation are within kIdentityExtrinsicTolerance of the identity.
bool isIdentityPose(const Pose3d& pose)
{
    // Works on a copy because the orthonormalisation changes its argument in place.
    BVMatrix3<double> rotation = pose.rotation();
    orthonormalizeRotation3d(rotation);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const float identity = r == c ? 1.0f : 0.0f;
            // Near 1 the tolerance is about the spacing of floats: a diagonal entry passes as
            // exactly 1 or as the next float below it (about 6e-8 less), while the next one above
            // (about 1.2e-7 more) fails.
            if (std::fabs(static_cast<float>(rotation(r, c)) - identity) >
                static_cast<float>(kIdentityExtrinsicTolerance))
                return false;
        }
    for (int i = 0; i < 3; ++i)
        if (std::fabs(pose.m[9 + i]) > kIdentityExtrinsicTolerance)
            return false;
    return true;
}

} // namespace

void FramePoseOptimizerResult::emptyForReuse()
{
    pose = Pose3d();
    // NaN marks a velocity that was not estimated; it stays in the result when the pose alone is
    // solved.
    startVelocity = Eigen::Vector3d::Constant(kNaN);
    endVelocity = Eigen::Vector3d::Constant(kNaN);
    startPose = Pose3d();
    // Clearing keeps the capacity of the lists for the next frame.
    inlierIndices.clear();
    lineInliers.clear();
    solvedPasses = 0;
}

FramePoseOptimizer::FramePoseOptimizer() = default;

// Puts each input back to its default, so that a field the next caller leaves unset does not carry
// a value over from the previous frame.
void FramePoseOptimizer::emptyForReuse()
{
    // Copying the defaults over a configuration nobody changed reuses the room of its texts and
    // lists, so it allocates nothing (callers that hold one use sharedConfig instead).
    static const SparseConfig defaults;
    mapPoints.clear();
    points.clear();
    lines.clear();
    pointObservations.clear();
    lineObservations.clear();
    referenceCamera = 0;
    cameras.emptyForReuse();
    config = defaults;
    sharedConfig = nullptr;
    initialPose = Pose3d();
    frameId = FrameId();
    startVelocity = Eigen::Vector3d::Constant(FramePoseOptimizerResult::kNaN);
    endVelocity = Eigen::Vector3d::Constant(FramePoseOptimizerResult::kNaN);
    gravity = Eigen::Vector3d::Constant(FramePoseOptimizerResult::kNaN);
    liveImu = nullptr;
    inertialState = nullptr;
    usePreviousState = false;
    fixedSigmaStartPrior = false;
    // Starts out true, unlike the other flags reset here.
    reprojectionGate = true;
    startPriorSigmas = Eigen::Vector3d::Constant(FramePoseOptimizerResult::kNaN);
    world = nullptr;
    referenceFrame.reset();
    currentImage.reset();
    checkJacobians = false;
    m_pointSet.emptyForReuse();
    m_lineSet.emptyForReuse();
}

// Fills the prior in stages, each early return leaving the later fields at their defaults: nothing
// without usable IMU data, then the rotation terms, then the position and velocity terms, and last
// the prior on the start state. optimize reads a NaN weight as no prior at all.
void FramePoseOptimizer::buildInertialPrior(PoseInertialPrior& prior,
                                            Eigen::Vector3d& startVelocityEstimate,
                                            Eigen::Vector3d& startVelocityOut,
                                            Eigen::Vector3d& endVelocityOut) const
{
    const SparseConfig& active = settings();
    const Eigen::Vector3d unset = Eigen::Vector3d::Constant(FramePoseOptimizerResult::kNaN);
    startVelocityEstimate = unset;
    startVelocityOut = unset;
    endVelocityOut = unset;
    prior = PoseInertialPrior();
    const int32_t imuMode = active.imuEstimationLevel();
    if (!liveImu || !inertialState || imuMode <= 0 || !liveImu->preintegration.valid)
        return;
    const ImuPreintegration& imu = liveImu->preintegration;

    prior.weight = inertialState->noise1IntervalConstant ? active.poseInertialWeightInitialised()
                                                         : active.poseInertialWeightDefault();
    // Position and velocity terms need gravity, so a gravity with a NaN component falls back to
    // rotation only even in the full mode.
    prior.rotationOnly = !(imuMode == kFullInertialMode && !gravity.hasNaN());

    const Pose3d& extrinsic = cameras.at(referenceCamera).extrinsic;
    // The NaN test has to come first: isIdentityPose looks for differences above a tolerance, and
    // NaN never exceeds one.
    const bool useExtrinsic = !extrinsic.hasNaN() && !isIdentityPose(extrinsic);
    const Pose3d& imuFromColor = inertialState->imuFromColor;
    // Chains reference camera to colour camera to IMU; without an extrinsic the reference camera
    // is treated as the colour camera.
    prior.T_IC = useExtrinsic ? imuFromColor * extrinsic : imuFromColor;
    prior.qIC = orthonormalQuaternion(prior.T_IC);
    prior.T_CI = prior.T_IC.inversed();

    // The start pose belongs to the colour camera, so only the colour-to-IMU transform is undone
    // here. T_CI also contains the extrinsic and would fit only when there is none, in which case
    // it is the same inverse and is reused.
    const Pose3d worldFromImu =
        liveImu->startPose * (useExtrinsic ? imuFromColor.inversed() : prior.T_CI);
    const Eigen::Quaterniond qW = orthonormalQuaternion(worldFromImu);
    const std::array<double, 4>& dr = imu.deltaRotation;
    // The preintegrated rotation is stored as x, y, z, w, whereas Eigen's constructor takes w
    // first: {0, 0, 0, 1} becomes the identity.
    prior.deltaR = Eigen::Quaterniond(dr[3], dr[0], dr[1], dr[2]);
    // Predicted IMU orientation at the end of the interval: the start orientation followed by the
    // measured rotation.
    prior.qPred = qW * prior.deltaR;
    // Eigen maps the array column by column, so the stored factor has to be laid out that way; the
    // same holds for L9 below.
    prior.L3 = Eigen::Map<const Eigen::Matrix3d>(imu.rotationSqrtInformation1.data());
    if (prior.rotationOnly)
        return;

    prior.dt = imu.endTime - imu.startTime;
    const double norm2 = qW.squaredNorm();
    // Inverse of the start orientation, the conjugate over the squared norm. The zero case is
    // split off to avoid dividing by zero.
    prior.qIWstart = norm2 == 0.0 ? Eigen::Quaterniond(0.0, 0.0, 0.0, 0.0)
                                  : Eigen::Quaterniond(qW.conjugate().coeffs() / norm2);
    const Eigen::Vector3d startImu(worldFromImu.m[9], worldFromImu.m[10], worldFromImu.m[11]);
    // Holds only the part of the prediction that does not depend on velocity. With gravity (0, 0,
    // -9.81) and dt = 0.1 the third component moves by -0.04905, and gdt is -0.981.
    prior.pPred = startImu + 0.5 * gravity * prior.dt * prior.dt;
    prior.gdt = gravity * prior.dt;
    prior.L9 = Eigen::Map<const Eigen::Matrix<double, 9, 9>>(imu.sqrtInformation1.data());
    prior.deltaP = Eigen::Map<const Eigen::Vector3d>(imu.deltaPosition.data());
    prior.deltaV = Eigen::Map<const Eigen::Vector3d>(imu.deltaVelocity.data());
    prior.gravity = gravity;
    // Reached only with position and velocity terms; in the earlier returns both outputs stay NaN.
    startVelocityOut = startVelocity;
    endVelocityOut = endVelocity;
    if (!fixedSigmaStartPrior)
        return;

    // The start prior is expressed for the reference camera, so here the extrinsic is applied to
    // the colour camera's start pose.
    const Pose3d startWorldFromCamera =
        useExtrinsic ? liveImu->startPose * extrinsic : liveImu->startPose;
    prior.qStart = orthonormalQuaternion(startWorldFromCamera);
    prior.pStart = Eigen::Vector3d(startWorldFromCamera.m[9], startWorldFromCamera.m[10],
                                   startWorldFromCamera.m[11]);
    prior.vStart = startVelocity;
    const Eigen::Vector3d sigmas =
        startPriorSigmas.hasNaN()
            ? Eigen::Vector3d(active.poseStartPriorRotationSigma(),
                              active.poseStartPriorPositionSigma(),
                              active.poseStartPriorVelocitySigma())
            : startPriorSigmas;
    prior.Lstart.setZero();
    // Diagonal square-root information in the order rotation, position, velocity, with one sigma
    // for the three axes of a block. A sigma of 0.05 gives a factor of 20.
    for (int block = 0; block < 3; ++block)
        for (int k = 0; k < 3; ++k)
            prior.Lstart(3 * block + k, 3 * block + k) = 1.0 / sigmas[block];
}

// Runs the passes and returns true only with enough inliers and a finite pose. On false the result
// keeps its emptied values, with one false flag per line observation.
bool FramePoseOptimizer::optimize(FramePoseOptimizerResult& result, int32_t landmarkMode)
{
    const SparseConfig& active = settings();
    result.emptyForReuse();
    result.lineInliers.assign(lineObservations.size(), false);

    const bool pointsMode =
        landmarkMode == kPointLandmarks || landmarkMode == kPointAndLineLandmarks;
    const int32_t passes = active.poseOptimizerUsePassCount() ? active.poseOptimizerPassCount() : 1;

    PointResidualSet& pointSet = m_pointSet;
    LineResidualSet& lineSet = m_lineSet;
    if (!buildResidualSets(pointSet, lineSet))
        return false;

    PoseInertialPrior prior;
    Eigen::Vector3d startVelocityEstimate, startVelocityPrior, endVelocityPrior;
    buildInertialPrior(prior, startVelocityEstimate, startVelocityPrior, endVelocityPrior);
    // A disabled prior (NaN weight) leaves the passes to the visual terms.
    const PoseInertialPriorTerms terms(prior, checkJacobians);
    // `terms` is a local that outlives the loop, so this pointer stays valid for each pass.
    const PoseInertialTerms* inertial = std::isnan(prior.weight) ? nullptr : &terms;
    const PoseSolverLayout layout = inertial ? inertial->layout() : PoseSolverLayout::PoseOnly;

    PoseSolverState solved;
    PassCounts points, lines;
    bool enoughInliers = true;
    for (int32_t pass = 0; pass < passes; ++pass) {
        // With a single pass the Huber limits stay on and no patches are prepared, since the
        // robust weighting is then needed against outliers nobody has removed yet.
        if (pass == passes - 1 && passes > 1) {
            // The final pass of several weighs point and line terms without Huber.
            pointSet.monoHuber2 = PointResidualSet::kNaN;
            pointSet.stereoHuber2 = PointResidualSet::kNaN;
            lineSet.lineHuber2 = PointResidualSet::kNaN;
            // Done this late because patches are taken only around points that earlier passes left
            // as inliers.
            if (active.posePatchResiduals() && world)
                preparePatchResiduals(pointSet, *world);
        }
        // Every pass starts again from the initial state; only flags and thresholds change.
        solved = runPoseLevenbergMarquardt(initialPose, startVelocityPrior, endVelocityPrior,
                                           pointSet, lineSet, inertial);
        // Refreshes the errors that the reclassification reads, with an empty system so that no
        // normal equations are gathered. The solver's last evaluation may belong to a rejected
        // trial, so its errors could not be used.
        accumulateVisualResiduals(solved.pose, pointSet, lineSet, VisualSystem{}, false,
                                  active.poseFiveSampleLines);
        points = reclassifyPoints(pointSet);
        lines = reclassifyLines(lineSet);

        if (pointsMode) {
            // Either enough points or enough lines will do. Leaving the loop here leads to the
            // false return after it.
            enoughInliers = points.inliers >= kMinPointInliers ||
                            lines.inliers >= kMinLineInliersWithPoints;
            if (!enoughInliers)
                break;
            // With stable flags the middle passes would repeat the same work, so the counter jumps
            // to just before the final pass, which still has to run with its own weighting. Of 4
            // passes, a stable pass 0 sets the counter to 2 and the loop continues at 3. In the
            // final pass max() leaves the counter alone, so the loop ends.
            if (points.changes == 0 && lines.changes == 0)
                pass = std::max(pass, passes - 2);
        } else {
            enoughInliers = lines.inliers >= kMinLineInliers;
            if (!enoughInliers)
                return false;
            // Point flags play no part in this mode, neither for the inlier count nor for skipping
            // ahead.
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
    // The stored index is the position of the record in the point set.
    for (size_t i = 0; i < pointSet.points.size(); ++i)
        if (pointSet.points[i].inlier)
            result.inlierIndices.push_back(static_cast<int32_t>(i));
    // lineInliers was sized from the observations, so this relies on the line records having the
    // same order and no more entries.
    for (size_t j = 0; j < lineSet.lines.size(); ++j)
        result.lineInliers[j] = lineSet.lines[j].inlier;
    result.pose = pose;
    if (layout != PoseSolverLayout::PoseOnly) {
        result.startVelocity = solved.startVelocity;
        result.endVelocity = solved.endVelocity;
    }
    // Turned back to world-from-camera, like the main pose.
    if (layout == PoseSolverLayout::PoseVelocitiesAndStartPose)
        result.startPose = solved.startPose.inversed();
    return true;
}

// Takes a square of pixels around each inlier point's projection in its source frame, places them
// in the world at the point's depth and stores intensity and gradient for each. A radius of 2
// gives 25 residuals per point.
void FramePoseOptimizer::preparePatchResiduals(PointResidualSet& pointSet,
                                               const World& lookup) const
{
    const SparseConfig& active = settings();
    if (!referenceFrame)
        return;
    pointSet.patches.clear();
    pointSet.patches.reserve(pointSet.points.size());
    pointSet.patchWeight = active.posePatchWeight();
    // A bare pointer, so currentImage has to hold the image until the last evaluation has used the
    // patches.
    pointSet.patchImage = currentImage.get();
    pointSet.checkJacobians = checkJacobians;
    // Every patch stores this address, so the contexts must not be reallocated while the patches
    // are in use.
    const PoseCameraContext* context = &pointSet.contexts.at(kFrameCamera);
    pointSet.patchCamera = cameras.at(kFrameCamera).third;
    const int32_t radius = std::max(0, active.posePatchRadius());
    for (const PointResidual& point : pointSet.points) {
        if (!point.inlier)
            continue;
        const std::shared_ptr<Frame> source = lookup.findFrame(point.source.frame);
        // A source frame that is no longer found, or has no image, costs only its own point's
        // patch.
        if (!source || !source->primaryImage)
            continue;
        const CameraImage& image = *source->primaryImage;
        const KV::Intrinsics& camera = source->primaryMetadata.intrinsics;
        const BVVector3<double> inSource = source->inversePose *
            BVVector3<double>{point.worldPoint.x(), point.worldPoint.y(), point.worldPoint.z()};
        // Written negated so that a NaN depth is skipped as well as a point at or behind the
        // camera.
        if (!(inSource.z > 0.0))
            continue;
        const PatchOffset centre = projectForPatch(camera, inSource);
        // One pixel more than the radius, because the gradients below sample a neighbour on each
        // side: radius 2 needs 3. Testing two opposite corners covers the whole square.
        const float reach = static_cast<float>(radius + 1);
        if (!containsSamplePoint(image, centre.first - reach, centre.second - reach) ||
            !containsSamplePoint(image, centre.first + reach, centre.second + reach))
            continue;
        for (int32_t dy = -radius; dy <= radius; ++dy) {
            for (int32_t dx = -radius; dx <= radius; ++dx) {
                const float u = centre.first + static_cast<float>(dx);
                const float v = centre.second + static_cast<float>(dy);
                PatchResidual patch;
                // All pixels of a patch share the centre point's depth, which treats the surface
                // as a plane parallel to the source image.
                const BVVector3<double> q = backProjectForPatch(camera, u, v, inSource.z);
                const BVVector3<double> w = source->pose * q;
                patch.worldPoint = {w.x, w.y, w.z};
                patch.sourcePoint = {q.x, q.y, q.z};
                patch.sourcePose = source->inversePose;
                patch.intensity = sampleBilinear(image, u, v);
                // Central difference per pixel: neighbours of 100 and 104 give a gradient of 2.
                patch.gradientX =
                    0.5 * (sampleBilinear(image, u + 1.0f, v) - sampleBilinear(image, u - 1.0f, v));
                patch.gradientY =
                    0.5 * (sampleBilinear(image, u, v + 1.0f) - sampleBilinear(image, u, v - 1.0f));
                patch.context = context;
                pointSet.patches.push_back(patch);
            }
        }
    }
}

} // namespace slam
} // namespace bv
