#pragma once

// Fuses depth frames taken at known camera poses into a TSDF volume of voxel blocks and keeps the
// triangle mesh of its surface in a KV::Scene, where a KV::DenseTracker on the same scene tracks
// against it and a renderer draws it. Frames are fused on the mapper's own worker thread; the
// scene's mesh changes under the scene's lock, and reaches the scene's GPU mesh when the scene
// has a GL context. The mesh stays in the scene, for its tracker and renderer: neither the mapper
// nor the scene hands it back. Calls come from one thread at a time.

#include <KV/DepthFrame.h>
#include <KV/Export.h>
#include <KV/Matrix4.h>

#include <memory>

namespace KV {

class Scene;

struct KV_EXPORT DenseMapperOptions
{
    DenseMapperOptions();
    DenseMapperOptions(const DenseMapperOptions& other);
    DenseMapperOptions(DenseMapperOptions&& other) noexcept;
    DenseMapperOptions& operator=(const DenseMapperOptions& other);
    DenseMapperOptions& operator=(DenseMapperOptions&& other) noexcept;

    // Whether a mapper can be built from these options: a type, a voxel size, bounds of 0 or
    // more on every axis and mapperSetting8 above 1. A mapper is built from any options; check
    // this first.
    bool isValid() const;

    // 0: voxels of 16-bit block indices; 1: 32-bit block indices, weighted sums and free-space
    // carving; −1: not set.
    int mapperType = -1;
    // Edge length of a voxel, metres; NaN: not set.
    float voxelSizeInMeters;
    // Extent of the mapped volume in voxels along x, y, z; 0: unbounded along that axis.
    Vector3<int> volumeBoundsInVoxels{-1, -1, -1};
    // Sets aside the volume's top voxel row from the mesh (and lets the volume reach 30 % higher).
    bool enableOptionalGroup = false;
    // The mesh also carries its wireframe lines (drawn by the scene's renderer).
    bool mapperFlag2 = false;
    // Largest depth fused, metres; must exceed 1.
    float mapperSetting8 = 4.0f;
};

class KV_EXPORT DenseMapper
{
public:
    struct That;

    // Builds a mapper of options.mapperType into scene's mesh; with another type than 0 or 1
    // no mapper exists and the calls below do nothing.
    DenseMapper(std::shared_ptr<Scene> scene, const DenseMapperOptions& options);
    ~DenseMapper();
    DenseMapper(const DenseMapper&) = delete;
    DenseMapper& operator=(const DenseMapper&) = delete;

    // Queues the frame's depth for fusion at cameraPose (camera-to-world; only its upper 3 × 4
    // part is read). A frame without depth is ignored. Returns at once; a frame that arrives
    // while three wait replaces the oldest of them.
    void integrateDepthFrame(DepthFrame depthFrame, const Matrix4& cameraPose);
    // Fuses the frames still waiting, meshes the whole volume into the scene and removes the
    // mesh's small pieces: the largest connected piece stays, any other stays only with at
    // least max(8, (0.03 m / voxel size)²) triangles. Returns when the mesh is final.
    void finalizeTriangleMesh();
    // Empties the volume (waiting frames are dropped).
    void reset();

    That* that() const { return m_that; }

private:
    That* m_that;
};

} // namespace KV
