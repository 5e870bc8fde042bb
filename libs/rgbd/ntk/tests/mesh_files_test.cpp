#include <ntk/hub/hub.h>
#include <ntk/mesh/mesh.h>
#include <ntk/utils/debug.h>

#include <testsupport/FileSizeLimit.h>
#include <testsupport/HubRecorder.h>
#include <testsupport/TempDir.h>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>

using ntk::Face;
using ntk::Mesh;

namespace {

const QString kGoldenDir = QStringLiteral(MARAVEL_SOURCE_DIR "/libs/rgbd/ntk/tests/data/mesh");
const char* const kPython = "/usr/bin/python3";

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// A unit square in z = 0 with an isolated vertex above it: normals (the isolated one NaN),
// colours, per-face texture coordinates that share corners, and a 2 × 2 texture.
Mesh texturedSquare()
{
    Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0.5f, 1.25f}};
    mesh.colors = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128}, {255, 255, 255}};
    mesh.faces = {Face(0, 1, 2), Face(0, 2, 3)};
    mesh.computeVertexNormals();
    ntk::FaceTexcoords first, second;
    first.u[0] = 0, first.v[0] = 0, first.u[1] = 1, first.v[1] = 0, first.u[2] = 1, first.v[2] = 1;
    second.u[0] = 0, second.v[0] = 0, second.u[1] = 1, second.v[1] = 1, second.u[2] = 0.25f, second.v[2] = 0.75f;
    mesh.faceTexcoords = {first, second};
    mesh.texture = cv::Mat3b(2, 2);
    mesh.texture(0, 0) = cv::Vec3b(255, 0, 0);
    mesh.texture(0, 1) = cv::Vec3b(0, 255, 0);
    mesh.texture(1, 0) = cv::Vec3b(0, 0, 255);
    mesh.texture(1, 1) = cv::Vec3b(10, 20, 30);
    return mesh;
}

// The same square with per-vertex texture coordinates instead of per-face ones, no texture.
Mesh vertexTexcoordSquare()
{
    Mesh mesh = texturedSquare();
    mesh.vertices.pop_back();
    mesh.colors.pop_back();
    mesh.normals.clear();
    mesh.faceTexcoords.clear();
    mesh.texture = cv::Mat3b();
    mesh.texcoords = {{0, 0}, {1, 0}, {1, 1}, {0, 0.5f}};
    return mesh;
}

// Runs the independent reader on `files` and returns its JSON, or an empty object when Python is
// not available.
QJsonObject inspect(const QStringList& files)
{
    QProcess process;
    process.start(kPython, QStringList() << kGoldenDir + "/inspect_mesh_files.py" << files);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        ADD_FAILURE() << "inspector failed: " << process.readAllStandardError().toStdString();
        return QJsonObject();
    }
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

void expectNumbers(const QJsonArray& actual, const std::vector<float>& expected, const char* what)
{
    ASSERT_EQ(actual.size(), int(expected.size())) << what;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(actual[int(i)].toDouble(), expected[i], 1e-5) << what << " [" << i << "]";
}

class MeshFilesTest : public ::testing::Test
{
protected:
    void SetUp() override { testsupport::qtApplication(); }
    testsupport::TempDir dir{"mesh-files"};
};

} // namespace

