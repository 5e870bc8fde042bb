// The mesh container: editing, clean-up, derived data and segment intersection.

#include "frames/mesh/BigMesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using bv::BigMesh;
using P3 = BigMesh::Point3;

// One triangle in the z = 0 plane facing +z, of legs a along x and y.
BigMesh triangleMesh(float a = 1.0f)
{
    BigMesh mesh;
    mesh.vertices = {{0, 0, 0}, {a, 0, 0}, {0, a, 0}};
    mesh.faces = {{0, 1, 2}};
    return mesh;
}

// A strip of n quads (2n triangles) along x, starting at x0, in the z = 0 plane.
void addStrip(BigMesh& mesh, float x0, int quads)
{
    const int32_t base = mesh.vertexCount();
    for (int i = 0; i <= quads; ++i) {
        mesh.vertices.push_back({x0 + float(i), 0, 0});
        mesh.vertices.push_back({x0 + float(i), 1, 0});
    }
    for (int i = 0; i < quads; ++i) {
        const int32_t a = base + 2 * i;
        mesh.faces.push_back({a, a + 2, a + 3});
        mesh.faces.push_back({a, a + 3, a + 1});
    }
}

TEST(BigMesh, CopiesAreDeepAndAssignmentKeepsTheGpuRecord)
{
    struct Record : bv::GpuMeshRecord {};
    BigMesh a = triangleMesh();
    a.colors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    a.setGpuRecord(std::make_shared<Record>());
    BigMesh b(a);
    EXPECT_EQ(b.gpuRecord(), nullptr); // a copy has not been uploaded
    b.vertices[0].x = 5;
    EXPECT_EQ(a.vertices[0].x, 0.0f);
    EXPECT_EQ(b.colors.size(), 3u);

    BigMesh c;
    auto record = std::make_shared<Record>();
    c.setGpuRecord(record);
    c = a;
    EXPECT_EQ(c.gpuRecord(), record);
    EXPECT_EQ(c.vertexCount(), 3);
    c = BigMesh();
    EXPECT_EQ(c.vertexCount(), 0); // assigning an empty mesh empties one
    c.releaseGpuRecord();
    EXPECT_EQ(c.gpuRecord(), nullptr);
}

TEST(BigMesh, ClearKeepsOrReleasesStorage)
{
    for (const bool release : {false, true}) {
        BigMesh mesh = triangleMesh();
        mesh.normals.assign(3, {0, 0, 1});
        mesh.setKeptFaceCount(1);
        mesh.rebuildPatches(0);
        const size_t capacity = mesh.vertices.capacity();
        mesh.clear(release);
        EXPECT_EQ(mesh.vertexCount(), 0);
        EXPECT_TRUE(mesh.faces.empty() && mesh.normals.empty() && mesh.patches().empty());
        EXPECT_EQ(mesh.keptFaceCount(), -1);
        if (release)
            EXPECT_EQ(mesh.vertices.capacity(), 0u);
        else
            EXPECT_EQ(mesh.vertices.capacity(), capacity);
    }
}

TEST(BigMesh, ChooseColorsAsOneTable)
{
    const std::vector<P3> three = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const std::vector<P3> one = {{0.5f, 0.5f, 0.5f}};
    const std::vector<P3> fallback = {{0, 0, 0}, {0.2f, 0.2f, 0.2f}, {1, 1, 1}};
    struct Case {
        std::vector<P3> colors, fallbackColors;
        bool expectFallback;
    } cases[] = {
        {three, fallback, false}, // first covers the vertices
        {one, fallback, true},    // first does not, second does
        {one, one, false},        // neither does: the first
        {{}, {}, false},
    };
    for (const Case& c : cases) {
        BigMesh mesh = triangleMesh();
        mesh.colors = c.colors;
        mesh.fallbackColors = c.fallbackColors;
        const std::vector<P3> chosen = mesh.chooseColors();
        const std::vector<P3>& expected = c.expectFallback ? c.fallbackColors : c.colors;
        ASSERT_EQ(chosen.size(), expected.size());
        for (size_t i = 0; i < chosen.size(); ++i)
            EXPECT_EQ(chosen[i].y, expected[i].y);
    }
}

