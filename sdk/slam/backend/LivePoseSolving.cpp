/*
 * Solves the pose of the live frame, or of a group of its camera records, from matches to point
 * and line landmarks. The two outer functions drop matches without a landmark, read the velocities
 * when the IMU is coupled, and call a build step that fills an optimiser problem or, without a
 * solver or a prior pose, uses PnP. An acceptance test then counts inliers and resets the outputs
 * on failure. Pose, velocities and match lists are written back afterwards. Inliers are positions
 * in the match lists, so no list may be reordered or shortened between building the problem and
 * splitting it.
 */
#include "slam/backend/LivePoseSolving.h"

#include "frames/depth/DepthFrameData.h"
#include "slam/matching/BorrowedScratch.h"
#include "slam/records/ImuPreintegration.h"
#include "slam/records/SparseConfig.h"
#include "slam/window/DepthModel.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include "tracking/dense/registration/PnpRansac.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace bv {
namespace slam {

// Name of the metric solveLivePose raises by one per attempt. The solve over camera records does
// not count here.
const char* const kLivePoseSolveCounter = "livePoseSolves";

namespace {

// Values of the World's trackedFeatureKinds. They decide which match count has to reach its
// minimum and whether points enter the problem.
constexpr int32_t kPointLandmarks = 1;
constexpr int32_t kLineLandmarks = 2;
constexpr int32_t kPointAndLineLandmarks = 3;
// Values of livePoseSolver(). Zero asks for no refinement at all, and the pose then comes from
// PnP.
constexpr int32_t kCeresRefinement = 1;
constexpr int32_t kOptimiserPasses = 2;
constexpr int32_t kImuCoupled = 2;
// lineConstraintMode values that keep lines out of the solve.
constexpr int32_t kRefinedLinesOnly = 1;
constexpr int32_t kNarrowLinesOnly = 2;
// A live match's provisional kind: carried over from a prediction.
constexpr int32_t kProvisionalMatch = 1;

// When points and lines are both tracked, the points alone decide whether there are enough matches
// and inliers.
bool usesPoints(int32_t mode) { return mode == kPointLandmarks || mode == kPointAndLineLandmarks; }

// NaN stands for "no velocity" throughout: runPoseRefinement reads it as a solve without IMU, and
// applySolvedVelocities refuses to store it.
Eigen::Vector3d nanVector()
{
    return Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
}

Eigen::Vector3d toEigen(const Vector3& v) { return {v[0], v[1], v[2]}; }
Vector3 fromEigen(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

const KeyPoint& keypointAt(const KeypointSet& set, int32_t index, const char* what)
{
    if (index < 0 || size_t(index) >= set.keypoints.size())
        throw std::out_of_range(std::string(what) + ": keypoint index " + std::to_string(index) +
                                " outside " + std::to_string(set.keypoints.size()) +
                                " keypoints");
    return set.keypoints[size_t(index)];
}

// The world endpoints of a line match's landmark; false when it has gone.
bool lineWorldEndpoints(const World& world, const FeatureMatch& match, Eigen::Vector3d& a,
                        Eigen::Vector3d& b)
{
    // The pair holds the line and its host frame. The endpoints are stored relative to that host,
    // so its pose carries them into the world.
    const auto found = world.lineLandmarkOfObservation(match);
    if (!found.first || !found.second)
        return false;
    const Pose3d& pose = found.second->pose;
    const BVVector3<double> s =
        pose * BVVector3<double>{found.first->start()[0], found.first->start()[1],
                                 found.first->start()[2]};
    const BVVector3<double> e = pose * BVVector3<double>{found.first->end()[0],
                                                         found.first->end()[1],
                                                         found.first->end()[2]};
    a = {s.x, s.y, s.z};
    b = {e.x, e.y, e.z};
    return true;
}

// Drops the matches whose landmark has gone, so that the problem's observations, the inlier
// indices and the match lists stay index-aligned.
void dropVanishedMatches(const World& world, std::vector<FeatureMatch>& points,
                         std::vector<FeatureMatch>& lines)
{
    // The lookups are used only for their result; the positions they write are thrown away and
    // read again when the problem is built. The erase keeps the remaining matches in order.
    Vector3 position{};
    points.erase(std::remove_if(points.begin(), points.end(),
                                [&](const FeatureMatch& m) {
                                    return !world.pointFeatureWorldPosition(m.feature, position);
                                }),
                 points.end());
    Eigen::Vector3d a, b;
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const FeatureMatch& m) {
                                   return !lineWorldEndpoints(world, m, a, b);
                               }),
                lines.end());
}

// Metric depth without a shift model (a registered millimetre image), where the configuration
// weighs it, is compared through the plain disparity model, in the unit the depth residual's
// robust threshold and inlier test are set in, as the window compares it. Otherwise the record
// keeps the optimiser's own model, which compares inverse depths. plainDepthModelOf is the plain
// model where it applies, nothing where the record keeps its own.
std::optional<DepthModelCoefficients> plainDepthModelOf(const SparseConfig& config,
                                                        const DepthModelParameters& params,
                                                        double focalLength)
{
    // If the strict call already yields a model, the record stays with the optimiser's own. Only
    // when it yields none is the second call made with the flag set, and that may come back empty
    // too.
    if (!config.depthTermsWithoutShiftModel || measuredDepthModel(params, focalLength, false))
        return std::nullopt;
    return measuredDepthModel(params, focalLength, true);
}

