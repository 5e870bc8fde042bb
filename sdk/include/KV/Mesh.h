#pragma once

// A mesh handed out by the library or given to it: vertices (three floats each) with optional
// per-vertex normals, colours (RGB floats in [0, 1]) and texture coordinates (two floats),
// triangles (three 32-bit indices each) and line segments (two indices each). The library fills
// it (a depth frame's point cloud, a rectification mesh, a reconstruction); programs read it,
// fill it from their own arrays, or read and write PLY and OBJ files. Copies copy the lists.
// There is one mesh (index 0) in a KV::Mesh; other indices answer 0, false and null.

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

    // 1 when the mesh holds vertices or lines, else 0.
    int32_t numberOfMeshes() const;

    // Counts and pointers of mesh meshIndex (null when empty).
    int32_t numberOfMeshVertices(int32_t meshIndex) const;
    const float* meshVertices(int32_t meshIndex) const;
    // Index counts: three per triangle, two per line.
    int32_t numberOfMeshFaces(int32_t meshIndex) const;
    const int32_t* meshFaces(int32_t meshIndex) const;
    int32_t numberOfMeshLines(int32_t meshIndex) const;
    const int32_t* meshLines(int32_t meshIndex) const;

    // Whether the mesh holds one entry per vertex of these attributes.
    bool hasPerVertexColors(int32_t meshIndex) const;
    bool hasPerVertexNormals(int32_t meshIndex) const;
    bool hasPerVertexUVTextureCoords(int32_t meshIndex) const;
    // Three floats per vertex, two for texture coordinates; null when not held per vertex.
    const float* meshPerVertexColors(int32_t meshIndex) const;
    const float* meshPerVertexNormals(int32_t meshIndex) const;
    const float* meshPerVertexUVTextureCoords(int32_t meshIndex) const;

    // Replaces the mesh by copies of the given arrays: vertexCount vertices (three floats each)
    // with optional normals and colours (three floats each) and texture coordinates (two), and
    // faceCount triangles (three indices each). A vertex count of 0 or less leaves the mesh
    // empty. False, with the mesh empty, when vertices is null or a face names a vertex outside
    // 0 .. vertexCount − 1.
    bool copyFromRawData(int32_t vertexCount, const float* vertices, const float* normals,
                         const float* colors, const float* uvTextureCoords, int32_t faceCount,
                         const int32_t* faces);
    // Replaces the mesh by segmentCount line segments: segment i joins points 2i and 2i + 1
    // (three floats each). A count of 0 or less leaves the mesh empty.
    bool copyLinesFromRawData(int32_t segmentCount, const float* points);

    // Reads a PLY or OBJ file (by its extension); false, with the mesh empty, when the file
    // cannot be read or is malformed.
    bool readFromFile(const std::string& path);
    // Writes the mesh as a binary little-endian PLY file: vertex x, y, z (float) with the
    // normals, colours (bytes) and texture coordinates it holds per vertex, the triangles as
    // vertex_indices lists and the lines as an edge element. False when the file cannot be
    // written.
    bool writeToFile(const std::string& path) const;

    That* that() { return m_that; }
    const That* that() const { return m_that; }

private:
    That* m_that;
};

} // namespace KV
