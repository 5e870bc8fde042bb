/*
 * Collects keyframes from tracked frames and answers pose queries once the tracker wants
 * relocalization, with the heavy work on two serial queues. Each processFrameSet call takes at
 * most one path: a query, whose result is published as pending for handOverLatestResult to give to
 * the tracker, or an insertion, which runs through insertKeyframe, appendKeyframeRows and
 * rebuildLshIndex. World points, row keys and descriptor rows are parallel lists, so row i of each
 * belongs to the same feature, and a keyframe record is a range of those rows. The descriptor
 * matrix has no lock of its own, so nothing may read it while rows are added.
 */
#include "reloc/keyframes/KeyframeIndex.h"

#include "reloc/keyframes/KeyframeExtraction.h"
#include "reloc/keyframes/KeyframeGeometry.h"
#include "reloc/common/TrackerRelocalization.h"

#include "base/Log.h"
#include "base/profiling/SteadyClock.h"
#include "frames/images/SharedGrayImage.h"
#include "features/lsh/LshIndex.h"
#include "features/lsh/ParamMap.h"
#include "features/orb/OrbFeatureExtractor.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "frames/session/SynchronizedFrameSet.h"
#include "mapping/places/SharedRendererState.h"
#include "reloc/common/MapAlignment.h"
#include "tracking/tracker/Tracker.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

namespace bv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The mark painted on a debug image for every stored keyframe feature.
constexpr uint32_t kKeptFeatureColour = 0xFFFF0000u;

// Serial queues matter here: blocks run one at a time in the order they were queued, which
// waitForQueue and the unlocked descriptor matrix both depend on.
cxx_dispatch_queue_t makeSerialQueue(const char* label, int32_t priority)
{
    const auto attributes = cxx_dispatch_queue_attr_make_with_priority(cxx_dispatch_queue_attr_serial(), priority);
    return cxx_dispatch_queue_create(label, attributes, nullptr);
}

// Returns once everything queued earlier has run, because the empty block has to take its turn
// behind it. A block must not call this for the queue it runs on: the empty block could never
// start.
void waitForQueue(const cxx_dispatch_queue_t& queue)
{
    if (queue)
        cxx_dispatch_sync(queue, kDispatchPriorityOrdinary, [] {});
}

bool hasNaN(const BVVector3<float>& v) { return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z); }

// Null at any level (frame, inner object or payload) gives null. The pointer is borrowed from the
// frame, so it must not be kept beyond the frame's life; jobs take copies instead.
ColorFrameData* payloadOf(const std::shared_ptr<KV::ColorFrame>& frame)
{
    return frame && frame->that() ? frame->that()->payload.get() : nullptr;
}

DepthFrameData* payloadOf(const std::shared_ptr<KV::DepthFrame>& frame)
{
    return frame && frame->that() ? frame->that()->payload.get() : nullptr;
}

// The colour frame, else the visible frame, else the multi-camera frame's current image.
ColorFrameData* firstAvailableFrame(const KV::SynchronizedFrameSet& frames)
{
    // The order of this list is the order of preference.
    for (const auto* member : {&frames.colorFrame, &frames.visibleFrame, &frames.multiCameraColorFrame})
        if (ColorFrameData* payload = payloadOf(*member))
            return payload;
    return nullptr;
}

// Null counts as having no size, so callers need no null test before using a frame that passed.
bool hasPositiveSize(const ColorFrameData* frame)
{
    return frame && frame->metadata.intrinsics.width >= 1 && frame->metadata.intrinsics.height >= 1;
}

bool hasPositiveSize(const DepthFrameData* frame)
{
    return frame && frame->metadata.intrinsics.width >= 1 && frame->metadata.intrinsics.height >= 1;
}

double exposureTime(const ImageMetadata& metadata) { return computeColorFrameTiming(metadata).midExposure; }

std::shared_ptr<CameraImage> greyImageOf(const ColorFrameData& frame)
{
    std::shared_ptr<CameraImage> grey = makeSharedGrayImage();
    frame.copyPixelsTo(*grey);
    return grey;
}

