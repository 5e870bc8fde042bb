#pragma once

// Synthetic voxel fields for the meshing tests: blocks written straight from a signed distance
// (in truncations), and checks of the assembled meshes.

#include "mapping_test_support.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

namespace kvmaptest {

using Vec3 = BVVector3<float>;
// Signed distance (truncations, positive outside) at a world point.
using Field = std::function<float(const Vec3&)>;

template <typename Voxel>
Voxel encodeDistance(float truncations)
{
    Voxel v{};
    v.x = decltype(v.x)(std::lround(std::clamp(truncations, -1.0f, 1.0f) * 32767.0f));
    v.y = 1;
    v.z = -16;
    return v;
}

// Writes block b (created when absent) from field at its voxel centres (the coarse voxel at the
// block centre) with weight 1; the block is stamped as changed.
template <typename Voxel>
void writeBlock(bv::TsdfMapper<Voxel>& mapper, const BVVector3<int>& b, const Field& field)
{
    auto* block = mapper.findBlock(b);
    if (!block)
        block = &mapper.createBlock(b);
    const float s = mapper.mapperOptions().voxelSize;
    block->coarse() = encodeDistance<Voxel>(field({(4.0f * float(b.x) + 2.0f) * s, (4.0f * float(b.y) + 2.0f) * s,
                                                   (4.0f * float(b.z) + 2.0f) * s}));
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                block->fine(x, y, z) = encodeDistance<Voxel>(field({(4.0f * float(b.x) + float(x) + 0.5f) * s,
                                                                    (4.0f * float(b.y) + float(y) + 0.5f) * s,
                                                                    (4.0f * float(b.z) + float(z) + 0.5f) * s}));
    block->stamp = 0;
}

// Every edge of a closed, edge-manifold mesh is shared by exactly two faces.
inline bool closedAndEdgeManifold(const bv::BigMesh& mesh, std::string* why)
{
    std::map<std::pair<int32_t, int32_t>, int32_t> uses;
    for (const auto& f : mesh.faces)
        for (int k = 0; k < 3; ++k) {
            const int32_t a = f[size_t(k)], b = f[size_t((k + 1) % 3)];
            if (a == b) {
                *why = "degenerate face";
                return false;
            }
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    for (const auto& entry : uses)
        if (entry.second != 2) {
            *why = "edge " + std::to_string(entry.first.first) + "-" + std::to_string(entry.first.second) +
                   " used " + std::to_string(entry.second) + " times";
            return false;
        }
    return !mesh.faces.empty();
}

} // namespace kvmaptest
