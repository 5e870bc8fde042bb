#pragma once

// Constant tables of marching cubes. Corners of a cell with lower corner (X, Y, Z) and side s:
//   0 (0,0,0)  1 (s,0,0)  2 (s,s,0)  3 (0,s,0)  4 (0,0,s)  5 (s,0,s)  6 (s,s,s)  7 (0,s,s)
// Edges (corner pair; direction in cell units):
//   0 (0,1;+x) 1 (1,2;+y) 2 (2,3;-x) 3 (3,0;-y) 4 (4,5;+x) 5 (5,6;+y) 6 (6,7;-x) 7 (7,4;-y)
//   8 (0,4;+z) 9 (1,5;+z) 10 (2,6;+z) 11 (3,7;+z)
// A cube index has bit k set when corner k is outside the surface (value >= 0).

#include <array>
#include <cstdint>

namespace marv {

constexpr int kCubeCorners[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                    {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
constexpr int kCubeEdges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                   {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
constexpr int kCubeEdgeDirections[12][3] = {{1, 0, 0},  {0, 1, 0}, {-1, 0, 0}, {0, -1, 0},
                                            {1, 0, 0},  {0, 1, 0}, {-1, 0, 0}, {0, -1, 0},
                                            {0, 0, 1},  {0, 0, 1}, {0, 0, 1},  {0, 0, 1}};

// For each cube index, the twelve-bit mask of the edges whose corners lie on different sides.
constexpr std::array<uint16_t, 256> makeEdgeTable()
{
    std::array<uint16_t, 256> table{};
    for (int index = 0; index < 256; ++index) {
        uint16_t mask = 0;
        for (int e = 0; e < 12; ++e) {
            const int a = (index >> kCubeEdges[e][0]) & 1;
            const int b = (index >> kCubeEdges[e][1]) & 1;
            if (a != b)
                mask = uint16_t(mask | (1u << e));
        }
        table[index] = mask;
    }
    return table;
}
constexpr std::array<uint16_t, 256> kEdgeTable = makeEdgeTable();

extern const int8_t kTriangleTable[256][16];

} // namespace marv
