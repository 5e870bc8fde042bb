// PLY files of a BigMesh: our own writer (ASCII or binary little-endian) and reading through the
// plyio reader.

#include "frames/mesh/BigMesh.h"
#include "frames/mesh/MeshFiles.h"
#include "frames/mesh/MeshMath.h"

#include "base/progress/ProgressReporter.h"

#include <plyio/ply_error.h>
#include <plyio/ply_reader.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace bv {

namespace {

// Saves a BigMesh as PLY and loads one back. Saving first drops faces and lines with out-of-range
// indices, because the header states the counts before the data, then streams header and rows
// through PlyOutput. Binary rows are the host's own memory bytes, hence this little-endian check.
// Loading walks the elements in file order and hands the first vertex, face and edge element to
// its read function, which maps properties onto a plain record and appends to the mesh's lists.
// Failures there travel as PlyError to loadPly, which empties the mesh and reports them. Indices
// are checked once everything is read.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the PLY writer stores host floats");

// Bytes gathered before one fwrite.
constexpr size_t kPlyWriteChunk = 1 << 20;
// Polygons with more corners than this are refused by the reader.
constexpr size_t kPlyMaxPolygonCorners = 64;
// Lists grow as instances arrive, reserved in steps of at most this many.
constexpr uint64_t kPlyReserveStep = 1 << 20;

uint8_t colorByte(float value)
{
    // The negated test also sends NaN to 0, which value <= 0 would let through to the cast below.
    if (!(value > 0.0f))
        return 0;
    if (value >= 1.0f)
        return 255;
    // Adding 0.5 rounds to the nearest byte: 0.5 gives 127.5 + 0.5 = 128. The two tests above keep
    // the result within 0 to 255, as the cast needs.
    return uint8_t(value * 255.0f + 0.5f);
}

// Output through a large buffer, so that a binary file costs few system calls.
class PlyOutput
{
public:
    // The spare 256 bytes hold what a single append can add past the chunk size before the flush,
    // so the buffer normally never reallocates.
    explicit PlyOutput(std::FILE* file) : m_file(file) { m_buffer.reserve(kPlyWriteChunk + 256); }

    // Appends the raw bytes of T, so the argument's type decides the width in the file: uint8_t(3)
    // takes one byte, a plain 3 would take four and shift everything after it.
    template <typename T>
    void put(T value)
    {
        const size_t at = m_buffer.size();
        m_buffer.resize(at + sizeof(T));
        std::memcpy(m_buffer.data() + at, &value, sizeof(T));
        flushIfFull();
    }
    // The format is argument 2 in the attribute because the hidden this counts as 1. One call can
    // add at most 255 characters; longer output is cut.
    void text(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[256];
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        // vsnprintf returns the length the full text would have had, which can exceed the array,
        // so the copy is capped at what line really holds.
        if (n > 0)
            m_buffer.insert(m_buffer.end(), line, line + std::min<size_t>(size_t(n), sizeof line - 1));
        flushIfFull();
    }
    // Must be called before the file is closed: no destructor flushes, so the last partial chunk
    // would be lost. The result covers all earlier writes too, as m_ok never turns true again.
    bool finish()
    {
        flush();
        return m_ok;
    }

private:
    void flushIfFull()
    {
        if (m_buffer.size() >= kPlyWriteChunk)
            flush();
    }
    void flush()
    {
        // After one failed write nothing more is sent to the file, but the buffer is still
        // emptied, so memory stays bounded while the caller carries on to finish().
        if (!m_buffer.empty() && m_ok)
            m_ok = std::fwrite(m_buffer.data(), 1, m_buffer.size(), m_file) == m_buffer.size();
        m_buffer.clear();
    }

