// Transition meshing of the multi-resolution mapper. A block beside a coarser block cannot be
// meshed with plain marching cubes: its side toward that block has samples the coarser one lacks,
// and the two surfaces would not meet. Such a block hides those samples and is meshed in double
// cells: each is split into six square pyramids from its centre to its faces, a face into
// tetrahedra and smaller square pyramids by which of its face samples are valid, and these are
// meshed by marching tetrahedra and by marching cubes on a hexahedron whose low face collapsed
// into the apex. A face toward a coarser block thus uses only its four corners and meets the
// coarser cell's face exactly. A cache keeps the triangles of double cells whose signs did not
// change.

#include "mapping/multires/MultiResTsdfMapper.h"

#include "mapping/multires/MultiResEdgeTables.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace bv {

using namespace multires;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInvalid = -FLT_MAX; // no voxel at this grid point
constexpr int32_t kGridSide = 5;
constexpr int32_t kDoubleCellSampleCount = 27;
constexpr int32_t kCentreSample = 6;
constexpr int32_t kFreeSpacePerCell = 1;
constexpr int32_t kPyramidCorners = 10;

int32_t gridIndex(int32_t x, int32_t y, int32_t z) { return x + kGridSide * (y + kGridSide * z); }

// The six face pyramids: face centre, then the ring around the face (corners at even positions).
constexpr uint8_t kFacePyramids[6][9] = {
    {7, 0, 4, 8, 11, 26, 21, 16, 3},     // x low
    {18, 12, 17, 22, 23, 24, 19, 14, 13}, // x high
    {5, 0, 1, 12, 17, 22, 9, 8, 4},      // y low
    {20, 16, 15, 14, 19, 24, 25, 26, 21}, // y high
    {2, 12, 1, 0, 3, 16, 15, 14, 13},    // z low
    {10, 22, 9, 8, 11, 26, 25, 24, 23},  // z high
};

// The pieces of a face by its validity mask V (bit 4: face centre, bits 3..0: the midpoints at
// ring positions 3, 5, 7, 9). Three corners: the tetrahedron with the apex; four: the square
// pyramid with the apex. −1 ends a piece or the list.
constexpr int8_t kFaceSplit[32][4][4] = {
    {{2, 4, 6, 8}, {-1}, {-1}, {-1}},
    {{-1}}, {{-1}}, {{-1}}, {{-1}}, {{-1}}, {{-1}}, {{-1}},
    {{-1}}, {{-1}}, {{-1}}, {{-1}}, {{-1}}, {{-1}}, {{-1}}, {{-1}},
    {{1, 2, 4, -1}, {1, 4, 6, -1}, {1, 6, 8, -1}, {1, 8, 2, -1}},
    {{1, 9, 2, 4}, {1, 4, 6, -1}, {1, 6, 8, 9}, {-1}},
    {{1, 7, 8, 2}, {1, 2, 4, -1}, {1, 4, 6, 7}, {-1}},
    {{1, 7, 8, 9}, {1, 9, 2, 4}, {1, 4, 6, 7}, {-1}},
    {{1, 5, 6, 8}, {1, 8, 2, -1}, {1, 2, 4, 5}, {-1}},
    {{1, 6, 8, 9}, {1, 9, 2, -1}, {1, 2, 4, 5}, {1, 5, 6, -1}},
    {{1, 5, 6, 7}, {1, 7, 8, 2}, {1, 2, 4, 5}, {-1}},
    {{1, 5, 6, 7}, {1, 7, 8, 9}, {1, 9, 2, 4}, {1, 4, 5, -1}},
    {{1, 3, 4, 6}, {1, 6, 8, -1}, {1, 8, 2, 3}, {-1}},
    {{1, 9, 2, 3}, {1, 3, 4, 6}, {1, 6, 8, 9}, {-1}},
    {{1, 4, 6, 7}, {1, 7, 8, -1}, {1, 8, 2, 3}, {1, 3, 4, -1}},
    {{1, 7, 8, 9}, {1, 9, 2, 3}, {1, 3, 4, 6}, {1, 6, 7, -1}},
    {{1, 3, 4, 5}, {1, 5, 6, 8}, {1, 8, 2, 3}, {-1}},
    {{1, 9, 2, 3}, {1, 3, 4, 5}, {1, 5, 6, 8}, {1, 8, 9, -1}},
    {{1, 3, 4, 5}, {1, 5, 6, 7}, {1, 7, 8, 2}, {1, 2, 3, -1}},
    {{1, 9, 2, 3}, {1, 3, 4, 5}, {1, 5, 6, 7}, {1, 7, 8, 9}},
};