// A deep copy of a depth frame for a job (an empty frame when there is none).
std::shared_ptr<DepthFrameData> depthCopyOf(const DepthFrameData* depth)
{
    auto copy = std::make_shared<DepthFrameData>();
    if (depth)
        copy->copyFrom(*depth);
    return copy;
}

// The millimetre image of a job's depth frame (the job's own copy), converted first when still
// empty; an image that does not carry its camera takes the frame's metadata.
const DepthImage& millimetresOf(DepthFrameData& depth)
{
    // Fills the frame in place and returns a reference into it, so the frame must outlive every
    // use of the image.
    if (depth.millimeterImage.pixels.empty())
        depth.prepareMillimeters();
    if (!depth.millimeterImage.metadata.intrinsics.isValid())
        depth.millimeterImage.metadata = depth.metadata;
    return depth.millimeterImage;
}

} // namespace

void paintDebugMark(CameraImage& image, float x, float y, uint32_t colour)
{
    // Proves that every write below stays in the buffer: a row needs four bytes per pixel, so an
    // image 640 wide needs a stride of at least 2560. The products are formed in 64 bits so that
    // they cannot wrap at 32.
    if (image.width <= 0 || image.height <= 0 || image.stride < int64_t(image.width) * 4 ||
        uint64_t(image.stride) * uint64_t(image.height) > image.pixels.size())
        return;
    // Also keeps the truncation below within int32_t (NaN fails too).
    if (!(x > -2.0f && x < float(image.width) + 1.0f && y > -2.0f && y < float(image.height) + 1.0f))
        return;
    // The mark covers 3 by 3 pixels around the truncated centre. A centre just outside can still
    // touch the image: x = −1.5 truncates to −1, and the mark's right column lands on column 0.
    const int32_t cx = static_cast<int32_t>(x), cy = static_cast<int32_t>(y);
    for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx) {
            const int32_t px = cx + dx, py = cy + dy;
            if (px < 0 || py < 0 || px >= image.width || py >= image.height)
                continue;
            std::memcpy(image.pixels.data() + py * image.stride + px * 4, &colour, 4);
        }
}

// Descriptors compare well only when they were extracted alike, so changing a fixed value here
// makes new rows a poor match for rows already stored or saved. Eight levels at a step of 1.2 make
// the coarsest one about 3.6 times smaller than the first (1.2 to the power 7).
OrbFeatureExtractor::Parameters keyframeExtractorParameters(const KeyframeIndex::IndexSettings& s)
{
    OrbFeatureExtractor::Parameters p;
    p.nfeatures = s.featureCount;
    p.scaleFactor = 1.2f;
    p.nlevels = 8;
    p.edgeThreshold = 31;
    p.firstLevel = 0;
    p.wtaK = 2;
    p.scoreType = 0;
    p.patchSize = 31;
    p.useQuadtree = s.extractorSpatialFilter;
    p.quadtreeCapacity = s.extractorFilterParam1;
    p.quadtreeDepth = s.extractorFilterParam2;
    p.perKeypointGravity = s.extractorPerKeypointGravity;
    p.gravityAngleOffset = s.extractorGravityAngleOffset;
    return p;
}

// The time is not part of the record, so handOverLatestResult passes it to the tracker separately.
ReferencedPose referencedPoseOf(const RelocalizerResult& result)
{
    ReferencedPose record;
    record.pose = result.cameraPose;
    record.frameId = result.sensorCode;
    record.frameTransform1 = result.extrinsicPoses[0];
    record.frameTransform2 = result.extrinsicPoses[1];
    return record;
}

RelocalizerResult resultOfReferencedPose(const ReferencedPose& record)
{
    RelocalizerResult result;
    result.cameraPose = record.pose;
    result.sensorCode = record.frameId;
    result.extrinsicPoses = {record.frameTransform1, record.frameTransform2};
    return result;
}

// Holds all that an insertion needs, so the block can run after the caller's frame set is gone.
// The key −1 is also what keyframeKeyOfSeconds gives for an unusable time.
struct KeyframeIndex::KeyframeJob {
    int64_t key = -1;
    std::shared_ptr<CameraImage> grey;
    std::shared_ptr<DepthFrameData> depth;
    Pose3f pose;
    BVVector3<float> gravity;
};

