#pragma once

// Fixtures of the dense-grid mapper's tests: bounded options, a mapper on its own scene mesh that
// counts its publications, and signed-distance fields written straight into the grid.

#include "mapping/densegrid/DenseGridTsdfMapper.h"
#include "mapping_test_support.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace kvdensetest {

using Vec3 = BVVector3<float>;

// The public dense mapper's 16-bit options with a bounded volume of x × y × z voxels.
inline bv::MapperOptions boundedOptions(int32_t x, int32_t y, int32_t z, float voxelSize = 0.01f)
{
    bv::MapperOptions o = kvmaptest::facadeMapperOptions(0, voxelSize);
    o.volumeBoundsInVoxels[0] = x;
    o.volumeBoundsInVoxels[1] = y;
    o.volumeBoundsInVoxels[2] = z;
    return o;
}

struct GridFixture {
    SharedMapMesh sceneMesh;
    int partials = 0;
    int finals = 0;
    bv::DenseGridTsdfMapper mapper;

    explicit GridFixture(const bv::MapperOptions& options, const bv::DenseGridOptions& grid = {})
        : mapper([this](bv::OpenGLContextWrapper*, bool finalMesh) { (finalMesh ? finals : partials)++; },
                 &sceneMesh, nullptr, options, grid)
    {
    }
    int32_t sceneFaces()
    {
        std::lock_guard<std::recursive_mutex> lock(sceneMesh.lock);
        return sceneMesh.faceCount();
    }
};

// Signed distance in truncations (positive outside) at a point in voxel coordinates.
using VoxelField = std::function<float(float i, float j, float k)>;

// Writes field at every voxel (weight 1) and allocates the blocks around the voxels within two
// voxels of the surface, as frames would (truncation: voxels per truncation of the field).
inline void writeField(bv::DenseGridTsdfMapper& mapper, const VoxelField& field, float truncationVoxels)
{
    const float voxel = mapper.mapperOptions().voxelSize;
    std::vector<uint32_t>& data = mapper.voxelData();
    for (int32_t k = 0; k < mapper.gridSizeZ(); ++k)
        for (int32_t j = 0; j < mapper.gridSizeY(); ++j)
            for (int32_t i = 0; i < mapper.gridSizeX(); ++i) {
                const float d = field(float(i), float(j), float(k));
                const auto value = int16_t(std::lround(std::clamp(d, -1.0f, 1.0f) * 32767.0f));
                data[mapper.voxelIndex(i, j, k)] = bv::DenseGridTsdfMapper::packVoxel(value, 1);
                if (std::fabs(d) * truncationVoxels < 2.0f)
                    mapper.markBlocks({(float(i) + 0.5f) * voxel, (float(j) + 0.5f) * voxel, (float(k) + 0.5f) * voxel},
                                      1);
            }
}

inline bool gridIsEmpty(const bv::DenseGridTsdfMapper& mapper)
{
    const std::vector<uint32_t>& data = mapper.voxelData();
    return std::all_of(data.begin(), data.end(), [](uint32_t v) { return v == 0; });
}

// Vertex coordinates in voxels (the grid point the voxel centre stands for).
inline Vec3 inVoxels(const Vec3& world, float voxel)
{
    return {world.x / voxel - 0.5f, world.y / voxel - 0.5f, world.z / voxel - 0.5f};
}

} // namespace kvdensetest
