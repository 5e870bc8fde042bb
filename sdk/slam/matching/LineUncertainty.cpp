/*
 * Estimates how uncertain the two endpoints of line landmarks are and stores the two spreads as
 * the landmark's segment parameters. Work passes through three stages: collecting reads the World
 * and fills the jobs, estimating uses just the jobs and the configuration, and applying looks each
 * landmark up again and writes the result. This split lets the middle stage run as a background
 * job. A job is either solved many times under random disturbance or solved once for its
 * covariance; if that yields nothing, it keeps the spreads it was collected with.
 */
#include "slam/matching/LineUncertainty.h"

#include "base/geometry/PoseHelpers.h"
#include "base/geometry/Rotations.h"
#include "slam/geometry/LineGeometry.h"
#include "slam/geometry/LineSegmentCosts.h"
#include "slam/geometry/LineSegmentExtent.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/BackgroundTaskSlot.h"
#include "slam/world/ObservationIndex.h"
#include "slam/world/World.h"

#include <ceres/covariance.h>
#include <ceres/loss_function.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include <Eigen/Geometry>

#include <cmath>
#include <random>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

// Modes 0 and 1 run the same trials and differ in what is recorded: the ranges along the two
// reference rays, or the change in segment length.
constexpr int32_t kRangesByTrials = 0;
constexpr int32_t kLengthRatioByTrials = 1;
constexpr int32_t kCovariance = 2;
constexpr int32_t kSampledStereoKind = 2;
constexpr int32_t kTrialIterations = 10;
// Scales a 32-bit generator value, at most 4294967295, into the range from 0 up to but not
// including 1.
constexpr double kTwoToMinus32 = 1.0 / 4294967296.0;

using Matrix3Map = Eigen::Map<const Eigen::Matrix3d>;

Eigen::Vector3d asEigen(const Vector3& v) { return {v[0], v[1], v[2]}; }

// The pose array holds the rotation column by column in elements 0 to 8 and the translation in 9
// to 11, so Eigen's default column-major map can read it in place.
Eigen::Vector3d transformed(const Pose3d& pose, const Eigen::Vector3d& x)
{
    return Matrix3Map(pose.m) * x + Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]);
}

Eigen::Vector2d sampledEnd(const LineSegment2D::Point& p) { return {double(p.x), double(p.y)}; }

// The sample shares ownership of its frame, which therefore stays alive as long as the job does,
// even if the map lets go of it.
LineObservationSample sampleOf(const LineSegment2D& segment, const KV::Intrinsics& intrinsics,
                               const Pose3d& cameraFromWorld,
                               const std::shared_ptr<const Frame>& holder)
{
    LineObservationSample sample;
    sample.start = sampledEnd(segment.start);
    sample.end = sampledEnd(segment.end);
    sample.intrinsics = intrinsics;
    sample.cameraFromWorld = cameraFromWorld;
    sample.holder = holder;
    return sample;
}

// The world pose of the camera a line of `home` is stored in.
const Pose3d& homeWorldFromCamera(const Frame& home, int32_t camera)
{
    // The whole-frame marker and an index without a camera record both fall back to the frame's
    // own pose.
    if (camera == Frame::kFrameCamera || camera < 0 || size_t(camera) >= home.cameras.size())
        return home.pose;
    return home.cameras[size_t(camera)].cameraPose;
}

// Shared by the trials and the covariance solve; the low iteration cap bounds the cost of solving
// again for each trial.
ceres::Solver::Options trialOptions()
{
    ceres::Solver::Options options;
    options.max_num_iterations = kTrialIterations;
    options.linear_solver_type = ceres::DENSE_SCHUR;
    options.logging_type = ceres::SILENT;
    return options;
}

// A Ceres problem deletes its loss functions by default. Here one loss on the caller's stack
// serves all residual blocks, so the problem must not own it, and the loss has to be declared
// before the problem to outlive it.
ceres::Problem::Options sharedLossProblem()
{
    ceres::Problem::Options options;
    options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    return options;
}

