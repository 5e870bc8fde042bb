/*
 * Edits a triangle mesh in memory, computes the data derived from it and answers area, quality and
 * segment-hit queries. Array sizes serve as validity marks: an attribute follows the vertices
 * while it has one entry per vertex, and triangle normals count while there is one per face. The
 * box and segment builders share one corner order, so a box that was added can later be rewritten
 * in place by its first vertex. Callers may change the public arrays directly, so derived data is
 * recomputed on request, and computeTriangleNormals must have run on the current faces before
 * intersectSegment can report a hit.
 */
#include "frames/mesh/BigMesh.h"

#include "base/geometry/Rotations.h"
#include "frames/images/CameraImage.h"
#include "frames/mesh/MeshMath.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace bv {

using namespace meshmath;

namespace {

// Determinants within ±kSegmentParallelLimit mean the segment runs along the triangle's plane.
constexpr float kSegmentParallelLimit = 1e-6f;
// Hits closer to the segment start than this are the start's own surface.
constexpr float kSegmentMinDistance = 1e-6f;
// Below these the quality of a triangle is 0.
constexpr float kQualityMinCross = 1e-10f;
constexpr float kQualityMinEdge = 1e-10f;

// Corner order of a box: x outer, y middle, z inner, low before high (corner 4x + 2y + z).
// Two triangles a side, counter-clockwise seen from outside.
constexpr int32_t kBoxTriangles[12][3] = {
    {0, 1, 3}, {0, 3, 2}, // -x
    {4, 6, 7}, {4, 7, 5}, // +x
    {0, 4, 5}, {0, 5, 1}, // -y
    {2, 3, 7}, {2, 7, 6}, // +y
    {0, 2, 6}, {0, 6, 4}, // -z
    {1, 5, 7}, {1, 7, 3}, // +z
};


template <typename T>
void emptyArray(std::vector<T>& values, bool release)
{
    // clear() keeps the capacity, so releasing memory needs the swap: the temporary takes over the
    // old buffer and frees it at the end of the statement.
    if (release)
        std::vector<T>().swap(values);
    else
        values.clear();
}

} // namespace

GpuMeshRecord::~GpuMeshRecord() = default;

BigMesh::BigMesh() = default;

// The members are listed by hand, so a new field must be added here or copies, and copy
// assignments built on them, lose its value. The ready flag and GPU record are left out and take
// their defaults.
BigMesh::BigMesh(const BigMesh& other)
    : vertices(other.vertices), faces(other.faces), lines(other.lines), normals(other.normals),
      texCoords(other.texCoords), colors(other.colors), fallbackColors(other.fallbackColors),
      attributeA(other.attributeA), attributeB(other.attributeB),
      attributeGroup(other.attributeGroup), extraAttributes(other.extraAttributes),
      texture(other.texture), m_triangleNormals(other.m_triangleNormals),
      m_vertexTriangles(other.m_vertexTriangles), m_edges(other.m_edges),
      m_vertexEdges(other.m_vertexEdges), m_patches(other.m_patches),
      m_keptFaceCount(other.m_keptFaceCount)
{
}

// Unlike a copy, a move takes the GPU record along and carries the ready flag's value. ReadyFlag
// has only copy operations, so the source keeps its own flag value.
BigMesh::BigMesh(BigMesh&& other) noexcept = default;

// The GPU record and the ready flag belong to this object's upload, not to the content: an
// assignment keeps them (the renderer refreshes the upload).
BigMesh& BigMesh::operator=(const BigMesh& other)
{
    if (this == &other)
        return *this;
    // Both values must be saved before the move assignment below, which overwrites them with the
    // copy's null record and false flag. Building the copy first also means that an exception
    // while copying leaves this mesh unchanged.
    std::shared_ptr<GpuMeshRecord> record = m_gpuRecord;
    const bool ready = isReady();
    BigMesh copy(other);
    *this = std::move(copy);
    m_gpuRecord = std::move(record);
    setReady(ready);
    return *this;
}

BigMesh& BigMesh::operator=(BigMesh&& other) noexcept = default;

BigMesh::~BigMesh() = default;

