/*
 * Builds, once per process, the tables that number the segments between points of a block's 5 × 5
 * × 5 grid with 828 keys. Axis edges of the three levels take keys below 480 and the diagonals of
 * double cells the rest, one counter running through both builders. Mapping edges on the high
 * faces to neighbour blocks reads the finished key matrix, so it follows them. A separate table
 * counts the marching cubes triangles that touch no NaN corner. buildTransitionTables must have
 * run before the two plain lookups are used, since neither starts the build.
 */
#include "mapping/multires/MultiResEdgeTables.h"

#include <memory>
#include <mutex>

namespace bv {
namespace multires {

namespace {

constexpr int32_t kGridSide = 5;
constexpr int32_t kGridMax = 4;
constexpr int32_t kAxisKeysPerPoint = 3;
constexpr uint8_t kClassInside = 0;
constexpr uint8_t kClassFace = 1;
constexpr uint8_t kClassUnused = 2;
// Double-cell samples joined to the centre (6), in key order, and the low-face fans.
constexpr int8_t kCentreSpokes[20] = {0, 4, 8, 9, 22, 17, 12, 1, 3, 11, 23, 13, 16, 21, 26, 25, 24, 19, 14, 15};
constexpr int8_t kFaceCentres[3] = {7, 5, 2}; // x-low, y-low, z-low faces
// Each fan joins a face centre to the face's four corners; the links to the midpoints of the
// face's sides are axis edges and have keys already.
constexpr int8_t kFaceSpokes[3][4] = {{0, 8, 26, 16}, {0, 12, 22, 8}, {0, 12, 14, 16}};

int32_t gridIndex(int32_t x, int32_t y, int32_t z) { return x + kGridSide * y + kGridSide * kGridSide * z; }

std::unique_ptr<TransitionTables> tablesStorage;
std::once_flag tablesOnce;
// Indexed by sign mask × 256 + NaN mask.
std::array<uint8_t, 256 * 256> cleanCounts;

// Stores the key under both orders of the end points, so a lookup need not sort them.
void assignSegment(TransitionTables& t, int32_t key, int32_t a, int32_t b)
{
    t.edgeKeyMatrix[size_t(a)][size_t(b)] = uint16_t(key);
    t.edgeKeyMatrix[size_t(b)][size_t(a)] = uint16_t(key);
    t.endPoints[size_t(key)] = {int16_t(a), int16_t(b)};
}

// Level 0 takes keys 0 to 374, level 1 375 to 455 and level 2 456 to 479, from 125, 27 and 8 grid
// points with three keys each. At level 0 a key is therefore 3 × grid index + axis.
void buildAxisEdges(TransitionTables& t, int32_t& k)
{
    for (int32_t level = 0; level < 3; ++level) {
        const int32_t c = 1 << level;
        const int32_t g = 2 * c;
        for (int32_t z = 0; z <= kGridMax; z += c)
            for (int32_t y = 0; y <= kGridMax; y += c)
                for (int32_t x = 0; x <= kGridMax; x += c) {
                    const int32_t ends[3][3] = {{x + c, y, z}, {x, y + c, z}, {x, y, z + c}};
                    // The two coordinates across each axis edge.
                    const int32_t across[3][2] = {{y, z}, {x, z}, {x, y}};
                    for (int32_t axis = 0; axis < 3; ++axis) {
                        const int32_t key = k + axis;
                        const int32_t* e = ends[axis];
                        // An edge that would leave the grid gets no segment, but its key stays
                        // reserved and its end points stay −1.
                        if (e[0] > kGridMax || e[1] > kGridMax || e[2] > kGridMax)
                            continue;
                        assignSegment(t, key, gridIndex(x, y, z), gridIndex(e[0], e[1], e[2]));
                        // An edge lies on a face of a double cell, g wide, when one of its two
                        // cross coordinates is a multiple of g. At level 0 the x edge from (0, 1,
                        // 1) is inside, while the one from (0, 0, 1) is on a face.
                        const uint8_t f = (across[axis][0] % g == 0 || across[axis][1] % g == 0) ? kClassFace
                                                                                                  : kClassInside;
                        if (level == 0) {
                            t.edgeClass[0][size_t(key)] = f;
                        } else if (level == 1) {
                            // A level-1 edge is as long as a double cell of level-0 cells, so it
                            // can only run along that cell's border.
                            t.edgeClass[0][size_t(key)] = kClassFace;
                            t.edgeClass[1][size_t(key)] = f;
                        } else {
                            // Four voxels long, this edge does not fit in a double cell of the
                            // finest level, which is only two wide.
                            t.edgeClass[0][size_t(key)] = kClassUnused;
                            t.edgeClass[1][size_t(key)] = kClassFace;
                        }
                    }
                    k += kAxisKeysPerPoint;
                }
    }
}

// Continues at key 480. The first pass makes 8 centre fans of 20 and 36 face fans of 4, which is
// 304 keys; the second makes 1 and 6, which is 44, and so ends at 828. The loops run up to
// kGridMax so that the low face of a cell starting there also covers the block's high face.
void buildDiagonalEdges(TransitionTables& t, int32_t& k)
{
    for (int32_t e = 1; e <= 2; ++e) {
        const int32_t h = 1 << (e - 1);
        const int32_t span = 1 << e;
        auto& classes = t.edgeClass[size_t(e - 1)];
        for (int32_t z = 0; z <= kGridMax; z += span)
            for (int32_t y = 0; y <= kGridMax; y += span)
                for (int32_t x = 0; x <= kGridMax; x += span) {
                    auto sample = [&](int32_t n) {
                        return gridIndex(x + h * kDoubleCellSamples[n][0], y + h * kDoubleCellSamples[n][1],
                                         z + h * kDoubleCellSamples[n][2]);
                    };
                    auto fan = [&](int32_t centre, const int8_t* spokes, int32_t count, uint8_t cls) {
                        for (int32_t i = 0; i < count; ++i) {
                            assignSegment(t, k, sample(centre), sample(spokes[i]));
                            classes[size_t(k)] = cls;
                            ++k;
                        }
                    };
                    // The 20 spokes leave out the six face centres, because the segments from the
                    // cell centre to those are axis edges with keys of their own. The bounds tests
                    // here and below keep the samples inside the grid.
                    if (x < kGridMax && y < kGridMax && z < kGridMax)
                        fan(6, kCentreSpokes, 20, kClassInside);
                    if (y < kGridMax && z < kGridMax)
                        fan(kFaceCentres[0], kFaceSpokes[0], 4, kClassFace);
                    if (x < kGridMax && z < kGridMax)
                        fan(kFaceCentres[1], kFaceSpokes[1], 4, kClassFace);
                    if (x < kGridMax && y < kGridMax)
                        fan(kFaceCentres[2], kFaceSpokes[2], 4, kClassFace);
                }
    }
}

// Finds the neighbour slot and key for an edge lying on the block's high side, where the same edge
// is on the low side of the next block. Example: key 363 runs from (1, 4, 4) to (2, 4, 4), matches
// slot 19 and becomes (1, 0, 0) to (2, 0, 0), key 3.
void buildNeighbourEdges(TransitionTables& t)
{
    // Tested in order: the three high lines, then the three high faces.
    struct Rule {
        bool onAxis[3];
        int16_t slot;
    };
    // Lines must precede faces: an edge on a high line also satisfies two of the face rules, which
    // would name the wrong block. No rule is needed for the high corner, since a segment has two
    // distinct ends.
    constexpr Rule kRules[6] = {{{false, true, true}, 19}, {{true, false, true}, 18}, {{true, true, false}, 14},
                                {{true, false, false}, 11}, {{false, true, false}, 13}, {{false, false, true}, 17}};
    for (int32_t key = 0; key < kEdgeKeyCount; ++key) {
        // The default, slot −1 with the edge's own key, remains for unused keys and for edges with
        // no high face in common to both ends, such as (3, 0, 0) to (4, 0, 0).
        t.neighbourEdge[size_t(key)] = {-1, int16_t(key)};
        const auto& ends = t.endPoints[size_t(key)];
        if (ends[0] < 0)
            continue;
        int32_t p[2][3];
        for (int32_t i = 0; i < 2; ++i) {
            p[i][0] = ends[size_t(i)] % kGridSide;
            p[i][1] = ends[size_t(i)] / kGridSide % kGridSide;
            p[i][2] = ends[size_t(i)] / (kGridSide * kGridSide);
        }
        for (const Rule& rule : kRules) {
            bool match = true;
            for (int32_t a = 0; a < 3; ++a)
                if (rule.onAxis[a] && (p[0][a] != kGridMax || p[1][a] != kGridMax))
                    match = false;
            if (!match)
                continue;
            for (int32_t i = 0; i < 2; ++i)
                for (int32_t a = 0; a < 3; ++a)
                    if (rule.onAxis[a])
                        p[i][a] = 0;
            // The shifted segment always has a key, because the builders lay the same pattern on
            // the low and high faces.
            const uint16_t mapped =
                t.edgeKeyMatrix[size_t(gridIndex(p[0][0], p[0][1], p[0][2]))][size_t(gridIndex(p[1][0], p[1][1], p[1][2]))];
            t.neighbourEdge[size_t(key)] = {rule.slot, int16_t(mapped)};
            break;
        }
    }
}

void buildCleanCounts()
{
    for (int32_t sign = 0; sign < 256; ++sign)
        for (int32_t nan = 0; nan < 256; ++nan) {
            uint8_t count = 0;
            // A negative entry ends the row, and 16 bounds it.
            for (int32_t i = 0; i < 16 && kCubeTriangleTable[sign][i] >= 0; i += 3) {
                bool clean = true;
                for (int32_t j = 0; j < 3; ++j) {
                    const int8_t* c = kCubeEdgeCorners[kCubeTriangleTable[sign][i + j]];
                    // One NaN corner on any of its three edges rules a triangle out. Cube edge 0
                    // joins corners 0 and 1, so NaN bit 0 or bit 1 drops the triangles that use
                    // it.
                    if ((nan >> c[0]) & 1 || (nan >> c[1]) & 1)
                        clean = false;
                }
                count = uint8_t(count + (clean ? 1 : 0));
            }
            cleanCounts[size_t(sign * 256 + nan)] = count;
        }
}

} // namespace

const int8_t kDoubleCellSamples[27][3] = {
    {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}, {0, 0, 2},
    {1, 0, 2}, {1, 1, 2}, {0, 1, 2}, {2, 0, 0}, {2, 1, 0}, {2, 2, 0}, {1, 2, 0}, {0, 2, 0}, {2, 0, 1},
    {2, 1, 1}, {2, 2, 1}, {1, 2, 1}, {0, 2, 1}, {2, 0, 2}, {2, 1, 2}, {2, 2, 2}, {1, 2, 2}, {0, 2, 2}};

const int8_t kCubeCornerOffsets[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                         {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
const int8_t kCubeEdgeCorners[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                        {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

const TransitionTables& buildTransitionTables()
{
    // Concurrent first callers wait here until one of them has finished. The storage pointer is
    // set last, so a build that throws leaves it null and the next call tries again.
    std::call_once(tablesOnce, [] {
        auto t = std::make_unique<TransitionTables>();
        for (auto& row : t->edgeKeyMatrix)
            row.fill(kNoEdgeKey);
        for (auto& classes : t->edgeClass)
            classes.fill(kClassUnused);
        for (auto& ends : t->endPoints)
            ends = {-1, -1};
        int32_t k = 0;
        buildAxisEdges(*t, k);
        buildDiagonalEdges(*t, k);
        buildNeighbourEdges(*t);
        buildCleanCounts();
        tablesStorage = std::move(t);
    });
    return *tablesStorage;
}

const TransitionTables& transitionTables() { return *tablesStorage; }

// Both masks must lie in 0 to 255.
uint8_t cleanTriangleCount(int32_t signMask, int32_t nanMask) { return cleanCounts[size_t(signMask * 256 + nanMask)]; }

} // namespace multires
} // namespace bv
