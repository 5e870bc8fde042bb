// The extended integrations of the multi-resolution mapper: a frame with per-pixel side images,
// and one frame fused into two mappers at once with both meshes kept current (the other mapper's
// rebuilt on the global queue while this one's is rebuilt on this mapper's queue).

#include "mapping/multires/MultiResTsdfMapper.h"

#include "base/Log.h"
#include "base/dispatch/DispatchSemaphore.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"

#include <mutex>

namespace bv {

namespace {

constexpr const char* kLogTag = "MultiResTsdfMapper";

} // namespace

// The side images are copied into the queued item before submission, because an async worker may
// run after the memory behind the views is gone. The item is moved into the queue last, so nothing
// may read side after that.
void MultiResTsdfMapper::integrateDepthFrameWithNormals(const DepthFrameData& frame, const Pose3f& pose, bool async,
                                                        const ImageView& weights, const ImageView& mask,
                                                        const ImageView& normals, float floatA, float floatB)
{
    if (workingDataReleased.load()) {
        logMessage("ERROR", kLogTag, "working data released: frame not integrated (reset first)");
        return;
    }
    // Kept on the mapper, not in the queued item, so the latest call's values replace earlier ones
    // even while older frames still wait.
    sideFloatA = floatA;
    sideFloatB = floatB;
    PendingFrame item = pendingFrameOf(frame, pose);
    FrameSideImages& side = item.sideImages;
    copySideImage(weights, side.width, side.height, 1, side.weights);
    copySideImage(mask, side.width, side.height, 1, side.mask);
    copySideImage(normals, side.width, side.height, 3, side.normals);
    submitFrame(std::move(item), async, [this] { runIntegrationWorker(); });
}

// Every case without a usable second mapper ends in second being null, and the frame is then fused
// into this mapper alone.
void MultiResTsdfMapper::integrateDepthFrameDual(const DepthFrameData& frame, const Pose3f& pose, bool async,
                                                 VolumetricMapper* other, bool renderFromOtherScene,
                                                 bool meshThisMapper)
{
    if (workingDataReleased.load()) {
        logMessage("ERROR", kLogTag, "working data released: frame not integrated (reset first)");
        return;
    }
    // The cast gives null both for a null argument and for a volumetric mapper of another type.
    MultiResTsdfMapper* second = dynamic_cast<MultiResTsdfMapper*>(other);
    if (second == this)
        second = nullptr;
    if (second && second->workingDataReleased.load()) {
        logMessage("WARNING", kLogTag, "the other mapper's working data is released: frame fused into this one alone");
        second = nullptr;
    }
    // The task holds second as a plain pointer, so the other mapper must outlive the queued work.
    submitFrame(pendingFrameOf(frame, pose), async, [this, second, renderFromOtherScene, meshThisMapper] {
        runDualIntegrationWorker(second, renderFromOtherScene, meshThisMapper);
    });
}

// Points the side image members at the vectors of currentFrame, with null standing for an image
// that was not supplied. The pointers own nothing and hold only while currentFrame keeps its
// contents, so each bind is paired with unbindSideImages.
void MultiResTsdfMapper::bindSideImages()
{
    const FrameSideImages& side = currentFrame.sideImages;
    sideWeightImage = side.weights.empty() ? nullptr : side.weights.data();
    sideNormalImage = side.normals.empty() ? nullptr : side.normals.data();
    sideMaskImage = side.mask.empty() ? nullptr : side.mask.data();
}

void MultiResTsdfMapper::unbindSideImages()
{
    sideWeightImage = nullptr;
    sideNormalImage = nullptr;
    sideMaskImage = nullptr;
}

// The callback's second argument is the inverse of partial: true announces a full mesh.
void MultiResTsdfMapper::notifyMeshUpdated(bool partial)
{
    if (ownContext)
        makeGLContextCurrent(ownContext);
    if (meshUpdatedCallback)
        meshUpdatedCallback(ownContext, !partial);
}

// Leaves modelOut empty when there is no scene mesh, no model yet, invalid intrinsics, a NaN pose
// or a failed render, so the caller needs no separate error path. The scene lock covers only the
// hasModel test and is released before rendering starts.
void MultiResTsdfMapper::modelDepthFor(MultiResTsdfMapper& source, const KV::Intrinsics& intrinsics,
                                       const Pose3f& pose, std::vector<float>& modelOut)
{
    modelOut.clear();
    if (!source.sceneMesh || !intrinsics.isValid() || pose.hasNaN())
        return;
    {
        std::lock_guard<std::recursive_mutex> lock(source.sceneMesh->lock);
        if (!source.sceneMesh->hasModel)
            return;
    }
    // The pose is camera to world and the renderer gets its inverse. Swapping hands over the
    // rendered buffer without a copy and leaves source.modelDepth empty.
    if (source.renderModelDepth(intrinsics, matrixOfPose(pose.inversed())))
        modelOut.swap(source.modelDepth);
}

void MultiResTsdfMapper::runDualIntegrationWorker(MultiResTsdfMapper* other, bool renderFromOtherScene,
                                                  bool meshThisMapper)
{
    if (!ownContext)
        createSharedRenderer();
    // Tested again because creating the renderer may leave no context.
    if (ownContext)
        makeGLContextCurrent(ownContext);
    drainPendingFrames([this, other, renderFromOtherScene, meshThisMapper] {
        DepthFrameData& frame = *currentFrame.frame;
        const Pose3f pose = currentFrame.pose;
        lastFrameTime = frame.metadata.computeExposureTiming().midExposure;
        // Reserves only while the vector has no storage at all, thus before the first block is
        // stored.
        if (blocks.capacity() == 0)
            blocks.reserve(kReservedBlocksDual);
        if (other) {
            other->lastFrameTime = lastFrameTime;
            if (other->blocks.capacity() == 0)
                other->blocks.reserve(kReservedBlocksDual);
        }
        MultiResTsdfMapper& source = renderFromOtherScene && other ? *other : *this;
        modelDepthFor(source, frame.metadata.intrinsics, pose, scratchModelDepth);
        bindSideImages();
        integrateFrame(frame, scratchModelDepth, pose, other);
        // Neither mesh is touched before this mapper's interval is reached.
        if (framesSinceMeshUpdate >= meshPeriod()) {
            const Pose3f viewPose = pose.inversed();
            cxx_dispatch_semaphore_t otherMeshed;
            // The other mapper's period counts only once this mapper's own has been reached; if it
            // is due earlier, its mesh waits.
            if (other && other->framesSinceMeshUpdate >= other->meshPeriod()) {
                otherMeshed = cxx_dispatch_semaphore_create(0);
                // The other mesh is rebuilt on the global queue while this thread rebuilds its
                // own.
                cxx_dispatch_async(cxx_dispatch_get_global_queue(), kDispatchPriorityOrdinary,
                                   [other, viewPose, otherMeshed] {
                                       other->remeshBlocks(false);
                                       BigMesh mesh;
                                       other->buildMesh(mesh, &viewPose);
                                       other->publishMesh(mesh, true);
                                       cxx_dispatch_semaphore_signal(otherMeshed);
                                   });
            }
            if (meshThisMapper)
                updateAndPublishMesh(viewPose);
            // Waiting here keeps the next frame's integration from changing the other mapper's
            // blocks while they are still being meshed. It is needed even when meshThisMapper is
            // false.
            if (otherMeshed)
                cxx_dispatch_semaphore_wait(otherMeshed, -1);
        }
        // Must come before currentFrame is replaced, or the pointers would dangle.
        unbindSideImages();
    });
    // A GL context can be current on one thread at a time, so it is given up here for use
    // elsewhere.
    makeGLContextCurrent(nullptr);
}

} // namespace bv