// The depth frame is never null when processFrameSet fills the job, though it may be empty; grey
// stays null in input mode 2.
struct KeyframeIndex::RelocalizationJob {
    std::shared_ptr<CameraImage> grey;
    std::shared_ptr<MultiCameraColorFrame> colour;
    std::shared_ptr<DepthFrameData> depth;
    BVVector3<float> gravity;
};

// NaN timings mean that nothing has been measured yet, so both timing read-outs return false until
// the first insertion or query sets them.
KeyframeIndex::KeyframeIndex(const IndexSettings& indexSettings, const RelocalizationSettings& relocalizationSettings)
    : m_indexSettings(indexSettings),
      m_settings(relocalizationSettings),
      m_insertionTiming{kNaN, kNaN},
      m_queryTiming{kNaN, kNaN}
{
    m_pool.setCellSizes(m_indexSettings.poolTranslationCell, m_indexSettings.poolRotationCell);
    m_pool.setLimits(m_indexSettings.poolCapacity, m_indexSettings.poolMinimum);
    m_keyframeQueue = makeSerialQueue("kv.reloc.keyframes.insertion", kKeyframeQueuePriority);
    m_relocalizationQueue = makeSerialQueue("kv.reloc.keyframes.relocalization", kRelocalizationQueuePriority);
}

KeyframeIndex::~KeyframeIndex()
{
    // Queued blocks hold a plain pointer to this object, so they must all finish before any member
    // goes away.
    drainQueues();
    resetMembers();
    m_keyframeQueue.reset();
    m_renderer.reset();
    m_relocalizationQueue.reset();
}

void KeyframeIndex::drainQueues() const
{
    waitForQueue(m_keyframeQueue);
    waitForQueue(m_relocalizationQueue);
}

// Takes no lock, so the caller must have drained both queues. Settings, renderer and the last
// timings survive a reset.
void KeyframeIndex::resetMembers()
{
    m_lshIndex.reset();
    m_worldPoints.clear();
    m_rowKeys.clear();
    m_descriptorBytes.clear();
    // clear keeps the capacity, and this buffer can be the largest one held, so its memory is
    // asked back explicitly.
    m_descriptorBytes.shrink_to_fit();
    m_descriptorRows = m_descriptorCols = m_descriptorStride = 0;
    m_keyframes.clear();
    // clear also leaves the bucket array at its old size; rehashing the empty map lets it shrink.
    m_keyframes.rehash(8);
    m_pool.clear();
    m_pending = QueryReport();
    m_busy = false;
    // With zero here, a valid result with any positive time counts as new again.
    m_collectionTimestamp = 0.0;
}

void KeyframeIndex::reset()
{
    drainQueues();
    resetMembers();
}

void KeyframeIndex::setRenderContext(MeshRendererVboGLES2* sceneRenderer)
{
    if (!sceneRenderer)
        return;
    // The old renderer is released before the new one is made, so the two never exist together.
    m_renderer.reset();
    m_renderer = shareMapRenderer(sceneRenderer);
}

bool KeyframeIndex::hasKeyframes() const
{
    std::lock_guard<std::mutex> lock(m_keyframeLock);
    return !m_keyframes.empty();
}

bool KeyframeIndex::collectsKeyframes() const { return m_settings.keyframePolicy != 0; }

namespace {

// Both numbers are read under one lock, so they come from the same measurement. NaN in either
// counts as no timing: an insertion without a grey image records a NaN time, and the read-out then
// returns false.
bool readTiming(const std::array<double, 2>& timing, std::mutex& lock, double& timestamp, double& durationMs)
{
    std::lock_guard<std::mutex> guard(lock);
    if (std::isnan(timing[0]) || std::isnan(timing[1])) {
        timestamp = durationMs = kNaN;
        return false;
    }
    timestamp = timing[0];
    durationMs = timing[1];
    return true;
}

} // namespace

bool KeyframeIndex::lastInsertionTiming(double& timestamp, double& durationMs) const
{
    return readTiming(m_insertionTiming, m_insertionTimingLock, timestamp, durationMs);
}