// Every writer's output is compared byte for byte with a golden file checked by hand against the
// formats (header lines, property order, number formats, v flipped, NaN normals as 0, shared
// "vt" lines, blanks replaced in OBJ names).
TEST_F(MeshFilesTest, WritersMatchGoldenFiles)
{
    const Mesh textured = texturedSquare();
    Mesh coloured = textured;
    coloured.texture = cv::Mat3b();
    const Mesh vertexTexcoords = vertexTexcoordSquare();

    const struct
    {
        const char* output;
        const char* golden;
        std::function<bool(const QString&)> write;
    } cases[] = {
        {"textured.ply", "textured_ascii.ply", [&](const QString& p) { return textured.saveToPlyFile(p, false); }},
        {"textured_binary.ply", "textured_binary.ply", [&](const QString& p) { return textured.saveToBinaryPlyFile(p); }},
        {"vertex_st.ply", "vertex_texcoords.ply", [&](const QString& p) { return vertexTexcoords.saveToPlyFile(p); }},
        {"my scan.obj", "textured.obj", [&](const QString& p) { return textured.saveToObjFile(p); }},
        {"my_scan.mtl", "textured.mtl", nullptr}, // written with the OBJ
        {"coloured.obj", "coloured.obj", [&](const QString& p) { return coloured.saveToObjFile(p); }},
        {"square.stl", "square.stl", [&](const QString& p) { return textured.saveToStlFile(p); }},
        {"square.wrl", "square.wrl", [&](const QString& p) { return textured.saveToVrmlFile(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const QString path = dir.file(c.output);
        if (c.write) {
            ASSERT_TRUE(c.write(path));
        }
        const QByteArray expected = readAll(kGoldenDir + "/" + c.golden);
        ASSERT_FALSE(expected.isEmpty()) << "missing golden file " << c.golden;
        EXPECT_EQ(readAll(path), expected);
    }

    // The textures beside the PLY and the OBJ hold the texture's pixels; the plain OBJ has none.
    for (const char* texture : {"textured.png", "textured_binary.png", "my_scan.png"}) {
        const cv::Mat png = cv::imread(dir.fileUtf8(texture), cv::IMREAD_COLOR);
        ASSERT_FALSE(png.empty()) << texture;
        EXPECT_EQ(cv::norm(png, textured.texture, cv::NORM_INF), 0) << texture;
    }
    EXPECT_FALSE(QFileInfo::exists(dir.file("coloured.mtl")));
    EXPECT_FALSE(QFileInfo::exists(dir.file("vertex_st.png")));
}

// The files read back with our reader and with an independent one: counts, positions, colours,
// texture coordinates and the faces survive.
TEST_F(MeshFilesTest, FilesReadBackHereAndElsewhere)
{
    const Mesh textured = texturedSquare();
    const QString ascii = dir.file("ascii.ply"), binary = dir.file("binary.ply");
    ASSERT_TRUE(textured.saveToPlyFile(ascii, false));
    ASSERT_TRUE(textured.saveToPlyFile(binary, true));
    for (const QString& path : {ascii, binary}) {
        SCOPED_TRACE(path.toStdString());
        Mesh loaded;
        ASSERT_TRUE(loaded.loadFromPlyFile(path));
        EXPECT_EQ(loaded.vertices, textured.vertices);
        EXPECT_EQ(loaded.colors, textured.colors);
        EXPECT_EQ(loaded.faces, textured.faces);
        ASSERT_EQ(loaded.normals.size(), 5u);
        EXPECT_EQ(loaded.normals[0], textured.normals[0]);
        EXPECT_EQ(loaded.normals[4], cv::Point3f(0, 0, 0)); // NaN was written as 0
        EXPECT_TRUE(loaded.texcoords.empty() && loaded.faceTexcoords.empty() && loaded.texture.empty());
    }

    if (!QFileInfo::exists(kPython))
        GTEST_SKIP() << "no " << kPython << " for the independent reader";
    Mesh coloured = textured;
    coloured.texture = cv::Mat3b();
    ASSERT_TRUE(textured.saveToObjFile(dir.file("textured.obj")));
    ASSERT_TRUE(coloured.saveToObjFile(dir.file("coloured.obj")));
    ASSERT_TRUE(textured.saveToStlFile(dir.file("square.stl")));
    ASSERT_TRUE(textured.saveToVrmlFile(dir.file("square.wrl")));
    const QJsonObject files = inspect({ascii, binary, dir.file("textured.obj"), dir.file("coloured.obj"),
                                       dir.file("square.stl"), dir.file("square.wrl")});

    std::vector<float> positions, colours, indices, flippedTexcoords;
    for (const cv::Point3f& p : textured.vertices)
        positions.insert(positions.end(), {p.x, p.y, p.z});
    for (const cv::Vec3b& c : textured.colors)
        colours.insert(colours.end(), {float(c[0]), float(c[1]), float(c[2])});
    for (const Face& f : textured.faces)
        indices.insert(indices.end(), {float(f[0]), float(f[1]), float(f[2])});
    for (const ntk::FaceTexcoords& t : textured.faceTexcoords) {
        for (int corner = 0; corner < 3; ++corner)
            flippedTexcoords.insert(flippedTexcoords.end(), {t.u[corner], 1 - t.v[corner]});
    }
    const auto flatten = [](const QJsonArray& nested) {
        QJsonArray flat;
        for (const QJsonValue& row : nested) {
            for (const QJsonValue& value : row.toArray()) {
                if (value.isArray()) {
                    for (const QJsonValue& inner : value.toArray())
                        flat.append(inner);
                } else {
                    flat.append(value);
                }
            }
        }
        return flat;
    };

    for (const char* name : {"ascii.ply", "binary.ply", "textured.obj", "coloured.obj", "square.wrl"}) {
        SCOPED_TRACE(name);
        const QJsonObject file = files[name].toObject();
        EXPECT_EQ(file["vertices"].toInt(), 5);
        EXPECT_EQ(file["faces"].toInt(), 2);
        expectNumbers(flatten(file["positions"].toArray()), positions, "positions");
        expectNumbers(flatten(file["indices"].toArray()), indices, "indices");
    }
    for (const char* name : {"ascii.ply", "binary.ply", "coloured.obj", "square.wrl"})
        expectNumbers(flatten(files[name].toObject()["colors"].toArray()), colours, name);
    for (const char* name : {"ascii.ply", "binary.ply", "textured.obj"})
        expectNumbers(flatten(files[name].toObject()["texcoords"].toArray()), flippedTexcoords, name);
    EXPECT_EQ(files["ascii.ply"].toObject()["comments"].toArray()[0].toString(), "TextureFile ascii.png");
    EXPECT_EQ(files["textured.obj"].toObject()["texture"].toString(), "textured.png");
    EXPECT_TRUE(files["textured.obj"].toObject()["texture_exists"].toBool());
    EXPECT_FALSE(files["textured.obj"].toObject().contains("colors")); // textured: no vertex colours
    const QJsonObject stl = files["square.stl"].toObject();
    ASSERT_EQ(stl["faces"].toInt(), 2);
    expectNumbers(stl["facets"].toArray()[1].toObject()["normal"].toArray(), {0, 0, 1}, "normal");
    expectNumbers(flatten(stl["facets"].toArray()[1].toObject()["corners"].toArray()), {0, 0, 0, 1, 1, 0, 0, 1, 0},
                  "corners");
}

// Binary records, texture naming and what a loaded mesh keeps.
TEST_F(MeshFilesTest, PlyLayoutEdgeCases)
{
    // Normals and colours, no faces: no face element, 27 bytes per vertex.
    Mesh points;
    points.vertices = {{1, 2, 3}, {4, 5, 6}};
    points.normals = {{0, 0, 1}, {0, 1, 0}};
    points.colors = {{1, 2, 3}, {4, 5, 6}};
    const QString pointsPath = dir.file("points.ply");
    ASSERT_TRUE(points.saveToBinaryPlyFile(pointsPath));
    const QByteArray bytes = readAll(pointsPath);
    const int headerEnd = bytes.indexOf("end_header\n") + 11;
    EXPECT_EQ(bytes.size() - headerEnd, 2 * 27);
    EXPECT_FALSE(bytes.left(headerEnd).contains("element face"));
    Mesh loadedPoints;
    EXPECT_TRUE(loadedPoints.loadFromPlyFile(pointsPath)); // a point mesh loads without faces
    EXPECT_EQ(loadedPoints.vertices, points.vertices);
    EXPECT_TRUE(loadedPoints.faces.empty());

    // Texture names: the last four characters become ".png"; a three-character path gets
    // ".texture.png" appended.
    const Mesh textured = texturedSquare();
    ASSERT_TRUE(textured.saveToPlyFile(dir.file("a.ply")));
    EXPECT_TRUE(QFileInfo::exists(dir.file("a.png")));
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const bool written = textured.saveToPlyFile("a.b");
    QDir::setCurrent(previous);
    EXPECT_TRUE(written);
    EXPECT_TRUE(QFileInfo::exists(dir.file("a.b.texture.png")));
    EXPECT_TRUE(readAll(dir.file("a.b")).contains("comment TextureFile a.b.texture.png\n"));

    // Per-vertex s and t are read but not kept: writing the mesh back has no s, t properties.
    const Mesh withSt = vertexTexcoordSquare();
    ASSERT_TRUE(withSt.saveToPlyFile(dir.file("st.ply")));
    Mesh loaded;
    ASSERT_TRUE(loaded.loadFromPlyFile(dir.file("st.ply")));
    EXPECT_TRUE(loaded.texcoords.empty());
    ASSERT_TRUE(loaded.saveToPlyFile(dir.file("st_again.ply")));
    EXPECT_FALSE(readAll(dir.file("st_again.ply")).contains("property float s"));

    // Writers report an output that cannot be opened.
    const QString unwritable = dir.file("missing-directory/x");
    EXPECT_FALSE(textured.saveToPlyFile(unwritable + ".ply", true));
    EXPECT_FALSE(textured.saveToObjFile(unwritable + ".obj"));
    EXPECT_FALSE(textured.saveToStlFile(unwritable + ".stl"));
    EXPECT_FALSE(textured.saveToVrmlFile(unwritable + ".wrl"));
}

// Files from elsewhere: other byte orders and types, elements the mesh does not know, polygons
// and broken indices.
TEST_F(MeshFilesTest, ReadsForeignPlyFiles)
{
    testsupport::RecordingOutlet errors;
    errors.observe({"error"});

    // Big-endian, doubles and a ushort colour, an unknown element before and between the known
    // ones, "vertex_indices" as an int list with a uint count.
    QByteArray bigEndian = "ply\nformat binary_big_endian 1.0\n"
                           "element camera 1\nproperty float fov\n"
                           "element vertex 3\nproperty double x\nproperty double y\nproperty double z\n"
                           "property ushort red\nproperty uchar green\nproperty uchar blue\n"
                           "element material 1\nproperty list uchar float params\n"
                           "element face 1\nproperty list uint int vertex_indices\nend_header\n";
    const auto put = [&bigEndian](const void* value, int size) {
        const char* bytes = static_cast<const char*>(value);
        for (int i = size - 1; i >= 0; --i)
            bigEndian.append(bytes[i]);
    };
    const float fov = 1.5f;
    put(&fov, 4);
    const double xyz[3][3] = {{0, 0, 0}, {1.5, 0, 0}, {0, 2.5, -1}};
    for (const auto& p : xyz) {
        for (double c : p)
            put(&c, 8);
        const unsigned short red = 300; // saturates to 255
        put(&red, 2);
        bigEndian.append(char(7)).append(char(8));
    }
    bigEndian.append(char(2));
    const float params[2] = {0.1f, 0.2f};
    put(&params[0], 4);
    put(&params[1], 4);
    const unsigned count = 3;
    put(&count, 4);
    for (int index : {2, 0, 1})
        put(&index, 4);
    writeAll(dir.file("big.ply"), bigEndian);
    Mesh big;
    ASSERT_TRUE(big.loadFromPlyFile(dir.file("big.ply")));
    EXPECT_EQ(big.vertices, (std::vector<cv::Point3f>{{0, 0, 0}, {1.5f, 0, 0}, {0, 2.5f, -1}}));
    EXPECT_EQ(big.colors, std::vector<cv::Vec3b>(3, cv::Vec3b(255, 7, 8)));
    EXPECT_EQ(big.faces, (std::vector<Face>{Face(2, 0, 1)}));
    EXPECT_TRUE(big.normals.empty());

    // A quad is dropped; triangles and vertices stay; the failure is reported.
    const QByteArray header = "ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\nproperty float y\n"
                              "property float z\nelement face 3\nproperty list uchar int vertex_indices\n"
                              "end_header\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n";
    writeAll(dir.file("quad.ply"), header + "3 0 1 2\n4 0 1 2 3\n3 0 2 3\n");
    Mesh quad;
    EXPECT_FALSE(quad.loadFromPlyFile(dir.file("quad.ply")));
    EXPECT_EQ(quad.vertices.size(), 4u);
    EXPECT_EQ(quad.faces, (std::vector<Face>{Face(0, 1, 2), Face(0, 2, 3)}));
    testsupport::processHubEvents();
    ASSERT_EQ(errors.of("error").size(), 1u);
    EXPECT_EQ(errors.of("error")[0].string, "The mesh has some non-triangular faces which could not be loaded.");

    // Faces naming vertices that do not exist are dropped in the same way.
    writeAll(dir.file("range.ply"), header + "3 0 1 4\n3 0 1 2\n3 -1 2 3\n");
    Mesh range;
    EXPECT_FALSE(range.loadFromPlyFile(dir.file("range.ply")));
    EXPECT_EQ(range.faces, (std::vector<Face>{Face(0, 1, 2)}));
    testsupport::processHubEvents();
    EXPECT_EQ(errors.of("error").size(), 2u);

    // Files that cannot be opened or are not PLY throw the toolkit's texts; the mesh is cleared.
    const struct
    {
        QString path;
        QByteArray content;
        const char* text;
    } failures[] = {
        {dir.file("absent.ply"), QByteArray(), ": Could not open mesh file."},
        {dir.file("solid.ply"), "solid vcg\nendsolid vcg\n", ": Could not parse mesh file."},
        {dir.file("short.ply"), header.left(header.size() - 8), ": Could not parse mesh file."},
        {dir.file("words.ply"), header + "3 0 1 two\n3 0 1 2\n3 0 1 2\n", ": Could not parse mesh file."},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.path.toStdString());
        if (!f.content.isNull())
            writeAll(f.path, f.content);
        Mesh mesh = texturedSquare();
        try {
            mesh.loadFromPlyFile(f.path);
            ADD_FAILURE() << "no exception";
        } catch (const ntk::exception& e) {
            EXPECT_STREQ(e.what(), f.text);
        }
        EXPECT_TRUE(mesh.vertices.empty() && mesh.faces.empty());
    }
}

// Truncated and corrupted files end in a false result or the toolkit's exception, never a crash,
// and never in faces that name missing vertices.
TEST_F(MeshFilesTest, TruncatedAndCorruptedPlyFilesFailCleanly)
{
    const int saved = ntk::logLevel;
    ntk::logLevel = -1; // thousands of expected failures
    const Mesh textured = texturedSquare();
    std::mt19937 random(7);
    for (bool binary : {false, true}) {
        const QString source = dir.file(binary ? "fuzz_binary.ply" : "fuzz_ascii.ply");
        ASSERT_TRUE(textured.saveToPlyFile(source, binary));
        const QByteArray original = readAll(source);
        std::vector<QByteArray> variants;
        for (int length = 0; length < original.size(); ++length)
            variants.push_back(original.left(length));
        for (int i = 0; i < 400; ++i) {
            QByteArray corrupt = original;
            for (int flips = 1 + int(random() % 3); flips > 0; --flips)
                corrupt[int(random() % corrupt.size())] = char(random() % 256);
            variants.push_back(corrupt);
        }
        int thrown = 0;
        for (const QByteArray& bytes : variants) {
            writeAll(dir.file("case.ply"), bytes);
            Mesh mesh;
            try {
                mesh.loadFromPlyFile(dir.file("case.ply"));
                for (const Face& f : mesh.faces) {
                    for (int corner = 0; corner < 3; ++corner)
                        ASSERT_TRUE(f[corner] >= 0 && f[corner] < int(mesh.vertices.size()));
                }
            } catch (const ntk::exception&) {
                ++thrown;
            }
        }
        // Every binary cut fails; ASCII cuts inside the last line may still leave whole numbers.
        const int lastLine = original.size() - (original.lastIndexOf('\n', original.size() - 2) + 1);
        EXPECT_GE(thrown, original.size() - (binary ? 0 : lastLine));
    }
    ntk::logLevel = saved;
}

namespace {

// A mesh whose every file (and texture) is larger than `bytes`.
Mesh meshLargerThan(int bytes)
{
    Mesh mesh = texturedSquare();
    const int quads = bytes / 40 + 1;
    for (int i = 0; i < quads; ++i) {
        const int base = int(mesh.vertices.size());
        for (int corner = 0; corner < 4; ++corner) {
            mesh.vertices.emplace_back(float(i) + (corner & 1), float(corner >> 1), 0.5f);
            mesh.colors.emplace_back(uchar(i), uchar(corner), 7);
            mesh.normals.emplace_back(0, 0, 1);
        }
        mesh.faces.push_back(Face(base, base + 1, base + 2));
        mesh.faces.push_back(Face(base + 1, base + 3, base + 2));
        mesh.faceTexcoords.push_back(mesh.faceTexcoords[0]);
        mesh.faceTexcoords.push_back(mesh.faceTexcoords[1]);
    }
    // Noise compresses badly: the PNG is larger than the limit too.
    mesh.texture = cv::Mat3b(bytes / 60 + 8, 64);
    cv::randu(mesh.texture, 0, 256);
    return mesh;
}

// Every file in `folder` with its bytes.
std::map<QString, QByteArray> folderContent(const QString& folder)
{
    std::map<QString, QByteArray> content;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        content[name] = readAll(folder + "/" + name);
    return content;
}

} // namespace

// A disk that fills while a mesh is written: every writer reports the file and errno's reason,
// and the earlier file (with an OBJ its material file and texture, with a PLY its texture) stays
// as it was, with nothing left beside it. A device is written in place and its failure said too.
TEST_F(MeshFilesTest, WritersThatCannotWriteKeepTheEarlierFileAndSayWhy)
{
    const int saved = ntk::logLevel;
    ntk::logLevel = -1;
    constexpr int kLimit = 16 << 10;
    const Mesh earlier = texturedSquare();
    const Mesh large = meshLargerThan(kLimit);
    // A texture that fits with a mesh that does not: the texture must not replace the earlier one.
    Mesh largeWithSmallTexture = large;
    largeWithSmallTexture.texture = earlier.texture.clone();
    largeWithSmallTexture.texture(0, 0) = cv::Vec3b(1, 2, 3);
    const struct
    {
        const char* file;
        std::function<bool(const Mesh&, const QString&, QString*)> write;
    } writers[] = {
        {"mesh.ply", [](const Mesh& m, const QString& p, QString* e) { return m.saveToPlyFile(p, false, e); }},
        {"binary.ply", [](const Mesh& m, const QString& p, QString* e) { return m.saveToBinaryPlyFile(p, e); }},
        {"mesh.obj", [](const Mesh& m, const QString& p, QString* e) { return m.saveToObjFile(p, e); }},
        {"mesh.stl", [](const Mesh& m, const QString& p, QString* e) { return m.saveToStlFile(p, e); }},
        {"mesh.wrl", [](const Mesh& m, const QString& p, QString* e) { return m.saveToVrmlFile(p, e); }},
    };
    const QString tooLarge = QString::fromLocal8Bit(std::strerror(EFBIG));
    const QString noSpace = QString::fromLocal8Bit(std::strerror(ENOSPC));
    for (const auto& w : writers) {
        SCOPED_TRACE(w.file);
        const QString folder = dir.file(QString(w.file).replace('.', '_'));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString path = folder + "/" + w.file;
        QString error;
        ASSERT_TRUE(w.write(earlier, path, &error)) << error.toStdString();
        EXPECT_TRUE(error.isEmpty());
        const std::map<QString, QByteArray> before = folderContent(folder);
        for (const Mesh* later : std::vector<const Mesh*>{&large, &largeWithSmallTexture}) {
            {
                testsupport::FileSizeLimit full(kLimit);
                EXPECT_FALSE(w.write(*later, path, &error));
            }
            EXPECT_NE(error.indexOf(folder), -1) << error.toStdString();
            EXPECT_NE(error.indexOf(tooLarge), -1) << error.toStdString();
            EXPECT_EQ(folderContent(folder), before) << "the earlier files stay, and nothing beside them";
        }

        // Without the limit the same mesh replaces the earlier one.
        ASSERT_TRUE(w.write(large, path, &error)) << error.toStdString();
        EXPECT_GT(QFileInfo(path).size(), kLimit);
        EXPECT_EQ(QDir(folder).entryList({".*saving*"}, QDir::Files | QDir::Hidden), QStringList());

        if (QFileInfo::exists("/dev/full")) {
            EXPECT_FALSE(w.write(earlier, "/dev/full", &error));
            EXPECT_EQ(error, QString("Could not write `/dev/full': %1").arg(noSpace));
        }
    }
    ntk::logLevel = saved;
}
