#pragma once

// The standard marching-cubes tables, shared by every mapper that extracts surfaces. Corners of a
// cell: 0 (0,0,0) 1 (1,0,0) 2 (1,1,0) 3 (0,1,0) 4 (0,0,1) 5 (1,0,1) 6 (1,1,1) 7 (0,1,1).
// Edges (corner pair): 0 (0,1) 1 (1,2) 2 (3,2) 3 (0,3) 4 (4,5) 5 (5,6) 6 (7,6) 7 (4,7) 8 (0,4)
// 9 (1,5) 10 (2,6) 11 (3,7); each edge is listed from its lower corner. Bit k of a cube index is
// set when corner k lies inside (value 0 or below).

#include <array>
#include <cstddef>
#include <cstdint>

namespace bv {

constexpr int kCellCorners[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                    {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
// Lower corner, upper corner and axis (0 x, 1 y, 2 z) of each edge.
constexpr int kCellEdges[12][3] = {{0, 1, 0}, {1, 2, 1}, {3, 2, 0}, {0, 3, 1}, {4, 5, 0}, {5, 6, 1},
                                   {7, 6, 0}, {4, 7, 1}, {0, 4, 2}, {1, 5, 2}, {2, 6, 2}, {3, 7, 2}};

constexpr std::array<uint16_t, 256> makeCubeEdgeTable()
{
    std::array<uint16_t, 256> table{};
    for (int index = 0; index < 256; ++index) {
        uint16_t mask = 0;
        for (int e = 0; e < 12; ++e)
            if (((index >> kCellEdges[e][0]) & 1) != ((index >> kCellEdges[e][1]) & 1))
                mask = uint16_t(mask | (1u << e));
        table[std::size_t(index)] = mask;
    }
    return table;
}

// For each cube index, the mask of the edges whose ends lie on different sides.
constexpr std::array<uint16_t, 256> kCubeEdgeTable = makeCubeEdgeTable();

// For each cube index, up to five triangles as triples of edge numbers, ended by -1.
extern const int8_t kCubeTriangleTable[256][16];

} // namespace bv
