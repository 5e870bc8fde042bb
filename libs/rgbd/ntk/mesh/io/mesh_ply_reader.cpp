// PLY input of ntk::Mesh through our PLY reader: positions, normals and colours of the vertices
// and the triangles. Texture coordinates and the texture file are not read back.

#include <ntk/mesh/mesh.h>

#include "mesh_file_output.h"

#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>

#include <plyio/ply_error.h>
#include <plyio/ply_reader.h>

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>

namespace ntk {

namespace {

using plyio::PlyType;

// Records start zeroed, so a property the file lacks reads as 0.
struct VertexRecord
{
    float x = 0, y = 0, z = 0;
    float nx = 0, ny = 0, nz = 0;
    std::uint8_t red = 0, green = 0, blue = 0;
};

struct FaceRecord
{
    std::uint32_t indexCount = 0;
    std::int32_t indices[3] = {0, 0, 0};
};

// Instances are appended as they are read, in steps of at most this many, so that memory follows
// the data actually present rather than the count a header claims.
constexpr std::uint64_t kReserveStep = 1 << 20;

struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};

template <typename Record>
void readInstances(plyio::PlyReader& reader, std::uint64_t count, std::vector<Record>& records)
{
    records.clear();
    records.reserve(static_cast<std::size_t>(std::min(count, kReserveStep)));
    for (std::uint64_t i = 0; i < count; ++i) {
        records.emplace_back();
        reader.readInstance(&records.back());
    }
}

struct PlyContent
{
    std::vector<VertexRecord> vertices;
    std::vector<FaceRecord> faces;
    bool hasVertexElement = false;
    bool hasFaceElement = false;
    bool hasNormals = false;
    bool hasColors = false;
};

// Reads the first "vertex" and the first "face" element; every other element is skipped in
// place, so the elements may come in any order. Throws plyio::PlyError on malformed input.
PlyContent readContent(plyio::PlyReader& reader)
{
    PlyContent content;
    for (std::size_t e = 0; e < reader.elementCount(); ++e) {
        const plyio::PlyElement& element = reader.element(e);
        if (element.name == "vertex" && !content.hasVertexElement) {
            content.hasVertexElement = true;
            if (element.count > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
                throw plyio::PlyError("too many vertices");
            reader.selectElement(e);
            reader.requestScalar("x", PlyType::Float32, offsetof(VertexRecord, x));
            reader.requestScalar("y", PlyType::Float32, offsetof(VertexRecord, y));
            reader.requestScalar("z", PlyType::Float32, offsetof(VertexRecord, z));
            if (reader.hasProperty("nx")) {
                content.hasNormals = true;
                reader.requestScalar("nx", PlyType::Float32, offsetof(VertexRecord, nx));
                reader.requestScalar("ny", PlyType::Float32, offsetof(VertexRecord, ny));
                reader.requestScalar("nz", PlyType::Float32, offsetof(VertexRecord, nz));
            }
            if (reader.hasProperty("red")) {
                content.hasColors = true;
                reader.requestScalar("red", PlyType::UInt8, offsetof(VertexRecord, red));
                reader.requestScalar("green", PlyType::UInt8, offsetof(VertexRecord, green));
                reader.requestScalar("blue", PlyType::UInt8, offsetof(VertexRecord, blue));
            }
            readInstances(reader, element.count, content.vertices);
        } else if (element.name == "face" && !content.hasFaceElement) {
            content.hasFaceElement = true;
            reader.selectElement(e);
            // "vertex_index" is the other common spelling of the index list.
            const char* indexList = reader.hasProperty("vertex_indices") ? "vertex_indices" : "vertex_index";
            reader.requestList(indexList, PlyType::Int32, offsetof(FaceRecord, indices), 3, PlyType::UInt32,
                               offsetof(FaceRecord, indexCount));
            readInstances(reader, element.count, content.faces);
        }
    }
    return content;
}

} // namespace

bool Mesh::loadFromPlyFile(const QString& path)
{
    clear();
    const std::string localPath = meshio::localPath(path);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(localPath.c_str(), "rb"));
    if (!file)
        ntk_throw_exception("Could not open mesh file.");

    std::string error;
    std::unique_ptr<plyio::PlyReader> reader = plyio::PlyReader::open(file.get(), &error);
    if (!reader) {
        ntk_log_error("%s: %s", localPath.c_str(), error.c_str());
        ntk_throw_exception("Could not parse mesh file.");
    }
    PlyContent content;
    try {
        content = readContent(*reader);
    } catch (const plyio::PlyError& failure) {
        ntk_log_error("%s: %s", localPath.c_str(), failure.what());
        ntk_throw_exception("Could not parse mesh file.");
    }
    reader.reset();
    file.reset();

    vertices.reserve(content.vertices.size());
    for (const VertexRecord& r : content.vertices)
        vertices.emplace_back(r.x, r.y, r.z);
    if (content.hasColors) {
        colors.reserve(content.vertices.size());
        for (const VertexRecord& r : content.vertices)
            colors.emplace_back(r.red, r.green, r.blue);
    }
    if (content.hasNormals) {
        normals.reserve(content.vertices.size());
        for (const VertexRecord& r : content.vertices)
            normals.emplace_back(r.nx, r.ny, r.nz);
    }

    bool droppedPolygons = false;
    bool droppedBadIndices = false;
    const std::int64_t vertexCount = static_cast<std::int64_t>(vertices.size());
    faces.reserve(content.faces.size());
    for (const FaceRecord& r : content.faces) {
        if (r.indexCount != 3) {
            droppedPolygons = true;
            continue;
        }
        if (r.indices[0] < 0 || r.indices[0] >= vertexCount || r.indices[1] < 0 || r.indices[1] >= vertexCount ||
            r.indices[2] < 0 || r.indices[2] >= vertexCount) {
            droppedBadIndices = true;
            continue;
        }
        faces.emplace_back(r.indices[0], r.indices[1], r.indices[2]);
    }

    if (droppedPolygons) {
        ntk_log_error("The mesh `%s' has some non-triangular faces which could not be loaded.", localPath.c_str());
        hub::setError("The mesh has some non-triangular faces which could not be loaded.", false);
    }
    if (droppedBadIndices) {
        ntk_log_error("The mesh `%s' has faces with vertex indices out of range which could not be loaded.",
                      localPath.c_str());
        hub::setError("The mesh has faces with vertex indices out of range which could not be loaded.", false);
    }
    return !droppedPolygons && !droppedBadIndices;
}

} // namespace ntk
