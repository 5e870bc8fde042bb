#pragma once

// Small meshes of the kv_render tests.

#include "frames/mesh/BigMesh.h"

namespace kvrendertest {

// count triangles, each its own three vertices, side by side at depth z.
inline bv::BigMesh separateTriangles(int count, float z = 2.0f)
{
    bv::BigMesh mesh;
    for (int i = 0; i < count; ++i) {
        const float x = -1.0f + 0.1f * static_cast<float>(i % 20);
        const int32_t base = mesh.vertexCount();
        mesh.vertices.push_back({x, 0.0f, z});
        mesh.vertices.push_back({x + 0.05f, 0.0f, z});
        mesh.vertices.push_back({x, 0.05f, z});
        mesh.faces.push_back({base, base + 1, base + 2});
    }
    return mesh;
}

// A quad of the four corners in order (two triangles) with one normal for all of them.
inline void addQuad(bv::BigMesh& mesh, const bv::BigMesh::Point3 (&corners)[4], const bv::BigMesh::Point3& normal)
{
    const int32_t base = mesh.vertexCount();
    for (const bv::BigMesh::Point3& corner : corners) {
        mesh.vertices.push_back(corner);
        mesh.normals.push_back(normal);
    }
    mesh.faces.push_back({base, base + 1, base + 2});
    mesh.faces.push_back({base, base + 2, base + 3});
}

// A rectangle x0..x1 × y0..y1 at depth z (camera looking along +z), normals towards the camera.
inline void addWall(bv::BigMesh& mesh, float x0, float x1, float y0, float y1, float z)
{
    addQuad(mesh, {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}}, {0.0f, 0.0f, -1.0f});
}

// A horizontal rectangle x0..x1 × z0..z1 at height y, normals up (towards −y).
inline void addFloor(bv::BigMesh& mesh, float x0, float x1, float z0, float z1, float y)
{
    addQuad(mesh, {{x0, y, z0}, {x1, y, z0}, {x1, y, z1}, {x0, y, z1}}, {0.0f, -1.0f, 0.0f});
}

} // namespace kvrendertest
