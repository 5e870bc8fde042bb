#pragma once

// The image and GL half of the dense depth tracker's reference builder (the scheduling half is
// DepthReferenceScheduler.h): it fills the back slot from a tracked frame. The frame reference
// is a copy of the frame's photometric keyframe, its depth holes filled from the model view; the
// model reference is a depth rendering of the scene model at the tracked pose (millimetres, in
// the frame's depth camera) built into a DenseTrackingFrame, with, while the tracker anchors, an
// intensity image of the model textured by the best-placed stored keyframe.
//
// Threads: the work runs on whichever thread runs the build: on the "backgroundTrack" queue it
// renders with renderers of its own that share the tracker renderer's GL objects (made on first
// use there and released there at destruction), inline it renders with the tracker's renderer,
// whose context it makes current. Builds never overlap (the queue is serial and the tracker waits
// for it before switching between the two).

#include "debug/render/TextureCache.h"
#include "debug/render/TrackerRenderers.h"
#include "render/gl/RenderTarget.h"
#include "tracking/dense/alignment/DenseTrackingFrame.h"
#include "tracking/dense/depthtracker/DepthReferenceScheduler.h"
#include "tracking/dense/photometric/PhotometricKeyframe.h"

#include <atomic>
#include <cmath>
#include <memory>

struct DepthRefinementState;

namespace bv {

class BigMesh;
class MeshRendererVboGLES2;
class SceneMeshRenderer;
struct DenseDepthTrackerConfig;

// The per-frame record of the dense depth tracker (pooled): the photometric keyframe of a frame
// and the dense tracking frame of its depth. The depth frame's coverage is the fraction of a
// model view's pixels with rendered depth (NaN for other records); depthCoverage, of a frame
// reference, the fraction of its level-0 pixels that carry depth (NaN for other records).
struct DepthKeyframe : public PhotometricKeyframe {
    DenseTrackingFrame depthFrame;
    float depthCoverage = NAN;

    DepthKeyframe() { depthFrame.coverage = NAN; }
    // Sets depthCoverage from the level-0 depth (NaN without levels or pixels).
    void measureDepthCoverage();
    // Whether the keyframe part carries an intensity image: levels, a level-0 intensity of
    // positive size and a positive time.
    bool hasIntensity() const;
    // Whether the depth frame has a positive size.
    bool hasDepthFrame() const { return depthFrame.width > 0 && depthFrame.height > 0; }
};

using DepthReferenceSlotOf = DepthReferenceSlot<DepthKeyframe>;

// What the builder reads of its tracker. The pointers stay valid for the builder's lifetime; the
// configuration changes only while no build runs.
struct DepthReferenceSources {
    const DenseDepthTrackerConfig* config = nullptr;
    MeshRendererVboGLES2* renderer = nullptr; // the tracker's renderer of the model (may be null)
    SceneMeshRenderer* scene = nullptr;       // the scene renderer (may be null)
    const BigMesh* sceneMesh = nullptr;       // the model; views are rendered only once it is ready (uploaded)
    ::DepthRefinementState* refinement = nullptr; // receives closeStoredKeyframe
};

// The GL resources of the reference builds run on one thread: the own renderers of the queue
// thread (unused inline), the keyframe textures and the two targets of the textured model view.
// Released with release() on the thread whose context made them.
struct ReferenceThreadGL {
    static constexpr int32_t kTextureSlots = 2;
    SharedRendererSet renderers;
    TextureCache textures{kTextureSlots, true, false};
    RenderTarget shadow;
    RenderTarget colour;
    // Releases the textures and targets with context current (nothing when it cannot be bound).
    void release(OpenGLContextWrapper* context);
};

// The closeness of a view to a stored keyframe: |Δt|² + 10·a² (metres, radians between the
// optical axes); the keyframe textures the view when it is below 1.
float keyframeTexturingScore(const Pose3f& view, const Pose3f& keyframe);

// Shows a keyframe's intensity in the "modelKeyframe" window when the visual logger's verbosity
// is at least level.
void showModelKeyframe(const std::shared_ptr<CameraImage>& image, int32_t level);

// The keyframe's intensity texture on this thread (one 8-bit channel, nearest filtering): its
// slot in the thread's texture cache, uploaded when the cache holds none for it. Null when the
// keyframe has no intensity image or GL refuses the texture.
TextureObject* ensureKeyframeIntensityTexture(ReferenceThreadGL& gl, const TextureKeyframe& keyframe);
// The depth texture the keyframe's view of the model is drawn into, the visibility test of its
// projection: the thread's shadow target, made for the keyframe's image size when missing or of
// another size. False when the keyframe has no intensity image or GL refuses the target.
bool ensureKeyframeDepthTexture(ReferenceThreadGL& gl, const TextureKeyframe& keyframe);

// The model's intensity seen from pose (camera to world) with the camera of live, textured by
// keyframe through its own camera and tested against its own depth (a shadow map) with
// renderer, whose context is current; out (live's size, 8-bit) gets 0 where nothing is drawn.
// False when nothing could be drawn.
bool renderKeyframeTexturedView(ReferenceThreadGL& gl, MeshRendererVboGLES2& renderer,
                                const TextureKeyframe& keyframe, const Pose3f& pose,
                                const CameraImage& live, CameraImage& out);

// Depth pixels whose position in image (scaled from the depth camera to the image's camera)
// falls outside it or on a pixel of value 0 become NaN.
void maskUncoveredDepth(DepthImage& depth, const CameraImage& image);

class DepthReferenceBuilder : public DepthReferenceWork<DepthKeyframe>
{
public:
    using Scheduler = DepthReferenceScheduler<DepthKeyframe>;