TEST(BigMesh, AddBoxCornerOrderNormalsAndColourRule)
{
    BigMesh mesh;
    mesh.addBox({1, 2, 3}, {2, 4, 6}, {1, 0, 0});
    ASSERT_EQ(mesh.vertexCount(), 8);
    ASSERT_EQ(mesh.faceCount(), 12);
    // x outer, y middle, z inner, low before high.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(mesh.vertices[i].x, (i & 4) ? 2.0f : 0.0f) << i;
        EXPECT_EQ(mesh.vertices[i].y, (i & 2) ? 4.0f : 0.0f) << i;
        EXPECT_EQ(mesh.vertices[i].z, (i & 1) ? 6.0f : 0.0f) << i;
    }
    // Every triangle faces away from the centre.
    mesh.computeTriangleNormals();
    for (int f = 0; f < 12; ++f) {
        const auto& face = mesh.faces[f];
        P3 c{0, 0, 0};
        for (int32_t v : face)
            c = {c.x + mesh.vertices[v].x / 3, c.y + mesh.vertices[v].y / 3, c.z + mesh.vertices[v].z / 3};
        const P3& n = mesh.triangleNormals()[f];
        EXPECT_GT(n.x * (c.x - 1) + n.y * (c.y - 2) + n.z * (c.z - 3), 0.0f) << f;
    }
    // An empty mesh holds one colour per vertex (none for none): the corners get colours.
    // Vertices without colours before: none added. One per vertex before: one per corner.
    EXPECT_EQ(mesh.colors.size(), 8u);
    BigMesh uncoloured = triangleMesh();
    uncoloured.addBox({0, 0, 0}, {1, 1, 1}, {0, 1, 0});
    EXPECT_TRUE(uncoloured.colors.empty());
    BigMesh coloured = triangleMesh();
    coloured.colors.assign(3, {0, 0, 1});
    coloured.rebuildPatches(0);
    coloured.addBox({0, 0, 0}, {1, 1, 1}, {0, 1, 0});
    ASSERT_EQ(coloured.colors.size(), 11u);
    EXPECT_EQ(coloured.colors[10].y, 1.0f);
    EXPECT_EQ(coloured.faces[1][0], 3); // indices shifted past the triangle
    EXPECT_TRUE(coloured.patches().empty());
    BigMesh partial = triangleMesh();
    partial.colors.assign(1, {0, 0, 1});
    partial.addBox({0, 0, 0}, {1, 1, 1}, {0, 1, 0});
    EXPECT_EQ(partial.colors.size(), 1u);
}

TEST(BigMesh, AddSegmentLiesAlongTheSegment)
{
    BigMesh mesh;
    mesh.addSegment({0, 0, 0}, {2, 0, 0}, {1, 1, 1}, 0.2);
    ASSERT_EQ(mesh.vertexCount(), 8);
    float minX = 1e9f, maxX = -1e9f;
    for (const P3& p : mesh.vertices) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        EXPECT_NEAR(std::fabs(p.y), 0.1f, 1e-6f);
        EXPECT_NEAR(std::fabs(p.z), 0.1f, 1e-6f);
    }
    EXPECT_NEAR(minX, 0.0f, 1e-6f);
    EXPECT_NEAR(maxX, 2.0f, 1e-6f);
    // The inner (third-axis) index runs from the start to the end of the segment.
    EXPECT_NEAR(mesh.vertices[0].x, 0.0f, 1e-6f);
    EXPECT_NEAR(mesh.vertices[1].x, 2.0f, 1e-6f);
}