bool KeyframeIndex::lastQueryTiming(double& timestamp, double& durationMs) const
{
    return readTiming(m_queryTiming, m_queryTimingLock, timestamp, durationMs);
}

void KeyframeIndex::setInsertionTiming(double timestamp, double durationMs)
{
    std::lock_guard<std::mutex> lock(m_insertionTimingLock);
    m_insertionTiming = {timestamp, durationMs};
}

void KeyframeIndex::setQueryTiming(double timestamp, double durationMs)
{
    std::lock_guard<std::mutex> lock(m_queryTimingLock);
    m_queryTiming = {timestamp, durationMs};
}

// The cheap tests of the tracker's state. Passing them is not enough to store a frame:
// processFrameSet still asks collectionGateAtTime and the pool.
bool KeyframeIndex::shouldCollectKeyframe(Tracker& tracker)
{
    if (tracker.lastStatus() < 4)
        return false;
    const float quality = tracker.lastStatusDetails().statusValue;
    if (!(quality >= m_settings.minTrackingQuality))
        return false;
    return collectsKeyframes();
}

bool KeyframeIndex::collectionGateAtTime(Tracker& tracker, double time)
{
    switch (m_settings.keyframePolicy) {
    case 1:
        return true;
    case 2: {
        Pose3f now, before;
        tracker.poseAtTime(now, time, nullptr);
        tracker.poseAtTime(before, time - kTurnRateInterval, nullptr);
        if (now.hasNaN() || before.hasNaN())
            return false;
        // The product is the motion between the two poses, so only its rotation counts and not the
        // heading itself. Over the 0.1 s interval, a turn of 3° is 30°/s and passes, while 5° is
        // 50°/s and fails.
        const double degrees = rotationAngleDegrees(before.inversed() * now);
        return std::fabs(degrees / kTurnRateInterval) < kMaxCollectionTurnRate;
    }
    default:
        return false;
    }
}

void KeyframeIndex::processFrameSet(Tracker& tracker, const KV::SynchronizedFrameSet& frames,
                                    BVVector3<float> gravity, bool wait)
{
    if (hasNaN(gravity))
        return;
    ColorFrameData* first = firstAvailableFrame(frames);
    DepthFrameData* depth = payloadOf(frames.depthFrame);

    // A call that enters this branch never collects: a camera that still needs relocalizing has no
    // pose to store a keyframe with.
    if (wantsRelocalization(tracker)) {
        switch (m_settings.inputMode) {
        case 0:
            // This mode does not ask for depth, and without camera points only the PnP solver
            // (kind 2) can work, since it pairs pixels with world points.
            if (!hasPositiveSize(first) || m_settings.solverKind != 2)
                return;
            break;
        case 1:
            if (!hasPositiveSize(first) || !hasPositiveSize(depth))
                return;
            break;
        case 2:
            // The frame set carries one image of a multi-camera frame: no grey image to query
            // with, and so no result (the query needs a grey image).
            if (!hasPositiveSize(payloadOf(frames.multiCameraColorFrame)) || m_settings.solverKind != 2)
                return;
            break;
        default:
            return;
        }
        {
            // Test and set happen under one lock, so two callers cannot both claim the query. Only
            // the job clears the flag, so every refusal has to come before this step; a return
            // between here and the enqueue would block all later queries.
            std::lock_guard<std::mutex> lock(m_busyLock);
            if (m_busy)
                return;
            m_busy = true;
        }
        // The query sees every keyframe collected before it, however far the insertions got.
        waitForQueue(m_keyframeQueue);
        auto job = std::make_shared<RelocalizationJob>();
        if (m_settings.inputMode != 2)
            job->grey = greyImageOf(*first);
        // Copied even when there is no depth: the job dereferences this pointer without a test.
        job->depth = depthCopyOf(depth);
        job->gravity = gravity;
        // The lambda shares ownership of the job but only borrows the index, which the drain in
        // the destructor makes sound.
        cxx_dispatch_async(m_relocalizationQueue, kDispatchPriorityOrdinary,
                           [this, job] { runRelocalizationJob(*job); });
        if (wait)
            waitForQueue(m_relocalizationQueue);
        return;
    }

    if (!shouldCollectKeyframe(tracker) || !first)
        return;
    // Recorded before the depth, policy and pool tests, so a frame that they refuse still counts
    // when handOverLatestResult compares times.
    m_collectionTimestamp = exposureTime(first->metadata);
    // A frame set without depth is not collected.
    if (!depth)
        return;
    // The turn rate is judged at the middle of the depth exposure, while the key below comes from
    // the colour frame's timestamp.
    const double candidateTime = depth->metadata.computeExposureTiming().midExposure;
    if (!collectionGateAtTime(tracker, candidateTime))
        return;
    ReferencedPose state;
    tracker.lastFrameState(state, nullptr);
    // The tracker's state covers several sensors; the pose wanted is that of the camera that took
    // the grey image, because the features are found in its pixels.
    const Pose3f pose = state.poseForSensor(sensorCodeOfCameraKind(first->metadata.cameraKind));
    if (pose.hasNaN() || !m_pool.acceptsPose(pose))
        return;
    // The pool learns the pose now, not when the job runs. The next frame is therefore compared
    // with this one even while the insertion is still queued.
    m_pool.insertFrame(pose);

    auto job = std::make_shared<KeyframeJob>();
    job->grey = greyImageOf(*first);
    job->depth = depthCopyOf(depth);
    job->pose = pose;
    job->key = keyframeKeyOfSeconds(first->metadata.timestamp);
    job->gravity = gravity;
    cxx_dispatch_async(m_keyframeQueue, kDispatchPriorityOrdinary, [this, job] { runKeyframeJob(*job); });
    if (wait)
        waitForQueue(m_keyframeQueue);
}