// The pose (R, t) turned by Rp and moved: (Rp·R, Rp·t + n).
Pose3d jitteredPose(const Pose3d& pose, const Eigen::Matrix3d& turn, const Eigen::Vector3d& shift)
{
    // Because the pose maps world to camera, the turn and the shift act in camera coordinates,
    // after the original transform.
    const Eigen::Matrix3d r = turn * Matrix3Map(pose.m);
    const Eigen::Vector3d t = turn * Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]) + shift;
    Pose3d out;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            out.m[row + 3 * c] = r(row, c);
    out.m[9] = t.x();
    out.m[10] = t.y();
    out.m[11] = t.z();
    return out;
}

// The unit pinhole bearing of a pixel rounded to float (no undistortion).
Eigen::Vector3d pinholeBearing(const Eigen::Vector2d& pixel, const KV::Intrinsics& k)
{
    // The third component is 1 before normalising, so the bearing points forward; a pixel at (cx,
    // cy) gives (0, 0, 1).
    const double x = double(float(pixel.x()));
    const double y = double(float(pixel.y()));
    return Eigen::Vector3d((x - double(k.cx)) / double(k.fx), (y - double(k.cy)) / double(k.fy),
                           1.0)
        .normalized();
}

// Each trial disturbs the pose and segment of every observation, solves for the endpoints again,
// and intersects the solved line with the two rays of the undisturbed reference segment. The
// variance of what the usable trials recorded becomes the spread.
void estimateByTrials(const SparseConfig& config, double& spreadA, double& spreadB,
                      const Vector3& endpointA, const Vector3& endpointB,
                      const LineUncertaintyJob& job, const LineObservationSample& reference,
                      const LineTrialFailure& injectedFailure)
{
    const int32_t mode = config.lineUncertaintyMode();
    // The generator is created anew with a fixed seed for each call, so a job's result does not
    // depend on which jobs ran before it.
    std::mt19937 generator(kLineUncertaintySeed);
    // The output of mt19937 is fixed by the C++ standard while that of the standard distributions
    // is not, so scaling by hand gives the same numbers on every platform.
    const auto uniform = [&generator] { return double(generator()) * kTwoToMinus32; };
    const double initialLength = (asEigen(endpointA) - asEigen(endpointB)).norm();
    std::vector<double> rangesA;
    std::vector<double> rangesB;
    std::vector<double> ratios;
    rangesA.reserve(kLineUncertaintyTrials);
    rangesB.reserve(kLineUncertaintyTrials);
    ratios.reserve(kLineUncertaintyTrials);

    const ceres::Solver::Options options = trialOptions();
    const Matrix3Map rr(reference.cameraFromWorld.m);
    const Eigen::Vector3d tr(reference.cameraFromWorld.m[9], reference.cameraFromWorld.m[10],
                             reference.cameraFromWorld.m[11]);
    const Eigen::Vector3d b1 = pinholeBearing(reference.start, reference.intrinsics);
    const Eigen::Vector3d b2 = pinholeBearing(reference.end, reference.intrinsics);
    int32_t successes = 0;
    for (int32_t trial = 0; trial < kLineUncertaintyTrials; ++trial) {
        ceres::HuberLoss loss(config.lineUncertaintyHuberScale);
        ceres::Problem problem(sharedLossProblem());
        // Ceres overwrites these arrays. Fresh copies make each trial start from the same
        // endpoints, not from the previous trial's solution.
        double a[3] = {endpointA[0], endpointA[1], endpointA[2]};
        double b[3] = {endpointB[0], endpointB[1], endpointB[2]};
        for (const LineObservationSample& sample : job.observations) {
            // The nine numbers are drawn in separate declarators, which fixes their order. Drawn
            // inside function arguments, their order would be unspecified and the results could
            // change between compilers.
            const double r1 = uniform(), r2 = uniform(), r3 = uniform(), r4 = uniform();
            const double r5 = uniform(), r6 = uniform(), r7 = uniform(), r8 = uniform();
            const double r9 = uniform();
            // The axis components are never negative; the sign of the turn comes from the angle.
            const Eigen::Vector3d axis = Eigen::Vector3d(r3, r2, r1).normalized();
            // The mapping 2r − 1 spreads the draw over −1 to 1, so r4 = 0.75 turns by half of
            // kLineTrialAngle.
            const double angle = double(float((2.0 * r4 - 1.0) * kLineTrialAngle));
            const double offset = double(kLineTrialOffset);
            const Eigen::Vector3d shift((2.0 * r7 - 1.0) * offset, (2.0 * r6 - 1.0) * offset,
                                        (2.0 * r5 - 1.0) * offset);
            const Eigen::Vector3d rv = angle * axis;
            const BVMatrix3<double> rp =
                rotationMatrixFromQuaternion3d(quaternionFromRotationVector3d({rv.x(), rv.y(),
                                                                               rv.z()}));
            const Pose3d pose = jitteredPose(sample.cameraFromWorld, Matrix3Map(rp.m), shift);

            const Eigen::Vector2f s = sample.start.cast<float>();
            const Eigen::Vector2f e = sample.end.cast<float>();
            const Eigen::Vector2f d = e - s;
            const float l = d.norm();
            // Unit normal of the segment. Each end moves along it by its own amount of up to one
            // pixel and not along the segment. For d = (10, 0) the normal is (0, −1), so r8 = 0.25
            // gives the factor −0.5 and moves the start by +0.5 in y.
            const Eigen::Vector2f across(d.y() / l, -d.x() / l);
            const Eigen::Vector2f s2 = s + float(2.0 * r8 - 1.0) * across;
            const Eigen::Vector2f e2 = e + float(2.0 * r9 - 1.0) * across;
            problem.AddResidualBlock(
                FixedPoseLineSegmentCost::create(s2.cast<double>(), e2.cast<double>(), pose,
                                                 sample.intrinsics,
                                                 config.lineUncertaintyHuberScale),
                &loss, a, b);
        }
        ceres::Solver::Summary summary;
        ceres::Solve(options, &problem, &summary);

        // The solved line is expressed in reference camera coordinates, where the viewing rays
        // start at the origin; the translation cancels out of the direction.
        const Eigen::Vector3d p = rr * Eigen::Vector3d(a[0], a[1], a[2]) + tr;
        const Eigen::Vector3d direction = rr * Eigen::Vector3d(b[0], b[1], b[2]) + tr - p;
        double lambda1 = kNaN;
        double lambda2 = kNaN;
        // Because b1 has unit length and its ray starts at the camera centre, lambda1 is the
        // distance from the camera to the point on the ray nearest the solved line. It is measured
        // where the observed segment ends, so a solved endpoint that merely slid along the line
        // does not change it.
        const double dist1 = closestPointsBetweenLines<double>(Eigen::Vector3d::Zero(), b1, p,
                                                               direction, &lambda1);
        const double dist2 = closestPointsBetweenLines<double>(Eigen::Vector3d::Zero(), b2, p,
                                                               direction, &lambda2);
        // A negative range means that the nearest point lies behind the camera. Such trials, those
        // with a NaN distance and those the caller's hook rejects are neither counted nor
        // recorded.
        if (std::isnan(dist1) || std::isnan(dist2) || lambda1 < 0.0 || lambda2 < 0.0 ||
            (injectedFailure && injectedFailure(trial)))
            continue;
        ++successes;
        if (mode == kLengthRatioByTrials) {
            // Undoes the reference pose: subtract the translation, then apply the transposed
            // rotation, which is its inverse.
            const Eigen::Vector3d a2 = rr.transpose() * (lambda1 * b1 - tr);
            const Eigen::Vector3d b2w = rr.transpose() * (lambda2 * b2 - tr);
            const double length = (a2 - b2w).norm();
            // The larger length is divided by the smaller, so the ratio does not fall below 1.
            // With an initial length of 2, trial lengths of 1 and 4 both give 2, and shrinking
            // weighs as much as growing.
            ratios.push_back(length > initialLength ? length / initialLength
                                                    : initialLength / length);
        } else {
            rangesA.push_back(lambda1);
            rangesB.push_back(lambda2);
        }
    }
    // With too few usable trials both spreads keep the values they came in with.
    if (successes < kLineUncertaintyMinSuccesses)
        return;
    if (mode == kLengthRatioByTrials) {
        // A length cannot tell which end moved, so both ends receive the same variance.
        spreadA = spreadB = sampleVariance(ratios);
    } else if (mode == kRangesByTrials) {
        spreadA = sampleVariance(rangesA);
        spreadB = sampleVariance(rangesB);
    }
}