void setDepthModel(const SparseConfig& config, const DepthModelParameters& params,
                   double focalLength, PoseOptimizerCamera& camera)
{
    // Without a plain model the camera's depthModel keeps its default, which leaves the choice to
    // the optimiser.
    if (const std::optional<DepthModelCoefficients> k =
            plainDepthModelOf(config, params, focalLength))
        camera.depthModel = {k->k0, k->k1, k->k2};
}

// The depth model's parameters of a view: a whole frame's depth metadata, a camera record's depth
// frame; none for a record without a depth frame, which the window gives no depth terms either.
std::optional<DepthModelParameters> depthParametersOf(const Frame& frame)
{
    return depthModelParametersOf(frame.depthMetadata);
}

std::optional<DepthModelParameters> depthParametersOf(const Frame::ImageData& record)
{
    // The depth frame is optional on a record, so it is tested before its metadata is read.
    if (!record.depthFrame)
        return std::nullopt;
    return depthModelParametersOf(record.depthFrame->metadata);
}

template <typename View>
PoseOptimizerCamera cameraRecordOf(const SparseConfig& config, const View& view,
                                   const ImageMetadata& primary, const ImageMetadata& secondary,
                                   const Pose3d& extrinsic)
{
    PoseOptimizerCamera camera;
    // A kind outside the range the optimiser knows is treated as a plain camera, so the solve
    // still runs on its keypoints but gets no depth model.
    camera.kind = view.cameraKind >= PoseOptimizerCamera::kDepthCamera &&
                          view.cameraKind <= PoseOptimizerCamera::kPlainCamera
                      ? view.cameraKind
                      : PoseOptimizerCamera::kPlainCamera;
    camera.primary = view.primaryIntrinsics;
    camera.second = view.secondaryIntrinsics;
    // These two come from the image metadata, whereas the first two are the view's own intrinsics;
    // the optimiser receives both sets.
    camera.third = primary.intrinsics;
    camera.fourth = secondary.intrinsics;
    // The second camera's pose only for a set that holds second-image keypoints.
    if (!view.detectedKeypoints.secondaryKeypoints.empty())
        camera.secondPose = view.secondaryFromPrimary;
    if (camera.kind == PoseOptimizerCamera::kDepthCamera)
        if (const std::optional<DepthModelParameters> params = depthParametersOf(view))
            setDepthModel(config, *params, double(view.primaryIntrinsics.fx), camera);
    // The pose of this camera within the rig: identity for a whole frame, the record's
    // bodyFromCamera for a camera record.
    camera.extrinsic = extrinsic;
    return camera;
}

// Appends the point observation of one match from the keypoint set that holds its keypoint.
void addPointObservation(FramePoseOptimizer& problem, const World& world,
                         const FeatureMatch& match, const KeypointSet& set, int32_t camera)
{
    Vector3 position{};
    // The result is not tested because callers have already run dropVanishedMatches. One point and
    // one observation are pushed for each match, so index i means the same match in the problem
    // and in the match list.
    world.pointFeatureWorldPosition(match.feature, position);
    problem.points.push_back(toEigen(position));
    OptimizerPointObservation observation;
    observation.keypoint = keypointAt(set, match.keypointIndex, "live pose problem");
    const size_t index = size_t(match.keypointIndex);
    // Second-image keypoints and depths run parallel to the keypoints but may be shorter. An
    // observation without an entry keeps its default value there.
    if (index < set.secondaryKeypoints.size())
        observation.rightKeypoint = set.secondaryKeypoints[index];
    if (index < set.depths.size())
        observation.depth = set.depths[index];
    observation.cameraIndex = camera;
    observation.keypointIndex = match.keypointIndex;
    problem.pointObservations.push_back(observation);
}

// Whether a line landmark is constrained enough to enter the solve (lineConstraintMode): mode 1
// asks for an extent refined from its observations, mode 2 for both segment parameters within
// maxLineSegmentParameter; any other mode takes every line.
bool lineEntersSolve(const SparseConfig& config, const LineFeature& line)
{
    switch (config.lineConstraintMode) {
    case kRefinedLinesOnly:
        return line.extentRefined;
    case kNarrowLinesOnly:
        // A parameter exactly at the limit still enters; one of the two above it is enough to keep
        // the line out.
        return !(line.segmentParameters()[0] > config.maxLineSegmentParameter ||
                 line.segmentParameters()[1] > config.maxLineSegmentParameter);
    default:
        return true;
    }
}

