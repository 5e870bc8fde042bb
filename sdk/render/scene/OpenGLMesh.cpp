/*
 * Owns the GPU copy of a mesh together with the context it was uploaded on, so that the copy can
 * be deleted later from whichever thread drops the last reference.
 */
#include <KV/OpenGLMesh.h>

#include "render/gl/GLContext.h"
#include "render/mesh/GPUMeshData.h"
#include "render/scene/OpenGLMeshAccess.h"

#include <KV/Mesh.h>

namespace KV {

struct OpenGLMesh::That {
    // Remembered from the upload, because the destructor may run where another context, or none,
    // is current.
    bv::OpenGLContextWrapper* context = nullptr;
    std::unique_ptr<bv::KVGPUMeshData> gpu;
};

// Needs a current GL context on the calling thread; without one, or without a mesh, the result is
// null.
std::shared_ptr<OpenGLMesh> OpenGLMesh::upload(const std::shared_ptr<Mesh>& mesh)
{
    bv::OpenGLContextWrapper* context = bv::currentGLContext();
    if (!mesh || !context)
        return nullptr;
    auto that = new That{context, std::make_unique<bv::KVGPUMeshData>()};
    that->gpu->upload(mesh, true);
    return std::make_shared<OpenGLMesh>(that);
}

// Takes ownership of that, which the destructor deletes.
OpenGLMesh::OpenGLMesh(That* that) : m_that(that) {}

OpenGLMesh::~OpenGLMesh()
{
    if (m_that->gpu) {
        bv::ScopedGLContext scope(m_that->context);
        // unique_ptr::release drops the pointer without running the destructor, so no GL delete is
        // issued against the wrong context.
        if (!scope.bound())
            m_that->gpu.release(); // the context is busy elsewhere: its objects go with it
        m_that->gpu.reset();
    }
    delete m_that;
}

bool OpenGLMesh::hasGeometry() const { return m_that->gpu->hasGeometry(); }
int32_t OpenGLMesh::numberOfMeshes() const { return m_that->gpu->meshCount; }
bool OpenGLMesh::hasPerVertexColors() const { return m_that->gpu->hasColors; }
bool OpenGLMesh::hasPerVertexNormals() const { return m_that->gpu->hasNormals; }
bool OpenGLMesh::hasPerVertexUVTextureCoords() const { return m_that->gpu->hasUVs; }
bool OpenGLMesh::hasTexture() const { return m_that->gpu->hasTexture; }
Matrix4 OpenGLMesh::modelMatrix() const { return m_that->gpu->modelMatrix; }
void OpenGLMesh::setModelMatrix(const Matrix4& matrix) { m_that->gpu->modelMatrix = matrix; }

} // namespace KV

namespace bv {

KVGPUMeshData* gpuMeshDataOf(const KV::OpenGLMesh& mesh) { return mesh.that() ? mesh.that()->gpu.get() : nullptr; }

} // namespace bv