RelocalizerResult KeyframeIndex::relocalizeFrameSetNow(const KV::SynchronizedFrameSet& frames,
                                                       BVVector3<float> gravity)
{
    ColorFrameData* first = firstAvailableFrame(frames);
    DepthFrameData* depth = payloadOf(frames.depthFrame);
    if (hasNaN(gravity) || m_settings.inputMode == 2 || !hasPositiveSize(first) || !hasPositiveSize(depth))
        return RelocalizerResult::empty();
    // Must stay alive through the call below, since the millimetre image is a reference into it.
    // The answer goes straight to the caller; this method neither takes the busy flag nor waits
    // for queued insertions.
    std::shared_ptr<DepthFrameData> copy = depthCopyOf(depth);
    return relocalize(millimetresOf(*copy), greyImageOf(*first), nullptr, gravity, nullptr);
}

void KeyframeIndex::runKeyframeJob(const KeyframeJob& job)
{
    // A standard exception ends here in the log, so one bad keyframe does not stop the insertions
    // queued after it.
    try {
        const DepthImage& millimetres = millimetresOf(*job.depth);
        insertKeyframe(job.key, millimetres, job.grey, job.gravity, job.pose, nullptr, true);
    } catch (const std::exception& e) {
        BV_LOG_ERROR("Keyframe index: keyframe %lld was not inserted: %s", static_cast<long long>(job.key), e.what());
    }
}

void KeyframeIndex::runRelocalizationJob(RelocalizationJob& job)
{
    // A query that fails answers "not found" (the empty result), and the index takes the next
    // query: a failed search must neither end the engine nor leave the index busy for good.
    RelocalizerResult result = RelocalizerResult::empty();
    try {
        const DepthImage& millimetres = millimetresOf(*job.depth);
        result = relocalize(millimetres, job.grey, job.colour, job.gravity, nullptr);
    } catch (const std::exception& e) {
        BV_LOG_ERROR("Keyframe index: the relocalisation query failed: %s", e.what());
        result = RelocalizerResult::empty();
    }
    // Published before the flag is cleared: a tracking thread that finds the index idle does not
    // wait, and must already see this result.
    publishResult(result);
    std::lock_guard<std::mutex> lock(m_busyLock);
    m_busy = false;
}

bool KeyframeIndex::isBusy() const
{
    std::lock_guard<std::mutex> lock(m_busyLock);
    return m_busy;
}

// While the flag is set processFrameSet drops every new query, so whoever sets it must also clear
// it on every way out.
void KeyframeIndex::setBusy(bool busy)
{
    std::lock_guard<std::mutex> lock(m_busyLock);
    m_busy = busy;
}