// Appends the line observation of one match from the segments that hold its segment; true when
// the line enters the solve.
bool addLineObservation(FramePoseOptimizer& problem, const SparseConfig& config,
                        const World& world, const FeatureMatch& match,
                        const std::vector<ImageLineSegment>& segments, int32_t camera)
{
    PoseOptimizerLine line;
    lineWorldEndpoints(world, match, line.first, line.second);
    problem.lines.push_back(line);
    const auto landmark = world.lineLandmarkOfObservation(match);
    const ImageLineSegment& segment = segments.at(size_t(match.keypointIndex));
    OptimizerLineObservation observation;
    observation.x1 = segment.start.x;
    observation.y1 = segment.start.y;
    observation.x2 = segment.end.x;
    observation.y2 = segment.end.y;
    observation.cameraIndex = camera;
    // A match carried over from a prediction counts as a single observation, whatever the graph
    // holds for its landmark. Other matches take the landmark's count from the line graph.
    observation.observationCount =
        match.provisional == kProvisionalMatch
            ? 1
            : int32_t(world.observationIndex.lineGraph->landmarkObservationCount(match.feature));
    // A line that may not enter the solve is still appended and only marked unusable. Leaving it
    // out would shift the later lines against the match list and the inlier bits.
    observation.usable = !landmark.first || lineEntersSolve(config, *landmark.first);
    problem.lineObservations.push_back(observation);
    return observation.usable;
}

// PnP over the matches `include` admits; the inliers index the whole list.
template <typename View>
bool pnpPose(const World& world, const SparseConfig& config, const View& view,
             const std::vector<FeatureMatch>& matches,
             const std::function<bool(const FeatureMatch&)>& include,
             std::vector<int32_t>& inliers, Pose3d& pose)
{
    // Three parallel lists, one entry per admitted match. matchOf leads from a position in them
    // back to the position in the full match list.
    std::vector<std::array<double, 3>> points;
    std::vector<std::array<double, 2>> pixels;
    std::vector<int32_t> matchOf;
    points.reserve(matches.size());
    pixels.reserve(matches.size());
    matchOf.reserve(matches.size());
    for (size_t i = 0; i < matches.size(); ++i) {
        if (include && !include(matches[i]))
            continue;
        Vector3 position{};
        // A match without a landmark can be skipped here without harm, since matchOf keeps the
        // positions right.
        if (!world.pointFeatureWorldPosition(matches[i].feature, position))
            continue;
        const KeyPoint& k =
            keypointAt(view.detectedKeypoints, matches[i].keypointIndex, "estimatePoseByPnp");
        points.push_back(position);
        pixels.push_back({double(k.x), double(k.y)});
        matchOf.push_back(int32_t(i));
    }
    // Cleared before the size test, so that a return with too few points does not leave inliers
    // from an earlier call.
    inliers.clear();
    if (points.size() < kLivePnpMinPoints)
        return false;
    PnpRansacSettings settings;
    settings.iterations = kLivePnpIterations;
    settings.reprojectionError = float(config.monoReprojectionGate());
    settings.confidence = kLivePnpConfidence;
    std::vector<int32_t> found;
    // Success is judged by the number of inliers below. The pose may have been written even when
    // the function returns false, which is why solveProblem passes a copy.
    solvePnpRansacPose(settings, view.primaryIntrinsics, points, pixels, found, pose);
    // If matches 0, 2 and 5 were admitted, matchOf is {0, 2, 5}, and inlier 1 of the solver
    // becomes match 2.
    for (const int32_t j : found)
        if (j >= 0 && size_t(j) < matchOf.size())
            inliers.push_back(matchOf[size_t(j)]);
    return inliers.size() >= kLivePnpMinPoints;
}

// Runs the built problem, or PnP without a usable prior, then the acceptance.
template <typename Pnp>
bool solveProblem(const SparseConfig& config, World& world, FramePoseOptimizer& problem,
                  bool usePrior, const Pnp& pnp,
                  const std::vector<FeatureMatch>& pointMatches,
                  const std::vector<FeatureMatch>& lineMatches, std::vector<int32_t>& inliers,
                  std::vector<bool>& lineInliers, Pose3d& pose, Eigen::Vector3d& startVelocity,
                  Eigen::Vector3d& endVelocity, const LiveImuRecord* liveImu)
{
    if (!usePrior) {
        // The solver works on a copy, so the caller's pose changes only through the acceptance
        // test.
        Pose3d solved = pose;
        const bool ok = pnp(inliers, solved);
        // PnP uses no lines and gives no velocities. The line bits end up empty, so splitByBits
        // later rejects each line match, and the NaN velocities keep applySolvedVelocities from
        // storing anything.
        lineInliers.clear();
        startVelocity = nanVector();
        endVelocity = nanVector();
        return acceptLivePoseSolution(config, world, pointMatches, lineMatches, ok, solved,
                                      inliers, lineInliers, pose, startVelocity, endVelocity);
    }
    Pose3d solved = pose;
    uint8_t ok = 0;
    // False means the problem held too few landmarks and nothing was solved. The acceptance test
    // is skipped then, and the caller's pose stays as it was.
    if (!runPoseRefinement(config, world, problem, solved, ok, startVelocity, endVelocity,
                           inliers, lineInliers, liveImu))
        return false;
    return acceptLivePoseSolution(config, world, pointMatches, lineMatches, ok != 0, solved,
                                  inliers, lineInliers, pose, startVelocity, endVelocity);
}

