/*
 * Turns tracked frames into the references that the next frames are aligned against, using two
 * slots: the tracker reads the front one under the reference mutex while a queue job fills the
 * back one. A posted frame waits in a single mailbox until buildReference takes it, renders the
 * mesh at its pose, optionally textures that view from stored keyframes, fills the frame's depth
 * from the mesh and swaps the results into the front. The back slot, the keyframe ring and the GL
 * objects have no lock of their own: functions on the caller's thread drain the queue before they
 * touch them.
 */
#include "tracking/dense/variants/intensity/ReferenceBuilder.h"

#include "frames/camera/CameraModel.h"
#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/mesh/BigMesh.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "tracking/tracker/RelocalizationKeyframes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bv {

namespace {

constexpr float kMillimetresPerMetre = 1000.0f;
constexpr double kMillisecondsPerSecond = 1000.0;

// The texture cache's key of a stored keyframe: its time in whole milliseconds.
uint64_t textureKeyOf(const TextureKeyframe& keyframe)
{
    // A time of 12.3456 s gives key 12345. Keyframes less than a millisecond apart can get the
    // same key and then share one cached texture.
    return uint64_t(int64_t(std::trunc(keyframe.time * kMillisecondsPerSecond)));
}

// A camera scaled to width × height.
KV::Intrinsics scaledCamera(const KV::Intrinsics& camera, int32_t width, int32_t height)
{
    KV::Intrinsics out = camera;
    // A camera without a size cannot be scaled: it keeps its focal lengths and centre and only
    // takes the new size. Otherwise, going from 640 to 320 columns turns an fx of 500 into 250.
    if (camera.width > 0 && camera.height > 0) {
        const float sx = float(width) / float(camera.width);
        const float sy = float(height) / float(camera.height);
        out.fx *= sx;
        out.cx *= sx;
        out.fy *= sy;
        out.cy *= sy;
    }
    out.width = width;
    out.height = height;
    return out;
}

// The luma of a recorded colour frame, halved until at most maxWidth wide; null without planes.
std::shared_ptr<CameraImage> keyframeImageOf(const ColorFrameData& colour, int32_t maxWidth)
{
    if (!colour.planes || colour.planes->luma.width <= 0 || colour.planes->luma.height <= 0)
        return nullptr;
    std::shared_ptr<ColorFrameData> reduced;
    const ColorFrameData* source = &colour;
    // Halving stops at the first width that fits: with a maxWidth of 640, 1920 goes to 960 and
    // then 480.
    while (source->planes && source->planes->luma.width > maxWidth) {
        auto half = std::make_shared<ColorFrameData>();
        source->downsample2xInto(*half, true);
        // This frees the previous reduced frame, which source may still point at, so it has to
        // follow the downsampling and source must be moved on right after.
        reduced = std::move(half);
        source = reduced.get();
    }
    auto image = std::make_shared<CameraImage>();
    source->copyPixelsTo(*image);
    image->metadata = source->metadata;
    return image->width > 0 && image->height > 0 ? image : nullptr;
}

} // namespace

ReferenceBuilder::ReferenceBuilder(const ReferenceSources& sources)
    : m_sources(sources), m_front(std::make_unique<ReferenceSlot>()), m_back(std::make_unique<ReferenceSlot>()),
      m_queue(cxx_dispatch_queue_create(kDepthReferenceQueueLabel, nullptr, nullptr))
{
}

ReferenceBuilder::~ReferenceBuilder()
{
    // Runs on the queue because the GL objects belong to the context used there, and only after
    // the jobs already posted. If the context cannot be bound, the GL releases are skipped and the
    // owning objects are still dropped. The shadow targets go before m_gl, which holds their
    // context.
    cxx_dispatch_sync(m_queue, kDispatchPriorityOrdinary, [this] {
        if (m_gl) {
            ScopedGLContext scope(m_gl->renderers.meshContext);
            if (scope.bound()) {
                m_gl->textures.release();
                m_gl->colour.release();
                for (Recent& recent : m_recent)
                    if (recent.shadow)
                        recent.shadow->release();
            }
        }
        m_recent.clear();
        m_ring.reset();
        m_gl.reset();
    });
    m_queue.reset();
}