// Leaves the ready flag and the GPU record alone, since they describe the upload and not the
// content.
void BigMesh::clear(bool releaseStorage)
{
    emptyArray(vertices, releaseStorage);
    emptyArray(faces, releaseStorage);
    emptyArray(lines, releaseStorage);
    // Empties the inner arrays, those of the extra list included; the next statement then removes
    // the extra entries themselves. The lambda is generic because texture coordinates have another
    // element type than the triples.
    forEachVertexAttribute([releaseStorage](auto& attribute) { emptyArray(attribute, releaseStorage); });
    emptyArray(extraAttributes, releaseStorage);
    texture.reset();
    emptyArray(m_triangleNormals, releaseStorage);
    emptyArray(m_vertexTriangles, releaseStorage);
    emptyArray(m_edges, releaseStorage);
    emptyArray(m_vertexEdges, releaseStorage);
    emptyArray(m_patches, releaseStorage);
    m_keptFaceCount = -1;
}

std::vector<BigMesh::Point3> BigMesh::chooseColors() const
{
    // With 4 vertices, no colors and 4 fallbackColors the fallback is returned. When neither array
    // fits, colors comes back with its own size, so a caller still has to compare the result with
    // the vertex count.
    if (colors.size() == vertices.size() || fallbackColors.size() != vertices.size())
        return colors;
    return fallbackColors;
}

void BigMesh::append(const BigMesh& other)
{
    // The whole content is taken over here, including texture, extra attributes and kept-face
    // count. On the path below this mesh keeps its own texture and kept-face count.
    if (vertices.empty() && faces.empty() && lines.empty()) {
        *this = other;
        return;
    }
    const size_t oldCount = vertices.size();
    const size_t addedCount = other.vertices.size();
    // Has to be evaluated before the faces grow, because it compares both normal arrays with the
    // old face counts.
    const bool faceNormalsFollow =
        m_triangleNormals.size() == faces.size() && other.m_triangleNormals.size() == other.faces.size();

    // Pairs each attribute of this mesh with the same attribute of other, by position in the
    // visiting order (both meshes have the same attribute arrays up to the extra list).
    std::vector<const void*> sources;
    other.forEachVertexAttribute([&sources](const auto& attribute) { sources.push_back(&attribute); });
    size_t next = 0;
    forEachVertexAttribute([&](auto& attribute) {
        using Array = std::decay_t<decltype(attribute)>;
        // The cast back from void is valid because both meshes are visited in the same order and
        // the extra arrays, all of triples, come last. The source is null when other has fewer
        // extra arrays; extra arrays that only other has are not taken over.
        const Array* source = next < sources.size() ? static_cast<const Array*>(sources[next]) : nullptr;
        ++next;
        if (attribute.size() != oldCount)
            return;
        // An attribute this mesh holds stays per-vertex even if other lacks it: 100 coloured
        // vertices plus 20 without colours give 120 colours, the last 20 being zero.
        if (source && source->size() == addedCount)
            attribute.insert(attribute.end(), source->begin(), source->end());
        else
            attribute.resize(oldCount + addedCount, typename Array::value_type{});
    });
    vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());

    // Appended vertices start at the old count, so with 100 vertices before, face {0, 1, 2} of
    // other becomes {100, 101, 102}.
    const int32_t shift = int32_t(oldCount);
    faces.reserve(faces.size() + other.faces.size());
    for (const Face& f : other.faces)
        faces.push_back({f[0] + shift, f[1] + shift, f[2] + shift});
    lines.reserve(lines.size() + other.lines.size());
    for (const Line& l : other.lines)
        lines.push_back({l[0] + shift, l[1] + shift});
    // A partly filled normal array would match no face count, so the normals are either extended
    // completely or dropped until computeTriangleNormals runs again.
    if (faceNormalsFollow)
        m_triangleNormals.insert(m_triangleNormals.end(), other.m_triangleNormals.begin(),
                                 other.m_triangleNormals.end());
    else
        m_triangleNormals.clear();
    dropTopologyCaches();
    discardPatches();
}

