/*
 * Fills the back slot of the reference scheduler with two references for a tracked frame: the
 * scene model rendered at the tracked pose, and the frame's own keyframe with its depth completed
 * from that rendering. renderModelView has to run before buildFrameReference, which reads the
 * model depth and the renderer it leaves behind. Stored keyframes can texture the model view: they
 * are drawn as a shadow map, projected onto the model, and read back as a grey image whose zeros
 * mask the depth. GL resources are kept in two sets, one for the queue thread and one for inline
 * builds, each released with its own context.
 */
#include "tracking/dense/depthtracker/DepthReferenceBuilder.h"

#include "base/visual/VisualLogger.h"
#include "frames/camera/CameraModel.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/mesh/BigMesh.h"
#include "render/gl/GLContext.h"
#include "render/gl/TextureObject.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/renderer/SceneMeshRenderer.h"
#include "tracking/dense/depthtracker/DenseDepthTrackerConfig.h"
#include "tracking/dense/refinement/DepthRefinement.h"

#include <cmath>
#include <cstring>

namespace bv {

namespace {

// Rendered depths (metres) at or below this carry nothing.
constexpr float kRenderedDepthFloor = 1e-8f;
constexpr float kMillimetresPerMetre = 1000.0f;
// Visual logger level and window of the stored and texturing keyframes.
constexpr int32_t kKeyframeLogLevel = 3;
constexpr const char* kModelKeyframeWindow = "modelKeyframe";

// The key of a texture keyframe in the texture caches: the bits of its time.
uint64_t textureKeyOf(const TextureKeyframe& keyframe)
{
    // Copying the bits instead of converting the value keeps two times that differ by a fraction
    // of a second on different keys.
    uint64_t key = 0;
    std::memcpy(&key, &keyframe.time, sizeof(key));
    return key;
}

} // namespace

void ReferenceThreadGL::release(OpenGLContextWrapper* context)
{
    // Textures and targets can only be deleted with their context bound, so a failed bind leaves
    // them untouched. The renderers are not released here; they go when the struct is destroyed.
    ScopedGLContext scope(context);
    if (!scope.bound())
        return;
    textures.release();
    shadow.release();
    colour.release();
}

void showModelKeyframe(const std::shared_ptr<CameraImage>& image, int32_t level)
{
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity() < level || !image)
        return;
    VisualImage view;
    view.pixels = image->pixels.data();
    view.width = image->width;
    view.height = image->height;
    view.stride = image->stride;
    // The view points into the image's own pixels, so it also carries the shared pointer that
    // keeps them alive.
    view.owner = image;
    logger.showGrayImage(view, kModelKeyframeWindow);
}

float keyframeTexturingScore(const Pose3f& view, const Pose3f& keyframe)
{
    // The angle between the optical axes (third rotation columns).
    const float dot = view.m[6] * keyframe.m[6] + view.m[7] * keyframe.m[7] + view.m[8] * keyframe.m[8];
    // Rounding can push the dot product of two unit axes slightly past 1, where acos returns NaN;
    // the clamp keeps the angle defined.
    const float angle = std::acos(std::fmax(-1.0f, std::fmin(1.0f, dot)));
    float distanceSq = 0.0f;
    for (int i = 9; i < 12; ++i)
        distanceSq += (view.m[i] - keyframe.m[i]) * (view.m[i] - keyframe.m[i]);
    // Lower is closer. A keyframe 0.5 m away and turned by 0.2 rad scores 0.25 + 10 · 0.04 = 0.65
    // and may texture the view; at the same place, a turn of about 0.32 rad already reaches the
    // limit of 1.
    return distanceSq + DepthReferenceBuilder::kAxisAngleWeight * angle * angle;
}

bool DepthKeyframe::hasIntensity() const
{
    if (levels.empty() || !levels[0].intensity)
        return false;
    const CameraImage& image = *levels[0].intensity;
    return image.width > 0 && image.height > 0 && timestamp > 0.0;
}

void DepthKeyframe::measureDepthCoverage()
{
    // Reset first, so that the early returns report an unknown coverage and not the value of an
    // earlier frame held by this record.
    depthCoverage = NAN;
    if (levels.empty())
        return;
    const DepthImage& depth = levels[0].depth;
    if (depth.width < 1 || depth.height < 1)
        return;
    int64_t valid = 0;
    for (int32_t y = 0; y < depth.height; ++y) {
        const float* row = depth.row(y);
        for (int32_t x = 0; x < depth.width; ++x)
            valid += row[x] > kValidDepth ? 1 : 0; // NaN compares false
    }
    depthCoverage = float(double(valid) / (double(depth.width) * double(depth.height)));
}