void ReferenceBuilder::waitIdle()
{
    // An empty job returns only when the jobs posted before it have finished, which relies on the
    // queue running its jobs one after the other.
    cxx_dispatch_sync(m_queue, kDispatchPriorityOrdinary, [] {});
}

// Returns with the mutex held; the slot may be used until unlockFront, after which a job can swap
// its contents. The mutex is not recursive, so the holder must not call clearFront, reset or
// resetFromFrame. It must not wait for the queue either, since a job needs the same mutex to
// publish.
ReferenceSlot& ReferenceBuilder::lockFront()
{
    m_referenceMutex.lock();
    return *m_front;
}

void ReferenceBuilder::unlockFront()
{
    m_referenceMutex.unlock();
}

void ReferenceBuilder::setQueueBuildHook(std::function<void()> hook)
{
    // No job may be reading the hook while it is replaced.
    waitIdle();
    m_buildHook = std::move(hook);
}

// Ordered from oldest to newest. It takes no lock although queue jobs change the list, so call it
// while the queue is idle.
std::vector<std::shared_ptr<TextureKeyframe>> ReferenceBuilder::recentKeyframes() const
{
    std::vector<std::shared_ptr<TextureKeyframe>> out;
    for (const Recent& recent : m_recent)
        out.push_back(recent.keyframe);
    return out;
}

// There is one mailbox: a newer post replaces a frame that no job has taken yet, and each post
// still queues its own job. The call returns without waiting only if asynchronous is set and
// synchronous is not.
void ReferenceBuilder::postTrackedFrame(PostedFrame frame, bool asynchronous, bool synchronous)
{
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        // Read before the move below empties frame. The front's time is noted with it, so that the
        // job can tell whether the front has changed since the post.
        m_postedTime = frame.keyframe ? frame.keyframe->timestamp : -1.0;
        m_postedFrontTime = m_frontTime.load();
        m_posted = std::move(frame);
    }
    cxx_dispatch_async(m_queue, kDispatchPriorityOrdinary, [this] { buildReference(); });
    if (!asynchronous || synchronous)
        waitIdle();
}

// Makes a front reference directly from a frame, on the caller's thread. With the queue drained no
// job is using the back slot, so it can be filled without the lock, which is taken just for the
// swap.
void ReferenceBuilder::resetFromFrame(const DepthImage& millimetres, std::shared_ptr<CameraImage> intensity,
                                      double time, const Pose3f& pose)
{
    waitIdle();
    const LiveIntensityTrackerConfig& config = *m_sources.config;
    ReferenceSlot& back = *m_back;
    back.time = time;
    back.frameKeyframe->setFrame(config.keyframeOptions, millimetres, std::move(intensity),
                                 int32_t(config.iterationsPerLevel.size()), Pose3f());
    back.frameKeyframe->timestamp = time;
    back.frameKeyframe->build();
    back.framePose = pose;
    back.modelPose = pose;
    // The back slot's model view was rendered at another pose: the new front starts without one.
    back.modelKeyframe = std::make_shared<TrackingKeyframe>();
    std::lock_guard<std::mutex> lock(m_referenceMutex);
    std::swap(m_front, m_back);
    // Jobs compare this copy without taking the reference mutex, so it has to follow every change
    // of the front.
    m_frontTime = m_front->time;
}

void ReferenceBuilder::reset()
{
    // A running job writes to the back slot without the lock, so it must end before the slots are
    // replaced.
    waitIdle();
    {
        std::lock_guard<std::mutex> lock(m_referenceMutex);
        m_front = std::make_unique<ReferenceSlot>();
        m_back = std::make_unique<ReferenceSlot>();
        m_frontTime = -1.0;
    }
    m_ring.reset();
    // The recent keyframes' depth maps belong to the queue's context: released there.
    cxx_dispatch_sync(m_queue, kDispatchPriorityOrdinary, [this] {
        if (m_gl) {
            ScopedGLContext scope(m_gl->renderers.meshContext);
            if (scope.bound())
                for (Recent& recent : m_recent)
                    if (recent.shadow)
                        recent.shadow->release();
        }
        m_recent.clear();
    });
}

// Does not wait for the queue, and therefore leaves the back slot alone: a job may be filling it
// right now.
void ReferenceBuilder::clearFront()
{
    std::lock_guard<std::mutex> lock(m_referenceMutex);
    m_front = std::make_unique<ReferenceSlot>();
    m_frontTime = -1.0;
}

