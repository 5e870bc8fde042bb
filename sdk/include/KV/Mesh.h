#pragma once

// A mesh handed out by the library: vertices (three floats each), a second per-vertex float triple
// list (normals or colours), triangles (three 32-bit indices each), texture coordinates and line
// segments. The library fills it (a depth frame's point cloud, a rectification mesh); programs
// read it or write it to a PLY file. Copies copy the lists.

#include <KV/Export.h>

#include <cstdint>
#include <string>

namespace KV {

class KV_EXPORT Mesh
{
public:
    struct That;

    Mesh();
    explicit Mesh(That* that);
    Mesh(const Mesh& other);
    Mesh& operator=(const Mesh& other);
    ~Mesh();

    // Counts and pointers of mesh meshIndex (only mesh 0 exists; others answer 0 and null).
    int32_t numberOfMeshVertices(int32_t meshIndex) const;
    const float* meshVertices(int32_t meshIndex) const;
    // Index counts: three per triangle, two per line.
    int32_t numberOfMeshFaces(int32_t meshIndex) const;
    const int32_t* meshFaces(int32_t meshIndex) const;
    int32_t numberOfMeshLines(int32_t meshIndex) const;
    const int32_t* meshLines(int32_t meshIndex) const;

    // Writes the mesh as a binary little-endian PLY file: vertex x, y, z (float), and the
    // triangles as vertex_indices lists. False when the file cannot be written.
    bool writeToFile(const std::string& path) const;

    That* that() { return m_that; }
    const That* that() const { return m_that; }

private:
    That* m_that;
};

} // namespace KV
