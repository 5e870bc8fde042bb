/*
 * Derives truncation distances and volume bounds from the options, hands depth frames from callers
 * to a serial queue, and renders the scene mesh into a depth image for comparison with a frame. A
 * caller's frame goes through pendingFrameOf and submitFrame into the ring, and the posted task is
 * expected to empty it through drainPendingFrames. The integrationInFlight flag ties the two ends
 * together, so at most one draining task owns the ring at a time. The GL context is made lazily by
 * renderModelDepth and goes away only after the queue has been waited for.
 */
#include "mapping/MapperBase.h"

#include "base/Log.h"
#include "frames/camera/CameraModel.h"
#include "frames/images/CameraImage.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace bv {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The model depth is read back in metres.
constexpr float kModelDepthScale = 1.0f;

} // namespace

MapperBase::MapperBase(MeshUpdatedCallback callback, SharedMapMesh* mesh, MeshRendererVboGLES2* renderer,
                       const MapperOptions& mapperOptions)
    : options(mapperOptions), meshUpdatedCallback(std::move(callback)), sceneMesh(mesh), sceneRenderer(renderer),
      truncationDistance(kNaN), maxTruncation(kNaN), inverseNoiseTruncation(kNaN), inverseVoxelSize(kNaN)
{
    if (sceneMesh) {
        std::lock_guard<std::recursive_mutex> lock(sceneMesh->lock);
        sceneMesh->owner = this;
    }
    truncationDistance = options.truncationVoxels * options.voxelSize;
    // A NaN coefficient leaves inverseNoiseTruncation and maxTruncation at NaN, so readers must
    // test for it. Otherwise the truncation at the largest depth is taken: k = 0.01 and maxDepth =
    // 4 give b = 0.01 · 4 · 2 = 0.08 m, which exceeds 4 voxels of 0.01 m, so maxTruncation is
    // 0.08.
    if (!std::isnan(options.depthNoiseCoefficient)) {
        const float b = options.depthNoiseCoefficient * options.maxDepth * std::sqrt(options.maxDepth);
        inverseNoiseTruncation = 1.0f / b;
        maxTruncation = std::max(b, truncationDistance);
    }
    inverseVoxelSize = 1.0f / options.voxelSize;

    int32_t x = options.volumeBoundsInVoxels[0];
    int32_t y = options.volumeBoundsInVoxels[1];
    int32_t z = options.volumeBoundsInVoxels[2];
    if (options.extendVertically)
        y = int32_t(float(y) * (options.verticalExtension + 1.0f));
    // No positive bound means an unbounded volume (the public default is −1, −1, −1): it is given
    // a nominal extent.
    if (x <= 0 && y <= 0 && z <= 0) {
        // With 0.01 m voxels this is 10000 voxels along each axis. One positive bound is enough to
        // skip this branch, and the other two then keep their values as given.
        const int32_t nominal = int32_t(kNominalExtentMetres / options.voxelSize);
        x = y = z = nominal;
    }
    boundsInVoxels = {x, y, z};

    queue = cxx_dispatch_queue_create("mapper_queue", cxx_dispatch_queue_attr_serial(), nullptr);
}

MapperBase::~MapperBase()
{
    if (sceneMesh) {
        std::lock_guard<std::recursive_mutex> lock(sceneMesh->lock);
        // Another mapper may have taken over the mesh since construction; its ownership must
        // survive this destructor.
        if (sceneMesh->owner == this)
            sceneMesh->owner = nullptr;
    }
    // Queued tasks use the members and the GL context, so they have to finish before either is
    // torn down.
    waitForQueue();
    queue.reset();
    releaseGLResources();
}

void MapperBase::finalizeTriangleMesh(bool wait)
{
    if (wait)
        waitForQueue();
}

void MapperBase::waitForQueue()
{
    // The queue is serial, so the empty block runs only after all earlier blocks. Calling this
    // from a task on the same queue would wait for itself.
    if (queue)
        cxx_dispatch_sync(queue, kDispatchPriorityOrdinary, [] {});
}