// Marching tetrahedra: corners 0..3, edges as below; case bit i: corner i inside (value ≤ 0).
constexpr int8_t kTetEdgeCorners[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {2, 3}, {1, 3}};
constexpr uint8_t kTetEdgeMasks[16] = {0, 7, 41, 46, 26, 29, 51, 52, 52, 51, 29, 26, 46, 41, 7, 0};
constexpr int8_t kTetTriangles[16][7] = {
    {-1},
    {0, 2, 1, -1},
    {0, 3, 5, -1},
    {2, 1, 5, 5, 1, 3, -1},
    {1, 4, 3, -1},
    {0, 2, 3, 3, 2, 4, -1},
    {5, 0, 4, 4, 0, 1, -1},
    {2, 4, 5, -1},
    {2, 5, 4, -1},
    {5, 4, 0, 0, 4, 1, -1},
    {0, 3, 2, 2, 3, 4, -1},
    {1, 3, 4, -1},
    {2, 5, 1, 1, 5, 3, -1},
    {0, 5, 3, -1},
    {0, 1, 2, -1},
    {-1},
};

// The crossing on the segment from a to b: a + t (b − a), t = −va / (vb − va) (½ when equal).
void crossingPoint(const MultiResTsdfMapper::TransitionCorner& a, const MultiResTsdfMapper::TransitionCorner& b,
                   float out[3])
{
    const float t = b.value == a.value ? 0.5f : -a.value / (b.value - a.value);
    out[0] = float(a.x) + t * float(b.x - a.x);
    out[1] = float(a.y) + t * float(b.y - a.y);
    out[2] = float(a.z) + t * float(b.z - a.z);
}

bool finitePoint(const float p[3]) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// World position of a point of the block's sample grid (finest voxels).
std::array<float, 3> worldOf(const MultiResBlock& block, const float local[3], float voxel)
{
    return {(float(kMrBlockSide * block.x) + local[0] + 0.5f) * voxel,
            (float(kMrBlockSide * block.y) + local[1] + 0.5f) * voxel,
            (float(kMrBlockSide * block.z) + local[2] + 0.5f) * voxel};
}

// The vertex slot of an edge key of a transition piece. Transition keys run past a plain block's
// table, so a table sized for plain meshing (the block had no coarser neighbour when its mesh was
// reset) grows to every key first instead of being written beyond its end.
uint16_t& edgeVertexSlot(MultiResBlockMesh& m, size_t key)
{
    if (key >= m.edgeVertices.size())
        m.edgeVertices.resize(kAllEdgeKeys, kMrNoVertex);
    return m.edgeVertices[key];
}

