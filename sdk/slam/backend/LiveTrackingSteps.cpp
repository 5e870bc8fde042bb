/*
 * Runs the live frame's two match passes, a search and then a local-map refinement, in a gated
 * form and in a pose-solving form. A step takes its LiveMatchStep from the caller or builds a
 * default one, and reaches the lists and counters through liveMatchListsFor, so the gated loops
 * serve the combined camera and a single camera record alike. The search has to come first: the
 * refinement picks its local keyframes from the matches the search left. SavedLists, CameraPose
 * and FailedSolve carry state between the attempts of one pass.
 */
#include "slam/backend/LiveTrackingSteps.h"

#include "slam/backend/LiveMatchGate.h"
#include "slam/backend/LivePoseSolving.h"
#include "slam/backend/LocalKeyframeSelection.h"
#include "slam/matching/BorrowedScratch.h"
#include "slam/matching/LiveFrameSearch.h"
#include "slam/matching/LocalMapAssociation.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

constexpr int kAttempts = 2;

LiveFrameSlot& liveSlot(World& world)
{
    if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
        throw std::logic_error("live tracking: the World holds no live frame");
    return *world.liveFrameSlot;
}

bool enoughPoints(const SparseConfig& config, const LiveMatchLists& lists)
{
    // The limit is inclusive and only accepted points count: with minTrackedPoints at 30, 30
    // points pass and 29 cause a retry, however many lines were matched.
    return lists.points->size() >= config.minTrackedPoints;
}

// The pose of a camera: the live frame's for the combined camera, else the record's own.
struct CameraPose {
    Pose3d pose;
    Pose3d inverse;
};

// Returns copies, so later changes of the live pose leave the saved one alone. A negative index
// other than kFrameCamera becomes a huge size_t and makes at() throw.
CameraPose cameraPoseOf(World& world, int32_t camera)
{
    Frame& live = *liveSlot(world).frame;
    if (camera == Frame::kFrameCamera)
        return {live.pose, live.inversePose};
    const Frame::ImageData& record = live.cameras.at(size_t(camera));
    return {record.cameraPose, record.inverseCameraPose};
}

void restoreCameraPose(World& world, int32_t camera, const CameraPose& saved)
{
    Frame& live = *liveSlot(world).frame;
    if (camera == Frame::kFrameCamera) {
        live.setPose(saved.pose);
        return;
    }
    Frame::ImageData& record = live.cameras.at(size_t(camera));
    record.cameraPose = saved.pose;
    record.inverseCameraPose = saved.inverse;
}

void doubleRefineWindows(SparseConfig& copy)
{
    copy.firstSearchRadius *= 2.0;
    copy.secondSearchRadius *= 2.0;
}

// Order counts: the same matches in another order are unequal. The four-iterator std::equal also
// returns false for lists of different length, so neither is read past its end.
bool sameMatches(const std::vector<FeatureMatch>& a, const std::vector<FeatureMatch>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const FeatureMatch& x, const FeatureMatch& y) {
                          return x.frameId == y.frameId && x.feature == y.feature &&
                                 x.cameraIndex == y.cameraIndex &&
                                 x.keypointIndex == y.keypointIndex &&
                                 x.provisional == y.provisional && x.outlier == y.outlier &&
                                 x.matchTag == y.matchTag && x.depthState == y.depthState;
                      });
}

// Copies of the four lists, held in lists borrowed from the World's scratch pools.
class SavedLists
{
public:
    explicit SavedLists(World& world)
        : m_points(world.scratchPools.get()), m_rejectedPoints(world.scratchPools.get()),
          m_lines(world.scratchPools.get()), m_rejectedLines(world.scratchPools.get())
    {
    }
    SavedLists(World& world, const LiveMatchLists& lists) : SavedLists(world) { capture(lists); }
    void capture(const LiveMatchLists& lists)
    {
        m_points.get() = *lists.points;
        m_rejectedPoints.get() = *lists.rejectedPoints;
        m_lines.get() = *lists.lines;
        m_rejectedLines.get() = *lists.rejectedLines;
    }
    void restore(const LiveMatchLists& lists)
    {
        *lists.points = m_points.get();
        *lists.rejectedPoints = m_rejectedPoints.get();
        *lists.lines = m_lines.get();
        *lists.rejectedLines = m_rejectedLines.get();
    }
    // Whether the lists hold what was captured, match for match.
    bool holds(const LiveMatchLists& lists)
    {
        return sameMatches(*lists.points, m_points.get()) &&
               sameMatches(*lists.rejectedPoints, m_rejectedPoints.get()) &&
               sameMatches(*lists.lines, m_lines.get()) &&
               sameMatches(*lists.rejectedLines, m_rejectedLines.get());
    }

private:
    BorrowedScratch<std::vector<FeatureMatch>> m_points, m_rejectedPoints, m_lines,
        m_rejectedLines;
};