// Without wait the block may run after this returns, so what it captures must live that long. Do
// not pass wait from a block already on this queue.
void KeyframeIndex::runOnKeyframeQueue(std::function<void()> block, bool wait)
{
    cxx_dispatch_async(m_keyframeQueue, kDispatchPriorityOrdinary, std::move(block));
    if (wait)
        waitForQueue(m_keyframeQueue);
}

void KeyframeIndex::runOnRelocalizationQueue(std::function<void()> block, bool wait)
{
    cxx_dispatch_async(m_relocalizationQueue, kDispatchPriorityOrdinary, std::move(block));
    if (wait)
        waitForQueue(m_relocalizationQueue);
}

// Replaces only the result and leaves the report's solver and pair counts as they were, whereas
// publishReport replaces everything. Clearing the applied flag makes the result available for
// hand-over again.
void KeyframeIndex::publishResult(const RelocalizerResult& result)
{
    std::lock_guard<std::mutex> lock(m_resultLock);
    m_pending.result = result;
    m_applied = false;
}

void KeyframeIndex::publishReport(const QueryReport& report)
{
    std::lock_guard<std::mutex> lock(m_resultLock);
    m_pending = report;
    m_applied = false;
}

KeyframeIndex::QueryReport KeyframeIndex::pendingReport() const
{
    std::lock_guard<std::mutex> lock(m_resultLock);
    return m_pending;
}

bool KeyframeIndex::applyLatestResult(Tracker& tracker)
{
    RelocalizerResult handed;
    return handOverLatestResult(tracker, handed);
}

bool KeyframeIndex::handOverLatestResult(Tracker& tracker, RelocalizerResult& handed)
{
    // A query asked at one frame is answered at the next, however long it ran: the frame waits
    // for it, so a relocalisation lands at the same frame on every run.
    if (isBusy())
        waitForQueue(m_relocalizationQueue);
    // Asked after the wait, so the decision rests on the tracker's state at the moment of
    // hand-over.
    if (!wantsRelocalization(tracker))
        return false;
    RelocalizerResult result;
    {
        std::lock_guard<std::mutex> lock(m_resultLock);
        if (m_applied)
            return false;
        // Copied out so that the tracker is called without holding the lock.
        result = m_pending.result;
    }
    // Only a result newer than the last frame taken for collection.
    if (!result.isValid() || !(result.timestamp > m_collectionTimestamp))
        return false;
    // Results must be strictly newer to get here: with a collection time of 12.30 s, one from
    // 12.25 s or from 12.30 s is refused.
    tracker.applyPoseSample(referencedPoseOf(result), result.timestamp);
    {
        std::lock_guard<std::mutex> lock(m_resultLock);
        // Set only once the tracker has been given the pose. A result refused above stays pending
        // and is tested again at the next call.
        m_applied = true;
    }
    handed = result;
    return true;
}