// Emits the triangles of one marching case of a piece: rows of three edges read backwards (the
// table's third edge gives the first vertex), edges joining the given corners.
template <size_t CornerCount>
void emitPieceTriangles(MultiResBlock& block, float voxel,
                        const MultiResTsdfMapper::TransitionCorner (&corners)[CornerCount],
                        const int8_t (*edgeCorners)[2], const float (*points)[3], const int8_t* row, int32_t rowLength,
                        bool flip, MultiResTsdfMapper::TransitionCellOutput* out)
{
    const TransitionTables& tables = transitionTables();
    MultiResBlockMesh& m = *block.mesh;
    for (int32_t i = 0; i + 2 < rowLength && row[i] >= 0; i += 3) {
        const int32_t order[3] = {row[i + 2], row[i + 1], row[i]};
        bool usable = true;
        MultiResTriangle t;
        for (size_t v = 0; v < 3 && usable; ++v) {
            const int32_t e = order[v];
            const auto& a = corners[size_t(edgeCorners[e][0])];
            const auto& b = corners[size_t(edgeCorners[e][1])];
            const uint16_t key =
                tables.edgeKeyMatrix[size_t(gridIndex(a.x, a.y, a.z))][size_t(gridIndex(b.x, b.y, b.z))];
            usable = finitePoint(points[e]) && key != kNoEdgeKey;
            t.keys[v] = int16_t(key);
            t.corners[v] = {a.sample, b.sample};
            t.own[v] = usable && tables.neighbourEdge[key][0] < 0 ? 1 : 0;
        }
        if (!usable)
            continue;
        std::array<std::array<float, 3>, 3> positions;
        for (size_t v = 0; v < 3; ++v) {
            positions[v] = worldOf(block, points[order[v]], voxel);
            if (!t.own[v])
                continue;
            uint16_t& slot = edgeVertexSlot(m, size_t(t.keys[v]));
            if (slot == kMrNoVertex) {
                slot = uint16_t(m.vertices.size());
                m.vertices.push_back(positions[v]);
            }
        }
        if (flip) {
            std::swap(t.keys[1], t.keys[2]);
            std::swap(t.corners[1], t.corners[2]);
            std::swap(t.own[1], t.own[2]);
            std::swap(positions[1], positions[2]);
        }
        m.triangles.push_back(t);
        if (!out)
            continue;
        const int32_t level = block.level;
        const bool c0 = transitionEdgeClass(t.keys[0], level) == 1;
        const bool c1 = transitionEdgeClass(t.keys[1], level) == 1;
        const bool c2 = transitionEdgeClass(t.keys[2], level) == 1;
        const uint8_t mark = c0 && c1 ? 2 : c0 && c2 ? 1 : c1 && c2 ? 0 : MultiResTsdfMapper::kInnerTriangle;
        out->marks.push_back({mark, uint8_t(out->currentPiece)});
        if (out->collect) {
            const int32_t base = int32_t(out->collectedPositions.size());
            for (const auto& p : positions)
                out->collectedPositions.push_back(p);
            out->collectedTriangles.push_back({base, base + 1, base + 2});
        }
    }
}

} // namespace

void MultiResTsdfMapper::markCoarserSides(const MultiResBlock& block, SampleGrid& grid) const
{
    const int32_t s = block.step();
    const int32_t m = 2 * s - 1;
    // Slots 2..19: the face and edge neighbours (the two corner neighbours share single points,
    // which every level has).
    for (int32_t slot = 2; slot <= 19; ++slot) {
        if (block.neighbours[size_t(slot)] < 0 || !((block.coarserNeighbours >> slot) & 1))
            continue;
        const int8_t* o = kNeighbourOffsets[slot];
        // A fixed coordinate (0 or 4) along the axes toward the neighbour; the others run free.
        int32_t low[3], high[3];
        for (int32_t a = 0; a < 3; ++a) {
            low[a] = o[a] < 0 ? 0 : o[a] > 0 ? kMrBlockSide : 0;
            high[a] = o[a] < 0 ? 0 : o[a] > 0 ? kMrBlockSide : kMrBlockSide;
        }
        for (int32_t z = low[2]; z <= high[2]; z += s)
            for (int32_t y = low[1]; y <= high[1]; y += s)
                for (int32_t x = low[0]; x <= high[0]; x += s) {
                    const bool offCoarse = (o[0] == 0 && (x & m) != 0) || (o[1] == 0 && (y & m) != 0) ||
                                           (o[2] == 0 && (z & m) != 0);
                    if (offCoarse)
                        grid[size_t(gridIndex(x, y, z))] = {kInvalid, kInvalid};
                }
    }
}

void MultiResTsdfMapper::meshTransitionBlock(MultiResBlock& block, SampleGrid& grid)
{
    markCoarserSides(block, grid);
    const int32_t span = 2 * block.step();
    TransitionCellOutput out;
    for (int32_t z = 0; z < kMrBlockSide; z += span)
        for (int32_t y = 0; y < kMrBlockSide; y += span)
            for (int32_t x = 0; x < kMrBlockSide; x += span) {
                out.reset(int32_t(block.mesh->triangles.size()));
                polygonizeDoubleCell(block, grid, x, y, z, out);
            }
}