    // Borrowed: the caller opens and closes it, and it must outlive this object.
    std::FILE* m_file;
    std::vector<uint8_t> m_buffer;
    bool m_ok = true;
};

// Landing place for one vertex row. The reader fills it through the offsetof values given in the
// requests, converting to float whatever type the file declares; properties not requested keep
// their zeros.
struct PlyVertexRecord {
    float x = 0, y = 0, z = 0;
    float nx = 0, ny = 0, nz = 0;
    float red = 0, green = 0, blue = 0;
    float s = 0, t = 0;
};

// The list length is stored apart from the fixed array, so a row can be checked before its corners
// are used.
struct PlyFaceRecord {
    uint32_t cornerCount = 0;
    int32_t corners[kPlyMaxPolygonCorners] = {};
};

struct PlyEdgeRecord {
    int32_t a = 0, b = 0;
};

// The first of the names the element has, or null.
const char* firstPropertyOf(const plyio::PlyReader& reader, std::initializer_list<const char*> names)
{
    // The order of the names is the order of preference when an element has several of them.
    for (const char* name : names)
        if (reader.hasProperty(name))
            return name;
    return nullptr;
}

void readPlyVertices(plyio::PlyReader& reader, uint64_t count, BigMesh& mesh, bool& hadNormals,
                     ProgressTicker& ticker)
{
    using plyio::PlyType;
    // Faces and lines refer to vertices by int32_t, so a larger count could not be addressed.
    if (count > uint64_t(std::numeric_limits<int32_t>::max()))
        throw plyio::PlyError("too many vertices");
    const plyio::PlyElement& element = reader.element(size_t(reader.currentElement()));
    for (const char* axis : {"x", "y", "z"})
        if (element.findProperty(axis) < 0)
            throw plyio::PlyError(std::string("the vertices have no property ") + axis);
    reader.requestScalar("x", PlyType::Float32, offsetof(PlyVertexRecord, x));
    reader.requestScalar("y", PlyType::Float32, offsetof(PlyVertexRecord, y));
    reader.requestScalar("z", PlyType::Float32, offsetof(PlyVertexRecord, z));
    // Normals are taken all or none; a file with only nx and ny counts as having none.
    hadNormals = reader.hasProperty("nx") && reader.hasProperty("ny") && reader.hasProperty("nz");
    if (hadNormals) {
        reader.requestScalar("nx", PlyType::Float32, offsetof(PlyVertexRecord, nx));
        reader.requestScalar("ny", PlyType::Float32, offsetof(PlyVertexRecord, ny));
        reader.requestScalar("nz", PlyType::Float32, offsetof(PlyVertexRecord, nz));
    }
    const char* red = firstPropertyOf(reader, {"red", "r", "diffuse_red"});
    const char* green = firstPropertyOf(reader, {"green", "g", "diffuse_green"});
    const char* blue = firstPropertyOf(reader, {"blue", "b", "diffuse_blue"});
    const bool colors = red && green && blue;
    // Integer colours are bytes (0 to 255); float colours are taken as they are.
    float colorDivisor = 1.0f;
    if (colors) {
        reader.requestScalar(red, PlyType::Float32, offsetof(PlyVertexRecord, red));
        reader.requestScalar(green, PlyType::Float32, offsetof(PlyVertexRecord, green));
        reader.requestScalar(blue, PlyType::Float32, offsetof(PlyVertexRecord, blue));
        // The divisor follows the declared type of red. A uchar 128 becomes 128 / 255, about
        // 0.502, which colorByte turns back into 128 on saving.
        if (plyio::plyTypeIsInteger(element.properties[size_t(element.findProperty(red))].type))
            colorDivisor = 255.0f;
    }
    const char* s = firstPropertyOf(reader, {"s", "u", "texture_u"});
    const char* t = firstPropertyOf(reader, {"t", "v", "texture_v"});
    const bool uv = s && t;
    if (uv) {
        reader.requestScalar(s, PlyType::Float32, offsetof(PlyVertexRecord, s));
        reader.requestScalar(t, PlyType::Float32, offsetof(PlyVertexRecord, t));
    }
    // The count is only the header's claim, so at most 1,048,576 entries are reserved up front;
    // beyond that the lists grow only as rows really arrive.
    const size_t reserve = size_t(std::min(count, kPlyReserveStep));
    mesh.vertices.reserve(reserve);
    for (uint64_t i = 0; i < count; ++i) {
        PlyVertexRecord r;
        reader.readInstance(&r);
        mesh.vertices.push_back({r.x, r.y, r.z});
        if (hadNormals)
            mesh.normals.push_back({r.nx, r.ny, r.nz});
        if (colors)
            mesh.colors.push_back({r.red / colorDivisor, r.green / colorDivisor, r.blue / colorDivisor});
        if (uv)
            mesh.texCoords.push_back({r.s, r.t});
        // Cancelling is thrown like a read error, so that loadPly discards the half-filled mesh in
        // one place.
        if (!ticker.tick())
            throw plyio::PlyError("cancelled");
    }
}

// Polygons become fans of triangles; lists of fewer than three corners are refused.
void readPlyFaces(plyio::PlyReader& reader, uint64_t count, BigMesh& mesh, ProgressTicker& ticker)
{
    using plyio::PlyType;
    const char* list = firstPropertyOf(reader, {"vertex_indices", "vertex_index"});
    if (!list)
        throw plyio::PlyError("the faces have no vertex_indices list");
    reader.requestList(list, PlyType::Int32, offsetof(PlyFaceRecord, corners), kPlyMaxPolygonCorners,
                       PlyType::UInt32, offsetof(PlyFaceRecord, cornerCount));
    mesh.faces.reserve(size_t(std::min(count, kPlyReserveStep)));
    for (uint64_t i = 0; i < count; ++i) {
        PlyFaceRecord r;
        reader.readInstance(&r);
        // Checked before the fan loop, which would otherwise read past the end of corners for an
        // oversized count.
        if (r.cornerCount < 3 || r.cornerCount > kPlyMaxPolygonCorners)
            throw plyio::PlyError("face " + std::to_string(i) + " has " +
                                  std::to_string(r.cornerCount) + " corners");
        // Each triangle joins corner 0 to the next pair, keeping the polygon's winding. Five
        // corners a b c d e give abc, acd, ade: n corners make n - 2 triangles, so faces can
        // outgrow the element's count.
        for (uint32_t k = 2; k < r.cornerCount; ++k)
            mesh.faces.push_back({r.corners[0], r.corners[k - 1], r.corners[k]});
        if (!ticker.tick())
            throw plyio::PlyError("cancelled");
    }
}

// Takes the edges as lines of the mesh. They are optional: without both vertex properties the
// function returns quietly instead of failing the load.
void readPlyEdges(plyio::PlyReader& reader, uint64_t count, BigMesh& mesh)
{
    using plyio::PlyType;
    if (!reader.requestScalar("vertex1", PlyType::Int32, offsetof(PlyEdgeRecord, a)) ||
        !reader.requestScalar("vertex2", PlyType::Int32, offsetof(PlyEdgeRecord, b)))
        return; // edges of another layout carry nothing we keep
    mesh.lines.reserve(size_t(std::min(count, kPlyReserveStep)));
    for (uint64_t i = 0; i < count; ++i) {
        PlyEdgeRecord r;
        reader.readInstance(&r);
        mesh.lines.push_back({r.a, r.b});
    }
}

} // namespace

