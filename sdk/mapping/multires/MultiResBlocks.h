#pragma once

// The records of the multi-resolution TSDF mapper: its options, the integer voxel accumulators,
// the blocks of 4 × 4 × 4 finest voxels that keep their voxels at one of three levels (64, 8 or 1
// voxels), and the per-block mesh with its cell cache.

#include <array>
#include <cfloat>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace bv {

struct MultiResOptions {
    bool reservedFlag0 = false;
    bool debugVoxelCloud = false;     // diagnostic voxel cloud (produces no output)
    float maxDepthRatio = 3.0f;       // skip samples deeper than the block's nearest depth × ratio; NaN: off
    float levelDepth1 = 1.0f;         // metres: depths up to this are integrated at level 0
    float levelDepth2 = 2.0f;         // metres: depths up to this at level 1, deeper ones at level 2
    int32_t freeSpaceMode = 0;        // 0: free space is outside, 1: per cell, 2: per block
    bool recordSourcesAlways = false; // two-mapper integration updates a finer second block too
    bool reservedFlag1 = false;
    bool transitionOption = false;    // fan simplification of the transition cells
    bool reuseCellCache = true;       // unchanged cells keep their triangles
};

constexpr int32_t kMultiResLevels = 3;
constexpr uint8_t kMrNoLevel = 255;
constexpr int32_t kMrBlockSide = 4;   // finest voxels per block axis
constexpr int32_t kNeighbourSlots = 21;
constexpr int16_t kMrStampMeshed = -1;
constexpr int16_t kMrStampReleased = -2;
constexpr int16_t kMrStampTouched = 0x7FFF; // changed outside integration (volume algebra, level change)
constexpr float kFarMinDepth = FLT_MAX;

// Voxels per block at a level: 64, 8, 1.
inline int32_t voxelsAtLevel(int32_t level)
{
    const int32_t side = kMrBlockSide >> level;
    return side * side * side;
}

// The 21 neighbour directions in slot order; slot 0 is the block itself and the opposite of slot i
// (i ≥ 1) is slot 21 − i.
constexpr int8_t kNeighbourOffsets[kNeighbourSlots][3] = {
    {0, 0, 0},  {-1, -1, -1}, {0, -1, -1}, {-1, 0, -1}, {0, 0, -1}, {1, 0, -1}, {0, 1, -1},
    {-1, -1, 0}, {0, -1, 0},  {1, -1, 0},  {-1, 0, 0},  {1, 0, 0},  {-1, 1, 0}, {0, 1, 0},
    {1, 1, 0},  {0, -1, 1},   {-1, 0, 1},  {0, 0, 1},   {1, 0, 1},  {0, 1, 1},  {1, 1, 1}};
constexpr int32_t kSlotPlusX = 11;
constexpr int32_t kSlotPlusY = 13;
constexpr int32_t kSlotPlusXY = 14;
constexpr int32_t kSlotPlusZ = 17;
constexpr int32_t kSlotPlusXZ = 18;
constexpr int32_t kSlotPlusYZ = 19;
constexpr int32_t kSlotPlusXYZ = 20;


struct MultiResVoxel {
    int32_t sdfSum = 0;    // Σ weight × distance scaled to ±32767
    int32_t weight = 0;    // Σ integration weights
    int32_t freeCount = 0; // +16 per sample beyond the band in front of the surface, −16 otherwise
};

struct MultiResTriangle {
    std::array<int16_t, 3> keys{};                    // edge keys of the three vertices
    std::array<std::array<uint8_t, 2>, 3> corners{}; // cell-corner numbers of each edge
    std::array<uint8_t, 3> own{};                     // the vertex lies on an edge of this block
};

struct MultiResCellCacheEntry {
    int8_t cellKey = 0; // x + 4 y + 16 z of the cell's lowest corner
    int8_t triangleCount = 0;
    int16_t firstTriangle = 0;
    int32_t signMask = 0;
    int32_t nanMask = 0;
};

// A block beside a coarser one has 828 edge keys and may own more vertices than a byte numbers.
constexpr uint16_t kMrNoVertex = 0xFFFF;
constexpr size_t kPlainEdgeKeys = 480;
constexpr size_t kAllEdgeKeys = 828;

