#include "reloc/loop_closure/LoopClosureKeyframe.h"

#include "frames/camera/CameraModel.h"
#include "mapping/VolumetricMapper.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"

LoopClosureKeyframe::LoopClosureKeyframe() = default;

// The mapper, the extra state and the renderer go first (they may refer to the mesh), then the
// mesh; the rest in reverse order of declaration.
LoopClosureKeyframe::~LoopClosureKeyframe()
{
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
    mapper.reset();
    mesh.reset();
    renderer.reset();
}
