#include "marching_cubes.h"

#include <marv/reconstruct/cpu_tsdf_volume.h>
#include <marv/reconstruct/marching_cubes_tables.h>
#include <marv/reconstruct/parallel_work.h>

#include <ntk/mesh/mesh.h>

#include <algorithm>
#include <cmath>

namespace marv {

namespace {

using Vec3 = std::array<float, 3>;
using Face = std::array<int32_t, 3>;

// Cells along z handled by one work item. Work items are merged in z order afterwards, which
// reproduces the vertex order of a single pass.
constexpr int kLayersPerSlab = 4;

// Where the vertex of edge e of cell (x, y, z) is keyed: layer offset (0 or 1), x and y offsets
// of the cell at the edge's lower end, and the edge's axis.
constexpr int kEdgeSlot[12][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 0, 1, 0}, {0, 0, 0, 1},
                                  {1, 0, 0, 0}, {1, 1, 0, 1}, {1, 0, 1, 0}, {1, 0, 0, 1},
                                  {0, 0, 0, 2}, {0, 1, 0, 2}, {0, 1, 1, 2}, {0, 0, 1, 2}};

// The surface of one slab of cell layers, with local vertex indices.
struct Slab
{
    int zBegin = 0, zEnd = 0;
    std::vector<Vec3> vertices;
    std::vector<Vec3> normals;
    std::vector<Face> faces;
    // Vertices on the slab's bottom and top planes (x and y edges), which neighbouring slabs may
    // share: (slot in the plane, local index).
    std::vector<std::pair<int32_t, int32_t>> bottom, top;
};

struct Grid
{
    const TsdfVoxel* voxels;
    int step;
    int cellsX, cellsY; // cells per row and per column of the key planes
    int xBegin, xEnd, yBegin, yEnd;
    size_t strideY, strideZ;
    float cell[3];
    float offset;
    size_t cornerOffset[8];

    int planeSlot(int x, int y, int axis) const { return (y * cellsX + x) * 3 + axis; }
    int boundarySlot(int x, int y, int axis) const { return (y * cellsX + x) * 2 + axis; }
};

// Observed and sign bits of the cell corners of one voxel layer: bit x of word (y, w) stands for
// voxel (x·step, y·step) with x = 64·w + bit.
struct LayerBits
{
    int words = 0;
    std::vector<uint64_t> observed; // weight != 0
    std::vector<uint64_t> outside;  // tsdf >= 0

