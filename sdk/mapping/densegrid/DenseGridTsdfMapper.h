#pragma once

// The dense-grid TSDF mapper: one bounded grid of voxels (the volume bounds in voxels, x fastest),
// each a 16-bit scaled signed distance (32767 = one truncation distance) and a 16-bit weight,
// fused from depth frames with camera-to-world poses. Only the 4 × 4 × 4 voxel blocks around
// measured (and disagreeing model) points are allocated and integrated; each block meshes its
// cells by marching cubes and creates the vertices of the cell edges it owns (the level-0 edge
// keys shared with the multi-resolution mapper), so that blocks share the vertices of their
// common edges. The assembled mesh is copied into the scene's shared mesh.
//
// Unlike the block mappers this one is no VolumetricMapper: the volume operations (add,
// subtract, import, successor) do not exist for it.
//
// Threads: integration, meshing, finalisation and reset run on the base's "mapper_queue"; the
// per-block update and meshing of a frame are spread over the global queue. The queries below
// are for tests and tools and read the grid while the queue is idle.
//
// Geometry: voxel (i, j, k) has its centre at ((i, j, k) + 0.5) × voxel size; block b covers
// voxels 4b .. 4b + 3 (a last block per axis may be partial).

#include "mapping/MapperBase.h"

#include <KV/Intrinsics.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

// The two values the engine's mapper factory builds the dense grid with ({0, false} there).
struct DenseGridOptions {
    int16_t meshingDisabled = 0; // low byte non-zero: the integration publishes empty meshes
    bool debugOutput = false;    // diagnostic switch; produces no output
};

struct DenseGridBlock {
    static constexpr int32_t kEdgeKeys = 375;   // 3 edges at each of the 5 × 5 × 5 grid points
    static constexpr uint8_t kNoVertex = 255;   // a block owns at most 192 edges

    int32_t x = 0, y = 0, z = 0;                    // block coordinates
    std::vector<std::array<int16_t, 3>> triangles;  // edge keys of the three vertices
    std::vector<BVVector3<float>> vertices;         // world metres, one per owned edge crossed
    std::vector<BVVector3<float>> normals;          // unit, unless normals come from the faces
    // Grid indices of the blocks at offsets (dx, dy, dz) in {0, 1}³, slot dx + 2 dy + 4 dz
    // (slot 0 is this block); −1 outside the grid.
    std::array<int32_t, 8> neighbours{};
    std::array<uint8_t, kEdgeKeys> edgeVertices{}; // vertex index per owned edge key
    int32_t firstVertex = -1;                      // offset of the vertices in the assembled mesh
    int32_t stamp = 0;                             // stamp of the frame that last touched it
};

class DenseGridTsdfMapper : public MapperBase
{
public:
    static constexpr int32_t kBlockSide = 4;
    static constexpr int32_t kDilationIterations = 7;
    static constexpr float kBlockScale = 0.25f;
    static constexpr int32_t kScaledTruncation = 32767;
    static constexpr int32_t kMaxPlainWeight = 16384;  // weight cap of the plain update
    static constexpr int32_t kMaxNormalWeight = 32767; // weight cap of the normal-weighted update
    // While normal-weighted frames are integrated, cells whose voxel weighs less are not meshed.
    static constexpr int32_t kMinNormalRuleWeight = 1638;
    // The largest grid: voxel indices are 32-bit.
    static constexpr int64_t kMaxVoxels = 2147483647;

    // Throws bv::exception, before allocating the grid, when the voxel size is not positive, when
    // the bounds (after the base's vertical extension, an unbounded volume given the base's
    // nominal cube) are not positive on every axis, or when the grid would hold more voxels than
    // it can index or than can be allocated.
    DenseGridTsdfMapper(MeshUpdatedCallback callback, SharedMapMesh* sceneMesh, MeshRendererVboGLES2* sceneRenderer,
                        const MapperOptions& options, const DenseGridOptions& gridOptions);
    ~DenseGridTsdfMapper() override;

    void integrateDepthFrame(const DepthFrameData& frame, const Pose3f& pose, bool async) override;
    // With a per-pixel weight-decay image (floats), a mask (bytes, 0: the pixel adds nothing;
    // absent: every pixel counts) and camera-space normals (three floats a pixel), the voxels take
    // the normal-weighted update. The images are copied with the frame; the two floats are kept
    // and not used.
    void integrateDepthFrameWithNormals(const DepthFrameData& frame, const Pose3f& pose, bool async,
                                        const ImageView& weights, const ImageView& mask, const ImageView& normals,
                                        float unused0, float unused1) override;
    // Drops the pending frames, deletes every block, zeroes the grid and the counters and
    // releases the GL resources, on the queue. Not on the queue thread.
    void reset() override;
    // The mesh of every block (viewPose is not used).
    void buildMesh(BigMesh& mesh, const Pose3f* viewPose) override;
    // Integrates frames still pending, re-meshes every block and publishes the full mesh (nothing
    // when no frame was integrated since construction or reset).
    void finalizeTriangleMesh(bool wait) override;
    void reservedHook() override {}

