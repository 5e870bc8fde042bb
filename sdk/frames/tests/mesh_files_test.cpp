// Mesh files: PLY (ASCII and binary) and OBJ with material and texture, written and read back,
// and malformed files.

#include "frames/images/CameraImage.h"
#include "frames/mesh/BigMesh.h"
#include "frames/mesh/MeshData.h"

#include "kvtest/Fuzz.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using bv::BigMesh;

std::string meshScratchFile(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "kv_frames" / "mesh_files";
    fs::create_directories(dir);
    return (dir / name).string();
}

std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const uint8_t* data, size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    if (size > 0) {
        ASSERT_EQ(std::fwrite(data, 1, size, file), size);
    }
    std::fclose(file);
}

void writeText(const std::string& path, const std::string& text)
{
    writeBytes(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// A small mesh holding every attribute the files carry. Colours are multiples of 1/255 so that
// they survive the PLY bytes exactly.
BigMesh attributeMesh()
{
    BigMesh mesh;
    mesh.vertices = {{0, 0, 0}, {1.5f, -2.25f, 3.1f}, {0.1f, 1e-7f, -7e5f}, {1, 1, 1}};
    mesh.normals = {{0, 0, 1}, {0.6f, 0.8f, 0}, {-1, 0, 0}, {0.267f, 0.535f, 0.802f}};
    mesh.colors = {{0, 0, 0}, {1, 1, 1}, {51 / 255.0f, 102 / 255.0f, 153 / 255.0f}, {1 / 255.0f, 128 / 255.0f, 254 / 255.0f}};
    mesh.texCoords = {{0, 0}, {1, 0}, {0.25f, 0.75f}, {1, 1}};
    mesh.faces = {{0, 1, 2}, {2, 1, 3}};
    mesh.lines = {{0, 3}};
    return mesh;
}

void expectSameMesh(const BigMesh& read, const BigMesh& written)
{
    ASSERT_EQ(read.vertexCount(), written.vertexCount());
    for (size_t v = 0; v < written.vertices.size(); ++v) {
        EXPECT_EQ(read.vertices[v].x, written.vertices[v].x) << v;
        EXPECT_EQ(read.vertices[v].y, written.vertices[v].y) << v;
        EXPECT_EQ(read.vertices[v].z, written.vertices[v].z) << v;
        EXPECT_EQ(read.normals[v].y, written.normals[v].y) << v;
        EXPECT_EQ(read.texCoords[v][1], written.texCoords[v][1]) << v;
        EXPECT_EQ(read.colors[v].x, written.colors[v].x) << v;
        EXPECT_EQ(read.colors[v].y, written.colors[v].y) << v;
        EXPECT_EQ(read.colors[v].z, written.colors[v].z) << v;
    }
    EXPECT_EQ(read.faces, written.faces);
    EXPECT_EQ(read.lines, written.lines);
    EXPECT_EQ(read.triangleNormals().size(), read.faces.size()); // finished after loading
}

TEST(MeshFiles, PlyRoundTripsValueByValue)
{
    const BigMesh mesh = attributeMesh();
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "ascii");
        const std::string path = meshScratchFile(binary ? "binary.ply" : "ascii.ply");
        std::string error;
        ASSERT_TRUE(mesh.writePly(path, binary, &error)) << error;
        const std::vector<uint8_t> bytes = fileBytes(path);
        const std::string head(bytes.begin(), bytes.begin() + 40);
        EXPECT_NE(head.find(binary ? "binary_little_endian" : "format ascii"), std::string::npos);
        BigMesh read;
        ASSERT_TRUE(read.loadPly(path, &error)) << error;
        expectSameMesh(read, mesh);
        EXPECT_TRUE(read.hasPerVertexNormals());
    }
    // Without normals in the file, vertex normals are computed after loading.
    BigMesh plain;
    plain.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    plain.faces = {{0, 1, 2}};
    const std::string path = meshScratchFile("plain.ply");
    ASSERT_TRUE(plain.writePly(path, true));
    BigMesh read;
    ASSERT_TRUE(read.load(path));
    ASSERT_TRUE(read.hasPerVertexNormals());
    EXPECT_FLOAT_EQ(read.normals[1].z, 1.0f);
    EXPECT_FALSE(read.hasPerVertexColors());
}

