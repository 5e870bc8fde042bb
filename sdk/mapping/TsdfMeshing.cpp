// Surface extraction of the TSDF mapper's blocks and the assembly of the block meshes into one
// mesh. Each block is polygonized by marching cubes over its fine grid (its voxel centres and
// those of its forward neighbours) and, next to coarse-only blocks or when coarse-only itself,
// over its coarse grid (block centres). A vertex lives in the block that owns its edge: the edge
// slot of a grid point with a coordinate n − 1 belongs to the forward neighbour in that direction
// at coordinate 0. Triangles keep slots; the assembly resolves them into the joined vertices.

#include "mapping/MarchingCubesTables.h"
#include "mapping/TsdfMapper.h"

#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "base/threads/ThreadName.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace bv {

namespace {

// Turns the stored voxel distances into triangles in two separate stages. remeshBlocks runs
// meshBlockRange in parallel over the changed blocks: each block's samples are decoded into two
// small grids, cell by cell polygonized, and the result is kept in that block's own mesh.
// buildMesh then walks the block meshes serially and never looks at voxels, so voxel changes reach
// its output only after a remeshBlocks. The stages are tied together by the vertex slots, by the
// neighbour positions of the blocks and by the block stamps, which must not change while the
// ranges run.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// A finite marker rather than NaN: it can be found again with ==, while the test for inside (≤ 0)
// still fails for it as it does for NaN.
constexpr float kUnobserved = std::numeric_limits<float>::max();
constexpr int32_t kFineCellsPerAxis = 4;
// 5 × 5 × 5 fine and 2 × 2 × 2 coarse samples; callers of fillBlockGrids must provide buffers of
// these sizes.
constexpr int32_t kFineSamples = 125;
constexpr int32_t kCoarseSamples = 8;
// A weighted-with-normals integration meshes only blocks whose coarse voxel weighs this much.
constexpr int32_t kMinNormalRuleWeight = 1638;
constexpr uint32_t kMeshRangesPerThread = 8;
// View culling of the assembly (metres, and the widening of the field-of-view tangent).
constexpr float kFarthestBlockDepth = 8.0f;
constexpr float kNearestBlockDepth = 0.15f;
constexpr double kViewTangentMargin = 1.25;
constexpr size_t kReservedCutTriangles = 40000;

// Owner of each edge slot: the forward neighbour element and the slot there.
struct SlotOwner {
    uint8_t element;
    uint16_t slot;
};

// Slot numbers run 3 × (x + N·y + N²·z) + axis. The element gets bit 0, 1 or 2 for each of x, y, z
// that equals N − 1, and that coordinate wraps to 0 in the owner. For N = 5, the y edge at point
// (4, 2, 0) has slot 3 × 14 + 1 = 43 and belongs to element 1, slot 3 × 10 + 1 = 31. buildMesh
// repeats this arithmetic, so both must change together.
template <int32_t N>
constexpr std::array<SlotOwner, 3 * N * N * N> makeSlotOwners()
{
    std::array<SlotOwner, 3 * N * N * N> table{};
    for (int32_t z = 0; z < N; ++z)
        for (int32_t y = 0; y < N; ++y)
            for (int32_t x = 0; x < N; ++x)
                for (int32_t a = 0; a < 3; ++a) {
                    const int32_t s = 3 * (x + N * y + N * N * z) + a;
                    const int32_t e = (x == N - 1 ? 1 : 0) + (y == N - 1 ? 2 : 0) + (z == N - 1 ? 4 : 0);
                    const int32_t owned = 3 * ((x % (N - 1)) + N * (y % (N - 1)) + N * N * (z % (N - 1))) + a;
                    table[size_t(s)] = {uint8_t(e), uint16_t(owned)};
                }
    return table;
}

constexpr std::array<SlotOwner, kFineVertexSlotCount> kFineSlotOwners = makeSlotOwners<5>();
constexpr std::array<SlotOwner, kCoarseVertexSlotCount> kCoarseSlotOwners = makeSlotOwners<2>();

// x runs fastest, then y, then z. With n = 2 this is sx + 2·sy + 4·sz, the numbering of the
// neighbour elements, which is why the coarse grid can be indexed by element directly.
inline int32_t sampleIndex(int32_t n, int32_t x, int32_t y, int32_t z) { return x + n * (y + n * z); }

} // namespace