namespace {

void appendBoxCorners(BigMesh& mesh, const BigMesh::Point3 (&corners)[8],
                      const BigMesh::Point3& color)
{
    // Decided before the first corner is pushed, as the sizes differ while a corner is being
    // added. An empty mesh has zero of both and therefore counts as coloured. Other attributes are
    // not extended, and triangle normals that matched the faces are now 12 short.
    const bool colorPerVertex = mesh.colors.size() == mesh.vertices.size();
    const int32_t base = mesh.vertexCount();
    for (const BigMesh::Point3& corner : corners) {
        mesh.vertices.push_back(corner);
        if (colorPerVertex)
            mesh.colors.push_back(color);
    }
    for (const auto& t : kBoxTriangles)
        mesh.faces.push_back({base + t[0], base + t[1], base + t[2]});
    mesh.discardPatches();
}

} // namespace

void BigMesh::addBox(const Point3& centre, const Point3& size, const Point3& color, bool)
{
    BigMesh::Point3 corners[8];
    // The bits of i choose the sides: i = 5 is binary 101, giving high x, low y and high z. The
    // triangle table relies on this numbering for its outward winding.
    for (int i = 0; i < 8; ++i)
        corners[i] = {centre.x + ((i & 4) ? 0.5f : -0.5f) * size.x,
                      centre.y + ((i & 2) ? 0.5f : -0.5f) * size.y,
                      centre.z + ((i & 1) ? 0.5f : -0.5f) * size.z};
    appendBoxCorners(*this, corners, color);
}

void BigMesh::addSegment(const Point3& a, const Point3& b, const Point3& color, double width)
{
    const Point3 d = sub(b, a);
    const float length = norm(d);
    const Point3 mid = {0.5f * (a.x + b.x), 0.5f * (a.y + b.y), 0.5f * (a.z + b.z)};
    const BVMatrix3<float> r =
        rotationMatrixFromQuaternion3f(quaternionFromTwoVectors({0.0f, 0.0f, 1.0f}, d));
    const float half = float(0.5 * width);
    BigMesh::Point3 corners[8];
    for (int i = 0; i < 8; ++i) {
        // The box is built around the origin with its length along z, then rotated and moved to
        // the midpoint. Corners with the lowest bit clear end up around a, those with it set
        // around b.
        const Point3 local = {(i & 4) ? half : -half, (i & 2) ? half : -half,
                              ((i & 1) ? 0.5f : -0.5f) * length};
        corners[i] = add(mid, rotate(r, local));
    }
    appendBoxCorners(*this, corners, color);
}

void BigMesh::setBoxAt(int32_t first, const Point3& centre, const Point3& size,
                       const Point3& color, const Pose3f* pose)
{
    constexpr int32_t kBoxCorners = 8;
    // The sum is formed in 64 bits because first + 8 can exceed the 32-bit range, for instance
    // with first = 2147483640. The check precedes every write, so a throw leaves the mesh
    // unchanged.
    if (first < 0 || int64_t(first) + kBoxCorners > int64_t(vertices.size()))
        throw std::out_of_range("mesh box at vertex " + std::to_string(first) + " beyond the " +
                                std::to_string(vertices.size()) + " vertices");
    const bool colorPerVertex = colors.size() == vertices.size();
    // Only positions and colours are rewritten. The faces keep their indices and stay valid, while
    // triangle normals keep their old values until they are computed again.
    for (int32_t i = 0; i < kBoxCorners; ++i) {
        Point3 corner = {centre.x + ((i & 4) ? 0.5f : -0.5f) * size.x,
                         centre.y + ((i & 2) ? 0.5f : -0.5f) * size.y,
                         centre.z + ((i & 1) ? 0.5f : -0.5f) * size.z};
        if (pose)
            corner = *pose * corner;
        vertices[size_t(first + i)] = corner;
        if (colorPerVertex)
            colors[size_t(first + i)] = color;
    }
    discardPatches();
}

