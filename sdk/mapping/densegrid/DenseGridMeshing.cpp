// Surface extraction of the dense-grid mapper and the assembly of the block meshes. A block
// meshes the cells whose lowest corner lies inside it, reading the grid directly. Every vertex
// lies on a cell edge named by its level-0 edge key (3 × grid point + axis over the block's
// 5 × 5 × 5 grid points, as in the multi-resolution mapper); an edge on the block's high faces
// belongs to the forward neighbour that holds it at coordinate 0, which alone creates its vertex.
// The assembly resolves each triangle's keys into the owners' vertices.

#include "mapping/densegrid/DenseGridTsdfMapper.h"

#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "base/threads/ThreadName.h"
#include "mapping/MarchingCubesTables.h"
#include "mapping/multires/MultiResBlocks.h"
#include "mapping/multires/MultiResEdgeTables.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kGridSide = 5; // grid points of a block per axis
constexpr int32_t kCellsPerAxis = 4;
constexpr uint32_t kMeshRangesPerThread = 8;

// The owner of an edge key among the eight blocks (slot dx + 2 dy + 4 dz, 0: the block itself)
// and the key of the same edge there.
struct EdgeOwner {
    uint8_t slot;
    int16_t key;
};

// Taken from the multi-resolution mapper's level-0 keys, whose owners are named by its neighbour
// slots (all forward ones here).
const std::array<EdgeOwner, DenseGridBlock::kEdgeKeys>& edgeOwners()
{
    static const std::array<EdgeOwner, DenseGridBlock::kEdgeKeys> table = [] {
        const multires::TransitionTables& t = multires::buildTransitionTables();
        std::array<EdgeOwner, DenseGridBlock::kEdgeKeys> out{};
        for (int32_t key = 0; key < DenseGridBlock::kEdgeKeys; ++key) {
            const auto& owner = t.neighbourEdge[size_t(key)];
            if (owner[0] < 0) {
                out[size_t(key)] = {0, int16_t(key)};
                continue;
            }
            const int8_t* o = kNeighbourOffsets[owner[0]];
            out[size_t(key)] = {uint8_t(o[0] + 2 * o[1] + 4 * o[2]), owner[1]};
        }
        return out;
    }();
    return table;
}

inline int32_t edgeKey(int32_t gx, int32_t gy, int32_t gz, int32_t axis)
{
    return 3 * (gx + kGridSide * gy + kGridSide * kGridSide * gz) + axis;
}

} // namespace

float DenseGridTsdfMapper::rawValueAlong(const float q[3], int axis) const
{
    const int32_t size[3] = {sizeX, sizeY, sizeZ};
    int32_t c[3];
    for (int a = 0; a < 3; ++a)
        c[a] = std::clamp(int32_t(std::floor(q[a])), 0, size[a] - 1);
    const float f = std::clamp(q[axis] - float(c[axis]), 0.0f, 1.0f);
    int32_t d[3] = {c[0], c[1], c[2]};
    d[axis] = std::min(c[axis] + 1, size[axis] - 1);
    const float a = float(voxelValue(voxelAt(c[0], c[1], c[2])));
    const float b = float(voxelValue(voxelAt(d[0], d[1], d[2])));
    return (1.0f - f) * a + f * b;
}

// Central differences of the raw values one voxel either side of p along each axis.
BVVector3<float> DenseGridTsdfMapper::vertexNormal(const BVVector3<float>& p, int axis) const
{
    const float at[3] = {p.x, p.y, p.z};
    float g[3];
    for (int a = 0; a < 3; ++a) {
        float plus[3] = {at[0], at[1], at[2]};
        float minus[3] = {at[0], at[1], at[2]};
        plus[a] += 1.0f;
        minus[a] -= 1.0f;
        g[a] = rawValueAlong(plus, axis) - rawValueAlong(minus, axis);
    }
    const float length = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    if (!(length > 0.0f))
        return {0.0f, 0.0f, 0.0f};
    return {g[0] / length, g[1] / length, g[2] / length};
}