    // ---- the volume (queue thread, or tests while idle) ----
    // Fuses one frame seen from pose (camera to world). modelDepth: metres at the frame's pixels
    // (NaN or 0: none), or empty.
    void integrateFrame(DepthFrameData& frame, const std::vector<float>& modelDepth, const Pose3f& pose);
    // Creates (when absent) and stamps the blocks of the 5 × 5 × 5 voxel cube around a world point.
    void markBlocks(const BVVector3<float>& point, int32_t stamp);
    // Re-meshes the blocks touched since the last meshing (every block with force).
    void extractMesh(bool force);
    // Marching cubes over the cell whose lowest corner is voxel 4 × block + (x, y, z).
    void meshDenseCell(DenseGridBlock& block, int32_t x, int32_t y, int32_t z, int32_t minimumWeight);

    // The plain update of a voxel (value, weight) by a sample: depth H, voxel camera depth z,
    // truncation t (metres), masked: the pixel lies near a depth discontinuity.
    static void plainUpdate(int16_t& value, int16_t& weight, float H, float z, float t, bool masked);
    // The normal-weighted update: sigma the pixel's weight decay, N the pixel's unit normal and P
    // the voxel centre, both in camera coordinates.
    static void normalWeightedUpdate(int16_t& value, int16_t& weight, float H, float z, float t, float sigma,
                                     const BVVector3<float>& N, const BVVector3<float>& P);

    static uint32_t packVoxel(int16_t value, int16_t weight)
    {
        return uint32_t(uint16_t(value)) | (uint32_t(uint16_t(weight)) << 16);
    }
    static int16_t voxelValue(uint32_t voxel) { return int16_t(uint16_t(voxel & 0xFFFFu)); }
    static int16_t voxelWeight(uint32_t voxel) { return int16_t(uint16_t(voxel >> 16)); }

    int32_t gridSizeX() const { return sizeX; }
    int32_t gridSizeY() const { return sizeY; }
    int32_t gridSizeZ() const { return sizeZ; }
    std::array<int32_t, 3> blockGridSize() const { return {blocksX, blocksY, blocksZ}; }
    size_t voxelIndex(int32_t i, int32_t j, int32_t k) const
    {
        return size_t(i) + size_t(sizeX) * (size_t(j) + size_t(sizeY) * size_t(k));
    }
    uint32_t voxelAt(int32_t i, int32_t j, int32_t k) const { return voxels[voxelIndex(i, j, k)]; }
    // Tests write fields straight into the grid.
    std::vector<uint32_t>& voxelData() { return voxels; }
    const std::vector<uint32_t>& voxelData() const { return voxels; }
    // The block at block coordinates (b), null when absent or outside the grid.
    const DenseGridBlock* blockAt(int32_t bx, int32_t by, int32_t bz) const;
    DenseGridBlock* blockAt(int32_t bx, int32_t by, int32_t bz)
    {
        return const_cast<DenseGridBlock*>(static_cast<const DenseGridTsdfMapper*>(this)->blockAt(bx, by, bz));
    }
    size_t allocatedBlockCount() const;
    const DenseGridOptions& gridOptions() const { return grid; }
    // The two floats of the last normal-weighted call.
    std::array<float, 2> keptFloats() const { return {keptFloat0, keptFloat1}; }

private:
    void runIntegrationWorker();
    // Integrates the frame in currentFrame (model depth, side images); with publish, updates and
    // publishes the mesh when the mesh period has passed.
    void integrateCurrentFrame(bool publish);
    void runFinalization();
    void publishToScene(const BigMesh& mesh);
    int32_t meshPeriod() const { return firstMeshPending ? options.meshUpdatePeriodFirst : options.meshUpdatePeriod; }
    int32_t blockIndexOf(int32_t bx, int32_t by, int32_t bz) const { return bx + blocksX * (by + blocksY * bz); }
    // Inputs of the block update of one frame.
    struct FrameInputs {
        int32_t stamp = 0;
        KV::Intrinsics intrinsics;
        Pose3f worldToCamera;
        const float* depth = nullptr;
        const uint8_t* discontinuity = nullptr;
        int64_t discontinuityStride = 0;
        bool lensDistortion = false;
    };
    void updateBlock(const DenseGridBlock& block, const FrameInputs& in);
    // The raw value at q (voxel coordinates, integral but on axis) read linearly along axis,
    // coordinates clamped into the grid.
    float rawValueAlong(const float q[3], int axis) const;
    BVVector3<float> vertexNormal(const BVVector3<float>& p, int axis) const;

    DenseGridOptions grid;
    std::vector<std::unique_ptr<DenseGridBlock>> blockGrid;
    std::vector<uint32_t> voxels;
    int32_t sizeX = 0, sizeY = 0, sliceSize = 0, sizeZ = 0;
    int32_t blocksX = 0, blocksY = 0, blocksZ = 0;
    int32_t dilationIterations = kDilationIterations;
    float blockScale = kBlockScale;
    std::vector<DenseGridBlock*> meshBlocks;
    // Side images of the frame being integrated (currentFrame's copies), else null.
    const float* pixelWeightImage = nullptr;
    const uint8_t* pixelMaskImage = nullptr;
    const float* pixelNormalImage = nullptr;
    float keptFloat0 = 0.2f;
    float keptFloat1 = 4.0f;
    std::vector<float> scratchModelDepth;
};

} // namespace bv
