#pragma once

// The program's triangle mesh: parallel per-vertex and per-face lists, one texture image and the
// adjacency tables derived from the faces on demand.
//
// An attribute counts as present when its list has one entry per vertex (or per face); nothing
// else records which attributes a mesh carries, so every consumer asks the has...() tests. Removal
// works in two phases: a face is marked invalid by setting its first index to -1 and a vertex by
// setting its coordinates to NaN; compaction passes then drop the marked items and keep the lists
// in step. Distances are in the units of the vertex coordinates (metres for scans).

#include <ntk/mesh/mesh_elements.h>
#include <ntk/thread/event_data.h>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <vector>

class QString;

namespace ntk {

struct MeshFacePatch;
struct Surfel;
class Pose3D;

// A mesh travels between threads as an event payload (a clone or a copy).
class Mesh : public EventData
{
public:
    Mesh();
    Mesh(const Mesh& other);
    Mesh& operator=(const Mesh& other);
    ~Mesh() override;

    // A deep copy on the heap; the texture pixels are shared, as with every copy.
    Ptr<EventData> clone() const override;

    void swap(Mesh& other);

    // Empties every list, the face texture coordinates and labels included, and the texture.
    void clear();
    // Empties the four derived adjacency tables.
    void invalidateTopology();

    // Attribute tests (list sizes only).
    bool hasColors() const { return colors.size() == vertices.size(); }
    bool hasNormals() const { return normals.size() == vertices.size(); }
    bool hasTexcoords() const { return !texcoords.empty(); }
    bool hasFaceTexcoords() const { return !faceTexcoords.empty() && faceTexcoords.size() == faces.size(); }
    bool hasFaceLabels() const { return !faceLabels.empty() && faceLabels.size() == faces.size(); }
    bool hasVertexFaceAdjacency() const { return !vertexFaces.empty() && vertexFaces.size() == vertices.size(); }
    bool hasFaceNeighbors() const { return !faceNeighbors.empty() && faceNeighbors.size() == faces.size(); }

    // --- Generators: each appends to the current content. ---

    // An axis-aligned box of full edge lengths `size` around `centre`: 8 vertices, 12 outward
    // faces. The vertices get `color` only when the mesh had one colour per vertex before.
    void addCube(const cv::Point3f& centre, const cv::Point3f& size, const cv::Vec3b& color);
    // The twelve edges of the same box as 24 vertices, vertices 2k and 2k+1 ending segment k.
    void addCubeEdges(const cv::Point3f& centre, const cv::Point3f& size, const cv::Vec3b& color);
    // The part of the plane through `point` with normal `normal` that lies inside the box
    // point ± halfExtent, as one quad (4 vertices, 2 faces), cut along the box's four y edges.
    void addClippedPlane(const cv::Point3f& point, const cv::Point3f& normal, const cv::Point3f& halfExtent);
    // One surfel as a point with its colour and normal.
    void addSurfelPoint(const Surfel& surfel);
    // One surfel as a hexagon of its radius (6 vertices, 4 faces) with its colour and normal.
    void addPlane(const Surfel& surfel);

    // --- Transformations and attributes. ---

    // Multiplies each vertex coordinate by the factor of its axis.
    void scaleVertices(float sx, float sy, float sz);
    // Maps each vertex by the pose's world-to-camera transform and rotates each normal by its
    // rotation. Face normals and the derived tables are left as they are.
    void applyTransform(const Pose3D& pose);
    // Moves the mesh so that the mean vertex lies at the origin; returns that mean (NaN for an
    // empty mesh, which is left unchanged).
    cv::Point3f centroid();
    // Decodes sRGB colours to linear values (IEC 61966-2-1), truncating to bytes.
    void convertColorsToLinearRgb();

    // One unit normal per face into faceNormals; faces with a negative index keep their entry.
    void computeFaceNormals();
    // Area-weighted vertex normals; a vertex used by no face gets NaN. Without faces the normals
    // are left as they are.
    void computeVertexNormals();
    cv::Point3f faceNormal(int face) const;
    float faceArea(int face) const;
    float faceQuality(int face) const;