// Describes the landmark by two ranges along the reference camera's viewing rays, which leaves two
// unknowns in place of six coordinates. The ranges are refined over all observations, and their
// variances are read from the covariance at the solution. Each early return leaves the spreads as
// they were.
void estimateByCovariance(double& spreadA, double& spreadB, const Vector3& endpointA,
                          const Vector3& endpointB, const LineUncertaintyJob& job,
                          const LineObservationSample& reference)
{
    // The inverse maps camera to world, so its translation is the camera centre in world
    // coordinates.
    const Pose3d w = reference.cameraFromWorld.inversed();
    const Eigen::Vector3d centre(w.m[9], w.m[10], w.m[11]);
    BVMatrix3<double> rotation = w.rotation();
    // Removes rounding drift from the rotation, so that the unit bearings keep their length when
    // turned into world directions.
    orthonormalizeRotation3d(rotation);
    const Matrix3Map wr(rotation.m);
    const auto rayOf = [&](const Eigen::Vector2d& pixel, const Vector3& endpoint,
                           Eigen::Vector3d& worldDirection) {
        const Eigen::Vector3d b =
            backProjectPixel(pixel.x(), pixel.y(), reference.intrinsics, 1.0, true).normalized();
        worldDirection = wr * b;
        // Depth divided by the z of the unit bearing is the range at which the ray reaches that
        // depth: a depth of 2 with b.z = 0.8 starts the solve at 2.5.
        return transformed(reference.cameraFromWorld, asEigen(endpoint)).z() / b.z();
    };
    Eigen::Vector3d directionA;
    Eigen::Vector3d directionB;
    double rangeA = rayOf(reference.start, endpointA, directionA);
    double rangeB = rayOf(reference.end, endpointB, directionB);
    // Written as a negated comparison so that a NaN range is turned away along with zero and
    // negative ones.
    if (!(rangeA > 0.0) || !(rangeB > 0.0))
        return;

    ceres::TrivialLoss loss;
    ceres::Problem problem(sharedLossProblem());
    for (const LineObservationSample& sample : job.observations)
        problem.AddResidualBlock(
            RayDepthLineSegmentCost::create(sample.start, sample.end, sample.cameraFromWorld,
                                            sample.intrinsics, centre, directionA, directionB),
            &loss, &rangeA, &rangeB);
    ceres::Solver::Summary summary;
    ceres::Solve(trialOptions(), &problem, &summary);

    ceres::Covariance::Options options;
    // The dense SVD suits this tiny problem of two scalar unknowns. With the default options Ceres
    // makes Compute fail on a rank-deficient Jacobian, for instance when the observations do not
    // constrain one of the ranges.
    options.algorithm_type = ceres::DENSE_SVD;
    ceres::Covariance covariance(options);
    const std::vector<std::pair<const double*, const double*>> blocks = {
        {&rangeA, &rangeA}, {&rangeB, &rangeB}, {&rangeA, &rangeB}};
    if (!covariance.Compute(blocks, &problem))
        return;
    double varianceA = kNaN;
    double varianceB = kNaN;
    // Both variances are fetched before either output is written, so a failure cannot leave one
    // new spread beside an old one.
    if (!covariance.GetCovarianceBlock(&rangeA, &rangeA, &varianceA) ||
        !covariance.GetCovarianceBlock(&rangeB, &rangeB, &varianceB))
        return;
    spreadA = varianceA;
    spreadB = varianceB;
}

} // namespace

