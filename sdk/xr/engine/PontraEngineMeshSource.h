#pragma once

// The public engine as the mixed-reality renderer's mesh source: the engine core's rendered map
// mesh, placed where the engine's scene mesh sits. Reads the engine each time it is asked, so it
// follows the engine through its initialisation; the engine must outlive it.

#include "render/mixedreality/EngineMeshSource.h"

#include <KV/PontraEngine.h>

namespace PE {

class PontraEngineMeshSource : public bv::EngineMeshSource
{
public:
    explicit PontraEngineMeshSource(const KV::PontraEngine& engine) : m_engine(engine) {}

    // The core's rendered mesh; empty without a core or when the core renders none.
    std::shared_ptr<bv::DoubleBufferedGLMesh> renderedMapMesh() const override;
    // The scene mesh's placement, read under its lock; identity without a scene mesh.
    Pose3f sceneMeshPlacement() const override;

private:
    const KV::PontraEngine& m_engine;
};

} // namespace PE
