// Construction, reset, mesh assembly and publication, finalisation and the operations the
// multi-resolution mapper does not offer.

#include "mapping/multires/MultiResTsdfMapper.h"

#include "base/Log.h"
#include "base/dispatch/DispatchQueue.h"
#include "mapping/multires/MultiResEdgeTables.h"
#include "render/gl/GLContext.h"
#include "render/scene/SharedMapMesh.h"

#include <cmath>
#include <mutex>

namespace bv {

using namespace multires;

// Joins the small meshes of the voxel blocks into one indexed mesh, publishes it to the scene, and
// starts, empties and winds down the map around them. Reset and finalisation run as tasks on the
// mapper's queue, coordinated with frame pushing through the abort, in-flight and finalizing
// flags. Finalisation drains the waiting frames, remeshes, then passes a mesh from buildMesh to
// publishMesh. Blocks refer to each other by index into one vector, so the index map, the free
// list and the mesh block list are only meaningful together with it.
MultiResTsdfMapper::MultiResTsdfMapper(MeshUpdatedCallback callback, SharedMapMesh* sceneMesh,
                                       MeshRendererVboGLES2* sceneRenderer, const MapperOptions& mapperOptions,
                                       const MultiResOptions& multiResOptions)
    : VolumetricMapper(std::move(callback), sceneMesh, sceneRenderer, mapperOptions), multiRes(multiResOptions)
{
    blockIndex.max_load_factor(1.0f);
    // The hash yields 17-bit values, 0 to 131071, so this many buckets lets each value have its
    // own. With a load factor of 1 the table need not rehash before it holds that many blocks.
    blockIndex.rehash(kIndexBuckets);
    const int32_t* bounds = options.volumeBoundsInVoxels;
    // No positive bound: nothing is rejected for lying outside the bounds.
    unbounded = bounds[0] <= 0 && bounds[1] <= 0 && bounds[2] <= 0;
    buildTransitionTables();
    // The coarsest voxels span four finest ones, so their truncation may reach four times as far.
    maxTruncation *= kMaxTruncationScale;
    // Must follow the widening above: a truncation of 0.05 becomes 0.2, and the factor kept here
    // is then 5, not 20.
    inverseNoiseTruncation = 1.0f / maxTruncation;
    mapId = 0;
}

MultiResTsdfMapper::~MultiResTsdfMapper()
{
    // Raised before the wait so that a finalisation yet to start skips its frames and posts no
    // further worker. Queued tasks capture this object, hence the wait before its members go.
    abortIntegration.store(true);
    waitForQueue();
}

const MultiResBlock* MultiResTsdfMapper::findBlock(const MultiResBlockCoord& coord) const
{
    const auto it = blockIndex.find(coord);
    // The pointer aims into the block vector, so it goes stale once that vector reallocates or is
    // emptied.
    return it == blockIndex.end() ? nullptr : &blocks[size_t(it->second)];
}

void MultiResTsdfMapper::releaseAllBlocks()
{
    // Swapping with a temporary gives the memory back, which clear() would not. The capacity of
    // zero it leaves is what makes runFinalization reserve again.
    std::vector<MultiResBlock>().swap(blocks);
    blockIndex.clear();
    freeBlocks.clear();
    meshBlockList.clear();
}

void MultiResTsdfMapper::reset()
{
    pendingFrames.clear();
    abortIntegration.store(true);
    cxx_dispatch_sync(queue, kDispatchPriorityOrdinary, [this] {
        // Cleared a second time because a frame may have been pushed between the first clearing
        // and this task.
        pendingFrames.clear();
        releaseAllBlocks();
        lastFrameTime = 0.0;
        framesSinceMeshUpdate = 0;
        integrationInFlight.store(false);
        releaseGLResources();
        integratedFrames = 0;
        firstMeshPending = true;
        workingDataReleased.store(false);
        // Lowered last, so the flag stays up until the map is empty and the counters are back at
        // their start.
        abortIntegration.store(false);
    });
}

void MultiResTsdfMapper::publishMesh(const BigMesh& mesh, bool partial)
{
    // Recorded even without a scene mesh, since runFinalization relies on it to avoid building a
    // final mesh twice.
    meshIsFinal = !partial;
    if (!sceneMesh)
        return;
    std::lock_guard<std::recursive_mutex> lock(sceneMesh->lock);
    sceneMesh->meshTime = lastFrameTime;
    // The cast assigns only the BigMesh part; the lock being held and the time just set are left
    // as they are.
    static_cast<BigMesh&>(*sceneMesh) = mesh;
}

// Works in two passes: the first picks the blocks and gives each its offset in the joint vertex
// list, the second writes vertices and faces. A triangle may use vertices owned by a neighbour
// later in the list, so the offsets must all be known before faces are written. A null viewPose
// turns culling off.
void MultiResTsdfMapper::buildMesh(BigMesh& out, const Pose3f* viewPose)
{
    const TransitionTables& tables = transitionTables();
    assembledMesh.vertices.clear();
    assembledMesh.normals.clear();
    assembledMesh.faces.clear();
    meshBlockList.clear();
    cutTriangles.clear();

    const float blockSize = float(kMrBlockSide) * options.voxelSize;
    const float widthLimit = kViewWidthScale * fieldOfViewTangent;
    int32_t vertexCount = 0;
    for (MultiResBlock& block : blocks) {
        if (!block.mesh)
            continue;
        // Cleared before the skips below, so that a released or culled block cannot offer
        // neighbours an offset from an earlier assembly.
        block.mesh->firstVertex = -1;
        if (block.released())
            continue;
        if (viewPose) {
            // With 0.02 m voxels a block is 0.08 m wide, and block x = 2 has its centre at 2.5 ×
            // 0.08 = 0.2 m.
            const BVVector3<float> centre{(float(block.x) + 0.5f) * blockSize, (float(block.y) + 0.5f) * blockSize,
                                          (float(block.z) + 0.5f) * blockSize};
            const BVVector3<float> c = *viewPose * centre;
            // Only the horizontal extent of the view is tested.
            if (c.z > kViewFar || c.z < kViewNear || std::fabs(c.x / c.z) > widthLimit)
                continue;
        }
        meshBlockList.push_back(&block);
        // Two chosen blocks with 10 and 7 vertices get offsets 0 and 10, and the count ends at 17.
        block.mesh->firstVertex = vertexCount;
        vertexCount += int32_t(block.mesh->vertices.size());
    }
    assembledMesh.vertices.reserve(size_t(vertexCount));
    assembledMesh.normals.reserve(size_t(vertexCount));

    for (const MultiResBlock* block : meshBlockList) {
        const MultiResBlockMesh& m = *block->mesh;
        for (const auto& v : m.vertices)
            assembledMesh.vertices.push_back({v[0], v[1], v[2]});
        if (!options.normalsFromFaces)
            for (const auto& n : m.normals)
                assembledMesh.normals.push_back({n[0], n[1], n[2]});
        for (const MultiResTriangle& t : m.triangles) {
            BigMesh::Face face{};
            bool resolved = true;
            for (size_t i = 0; i < 3 && resolved; ++i) {
                const int32_t key = t.keys[i];
                // An edge key resolves to a neighbour slot and the key of the same edge in that
                // neighbour; a negative slot means the block holds the vertex itself.
                const auto& owner = tables.neighbourEdge[size_t(key)];
                if (owner[0] < 0) {
                    const uint16_t local =
                        size_t(key) < m.edgeVertices.size() ? m.edgeVertices[size_t(key)] : kMrNoVertex;
                    resolved = local != kMrNoVertex;
                    face[i] = int32_t(local) + m.firstVertex;
                    continue;
                }
                const MultiResBlock* n = neighbourOf(*block, owner[0]);
                // A neighbour that is absent, unmeshed, culled or without a vertex on that edge
                // drops the whole triangle, so a culled mesh ends short of the blocks left out.
                resolved = n && n->mesh && n->mesh->firstVertex >= 0 &&
                           size_t(owner[1]) < n->mesh->edgeVertices.size() &&
                           n->mesh->edgeVertices[size_t(owner[1])] != kMrNoVertex;
                if (resolved)
                    face[i] = int32_t(n->mesh->edgeVertices[size_t(owner[1])]) + n->mesh->firstVertex;
            }
            if (resolved)
                assembledMesh.faces.push_back(face);
        }
    }
    if (options.normalsFromFaces)
        assembledMesh.computeVertexNormals();
    out = assembledMesh;
    out.setKeptFaceCount(int32_t(out.faces.size()));
    if (options.wireframeLines)
        out.buildWireframeLines();
}

void MultiResTsdfMapper::finalizeTriangleMesh(bool wait)
{
    bool expected = false;
    // The exchange lets one caller post the task; calls made while it is pending or running add no
    // second one.
    if (finalizing.compare_exchange_strong(expected, true)) {
        integrationInFlight.store(true);
        cxx_dispatch_async(queue, kDispatchPriorityOrdinary, [this] { runFinalization(); });
    }
    // A caller that asks to wait also waits for a finalisation that was already pending.
    if (wait)
        waitForQueue();
}

void MultiResTsdfMapper::runFinalization()
{
    // Frames still waiting are part of the final mesh.
    if (!abortIntegration.load()) {
        PendingFrame item;
        while (pendingFrames.takeNewest(item)) {
            currentFrame = std::move(item);
            DepthFrameData& frame = *currentFrame.frame;
            lastFrameTime = frame.metadata.computeExposureTiming().midExposure;
            if (blocks.capacity() == 0)
                blocks.reserve(kReservedBlocks);
            // The side pointers refer to the images held by currentFrame, so they are bound after
            // the move and unbound before the next frame replaces it.
            bindSideImages();
            integrateFrame(frame, {}, currentFrame.pose, nullptr);
            unbindSideImages();
        }
    }
    if (integratedFrames > 0) {
        if (!ownContext)
            createSharedRenderer();
        // When the last published mesh was already final, both the rebuild and the callback are
        // skipped.
        if (!isMeshFinal()) {
            remeshBlocks(true);
            BigMesh mesh;
            buildMesh(mesh, nullptr);
            publishMesh(mesh, false);
            ++finalizationRuns;
            if (ownContext)
                makeGLContextCurrent(ownContext);
            if (meshUpdatedCallback)
                meshUpdatedCallback(ownContext, true);
            makeGLContextCurrent(nullptr);
        }
    }
    integrationInFlight.store(false);
    finalizing.store(false);
    // A frame pushed while this task ran saw the flag set and posted nothing: it is taken now.
    bool expected = false;
    // Tested after both flags are lowered: a frame pushed from then on can start its own worker,
    // and the exchange ensures that only one side posts it.
    if (pendingFrames.count() > 0 && !abortIntegration.load() &&
        integrationInFlight.compare_exchange_strong(expected, true))
        cxx_dispatch_async(queue, kDispatchPriorityOrdinary, [this] { runIntegrationWorker(); });
}

} // namespace bv
