#pragma once

// The private record of KV::DenseMapper: the options, the scene, the mapper's option records as
// the facade fills them, and the mapper.

#include "mapping/MapperOptions.h"
#include "mapping/TsdfBlocks.h"
#include "mapping/VolumetricMapper.h"

#include <KV/BVDispatchDependentObject.h>
#include <KV/DenseMapper.h>

#include <cstdint>
#include <memory>

namespace bv {
class BigMesh;
}

struct KV::DenseMapper::That : public KV::BVDispatchDependentObject
{
    That(std::shared_ptr<Scene> scene, const DenseMapperOptions& options);
    ~That() override;

    // Copies the scene's mesh to the scene's GPU mesh (the mapper calls it, on its queue, after
    // each mesh it publishes, with a context current that shares the scene's objects).
    void uploadSceneMesh();
    // Removes the small connected pieces of the scene's mesh (see finalizeTriangleMesh).
    void removeSmallPieces();

    DenseMapperOptions options;
    std::shared_ptr<Scene> scene;
    bv::MapperOptions mapperOptions;
    bv::TsdfOptions tsdfOptions;
    std::unique_ptr<bv::VolumetricMapper> mapper;
};

namespace bv {

// The mapper options and TSDF options the facade gives a mapper of the public options' type.
MapperOptions denseMapperOptionsOf(const KV::DenseMapperOptions& options);
TsdfOptions denseTsdfOptionsOf(const KV::DenseMapperOptions& options);

// The attribute mask (GLMeshBuffers bits) of a scene mesh upload: positions, triangles and
// normals; colours when they cover the vertices; lines when asked for and present; texture
// coordinates when the mesh has a texture they cover.
uint32_t sceneMeshUploadMask(const BigMesh& mesh, bool withLines);

// The smallest piece finalisation keeps besides the largest: max(8, (0.03 / voxel size)²
// truncated), the quotient taken in double precision and squared in single precision.
int32_t smallestKeptPiece(float voxelSizeMetres);

} // namespace bv
