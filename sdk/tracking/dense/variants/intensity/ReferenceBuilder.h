#pragma once

// The references of the live intensity tracker, built after every posted frame on the tracker's
// serial "backgroundTrack" queue:
// - the frame reference: the posted frame's intensity keyframe, its (blanked) depth filled from
//   the model mesh rendered at the frame's pose;
// - the model reference: the model mesh rendered at the frame's pose (depth in millimetres, a
//   dense tracking frame) with a synthetic intensity image made by projecting stored keyframe
//   images onto the mesh.
// The stored keyframes are recorded frames seeded by the engine (a ring of 20); a model view is
// textured by the one of least cost 10 α² + d² (α the angle between the optical axes in radians,
// d the distance in metres) together with the one chosen before it.
//
// Threads: the tracking thread posts frames, resets, seeds and locks the front for a whole
// refinement; every build, all GL work and the GL clean-up run on the queue, with renderers of
// the queue's own that share the tracker renderer's GPU mesh. A build takes the front lock only
// to publish; operations that change what builds read first wait until the queue is idle.

#include "base/dispatch/DispatchQueue.h"
#include "debug/render/TextureCache.h"
#include "debug/render/TrackerRenderers.h"
#include "render/gl/RenderTarget.h"
#include "tracking/dense/depthtracker/DepthReferenceDecision.h"
#include "tracking/dense/depthtracker/DepthReferenceScheduler.h"
#include "tracking/dense/variants/intensity/LiveIntensityTrackerConfig.h"
#include "tracking/dense/variants/intensity/TrackingKeyframe.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace bv {

class BigMesh;
class MeshRendererVboGLES2;
struct RelocalizationKeyframeSet;

using ReferenceSlot = DepthReferenceSlot<TrackingKeyframe>;

// What the builder reads of its tracker; the pointers outlive the builder.
struct ReferenceSources {
    const LiveIntensityTrackerConfig* config = nullptr;
    MeshRendererVboGLES2* renderer = nullptr; // the tracker's renderer of the model (may be null)
    const BigMesh* sceneMesh = nullptr;       // model views only once it is ready (uploaded)
};

// A tracked (or untracked) frame as the tracker posts it.
struct PostedFrame {
    Pose3f pose;                               // world from the frame's depth camera
    std::shared_ptr<TrackingKeyframe> keyframe;
    int32_t anchorCountdown = 0;
    bool tracked = false;
    bool liveDepthUsable = false;
    int32_t trackingMode = 0;
};

class ReferenceBuilder
{
public:
    static constexpr int32_t kRingCapacity = 20;
    static constexpr int32_t kRecentKeyframes = 2;
    static constexpr int32_t kTextureSlots = 10;
    static constexpr int32_t kMaxKeyframeWidth = 1500; // pixels of a stored keyframe image
    static constexpr float kAxisAngleWeight = 10.0f;
    static constexpr float kNearPlane = 0.05f; // metres
    static constexpr float kFarPlane = 20.0f;
    static constexpr float kWideAngleFarLimit = 10.0f;

    explicit ReferenceBuilder(const ReferenceSources& sources);
    // Waits for the queue and releases, on it, the GL objects made there.
    ~ReferenceBuilder();
    ReferenceBuilder(const ReferenceBuilder&) = delete;
    ReferenceBuilder& operator=(const ReferenceBuilder&) = delete;

    // Returns once every job queued before has run.
    void waitIdle();
    ReferenceSlot& lockFront();
    void unlockFront();

    // Hands a frame to the queue; waits for its job when asynchronous is clear or synchronous set.
    // Must not be called with the front locked.
    void postTrackedFrame(PostedFrame frame, bool asynchronous, bool synchronous);
    // A new front from a frame (the tracker's start): its keyframe from millimetres (may be
    // blank) and intensity, both poses pose, time time. Waits for the queue.
    void resetFromFrame(const DepthImage& millimetres, std::shared_ptr<CameraImage> intensity, double time,
                        const Pose3f& pose);
    // Adds recorded frames to the keyframe ring, sampled evenly while it has room; a full ring
    // takes further records over its oldest entries. Records without a colour image are
    // skipped. Waits for the queue.
    void seedKeyframes(const RelocalizationKeyframeSet& records);
    // Fresh front and back slots, an empty keyframe ring. Waits for the queue.
    void reset();
    // A fresh front slot (the caller has waited for the queue).
    void clearFront();
    // For front edits under lockFront: keeps the time the jobs compare with in step.
    void frontTimeChanged() { m_frontTime = m_front->time; }

    // The ring position of least cost 10 α² + d² to pose (the first on ties), its cost in cost;
    // -1 for an empty ring.
    static int32_t chooseKeyframe(const TextureKeyframeRing& ring, const Pose3f& pose, float& cost);

    // Read between jobs (after waitIdle).
    const TextureKeyframeRing& keyframeRing() const { return m_ring; }
    // The keyframes textured with most recently, oldest first.
    std::vector<std::shared_ptr<TextureKeyframe>> recentKeyframes() const;
    int32_t modelViews() const { return m_modelViews.load(); }
    int32_t texturedViews() const { return m_texturedViews.load(); }
    int32_t publishedBuilds() const { return m_published.load(); }
    int32_t droppedBuilds() const { return m_dropped.load(); }
    // Keyframe intensity uploads (texture cache misses).
    int32_t textureUploads() const { return m_textureUploads.load(); }
    // Runs at the start of every job on the queue (a test holds jobs there).
    void setQueueBuildHook(std::function<void()> hook);

private:
    struct Recent {
        std::shared_ptr<TextureKeyframe> keyframe;
        std::unique_ptr<RenderTarget> shadow; // the keyframe's depth seen from its camera
        bool shadowReady = false;
    };
    struct QueueGL {
        SharedRendererSet renderers;
        TextureCache textures{kTextureSlots, true, false};
        RenderTarget colour;
    };

    void buildReference();
    // Renders the model at pose into model (depth frame, and with useKeyframes its intensity
    // keyframe); false when nothing could be rendered.
    bool buildModelView(const Pose3f& pose, TrackingKeyframe& model, const TrackingKeyframe& live,
                        bool useKeyframes);
    MeshRendererVboGLES2* queueRenderer(int32_t width, int32_t height);
    // The synthetic intensity of the model seen from pose by camera (the recent keyframes
    // projected, chosen's camera as the texture camera); false when nothing was drawn.
    bool renderTexturedView(MeshRendererVboGLES2& renderer, const Pose3f& pose, const KV::Intrinsics& camera,
                            const TextureKeyframe& chosen, CameraImage& out);
    void noteRecent(const std::shared_ptr<TextureKeyframe>& keyframe);

    ReferenceSources m_sources;
    std::mutex m_referenceMutex;
    std::unique_ptr<ReferenceSlot> m_front;
    std::unique_ptr<ReferenceSlot> m_back;
    std::atomic<double> m_frontTime{-1.0}; // m_front->time, readable without the lock
    std::mutex m_inputMutex;
    PostedFrame m_posted;
    double m_postedTime = -1.0;
    double m_postedFrontTime = -1.0;
    TextureKeyframeRing m_ring{kRingCapacity};
    std::vector<Recent> m_recent;
    std::unique_ptr<QueueGL> m_gl;
    std::function<void()> m_buildHook;
    std::atomic<int32_t> m_modelViews{0};
    std::atomic<int32_t> m_texturedViews{0};
    std::atomic<int32_t> m_published{0};
    std::atomic<int32_t> m_dropped{0};
    std::atomic<int32_t> m_textureUploads{0};
    cxx_dispatch_queue_t m_queue;
};

} // namespace bv