// Fills the ring from recorded keyframes. Records without a usable colour image are skipped; one
// without usable depth is still taken, with its depth left empty.
void ReferenceBuilder::seedKeyframes(const RelocalizationKeyframeSet& records)
{
    waitIdle();
    const int32_t size = int32_t(records.frames.size());
    int32_t a = 0;
    while (a < size) {
        const RelocalizationKeyframe& record = records.frames[size_t(a)];
        std::shared_ptr<CameraImage> image =
            record.colour ? keyframeImageOf(*record.colour, kMaxKeyframeWidth) : nullptr;
        if (image) {
            auto keyframe = std::make_shared<TextureKeyframe>();
            keyframe->intensity = std::move(image);
            if (record.depth && record.depth->prepareMillimeters())
                keyframe->depth.copyFrom(record.depth->millimeterImage);
            keyframe->pose = record.pose;
            keyframe->secondPose = record.secondPose;
            keyframe->validCount = 0;
            keyframe->time = record.colour->metadata.timestamp;
            m_ring.push(std::move(keyframe));
        }
        // Even steps over what is left while the ring has room; record by record once it is
        // full (each then replaces the oldest entry).
        const int32_t room = m_ring.capacity() - m_ring.count();
        // With 10 usable records and an empty ring of 4, record 0 leaves room for 3 and the step
        // is 10 / 3 = 3; record 3 leaves 2 and the step is 7 / 2 = 3; record 6 leaves 1 and the
        // step of 4 ends the loop. The minimum of 1 keeps the loop moving when fewer records than
        // places remain.
        a += room > 0 ? std::max(1, (size - a) / room) : 1;
    }
}

// Finds the ring entry whose view is nearest to pose. The cost is the squared distance between the
// positions (elements 9 to 11) plus the weighted squared angle between the optical axes: 0.2 apart
// and 0.1 rad turned costs 0.04 + 0.01 · kAxisAngleWeight. A roll about the optical axis costs
// nothing. An empty ring gives -1 and a NaN cost.
int32_t ReferenceBuilder::chooseKeyframe(const TextureKeyframeRing& ring, const Pose3f& pose, float& cost)
{
    int32_t best = -1;
    cost = NAN;
    for (int32_t i = 0; i < ring.count(); ++i) {
        const Pose3f& other = ring.at(i)->pose;
        float d2 = 0.0f;
        for (int32_t k = 9; k < 12; ++k)
            d2 += (pose.m[k] - other.m[k]) * (pose.m[k] - other.m[k]);
        // The optical axes: the images of the camera's z axis (third rotation columns).
        const float dot = pose.m[6] * other.m[6] + pose.m[7] * other.m[7] + pose.m[8] * other.m[8];
        // Rounding can push the dot product of two unit axes just past 1, where acos would return
        // NaN.
        const float alpha = std::acos(std::fmax(-1.0f, std::fmin(1.0f, dot)));
        const float c = kAxisAngleWeight * alpha * alpha + d2;
        // The first entry is taken whatever its cost; on a tie the earlier entry stays.
        if (best < 0 || c < cost) {
            best = i;
            cost = c;
        }
    }
    return best;
}

// Keeps the list of keyframes that renderTexturedView draws from. A keyframe already listed keeps
// its place, so entries leave in the order they first came in, not by last use.
void ReferenceBuilder::noteRecent(const std::shared_ptr<TextureKeyframe>& keyframe)
{
    for (const Recent& recent : m_recent)
        if (recent.keyframe == keyframe)
            return;
    Recent entry;
    if (int32_t(m_recent.size()) >= kRecentKeyframes) {
        // The oldest goes; its shadow target is reused.
        entry.shadow = std::move(m_recent.front().shadow);
        m_recent.erase(m_recent.begin());
    }
    entry.keyframe = keyframe;
    m_recent.push_back(std::move(entry));
}

