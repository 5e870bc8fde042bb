#pragma once

// A mesh uploaded to the GPU for rendering with the library: its vertex buffers, attribute flags
// and texture live in the GL context that was current at upload (and the contexts sharing with
// it). Destroying it frees them with that context made current for the moment; when that context
// is busy on another thread they are left to the context's own destruction.

#include <KV/Export.h>
#include <KV/Matrix4.h>

#include <cstdint>
#include <memory>

namespace KV {

class Mesh;

class KV_EXPORT OpenGLMesh
{
public:
    struct That;

    // Uploads mesh into the library's GL context current on the calling thread; null when no
    // such context is current or mesh is null.
    static std::shared_ptr<OpenGLMesh> upload(const std::shared_ptr<Mesh>& mesh);

    explicit OpenGLMesh(That* that);
    ~OpenGLMesh();
    OpenGLMesh(const OpenGLMesh&) = delete;
    OpenGLMesh& operator=(const OpenGLMesh&) = delete;

    // Whether a drawable vertex buffer set is on the GPU.
    bool hasGeometry() const;
    // Sub-meshes uploaded so far.
    int32_t numberOfMeshes() const;
    bool hasPerVertexColors() const;
    bool hasPerVertexNormals() const;
    bool hasPerVertexUVTextureCoords() const;
    // Whether the mesh's texture is on the GPU (as luma and chroma textures).
    bool hasTexture() const;

    Matrix4 modelMatrix() const;
    void setModelMatrix(const Matrix4& matrix);

    That* that() const { return m_that; }

private:
    That* m_that;
};

} // namespace KV
