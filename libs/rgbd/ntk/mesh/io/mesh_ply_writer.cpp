// PLY output of ntk::Mesh, ASCII and binary little-endian. The header lines, property order and
// number formats are read by other tools and are part of the interface.

#include <ntk/mesh/mesh.h>

#include "mesh_file_output.h"

#include <ntk/image/image_codec.h>
#include <ntk/utils/debug.h>

#include <QFileInfo>
#include <QString>

#include <cstring>
#include <vector>

namespace ntk {

namespace {

// Three corners with two values each; the number is also written as the length of every texcoord
// list, so it has to agree with what faceTexcoordValues fills in.
constexpr int kTexcoordsPerFace = 6;
// Flush threshold, 1048576 bytes. It is compared only between records, so the buffer may pass it
// by part of one record.
constexpr std::size_t kBinaryChunkBytes = 1 << 20;

// What the header declares; the body follows it.
struct PlyLayout
{
    // The bodies index normals, colors and texcoords by vertex number whenever the matching flag
    // is set, so a set flag promises one entry per vertex.
    bool normals = false;
    bool vertexTexcoords = false;
    bool colors = false;
    bool faces = false;
    bool faceTexcoords = false; // the texcoord list of each face
    bool texture = false;
};

// Decides once which optional parts are present. The header and either body test the same flags,
// which keeps the declared properties and the written values in step.
PlyLayout plyLayout(const Mesh& mesh)
{
    PlyLayout layout;
    layout.normals = mesh.hasNormals();
    // Per-vertex coordinates are only usable with one pair per vertex.
    layout.vertexTexcoords = mesh.hasTexcoords() && mesh.texcoords.size() == mesh.vertices.size();
    layout.colors = mesh.hasColors();
    layout.faces = !mesh.faces.empty();
    // Usable vertex coordinates are enough for the face list, because faceTexcoordValues can look
    // them up through the face's indices. Without faces the list is never declared, even if face
    // coordinates exist.
    layout.faceTexcoords = layout.faces && (layout.vertexTexcoords || mesh.hasFaceTexcoords());
    layout.texture = !mesh.texture.empty();
    return layout;
}

// The texture beside a PLY file: its path with the last four characters replaced by ".png".
QString plyTexturePath(const QString& plyPath)
{
    // With fewer than four characters there is no ending to replace, so a suffix is added: "a.p"
    // gives "a.p.texture.png", while "scan.ply" gives "scan.png". The ending itself is not
    // examined.
    if (plyPath.size() < 4)
        return plyPath + ".texture.png";
    return plyPath.left(plyPath.size() - 4) + ".png";
}

// The order of the properties here is the order in which writeAsciiBody and writeBinaryBody emit
// values. The body carries no names, so a property added, moved or retyped here needs the same
// change in both.
void writeHeader(std::ostream& out, const Mesh& mesh, const PlyLayout& layout, bool binary,
                 const QString& textureName)
{
    out << "ply\n" << (binary ? "format binary_little_endian 1.0\n" : "format ascii 1.0\n");
    if (layout.texture)
        out << "comment TextureFile " << textureName.toStdString() << "\n";
    out << "element vertex " << mesh.vertices.size() << "\n";
    out << "property float x\nproperty float y\nproperty float z\n";
    if (layout.normals)
        out << "property float nx\nproperty float ny\nproperty float nz\n";
    if (layout.vertexTexcoords)
        out << "property float s\nproperty float t\n";
    if (layout.colors)
        out << "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    if (layout.faces) {
        out << "element face " << mesh.faces.size() << "\n";
        // One byte for the length, then four bytes per index; writeBinaryBody picks its put types
        // to give these sizes.
        out << "property list uchar uint vertex_indices\n";
        if (layout.faceTexcoords)
            out << "property list uchar float texcoord\n";
    }
    out << "end_header\n";
}

// The six texture values of face `f`: (u, 1 − v) of its corners, from the face texture
// coordinates when complete, otherwise from its vertices' (s, 1 − t).
void faceTexcoordValues(const Mesh& mesh, std::size_t f, float values[kTexcoordsPerFace])
{
    // Face coordinates win over vertex coordinates when both exist. A stored v of 0.25 goes out as
    // 0.75.
    if (mesh.hasFaceTexcoords()) {
        const FaceTexcoords& t = mesh.faceTexcoords[f];
        for (int corner = 0; corner < 3; ++corner) {
            values[2 * corner] = t.u[corner];
            values[2 * corner + 1] = 1.f - t.v[corner];
        }
        return;
    }
    // Reached only without face coordinates; the callers check layout.faceTexcoords first, which
    // then implies one texcoord per vertex.
    const int count = static_cast<int>(mesh.texcoords.size());
    for (int corner = 0; corner < 3; ++corner) {
        const int v = mesh.faces[f][corner];
        // An index outside the list gets (0, 1), which the flip below turns into (0, 0), so the
        // list still has its six values.
        const cv::Point2f st = (v >= 0 && v < count) ? mesh.texcoords[v] : cv::Point2f(0, 1);
        values[2 * corner] = st.x;
        values[2 * corner + 1] = 1.f - st.y;
    }
}

void writeAsciiBody(std::ostream& out, const Mesh& mesh, const PlyLayout& layout)
{
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        const cv::Point3f& p = mesh.vertices[i];
        out << p.x << ' ' << p.y << ' ' << p.z;
        if (layout.normals) {
            const cv::Point3f& n = mesh.normals[i];
            // Normals can hold NaN: computeVertexNormals scales a zero vector by 1/0 for a vertex
            // no face uses. That is why they go through finiteOrZero, while positions are written
            // as they are.
            out << ' ' << meshio::finiteOrZero(n.x) << ' ' << meshio::finiteOrZero(n.y) << ' '
                << meshio::finiteOrZero(n.z);
        }
        // Written as stored, without the 1 − t flip that the face list applies to the same
        // coordinates.
        if (layout.vertexTexcoords)
            out << ' ' << mesh.texcoords[i].x << ' ' << mesh.texcoords[i].y;
        if (layout.colors) {
            const cv::Vec3b& c = mesh.colors[i];
            // Without the cast an unsigned char would be printed as a character: 65 would come out
            // as "A".
            out << ' ' << int(c[0]) << ' ' << int(c[1]) << ' ' << int(c[2]);
        }
        out << '\n';
    }
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        const Face& face = mesh.faces[f];
        // The leading 3 is the list length that the header declares before the indices.
        out << "3 " << face[0] << ' ' << face[1] << ' ' << face[2];
        if (layout.faceTexcoords) {
            float values[kTexcoordsPerFace];
            faceTexcoordValues(mesh, f, values);
            out << ' ' << kTexcoordsPerFace;
            for (float value : values)
                out << ' ' << value;
        }
        out << '\n';
    }
}