bool samePoint(const P3& a, const P3& b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

bool samePoints(const std::vector<P3>& a, const std::vector<P3>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!samePoint(a[i], b[i]))
            return false;
    return true;
}

TEST(BigMesh, BoxesRewrittenInPlace)
{
    BigMesh mesh;
    mesh.addBox({0, 0, 0}, {1, 1, 1}, {1, 0, 0});
    mesh.addBox({5, 5, 5}, {1, 1, 1}, {0, 1, 0});
    BigMesh expected;
    expected.addBox({0, 0, 0}, {1, 1, 1}, {1, 0, 0});
    expected.addBox({1, 2, 3}, {0.5f, 0.25f, 2.0f}, {0, 0, 1});
    mesh.setBoxAt(8, {1, 2, 3}, {0.5f, 0.25f, 2.0f}, {0, 0, 1});
    EXPECT_TRUE(samePoints(mesh.vertices, expected.vertices));
    EXPECT_TRUE(samePoints(mesh.colors, expected.colors));
    EXPECT_EQ(mesh.faces, expected.faces);

    // A pose moves every corner; a NaN centre hides the box.
    Pose3f shift = Pose3f::identity();
    shift.m[9] = 10.0f;
    mesh.setBoxAt(0, {0, 0, 0}, {2, 2, 2}, {1, 1, 1}, &shift);
    EXPECT_TRUE(samePoint(mesh.vertices[0], {9, -1, -1}));
    EXPECT_TRUE(samePoint(mesh.vertices[7], {11, 1, 1}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    mesh.setBoxAt(0, {nan, nan, nan}, {0, 0, 0}, {0, 0, 0});
    EXPECT_TRUE(std::isnan(mesh.vertices[3].x));
    EXPECT_TRUE(samePoint(mesh.colors[3], {0, 0, 0}));
    EXPECT_THROW(mesh.setBoxAt(9, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}), std::out_of_range);
    EXPECT_THROW(mesh.setBoxAt(-1, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}), std::out_of_range);

    // A segment box: corners within half the width of the axis, spanning the segment's length.
    const P3 p0{1, 2, 3};
    const P3 p1{1, 5, 7}; // length 5 along (0, 0.6, 0.8)
    mesh.setSegmentBoxAt(8, p0, p1, {0.2f, 0.4f, 0.6f}, 0.1);
    for (int i = 8; i < 16; ++i) {
        const P3 v = mesh.vertices[size_t(i)];
        const float t = (v.y - p0.y) * 0.6f + (v.z - p0.z) * 0.8f;
        EXPECT_NEAR(t, (i & 1) ? 5.0f : 0.0f, 1e-5f) << i;
        const float along[3] = {p0.x, p0.y + 0.6f * t, p0.z + 0.8f * t};
        const float dx = v.x - along[0], dy = v.y - along[1], dz = v.z - along[2];
        EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), 0.05f * std::sqrt(2.0f), 1e-5f) << i;
        EXPECT_TRUE(samePoint(mesh.colors[size_t(i)], {0.2f, 0.4f, 0.6f}));
    }
}

TEST(BigMesh, AppendShiftsIndicesAndCarriesPerVertexAttributes)
{
    BigMesh target = triangleMesh();
    target.colors.assign(3, {1, 0, 0});
    target.lines = {{0, 1}};
    BigMesh other = triangleMesh(2);
    other.colors.assign(3, {0, 1, 0});
    other.normals.assign(3, {0, 0, 1}); // target holds no normals: not carried
    other.lines = {{1, 2}};
    target.append(other);
    ASSERT_EQ(target.vertexCount(), 6);
    ASSERT_EQ(target.faceCount(), 2);
    EXPECT_EQ(target.faces[1], (BigMesh::Face{3, 4, 5}));
    ASSERT_EQ(target.lines.size(), 2u);
    EXPECT_EQ(target.lines[1], (BigMesh::Line{4, 5}));
    ASSERT_EQ(target.colors.size(), 6u);
    EXPECT_EQ(target.colors[4].y, 1.0f);
    EXPECT_TRUE(target.normals.empty());

    BigMesh empty;
    empty.append(other);
    EXPECT_EQ(empty.vertexCount(), 3);
    EXPECT_EQ(empty.normals.size(), 3u);

    // Per-vertex attributes the appended mesh lacks are padded with zeros.
    BigMesh padded = triangleMesh();
    padded.normals.assign(3, {0, 0, 1});
    padded.append(triangleMesh());
    ASSERT_EQ(padded.normals.size(), 6u);
    EXPECT_EQ(padded.normals[5].z, 0.0f);
}