    void build(const Grid& g, int layer, int yBegin, int yEnd)
    {
        words = (g.cellsX + 63) / 64;
        observed.assign(size_t(g.cellsY) * size_t(words), 0);
        outside.assign(observed.size(), 0);
        for (int y = yBegin; y <= yEnd; ++y) {
            const TsdfVoxel* row = g.voxels + size_t(layer) * size_t(g.step) * g.strideZ +
                                   size_t(y) * size_t(g.step) * g.strideY;
            uint64_t* obs = &observed[size_t(y) * size_t(words)];
            uint64_t* out = &outside[size_t(y) * size_t(words)];
            for (int x = 0; x < g.cellsX; ++x) {
                const TsdfVoxel v = row[size_t(x) * size_t(g.step)];
                const uint64_t bit = uint64_t(1) << (x & 63);
                obs[x >> 6] |= v.weight != 0 ? bit : 0;
                out[x >> 6] |= v.tsdf >= 0 ? bit : 0;
            }
        }
    }
};

// The cells of one cell row whose eight corners are observed and not all on one side.
// `a` and `b` are the layers at z and z + 1.
inline uint64_t activeCells(const LayerBits& a, const LayerBits& b, int y, int w)
{
    const size_t r0 = size_t(y) * size_t(a.words) + size_t(w);
    const size_t r1 = r0 + size_t(a.words);
    const bool last = w + 1 == a.words;
    auto pairWithNext = [&](uint64_t (*get)(const LayerBits&, size_t)) {
        const uint64_t here = get(a, r0) & get(a, r1) & get(b, r0) & get(b, r1);
        const uint64_t next =
            last ? 0 : get(a, r0 + 1) & get(a, r1 + 1) & get(b, r0 + 1) & get(b, r1 + 1);
        return here & ((here >> 1) | (next << 63));
    };
    const uint64_t observed =
        pairWithNext([](const LayerBits& l, size_t i) { return l.observed[i]; });
    const uint64_t allOutside = pairWithNext(
        [](const LayerBits& l, size_t i) { return l.observed[i] & l.outside[i]; });
    const uint64_t allInside = pairWithNext(
        [](const LayerBits& l, size_t i) { return l.observed[i] & ~l.outside[i]; });
    return observed & ~allOutside & ~allInside;
}

struct CellContext
{
    std::vector<int32_t>* layerPlanes[2];
    int32_t layerMinimum[2];
};

void extractCell(const Grid& g, Slab& slab, const CellContext& context, int x, int y, int z)
{
    const TsdfVoxel* corner0 = g.voxels + size_t(z) * size_t(g.step) * g.strideZ +
                               size_t(y) * size_t(g.step) * g.strideY + size_t(x) * size_t(g.step);
    int16_t values[8];
    int index = 0;
    for (int k = 0; k < 8; ++k) {
        const TsdfVoxel v = corner0[g.cornerOffset[k]];
        values[k] = v.tsdf;
        index |= (v.tsdf >= 0 ? 1 : 0) << k;
    }
    std::vector<int32_t>* const* layerPlanes = context.layerPlanes;
    const int32_t* layerMinimum = context.layerMinimum;
        const int8_t* row = kTriangleTable[index];
        for (int t = 0; t < 15 && row[t] >= 0; t += 3) {
            int32_t ids[3];
            Vec3 positions[3];
            int32_t* entrySlots[3];
            for (int c = 0; c < 3; ++c) {
                const int e = row[t + c];
                const int* key = kEdgeSlot[e];
                int32_t& entry = (*layerPlanes[key[0]])[size_t(
                    g.planeSlot(x + key[1], y + key[2], key[3]))];
                entrySlots[c] = &entry;
                if (entry >= layerMinimum[key[0]]) {
                    ids[c] = entry;
                    positions[c] = slab.vertices[size_t(entry)];
                    continue;
                }
                ids[c] = -1;
                const int p = kCubeEdges[e][0], q = kCubeEdges[e][1];
                const float vp = values[p], vq = values[q];
                const float s = vq == vp ? 0.5f : -vp / (vq - vp);
                const int cellIndex[3] = {x, y, z};
                for (int a = 0; a < 3; ++a) {
                    const float local = float(kCubeCorners[p][a]) +
                                        s * float(kCubeEdgeDirections[e][a]);
                    positions[c][a] = (float(cellIndex[a]) + g.offset + local) * g.cell[a];
                }
            }
            if (std::isnan(positions[0][0]) || std::isnan(positions[1][0]) ||
                std::isnan(positions[2][0]))
                continue;
            // (P1 - P0) × (P2 - P0): twice the triangle's area along its normal, on
            // the front side of the face (right-hand rule), which faces free space.
            const Vec3 a = {positions[1][0] - positions[0][0],
                            positions[1][1] - positions[0][1],
                            positions[1][2] - positions[0][2]};
            const Vec3 b = {positions[2][0] - positions[0][0],
                            positions[2][1] - positions[0][1],
                            positions[2][2] - positions[0][2]};
            const Vec3 n = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                            a[0] * b[1] - a[1] * b[0]};
            for (int c = 0; c < 3; ++c) {
                if (ids[c] >= 0) {
                    Vec3& acc = slab.normals[size_t(ids[c])];
                    acc[0] += n[0];
                    acc[1] += n[1];
                    acc[2] += n[2];
                    continue;
                }
                ids[c] = int32_t(slab.vertices.size());
                *entrySlots[c] = ids[c];
                slab.vertices.push_back(positions[c]);
                slab.normals.push_back(n);
                const int e = row[t + c];
                const int* key = kEdgeSlot[e];
                if (key[3] == 2)
                    continue;
                const int slot = g.boundarySlot(x + key[1], y + key[2], key[3]);
                if (key[0] == 0 && z == slab.zBegin)
                    slab.bottom.emplace_back(slot, ids[c]);
                else if (key[0] == 1 && z + 1 == slab.zEnd)
                    slab.top.emplace_back(slot, ids[c]);
            }
            slab.faces.push_back(Face{ids[0], ids[1], ids[2]});
        }
}

