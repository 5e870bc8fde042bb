#pragma once

// The scheme the mesh-reference trackers share: each depth frame is aligned either against the
// previous live frame (frame to frame) or against a depth-and-normals rendering of the model mesh
// seen from the last tracked pose (model tracking, when modelReference is set and the tracking
// mode is 1). Renderings run on the tracking thread (synchronous rendering) or on the tracker's
// "backgroundMeshRendering" queue (asynchronous rendering): after a successful frame a new one is
// queued when the reference in use is older than renderAfterTrackMs, and a frame whose reference
// is older than maxReferenceAgeMs (or that has none) waits for a fresh one. With
// backgroundTracking the caller only hands the frame over and the tracking step runs on the
// "backgroundTrack" queue, on its own copy of the frame.
//
// Frame is the per-frame record (IcpFrame, DenseTrackingFrame); the derived tracker supplies how
// a live frame and a rendered reference are made and how two frames are aligned.
//
// Threads: callers enter trackImpl and the setters; the step runs on the caller's thread or on
// "backgroundTrack" (serial), renderings on the caller's thread or "backgroundMeshRendering"
// (serial). GL work on the queue uses the tracker's own renderers, made there on first use and
// sharing objects with the engine renderer's context; the engine renderer's context is used only
// on the tracking thread. Locks: the base's pose lock (outer), a frame lock (the frame handed
// over and the last frame time) and a reference lock (the newest rendering, its pose and times);
// none is held while another of them is taken.

#include "base/dispatch/DispatchQueue.h"
#include "base/geometry/Pose3.h"
#include "debug/render/TrackerRenderers.h"
#include "frames/depth/DepthFrameData.h"
#include "tracking/dense/alignment/DenseTrackingFrame.h"
#include "tracking/dense/variants/icp/IcpFrame.h"
#include "tracking/tracker/Tracker.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace bv {

class SceneMeshRenderer;

// The settings both mesh trackers share (their configuration records fill it).
struct MeshTrackerSettings {
    bool backgroundTracking = false;
    float renderAfterTrackMs = 100.0f;
    float maxReferenceAgeMs = 300.0f;
    float sampleFraction = 0.2f;
    // Track against renderings of the model mesh (in tracking mode 1) instead of the previous frame.
    bool modelReference = false;
};

// What a rendering needs of the frame it is made for: the camera (the metadata's intrinsics),
// the image size and the depth conversion the rendered depth carries.
struct MeshRenderRequest {
    DepthImageMetadata metadata;
    ShiftModel shiftModel{};
    int32_t pixelSizeFactor = -1;
    float depthOffset = 0.0f;
    int32_t width = 0;
    int32_t height = 0;
};

template <class Frame>
class MeshTrackerScheme : public Tracker
{
public:
    // Minimum reference samples a level.
    static constexpr int32_t kMinSamples = 2000;
    // Clip planes of the model renderings, metres.
    static constexpr float kNearPlane = 0.05f;
    static constexpr float kFarPlane = 20.0f;
    static constexpr float kMinRenderedDepthMm = 1e-5f;

    // Milliseconds of a steady clock.
    using Clock = std::function<double()>;
    // Called on the rendering thread before each rendering; waited is true for a rendering the
    // tracking step waits for. Tests gate or delay renderings with it.
    using RenderHook = std::function<void(bool waited)>;

    // sceneMesh, renderer and scene (may all be null) as the base keeps them; the scene renderer
    // is the base's second rendering object.
    MeshTrackerScheme(const BigMesh* sceneMesh, MeshRendererVboGLES2* renderer, SceneMeshRenderer* scene,
                      const MeshTrackerSettings& settings);
    ~MeshTrackerScheme() override;

    void reset() override;
    // Builds the schedule of the quality mode in force and releases every frame and reference.
    void requestReset() override;
    // Always true; writes pose only when the step ran here and succeeded.
    bool trackImpl(DepthFrameData& depth, Pose3f& pose) override;
    // The quality mode (0, 1, 2): sample fraction, and with a reset requested, the schedule.
    void setOptionModeA(int32_t mode) override;
    // The tracking mode (1: model reference when the settings ask for it) and the render option
    // (the scene mesh drawn with the model), both read by the step.
    void setOptionModeB(int32_t mode) override;
    void setRenderOptionFlag(bool value) override;
    // The asynchronous-rendering flag.
    void setOptionFlagD(bool value) override;
    // The synchronous-rendering flag.
    void setSynchronousImuIntake(bool synchronous) override;

