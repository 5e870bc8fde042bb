#include "frames/mesh/MeshData.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

void MeshData::clear()
{
    vertices.clear();
    normals.clear();
    faces.clear();
    texCoords.clear();
    lines.clear();
}

namespace KV {

namespace {
int32_t countOf(size_t n, size_t per)
{
    const size_t count = n / per;
    return count > size_t(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                               : int32_t(count);
}
} // namespace

Mesh::Mesh() : m_that(new That) {}
Mesh::Mesh(That* that) : m_that(that ? that : new That) {}
Mesh::Mesh(const Mesh& other) : m_that(new That(*other.m_that)) {}
Mesh& Mesh::operator=(const Mesh& other)
{
    if (this != &other)
        *m_that = *other.m_that;
    return *this;
}
Mesh::~Mesh() { delete m_that; }

int32_t Mesh::numberOfMeshVertices(int32_t index) const
{
    return index == 0 ? countOf(m_that->mesh.vertices.size(), 3) : 0;
}
const float* Mesh::meshVertices(int32_t index) const
{
    return index == 0 && !m_that->mesh.vertices.empty() ? m_that->mesh.vertices.data() : nullptr;
}
int32_t Mesh::numberOfMeshFaces(int32_t index) const
{
    return index == 0 ? countOf(m_that->mesh.faces.size(), 1) : 0;
}
const int32_t* Mesh::meshFaces(int32_t index) const
{
    return index == 0 && !m_that->mesh.faces.empty() ? m_that->mesh.faces.data() : nullptr;
}
int32_t Mesh::numberOfMeshLines(int32_t index) const
{
    return index == 0 ? countOf(m_that->mesh.lines.size(), 1) : 0;
}
const int32_t* Mesh::meshLines(int32_t index) const
{
    return index == 0 && !m_that->mesh.lines.empty() ? m_that->mesh.lines.data() : nullptr;
}

bool Mesh::writeToFile(const std::string& path) const
{
    const MeshData& mesh = m_that->mesh;
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file)
        return false;
    const size_t vertexCount = mesh.vertices.size() / 3;
    const size_t faceCount = mesh.faces.size() / 3;
    bool ok = std::fprintf(file.get(),
                           "ply\nformat binary_little_endian 1.0\nelement vertex %zu\n"
                           "property float x\nproperty float y\nproperty float z\n"
                           "element face %zu\nproperty list uchar int vertex_indices\n"
                           "end_header\n",
                           vertexCount, faceCount) > 0;
    ok = ok && (vertexCount == 0 ||
                std::fwrite(mesh.vertices.data(), sizeof(float) * 3, vertexCount, file.get()) ==
                    vertexCount);
    for (size_t f = 0; ok && f < faceCount; ++f) {
        uint8_t record[13];
        record[0] = 3;
        std::memcpy(record + 1, &mesh.faces[3 * f], 12);
        ok = std::fwrite(record, sizeof(record), 1, file.get()) == 1;
    }
    FILE* raw = file.release();
    return std::fclose(raw) == 0 && ok;
}

} // namespace KV
