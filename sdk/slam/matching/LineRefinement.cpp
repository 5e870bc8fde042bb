/*
 * Refines the 3-D endpoints of the line landmarks matched in the live frame, using the live
 * segment together with the segments stored in their other observations. For each match the
 * endpoints are taken to world coordinates, solved by Ceres with all camera poses fixed, refitted
 * in extent, and checked against the live segment. Results that may be kept go back into the
 * landmark in its home camera's coordinates. The pass over the live matches treats inliers first,
 * then gives outliers a chance to become inliers, and finally starts the line uncertainty update
 * when that is enabled. A whole-frame form and a per-camera form share this path through a common
 * view of the frame.
 */
#include "slam/matching/LineRefinement.h"

#include "features/camera/PointProjection.h"
#include "slam/geometry/LineGeometry.h"
#include "slam/geometry/LineSegmentCosts.h"
#include "slam/geometry/LineSegmentExtent.h"
#include "slam/matching/LineUncertainty.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/ObservationIndex.h"
#include "slam/world/World.h"

#include <ceres/cost_function.h>
#include <ceres/loss_function.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

namespace {

// The cameraKind that makes a view eligible for the two-camera residual.
constexpr int32_t kRefinedStereoKind = 2;
// A solve that uses up these iterations does not end in CONVERGENCE, and refineLineLandmark then
// discards its result.
constexpr int32_t kRefinementIterations = 20;
constexpr double kRefinementFunctionTolerance = 1e-10;
constexpr double kGradientCheckPrecision = 1e-4;
// Depth, in the home camera, to which endpoints are clipped before they are projected to find
// their order; the stored endpoints are not clipped.
constexpr float kStoreNearPlane = 0.1f;

// The camera a frame (whole frame) or one of its records (per-camera form) shows a line in.
struct LineView {
    // Both pointers refer to lists inside the frame or its record, so a view must not outlive the
    // frame it was filled from.
    const std::vector<LineSegment2D>* segments = nullptr;
    const std::vector<DepthPair>* depths = nullptr;
    KV::Intrinsics intrinsics;
    KV::Intrinsics secondIntrinsics;
    Pose3d cameraFromWorld;
    Pose3d worldFromCamera;
    Pose3d secondFromFirst;
    int32_t cameraKind = 0;
};

// The frame's view in the given form; false when the per-camera form finds no such record.
bool lineViewOf(const Frame& frame, int32_t cameraIndex, LineView& view)
{
    if (cameraIndex == kWholeFrame) {
        view.segments = &frame.lineSegments;
        view.depths = &frame.lineSegmentDepths;
        view.intrinsics = frame.primaryIntrinsics;
        view.secondIntrinsics = frame.secondaryIntrinsics;
        view.cameraFromWorld = frame.inversePose;
        view.worldFromCamera = frame.pose;
        view.secondFromFirst = frame.secondaryFromPrimary;
        view.cameraKind = frame.cameraKind;
        return true;
    }
    // Here cameraIndex is a position in `cameras`. On failure the view is left untouched, which
    // lets homeLineViewOf fill it from the whole frame instead.
    if (cameraIndex < 0 || size_t(cameraIndex) >= frame.cameras.size())
        return false;
    const Frame::ImageData& record = frame.cameras[size_t(cameraIndex)];
    view.segments = &record.lineSegments;
    view.depths = &record.lineSegmentDepths;
    view.intrinsics = record.primaryIntrinsics;
    view.secondIntrinsics = record.secondaryIntrinsics;
    view.cameraFromWorld = record.inverseCameraPose;
    view.worldFromCamera = record.cameraPose;
    view.secondFromFirst = record.secondaryFromPrimary;
    view.cameraKind = record.cameraKind;
    return true;
}

// The view a landmark's endpoints are stored in: the home frame's record in the per-camera form
// when it has one, else the frame itself.
LineView homeLineViewOf(const Frame& home, int32_t cameraIndex)
{
    LineView view;
    // The whole-frame form cannot fail, so the returned view is always filled. Reading and storing
    // endpoints both go through this function; if they chose different views, the endpoints would
    // be read back in the wrong coordinates.
    if (!lineViewOf(home, cameraIndex, view))
        lineViewOf(home, kWholeFrame, view);
    return view;
}

// Applies a pose stored as nine rotation values in column order followed by the translation. It
// works in either direction: resolveLandmark uses it to go from camera to world,
// storeRefinedLineEndpoints to go from world to camera.
Eigen::Vector3d placeInCamera(const Pose3d& pose, const Eigen::Vector3d& x)
{
    return Eigen::Map<const Eigen::Matrix3d>(pose.m) * x +
           Eigen::Vector3d(pose.m[9], pose.m[10], pose.m[11]);
}

ObservedEndpoint segmentEnd(const LineSegment2D::Point& p) { return {double(p.x), double(p.y)}; }

// The inputs of the extent refit, one entry per residual block.
struct ExtentViews {
    // The four lists run in parallel: entry i of each belongs to the same observation, so they
    // should grow only through add().
    std::vector<Eigen::Vector2f> first;
    std::vector<Eigen::Vector2f> second;
    std::vector<KV::Intrinsics> intrinsics;
    std::vector<Pose3f> poses;