const DepthImage& depthFrameShiftImage(DepthFrameData& frame)
{
    // An image that already has a size is not prepared again. The returned reference points into
    // the frame, so it is valid only while the frame lives.
    if (frame.shiftImage.width <= 0 || frame.shiftImage.height <= 0)
        frame.prepareShiftImage();
    return frame.shiftImage;
}

// The scheduler receives this object while it is still under construction. It is declared as the
// last member, so the GL sets and counters its callbacks use already exist when it is made.
DepthReferenceBuilder::DepthReferenceBuilder(const DepthReferenceSources& sources)
    : m_sources(sources), m_scheduler(std::make_unique<Scheduler>(*this))
{
}

DepthReferenceBuilder::~DepthReferenceBuilder()
{
    // The queue's GL objects belong to contexts current on the queue's thread: release them there.
    m_scheduler->runOnQueue([this] {
        if (!m_queueGL)
            return;
        m_queueGL->release(m_queueGL->renderers.meshContext);
        m_queueGL.reset();
    });
    // The inline set was made in the tracker renderer's context, so it is released with that
    // context, on the thread running this destructor.
    if (m_inlineGL && m_sources.renderer)
        m_inlineGL->release(m_sources.renderer->context());
    // The queue was still needed for the release above, so the scheduler can only be dropped after
    // it.
    m_scheduler.reset();
    m_inlineGL.reset();
}

void DepthReferenceBuilder::resetFromFrame(const DepthImage& millimetres,
                                           std::shared_ptr<CameraImage> intensity,
                                           const Pose3f& pose)
{
    const DenseDepthTrackerConfig& config = *m_sources.config;
    m_scheduler->resetFromFrame([&](Slot& back) {
        const bool hasDepth = millimetres.width > 0 && millimetres.height > 0;
        // The depth's mid-exposure time wins, then the intensity's, and -1 marks a slot with
        // neither. The time and the camera kind must be read before intensity is moved into
        // setFrame below.
        back.time = hasDepth ? millimetres.metadata.computeExposureTiming().midExposure
                    : intensity ? computeColorFrameTiming(intensity->metadata).midExposure
                                : -1.0;
        const int32_t camera = intensity ? int32_t(intensity->metadata.cameraKind) : -1;
        const Pose3f extrinsics = millimetres.metadata.referencePose(camera);
        back.frameKeyframe->setFrame(config.keyframeOptions, millimetres, std::move(intensity),
                                     int32_t(config.iterationsPerLevel.size()), extrinsics);
        back.frameKeyframe->build();
        back.frameKeyframe->measureDepthCoverage();
        // The model view of the back slot was rendered at another pose: the new front starts
        // without one.
        back.modelKeyframe = std::make_shared<DepthKeyframe>();
        // No tracking result separates the two poses yet, so the frame and the model reference
        // start from the same one.
        back.framePose = pose;
        back.modelPose = pose;
    });
}

std::shared_ptr<TextureKeyframe> DepthReferenceBuilder::makeTextureKeyframe(const Input& input)
{
    if (!input.live || input.live->levels.empty())
        return nullptr;
    const PhotometricKeyframeLevel& level = input.live->levels[0];
    auto keyframe = std::make_shared<TextureKeyframe>();
    // The intensity image is shared with the live keyframe, while the depth goes through copyFrom.
    // Pose and time are not set here, yet texturing later needs both: the pose for the projection
    // and the time as the cache key.
    keyframe->intensity = level.intensity;
    keyframe->depth.copyFrom(level.depth);
    showModelKeyframe(keyframe->intensity, kKeyframeLogLevel);
    return keyframe;
}

MeshRendererVboGLES2* DepthReferenceBuilder::rendererFor(bool onQueue, int32_t width,
                                                         int32_t height, bool withScene)
{
    if (!m_sources.renderer)
        return nullptr;
    // A reference to the member itself, so that the set created on first use is kept for later
    // builds on the same thread.
    std::unique_ptr<ThreadGL>& gl = onQueue ? m_queueGL : m_inlineGL;
    if (!gl)
        gl = std::make_unique<ThreadGL>();
    MeshRendererVboGLES2* renderer = m_sources.renderer;
    if (onQueue) {
        // On the queue the tracker's renderer only serves as the source to share GL objects from;
        // drawing goes through the set's own mesh renderer.
        if (!ensureSharedRenderers(width, height, *m_sources.renderer, m_sources.scene, withScene,
                                   gl->renderers))
            return nullptr;
        renderer = gl->renderers.meshRenderer.get();
    }
    if (!makeGLContextCurrent(renderer->context()))
        return nullptr;
    // The texture cache is tied to a context once; later builds find it ready and keep the
    // textures already uploaded.
    if (!gl->textures.ready())
        gl->textures.reset(renderer->context());
    renderer->renderTarget().resize(width, height, RenderTarget::RgbaTexture);
    // Remembered for buildFrameReference, which renders wide-angle depth with it later in the same
    // build. A return before this point leaves the previous value in place.
    m_activeRenderer = renderer;
    return renderer;
}