void BigMesh::setSegmentBoxAt(int32_t first, const Point3& p0, const Point3& p1,
                              const Point3& color, double width)
{
    const Point3 delta = sub(p1, p0);
    const float length = norm(delta);
    // The frame is derived from this direction, so the segment needs a non-zero length and must
    // not be parallel to the y axis.
    const Point3 d = {delta.x / length, delta.y / length, delta.z / length};
    const auto normalised = [](const Point3& v) {
        const float n = norm(v);
        return Point3{v.x / n, v.y / n, v.z / n};
    };
    const Point3 e1 = normalised({-d.z, 0.0f, d.x}); // d × (0, 1, 0)
    // e1 × e2 equals d, so the frame is right-handed and the box triangles keep facing outwards.
    // For d = (1, 0, 0), e1 is (0, 0, 1) and e2 is (0, -1, 0).
    const Point3 e2 = normalised({d.y * e1.z - d.z * e1.y, d.z * e1.x - d.x * e1.z,
                                  d.x * e1.y - d.y * e1.x});
    Pose3f pose = Pose3f::identity();
    const Point3 columns[3] = {e1, e2, d};
    for (int c = 0; c < 3; ++c) {
        pose.r(0, c) = columns[c].x;
        pose.r(1, c) = columns[c].y;
        pose.r(2, c) = columns[c].z;
    }
    pose.m[9] = p0.x;
    pose.m[10] = p0.y;
    pose.m[11] = p0.z;
    const float w = float(width);
    // Centring at half the length puts the low z corners at 0, which the pose maps to p0, and the
    // high ones at the full length, which it maps to p1. A length of 2 gives centre 1 and ends 0
    // and 2.
    setBoxAt(first, {0.0f, 0.0f, 0.5f * length}, {w, w, length}, color, &pose);
}

void BigMesh::transform(const Pose3f& pose)
{
    // Normals are directions, so they take the rotation without the translation, which would tilt
    // and stretch them.
    const BVMatrix3<float> r = pose.rotation();
    for (Point3& p : vertices)
        p = pose * p;
    for (Point3& n : normals)
        n = rotate(r, n);
    for (Point3& n : m_triangleNormals)
        n = rotate(r, n);
}

void BigMesh::computeTriangleNormals()
{
    const int32_t count = vertexCount();
    // Gives every face an entry up front, so the size matches the faces even when some are
    // skipped. Skipped and degenerate faces keep the zero vector.
    m_triangleNormals.assign(faces.size(), Point3{0.0f, 0.0f, 0.0f});
    for (size_t i = 0; i < faces.size(); ++i) {
        const Face& f = faces[i];
        if (!faceInRange(f, count))
            continue;
        const Point3 n = cross(sub(vertices[f[1]], vertices[f[0]]), sub(vertices[f[2]], vertices[f[0]]));
        const float length = norm(n);
        if (length > 0.0f && std::isfinite(length))
            m_triangleNormals[i] = scale(n, 1.0f / length);
    }
}

void BigMesh::computeVertexNormals()
{
    // Returns before normals is touched, so a point cloud keeps the normals it was given.
    if (faces.empty())
        return;
    const int32_t count = vertexCount();
    normals.assign(vertices.size(), Point3{0.0f, 0.0f, 0.0f});
    std::vector<int32_t> uses(vertices.size(), 0);
    for (const Face& f : faces) {
        if (!faceInRange(f, count))
            continue;
        const Point3 n = cross(sub(vertices[f[1]], vertices[f[0]]), sub(vertices[f[2]], vertices[f[0]]));
        const float length = norm(n);
        // Written as a negation so that a NaN length is rejected too; one such face would
        // otherwise spoil the normals of all its vertices.
        if (!(length > 0.0f) || !std::isfinite(length))
            continue;
        // Adding unit vectors gives each face the same weight, whatever its area.
        const Point3 unit = scale(n, 1.0f / length);
        for (int32_t v : f) {
            normals[v] = add(normals[v], unit);
            ++uses[v];
        }
    }
    // The mean is not normalised again: face normals (1, 0, 0) and (0, 1, 0) give (0.5, 0.5, 0),
    // of length about 0.71. Code that needs unit normals has to scale them.
    for (size_t v = 0; v < normals.size(); ++v)
        if (uses[v] > 0)
            normals[v] = scale(normals[v], 1.0f / float(uses[v]));
}

// An edge shared by two faces is listed once for each: two triangles with a common edge give 6
// lines for 5 distinct edges. buildEdges is the variant without duplicates.
void BigMesh::buildWireframeLines()
{
    lines.clear();
    lines.reserve(faces.size() * 3);
    for (const Face& f : faces) {
        lines.push_back({f[0], f[1]});
        lines.push_back({f[1], f[2]});
        lines.push_back({f[2], f[0]});
    }
}

