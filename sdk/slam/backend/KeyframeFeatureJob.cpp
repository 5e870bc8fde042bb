/*
 * Fills in the camera records of a keyframe that still lack keypoints, in three steps that share
 * one KeyframeFeatureJob. startKeyframeFeatureJob copies the chosen records and the config into
 * the job and submits it to a task slot. extractKeyframeFeatures works on those copies alone, so
 * it needs no access to the World. finishKeyframeFeatureJob looks the keyframe up again by id,
 * moves the results into it, matches them to the map and hands the cameras on to triangulation.
 * The matching changes the World's local map, and LocalMapRestore undoes that at the end.
 */
#include "slam/backend/KeyframeFeatureJob.h"

#include "slam/backend/KeyframeInsertion.h"
#include "slam/backend/KeyframeSearch.h"
#include "slam/backend/LocalKeyframeSelection.h"
#include "slam/backend/NewPointTriangulation.h"
#include "slam/matching/LocalMapAssociation.h"
#include "slam/records/Frame.h"
#include "slam/world/BackgroundTaskSlot.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/KeyframeTasks.h"
#include "slam/world/StereoKeypointDepths.h"
#include "slam/world/World.h"

#include "base/profiling/SteadyClock.h"
#include "frames/color/ColorFrameTiming.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace bv {
namespace slam {

const char* const kKeyframeFeatureJobPrepareMetric = "keyframeFeatureJobPrepareMs";
const char* const kKeyframeFeatureJobMetric = "keyframeFeatureJobMs";

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr int32_t kJobPriority = 2;
constexpr int32_t kOnSlotQueue = 1;
constexpr int32_t kHandedBack = 1;
constexpr int32_t kDescriptorIndexSearch = 2;
constexpr int32_t kTrackedThroughMapRole = 2;
constexpr int32_t kAnyCamera = -1;
constexpr int32_t kStereoCameraKind = 2;
// The role of a stereo record once it made landmarks from its own depths.
constexpr int32_t kStereoLandmarkRole = 2;
// Angle limit (degrees) of the keyframe camera a record is first matched against.
constexpr double kCameraSearchAngle = 25.0;
const char* const kJobLabel = "keyframeFeatures";

// Asked twice, when records are chosen and again in the job on the copies, so a record that fails
// it does not reach the extractor.
bool hasImageToPrepare(const FrameImageData& record)
{
    return record.frameId.isValid() && record.primaryMetadata.intrinsics.isValid() &&
           record.primaryImage != nullptr;
}

void releaseTransientImages(const SparseConfig& config, Frame& keyframe)
{
    const int32_t mode = config.pipelineModeFor(false);
    for (FrameImageData& record : keyframe.cameras)
        record.releaseImages(mode);
}

// The indices of the keyframe's records the job prepares.
std::vector<size_t> camerasToPrepare(const SparseConfig& config, World& world, const Frame& keyframe)
{
    std::vector<size_t> chosen;
    for (size_t i = 0; i < keyframe.cameras.size(); ++i) {
        const FrameImageData& record = keyframe.cameras[i];
        // A record with keypoints is left out because the continuation would drop a second set for
        // it: it fills in keypoints only where there are none.
        if (!hasImageToPrepare(record) || !record.detectedKeypoints.keypoints.empty() ||
            record.cameraRole == FrameImageData::kReferenceRole)
            continue;
        if (i == 0 && !config.includeCameraZeroInFeatureJob)
            continue;
        chosen.push_back(i);
    }
    if (chosen.empty() || !config.oneCameraPerFeatureJob)
        return chosen;
    // One camera per job, taking turns: the first that differs from the last job's.
    const int32_t last = world.lastFeatureJobCamera;
    // The front index stands unless another is available: of {1, 2}, a last camera of 1 gives 2
    // and a last camera of 2 gives 1, while {1} gives 1 again.
    size_t pick = chosen.front();
    if (last != -1 && chosen.size() > 1) {
        for (size_t i : chosen) {
            if (int32_t(i) != last) {
                pick = i;
                break;
            }
        }
    }
    // Written only when a camera was picked under oneCameraPerFeatureJob; an empty choice returned
    // earlier and leaves the turn where it was.
    world.lastFeatureJobCamera = int32_t(pick);
    return {pick};
}

// Puts the World's reference keyframe, last keyframe and local keyframes back when the
// continuation ends, on every path.
class LocalMapRestore
{
public:
    // The ids are captured here, so this object must be built before the first call that reselects
    // local keyframes. It holds references to the config and the World, which have to outlive it.
    LocalMapRestore(const SparseConfig& config, World& world)
        : m_config(config), m_world(world),
          m_restore(restoreReferenceState(world.referenceKeyframeId, world.localKeyframeIds)),
          m_lastKeyframe(world.lastKeyframeId)
    {
    }
    ~LocalMapRestore()
    {
        // Runs first so that the captured last keyframe id, assigned afterwards, stands whatever
        // the restore task did to it.
        m_restore(m_config, &m_world);
        m_world.lastKeyframeId = m_lastKeyframe;
    }
    LocalMapRestore(const LocalMapRestore&) = delete;
    LocalMapRestore& operator=(const LocalMapRestore&) = delete;

private:
    const SparseConfig& m_config;
    World& m_world;
    WorldTask m_restore;
    FrameId m_lastKeyframe;
};

// Matches a keyframe record against the keyframe camera nearest its pose and then against the
// local map selected from those matches; registers the firm matches to existing landmarks.
void matchRecordToLocalMap(const SparseConfig& config, World& world, const Frame& keyframe,
                           FrameImageData& record)
{
    // Without a usable pose there is no place in the map to search around; the record keeps its
    // keypoints and is not matched here.
    if (record.cameraPose.hasNaN())
        return;
    const KeyframeCameraRef near =
        findKeyframeNearPose(world, record.cameraPose, kCameraSearchAngle, kAnyCamera);
    if (!near.keyframe.isValid())
        return;
    // Two passes: the nearest keyframe supplies seed matches, then the local keyframes chosen from
    // those seeds are searched. The selection sits between them because it reads matchListA and
    // decides what the second pass searches.
    matchImageToMapPoints(config, world, {near.keyframe}, keyframe, record, true, false, nullptr);
    selectLocalKeyframesBounded(config, world, record.matchListA, nullptr);
    const size_t seeded = record.matchListA.size();
    matchImageToMapPoints(config, world, world.localKeyframeIds, keyframe, record, true, false,
                          nullptr);
    // Reports just what the second pass added: 40 seeds and 100 matches afterwards give 60.
    if (config.recordViewpoints)
        world.viewpointSet.update(record.cameraPose, int32_t(record.matchListA.size() - seeded));
    // Provisional matches stay out of the index, and so do matches whose landmark is no longer in
    // the map.
    for (const FeatureMatch& match : record.matchListA)
        if (match.provisional == 0 && world.map.findPointFeature(match.feature))
            world.observationIndex.addPointObservation(match);
    // The whole list counts here, provisional matches included. A record with a role other than
    // the default keeps it.
    if (record.matchListA.size() >= config.minTrackedPoints &&
        record.cameraRole == FrameImageData::kDefaultRole)
        record.cameraRole = kTrackedThroughMapRole;
}

} // namespace