bool BigMesh::writePly(const std::string& path, bool binary, std::string* error) const
{
    const int32_t count = vertexCount();
    // Pointers into faces rather than copies; they stay valid because this const method never
    // changes the list. The same filtered list supplies the header count and the rows, which must
    // agree.
    std::vector<const Face*> written;
    written.reserve(faces.size());
    for (const Face& f : faces)
        if (meshmath::faceInRange(f, count))
            written.push_back(&f);
    std::vector<const Line*> writtenLines;
    for (const Line& l : lines)
        if (l[0] >= 0 && l[0] < count && l[1] >= 0 && l[1] < count)
            writtenLines.push_back(&l);
    const bool withNormals = hasPerVertexNormals();
    const std::vector<Point3> vertexColors = chooseColors();
    // Colours are written only when there is exactly one per vertex, since the row loop indexes
    // them by vertex.
    const bool withColors = !vertices.empty() && vertexColors.size() == vertices.size();
    const bool withUv = hasPerVertexTexCoords();

    meshfiles::OutputFile file(path, error);
    if (!file.get())
        return false;
    PlyOutput out(file.get());
    // The order of the property lines from here on fixes the order of values in each row. A
    // property added here must be added at the same place in both the binary and the ASCII branch
    // below.
    out.text("ply\nformat %s 1.0\ncomment Kelvora mesh\nelement vertex %d\n",
             binary ? "binary_little_endian" : "ascii", count);
    out.text("property float x\nproperty float y\nproperty float z\n");
    if (withNormals)
        out.text("property float nx\nproperty float ny\nproperty float nz\n");
    if (withColors)
        out.text("property uchar red\nproperty uchar green\nproperty uchar blue\n");
    if (withUv)
        out.text("property float s\nproperty float t\n");
    // The list length is declared as uchar, which is why each binary face row starts with a single
    // byte.
    out.text("element face %zu\nproperty list uchar int vertex_indices\n", written.size());
    // With no lines left to write, the edge element is omitted altogether rather than declared
    // with a count of zero.
    if (!writtenLines.empty())
        out.text("element edge %zu\nproperty int vertex1\nproperty int vertex2\n",
                 writtenLines.size());
    out.text("end_header\n");

    ProgressTicker ticker("writePly", vertices.size() + written.size() + writtenLines.size());
    for (size_t v = 0; v < vertices.size(); ++v) {
        const Point3& p = vertices[v];
        if (binary) {
            out.put(p.x);
            out.put(p.y);
            out.put(p.z);
            if (withNormals) {
                out.put(normals[v].x);
                out.put(normals[v].y);
                out.put(normals[v].z);
            }
            if (withColors) {
                out.put(colorByte(vertexColors[v].x));
                out.put(colorByte(vertexColors[v].y));
                out.put(colorByte(vertexColors[v].z));
            }
            if (withUv) {
                out.put(texCoords[v][0]);
                out.put(texCoords[v][1]);
            }
        } else {
            // Nine significant digits are enough to restore any float exactly when the text is
            // read back.
            out.text("%.9g %.9g %.9g", double(p.x), double(p.y), double(p.z));
            if (withNormals)
                out.text(" %.9g %.9g %.9g", double(normals[v].x), double(normals[v].y),
                         double(normals[v].z));
            if (withColors)
                out.text(" %u %u %u", unsigned(colorByte(vertexColors[v].x)),
                         unsigned(colorByte(vertexColors[v].y)), unsigned(colorByte(vertexColors[v].z)));
            if (withUv)
                out.text(" %.9g %.9g", double(texCoords[v][0]), double(texCoords[v][1]));
            out.text("\n");
        }
        if (!ticker.tick())
            return meshfiles::fail(error, path + ": cancelled");
    }
    for (const Face* f : written) {
        if (binary) {
            out.put(uint8_t(3));
            out.put((*f)[0]);
            out.put((*f)[1]);
            out.put((*f)[2]);
        } else {
            out.text("3 %d %d %d\n", (*f)[0], (*f)[1], (*f)[2]);
        }
        if (!ticker.tick())
            return meshfiles::fail(error, path + ": cancelled");
    }
    for (const Line* l : writtenLines) {
        if (binary) {
            out.put((*l)[0]);
            out.put((*l)[1]);
        } else {
            out.text("%d %d\n", (*l)[0], (*l)[1]);
        }
    }
    ticker.finish();
    // Up to a whole chunk may still sit in the buffer here, so this flush has to come before
    // close, and its result decides whether the file is complete.
    if (!out.finish())
        return meshfiles::fail(error, path + ": write failed");
    return file.close(error);
}