    // Appends `other`: its vertices, its colours when this mesh has one colour per vertex, and its
    // faces re-indexed. Throws ntk::exception, before changing anything, when this mesh has
    // colours and `other` has not. Normals are not carried over; face texture coordinates and
    // the derived tables are emptied. An empty mesh becomes a copy of `other`.
    void merge(const Mesh& other);

    // --- Topology (filled on demand, emptied by every operation that changes faces). ---

    void computeVertexFaces();
    void computeFaceNeighbors();
    void computeEdges();
    // Appends one patch per connected region of faces sharing a label (needs face labels).
    void connectedFaceComponents(std::vector<MeshFacePatch>& patches);

    // --- Cleaning. ---

    // Drops faces with a negative, out-of-range or repeated index, with their texture
    // coordinates and labels.
    void removeInvalidFaces();
    // Drops faces with a repeated index.
    void removeDegenerateFaces();
    // Keeps one face of each set with the same vertices in the same cyclic order; faces are
    // rotated to start at their smallest index and come out sorted. Texture coordinates and
    // labels follow their faces.
    void removeDuplicateFaces();
    // Merges vertices within `tolerance` of an anchor on every axis into it; merged vertices
    // become NaN until removeNanVertices.
    void removeDuplicateVertices(float tolerance);
    // Compacts the vertex lists, dropping NaN vertices; faces that used one get -1 there.
    // Recomputes the normals when the mesh has normals and faces.
    void removeNanVertices();
    // Compacts the vertex lists (dropping NaN vertices, and vertices with a NaN normal when
    // `alsoNaNNormals` is set) and removes the faces that used them. `indexMap`, when given,
    // receives the new index of every old vertex (-1 for dropped ones).
    void removeInvalidVertices(std::vector<int>* indexMap = nullptr, bool alsoNaNNormals = false);
    // Keeps at most two faces per edge: the two largest.
    void removeNonManifoldFaces();
    // Drops vertices that no face uses.
    void removeUnreferencedVertices();
    // Drops faces whose label is negative (faces without a colour source).
    void removeFacesWithNegativeLabel();

    // --- Files. Paths are Unicode. ---

    // The writers put a file in place only once it is written whole: each file (with an OBJ its
    // material file and texture, with a PLY its texture) is written beside its target and renamed
    // over it, so that a write that fails leaves the earlier file. They return false (logged, and
    // described in `error` when given: which file and why) when a file could not be opened,
    // written or closed.
    bool saveToPlyFile(const QString& path, bool binary = false, QString* error = nullptr) const;
    bool saveToBinaryPlyFile(const QString& path, QString* error = nullptr) const;
    bool saveToObjFile(const QString& path, QString* error = nullptr) const;
    bool saveToStlFile(const QString& path, QString* error = nullptr) const;
    bool saveToVrmlFile(const QString& path, QString* error = nullptr) const;
    // Replaces the mesh by a PLY file's content. Returns false when faces had to be dropped
    // (non-triangular, or indices outside the vertex range); throws ntk::exception when the file
    // cannot be opened or parsed.
    bool loadFromPlyFile(const QString& path);

public:
    std::vector<cv::Point3f> vertices;
    std::vector<cv::Vec3b> colors; // red, green, blue
    std::vector<cv::Point3f> normals;
    std::vector<cv::Point2f> texcoords; // (s, t) per vertex
    std::vector<FaceTexcoords> faceTexcoords;
    std::vector<Face> faces;
    std::vector<int> faceLabels; // negative: no colour source
    std::vector<cv::Point3f> faceNormals;
    cv::Mat3b texture; // blue, green, red; empty when there is none

    // Derived tables.
    std::vector<std::vector<int>> faceNeighbors; // per face: faces sharing a vertex with it
    std::vector<std::vector<int>> vertexFaces;   // per vertex: faces using it, once per corner
    std::vector<std::vector<int>> vertexEdges;   // per vertex: indices into edges
    std::vector<MeshEdge> edges;
};

} // namespace ntk
