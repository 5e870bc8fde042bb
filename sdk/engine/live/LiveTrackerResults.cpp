// What the live back end hands its loop closer after a frame was tracked: the tracker set's
// results (counted, with the run of bad frames logged), a posed keyframe of the set with its
// matching result, learned depth, and relocaliser training images rendered from the global model
// at frames far enough from the last one fed.
#include "engine/live/LiveEngineBackend.h"

#include "engine/trackers/PoseRotations.h"

#include "base/visual/VisualLogger.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/geometry/PoseGeometry.h"
#include "frames/images/CameraImage.h"
#include "inference/depth/LearnedDepthSource.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "render/gl/GLContext.h"
#include "render/gl/RenderTarget.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace bv {

namespace {

// Statuses of tracker results: from 4 good, 3 doubtful, below bad.
constexpr int32_t kGoodStatus = 4;
constexpr int32_t kDoubtfulStatus = 3;
// Depth range of the training images rendered from the global model, metres.
constexpr float kTrainingRenderRange = 5.0f;
// Positions, triangles and normals of the global mesh, as the detector's renderer draws it.
constexpr uint32_t kTrainingUploadMask = GLMeshBuffers::kPositions | GLMeshBuffers::kTriangles | GLMeshBuffers::kNormals;
// A frame whose heading and travel are at the feed's limits, to rounding, is still too near.
constexpr double kFeedLimitTolerance = 1e-6;
// Below this length a camera axis projected on the x-z plane gives no heading.
constexpr double kMinHeadingLength = 1e-6;

void logBadFrames(int32_t count)
{
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity() >= LiveEngineBackend::kBadFramesVerbosity)
        logger.logValue(std::string(LiveEngineBackend::kBadFramesKey) + ": " + std::to_string(count),
                        LiveEngineBackend::kBadFramesKey, LiveEngineBackend::kStatusWindow);
}

bool hasGravity(const float gravity[3])
{
    return std::isfinite(gravity[0]) && std::isfinite(gravity[1]) && std::isfinite(gravity[2]);
}

// The item's frame time: its depth's mid-exposure, else its colour's.
double itemTime(const TrackerFrameResult& item)
{
    if (item.depthPayload)
        return item.depthPayload->metadata.computeExposureTiming().midExposure;
    return item.colourFrame ? computeColorFrameTiming(item.colourFrame->metadata).midExposure : NAN;
}

// The item as a result; an item without gravity takes the accelerometer's at its time.
TrackedFrameResult resultOf(const LiveEngineBackend& backEnd, const TrackerFrameResult& item)
{
    TrackedFrameResult result;
    result.status = item.status;
    result.depthFrame = std::const_pointer_cast<DepthFrameData>(item.depthPayload);
    result.colorFrame = item.colourFrame;
    result.pose = item.pose;
    std::copy(item.gravity, item.gravity + 3, result.gravity);
    if (!hasGravity(result.gravity))
        backEnd.gravityAtTime(nullptr, itemTime(item), result.gravity);
    return result;
}

// The camera's z axis projected on the world x-z plane, as a unit vector; false when the camera
// looks along the vertical.
bool headingOf(const Pose3f& pose, double heading[2])
{
    const Eigen::Matrix3d r = poserotations::orthonormalRotation(pose);
    const double x = r(0, 2), z = r(2, 2);
    const double length = std::sqrt(x * x + z * z);
    if (!(length > kMinHeadingLength))
        return false;
    heading[0] = x / length;
    heading[1] = z / length;
    return true;
}

int64_t millisecondsOf(double seconds)
{
    return std::isfinite(seconds) ? int64_t(seconds * 1000.0) : 0;
}

int64_t frameIdentifier(const DepthFrameData& depth)
{
    return millisecondsOf(depth.metadata.computeExposureTiming().midExposure);
}

// Keeps the result's pose for the scene export's trajectory files, relative to the loop closer's
// keyframe of the time (so that every later correction of that keyframe moves it too). With
// integrateResults every result is kept and the final pass refines them; otherwise only those
// the set posed, as the trajectory the engine tracked.
void recordTrajectoryPose(LiveBackendState& s, const TrackedFrameResult& result)
{
    if (!s.options.loopCloser.integrateResults && result.pose.resolved().hasNaN())
        return;
    s.loopCloser->feedResult(result, s.poses);
}

} // namespace

bool LiveEngineBackend::hasDepthPixels(const DepthFrameData* depth)
{
    if (!depth)
        return false;
    for (const DepthImage* image : {&depth->millimeterImage, &depth->shiftImage})
        if (image->width > 0 && image->height > 0)
            return true;
    return depth->metadata.intrinsics.width > 0 && depth->metadata.intrinsics.height > 0;
}