// Splits a match list by the inlier indices: the inliers, in the order of the list of indices,
// stay; the rest are flagged and appended to the rejected list. The list keeps its room; the
// working lists are borrowed from `pools` (null: made for the call).
void splitByIndices(PoolRegistry* pools, std::vector<FeatureMatch>& matches,
                    const std::vector<int32_t>& inliers, std::vector<FeatureMatch>& rejected)
{
    BorrowedScratch<std::vector<bool>> keptScratch(pools);
    BorrowedScratch<std::vector<FeatureMatch>> stayScratch(pools);
    std::vector<bool>& kept = keptScratch.get();
    std::vector<FeatureMatch>& stay = stayScratch.get();
    kept.assign(matches.size(), false);
    stay.reserve(inliers.size());
    // Indices out of range or seen before are skipped, so a match stays at most once and is never
    // in both lists.
    for (const int32_t i : inliers)
        if (i >= 0 && size_t(i) < matches.size() && !kept[size_t(i)]) {
            kept[size_t(i)] = true;
            stay.push_back(matches[size_t(i)]);
        }
    // With matches a, b, c, d and inliers {2, 0}, the list ends as c, a and the rejected list
    // gains b, d.
    for (size_t i = 0; i < matches.size(); ++i)
        if (!kept[i]) {
            matches[i].outlier = 1;
            rejected.push_back(matches[i]);
        }
    matches.assign(stay.begin(), stay.end());
}

void splitByBits(PoolRegistry* pools, std::vector<FeatureMatch>& matches,
                 const std::vector<bool>& bits, std::vector<FeatureMatch>& rejected)
{
    BorrowedScratch<std::vector<FeatureMatch>> stayScratch(pools);
    std::vector<FeatureMatch>& stay = stayScratch.get();
    for (size_t i = 0; i < matches.size(); ++i) {
        // A bit list shorter than the matches rejects the ones past its end; an empty one rejects
        // them all.
        if (i < bits.size() && bits[i]) {
            stay.push_back(matches[i]);
        } else {
            matches[i].outlier = 1;
            rejected.push_back(matches[i]);
        }
    }
    matches.assign(stay.begin(), stay.end());
}

// The IMU coupling of a solve: on with inertialPoseCoupling 2, a valid pre-integration, valid
// live biases, velocities allowed and a start frame that can be found (the previous live frame);
// off otherwise, also when the World holds no biases for the session.
bool imuCouplingOn(const SparseConfig& config, World& world, const LiveFrameSlot& slot,
                   std::shared_ptr<Frame>& start)
{
    // The validity flag is read only after the pointer test, so a slot without pre-integration
    // ends the check early.
    if (config.inertialPoseCoupling != kImuCoupled || config.noVelocityInPoseSolve ||
        !slot.preintegration || !slot.preintegration->valid)
        return false;
    try {
        if (!world.liveImuBiases().isValid())
            return false;
    } catch (const std::out_of_range&) {
        return false;
    }
    // The slot's pre-integration runs from the previous live frame; without that frame the
    // velocities cannot be formed and the solve runs uncoupled.
    if (!world.previousFrameSlot || !world.previousFrameSlot->frame)
        return false;
    // Handing out a shared pointer keeps the previous frame alive until the solved velocities have
    // been written into it.
    start = world.previousFrameSlot->frame;
    return true;
}

bool hasNaN(const Eigen::Vector3d& v) { return v.hasNaN(); }

// The live solve's point inliers whose measured depth it compared through the plain disparity
// model, in the unit its depth gate is set in: the inliers with a depth reading when the refined
// problem (a solver and a prior pose) gave the frame's depth camera record that model and the
// solve weighs depth; 0 otherwise (PnP, no depth camera, a shift model, whose inverse depths the
// optimiser compares, or metric depth the configuration does not weigh).
int32_t depthCheckedInliers(const SparseConfig& config, const Frame& live, bool refined,
                            const std::vector<FeatureMatch>& inliers)
{
    if (!refined || !config.poseUseDepth() || live.cameraKind != PoseOptimizerCamera::kDepthCamera)
        return 0;
    const std::optional<DepthModelParameters> params = depthParametersOf(live);
    if (!params || !plainDepthModelOf(config, *params, double(live.primaryIntrinsics.fx)))
        return 0;
    const std::vector<double>& depths = live.detectedKeypoints.depths;
    int32_t checked = 0;
    // The list must already be split, since each entry is taken as an inlier. A match whose
    // keypoint has no depth entry, or a NaN one, does not count.
    for (const FeatureMatch& match : inliers) {
        const size_t index = size_t(match.keypointIndex);
        if (match.keypointIndex >= 0 && index < depths.size() && !std::isnan(depths[index]))
            ++checked;
    }
    return checked;
}