// False means that no view could be attempted: no ready mesh, no live depth or no renderer. A view
// in which nothing was drawn still returns true, with NaN depth everywhere and a coverage of 0.
bool DepthReferenceBuilder::renderModelView(Slot& back, const Input& input, bool stored,
                                            TextureKeyframeRing& ring, bool onQueue)
{
    const DenseDepthTrackerConfig& config = *m_sources.config;
    if (!m_sources.sceneMesh || !m_sources.sceneMesh->isReady() || !input.live ||
        input.live->levels.empty())
        return false;
    const DepthKeyframe& live = *input.live;
    const DepthImage& liveDepth = live.levels[0].depth;
    const int32_t width = liveDepth.width;
    const int32_t height = liveDepth.height;
    if (width <= 0 || height <= 0)
        return false;
    MeshRendererVboGLES2* renderer =
        rendererFor(onQueue, width, height, input.renderWithScene);
    if (!renderer)
        return false;
    SceneMeshRenderer* scene =
        onQueue ? m_queueGL->renderers.sceneRenderer.get() : m_sources.scene;

    // The model's depth seen by the frame's depth camera at the tracked pose. A view the model
    // does not reach (or that draws nothing) is an empty view.
    const KV::Matrix4 projection =
        glProjectionMatrixFromIntrinsics(liveDepth.metadata.intrinsics, kNearPlane, kFarPlane);
    RenderedDepth rendered;
    // The order matters: the depth is read back only after a successful draw, and its size must
    // match because the loop below indexes it with the live frame's width.
    const bool drawn = renderReferenceDepth(projection, width, height, back.modelPose.inversed(),
                                            input.renderWithScene, *renderer, scene) &&
                       renderer->latestDepth(rendered) && rendered.width == width &&
                       rendered.height == height;
    DepthImage modelDepth;
    // Supplies the size and the camera metadata of the live depth; the loop below overwrites each
    // pixel.
    modelDepth.copyFrom(liveDepth);
    int32_t validCount = 0;
    for (int32_t y = 0; y < height; ++y) {
        float* row = modelDepth.row(y);
        for (int32_t x = 0; x < width; ++x) {
            const float metres = drawn ? rendered.depth[size_t(y) * size_t(width) + size_t(x)] : NAN;
            // The self-comparison rejects NaN. A rendered 1.25 m becomes 1250 mm, while a
            // background value of 0 becomes NaN and is not counted.
            const bool valid = metres == metres && metres > kRenderedDepthFloor;
            row[x] = valid ? metres * kMillimetresPerMetre : NAN;
            validCount += valid ? 1 : 0;
        }
    }
    DepthKeyframe& view = *back.modelKeyframe;
    const int32_t levelCount = int32_t(config.iterationsPerLevel.size());
    const DepthImage noShift;
    view.depthFrame.build(noShift, modelDepth, modelDepth, levelCount);
    // Only when this frame was just stored is the newest ring entry its own keyframe; otherwise
    // the count would land on another frame's entry.
    if (stored && !ring.empty())
        ring.newest()->validCount = validCount;
    // With 76800 drawn pixels in a 640 × 480 view, the coverage is 76800 / 307200 = 0.25.
    view.depthFrame.coverage = float(validCount) / float(width * height);

    const bool withIntensity = config.useModelIntensity && input.anchorCountdown > 0 &&
                               !ring.empty() && live.levels[0].intensity;
    if (withIntensity) {
        const CameraImage& liveIntensity = *live.levels[0].intensity;
        auto image = std::make_shared<CameraImage>();
        image->allocate8bit(liveIntensity.width, liveIntensity.height);
        // Zero stands for "not covered" in this image, both in the textured rendering and in
        // maskUncoveredDepth, so it has to start out black.
        std::memset(image->pixels.data(), 0, size_t(image->stride) * size_t(image->height));
        image->metadata = liveIntensity.metadata;
        const std::shared_ptr<TextureKeyframe> keyframe = ring.bestForTexturing();
        if (keyframe->intensity) {
            // The textured pixels come from the stored keyframe, so its exposure and gain describe
            // them, not those of the live image copied just above.
            image->metadata.exposureDuration = keyframe->intensity->metadata.exposureDuration;
            image->metadata.setGain(keyframe->intensity->metadata.gain());
        }
        const bool close = keyframeTexturingScore(back.modelPose, keyframe->pose) < 1.0f;
        if (m_sources.refinement)
            m_sources.refinement->closeStoredKeyframe.store(close ? 1 : 0);
        // If the keyframe is too far away or the rendering fails, the image stays black and the
        // model depth is not masked; both still go into setFrame.
        if (close) {
            showModelKeyframe(keyframe->intensity, kKeyframeLogLevel);
            ThreadGL& gl = onQueue ? *m_queueGL : *m_inlineGL;
            if (renderKeyframeTexturedView(gl, *renderer, *keyframe, back.modelPose, liveIntensity,
                                           *image)) {
                ++m_texturedViews;
                // Depth the texture does not cover has no intensity to compare.
                maskUncoveredDepth(modelDepth, *image);
            }
        }
        view.setFrame(config.keyframeOptions, modelDepth, image, levelCount, Pose3f());
        view.build();
    } else {
        // Clears a photometric part left in the slot by an earlier build. The cast limits the
        // assignment to the base class, so the depthFrame built above survives.
        static_cast<PhotometricKeyframe&>(view) = PhotometricKeyframe();
    }
    view.depthFrame.prepareLevels(config.depthSampleFraction, config.depthMinSamples, true);
    ++m_modelViews;
    return true;
}

