/*
 * Does the image and GL work behind the reference scheduler. For a tracked frame it renders the
 * model mesh into an ICP reference, may colour that view from a stored keyframe, and then
 * refreshes the frame reference with depth taken from the same view. Within one build
 * renderModelView comes before buildFrameReference, which reads the model depth and the active
 * renderer left behind by it. Queue builds and inline builds keep separate GL objects, since a GL
 * context is current on one thread at a time.
 */
#include "tracking/dense/variants/modelkeyframe/ModelReferenceBuilder.h"

#include "frames/camera/CameraModel.h"
#include "frames/mesh/BigMesh.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bv {

namespace {

// Rendered depths (metres) at or below this carry nothing.
constexpr float kRenderedDepthFloor = 1e-8f;
constexpr float kMillimetresPerMetre = 1000.0f;
// Visual logger levels of the stored keyframe and of the texturing keyframe.
constexpr int32_t kStoredKeyframeLogLevel = 3;
constexpr int32_t kTexturingKeyframeLogLevel = 2;

int32_t levelCountOf(const ModelKeyframeTrackerConfig& config)
{
    return int32_t(config.iterationsPerLevel.size());
}

} // namespace

// The scheduler is the last member declared, so the counters and GL pointers its jobs use through
// this object already exist when it is constructed.
ModelReferenceBuilder::ModelReferenceBuilder(const ModelReferenceSources& sources)
    : m_sources(sources), m_scheduler(std::make_unique<Scheduler>(*this))
{
}

ModelReferenceBuilder::~ModelReferenceBuilder()
{
    // The queue's GL objects belong to contexts current on the queue's thread: release them there.
    m_scheduler->runOnQueue([this] {
        // Nothing was made on the queue if no build ever asked for a renderer there.
        if (!m_queueGL)
            return;
        m_queueGL->release(m_queueGL->renderers.meshContext);
        m_queueGL.reset();
    });
    // Inline resources belong to the tracker renderer's context, so they are released on the
    // destroying thread, which is why that renderer has to outlive the builder.
    if (m_inlineGL && m_sources.renderer)
        m_inlineGL->release(m_sources.renderer->context());
    // The scheduler goes before the inline resources, while the members its work refers to are
    // still alive.
    m_scheduler.reset();
    m_inlineGL.reset();
}

void ModelReferenceBuilder::resetFromFrame(const DepthImage& millimetres,
                                           std::shared_ptr<CameraImage> intensity,
                                           const Pose3f& pose)
{
    const ModelKeyframeTrackerConfig& config = *m_sources.config;
    m_scheduler->resetFromFrame([&](Slot& back) {
        back.time = millimetres.metadata.computeExposureTiming().midExposure;
        back.frameKeyframe->setFrame(config.keyframeOptions, millimetres, std::move(intensity),
                                     levelCountOf(config), Pose3f());
        back.frameKeyframe->build();
        // The back slot's model frame was rendered for another reference: none comes to the front.
        back.modelKeyframe = std::make_shared<ModelTrackingFrame>();
        back.framePose = pose;
        back.modelPose = pose;
    });
}

// Fills only the images of the keyframe, from the finest live level; the intensity is shared by
// pointer with the live frame. The pose that colourise scores against is not set here, and
// validCount follows in renderModelView once the model has been drawn.
std::shared_ptr<TextureKeyframe> ModelReferenceBuilder::makeTextureKeyframe(const Input& input)
{
    if (!input.live || input.live->levels.empty())
        return nullptr;
    const PhotometricKeyframeLevel& level = input.live->levels[0];
    auto keyframe = std::make_shared<TextureKeyframe>();
    keyframe->intensity = level.intensity;
    keyframe->depth.copyFrom(level.depth);
    showModelKeyframe(keyframe->intensity, kStoredKeyframeLogLevel);
    return keyframe;
}

// Chooses the renderer by thread and creates the GL holder on first use. A null result means no
// model view for this build: there is no tracker renderer, the shared renderers could not be made,
// or the context could not be made current.
MeshRendererVboGLES2* ModelReferenceBuilder::rendererFor(bool onQueue, int32_t width,
                                                         int32_t height)
{
    if (!m_sources.renderer)
        return nullptr;
    std::unique_ptr<ReferenceThreadGL>& gl = onQueue ? m_queueGL : m_inlineGL;
    if (!gl)
        gl = std::make_unique<ReferenceThreadGL>();
    MeshRendererVboGLES2* renderer = m_sources.renderer;
    if (onQueue) {
        if (!ensureSharedRenderers(width, height, *m_sources.renderer, nullptr, false,
                                   gl->renderers))
            return nullptr;
        renderer = gl->renderers.meshRenderer.get();
    }
    // The context has to be current before the textures are set up and the target is resized, as
    // both are GL work.
    if (!makeGLContextCurrent(renderer->context()))
        return nullptr;
    if (!gl->textures.ready())
        gl->textures.reset(renderer->context());
    renderer->renderTarget().resize(width, height, RenderTarget::RgbaTexture);
    // Remembered for the rest of the build: colourise and the wide-lens branch of
    // buildFrameReference draw with it.
    m_activeRenderer = renderer;
    return renderer;
}