// Sends the kept and the rejected matches back to the lists of the camera each one names.
using CameraMatchList = std::vector<FeatureMatch> Frame::ImageData::*;
// The two member pointers choose the pair of lists, so the same code serves points and lines.
// Matches are appended, so the target lists must have been emptied beforehand. A camera index
// outside the records throws.
void returnToCameras(Frame& live, const std::vector<FeatureMatch>& kept,
                     const std::vector<FeatureMatch>& rejected, CameraMatchList keptList,
                     CameraMatchList rejectedList)
{
    for (const FeatureMatch& m : kept)
        (live.cameras.at(size_t(m.cameraIndex)).*keptList).push_back(m);
    for (const FeatureMatch& m : rejected)
        (live.cameras.at(size_t(m.cameraIndex)).*rejectedList).push_back(m);
}

} // namespace

bool enoughLiveMatches(const SparseConfig& config, int32_t landmarkMode, size_t points,
                       size_t lines)
{
    if (usesPoints(landmarkMode))
        return points >= config.minTrackedPoints;
    if (landmarkMode == kLineLandmarks)
        return lines >= config.minTrackedLines;
    // An unknown mode is never enough, so no solve starts with it.
    return false;
}

bool runPoseRefinement(const SparseConfig& config, World& world, FramePoseOptimizer& optimizer,
                       Pose3d& pose, uint8_t& solved, Eigen::Vector3d& startVelocity,
                       Eigen::Vector3d& endVelocity, std::vector<int32_t>& inliers,
                       std::vector<bool>& lineInliers, const LiveImuRecord* liveImu)
{
    const int32_t mode = world.trackedFeatureKinds;
    if (!enoughLiveMatches(config, mode, optimizer.points.size(), optimizer.lines.size()))
        return false;
    // The problem keeps pointers to the configuration and to the World's inertial state, so both
    // must outlive the solve.
    optimizer.sharedConfig = &config;
    optimizer.initialPose = pose;
    optimizer.inertialState = &world.inertialState;
    // The start velocity alone decides whether the IMU takes part. Both branches set the same four
    // inputs, so none of them is left from an earlier use of the problem. Gravity is read only in
    // the coupled branch, where imuCouplingOn has already found the biases.
    if (hasNaN(startVelocity)) {
        optimizer.gravity = nanVector();
        optimizer.startVelocity = nanVector();
        optimizer.endVelocity = nanVector();
        optimizer.liveImu = nullptr;
    } else {
        optimizer.liveImu = liveImu;
        optimizer.gravity = toEigen(world.liveImuBiases().gravity);
        optimizer.startVelocity = startVelocity;
        optimizer.endVelocity = endVelocity;
    }
    BorrowedScratch<FramePoseOptimizerResult> resultScratch(world.scratchPools.get());
    FramePoseOptimizerResult& result = resultScratch.get();
    // Stays zero for a solver value other than the two known ones, and the acceptance test then
    // refuses the result.
    solved = 0;
    if (config.livePoseSolver() == kCeresRefinement)
        solved = optimizer.optimizeWithCeres(result) ? 1 : 0;
    else if (config.livePoseSolver() == kOptimiserPasses)
        solved = optimizer.optimize(result, mode) ? 1 : 0;
    // The outputs are overwritten even when the solver failed, so callers must test `solved`
    // before using them.
    pose = result.pose;
    inliers = result.inlierIndices;
    lineInliers = result.lineInliers;
    startVelocity = result.startVelocity;
    endVelocity = result.endVelocity;
    // True says that the solver was reached, not that it succeeded; `solved` carries that.
    return true;
}

bool acceptLivePoseSolution(const SparseConfig& config, const World& world,
                            const std::vector<FeatureMatch>&,
                            const std::vector<FeatureMatch>& lineMatches, bool solverOk,
                            const Pose3d& solvedPose, std::vector<int32_t>& inliers,
                            std::vector<bool>& lineInliers, Pose3d& pose,
                            Eigen::Vector3d& startVelocity, Eigen::Vector3d& endVelocity)
{
    const int32_t mode = world.trackedFeatureKinds;
    bool enough = false;
    // The same minimum that let the solve start is now asked of the inliers. With minTrackedPoints
    // at 20, a solve over 50 matches that leaves 19 inliers is refused.
    if (usesPoints(mode))
        enough = inliers.size() >= config.minTrackedPoints;
    else if (mode == kLineLandmarks)
        enough = uint64_t(std::count(lineInliers.begin(), lineInliers.end(), true)) >=
                 config.minTrackedLines;
    if (solverOk && enough) {
        pose = solvedPose;
        return true;
    }
    // A refused solution leaves nothing usable behind: no point inliers, one false bit per line
    // match, a default pose and NaN velocities. A split that follows therefore moves the matches
    // to the rejected lists.
    inliers.clear();
    lineInliers.assign(lineMatches.size(), false);
    pose = Pose3d();
    startVelocity = nanVector();
    endVelocity = nanVector();
    return false;
}

bool estimatePoseByPnp(const World& world, const SparseConfig& config, const Frame& view,
                       const std::vector<FeatureMatch>& pointMatches,
                       std::vector<int32_t>& inliers, Pose3d& pose)
{
    return pnpPose(world, config, view, pointMatches, nullptr, inliers, pose);
}

