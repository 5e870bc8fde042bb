#include "reloc/loop_closure/LoopClosureKeyframe.h"

#include "reloc/loop_closure/LoopCloser.h"

#include "frames/camera/CameraModel.h"
#include "mapping/VolumetricMapper.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "frames/depth/DepthFrameData.h"
#include "render/scene/SharedMapMesh.h"

LoopClosureKeyframe::LoopClosureKeyframe() = default;

// The mapper, the extra state and the renderer go first (they may refer to the mesh), then the
// mesh; the rest in reverse order of declaration.
LoopClosureKeyframe::~LoopClosureKeyframe()
{
    source.reset();
    mapper.reset();
    extra.reset();
    renderer.reset();
    mesh.reset();
    detectedPlanes.clear();
    records.clear();
}

void LoopClosureKeyframe::attach(std::unique_ptr<bv::VolumetricMapper> newMapper,
                                 std::unique_ptr<SharedMapMesh> newMesh,
                                 std::shared_ptr<bv::MeshRendererVboGLES2> newRenderer)
{
    mapper.reset();
    mapper = std::move(newMapper);
    mesh = std::move(newMesh);
    renderer = std::move(newRenderer);
}

void LoopClosureKeyframe::compactPosedFrames(bool release)
{
    if (release) {
        for (size_t i = 1; i < posedFrames.size(); ++i)
            posedFrames[i].releaseDepthPixels();
        return;
    }
    if (posedFrames.size() >= 2)
        posedFrames.erase(posedFrames.begin());
}

void LoopClosureKeyframe::releaseColorFrames()
{
    for (PosedDepthFrame& frame : posedFrames)
        frame.colorFrame.reset();
}

void LoopClosureKeyframe::freeze(bool freezeVolume)
{
    finalised = true;
    if (mapper) {
        mapper->setFrozen(freezeVolume);
        // A finished submap takes frames again only when a correction re-fuses it: every finished
        // one kept the working buffers of a full frame (some 25 MB at 640 × 480) and a GL context
        // with its compiled shaders all session.
        mapper->releaseFrameBuffers();
    }
}

void LoopClosureKeyframe::releaseVolume()
{
    // The untouched copy of a moved volume publishes into the mesh too: it goes first.
    source.reset();
    sourcePose = Pose3f();
    mapper.reset();
    mesh.reset();
    renderer.reset();
    std::vector<PosedDepthFrame>().swap(posedFrames);
}

void LoopClosureKeyframe::clearMesh()
{
    if (!mesh)
        return;
    std::lock_guard<std::recursive_mutex> meshLock(mesh->lock);
    mesh->clear(true);
    mesh->setReady(false);
    mesh->changed = false;
    mesh->updateCount = 0;
}

void LoopClosureKeyframe::republishMesh()
{
    mapper->remeshBlocks(true);
    bv::BigMesh rebuilt;
    mapper->buildMesh(rebuilt, nullptr);
    mapper->publishMesh(rebuilt, false);
    // Marked updated for the chunk refresh. The keyframe renderer is lent to every keyframe, so
    // the GPU copy is left to whoever draws this keyframe next.
    if (mesh)
        LoopCloser::uploadMesh(*mesh, nullptr, nullptr);
}

void LoopClosureKeyframe::transformVolume(const Pose3f& newPose, bool keepSource)
{
    if (mapper) {
        if (!source) {
            // The copy takes over the scene mesh from the live volume's successor slot; the
            // live volume publishes into the keyframe mesh again below.
            mapper->createSuccessor(source);
            if (source) {
                source->addVolume(*mapper);
                sourcePose = integratedPose;
            }
        }
        if (source && !sourcePose.hasNaN()) {
            const bool wasFrozen = mapper->isFrozen();
            mapper->reset();
            clearMesh();
            mapper->importVolume(*source, newPose * sourcePose.inversed());
            mapper->setFrozen(wasFrozen);
            republishMesh();
            if (finalised)
                mapper->releaseFrameBuffers();
        }
        if (!keepSource) {
            source.reset();
            sourcePose = Pose3f();
        }
    }
    integratedPose = newPose;
    poseUpdated = false;
}

void LoopClosureKeyframe::refuseAtPose(const Pose3f& newPose)
{
    if (mapper) {
        const bool wasFrozen = mapper->isFrozen();
        mapper->reset();
        mapper->setFrozen(false);
        clearMesh();
        for (PosedDepthFrame& frame : posedFrames) {
            if (!frame.depthFrame || frame.relativePose.hasNaN())
                continue;
            // Released pixels are decoded again as they were first (present ones are used as
            // they are): another conversion would fuse a different depth than the first time.
            const bool released = !frame.hasDepthPixels();
            if (frame.ensureDepthPixels())
                mapper->integrateDepthFrame(*frame.depthFrame, newPose * frame.relativePose, false);
            // The mapper fused its own copy: pixels decoded only for this go again, or every
            // re-fused keyframe would keep all its frames at four times their stored size.
            if (released)
                frame.releaseDepthPixels();
        }
        // One publication of the whole re-fused volume: readers never see it half built.
        republishMesh();
        mapper->setFrozen(wasFrozen);
        if (finalised)
            mapper->releaseFrameBuffers();
    }
    integratedPose = newPose;
    poseUpdated = false;
}
