// Block meshing of the multi-resolution mapper: marching cubes over each changed block's cells on
// a 5 × 5 × 5 grid of its own and its forward neighbours' samples, vertices named by edge keys and
// made only on the block's own edges, and a per-cell cache that keeps the triangles of cells whose
// corners did not change.

#include "mapping/multires/MultiResTsdfMapper.h"

#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "base/threads/ThreadName.h"
#include "mapping/multires/MultiResEdgeTables.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace bv {

using namespace multires;

namespace {

// Dirty blocks are remeshed in parallel ranges: remeshBlocks splits the block list, and meshBlocks
// resets a block's mesh, fills a sample grid and walks its cells. A grid value is a signed
// distance, NaN for unobserved, FLT_MAX for free space, or −FLT_MAX where nothing was written. The
// reset comes first because it moves the last triangles and cell entries into the previous lists
// that the new pass reads. Cells must then be visited in the same order as last time, since one
// forward cursor matches them to those entries.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kGridSide = 5;
constexpr float kScaledOne = 1.0f / 32767.0f;
constexpr float kFreeSpaceValue = 1.0f;
constexpr uint32_t kBlockRangesPerThread = 8;
constexpr int32_t kFreeSpacePerCell = 1;
constexpr int32_t kFreeSpacePerBlock = 2;

// x runs fastest: (1, 0, 0) is 1, (0, 1, 0) is 5, and the far corner (4, 4, 4) is 124.
int32_t gridIndex(int32_t x, int32_t y, int32_t z) { return x + kGridSide * (y + kGridSide * z); }

} // namespace

// With swap, the last result becomes the cache source of the coming pass and both buffers keep
// their capacity. Without it, the previous lists stay as they were and only the current mesh is
// emptied.
void MultiResTsdfMapper::resetBlockMesh(MultiResBlock& block, bool swap)
{
    if (!block.mesh)
        block.mesh = std::make_unique<MultiResBlockMesh>();
    MultiResBlockMesh& m = *block.mesh;
    if (swap) {
        m.triangles.swap(m.previousTriangles);
        m.cells.swap(m.previousCells);
    }
    m.triangles.clear();
    m.vertices.clear();
    m.normals.clear();
    m.cells.clear();
    m.cacheCursor = 0;
    // Each key starts without a vertex, so the first triangle to touch an own edge makes it. A
    // block beside a coarser one also uses transition keys and needs the longer table.
    m.edgeVertices.assign(block.coarserNeighbours != 0 ? kAllEdgeKeys : kPlainEdgeKeys, kMrNoVertex);
}

void MultiResTsdfMapper::remeshBlocks(bool all)
{
    computedDoubleCells.store(0);
    cachedDoubleCells.store(0);
    const uint32_t ranges = std::max(1u, bv::hardwareThreadCount()) * kBlockRangesPerThread;
    cxx_dispatch_apply_chunked(0, int32_t(blocks.size()), ranges, cxx_dispatch_get_global_queue(),
                               [this, all](uint64_t first, uint64_t end, uint64_t) {
                                   meshBlocks(size_t(first), size_t(end), all);
                               });
    framesSinceMeshUpdate = 0;
    firstMeshPending = false;
}

// Ranges run concurrently. Each writes only the meshes, stamps and flags of its own blocks, but
// gatherSamples reads voxels of neighbours that may lie in another range, so voxels must not
// change meanwhile.
void MultiResTsdfMapper::meshBlocks(size_t first, size_t end, bool force)
{
    SampleGrid grid;
    for (size_t i = first; i < end; ++i) {
        MultiResBlock& block = blocks[i];
        if (block.released() || block.level == kMrNoLevel || !(block.dirty || force))
            continue;
        resetBlockMesh(block, true);
        gatherSamples(block, grid);
        // A block beside a coarser one is meshed in double cells that meet the coarser cells.
        if (block.coarserNeighbours != 0 && block.level < kMultiResLevels - 1) {
            meshTransitionBlock(block, grid);
        } else {
            // Step 1 gives 64 cells, step 2 gives 8 and step 4 a single one. x must stay
            // innermost, as the cache cursor depends on this order.
            const int32_t s = block.step();
            for (int32_t z = 0; z < kMrBlockSide; z += s)
                for (int32_t y = 0; y < kMrBlockSide; y += s)
                    for (int32_t x = 0; x < kMrBlockSide; x += s)
                        meshCell(block, grid, x, y, z);
        }
        block.stamp = kMrStampMeshed;
        block.dirty = false;
    }
}