bool buildAndSolveLivePose(const SparseConfig& config, World& world, const Frame& frame,
                           const Pose3d& cameraExtrinsics,
                           const std::vector<FeatureMatch>& pointMatches,
                           std::vector<int32_t>& inliers,
                           const std::vector<FeatureMatch>& lineMatches,
                           std::vector<bool>& lineInliers, Pose3d& pose,
                           Eigen::Vector3d& startVelocity, Eigen::Vector3d& endVelocity,
                           const LiveImuRecord* liveImu, LineConstraintRecord* lineRecord)
{
    const int32_t mode = world.trackedFeatureKinds;
    if (!enoughLiveMatches(config, mode, pointMatches.size(), lineMatches.size()))
        return false;
    // The optimiser needs a pose to start from. A NaN pose, or a solver setting of zero, leads to
    // PnP, which needs none.
    const bool usePrior = config.livePoseSolver() != 0 && !pose.hasNaN();
    BorrowedScratch<FramePoseOptimizer> problemScratch(world.scratchPools.get());
    FramePoseOptimizer& problem = problemScratch.get();
    if (usePrior) {
        const int32_t camera = FramePoseOptimizer::kFrameCamera;
        if (mode != kLineLandmarks) {
            problem.points.reserve(pointMatches.size());
            problem.pointObservations.reserve(pointMatches.size());
            for (const FeatureMatch& match : pointMatches)
                addPointObservation(problem, world, match, frame.detectedKeypoints, camera);
        }
        if (config.trackLines) {
            problem.lines.reserve(lineMatches.size());
            problem.lineObservations.reserve(lineMatches.size());
            if (lineRecord) {
                // The record takes the matches and the inverse of the prior pose as they stand
                // before the solve, which may change the pose.
                lineRecord->lineMatches = lineMatches;
                lineRecord->cameraFromWorld = pose.inversed();
                lineRecord->usable.assign(lineMatches.size(), false);
            }
            for (size_t j = 0; j < lineMatches.size(); ++j) {
                // The line is added whether or not it is usable, so entry j of the record, the
                // problem and the match list belong together.
                const bool usable = addLineObservation(problem, config, world, lineMatches[j],
                                                       frame.lineSegments, camera);
                if (lineRecord)
                    lineRecord->usable[j] = usable;
            }
        }
        // The frame acts as a single camera, stored under the same key the observations carry. A
        // different key would leave them without a camera.
        problem.cameras[camera] = cameraRecordOf(config, frame, frame.primaryMetadata,
                                                 frame.secondaryMetadata, cameraExtrinsics);
        problem.referenceCamera = camera;
        problem.frameId = frame.id;
    }
    // Called only without a usable prior, so the matches are not projected twice in the normal
    // case.
    const auto pnp = [&](std::vector<int32_t>& found, Pose3d& solved) {
        return estimatePoseByPnp(world, config, frame, pointMatches, found, solved);
    };
    return solveProblem(config, world, problem, usePrior, pnp, pointMatches, lineMatches, inliers,
                        lineInliers, pose, startVelocity, endVelocity, liveImu);
}

bool buildAndSolveCameraPose(const SparseConfig& config, World& world, const Frame& frame,
                             const std::vector<FeatureMatch>& pointMatches,
                             std::vector<int32_t>& inliers,
                             const std::vector<FeatureMatch>& lineMatches,
                             std::vector<bool>& lineInliers, const std::vector<int32_t>& cameras,
                             int32_t anchor, Pose3d& pose, Eigen::Vector3d& startVelocity,
                             Eigen::Vector3d& endVelocity)
{
    const int32_t mode = world.trackedFeatureKinds;
    if (!enoughLiveMatches(config, mode, pointMatches.size(), lineMatches.size()))
        return false;
    // An anchor outside the frame's records throws here, before a problem is borrowed.
    const Frame::ImageData& anchorRecord = frame.cameras.at(size_t(anchor));
    const bool usePrior = config.livePoseSolver() != 0 && !pose.hasNaN();
    BorrowedScratch<FramePoseOptimizer> problemScratch(world.scratchPools.get());
    FramePoseOptimizer& problem = problemScratch.get();
    if (usePrior) {
        if (mode != kLineLandmarks)
            for (const FeatureMatch& match : pointMatches)
                addPointObservation(problem, world, match,
                                    frame.cameras.at(size_t(match.cameraIndex)).detectedKeypoints,
                                    match.cameraIndex);
        if (config.trackLines)
            for (const FeatureMatch& match : lineMatches)
                addLineObservation(problem, config, world, match,
                                   frame.cameras.at(size_t(match.cameraIndex)).lineSegments,
                                   match.cameraIndex);
        // Observations refer to their camera by record number, so each camera that owns a match
        // must be in this list.
        for (const int32_t k : cameras) {
            const Frame::ImageData& record = frame.cameras.at(size_t(k));
            problem.cameras.emplace(k, cameraRecordOf(config, record, record.primaryMetadata,
                                                      record.secondaryMetadata,
                                                      record.bodyFromCamera));
        }
        problem.referenceCamera = anchor;
        problem.frameId = frame.id;
    }
    // PnP solves for one camera with one set of intrinsics, so only the anchor's matches enter.
    // Its inliers still index the whole list. Matches of the other cameras cannot be inliers on
    // this path and end up rejected after the split.
    const auto pnp = [&](std::vector<int32_t>& found, Pose3d& solved) {
        return pnpPose(
            world, config, anchorRecord, pointMatches,
            [anchor](const FeatureMatch& m) { return m.cameraIndex == anchor; }, found, solved);
    };
    return solveProblem(config, world, problem, usePrior, pnp, pointMatches, lineMatches, inliers,
                        lineInliers, pose, startVelocity, endVelocity, nullptr);
}

