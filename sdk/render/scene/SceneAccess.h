#pragma once

// The library's view into a public KV::Scene: its shared map mesh and the renderer drawing it.

#include <memory>

namespace KV {
class Scene;
}
struct SharedMapMesh;

namespace bv {

class MeshRendererVboGLES2;

std::shared_ptr<SharedMapMesh> sceneMeshOf(const KV::Scene& scene);
// Null when the scene has no usable GL context.
MeshRendererVboGLES2* sceneRendererOf(const KV::Scene& scene);

} // namespace bv