void DenseGridTsdfMapper::meshDenseCell(DenseGridBlock& block, int32_t x, int32_t y, int32_t z,
                                        int32_t minimumWeight)
{
    const int32_t i = kBlockSide * block.x + x;
    const int32_t j = kBlockSide * block.y + y;
    const int32_t k = kBlockSide * block.z + z;
    // The cell's upper corners must lie inside the grid.
    if (i > sizeX - 2 || j > sizeY - 2 || k > sizeZ - 2)
        return;
    if (pixelWeightImage && pixelNormalImage && voxelWeight(voxelAt(i, j, k)) < kMinNormalRuleWeight)
        return;
    float corners[8];
    int32_t cube = 0;
    for (int32_t c = 0; c < 8; ++c) {
        const uint32_t v = voxelAt(i + kCellCorners[c][0], j + kCellCorners[c][1], k + kCellCorners[c][2]);
        corners[c] = voxelWeight(v) > minimumWeight ? float(voxelValue(v)) / float(kScaledTruncation) : kNaN;
        if (corners[c] <= 0.0f)
            cube |= 1 << c;
    }
    const uint16_t edges = kCubeEdgeTable[size_t(cube)];
    if (edges == 0)
        return;

    BVVector3<float> positions[12];
    int16_t keys[12];
    for (int32_t e = 0; e < 12; ++e) {
        if (!(edges & (1u << e)))
            continue;
        const int32_t a = kCellEdges[e][0];
        const int32_t axis = kCellEdges[e][2];
        const float va = corners[a];
        const float vb = corners[kCellEdges[e][1]];
        const float t = vb == va ? 0.5f : -va / (vb - va);
        float p[3] = {float(i + kCellCorners[a][0]), float(j + kCellCorners[a][1]), float(k + kCellCorners[a][2])};
        p[axis] += t;
        positions[e] = {p[0], p[1], p[2]};
        keys[e] = int16_t(edgeKey(x + kCellCorners[a][0], y + kCellCorners[a][1], z + kCellCorners[a][2], axis));
    }

    const auto& owners = edgeOwners();
    const float voxel = options.voxelSize;
    const int8_t* row = kCubeTriangleTable[cube];
    for (int32_t t = 0; t < 15 && row[t] >= 0; t += 3) {
        const int32_t e3[3] = {row[t], row[t + 1], row[t + 2]};
        bool finite = true;
        for (int32_t n = 0; n < 3; ++n) {
            const BVVector3<float>& q = positions[e3[n]];
            finite = finite && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
        }
        if (!finite)
            continue;
        std::array<int16_t, 3> triangle{};
        for (int32_t n = 0; n < 3; ++n) {
            const int16_t key = keys[e3[n]];
            triangle[size_t(n)] = key;
            if (owners[size_t(key)].slot != 0 || block.edgeVertices[size_t(key)] != DenseGridBlock::kNoVertex)
                continue;
            block.edgeVertices[size_t(key)] = uint8_t(block.vertices.size());
            const BVVector3<float>& q = positions[e3[n]];
            block.vertices.push_back({(q.x + 0.5f) * voxel, (q.y + 0.5f) * voxel, (q.z + 0.5f) * voxel});
            if (!options.normalsFromFaces)
                block.normals.push_back(vertexNormal(q, kCellEdges[e3[n]][2]));
        }
        block.triangles.push_back(triangle);
    }
}