TextureObject* ensureKeyframeIntensityTexture(ReferenceThreadGL& gl, const TextureKeyframe& keyframe)
{
    if (!keyframe.intensity || keyframe.intensity->width <= 0)
        return nullptr;
    TextureCache::Entry entry;
    const uint64_t key = textureKeyOf(keyframe);
    if (!gl.textures.lookup(key, entry))
        entry = gl.textures.acquire(key, keyframe.intensity.get(), 0, 0, nullptr);
    return entry.gray && entry.gray->isCreated() ? entry.gray : nullptr;
}

bool ensureKeyframeDepthTexture(ReferenceThreadGL& gl, const TextureKeyframe& keyframe)
{
    if (!keyframe.intensity || keyframe.intensity->width <= 0)
        return false;
    return gl.shadow.configure(keyframe.intensity->width, keyframe.intensity->height,
                               RenderTarget::RgbaTexture, RenderTarget::DepthTexture, 1);
}

bool renderKeyframeTexturedView(ReferenceThreadGL& gl, MeshRendererVboGLES2& renderer,
                                const TextureKeyframe& keyframe, const Pose3f& pose,
                                const CameraImage& live, CameraImage& out)
{
    TextureObject* intensity = ensureKeyframeIntensityTexture(gl, keyframe);
    if (!intensity || !ensureKeyframeDepthTexture(gl, keyframe))
        return false;
    // What the keyframe's camera sees of the model: its visibility test.
    const KV::Intrinsics& keyframeCamera = keyframe.intensity->metadata.intrinsics;
    const KV::Matrix4 keyframeProjection =
        glProjectionMatrixFromIntrinsics(keyframeCamera, DepthReferenceBuilder::kNearPlane,
                                         DepthReferenceBuilder::kFarPlane);
    const KV::Matrix4 keyframeView = matrixOfPose(keyframe.pose.inversed());
    // First pass: the model's depth from the keyframe's camera goes into the shadow target. The
    // second pass samples that target to decide which surfaces the keyframe really saw, so it
    // cannot run before this one.
    if (!renderer.renderIntoFramebuffer(gl.shadow, keyframeProjection, keyframeView,
                                        keyframe.intensity->width, keyframe.intensity->height))
        return false;
    if (!gl.colour.resize(live.width, live.height, RenderTarget::RgbaTexture))
        return false;
    KeyframeTextureItem item;
    item.enabled = true;
    item.weight = 1.0f;
    item.colorTexture = intensity->glId();
    item.shadowTexture = gl.shadow.depthTexture.glId();
    // The same view matrix as in the shadow pass, so that the depths compared in the second pass
    // are in the same camera.
    item.keyframeView = keyframeView;
    const KV::Matrix4 projection =
        glProjectionMatrixFromIntrinsics(live.metadata.intrinsics, DepthReferenceBuilder::kNearPlane,
                                         DepthReferenceBuilder::kFarPlane);
    std::vector<uint8_t> rgba;
    // The size check protects the copy below, which reads rows of live.width RGBA pixels. It also
    // requires out to be no larger than live.
    if (!renderer.renderSubset(projection, keyframeProjection, keyframeCamera,
                               matrixOfPose(pose.inversed()), &item, 1, &gl.colour, &rgba) ||
        rgba.size() < size_t(live.width) * size_t(live.height) * 4)
        return false;
    for (int32_t y = 0; y < out.height; ++y) {
        uint8_t* row = out.pixels.data() + y * out.stride;
        const uint8_t* source = rgba.data() + size_t(y) * size_t(live.width) * 4;
        // Alpha 0 marks a pixel nothing was drawn on; otherwise the red channel is taken as the
        // grey value. A drawn pixel with red 0 therefore counts as uncovered too.
        for (int32_t x = 0; x < out.width; ++x)
            row[x] = source[4 * x + 3] == 0 ? 0 : source[4 * x];
    }
    return true;
}

