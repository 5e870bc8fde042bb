/*
 * Keeps a scene's mesh twice: a CPU copy in a SharedMapMesh that others may hold on to, and a GPU
 * copy drawn by the scene's renderer. setSceneMesh stores the CPU copy first and uploads when the
 * context can be made current, so a scene without a usable context still holds a mesh. The
 * accessors take the shared mesh's lock to read its flags.
 */
#include <KV/Scene.h>

#include "frames/mesh/MeshData.h"
#include "render/gl/OpenGLContextData.h"
#include "render/mesh/GPUMeshData.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SceneAccess.h"
#include "render/scene/SharedMapMesh.h"

#include <KV/Mesh.h>

namespace KV {

struct Scene::That {
    bv::OpenGLContextWrapper* context = nullptr;
    std::shared_ptr<SharedMapMesh> mesh = std::make_shared<SharedMapMesh>();
    // GPU copy of the scene mesh and the renderer drawing it; made on the scene's context.
    std::unique_ptr<bv::KVGPUMeshData> gpu;
    // Can be null while gpu is set, when initialize fails.
    std::unique_ptr<bv::MeshRendererVboGLES2> renderer;
};

Scene::Scene(OpenGLContext* context, uint32_t /*flags*/) : m_that(new That)
{
    m_that->context = bv::wrapperOf(context);
    if (!m_that->context)
        return;
    // If the context can't be made current now, gpu and renderer stay null for the life of the
    // scene.
    bv::ScopedGLContext scope(m_that->context);
    if (!scope.bound())
        return;
    m_that->gpu = std::make_unique<bv::KVGPUMeshData>();
    m_that->renderer = std::make_unique<bv::MeshRendererVboGLES2>();
    if (!m_that->renderer->initialize(m_that->context, m_that->gpu->shared->glMesh))
        m_that->renderer.reset();
}

Scene::~Scene()
{
    if (m_that->gpu || m_that->renderer) {
        bv::ScopedGLContext scope(m_that->context);
        if (scope.bound()) {
            // The renderer goes first because it was initialised with the glMesh belonging to gpu.
            m_that->renderer.reset();
            m_that->gpu.reset();
        } else {
            // The context is busy on another thread: its GL objects go with it, not from here.
            m_that->renderer.release();
            m_that->gpu.release();
        }
    }
    // This drops only the scene's reference to the shared mesh; anyone who got it through
    // sceneMeshOf keeps it alive.
    delete m_that;
}

bool Scene::setSceneMesh(const Mesh& mesh)
{
    const bv::BigMesh& source = ::bigMeshOf(mesh);
    // An empty mesh is refused before anything changes, so the stored one stays.
    if (source.vertices.empty())
        return false;
    SharedMapMesh& shared = *m_that->mesh;
    std::lock_guard<std::recursive_mutex> lock(shared.lock);
    // Only the BigMesh part is overwritten; the placement, the counters and the lock being held
    // here belong to SharedMapMesh and are kept.
    static_cast<bv::BigMesh&>(shared) = source;
    shared.changed = true;
    // Lowered until the upload is done, as the GPU still holds the previous mesh.
    shared.setReady(false);
    if (m_that->gpu) {
        bv::ScopedGLContext scope(m_that->context);
        if (scope.bound()) {
            // The upload takes a shared pointer while the caller gave only a reference, hence the
            // copy.
            m_that->gpu->upload(std::make_shared<Mesh>(mesh), true);
            shared.setReady(true);
        }
    }
    ++shared.updateCount;
    shared.hasModel = true;
    return true;
}

void Scene::clear()
{
    std::lock_guard<std::recursive_mutex> lock(m_that->mesh->lock);
    // Only the flag drops: the vertices, the update count and the ready flag stay as they were.
    m_that->mesh->hasModel = false;
}

bool Scene::hasSceneMesh() const
{
    std::lock_guard<std::recursive_mutex> lock(m_that->mesh->lock);
    return m_that->mesh->hasModel;
}

bool Scene::isSceneMeshUploaded() const
{
    std::lock_guard<std::recursive_mutex> lock(m_that->mesh->lock);
    return m_that->mesh->isReady();
}

int32_t Scene::sceneMeshUpdateCount() const
{
    std::lock_guard<std::recursive_mutex> lock(m_that->mesh->lock);
    return m_that->mesh->updateCount;
}

} // namespace KV

namespace bv {

std::shared_ptr<SharedMapMesh> sceneMeshOf(const KV::Scene& scene) { return scene.that()->mesh; }

// The scene keeps ownership, so the pointer must not outlive it.
MeshRendererVboGLES2* sceneRendererOf(const KV::Scene& scene) { return scene.that()->renderer.get(); }

} // namespace bv
