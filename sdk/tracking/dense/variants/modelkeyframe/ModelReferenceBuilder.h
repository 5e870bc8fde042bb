#pragma once

// The reference builder of the model keyframe tracker: after every frame it decides, through the
// dense trackers' reference scheduler (DepthReferenceScheduler.h: front and back slots, pending
// input, "backgroundTrack" queue, keyframe ring of ten, publication), whether the tracked frame
// becomes the new frame reference or a stored model keyframe, and this class does the image and
// GL work on the back slot: it renders the model mesh at the frame's pose into the model frame's
// ICP part (depth in millimetres in the frame's depth camera, with normals), while anchoring
// gives it an intensity image projected from the best-placed stored keyframe, and copies the
// frame into the frame reference with its depth holes filled from the model.
//
// The model frame's reference points are given in the frame reference's camera: when the frame
// reference is kept, relative to the published front's frame pose; otherwise the frame becomes
// the reference itself. ModelTrackingFrame::pointsPose records which camera that is.
//
// Threads: the work runs on whichever thread runs the build: on the queue with renderers of its
// own that share the tracker renderer's GL objects (made on first use there, released there at
// destruction), inline with the tracker's renderer, whose context it makes current.

#include "tracking/dense/depthtracker/DepthReferenceBuilder.h"
#include "tracking/dense/variants/modelkeyframe/ModelKeyframeTrackerConfig.h"
#include "tracking/dense/variants/modelkeyframe/ModelTrackingFrame.h"

#include <atomic>
#include <memory>

namespace bv {

class BigMesh;
class MeshRendererVboGLES2;

using ModelReferenceSlot = DepthReferenceSlot<ModelTrackingFrame>;

// What the builder reads of its tracker; valid for the builder's lifetime. The configuration
// changes only while no build runs.
struct ModelReferenceSources {
    const ModelKeyframeTrackerConfig* config = nullptr;
    MeshRendererVboGLES2* renderer = nullptr; // the tracker's renderer of the model (may be null)
    const BigMesh* sceneMesh = nullptr;       // views are rendered only once it is ready (uploaded)
};

class ModelReferenceBuilder : public DepthReferenceWork<ModelTrackingFrame>
{
public:
    using Scheduler = DepthReferenceScheduler<ModelTrackingFrame>;

    // A stored keyframe textures the model frame when keyframeTexturingScore is below this.
    static constexpr float kMaxTexturingScore = 1.0f;

    explicit ModelReferenceBuilder(const ModelReferenceSources& sources);
    // Waits for the queue, releases the GL resources made on it there, then drops the queue.
    ~ModelReferenceBuilder() override;
    ModelReferenceBuilder(const ModelReferenceBuilder&) = delete;
    ModelReferenceBuilder& operator=(const ModelReferenceBuilder&) = delete;

    Scheduler& scheduler() { return *m_scheduler; }

    // Makes a frame the front reference at once (waits for the queue): its photometric keyframe
    // built from the depth (millimetres) and intensity, both poses set to pose, no model frame.
    void resetFromFrame(const DepthImage& millimetres, std::shared_ptr<CameraImage> intensity,
                        const Pose3f& pose);

    // DepthReferenceWork.
    std::shared_ptr<TextureKeyframe> makeTextureKeyframe(const Input& input) override;
    bool renderModelView(Slot& back, const Input& input, bool stored, TextureKeyframeRing& ring,
                         bool onQueue) override;
    void buildFrameReference(Slot& back, const Input& input, bool modelRendered) override;

    // Model frames rendered, and those given a projected intensity image (for tests).
    int32_t modelViews() const { return m_modelViews.load(); }
    int32_t texturedViews() const { return m_texturedViews.load(); }
    // The texturing score of the last colourised model frame (NaN before the first).
    float lastTexturingScore() const { return m_lastScore.load(); }

private:
    // The renderer of this build, its context current and its target sized; null when none.
    MeshRendererVboGLES2* rendererFor(bool onQueue, int32_t width, int32_t height);
    // The model's intensity from the best stored keyframe into view's photometric part, depth
    // not covered by it dropped; false when no keyframe is close enough.
    bool colourise(ModelTrackingFrame& view, DepthImage& depth, const ModelTrackingFrame& live,
                   const Pose3f& pose, const TextureKeyframeRing& ring, bool onQueue);

    ModelReferenceSources m_sources;
    std::unique_ptr<ReferenceThreadGL> m_queueGL;
    std::unique_ptr<ReferenceThreadGL> m_inlineGL;
    MeshRendererVboGLES2* m_activeRenderer = nullptr;
    std::atomic<int32_t> m_modelViews{0};
    std::atomic<int32_t> m_texturedViews{0};
    std::atomic<float> m_lastScore{NAN};
    std::unique_ptr<Scheduler> m_scheduler;
};

} // namespace bv
