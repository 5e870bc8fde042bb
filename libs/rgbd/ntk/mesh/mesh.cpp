/*
 * Holds and edits a triangle mesh as parallel lists: per-vertex data share the vertex index,
 * per-face data share the face index, and faces refer to vertices by number. The add methods and
 * merge append vertices first and offset the new face indices by the earlier vertex count.
 * Adjacency lists are kept apart from this data and are emptied by invalidateTopology when an edit
 * makes them stale. Normals are computed on request from the current positions, so they have to be
 * requested again after the geometry changes.
 */
#include "mesh.h"

#include "plane.h"
#include "surfel.h"

#include <ntk/geometry/pose_3d.h>
#include <ntk/geometry/shape_helpers.h>
#include <ntk/utils/debug.h>

#include <array>
#include <cmath>
#include <utility>

namespace ntk {

namespace {

// Faces of a box over the corner numbering k = 4·i + 2·j + l (x slowest, z fastest), facing out.
constexpr int kCubeFaces[12][3] = {{0, 1, 3}, {0, 3, 2}, {0, 5, 1}, {0, 4, 5}, {3, 1, 5}, {3, 5, 7},
                                   {2, 3, 7}, {2, 7, 6}, {6, 5, 4}, {6, 7, 5}, {0, 2, 6}, {0, 6, 4}};
// Corner pairs of the box's twelve edges.
constexpr int kCubeEdges[12][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}, {7, 6}, {6, 4},
                                   {4, 5}, {5, 7}, {1, 5}, {0, 4}, {2, 6}, {3, 7}};
// Below this length a face normal is left unnormalised.
constexpr float kMinNormalLength = 1e-10f;

// `size` is the full edge length, not half of it. The bits of k choose low or high per axis: k = 5
// is 4 + 1, so high x, low y and high z. kCubeFaces and kCubeEdges depend on this numbering.
std::array<cv::Point3f, 8> boxCorners(const cv::Point3f& centre, const cv::Point3f& size)
{
    const cv::Point3f low = centre - size * 0.5f;
    const cv::Point3f high = centre + size * 0.5f;
    std::array<cv::Point3f, 8> corners;
    for (int k = 0; k < 8; ++k)
        corners[k] = cv::Point3f((k & 4) ? high.x : low.x, (k & 2) ? high.y : low.y, (k & 1) ? high.z : low.z);
    return corners;
}

// The length is twice the triangle's area and the direction follows the winding: (0,0,0), (1,0,0),
// (0,1,0) gives (0,0,1). Swapping two corners reverses it.
cv::Point3f unnormalisedNormal(const cv::Point3f& p0, const cv::Point3f& p1, const cv::Point3f& p2)
{
    return (p1 - p0).cross(p2 - p0);
}

// sRGB decoding of every byte value, truncated back to a byte.
std::array<unsigned char, 256> linearRgbTable()
{
    std::array<unsigned char, 256> table;
    for (int c = 0; c < 256; ++c) {
        double x = c / 255.0;
        x = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        // Truncation costs the dark end its detail: bytes 0 to 10 all become 0, and 128 becomes 55
        // (0.2159 · 255 = 55.04).
        table[c] = static_cast<unsigned char>(x * 255.0);
    }
    return table;
}

} // namespace

Mesh::Mesh() = default;
// The lists are duplicated, but the texture is a cv::Mat, whose copy shares the pixels. Changing
// pixels in place through one mesh shows in the other; clone and assignment behave the same way.
Mesh::Mesh(const Mesh& other) = default;
Mesh::~Mesh() = default;

Ptr<EventData> Mesh::clone() const
{
    return Ptr<EventData>(new Mesh(*this));
}

Mesh& Mesh::operator=(const Mesh& other)
{
    // The copy is made before this mesh is touched, so an exception while copying leaves it
    // unchanged, and self-assignment works without a special case.
    Mesh copy(other);
    swap(copy);
    return *this;
}

// Assignment goes through here, so a data member missing from this list would keep its old value
// when a mesh is assigned.
void Mesh::swap(Mesh& other)
{
    vertices.swap(other.vertices);
    colors.swap(other.colors);
    normals.swap(other.normals);
    texcoords.swap(other.texcoords);
    faceTexcoords.swap(other.faceTexcoords);
    faces.swap(other.faces);
    faceLabels.swap(other.faceLabels);
    faceNormals.swap(other.faceNormals);
    std::swap(texture, other.texture);
    faceNeighbors.swap(other.faceNeighbors);
    vertexFaces.swap(other.vertexFaces);
    vertexEdges.swap(other.vertexEdges);
    edges.swap(other.edges);
}

void Mesh::clear()
{
    vertices.clear();
    colors.clear();
    normals.clear();
    texcoords.clear();
    faceTexcoords.clear();
    faces.clear();
    faceLabels.clear();
    faceNormals.clear();
    // Assigning an empty matrix releases this mesh's reference only; meshes sharing the pixels
    // keep them.
    texture = cv::Mat3b();
    invalidateTopology();
}