void LiveEngineBackend::overrideResultExtrinsics(TrackerResultSet& batch) const
{
    const LiveBackendState& s = *state;
    if (!s.options.useCalibrationExtrinsics)
        return;
    TrackerResultSet overridden(batch.pairMode());
    for (TrackerFrameResult item : batch.results()) {
        item.pose.frameTransform1 = s.storedDepthFromColor;
        item.pose.frameTransform2 = s.storedDepthFromDevice;
        overridden.addResult(item);
    }
    for (const double degrees : batch.rotationDifferencesDeg())
        overridden.addRotationDifference(degrees);
    if (const PosedDepthFrame* posed = batch.posedFrame())
        overridden.setPosedFrame(std::make_unique<PosedDepthFrame>(*posed));
    batch = overridden;
}

void LiveEngineBackend::processResultList(TrackerResultSet& batch)
{
    LiveBackendState& s = *state;
    if (batch.results().empty())
        return;
    overrideResultExtrinsics(batch);
    LoopCloser& closer = *s.loopCloser;
    for (const TrackerFrameResult& item : batch.results()) {
        ++s.resultCount;
        const TrackedFrameResult result = resultOf(*this, item);
        const bool good = item.status >= kGoodStatus;
        bool used = true;
        if (good) {
            if (s.badFrameCount != 0)
                logBadFrames(0);
            s.badFrameCount = 0;
        } else {
            ++s.badFrameCount;
            logBadFrames(s.badFrameCount);
            // Every second doubtful frame of a run still counts.
            used = item.status == kDoubtfulStatus && s.badFrameCount % 2 == 0 && s.badFrameCount >= 2;
        }
        const bool warmingUp = s.resultCount <= s.options.warmUpResults && closer.hasIntegrated();
        if (used && hasDepthPixels(result.depthFrame.get()) && !warmingUp)
            closer.addResult(result, false);
        recordTrajectoryPose(s, result);
    }
}

void LiveEngineBackend::processSparseKeyframe(TrackerResultSet& batch, std::shared_ptr<void> keyframeAttachment)
{
    LiveBackendState& s = *state;
    const PosedDepthFrame* keyframe = batch.posedFrame();
    if (!keyframe || !keyframe->isSet || batch.results().empty())
        return;
    overrideResultExtrinsics(batch);
    keyframe = batch.posedFrame();
    LoopCloser& closer = *s.loopCloser;

    if (keyframe->depth) {
        std::shared_ptr<DepthFrameData> depth = makeFrameDepthImage(*keyframe->depth);
        const int64_t identifier = frameIdentifier(*depth);
        const auto matching = std::find_if(batch.results().begin(), batch.results().end(),
                                           [identifier](const TrackerFrameResult& item) {
                                               return item.colourFrame &&
                                                      millisecondsOf(computeColorFrameTiming(item.colourFrame->metadata)
                                                                         .midExposure) == identifier;
                                           });
        // A keyframe no result of the batch saw in colour is left out.
        if (matching != batch.results().end() && !keyframe->pose.hasNaN()) {
            TrackedFrameResult result;
            result.status = kGoodStatus;
            result.pose.pose = keyframe->pose;
            Tracker* tracker = activeTracker();
            result.pose.frameId = tracker ? tracker->poseFrameId() : 0;
            result.colorFrame = matching->colourFrame;
            std::copy(matching->gravity, matching->gravity + 3, result.gravity);
            if (!hasGravity(result.gravity))
                gravityAtTime(nullptr, itemTime(*matching), result.gravity);
            result.keyframeDepth = std::move(depth);
            result.keyframeAttachment = std::move(keyframeAttachment);
            result.keyframeAttachmentIndex = keyframe->value;
            closer.addResult(result, s.options.loopCloser.addToLoopCloserFlag);
        }
    }
    for (const TrackerFrameResult& item : batch.results())
        recordTrajectoryPose(s, resultOf(*this, item));
}