// ---- decoding and grids -----------------------------------------------------------------------

template <typename Voxel>
float TsdfMapper<Voxel>::decodedValue(const Voxel& voxel, int32_t minimumWeight) const
{
    // The weight test comes first, so with a minimum of 0 or more the division by the weight below
    // never sees zero. Comparing in 64 bits serves both voxel widths.
    if (int64_t(voxel.y) <= int64_t(minimumWeight))
        return kNaN;
    if (tsdf.carveFreeSpace && voxel.z >= 0)
        return kUnobserved;
    // A stored distance of 32767 is one truncation. With sums, 65534 at weight 4 gives 2 / 4 = 0.5
    // truncations.
    float value = float(voxel.x) / float(kScaledTruncation);
    if (tsdf.accumulateSums)
        value /= float(voxel.y);
    return value;
}

// Everything starts as NaN, so absent and removed neighbours need no further handling: their
// samples simply stay unknown. The coarse grid is filled in every case, the fine grid only when
// the block has fine voxels.
template <typename Voxel>
bool TsdfMapper<Voxel>::fillBlockGrids(const Block& block, int32_t m, float* coarse, float* fine) const
{
    std::fill(coarse, coarse + kCoarseSamples, kNaN);
    std::fill(fine, fine + kFineSamples, kNaN);
    for (int32_t e = 0; e < 8; ++e) {
        const int32_t at = block.neighbors[size_t(e)];
        // Element 0 is the block itself and is not looked up through the neighbour list; a
        // negative position means that the neighbour does not exist.
        const Block* source = e == 0 ? &block : (at >= 0 ? &blocks[size_t(at)] : nullptr);
        if (source && source->stamp != kStampRemoved)
            coarse[e] = decodedValue(source->coarse(), m);
    }
    if (block.coarseOnly)
        return false;
    for (int32_t z = 0; z < kBlockEdge; ++z)
        for (int32_t y = 0; y < kBlockEdge; ++y)
            for (int32_t x = 0; x < kBlockEdge; ++x)
                fine[sampleIndex(kFineGrid, x, y, z)] = decodedValue(block.fine(x, y, z), m);
    // Stays true when a neighbour is absent or removed, as a coarse cell would know nothing more
    // there. Only a neighbour that exists without fine voxels asks for the coarse cell.
    bool complete = true;
    // Forward neighbours, element e = sx + 2 sy + 4 sz: its voxels at coordinate 0 on the axes of
    // e fill the samples at coordinate 4 there.
    for (int32_t e = 1; e < 8; ++e) {
        const int32_t at = block.neighbors[size_t(e)];
        if (at < 0)
            continue;
        const Block& n = blocks[size_t(at)];
        if (n.stamp == kStampRemoved)
            continue;
        if (n.coarseOnly) {
            // Element 7 is the last one, so nothing remains to be filled and the answer is already
            // known.
            if (e == 7)
                return false;
            complete = false;
            continue;
        }
        // An axis set in e contributes one layer, the others all four. The block's 64 samples,
        // three faces of 16, three edges of 4 and one corner add up to the 125 of the grid; e = 3,
        // for example, fills (4, 4, z) from the neighbour's (0, 0, z).
        const bool sx = e & 1, sy = e & 2, sz = e & 4;
        for (int32_t z = 0; z < (sz ? 1 : kBlockEdge); ++z)
            for (int32_t y = 0; y < (sy ? 1 : kBlockEdge); ++y)
                for (int32_t x = 0; x < (sx ? 1 : kBlockEdge); ++x)
                    fine[sampleIndex(kFineGrid, sx ? kBlockEdge : x, sy ? kBlockEdge : y, sz ? kBlockEdge : z)] =
                        decodedValue(n.fine(x, y, z), m);
    }
    return complete;
}

// ---- one cell ---------------------------------------------------------------------------------