BackgroundTaskSlot& keyframeFeatureSlot(World& world)
{
    if (!world.taskSlot0)
        throw std::logic_error("keyframe feature job: the World has no keyframe task slots");
    return *world.taskSlot0;
}

BackgroundTaskSlot& featureTriangulationSlot(World& world)
{
    if (!world.taskSlot6)
        throw std::logic_error("keyframe feature job: the World has no keyframe task slots");
    return *world.taskSlot6;
}

void startKeyframeFeatureJob(const SparseConfig& config, World* world, const FrameId& keyframe)
{
    const std::shared_ptr<Frame> frame = world->map.findFrameShared(keyframe);
    if (!frame || frame->cameras.empty() || config.skipKeyframeFeatureJob)
        return;
    BackgroundTaskSlot& slot = keyframeFeatureSlot(*world);
    const Vector3& w = frame->angularVelocity;
    // Length of the angular velocity in degrees per second: (0.3, 0, 0.4) rad/s has length 0.5 and
    // gives about 28.6.
    const double rate = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) * kDegreesPerRadian;
    // Neither case queues the job for later, so the images are let go at once.
    if (slot.isBusy() || rate > config.maxFeatureJobRotationRate) {
        releaseTransientImages(config, *frame);
        return;
    }
    const double start = nowInMilliseconds();
    auto job = std::make_shared<KeyframeFeatureJob>();
    // The job runs after this call has returned, so it takes its own config instead of the
    // caller's reference.
    job->config = config;
    job->keyframe = frame->id;
    // One extractor is pushed with each record, which keeps the two lists index for index. An
    // empty choice still submits the job: the continuation then has nothing to match but still
    // makes stereo points and releases the images.
    for (size_t i : camerasToPrepare(config, *world, *frame)) {
        job->extractors.push_back(world->keypointExtractor);
        job->cameras.push_back(frame->cameras[i]);
    }
    if (config.hasFlag(kKeyframeFeatureJobPrepareMetric))
        world->metrics.doubleSeries(kKeyframeFeatureJobPrepareMetric).push_back(nowInMilliseconds() - start);

    // A keyframe with its mid-exposure at 12.50 s gets the job time 12.60 s.
    const double jobTime =
        computeColorFrameTiming(frame->primaryMetadata).midExposure + kKeyframeFeatureJobDelay;
    BackgroundJobProducer producer;
    producer.kind = kOnSlotQueue;
    // The lambda shares ownership of the job, which keeps the copies alive until the extraction
    // hands them back as an untyped pointer.
    producer.produce = [job]() -> std::shared_ptr<void> { return extractKeyframeFeatures(job); };
    BackgroundJobConsumer consumer(kHandedBack, [](const SparseConfig& c, World& w,
                                                   const std::shared_ptr<void>& result) {
        // The cast back is valid because the producer above returns this very type.
        finishKeyframeFeatureJob(c, &w, std::static_pointer_cast<KeyframeFeatureJob>(result));
    });
    slot.submit(config, *world, jobTime, std::move(producer), std::move(consumer), kJobPriority,
                kJobLabel);
}

