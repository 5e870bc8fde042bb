// Wavefront OBJ files of a BigMesh with their MTL material and PNG texture: our own small coder.
//
// Written: "v x y z [r g b]" (colours when held per vertex), "vn", "vt" where held per vertex,
// "f a/b/c" with the same index for position, texture coordinate and normal, "l a b" per line,
// and with a texture "mtllib <base>.mtl" naming "<base>.png" as map_Kd. Read: the same plus
// polygons (as fans), negative (relative) indices and corners whose position, texture and normal
// indices differ (such corners get vertices of their own).

#include "frames/mesh/BigMesh.h"
#include "frames/mesh/MeshFiles.h"
#include "frames/mesh/MeshMath.h"

#include "base/Log.h"
#include "base/progress/ProgressReporter.h"
#include "frames/codecs/ImageCodec.h"
#include "frames/color/ColorFrameData.h"
#include "frames/images/CameraImage.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <stdexcept>
#include <tuple>

namespace bv {

namespace {

// Lines longer than this are refused (no OBJ writer makes them).
constexpr size_t kObjMaxLineLength = 1 << 16;
// Polygons with more corners than this are refused.
constexpr size_t kObjMaxPolygonCorners = 256;
// Largest texture file read: the RGBA bytes of the largest texture accepted (sides up to
// kMaxRecordedImageSide, as recorded images), and room for the PNG's own chunks.
constexpr uint64_t kObjMaxTextureFileBytes =
    uint64_t(kMaxRecordedImageSide) * uint64_t(kMaxRecordedImageSide) * 4 + (uint64_t(1) << 20);
constexpr const char* kObjMaterialName = "kelvoraTexture";

struct ObjFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string folderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string fileNameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string withoutExtension(const std::string& path)
{
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path;
    return path.substr(0, dot);
}

// Splits a line into whitespace-separated words (views into the line).
std::vector<std::string> wordsOf(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        const size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

float parseObjFloat(const std::string& word, size_t lineNumber)
{
    errno = 0;
    char* end = nullptr;
    const float value = std::strtof(word.c_str(), &end);
    if (end == word.c_str() || *end != '\0')
        throw ObjFailure("line " + std::to_string(lineNumber) + ": \"" + word + "\" is not a number");
    return value;
}

// An OBJ index (1-based, or negative counting back from the last element so far) as a 0-based
// index, checked against the elements defined so far.
int32_t parseObjIndex(const char* begin, const char* end, size_t defined, size_t lineNumber)
{
    const std::string text(begin, end);
    errno = 0;
    char* stop = nullptr;
    const long long value = std::strtoll(text.c_str(), &stop, 10);
    if (text.empty() || *stop != '\0' || errno == ERANGE)
        throw ObjFailure("line " + std::to_string(lineNumber) + ": bad index \"" + text + "\"");
    long long index = value > 0 ? value - 1 : (long long)defined + value;
    if (value == 0 || index < 0 || index >= (long long)defined)
        throw ObjFailure("line " + std::to_string(lineNumber) + ": index " + text +
                         " names no element (" + std::to_string(defined) + " defined)");
    return int32_t(index);
}

// Reads lines of at most kObjMaxLineLength bytes.
bool readObjLine(std::FILE* file, std::string& line, size_t lineNumber)
{
    line.clear();
    int c;
    while ((c = std::fgetc(file)) != EOF) {
        if (c == '\n')
            return true;
        if (line.size() >= kObjMaxLineLength)
            throw ObjFailure("line " + std::to_string(lineNumber) + " is too long");
        line.push_back(char(c));
    }
    if (std::ferror(file))
        throw ObjFailure("read failed");
    return !line.empty();
}

// The file that `name`, read from one of a mesh's own files, names relative to `base` (a folder
// inside the mesh's folder, ending in "/" unless empty), or empty with the reason in `why`. The
// mesh's files stay inside its folder: no absolute name, no "..", no link leading out of it; and
// only regular files are read (a device or a pipe may never end).
std::string meshFileInside(const std::string& meshFolder, const std::string& base,
                           const std::string& name, std::string& why)
{
    namespace fs = std::filesystem;
    if (name.empty() || name[0] == '/') {
        why = "only names relative to the mesh's folder are followed";
        return {};
    }
    for (const fs::path& part : fs::path(name))
        if (part == "..") {
            why = "names leading out of the mesh's folder (\"..\") are not followed";
            return {};
        }
    const std::string path = base + name;
    std::error_code failed;
    const fs::path folder = fs::canonical(meshFolder.empty() ? "." : meshFolder, failed);
    const fs::path target = failed ? fs::path() : fs::canonical(path, failed);
    if (failed) {
        why = "it does not exist";
        return {};
    }
    const fs::path relative = target.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") {
        why = "it lies outside the mesh's folder";
        return {};
    }
    if (!fs::is_regular_file(target, failed)) {
        why = "it is not a regular file";
        return {};
    }
    return path;
}

// The texture file named by the first map_Kd of a material file; empty when there is none.
std::string textureOfMaterialFile(const std::string& materialPath)
{
    std::FILE* file = std::fopen(materialPath.c_str(), "rb");
    if (!file)
        return {};
    std::string line, texture;
    try {
        for (size_t n = 1; texture.empty() && readObjLine(file, line, n); ++n) {
            const std::vector<std::string> words = wordsOf(line);
            // The file name is the last word: options such as "-bm 1" come before it.
            if (!words.empty() && words[0] == "map_Kd" && words.size() >= 2)
                texture = words.back();
        }
    } catch (const ObjFailure&) {
        texture.clear();
    }
    std::fclose(file);
    return texture;
}

// A PNG texture of at most kMaxRecordedImageSide a side, its header read before it is decoded;
// null with the reason in `why`.
std::shared_ptr<CameraImage> loadRgbTexture(const std::string& path, std::string& why)
{
    std::error_code failed;
    const uintmax_t fileBytes = std::filesystem::file_size(path, failed);
    if (failed || fileBytes > kObjMaxTextureFileBytes) {
        why = failed ? "its size cannot be read" : "the file is larger than any texture accepted";
        return nullptr;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        why = std::string("it cannot be opened (") + std::strerror(errno) + ")";
        return nullptr;
    }
    std::vector<uint8_t> bytes;
    uint8_t block[1 << 16];
    size_t n;
    while (bytes.size() <= kObjMaxTextureFileBytes &&
           (n = std::fread(block, 1, sizeof block, file)) > 0)
        bytes.insert(bytes.end(), block, block + n);
    std::fclose(file);
    int32_t width = 0, height = 0;
    if (bytes.size() > kObjMaxTextureFileBytes || !readImageSize(bytes.data(), bytes.size(), width, height)) {
        why = "it is no image";
        return nullptr;
    }
    if (width <= 0 || height <= 0 || width > kMaxRecordedImageSide || height > kMaxRecordedImageSide) {
        why = "its " + std::to_string(width) + " x " + std::to_string(height) +
              " pixels exceed the " + std::to_string(kMaxRecordedImageSide) + " a side accepted";
        return nullptr;
    }
    ByteBuffer pixels;
    if (!decodeImage(kImagePng, bytes.data(), bytes.size(), kPixelRgb8, width, height, pixels, 0)) {
        why = "it cannot be decoded";
        return nullptr;
    }
    auto image = std::make_shared<CameraImage>();
    image->allocate(width, height, 3);
    std::memcpy(image->pixels.data(), pixels.data(), size_t(width) * size_t(height) * 3);
    return image;
}

// The texture that the material file of an OBJ names, both inside the OBJ's folder; null, with
// a warning saying why, when it cannot be read. The geometry stands without it.
std::shared_ptr<CameraImage> loadObjTexture(const std::string& objPath, const std::string& materialFile)
{
    const std::string meshFolder = folderOf(objPath);
    std::string why;
    std::string texturePath;
    std::shared_ptr<CameraImage> texture;
    try {
        const std::string materialPath = meshFileInside(meshFolder, meshFolder, materialFile, why);
        if (materialPath.empty()) {
            logMessage(kLogWarning, "BigMesh", "%s: the material file %s is not read: %s",
                       objPath.c_str(), materialFile.c_str(), why.c_str());
            return nullptr;
        }
        const std::string textureName = textureOfMaterialFile(materialPath);
        if (textureName.empty())
            return nullptr;
        texturePath = meshFileInside(meshFolder, folderOf(materialPath), textureName, why);
        if (texturePath.empty())
            texturePath = textureName;
        else
            texture = loadRgbTexture(texturePath, why);
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        texture = nullptr;
    }
    if (!texture && !texturePath.empty())
        logMessage(kLogWarning, "BigMesh", "%s: the texture %s cannot be read: %s", objPath.c_str(),
                   texturePath.c_str(), why.c_str());
    return texture;
}

struct ObjCorner {
    int32_t position;
    int32_t texCoord; // -1 when absent
    int32_t normal;   // -1 when absent
};

ObjCorner parseObjCorner(const std::string& word, size_t positions, size_t texCoords,
                         size_t normals, size_t lineNumber)
{
    const char* begin = word.c_str();
    const char* end = begin + word.size();
    const char* slash1 = std::find(begin, end, '/');
    ObjCorner corner{parseObjIndex(begin, slash1, positions, lineNumber), -1, -1};
    if (slash1 == end)
        return corner;
    const char* slash2 = std::find(slash1 + 1, end, '/');
    if (slash2 > slash1 + 1)
        corner.texCoord = parseObjIndex(slash1 + 1, slash2, texCoords, lineNumber);
    if (slash2 != end)
        corner.normal = parseObjIndex(slash2 + 1, end, normals, lineNumber);
    return corner;
}

// The content of an OBJ file before it becomes a mesh.
struct ObjContent {
    std::vector<BigMesh::Point3> positions;
    std::vector<BigMesh::Point3> colors;
    std::vector<BigMesh::Point3> normals;
    std::vector<BigMesh::TexCoord> texCoords;
    std::vector<std::array<ObjCorner, 3>> triangles;
    std::vector<BigMesh::Line> lines;
    std::string materialFile;
};

void parseObj(std::FILE* file, ObjContent& obj)
{
    std::string line;
    ProgressTicker ticker("loadObj", 0);
    for (size_t n = 1; readObjLine(file, line, n); ++n) {
        if (!ticker.tick())
            throw ObjFailure("cancelled");
        const std::vector<std::string> w = wordsOf(line);
        if (w.empty() || w[0][0] == '#')
            continue;
        const std::string& key = w[0];
        if (key == "v") {
            // x y z, x y z w (w ignored) or x y z r g b.
            if (w.size() < 4 || w.size() == 6 || w.size() > 7)
                throw ObjFailure("line " + std::to_string(n) + ": a vertex takes 3, 4 or 6 numbers");
            obj.positions.push_back({parseObjFloat(w[1], n), parseObjFloat(w[2], n), parseObjFloat(w[3], n)});
            if (w.size() == 7)
                obj.colors.push_back({parseObjFloat(w[4], n), parseObjFloat(w[5], n), parseObjFloat(w[6], n)});
        } else if (key == "vn") {
            if (w.size() != 4)
                throw ObjFailure("line " + std::to_string(n) + ": a normal takes 3 numbers");
            obj.normals.push_back({parseObjFloat(w[1], n), parseObjFloat(w[2], n), parseObjFloat(w[3], n)});
        } else if (key == "vt") {
            if (w.size() < 2 || w.size() > 4)
                throw ObjFailure("line " + std::to_string(n) + ": a texture coordinate takes 1 to 3 numbers");
            obj.texCoords.push_back({parseObjFloat(w[1], n), w.size() > 2 ? parseObjFloat(w[2], n) : 0.0f});
        } else if (key == "f") {
            if (w.size() < 4 || w.size() - 1 > kObjMaxPolygonCorners)
                throw ObjFailure("line " + std::to_string(n) + ": a face takes 3 to " +
                                 std::to_string(kObjMaxPolygonCorners) + " corners");
            std::vector<ObjCorner> corners;
            for (size_t k = 1; k < w.size(); ++k)
                corners.push_back(parseObjCorner(w[k], obj.positions.size(), obj.texCoords.size(),
                                                 obj.normals.size(), n));
            for (size_t k = 2; k < corners.size(); ++k)
                obj.triangles.push_back({corners[0], corners[k - 1], corners[k]});
        } else if (key == "l") {
            std::vector<int32_t> points;
            for (size_t k = 1; k < w.size(); ++k) {
                const std::string& word = w[k];
                const char* begin = word.c_str();
                points.push_back(parseObjIndex(begin, std::find(begin, begin + word.size(), '/'),
                                               obj.positions.size(), n));
            }
            for (size_t k = 1; k < points.size(); ++k)
                obj.lines.push_back({points[k - 1], points[k]});
        } else if (key == "mtllib" && w.size() >= 2 && obj.materialFile.empty()) {
            obj.materialFile = w[1];
        }
        // Groups, objects, smoothing groups and material switches carry nothing we keep.
    }
    if (!obj.colors.empty() && obj.colors.size() != obj.positions.size())
        throw ObjFailure("only some vertices have colours");
}

// Positions keep their order and index when every corner uses the same index for its texture
// coordinate and normal as for its position (as the writer does); otherwise each distinct corner
// becomes a vertex of its own.
void buildObjMesh(ObjContent& obj, BigMesh& mesh)
{
    const bool sharedIndices =
        std::all_of(obj.triangles.begin(), obj.triangles.end(), [&](const auto& t) {
            return std::all_of(t.begin(), t.end(), [&](const ObjCorner& c) {
                return (c.texCoord < 0 ? obj.texCoords.empty() : c.texCoord == c.position) &&
                       (c.normal < 0 ? obj.normals.empty() : c.normal == c.position);
            });
        });
    const bool uvPerPosition = !obj.texCoords.empty() && obj.texCoords.size() == obj.positions.size();
    const bool normalsPerPosition = !obj.normals.empty() && obj.normals.size() == obj.positions.size();
    if (sharedIndices && (obj.texCoords.empty() || uvPerPosition) &&
        (obj.normals.empty() || normalsPerPosition)) {
        mesh.vertices = std::move(obj.positions);
        mesh.colors = std::move(obj.colors);
        mesh.texCoords = std::move(obj.texCoords);
        mesh.normals = std::move(obj.normals);
        for (const auto& t : obj.triangles)
            mesh.faces.push_back({t[0].position, t[1].position, t[2].position});
        mesh.lines = std::move(obj.lines);
        return;
    }
    std::map<std::tuple<int32_t, int32_t, int32_t>, int32_t> vertexOf;
    std::vector<int32_t> firstOfPosition(obj.positions.size(), -1);
    const bool anyUv = !obj.texCoords.empty();
    const bool anyNormal = !obj.normals.empty();
    for (const auto& t : obj.triangles) {
        BigMesh::Face face;
        for (int k = 0; k < 3; ++k) {
            const ObjCorner& c = t[size_t(k)];
            const auto key = std::make_tuple(c.position, c.texCoord, c.normal);
            auto found = vertexOf.find(key);
            if (found == vertexOf.end()) {
                found = vertexOf.emplace(key, mesh.vertexCount()).first;
                mesh.vertices.push_back(obj.positions[size_t(c.position)]);
                if (!obj.colors.empty())
                    mesh.colors.push_back(obj.colors[size_t(c.position)]);
                if (anyUv)
                    mesh.texCoords.push_back(c.texCoord >= 0 ? obj.texCoords[size_t(c.texCoord)]
                                                             : BigMesh::TexCoord{0.0f, 0.0f});
                if (anyNormal)
                    mesh.normals.push_back(c.normal >= 0 ? obj.normals[size_t(c.normal)]
                                                         : BigMesh::Point3{0.0f, 0.0f, 0.0f});
                if (firstOfPosition[size_t(c.position)] < 0)
                    firstOfPosition[size_t(c.position)] = found->second;
            }
            face[size_t(k)] = found->second;
        }
        mesh.faces.push_back(face);
    }
    // Lines join positions: they use the first vertex made from each, or a new one.
    for (const BigMesh::Line& l : obj.lines) {
        BigMesh::Line line;
        for (int k = 0; k < 2; ++k) {
            int32_t& v = firstOfPosition[size_t(l[size_t(k)])];
            if (v < 0) {
                v = mesh.vertexCount();
                mesh.vertices.push_back(obj.positions[size_t(l[size_t(k)])]);
                if (!obj.colors.empty())
                    mesh.colors.push_back(obj.colors[size_t(l[size_t(k)])]);
                if (anyUv)
                    mesh.texCoords.push_back({0.0f, 0.0f});
                if (anyNormal)
                    mesh.normals.push_back({0.0f, 0.0f, 0.0f});
            }
            line[size_t(k)] = v;
        }
        mesh.lines.push_back(line);
    }
}

} // namespace

bool BigMesh::writeObj(const std::string& path, std::string* error) const
{
    const int32_t count = vertexCount();
    const bool withNormals = hasPerVertexNormals();
    const bool withUv = hasPerVertexTexCoords();
    const std::vector<Point3> vertexColors = chooseColors();
    const bool withColors = !vertices.empty() && vertexColors.size() == vertices.size();
    const bool withTexture = texture && texture->width > 0 && texture->height > 0;
    const std::string base = withoutExtension(path);

    if (withTexture) {
        const std::string texturePath = base + ".png";
        const uint64_t bytes = uint64_t(texture->stride) * uint64_t(texture->height);
        if (texture->stride < int64_t(texture->width) * 3 || texture->pixels.size() < bytes ||
            !saveImageFile(kImagePng, texture->pixels.data(), bytes, kPixelRgb8, texture->width,
                           texture->stride, texture->height, texturePath, 1.0f))
            return meshfiles::fail(error, texturePath + ": the texture cannot be written");
        meshfiles::OutputFile material(base + ".mtl", error);
        if (!material.get())
            return false;
        std::fprintf(material.get(),
                     "# Kelvora mesh material\nnewmtl %s\nKa 1 1 1\nKd 1 1 1\nKs 0 0 0\nd 1\n"
                     "illum 1\nmap_Kd %s\n",
                     kObjMaterialName, fileNameOf(texturePath).c_str());
        if (!material.close(error))
            return false;
    }

    meshfiles::OutputFile file(path, error);
    if (!file.get())
        return false;
    std::FILE* out = file.get();
    std::fprintf(out, "# Kelvora mesh\n");
    if (withTexture)
        std::fprintf(out, "mtllib %s\n", fileNameOf(base + ".mtl").c_str());
    ProgressTicker ticker("writeObj", vertices.size() + faces.size());
    for (size_t v = 0; v < vertices.size(); ++v) {
        const Point3& p = vertices[v];
        if (withColors)
            std::fprintf(out, "v %.9g %.9g %.9g %.9g %.9g %.9g\n", double(p.x), double(p.y),
                         double(p.z), double(vertexColors[v].x), double(vertexColors[v].y),
                         double(vertexColors[v].z));
        else
            std::fprintf(out, "v %.9g %.9g %.9g\n", double(p.x), double(p.y), double(p.z));
        if (!ticker.tick())
            return meshfiles::fail(error, path + ": cancelled");
    }
    for (const Point3& n : withNormals ? normals : std::vector<Point3>())
        std::fprintf(out, "vn %.9g %.9g %.9g\n", double(n.x), double(n.y), double(n.z));
    for (const TexCoord& t : withUv ? texCoords : std::vector<TexCoord>())
        std::fprintf(out, "vt %.9g %.9g\n", double(t[0]), double(t[1]));
    if (withTexture)
        std::fprintf(out, "usemtl %s\n", kObjMaterialName);
    for (const Face& f : faces) {
        if (!meshmath::faceInRange(f, count))
            continue;
        std::fprintf(out, "f");
        for (int32_t v : f) {
            const int32_t i = v + 1;
            if (withUv && withNormals)
                std::fprintf(out, " %d/%d/%d", i, i, i);
            else if (withUv)
                std::fprintf(out, " %d/%d", i, i);
            else if (withNormals)
                std::fprintf(out, " %d//%d", i, i);
            else
                std::fprintf(out, " %d", i);
        }
        std::fprintf(out, "\n");
        if (!ticker.tick())
            return meshfiles::fail(error, path + ": cancelled");
    }
    for (const Line& l : lines)
        if (l[0] >= 0 && l[0] < count && l[1] >= 0 && l[1] < count)
            std::fprintf(out, "l %d %d\n", l[0] + 1, l[1] + 1);
    ticker.finish();
    if (std::ferror(out))
        return meshfiles::fail(error, path + ": write failed");
    return file.close(error);
}

bool BigMesh::loadObj(const std::string& path, std::string* error)
{
    clear(true);
    meshfiles::InputFile file(path, error);
    if (!file.get())
        return false;
    ObjContent obj;
    try {
        parseObj(file.get(), obj);
        buildObjMesh(obj, *this);
    } catch (const ObjFailure& failure) {
        clear(true);
        return meshfiles::fail(error, path + ": " + failure.what());
    } catch (const std::bad_alloc&) {
        clear(true);
        return meshfiles::fail(error, path + ": out of memory");
    }
    if (!obj.materialFile.empty())
        texture = loadObjTexture(path, obj.materialFile);
    finishLoad(!normals.empty());
    return true;
}

bool BigMesh::load(const std::string& path, std::string* error)
{
    std::string extension;
    const size_t dot = path.find_last_of('.');
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos)
        for (char c : path.substr(dot + 1))
            extension.push_back(char(std::tolower(static_cast<unsigned char>(c))));
    if (extension == "ply")
        return loadPly(path, error);
    if (extension == "obj")
        return loadObj(path, error);
    clear(true);
    return meshfiles::fail(error, path + ": not a .ply or .obj file");
}

void BigMesh::finishLoad(bool hadNormals)
{
    computeTriangleNormals();
    if (!hadNormals)
        computeVertexNormals();
}

} // namespace bv