TEST(BigMesh, VertexAndTriangleNormals)
{
    BigMesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {5, 5, 5}, {2, 0, 0}};
    // Two faces sharing the edge 0-1: one facing +z, one facing -y; one degenerate face.
    mesh.faces = {{0, 1, 2}, {0, 1, 3}, {0, 1, 5}};
    mesh.computeVertexNormals();
    mesh.computeTriangleNormals();
    EXPECT_NEAR(mesh.normals[0].y, -0.5f, 1e-6f); // mean of (0, 0, 1) and (0, -1, 0)
    EXPECT_NEAR(mesh.normals[0].z, 0.5f, 1e-6f);
    EXPECT_NEAR(mesh.normals[2].z, 1.0f, 1e-6f);
    EXPECT_EQ(mesh.normals[4].x, 0.0f); // used by no face
    EXPECT_EQ(mesh.normals[5].x, 0.0f); // used only by the degenerate face
    EXPECT_NEAR(mesh.triangleNormals()[1].y, -1.0f, 1e-6f);
    EXPECT_EQ(mesh.triangleNormals()[2].z, 0.0f);

    BigMesh noFaces;
    noFaces.vertices = {{0, 0, 0}};
    noFaces.normals = {{1, 0, 0}};
    noFaces.computeVertexNormals();
    EXPECT_EQ(noFaces.normals[0].x, 1.0f); // untouched
}