    void add(const LineSegment2D& s, const KV::Intrinsics& k, const Pose3d& cameraFromWorld)
    {
        first.emplace_back(s.start.x, s.start.y);
        second.emplace_back(s.end.x, s.end.y);
        intrinsics.push_back(k);
        poses.push_back(cameraFromWorld.toFloat());
    }
};

ceres::Solver::Options refinementOptions()
{
    ceres::Solver::Options options;
    options.max_num_iterations = kRefinementIterations;
    options.function_tolerance = kRefinementFunctionTolerance;
    // The problem has two endpoints of three coordinates, six unknowns in all, so the normal
    // equations stay a small dense system however many observations are added.
    options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
    options.gradient_check_relative_precision = kGradientCheckPrecision;
    options.logging_type = ceres::SILENT;
    return options;
}

// The cost of one observation: the two-camera cost for a stereo view with both depths when
// stereoLineResiduals is set, else the one-camera cost.
ceres::CostFunction* observationCost(const SparseConfig& config, const LineView& view,
                                     const LineSegment2D& seg, size_t index)
{
    // An index past the end of the depth list falls back to a default DepthPair instead of reading
    // out of range.
    const DepthPair depths = index < view.depths->size() ? (*view.depths)[index] : DepthPair{};
    // Each endpoint's pixel in the second camera is predicted from that endpoint's own depth, so a
    // single missing (NaN) depth rules out the two-camera cost.
    if (config.stereoLineResiduals && view.cameraKind == kRefinedStereoKind &&
        !std::isnan(depths.start) && !std::isnan(depths.end)) {
        const ObservedEndpoint start2 =
            predictSecondCameraPixel(seg.start.x, seg.start.y, depths.start, view.intrinsics,
                                     view.secondFromFirst, view.secondIntrinsics);
        const ObservedEndpoint end2 =
            predictSecondCameraPixel(seg.end.x, seg.end.y, depths.end, view.intrinsics,
                                     view.secondFromFirst, view.secondIntrinsics);
        // The second pose chains world to first camera to second camera. The gate is doubled for
        // this cost, so a lineGate of 3 is passed as 6. When create returns null, the observation
        // still counts through the one-camera cost below.
        if (ceres::CostFunction* cost = TwoCameraLineSegmentCost::create(
                segmentEnd(seg.start), segmentEnd(seg.end), view.cameraFromWorld, view.intrinsics,
                start2, end2, view.secondFromFirst * view.cameraFromWorld, view.secondIntrinsics,
                2.0 * config.lineGate))
            return cost;
    }
    return FixedPoseLineSegmentCost::create(segmentEnd(seg.start), segmentEnd(seg.end),
                                            view.cameraFromWorld, view.intrinsics,
                                            config.lineGate);
}

// The landmark of a match, its home frame and its endpoints in world coordinates; false when
// the landmark is gone.
bool resolveLandmark(const World& world, const FeatureMatch& match, int32_t cameraIndex,
                     std::shared_ptr<Frame>& home, LineFeature*& feature, double* a, double* b)
{
    // `home` is handed back so that the caller holds the frame while it works on the feature. On
    // false, a and b keep their old values.
    home = world.map.findFrameShared(match.feature.frame);
    feature = home ? world.map.findLineFeature(match.feature) : nullptr;
    if (!feature)
        return false;
    const LineView view = homeLineViewOf(*home, cameraIndex);
    const Eigen::Vector3d wa =
        placeInCamera(view.worldFromCamera, {feature->start()[0], feature->start()[1], feature->start()[2]});
    const Eigen::Vector3d wb =
        placeInCamera(view.worldFromCamera, {feature->end()[0], feature->end()[1], feature->end()[2]});
    for (int i = 0; i < 3; ++i) {
        a[i] = wa[i];
        b[i] = wb[i];
    }
    return true;
}

// A line that fails to refine does not stop the pass: the return values of refineLineLandmark are
// ignored and the landmark simply keeps its endpoints. Having no live frame counts as success with
// nothing to do.
bool refinePass(const SparseConfig& config, World& world, int32_t cameraIndex)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return true;
    Frame& live = *slot->frame;
    std::vector<FeatureMatch>* inliers = &slot->matchesC;
    std::vector<FeatureMatch>* outliers = &slot->matchesD;
    if (cameraIndex != kWholeFrame) {
        // at() throws std::out_of_range when the live frame has no record at this position.
        Frame::ImageData& record = live.cameras.at(size_t(cameraIndex));
        inliers = &record.matchListC;
        outliers = &record.matchListD;
    }

