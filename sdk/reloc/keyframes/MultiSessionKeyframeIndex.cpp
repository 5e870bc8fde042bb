/*
 * Turns the live frame of a sparse tracker into keyframes and relocalisation queries. Each frame
 * set takes one of two paths: if relocalisation is wanted, the live keypoints are gathered and a
 * query is queued; otherwise a keyframe is filed once the status, time and pose tests pass. Both
 * paths copy what they need out of the World in a task that ends before the caller goes on, so the
 * queued job works on its own GatheredFeatures and not on World data. A query's result is
 * published by its job and later handed to the tracker by applyLatestResult, which unpacks the
 * winning key into session, frame and camera.
 */
#include "reloc/keyframes/MultiSessionKeyframeIndex.h"

#include "reloc/keyframes/KeyframeGeometry.h"
#include "reloc/common/TrackerRelocalization.h"

#include "base/Log.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/images/CameraImage.h"
#include "frames/session/SynchronizedFrameSet.h"
#include "slam/records/Frame.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/SparseMapExport.h"
#include "slam/world/World.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

namespace bv {

namespace {

constexpr int32_t kWorldTaskPriority = 0;
const char* const kGatherKeyframeTask = "kv.reloc.keyframes.gather_keyframe";
const char* const kGatherQueryTask = "kv.reloc.keyframes.gather_query";
const char* const kRelocalizedTask = "kv.reloc.keyframes.note_relocalisation";
constexpr int32_t kHybridSolver = 1;
constexpr int32_t kPnpSolver = 2;
// The camera kind of a stereo pair's record.
constexpr int32_t kStereoRecordKind = 2;

// Tries the colour, visible and multi-camera members in that order and takes the first with a
// payload. The pointer is borrowed from the frame set, so it must not be kept beyond the call that
// received the set.
ColorFrameData* firstColourFrame(const KV::SynchronizedFrameSet& frames)
{
    for (const auto* member : {&frames.colorFrame, &frames.visibleFrame, &frames.multiCameraColorFrame})
        if (*member && (*member)->that() && (*member)->that()->payload)
            return (*member)->that()->payload.get();
    return nullptr;
}

// The camera records the live frame holds (0 without a live frame).
int32_t liveCameraCount(SparseTracker& sparse)
{
    // The task writes this local by reference, which works because runOnWorldQueue returns only
    // after the task has run.
    int32_t count = 0;
    SparseTracker::runOnWorldQueue(sparse.config(), sparse.world(), kWorldTaskPriority, kGatherQueryTask,
                                   [&](const SparseConfig&, slam::World* world) {
                                       if (world && world->liveFrameSlot && world->liveFrameSlot->frame)
                                           count = int32_t(world->liveFrameSlot->frame->cameras.size());
                                   });
    return count;
}

// Packs image rows into tight 32-byte rows, dropping the stride. Narrower rows keep zeros in their
// tail, since the cleared vector is refilled with zeros by resize, and wider rows are cut at 32
// bytes. The output may hold fewer rows than `count`: 50 points with 45 image rows give 45 × 32 =
// 1440 bytes, so callers shrink their points to match.
void copyDescriptorRows(const PixelImage& rows, size_t count, std::vector<uint8_t>& out)
{
    out.clear();
    // A malformed image leaves the output empty. The product is taken in 64 bits so that a large
    // stride and height cannot overflow and slip past the size test.
    if (rows.width <= 0 || rows.height <= 0 || rows.stride < rows.width ||
        uint64_t(rows.stride) * uint64_t(rows.height) > rows.pixels.size())
        return;
    const size_t n = std::min(count, size_t(rows.height));
    out.resize(n * 32);
    for (size_t r = 0; r < n; ++r)
        std::memcpy(out.data() + r * 32, rows.pixels.data() + r * size_t(rows.stride), std::min<size_t>(32, size_t(rows.width)));
}

// The live frame's features for a keyframe: its matched landmarks and its keypoints with depth,
// in the camera's frame, with the camera's world pose.
void gatherLiveFrameFeatures(const slam::World& world, int32_t camera, MultiSessionKeyframeIndex::GatheredFeatures& out)
{
    if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
        return;
    const slam::Frame& frame = *world.liveFrameSlot->frame;
    const std::vector<slam::FeatureMatch>& matches = world.liveFrameSlot->matchesA;
    // Camera −1 resolves to the first record's index, or to the whole frame when there are no
    // records. The resolved value, not the −1, is stored in `out.camera` and so ends up in the
    // keyframe's key.
    int32_t c = camera;
    if (c == -1)
        c = frame.cameras.empty() ? MultiSessionKeyframeIndex::kWholeFrame : frame.cameras.front().cameraIndex;
    PixelImage descriptors;
    if (c == MultiSessionKeyframeIndex::kWholeFrame) {
        slam::extractFrameKeypointCloud(world, frame, matches, out.points, descriptors, out.metadata, out.cameraPose);
    } else {
        // An index outside the records gathers nothing and leaves `found` false. The query path
        // differs here: it clamps the index to an existing record.
        if (c < 0 || size_t(c) >= frame.cameras.size())
            return;
        slam::extractCameraKeypointCloud(world, frame, frame.cameras[size_t(c)], matches, out.points, descriptors,
                                         out.metadata, out.cameraPose);
    }
    // The points are cut to the number of descriptor rows actually copied, because insertGathered
    // demands exactly 32 descriptor bytes per point.
    copyDescriptorRows(descriptors, out.points.size(), out.descriptors);
    out.points.resize(out.descriptors.size() / 32);
    out.sessionId = frame.id.w0;
    out.frameId = frame.id.w1;
    out.camera = c;
    out.found = true;
}

// The image a camera record's features are prepared from: the record's own source image while it
// holds one, else camera `index` of the live frame's multi-camera input, the frame the record was
// made from. Null when neither has it.
std::shared_ptr<CameraImage> recordSourceImage(const slam::World& world, const std::shared_ptr<CameraImage>& own,
                                               int32_t index)
{
    if (own)
        return own;
    const std::shared_ptr<MultiCameraColorFrame>& rig = world.frameInput.multiCameraColorFrame;
    // The bound also covers the second camera of a stereo pair, asked for as index + 1, which may
    // lie past the end of the rig.
    if (!rig || index < 0 || index >= rig->cameraCount())
        return nullptr;
    const MultiCameraColorFrame::Camera& camera = rig->cameraAt(index);
    if (!camera || !camera->planes)
        return nullptr;
    return camera->sharedImage();
}

// Detects the features of a camera record that has none yet (record `index` of the live frame;
// a stereo pair's second camera is camera index + 1). The image handles the record lacks are
// filled for the detection and emptied again afterwards, so the record holds no image it did not
// hold before; its keypoints, descriptors, grid and depths stay.
void prepareRecordOnDemand(const SparseConfig& config, slam::World& world, slam::FrameImageData& record,
                           int32_t index)
{
    std::vector<std::shared_ptr<CameraImage>*> filled;
    // Resets the filled handles on every way out of the function, including the early return
    // below. It is declared after `filled`, so it is destroyed first and the list it refers to
    // still exists when its destructor runs.
    struct EmptyFilledHandles {
        std::vector<std::shared_ptr<CameraImage>*>& handles;
        ~EmptyFilledHandles()
        {
            for (std::shared_ptr<CameraImage>* handle : handles)
                handle->reset();
        }
    } emptyOnReturn{filled};
    const auto fill = [&](std::shared_ptr<CameraImage>& handle, std::shared_ptr<CameraImage> image) {
        // Only an empty handle that really receives an image is remembered, so an image the record
        // already held is neither replaced nor reset at the end.
        if (!handle && image) {
            handle = std::move(image);
            filled.push_back(&handle);
        }
    };
    const std::shared_ptr<CameraImage> first = recordSourceImage(world, record.primarySourceImage, index);
    fill(record.primaryImage, slam::workingImageOf(first));
    fill(record.auxImageA, slam::auxiliaryImageOf(first));
    if (record.cameraKind == kStereoRecordKind) {
        const std::shared_ptr<CameraImage> second =
            recordSourceImage(world, record.secondarySourceImage, index + 1);
        fill(record.secondaryImage, slam::workingImageOf(second));
        fill(record.auxImageB, slam::auxiliaryImageOf(second));
    }
    // Without an image or an extractor there is nothing to detect on.
    if (!record.primaryImage || !world.keypointExtractor ||
        (record.cameraKind == kStereoRecordKind && config.detectSecondCamera && !record.secondaryImage))
        return;
    // The exception is stopped here so that it does not leave the World task. The caller then
    // reads whatever keypoints the record has; if it has none, the gathering ends with `found`
    // false.
    try {
        slam::prepareFrameFeatures(config, world, record);
    } catch (const std::exception& error) {
        logMessage("ERROR", "reloc", "camera record not prepared: %s", error.what());
    }
}

// The live frame's (or one camera record's) keypoints, descriptors and depths for a query.
void gatherLiveQueryFeatures(const SparseConfig& config, slam::World& world, int32_t requested,
                             MultiSessionKeyframeIndex::GatheredFeatures& out)
{
    if (!world.liveFrameSlot || !world.liveFrameSlot->frame)
        return;
    slam::Frame& frame = *world.liveFrameSlot->frame;
    int32_t a = requested;
    if (a == -1)
        a = frame.cameras.empty() ? MultiSessionKeyframeIndex::kWholeFrame : frame.cameras.front().cameraIndex;
    const slam::KeypointSet* set = nullptr;
    KV::Intrinsics intrinsics;
    if (a == MultiSessionKeyframeIndex::kWholeFrame || frame.cameras.empty()) {
        set = &frame.keypoints();
        intrinsics = frame.primaryIntrinsics;
        out.metadata = frame.primaryMetadata;
        out.cameraInFrame = Pose3f::identity();
    } else {
        // Clamps the camera to an existing record: with three records, a request for camera 5 uses
        // record 2 and a negative index uses record 0.
        size_t d = std::min(size_t(std::max(a, 0)), frame.cameras.size() - 1);
        // When the caller left the choice open and the first record has no keypoints, a valid
        // record that already has some is preferred over running detection. With record 0 empty
        // and record 1 prepared, record 1 is used. A camera asked for by number is never swapped
        // for another; it goes on to detection instead.
        if (frame.cameras[d].detectedKeypoints.keypoints.empty() && requested == -1) {
            for (size_t i = 0; i < frame.cameras.size(); ++i) {
                const slam::FrameImageData& r = frame.cameras[i];
                if (r.frameId.isValid() && r.cameraIndex != -1 && r.primaryIntrinsics.isValid() &&
                    !r.detectedKeypoints.keypoints.empty()) {
                    d = i;
                    break;
                }
            }
        }
        slam::FrameImageData& record = frame.cameras[d];
        if (record.detectedKeypoints.keypoints.empty())
            prepareRecordOnDemand(config, world, record, int32_t(d));
        set = &record.detectedKeypoints;
        intrinsics = record.primaryIntrinsics;
        out.metadata = record.primaryMetadata;
        out.cameraInFrame = record.bodyFromCamera.toFloat();
    }
    const size_t n = set->keypoints.size();
    // Descriptors are read by keypoint index below, so a count mismatch is rejected as a whole,
    // just like an empty set. `found` is still false at this point.
    if (n == 0 || set->descriptors.size() != n)
        return;
    // The solver must see the same intrinsics that the points below are unprojected with, so they
    // overwrite those carried in the metadata.
    out.metadata.intrinsics = intrinsics;
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    out.pixels.reserve(n);
    out.points.reserve(n);
    out.descriptors.resize(n * 32);
    for (size_t i = 0; i < n; ++i) {
        const KeyPoint& k = set->keypoints[i];
        std::memcpy(out.descriptors.data() + i * 32, set->descriptors[i].data(), 32);
        out.pixels.push_back({k.x, k.y});
        // Depths count only if there is one per keypoint; otherwise every keypoint is treated as
        // having none.
        const double d = set->depths.size() == n ? set->depths[i] : std::numeric_limits<double>::quiet_NaN();
        if (std::isnan(d)) {
            // A keypoint without depth still gets a row, filled with NaN, so that pixels, points
            // and descriptors stay aligned by index.
            out.points.push_back({kNaN, kNaN, kNaN});
            continue;
        }
        const float z = float(d);
        // Pinhole unprojection into the camera frame. With k.x = 420, cx = 320, fx = 500 and z =
        // 2, x is 100 × 2 / 500 = 0.4.
        out.points.push_back({(k.x - intrinsics.cx) * z / intrinsics.fx, (k.y - intrinsics.cy) * z / intrinsics.fy, z});
        ++out.pointsWithDepth;
    }
    // Keeps the request rather than the record used, so −1 stays −1. The record actually chosen is
    // reflected in `metadata` and `cameraInFrame`.
    out.camera = requested;
    out.sessionId = frame.id.w0;
    out.frameId = frame.id.w1;
    out.found = true;
}

} // namespace

MultiSessionKeyframeIndex::MultiSessionKeyframeIndex(const IndexSettings& indexSettings,
                                                     const RelocalizationSettings& relocalizationSettings)
    : KeyframeIndex(indexSettings, relocalizationSettings)
{
}

MultiSessionKeyframeIndex::~MultiSessionKeyframeIndex()
{
    // The queued jobs call into this object: they finish before it goes.
    drainQueues();
}

int64_t MultiSessionKeyframeIndex::packKeyframeKey(int64_t camera, uint64_t session, uint64_t frame)
{
    if (camera == -1 || camera == kWholeFrame)
        camera = 0;
    // Adding equals joining the bit fields only while each id fits its width; a session of 2^22
    // would carry into the frame bits. Camera 2, session 3 and frame 5 give 5 × 2^26 + 3 × 16 + 2
    // = 335544370. This function does not check ranges, so use keyframeKey for ids that have not
    // been checked.
    const uint64_t key = (frame << ((kCameraIdBits + kSessionIdBits) % 64)) + (session << (kCameraIdBits % 64)) +
                         uint64_t(camera);
    return int64_t(key);
}

bool MultiSessionKeyframeIndex::keyframeKey(int64_t camera, uint64_t session, uint64_t frame, int64_t& key)
{
    // The whole-frame value must be mapped before the range test, as 17765 does not fit in 4 bits.
    // As a result, a whole-frame keyframe and one of camera 0 from the same frame share a key.
    if (camera == -1 || camera == kWholeFrame)
        camera = 0;
    // All three ids are tested before giving up, so each one out of range is logged. The limits
    // are 15 for the camera, 4194303 for the session and 17179869183 for the frame. The all-ones
    // ids of a fresh GatheredFeatures therefore fail, and `key` is left untouched.
    bool inRange = true;
    if (camera < 0 || uint64_t(camera) > (uint64_t(1) << kCameraIdBits) - 1) {
        logMessage("ERROR", "reloc", "cameraId out of range");
        inRange = false;
    }
    if (session > (uint64_t(1) << kSessionIdBits) - 1) {
        logMessage("ERROR", "reloc", "sessionId out of range");
        inRange = false;
    }
    if (frame > (uint64_t(1) << kFrameIdBits) - 1) {
        logMessage("ERROR", "reloc", "frameId out of range");
        inRange = false;
    }
    if (!inRange)
        return false;
    key = packKeyframeKey(camera, session, frame);
    return true;
}

void MultiSessionKeyframeIndex::unpackKeyframeKey(int64_t key, int32_t& camera, uint64_t& session, uint64_t& frame)
{
    // Unsigned bits make the right shifts fill with zeros. 335544370 comes back as camera 2,
    // session 3 and frame 5; a camera packed as −1 or whole frame comes back as 0.
    const uint64_t bits = uint64_t(key);
    camera = int32_t(bits & ((uint64_t(1) << kCameraIdBits) - 1));
    session = (bits >> kCameraIdBits) & ((uint64_t(1) << kSessionIdBits) - 1);
    frame = (bits >> (kCameraIdBits + kSessionIdBits)) & ((uint64_t(1) << kFrameIdBits) - 1);
}

bool MultiSessionKeyframeIndex::applyLatestResult(Tracker& tracker)
{
    RelocalizerResult handed;
    if (!handOverLatestResult(tracker, handed))
        return false;
    SparseTracker* sparse = sparseTrackerOf(tracker);
    // Keys made from checked ids use 60 bits and are never negative, so a negative key names no
    // keyframe to note. The return is still true, because the result itself has been handed over.
    if (handed.key < 0 || !sparse)
        return true;
    int32_t camera = 0;
    slam::FrameId id;
    unpackKeyframeKey(handed.key, camera, id.w0, id.w1);
    SparseTracker::runOnWorldQueue(sparse->config(), sparse->world(), kWorldTaskPriority, kRelocalizedTask,
                                   [&](const SparseConfig&, slam::World* world) {
                                       if (!world)
                                           return;
                                       world->lastRelocalizedId = id;
                                       world->lastRelocalizedCamera = camera;
                                   });
    return true;
}

int32_t MultiSessionKeyframeIndex::nextQueryCamera(int32_t& cursor, int32_t cameras)
{
    // A rig of one camera has nothing to rotate over (the rotation divides by n − 1).
    if (cameras <= 1) {
        cursor = 0;
        return 0;
    }
    // The cursor counts over n − 1 choices and skips camera 1 when mapped to a camera. With four
    // cameras and a cursor of −1, the cursor runs 0, 1, 2, 0 and the cameras are 0, 2, 3, 0. With
    // two cameras the remainder is 0 each time, so camera 0 is always chosen. The modulo also
    // brings the cursor back into range if the rig shrinks.
    cursor = (cursor + 1) % (cameras - 1);
    return cursor == 0 ? 0 : cursor + 1;
}

bool MultiSessionKeyframeIndex::shouldCollectKeyframe(Tracker& tracker)
{
    return tracker.lastStatus() > 3 && collectsKeyframes();
}

void MultiSessionKeyframeIndex::processFrameSet(Tracker& tracker, const KV::SynchronizedFrameSet& frames,
                                                BVVector3<float>, bool wait)
{
    SparseTracker* sparse = sparseTrackerOf(tracker);
    if (!sparse)
        return;
    if (wantsRelocalization(tracker)) {
        // The frame set carries one image of a rig: the cameras to rotate over are the live
        // frame's records.
        const int32_t cameras = liveCameraCount(*sparse);
        // Below two records there is nothing to rotate over, and −1 lets the gathering pick the
        // record or the whole frame. The cursor is left alone in that case.
        const int32_t camera = cameras >= 2 ? nextQueryCamera(m_cameraCursor, cameras) : -1;
        requestRelocalization(*sparse, wait, camera);
        return;
    }
    if (!shouldCollectKeyframe(tracker))
        return;
    ColorFrameData* first = firstColourFrame(frames);
    if (!first)
        return;
    setCollectionTimestamp(computeColorFrameTiming(first->metadata).midExposure);
    ReferencedPose state;
    tracker.lastFrameState(state, nullptr);
    const Pose3f pose = state.poseForSensor(sensorCodeOfCameraKind(first->metadata.cameraKind));
    const DepthFrameData* depth =
        frames.depthFrame && frames.depthFrame->that() ? frames.depthFrame->that()->payload.get() : nullptr;
    // The depth exposure, when there is a depth frame, sets the time for both the collection gate
    // and the lookup of cached features; the colour exposure is the fallback.
    const double time = depth ? depth->metadata.computeExposureTiming().midExposure
                              : computeColorFrameTiming(first->metadata).midExposure;
    if (!collectionGateAtTime(tracker, time) || pose.hasNaN() || !pool().acceptsPose(pose))
        return;
    // The pose enters the pool only when an insertion was queued. A frame rejected for too few
    // points or an id out of range thus does not count as covering its pose.
    if (collectKeyframe(*sparse, wait, true, -1, time))
        pool().insertFrame(pose);
}

bool MultiSessionKeyframeIndex::collectKeyframe(SparseTracker& sparse, bool wait, bool rebuildIndex, int32_t camera,
                                                double timestamp)
{
    GatheredFeatures gathered;
    PixelImage cached;
    slam::FrameId id;
    // Features the tracker already holds for this timestamp are used first; the World is visited
    // only when there are none. On this path the camera stays as requested, so −1 is filed as
    // camera 0.
    if (sparse.latestKeyframeFeatures(timestamp, gathered.points, cached, gathered.metadata, gathered.cameraPose, id)) {
        copyDescriptorRows(cached, gathered.points.size(), gathered.descriptors);
        gathered.points.resize(gathered.descriptors.size() / 32);
        gathered.sessionId = id.w0;
        gathered.frameId = id.w1;
        gathered.camera = camera;
        gathered.found = true;
    } else {
        SparseTracker::runOnWorldQueue(sparse.config(), sparse.world(), kWorldTaskPriority, kGatherKeyframeTask,
                                       [&](const SparseConfig&, slam::World* world) {
                                           if (world)
                                               gatherLiveFrameFeatures(*world, camera, gathered);
                                       });
    }
    return insertGathered(gathered, wait, rebuildIndex);
}

bool MultiSessionKeyframeIndex::insertGathered(const GatheredFeatures& features, bool wait, bool rebuildIndex)
{
    // The job builds its descriptor matrix with one 32-byte row per point, so any other size must
    // be refused here, before anything is queued.
    if (!features.found || features.points.size() < kMinKeyframePoints ||
        features.descriptors.size() != features.points.size() * 32)
        return false;
    int64_t key = 0;
    if (!keyframeKey(features.camera, features.sessionId, features.frameId, key))
        return false;
    // The job owns a copy because it may run after the caller's features are gone. True below
    // means that the insertion was queued, not that it succeeded.
    auto job = std::make_shared<GatheredFeatures>(features);
    runOnKeyframeQueue(
        [this, job, key, rebuildIndex] {
            insertKeyframeFeatures(key, job->cameraPose, job->points,
                                   DescriptorMatrix(job->descriptors.data(), job->points.size(), 32), nullptr,
                                   rebuildIndex);
        },
        wait);
    return true;
}

void MultiSessionKeyframeIndex::requestRelocalization(SparseTracker& sparse, bool wait, int32_t camera)
{
    if (isBusy())
        return;
    auto gathered = std::make_shared<GatheredFeatures>();
    // Gathering comes before the busy flag is set, so a frame without usable keypoints does not
    // block later requests.
    if (!gatherQueryFeatures(sparse, camera, *gathered))
        return;
    setBusy(true);
    runOnRelocalizationQueue(
        [this, gathered] {
            // The report is published before the flag is cleared, so no new query is accepted
            // while this one's result is still on its way.
            publishReport(runGatheredQuery(*gathered));
            setBusy(false);
        },
        wait);
}

bool MultiSessionKeyframeIndex::gatherQueryFeatures(SparseTracker& sparse, int32_t camera, GatheredFeatures& out)
{
    out = GatheredFeatures();
    SparseTracker::runOnWorldQueue(sparse.config(), sparse.world(), kWorldTaskPriority, kGatherQueryTask,
                                   [&](const SparseConfig& config, slam::World* world) {
                                       if (world)
                                           gatherLiveQueryFeatures(config, *world, camera, out);
                                   });
    return out.found;
}

KeyframeIndex::QueryReport MultiSessionKeyframeIndex::runGatheredQuery(const GatheredFeatures& features)
{
    // This image carries only metadata, since the features are already extracted and no pixels are
    // passed on.
    CameraImage camera;
    camera.metadata = features.metadata;
    QueryFeatures query;
    query.pixels = features.pixels;
    query.points = features.points;
    query.descriptors = DescriptorMatrix(features.descriptors.data(), features.descriptors.size() / 32, 32);
    // 99 points with depth select PnP and 100 select the hybrid solver. The choice is written into
    // the index's own settings, where it stays until the next query sets it again.
    m_settings.solverKind = features.pointsWithDepth < kMinDepthPointsForHybrid ? kPnpSolver : kHybridSolver;
    QueryReport report = relocalizeFeatures(camera, query, nullptr);
    // A failed hybrid solve that still found enough 2-D inliers (or never counted them: −1 read
    // as unsigned) tries PnP alone.
    if (m_settings.solverKind == kHybridSolver && !report.result.isValid() &&
        uint64_t(int64_t(report.inlierCount2d)) >= m_settings.minInliers2d) {
        m_settings.solverKind = kPnpSolver;
        report = relocalizeFeatures(camera, query, nullptr);
    }
    if (features.camera != kWholeFrame) {
        // The solver's pose belongs to the camera; multiplying by the inverse of the camera's pose
        // in its frame moves it to the frame. Without rotation, a camera mounted at x = 0.1 and
        // solved at x = 1.0 puts the frame at 0.9. The rejected pose is carried over too, so that
        // both poses in the report refer to the same origin. For a frame without camera records
        // the mounting pose is the identity and nothing changes.
        const Pose3f toFrame = features.cameraInFrame.inversed();
        report.result.cameraPose = report.result.cameraPose * toFrame;
        report.rejectedPose.cameraPose = report.rejectedPose.cameraPose * toFrame;
    }
    return report;
}

} // namespace bv
