#pragma once

// The library's mesh container: vertex positions, triangles and line segments with their
// per-vertex attributes, the texture image, and the data derived from them (triangle normals,
// per-vertex triangle lists, the edge list, the patch list and the renderer's GPU record).
//
// Lengths are in the caller's unit (metres for reconstructed meshes); colours are RGB floats in
// [0, 1]. A per-vertex attribute array counts as per-vertex when it holds exactly one entry per
// vertex; operations that add, remove or reorder vertices carry those arrays along and leave the
// others as they are. Faces refer to vertices by 32-bit index; a face whose first index is
// negative is deleted and disappears at the next compact(). Every change of vertices, colours or
// faces invalidates the derived patch list: discardPatches() empties it.
//
// Files: PLY (ASCII or binary little-endian, written here, read through the plyio reader) and
// Wavefront OBJ with its MTL material and PNG texture. Readers check every count and index, so a
// truncated or corrupt file fails with a message and leaves the mesh empty.

#include "base/geometry/BVVector.h"
#include "base/geometry/Pose3.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CameraImage;

namespace bv {

// A record the renderer keeps for a mesh it uploaded (buffer names, upload state). The mesh only
// holds it; the renderer derives from it, fills it and frees its GPU objects in its destructor.
class GpuMeshRecord
{
public:
    virtual ~GpuMeshRecord();
};

// A run of consecutive faces drawn or updated together.
struct MeshPatch {
    int32_t firstFace;
    int32_t faceCount;
};

// An edge of the triangle graph: vertices a < b, the first and (when shared) second triangle on
// it, and its length.
struct MeshEdge {
    int32_t a;
    int32_t b;
    int32_t triangle0;
    int32_t triangle1; // -1 on a border edge
    float length;
};

class BigMesh
{
public:
    using Point3 = BVVector3<float>;
    using Face = std::array<int32_t, 3>;
    using Line = std::array<int32_t, 2>;
    using TexCoord = std::array<float, 2>;

    // Largest number of faces a rebuilt patch holds when rebuildPatches is given 0.
    static constexpr int32_t kDefaultPatchFaces = 1 << 16;

    std::vector<Point3> vertices;
    std::vector<Face> faces;
    std::vector<Line> lines;
    std::vector<Point3> normals;
    std::vector<TexCoord> texCoords;
    // The colours (the ones a caller asks about) and a second set used when the first does not
    // cover the vertices.
    std::vector<Point3> colors;
    std::vector<Point3> fallbackColors;
    // Further per-vertex triples kept for their producers (confidence, keyframe weights, ...).
    std::vector<Point3> attributeA;
    std::vector<Point3> attributeB;
    std::array<std::vector<Point3>, 4> attributeGroup;
    std::vector<std::vector<Point3>> extraAttributes;
    // RGB texture addressed by texCoords; may be null.
    std::shared_ptr<CameraImage> texture;

    BigMesh();
    BigMesh(const BigMesh& other);
    BigMesh(BigMesh&& other) noexcept;
    BigMesh& operator=(const BigMesh& other);
    BigMesh& operator=(BigMesh&& other) noexcept;
    virtual ~BigMesh();

    // Empties every array and the derived data; with releaseStorage the arrays also give their
    // memory back, otherwise they keep it for refilling. The kept-face count returns to -1.
    void clear(bool releaseStorage = false);

    int32_t vertexCount() const { return int32_t(vertices.size()); }
    int32_t faceCount() const { return int32_t(faces.size()); }
    bool hasFaces() const { return !faces.empty(); }
    bool hasPerVertexNormals() const { return !vertices.empty() && normals.size() == vertices.size(); }
    bool hasPerVertexColors() const { return !vertices.empty() && colors.size() == vertices.size(); }
    bool hasPerVertexTexCoords() const
    {
        return !vertices.empty() && texCoords.size() == vertices.size();
    }

    // A copy of colors when they cover every vertex or fallbackColors do not, else of
    // fallbackColors.
    std::vector<Point3> chooseColors() const;

    // How many leading faces form the main mesh (set-aside triangles follow them); -1 = all.
    void setKeptFaceCount(int32_t count) { m_keptFaceCount = count; }
    int32_t keptFaceCount() const { return m_keptFaceCount; }

    // --- Editing -------------------------------------------------------------------------------