void extractSlab(const Grid& g, Slab& slab)
{
    const size_t planeSize = size_t(g.cellsX) * size_t(g.cellsY) * 3;
    // Vertex index of each edge key, for two planes of keys (layer z and z + 1), reused in turn.
    // An entry is current when it is not older than the start of the previous layer.
    // Kept per worker thread between calls: fresh buffers of this size cost page faults.
    thread_local std::vector<int32_t> planes[2];
    planes[0].assign(planeSize, -1);
    planes[1].assign(planeSize, -1);
    int32_t startOfCurrent = 0; // vertex count when layer z began
    thread_local LayerBits bits[2];
    bits[slab.zBegin & 1].build(g, slab.zBegin, g.yBegin, g.yEnd);

    for (int z = slab.zBegin; z < slab.zEnd; ++z) {
        CellContext context;
        context.layerMinimum[0] = z == slab.zBegin ? 0 : startOfCurrent;
        startOfCurrent = int32_t(slab.vertices.size());
        context.layerMinimum[1] = startOfCurrent;
        context.layerPlanes[0] = &planes[z & 1];
        context.layerPlanes[1] = &planes[(z + 1) & 1];
        const LayerBits& lower = bits[z & 1];
        LayerBits& upper = bits[(z + 1) & 1];
        upper.build(g, z + 1, g.yBegin, g.yEnd);

        for (int y = g.yBegin; y < g.yEnd; ++y) {
            for (int w = g.xBegin >> 6; w <= (g.xEnd - 1) >> 6; ++w) {
                uint64_t active = activeCells(lower, upper, y, w);
                while (active) {
                    const int x = w * 64 + __builtin_ctzll(active);
                    active &= active - 1;
                    if (x >= g.xBegin && x < g.xEnd)
                        extractCell(g, slab, context, x, y, z);
                }
            }
        }
    }
}

} // namespace