TEST(MeshFiles, PlyFromOtherWritersAsOneTable)
{
    struct Case {
        const char* what;
        std::string text;
        int32_t vertices, faces;
        bool colors;
    } cases[] = {
        {"quad as two triangles, float colours, other elements",
         "ply\nformat ascii 1.0\nelement vertex 4\nproperty double x\nproperty double y\n"
         "property double z\nproperty float red\nproperty float green\nproperty float blue\n"
         "element material 1\nproperty int id\nelement face 1\n"
         "property list uchar uint vertex_index\nend_header\n"
         "0 0 0 0.5 0.5 0.5\n1 0 0 1 1 1\n1 1 0 0 0 0\n0 1 0 0 0 0\n7\n4 0 1 2 3\n",
         4, 2, true},
        {"big-endian, no faces",
         std::string("ply\nformat binary_big_endian 1.0\nelement vertex 1\nproperty float x\n"
                     "property float y\nproperty float z\nend_header\n") +
             std::string("\x3f\x80\x00\x00\x40\x00\x00\x00\x40\x40\x00\x00", 12),
         1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = meshScratchFile("other.ply");
        writeText(path, c.text);
        BigMesh mesh;
        std::string error;
        ASSERT_TRUE(mesh.loadPly(path, &error)) << error;
        EXPECT_EQ(mesh.vertexCount(), c.vertices);
        EXPECT_EQ(mesh.faceCount(), c.faces);
        EXPECT_EQ(mesh.hasPerVertexColors(), c.colors);
    }
    BigMesh quad;
    writeText(meshScratchFile("quad.ply"), cases[0].text);
    ASSERT_TRUE(quad.loadPly(meshScratchFile("quad.ply")));
    EXPECT_EQ(quad.faces[1], (BigMesh::Face{0, 2, 3}));
    EXPECT_FLOAT_EQ(quad.colors[0].x, 0.5f);
}

TEST(MeshFiles, MalformedFilesFailWithAMessageAsOneTable)
{
    const std::string head = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n"
                             "property float y\nproperty float z\nelement face 1\n"
                             "property list uchar int vertex_indices\nend_header\n";
    struct Case {
        const char* what;
        std::string text;
        const char* mentions;
    } cases[] = {
        {"face index out of range", head + "0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n", "face 0"},
        {"negative face index", head + "0 0 0\n1 0 0\n0 1 0\n3 0 -1 2\n", "face 0"},
        {"face of two corners", head + "0 0 0\n1 0 0\n0 1 0\n2 0 1\n", "corners"},
        {"truncated body", head + "0 0 0\n1 0 0\n", ""},
        {"not a number", head + "0 0 0\n1 x 0\n0 1 0\n3 0 1 2\n", ""},
        {"no position", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float q\nend_header\n1\n", "x"},
        {"no header", "solid cube\n", ""},
        {"count larger than the file",
         "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000\nproperty float x\n"
         "property float y\nproperty float z\nend_header\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = meshScratchFile("bad.ply");
        writeText(path, c.text);
        BigMesh mesh;
        mesh.vertices = {{9, 9, 9}};
        std::string error;
        EXPECT_FALSE(mesh.loadPly(path, &error));
        EXPECT_EQ(mesh.vertexCount(), 0);
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
    BigMesh mesh;
    std::string error;
    EXPECT_FALSE(mesh.load(meshScratchFile("missing.ply"), &error));
    EXPECT_NE(error.find("cannot be opened"), std::string::npos);
    EXPECT_FALSE(mesh.load(meshScratchFile("mesh.stl"), &error));
    EXPECT_FALSE(attributeMesh().writePly("/nonexistent-folder/x.ply", true, &error));
    EXPECT_NE(error.find("cannot be written"), std::string::npos);
}

TEST(MeshFiles, ObjWithMaterialAndTextureRoundTrips)
{
    BigMesh mesh = attributeMesh();
    auto texture = std::make_shared<CameraImage>();
    texture->allocate(4, 3, 3);
    for (size_t i = 0; i < texture->pixels.size(); ++i)
        texture->pixels.data()[i] = uint8_t(i * 19 + 3);
    mesh.texture = texture;
    const std::string path = meshScratchFile("textured.obj");
    std::string error;
    ASSERT_TRUE(mesh.writeObj(path, &error)) << error;
    ASSERT_TRUE(fs::exists(meshScratchFile("textured.mtl")));
    ASSERT_TRUE(fs::exists(meshScratchFile("textured.png")));

    BigMesh read;
    ASSERT_TRUE(read.load(path, &error)) << error;
    expectSameMesh(read, mesh);
    ASSERT_NE(read.texture, nullptr);
    ASSERT_EQ(read.texture->width, 4);
    ASSERT_EQ(read.texture->height, 3);
    for (size_t i = 0; i < texture->pixels.size(); ++i)
        ASSERT_EQ(read.texture->pixels.data()[i], texture->pixels.data()[i]) << i;

    // Without a texture: no material file is named.
    BigMesh plain = attributeMesh();
    const std::string plainPath = meshScratchFile("plain.obj");
    ASSERT_TRUE(plain.writeObj(plainPath));
    const std::vector<uint8_t> bytes = fileBytes(plainPath);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("mtllib"), std::string::npos);
}

TEST(MeshFiles, ObjFromOtherWriters)
{
    // A quad with its own texture and normal indices, a triangle by negative indices, a
    // polyline, comments, groups and a material that names a missing texture.
    const std::string path = meshScratchFile("other.obj");
    writeText(meshScratchFile("other.mtl"), "newmtl m\nmap_Kd -bm 1 missing.png\n");
    writeText(path,
              "# exported elsewhere\nmtllib other.mtl\no thing\n"
              "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0 1.0\n"
              "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\n"
              "g side\nusemtl m\ns off\n"
              "f 1/1/1 2/2/1 3/3/1 4/4/1\nf -4/1 -2/3 -1/4\nl 1 2 3\n");
    BigMesh mesh;
    std::string error;
    ASSERT_TRUE(mesh.loadObj(path, &error)) << error;
    // The quad's corners become four vertices; the triangle's corners (1/1, 3/3, 4/4 without a
    // normal) differ from them by their missing normal.
    EXPECT_EQ(mesh.faceCount(), 3);
    EXPECT_EQ(mesh.vertexCount(), 7);
    EXPECT_EQ(mesh.texCoords.size(), mesh.vertices.size());
    EXPECT_EQ(mesh.faces[1], (BigMesh::Face{0, 2, 3}));
    EXPECT_EQ(mesh.vertices[mesh.faces[2][2]].y, 1.0f);
    EXPECT_EQ(mesh.texCoords[mesh.faces[2][1]][0], 1.0f);
    ASSERT_EQ(mesh.lines.size(), 2u);
    EXPECT_EQ(mesh.vertices[mesh.lines[1][1]].x, 1.0f);
    EXPECT_EQ(mesh.texture, nullptr);
}

TEST(MeshFiles, MalformedObjFailsWithTheLine)
{
    struct Case {
        const char* what;
        const char* text;
        const char* mentions;
    } cases[] = {
        {"index past the vertices", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", "line 4"},
        {"index 0", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", "line 4"},
        {"texture index missing", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1/1 2/1 3/1\n", "line 4"},
        {"two-corner face", "v 0 0 0\nv 1 0 0\nf 1 2\n", "line 3"},
        {"bad number", "v 0 0 zero\n", "line 1"},
        {"huge index", "v 0 0 0\nf 1 1 99999999999999999999\n", "line 2"},
        {"colours on some vertices", "v 0 0 0 1 1 1\nv 1 0 0\n", "colours"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = meshScratchFile("bad.obj");
        writeText(path, c.text);
        BigMesh mesh;
        std::string error;
        EXPECT_FALSE(mesh.loadObj(path, &error));
        EXPECT_EQ(mesh.vertexCount(), 0);
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
}

// Every prefix, mutations and random bytes of each kind of file: a load either fails with a
// message and an empty mesh or gives a mesh whose indices are all valid.
TEST(MeshFiles, RandomAndTruncatedFilesFailCleanly)
{
    BigMesh mesh = attributeMesh();
    const std::string plyAscii = meshScratchFile("fuzz-source-ascii.ply");
    const std::string plyBinary = meshScratchFile("fuzz-source-binary.ply");
    const std::string obj = meshScratchFile("fuzz-source.obj");
    ASSERT_TRUE(mesh.writePly(plyAscii, false));
    ASSERT_TRUE(mesh.writePly(plyBinary, true));
    ASSERT_TRUE(mesh.writeObj(obj));
    const struct {
        std::string source, target;
    } kinds[] = {{plyAscii, "fuzz.ply"}, {plyBinary, "fuzz.ply"}, {obj, "fuzz.obj"}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.source);
        const std::string target = meshScratchFile(kind.target);
        int failures = 0, successes = 0;
        kvtest::fuzzReader(
            fileBytes(kind.source),
            [&](const ByteBuffer& bytes) {
                writeBytes(target, bytes.data(), size_t(bytes.size()));
                BigMesh read;
                std::string error;
                if (read.load(target, &error)) {
                    ++successes;
                    for (const BigMesh::Face& f : read.faces)
                        for (int32_t v : f)
                            ASSERT_TRUE(v >= 0 && v < read.vertexCount());
                    for (const BigMesh::Line& l : read.lines)
                        ASSERT_TRUE(l[0] >= 0 && l[0] < read.vertexCount() && l[1] >= 0 &&
                                    l[1] < read.vertexCount());
                } else {
                    ++failures;
                    ASSERT_EQ(read.vertexCount(), 0);
                    ASSERT_FALSE(error.empty());
                }
            },
            60, 30);
        EXPECT_GT(failures, 0);
    }
    // A binary file cut inside its body fails.
    const std::vector<uint8_t> bytes = fileBytes(plyBinary);
    const std::string cut = meshScratchFile("cut.ply");
    writeBytes(cut, bytes.data(), bytes.size() - 5);
    BigMesh read;
    EXPECT_FALSE(read.load(cut));
}

TEST(PublicMesh, RawDataQueriesAndFiles)
{
    const float vertices[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    const float normals[] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
    const float colors[] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1};
    const float uv[] = {0, 0, 1, 0, 0, 1, 1, 1};
    const int32_t faces[] = {0, 1, 2, 2, 1, 3};
    KV::Mesh mesh;
    EXPECT_EQ(mesh.numberOfMeshes(), 0);
    EXPECT_EQ(mesh.meshPerVertexNormals(0), nullptr);
    ASSERT_TRUE(mesh.copyFromRawData(4, vertices, normals, nullptr, uv, 2, faces));
    EXPECT_EQ(mesh.numberOfMeshes(), 1);
    EXPECT_EQ(mesh.numberOfMeshVertices(0), 4);
    EXPECT_EQ(mesh.numberOfMeshFaces(0), 6);
    EXPECT_EQ(mesh.meshFaces(0)[5], 3);
    EXPECT_TRUE(mesh.hasPerVertexNormals(0));
    EXPECT_FALSE(mesh.hasPerVertexColors(0));
    EXPECT_TRUE(mesh.hasPerVertexUVTextureCoords(0));
    EXPECT_EQ(mesh.meshPerVertexNormals(0)[11], 1.0f);
    EXPECT_EQ(mesh.meshPerVertexUVTextureCoords(0)[7], 1.0f);
    EXPECT_FALSE(mesh.hasPerVertexNormals(1));
    EXPECT_EQ(mesh.meshVertices(1), nullptr);

    // Written and read back through the file.
    ASSERT_TRUE(mesh.copyFromRawData(4, vertices, nullptr, colors, nullptr, 2, faces));
    const std::string path = meshScratchFile("public.ply");
    ASSERT_TRUE(mesh.writeToFile(path));
    KV::Mesh read;
    ASSERT_TRUE(read.readFromFile(path));
    EXPECT_EQ(read.numberOfMeshFaces(0), 6);
    ASSERT_TRUE(read.hasPerVertexColors(0));
    EXPECT_EQ(read.meshPerVertexColors(0)[4], 1.0f);
    EXPECT_EQ(read.meshVertices(0)[9], 1.0f);
    EXPECT_FALSE(read.readFromFile(meshScratchFile("missing.obj")));
    EXPECT_EQ(read.numberOfMeshVertices(0), 0);

    // A face naming a missing vertex is refused.
    const int32_t badFaces[] = {0, 1, 4};
    EXPECT_FALSE(mesh.copyFromRawData(4, vertices, nullptr, nullptr, nullptr, 1, badFaces));
    EXPECT_EQ(mesh.numberOfMeshVertices(0), 0);
    EXPECT_TRUE(mesh.copyFromRawData(0, vertices, nullptr, nullptr, nullptr, 1, faces));
    EXPECT_EQ(mesh.numberOfMeshes(), 0);

    const float segments[] = {0, 0, 0, 1, 0, 0, 5, 5, 5, 6, 6, 6};
    ASSERT_TRUE(mesh.copyLinesFromRawData(2, segments));
    EXPECT_EQ(mesh.numberOfMeshVertices(0), 4);
    EXPECT_EQ(mesh.numberOfMeshLines(0), 4);
    EXPECT_EQ(mesh.meshLines(0)[2], 2);
    EXPECT_EQ(mesh.meshLines(0)[3], 3);
    EXPECT_EQ(mesh.numberOfMeshFaces(0), 0);
    EXPECT_EQ(mesh.numberOfMeshes(), 1);
    KV::Mesh copy(mesh);
    EXPECT_EQ(copy.numberOfMeshLines(0), 4);
    EXPECT_NE(copy.meshLines(0), mesh.meshLines(0));
}

} // namespace