    void setPaused(bool paused) { m_paused = paused; }
    void setClock(Clock clock);
    void setRenderHook(RenderHook hook);
    // Waits until every block queued on both queues has run.
    void waitForBackgroundWork();

    // Read-outs.
    bool asynchronousRendering() const { return m_optionFlagD && !m_synchronousImuIntake.load(); }
    float sampleFraction() const { return m_settings.sampleFraction; }
    int32_t levelCount() const { return m_levelCount; }
    std::vector<int32_t> iterationSchedule() const { return m_schedule; }
    bool lost() const { return m_lost.load(); }
    int32_t consecutiveFailures() const { return m_failures.load(); }
    int64_t renderingCount() const { return m_renderingCount.load(); }
    bool backgroundTracking() const { return m_settings.backgroundTracking; }

protected:
    // The sample fraction of a quality mode (current: the one in force, kept for other modes).
    virtual float sampleFractionForMode(int32_t mode, float current) const = 0;
    // Fills frame from depth (its millimetre and shift images exist); rebuilds what depends on
    // the camera. False when the frame cannot be used.
    virtual bool setLiveFrame(Frame& frame, DepthFrameData& depth) = 0;
    // Fills frame from a rendering (millimetres, NaN where empty; normals three floats a pixel;
    // the valid pixels' bounding box) and prepares it as a reference.
    virtual void setRenderedFrame(Frame& frame, const DepthImage& millimetres, const NormalImage& normals,
                                  const IcpRegion& region) = 0;
    // Aligns live onto reference from initial (live to reference); false on failure.
    virtual bool alignFrames(Frame& live, Frame& reference, Pose3f& out, const Pose3f& initial,
                             bool lostFlag) = 0;
    // Drops the aligner (and what depends on the camera); rebuilt on the next frame.
    virtual void dropAligner() = 0;

    // Derived destructors call this first: drains both queues and releases the own renderers on
    // the rendering queue, so that no hook runs once the derived part is gone.
    void stopBackgroundWork();

    const MeshTrackerSettings& settings() const { return m_settings; }

private:
    bool trackFrame(bool useOwnContext);
    bool renderModelReference(const MeshRenderRequest& request, bool useOwnContext);
    void queueRendering(const MeshRenderRequest& request);
    bool renderAndWait(const MeshRenderRequest& request);
    void buildSchedule();
    void releaseFrames();
    void publishStatus();
    double now() const;
    void drain(const cxx_dispatch_queue_t& queue);

    MeshTrackerSettings m_settings;
    SceneMeshRenderer* m_sceneRenderer;
    std::atomic<bool> m_paused{false};
    int32_t m_levelCount = -1;
    std::vector<int32_t> m_schedule;

    std::shared_ptr<Frame> m_previousFrame;
    std::shared_ptr<Frame> m_currentFrame;
    std::shared_ptr<Frame> m_reference;
    std::shared_ptr<Frame> m_renderedReference;
    std::shared_ptr<Frame> m_renderScratch;
    Pose3f m_renderPose;
    std::atomic<int64_t> m_renderedTimeMs{-1};
    std::atomic<int64_t> m_referenceTimeMs{-1};
    DepthImage m_renderedDepthMm;
    NormalImage m_renderedNormals;
    int64_t m_lastFrameTimeMs = -1;

    // The frame handed over in background mode, and the step's own copy of it.
    DepthFrameData m_pendingFrame;
    bool m_hasPendingFrame = false;
    DepthFrameData m_workFrame;
    DepthFrameData* m_frame = nullptr; // the caller's frame during a synchronous step

    std::atomic<bool> m_lost{false};
    std::atomic<int32_t> m_failures{0};
    std::atomic<int64_t> m_renderingCount{0};

    std::mutex m_frameLock;
    std::mutex m_referenceLock;
    std::mutex m_hookLock;
    Clock m_clock;
    RenderHook m_renderHook;

    cxx_dispatch_queue_t m_trackQueue;
    cxx_dispatch_queue_t m_renderQueue;
    bool m_backgroundWorkEnabled = true;
    // Made and destroyed on the rendering queue only.
    std::unique_ptr<SharedRendererSet> m_ownRenderers;
};

} // namespace bv