void MultiResTsdfMapper::gatherSamples(const MultiResBlock& block, SampleGrid& grid) const
{
    // Points that no voxel writes below, such as odd coordinates in a block of step 2, keep
    // −FLT_MAX. Transition meshing reads that as "no sample here", which differs from the NaN of
    // an unobserved voxel.
    grid.fill({-FLT_MAX, -FLT_MAX});
    const int32_t minimumWeight = options.rampBaseOverride;
    auto sampleOf = [minimumWeight](const MultiResVoxel& v) -> Sample {
        // The separate zero test guards the division below when the override is negative.
        if (!(v.weight > minimumWeight) || v.weight == 0)
            return {kNaN, kNaN};
        // The sum holds distances scaled by 32767: a sum of 65534 at weight 4 gives 0.5.
        const float value = float(v.sdfSum) * kScaledOne / float(v.weight);
        // Only a negative freeCount marks the voxel as occupied. Otherwise FLT_MAX stands in,
        // while value keeps the real distance for a later decision.
        return {value, v.freeCount < 0 ? value : FLT_MAX};
    };
    const int32_t s = block.step();
    for (int32_t z = 0; z < kMrBlockSide; z += s)
        for (int32_t y = 0; y < kMrBlockSide; y += s)
            for (int32_t x = 0; x < kMrBlockSide; x += s)
                grid[size_t(gridIndex(x, y, z))] = sampleOf(block.voxelAt(x, y, z));

    // The high faces, lines and corner from the forward neighbours; missing ones leave NaN.
    constexpr int32_t kForward[7] = {kSlotPlusX, kSlotPlusY, kSlotPlusZ, kSlotPlusXY, kSlotPlusXZ, kSlotPlusYZ,
                                     kSlotPlusXYZ};
    for (int32_t slot : kForward) {
        const MultiResBlock* n = neighbourOf(block, slot);
        const int8_t* o = kNeighbourOffsets[slot];
        // The neighbour's own step is used because it may differ in level from this block. A
        // missing neighbour is filled with NaN at this block's step, so cells reaching into it
        // find unobserved corners.
        const int32_t step = n && n->voxels ? n->step() : s;
        // Along an offset axis only the neighbour's first layer is read, and it lands at
        // coordinate 4. For the +X neighbour, its voxel (0, 2, 3) becomes grid point (4, 2, 3).
        const int32_t range[3] = {o[0] ? 1 : kMrBlockSide, o[1] ? 1 : kMrBlockSide, o[2] ? 1 : kMrBlockSide};
        for (int32_t z = 0; z < range[2]; z += step)
            for (int32_t y = 0; y < range[1]; y += step)
                for (int32_t x = 0; x < range[0]; x += step) {
                    Sample& out = grid[size_t(gridIndex(o[0] ? kMrBlockSide : x, o[1] ? kMrBlockSide : y,
                                                        o[2] ? kMrBlockSide : z))];
                    out = n && n->voxels ? sampleOf(n->voxelAt(x, y, z)) : Sample{kNaN, kNaN};
                }
    }

    if (multiRes.freeSpaceMode != kFreeSpacePerBlock)
        return;
    // NaN fails all three comparisons and is counted nowhere.
    int32_t free = 0, positive = 0, inside = 0;
    for (const Sample& sample : grid) {
        if (sample.occupied == FLT_MAX)
            ++free;
        else if (sample.occupied > 0.0f)
            ++positive;
        else if (sample.occupied <= 0.0f)
            ++inside;
    }
    if (free == 0)
        return;
    // Free samples take part, with their real distance, only when the block has at least two
    // positive samples and one inside. Otherwise they become NaN and yield no surface.
    const bool keep = positive >= 2 && inside >= 1;
    for (Sample& sample : grid)
        if (sample.occupied == FLT_MAX)
            sample.occupied = keep ? sample.value : kNaN;
}