// Prepares the queue's own renderer at the given size, creating the GL state on first use. On
// success its context stays current, which the caller's later GL calls depend on; null means that
// no model view can be made.
MeshRendererVboGLES2* ReferenceBuilder::queueRenderer(int32_t width, int32_t height)
{
    if (!m_sources.renderer)
        return nullptr;
    if (!m_gl)
        m_gl = std::make_unique<QueueGL>();
    if (!ensureSharedRenderers(width, height, *m_sources.renderer, nullptr, false, m_gl->renderers))
        return nullptr;
    MeshRendererVboGLES2* renderer = m_gl->renderers.meshRenderer.get();
    if (!makeGLContextCurrent(renderer->context()))
        return nullptr;
    if (!m_gl->textures.ready())
        m_gl->textures.reset(renderer->context());
    renderer->renderTarget().resize(width, height, RenderTarget::RgbaTexture);
    return renderer;
}

void ReferenceBuilder::buildReference()
{
    if (m_buildHook)
        m_buildHook();
    PostedFrame posted;
    double postedTime = -1.0;
    double postedFrontTime = -1.0;
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        posted = m_posted;
        postedTime = m_postedTime;
        postedFrontTime = m_postedFrontTime;
    }
    // The mailbox may hold a frame that an earlier job already handled, or the front may have
    // changed since the post; such jobs end here and are counted.
    if (!posted.keyframe || isStaleBuildJob(postedTime, postedFrontTime, m_frontTime.load())) {
        ++m_dropped;
        return;
    }
    const LiveIntensityTrackerConfig& config = *m_sources.config;
    ReferenceSlot& back = *m_back;
    back.time = postedTime;
    back.framePose = posted.pose;
    back.modelPose = posted.pose;

    bool modelMade = false;
    const bool hasMesh = m_sources.sceneMesh && m_sources.sceneMesh->isReady();
    if (hasMesh && posted.tracked && posted.trackingMode == 1) {
        // Texturing is used while the anchoring window runs, or whenever the live depth is
        // unusable. The ring must hold something, because buildModelView uses the index from
        // chooseKeyframe unchecked.
        const bool useKeyframes =
            ((config.useModelPhotometric && posted.anchorCountdown > 0) || !posted.liveDepthUsable) && !m_ring.empty();
        modelMade = buildModelView(posted.pose, *back.modelKeyframe, *posted.keyframe, useKeyframes);
    }

    TrackingKeyframe& frame = *back.frameKeyframe;
    // The casts copy the photometric part alone; the depthFrame of the slot's keyframe is not
    // assigned.
    static_cast<PhotometricKeyframe&>(frame) = static_cast<const PhotometricKeyframe&>(*posted.keyframe);
    if (modelMade && !frame.levels.empty()) {
        const std::shared_ptr<CameraImage>& intensity = frame.levels[0].intensity;
        const DenseTrackingFrame& model = back.modelKeyframe->depthFrame;
        if (intensity && ::Intrinsics::isWideAngle(intensity->metadata.intrinsics)) {
            // A wide lens: the model's depth through the distortion-free camera of the same view.
            KV::Intrinsics pinhole = intensity->metadata.intrinsics;
            DepthImage rendered;
            rendered.copyFrom(frame.levels[0].depth);
            MeshRendererVboGLES2* renderer = m_gl ? m_gl->renderers.meshRenderer.get() : nullptr;
            // The order matters: undistortedIntrinsics fills the pinhole camera that the rendering
            // then uses. If any of the steps fails, the frame keeps the depth it had.
            if (renderer && ::Intrinsics::undistortedIntrinsics(pinhole, intensity->metadata.intrinsics) &&
                renderer->renderDepthFromPose(rendered, pinhole, back.framePose, kWideAngleFarLimit))
                frame.resampleDepthTo(rendered);
        } else if (!model.depthLevels.empty()) {
            frame.fillDepthHoles(model.depthLevels[0]);
        }
    }
    // Comes after the depth changes above, so that the keyframe is built from its final depth.
    frame.build();

    std::lock_guard<std::mutex> lock(m_referenceMutex);
    // Written as a negation so that a NaN time on either side also keeps the result from being
    // published, as does a front newer than this frame.
    if (!(back.time >= m_front->time))
        return;
    m_front->time = back.time;
    // Swapping pointers keeps the locked section short and hands the old front keyframe to the
    // next build as its buffer.
    std::swap(m_front->frameKeyframe, back.frameKeyframe);
    m_front->framePose = back.framePose;
    // Without a new model view the front keeps its previous one together with the pose it was
    // rendered at, so framePose and modelPose can differ.
    if (modelMade) {
        m_front->modelPose = back.modelPose;
        std::swap(m_front->modelKeyframe, back.modelKeyframe);
    }
    m_frontTime = m_front->time;
    ++m_published;
}