template <typename Voxel>
void TsdfMapper<Voxel>::carveUnobservedCorners(float corners[8], bool sideImages)
{
    // NaN corners count as neither inside nor outside, so they cannot justify filling.
    int32_t inside = 0, outside = 0;
    bool unobserved = false;
    for (int32_t i = 0; i < 8; ++i) {
        if (corners[i] == kUnobserved)
            unobserved = true;
        else if (corners[i] <= 0.0f)
            ++inside;
        else if (corners[i] > 0.0f)
            ++outside;
    }
    if (!unobserved)
        return;
    // With side images one inside corner is enough; otherwise the observed corners must already
    // show a crossing. Neither replacement value is ≤ 0, so the marching cubes case stays the
    // same: the choice only decides whether edges to these corners get a position (1) or lose
    // their triangles (NaN).
    const bool fill = sideImages ? inside > 0 : (inside > 0 && outside > 0);
    for (int32_t i = 0; i < 8; ++i)
        if (corners[i] == kUnobserved)
            corners[i] = fill ? 1.0f : kNaN;
}

// The normal is the normalized gradient of the samples: the difference along the edge itself, and
// on the other two axes the difference between the value at p and the value one grid step aside.
// It points towards growing distance, that is, to the outside.
template <typename Voxel>
BVVector3<float> TsdfMapper<Voxel>::vertexNormal(const float* grid, int32_t n, const BVVector3<float>& p, int axis)
{
    const float position[3] = {p.x, p.y, p.z};
    int32_t base[3];
    for (int i = 0; i < 3; ++i)
        base[i] = std::clamp(int32_t(std::floor(position[i])), 0, n - 1);
    // A vertex at the very end of the last cell would otherwise read past the grid. For n = 5 and
    // a coordinate of 4.0 the base becomes 3 and the fraction below 1, which is the same point.
    if (base[axis] == n - 1)
        base[axis] = n - 2;
    const float f = position[axis] - float(base[axis]);
    auto sample = [&](const int32_t c[3]) {
        const float v = grid[sampleIndex(n, c[0], c[1], c[2])];
        // An unknown sample is read as one truncation inside, so that a missing neighbour does not
        // make the whole normal NaN.
        return std::isnan(v) ? -1.0f : v;
    };
    int32_t c0[3] = {base[0], base[1], base[2]};
    int32_t c1[3] = {base[0], base[1], base[2]};
    c1[axis] += 1;
    const float s0 = sample(c0);
    const float s1 = sample(c1);
    const float at = (1.0f - f) * s0 + f * s1;
    float g[3];
    g[axis] = s1 - s0;
    for (int other = 0; other < 3; ++other) {
        if (other == axis)
            continue;
        // On the grid's last layer there is no sample one step further: the step goes back and
        // the difference changes sign.
        const int32_t step = base[other] == n - 1 ? -1 : 1;
        // The whole edge is shifted sideways and interpolated with the same fraction, so the
        // difference to the value at p is purely sideways.
        int32_t d0[3] = {c0[0], c0[1], c0[2]};
        int32_t d1[3] = {c1[0], c1[1], c1[2]};
        d0[other] += step;
        d1[other] += step;
        g[other] = float(step) * ((1.0f - f) * sample(d0) + f * sample(d1) - at);
    }
    const float length = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    // Written as a negated comparison so that a NaN length also ends here and gives the zero
    // vector.
    if (!(length > 0.0f))
        return {0.0f, 0.0f, 0.0f};
    return {g[0] / length, g[1] / length, g[2] / length};
}