void MultiResTsdfMapper::polygonizeDoubleCell(MultiResBlock& block, const SampleGrid& grid, int32_t x0, int32_t y0,
                                              int32_t z0, TransitionCellOutput& out)
{
    MultiResBlockMesh& m = *block.mesh;
    const int32_t h = block.step();
    TransitionCorner samples[kDoubleCellSampleCount];
    float raw[kDoubleCellSampleCount];
    for (int32_t n = 0; n < kDoubleCellSampleCount; ++n) {
        TransitionCorner& c = samples[n];
        c.x = x0 + h * kDoubleCellSamples[n][0];
        c.y = y0 + h * kDoubleCellSamples[n][1];
        c.z = z0 + h * kDoubleCellSamples[n][2];
        const Sample& g = grid[size_t(gridIndex(c.x, c.y, c.z))];
        c.value = g.occupied;
        c.sample = uint8_t(n);
        raw[n] = g.value;
    }
    if (multiRes.freeSpaceMode == kFreeSpacePerCell) {
        int32_t positive = 0, inside = 0;
        bool anyFree = false;
        for (const TransitionCorner& c : samples) {
            if (c.value == FLT_MAX)
                anyFree = true;
            else if (c.value > 0.0f)
                ++positive;
            else if (c.value <= 0.0f)
                ++inside; // hidden samples (−FLT_MAX) count here too
        }
        if (anyFree)
            for (int32_t n = 0; n < kDoubleCellSampleCount; ++n)
                if (samples[n].value == FLT_MAX)
                    samples[n].value = positive > 0 && inside > 0 ? raw[n] : kNaN;
    }
    int32_t signMask = 0, nanMask = 0;
    for (int32_t n = 0; n < kDoubleCellSampleCount; ++n) {
        if (std::isnan(samples[n].value))
            nanMask |= 1 << n;
        else if (samples[n].value <= 0.0f)
            signMask |= 1 << n;
    }

    // The cell cache belongs to one level, double-cell size and set of coarser neighbours.
    if (m.cacheLevel != block.level || m.cacheStep != 2 * h ||
        m.coarserNeighboursAtMeshing != block.coarserNeighbours) {
        m.previousCells.clear();
        m.cacheLevel = block.level;
        m.cacheStep = uint8_t(2 * h);
        m.coarserNeighboursAtMeshing = block.coarserNeighbours;
    }
    const int8_t cellKey = int8_t(x0 + 4 * y0 + 16 * z0);
    const MultiResCellCacheEntry* hit = nullptr;
    if (m.cacheCursor < m.previousCells.size() && m.previousCells[m.cacheCursor].cellKey == cellKey) {
        const MultiResCellCacheEntry& entry = m.previousCells[m.cacheCursor];
        ++m.cacheCursor;
        if (entry.signMask == signMask && entry.nanMask == nanMask)
            hit = &entry;
    }

    const size_t firstTriangle = m.triangles.size();
    const float voxel = options.voxelSize;
    if (multiRes.reuseCellCache && hit) {
        cachedDoubleCells.fetch_add(1);
        for (int32_t i = 0; i < hit->triangleCount; ++i) {
            const MultiResTriangle t = m.previousTriangles[size_t(hit->firstTriangle + i)];
            m.triangles.push_back(t);
            for (size_t v = 0; v < 3; ++v) {
                if (!t.own[v])
                    continue;
                uint16_t& slot = edgeVertexSlot(m, size_t(t.keys[v]));
                if (slot != kMrNoVertex)
                    continue;
                float p[3];
                crossingPoint(samples[t.corners[v][0]], samples[t.corners[v][1]], p);
                slot = uint16_t(m.vertices.size());
                m.vertices.push_back(worldOf(block, p, voxel));
            }
        }
    } else {
        computedDoubleCells.fetch_add(1);
        for (int32_t p = 0; p < 6; ++p) {
            out.currentPiece = p;
            TransitionCorner corners[kPyramidCorners];
            corners[0] = samples[kCentreSample];
            for (int32_t i = 0; i < 9; ++i)
                corners[i + 1] = samples[kFacePyramids[p][i]];
            polygonizeFacePyramid(block, corners, (p & 1) != 0, &out);
        }
        if (multiRes.transitionOption)
            simplifyFacePyramidFan(block, out);
    }
    const size_t appended = m.triangles.size() - firstTriangle;
    if (appended > 0)
        m.cells.push_back({cellKey, int8_t(appended), int16_t(firstTriangle), signMask, nanMask});
}

