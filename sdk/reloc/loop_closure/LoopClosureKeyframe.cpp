#include "reloc/loop_closure/LoopClosureKeyframe.h"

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
    if (!release)
        return;
    for (size_t i = 1; i < posedFrames.size(); ++i)
        posedFrames[i].releaseDepthPixels();
}

void LoopClosureKeyframe::releaseColorFrames()
{
    for (PosedDepthFrame& frame : posedFrames)
        frame.colorFrame.reset();
}

void LoopClosureKeyframe::freeze(bool freezeVolume)
{
    finalised = true;
    if (mapper)
        mapper->setFrozen(freezeVolume);
}

void LoopClosureKeyframe::releaseVolume()
{
    // The untouched copy of a moved volume publishes into the mesh too: it goes first.
    source.reset();
    sourcePose = Pose3f();
    mapper.reset();
    mesh.reset();
    renderer.reset();
}

void LoopClosureKeyframe::republishMesh()
{
    mapper->remeshBlocks(true);
    bv::BigMesh rebuilt;
    mapper->buildMesh(rebuilt, nullptr);
    mapper->publishMesh(rebuilt, false);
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
            mapper->importVolume(*source, newPose * sourcePose.inversed());
            mapper->setFrozen(wasFrozen);
            republishMesh();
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
        if (mesh) {
            std::lock_guard<std::recursive_mutex> meshLock(mesh->lock);
            mesh->clear(true);
        }
        for (PosedDepthFrame& frame : posedFrames)
            if (!frame.relativePose.hasNaN() && frame.ensureDepthPixels())
                mapper->integrateDepthFrame(*frame.depthFrame, newPose * frame.relativePose, false);
        republishMesh();
        mapper->setFrozen(wasFrozen);
    }
    integratedPose = newPose;
    poseUpdated = false;
}
