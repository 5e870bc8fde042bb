// The dense-grid mapper's construction (with the checks that keep an unusable grid from being
// allocated), frame submission, the integration and finalisation tasks on "mapper_queue", the
// publication into the scene mesh, and reset.

#include "mapping/densegrid/DenseGridTsdfMapper.h"

#include "base/Exception.h"
#include "base/Log.h"
#include "frames/images/CameraImage.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>

namespace bv {

namespace {

constexpr const char* kLogTag = "DenseGridTsdfMapper";

[[noreturn]] void refuse(const std::string& why) { throw bv::exception(std::string(kLogTag) + ": " + why); }

bool noPositiveBound(const MapperOptions& o)
{
    return o.volumeBoundsInVoxels[0] <= 0 && o.volumeBoundsInVoxels[1] <= 0 && o.volumeBoundsInVoxels[2] <= 0;
}

// Checks what the base turns into integer extents before it does so: the voxel size, the nominal
// cube of an unbounded volume and the vertical extension.
const MapperOptions& checkedOptions(const MapperOptions& o)
{
    if (!(o.voxelSize > 0.0f) || !std::isfinite(o.voxelSize))
        refuse("the voxel size must be a positive number of metres, not " + std::to_string(o.voxelSize));
    const double limit = double(DenseGridTsdfMapper::kMaxVoxels);
    if (noPositiveBound(o)) {
        const double side = std::floor(double(MapperBase::kNominalExtentMetres) / double(o.voxelSize));
        if (side * side * side > limit)
            refuse("an unbounded volume is given a " + std::to_string(int(MapperBase::kNominalExtentMetres)) +
                   " m cube, " + std::to_string(side * side * side) + " voxels at " + std::to_string(o.voxelSize) +
                   " m, more than a dense grid can index (" + std::to_string(DenseGridTsdfMapper::kMaxVoxels) +
                   "); give the volume bounds");
    } else if (o.extendVertically) {
        const double y = double(o.volumeBoundsInVoxels[1]) * (double(o.verticalExtension) + 1.0);
        if (!(std::fabs(y) <= limit))
            refuse("the vertically extended bounds do not fit a grid");
    }
    return o;
}

} // namespace

DenseGridTsdfMapper::DenseGridTsdfMapper(MeshUpdatedCallback callback, SharedMapMesh* mesh,
                                         MeshRendererVboGLES2* renderer, const MapperOptions& mapperOptions,
                                         const DenseGridOptions& gridOptions)
    : MapperBase(std::move(callback), mesh, renderer, checkedOptions(mapperOptions)), grid(gridOptions)
{
    const int32_t x = boundsInVoxels[0], y = boundsInVoxels[1], z = boundsInVoxels[2];
    const std::string extent = std::to_string(x) + " x " + std::to_string(y) + " x " + std::to_string(z);
    if (x <= 0 || y <= 0 || z <= 0)
        refuse("the volume bounds must be positive on every axis, not " + extent + " voxels");
    const int64_t count = int64_t(x) * int64_t(y) * int64_t(z);
    if (count > kMaxVoxels)
        refuse("a grid of " + extent + " voxels (" + std::to_string(count) + ") is more than a dense grid can index (" +
               std::to_string(kMaxVoxels) + ")");
    sizeX = x;
    sizeY = y;
    sizeZ = z;
    sliceSize = x * y;
    blocksX = (x + kBlockSide - 1) / kBlockSide;
    blocksY = (y + kBlockSide - 1) / kBlockSide;
    blocksZ = (z + kBlockSide - 1) / kBlockSide;
    try {
        blockGrid.resize(size_t(blocksX) * size_t(blocksY) * size_t(blocksZ));
        voxels.assign(size_t(count), 0u);
    } catch (const std::bad_alloc&) {
        refuse("no memory for a grid of " + extent + " voxels");
    }
}

DenseGridTsdfMapper::~DenseGridTsdfMapper()
{
    // No task may run on a grid being freed; the base part waits again, harmlessly.
    waitForQueue();
}

const DenseGridBlock* DenseGridTsdfMapper::blockAt(int32_t bx, int32_t by, int32_t bz) const
{
    if (bx < 0 || by < 0 || bz < 0 || bx >= blocksX || by >= blocksY || bz >= blocksZ)
        return nullptr;
    return blockGrid[size_t(blockIndexOf(bx, by, bz))].get();
}

size_t DenseGridTsdfMapper::allocatedBlockCount() const
{
    size_t n = 0;
    for (const auto& block : blockGrid)
        n += block ? 1 : 0;
    return n;
}

// ---- frame submission ---------------------------------------------------------------------------

void DenseGridTsdfMapper::integrateDepthFrame(const DepthFrameData& frame, const Pose3f& pose, bool async)
{
    submitFrame(pendingFrameOf(frame, pose), async, [this] { runIntegrationWorker(); });
}

// The side images travel with the queued frame: a task that runs after the call has returned
// still reads them (the caller's images may be gone by then).
void DenseGridTsdfMapper::integrateDepthFrameWithNormals(const DepthFrameData& frame, const Pose3f& pose,
                                                         bool async, const ImageView& weights,
                                                         const ImageView& mask, const ImageView& normals,
                                                         float unused0, float unused1)
{
    keptFloat0 = unused0;
    keptFloat1 = unused1;
    PendingFrame item = pendingFrameOf(frame, pose);
    FrameSideImages& side = item.sideImages;
    copySideImage(weights, side.width, side.height, 1, side.weights);
    copySideImage(mask, side.width, side.height, 1, side.mask);
    copySideImage(normals, side.width, side.height, 3, side.normals);
    submitFrame(std::move(item), async, [this] { runIntegrationWorker(); });
}

// ---- tasks on "mapper_queue" --------------------------------------------------------------------

void DenseGridTsdfMapper::publishToScene(const BigMesh& mesh)
{
    if (sceneMesh) {
        std::lock_guard<std::recursive_mutex> lock(sceneMesh->lock);
        static_cast<BigMesh&>(*sceneMesh) = mesh;
    }
    if (ownContext)
        makeGLContextCurrent(ownContext);
    if (meshUpdatedCallback)
        meshUpdatedCallback(ownContext, true);
}

void DenseGridTsdfMapper::integrateCurrentFrame(bool publish)
{
    DepthFrameData& frame = *currentFrame.frame;
    const Pose3f pose = currentFrame.pose;
    lastFrameTime = frame.metadata.computeExposureTiming().midExposure;
    // A new meshing period starts: only blocks touched from now on are re-meshed.
    if (framesSinceMeshUpdate == 0)
        for (const auto& block : blockGrid)
            if (block)
                block->stamp = 0;

    scratchModelDepth.clear();
    bool withModel = false;
    if (sceneMesh) {
        std::lock_guard<std::recursive_mutex> lock(sceneMesh->lock);
        withModel = sceneMesh->hasModel;
    }
    const KV::Intrinsics& in = frame.metadata.intrinsics;
    if (withModel && in.isValid() && !pose.hasNaN()) {
        ensureRendererTarget(in.width, in.height);
        if (renderModelDepth(in, matrixOfPose(pose.inversed())))
            scratchModelDepth.swap(modelDepth);
    }

    const FrameSideImages& side = currentFrame.sideImages;
    pixelWeightImage = side.weights.empty() ? nullptr : side.weights.data();
    pixelMaskImage = side.mask.empty() ? nullptr : side.mask.data();
    pixelNormalImage = side.normals.empty() ? nullptr : side.normals.data();
    integrateFrame(frame, scratchModelDepth, pose);
    if (publish && framesSinceMeshUpdate >= meshPeriod()) {
        BigMesh mesh;
        if ((grid.meshingDisabled & 0xFF) == 0) {
            extractMesh(false);
            buildMesh(mesh, nullptr);
        }
        publishToScene(mesh);
    }
    pixelWeightImage = nullptr;
    pixelMaskImage = nullptr;
    pixelNormalImage = nullptr;
}

void DenseGridTsdfMapper::runIntegrationWorker()
{
    if (!ownContext)
        createSharedRenderer();
    if (ownContext)
        makeGLContextCurrent(ownContext);
    drainPendingFrames([this] { integrateCurrentFrame(true); });
    makeGLContextCurrent(nullptr);
}

void DenseGridTsdfMapper::finalizeTriangleMesh(bool wait)
{
    integrationInFlight.store(true);
    cxx_dispatch_async(queue, kDispatchPriorityOrdinary, [this] { runFinalization(); });
    if (wait)
        waitForQueue();
}

void DenseGridTsdfMapper::runFinalization()
{
    // Frames still waiting belong to the scan (a frame handed in while the flag was held by this
    // task posted no task of its own): they are fused before the final mesh.
    if (pendingFrames.count() > 0) {
        if (!ownContext)
            createSharedRenderer();
        if (ownContext)
            makeGLContextCurrent(ownContext);
        while (!abortIntegration.load() && pendingFrames.takeNewest(currentFrame))
            integrateCurrentFrame(false);
    }
    if (integratedFrames > 0) {
        if (!ownContext)
            createSharedRenderer();
        extractMesh(true);
        BigMesh mesh;
        buildMesh(mesh, nullptr);
        publishToScene(mesh);
    }
    // The context must not stay bound to the queue's thread: the destructor releases it from
    // the caller's.
    makeGLContextCurrent(nullptr);
    integrationInFlight.store(false);
}

void DenseGridTsdfMapper::reset()
{
    abortIntegration.store(true);
    cxx_dispatch_sync(queue, kDispatchPriorityOrdinary, [this] {
        pendingFrames.clear();
        for (auto& block : blockGrid)
            block.reset();
        std::fill(voxels.begin(), voxels.end(), 0u);
        lastFrameTime = 0.0;
        framesSinceMeshUpdate = 0;
        firstMeshPending = true;
        integrationInFlight.store(false);
        releaseGLResources();
        integratedFrames = 0;
        abortIntegration.store(false);
    });
}

} // namespace bv
