#pragma once

// Marching cubes on the zero level of a CPU TSDF volume.

#include <array>
#include <cstdint>
#include <vector>

namespace ntk {
class Mesh;
}

namespace marv {

class CpuTsdfVolume;

// Half-open voxel ranges along x, y and z.
struct VoxelRange
{
    int xBegin = 0, xEnd = 0;
    int yBegin = 0, yEnd = 0;
    int zBegin = 0, zEnd = 0;
};

// Triangle surface as plain arrays: positions in volume coordinates (metres), one unit normal per
// vertex (area-weighted mean of its faces' normals), faces as three vertex indices. Faces are
// wound so that their right-hand-rule normal, like the vertex normals, points into free space
// (towards positive TSDF values).
struct SurfaceArrays
{
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<float, 3>> normals;
    std::vector<std::array<int32_t, 3>> faces;
};

// Extracts the zero level of `volume` over the cells of `range` taken every `step` voxels.
// A cell touching a voxel that was never observed (weight 0) produces nothing, so the surface
// stops at the edge of the observed space. Each edge crossing gives one vertex shared by the
// cells around it. With `centreOffset` the vertices are shifted by half a cell so that voxel
// values sit at voxel centres. The output is replaced. Work is split over the volume's worker
// pool; the vertex and face order is that of one pass over the cells, z outermost, x innermost.
void extractSurface(const CpuTsdfVolume& volume, int step, const VoxelRange& range,
                    bool centreOffset, SurfaceArrays& out);

// Same, into a mesh (vertices, normals and faces; the mesh is cleared first).
void extractMesh(const CpuTsdfVolume& volume, int step, const VoxelRange& range, ntk::Mesh& mesh,
                 bool centreOffset);

} // namespace marv
