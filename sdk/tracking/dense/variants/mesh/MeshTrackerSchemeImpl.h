#pragma once

// The member definitions of MeshTrackerScheme, included by the translation units that
// instantiate it (one per frame type).

#include "tracking/dense/variants/mesh/MeshTrackerScheme.h"

#include "base/geometry/PoseHelpers.h"
#include "base/profiling/SteadyClock.h"
#include "base/threads/CriticalSection.h"
#include "frames/camera/CameraModel.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/renderer/SceneMeshRenderer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv {

namespace meshscheme {

// Queue labels.
inline constexpr const char* kTrackQueueLabel = "backgroundTrack";
inline constexpr const char* kRenderQueueLabel = "backgroundMeshRendering";
// Status codes the step publishes.
inline constexpr int32_t kStatusTracked = 4;
inline constexpr int32_t kStatusLost = -1;
inline constexpr double kMillisecondsPerSecond = 1000.0;
// Frame times a 64-bit count of milliseconds holds with room to spare.
inline constexpr double kMaxFrameTimeMs = 9.0e15;

inline MeshRenderRequest renderRequestOf(const DepthImage& millimetres)
{
    MeshRenderRequest request;
    request.metadata = millimetres.metadata;
    request.shiftModel = millimetres.shiftModel;
    request.pixelSizeFactor = millimetres.pixelSizeFactor;
    request.depthOffset = millimetres.depthOffset;
    request.width = millimetres.width;
    request.height = millimetres.height;
    return request;
}

// The frame's mid-exposure time in seconds; a frame whose source gives no exposure rule (an
// unset depth source) falls back to its recorded time, then to its time stamp.
inline double frameTimeOf(const DepthImageMetadata& metadata)
{
    const double mid = metadata.computeExposureTiming().midExposure;
    if (!std::isnan(mid))
        return mid;
    return std::isnan(metadata.recordedTimestamp) ? metadata.timestamp : metadata.recordedTimestamp;
}

// The rotation of a pose replaced by its nearest rotation.
inline Pose3f orthonormalized(Pose3f pose)
{
    orthonormalizeRotation3fInPlace(pose.m);
    return pose;
}

} // namespace meshscheme

template <class Frame>
MeshTrackerScheme<Frame>::MeshTrackerScheme(const BigMesh* sceneMesh, MeshRendererVboGLES2* renderer,
                                            SceneMeshRenderer* scene, const MeshTrackerSettings& settings)
    : Tracker(sceneMesh, renderer, scene), m_settings(settings), m_sceneRenderer(scene),
      m_clock([] { return nowInMilliseconds(); })
{
    m_optionModeB = 1;
    m_trackQueue = cxx_dispatch_queue_create(meshscheme::kTrackQueueLabel, cxx_dispatch_queue_attr_serial(), nullptr);
    m_renderQueue = cxx_dispatch_queue_create(meshscheme::kRenderQueueLabel, cxx_dispatch_queue_attr_serial(), nullptr);
    // The mode-0 schedule from the start, so that a frame before the first requestReset is tracked.
    buildSchedule();
    MeshTrackerScheme<Frame>::reset();
}

template <class Frame>
MeshTrackerScheme<Frame>::~MeshTrackerScheme()
{
    stopBackgroundWork();
}

template <class Frame>
void MeshTrackerScheme<Frame>::stopBackgroundWork()
{
    drain(m_trackQueue);
    drain(m_renderQueue);
    m_backgroundWorkEnabled = false;
    if (m_renderQueue && m_ownRenderers)
        cxx_dispatch_sync(m_renderQueue, kDispatchPriorityOrdinary, [this] { m_ownRenderers.reset(); });
    m_ownRenderers.reset();
}

template <class Frame>
void MeshTrackerScheme<Frame>::drain(const cxx_dispatch_queue_t& queue)
{
    if (queue)
        cxx_dispatch_sync(queue, kDispatchPriorityOrdinary, [] {});
}

template <class Frame>
void MeshTrackerScheme<Frame>::waitForBackgroundWork()
{
    // A step on the tracking queue may queue a rendering; drain in that order.
    drain(m_trackQueue);
    drain(m_renderQueue);
}

template <class Frame>
void MeshTrackerScheme<Frame>::setClock(Clock clock)
{
    waitForBackgroundWork();
    std::lock_guard<std::mutex> lock(m_hookLock);
    m_clock = clock ? std::move(clock) : Clock([] { return nowInMilliseconds(); });
}

template <class Frame>
void MeshTrackerScheme<Frame>::setRenderHook(RenderHook hook)
{
    waitForBackgroundWork();
    std::lock_guard<std::mutex> lock(m_hookLock);
    m_renderHook = std::move(hook);
}

template <class Frame>
double MeshTrackerScheme<Frame>::now() const
{
    return m_clock();
}

