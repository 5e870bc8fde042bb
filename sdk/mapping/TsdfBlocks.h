#pragma once

// The records of the voxel-block TSDF volume: 4 × 4 × 4 voxel blocks with one coarse voxel each,
// their per-block surface, the TSDF options and the hash of the block map. A voxel is
// (distance, weight, free-space count) in 16-bit or 32-bit components: 32767 distance units are
// one truncation distance (or, with a depth noise coefficient, four times the largest one).

#include "base/geometry/BVVector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace bv {

constexpr int32_t kBlockEdge = 4;                       // voxels along a block edge
constexpr int32_t kFineVoxels = 64;                     // fine voxels of a block
constexpr int32_t kBlockVoxels = kFineVoxels + 1;       // element 0 is the coarse voxel
constexpr int32_t kFineVertexSlotCount = 375;           // 3 × 5³ edges of the fine grid
constexpr int32_t kCoarseVertexSlotCount = 24;          // 3 × 2³ edges of the coarse grid
// Marker of an edge slot without a vertex; a block owns at most 195 vertices, so 16-bit slot
// entries hold every vertex number and this marker lies outside them.
constexpr int16_t kNoVertex = std::numeric_limits<int16_t>::max();
constexpr int16_t kStampMeshed = -1;                    // unchanged since the last meshing
constexpr int16_t kStampRemoved = -2;                   // removed: the position is free
constexpr int32_t kLargestStamp = 32766;                // frame stamps run 0..32766

// int32_t(floor(x)) without the library call where the truncating conversion is exact and in
// range (a whole float is exact); elsewhere the library's.
inline int32_t floorAsInt(float x)
{
    constexpr float kExactRange = 2147483520.0f; // the largest float below 2³¹
    if (!(std::fabs(x) < kExactRange))
        return int32_t(std::floor(x));
    const int32_t i = int32_t(x);
    return float(i) > x ? i - 1 : i;
}

// The voxel component's value clamped into its range: 16-bit components saturate instead of
// wrapping to the other sign.
template <typename T>
inline T saturated(int64_t value)
{
    return T(std::clamp<int64_t>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// The block map's hash for each voxel kind: the low 16 or 17 bits of a linear form of the block
// coordinates, in 32-bit two's-complement arithmetic.
template <typename Voxel>
struct BlockIndexHash;

template <>
struct BlockIndexHash<BVVector3<short>> {
    static constexpr size_t kBuckets = 65536;
    size_t operator()(const BVVector3<int>& b) const
    {
        const uint32_t h = 16549u * uint32_t(b.y) - 2979u * uint32_t(b.x) - 73u * uint32_t(b.z);
        return h & 0xFFFFu;
    }
};

template <>
struct BlockIndexHash<BVVector3<int>> {
    static constexpr size_t kBuckets = 131072;
    size_t operator()(const BVVector3<int>& b) const
    {
        const uint32_t h = 62557u * uint32_t(b.x) - 48987u * uint32_t(b.y) - 73u * uint32_t(b.z);
        return h & 0x1FFFFu;
    }
};

struct BlockIndexEqual {
    bool operator()(const BVVector3<int>& a, const BVVector3<int>& b) const
    {
        return a.x == b.x && a.y == b.y && a.z == b.z;
    }
};

// The surface of one block: triangles refer to vertices through edge slots of the fine
// (5 × 5 × 5) or the coarse (2 × 2 × 2) sample grid; a slot may lie in a forward neighbour.
struct BlockMesh {
    struct Triangle {
        uint16_t slots[3];
        uint8_t fine; // 1: fine grid, 0: coarse grid
        uint8_t spare;
    };
    std::vector<Triangle> triangles;
    std::vector<BVVector3<float>> vertices; // world metres
    std::vector<BVVector3<float>> normals;
    std::array<int16_t, kFineVertexSlotCount> fineVertexSlots;
    std::array<int16_t, kCoarseVertexSlotCount> coarseVertexSlots;

    BlockMesh()
    {
        fineVertexSlots.fill(kNoVertex);
        coarseVertexSlots.fill(kNoVertex);
    }
};

// One block of 65 voxels. Neighbour links are positions in the mapper's block list.
template <typename Voxel>
struct VoxelBlock {
    std::unique_ptr<Voxel[]> voxels;
    std::unique_ptr<BlockMesh> mesh;
    BVVector3<int> index{};
    std::array<int32_t, 8> neighbors; // offset (sx, sy, sz) ∈ {0,1}³ at sx + 2sy + 4sz; −1 none
    int32_t vertexBase = -1;
    float closestDepth = std::numeric_limits<float>::max();
    int16_t stamp = kStampMeshed;
    bool coarseOnly = false;
    bool ownsVoxels = true;

    VoxelBlock() : VoxelBlock(BVVector3<int>{0, 0, 0}) {}
    explicit VoxelBlock(const BVVector3<int>& at) : voxels(new Voxel[kBlockVoxels]()), index(at)
    {
        neighbors.fill(-1);
    }
    VoxelBlock(VoxelBlock&&) noexcept = default;
    VoxelBlock& operator=(VoxelBlock&&) noexcept = default;
    // A copy owns its voxels and block mesh; a copy-constructed block is not assembled
    // (vertexBase −1), an assigned one keeps its own vertexBase.
    VoxelBlock(const VoxelBlock& other) { copyFrom(other); }
    VoxelBlock& operator=(const VoxelBlock& other)
    {
        if (this != &other) {
            const int32_t keptBase = vertexBase;
            copyFrom(other);
            vertexBase = keptBase;
        }
        return *this;
    }

    Voxel& coarse() { return voxels[0]; }
    const Voxel& coarse() const { return voxels[0]; }
    Voxel& fine(int x, int y, int z) { return voxels[1 + x + 4 * y + 16 * z]; }
    const Voxel& fine(int x, int y, int z) const { return voxels[1 + x + 4 * y + 16 * z]; }

private:
    void copyFrom(const VoxelBlock& other)
    {
        voxels.reset(new Voxel[kBlockVoxels]);
        if (other.voxels)
            std::memcpy(static_cast<void*>(voxels.get()), other.voxels.get(), sizeof(Voxel) * kBlockVoxels);
        if (other.mesh)
            mesh = std::make_unique<BlockMesh>(*other.mesh);
        index = other.index;
        neighbors = other.neighbors;
        vertexBase = -1;
        closestDepth = other.closestDepth;
        stamp = other.stamp;
        coarseOnly = other.coarseOnly;
        ownsVoxels = true;
    }
};

// TSDF-specific options.
struct TsdfOptions {
    bool coarseFarBlocks = false;  // a block first made by a far point is coarse-only
    bool debugViewEnabled = false; // call showDebugView after every frame
    bool accumulateSums = false;   // keep weighted sums without a weight cap instead of the mean
    float maxDepthRatio = std::numeric_limits<float>::quiet_NaN(); // depth > ratio × closest: skipped
    float farDepth = std::numeric_limits<float>::quiet_NaN();      // metres beyond which a point is far
    bool carveFreeSpace = false;   // meshing: a voxel with free-space count ≥ 0 is unobserved
};

} // namespace bv