void DenseGridTsdfMapper::extractMesh(bool force)
{
    const int32_t minimumWeight = rampedValue(lastFrameKind);
    meshBlocks.clear();
    for (const auto& block : blockGrid)
        if (block && (force || block->stamp > 0))
            meshBlocks.push_back(block.get());
    // A block writes only its own mesh and reads the grid, which nothing writes meanwhile.
    const uint32_t ranges = std::max(1u, bv::hardwareThreadCount()) * kMeshRangesPerThread;
    if (!meshBlocks.empty())
        cxx_dispatch_apply_chunked(0, int32_t(meshBlocks.size()), ranges, cxx_dispatch_get_global_queue(),
                                   [this, minimumWeight](uint64_t first, uint64_t end, uint64_t) {
                                       for (uint64_t b = first; b < end; ++b) {
                                           DenseGridBlock& block = *meshBlocks[size_t(b)];
                                           block.triangles.clear();
                                           block.vertices.clear();
                                           block.normals.clear();
                                           block.edgeVertices.fill(DenseGridBlock::kNoVertex);
                                           for (int32_t z = 0; z < kCellsPerAxis; ++z)
                                               for (int32_t y = 0; y < kCellsPerAxis; ++y)
                                                   for (int32_t x = 0; x < kCellsPerAxis; ++x)
                                                       meshDenseCell(block, x, y, z, minimumWeight);
                                       }
                                   });
    framesSinceMeshUpdate = 0;
    firstMeshPending = false;
}

void DenseGridTsdfMapper::buildMesh(BigMesh& out, const Pose3f*)
{
    assembledMesh.clear();
    cutTriangles.clear();
    // With cutTop, triangles reaching the row below the cut row are set aside after the kept
    // ones; the cut row counts from the bounds before the vertical extension (the grid's own
    // height when the volume was given none).
    const int32_t height = options.volumeBoundsInVoxels[1] > 0 ? options.volumeBoundsInVoxels[1] : sizeY;
    const int32_t cutRow = height - (options.cutTop ? options.cutRows : 0);
    int32_t vertexCount = 0;
    for (const auto& slot : blockGrid) {
        if (!slot)
            continue;
        DenseGridBlock& block = *slot;
        block.firstVertex = vertexCount;
        vertexCount += int32_t(block.vertices.size());
        assembledMesh.vertices.insert(assembledMesh.vertices.end(), block.vertices.begin(), block.vertices.end());
        if (!options.normalsFromFaces)
            assembledMesh.normals.insert(assembledMesh.normals.end(), block.normals.begin(), block.normals.end());
    }
    const auto& owners = edgeOwners();
    for (const auto& slot : blockGrid) {
        if (!slot)
            continue;
        const DenseGridBlock& block = *slot;
        for (const std::array<int16_t, 3>& triangle : block.triangles) {
            BigMesh::Face face{};
            bool resolved = true;
            bool cut = false;
            for (int32_t n = 0; n < 3 && resolved; ++n) {
                const int32_t key = triangle[size_t(n)];
                const EdgeOwner& owner = owners[size_t(key)];
                const int32_t at = block.neighbours[owner.slot];
                const DenseGridBlock* holder = at >= 0 ? blockGrid[size_t(at)].get() : nullptr;
                const uint8_t vertex = holder ? holder->edgeVertices[size_t(owner.key)] : DenseGridBlock::kNoVertex;
                if (vertex == DenseGridBlock::kNoVertex) {
                    resolved = false;
                    break;
                }
                face[size_t(n)] = holder->firstVertex + int32_t(vertex);
                const int32_t point = key / 3;
                const int32_t row = kBlockSide * block.y + (point / kGridSide) % kGridSide + (key % 3 == 1 ? 1 : 0);
                cut = cut || row >= cutRow - 1;
            }
            if (!resolved)
                continue;
            if (options.cutTop && cut)
                cutTriangles.push_back(face);
            else
                assembledMesh.faces.push_back(face);
        }
    }
    const int32_t kept = assembledMesh.faceCount();
    assembledMesh.faces.insert(assembledMesh.faces.end(), cutTriangles.begin(), cutTriangles.end());
    if (options.normalsFromFaces)
        assembledMesh.computeVertexNormals();
    out = assembledMesh;
    out.setKeptFaceCount(kept);
    if (options.wireframeLines)
        out.buildWireframeLines();
}

} // namespace bv