// Exact comparison without tolerance. NaN is unequal to itself, so a pose holding NaN never counts
// as the same and the solve is run again.
bool samePose(const Pose3d& a, const Pose3d& b)
{
    return std::equal(std::begin(a.m), std::end(a.m), std::begin(b.m));
}

// A failed solve of the pose-solving search: the matches it was given, the pose it started from
// (a failed solve leaves the pose as it was), its solver, and the lists it left. The solve reads
// nothing else that a retry changes (the retry widens the search window, and may switch the
// solver), so a retry whose search finds the very same matches would solve the same problem
// again and fail the same way; it takes the recorded outcome instead. That is the rule for a
// search by descriptors, which reads no window: its PnP fallback runs up to kLivePnpIterations
// RANSAC rounds, some 50 ms on a few tens of matches with few inliers, and a relocalisation
// tries it on each keyframe it visits.
class FailedSolve
{
public:
    explicit FailedSolve(World& world) : m_given(world), m_left(world) {}

    // Must run before the solve, which may leave the lists changed. It does not set m_recorded, so
    // a solve that goes on to succeed is never taken for a failed one.
    void recordGiven(const LiveMatchLists& lists, const Pose3d& pose, int32_t solver)
    {
        m_given.capture(lists);
        m_pose = pose;
        m_solver = solver;
    }
    void recordOutcome(const LiveMatchLists& lists)
    {
        m_left.capture(lists);
        m_recorded = true;
    }
    // Whether solving `lists` from `pose` with `solver` is the recorded failed solve.
    bool repeats(const LiveMatchLists& lists, const Pose3d& pose, int32_t solver)
    {
        return m_recorded && solver == m_solver && samePose(pose, m_pose) && m_given.holds(lists);
    }
    void restoreOutcome(const LiveMatchLists& lists) { m_left.restore(lists); }

private:
    SavedLists m_given, m_left;
    Pose3d m_pose;
    int32_t m_solver = 0;
    bool m_recorded = false;
};

// Null lists make the selection read the camera's own current points and lines, so these must be
// in place before the call. The pose written into query is discarded.
void selectLocalKeyframesFor(const SparseConfig& config, World& world, int32_t camera)
{
    Pose3d query; // NaN: the selection takes the camera's own pose
    selectLocalKeyframes(config, world, camera, nullptr, nullptr, query);
}

LiveMatchStep mapSearch(int32_t camera, int32_t referenceCamera)
{
    if (camera == Frame::kFrameCamera)
        return [](const SparseConfig& c, World& w) { searchLiveMatches(c, w); };
    return [camera, referenceCamera](const SparseConfig& c, World& w) {
        searchLiveMatches(c, w, size_t(camera), referenceCamera);
    };
}

LiveMatchStep mapRefinement(int32_t camera)
{
    if (camera != Frame::kFrameCamera)
        return [camera](const SparseConfig& c, World& w) {
            matchLiveImageToLocalMap(c, w, size_t(camera));
        };
    return [](const SparseConfig& c, World& w) {
        if (c.associateThroughObservations)
            associateLiveObservations(c, w);
        else
            refineLiveMatches(c, w);
    };
}

void clearAll(const LiveMatchLists& lists)
{
    lists.points->clear();
    lists.rejectedPoints->clear();
    lists.lines->clear();
    lists.rejectedLines->clear();
}

} // namespace

// The pointers own nothing and last only as long as the slot or camera record they lead into. The
// initialisers follow the field order of LiveMatchLists: four lists, then point counts after
// search and refinement, then the same for lines. Swapping two of one type still compiles.
LiveMatchLists liveMatchListsFor(World& world, int32_t camera)
{
    LiveFrameSlot& slot = liveSlot(world);
    if (camera == Frame::kFrameCamera)
        return {&slot.matchesA, &slot.matchesB, &slot.matchesC, &slot.matchesD,
                &slot.countA,   &slot.countB,   &slot.countC,   &slot.countD};
    Frame::ImageData& record = slot.frame->cameras.at(size_t(camera));
    return {&record.matchListA,         &record.matchListB,         &record.matchListC,
            &record.matchListD,         &record.matchCountersAB[0], &record.matchCountersAB[1],
            &record.matchCountersCD[0], &record.matchCountersCD[1]};
}