template <class Frame>
void MeshTrackerScheme<Frame>::buildSchedule()
{
    switch (m_optionModeA) {
    case 0:
        m_schedule = {5, 5};
        break;
    case 1:
        m_schedule = {5};
        break;
    case 2:
        m_schedule = {20, 20};
        break;
    default:
        break; // other modes keep the schedule
    }
    m_levelCount = int32_t(m_schedule.size());
}

template <class Frame>
void MeshTrackerScheme<Frame>::releaseFrames()
{
    std::lock_guard<std::mutex> lock(m_referenceLock);
    m_previousFrame.reset();
    m_currentFrame.reset();
    m_reference.reset();
    m_renderedReference.reset();
    m_renderScratch.reset();
}

template <class Frame>
void MeshTrackerScheme<Frame>::reset()
{
    waitForBackgroundWork();
    Tracker::reset();
    {
        std::lock_guard<std::mutex> lock(m_frameLock);
        m_frame = nullptr;
        m_hasPendingFrame = false;
        m_lastFrameTimeMs = -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_referenceLock);
        m_previousFrame.reset();
        m_reference.reset();
        m_renderedReference.reset();
        m_renderScratch.reset();
        m_referenceTimeMs = -1;
        m_renderedTimeMs = -1;
    }
    m_lost = false;
    m_failures = 0;
}

template <class Frame>
void MeshTrackerScheme<Frame>::requestReset()
{
    waitForBackgroundWork();
    Tracker::requestReset();
    buildSchedule();
    releaseFrames();
}

template <class Frame>
void MeshTrackerScheme<Frame>::setOptionModeA(int32_t mode)
{
    if (mode == m_optionModeA)
        return;
    // Both queues read the mode's values: wait until they are idle whatever the rendering flags.
    waitForBackgroundWork();
    m_optionModeA = mode;
    m_settings.sampleFraction = sampleFractionForMode(mode, m_settings.sampleFraction);
    if (m_resetRequested) {
        buildSchedule();
        releaseFrames();
        dropAligner();
    }
}

template <class Frame>
void MeshTrackerScheme<Frame>::setOptionFlagD(bool value)
{
    if (value == m_optionFlagD)
        return;
    waitForBackgroundWork();
    Tracker::setOptionFlagD(value);
    m_settings.backgroundTracking = false;
    if (m_resetRequested)
        dropAligner();
}

template <class Frame>
void MeshTrackerScheme<Frame>::setSynchronousImuIntake(bool synchronous)
{
    if (synchronous == m_synchronousImuIntake.load())
        return;
    waitForBackgroundWork();
    Tracker::setSynchronousImuIntake(synchronous);
    m_settings.backgroundTracking = false;
    if (m_resetRequested)
        dropAligner();
}

template <class Frame>
void MeshTrackerScheme<Frame>::setOptionModeB(int32_t mode)
{
    if (mode == m_optionModeB)
        return;
    waitForBackgroundWork();
    Tracker::setOptionModeB(mode);
}

template <class Frame>
void MeshTrackerScheme<Frame>::setRenderOptionFlag(bool value)
{
    if (value == m_renderOptionFlag)
        return;
    waitForBackgroundWork();
    Tracker::setRenderOptionFlag(value);
}

template <class Frame>
void MeshTrackerScheme<Frame>::publishStatus()
{
    const bool failed = m_failures.load() != 0;
    CriticalSectionLock outer(*m_outerLock);
    m_lastStatusCode = failed ? meshscheme::kStatusLost : meshscheme::kStatusTracked;
    m_lastStatusDetails = TrackerStatusDetails();
    m_lastStatusDetails.flag0 = failed;
}

template <class Frame>
bool MeshTrackerScheme<Frame>::trackImpl(DepthFrameData& depth, Pose3f& pose)
{
    takeFrameAttitude();
    if (!m_motionModel.hasValidState()) {
        const Pose3f initial = m_motionModel.initialPose();
        if (!initial.hasNaN()) {
            CriticalSectionLock outer(*m_outerLock);
            m_lastPose = initial;
        }
    }
    if (m_paused)
        return true;
    if (m_settings.backgroundTracking) {
        {
            std::lock_guard<std::mutex> lock(m_frameLock);
            m_pendingFrame.copyFrom(depth);
            m_hasPendingFrame = true;
        }
        if (m_backgroundWorkEnabled)
            cxx_dispatch_async(m_trackQueue, kDispatchPriorityOrdinary, [this] { trackFrame(true); });
    } else {
        {
            std::lock_guard<std::mutex> lock(m_frameLock);
            m_frame = &depth;
        }
        if (trackFrame(asynchronousRendering())) {
            CriticalSectionLock outer(*m_outerLock);
            pose = m_lastPose;
        }
        std::lock_guard<std::mutex> lock(m_frameLock);
        m_frame = nullptr;
    }
    publishStatus();
    return true;
}