    // A stored keyframe textures the model view when |Δt|² + kAxisAngleWeight·a² < 1 (metres,
    // radians between the optical axes).
    static constexpr float kAxisAngleWeight = 10.0f;
    // Planes of the model views (metres) and far limit of the wide-angle depth rendering.
    static constexpr float kNearPlane = 0.05f;
    static constexpr float kFarPlane = 20.0f;
    static constexpr float kWideAngleFarLimit = 10.0f;

    explicit DepthReferenceBuilder(const DepthReferenceSources& sources);
    // Waits for the queue, releases the GL resources made on it there, then drops the queue.
    ~DepthReferenceBuilder() override;
    DepthReferenceBuilder(const DepthReferenceBuilder&) = delete;
    DepthReferenceBuilder& operator=(const DepthReferenceBuilder&) = delete;

    Scheduler& scheduler() { return *m_scheduler; }

    // A new front from a frame with a known pose: the frame's keyframe (depth in millimetres,
    // may be empty) built as the frame reference, both poses set to pose. Waits for the queue.
    void resetFromFrame(const DepthImage& millimetres, std::shared_ptr<CameraImage> intensity,
                        const Pose3f& pose);

    // DepthReferenceWork.
    std::shared_ptr<TextureKeyframe> makeTextureKeyframe(const Input& input) override;
    bool renderModelView(Slot& back, const Input& input, bool stored, TextureKeyframeRing& ring,
                         bool onQueue) override;
    void buildFrameReference(Slot& back, const Input& input, bool modelRendered) override;

    int32_t texturedViews() const { return m_texturedViews.load(); }

private:
    // The renderer of this build: the own one on the queue, else the tracker's, context current.
    MeshRendererVboGLES2* rendererFor(bool onQueue, int32_t width, int32_t height, bool withScene);

    DepthReferenceSources m_sources;
    // GL resources of the queue thread (own renderers, keyframe textures, targets) and of the
    // tracking thread (keyframe textures and targets with the tracker's renderer).
    using ThreadGL = ReferenceThreadGL;
    std::unique_ptr<ThreadGL> m_queueGL;
    std::unique_ptr<ThreadGL> m_inlineGL;
    MeshRendererVboGLES2* m_activeRenderer = nullptr;
    std::atomic<int32_t> m_modelViews{0};
    std::atomic<int32_t> m_texturedViews{0};
    std::unique_ptr<Scheduler> m_scheduler;
};

} // namespace bv

class DepthFrameData;

namespace bv {

// The shift image of a depth frame's payload, converting the raw depth first when needed; empty
// when the frame has none.
const DepthImage& depthFrameShiftImage(DepthFrameData& frame);

} // namespace bv