bool applySolvedVelocities(Frame& start, Frame& live, const Eigen::Vector3d& startVelocity,
                           const Eigen::Vector3d& liveVelocity, const Pose3d& imuFromColor)
{
    // Both velocities are stored or neither is, so the two frames do not end up with results from
    // different solves.
    if (hasNaN(startVelocity) || hasNaN(liveVelocity))
        return false;
    start.setLinearVelocityFromCamera(fromEigen(startVelocity), imuFromColor);
    live.setLinearVelocityFromCamera(fromEigen(liveVelocity), imuFromColor);
    return true;
}

bool applySolvedVelocities(Frame& start, Frame& live, const std::vector<int32_t>& cameras,
                           const Eigen::Vector3d& startVelocity,
                           const Eigen::Vector3d& liveVelocity)
{
    if (hasNaN(startVelocity) || hasNaN(liveVelocity))
        return false;
    for (const int32_t k : cameras) {
        // The start frame may have fewer records than the live one, and a missing record is
        // skipped. The live frame must have each listed camera, otherwise at() throws.
        if (size_t(k) < start.cameras.size())
            start.cameras[size_t(k)].linearVelocity = fromEigen(startVelocity);
        live.cameras.at(size_t(k)).linearVelocity = fromEigen(liveVelocity);
    }
    return true;
}

bool solveLivePose(const SparseConfig& config, World& world)
{
    if (!world.lastKeyframeId.isValid())
        return false;
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return false;
    Frame& live = *slot->frame;
    // Emptied before the match count is tested, so that even an early failure leaves no rejected
    // matches or depth count from an earlier solve.
    slot->matchesB.clear();
    slot->matchesD.clear();
    slot->depthCheckedInliers = 0;
    // Has to come before the count and the build: the count should include only matches that can
    // be used, and the inlier positions refer to the shortened lists.
    dropVanishedMatches(world, slot->matchesA, slot->matchesC);
    const int32_t mode = world.trackedFeatureKinds;
    if (enoughLiveMatches(config, mode, slot->matchesA.size(), slot->matchesC.size())) {
        BorrowedScratch<std::vector<int32_t>> inlierScratch(world.scratchPools.get());
        std::vector<int32_t>& inliers = inlierScratch.get();
        BorrowedScratch<std::vector<bool>> lineBitScratch(world.scratchPools.get());
        std::vector<bool>& lineBits = lineBitScratch.get();
        // A copy serves as prior and result, so the frame keeps its old pose until the solve is
        // accepted.
        Pose3d pose = live.pose;
        std::shared_ptr<Frame> start;
        const bool coupled = imuCouplingOn(config, world, *slot, start);
        const Pose3d& imuFromColor = world.inertialState.imuFromColor;
        Eigen::Vector3d startVelocity = nanVector(), endVelocity = nanVector();
        LiveImuRecord imu;
        // Uncoupled solves leave both velocities NaN, which is how runPoseRefinement learns that
        // there is no IMU data.
        if (coupled) {
            startVelocity = toEigen(start->sensorVelocityInWorld(imuFromColor));
            endVelocity = toEigen(live.sensorVelocityInWorld(imuFromColor));
            imu.preintegration = *slot->preintegration;
            imu.startFrame = start->id;
            imu.startPose = start->pose;
        }
        // Raised before the solve, so failed attempts count as well.
        ++world.metrics.integerValue(kLivePoseSolveCounter);
        // Must be evaluated before the solve, which overwrites `pose`; afterwards it would no
        // longer tell whether PnP had been used.
        const bool refined = config.livePoseSolver() != 0 && !pose.hasNaN();
        const bool ok =
            buildAndSolveLivePose(config, world, live, Pose3d::identity(), slot->matchesA,
                                  inliers, slot->matchesC, lineBits, pose, startVelocity,
                                  endVelocity, coupled ? &imu : nullptr,
                                  &world.lineConstraintRecord);
        if (ok) {
            live.setPose(pose);
            if (coupled)
                applySolvedVelocities(*start, live, startVelocity, endVelocity, imuFromColor);
        }
        // The split also runs after a failure. The inliers are empty then, so all point matches
        // move to the rejected list.
        if (usesPoints(mode))
            splitByIndices(world.scratchPools.get(), slot->matchesA, inliers, slot->matchesB);
        if (config.trackLines)
            splitByBits(world.scratchPools.get(), slot->matchesC, lineBits, slot->matchesD);
        // Placed after the split because it counts over matchesA, which holds only inliers from
        // that point on.
        if (ok && usesPoints(mode))
            slot->depthCheckedInliers = depthCheckedInliers(config, live, refined, slot->matchesA);
        if (ok)
            return true;
    }
    // Without the switch a failed solve leaves the frame at the pose it came in with.
    if (!config.resetPoseOnSolveFailure)
        return false;
    // Only the kept lists are emptied; the rejected lists still show which matches the failed
    // solve had.
    slot->matchesA.clear();
    slot->matchesC.clear();
    live.setPose(Pose3d());
    return false;
}

