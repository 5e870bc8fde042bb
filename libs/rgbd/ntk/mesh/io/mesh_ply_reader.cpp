// PLY input of ntk::Mesh through our PLY reader: positions, normals and colours of the vertices
// and the triangles. Texture coordinates and the texture file are not read back.

#include <ntk/mesh/mesh.h>

#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>
#include <ntk/utils/file_output.h>

#include <plyio/ply_error.h>
#include <plyio/ply_reader.h>

#include <QString>

#include <algorithm>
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

// Lists grow as instances are read, reserved in steps of at most this many, so that memory
// follows the data actually present rather than the count a header claims.
constexpr std::uint64_t kReserveStep = 1 << 20;

struct FileCloser
{
    void operator()(std::FILE* file) const { std::fclose(file); }
};

struct ReadSummary
{
    bool droppedPolygons = false;
};

void readVertices(plyio::PlyReader& reader, std::uint64_t count, Mesh& mesh)
{
    if (count > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        throw plyio::PlyError("too many vertices");
    reader.requestScalar("x", PlyType::Float32, offsetof(VertexRecord, x));
    reader.requestScalar("y", PlyType::Float32, offsetof(VertexRecord, y));
    reader.requestScalar("z", PlyType::Float32, offsetof(VertexRecord, z));
    const bool normals = reader.hasProperty("nx");
    if (normals) {
        reader.requestScalar("nx", PlyType::Float32, offsetof(VertexRecord, nx));
        reader.requestScalar("ny", PlyType::Float32, offsetof(VertexRecord, ny));
        reader.requestScalar("nz", PlyType::Float32, offsetof(VertexRecord, nz));
    }
    const bool colors = reader.hasProperty("red");
    if (colors) {
        reader.requestScalar("red", PlyType::UInt8, offsetof(VertexRecord, red));
        reader.requestScalar("green", PlyType::UInt8, offsetof(VertexRecord, green));
        reader.requestScalar("blue", PlyType::UInt8, offsetof(VertexRecord, blue));
    }
    const std::size_t reserve = static_cast<std::size_t>(std::min(count, kReserveStep));
    mesh.vertices.reserve(reserve);
    if (normals)
        mesh.normals.reserve(reserve);
    if (colors)
        mesh.colors.reserve(reserve);
    for (std::uint64_t i = 0; i < count; ++i) {
        VertexRecord r;
        reader.readInstance(&r);
        mesh.vertices.emplace_back(r.x, r.y, r.z);
        if (normals)
            mesh.normals.emplace_back(r.nx, r.ny, r.nz);
        if (colors)
            mesh.colors.emplace_back(r.red, r.green, r.blue);
    }
}

// Triangles are kept in file order; other polygons are dropped and noted.
void readFaces(plyio::PlyReader& reader, std::uint64_t count, Mesh& mesh, ReadSummary& summary)
{
    // "vertex_index" is the other common spelling of the index list.
    const char* indexList = reader.hasProperty("vertex_indices") ? "vertex_indices" : "vertex_index";
    reader.requestList(indexList, PlyType::Int32, offsetof(FaceRecord, indices), 3, PlyType::UInt32,
                       offsetof(FaceRecord, indexCount));
    mesh.faces.reserve(static_cast<std::size_t>(std::min(count, kReserveStep)));
    for (std::uint64_t i = 0; i < count; ++i) {
        FaceRecord r;
        reader.readInstance(&r);
        if (r.indexCount == 3)
            mesh.faces.emplace_back(r.indices[0], r.indices[1], r.indices[2]);
        else
            summary.droppedPolygons = true;
    }
}

// Reads the first "vertex" and the first "face" element into the mesh; every other element is
// skipped in place, so the elements may come in any order. Throws plyio::PlyError on malformed
// input.
ReadSummary readContent(plyio::PlyReader& reader, Mesh& mesh)
{
    ReadSummary summary;
    bool haveVertices = false, haveFaces = false;
    for (std::size_t e = 0; e < reader.elementCount(); ++e) {
        const plyio::PlyElement& element = reader.element(e);
        if (element.name == "vertex" && !haveVertices) {
            haveVertices = true;
            reader.selectElement(e);
            readVertices(reader, element.count, mesh);
        } else if (element.name == "face" && !haveFaces) {
            haveFaces = true;
            reader.selectElement(e);
            readFaces(reader, element.count, mesh, summary);
        }
    }
    return summary;
}

// Drops the faces that name a vertex the mesh does not have; true when there were any.
bool dropFacesOutOfRange(Mesh& mesh)
{
    const int vertexCount = static_cast<int>(mesh.vertices.size());
    const auto outOfRange = [vertexCount](const Face& f) {
        return f[0] < 0 || f[0] >= vertexCount || f[1] < 0 || f[1] >= vertexCount || f[2] < 0 ||
               f[2] >= vertexCount;
    };
    const auto end = std::remove_if(mesh.faces.begin(), mesh.faces.end(), outOfRange);
    const bool dropped = end != mesh.faces.end();
    mesh.faces.erase(end, mesh.faces.end());
    return dropped;
}

} // namespace

bool Mesh::loadFromPlyFile(const QString& path)
{
    clear();
    const std::string localPath = ntk::localPath(path);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(localPath.c_str(), "rb"));
    if (!file)
        ntk_throw_exception("Could not open mesh file.");

    std::string error;
    std::unique_ptr<plyio::PlyReader> reader = plyio::PlyReader::open(file.get(), &error);
    if (!reader) {
        ntk_log_error("%s: %s", localPath.c_str(), error.c_str());
        ntk_throw_exception("Could not parse mesh file.");
    }
    ReadSummary summary;
    try {
        summary = readContent(*reader, *this);
    } catch (const plyio::PlyError& failure) {
        clear();
        ntk_log_error("%s: %s", localPath.c_str(), failure.what());
        ntk_throw_exception("Could not parse mesh file.");
    }
    reader.reset();
    file.reset();

    const bool droppedPolygons = summary.droppedPolygons;
    const bool droppedBadIndices = dropFacesOutOfRange(*this);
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