int32_t MapperBase::rampedValue(uint8_t kind) const
{
    // An override of 0 counts as given; only a negative one defers to the frame kind. Kinds other
    // than 0 and 1 get a base of 0.
    int32_t base = 0;
    if (options.rampBaseOverride >= 0)
        base = options.rampBaseOverride;
    else if (kind == 1)
        base = options.rampBaseKind1;
    else if (kind == 0)
        base = options.rampBaseKind0;
    if (integratedFrames == 0 && !firstMeshPending)
        return base;
    // Widened to 64 bits so that the product cannot overflow. The result is truncated: base 4 over
    // 16 frames at weight 1 gives 1 after 6 frames (1.5), 3 after 15 (3.75) and 4 from 16 on. With
    // rampFrames 0 the comparison fails and the division is never reached.
    const int64_t n = int64_t(frameWeightScale) * int64_t(integratedFrames);
    if (n < options.rampFrames)
        return int32_t(float(n) / float(options.rampFrames) * float(base));
    return base;
}

bool MapperBase::submitFrame(PendingFrame item, bool async, cxx_dispatch_block task)
{
    // The push must precede the flag test: a task that is just ending then either finds this frame
    // in its last look at the ring, or has already cleared the flag and this call posts a new
    // task. When a task is already in flight the call returns at once, even with async false.
    pendingFrames.push(std::move(item));
    // exchange: of two callers only one posts.
    if (integrationInFlight.exchange(true))
        return false;
    cxx_dispatch_async(queue, kDispatchPriorityOrdinary, std::move(task));
    if (!async)
        waitForQueue();
    return true;
}

namespace {

template <typename T>
bool copySidePixels(const ImageView& view, int32_t width, int32_t height, int32_t valuesPerPixel, std::vector<T>& out)
{
    out.clear();
    const int64_t rowBytes = int64_t(width) * valuesPerPixel * int64_t(sizeof(T));
    if (view.empty())
        return false;
    // The stride may exceed the row, as the copy skips the padding: 100 pixels of three floats
    // need 1200 bytes, and a stride of 1280 leaves 80 unread per row. A smaller stride would make
    // rows overlap.
    if (view.width != width || view.height != height || view.stride < rowBytes) {
        logMessage("WARNING", "Mapper", "side image of %dx%d ignored for a %dx%d frame", view.width, view.height,
                   width, height);
        return false;
    }
    out.resize(size_t(width) * size_t(height) * size_t(valuesPerPixel));
    const auto* source = static_cast<const uint8_t*>(view.pixels);
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(out.data() + size_t(y) * size_t(width) * size_t(valuesPerPixel), source + y * view.stride,
                    size_t(rowBytes));
    return true;
}

} // namespace

bool MapperBase::copySideImage(const ImageView& view, int32_t width, int32_t height, int32_t valuesPerPixel,
                               std::vector<float>& out)
{
    return copySidePixels(view, width, height, valuesPerPixel, out);
}

bool MapperBase::copySideImage(const ImageView& view, int32_t width, int32_t height, int32_t valuesPerPixel,
                               std::vector<uint8_t>& out)
{
    return copySidePixels(view, width, height, valuesPerPixel, out);
}

PendingFrame MapperBase::pendingFrameOf(const DepthFrameData& frame, const Pose3f& pose)
{
    PendingFrame item;
    item.frame = std::make_unique<DepthFrameData>();
    item.frame->copyFrom(frame);
    // The queued frame gets a mask object of its own, so a caller that rewrites its mask
    // afterwards does not change a frame still waiting.
    if (frame.millimeterImage.mask) {
        auto mask = std::make_shared<CameraImage>();
        mask->copyFrom(*frame.millimeterImage.mask);
        item.frame->millimeterImage.mask = std::move(mask);
    }
    item.pose = pose;
    item.sideImages.width = frame.metadata.intrinsics.width;
    item.sideImages.height = frame.metadata.intrinsics.height;
    return item;
}