void searchLiveMatchesWithRetry(const SparseConfig& config, World& world, int32_t camera,
                                int32_t referenceCamera)
{
    searchLiveMatchesWithRetry(config, world, camera, mapSearch(camera, referenceCamera));
}

void searchLiveMatchesWithRetry(const SparseConfig& config, World& world, int32_t camera,
                                const LiveMatchStep& search)
{
    SparseConfig copy(config);
    // Shared ownership keeps the slot, and the raw pointers into it, alive for the whole loop. It
    // is dereferenced only after liveMatchListsFor has thrown for a missing slot.
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    const LiveMatchLists lists = liveMatchListsFor(world, camera);
    BorrowedScratch<std::vector<FeatureMatch>> pointScratch(world.scratchPools.get()),
        rejectedScratch(world.scratchPools.get());
    std::vector<FeatureMatch>& savedPoints = pointScratch.get();
    std::vector<FeatureMatch>& savedRejected = rejectedScratch.get();
    savedPoints = *lists.points;
    savedRejected = *lists.rejectedPoints;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // In any other state the matches already in the lists are only gated, and a retry gates
        // the same restored matches under the changed copy.
        if (slot->frameState == kTrackAgainstMap)
            search(copy, world);
        gateLiveMatches(copy, world, camera);
        if (enoughPoints(copy, lists) || attempt + 1 == kAttempts)
            break;
        // The retry: a doubled window from the lists as they were; the lines stay as found.
        copy.liveSearchRadius() *= 2.0;
        *lists.points = savedPoints;
        *lists.rejectedPoints = savedRejected;
    }
    *lists.pointsAfterSearch = int32_t(lists.points->size());
    *lists.linesAfterSearch = int32_t(lists.lines->size());
}

void refineLiveMatchesWithRetry(const SparseConfig& config, World& world, int32_t camera)
{
    refineLiveMatchesWithRetry(config, world, camera, mapRefinement(camera));
}

void refineLiveMatchesWithRetry(const SparseConfig& config, World& world, int32_t camera,
                                const LiveMatchStep& refine)
{
    SparseConfig copy(config);
    // Selected once, from the matches on entry, so both attempts refine against the same
    // localKeyframeIds. Some selection modes also replace the World's referenceKeyframeId, which a
    // retry does not put back.
    selectLocalKeyframesFor(copy, world, camera);
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    const LiveMatchLists lists = liveMatchListsFor(world, camera);
    SavedLists saved(world, lists);
    const CameraPose savedPose = cameraPoseOf(world, camera);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (slot->frameState == kTrackAgainstMap)
            refine(copy, world);
        gateLiveMatches(copy, world, camera);
        if (enoughPoints(copy, lists) || attempt + 1 == kAttempts)
            break;
        doubleRefineWindows(copy);
        // The lists and the pose go back together: the second attempt would otherwise pair the
        // original matches with a pose the first one may have moved.
        saved.restore(lists);
        restoreCameraPose(world, camera, savedPose);
    }
    *lists.pointsAfterRefinement = int32_t(lists.points->size());
    *lists.linesAfterRefinement = int32_t(lists.lines->size());
    // After the loop, so a frame adds to the landmarks' counts from its final lists, and not once
    // per attempt.
    if (copy.associateThroughObservations)
        countMatchesOnMapFeatures(world, *lists.points, *lists.lines);
}

void trackLiveFrameAgainstMap(const SparseConfig& config, World& world)
{
    searchLiveMatchesWithRetry(config, world, Frame::kFrameCamera, Frame::kFrameCamera);
    refineLiveMatchesWithRetry(config, world, Frame::kFrameCamera);
}

bool searchAndSolveLivePose(const SparseConfig& config, World& world)
{
    return searchAndSolveLivePose(config, world, mapSearch(Frame::kFrameCamera,
                                                           Frame::kFrameCamera));
}

