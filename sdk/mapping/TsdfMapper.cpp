/*
 * Manages the voxel blocks of a TSDF volume around the kernel that updates them, and the tasks
 * that fuse frames and build the final mesh. Submission packs a depth frame with copies of its
 * side images and hands it on with the worker that will fuse it. Allocation stamps the blocks
 * around a point, and the kernel then updates only blocks carrying the frame's stamp. Blocks live
 * in one vector; the hash index, the neighbour links and the free list refer to them by position,
 * so these must change together. Reset, finalisation, succession and release run as tasks on the
 * mapper's queue.
 */
#include "mapping/TsdfMapper.h"

#include "base/Log.h"
#include "frames/images/CameraImage.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"

#include <cmath>
#include <cstring>
#include <mutex>

namespace bv {

namespace {

constexpr const char* kLogTag = "TsdfMapper";
// Buckets of the block map of a mapper that released its working data.
constexpr size_t kReleasedBuckets = 8;

// True only when no axis has a positive bound. With bounds {100, 0, 0} the volume counts as
// bounded, and the kernel, which tests each axis by itself, then leaves out voxels along x alone.
bool noPositiveBound(const MapperOptions& options)
{
    return options.volumeBoundsInVoxels[0] <= 0 && options.volumeBoundsInVoxels[1] <= 0 &&
           options.volumeBoundsInVoxels[2] <= 0;
}

} // namespace

template <typename Voxel>
TsdfMapper<Voxel>::TsdfMapper(MeshUpdatedCallback callback, SharedMapMesh* mesh, MeshRendererVboGLES2* renderer,
                              const MapperOptions& mapperOptions, const TsdfOptions& tsdfOptions)
    : VolumetricMapper(std::move(callback), mesh, renderer, mapperOptions), tsdf(tsdfOptions),
      coarseTruncation(4.0f * truncationDistance), unbounded(noPositiveBound(mapperOptions))
{
    blockIndex.max_load_factor(1.0f);
    blockIndex.rehash(BlockIndexHash<Voxel>::kBuckets);
    // Distances are scaled to four times the largest truncation when the truncation depends on
    // the depth (NaN stays NaN).
    maxTruncation *= 4.0f;
    // Must follow the scaling above, since updateVoxel relates every distance to the scaled value.
    // A largest truncation of 0.1 becomes 0.4 and the inverse 2.5, so a voxel with τ = 0.4 is
    // limited to 32767 and one with τ = 0.1 to about 8192.
    inverseNoiseTruncation = 1.0f / maxTruncation;
}

template <typename Voxel>
TsdfMapper<Voxel>::~TsdfMapper()
{
    // No task may run on a volume being freed; the base part waits again, harmlessly.
    waitForQueue();
}

// Null for an index without a block. The pointer leads into the blocks vector, so it is valid only
// until that vector grows or is replaced.
template <typename Voxel>
const typename TsdfMapper<Voxel>::Block* TsdfMapper<Voxel>::findBlock(const BVVector3<int>& index) const
{
    const auto found = blockIndex.find(index);
    return found == blockIndex.end() ? nullptr : &blocks[size_t(found->second)];
}

// ---- frame submission -------------------------------------------------------------------------

template <typename Voxel>
void TsdfMapper<Voxel>::integrateDepthFrame(const DepthFrameData& frame, const Pose3f& pose, bool async)
{
    // A frozen mapper drops the frame without telling the caller.
    if (isFrozen())
        return;
    submitFrame(pendingFrameOf(frame, pose), async, [this] { runIntegrationWorker(); });
}

// The side images travel with the queued frame, so that a worker that runs after the call has
// returned still reads them (the caller's images may be gone by then).
template <typename Voxel>
void TsdfMapper<Voxel>::integrateDepthFrameWeighted(const DepthFrameData& frame, const Pose3f& pose, bool async,
                                                    const ImageView& weights)
{
    if (isFrozen())
        return;
    PendingFrame item = pendingFrameOf(frame, pose);
    FrameSideImages& side = item.sideImages;
    // Under the kernel's plain rule a pixel weight acts on a block's coarse voxel only: 0.5 gives
    // it an increment of 64 · 0.5 = 32, while the fine voxels keep the increment derived from
    // depth.
    copySideImage(weights, side.width, side.height, 1, side.weights);
    submitFrame(std::move(item), async, [this] { runIntegrationWorker(); });
}

// Supplies the images of the kernel's normal rule, which runs only when weights and normals are
// both present; otherwise the plain rule applies and the mask is not read. A mask value of 0
// leaves the voxel unchanged. The two trailing floats are ignored.
template <typename Voxel>
void TsdfMapper<Voxel>::integrateDepthFrameWithNormals(const DepthFrameData& frame, const Pose3f& pose, bool async,
                                                       const ImageView& weights, const ImageView& mask,
                                                       const ImageView& normals, float, float)
{
    if (isFrozen())
        return;
    PendingFrame item = pendingFrameOf(frame, pose);
    FrameSideImages& side = item.sideImages;
    copySideImage(weights, side.width, side.height, 1, side.weights);
    copySideImage(mask, side.width, side.height, 1, side.mask);
    // Three values per pixel, interleaved: the kernel reads a normal at 3 · pixel.
    copySideImage(normals, side.width, side.height, 3, side.normals);
    submitFrame(std::move(item), async, [this] { runIntegrationWorker(); });
}

template <typename Voxel>
void TsdfMapper<Voxel>::integrateDepthFrameDual(const DepthFrameData& frame, const Pose3f& pose, bool async,
                                                VolumetricMapper* other, bool renderFromOtherScene,
                                                bool meshThisMapper)
{
    if (isFrozen())
        return;
    // Null when other is null or stores a different voxel type; the worker then gets no second
    // mapper. The task captures the bare pointer, so with async the other mapper must outlive the
    // queued work.
    TsdfMapper* second = dynamic_cast<TsdfMapper*>(other);
    // The kernel adds each voxel change to the second mapper's block as well; with the same mapper
    // on both sides every change would count twice.
    if (second == this)
        second = nullptr;
    submitFrame(pendingFrameOf(frame, pose), async, [this, second, renderFromOtherScene, meshThisMapper] {
        runDualIntegrationWorker(second, renderFromOtherScene, meshThisMapper);
    });
}

template <typename Voxel>
void TsdfMapper<Voxel>::integrateDepthFrameDualWeighted(const DepthFrameData& frame, const Pose3f& pose,
                                                        bool async, VolumetricMapper* other,
                                                        bool renderFromOtherScene, bool meshThisMapper,
                                                        const ImageView& weights, int32_t frameWeight)
{
    if (isFrozen())
        return;
    TsdfMapper* second = dynamic_cast<TsdfMapper*>(other);
    if (second == this)
        second = nullptr;
    PendingFrame item = pendingFrameOf(frame, pose);
    copySideImage(weights, item.sideImages.width, item.sideImages.height, 1, item.sideImages.weights);
    // Zero and negative weights fall back to a scale of 1.
    item.sideImages.frameWeightScale = frameWeight > 0 ? frameWeight : 1;
    submitFrame(std::move(item), async, [this, second, renderFromOtherScene, meshThisMapper] {
        runDualIntegrationWorker(second, renderFromOtherScene, meshThisMapper);
    });
}

// ---- reset ------------------------------------------------------------------------------------

template <typename Voxel>
void TsdfMapper<Voxel>::reset()
{
    // Raised before the task is queued, so that a finalisation still fusing waiting frames stops
    // after its current one instead of holding up the reset. The task lowers it last, when the
    // volume is already empty.
    abortIntegration.store(true);
    cxx_dispatch_sync(queue, kDispatchPriorityOrdinary, [this] {
        pendingFrames.clear();
        // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
        std::vector<Block>().swap(blocks);
        BlockMap empty(0, BlockIndexHash<Voxel>(), BlockIndexEqual());
        empty.max_load_factor(1.0f);
        blockIndex.swap(empty);
        std::vector<int32_t>().swap(freeBlocks);
        lastFrameTime = 0.0;
        framesSinceMeshUpdate = 0;
        firstMeshPending = true;
        integrationInFlight.store(false);
        releaseGLResources();
        // With a count of zero, a finalisation that finds no new frames builds and publishes no
        // mesh.
        integratedFrames = 0;
        abortIntegration.store(false);
    });
}

// ---- block allocation -------------------------------------------------------------------------

template <typename Voxel>
typename TsdfMapper<Voxel>::Block* TsdfMapper<Voxel>::markBlock(const BVVector3<int>& index, int32_t known,
                                                                 int16_t stamp, bool far)
{
    // A known position of 0 or more skips the hash lookup, and index is then not read; -1 means
    // look it up and create the block if absent.
    Block* block;
    if (known >= 0) {
        block = &blocks[size_t(known)];
    } else {
        const auto found = blockIndex.find(index);
        if (found == blockIndex.end()) {
            block = &createBlock(index);
            block->coarseOnly = tsdf.coarseFarBlocks && far;
        } else {
            block = &blocks[size_t(found->second)];
        }
    }
    block->stamp = stamp;
    // Coarse-only is set at creation alone and can only be lifted: one near mark makes the kernel
    // update the fine voxels too, and later far marks do not undo it.
    if (block->coarseOnly && !far)
        block->coarseOnly = false;
    return block;
}

template <typename Voxel>
typename TsdfMapper<Voxel>::Block* TsdfMapper<Voxel>::allocateBlocksAround(const BVVector3<float>& point,
                                                                          int16_t stamp, bool far, bool frameMemo,
                                                                          const std::array<int32_t, 8>* found)
{
    const BVVector3<int> v = cubeVoxel(point);
    // Stays null if no corner yields a block. Creating a block may move the whole vector, so this
    // pointer is renewed after each mark, and callers must not keep it across further allocation.
    Block* last = nullptr;
    for (int corner = 0; corner < 8; ++corner) {
        BVVector3<int> b;
        if (!cubeCornerBlock(v, corner, b))
            continue;
        if (!frameMemo) {
            last = markBlock(b, -1, stamp, far);
            continue;
        }
        // A slot holds one block. When another block claims the slot, the displaced one is simply
        // found again through the index, so a collision costs a lookup but creates no duplicate.
        MemoBlock& known = memo.blocks[memoSlot(b, 0)];
        if (known.generation == memo.generation && BlockIndexEqual()(known.key, b)) {
            // Stamped in this frame already; only a first near mark can change it.
            last = &blocks[size_t(known.position)];
            if (far || known.markedNear)
                continue;
            // The empty index is harmless here because the known position takes precedence.
            markBlock({}, known.position, stamp, far);
            known.markedNear = true;
            continue;
        }
        // A block present before the frame is still there at that position; an absent one may
        // have been made since, by an earlier point.
        last = markBlock(b, found && (*found)[size_t(corner)] >= 0 ? (*found)[size_t(corner)] : -1, stamp, far);
        // The memo stores a position, not a pointer, since later corners may make the vector
        // reallocate.
        known = {b, int32_t(last - blocks.data()), memo.generation, !far};
    }
    return last;
}

template <typename Voxel>
typename TsdfMapper<Voxel>::Block& TsdfMapper<Voxel>::createBlock(const BVVector3<int>& index)
{
    int32_t position;
    if (freeBlocks.empty()) {
        blocks.emplace_back(index);
        position = int32_t(blocks.size() - 1);
    } else {
        position = freeBlocks.back();
        freeBlocks.pop_back();
        // Assigning a whole new Block clears the voxels, links and removed stamp left by the
        // previous occupant.
        blocks[size_t(position)] = Block(index);
    }
    // The index entry must exist before linking: linkBlockAt finds the block itself through it and
    // so fills neighbour 0.
    blockIndex[index] = position;
    linkBlockAt(position);
    return blocks[size_t(position)];
}

// Links a new block both ways. Neighbour slot m + 2k + 4n holds the position of the block m, k and
// n steps ahead in x, y and z, so slot 0 is the block itself.
template <typename Voxel>
void TsdfMapper<Voxel>::linkBlockAt(int32_t position)
{
    const BVVector3<int> index = blocks[size_t(position)].index;
    for (int n = 0; n < 2; ++n)
        for (int k = 0; k < 2; ++k)
            for (int m = 0; m < 2; ++m) {
                const int element = m + 2 * k + 4 * n;
                const auto behind = blockIndex.find({index.x + m - 1, index.y + k - 1, index.z + n - 1});
                // Seen from the block behind, the new one lies at the complementary offset. For m
                // = 0, k = n = 1 the element is 6 and the block behind is one step back in x, so
                // its slot 7 − 6 = 1 is set.
                if (behind != blockIndex.end())
                    blocks[size_t(behind->second)].neighbors[size_t(7 - element)] = position;
                const auto ahead = blockIndex.find({index.x + m, index.y + k, index.z + n});
                if (ahead != blockIndex.end())
                    blocks[size_t(position)].neighbors[size_t(element)] = ahead->second;
            }
}

// Always adds at the end and leaves free positions unused, unlike createBlock. The index must not
// be present yet, or the older block would lose its index entry.
template <typename Voxel>
typename TsdfMapper<Voxel>::Block& TsdfMapper<Voxel>::appendBlock(const BVVector3<int>& index)
{
    blocks.emplace_back(index);
    const int32_t position = int32_t(blocks.size() - 1);
    blockIndex[index] = position;
    linkBlockAt(position);
    return blocks.back();
}

template <typename Voxel>
void TsdfMapper<Voxel>::removeBlockAt(int32_t position)
{
    // Ignoring a block already removed keeps its position from entering the free list twice, which
    // would later give two blocks the same place.
    if (position < 0 || size_t(position) >= blocks.size() || blocks[size_t(position)].stamp == kStampRemoved)
        return;
    Block& block = blocks[size_t(position)];
    // Only the blocks behind this one list it as a forward neighbour.
    for (int offset = 1; offset < 8; ++offset) {
        const auto behind = blockIndex.find({block.index.x - (offset & 1), block.index.y - ((offset >> 1) & 1),
                                             block.index.z - ((offset >> 2) & 1)});
        if (behind != blockIndex.end())
            blocks[size_t(behind->second)].neighbors[size_t(offset)] = -1;
    }
    // The block stays in the vector, so all other positions remain valid; the stamp marks the
    // place as empty until createBlock reuses it.
    block.stamp = kStampRemoved;
    blockIndex.erase(block.index);
    if (freeBlocks.capacity() == 0)
        freeBlocks.reserve(kReservedFreePositions);
    freeBlocks.push_back(position);
}

// ---- mesh output ------------------------------------------------------------------------------

template <typename Voxel>
void TsdfMapper<Voxel>::publishMesh(const BigMesh& mesh, bool partial)
{
    // Without a scene mesh nothing is published and meshIsFinal keeps its value.
    if (!sceneMesh)
        return;
    std::lock_guard<std::recursive_mutex> lock(sceneMesh->lock);
    sceneMesh->meshTime = lastFrameTime;
    // Assigning through the base replaces the mesh data only; members declared by SharedMapMesh
    // itself are left alone.
    static_cast<BigMesh&>(*sceneMesh) = mesh;
    meshIsFinal = !partial;
}

// ---- finalisation, successor and release --------------------------------------------------------

template <typename Voxel>
void TsdfMapper<Voxel>::finalizeTriangleMesh(bool wait)
{
    // One finalisation at a time; a caller that waits still waits for the pending one, so that
    // the mesh it goes on to read is final.
    if (!finalizing.exchange(true)) {
        // Set before dispatch, so it already holds while the task waits in the queue;
        // runFinalization clears it.
        integrationInFlight.store(true);
        cxx_dispatch_async(queue, kDispatchPriorityOrdinary, [this] { runFinalization(); });
    }
    if (wait)
        waitForQueue();
}

template <typename Voxel>
void TsdfMapper<Voxel>::runFinalization()
{
    // Frames still waiting in the ring belong to the scan: they are fused before the final mesh.
    // (Frames queued for two mappers at once go into this one alone here.)
    bool fused = false;
    if (pendingFrames.count() > 0) {
        if (!ownContext)
            createSharedRenderer();
        if (ownContext)
            makeGLContextCurrent(ownContext);
        // The abort flag is checked before each frame, so reset() waits for one frame at most
        // here, not for the whole ring.
        while (!abortIntegration.load() && pendingFrames.takeNewest(currentFrame)) {
            integrateCurrentFrame(false);
            fused = true;
        }
    }
    if (integratedFrames > 0) {
        if (!ownContext)
            createSharedRenderer();
        // A mesh that is already final is rebuilt only if this task has just fused further frames.
        if (!isMeshFinal() || fused) {
            remeshBlocks(true);
            BigMesh mesh;
            buildMesh(mesh, nullptr);
            publishMesh(mesh, false);
            if (ownContext)
                makeGLContextCurrent(ownContext);
            if (meshUpdatedCallback)
                meshUpdatedCallback(ownContext, true);
        }
    }
    // A GL context can be current on one thread at a time, so it is let go before the task ends.
    makeGLContextCurrent(nullptr);
    integrationInFlight.store(false);
    // Cleared last: until the mesh is published, further finalisation requests join this one
    // instead of queueing another.
    finalizing.store(false);
}

template <typename Voxel>
void TsdfMapper<Voxel>::createSuccessor(std::unique_ptr<VolumetricMapper>& slot)
{
    // Filling the slot destroys what it held. Were that this mapper, its destructor would wait for
    // the queue from inside a task of that queue.
    if (slot.get() == this) {
        logMessage("ERROR", kLogTag, "a mapper cannot be its own successor's slot");
        return;
    }
    // Waiting frames are dropped, not handed over; the successor also starts without blocks.
    pendingFrames.clear();
    cxx_dispatch_sync(queue, kDispatchPriorityOrdinary, [this, &slot] {
        integrationInFlight.store(false);
        if (sceneMesh) {
            std::lock_guard<std::recursive_mutex> lock(sceneMesh->lock);
            // Ownership is given up before the successor is constructed on the same scene mesh,
            // and only if this mapper still holds it.
            if (sceneMesh->owner == this)
                sceneMesh->owner = nullptr;
        }
        auto successor = std::make_unique<TsdfMapper>(meshUpdatedCallback, sceneMesh, sceneRenderer, options, tsdf);
        // Not a constructor argument, so it has to be carried over separately.
        successor->setFieldOfViewTangent(fieldOfViewTangent);
        slot = std::move(successor);
    });
}

template <typename Voxel>
void TsdfMapper<Voxel>::releaseWorkingData(bool keepSceneMesh)
{
    cxx_dispatch_sync(queue, kDispatchPriorityOrdinary, [this, keepSceneMesh] {
        integrationInFlight.store(false);
        // The blocks keep their voxels, but lookups by index no longer find them. No frame should
        // be fused after this, as it would create second blocks for the same indices.
        BlockMap empty(kReleasedBuckets, BlockIndexHash<Voxel>(), BlockIndexEqual());
        empty.max_load_factor(1.0f);
        blockIndex.swap(empty);
        std::vector<int32_t>().swap(freeBlocks);
        std::vector<Block*>().swap(meshBlocks);
        pendingFrames.clear();
        currentFrame = PendingFrame();
        // Shrinking may move the blocks, so the pointers in meshBlocks had to go first.
        blocks.shrink_to_fit();
        for (Block& block : blocks)
            block.mesh.reset();
        // Keeping the scene mesh also keeps the GPU mesh and the GL resources.
        if (keepSceneMesh)
            return;
        if (sceneMesh) {
            std::lock_guard<std::recursive_mutex> lock(sceneMesh->lock);
            sceneMesh->clear(true);
        }
        if (ownRenderer && ownContext) {
            // GL deletions act on the current context, so the GPU mesh is released only if the
            // mapper's own context could be bound.
            ScopedGLContext previous(ownContext);
            if (previous.bound())
                ownRenderer->releaseGpuMesh();
        }
        releaseGLResources();
    });
}

template <typename Voxel>
void TsdfMapper<Voxel>::releaseFrameBuffers()
{
    // On the queue, after any frame still being integrated: only its tasks use these.
    cxx_dispatch_sync(queue, kDispatchPriorityOrdinary, [this] {
        // Only per-frame buffers go; blocks and their index stay, unlike in releaseWorkingData.
        currentFrame = PendingFrame();
        PointBands().swap(pointBands);
        memo = AllocationMemo();
        std::vector<float>().swap(scratchModelDepth);
        std::vector<float>().swap(depthScratch);
        std::vector<float>().swap(modelDepth);
        std::vector<Block*>().swap(meshBlocks);
        std::vector<std::array<int32_t, 3>>().swap(cutTriangles);
        assembledMesh.clear(true);
        // The model depth renders made a GL context and compiled a shader library for it; the
        // GPU mesh is the scene renderer's and stays.
        releaseGLResources();
    });
}

// These instantiate only the members defined here; the kernel's members are instantiated beside
// their own definitions, so a new voxel type must be added in both places.
template class TsdfMapper<BVVector3<short>>;
template class TsdfMapper<BVVector3<int>>;

} // namespace bv