// Returns false only when a precondition fails, before the model frame is touched. A view that
// draws nothing, or comes back in another size, still returns true, with NaN depth everywhere, a
// default box and no normals.
bool ModelReferenceBuilder::renderModelView(Slot& back, const Input& input, bool stored,
                                            TextureKeyframeRing& ring, bool onQueue)
{
    const ModelKeyframeTrackerConfig& config = *m_sources.config;
    if (!m_sources.sceneMesh || !m_sources.sceneMesh->isReady() || !input.live ||
        input.live->levels.empty())
        return false;
    const ModelTrackingFrame& live = *input.live;
    const DepthImage& liveDepth = live.levels[0].depth;
    const int32_t width = liveDepth.width;
    const int32_t height = liveDepth.height;
    if (width <= 0 || height <= 0)
        return false;
    MeshRendererVboGLES2* renderer = rendererFor(onQueue, width, height);
    if (!renderer)
        return false;

    // The model seen by the frame's depth camera at the tracked pose; a view that draws nothing
    // is an empty view.
    const Pose3f& P = back.modelPose;
    const KV::Matrix4 projection =
        glProjectionMatrixFromIntrinsics(liveDepth.metadata.intrinsics,
                                         DepthReferenceBuilder::kNearPlane,
                                         DepthReferenceBuilder::kFarPlane);
    RenderedDepth rendered;
    const bool drawn =
        renderReferenceDepth(projection, width, height, P.inversed(), false, *renderer, nullptr) &&
        renderer->latestDepth(rendered) && rendered.width == width && rendered.height == height;
    // The copy supplies the size and the camera metadata; every depth value is overwritten in the
    // loop below.
    DepthImage depth;
    depth.copyFrom(liveDepth);
    int32_t validCount = 0;
    // Starts inverted so that the first valid pixel sets all four bounds. The ends are exclusive:
    // a single valid pixel at column 5, row 7 gives columns 5 to 6 and rows 7 to 8.
    IcpRegion box{width, 0, height, 0};
    for (int32_t y = 0; y < height; ++y) {
        float* row = depth.row(y);
        for (int32_t x = 0; x < width; ++x) {
            // A NaN fails the comparison with itself and becomes a hole, as do depths at or below
            // the floor; a rendered 1.25 m is stored as 1250.
            const float metres = drawn ? rendered.depth[size_t(y) * size_t(width) + size_t(x)] : NAN;
            const bool valid = metres == metres && metres > kRenderedDepthFloor;
            row[x] = valid ? metres * kMillimetresPerMetre : NAN;
            if (!valid)
                continue;
            ++validCount;
            box.xBegin = std::min(box.xBegin, x);
            box.xEnd = std::max(box.xEnd, x + 1);
            box.yBegin = std::min(box.yBegin, y);
            box.yEnd = std::max(box.yEnd, y + 1);
        }
    }
    // Without a valid pixel the box is still inverted, so it is replaced by the default region.
    if (validCount == 0)
        box = IcpRegion{};
    NormalImage normals;
    if (drawn) {
        normals.width = rendered.width;
        normals.height = rendered.height;
        normals.values = std::move(rendered.normals);
    }
    ModelTrackingFrame& view = *back.modelKeyframe;
    const int32_t levelCount = levelCountOf(config);
    view.icp.setFromRenderedDepth(depth, normals, width, height, levelCount, &box);
    // When stored is set, the newest keyframe in the ring is taken to be the one made from this
    // frame, and it receives the number of pixels the model covered.
    if (stored && !ring.empty())
        ring.newest()->validCount = validCount;

    view.hasModelIntensity = false;
    // The model gets an intensity image only while the anchoring countdown runs and a stored
    // keyframe exists to colour it; colourise relies on the ring not being empty.
    const bool withIntensity =
        config.useModelPhotometric && input.anchorCountdown > 0 && !ring.empty();
    if (withIntensity) {
        // The depth keeps only what the keyframe's texture covers.
        DepthImage covered;
        // Masking works on a copy, so the ICP part set above keeps the full model depth even where
        // no keyframe texture reaches.
        covered.copyFrom(depth);
        view.hasModelIntensity = colourise(view, covered, live, P, ring, onQueue);
        view.build();
    } else {
        // Clears the photometric data of an earlier build in this slot. Assigning through the base
        // type leaves the ICP part just rendered untouched.
        static_cast<PhotometricKeyframe&>(view) = PhotometricKeyframe();
    }

    // A kept frame reference: the points go into its camera, the front's (the front's frame pose
    // changes only by publication, which this build does later, or after the queue is idle).
    const bool keepsReference = !stored && !input.modelPoor && input.anchorCountdown <= 0 &&
                                input.notConvergedCount <= 0;
    if (keepsReference) {
        // The front is locked just long enough to copy one pose. A running refinement holds the
        // same lock, so a queue build may wait here until it ends.
        Pose3f referencePose = m_scheduler->lockFront().framePose;
        m_scheduler->unlockFront();
        // Takes points from the rendering camera through the world into the reference camera.
        // Without rotation, a reference at x = 1.0 and a view at x = 1.2 shift every point by +0.2
        // in x.
        const Pose3f X = referencePose.inversed() * P;
        view.icp.prepare(config.sampleFraction, config.minSamples, &X, true);
        view.pointsPose = referencePose;
    } else {
        // Here the tracked frame itself becomes the reference, so the points stay in the camera
        // they were rendered in.
        view.icp.prepare(config.sampleFraction, config.minSamples, nullptr, true);
        view.pointsPose = P;
    }
    ++m_modelViews;
    return true;
}