bool searchAndSolveLivePose(const SparseConfig& config, World& world, const LiveMatchStep& search)
{
    SparseConfig copy(config);
    // A failed solve must leave the pose alone here, because FailedSolve compares poses to
    // recognise a repeat and the next attempt starts from the same one.
    copy.resetPoseOnSolveFailure = false;
    copy.livePoseMultiPass() = false;
    const std::shared_ptr<LiveFrameSlot> slot = world.liveFrameSlot;
    const LiveMatchLists lists = liveMatchListsFor(world, Frame::kFrameCamera);
    Frame& live = *slot->frame;
    FailedSolve failed(world);
    bool ok = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        clearAll(lists);
        search(copy, world);
        slot->referenceMatches = int32_t(lists.points->size());
        const bool retryFollows = attempt + 1 < kAttempts;
        // Cannot hold on the first attempt, when nothing is recorded. On the second it holds if
        // the search ignores the widened radius and finds the same matches; the lists then take
        // the state the first solve left, rejected matches included.
        if (failed.repeats(lists, live.pose, copy.livePoseSolver())) {
            failed.restoreOutcome(lists);
            ok = false;
        } else {
            if (retryFollows)
                failed.recordGiven(lists, live.pose, copy.livePoseSolver());
            ok = solveLivePose(copy, world);
            if (!ok && retryFollows)
                failed.recordOutcome(lists);
        }
        // The point count alone ends the loop early. A failed solve that leaves enough points is
        // not retried, while a successful one with too few is; that retry starts from whatever
        // pose the solve left, since nothing restores it here.
        if (enoughPoints(copy, lists))
            break;
        copy.liveSearchRadius() *= 2.0;
        // A changed solver number also keeps repeats() from matching, so the second attempt really
        // solves even when its search finds the same matches.
        if (copy.retrySearchWithoutPrior && !ok && copy.liveSearchVariant == 1)
            copy.livePoseSolver() = 0;
    }
    // ok is the last attempt's result. Clearing comes before the counts are stored, so a frame
    // dropped here reports 0 points and 0 lines; the rejected lists keep their content.
    if (live.keyframeStatus == kKeyframeWithdrawn && !ok) {
        lists.points->clear();
        lists.lines->clear();
        live.setPose(Pose3d());
    }
    *lists.pointsAfterSearch = int32_t(lists.points->size());
    *lists.linesAfterSearch = int32_t(lists.lines->size());
    return ok;
}

bool refineAndSolveLivePose(const SparseConfig& config, World& world)
{
    return refineAndSolveLivePose(config, world, mapRefinement(Frame::kFrameCamera));
}

// Unlike refineLiveMatchesWithRetry, this neither looks at frameState nor calls the gate, and the
// solver settings stay the caller's. The point count decides on the retry, so a failed solve with
// enough points returns false at once.
bool refineAndSolveLivePose(const SparseConfig& config, World& world, const LiveMatchStep& refine)
{
    SparseConfig copy(config);
    selectLocalKeyframesFor(copy, world, Frame::kFrameCamera);
    const LiveMatchLists lists = liveMatchListsFor(world, Frame::kFrameCamera);
    SavedLists saved(world, lists);
    const CameraPose savedPose = cameraPoseOf(world, Frame::kFrameCamera);
    bool ok = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        refine(copy, world);
        ok = solveLivePose(copy, world);
        if (enoughPoints(copy, lists) || attempt + 1 == kAttempts)
            break;
        doubleRefineWindows(copy);
        // Undoes the first attempt whole, including a pose it solved: the wider refinement starts
        // from the state on entry, not from a pose fitted to too few matches.
        saved.restore(lists);
        restoreCameraPose(world, Frame::kFrameCamera, savedPose);
    }
    *lists.pointsAfterRefinement = int32_t(lists.points->size());
    *lists.linesAfterRefinement = int32_t(lists.lines->size());
    if (copy.associateThroughObservations)
        countMatchesOnMapFeatures(world, *lists.points, *lists.lines);
    return ok;
}

// The refinement runs whatever the search returned, and neither result is passed on; callers see
// the outcome only in the World.
void trackAndSolveLiveFrame(const SparseConfig& config, World& world)
{
    searchAndSolveLivePose(config, world);
    refineAndSolveLivePose(config, world);
}

void countMatchesOnMapFeatures(World& world, const std::vector<FeatureMatch>& points,
                               const std::vector<FeatureMatch>& lines)
{
    for (const FeatureMatch& match : points) {
        // The shared pointer keeps the frame alive while the raw feature pointer from it is used.
        // An unknown frame or a null feature is skipped, and two matches on one landmark raise its
        // count by two.
        const std::shared_ptr<Frame> frame = world.findFrame(match.feature.frame);
        if (PointFeature* point = frame ? frame->pointFeature(match.feature) : nullptr)
            ++point->trackedCount;
    }
    for (const FeatureMatch& match : lines) {
        const std::shared_ptr<Frame> frame = world.findFrame(match.feature.frame);
        if (LineFeature* line = frame ? frame->lineFeature(match.feature) : nullptr)
            ++line->valueB;
    }
}

} // namespace slam
} // namespace bv