    // Appends other: an empty mesh becomes a copy of it; otherwise its vertices with the
    // per-vertex attributes this mesh holds per vertex, and its faces and lines with indices
    // shifted by this mesh's vertex count.
    void append(const BigMesh& other);
    // Appends the 8 corners of the axis-aligned box centre ± size/2 (x outer, y middle, z inner,
    // low before high) and its 12 outward-facing triangles. A colour is added for each corner
    // only when the mesh held one colour per vertex before. flatShaded is accepted for callers
    // that pass it; the corners are shared either way.
    void addBox(const Point3& centre, const Point3& size, const Point3& color, bool flatShaded = false);
    // A box of edge lengths (width, width, |b − a|) centred half-way along a → b with its third
    // axis turned onto the segment; corner order and colour rule as addBox.
    void addSegment(const Point3& a, const Point3& b, const Point3& color, double width);
    // Rewrites the 8 corners a box added at vertex `first` (addBox order) as the box centre ±
    // size/2, each corner moved by pose (rotation column by column, then translation) when one is
    // given; the colours too when the mesh holds one per vertex. std::out_of_range when the box
    // reaches past the vertex list; the patch list is discarded.
    void setBoxAt(int32_t first, const Point3& centre, const Point3& size, const Point3& color,
                  const Pose3f* pose = nullptr);
    // Rewrites the box at `first` as the segment p0 → p1 of the given width: edge lengths (width,
    // width, L) about (0, 0, L/2) in the frame with axes e1 = normalise(d × (0, 1, 0)),
    // e2 = normalise(d × e1) and d = (p1 − p0)/L, placed at p0 (setBoxAt).
    void setSegmentBoxAt(int32_t first, const Point3& p0, const Point3& p1, const Point3& color,
                         double width);
    // Maps positions by pose and normals by its rotation.
    void transform(const Pose3f& pose);

    // --- Clean-up ------------------------------------------------------------------------------

    // Keeps the largest connected component (faces joined through shared vertices) and every
    // component with more than ratio × its face count and at least minFaces faces; removes the
    // faces of the others.
    void removeSmallComponents(float ratio, int32_t minFaces);
    // Removes the vertices no face uses (a mesh without faces keeps its vertices).
    void removeUnreferencedVertices();
    // Merges vertices closer than 1e-5, deletes faces with a repeated vertex, then compacts.
    void cleanUp();
    // Removes deleted faces (first index negative), faces naming a missing vertex, and vertices
    // that are unreferenced or hold a NaN (with the faces using them). oldToNew, when given,
    // receives each old vertex's new index or -1. Lines follow the vertex map; a line losing an
    // end is dropped. A mesh without faces keeps its referenced-or-not vertices unless NaN.
    void compact(std::vector<int32_t>* oldToNew = nullptr);

    // --- Derived data --------------------------------------------------------------------------

    // For every face with a non-degenerate normal adds its unit normal to its three vertices and
    // counts it; each vertex normal is then the mean (zero for a vertex no such face uses).
    // Nothing happens for a mesh without faces.
    void computeVertexNormals();
    // Unit normal per face ((v1 − v0) × (v2 − v0) normalised, zero when degenerate).
    void computeTriangleNormals();
    const std::vector<Point3>& triangleNormals() const { return m_triangleNormals; }
    // Replaces the lines by the three edges of each face (a-b, b-c, c-a), in face order.
    void buildWireframeLines();
    // Per-vertex lists of the faces using each vertex, in face order.
    void buildVertexTriangleLists();
    const std::vector<std::vector<int32_t>>& vertexTriangles() const { return m_vertexTriangles; }
    // The edge list (first seen first) and, per vertex, the edges touching it.
    void buildEdges();
    const std::vector<MeshEdge>& edges() const { return m_edges; }
    const std::vector<std::vector<int32_t>>& vertexEdges() const { return m_vertexEdges; }
    // Empties the per-vertex lists and the edge list.
    void dropTopologyCaches();
    // Triangle normals and vertex normals from the current geometry.
    void recomputeDerivedData();

    // The patch list: consecutive face runs covering every face once, in order.
    const std::vector<MeshPatch>& patches() const { return m_patches; }
    void discardPatches() { m_patches.clear(); }
    // Whether the patch list covers faces 0 .. faceCount − 1 in order without gap or overlap.
    bool patchesAreConsistent() const;
    // Cuts the faces into runs of at most maxFaces (kDefaultPatchFaces when 0 or less).
    void rebuildPatches(int32_t maxFaces);

    // The ready flag: set when the mesh was uploaded as a scene mesh (the trackers render model
    // views of it only then), cleared when its owner replaces it. Other threads read it while the
    // owner sets it. A copy starts without it; assigning another mesh's arrays keeps it.
    bool isReady() const { return m_ready.value.load(); }
    void setReady(bool ready) { m_ready.value.store(ready); }

    // The renderer's record of this mesh; copies of the mesh start without one.
    const std::shared_ptr<GpuMeshRecord>& gpuRecord() const { return m_gpuRecord; }
    void setGpuRecord(std::shared_ptr<GpuMeshRecord> record) { m_gpuRecord = std::move(record); }
    void releaseGpuRecord() { m_gpuRecord.reset(); }

    // --- Queries -------------------------------------------------------------------------------