// Appends little-endian values to a byte buffer that is flushed to the stream in chunks.
class BinaryBuffer
{
public:
    // The spare 64 bytes cover the record that crosses the threshold. The longest face record is 1
    // + 12 + 1 + 24 = 38 bytes and a vertex as declared takes at most 35, so the vector need not
    // grow again.
    explicit BinaryBuffer(std::ostream& out) : m_out(out) { m_bytes.reserve(kBinaryChunkBytes + 64); }
    // Writes the remainder below one chunk, which for a small mesh is the whole body. The stream
    // must therefore outlive the buffer.
    ~BinaryBuffer() { flush(); }

    // The size of T decides how many bytes are written, so the argument's type has to match the
    // header's property type.
    template <typename T>
    void put(T value)
    {
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "binary PLY output assumes a little-endian host");
        const std::size_t at = m_bytes.size();
        m_bytes.resize(at + sizeof(T));
        // Copied as bytes because the position can be unaligned, for instance right after the
        // three colour bytes of a vertex.
        std::memcpy(m_bytes.data() + at, &value, sizeof(T));
    }
    // Called after each complete vertex or face.
    void endRecord()
    {
        if (m_bytes.size() >= kBinaryChunkBytes)
            flush();
    }
    void flush()
    {
        m_out.write(m_bytes.data(), static_cast<std::streamsize>(m_bytes.size()));
        // Clearing keeps the vector's capacity, so the next chunk reuses the same memory.
        m_bytes.clear();
    }