// Lifts the pixel to a 3D point at the given depth, moves it into the second camera and projects
// it, using plain pinhole models without distortion. With fx = 500 and cx = 320 in both cameras, u
// = 420 at depth 2 gives x = 0.4; a shift of −0.1 makes it 0.3, which lands at 395.
Eigen::Vector2d predictSecondCameraPixel(double u, double v, double depth,
                                         const KV::Intrinsics& first, const Pose3d& secondFromFirst,
                                         const KV::Intrinsics& second)
{
    const Eigen::Vector3d p((u - double(first.cx)) * depth / double(first.fx),
                            (v - double(first.cy)) * depth / double(first.fy), depth);
    const Eigen::Vector3d q = transformed(secondFromFirst, p);
    return {double(second.fx) * q.x() / q.z() + double(second.cx),
            double(second.fy) * q.y() / q.z() + double(second.cy)};
}

bool collectLineUncertaintyJobs(const SparseConfig& config, World& world,
                                LineUncertaintyJobs& jobs)
{
    // The list is copied before it is cleared. A line that is skipped further down is not looked
    // at again until something puts it back on the pending list.
    const Map::PendingLines pending = world.map.pendingLines();
    world.map.clearPendingLines();
    const bool lengthMode = config.lineUncertaintyMode() == kLengthRatioByTrials;
    const double threshold =
        lengthMode ? config.lineLengthSpreadThreshold() : config.lineRangeSpreadThreshold();
    std::vector<Observation> records;
    for (const FeatureRef& line : pending) {
        const LineFeature* feature = world.map.findLineFeature(line);
        if (!feature)
            continue;
        const double spreadA = feature->segmentParameters()[0];
        const double spreadB = feature->segmentParameters()[1];
        // Skips a line only when both spreads are below the threshold: at 0.01, the pair (0.005,
        // 0.02) is still estimated. A NaN spread makes the comparison false, so such a line goes
        // on as well.
        if (threshold > spreadA && threshold > spreadB)
            continue;
        LineUncertaintyJob job;
        job.spreadA = spreadA;
        job.spreadB = spreadB;
        job.landmark = line;
        // The buffer is reused across lines, and observations of the previous line must not leak
        // into this job.
        records.clear();
        world.observationIndex.lineGraph->observationsOfLandmark(line, records);
        for (const Observation& o : records) {
            if (o.outlier != 0)
                continue;
            const std::shared_ptr<Frame> frame = world.map.findFrameShared(o.frameId);
            if (!frame)
                continue;
            // The observation in the home frame supplies the world endpoints and serves as the
            // reference. Its index is taken before the sample is pushed, so it equals the position
            // that the next push fills.
            if (o.frameId == line.frame) {
                const Pose3d& worldFromCamera = homeWorldFromCamera(*frame, line.camera);
                const Eigen::Vector3d a = transformed(worldFromCamera, asEigen(feature->start()));
                const Eigen::Vector3d b = transformed(worldFromCamera, asEigen(feature->end()));
                job.endpointA = {a.x(), a.y(), a.z()};
                job.endpointB = {b.x(), b.y(), b.z()};
                job.referenceIndex = int32_t(job.observations.size());
            }
            const size_t index = size_t(o.keypointIndex);
            if (frame->cameras.empty()) {
                const LineSegment2D& segment = frame->lineSegments.at(index);
                job.observations.push_back(
                    sampleOf(segment, frame->primaryIntrinsics, frame->inversePose, frame));
                // The depth list may be shorter than the segment list; a default pair then stands
                // in, so nothing is read past the end.
                const DepthPair depths = index < frame->lineSegmentDepths.size()
                                             ? frame->lineSegmentDepths[index]
                                             : DepthPair{};
                // Each end is lifted to 3D with its own depth, so both depths must be present to
                // predict the segment in the second camera.
                if (frame->cameraKind == kSampledStereoKind && config.stereoLineResiduals &&
                    !std::isnan(depths.start) && !std::isnan(depths.end)) {
                    LineObservationSample second;
                    second.start = predictSecondCameraPixel(
                        segment.start.x, segment.start.y, depths.start, frame->primaryIntrinsics,
                        frame->secondaryFromPrimary, frame->secondaryIntrinsics);
                    second.end = predictSecondCameraPixel(
                        segment.end.x, segment.end.y, depths.end, frame->primaryIntrinsics,
                        frame->secondaryFromPrimary, frame->secondaryIntrinsics);
                    second.intrinsics = frame->secondaryIntrinsics;
                    // Chains world to primary camera to secondary camera.
                    second.cameraFromWorld = frame->secondaryFromPrimary * frame->inversePose;
                    second.holder = frame;
                    // Pushed after the primary sample, so referenceIndex still points at the real
                    // observation and not at this predicted one.
                    job.observations.push_back(second);
                }
            } else {
                const Frame::ImageData& record = frame->cameras.at(size_t(o.cameraIndex));
                job.observations.push_back(sampleOf(record.lineSegments.at(index),
                                                    record.primaryIntrinsics,
                                                    record.inverseCameraPose, frame));
            }
        }
        // Without a home observation there are neither endpoints nor a reference ray, so the job
        // is dropped. A stereo frame can count twice towards the minimum. Clamping at 0 matters
        // because a negative setting would become a huge number when converted to size_t.
        if (job.referenceIndex >= 0 &&
            job.observations.size() >= size_t(std::max(config.lineUncertaintyMinObservations(), 0)))
            jobs.push_back(std::move(job));
    }
    return true;
}

