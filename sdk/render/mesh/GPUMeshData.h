#pragma once

// The GPU-side copy of a public mesh, behind KV::OpenGLMesh and KV::Scene: a model matrix, the
// attribute flags that choose a shading mode, the mesh texture as luma and chroma textures,
// child meshes, and a double-buffered set of vertex buffers filled from the mesh's bv::BigMesh.
// Every operation runs with a GL context current that shares with the one that made the
// buffers; an upload fills the set not drawn and then flips, so a draw always reads a whole set.

#include "render/gl/TextureObject.h"

#include <KV/Matrix4.h>

#include <memory>
#include <vector>

class CameraImage;
struct ImageMetadata;

namespace KV {
class Mesh;
}

namespace bv {

class BigMesh;
class DoubleBufferedGLMesh;
class GLMeshBuffers;
class KVGPUMeshData;

struct GPUMeshSharedState {
    explicit GPUMeshSharedState(KVGPUMeshData* owner);

    // Replaces the owner's luma and chroma textures by the image's YCbCr 4:2:0 planes.
    void uploadTexture(const std::shared_ptr<CameraImage>& image);

    KVGPUMeshData* owner;
    // The metadata of the live colour camera's latest image (its exposure gain model), for a
    // mesh coloured from the live stream; null otherwise.
    std::shared_ptr<const ImageMetadata> colorSource;
    std::vector<std::shared_ptr<KVGPUMeshData>> children;
    std::shared_ptr<DoubleBufferedGLMesh> glMesh;
    std::shared_ptr<GLMeshBuffers> pinned;
};

class KVGPUMeshData
{
public:
    KVGPUMeshData();
    // clear, then releases the textures (context current).
    ~KVGPUMeshData();
    KVGPUMeshData(const KVGPUMeshData&) = delete;
    KVGPUMeshData& operator=(const KVGPUMeshData&) = delete;

    // Uploads the mesh (replacing what was drawn when staticUpload, else appending a slot).
    void upload(const std::shared_ptr<KV::Mesh>& mesh, bool staticUpload);
    // The attribute mask an upload of these flags uses.
    static uint32_t uploadMask(bool colors, bool normals, bool uvs);
    // Empties children, buffers and textures and resets the counts and flags.
    void clear();
    // Whether a drawable buffer set is ready (the pinned one, else the double-buffered mesh).
    bool hasGeometry() const;

    KV::Matrix4 modelMatrix;
    std::unique_ptr<GPUMeshSharedState> shared;
    TextureObject luma;
    TextureObject chroma;
    int32_t meshCount = 0;
    bool hasColors = false;
    bool hasNormals = false;
    bool hasUVs = false;
    bool hasTexture = false;
    bool hasLiveColor = false;
    bool hasChildren = false;
    // The mask of the last upload (0 before any).
    uint32_t lastUploadMask = 0;
};

} // namespace bv