bool ModelReferenceBuilder::colourise(ModelTrackingFrame& view, DepthImage& depth,
                                      const ModelTrackingFrame& live, const Pose3f& pose,
                                      const TextureKeyframeRing& ring, bool onQueue)
{
    const ModelKeyframeTrackerConfig& config = *m_sources.config;
    const int32_t levelCount = levelCountOf(config);
    const std::shared_ptr<CameraImage>& liveIntensity = live.levels[0].intensity;
    auto image = std::make_shared<CameraImage>();
    if (liveIntensity) {
        image->allocate8bit(liveIntensity->width, liveIntensity->height);
        // Starts black, so the view has a defined image even when no keyframe is drawn into it.
        std::memset(image->pixels.data(), 0, size_t(image->stride) * size_t(image->height));
        image->metadata = liveIntensity->metadata;
    }
    const std::shared_ptr<TextureKeyframe> keyframe = ring.bestForTexturing();
    const float score = keyframeTexturingScore(pose, keyframe->pose);
    m_lastScore.store(score);
    // A NaN score fails this comparison, so such a keyframe counts as too far away.
    const bool close = score < kMaxTexturingScore;
    if (close && liveIntensity) {
        showModelKeyframe(keyframe->intensity, kTexturingKeyframeLogLevel);
        // The holder exists because rendererFor created it earlier in the same build.
        ReferenceThreadGL& gl = onQueue ? *m_queueGL : *m_inlineGL;
        if (m_activeRenderer && renderKeyframeTexturedView(gl, *m_activeRenderer, *keyframe, pose,
                                                           *liveIntensity, *image)) {
            ++m_texturedViews;
            maskUncoveredDepth(depth, *image);
        }
    }
    view.setFrame(config.keyframeOptions, depth, image, levelCount, Pose3f());
    return close;
}

// Starts from the live frame's photometric keyframe and changes only its finest depth, using the
// model view of the same build. Without a model view the live depth is kept as measured.
void ModelReferenceBuilder::buildFrameReference(Slot& back, const Input& input, bool modelRendered)
{
    if (!input.live)
        return;
    ModelTrackingFrame& reference = *back.frameKeyframe;
    // The photometric part only: a frame reference's ICP part is never read.
    static_cast<PhotometricKeyframe&>(reference) = static_cast<const PhotometricKeyframe&>(*input.live);
    if (modelRendered && !reference.levels.empty()) {
        DepthImage& depth = reference.levels[0].depth;
        // Blanking the live depth turns every pixel into a hole, so whatever depth the reference
        // ends up with comes from the model.
        if (input.modelDepthOnly)
            for (int32_t y = 0; y < depth.height; ++y)
                std::fill(depth.row(y), depth.row(y) + depth.width, NAN);
        const std::shared_ptr<CameraImage>& intensity = reference.levels[0].intensity;
        const IcpFrame& model = back.modelKeyframe->icp;
        if (intensity && ::Intrinsics::isWideAngle(intensity->metadata.intrinsics)) {
            // A wide lens: the model depth seen through a distortion-free camera of the same view.
            KV::Intrinsics pinhole = intensity->metadata.intrinsics;
            DepthImage pinholeDepth;
            pinholeDepth.copyFrom(depth);
            if (m_activeRenderer &&
                ::Intrinsics::undistortedIntrinsics(pinhole, intensity->metadata.intrinsics) &&
                m_activeRenderer->renderDepthFromPose(pinholeDepth, pinhole, back.framePose,
                                                      DepthReferenceBuilder::kWideAngleFarLimit))
                reference.resampleDepthTo(pinholeDepth);
        } else if (model.levels() > 0) {
            reference.fillDepthHoles(model.depthLevel(0));
        }
    }
    // Built last, once the finest depth has its final values.
    reference.build();
}

} // namespace bv
