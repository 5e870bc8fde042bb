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
