#pragma once

// The process-wide tables of the block mesher of the multi-resolution TSDF mapper. Every mesh
// vertex is named by the edge of the block's 5 × 5 × 5 sample grid it lies on (its edge key), so a
// vertex is made once per block and found again in the neighbouring block that owns it:
//  - keys 0..374, 375..455 and 456..479: the axis edges of levels 0, 1 and 2 (three per grid
//    point, +x, +y, +z, numbered z outermost then y then x; keys of segments leaving the grid are
//    used up but name no edge);
//  - keys 480..827: the diagonal edges of the double cells (2 × 2 × 2 cells) of levels 0 and 1.
// Also the plain marching-cubes tables. Built once (thread-safe) and read-only afterwards.

#include "mapping/MarchingCubesTables.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace bv {
namespace multires {

constexpr int32_t kGridPoints = 125; // 5 × 5 × 5, index x + 5 y + 25 z
constexpr uint16_t kNoEdgeKey = 0xFFFF;
constexpr int32_t kEdgeKeyCount = 828;

struct TransitionTables {
    // Edge key of the segment between grid points n and m (symmetric); kNoEdgeKey: not an edge.
    std::array<std::array<uint16_t, kGridPoints>, kGridPoints> edgeKeyMatrix;
    // Per level (0, 1): 0 inside a double cell, 1 on a face of one, 2 not used at that level.
    std::array<std::array<uint8_t, kEdgeKeyCount>, 2> edgeClass;
    // For edges on the high sides: the neighbour slot that owns the vertex and the key of the
    // same edge there; otherwise (−1, own key).
    std::array<std::array<int16_t, 2>, kEdgeKeyCount> neighbourEdge;
    // End points (grid indices) of each key; −1 for keys that name no segment.
    std::array<std::array<int16_t, 2>, kEdgeKeyCount> endPoints;
};

// The sample numbers of a double cell as (x, y, z) offsets in cell edges from its lowest corner.
extern const int8_t kDoubleCellSamples[27][3];

// Builds the tables on the first call (once per process, safe from any thread); returns them.
const TransitionTables& buildTransitionTables();
// The tables; buildTransitionTables must have run.
const TransitionTables& transitionTables();

inline uint8_t transitionEdgeClass(int32_t key, int32_t level)
{
    return transitionTables().edgeClass[size_t(level)][size_t(key)];
}

// Marching cubes. Corners 0 (0,0,0) 1 (1,0,0) 2 (1,1,0) 3 (0,1,0) 4 (0,0,1) 5 (1,0,1) 6 (1,1,1)
// 7 (0,1,1); edge i joins kCubeEdgeCorners[i]. A sign mask has bit i set when corner i is inside.
extern const int8_t kCubeCornerOffsets[8][3];
extern const int8_t kCubeEdgeCorners[12][2];
// The edge and triangle tables are the mappers' shared ones (the same edges, listed from corner
// to corner in this order).
using bv::kCubeEdgeTable;
using bv::kCubeTriangleTable;
// Triangles of configuration signMask whose edges touch none of the corners in nanMask.
uint8_t cleanTriangleCount(int32_t signMask, int32_t nanMask);

} // namespace multires
} // namespace bv