void estimateLineEndpointUncertainty(const SparseConfig& config, double& spreadA,
                                     double& spreadB, const Vector3& endpointA,
                                     const Vector3& endpointB, const LineUncertaintyJob& job,
                                     int32_t referenceIndex,
                                     const LineTrialFailure& injectedFailure)
{
    // The sign is tested first, so the conversion to size_t sees only non-negative values.
    if (referenceIndex < 0 || size_t(referenceIndex) >= job.observations.size())
        throw std::out_of_range("estimateLineEndpointUncertainty: reference sample " +
                                std::to_string(referenceIndex) + " outside " +
                                std::to_string(job.observations.size()) + " samples");
    const LineObservationSample& reference = job.observations[size_t(referenceIndex)];
    if (config.lineUncertaintyMode() == kCovariance)
        estimateByCovariance(spreadA, spreadB, endpointA, endpointB, job, reference);
    else
        estimateByTrials(config, spreadA, spreadB, endpointA, endpointB, job, reference,
                         injectedFailure);
}

void estimateLineUncertaintyJobs(const SparseConfig& config, LineUncertaintyJobs& jobs)
{
    // The job's own spreads are passed as the outputs, which is how an estimate without a result
    // leaves the collected values in place.
    for (LineUncertaintyJob& job : jobs)
        estimateLineEndpointUncertainty(config, job.spreadA, job.spreadB, job.endpointA,
                                        job.endpointB, job, job.referenceIndex);
}