void BigMesh::buildVertexTriangleLists()
{
    const int32_t count = vertexCount();
    // Each vertex gets a list, empty if no face uses it, so the result can be indexed by vertex
    // number.
    m_vertexTriangles.assign(vertices.size(), {});
    for (size_t i = 0; i < faces.size(); ++i) {
        if (!faceInRange(faces[i], count))
            continue;
        for (int32_t v : faces[i])
            m_vertexTriangles[v].push_back(int32_t(i));
    }
}

void BigMesh::buildEdges()
{
    const int32_t count = vertexCount();
    m_edges.clear();
    m_vertexEdges.assign(vertices.size(), {});
    std::unordered_map<uint64_t, int32_t> edgeOf;
    edgeOf.reserve(faces.size() * 2);
    for (size_t i = 0; i < faces.size(); ++i) {
        const Face& f = faces[i];
        if (!faceInRange(f, count))
            continue;
        for (int k = 0; k < 3; ++k) {
            // Neighbouring faces usually run along a shared edge in opposite directions; ordering
            // the ends makes 7-2 and 2-7 the same edge.
            const int32_t a = std::min(f[k], f[(k + 1) % 3]);
            const int32_t b = std::max(f[k], f[(k + 1) % 3]);
            if (a == b)
                continue;
            // The smaller index fills the upper 32 bits and the larger the lower, so different
            // pairs cannot share a key. Edge 2-7 becomes 2 · 2^32 + 7.
            const uint64_t key = (uint64_t(uint32_t(a)) << 32) | uint32_t(b);
            const auto found = edgeOf.find(key);
            if (found == edgeOf.end()) {
                const int32_t index = int32_t(m_edges.size());
                edgeOf.emplace(key, index);
                m_edges.push_back({a, b, int32_t(i), -1, norm(sub(vertices[b], vertices[a]))});
                m_vertexEdges[a].push_back(index);
                m_vertexEdges[b].push_back(index);
            } else if (m_edges[found->second].triangle1 < 0) {
                // A third face on one edge (non-manifold) is not recorded.
                m_edges[found->second].triangle1 = int32_t(i);
            }
        }
    }
}

// Triangle normals and patches are not covered, so methods that change faces handle those
// separately.
void BigMesh::dropTopologyCaches()
{
    m_vertexTriangles.clear();
    m_edges.clear();
    m_vertexEdges.clear();
}

void BigMesh::recomputeDerivedData()
{
    computeTriangleNormals();
    computeVertexNormals();
}

bool BigMesh::patchesAreConsistent() const
{
    // Holds the face the next patch must start at. Patches {0, 4} and {4, 3} take it from 0 over 4
    // to 7, which is consistent for 7 faces. An empty list passes only for a mesh without faces,
    // so a discarded list reads as inconsistent once there are faces.
    int64_t next = 0;
    for (const MeshPatch& patch : m_patches) {
        if (patch.firstFace != next || patch.faceCount <= 0)
            return false;
        next += patch.faceCount;
    }
    return next == int64_t(faces.size());
}

void BigMesh::rebuildPatches(int32_t maxFaces)
{
    const int32_t step = maxFaces > 0 ? maxFaces : kDefaultPatchFaces;
    m_patches.clear();
    const int32_t count = faceCount();
    // Ten faces with a limit of 4 give {0, 4}, {4, 4} and {8, 2}. Advancing by the clipped size
    // ends exactly at count, so first cannot overflow even with a very large limit.
    for (int32_t first = 0; first < count; first += std::min(step, count - first))
        m_patches.push_back({first, std::min(step, count - first)});
}

float BigMesh::triangleArea(const Point3& p0, const Point3& p1, const Point3& p2)
{
    return 0.5f * norm(cross(sub(p1, p0), sub(p2, p0)));
}

float BigMesh::triangleQuality(const Point3& p0, const Point3& p1, const Point3& p2)
{
    const Point3 e0 = sub(p1, p0), e1 = sub(p2, p0), e2 = sub(p2, p1);
    const float crossNorm = norm(cross(e0, e1));
    const float first = dot(e0, e0);
    // The limits are absolute, so a tiny triangle scores 0 whatever its shape: an edge p0-p1 of
    // 5e-6 has a square of 2.5e-11. They also keep the divisor below away from zero.
    if (crossNorm < kQualityMinCross || first < kQualityMinEdge)
        return 0.0f;
    // Dividing by a squared length makes the result independent of scale. A 3-4-5 triangle with
    // its right angle at p0 gives 12 / 25 = 0.48.
    const float longest = std::max({first, dot(e1, e1), dot(e2, e2)});
    return crossNorm / longest;
}