void LiveEngineBackend::feedLoopCloser(const TrackedFrameResult& result)
{
    LiveBackendState& s = *state;
    const LiveBackendOptions& o = s.options;
    if (o.feedLoopCloserDisabled || result.status < kDoubtfulStatus || !hasDepthPixels(result.depthFrame.get()))
        return;
    LoopCloser& closer = *s.loopCloser;
    const Pose3f& last = closer.lastFedPose();
    const Pose3f& pose = result.pose.pose;
    if (!last.hasNaN() && closer.relocalizerReady()) {
        const PoseDifference difference = poseDifference(last, pose);
        const double limit = std::cos(double(o.feedAngleDegrees) / poserotations::kDegreesPerRadian) - kFeedLimitTolerance;
        const double distance = double(o.feedDistance) * o.feedDistance * (1.0 + kFeedLimitTolerance);
        double a[2], b[2];
        const double cosine =
            headingOf(last, a) && headingOf(pose, b) ? a[0] * b[0] + a[1] * b[1] : double(difference.cosAngle);
        if (cosine >= limit && double(difference.squaredDistance) <= distance)
            return;
    }
    closer.setLastFedPose(pose);
    closer.postDetectionJob([this, result] { addRelocalizerKeyframe(result); });
}

void LiveEngineBackend::addRelocalizerKeyframe(const TrackedFrameResult& result)
{
    LoopCloser& closer = *state->loopCloser;
    const std::shared_ptr<ColorFrameData>& colour = result.colorFrame;
    KeyframeIndex* index = closer.keyframeIndex();
    MeshRendererVboGLES2* renderer = closer.detectorRenderer();
    LoopCloser::GlobalModel* model = closer.globalModel();
    if (!colour || !result.depthFrame || !index || !renderer || !renderer->gpuMesh() || !model || !model->mesh)
        return;
    // A training image belongs to the keyframe it was seen from; before the first one there is
    // none to tie it to.
    if (!closer.currentKeyframe())
        return;

    Pose3f colourPose;
    switch (colour->metadata.cameraKind) {
    case 0:
        colourPose = result.pose.inColorFrame();
        break;
    case 1:
    case 2:
    case 3:
    case 6:
        colourPose = result.pose.poseForSensor(2);
        break;
    default:
        return;
    }
    if (colourPose.hasNaN())
        return;

    ScopedGLContext bound(closer.detectorContext());
    if (!bound.bound())
        return;
    DepthFrameData& depth = *result.depthFrame;
    if (depth.millimeterImage.width <= 0 && !depth.prepareMillimeters())
        return;
    const DepthImage& description = depth.millimeterImage;
    const KV::Intrinsics wide = LoopCloser::wideModelIntrinsics(description.metadata.intrinsics);

    const std::shared_ptr<DoubleBufferedGLMesh>& gpuMesh = renderer->gpuMesh();
    {
        SharedMapMesh& mesh = *model->mesh;
        std::lock_guard<std::recursive_mutex> lock(mesh.lock);
        if (mesh.faces.empty() || mesh.normals.size() != mesh.vertices.size())
            return;
        GLMeshBuffers& buffers = gpuMesh->lockBack();
        buffers.upload(mesh, kTrainingUploadMask, GLMeshBuffers::kStartOver);
        gpuMesh->swapAndUnlock();
    }
    if (!gpuMesh->front().hasContent(GLMeshBuffers::kUploadedTriangles))
        return;
    DepthImage rendered;
    RenderTarget target;
    bool drawn = target.create(wide.width, wide.height, 1, 0, 1) &&
                 renderer->renderDepthFromPose(&target, description, wide, colourPose, kTrainingRenderRange, rendered);
    target.releaseGL();
    if (!drawn)
        return;

    const std::shared_ptr<ColorFrameData> source = colour->hasDistortion() ? colour->undistortedPayload(false) : colour;
    auto image = std::make_shared<CameraImage>();
    source->copyPixelsTo(*image);
    const int64_t key = millisecondsOf(colour->metadata.timestamp);
    const BVVector3<float> gravity{result.gravity[0], result.gravity[1], result.gravity[2]};
    if (!index->insertKeyframe(key, rendered, image, gravity, colourPose, nullptr, true))
        return;
    // The image keeps its own key and its pose relative to the current keyframe, so that a
    // correction of that keyframe moves every image it holds.
    if (!closer.addRelocalizerTrainingImage(key, colourPose))
        index->removeKeyframe(key, true);
}

void LiveEngineBackend::runLearnedDepth(const std::shared_ptr<ColorFrameData>& colour, const TrackedPose& pose)
{
    LiveBackendState& s = *state;
    if (!s.learnedDepthSource || !colour)
        return;
    std::vector<inference::LearnedDepthResult> results;
    s.learnedDepthSource->processFrame(colour, pose, results);
    for (const inference::LearnedDepthResult& item : results) {
        if (!item.valid)
            continue;
        TrackedFrameResult result;
        result.status = kGoodStatus;
        result.depthFrame = item.depth;
        result.colorFrame = item.colour;
        result.pose = item.pose;
        s.loopCloser->addResult(result, false);
    }
}

} // namespace bv
