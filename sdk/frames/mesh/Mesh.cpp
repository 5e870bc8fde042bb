/*
 * Puts the public KV::Mesh interface over a single BigMesh, which each Mesh owns through m_that.
 * The two raw-data copies and the file reader refill that BigMesh, and the getters hand out its
 * vectors as flat float or int32_t arrays without copying. Such a pointer therefore holds only
 * until the mesh is refilled, assigned to or destroyed. Index 0 names the one mesh; for another
 * index the getters give 0, null or false.
 */
#include "frames/mesh/MeshData.h"

#include "base/Log.h"

#include <cstring>
#include <limits>

namespace KV {

namespace {

// Saturates instead of wrapping: 800,000,000 faces hold 2,400,000,000 indices, which is reported
// as 2147483647 rather than as a negative count.
int32_t clampedCount(size_t count)
{
    return count > size_t(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                               : int32_t(count);
}

// Views a vector of float pairs or triples as one flat array, which needs T to be nothing but
// packed floats. When held is false the result is null, so callers don't see the data pointer of
// an empty vector.
template <typename T>
const float* floatsOf(const std::vector<T>& values, bool held)
{
    return held ? reinterpret_cast<const float*>(values.data()) : nullptr;
}

} // namespace

Mesh::Mesh() : m_that(new That) {}
// Takes ownership of that, which the destructor deletes. A null argument is replaced by an empty
// container, because the other methods dereference m_that without a check.
Mesh::Mesh(That* that) : m_that(that ? that : new That) {}
// A deep copy: the two meshes share no buffers, so refilling one leaves pointers into the other
// usable.
Mesh::Mesh(const Mesh& other) : m_that(new That(*other.m_that)) {}
Mesh& Mesh::operator=(const Mesh& other)
{
    if (this != &other)
        *m_that = *other.m_that;
    return *this;
}
Mesh::~Mesh() { delete m_that; }

int32_t Mesh::numberOfMeshes() const
{
    // Vertices or lines make it a mesh; faces alone do not.
    const bv::BigMesh& mesh = m_that->mesh;
    return mesh.vertices.empty() && mesh.lines.empty() ? 0 : 1;
}

int32_t Mesh::numberOfMeshVertices(int32_t index) const
{
    return index == 0 ? clampedCount(m_that->mesh.vertices.size()) : 0;
}
const float* Mesh::meshVertices(int32_t index) const
{
    const bv::BigMesh& mesh = m_that->mesh;
    return floatsOf(mesh.vertices, index == 0 && !mesh.vertices.empty());
}
int32_t Mesh::numberOfMeshFaces(int32_t index) const
{
    // Counts indices, not triangles: 2 faces give 6, the length of the array behind meshFaces().
    return index == 0 ? clampedCount(m_that->mesh.faces.size() * 3) : 0;
}
const int32_t* Mesh::meshFaces(int32_t index) const
{
    const bv::BigMesh& mesh = m_that->mesh;
    return index == 0 && !mesh.faces.empty() ? mesh.faces.data()->data() : nullptr;
}
int32_t Mesh::numberOfMeshLines(int32_t index) const
{
    // Two vertex indices per segment, so 5 segments give 10.
    return index == 0 ? clampedCount(m_that->mesh.lines.size() * 2) : 0;
}
const int32_t* Mesh::meshLines(int32_t index) const
{
    const bv::BigMesh& mesh = m_that->mesh;
    return index == 0 && !mesh.lines.empty() ? mesh.lines.data()->data() : nullptr;
}

bool Mesh::hasPerVertexColors(int32_t index) const
{
    return index == 0 && m_that->mesh.hasPerVertexColors();
}
bool Mesh::hasPerVertexNormals(int32_t index) const
{
    return index == 0 && m_that->mesh.hasPerVertexNormals();
}
bool Mesh::hasPerVertexUVTextureCoords(int32_t index) const
{
    return index == 0 && m_that->mesh.hasPerVertexTexCoords();
}
const float* Mesh::meshPerVertexColors(int32_t index) const
{
    return floatsOf(m_that->mesh.colors, hasPerVertexColors(index));
}
const float* Mesh::meshPerVertexNormals(int32_t index) const
{
    return floatsOf(m_that->mesh.normals, hasPerVertexNormals(index));
}
const float* Mesh::meshPerVertexUVTextureCoords(int32_t index) const
{
    return floatsOf(m_that->mesh.texCoords, hasPerVertexUVTextureCoords(index));
}

// Replaces the whole content. The clear comes before the argument checks, so a rejected call does
// not keep the earlier mesh. A vertexCount of 0 or less succeeds with an empty mesh and ignores
// the faces; null normals, colors or uvTextureCoords just leave that attribute out.
bool Mesh::copyFromRawData(int32_t vertexCount, const float* vertices, const float* normals,
                           const float* colors, const float* uvTextureCoords, int32_t faceCount,
                           const int32_t* faces)
{
    bv::BigMesh& mesh = m_that->mesh;
    mesh.clear(false);
    if (vertexCount <= 0)
        return true;
    if (!vertices || (faceCount > 0 && !faces))
        return false;
    const size_t n = size_t(vertexCount);
    const auto copyTriples = [n](std::vector<bv::BigMesh::Point3>& out, const float* in) {
        out.resize(n);
        std::memcpy(out.data(), in, n * 3 * sizeof(float));
    };
    copyTriples(mesh.vertices, vertices);
    if (normals)
        copyTriples(mesh.normals, normals);
    if (colors)
        copyTriples(mesh.colors, colors);
    if (uvTextureCoords) {
        mesh.texCoords.resize(n);
        std::memcpy(mesh.texCoords.data(), uvTextureCoords, n * 2 * sizeof(float));
    }
    if (faceCount > 0) {
        mesh.faces.resize(size_t(faceCount));
        std::memcpy(mesh.faces.data(), faces, size_t(faceCount) * 3 * sizeof(int32_t));
        // Valid indices run from 0 to vertexCount − 1: with 4 vertices, an index of 4 drops
        // everything copied so far.
        for (const bv::BigMesh::Face& f : mesh.faces)
            for (int32_t v : f)
                if (v < 0 || v >= vertexCount) {
                    mesh.clear(false);
                    return false;
                }
    }
    return true;
}

bool Mesh::copyLinesFromRawData(int32_t segmentCount, const float* points)
{
    bv::BigMesh& mesh = m_that->mesh;
    mesh.clear(false);
    if (segmentCount <= 0)
        return true;
    // The bound keeps the vertex indices within int32_t: at 1073741823 segments the last one is 2
    // · 1073741822 + 1 = 2147483645.
    if (!points || segmentCount > std::numeric_limits<int32_t>::max() / 2)
        return false;
    mesh.vertices.resize(size_t(segmentCount) * 2);
    std::memcpy(mesh.vertices.data(), points, size_t(segmentCount) * 6 * sizeof(float));
    mesh.lines.resize(size_t(segmentCount));
    // Segments share no vertices, even where their end points coincide: segment 3 joins vertices 6
    // and 7.
    for (int32_t i = 0; i < segmentCount; ++i)
        mesh.lines[size_t(i)] = {2 * i, 2 * i + 1};
    return true;
}

bool Mesh::readFromFile(const std::string& path)
{
    std::string error;
    if (m_that->mesh.load(path, &error))
        return true;
    bv::logMessage(bv::kLogError, "KV::Mesh", "%s", error.c_str());
    return false;
}

bool Mesh::writeToFile(const std::string& path) const
{
    std::string error;
    if (m_that->mesh.writePly(path, true, &error))
        return true;
    bv::logMessage(bv::kLogError, "KV::Mesh", "%s", error.c_str());
    return false;
}

} // namespace KV