void MultiResTsdfMapper::meshCell(MultiResBlock& block, const SampleGrid& grid, int32_t x, int32_t y, int32_t z)
{
    const TransitionTables& tables = transitionTables();
    MultiResBlockMesh& m = *block.mesh;
    const int32_t level = block.level;
    const int32_t s = 1 << level;
    float value[8];
    for (int32_t c = 0; c < 8; ++c)
        value[c] = grid[size_t(gridIndex(x + s * kCubeCornerOffsets[c][0], y + s * kCubeCornerOffsets[c][1],
                                         z + s * kCubeCornerOffsets[c][2]))]
                       .occupied;
    if (multiRes.freeSpaceMode == kFreeSpacePerCell) {
        int32_t positive = 0, inside = 0;
        bool anyFree = false;
        for (float v : value) {
            if (v == FLT_MAX)
                anyFree = true;
            else if (v > 0.0f)
                ++positive;
            else if (v <= 0.0f)
                ++inside;
        }
        // A free corner becomes +1 only if another corner is inside and either a positive corner
        // exists or side images are bound. Otherwise it counts as unobserved.
        if (anyFree)
            for (float& v : value)
                if (v == FLT_MAX)
                    v = inside > 0 && (positive > 0 || sideImagesBound()) ? kFreeSpaceValue : kNaN;
    }
    // A corner sets a bit in at most one mask. A distance of exactly 0 counts as inside, and a NaN
    // corner looks like an outside one in signMask.
    int32_t signMask = 0, nanMask = 0;
    for (int32_t c = 0; c < 8; ++c) {
        if (std::isnan(value[c]))
            nanMask |= 1 << c;
        else if (value[c] <= 0.0f)
            signMask |= 1 << c;
    }

    // The cell cache.
    if (m.cacheLevel != level || m.cacheStep != s) {
        // Old entries describe corners and edge keys of another cell size, so none may match after
        // a change of level or step.
        m.previousCells.clear();
        m.cacheLevel = uint8_t(level);
        m.cacheStep = uint8_t(s);
        m.coarserNeighboursAtMeshing = block.coarserNeighbours;
    }
    // The largest key is 3 + 12 + 48 = 63, which fits in eight bits.
    const int8_t cellKey = int8_t(x + 4 * y + 16 * z);
    const MultiResCellCacheEntry* hit = nullptr;
    // Only cells that produced triangles have entries, so a differing key means this cell had none
    // and the cursor waits. On a matching key it moves on even if the masks differ, keeping later
    // cells aligned.
    if (m.cacheCursor < m.previousCells.size() && m.previousCells[m.cacheCursor].cellKey == cellKey) {
        const MultiResCellCacheEntry& entry = m.previousCells[m.cacheCursor];
        ++m.cacheCursor;
        if (entry.signMask == signMask && entry.nanMask == nanMask)
            hit = &entry;
    }
    // This return must follow the cursor step. A cell that lost its surface would otherwise leave
    // the cursor on its old entry, and the later cells would all miss.
    if (kCubeEdgeTable[signMask] == 0)
        return;

    // Grid-point coordinates of the cell corners, for vertex positions.
    auto cornerPoint = [&](int32_t c, float* out) {
        out[0] = float(x + s * kCubeCornerOffsets[c][0]);
        out[1] = float(y + s * kCubeCornerOffsets[c][1]);
        out[2] = float(z + s * kCubeCornerOffsets[c][2]);
    };
    // Values −0.25 and 0.75 give t = 0.25, half a grid unit along an edge of step 2. Equal values
    // take the midpoint instead of dividing by zero, and a NaN corner gives a NaN point.
    auto crossing = [&](int32_t a, int32_t b, float* out) {
        const float va = value[a];
        const float vb = value[b];
        const float t = vb == va ? 0.5f : -va / (vb - va);
        float pa[3], pb[3];
        cornerPoint(a, pa);
        cornerPoint(b, pb);
        for (int32_t i = 0; i < 3; ++i)
            out[i] = pa[i] + t * (pb[i] - pa[i]);
    };
    const float voxel = options.voxelSize;
    // The index is stored before the push, so it names the new vertex. Positions refer to voxel
    // centres: block 2 with local 1.25 lies at 8 + 1.25 + 0.5 = 9.75 voxels.
    auto makeVertex = [&](int32_t key, const float* local) {
        m.edgeVertices[size_t(key)] = uint16_t(m.vertices.size());
        m.vertices.push_back({(float(kMrBlockSide * block.x) + local[0] + 0.5f) * voxel,
                              (float(kMrBlockSide * block.y) + local[1] + 0.5f) * voxel,
                              (float(kMrBlockSide * block.z) + local[2] + 0.5f) * voxel});
    };

    const size_t firstTriangle = m.triangles.size();
    // Equal masks keep the triangles valid, but the distances may have moved. Vertices are
    // therefore interpolated afresh from the current values, using the corner pairs stored in each
    // triangle.
    if (multiRes.reuseCellCache && hit) {
        for (int32_t i = 0; i < hit->triangleCount; ++i) {
            const MultiResTriangle& t = m.previousTriangles[size_t(hit->firstTriangle + i)];
            m.triangles.push_back(t);
            for (size_t v = 0; v < 3; ++v)
                if (t.own[v] && m.edgeVertices[size_t(t.keys[v])] == kMrNoVertex) {
                    float p[3];
                    crossing(t.corners[v][0], t.corners[v][1], p);
                    makeVertex(t.keys[v], p);
                }
        }
    } else if (cleanTriangleCount(signMask, nanMask) > 0) {
        // Edge keys of the cell's twelve edges.
        const int32_t n = kMrBlockSide / s + 1;
        // Each level has its own key range with three edges (x, y, z) per grid point: 3 · 5³ = 375
        // keys for level 0, then 3 · 3³ = 81 for level 1, which puts level 2 at 456.
        const int32_t base = level == 0 ? 0 : level == 1 ? 375 : 456;
        const int32_t p = (x >> level) + n * (y >> level) + n * n * (z >> level);
        int32_t keys[12];
        // At level 1, cell (2, 0, 0) has n = 3 and p = 1, so its first x edge is 375 + 3 = 378.
        // Adding 1, n or n² to p moves one point along x, y or z.
        keys[0] = base + 3 * p;
        keys[1] = base + 3 * (p + 1) + 1;
        keys[2] = base + 3 * (p + n);
        keys[3] = base + 3 * p + 1;
        keys[4] = base + 3 * (p + n * n);
        keys[5] = keys[4] + 4;
        keys[6] = base + 3 * (p + n + n * n);
        keys[7] = keys[4] + 1;
        keys[8] = base + 3 * p + 2;
        keys[9] = base + 3 * (p + 1) + 2;
        keys[10] = keys[2] + 5;
        keys[11] = keys[2] + 2;
        float points[12][3];
        const uint16_t edges = kCubeEdgeTable[signMask];
        for (int32_t e = 0; e < 12; ++e)
            if (edges & (1u << e))
                crossing(kCubeEdgeCorners[e][0], kCubeEdgeCorners[e][1], points[e]);
        const int8_t* row = kCubeTriangleTable[signMask];
        for (int32_t i = 0; i < 15 && row[i] >= 0; i += 3) {
            const int32_t order[3] = {row[i + 2], row[i + 1], row[i]};
            // An edge from an inside corner to a NaN corner still appears in the table row. Its
            // point is not finite, so just that triangle is dropped and the others in the cell
            // stay.
            bool finite = true;
            for (int32_t e : order)
                for (int32_t a = 0; a < 3; ++a)
                    finite = finite && std::isfinite(points[e][a]);
            if (!finite)
                continue;
            MultiResTriangle t;
            for (size_t v = 0; v < 3; ++v) {
                const int32_t e = order[v];
                t.keys[v] = int16_t(keys[e]);
                t.corners[v] = {uint8_t(kCubeEdgeCorners[e][0]), uint8_t(kCubeEdgeCorners[e][1])};
                // Edges that map to a neighbour's edge get no vertex here; the triangle keeps just
                // their key.
                t.own[v] = tables.neighbourEdge[size_t(keys[e])][0] < 0 ? 1 : 0;
                if (t.own[v] && m.edgeVertices[size_t(keys[e])] == kMrNoVertex)
                    makeVertex(keys[e], points[e]);
            }
            m.triangles.push_back(t);
        }
    }
    const size_t appended = m.triangles.size() - firstTriangle;
    // firstTriangle indexes the current list, which becomes previousTriangles at the next swapping
    // reset, so the entry stays correct then.
    if (appended > 0)
        m.cells.push_back({cellKey, int8_t(appended), int16_t(firstTriangle), signMask, nanMask});
}

} // namespace bv