// Replaces the mesh's contents. It is emptied before the file is even opened, so a failed load
// does not keep the former mesh.
bool BigMesh::loadPly(const std::string& path, std::string* error)
{
    clear(true);
    meshfiles::InputFile file(path, error);
    if (!file.get())
        return false;
    std::string reason;
    // The reader works on the handle owned by file; being declared later, it is destroyed before
    // the file is.
    std::unique_ptr<plyio::PlyReader> reader = plyio::PlyReader::open(file.get(), &reason);
    if (!reader)
        return meshfiles::fail(error, path + ": " + reason);
    bool hadNormals = false;
    try {
        uint64_t total = 0;
        for (size_t e = 0; e < reader->elementCount(); ++e)
            total += reader->element(e).count;
        ProgressTicker ticker("loadPly", total);
        // These flags make the first element of each name win; a second "vertex" element is passed
        // over, not appended.
        bool haveVertices = false, haveFaces = false, haveEdges = false;
        for (size_t e = 0; e < reader->elementCount(); ++e) {
            const plyio::PlyElement& element = reader->element(e);
            if (element.name == "vertex" && !haveVertices) {
                haveVertices = true;
                // Selecting comes first because the read function asks the reader for its current
                // element and requests properties on it.
                reader->selectElement(e);
                readPlyVertices(*reader, element.count, *this, hadNormals, ticker);
            } else if (element.name == "face" && !haveFaces) {
                haveFaces = true;
                reader->selectElement(e);
                readPlyFaces(*reader, element.count, *this, ticker);
            } else if (element.name == "edge" && !haveEdges) {
                haveEdges = true;
                reader->selectElement(e);
                readPlyEdges(*reader, element.count, *this);
            }
        }
        ticker.finish();
    } catch (const plyio::PlyError& failure) {
        clear(true);
        return meshfiles::fail(error, path + ": " + failure.what());
    } catch (const std::bad_alloc&) {
        // The lists grow with the data, so memory can run out midway; the partial mesh is released
        // before reporting.
        clear(true);
        return meshfiles::fail(error, path + ": out of memory");
    }
    // Corner and edge indices were stored as the file gave them. They can be checked only now,
    // since a face element may come before the vertices: with 100 vertices, 0 to 99 are valid.
    if (!meshfiles::indicesInRange(*this, path, error)) {
        clear(true);
        return false;
    }
    // Reached only with indices that passed the check. The flag tells it whether the file supplied
    // normals.
    finishLoad(hadNormals);
    return true;
}

} // namespace bv
