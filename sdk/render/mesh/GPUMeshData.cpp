/*
 * Moves a public mesh into its GPU record: attribute flags, vertex buffers and, if the mesh has
 * one, its texture split into luma and chroma. An upload reads the flags from the mesh, turns them
 * into an attribute mask, fills the back buffer set and swaps it to the front. Live colour
 * occupies the same texture slots, so while it is on the mesh's own texture is not uploaded.
 */
#include "render/mesh/GPUMeshData.h"

#include "frames/images/CameraImage.h"
#include "frames/images/YCbCrImage.h"
#include "frames/mesh/MeshData.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"

#include <KV/Mesh.h>

namespace bv {

GPUMeshSharedState::GPUMeshSharedState(KVGPUMeshData* ownerData)
    : owner(ownerData), glMesh(std::make_shared<DoubleBufferedGLMesh>())
{
}

void GPUMeshSharedState::uploadTexture(const std::shared_ptr<CameraImage>& image)
{
    // The conversion reads four bytes a pixel; anything else leaves the textures as they were.
    if (!image || image->width <= 0 || image->height <= 0 || !image->holdsRows(4 * int64_t(image->width)))
        return;
    owner->luma.release();
    owner->chroma.release();
    YCbCrImage planes;
    image->convertToYCbCr(planes);
    // A plane that comes back empty, or whose texture cannot be allocated, is skipped; its texture
    // then stays released from above.
    if (planes.luma.width > 0 && owner->luma.allocateLuma(planes.luma.width, planes.luma.height))
        owner->luma.upload(planes.luma.pixels.data());
    if (planes.chroma.width > 0 && owner->chroma.allocateChroma(planes.chroma.width, planes.chroma.height))
        owner->chroma.upload(planes.chroma.pixels.data());
}

KVGPUMeshData::KVGPUMeshData()
    : modelMatrix(KV::Matrix4::identity()), shared(std::make_unique<GPUMeshSharedState>(this))
{
}

KVGPUMeshData::~KVGPUMeshData()
{
    // Has to run while the shared state still exists, since it reaches the children and buffers
    // through it.
    clear();
    luma.release();
    chroma.release();
    shared.reset();
}

uint32_t KVGPUMeshData::uploadMask(bool colors, bool normals, bool uvs)
{
    // Positions, triangles and lines are always included, which gives 7; colours make it 23,
    // normals as well 31, and texture coordinates as well 63.
    return GLMeshBuffers::kPositions | GLMeshBuffers::kTriangles | GLMeshBuffers::kLines |
           (colors ? GLMeshBuffers::kColors : 0u) | (normals ? GLMeshBuffers::kNormals : 0u) |
           (uvs ? GLMeshBuffers::kTexCoords : 0u);
}

void KVGPUMeshData::upload(const std::shared_ptr<KV::Mesh>& mesh, bool staticUpload)
{
    if (!mesh)
        return;
    const int32_t n = mesh->numberOfMeshes();
    hasColors = mesh->hasPerVertexColors(0);
    hasNormals = mesh->hasPerVertexNormals(0);
    hasUVs = mesh->hasPerVertexUVTextureCoords(0);
    const BigMesh& big = bigMeshOf(*mesh);
    hasTexture = n > 0 && big.texture != nullptr;

    DoubleBufferedGLMesh& glMesh = *shared->glMesh;
    // Makes sets usable on the first upload and does nothing to sets already initialised, so it
    // can run each time.
    glMesh.initialize();
    GLMeshBuffers& set = glMesh.lockBack();
    lastUploadMask = uploadMask(hasColors, hasNormals, hasUVs);
    set.upload(big, lastUploadMask, staticUpload ? GLMeshBuffers::kStartOver : GLMeshBuffers::kAppend);
    glMesh.swapAndUnlock();

    // setMeshLiveColor keeps the camera image in the luma texture; uploading here would overwrite
    // it.
    if (hasTexture && !hasLiveColor)
        shared->uploadTexture(big.texture);
    meshCount += n;
}

void KVGPUMeshData::clear()
{
    if (shared) {
        // Recursive: a child empties its own children before this record lets go of it.
        for (auto& child : shared->children)
            if (child)
                child->clear();
        shared->children.clear();
        shared->colorSource.reset();
        // Buffers are emptied only when they were ever made (a GL context is current then).
        if (shared->glMesh && shared->glMesh->isInitialised() && currentGLContext())
            shared->glMesh->clear();
    }
    luma.release();
    chroma.release();
    meshCount = 0;
    hasColors = hasNormals = hasUVs = hasTexture = hasLiveColor = hasChildren = false;
}

bool KVGPUMeshData::hasGeometry() const
{
    if (!shared || !shared->glMesh)
        return false;
    // A pinned set takes precedence and is judged by its triangles alone; the double-buffered mesh
    // also counts with lines only.
    if (shared->pinned)
        return shared->pinned->hasContent(GLMeshBuffers::kDrawableTriangles);
    return shared->glMesh->hasDrawableData();
}

} // namespace bv