void extractSurface(const CpuTsdfVolume& volume, int step, const VoxelRange& range,
                    bool centreOffset, SurfaceArrays& out)
{
    out.vertices.clear();
    out.normals.clear();
    out.faces.clear();
    if (step < 1 || volume.voxels().empty())
        return;

    Grid g;
    g.voxels = volume.voxels().data();
    g.step = step;
    g.cellsX = volume.resX() / step;
    g.cellsY = volume.resY() / step;
    g.xBegin = range.xBegin / step;
    g.xEnd = std::min(range.xEnd / step - 1, g.cellsX - 1);
    g.yBegin = range.yBegin / step;
    g.yEnd = std::min(range.yEnd / step - 1, g.cellsY - 1);
    const int zBegin = range.zBegin / step;
    const int zEnd = std::min(range.zEnd / step - 1, volume.resZ() / step - 1);
    if (g.xBegin >= g.xEnd || g.yBegin >= g.yEnd || zBegin >= zEnd || g.xBegin < 0 ||
        g.yBegin < 0 || zBegin < 0)
        return;
    g.strideY = size_t(volume.resX());
    g.strideZ = size_t(volume.resX()) * size_t(volume.resY());
    g.cell[0] = volume.voxelSizeX() * float(step);
    g.cell[1] = volume.voxelSizeY() * float(step);
    g.cell[2] = volume.voxelSizeZ() * float(step);
    g.offset = centreOffset ? 0.5f : 0.0f;
    for (int k = 0; k < 8; ++k) {
        g.cornerOffset[k] = size_t(kCubeCorners[k][0] * step) +
                            size_t(kCubeCorners[k][1] * step) * g.strideY +
                            size_t(kCubeCorners[k][2] * step) * g.strideZ;
    }

    const int slabCount = (zEnd - zBegin + kLayersPerSlab - 1) / kLayersPerSlab;
    std::vector<Slab> slabs(static_cast<size_t>(slabCount));
    for (int s = 0; s < slabCount; ++s) {
        slabs[size_t(s)].zBegin = zBegin + s * kLayersPerSlab;
        slabs[size_t(s)].zEnd = std::min(zEnd, zBegin + (s + 1) * kLayersPerSlab);
    }
    parallelForEach(volume.threadPool().get(), 0, slabCount,
                    [&](int s) { extractSlab(g, slabs[size_t(s)]); });

    // Merge in z order: a vertex on the plane between two slabs belongs to the lower one, which
    // met it first.
    size_t vertexCount = 0, faceCount = 0;
    for (const Slab& slab : slabs) {
        vertexCount += slab.vertices.size();
        faceCount += slab.faces.size();
    }
    out.vertices.reserve(vertexCount);
    out.normals.reserve(vertexCount);
    out.faces.reserve(faceCount);
    std::vector<int32_t> boundary(size_t(g.cellsX) * size_t(g.cellsY) * 2, -1);
    const std::vector<std::pair<int32_t, int32_t>>* previousTop = nullptr;
    std::vector<int32_t> globalIndex;
    for (Slab& slab : slabs) {
        globalIndex.assign(slab.vertices.size(), -1);
        for (const auto& [slot, local] : slab.bottom) {
            if (boundary[size_t(slot)] >= 0)
                globalIndex[size_t(local)] = boundary[size_t(slot)];
        }
        for (size_t v = 0; v < slab.vertices.size(); ++v) {
            int32_t& id = globalIndex[v];
            if (id >= 0) {
                Vec3& acc = out.normals[size_t(id)];
                for (int a = 0; a < 3; ++a)
                    acc[size_t(a)] += slab.normals[v][size_t(a)];
                continue;
            }
            id = int32_t(out.vertices.size());
            out.vertices.push_back(slab.vertices[v]);
            out.normals.push_back(slab.normals[v]);
        }
        for (const Face& f : slab.faces) {
            out.faces.push_back(Face{globalIndex[size_t(f[0])], globalIndex[size_t(f[1])],
                                     globalIndex[size_t(f[2])]});
        }
        if (previousTop) {
            for (const auto& entry : *previousTop)
                boundary[size_t(entry.first)] = -1;
        }
        for (const auto& [slot, local] : slab.top)
            boundary[size_t(slot)] = globalIndex[size_t(local)];
        previousTop = &slab.top;
        slab.vertices = {};
        slab.normals = {};
        slab.faces = {};
    }

    for (Vec3& n : out.normals) {
        const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        n[0] /= length;
        n[1] /= length;
        n[2] /= length;
    }
}

void extractMesh(const CpuTsdfVolume& volume, int step, const VoxelRange& range, ntk::Mesh& mesh,
                 bool centreOffset)
{
    SurfaceArrays surface;
    extractSurface(volume, step, range, centreOffset, surface);
    mesh.clear();
    mesh.vertices.resize(surface.vertices.size());
    mesh.normals.resize(surface.normals.size());
    for (size_t v = 0; v < surface.vertices.size(); ++v) {
        const Vec3& p = surface.vertices[v];
        const Vec3& n = surface.normals[v];
        mesh.vertices[v] = cv::Point3f(p[0], p[1], p[2]);
        mesh.normals[v] = cv::Point3f(n[0], n[1], n[2]);
    }
    mesh.faces.resize(surface.faces.size());
    for (size_t f = 0; f < surface.faces.size(); ++f)
        mesh.faces[f] = ntk::Face(surface.faces[f][0], surface.faces[f][1], surface.faces[f][2]);
}

} // namespace marv
