// Longest-edge subdivision and the origin of every result face.

#include <marv/mesh/mesh_subdivision.h>

#include <ntk/mesh/mesh.h>

#include <testsupport/MeshShapes.h>

#include <gtest/gtest.h>

namespace {

// Splits small meshes until no edge is longer than maxEdgeLength and checks the face counts, the
// lengths and the origin of each result face. Each test sets the limits on a MeshSubdivision
// object, calls it on a mesh that it changes in place, and then reads faceOrigins, which pairs a
// result face with the input face it came from. Further tests cover the two things that hold
// splitting back: the face budget and the face labels.
struct SubdivisionCase
{
    const char* name;
    std::vector<cv::Point3f> vertices;
    std::vector<ntk::Face> faces;
    float maxLength;
    // Also yields the expected number of new vertices, (expectedFaces - faces) / faces. For
    // insideEdge that is (4 - 2) / 2 = 1, as both faces share the one new vertex. This works only
    // for cases with at most one split.
    std::size_t expectedFaces;
    std::vector<int> expectedOrigins;
};

TEST(MeshSubdivision, splitsTheLongestEdgesAndRemembersOrigins)
{
    const SubdivisionCase cases[] = {
        // One long edge (0-1, length 2; the others about 1.41).
        {"oneLongEdge", {{0, 0, 0}, {2, 0, 0}, {1, 1, 0}}, {{0, 1, 2}}, 1.5f, 2, {0, 0}},
        // The shared diagonal of a square: the inside edge turns 2 faces into 4.
        {"insideEdge", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}}, 1.2f, 4, {0, 0, 1, 1}},
        // A boundary edge: 1 face into 2.
        {"boundaryEdge", {{0, 0, 0}, {3, 0, 0}, {1.5f, 0.5f, 0}}, {{0, 1, 2}}, 2.f, 2, {0, 0}},
        {"nothingToSplit", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}, 2.f, 1, {0}},
    };
    for (const SubdivisionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ntk::Mesh mesh;
        mesh.vertices = c.vertices;
        mesh.faces = c.faces;
        marv::MeshSubdivision subdivide;
        subdivide.maxEdgeLength = c.maxLength;
        subdivide(mesh);
        ASSERT_EQ(mesh.faces.size(), c.expectedFaces);
        std::vector<int> origins;
        for (const auto& entry : subdivide.faceOrigins)
            origins.push_back(entry.second);
        EXPECT_EQ(origins, c.expectedOrigins);
        // Only the vertex positions grow.
        EXPECT_EQ(mesh.vertices.size(), c.vertices.size() + (c.expectedFaces - c.faces.size()) / c.faces.size());
    }
}

TEST(MeshSubdivision, resultFacesTileTheirInputFacesAndAreShortEnough)
{
    ntk::Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {0.1f, 0, 0}, {0.1f, 0.05f, 0.02f}, {-0.03f, 0.08f, 0}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    const ntk::Mesh input = mesh;
    marv::MeshSubdivision subdivide;
    // The diagonal 0-2 is about 0.114 long, so it must end up in at least 12 pieces, which takes
    // repeated splitting.
    subdivide.maxEdgeLength = 0.01f;
    subdivide(mesh);
    ASSERT_EQ(subdivide.faceOrigins.size(), mesh.faces.size());
    std::vector<double> area(2, 0.0);
    for (const auto& entry : subdivide.faceOrigins)
        area[entry.second] += mesh.faceArea(entry.first);
    for (int f = 0; f < 2; ++f)
        EXPECT_NEAR(area[f], input.faceArea(f), 1e-6 * input.faceArea(f) + 1e-9);
    mesh.computeEdges();
    for (const ntk::MeshEdge& e : mesh.edges)
        EXPECT_LE(e.length, 0.01f);
    // The two faces still share their diagonal, now in pieces: no crack.
    for (const auto& e : testsupport::edgeFaceCounts(mesh))
        EXPECT_LE(e.second, 2);
    // Each face has three sides; an inner edge uses two of them and a border edge one, so 2E = 3F
    // + border. For the two input faces that is 2 * 5 = 3 * 2 + 4.
    EXPECT_EQ(testsupport::edgeFaceCounts(mesh).size() * 2,
              3 * mesh.faces.size() + [&] {
                  std::size_t border = 0;
                  for (const auto& e : testsupport::edgeFaceCounts(mesh))
                      border += e.second == 1 ? 1 : 0;
                  return border;
              }());
}

TEST(MeshSubdivision, stopsAtTheFaceBudget)
{
    ntk::Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.faces = {{0, 1, 2}};
    marv::MeshSubdivision subdivide;
    // Reaching this length would take millions of faces for an area of 0.5, so the budget is what
    // ends the run.
    subdivide.maxEdgeLength = 0.0005f;
    subdivide.faceBudget = 100000;
    subdivide(mesh);
    EXPECT_GE(mesh.faces.size(), 100000u);
    // Splitting an inner edge adds two faces at once, so 99999 can become 100001.
    EXPECT_LE(mesh.faces.size(), 100001u);
}

TEST(MeshSubdivision, withLabelsSplitsOnlyNextToLabelledFacesUnlessToldOtherwise)
{
    ntk::Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {10, 0, 0}, {12, 0, 0}, {11, 1, 0}};
    mesh.faces = {{0, 1, 2}, {3, 4, 5}};
    mesh.faceLabels = {-1, 3};
    marv::MeshSubdivision subdivide;
    subdivide.maxEdgeLength = 1.5f;
    subdivide.splitAllEdges = false;
    // Works on a copy, so that the second run starts again from the two unsplit faces. They share
    // no vertex, so splitting one cannot affect the other: 1 + 2 = 3 faces here, 2 + 2 = 4 with
    // all edges allowed.
    ntk::Mesh copy = mesh;
    subdivide(copy);
    ASSERT_EQ(copy.faces.size(), 3u);
    EXPECT_EQ(subdivide.faceOrigins.at(0), 0); // the unlabelled face stays whole
    subdivide.splitAllEdges = true;
    subdivide(mesh);
    EXPECT_EQ(mesh.faces.size(), 4u);
}

} // namespace