private:
    std::ostream& m_out;
    std::vector<char> m_bytes;
};

void writeBinaryBody(std::ostream& out, const Mesh& mesh, const PlyLayout& layout)
{
    // Its destructor flushes when this function returns, which is before saveToPlyFile calls
    // finish() on the file.
    BinaryBuffer buffer(out);
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        const cv::Point3f& p = mesh.vertices[i];
        buffer.put(p.x);
        buffer.put(p.y);
        buffer.put(p.z);
        if (layout.normals) {
            const cv::Point3f& n = mesh.normals[i];
            buffer.put(meshio::finiteOrZero(n.x));
            buffer.put(meshio::finiteOrZero(n.y));
            buffer.put(meshio::finiteOrZero(n.z));
        }
        if (layout.vertexTexcoords) {
            buffer.put(mesh.texcoords[i].x);
            buffer.put(mesh.texcoords[i].y);
        }
        if (layout.colors) {
            const cv::Vec3b& c = mesh.colors[i];
            // Vec3b components are single bytes, matching uchar in the header.
            buffer.put(c[0]);
            buffer.put(c[1]);
            buffer.put(c[2]);
        }
        buffer.endRecord();
    }
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        const Face& face = mesh.faces[f];
        // The types are spelled out because a plain 3 would deduce int and write four bytes where
        // the header declares a one-byte length.
        buffer.put<std::uint8_t>(3);
        buffer.put<std::int32_t>(face[0]);
        buffer.put<std::int32_t>(face[1]);
        buffer.put<std::int32_t>(face[2]);
        if (layout.faceTexcoords) {
            float values[kTexcoordsPerFace];
            faceTexcoordValues(mesh, f, values);
            buffer.put<std::uint8_t>(kTexcoordsPerFace);
            for (float value : values)
                buffer.put(value);
        }
        buffer.endRecord();
    }
}

} // namespace

bool Mesh::saveToPlyFile(const QString& path, bool binary, QString* error) const
{
    // Shared failure path: logs the reason, hands it to the caller through `error` and yields the
    // false to return.
    const auto failed = [error](const QString& why) {
        ntk_log_error("%s.", localPath(why).c_str());
        meshio::report(why, error);
        return false;
    };
    // The texture is written first and put in place with the PLY file, once both are whole: a
    // failure leaves the earlier pair.
    const PlyLayout layout = plyLayout(*this);
    QString textureName;
    // Declared outside the block so that the written texture stays pending until the PLY file is
    // complete and both can be committed.
    FileOutput image;
    if (layout.texture) {
        const QString texturePath = plyTexturePath(path);
        QString why;
        if (!meshio::writePngFile(image, texturePath, texture, why))
            return failed(why);
        // Only the file name goes into the header, so "out/scan.ply" refers to "scan.png" and the
        // two can be moved together.
        textureName = QFileInfo(texturePath).fileName();
    }

    FileOutput file;
    if (!file.open(path)) {
        ntk_log_error("Could not open `%s' for writing.", localPath(path).c_str());
        meshio::report(file.error(), error);
        return false;
    }
    std::ostream& out = file.stream();
    writeHeader(out, *this, layout, binary, textureName);
    if (binary)
        writeBinaryBody(out, *this, layout);
    else
        writeAsciiBody(out, *this, layout);
    // Finishing comes before either commit: if the PLY content fails to write, the function
    // returns with the new texture still uncommitted.
    if (!file.finish())
        return failed(file.error());
    if (layout.texture && !image.commit())
        return failed(image.error());
    if (!file.commit())
        return failed(file.error());
    return true;
}

bool Mesh::saveToBinaryPlyFile(const QString& path, QString* error) const
{
    return saveToPlyFile(path, true, error);
}

} // namespace ntk
