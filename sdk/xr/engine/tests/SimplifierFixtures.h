#pragma once

// Meshes of the simplifier's tests: small shapes whose simplification is known, and height
// fields standing in for a scanned surface (every face's normal has a positive z).

#include "frames/mesh/BigMesh.h"

#include <cmath>
#include <cstdint>

namespace kvsimplify {

// The regular tetrahedron on alternate corners of the unit cube, faces turned outwards.
inline bv::BigMesh regularTetrahedron()
{
    bv::BigMesh mesh;
    mesh.vertices = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
    mesh.faces = {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}, {1, 3, 2}};
    return mesh;
}

// The unit square in the plane z = 0 as two triangles split along the diagonal 0-2.
inline bv::BigMesh flatSquare()
{
    bv::BigMesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    return mesh;
}

// The surface z = amplitude · (sin 3πx · cos 2πy + 0.3 sin(11πx + 7πy)) over [0, extent]² (in
// units of extent), sampled on cellsX × cellsY cells of two triangles each, facing +z.
inline bv::BigMesh heightFieldGrid(int32_t cellsX, int32_t cellsY, float amplitude, float extent = 1.0f)
{
    constexpr float kPi = 3.14159265358979f;
    bv::BigMesh mesh;
    mesh.vertices.reserve(size_t(cellsX + 1) * size_t(cellsY + 1));
    for (int32_t j = 0; j <= cellsY; ++j) {
        for (int32_t i = 0; i <= cellsX; ++i) {
            const float x = float(i) / float(cellsX), y = float(j) / float(cellsY);
            const float z = amplitude * (std::sin(3 * kPi * x) * std::cos(2 * kPi * y) +
                                         0.3f * std::sin(11 * kPi * x + 7 * kPi * y));
            mesh.vertices.push_back({x * extent, y * extent, z * extent});
        }
    }
    mesh.faces.reserve(size_t(cellsX) * size_t(cellsY) * 2);
    const int32_t row = cellsX + 1;
    for (int32_t j = 0; j < cellsY; ++j) {
        for (int32_t i = 0; i < cellsX; ++i) {
            const int32_t v = j * row + i;
            mesh.faces.push_back({v, v + 1, v + row + 1});
            mesh.faces.push_back({v, v + row + 1, v + row});
        }
    }
    return mesh;
}

} // namespace kvsimplify