    double a[3];
    double b[3];
    std::shared_ptr<Frame> home;
    LineFeature* feature = nullptr;
    // Inliers are refined as established, so a new fit is stored even when its error exceeds the
    // gate, and the match stays in the list either way. `home` is moved away in each round and set
    // again by the next resolveLandmark.
    for (const FeatureMatch& m : *inliers) {
        if (!resolveLandmark(world, m, cameraIndex, home, feature, a, b))
            continue;
        bool accepted = false;
        refineLineLandmark(config, world, m, true, accepted, std::move(home), *feature, a, b,
                           cameraIndex);
    }
    std::vector<FeatureMatch> kept;
    kept.reserve(outliers->size());
    // Copies: an accepted match is appended to the inlier list while the outliers are walked.
    const std::vector<FeatureMatch> candidates = *outliers;
    // Taken by value so that the outlier mark can be cleared before the match moves over. With
    // outliers A, B, C, where A's landmark is gone, B is accepted and C is not, B is appended to
    // the inliers and the outlier list ends up as just C.
    for (FeatureMatch m : candidates) {
        if (!resolveLandmark(world, m, cameraIndex, home, feature, a, b))
            continue; // the landmark is gone: the outlier match goes with it
        bool accepted = false;
        refineLineLandmark(config, world, m, false, accepted, std::move(home), *feature, a, b,
                           cameraIndex);
        if (accepted) {
            m.outlier = 0;
            inliers->push_back(m);
        } else {
            kept.push_back(m);
        }
    }
    *outliers = std::move(kept);

    if (config.lineUncertaintyEnabled) {
        // Modes 0 and 1 (compared unsigned: a negative mode counts as large) in the background.
        if (uint32_t(config.lineUncertaintyMode()) <= 1u) {
            requestLineSegmentRefresh(config, world);
        } else {
            // Runs on the calling thread, and the order matters: the jobs are collected from the
            // World, estimated without access to it, and their results applied to it last.
            auto jobs = std::make_shared<LineUncertaintyJobs>();
            collectLineUncertaintyJobs(config, world, *jobs);
            estimateLineUncertaintyJobs(config, *jobs);
            applyLineUncertaintyResults(config, world, *jobs);
        }
    }

