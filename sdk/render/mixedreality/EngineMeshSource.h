#pragma once

// What the mixed-reality renderer draws of a tracking engine: the engine's current GPU map mesh
// and where that mesh sits in the world. Declared here, below the engine, and implemented by it,
// so the renderer draws the engine's mesh without knowing the engine.

#include "base/geometry/Pose3.h"

#include <KV/Matrix4.h>
#include <KV/PontraEngineRenderer.h>

#include <memory>

namespace bv {

class DoubleBufferedGLMesh;

class EngineMeshSource
{
public:
    virtual ~EngineMeshSource();
    // The mesh the engine renders its map into; empty when it has none.
    virtual std::shared_ptr<DoubleBufferedGLMesh> renderedMapMesh() const = 0;
    // World from mesh (rigid, metres): the engine's scene-mesh placement, identity for a new mesh.
    virtual Pose3f sceneMeshPlacement() const = 0;
};

// Draws the source's mesh at its placement, seen through projection × modelView, as
// KV::PontraEngineRenderer::renderMesh draws a mesh. Nothing happens before the renderer's
// initialize or when the source has no initialised mesh. Call with the renderer's context (or
// one sharing with it) current.
void renderEngineMesh(KV::PontraEngineRenderer& renderer, const EngineMeshSource& source,
                      const KV::Matrix4& projection, const KV::Matrix4& modelView,
                      KV::PontraEngineRenderer::RenderingMode mode, float alpha = 1.0f);

} // namespace bv