bool KeyframeIndex::insertKeyframe(int64_t key, const DepthImage& depth, const std::shared_ptr<CameraImage>& grey,
                                   BVVector3<float> gravity, const Pose3f& pose,
                                   const std::shared_ptr<CameraImage>& debugImage, bool rebuildIndex)
{
    const double start = nowInMilliseconds();
    const double timestamp = grey ? exposureTime(grey->metadata) : kNaN;
    // The destructor records the timing on every way out, early returns and exceptions included,
    // so no return path has to do it.
    struct TimingOnReturn {
        KeyframeIndex& index;
        double timestamp;
        double start;
        ~TimingOnReturn() { index.setInsertionTiming(timestamp, nowInMilliseconds() - start); }
    } timing{*this, timestamp, start};

    if (hasNaN(gravity) || !grey || m_indexSettings.featureKind != 0)
        return false;
    const KV::Intrinsics& greyIntrinsics = grey->metadata.intrinsics;
    const KV::Intrinsics& depthIntrinsics = depth.metadata.intrinsics;
    const float minDepth = m_indexSettings.minDepth, maxDepth = m_indexSettings.maxDepth;
    // Goes from a grey pixel to a camera point through the depth image. A pixel that falls outside
    // that image or has no reading yields NaN, which inRange turns down.
    const auto depthAt = [&](float x, float y) {
        const std::array<float, 2> at = mapPixelToDepth(x, y, greyIntrinsics, depthIntrinsics);
        return backProjectDepthPixel(depth, at[0], at[1]);
    };
    // Both ends are inclusive. With the default maximum of 3 m, a reading of 3000 mm is kept and
    // 3001 mm is not.
    const auto inRange = [&](float z) { return !std::isnan(z) && z >= minDepth && z <= maxDepth; };

    const OrbFeatureExtractor extractor(keyframeExtractorParameters(m_indexSettings));
    std::vector<KeyPoint> keypoints;
    extractor.detect(*grey, keypoints, gravity, [&](float x, float y) {
        return inRange(depthAt(x, y)[2]);
    });

    std::vector<KeyPoint> kept;
    std::vector<std::array<float, 3>> points;
    kept.reserve(keypoints.size());
    points.reserve(keypoints.size());
    // Looks the depth up again, this time to keep the point itself. The two lists grow together,
    // so entry i of each is the same feature.
    for (const KeyPoint& keypoint : keypoints) {
        const std::array<float, 3> point = depthAt(keypoint.x, keypoint.y);
        if (!inRange(point[2]))
            continue;
        kept.push_back(keypoint);
        points.push_back(point);
    }
    if (debugImage)
        for (const KeyPoint& keypoint : kept)
            paintDebugMark(*debugImage, keypoint.x, keypoint.y, kKeptFeatureColour);
    if (kept.empty())
        return false;
    // Overwrites each camera point with its world point, so from here on the list no longer
    // depends on the camera.
    for (std::array<float, 3>& point : points) {
        const BVVector3<float> world = pose * BVVector3<float>{point[0], point[1], point[2]};
        point = {world.x, world.y, world.z};
    }
    CameraImage descriptors;
    extractor.compute(*grey, kept, descriptors);
    // There must be one descriptor row per kept feature. Otherwise rows could not be paired with
    // points, and nothing is stored.
    if (descriptors.height != static_cast<int32_t>(kept.size()))
        return false;
    const DescriptorMatrix rows(descriptors.pixels.data(), uint64_t(descriptors.height), uint64_t(descriptors.width),
                                uint64_t(descriptors.stride));
    appendKeyframeRows(key, pose, std::move(points), rows, m_settings.keepImages ? grey : nullptr, rebuildIndex);
    return true;
}

// Expects exactly one world point per descriptor row and does not check it. The points are stored
// before the index is rebuilt, so a match on a new row finds its point in place.
void KeyframeIndex::appendKeyframeRows(int64_t key, const Pose3f& pose, std::vector<std::array<float, 3>>&& worldPoints,
                                       const DescriptorMatrix& descriptors, const std::shared_ptr<CameraImage>& image,
                                       bool rebuildIndex)
{
    const uint64_t oldRows = m_descriptorRows;
    const uint64_t newRows = descriptors.rows;
    const uint64_t cols = descriptors.cols;
    {
        std::lock_guard<std::mutex> lock(m_pointsLock);
        m_worldPoints.insert(m_worldPoints.end(), worldPoints.begin(), worldPoints.end());
    }
    // Old rows repacked at the new width, then the new rows.
    std::vector<uint8_t> bytes((oldRows + newRows) * cols);
    // The whole matrix is copied at each insertion, so the cost grows with the rows already held.
    // If the old rows were narrower, the rest of each stays zero, because the vector starts
    // zeroed.
    for (uint64_t r = 0; r < oldRows; ++r)
        std::memcpy(bytes.data() + r * cols, m_descriptorBytes.data() + r * m_descriptorStride,
                    std::min(cols, m_descriptorCols));
    for (uint64_t r = 0; r < newRows; ++r)
        std::memcpy(bytes.data() + (oldRows + r) * cols, descriptors.row(r), cols);
    m_descriptorBytes = std::move(bytes);
    m_descriptorRows = oldRows + newRows;
    // The new buffer has no padding between rows, so width and stride are equal from here on.
    m_descriptorCols = m_descriptorStride = cols;
    // The row keys go in before the new index can hand out the new rows.
    {
        std::lock_guard<std::mutex> lock(m_rowKeyLock);
        m_rowKeys.insert(m_rowKeys.end(), newRows, key);
    }
    // Skipping this lets a caller add several keyframes and pay for one rebuild. Until then an
    // existing index does not know the new rows.
    if (rebuildIndex)
        rebuildLshIndex();
    KeyframeRecord record;
    record.pose = pose;
    record.image = image;
    // The range is half open: with 1200 rows stored and 300 added, it is 1200 to 1500. Rows fit 32
    // bits at the option limits, where 5001 keyframes of 10000 features make about 50 million.
    record.firstRow = static_cast<int32_t>(oldRows);
    record.endRow = static_cast<int32_t>(oldRows + newRows);
    std::lock_guard<std::mutex> lock(m_keyframeLock);
    // The record comes last, so a reader that finds the key also finds its points and row keys
    // stored.
    m_keyframes[key] = record;
}