float BigMesh::triangleQuality(int32_t face) const
{
    // at() throws std::out_of_range for a bad face number; a negative one becomes a huge index and
    // is caught as well.
    const Face& f = faces.at(size_t(face));
    if (!faceInRange(f, vertexCount()))
        return 0.0f;
    return triangleQuality(vertices[f[0]], vertices[f[1]], vertices[f[2]]);
}

bool BigMesh::intersectSegment(const Point3& start, const Point3& end, Point3& hit,
                               int32_t* faceIndex, bool skipBackFaces) const
{
    // The normals are required even when back faces are not skipped.
    if (faces.empty() || m_triangleNormals.size() != faces.size())
        return false;
    const Point3 along = sub(end, start);
    const float length = norm(along);
    if (!(length > 0.0f) || !std::isfinite(length))
        return false;
    // With a unit direction, the distances computed below are true lengths and can be compared
    // with the segment length.
    const Point3 direction = scale(along, 1.0f / length);
    const int32_t count = vertexCount();
    float bound = length;
    float best = -1.0f;
    for (size_t i = 0; i < faces.size(); ++i) {
        const Face& f = faces[i];
        if (!faceInRange(f, count))
            continue;
        const Point3& v0 = vertices[f[0]];
        const Point3 e1 = sub(vertices[f[1]], v0);
        const Point3 e2 = sub(vertices[f[2]], v0);
        const Point3 p = cross(direction, e2);
        const float det = dot(e1, p);
        if (det > -kSegmentParallelLimit && det < kSegmentParallelLimit)
            continue;
        const float inverse = 1.0f / det;
        const Point3 t = sub(start, v0);
        // u and v are the weights of the second and third corner at the crossing point. The point
        // lies inside the face when neither is negative and their sum is at most 1.
        const float u = dot(t, p) * inverse;
        if (u < 0.0f || u > 1.0f)
            continue;
        const Point3 q = cross(t, e1);
        const float v = dot(direction, q) * inverse;
        if (v < 0.0f || u + v > 1.0f)
            continue;
        const float distance = dot(e2, q) * inverse;
        if (!(distance > kSegmentMinDistance && distance < bound))
            continue;
        // best survives the reset while the bound opens up, so the outcome depends on face order.
        // On a segment of length 10, a front face at 3, then a back face at 2, then a front face
        // at 7 give 7. Without skipBackFaces the bound only shrinks and the nearest hit wins.
        if (skipBackFaces && dot(m_triangleNormals[i], direction) > 0.0f) {
            bound = length;
            continue;
        }
        best = distance;
        bound = distance;
        if (faceIndex)
            *faceIndex = int32_t(i);
    }
    // hit and faceIndex are written only when a face was accepted, so both keep the caller's
    // values on a miss.
    if (best < 0.0f)
        return false;
    hit = add(start, scale(direction, best));
    return true;
}

void BigMesh::keepFaces(const std::vector<uint8_t>& keep)
{
    // Compacts in place: out never passes i, so no face is overwritten before it has been read.
    // keep needs an entry for each face. Vertices stay, even those no face uses any more.
    size_t out = 0;
    int32_t keptLeading = 0;
    const bool normalsFollow = m_triangleNormals.size() == faces.size();
    for (size_t i = 0; i < faces.size(); ++i) {
        if (!keep[i])
            continue;
        // Counts the survivors among the leading faces. With a kept count of 3 and flags 1, 0, 1,
        // 1, 1, four faces remain and the new count is 2; a count of -1 stays -1.
        if (m_keptFaceCount >= 0 && int64_t(i) < m_keptFaceCount)
            ++keptLeading;
        faces[out] = faces[i];
        if (normalsFollow)
            m_triangleNormals[out] = m_triangleNormals[i];
        ++out;
    }
    faces.resize(out);
    if (normalsFollow)
        m_triangleNormals.resize(out);
    else
        m_triangleNormals.clear();
    if (m_keptFaceCount >= 0)
        m_keptFaceCount = keptLeading;
    dropTopologyCaches();
    discardPatches();
}

} // namespace bv