// The block's mesh must exist already and its slot tables must belong to the current vertices;
// meshBlockRange sees to both. Only this block's mesh is written, which lets other blocks be
// polygonized at the same time.
template <typename Voxel>
void TsdfMapper<Voxel>::polygonizeCell(Block& block, const float* grid, int32_t n, int32_t x, int32_t y,
                                       int32_t z) const
{
    const bool sideImages = pixelWeightImage && pixelNormalImage;
    if (sideImages && int64_t(block.coarse().y) < kMinNormalRuleWeight)
        return;
    float corners[8];
    for (int32_t i = 0; i < 8; ++i)
        corners[i] = grid[sampleIndex(n, x + kCellCorners[i][0], y + kCellCorners[i][1], z + kCellCorners[i][2])];
    // Must precede the crossing positions below: interpolating towards the largest float would put
    // the vertex practically on the other corner.
    if (tsdf.carveFreeSpace)
        carveUnobservedCorners(corners, sideImages);
    // A distance of exactly 0 counts as inside. NaN fails the comparison and counts as not inside,
    // so such a cell can still have edges, which are sorted out by the NaN test on the positions.
    int32_t cube = 0;
    for (int32_t i = 0; i < 8; ++i)
        if (corners[i] <= 0.0f)
            cube |= 1 << i;
    const uint16_t edges = kCubeEdgeTable[size_t(cube)];
    if (edges == 0)
        return;

    const bool fine = n == kFineGrid;
    BVVector3<float> positions[12];
    uint16_t slots[12];
    for (int32_t e = 0; e < 12; ++e) {
        if (!(edges & (1u << e)))
            continue;
        const int32_t a = kCellEdges[e][0];
        const int32_t axis = kCellEdges[e][2];
        const float ca = corners[a];
        const float cb = corners[kCellEdges[e][1]];
        // Linear zero crossing between the corners: −0.25 and 0.75 give t = 0.25. Equal values
        // would divide by zero and take the middle. A NaN corner makes t and hence the position
        // NaN.
        const float t = cb == ca ? 0.5f : -ca / (cb - ca);
        float p[3] = {float(x + kCellCorners[a][0]), float(y + kCellCorners[a][1]), float(z + kCellCorners[a][2])};
        p[axis] += t;
        positions[e] = {p[0], p[1], p[2]};
        const int32_t gx = x + kCellCorners[a][0], gy = y + kCellCorners[a][1], gz = z + kCellCorners[a][2];
        // The slot comes from the edge's start corner and axis in grid coordinates, not cell
        // coordinates, so cells sharing an edge arrive at the same slot and share the vertex.
        slots[e] = uint16_t(3 * sampleIndex(n, gx, gy, gz) + axis);
    }

    BlockMesh& mesh = *block.mesh;
    int16_t* slotTable = fine ? mesh.fineVertexSlots.data() : mesh.coarseVertexSlots.data();
    const SlotOwner* owners = fine ? kFineSlotOwners.data() : kCoarseSlotOwners.data();
    // Grid units to voxels: fine samples lie at 4b + i + 0.5, coarse ones at 4b + 4i + 2. A coarse
    // vertex halfway (0.5) in block 1 lands at 4 + 2 + 2 = 8 voxels, the boundary between blocks 1
    // and 2.
    const float scale = fine ? 1.0f : float(kBlockEdge);
    const float offset = fine ? 0.5f : 0.5f * float(kBlockEdge);
    const float voxel = options.voxelSize;
    const int8_t* row = kCubeTriangleTable[cube];
    // A negative entry ends the row early; a full row holds five triangles. A triangle with one
    // NaN vertex is left out alone, the others of the cell remain.
    for (int32_t t = 0; t < 15 && row[t] >= 0; t += 3) {
        const int32_t e3[3] = {row[t], row[t + 1], row[t + 2]};
        bool nan = false;
        for (int32_t k = 0; k < 3; ++k) {
            const BVVector3<float>& q = positions[e3[k]];
            nan = nan || std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z);
        }
        if (nan)
            continue;
        BlockMesh::Triangle triangle{};
        for (int32_t k = 0; k < 3; ++k) {
            const uint16_t s = slots[e3[k]];
            triangle.slots[k] = s;
            // A slot owned by a neighbour is only recorded in the triangle; its vertex is made
            // when that neighbour is meshed. An own slot gets its vertex at first use, and later
            // triangles find it there.
            if (owners[s].element != 0 || slotTable[s] != kNoVertex)
                continue;
            // The index is taken before the push. A block owns at most 192 fine and 3 coarse
            // slots, so it fits in 16 bits.
            slotTable[s] = int16_t(mesh.vertices.size());
            const BVVector3<float>& q = positions[e3[k]];
            mesh.vertices.push_back({(float(kBlockEdge * block.index.x) + scale * q.x + offset) * voxel,
                                     (float(kBlockEdge * block.index.y) + scale * q.y + offset) * voxel,
                                     (float(kBlockEdge * block.index.z) + scale * q.z + offset) * voxel});
            // Normals stay parallel to the vertices, one for each or none at all, as the assembly
            // appends both lists under the same vertex base.
            if (!options.normalsFromFaces)
                mesh.normals.push_back(vertexNormal(grid, n, q, kCellEdges[e3[k]][2]));
        }
        triangle.fine = fine ? 1 : 0;
        mesh.triangles.push_back(triangle);
    }
}