void MapperBase::drainPendingFrames(const std::function<void()>& integrateCurrent)
{
    for (;;) {
        for (;;) {
            probe(WorkerEvent::BeforeTakingFrame);
            // Tested before taking, so a stop leaves the waiting frames in the ring. The flag is
            // still cleared below, which lets a later submitFrame post again.
            if (stopsIntegration() || abortIntegration.load())
                break;
            if (!pendingFrames.takeNewest(currentFrame))
                break;
            integrateCurrent();
            probe(WorkerEvent::FrameIntegrated);
        }
        probe(WorkerEvent::RingFoundEmpty);
        integrationInFlight.store(false);
        // A caller that pushed after the ring was found empty saw the flag still set and posted
        // nothing: its frame is this task's to take. A caller that pushed after the flag was
        // cleared posted its own task, which then owns the flag.
        if (stopsIntegration() || abortIntegration.load() || pendingFrames.count() == 0)
            return;
        // Failure means a caller has set the flag since it was cleared and posted its own task, so
        // this one leaves the remaining frames to it. Success takes ownership back and drains
        // again.
        bool expected = false;
        if (!integrationInFlight.compare_exchange_strong(expected, true))
            return;
    }
}

void MapperBase::createSharedRenderer()
{
    makeGLContextCurrent(nullptr);
    if (!sceneRenderer)
        return;
    std::unique_ptr<MeshRendererVboGLES2> renderer = sceneRenderer->createSharing();
    ownRenderer = std::move(renderer);
    ownContext = ownRenderer ? ownRenderer->context() : nullptr;
}

void MapperBase::releaseGLResources()
{
    // The target's GL objects can only be deleted with their context current, so this comes before
    // the context is destroyed.
    if (ownContext && spareTarget.isCreated()) {
        ScopedGLContext scope(ownContext);
        if (scope.bound())
            spareTarget.release();
    }
    // The renderer goes before the context it draws with. Clearing the pointer afterwards makes a
    // second call harmless and lets renderModelDepth create both anew.
    ownRenderer.reset();
    if (ownContext)
        destroyGLContext(ownContext);
    ownContext = nullptr;
}

void MapperBase::ensureRendererTarget(int32_t width, int32_t height)
{
    if (!ownRenderer)
        return;
    RenderTarget& target = ownRenderer->renderTarget();
    if (!target.isCreated() || target.width != width || target.height != height)
        target.create(width, height);
}

RenderTarget* MapperBase::renderModelDepth(const KV::Intrinsics& intrinsics, const KV::Matrix4& viewMatrix)
{
    // Taken before createSharedRenderer, which unbinds the thread's current context.
    ScopedGLContext previous;
    if (!ownContext)
        createSharedRenderer();
    if (!ownContext || !ownRenderer || !makeGLContextCurrent(ownContext))
        return nullptr;
    const int32_t width = intrinsics.width;
    const int32_t height = intrinsics.height;
    RenderTarget& own = ownRenderer->renderTarget();
    RenderTarget* target = &own;
    // Two targets let two frame sizes alternate without reallocation, for example 640x480 in the
    // renderer's own and 480x640 in the spare. A third size matches neither and stays with the
    // renderer's own target, whose result is dropped below if its size differs from the camera's.
    if (!own.isCreated()) {
        own.create(width, height);
    } else if (own.width == width && own.height == height) {
        // the renderer's own target fits
    } else if (!spareTarget.isCreated()) {
        spareTarget.create(width, height);
        target = &spareTarget;
    } else if (spareTarget.width == width && spareTarget.height == height) {
        target = &spareTarget;
    }
    const KV::Matrix4 projection = glProjectionMatrixFromIntrinsics(intrinsics, kModelNearPlane, kModelFarPlane);
    RenderTarget* result = ownRenderer->renderAndReadDepth(projection, viewMatrix, kModelDepthScale, false,
                                                           kModelDepthRange, target, &modelDepth);
    // The image must match the camera; a target of another size cannot serve this frame.
    if (result && (result->width != width || result->height != height))
        result = nullptr;
    // Emptied so that depth from an earlier camera is not mistaken for this frame's.
    if (!result)
        modelDepth.clear();
    return result;
}

} // namespace bv