template <class Frame>
bool MeshTrackerScheme<Frame>::trackFrame(bool useOwnContext)
{
    const bool modelReference = m_settings.modelReference;
    // The frame this step works on: the caller's (synchronous step) or the step's own copy of the
    // frame handed over (background step), so that a frame handed over meanwhile changes nothing
    // this step reads.
    DepthFrameData* frame = nullptr;
    double frameTime = 0.0;
    {
        std::lock_guard<std::mutex> lock(m_frameLock);
        if (m_frame) {
            frame = m_frame;
        } else if (m_hasPendingFrame) {
            m_workFrame.copyFrom(m_pendingFrame);
            m_hasPendingFrame = false;
            frame = &m_workFrame;
        }
        if (!frame)
            return false;
        frameTime = meshscheme::frameTimeOf(frame->metadata);
        // A frame without a usable time cannot be ordered: ignored like an old one.
        const double frameTimeMs = frameTime * meshscheme::kMillisecondsPerSecond;
        if (!(std::fabs(frameTimeMs) < meshscheme::kMaxFrameTimeMs))
            return true;
        const int64_t timeMs = int64_t(frameTimeMs);
        if (timeMs <= m_lastFrameTimeMs)
            return true;
        m_lastFrameTimeMs = timeMs;
    }
    if (!m_currentFrame)
        m_currentFrame = std::make_shared<Frame>();
    frame->prepareMillimeters();
    frame->prepareShiftImage();
    if (!setLiveFrame(*m_currentFrame, *frame)) {
        m_lost = true;
        ++m_failures;
        return false;
    }
    const MeshRenderRequest request = meshscheme::renderRequestOf(frame->millimeterImage);

    const Pose3f predicted = [&] {
        const Pose3f atTime = m_motionPredictionEnabled ? m_motionModel.poseAt(frameTime, false)
                                                        : m_motionModel.lastPose(nullptr);
        return atTime.hasNaN() ? lastPose() : atTime;
    }();

    bool aligned = true;
    bool againstModel = false;
    Pose3f startPose = Pose3f::identity();
    Pose3f result = Pose3f::identity();
    if (m_previousFrame) {
        if (modelReference && m_optionModeB == 1) {
            againstModel = true;
            std::shared_ptr<Frame> reference;
            if (!asynchronousRendering()) {
                // A rendering for every frame. A step on the background queue has the engine
                // renderer's context on no thread of its own: it renders on the rendering queue
                // (own context) and waits. The new rendering becomes the reference; the old
                // reference goes back to the renderings, so no two slots ever share a frame.
                const bool rendered = useOwnContext ? renderAndWait(request) : renderModelReference(request, false);
                std::lock_guard<std::mutex> lock(m_referenceLock);
                if (rendered) {
                    std::swap(m_reference, m_renderedReference);
                    m_referenceTimeMs = m_renderedTimeMs.load();
                    reference = m_reference;
                }
                startPose = m_renderPose;
            } else {
                const int64_t referenceTime = m_referenceTimeMs.load();
                if (referenceTime < 0 || now() - double(referenceTime) > m_settings.maxReferenceAgeMs ||
                    !m_reference)
                    renderAndWait(request);
                std::lock_guard<std::mutex> lock(m_referenceLock);
                if (m_renderedTimeMs.load() > m_referenceTimeMs.load() && m_renderedReference) {
                    std::swap(m_reference, m_renderedReference);
                    m_referenceTimeMs = m_renderedTimeMs.load();
                }
                reference = m_reference;
                startPose = m_renderPose;
            }
            // Without a rendering (no model, no renderer) there is nothing to align against.
            if (!reference || startPose.hasNaN()) {
                aligned = false;
            } else {
                const Pose3f initial =
                    meshscheme::orthonormalized(startPose).inversed() * meshscheme::orthonormalized(predicted);
                aligned = alignFrames(*m_currentFrame, *reference, result, initial, m_lost.load());
            }
        } else {
            aligned = alignFrames(*m_currentFrame, *m_previousFrame, result, Pose3f::identity(), m_lost.load());
        }
    }
    if (!aligned) {
        m_lost = true;
        ++m_failures;
        return false;
    }
    Pose3f newPose = againstModel ? startPose * result : lastPose() * result;
    m_failures = 0;
    m_lost = false;
    orthonormalizeRotation3fInPlace(newPose.m);
    {
        CriticalSectionLock outer(*m_outerLock);
        m_lastPose = newPose;
    }
    m_motionModel.updateWithTrackedState(makeReferencedPose(newPose, poseFrameId(), frame->metadata), frameTime);

    if (modelReference && m_optionModeB == 1 && asynchronousRendering() &&
        now() - double(m_referenceTimeMs.load()) > m_settings.renderAfterTrackMs && m_backgroundWorkEnabled)
        queueRendering(request);
    std::swap(m_previousFrame, m_currentFrame);
    return true;
}