// ---- block re-meshing -------------------------------------------------------------------------

template <typename Voxel>
void TsdfMapper<Voxel>::meshBlockRange(size_t first, size_t end, bool all, int32_t m)
{
    // The sample buffers are local to the call, so parallel ranges do not share them;
    // fillBlockGrids resets them for each block.
    float coarse[kCoarseSamples];
    float fine[kFineSamples];
    for (size_t i = first; i < end && i < blocks.size(); ++i) {
        Block& block = blocks[i];
        if (block.stamp == kStampRemoved || (block.stamp == kStampMeshed && !all))
            continue;
        if (!block.mesh)
            block.mesh = std::make_unique<BlockMesh>();
        BlockMesh& mesh = *block.mesh;
        // The slot tables must be emptied together with the lists: an old entry would pass for an
        // existing vertex and point into the cleared list.
        mesh.triangles.clear();
        mesh.vertices.clear();
        mesh.normals.clear();
        mesh.fineVertexSlots.fill(kNoVertex);
        mesh.coarseVertexSlots.fill(kNoVertex);
        const bool complete = fillBlockGrids(block, m, coarse, fine);
        if (block.coarseOnly) {
            polygonizeCell(block, coarse, kCoarseGrid, 0, 0, 0);
        } else {
            // Bit x of a row: sample (x, y, z) lies inside (≤ 0). A cell whose eight corners all
            // lie inside, or none of them (NaN and unobserved corners count as not inside), has
            // no crossing edge whatever the carving, and is passed over.
            uint32_t inside[kFineGrid * kFineGrid];
            for (int32_t r = 0; r < kFineGrid * kFineGrid; ++r) {
                uint32_t bits = 0;
                for (int32_t x = 0; x < kFineGrid; ++x)
                    bits |= fine[kFineGrid * r + x] <= 0.0f ? 1u << x : 0u;
                inside[r] = bits;
            }
            for (int32_t z = 0; z < kFineCellsPerAxis; ++z)
                for (int32_t y = 0; y < kFineCellsPerAxis; ++y) {
                    const int32_t r = y + kFineGrid * z;
                    const uint32_t a = inside[r], b = inside[r + 1];
                    const uint32_t c = inside[r + kFineGrid], d = inside[r + kFineGrid + 1];
                    // Hides the parameter of the same name within these rows.
                    const uint32_t all = a & b & c & d;
                    const uint32_t any = a | b | c | d;
                    for (int32_t x = 0; x < kFineCellsPerAxis; ++x) {
                        // Selects samples x and x + 1 in the four rows, the eight corners of the
                        // cell. If only sample 2 of one row is inside, the pairs of cells 1 and 2
                        // contain it and these are polygonized, while 0 and 3 are skipped.
                        const uint32_t pair = 3u << x;
                        if ((any & pair) != 0 && (all & pair) != pair)
                            polygonizeCell(block, fine, kFineGrid, x, y, z);
                    }
                }
            if (!complete)
                polygonizeCell(block, coarse, kCoarseGrid, 0, 0, 0);
        }
    }
}

// Runs the ranges and waits for them, then marks every block that is not removed as meshed,
// including those that were skipped. The next call without all therefore picks up only blocks
// stamped since.
template <typename Voxel>
void TsdfMapper<Voxel>::remeshBlocks(bool all)
{
    const int32_t m = rampedValue(lastFrameKind);
    // Several ranges per thread, since unchanged blocks cost almost nothing and the work is spread
    // unevenly: 8 threads give 64 ranges. A thread count of 0 is treated as 1.
    const uint32_t ranges = std::max(1u, bv::hardwareThreadCount()) * kMeshRangesPerThread;
    if (!blocks.empty())
        cxx_dispatch_apply_chunked(0, int32_t(blocks.size()), ranges, cxx_dispatch_get_global_queue(),
                                   [this, all, m](uint64_t first, uint64_t end, uint64_t) {
                                       meshBlockRange(size_t(first), size_t(end), all, m);
                                   });
    // The ranges read their neighbours' stamps, so the blocks are marked meshed only once every
    // range is done (marking each as it was meshed raced with a neighbouring range's reads).
    for (Block& block : blocks)
        if (block.stamp != kStampRemoved)
            block.stamp = kStampMeshed;
    // Frame stamps are derived from this counter and start over with it. Clearing the pending flag
    // switches meshPeriod from the first period to the regular one.
    framesSinceMeshUpdate = 0;
    firstMeshPending = false;
}