TEST(BigMesh, WireframeEdgesAndTopologyLists)
{
    BigMesh mesh;
    addStrip(mesh, 0, 1); // vertices 0..3, faces {0, 2, 3}, {0, 3, 1}
    mesh.buildWireframeLines();
    const std::vector<BigMesh::Line> expected = {{0, 2}, {2, 3}, {3, 0}, {0, 3}, {3, 1}, {1, 0}};
    EXPECT_EQ(mesh.lines, expected);

    mesh.buildVertexTriangleLists();
    EXPECT_EQ(mesh.vertexTriangles()[0], (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(mesh.vertexTriangles()[2], (std::vector<int32_t>{0}));

    mesh.buildEdges();
    ASSERT_EQ(mesh.edges().size(), 5u);
    int shared = 0;
    for (const bv::MeshEdge& e : mesh.edges()) {
        EXPECT_LT(e.a, e.b);
        if (e.triangle1 >= 0) {
            ++shared;
            EXPECT_EQ(e.a, 0);
            EXPECT_EQ(e.b, 3);
            EXPECT_NEAR(e.length, std::sqrt(2.0f), 1e-6f);
        }
    }
    EXPECT_EQ(shared, 1);
    EXPECT_EQ(mesh.vertexEdges()[0].size(), 3u);
    mesh.dropTopologyCaches();
    EXPECT_TRUE(mesh.edges().empty() && mesh.vertexTriangles().empty() && mesh.vertexEdges().empty());
}

TEST(BigMesh, TriangleAreaAndQualityAsOneTable)
{
    const float equilateralQuality = std::sqrt(3.0f) / 2.0f;
    struct Case {
        P3 a, b, c;
        float area, quality;
    } cases[] = {
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, 0.5f, 0.5f},                        // right isosceles
        {{0, 0, 0}, {1, 0, 0}, {0.5f, std::sqrt(3.0f) / 2, 0}, std::sqrt(3.0f) / 4, equilateralQuality},
        {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, 0.0f, 0.0f},                        // collinear
        {{0, 0, 0}, {0, 0, 0}, {0, 1, 0}, 0.0f, 0.0f},                        // repeated vertex
        {{0, 0, 0}, {1e-6f, 0, 0}, {0, 1, 0}, 5e-7f, 0.0f},                   // first edge² 1e-12
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(BigMesh::triangleArea(c.a, c.b, c.c), c.area, 1e-6f);
        EXPECT_NEAR(BigMesh::triangleQuality(c.a, c.b, c.c), c.quality, 1e-5f);
    }
    BigMesh mesh = triangleMesh(2);
    EXPECT_FLOAT_EQ(mesh.triangleQuality(0), 0.5f);
}

TEST(BigMesh, IntersectSegmentAsOneTable)
{
    // Two parallel unit squares facing +z at z = 1 and z = 2; a sliver edge-on to the segment.
    BigMesh mesh;
    for (float z : {1.0f, 2.0f}) {
        const int32_t b = mesh.vertexCount();
        mesh.vertices.insert(mesh.vertices.end(), {{-1, -1, z}, {1, -1, z}, {1, 1, z}, {-1, 1, z}});
        mesh.faces.push_back({b, b + 1, b + 2});
        mesh.faces.push_back({b, b + 2, b + 3});
    }
    P3 hit{};
    int32_t face = -1;
    EXPECT_FALSE(mesh.intersectSegment({0, 0, 0}, {0, 0, 3}, hit)); // no triangle normals yet
    mesh.computeTriangleNormals();

    struct Case {
        const char* what;
        P3 start, end;
        bool skipBackFaces;
        bool expectHit;
        float hitZ;
    } cases[] = {
        {"nearest of two", {0.2f, 0.1f, 0}, {0.2f, 0.1f, 3}, false, true, 1.0f},
        {"from the far side", {0.2f, 0.1f, 3}, {0.2f, 0.1f, 0}, false, true, 2.0f},
        {"bound: segment ends before", {0.2f, 0.1f, 0}, {0.2f, 0.1f, 0.5f}, false, false, 0},
        {"start on the surface", {0.2f, 0.1f, 1}, {0.2f, 0.1f, 3}, false, true, 2.0f},
        {"outside the squares", {3, 0, 0}, {3, 0, 3}, false, false, 0},
        {"parallel: determinant 0", {0, 0, 1.5f}, {1, 0, 1.5f}, false, false, 0},
        // The squares face +z: seen along +z they are back faces.
        {"back faces skipped", {0.2f, 0.1f, 0}, {0.2f, 0.1f, 3}, true, false, 0},
        {"front faces kept", {0.2f, 0.1f, 3}, {0.2f, 0.1f, 0}, true, true, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool got = mesh.intersectSegment(c.start, c.end, hit, &face, c.skipBackFaces);
        ASSERT_EQ(got, c.expectHit);
        if (got) {
            EXPECT_NEAR(hit.z, c.hitZ, 1e-5f);
            EXPECT_NEAR(hit.x, c.start.x, 1e-5f);
            EXPECT_EQ(face / 2, c.hitZ == 1.0f ? 0 : 1);
        }
    }
    BigMesh empty;
    EXPECT_FALSE(empty.intersectSegment({0, 0, 0}, {0, 0, 1}, hit));
}

TEST(BigMesh, BackFaceResetsTheBound)
{
    // A front face at z = 2 and, listed after it, a back face at z = 1: the back face resets the
    // bound to the segment length, so a third front face at z = 3 listed last is taken.
    BigMesh mesh;
    const float zs[] = {2.0f, 1.0f, 3.0f};
    for (int i = 0; i < 3; ++i) {
        const int32_t b = mesh.vertexCount();
        const float z = zs[i];
        mesh.vertices.insert(mesh.vertices.end(), {{-1, -1, z}, {1, -1, z}, {0, 1, z}});
        if (i == 1)
            mesh.faces.push_back({b, b + 1, b + 2}); // normal +z: along the segment
        else
            mesh.faces.push_back({b, b + 2, b + 1}); // normal -z: facing the segment
    }
    mesh.computeTriangleNormals();
    P3 hit{};
    int32_t face = -1;
    ASSERT_TRUE(mesh.intersectSegment({0, 0, 0}, {0, 0, 4}, hit, &face, true));
    EXPECT_EQ(face, 2);
    EXPECT_NEAR(hit.z, 3.0f, 1e-5f);
    ASSERT_TRUE(mesh.intersectSegment({0, 0, 0}, {0, 0, 4}, hit, &face, false));
    EXPECT_EQ(face, 1);
}

TEST(BigMesh, SmallComponentsAsOneTable)
{
    // Components of 200, 150, 4 and 1 triangles (strips of 100, 75, 2 quads and one triangle).
    const auto fourComponents = [] {
        BigMesh mesh;
        addStrip(mesh, 0, 100);
        addStrip(mesh, 200, 75);
        addStrip(mesh, 400, 2);
        const int32_t b = mesh.vertexCount();
        mesh.vertices.insert(mesh.vertices.end(), {{500, 0, 0}, {501, 0, 0}, {500, 1, 0}});
        mesh.faces.push_back({b, b + 1, b + 2});
        return mesh;
    };
    struct Case {
        float ratio;
        int32_t minFaces;
        int32_t expectFaces;
    } cases[] = {
        {0.01f, 100, 350}, // the 150 stays; 4 and 1 are below 100 faces
        {0.01f, 4, 354},   // 4 is more than 2 and at least 4
        {0.01f, 5, 350},
        {0.75f, 1, 200},   // 150 is not more than 0.75 x 200
        {0.74f, 1, 350},
        {0.0f, 0, 355},
        {2.0f, 0, 200},    // the largest always stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ratio << " " << c.minFaces);
        BigMesh mesh = fourComponents();
        mesh.setKeptFaceCount(150);
        mesh.removeSmallComponents(c.ratio, c.minFaces);
        EXPECT_EQ(mesh.faceCount(), c.expectFaces);
        EXPECT_EQ(mesh.faces.front(), (BigMesh::Face{0, 2, 3}));
        EXPECT_EQ(mesh.keptFaceCount(), 150); // the leading faces lie in the largest component
    }
}

TEST(BigMesh, UnreferencedVerticesAndCompactMap)
{
    BigMesh mesh;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    mesh.vertices = {{0, 0, 0}, {9, 9, 9}, {1, 0, 0}, {0, 1, 0}, {nan, 0, 0}, {1, 1, 0}};
    mesh.colors = {{0, 0, 0}, {0.9f, 0, 0}, {0.1f, 0, 0}, {0.2f, 0, 0}, {0.3f, 0, 0}, {0.4f, 0, 0}};
    mesh.fallbackColors = {{1, 1, 1}}; // not per vertex: left as it is
    mesh.faces = {{0, 2, 3}, {-1, 2, 3}, {2, 5, 3}, {2, 4, 3}, {0, 2, 7}};
    std::vector<int32_t> map;
    mesh.compact(&map);
    EXPECT_EQ(map, (std::vector<int32_t>{0, -1, 1, 2, -1, 3}));
    ASSERT_EQ(mesh.faceCount(), 2); // deleted, NaN-vertex and out-of-range faces gone
    EXPECT_EQ(mesh.faces[1], (BigMesh::Face{1, 3, 2}));
    ASSERT_EQ(mesh.colors.size(), 4u);
    EXPECT_EQ(mesh.colors[3].x, 0.4f);
    EXPECT_EQ(mesh.fallbackColors.size(), 1u);

    BigMesh unreferenced = triangleMesh();
    unreferenced.vertices.push_back({7, 7, 7});
    unreferenced.removeUnreferencedVertices();
    EXPECT_EQ(unreferenced.vertexCount(), 3);
    BigMesh cloud;
    cloud.vertices = {{0, 0, 0}, {1, 0, 0}};
    cloud.removeUnreferencedVertices();
    EXPECT_EQ(cloud.vertexCount(), 2); // a point cloud keeps its points
}

TEST(BigMesh, CleanUpMergesBelowTheTolerance)
{
    struct Case {
        float offset;
        int32_t expectVertices;
        int32_t expectFaces;
    } cases[] = {
        {0.0f, 4, 2},  // exact duplicate
        {5e-6f, 4, 2}, // below 1e-5: merged
        {2e-5f, 5, 2}, // above: kept apart
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        BigMesh mesh;
        // Two triangles of a square sharing the diagonal, the second with its own copy of
        // vertex 2 moved by offset.
        mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1 + c.offset, 1, 0}};
        mesh.normals.assign(5, {0, 0, 1});
        mesh.faces = {{0, 1, 2}, {0, 4, 3}};
        mesh.cleanUp();
        EXPECT_EQ(mesh.vertexCount(), c.expectVertices);
        EXPECT_EQ(mesh.faceCount(), c.expectFaces);
        EXPECT_EQ(mesh.normals.size(), mesh.vertices.size());
    }
    // A face whose vertices merge into one another disappears with what only it used.
    BigMesh sliver;
    sliver.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 3e-6f, 0}};
    sliver.faces = {{0, 1, 2}, {1, 3, 2}};
    sliver.cleanUp();
    EXPECT_EQ(sliver.faceCount(), 1);
    EXPECT_EQ(sliver.vertexCount(), 3);
}