    // The per-camera form worked on the record's lists, so the slot's own lists are overwritten
    // with them. After several cameras are refined in turn, the slot shows the result of the last
    // one.
    if (cameraIndex != kWholeFrame) {
        slot->matchesC = *inliers;
        slot->matchesD = *outliers;
    }
    return true;
}

} // namespace

bool refineLiveLineMatches(const SparseConfig& config, World& world)
{
    return refinePass(config, world, kWholeFrame);
}

bool refineLiveLineMatches(const SparseConfig& config, World& world, int32_t cameraIndex)
{
    // Rejects negative values here, before the pass could read one as the whole-frame form or
    // convert it to a huge position. An index that is too large throws later, and only when there
    // is a live frame.
    if (cameraIndex < 0)
        throw std::out_of_range("refineLiveLineMatches: camera index " +
                                std::to_string(cameraIndex));
    return refinePass(config, world, cameraIndex);
}

// endpointA and endpointB are in world coordinates, serve as the start values and are overwritten
// by the solver, so they may have changed even when the result is false. The landmark itself is
// touched only near the end, once the solve, the extent refit and the gate decision are through.
bool refineLineLandmark(const SparseConfig& config, World& world, const FeatureMatch& liveMatch,
                        bool established, bool& accepted, std::shared_ptr<Frame> homeFrame,
                        LineFeature& landmark, double* endpointA, double* endpointB,
                        int32_t cameraIndex, double* liveError)
{
    accepted = false;
    if (liveError)
        *liveError = kNaN;
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        throw std::invalid_argument("refineLineLandmark: the World has no live frame");
    LineView live;
    if (!lineViewOf(*slot->frame, cameraIndex, live))
        throw std::out_of_range("refineLineLandmark: the live frame has no camera record " +
                                std::to_string(cameraIndex));
    // at() also catches a negative keypointIndex, which becomes a huge value in the cast.
    const LineSegment2D& s = live.segments->at(size_t(liveMatch.keypointIndex));

    ceres::TrivialLoss loss;
    ceres::Problem::Options problemOptions;
    // All residual blocks share the one loss object on the stack, so the problem must not delete
    // it. It still owns the cost functions, which is why the results of create() are not freed
    // here.
    problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(problemOptions);
    ExtentViews views;
    problem.AddResidualBlock(FixedPoseLineSegmentCost::create(segmentEnd(s.start), segmentEnd(s.end),
                                                              live.cameraFromWorld,
                                                              live.intrinsics, config.lineGate),
                             &loss, endpointA, endpointB);
    views.add(s, live.intrinsics, live.cameraFromWorld);

    std::vector<Observation> records;
    world.observationIndex.lineGraph->observationsOfLandmark(landmark.ref, records);
    // Observing frames that can no longer be found, or that have no such camera record, add
    // nothing. Each one that remains adds one entry to `views` and one residual block, so the
    // extent refit and the solver work from the same observations.
    for (const Observation& o : records) {
        const std::shared_ptr<Frame> frame = world.findFrame(o.frameId);
        LineView view;
        if (!frame || !lineViewOf(*frame, cameraIndex, view))
            continue;
        const size_t index = size_t(o.keypointIndex);
        const LineSegment2D& seg = view.segments->at(index);
        views.add(seg, view.intrinsics, view.cameraFromWorld);
        problem.AddResidualBlock(observationCost(config, view, seg, index), &loss, endpointA,
                                 endpointB);
    }

    ceres::Solver::Summary summary;
    ceres::Solve(refinementOptions(), &problem, &summary);
    // Only true convergence counts: a solve stopped by the iteration limit is dropped even if it
    // lowered the cost.
    if (summary.termination_type != ceres::CONVERGENCE)
        return false;
    // The refit works on single-precision copies, so endpointA and endpointB keep the solver's
    // result while af and bf go on to the check and the store.
    Eigen::Vector3f af = Eigen::Map<const Eigen::Vector3d>(endpointA).cast<float>();
    Eigen::Vector3f bf = Eigen::Map<const Eigen::Vector3d>(endpointB).cast<float>();
    if (!updateLineSegmentExtent(af, bf, views.first, views.second, views.intrinsics,
                                 views.poses))
        return false;
    FixedPoseLineSegmentCost check(segmentEnd(s.start), segmentEnd(s.end), live.cameraFromWorld,
                                   live.intrinsics, config.lineGate, true);
    const Eigen::Vector3d ad = af.cast<double>();
    const Eigen::Vector3d bd = bf.cast<double>();
    // Measured after the extent refit and against the live segment alone, so acceptance depends on
    // how well the final endpoints fit the current image, not on the solver's total cost.
    const double error = check.error(ad.data(), bd.data());
    if (liveError)
        *liveError = error;
    // A NaN error fails this comparison and is not accepted. With a lineGate of 3, an error of 2.5
    // is accepted and stored. An error of 4 is stored only for an established match, which then
    // returns true with `accepted` still false.
    accepted = error < config.lineGate;
    if (!accepted && !established)
        return false;
    storeRefinedLineEndpoints(landmark, std::move(homeFrame), af, bf, cameraIndex);
    if (config.lineUncertaintyEnabled)
        world.map.queuePendingLine(landmark.ref);
    return true;
}