std::shared_ptr<KeyframeFeatureJob> extractKeyframeFeatures(std::shared_ptr<KeyframeFeatureJob> job)
{
    const SparseConfig& config = job->config;
    for (size_t i = 0; i < job->cameras.size(); ++i) {
        FrameImageData& record = job->cameras[i];
        if (!hasImageToPrepare(record))
            continue;
        runKeypointExtractor(config, job->extractors.at(i), record, {}, nullptr);
        FeatureGrid::Corner low, high;
        // Fills low and high as well as the grid order, so it has to come before the grid is built
        // with those corners.
        record.gatherGridKeypoints(low, high);
        record.featureGrid.build(config.gridCellWidth, config.gridCellHeight, low, high,
                                 record.detectedKeypoints.keypoints);
        if (config.triangulationSearchMode() == kDescriptorIndexSearch &&
            !record.detectedKeypoints.keypoints.empty())
            record.detectedKeypoints.buildDescriptorIndex(config.lshTableNumber, config.lshKeySize,
                                                          config.lshMultiProbeLevel,
                                                          config.lshUseBitset);
    }
    return job;
}

void finishKeyframeFeatureJob(const SparseConfig& config, World* world,
                              std::shared_ptr<KeyframeFeatureJob> job)
{
    // A named object declared first, so it is destroyed after the triangulation below has used the
    // temporary local map.
    const LocalMapRestore restore(config, *world);
    SparseConfig copy(config);
    copy.localKeyframeSelection = 0;
    // Looked up again by id because the World went on while the job ran and may have dropped the
    // keyframe.
    const std::shared_ptr<Frame> keyframe = job ? world->map.findFrameShared(job->keyframe) : nullptr;
    if (!keyframe)
        return;
    const double start = nowInMilliseconds();

    std::vector<int32_t> prepared;
    for (FrameImageData& source : job->cameras) {
        FrameImageData& target = keyframe->cameras.at(size_t(source.cameraIndex));
        // Keypoints the record gained in the meantime win, and the job's are dropped. The three
        // members move together since the grid was built from these very keypoints; stereo
        // matching follows because it works on the target's set.
        if (target.detectedKeypoints.keypoints.empty() && !source.detectedKeypoints.keypoints.empty()) {
            target.detectedKeypoints = std::move(source.detectedKeypoints);
            target.griddedKeypoints = std::move(source.griddedKeypoints);
            target.featureGrid = std::move(source.featureGrid);
            if (target.cameraKind == kStereoCameraKind)
                matchStereoIfRectified(copy, *world, target, world->workerPool.get());
        }
        if (target.lineSegments.empty() && !source.lineSegments.empty()) {
            target.lineSegments = std::move(source.lineSegments);
            target.lineSegmentDepths = std::move(source.lineSegmentDepths);
        }
        matchRecordToLocalMap(copy, *world, *keyframe, target);
        prepared.push_back(source.cameraIndex);
    }
    // Stereo records make points from their stereo depths; one that made enough of them counts
    // as a camera with landmarks of its own.
    for (FrameImageData& record : keyframe->cameras)
        if (record.cameraRole != FrameImageData::kReferenceRole &&
            record.cameraKind == kStereoCameraKind && !record.griddedKeypoints.keypoints.empty()) {
            // Comes after the matching so that matchListA already claims the keypoints with known
            // landmarks and none is made a second time. The loop covers stereo records whether or
            // not the job prepared them.
            const int32_t made = createPointsFromDepth(copy, *world, record, 0, record.matchListA,
                                                       record.matchListB);
            // The test against zero keeps a record that made nothing from counting when
            // minTrackedPoints is 0.
            if (made > 0 && uint64_t(made) >= config.minTrackedPoints)
                record.cameraRole = kStereoLandmarkRole;
        }
    if (!prepared.empty())
        triangulateKeyframe(copy, *world, keyframe, prepared, kKeyframeFeatureJobDelay,
                            featureTriangulationSlot(*world));
    releaseTransientImages(copy, *keyframe);
    // A keyframe whose camera 0 holds the reference role, or that has no records, clears this id
    // instead of setting it.
    world->lastFeatureKeyframe =
        !keyframe->cameras.empty() && keyframe->cameras[0].cameraRole != FrameImageData::kReferenceRole
            ? keyframe->id
            : FrameId();
    if (config.hasFlag(kKeyframeFeatureJobMetric))
        world->metrics.doubleSeries(kKeyframeFeatureJobMetric).push_back(nowInMilliseconds() - start);
}

} // namespace slam
} // namespace bv
