#include <ntk/mesh/mesh.h>
#include <ntk/mesh/mesh_face_patch.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using ntk::Face;
using ntk::Mesh;
using ntk::MeshEdge;

namespace {

// A strip of n unit squares along x, two triangles each: vertices (i, 0) and (i, 1).
Mesh strip(int squares)
{
    Mesh mesh;
    for (int i = 0; i <= squares; ++i) {
        mesh.vertices.emplace_back(float(i), 0.f, 0.f);
        mesh.vertices.emplace_back(float(i), 1.f, 0.f);
    }
    for (int i = 0; i < squares; ++i) {
        const int a = 2 * i, b = 2 * i + 2, c = 2 * i + 3, d = 2 * i + 1;
        mesh.faces.emplace_back(a, b, c);
        mesh.faces.emplace_back(a, c, d);
    }
    return mesh;
}

bool sameEdge(const MeshEdge& e, int v1, int v2, int f1, int f2)
{
    return e.firstVertex == v1 && e.secondVertex == v2 && e.firstFace == f1 && e.secondFace == f2;
}

} // namespace

// Edges are listed once per pair of faces sharing them, or once as a border edge; the per-vertex
// tables point back at them.
TEST(MeshTopologyTest, EdgesFacesAndNeighbours)
{
    Mesh triangle;
    triangle.vertices = {{0, 0, 0}, {3, 0, 0}, {0, 4, 0}};
    triangle.faces = {Face(2, 0, 1)};
    triangle.computeEdges();
    ASSERT_EQ(triangle.edges.size(), 3u);
    EXPECT_TRUE(sameEdge(triangle.edges[0], 0, 2, 0, -1)); // corners (0,1) = vertices 2 and 0
    EXPECT_TRUE(sameEdge(triangle.edges[1], 1, 2, 0, -1)); // corners (0,2)
    EXPECT_TRUE(sameEdge(triangle.edges[2], 0, 1, 0, -1)); // corners (1,2)
    EXPECT_FLOAT_EQ(triangle.edges[0].length, 4);
    EXPECT_FLOAT_EQ(triangle.edges[1].length, 5);
    EXPECT_FLOAT_EQ(triangle.edges[2].length, 3);
    EXPECT_EQ(triangle.vertexEdges[0], (std::vector<int>{0, 2}));

    Mesh square = strip(1); // faces (0,2,3) and (0,3,1) share the diagonal 0-3
    square.computeEdges();
    ASSERT_EQ(square.edges.size(), 5u);
    int shared = 0;
    for (const MeshEdge& e : square.edges)
        shared += sameEdge(e, 0, 3, 0, 1) ? 1 : 0;
    EXPECT_EQ(shared, 1);
    EXPECT_EQ(square.vertexEdges[3].size(), 3u);

    // Neighbours share at least one vertex, not necessarily an edge.
    Mesh three = strip(2);
    three.computeFaceNeighbors();
    ASSERT_TRUE(three.hasFaceNeighbors());
    EXPECT_EQ(three.vertexFaces[2], (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(three.faceNeighbors[0], (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(three.faceNeighbors[1], (std::vector<int>{0, 3})); // 3 touches 1 only at vertex 3
    EXPECT_EQ(three.faceNeighbors[3], (std::vector<int>{0, 2, 1}));

    // Any change of faces empties the tables.
    three.removeInvalidFaces();
    EXPECT_TRUE(three.faceNeighbors.empty() && three.vertexFaces.empty());
}

// Patches of equal label, with their border and neighbour faces and vertices.
TEST(MeshTopologyTest, ConnectedFaceComponentsSplitByLabel)
{
    Mesh mesh = strip(3);
    std::vector<ntk::MeshFacePatch> patches;
    mesh.connectedFaceComponents(patches);
    EXPECT_TRUE(patches.empty()); // no labels: nothing

    mesh.faceLabels = {7, 7, 9, 9, 7, 7};
    mesh.connectedFaceComponents(patches);
    ASSERT_EQ(patches.size(), 3u); // label 7 twice, not connected through label 9
    EXPECT_EQ(patches[0].label, 7);
    EXPECT_EQ(patches[0].faces, (std::vector<int>{0, 1}));
    EXPECT_EQ(patches[0].borderFaces, (std::vector<int>{0, 1}));
    EXPECT_EQ(patches[0].neighborFaces, (std::vector<int>{2, 3}));
    EXPECT_EQ(patches[0].vertices, (std::set<int>{0, 1, 2, 3}));
    EXPECT_EQ(patches[0].borderVertices, (std::set<int>{2, 3}));
    EXPECT_EQ(patches[1].label, 9);
    EXPECT_EQ(patches[1].neighborFaces, (std::vector<int>{0, 4, 5, 1})); // in order of discovery
    EXPECT_EQ(patches[1].borderVertices, (std::set<int>{2, 3, 4, 5}));
    EXPECT_EQ(patches[2].faces, (std::vector<int>{4, 5}));
}

// Face cleaning, case by case.
TEST(MeshTopologyTest, FaceCleaningOperations)
{
    // Duplicates keep their cyclic order: (1,2,0) repeats (0,1,2), (0,2,1) is the reverse face.
    // Labels and texture coordinates follow their faces, corner by corner.
    Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    mesh.faces = {Face(1, 3, 2), Face(1, 2, 0), Face(0, 2, 1), Face(0, 1, 2)};
    mesh.faceLabels = {30, 10, 20, 11};
    mesh.faceTexcoords.resize(4);
    for (int f = 0; f < 4; ++f) {
        for (int corner = 0; corner < 3; ++corner)
            mesh.faceTexcoords[f].u[corner] = float(mesh.faces[f][corner]); // u names the vertex
    }
    mesh.removeDuplicateFaces();
    ASSERT_EQ(mesh.faces.size(), 3u);
    EXPECT_EQ(mesh.faces[0], Face(0, 1, 2)); // stored rotated, first of the sorted pair kept
    EXPECT_EQ(mesh.faces[1], Face(0, 2, 1));
    EXPECT_EQ(mesh.faces[2], Face(1, 3, 2));
    EXPECT_EQ(mesh.faceLabels, (std::vector<int>{10, 20, 30}));
    ASSERT_EQ(mesh.faceTexcoords.size(), 3u);
    for (int f = 0; f < 3; ++f) {
        for (int corner = 0; corner < 3; ++corner)
            EXPECT_EQ(mesh.faceTexcoords[f].u[corner], float(mesh.faces[f][corner]));
    }

    // Invalid faces go with their labels; a texture-coordinate list of the wrong length goes.
    Mesh invalid;
    invalid.vertices = mesh.vertices;
    invalid.faces = {Face(0, 1, 2), Face(-1, 1, 2), Face(1, 1, 2), Face(0, 1, 9), Face(1, 3, 2)};
    invalid.faceLabels = {1, 2, 3, 4, 5};
    invalid.faceTexcoords.resize(2);
    invalid.removeInvalidFaces();
    EXPECT_EQ(invalid.faces, (std::vector<Face>{Face(0, 1, 2), Face(1, 3, 2)}));
    EXPECT_EQ(invalid.faceLabels, (std::vector<int>{1, 5}));
    EXPECT_TRUE(invalid.faceTexcoords.empty());

    Mesh degenerate;
    degenerate.vertices = mesh.vertices;
    degenerate.faces = {Face(0, 0, 1), Face(0, 1, 2), Face(2, 3, 3)};
    degenerate.removeDegenerateFaces();
    EXPECT_EQ(degenerate.faces, (std::vector<Face>{Face(0, 1, 2)}));

    Mesh labelled = strip(2);
    labelled.faceLabels = {1, -1, 2, -3};
    const std::vector<Face> before = labelled.faces;
    labelled.removeFacesWithNegativeLabel();
    EXPECT_EQ(labelled.faces, (std::vector<Face>{before[0], before[2]}));
    EXPECT_EQ(labelled.faceLabels, (std::vector<int>{1, 2}));
    // Without one label per face nothing is removed.
    Mesh unlabelled = strip(2);
    unlabelled.faceLabels = {-1, -1};
    unlabelled.removeFacesWithNegativeLabel();
    EXPECT_EQ(unlabelled.faces, before);

    // Four faces on the edge 0-1 with areas 1, 2, 3 and 4: the two largest stay.
    Mesh fan;
    fan.vertices = {{0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {0, 0, 2}, {0, -3, 0}, {0, 0, -4}};
    fan.faces = {Face(0, 1, 4), Face(0, 1, 2), Face(1, 0, 5), Face(0, 3, 1)};
    fan.faceLabels = {3, 1, 4, 2};
    fan.removeNonManifoldFaces();
    EXPECT_EQ(fan.faces, (std::vector<Face>{Face(0, 1, 4), Face(1, 0, 5)}));
    EXPECT_EQ(fan.faceLabels, (std::vector<int>{3, 4}));
}

// Vertex cleaning, case by case.
TEST(MeshTopologyTest, VertexCleaningOperations)
{
    // Merging compares against the anchor, not the previous merged vertex.
    Mesh line;
    line.vertices = {{0.000015f, 0, 0}, {0, 0, 0}, {0.00001f, 0, 0}, {0.000005f, 0, 0}};
    line.faces = {Face(0, 1, 2), Face(3, 2, 0)};
    line.removeDuplicateVertices(1e-5f);
    EXPECT_FALSE(std::isnan(line.vertices[0].x)); // the new anchor
    EXPECT_FALSE(std::isnan(line.vertices[1].x)); // the first anchor
    EXPECT_TRUE(std::isnan(line.vertices[2].x));
    EXPECT_TRUE(std::isnan(line.vertices[3].x));
    EXPECT_EQ(line.faces, (std::vector<Face>{Face(0, 1, 1), Face(1, 1, 0)}));

    // Compaction: faces that used a dropped vertex get -1 there; an incomplete colour list goes.
    Mesh nan;
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    nan.vertices = {{0, 0, 0}, {NaN, NaN, NaN}, {1, 0, 0}, {0, 1, 0}};
    nan.colors = {{1, 1, 1}, {2, 2, 2}};
    nan.texcoords = {{0, 0}, {0.1f, 0}, {0.2f, 0}, {0.3f, 0}};
    nan.faces = {Face(0, 2, 3), Face(0, 1, 3)};
    nan.removeNanVertices();
    EXPECT_EQ(nan.vertices.size(), 3u);
    EXPECT_TRUE(nan.colors.empty());
    EXPECT_EQ(nan.texcoords[1], cv::Point2f(0.2f, 0));
    EXPECT_EQ(nan.faces, (std::vector<Face>{Face(0, 1, 2), Face(0, -1, 2)}));

    // Invalid vertices (NaN position, or NaN normal when asked) go with the faces that used them,
    // and the index map tells where every old vertex went.
    Mesh invalid;
    invalid.vertices = {{0, 0, 0}, {1, 0, 0}, {NaN, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    invalid.normals = {{0, 0, 1}, {NaN, 0, 0}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    invalid.faces = {Face(0, 3, 4), Face(0, 1, 3), Face(2, 3, 4)};
    std::vector<int> indexMap;
    invalid.removeInvalidVertices(&indexMap, true);
    EXPECT_EQ(indexMap, (std::vector<int>{0, -1, -1, 1, 2}));
    EXPECT_EQ(invalid.vertices.size(), 3u);
    EXPECT_EQ(invalid.faces, (std::vector<Face>{Face(0, 1, 2)}));

    // Unreferenced vertices go and the remaining normals are recomputed.
    Mesh loose = strip(1);
    loose.vertices.emplace_back(9, 9, 9);
    loose.normals.assign(5, cv::Point3f(1, 0, 0));
    loose.removeUnreferencedVertices();
    EXPECT_EQ(loose.vertices.size(), 4u);
    ASSERT_EQ(loose.normals.size(), 4u);
    EXPECT_NEAR(loose.normals[0].z, 1, 1e-6);
}

// A grid whose vertices are partly duplicated (faces of alternate cells use the copies), with
// rotated copies of some faces and a fan of thin faces on one interior edge, cleans back to the
// grid.
TEST(MeshTopologyTest, CleaningAGeneratedMeshLeavesTheGrid)
{
    constexpr int kCells = 20;
    constexpr float kStep = 0.01f;
    constexpr int kGridVertices = (kCells + 1) * (kCells + 1);
    constexpr int kGridFaces = 2 * kCells * kCells;
    const auto id = [](int i, int j) { return j * (kCells + 1) + i; };

    Mesh mesh;
    for (int j = 0; j <= kCells; ++j) {
        for (int i = 0; i <= kCells; ++i)
            mesh.vertices.emplace_back(i * kStep, j * kStep, 0.f);
    }
    // Copies of the vertices of even rows, 2 µm higher: within the 1e-5 tolerance, and next to
    // their originals in the x, y, z order that the merge walks.
    std::vector<int> copyOf(kGridVertices, -1);
    for (int j = 0; j <= kCells; j += 2) {
        for (int i = 0; i <= kCells; ++i) {
            copyOf[id(i, j)] = static_cast<int>(mesh.vertices.size());
            mesh.vertices.push_back(mesh.vertices[id(i, j)] + cv::Point3f(0, 0, 2e-6f));
        }
    }
    const int duplicatedVertices = static_cast<int>(mesh.vertices.size()) - kGridVertices;
    for (int j = 0; j < kCells; ++j) {
        for (int i = 0; i < kCells; ++i) {
            int v[4] = {id(i, j), id(i + 1, j), id(i + 1, j + 1), id(i, j + 1)};
            if ((i + j) % 2 == 1) {
                for (int& k : v)
                    k = copyOf[k] >= 0 ? copyOf[k] : k;
            }
            mesh.faces.emplace_back(v[0], v[1], v[2]);
            mesh.faces.emplace_back(v[0], v[2], v[3]);
        }
    }
    // Every seventh face again, rotated, on the original vertices.
    std::vector<int> originalOf(mesh.vertices.size());
    for (std::size_t v = 0; v < originalOf.size(); ++v)
        originalOf[v] = static_cast<int>(v);
    for (int v = 0; v < kGridVertices; ++v) {
        if (copyOf[v] >= 0)
            originalOf[copyOf[v]] = v;
    }
    int duplicatedFaces = 0;
    for (int f = 0; f < kGridFaces; f += 7, ++duplicatedFaces) {
        const Face g = mesh.faces[f];
        mesh.faces.emplace_back(originalOf[g[1]], originalOf[g[2]], originalOf[g[0]]);
    }
    // A fan of three thin faces on the diagonal of cell (5, 5).
    constexpr int kFanFaces = 3;
    const int a = id(5, 5), b = id(6, 6);
    for (int k = 1; k <= kFanFaces; ++k) {
        const cv::Point3f middle = (mesh.vertices[a] + mesh.vertices[b]) * 0.5f;
        mesh.faces.emplace_back(a, b, static_cast<int>(mesh.vertices.size()));
        mesh.vertices.push_back(middle + cv::Point3f(0, 0, 1e-4f * k));
    }
    ASSERT_EQ(mesh.vertices.size(), size_t(kGridVertices + duplicatedVertices + kFanFaces));
    ASSERT_EQ(mesh.faces.size(), size_t(kGridFaces + duplicatedFaces + kFanFaces));

    mesh.removeDuplicateVertices(1e-5f);
    mesh.removeNanVertices();
    EXPECT_EQ(mesh.vertices.size(), size_t(kGridVertices + kFanFaces));
    mesh.removeInvalidFaces();
    mesh.removeDuplicateFaces();
    EXPECT_EQ(mesh.faces.size(), size_t(kGridFaces + kFanFaces));
    mesh.removeNonManifoldFaces();
    EXPECT_EQ(mesh.faces.size(), size_t(kGridFaces));
    mesh.removeUnreferencedVertices();
    EXPECT_EQ(mesh.vertices.size(), size_t(kGridVertices));

    // What is left is the grid: its area, every interior edge shared by exactly two faces.
    float area = 0;
    for (int f = 0; f < kGridFaces; ++f)
        area += mesh.faceArea(f);
    EXPECT_NEAR(area, (kCells * kStep) * (kCells * kStep), 1e-5);
    mesh.computeEdges();
    int interior = 0, border = 0;
    for (const MeshEdge& e : mesh.edges)
        (e.secondFace >= 0 ? interior : border) += 1;
    EXPECT_EQ(border, 4 * kCells);
    EXPECT_EQ(interior, 3 * kCells * kCells - 2 * kCells);
}