// ---- assembly ---------------------------------------------------------------------------------

template <typename Voxel>
void TsdfMapper<Voxel>::buildMesh(BigMesh& out, const Pose3f* viewPose)
{
    assembledMesh.clear(false);
    const bool cutting = options.cutTop && !unbounded;
    // First voxel row along y that is cut away; without bounds there is no top to cut from.
    const int32_t cutRow = unbounded ? std::numeric_limits<int32_t>::max()
                                     : options.volumeBoundsInVoxels[1] - (options.cutTop ? options.cutRows : 0);
    meshBlocks.clear();
    meshBlocks.reserve(blocks.size());
    int32_t vertexCount = 0;
    const float blockSize = float(kBlockEdge) * options.voxelSize;
    const double tangentLimit = kViewTangentMargin * double(fieldOfViewTangent);
    for (Block& block : blocks) {
        // Reset for every block before any of the exits below. A negative base tells the triangle
        // pass that the block contributes no vertices; a base left from an earlier assembly would
        // lead to wrong vertices.
        block.vertexBase = -1;
        if (block.stamp == kStampRemoved)
            continue;
        if (viewPose) {
            const BVVector3<float> c{(float(block.index.x) + 0.5f) * blockSize,
                                     (float(block.index.y) + 0.5f) * blockSize,
                                     (float(block.index.z) + 0.5f) * blockSize};
            // The product is used as camera coordinates with z as depth, so viewPose has to map
            // world to camera. Without a pose no block is culled.
            const BVVector3<float> p = *viewPose * c;
            // Tests the block centre only, by depth and by horizontal angle. The depth test comes
            // first and keeps the divisor at 0.15 or more. With the default tangent the limit is
            // about 1.384, so at 2 m depth centres up to about 2.77 m aside are kept.
            if (p.z > kFarthestBlockDepth || p.z < kNearestBlockDepth ||
                std::fabs(double(p.x) / double(p.z)) > tangentLimit)
                continue;
        }
        if (!block.mesh)
            continue;
        meshBlocks.push_back(&block);
        // Running offset of the block's vertices in the joined list: after a block with 10
        // vertices the next has base 10, and its vertex 3 becomes 13. All bases must be known
        // before the triangles are resolved, since a triangle may refer to a block later in the
        // list.
        block.vertexBase = vertexCount;
        vertexCount += int32_t(block.mesh->vertices.size());
    }
    assembledMesh.vertices.reserve(size_t(vertexCount));
    if (!options.normalsFromFaces)
        assembledMesh.normals.reserve(size_t(vertexCount));
    cutTriangles.clear();
    cutTriangles.reserve(kReservedCutTriangles);

    for (Block* block : meshBlocks) {
        const BlockMesh& mesh = *block->mesh;
        assembledMesh.vertices.insert(assembledMesh.vertices.end(), mesh.vertices.begin(), mesh.vertices.end());
        if (!options.normalsFromFaces)
            assembledMesh.normals.insert(assembledMesh.normals.end(), mesh.normals.begin(), mesh.normals.end());
        const int32_t firstRow = kBlockEdge * block->index.y;
        for (const BlockMesh::Triangle& triangle : mesh.triangles) {
            const bool fine = triangle.fine == 1;
            const int32_t n = fine ? kFineGrid : kCoarseGrid;
            std::array<int32_t, 3> corners{};
            bool dropped = false;
            bool cut = false;
            for (int32_t k = 0; k < 3 && !dropped; ++k) {
                // Undoes the slot numbering: slot 43 of the fine grid is axis 1 at point 14, that
                // is (4, 2, 0), and so element 1.
                const int32_t s = triangle.slots[k];
                const int32_t axis = s % 3;
                const int32_t point = s / 3;
                const int32_t x = point % n, y = (point / n) % n, z = point / (n * n);
                const int32_t ox = x == n - 1, oy = y == n - 1, oz = z == n - 1;
                const int32_t element = ox + 2 * oy + 4 * oz;
                if (element == 0) {
                    const int16_t v = fine ? mesh.fineVertexSlots[size_t(s)] : mesh.coarseVertexSlots[size_t(s)];
                    if (v == kNoVertex) {
                        dropped = true;
                        break;
                    }
                    corners[size_t(k)] = block->vertexBase + v;
                } else {
                    const int32_t at = block->neighbors[size_t(element)];
                    const Block* owner = at >= 0 ? &blocks[size_t(at)] : nullptr;
                    // The owner may be absent, removed, culled by the view or never meshed. The
                    // triangle is then dropped whole, so the surface ends at the border of the
                    // assembled blocks.
                    if (!owner || owner->vertexBase < 0 || !owner->mesh) {
                        dropped = true;
                        break;
                    }
                    const int32_t local = 3 * ((x - (n - 1) * ox) + n * (y - (n - 1) * oy) +
                                               n * n * (z - (n - 1) * oz)) + axis;
                    const int16_t v = fine ? owner->mesh->fineVertexSlots[size_t(local)]
                                           : owner->mesh->coarseVertexSlots[size_t(local)];
                    // The owner has a mesh but no triangle of its own created a vertex on this
                    // edge.
                    if (v == kNoVertex) {
                        dropped = true;
                        break;
                    }
                    corners[size_t(k)] = owner->vertexBase + v;
                }
                if (cutting) {
                    if (firstRow + kBlockEdge < cutRow) {
                        // below the cut
                    } else if (firstRow >= cutRow) {
                        cut = true;
                    } else {
                        // Only a block near the cut needs the row of each corner; an edge along y
                        // counts with its upper end. With cutRow 126, the fine grid of the block
                        // starting at row 124 keeps corners in row 124 and cuts from 125 on. One
                        // such corner cuts the whole triangle.
                        const int32_t row = firstRow + y + (axis == 1 ? 1 : 0);
                        cut = cut || row >= cutRow - 1;
                    }
                }
            }
            if (dropped)
                continue;
            if (cut)
                cutTriangles.push_back(corners);
            else
                assembledMesh.faces.push_back(corners);
        }
    }
    // Counted before the cut triangles are appended, so the first kept faces are the uncut ones
    // and the cut ones form the tail of the list.
    const int32_t kept = assembledMesh.faceCount();
    assembledMesh.faces.insert(assembledMesh.faces.end(), cutTriangles.begin(), cutTriangles.end());
    // Runs with the cut triangles back in the list, so faces on both sides of the cut are present
    // for the normals.
    if (options.normalsFromFaces)
        assembledMesh.computeVertexNormals();
    out = assembledMesh;
    out.setKeptFaceCount(kept);
    if (options.wireframeLines)
        out.buildWireframeLines();
}

// The members defined in this file are instantiated one by one for each voxel type. The header
// declares the class templates extern, so a member added here also needs a line in this list, or
// other files that use it will not link.
#define KV_TSDF_MESHING_MEMBERS(V)                                                                             \
    template float TsdfMapper<V>::decodedValue(const V&, int32_t) const;                                       \
    template bool TsdfMapper<V>::fillBlockGrids(const Block&, int32_t, float*, float*) const;                 \
    template void TsdfMapper<V>::carveUnobservedCorners(float*, bool);                                         \
    template BVVector3<float> TsdfMapper<V>::vertexNormal(const float*, int32_t, const BVVector3<float>&, int); \
    template void TsdfMapper<V>::polygonizeCell(Block&, const float*, int32_t, int32_t, int32_t, int32_t) const; \
    template void TsdfMapper<V>::meshBlockRange(size_t, size_t, bool, int32_t);                                \
    template void TsdfMapper<V>::remeshBlocks(bool);                                                           \
    template void TsdfMapper<V>::buildMesh(BigMesh&, const Pose3f*);

KV_TSDF_MESHING_MEMBERS(BVVector3<short>)
KV_TSDF_MESHING_MEMBERS(BVVector3<int>)

} // namespace bv