void KeyframeIndex::rebuildLshIndex()
{
    // Stays null when there are no descriptors, and the swap then removes the index; hasLshIndex
    // reports false afterwards. The build runs outside the lock, so readers wait only for the
    // swap.
    std::unique_ptr<LshIndex> fresh;
    if (m_descriptorRows > 0 && m_descriptorCols > 0) {
        const DescriptorMatrix dataset(m_descriptorBytes.data(), m_descriptorRows, m_descriptorCols,
                                       m_descriptorStride);
        fresh = std::make_unique<LshIndex>(
            dataset, makeLshIndexParams(uint32_t(m_indexSettings.lshTableCount), uint32_t(m_indexSettings.lshKeySize),
                                        uint32_t(m_indexSettings.lshProbeLevel), true));
        fresh->build();
    }
    {
        std::lock_guard<std::mutex> lock(m_indexLock);
        m_lshIndex.swap(fresh);
    }
    // The replaced index goes here, outside the lock.
}

bool KeyframeIndex::hasLshIndex() const
{
    std::lock_guard<std::mutex> lock(m_indexLock);
    return m_lshIndex != nullptr;
}

size_t KeyframeIndex::keyframeCount() const
{
    std::lock_guard<std::mutex> lock(m_keyframeLock);
    return m_keyframes.size();
}

size_t KeyframeIndex::pointCount() const
{
    std::lock_guard<std::mutex> lock(m_pointsLock);
    return m_worldPoints.size();
}

bool KeyframeIndex::keyframe(int64_t key, KeyframeRecord& out) const
{
    std::lock_guard<std::mutex> lock(m_keyframeLock);
    const auto it = m_keyframes.find(key);
    if (it == m_keyframes.end())
        return false;
    // Copied under the lock, but the image inside is shared with the stored record and not
    // duplicated. When the key is unknown, out is left untouched.
    out = it->second;
    return true;
}

std::vector<KeyframeIndex::RowKey> KeyframeIndex::rowKeys() const
{
    std::lock_guard<std::mutex> lock(m_rowKeyLock);
    // Returns a snapshot: later insertions do not change it. Comparing it with worldPoints row by
    // row needs both taken with no insertion in between, since each has its own lock.
    return m_rowKeys;
}

std::vector<uint8_t> KeyframeIndex::descriptorRows(uint64_t& cols) const
{
    cols = m_descriptorCols;
    std::vector<uint8_t> rows(m_descriptorRows * m_descriptorCols);
    // Drops any padding between rows: with a width of 32, row 2 starts at byte 64 of the copy
    // whatever the stored stride is. An empty matrix gives an empty list and width 0.
    for (uint64_t r = 0; r < m_descriptorRows; ++r)
        std::memcpy(rows.data() + r * m_descriptorCols, m_descriptorBytes.data() + r * m_descriptorStride,
                    m_descriptorCols);
    return rows;
}

std::vector<std::array<float, 3>> KeyframeIndex::worldPoints() const
{
    std::lock_guard<std::mutex> lock(m_pointsLock);
    return m_worldPoints;
}

} // namespace bv