// Renders the mesh from pose into model, at the size of the live depth. False means that model was
// left untouched. A failed depth rendering still returns true, with every depth NaN and an empty
// valid box.
bool ReferenceBuilder::buildModelView(const Pose3f& pose, TrackingKeyframe& model, const TrackingKeyframe& live,
                                      bool useKeyframes)
{
    const LiveIntensityTrackerConfig& config = *m_sources.config;
    if (live.levels.empty() || !live.levels[0].intensity)
        return false;
    const DepthImage& liveDepth = live.levels[0].depth;
    const int32_t width = liveDepth.width;
    const int32_t height = liveDepth.height;
    if (width <= 0 || height <= 0)
        return false;
    MeshRendererVboGLES2* renderer = queueRenderer(width, height);
    if (!renderer)
        return false;

    const KV::Intrinsics camera = scaledCamera(live.levels[0].intensity->metadata.intrinsics, width, height);
    const KV::Matrix4 projection = glProjectionMatrixFromIntrinsics(camera, kNearPlane, kFarPlane);
    RenderedDepth rendered;
    // The size is checked because the loop below indexes the rendering with the live depth's width
    // and height.
    const bool drawn = renderReferenceDepth(projection, width, height, pose.inversed(), false, *renderer, nullptr) &&
                       renderer->latestDepth(rendered) && rendered.width == width && rendered.height == height;
    DepthImage depth;
    depth.copyFrom(liveDepth);
    depth.metadata.intrinsics = camera;
    // Starts inside out, so the first valid pixel sets all four sides and a view without one stays
    // empty. The ends are exclusive: valid columns 3 to 7 give xBegin 3 and xEnd 8.
    PixelBox box{width, 0, height, 0};
    for (int32_t y = 0; y < height; ++y) {
        float* row = depth.row(y);
        for (int32_t x = 0; x < width; ++x) {
            const float metres = drawn ? rendered.depth[size_t(y) * size_t(width) + size_t(x)] : NAN;
            const bool valid = metres == metres && metres > 0.0f;
            // The comparison of metres with itself above fails for NaN alone; 1.25 m becomes 1250.
            row[x] = valid ? metres * kMillimetresPerMetre : NAN;
            if (valid) {
                box.xBegin = std::min(box.xBegin, x);
                box.xEnd = std::max(box.xEnd, x + 1);
                box.yBegin = std::min(box.yBegin, y);
                box.yEnd = std::max(box.yEnd, y + 1);
            }
        }
    }
    const int32_t levelCount = int32_t(config.iterationsPerLevel.size());
    model.depthFrame.build(DepthImage(), depth, liveDepth, levelCount);

    if (useKeyframes) {
        float cost = NAN;
        const int32_t chosen = chooseKeyframe(m_ring, pose, cost);
        const std::shared_ptr<TextureKeyframe> keyframe = m_ring.at(chosen);
        model.matchCost = cost;
        // Must precede renderTexturedView, which takes its textures from the recent list; the
        // chosen keyframe passed to it supplies only the camera of the texture projection.
        noteRecent(keyframe);
        const CameraImage& liveIntensity = *live.levels[0].intensity;
        auto image = std::make_shared<CameraImage>();
        image->allocate8bit(liveIntensity.width, liveIntensity.height);
        // If the textured rendering fails, the image stays 0 everywhere, the value that also
        // stands for uncovered pixels.
        std::memset(image->pixels.data(), 0, size_t(image->stride) * size_t(image->height));
        image->metadata = liveIntensity.metadata;
        if (renderTexturedView(*renderer, pose, liveIntensity.metadata.intrinsics, *keyframe, *image))
            ++m_texturedViews;
        // Depth that no keyframe colours has nothing to compare.
        DepthImage masked;
        masked.copyFrom(depth);
        maskUncoveredDepth(masked, *image);
        model.setFrame(config.keyframeOptions, masked, image, levelCount, Pose3f());
        model.timestamp = live.timestamp;
        model.build();
    } else {
        // The slot's keyframe is reused between builds, so a textured view left from an earlier
        // one is cleared; the depth frame built above stays.
        static_cast<PhotometricKeyframe&>(model) = PhotometricKeyframe();
    }
    model.depthFrame.validBox = box;
    model.depthFrame.prepareLevels(config.sampleFraction, config.minSamples, true);
    ++m_modelViews;
    return true;
}