template <class Frame>
void MeshTrackerScheme<Frame>::queueRendering(const MeshRenderRequest& request)
{
    cxx_dispatch_async(m_renderQueue, kDispatchPriorityOrdinary, [this, request] {
        {
            std::lock_guard<std::mutex> lock(m_hookLock);
            if (m_renderHook)
                m_renderHook(false);
        }
        renderModelReference(request, true);
    });
}

template <class Frame>
bool MeshTrackerScheme<Frame>::renderAndWait(const MeshRenderRequest& request)
{
    bool rendered = false;
    cxx_dispatch_sync(m_renderQueue, kDispatchPriorityOrdinary, [this, &request, &rendered] {
        {
            std::lock_guard<std::mutex> lock(m_hookLock);
            if (m_renderHook)
                m_renderHook(true);
        }
        rendered = renderModelReference(request, true);
    });
    return rendered;
}

template <class Frame>
bool MeshTrackerScheme<Frame>::renderModelReference(const MeshRenderRequest& request, bool useOwnContext)
{
    if (!m_meshRenderer || request.width <= 0 || request.height <= 0)
        return false;
    const Pose3f pose = lastPose();
    if (pose.hasNaN())
        return false;
    const bool withScene = m_renderOptionFlag && m_sceneRenderer;
    const KV::Intrinsics& intrinsics = request.metadata.intrinsics;
    const KV::Matrix4 projection = glProjectionMatrixFromIntrinsics(intrinsics, kNearPlane, kFarPlane);
    RenderedDepth rendered;
    bool drawn = false;
    if (useOwnContext) {
        // On the rendering queue: the own renderers, made here on first use.
        if (!m_ownRenderers)
            m_ownRenderers = std::make_unique<SharedRendererSet>();
        drawn = ensureSharedRenderers(request.width, request.height, *m_meshRenderer, m_sceneRenderer, withScene,
                                      *m_ownRenderers) &&
                renderReferenceDepth(projection, request.width, request.height, pose.inversed(), withScene,
                                     *m_ownRenderers->meshRenderer, m_ownRenderers->sceneRenderer.get()) &&
                m_ownRenderers->meshRenderer->latestDepth(rendered);
    } else {
        ScopedGLContext scope(m_meshRenderer->context());
        drawn = scope.bound() &&
                renderReferenceDepth(projection, request.width, request.height, pose.inversed(), withScene,
                                     *m_meshRenderer, m_sceneRenderer) &&
                m_meshRenderer->latestDepth(rendered);
    }
    if (!drawn || rendered.width != request.width || rendered.height != request.height)
        return false;

    DepthImage& depth = m_renderedDepthMm;
    if (depth.width != request.width || depth.height != request.height || depth.stride != int64_t(request.width) * 4)
        depth.resetTo(request.width, request.height);
    depth.setConversion(request.metadata, request.shiftModel, request.pixelSizeFactor, request.depthOffset, nullptr);
    IcpRegion region{request.width, 0, request.height, 0};
    for (int32_t y = 0; y < request.height; ++y) {
        float* row = depth.row(y);
        const float* in = rendered.depth.data() + size_t(y) * size_t(request.width);
        for (int32_t x = 0; x < request.width; ++x) {
            const float mm = in[x] * 1000.0f;
            if (mm > kMinRenderedDepthMm) {
                row[x] = mm;
                region.xBegin = std::min(region.xBegin, x);
                region.xEnd = std::max(region.xEnd, x + 1);
                region.yBegin = std::min(region.yBegin, y);
                region.yEnd = std::max(region.yEnd, y + 1);
            } else {
                row[x] = std::numeric_limits<float>::quiet_NaN();
            }
        }
    }
    if (region.xEnd <= region.xBegin)
        region = IcpRegion{};
    m_renderedNormals.width = rendered.width;
    m_renderedNormals.height = rendered.height;
    m_renderedNormals.values = std::move(rendered.normals);

    std::shared_ptr<Frame> scratch;
    {
        std::lock_guard<std::mutex> lock(m_referenceLock);
        if (!m_renderScratch)
            m_renderScratch = std::make_shared<Frame>();
        scratch = m_renderScratch;
    }
    setRenderedFrame(*scratch, depth, m_renderedNormals, region);
    ++m_renderingCount;
    std::lock_guard<std::mutex> lock(m_referenceLock);
    std::swap(m_renderedReference, m_renderScratch);
    m_renderedTimeMs = int64_t(now());
    m_renderPose = pose;
    return true;
}

} // namespace bv
