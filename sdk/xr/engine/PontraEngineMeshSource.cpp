/*
 * Looks up the core's map mesh and the scene mesh's placement at each call and keeps neither.
 */
#include "xr/engine/PontraEngineMeshSource.h"

#include "xr/engine/PontraEngineThat.h"

#include "render/mesh/GLMeshBuffers.h"
#include "render/scene/SharedMapMesh.h"

#include <mutex>

namespace PE {

std::shared_ptr<bv::DoubleBufferedGLMesh> PontraEngineMeshSource::renderedMapMesh() const
{
    const KV::PontraEngine::That* that = m_engine.that();
    return that && that->core ? that->core->renderedMapMesh() : nullptr;
}

Pose3f PontraEngineMeshSource::sceneMeshPlacement() const
{
    const KV::PontraEngine::That* that = m_engine.that();
    if (!that || !that->sceneMesh)
        return Pose3f::identity();
    // The placement is copied out under the lock, so a writer that takes the same lock cannot
    // change it mid-read.
    std::lock_guard<std::recursive_mutex> lock(that->sceneMesh->lock);
    return that->sceneMesh->placement;
}

} // namespace PE
