/*
 * Launches the triangulation of new landmarks for a keyframe and routes the result back to the
 * World. Neighbours are chosen by covisibility, optionally topped up from the IMU chain, and the
 * frames and observations are copied into a job that can run while the World moves on. The job
 * runs inline or on a background slot, and its outcome goes to a continuation that inserts it.
 * References on the frames involved are taken before the launch, and a failure handler travels
 * with the job to release them if it throws.
 */
#include "slam/backend/NewPointTriangulation.h"

#include "slam/backend/PointCandidates.h"
#include "slam/backend/TriangulationInsertion.h"

#include "base/Log.h"
#include "base/profiling/SteadyClock.h"
#include "frames/color/ColorFrameTiming.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace bv {
namespace slam {

namespace {

// World landmark modes: lines only use the line covisibility table.
constexpr int32_t kTriangulationLinesOnly = 2;
// The top-up stops at this fraction of the requested neighbours.
constexpr int32_t kTopUpDivisor = 4;
constexpr int32_t kReverseNeighbourOrder = 1;
constexpr int32_t kTriangulationIndexMode = 2;
// Priority of triangulation results posted on the World's queue.
constexpr int32_t kTriangulationResultPriority = -1;
constexpr int32_t kTriangulationTaskLevel = 1;

// Records the elapsed time on every return path.
class TriangulationElapsedGuard
{
public:
    explicit TriangulationElapsedGuard(double* out) : m_out(out), m_start(nowInMilliseconds()) {}
    TriangulationElapsedGuard(const TriangulationElapsedGuard&) = delete;
    TriangulationElapsedGuard& operator=(const TriangulationElapsedGuard&) = delete;
    // Also runs when an exception leaves the scope. The pointer must outlive the guard; null means
    // the time is not wanted. For an asynchronous launch this measures preparation and dispatch
    // only, for an inline one also the job and the insertion.
    ~TriangulationElapsedGuard()
    {
        if (m_out)
            *m_out = nowInMilliseconds() - m_start;
    }

private:
    double* m_out;
    double m_start;
};

bool cameraListHas(const std::vector<int32_t>& cameras, int32_t camera)
{
    return std::find(cameras.begin(), cameras.end(), camera) != cameras.end();
}

// Whether a neighbour keyframe can be paired: a listed camera it has (its own keypoints for a
// frame without records) and, in search mode 2, a descriptor index on that camera's keypoints.
bool acceptsNeighbour(const SparseConfig& config, const Frame& neighbour,
                      const std::vector<int32_t>& cameras)
{
    const bool needsIndex = config.triangulationSearchMode() == kTriangulationIndexMode;
    if (neighbour.cameras.empty())
        return cameraListHas(cameras, Frame::kFrameCamera) &&
               (!needsIndex || neighbour.detectedKeypoints.descriptorIndex);
    for (const int32_t camera : cameras) {
        // Camera numbers index the neighbour's records directly, so those out of range are passed
        // over and one usable camera is enough. With two records and the list {2, 1}, 2 is skipped
        // and 1 is tested.
        if (camera < 0 || size_t(camera) >= neighbour.cameras.size())
            continue;
        if (!needsIndex || neighbour.cameras[size_t(camera)].detectedKeypoints.descriptorIndex)
            return true;
    }
    return false;
}

// The job gets its own frame, filled for the listed cameras, so it does not read the World's frame
// from another thread.
std::shared_ptr<Frame> triangulationCopy(const SparseConfig& config, const Frame& source,
                                         const std::vector<int32_t>& cameras)
{
    auto copy = std::make_shared<Frame>();
    copyFrameForTriangulation(source, config, cameras, *copy);
    return copy;
}

} // namespace

// The median is taken over camera-space z of the landmarks the keyframe observes. NaN means no
// depth is known: the frame has no entry in the point graph, or none of its landmarks yields a
// position.
double medianLandmarkDepth(const World& world, const Frame& keyframe)
{
    const auto& frames = world.observationIndex.pointGraph->frames();
    const auto entry = frames.find(keyframe.id);
    if (entry == frames.end())
        return kNaN;
    std::vector<double> depths;
    depths.reserve(entry->second.size());
    for (const auto& observation : entry->second) {
        Vector3 x;
        if (!world.pointFeatureWorldPosition(observation.second.feature, x))
            continue;
        const BVVector3<double> c = keyframe.inversePose * BVVector3<double>{x[0], x[1], x[2]};
        // The sign is kept, so a point behind the camera enters the median as a negative depth.
        depths.push_back(c.z);
    }
    if (depths.empty())
        return kNaN;
    // For an even count this is the upper of the two middle values: depths 1, 2, 3 and 5 give
    // index 2, hence 3. nth_element places just that element correctly, which avoids a full sort
    // but leaves the list reordered.
    const auto middle = depths.begin() + std::ptrdiff_t(depths.size() / 2);
    std::nth_element(depths.begin(), middle, depths.end());
    return *middle;
}

std::vector<FrameId> triangulationNeighbours(const SparseConfig& config, const World& world,
                                             const Frame& keyframe)
{
    const int kind = world.trackedFeatureKinds == kTriangulationLinesOnly
                         ? ObservationIndex::kLineKind
                         : ObservationIndex::kPointKind;
    const bool monocular = keyframe.leadingCameraKind() == kMonocularCameraKind;
    const int32_t n = monocular ? config.triangulationNeighboursMono()
                                : config.triangulationNeighbours();
    std::vector<FrameId> neighbours;
    world.observationIndex.bestCovisibleFrames(kind, keyframe.id, size_t(std::max(n, 0)),
                                               uint32_t(std::max(config.minTriangulationCovisibility, 0)),
                                               neighbours);

    // With n = 20 the target is 5, so three covisible neighbours are topped up by at most two.
    // Below n = 4 the division gives 0 and no top-up happens.
    const size_t topUpTarget = size_t(std::max(n / kTopUpDivisor, 0));
    if (config.topUpTriangulationNeighbours && neighbours.size() < topUpTarget) {
        std::unordered_set<FrameId, FrameIdHash> listed(neighbours.begin(), neighbours.end());
        const auto chain = world.imuChains.find(keyframe.id.w0);
        if (chain != world.imuChains.end() && chain->second) {
            const ImuIntervalChain::IntervalList& intervals = chain->second->intervals();
            // Walks the intervals from the back of the list and adds their start frames without
            // any covisibility weight test. The set prevents listing a frame twice, whether it
            // came from covisibility or from an earlier interval.
            for (auto it = intervals.rbegin();
                 it != intervals.rend() && neighbours.size() < topUpTarget; ++it) {
                if (!*it)
                    continue;
                const FrameId start = (*it)->startFrameId();
                if (listed.insert(start).second)
                    neighbours.push_back(start);
            }
        }
    }
    // Reversed after the top-up, so frames added from the IMU chain then come first.
    if (config.reverseTriangulationNeighbours == kReverseNeighbourOrder)
        std::reverse(neighbours.begin(), neighbours.end());
    return neighbours;
}

void triangulateKeyframe(const SparseConfig& config, World& world, std::shared_ptr<Frame> keyframe,
                         const std::vector<int32_t>& cameras, double timeOffset,
                         BackgroundTaskSlot& slot)
{
    if (!keyframe || world.map.frameCount() < 2)
        return;
    const double t0 = nowInMilliseconds();
    const std::vector<FrameId> neighbours = triangulationNeighbours(config, world, *keyframe);
    const bool monocular = keyframe->leadingCameraKind() == kMonocularCameraKind;
    // Only a monocular keyframe gets a depth estimate; for other camera kinds the job receives
    // NaN.
    const double medianDepth = monocular ? medianLandmarkDepth(world, *keyframe) : kNaN;
    const double t1 = nowInMilliseconds();
    double launchMs = kNaN;
    launchTriangulationJob(config, world, keyframe, neighbours, cameras, timeOffset, medianDepth,
                           slot, &launchMs);
    if (config.hasFlag(kTriangulationTimeMetric)) {
        // Selection and launch time are added together. In asynchronous mode the background work
        // itself is not part of the figure.
        const double selection = t1 - t0;
        world.metrics.doubleSeries(kTriangulationTimeMetric)
            .push_back(std::isnan(launchMs) ? selection : selection + launchMs);
    }
}

void launchTriangulationJob(const SparseConfig& config, World& world,
                            std::shared_ptr<Frame> keyframe, const std::vector<FrameId>& neighbours,
                            const std::vector<int32_t>& cameras, double timeOffset,
                            double medianDepth, BackgroundTaskSlot& slot, double* elapsedMs)
{
    const TriangulationElapsedGuard elapsed(elapsedMs);
    if (!keyframe)
        return;
    const bool asynchronous = config.asyncTriangulation;
    // The busy test can be skipped only when configured, and not for an asynchronous launch in
    // deterministic mode, where the outcome is left on the slot itself. An inline launch with the
    // option set goes ahead even if the slot is busy.
    const bool skipSlotTest =
        config.triangulateEvenIfSlotBusy && !(config.deterministicMode() && asynchronous);
    // Must stay ahead of the reference counting below: a launch given up here has taken no holds,
    // so there is nothing to release.
    if (!skipSlotTest && slot.isBusy())
        return;

    TriangulationJob job;
    job.config = config;
    // The lists sit behind shared pointers, so copying the job into the callable below copies
    // handles, not frames or observations.
    job.neighbours = std::make_shared<std::vector<std::shared_ptr<Frame>>>();
    job.medianDepth = medianDepth;
    job.cameras = cameras;
    job.keyframePointObservations = std::make_shared<std::vector<FeatureMatch>>();
    job.keyframeLineObservations = std::make_shared<std::vector<FeatureMatch>>();
    job.neighbourPointObservations = std::make_shared<ObservationsByFrame>();
    job.neighbourLineObservations = std::make_shared<ObservationsByFrame>();

    const ObservationIndex& index = world.observationIndex;
    if (config.triangulatePoints)
        index.pointGraph->observationsOfFrame(keyframe->id, *job.keyframePointObservations);
    if (config.triangulateLines)
        index.lineGraph->observationsOfFrame(keyframe->id, *job.keyframeLineObservations);
    for (const FrameId& id : neighbours) {
        // Observations are stored by frame id before the neighbour is tested, so these maps can
        // have entries for frames that never enter job.neighbours.
        if (config.triangulatePoints)
            index.pointGraph->observationsOfFrame(id, (*job.neighbourPointObservations)[id]);
        if (config.triangulateLines)
            index.lineGraph->observationsOfFrame(id, (*job.neighbourLineObservations)[id]);
        const std::shared_ptr<Frame> neighbour = world.map.findFrameShared(id);
        if (!neighbour || !acceptsNeighbour(config, *neighbour, cameras))
            continue;
        job.neighbours->push_back(triangulationCopy(config, *neighbour, cameras));
    }
    job.keyframe = triangulationCopy(config, *keyframe, cameras);

    if (holdsTriangulatedKeyframe(config))
        world.addTriangulationRef(keyframe->id);
    if (holdsTriangulationNeighbours(config)) {
        // Only the neighbours accepted above are held, not every id in the requested list.
        for (const std::shared_ptr<Frame>& copy : *job.neighbours)
            world.addTriangulationRef(copy->id);
    }
    // Read in the same pass as the frame copies, so the gauge belongs to the poses the job works
    // with.
    job.gauge = currentMapGauge(world);

    // When the job fails, its holds are released all the same.
    std::vector<FrameId> held;
    // These conditions must mirror the ones that added the references: each id listed here matches
    // one addTriangulationRef, and a mismatch would leave a frame held or release it once too
    // often.
    if (holdsTriangulatedKeyframe(config))
        held.push_back(keyframe->id);
    if (holdsTriangulationNeighbours(config)) {
        for (const std::shared_ptr<Frame>& copy : *job.neighbours)
            held.push_back(copy->id);
    }
    WorldTask releaseHolds = [held](const SparseConfig&, World* w) {
        for (const FrameId& id : held)
            w->releaseTriangulationRef(id);
    };

    // Mid-exposure of the keyframe shifted by the offset; only the deterministic delivery uses it.
    const double dueTime = computeColorFrameTiming(keyframe->primaryMetadata).midExposure + timeOffset;
    runTriangulationOnSlot(
        config, world, slot, dueTime, asynchronous,
        [job]() { return job(); },
        [](const SparseConfig& c, World& w, std::shared_ptr<TriangulationResult> result) {
            insertTriangulationResult(c, w, std::move(result));
        },
        std::move(releaseHolds));
}

void runTriangulationOnSlot(const SparseConfig& config, World& world, BackgroundTaskSlot& slot,
                            double dueTime, bool asynchronous, TriangulationJobFunction job,
                            TriangulationContinuation continuation, WorldTask onFailure)
{
    if (!asynchronous) {
        std::shared_ptr<TriangulationResult> result;
        try {
            result = job();
        } catch (...) {
            // Holds are released before the exception goes on to the caller. The handler answers
            // for the job alone; the continuation runs outside this try block.
            if (onFailure)
                onFailure(config, &world);
            throw;
        }
        continuation(config, world, std::move(result));
        return;
    }
    if (!slot.queue)
        slot.recreateQueue();
    // The block keeps raw pointers, so the slot and the World must outlive the dispatched job. The
    // configuration is copied instead, as the caller's reference may be gone by the time the block
    // runs.
    BackgroundTaskSlot* slotPtr = &slot;
    World* worldPtr = &world;
    const bool deterministic = config.deterministicMode();
    const bool postToWorldQueue = config.postResultsToWorldQueue();
    slot.dispatchJob([job = std::move(job), continuation = std::move(continuation),
                      onFailure = std::move(onFailure), slotPtr, worldPtr, dueTime, deterministic,
                      postToWorldQueue, config]() {
        std::shared_ptr<TriangulationResult> result;
        // A failure is carried as data instead of leaving the background block, so the holds are
        // released where the delivery runs and not on the slot's thread.
        std::exception_ptr failure;
        try {
            result = job();
        } catch (...) {
            failure = std::current_exception();
        }
        // The delivery: runs on the World's queue with the configuration current there.
        WorldTask delivery = [continuation, onFailure, result, failure](const SparseConfig& c,
                                                                        World* w) {
            // The handler comes before the rethrow because nothing after it would run. Rethrowing
            // lets whoever runs the delivery learn of the failure.
            if (failure) {
                if (onFailure)
                    onFailure(c, w);
                std::rethrow_exception(failure);
            }
            continuation(c, *w, result);
        };
        // Exactly one route takes the delivery, and deterministic mode wins over posting. There
        // the slot keeps the delivery together with its due time.
        if (deterministic) {
            slotPtr->leaveCompletion(std::move(delivery), dueTime);
        } else if (postToWorldQueue) {
            // A block of the World's queue must not throw: a failed job is logged there.
            cxx_dispatch_async(worldPtr->worldQueue, kTriangulationResultPriority,
                               [delivery, config, worldPtr]() {
                                   try {
                                       // This route passes the configuration copied at launch.
                                       delivery(config, worldPtr);
                                   } catch (const std::exception& error) {
                                       BV_LOG_ERROR("triangulation result not inserted: %s",
                                                    error.what());
                                   }
                               });
        } else {
            // No exception is caught on this route, so a failed job's error surfaces in whatever
            // runs the task list.
            worldPtr->lowPriorityTasks.append(kTriangulationLabel, std::move(delivery),
                                              kTriangulationTaskLevel);
        }
    });
}

} // namespace slam
} // namespace bv