bool solveCameraPoses(const SparseConfig& config, World& world, const std::vector<int32_t>& cameras,
                      int32_t anchor)
{
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    if (!slot || !slot->frame)
        return false;
    Frame& live = *slot->frame;
    BorrowedScratch<std::vector<FeatureMatch>> pointScratch(world.scratchPools.get()),
        lineScratch(world.scratchPools.get());
    std::vector<FeatureMatch>& points = pointScratch.get();
    std::vector<FeatureMatch>& lines = lineScratch.get();
    // The matches of the listed cameras are joined into one list for a common solve, and each
    // remembers its record through its camera index. All four lists of each record are emptied,
    // ready for returnToCameras to append to.
    for (const int32_t k : cameras) {
        Frame::ImageData& record = live.cameras.at(size_t(k));
        points.insert(points.end(), record.matchListA.begin(), record.matchListA.end());
        lines.insert(lines.end(), record.matchListC.begin(), record.matchListC.end());
        record.matchListA.clear();
        record.matchListB.clear();
        record.matchListC.clear();
        record.matchListD.clear();
    }
    Frame::ImageData& anchorRecord = live.cameras.at(size_t(anchor));
    dropVanishedMatches(world, points, lines);
    Pose3d pose = anchorRecord.cameraPose;
    std::shared_ptr<Frame> start;
    // The start velocity is read from the same anchor record of the previous frame, so without
    // such a record the solve runs uncoupled.
    const bool coupled = imuCouplingOn(config, world, *slot, start) &&
                         size_t(anchor) < start->cameras.size();
    Eigen::Vector3d startVelocity = nanVector(), endVelocity = nanVector();
    if (coupled) {
        startVelocity = toEigen(start->cameras[size_t(anchor)].linearVelocity);
        endVelocity = toEigen(anchorRecord.linearVelocity);
    }
    BorrowedScratch<std::vector<int32_t>> inlierScratch(world.scratchPools.get());
    std::vector<int32_t>& inliers = inlierScratch.get();
    BorrowedScratch<std::vector<bool>> lineBitScratch(world.scratchPools.get());
    std::vector<bool>& lineBits = lineBitScratch.get();
    const bool ok = buildAndSolveCameraPose(config, world, live, points, inliers, lines, lineBits,
                                            cameras, anchor, pose, startVelocity, endVelocity);
    // On failure the match lists of the listed records stay empty, since the matches are handed
    // back only further down. The poses are reset only with the switch on.
    if (!ok) {
        if (config.resetPoseOnSolveFailure)
            for (const int32_t k : cameras) {
                Frame::ImageData& record = live.cameras.at(size_t(k));
                record.cameraPose = Pose3d();
                record.inverseCameraPose = Pose3d();
            }
        return false;
    }
    // The inverse of the anchor's place in the rig, needed to go from the anchor to the body and
    // on to each other camera.
    const Pose3d anchorFromBody = anchorRecord.bodyFromCamera.inversed();
    for (const int32_t k : cameras) {
        Frame::ImageData& record = live.cameras.at(size_t(k));
        // The solve moves the rig as one piece. If the anchor sits at the body origin and another
        // camera 0.1 to its right, that camera's pose is the solved one shifted by 0.1 along the
        // anchor's x axis. The anchor takes the solved pose directly, which avoids rounding from
        // the product.
        record.cameraPose = k == anchor ? pose : pose * anchorFromBody * record.bodyFromCamera;
        record.inverseCameraPose = record.cameraPose.inversed();
    }
    if (coupled)
        applySolvedVelocities(*start, live, cameras, startVelocity, endVelocity);
    const int32_t mode = world.trackedFeatureKinds;
    BorrowedScratch<std::vector<FeatureMatch>> rejectedScratch(world.scratchPools.get());
    std::vector<FeatureMatch>& rejected = rejectedScratch.get();
    if (usesPoints(mode)) {
        // The split works on the joined list the inlier indices refer to, so it has to come before
        // the matches go back to their cameras.
        splitByIndices(world.scratchPools.get(), points, inliers, rejected);
        returnToCameras(live, points, rejected, &Frame::ImageData::matchListA,
                        &Frame::ImageData::matchListB);
    }
    if (config.trackLines) {
        // The working list is shared with the point split. Without this clear, rejected point
        // matches would land in the cameras' line lists.
        rejected.clear();
        splitByBits(world.scratchPools.get(), lines, lineBits, rejected);
        returnToCameras(live, lines, rejected, &Frame::ImageData::matchListC,
                        &Frame::ImageData::matchListD);
    }
    return true;
}

} // namespace slam
} // namespace bv