void applyLineUncertaintyResults(const SparseConfig&, World& world,
                                 const LineUncertaintyJobs& jobs)
{
    // The landmark is looked up again by its reference because it may have left the map since the
    // job was collected; in that case the result is dropped.
    for (const LineUncertaintyJob& job : jobs)
        if (LineFeature* feature = world.map.findLineFeature(job.landmark))
            feature->setSegmentParameters(job.spreadA, job.spreadB);
}

bool requestLineSegmentRefresh(const SparseConfig& config, World& world)
{
    BackgroundTaskSlot* slot = world.taskSlot4.get();
    // This test has to come before collecting, which empties the pending list. When the slot is
    // missing or busy, the pending lines thus stay queued for a later call.
    if (!slot || slot->isBusy())
        return true;
    const double requestTime = liveFrameTime(world);
    auto work = std::make_shared<LineRefreshWork>();
    collectLineUncertaintyJobs(config, world, *work);
    // The job gets its own copy of the configuration, so changes the caller makes later do not
    // reach an estimate that is already under way.
    auto jobConfig = std::make_shared<const SparseConfig>(config);
    BackgroundJobProducer producer;
    producer.kind = 1;
    // Captures the configuration copy and the collected jobs but not the World, so the estimation
    // can run while the World goes on changing. The shared pointers keep both alive until the work
    // is done.
    producer.produce = [jobConfig, work]() -> std::shared_ptr<void> {
        estimateLineUncertaintyJobs(*jobConfig, *work);
        return work;
    };
    slot->submit(config, world, requestTime, std::move(producer),
                 BackgroundJobConsumer(1, applyLineSegmentRefresh), kLineRefreshJobPriority,
                 kLineRefreshJobLabel);
    return true;
}

void applyLineSegmentRefresh(const SparseConfig& config, World& world,
                             const std::shared_ptr<void>& work)
{
    // The cast relies on the work being the LineRefreshWork made in requestLineSegmentRefresh. A
    // null pointer stays null through it, and nothing is applied.
    if (const auto* jobs = static_cast<const LineRefreshWork*>(work.get()))
        applyLineUncertaintyResults(config, world, *jobs);
}

} // namespace slam
} // namespace bv