void storeRefinedLineEndpoints(LineFeature& landmark, std::shared_ptr<Frame> homeFrame,
                               const Eigen::Vector3f& a, const Eigen::Vector3f& b,
                               int32_t cameraIndex)
{
    if (!homeFrame)
        throw std::invalid_argument("storeRefinedLineEndpoints: no home frame");
    landmark.extentRefined = true;
    const LineView home = homeLineViewOf(*homeFrame, cameraIndex);
    homeFrame.reset();
    // The endpoints arrive in world coordinates and are kept in the home camera's, so that they
    // follow the frame when its pose changes.
    Eigen::Vector3d ca = placeInCamera(home.cameraFromWorld, a.cast<double>());
    Eigen::Vector3d cb = placeInCamera(home.cameraFromWorld, b.cast<double>());
    // Clipping is done on copies because a point at or behind the camera has no usable projection
    // for the order test below.
    Eigen::Vector3d clippedA = ca;
    Eigen::Vector3d clippedB = cb;
    clipSegmentToNearPlane<double>(clippedA, clippedB, kStoreNearPlane);
    const ProjectedPixel pa = projectPointWithIntrinsics(clippedA.x(), clippedA.y(), clippedA.z(),
                                                         home.intrinsics, true);
    const ProjectedPixel pb = projectPointWithIntrinsics(clippedB.x(), clippedB.y(), clippedB.z(),
                                                         home.intrinsics, true);
    const LineSegment2D& h = home.segments->at(size_t(landmark.ref.detection));
    // Dot product of the projected line with the segment the landmark was detected as. For a
    // detected segment from (10, 10) to (50, 10) and projections at (48, 12) and (12, 11), it is
    // -36 * 40 = -1440, so the ends are exchanged.
    const float along = float(pb.u - pa.u) * float(h.end.x - h.start.x) +
                        float(h.end.y - h.start.y) * float(pb.v - pa.v);
    // Start and end must keep the detected segment's direction, because matching by projection
    // tells the landmark's two sides apart by it.
    if (along < 0.0f)
        std::swap(ca, cb);
    landmark.setEndpoints({ca.x(), ca.y(), ca.z()}, {cb.x(), cb.y(), cb.z()});
}

} // namespace slam
} // namespace bv
