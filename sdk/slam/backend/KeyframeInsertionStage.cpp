/*
 * Turns the live frame, or a candidate chosen in its place, into a map keyframe and queues the
 * mapping work that follows. keyframeInsertionStage is the entry point: it gates the frame, picks
 * the candidate, cuts its keypoints to the budget, optionally fills mesh depths and packs the
 * result into a job state. That job runs through the World's taskSlot1 or, without one, directly
 * in the call; both routes end in finishKeyframeInsertion, which inserts the keyframe and appends
 * its tasks. Keypoint trimming renumbers keypoints and matches together, so it has to be complete
 * before anything else stores a keypoint index.
 */
#include "slam/backend/KeyframeInsertionStage.h"

#include "slam/backend/KeyframeDecision.h"
#include "slam/backend/KeyframeInsertion.h"
#include "slam/backend/LiveRelocalisation.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameLineSegments.h"
#include "slam/world/KeyframeJob.h"
#include "slam/world/KeyframeTasks.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/ReferenceMeshDepths.h"
#include "slam/world/World.h"

#include <stdexcept>
#include <string>

namespace bv {
namespace slam {

namespace {

constexpr int32_t kMonocularCamera = 3;
constexpr int32_t kHoldKeyframeAndNeighbours = 2;
constexpr int32_t kHoldKeyframe = 3;
constexpr int32_t kDeferredConsumer = 1;
constexpr int32_t kImmediateConsumer = 0;
constexpr int32_t kProducerInCaller = 0;
constexpr int32_t kWorldWithoutDepth = 1;
constexpr int32_t kStatusUninitialised = 0;
constexpr int32_t kStatusTracking = 2;

// The comparison is exact, with no tolerance: a hint counts when either of its two times is the
// same double as the frame's mid-exposure time.
bool isLoopHintTime(const World& world, double time)
{
    for (const std::array<double, 2>& hint : world.loopHints)
        if (hint[0] == time || hint[1] == time)
            return true;
    return false;
}

// Elements are copied rather than moved because an index may occur twice in order. Indices left
// out of order drop their elements: {a, b, c, d} with order {2, 0} becomes {c, a}.
template <typename T>
void reorder(std::vector<T>& values, const std::vector<size_t>& order)
{
    std::vector<T> out;
    out.reserve(order.size());
    for (size_t i : order)
        out.push_back(values[i]);
    values = std::move(out);
}

// The new order of the keypoints: referenced ones first (rewriting their matches), then the
// unreferenced ones while fewer than the budget are held.
std::vector<size_t> compactionOrder(size_t count, int32_t camera, int32_t budget,
                                    std::vector<FeatureMatch>& listA,
                                    std::vector<FeatureMatch>& listB)
{
    // With count 5, budget 3, list A naming keypoint 4 and list B naming keypoint 1, the order
    // becomes {4, 1, 0}: the matches now say 0 and 1, and keypoint 0 fills the last place. A
    // keypoint named by two matches gets a place for each of them.
    std::vector<size_t> order;
    std::vector<bool> referenced(count, false);
    for (std::vector<FeatureMatch>* list : {&listA, &listB})
        for (FeatureMatch& match : *list) {
            // Matches of other cameras index other keypoint sets and keep their numbers.
            if (match.cameraIndex != camera)
                continue;
            // Checked before the index is used, and before compactSet has changed this camera's
            // keypoints.
            if (match.keypointIndex < 0 || size_t(match.keypointIndex) >= count)
                throw std::out_of_range("keypoint budget: keypoint " +
                                        std::to_string(match.keypointIndex) + " outside " +
                                        std::to_string(count));
            referenced[size_t(match.keypointIndex)] = true;
            order.push_back(size_t(match.keypointIndex));
            match.keypointIndex = int32_t(order.size() - 1);
        }
    // The budget limits this fill, not the matched keypoints: if the matches alone reach or exceed
    // it, all of them stay and no free keypoint is added. Free keypoints are taken in their
    // existing order, lowest index first.
    for (size_t i = 0; i < count && order.size() < size_t(budget); ++i)
        if (!referenced[i])
            order.push_back(i);
    return order;
}

void compactSet(KeypointSet& set, const std::vector<size_t>& order)
{
    // The size is taken before the keypoints shrink, since it tells which of the optional arrays
    // run parallel to them. An array of another length, such as an empty one, is left as it is.
    const size_t count = set.keypoints.size();
    reorder(set.keypoints, order);
    if (set.descriptors.size() == count)
        reorder(set.descriptors, order);
    if (set.depths.size() == count)
        reorder(set.depths, order);
    if (set.secondaryKeypoints.size() == count)
        reorder(set.secondaryKeypoints, order);
    if (set.secondaryDescriptors.size() == count)
        reorder(set.secondaryDescriptors, order);
    set.releaseCaches();
}

// Serves both a Frame and one of its camera records. cameraIndex must be the value the matches
// carry for this camera, otherwise they are skipped and their keypoints count as free.
template <typename Camera>
void compactCamera(const SparseConfig& config, Camera& camera, int32_t cameraIndex, int32_t budget,
                   std::vector<FeatureMatch>& listA, std::vector<FeatureMatch>& listB)
{
    KeypointSet& detected = camera.detectedKeypoints;
    const size_t count = detected.keypoints.size();
    const std::vector<size_t> order = compactionOrder(count, cameraIndex, budget, listA, listB);
    // Noted before compactSet releases the set's caches. An index is rebuilt only where one
    // existed, because its entries would refer to the old numbering.
    const bool indexed = detected.descriptorIndex != nullptr;
    compactSet(detected, order);
    // The grid's raw copy of the keypoints follows the same order.
    if (count > 0 && camera.griddedKeypoints.keypoints.size() == count)
        compactSet(camera.griddedKeypoints, order);
    if (indexed)
        detected.buildDescriptorIndex(config.lshTableNumber, config.lshKeySize,
                                      config.lshMultiProbeLevel, config.lshUseBitset);
    // Built from the compacted keypoints so that its cells hold the new indices. The old corners
    // are reused, and a grid that was never built stays unbuilt.
    FeatureGrid& grid = camera.featureGrid;
    if (grid.cols() > 0 && grid.rows() > 0)
        grid.build(config.gridColumns(), config.gridRows(), grid.minCorner(), grid.maxCorner(),
                   detected.keypoints);
}

// A World with depth starts its map at the first keyframe: an uninitialised frame that entered
// the map with landmarks made from its depths is tracked from then on (the live frame too, when
// the candidate is a copy of it) and becomes the reference keyframe of the local map.
void startMapAtFirstKeyframe(const SparseConfig& config, World& world, Frame& keyframe)
{
    // Has to follow insertKeyframe, as it looks the keyframe up in the map. A keyframe without
    // point features leaves the World uninitialised, so a later one can start the map.
    if (config.worldMode == kWorldWithoutDepth || keyframe.trackingStatus != kStatusUninitialised ||
        !world.map.findFrameShared(keyframe.id) || keyframe.pointFeatureCount == 0)
        return;
    keyframe.trackingStatus = kStatusTracking;
    world.referenceKeyframeId = keyframe.id; // the next frame is searched against it
    if (world.liveFrameSlot && world.liveFrameSlot->frame &&
        world.liveFrameSlot->frame->id == keyframe.id)
        world.liveFrameSlot->frame->trackingStatus = kStatusTracking;
    // The keyframe's pose is the first tracked pose of the map. Without it a frame lost right
    // after the start (the camera turned too far for the second frame to match the first) could
    // never be searched for in the map, and the World stayed lost to the end.
    if (world.lastTrackedPose.hasNaN() && !keyframe.pose.hasNaN())
        recordTrackedPose(world, keyframe.pose, frameTimestamp(keyframe), false);
}

} // namespace

// Without camera records the frame's own camera kind decides. With records, one non-monocular
// camera in the reference role is enough; a non-monocular camera in another role does not count.
bool isHeavyTriangulationKeyframe(const Frame& frame)
{
    if (frame.cameras.empty())
        return frame.cameraKind != kMonocularCamera;
    for (const Frame::ImageData& record : frame.cameras)
        if (record.cameraRole == FrameImageData::kReferenceRole &&
            record.cameraKind != kMonocularCamera)
            return true;
    return false;
}

void compactImageKeypoints(const SparseConfig& config, Frame::ImageData& record, int32_t camera,
                           int32_t budget, std::vector<FeatureMatch>& listA,
                           std::vector<FeatureMatch>& listB)
{
    compactCamera(config, record, camera, budget, listA, listB);
}

// A frame without camera records holds its keypoints itself, and its matches carry
// Frame::kFrameCamera as their camera index.
void compactFrameKeypoints(const SparseConfig& config, Frame& frame, int32_t budget,
                           std::vector<FeatureMatch>& listA, std::vector<FeatureMatch>& listB)
{
    compactCamera(config, frame, Frame::kFrameCamera, budget, listA, listB);
}

void trimKeyframeKeypoints(const SparseConfig& config, World&, LiveFrameSlot& slot)
{
    // Zero or a negative value turns trimming off. The budget applies per camera, so two cameras
    // with a budget of 500 may keep 1000 keypoints together.
    const int32_t budget = config.keypointBudget;
    if (budget <= 0 || !slot.frame)
        return;
    Frame& frame = *slot.frame;
    if (frame.cameras.empty()) {
        compactFrameKeypoints(config, frame, budget, slot.matchesA, slot.matchesB);
        return;
    }
    // With camera records, the records' own lists are the ones renumbered. The slot's lists are
    // emptied and refilled from them in camera order, since their old entries would name keypoints
    // by outdated indices.
    slot.matchesA.clear();
    slot.matchesB.clear();
    for (size_t i = 0; i < frame.cameras.size(); ++i) {
        Frame::ImageData& record = frame.cameras[i];
        compactImageKeypoints(config, record, int32_t(i), budget, record.matchListA,
                              record.matchListB);
    }
    for (const Frame::ImageData& record : frame.cameras) {
        slot.matchesA.insert(slot.matchesA.end(), record.matchListA.begin(),
                             record.matchListA.end());
        slot.matchesB.insert(slot.matchesB.end(), record.matchListB.begin(),
                             record.matchListB.end());
    }
}

void insertKeyframeAndQueueStages(const SparseConfig& config, World& world,
                                  const std::shared_ptr<LiveFrameSlot>& candidate)
{
    insertKeyframe(config, world, candidate);
    Frame& frame = *candidate->frame;
    startMapAtFirstKeyframe(config, world, frame);
    const bool heavy = isHeavyTriangulationKeyframe(frame);
    const int32_t holdMode = config.triangulationHoldMode();
    // The reference is taken before the tasks are appended, so it already stands if they are run a
    // few lines below.
    if (holdMode == kHoldKeyframeAndNeighbours || holdMode == kHoldKeyframe)
        world.addKeyframeTaskRef(frame.id);
    appendKeyframeTasks(world, frame.id, heavy);
    if (config.postResultsToWorldQueue())
        runAllTasks(config, &world, world.lowPriorityTasks);
}

void finishKeyframeInsertion(const SparseConfig& config, World& world,
                             const std::shared_ptr<KeyframeJobState>& job)
{
    if (!job || !job->keyframeSlot || !job->keyframeSlot->frame)
        return;
    // Holds its own reference to the slot for the whole insertion.
    const std::shared_ptr<LiveFrameSlot> candidate = job->keyframeSlot;
    Frame& frame = *candidate->frame;
    // Comes before the pose check, so the images are released even when the keyframe is not
    // inserted.
    frame.releaseImages(config.pipelineModeFor(false), true);
    if (frame.pose.hasNaN())
        return;
    insertKeyframeAndQueueStages(config, world, candidate);
    if (config.hasFlag(kInsertedKeyframeSeries) && world.liveFrameSlot &&
        world.liveFrameSlot->frame)
        world.metrics.doubleSeries(kInsertedKeyframeSeries)
            .push_back(world.liveFrameSlot->frame->primaryMetadata.timestamp);
}

void keyframeInsertionStage(const SparseConfig& config, World& world)
{
    const std::shared_ptr<LiveFrameSlot> live = world.liveFrameSlot;
    if (!live || !live->frame)
        return;
    Frame& frame = *live->frame;
    // Compared on each call ahead of the early returns, so mapping stops at this frame index
    // whether or not the frame becomes a keyframe; -1 disables it.
    if (config.stopMappingFrameIndex != -1 &&
        uint64_t(config.stopMappingFrameIndex) == frame.id.w1)
        world.mappingEnabled = false;
    const bool inserted = world.map.findFrameShared(frame.id) != nullptr;
    const bool busy = world.taskSlot1 && world.taskSlot1->isBusy();
    const double time = frameMidExposureTime(frame);
    const bool forced = isLoopHintTime(world, time);
    // A loop hint overrides a busy task slot but neither a frame already in the map nor a status
    // of kKeyframeNone. world.forceKeyframe overrides none of the three; it stays set until a
    // later frame gets through.
    if (inserted || (busy && !forced) || frame.keyframeStatus == kKeyframeNone)
        return;

    const bool requested = world.forceKeyframe;
    const std::shared_ptr<LiveFrameSlot> candidate =
        requested || (forced && config.loopHintKeyframeUsesLiveSlot)
            ? live
            : config.keyframeCandidateMaker(config, &world);
    // Returning here leaves a pending forceKeyframe request in place for a later frame.
    if (!candidate || !candidate->frame || candidate->frame->pose.hasNaN())
        return;
    Frame& chosen = *candidate->frame;
    if (requested || forced) {
        chosen.cullingProtected = true;
        world.forceKeyframe = false;
    }
    if (config.protectKeyframesUntilBiasInit && world.liveImuBiasUnset(config))
        chosen.cullingProtected = true;
    if (config.linesEnabled())
        ensureLineDetector(config, world, chosen);
    // Runs before the mesh depths and the job state so that both see the final keypoint numbering.
    trimKeyframeKeypoints(config, world, *candidate);
    if (config.meshDepthForKeyframes[0] && config.meshDepthForKeyframes[1]) {
        if (chosen.cameras.empty())
            depthsFromReferenceMesh(config, world, chosen);
        for (Frame::ImageData& record : chosen.cameras)
            depthsFromReferenceMesh(config, world, record);
    }

    const std::shared_ptr<KeyframeJobState> state = makeKeyframeJobState(config, world, candidate);
    // Taken from the candidate, which need not be the live frame.
    const double jobTime = frameMidExposureTime(chosen);
    if (world.taskSlot1) {
        BackgroundJobProducer producer;
        producer.kind = kProducerInCaller;
        // The lambda shares ownership of the state, keeping it alive until the job has run. The
        // result travels as a void pointer, so the consumer's cast must name the type that
        // runKeyframeJobStep returns.
        producer.produce = [state]() -> std::shared_ptr<void> { return runKeyframeJobStep(state); };
        BackgroundJobConsumer consumer(
            config.asyncKeyframeInsertion ? kDeferredConsumer : kImmediateConsumer,
            [](const SparseConfig& c, World& w, const std::shared_ptr<void>& result) {
                finishKeyframeInsertion(c, w, std::static_pointer_cast<KeyframeJobState>(result));
            });
        world.taskSlot1->submit(config, world, jobTime, std::move(producer), std::move(consumer),
                                kKeyframeJobPriority, kKeyframeInsertLabel);
    } else {
        finishKeyframeInsertion(config, world, runKeyframeJobStep(state));
    }
    // Marks the live slot even if another slot was the candidate. It is set once the job is handed
    // over, which with a deferred consumer can be before the keyframe is in the map.
    live->takenAsKeyframe = true;
    if (config.hasFlag(kKeyframeRequestSeries))
        world.metrics.doubleSeries(kKeyframeRequestSeries).push_back(frame.primaryMetadata.timestamp);
}

} // namespace slam
} // namespace bv