void maskUncoveredDepth(DepthImage& depth, const CameraImage& image)
{
    const KV::Intrinsics& from = depth.metadata.intrinsics;
    const KV::Intrinsics& to = image.metadata.intrinsics;
    // Pixel centres of the depth camera mapped to the image's camera (scale and offset).
    const float sx = to.fx / from.fx;
    const float sy = to.fy / from.fy;
    const float ox = to.cx - from.cx * sx;
    const float oy = to.cy - from.cy * sy;
    for (int32_t y = 0; y < depth.height; ++y) {
        float* row = depth.row(y);
        for (int32_t x = 0; x < depth.width; ++x) {
            const float u = (float(x) + 0.5f) * sx + ox;
            const float v = (float(y) + 0.5f) * sy + oy;
            // floor, not a plain cast: a position of -0.3 must become -1 and be rejected, while a
            // cast would turn it into column 0.
            const int32_t iu = int32_t(std::floor(u));
            const int32_t iv = int32_t(std::floor(v));
            // The bounds tests come first, because the pixel read after them is only valid inside
            // the image.
            if (iu < 0 || iv < 0 || iu >= image.width || iv >= image.height ||
                image.pixels.data()[iv * image.stride + iu] == 0)
                row[x] = NAN;
        }
    }
}

void DepthReferenceBuilder::buildFrameReference(Slot& back, const Input& input,
                                                bool modelRendered)
{
    if (!input.live)
        return;
    DepthKeyframe& reference = *back.frameKeyframe;
    // Copies only the photometric base of the live keyframe; the reference keeps its own
    // depthFrame.
    static_cast<PhotometricKeyframe&>(reference) = static_cast<const PhotometricKeyframe&>(*input.live);
    if (modelRendered && !reference.levels.empty()) {
        DepthImage& depth = reference.levels[0].depth;
        // With the measured depth wiped, whatever level 0 carries afterwards comes from the model.
        // This happens only when a model view was rendered, so a frame without one keeps its
        // sensor depth.
        if (input.modelDepthOnly)
            for (int32_t y = 0; y < depth.height; ++y)
                std::fill(depth.row(y), depth.row(y) + depth.width, NAN);
        const std::shared_ptr<CameraImage>& intensity = reference.levels[0].intensity;
        const DenseTrackingFrame& model = back.modelKeyframe->depthFrame;
        if (intensity && ::Intrinsics::isWideAngle(intensity->metadata.intrinsics)) {
            // A wide lens: the model depth seen through a distortion-free camera of the same view.
            KV::Intrinsics pinhole = intensity->metadata.intrinsics;
            DepthImage rendered;
            rendered.copyFrom(depth);
            // Each condition guards the next: a renderer must exist and the pinhole camera must be
            // derived before the model is drawn through it. If one fails, the depth stays as it
            // was, holes included.
            if (m_activeRenderer &&
                ::Intrinsics::undistortedIntrinsics(pinhole, intensity->metadata.intrinsics) &&
                m_activeRenderer->renderDepthFromPose(rendered, pinhole, back.framePose,
                                                      kWideAngleFarLimit))
                reference.resampleDepthTo(rendered);
        } else if (!model.depthLevels.empty()) {
            // The model view was rendered at the live depth's size and camera, so its level 0
            // matches this depth pixel for pixel.
            reference.fillDepthHoles(model.depthLevels[0]);
        }
    }
    // Built only once the level-0 depth is final. The coverage is measured last, so pixels filled
    // from the model count as carrying depth.
    reference.build();
    reference.measureDepthCoverage();
}

} // namespace bv