TEST(BigMesh, PatchesCheckAndRebuild)
{
    BigMesh mesh;
    addStrip(mesh, 0, 5); // 10 faces
    EXPECT_FALSE(mesh.patchesAreConsistent());
    mesh.rebuildPatches(4);
    ASSERT_EQ(mesh.patches().size(), 3u);
    EXPECT_EQ(mesh.patches()[2].firstFace, 8);
    EXPECT_EQ(mesh.patches()[2].faceCount, 2);
    EXPECT_TRUE(mesh.patchesAreConsistent());
    mesh.faces.push_back({0, 1, 2});
    EXPECT_FALSE(mesh.patchesAreConsistent()); // a face outside every patch
    mesh.rebuildPatches(0);
    ASSERT_EQ(mesh.patches().size(), 1u);
    EXPECT_EQ(mesh.patches()[0].faceCount, 11);
    mesh.discardPatches();
    EXPECT_TRUE(mesh.patches().empty());
}

TEST(BigMesh, TransformMovesPointsAndTurnsNormals)
{
    BigMesh mesh = triangleMesh();
    mesh.normals.assign(3, {0, 0, 1});
    mesh.computeTriangleNormals();
    // A quarter turn about x, then a shift.
    Pose3f pose = Pose3f::identity();
    pose.r(1, 1) = 0;
    pose.r(2, 2) = 0;
    pose.r(1, 2) = -1;
    pose.r(2, 1) = 1;
    pose.m[9] = 1;
    mesh.transform(pose);
    EXPECT_NEAR(mesh.vertices[2].z, 1.0f, 1e-6f); // (0, 1, 0) -> (0, 0, 1) + (1, 0, 0)
    EXPECT_NEAR(mesh.vertices[2].x, 1.0f, 1e-6f);
    EXPECT_NEAR(mesh.normals[0].y, -1.0f, 1e-6f);
    EXPECT_NEAR(mesh.triangleNormals()[0].y, -1.0f, 1e-6f);
}

} // namespace