// Needed after vertices or faces are added, because the new ones have no entries in these lists.
void Mesh::invalidateTopology()
{
    faceNeighbors.clear();
    vertexFaces.clear();
    vertexEdges.clear();
    edges.clear();
}

void Mesh::addCube(const cv::Point3f& centre, const cv::Point3f& size, const cv::Vec3b& color)
{
    // Taken before the corners are appended: on a mesh with 8 vertices the new faces use indices 8
    // to 15.
    const int n = static_cast<int>(vertices.size());
    // `color` counts only for a mesh that already has colours; an uncoloured mesh stays
    // uncoloured.
    const bool colored = hasColors();
    for (const cv::Point3f& corner : boxCorners(centre, size)) {
        vertices.push_back(corner);
        if (colored)
            colors.push_back(color);
    }
    for (const auto& f : kCubeFaces)
        faces.emplace_back(n + f[0], n + f[1], n + f[2]);
    invalidateTopology();
}

// Adds no faces. Each edge contributes its own two consecutive vertices, so one box appends 24
// vertices and every corner appears three times.
void Mesh::addCubeEdges(const cv::Point3f& centre, const cv::Point3f& size, const cv::Vec3b& color)
{
    const bool colored = hasColors();
    const std::array<cv::Point3f, 8> corners = boxCorners(centre, size);
    for (const auto& edge : kCubeEdges) {
        for (int end : edge) {
            vertices.push_back(corners[end]);
            if (colored)
                colors.push_back(color);
        }
    }
    invalidateTopology();
}

// Cuts the plane with the four vertical edges of a box around `point`. With normal (0,1,0) at the
// origin and half extents of 1, the corners are (±1, 0, ±1). The normal needs a y component and
// halfExtent.y must not be zero, otherwise a vertical line has no single intersection.
void Mesh::addClippedPlane(const cv::Point3f& point, const cv::Point3f& normal, const cv::Point3f& halfExtent)
{
    const Plane plane(normal, point);
    const int n = static_cast<int>(vertices.size());
    const float xs[4] = {point.x - halfExtent.x, point.x + halfExtent.x, point.x - halfExtent.x, point.x + halfExtent.x};
    const float zs[4] = {point.z - halfExtent.z, point.z - halfExtent.z, point.z + halfExtent.z, point.z + halfExtent.z};
    for (int k = 0; k < 4; ++k) {
        const cv::Point3f low(xs[k], point.y - halfExtent.y, zs[k]);
        const cv::Point3f high(xs[k], point.y + halfExtent.y, zs[k]);
        vertices.push_back(plane.intersectionWithLine(low, high));
    }
    faces.emplace_back(n, n + 1, n + 2);
    faces.emplace_back(n + 2, n + 1, n + 3);
    invalidateTopology();
}

// Grows the three lists together, without the hasColors test of addCube, so a mesh built only from
// surfels keeps one colour and one normal per vertex.
void Mesh::addSurfelPoint(const Surfel& surfel)
{
    vertices.push_back(surfel.location);
    colors.push_back(surfel.color);
    normals.push_back(surfel.normal);
}

void Mesh::addPlane(const Surfel& surfel)
{
    cv::Point3f u, v;
    planeBasisFromNormal(surfel.normal, u, v);
    const cv::Point3f c = surfel.location;
    const float r = surfel.radius;
    const int n = static_cast<int>(vertices.size());
    // A hexagon around the surfel, in order from +u towards +v: two corners at distance r along
    // ±u, and four offset by r/2 along u and r along v.
    const cv::Point3f corners[6] = {c + r * u,
                                    c + (r / 2) * u + r * v,
                                    c - (r / 2) * u + r * v,
                                    c - r * u,
                                    c - (r / 2) * u - r * v,
                                    c + (r / 2) * u - r * v};
    for (const cv::Point3f& corner : corners) {
        vertices.push_back(corner);
        colors.push_back(surfel.color);
        normals.push_back(surfel.normal);
    }
    // Four triangles cover the six corners, all wound the same way from u towards v.
    faces.emplace_back(n + 5, n, n + 1);
    faces.emplace_back(n + 5, n + 1, n + 2);
    faces.emplace_back(n + 4, n + 5, n + 2);
    faces.emplace_back(n + 4, n + 2, n + 3);
}

void Mesh::scaleVertices(float sx, float sy, float sz)
{
    for (cv::Point3f& p : vertices) {
        p.x *= sx;
        p.y *= sy;
        p.z *= sz;
    }
}

void Mesh::applyTransform(const Pose3D& pose)
{
    for (cv::Point3f& p : vertices)
        p = pose.transformToCamera(p);
    // Normals turn with the pose's rotation and are not translated.
    Pose3D rotation;
    rotation.applyTransformAfter(cv::Vec3f(0, 0, 0), pose.eulerAngles());
    for (cv::Point3f& n : normals)
        n = rotation.transformToCamera(n);
}