    // Half the norm of (p1 − p0) × (p2 − p0).
    static float triangleArea(const Point3& p0, const Point3& p1, const Point3& p2);
    // |(p1 − p0) × (p2 − p0)| divided by the largest squared edge length: 0 for a sliver,
    // √3 / 2 for an equilateral triangle; 0 when that norm or |p1 − p0|² is below 1e-10.
    static float triangleQuality(const Point3& p0, const Point3& p1, const Point3& p2);
    float triangleQuality(int32_t face) const;

    // The first hit of the segment start → end on the faces, by the Möller–Trumbore test in
    // face order: a face whose determinant lies within ±1e-6 is skipped; a hit counts when its
    // distance from start is above 1e-6 and below the current bound (first the segment length)
    // and then becomes the result and the new bound. With skipBackFaces, a hit on a face whose
    // triangle normal points along the segment is not taken and resets the bound to the
    // segment length. False without faces, without triangle normals or without a hit.
    bool intersectSegment(const Point3& start, const Point3& end, Point3& hit,
                          int32_t* faceIndex = nullptr, bool skipBackFaces = false) const;

    // --- Alignment -----------------------------------------------------------------------------

    // The rigid transform that puts the mesh's floor at height 0 with its normal along −y (y
    // points down), seen through frameFromMesh (a gravity alignment). False only for meshes with
    // fewer than 3 vertices; a mesh without a clear floor is levelled on its lowest point.
    bool estimateFloorPose(const Pose3f& frameFromMesh, Pose3f& floorFromMesh) const;
    // The same, under the name the exporters use.
    bool alignmentFrame(const Pose3f& gravityAlignment, Pose3f& meshFromAligned) const
    {
        return estimateFloorPose(gravityAlignment, meshFromAligned);
    }
    // The rotation about y that minimises the area of the x-z bounding box of the vertices:
    // 0 to 180 degrees in 2-degree steps, then ±2 degrees around the best in 0.1-degree steps.
    // angleDegrees receives its angle. The identity for a mesh without vertices.
    Pose3f minimumAreaYawRotation(float* angleDegrees = nullptr) const;

    // --- Files ---------------------------------------------------------------------------------

    // Writes the mesh as PLY: vertex x y z, normals nx ny nz, colours red green blue (bytes) and
    // texture coordinates s t where held per vertex, faces as vertex_indices lists and lines as
    // an edge element. ASCII unless binary (then little-endian). error receives the reason of a
    // failure.
    bool writePly(const std::string& path, bool binary, std::string* error = nullptr) const;
    // Writes the mesh as OBJ; with a texture, also "<base>.mtl" and "<base>.png" beside it.
    bool writeObj(const std::string& path, std::string* error = nullptr) const;
    // Replace the mesh by a file's content; on failure the mesh is left empty. After a
    // successful load the triangle normals are computed, and the vertex normals when the file
    // had none.
    bool loadPly(const std::string& path, std::string* error = nullptr);
    bool loadObj(const std::string& path, std::string* error = nullptr);
    // PLY or OBJ by the path's extension (case-insensitive).
    bool load(const std::string& path, std::string* error = nullptr);

private:
    // Runs f on every per-vertex attribute array (triples and texture coordinates).
    template <typename F>
    void forEachVertexAttribute(F&& f);
    template <typename F>
    void forEachVertexAttribute(F&& f) const;
    // Keeps the faces whose keep flag is set, in order, adjusting the kept-face count.
    void keepFaces(const std::vector<uint8_t>& keep);
    void finishLoad(bool hadNormals);

    std::vector<Point3> m_triangleNormals;
    std::vector<std::vector<int32_t>> m_vertexTriangles;
    std::vector<MeshEdge> m_edges;
    std::vector<std::vector<int32_t>> m_vertexEdges;
    std::vector<MeshPatch> m_patches;
    int32_t m_keptFaceCount = -1;
    // A flag read across threads whose copies and moves carry its value.
    struct ReadyFlag {
        std::atomic<bool> value{false};
        ReadyFlag() = default;
        ReadyFlag(const ReadyFlag& other) noexcept : value(other.value.load()) {}
        ReadyFlag& operator=(const ReadyFlag& other) noexcept
        {
            value.store(other.value.load());
            return *this;
        }
    };
    ReadyFlag m_ready;
    std::shared_ptr<GpuMeshRecord> m_gpuRecord;
};

template <typename F>
void BigMesh::forEachVertexAttribute(F&& f)
{
    f(normals);
    f(texCoords);
    f(colors);
    f(fallbackColors);
    f(attributeA);
    f(attributeB);
    for (std::vector<Point3>& group : attributeGroup)
        f(group);
    for (std::vector<Point3>& extra : extraAttributes)
        f(extra);
}

template <typename F>
void BigMesh::forEachVertexAttribute(F&& f) const
{
    const_cast<BigMesh*>(this)->forEachVertexAttribute(
        [&f](const auto& attribute) { f(attribute); });
}

} // namespace bv
