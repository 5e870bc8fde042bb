#pragma once

// The lists behind a KV::Mesh, for the library's code that fills it.

#include <KV/Mesh.h>

#include <cstdint>
#include <vector>

struct MeshData {
    std::vector<float> vertices;  // x, y, z per vertex
    std::vector<float> normals;   // a second float triple per vertex
    std::vector<int32_t> faces;   // three indices per triangle
    std::vector<float> texCoords; // u, v per vertex
    std::vector<int32_t> lines;   // two indices per segment

    void clear();
};

struct KV::Mesh::That {
    MeshData mesh;
};

inline MeshData& meshDataOf(KV::Mesh& mesh) { return mesh.that()->mesh; }
inline const MeshData& meshDataOf(const KV::Mesh& mesh) { return mesh.that()->mesh; }