// Besides returning the mean it moves the mesh so that the mean lies at the origin: x values 1 and
// 3 return 2 and become -1 and 1. Adding the result back restores the positions up to rounding.
cv::Point3f Mesh::centroid()
{
    float sx = 0, sy = 0, sz = 0;
    for (const cv::Point3f& p : vertices) {
        sx += p.x;
        sy += p.y;
        sz += p.z;
    }
    const double scale = 1.0 / static_cast<double>(vertices.size());
    const cv::Point3f mean(static_cast<float>(sx * scale), static_cast<float>(sy * scale),
                           static_cast<float>(sz * scale));
    for (cv::Point3f& p : vertices)
        p -= mean;
    return mean;
}

void Mesh::convertColorsToLinearRgb()
{
    if (!hasColors())
        return;
    // Built on the first call and shared by all meshes. Nothing marks a mesh as already converted,
    // so a second call decodes again: 128 becomes 55, then 9.
    static const std::array<unsigned char, 256> table = linearRgbTable();
    for (cv::Vec3b& color : colors) {
        for (int c = 0; c < 3; ++c)
            color[c] = table[color[c]];
    }
}

void Mesh::computeFaceNormals()
{
    if (faces.empty())
        return;
    // Entry i belongs to face i, so a skipped face still needs its slot; newly added slots start
    // at zero.
    faceNormals.resize(faces.size(), cv::Point3f(0, 0, 0));
    const int vertexCount = static_cast<int>(vertices.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const Face& f = faces[i];
        if (!f.isValid() || f[0] >= vertexCount || f[1] >= vertexCount || f[2] >= vertexCount)
            continue;
        cv::Point3f n = unnormalisedNormal(vertices[f[0]], vertices[f[1]], vertices[f[2]]);
        const float length = std::sqrt(n.dot(n));
        // A degenerate triangle, such as one with three equal corners, keeps its near-zero vector
        // instead of being divided by zero.
        if (length > kMinNormalLength)
            n *= 1.f / length;
        faceNormals[i] = n;
    }
}

void Mesh::computeVertexNormals()
{
    if (faces.empty())
        return;
    // Resets every entry, since the loop below adds to it and earlier normals must not be counted.
    normals.assign(vertices.size(), cv::Point3f(0, 0, 0));
    const int vertexCount = static_cast<int>(vertices.size());
    for (const Face& f : faces) {
        if (!f.isValid() || f[0] >= vertexCount || f[1] >= vertexCount || f[2] >= vertexCount)
            continue;
        // Left unnormalised so that larger triangles weigh more: an area of 2 adds a vector of
        // length 4, an area of 0.5 one of length 1.
        const cv::Point3f n = unnormalisedNormal(vertices[f[0]], vertices[f[1]], vertices[f[2]]);
        for (int corner = 0; corner < 3; ++corner)
            normals[f[corner]] += n;
    }
    for (cv::Point3f& n : normals)
        n *= 1.f / std::sqrt(n.dot(n));
}

// Computed from the current positions, not read from faceNormals. Neither `face` nor its corner
// indices are checked, so callers must do that first, as saveToStlFile does.
cv::Point3f Mesh::faceNormal(int face) const
{
    const Face& f = faces[face];
    const cv::Point3f n = unnormalisedNormal(vertices[f[0]], vertices[f[1]], vertices[f[2]]);
    return n * (1.f / std::sqrt(n.dot(n)));
}

float Mesh::faceArea(int face) const
{
    const Face& f = faces[face];
    return static_cast<float>(triangleArea(vertices[f[0]], vertices[f[1]], vertices[f[2]]));
}

float Mesh::faceQuality(int face) const
{
    const Face& f = faces[face];
    return triangleQuality(vertices[f[0]], vertices[f[1]], vertices[f[2]]);
}

void Mesh::merge(const Mesh& other)
{
    // Appending a list to itself would read from storage that the insertion may move, so a copy
    // serves as the source.
    if (&other == this) {
        const Mesh copy(other);
        merge(copy);
        return;
    }
    // An empty mesh takes over everything, including normals, texture and adjacency lists, which
    // the append path below does not carry over.
    if (vertices.empty()) {
        *this = other;
        return;
    }
    const bool colored = hasColors();
    // Check before changing anything, so that a refused merge leaves this mesh as it was.
    if (colored && !other.hasColors())
        ntk_throw_exception("Cannot merge different kind of meshes, missing colors.");

    // The offset for the incoming indices, read before the insertion: with 100 vertices here, face
    // (0, 1, 2) becomes (100, 101, 102).
    const int n = static_cast<int>(vertices.size());
    vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());
    if (colored)
        colors.insert(colors.end(), other.colors.begin(), other.colors.end());
    faces.reserve(faces.size() + other.faces.size());
    for (const Face& f : other.faces) {
        // An invalid face stays invalid rather than pointing into this mesh's vertices.
        if (f.isValid())
            faces.emplace_back(f[0] + n, f[1] + n, f[2] + n);
        else
            faces.emplace_back(-1, f[1], f[2]);
    }
    // The appended faces bring no texture coordinates along, so the list would no longer have one
    // entry per face.
    faceTexcoords.clear();
    invalidateTopology();
}

} // namespace ntk