void MultiResTsdfMapper::polygonizeFacePyramid(MultiResBlock& block, const TransitionCorner (&input)[10], bool flip,
                                               TransitionCellOutput* out)
{
    TransitionCorner corners[kPyramidCorners];
    std::copy(input, input + kPyramidCorners, corners);
    int32_t validity = 0;
    constexpr int32_t kValidityCorners[5] = {1, 3, 5, 7, 9};
    for (int32_t i = 0; i < 5; ++i)
        if (corners[kValidityCorners[i]].value != kInvalid)
            validity |= 1 << (4 - i);
    for (int32_t c : {2, 4, 6, 8})
        if (corners[c].value == kInvalid)
            corners[c].value = kNaN;
    for (const auto& piece : kFaceSplit[validity]) {
        if (piece[0] < 0)
            break;
        if (piece[3] < 0) {
            const TransitionCorner tetrahedron[4] = {corners[0], corners[piece[0]], corners[piece[1]],
                                                     corners[piece[2]]};
            polygonizeTetrahedron(block, tetrahedron, flip, out);
        } else {
            // The apex takes the four corners of the hexahedron's low face, whose edges thus
            // never carry a vertex.
            const TransitionCorner hexahedron[8] = {corners[0],        corners[0],        corners[0],
                                                    corners[0],        corners[piece[0]], corners[piece[1]],
                                                    corners[piece[2]], corners[piece[3]]};
            polygonizeHexahedron(block, hexahedron, flip, out);
        }
    }
}

void MultiResTsdfMapper::polygonizeHexahedron(MultiResBlock& block, const TransitionCorner (&corners)[8], bool flip,
                                              TransitionCellOutput* out)
{
    int32_t inside = 0, nan = 0;
    for (int32_t c = 0; c < 8; ++c) {
        if (std::isnan(corners[c].value))
            nan |= 1 << c;
        else if (corners[c].value <= 0.0f)
            inside |= 1 << c;
    }
    if (cleanTriangleCount(inside, nan) == 0)
        return;
    float points[12][3];
    const uint16_t edges = kCubeEdgeTable[inside];
    for (int32_t e = 0; e < 12; ++e)
        if (edges & (1u << e))
            crossingPoint(corners[kCubeEdgeCorners[e][0]], corners[kCubeEdgeCorners[e][1]], points[e]);
    emitPieceTriangles(block, options.voxelSize, corners, kCubeEdgeCorners, points, kCubeTriangleTable[inside], 16,
                       flip, out);
}

void MultiResTsdfMapper::polygonizeTetrahedron(MultiResBlock& block, const TransitionCorner (&corners)[4], bool flip,
                                               TransitionCellOutput* out)
{
    int32_t inside = 0;
    for (int32_t c = 0; c < 4; ++c)
        if (corners[c].value <= 0.0f)
            inside |= 1 << c;
    const uint8_t edges = kTetEdgeMasks[inside];
    if (edges == 0)
        return;
    float points[6][3];
    for (int32_t e = 0; e < 6; ++e)
        if (edges & (1u << e))
            crossingPoint(corners[kTetEdgeCorners[e][0]], corners[kTetEdgeCorners[e][1]], points[e]);
    emitPieceTriangles(block, options.voxelSize, corners, kTetEdgeCorners, points, kTetTriangles[inside], 7, flip,
                       out);
}

} // namespace bv