struct MultiResBlockMesh {
    std::vector<std::array<float, 3>> vertices; // world coordinates
    std::vector<std::array<float, 3>> normals;  // never filled by this mapper
    std::vector<MultiResTriangle> triangles;
    std::vector<MultiResTriangle> previousTriangles;
    std::vector<uint16_t> edgeVertices; // vertex per edge key; kMrNoVertex: none
    int32_t firstVertex = -1;          // first vertex in the assembled mesh; −1: not in it
    int32_t coarserNeighboursAtMeshing = -1;
    uint8_t cacheLevel = kMrNoLevel;
    uint8_t cacheStep = kMrNoLevel;
    uint8_t cacheCursor = kMrNoLevel;
    std::vector<MultiResCellCacheEntry> cells;
    std::vector<MultiResCellCacheEntry> previousCells;
};

struct MultiResBlock {
    std::unique_ptr<MultiResVoxel[]> voxels;  // (4 >> level)³, x fastest; null while the level is unset
    std::unique_ptr<MultiResBlockMesh> mesh;  // created by the first meshing
    std::unique_ptr<std::set<int32_t>> sourceIds; // map ids fused into this block by other mappers
    int32_t x = 0, y = 0, z = 0;
    std::array<int32_t, kNeighbourSlots> neighbours{};
    int32_t coarserNeighbours = 0; // bit i: neighbour i exists and is coarser
    float minDepth = kFarMinDepth;
    int16_t stamp = kMrStampMeshed;
    bool dirty = false;
    uint8_t level = kMrNoLevel;

    MultiResBlock() { neighbours.fill(-1); }
    MultiResBlock(MultiResBlock&&) = default;
    MultiResBlock& operator=(MultiResBlock&&) = default;
    // Deep copies: voxels, mesh and source set.
    MultiResBlock(const MultiResBlock& other) { *this = other; }
    MultiResBlock& operator=(const MultiResBlock& other);

    int32_t voxelCount() const { return level == kMrNoLevel ? 0 : voxelsAtLevel(level); }
    int32_t step() const { return 1 << level; }
    // The voxel covering finest position (x, y, z) (each 0..3).
    MultiResVoxel& voxelAt(int32_t px, int32_t py, int32_t pz)
    {
        const int32_t side = kMrBlockSide >> level;
        return voxels[size_t((px >> level) + side * ((py >> level) + side * (pz >> level)))];
    }
    const MultiResVoxel& voxelAt(int32_t px, int32_t py, int32_t pz) const
    {
        return const_cast<MultiResBlock*>(this)->voxelAt(px, py, pz);
    }
    // Gives the block level L and a zeroed voxel array.
    void allocateLevel(uint8_t newLevel);
    void clearVoxels();
    bool released() const { return stamp == kMrStampReleased; }
};

inline MultiResBlock& MultiResBlock::operator=(const MultiResBlock& other)
{
    if (this == &other)
        return *this;
    level = other.level;
    if (other.voxels) {
        const size_t n = size_t(other.voxelCount());
        voxels.reset(new MultiResVoxel[n]);
        std::copy(other.voxels.get(), other.voxels.get() + n, voxels.get());
    } else {
        voxels.reset();
    }
    mesh = other.mesh ? std::make_unique<MultiResBlockMesh>(*other.mesh) : nullptr;
    sourceIds = other.sourceIds ? std::make_unique<std::set<int32_t>>(*other.sourceIds) : nullptr;
    x = other.x;
    y = other.y;
    z = other.z;
    neighbours = other.neighbours;
    coarserNeighbours = other.coarserNeighbours;
    minDepth = other.minDepth;
    stamp = other.stamp;
    dirty = other.dirty;
    return *this;
}

inline void MultiResBlock::allocateLevel(uint8_t newLevel)
{
    level = newLevel;
    voxels.reset(new MultiResVoxel[size_t(voxelsAtLevel(newLevel))]());
}

inline void MultiResBlock::clearVoxels()
{
    for (int32_t i = 0; i < voxelCount(); ++i)
        voxels[size_t(i)] = MultiResVoxel{};
}

} // namespace bv