// Colours the mesh seen from pose with all recent keyframes, each checked against its own depth
// map for what it could see. It writes out only after everything has succeeded; on false the image
// is as the caller prepared it.
bool ReferenceBuilder::renderTexturedView(MeshRendererVboGLES2& renderer, const Pose3f& pose,
                                          const KV::Intrinsics& camera, const TextureKeyframe& chosen,
                                          CameraImage& out)
{
    if (!chosen.intensity)
        return false;
    QueueGL& gl = *m_gl;
    std::vector<KeyframeTextureItem> items;
    for (Recent& recent : m_recent) {
        if (!recent.keyframe)
            continue;
        const TextureKeyframe& keyframe = *recent.keyframe;
        if (!keyframe.intensity || keyframe.intensity->width <= 0)
            continue;
        TextureCache::Entry entry;
        const uint64_t key = textureKeyOf(keyframe);
        // A keyframe's image is uploaded only when its key is not in the cache.
        if (!gl.textures.lookup(key, entry)) {
            entry = gl.textures.acquire(key, keyframe.intensity.get(), 0, 0, nullptr);
            ++m_textureUploads;
        }
        if (!entry.gray || !entry.gray->isCreated())
            continue;
        const KV::Intrinsics& keyframeCamera = keyframe.intensity->metadata.intrinsics;
        // The texture is placed with secondPose, whereas chooseKeyframe compares pose.
        const KV::Matrix4 keyframeView = matrixOfPose(keyframe.secondPose.inversed());
        if (!recent.shadow)
            recent.shadow = std::make_unique<RenderTarget>();
        // The mesh depth seen from a keyframe is rendered once per entry and then reused by later
        // builds; a failed attempt is repeated at the next call.
        if (!recent.shadowReady) {
            const KV::Matrix4 keyframeProjection = glProjectionMatrixFromIntrinsics(keyframeCamera, kNearPlane, kFarPlane);
            recent.shadowReady = renderer.renderIntoFramebuffer(*recent.shadow, keyframeProjection, keyframeView,
                                                                keyframe.intensity->width,
                                                                keyframe.intensity->height);
        }
        if (!recent.shadowReady)
            continue;
        KeyframeTextureItem item;
        item.enabled = true;
        item.weight = 1.0f;
        item.colorTexture = entry.gray->glId();
        item.shadowTexture = recent.shadow->depthTexture.glId();
        item.keyframeView = keyframeView;
        items.push_back(item);
    }
    if (items.empty() || !gl.colour.resize(out.width, out.height, RenderTarget::RgbaTexture))
        return false;
    const KV::Intrinsics& textureCamera = chosen.intensity->metadata.intrinsics;
    // One texture projection serves all items, taken from the chosen keyframe's camera.
    const KV::Matrix4 textureProjection = glProjectionMatrixFromIntrinsics(textureCamera, kNearPlane, kFarPlane);
    const KV::Matrix4 projection = glProjectionMatrixFromIntrinsics(camera, kNearPlane, kFarPlane);
    std::vector<uint8_t> rgba;
    // The readback must hold four bytes per pixel, 1228800 for 640 × 480, before the loop below
    // may read it.
    if (!renderer.renderSubset(projection, textureProjection, textureCamera, matrixOfPose(pose.inversed()),
                               items.data(), int32_t(items.size()), &gl.colour, &rgba) ||
        rgba.size() < size_t(out.width) * size_t(out.height) * 4)
        return false;
    for (int32_t y = 0; y < out.height; ++y) {
        // The output rows are stride bytes apart, while the rows read back are packed at four
        // bytes per pixel.
        uint8_t* row = out.pixels.data() + size_t(y) * size_t(out.stride);
        const uint8_t* source = rgba.data() + size_t(y) * size_t(out.width) * 4;
        for (int32_t x = 0; x < out.width; ++x)
            row[x] = source[4 * x + 3] == 0 ? 0 : source[4 * x];
    }
    return true;
}

} // namespace bv
