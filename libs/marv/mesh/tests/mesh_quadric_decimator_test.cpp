// Quadric decimation: targets, the collapse tests and the record of merged vertices.

#include <marv/mesh/decimation_state.h>
#include <marv/mesh/mesh_quadric_decimator.h>

#include <ntk/mesh/mesh.h>

#include <testsupport/MeshShapes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace {

// Runs quadric decimation on shapes with known geometry and checks what must still hold
// afterwards: face counts, closedness, area and the record of merged vertices. The whole-mesh
// tests set the target through kTarget, call refine() and then read the mesh together with
// mergedVertices() and sourceFacesOfVertices(). The DecimationState tests go one level lower:
// setUp() fills the edges and candidates for the mesh whose address the state was given, and
// single collapse checks are then asked with indices into that mesh. The queue test needs no mesh
// and compares CollapseQueue with a sorted list of the same candidates.
const char* const kTarget = "mesh_decimator_target_num_faces";

// Linear search that accepts the edge stored in either direction. Returns -1 if no record joins
// the two vertices, so callers check the result before indexing with it. mesh.edges must be filled
// first, here by DecimationState::setUp().
int findEdge(const ntk::Mesh& mesh, int a, int b)
{
    for (std::size_t e = 0; e < mesh.edges.size(); ++e) {
        const ntk::MeshEdge& edge = mesh.edges[e];
        if ((edge.firstVertex == a && edge.secondVertex == b) || (edge.firstVertex == b && edge.secondVertex == a))
            return static_cast<int>(e);
    }
    return -1;
}

// V - E + F, which is 2 for a closed surface without handles. Every entry in mesh.vertices counts,
// so a vertex left behind without a face would raise the result as well.
int eulerCharacteristic(const ntk::Mesh& mesh)
{
    return static_cast<int>(mesh.vertices.size()) - static_cast<int>(testsupport::edgeFaceCounts(mesh).size()) +
           static_cast<int>(mesh.faces.size());
}

TEST(MeshQuadricDecimator, targetAtOrAboveTheFaceCountCollapsesNothing)
{
    ntk::Mesh mesh = testsupport::flatGrid(4, 0.1f);
    const std::size_t faceCount = mesh.faces.size();
    // The NaN vertex goes last and no face uses it, so dropping it shifts no other index and the
    // merged lists can be compared with plain {i}.
    mesh.vertices.push_back(cv::Point3f(std::numeric_limits<float>::quiet_NaN(), 0, 0));
    const ntk::Mesh input = mesh;
    marv::MeshQuadricDecimator decimator;
    for (int target : {int(faceCount), int(faceCount) + 5}) {
        mesh = input;
        decimator.setParameter(kTarget, target);
        decimator.refine(mesh);
        EXPECT_EQ(mesh.faces.size(), faceCount);
        EXPECT_EQ(mesh.vertices.size(), input.vertices.size() - 1); // the NaN vertex is gone
        // The edge and vertex-face tables must not stay in the result, even when no collapse took
        // place.
        EXPECT_TRUE(mesh.edges.empty());
        EXPECT_TRUE(mesh.vertexFaces.empty());
        ASSERT_EQ(decimator.mergedVertices().size(), mesh.vertices.size());
        for (std::size_t i = 0; i < mesh.vertices.size(); ++i)
            EXPECT_EQ(decimator.mergedVertices()[i], std::vector<int>{int(i)});
    }
}

TEST(MeshQuadricDecimator, reachesTheTargetOnAClosedSurfaceAndKeepsItClosed)
{
    const ntk::Mesh input = testsupport::uvSphere(0.1f, cv::Point3f(0, 0, 0), 40, 60);
    // On a closed surface each collapse removes two faces, so the count stays even. The odd target
    // 501 can therefore only be met by 500, which is why target - 1 is accepted below.
    for (int target : {2000, 501, 100}) {
        ntk::Mesh mesh = input;
        marv::MeshQuadricDecimator decimator;
        decimator.setParameter(kTarget, target);
        decimator.refine(mesh);
        SCOPED_TRACE(target);
        EXPECT_LE(static_cast<int>(mesh.faces.size()), target);
        EXPECT_GE(static_cast<int>(mesh.faces.size()), target - 1);
        for (const auto& edge : testsupport::edgeFaceCounts(mesh))
            ASSERT_EQ(edge.second, 2);
        EXPECT_EQ(eulerCharacteristic(mesh), 2);
        for (const cv::Point3f& v : mesh.vertices)
            EXPECT_NEAR(cv::norm(v), 0.1, 0.01);
        // Every face still faces outwards: no collapse turned one over.
        mesh.computeFaceNormals();
        // The sphere is centred on the origin, so a face's centroid doubles as its outward
        // direction and a positive dot product means that the face was not turned over.
        for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
            const ntk::Face& face = mesh.faces[f];
            const cv::Point3f centre = (mesh.vertices[face[0]] + mesh.vertices[face[1]] + mesh.vertices[face[2]]) / 3;
            EXPECT_GT(mesh.faceNormals[f].dot(centre), 0.f);
        }
    }
}

TEST(MeshQuadricDecimator, targetZeroCollapsesWhileAnyCollapseIsAcceptable)
{
    // On an open sheet nothing refuses the last collapses: the sheet shrinks to nothing.
    ntk::Mesh mesh = testsupport::flatGrid(6, 0.1f);
    marv::MeshQuadricDecimator decimator;
    // With target 0 the face count alone stops the loop only when no face is left; otherwise it
    // would end for want of an acceptable collapse.
    decimator.setParameter(kTarget, 0);
    decimator.refine(mesh);
    EXPECT_TRUE(mesh.faces.empty());
    EXPECT_FALSE(mesh.vertices.empty());
}

TEST(MeshQuadricDecimator, holdsTheBorderOfAnOpenSheet)
{
    ntk::Mesh mesh = testsupport::flatGrid(6, 0.1f);
    marv::MeshQuadricDecimator decimator;
    decimator.setParameter(kTarget, 8);
    decimator.refine(mesh);
    EXPECT_LE(mesh.faces.size(), 8u);
    // The square's corners stay where they are and nothing leaves its plane or its outline.
    for (const cv::Point3f corner : {cv::Point3f(0, 0, 0), cv::Point3f(0.6f, 0, 0), cv::Point3f(0, 0.6f, 0),
                                     cv::Point3f(0.6f, 0.6f, 0)}) {
        bool found = false;
        // Looks through the faces instead of the vertex list, so a corner counts only while the
        // sheet still uses it.
        for (const ntk::Face& f : mesh.faces)
            for (int k = 0; k < 3; ++k)
                found = found || cv::norm(mesh.vertices[f[k]] - corner) < 1e-4;
        EXPECT_TRUE(found) << corner.x << "," << corner.y;
    }
    // faceArea adds up without sign, so a face folded over its neighbours would push the sum above
    // 0.6 * 0.6 = 0.36, and a lost corner or gap would pull it below.
    double area = 0;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f)
        area += mesh.faceArea(static_cast<int>(f));
    EXPECT_NEAR(area, 0.36, 1e-4);
    for (const cv::Point3f& v : mesh.vertices) {
        EXPECT_NEAR(v.z, 0.f, 1e-5);
        EXPECT_GE(std::min(v.x, v.y), -1e-4f);
        EXPECT_LE(std::max(v.x, v.y), 0.6f + 1e-4f);
    }
}

TEST(MeshQuadricDecimator, dropsFacesThatBreakItsPreconditionInsteadOfReadingPastTheVertices)
{
    ntk::Mesh mesh = testsupport::flatGrid(4, 0.1f);
    const std::size_t faceCount = mesh.faces.size();
    // One face for each kind of bad index: past the end (the grid has 25 vertices), a repeated
    // vertex, and a negative one. They follow the valid faces, so those keep the numbers 0 to
    // faceCount - 1.
    mesh.faces.emplace_back(0, 1, 1000);
    mesh.faces.emplace_back(2, 2, 3);
    mesh.faces.emplace_back(-5, 2, 3);
    marv::MeshQuadricDecimator decimator;
    decimator.setParameter(kTarget, 8);
    decimator.refine(mesh);
    EXPECT_LE(mesh.faces.size(), 8u);
    const int n = static_cast<int>(mesh.vertices.size());
    for (const ntk::Face& f : mesh.faces)
        for (int k = 0; k < 3; ++k)
            EXPECT_TRUE(f[k] >= 0 && f[k] < n);
    // Source faces are numbered as in the input, so a number of faceCount or more would mean that
    // a dropped face had entered the record.
    std::vector<std::set<int>> sources;
    decimator.sourceFacesOfVertices(sources);
    for (const auto& set : sources)
        for (int f : set)
            EXPECT_LT(f, static_cast<int>(faceCount));
}

// A state set up on a flat 4 x 4 grid (vertex (r, c) has index 5r + c).
struct GridState
{
    // The state works on the mesh member through its address, so mesh has to be declared before
    // state: it is then built first and destroyed last. setUp() also fills mesh.edges, which
    // edge() searches.
    GridState() : mesh(testsupport::flatGrid(4, 1.f)), state(nullptr, &mesh) { state.setUp(); }
    int edge(int a, int b) const { return findEdge(mesh, a, b); }
    ntk::Mesh mesh;
    marv::DecimationState state;
};

// The collapse queue against a sorted list: after a bulk fill, changed candidates (raised,
// lowered, ties in error) and removals, every queued edge comes out once, cheapest first and the
// older of two equal errors first; removed edges never come out.
TEST(CollapseQueue, PopsEveryQueuedEdgeOnceInErrorThenStampOrder)
{
    // A fixed seed repeats the same operations on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(185);
    std::uniform_int_distribution<int> coarseError(0, 40); // few values: many ties
    std::vector<marv::CollapseCandidate> candidates(2000);
    std::uint32_t stamp = 0;
    for (marv::CollapseCandidate& c : candidates) {
        c.error = coarseError(random);
        c.stamp = ++stamp;
    }
    // The queue looks errors and stamps up in this vector: update() below is handed only an edge
    // number, after the entry has been changed in place.
    marv::CollapseQueue queue(candidates);
    queue.assign(int(candidates.size()));
    std::vector<bool> queued(candidates.size(), true);
    std::uniform_int_distribution<int> anyEdge(0, int(candidates.size()) - 1);
    for (int step = 0; step < 3000; ++step) {
        // The edge may already have been removed, so remove() also meets edges that are not
        // queued, and update() has to put a removed edge back in.
        const int edge = anyEdge(random);
        if (step % 3 == 0) {
            queue.remove(edge);
            queued[size_t(edge)] = false;
        } else {
            candidates[size_t(edge)].error = coarseError(random);
            // A fresh stamp makes the changed edge the youngest among equal errors. Stamps stay
            // unique, so the edge number in the sorted tuples never has to decide the order.
            candidates[size_t(edge)].stamp = ++stamp;
            queue.update(edge);
            queued[size_t(edge)] = true;
        }
    }
    std::vector<std::tuple<double, std::uint32_t, int>> expected;
    for (size_t e = 0; e < candidates.size(); ++e) {
        EXPECT_EQ(queue.contains(int(e)), queued[e]) << "edge " << e;
        if (queued[e])
            expected.emplace_back(candidates[e].error, candidates[e].stamp, int(e));
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(queue.size(), expected.size());
    for (const auto& [error, order, edge] : expected) {
        ASSERT_FALSE(queue.empty());
        EXPECT_EQ(queue.pop(), edge) << "error " << error << ", stamp " << order;
    }
    EXPECT_TRUE(queue.empty());
}

TEST(DecimationState, singularQuadricWithEqualEndpointErrorsGoesToTheMidpoint)
{
    GridState grid;
    // Inner vertices 6 (1, 1) and 7 (1, 2): only the plane z = 0 constrains them.
    const int e = grid.edge(6, 7);
    ASSERT_GE(e, 0);
    const marv::CollapseCandidate& c = grid.state.candidates[e];
    // Vertex (r, c) lies at x = c, y = r, so 6 is at (1, 1, 0) and 7 at (2, 1, 0), with the
    // midpoint at (1.5, 1, 0). Both ends lie in the plane, so neither has the smaller error.
    EXPECT_NEAR(c.position[0], 1.5f, 1e-6);
    EXPECT_NEAR(c.position[1], 1.f, 1e-6);
    EXPECT_NEAR(c.position[2], 0.f, 1e-6);
}

TEST(DecimationState, foldOverTestRefusesACornerCrossingItsOppositeEdge)
{
    GridState grid;
    const int e = grid.edge(6, 7);
    const ntk::MeshEdge edge = grid.mesh.edges[e];
    // The midpoint is fine; far beyond vertex 8 the faces around 7 would turn over.
    EXPECT_TRUE(grid.state.passesFoldOverTest(6, 7, edge.firstFace, edge.secondFace, cv::Point3f(1.5f, 1, 0)));
    // Vertex 8 lies at x = 3, so x = 3.5 carries the corner past it. The next check goes the other
    // way, to y = -2, beyond the border row at y = 0.
    EXPECT_FALSE(grid.state.passesFoldOverTest(6, 7, edge.firstFace, edge.secondFace, cv::Point3f(3.5f, 1, 0)));
    EXPECT_FALSE(grid.state.passesFoldOverTest(6, 7, edge.firstFace, edge.secondFace, cv::Point3f(1.5f, -2, 0)));
}

TEST(DecimationState, linkConditionCountsTheSharedNeighbours)
{
    GridState grid;
    struct Case
    {
        int a, b;
        bool allowed;
    };
    // Interior and border edges of an untouched grid pass.
    for (const Case& c : {Case{6, 7, true}, Case{0, 1, true}, Case{6, 12, true}}) {
        const int e = grid.edge(c.a, c.b);
        ASSERT_GE(e, 0);
        const ntk::MeshEdge& edge = grid.mesh.edges[e];
        const int third1 = grid.state.thirdVertex(edge.firstFace, edge.firstVertex, edge.secondVertex);
        // Border edge 0-1 has a single face, so this lookup must also cope with an edge that has
        // no second face.
        const int third2 = grid.state.thirdVertex(edge.secondFace, edge.firstVertex, edge.secondVertex);
        // The ends may share only the third vertices of the edge's own faces. For 6-7 these are 1
        // and 12, from the faces 1-7-6 and 6-7-12; for 0-1 it is 6 alone.
        EXPECT_EQ(grid.state.passesLinkCondition(edge.firstVertex, edge.secondVertex, third1, third2), c.allowed)
            << c.a << "-" << c.b;
    }
    // Vertices 6 and 12 share 7 and 11 as third vertices; claiming only one of them makes the
    // other a neighbour outside the edge's faces.
    EXPECT_FALSE(grid.state.passesLinkCondition(6, 12, 7, -1));
}

TEST(DecimationState, anEdgeWithThreeFacesIsNotCollapsed)
{
    ntk::Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0.5f, 1, 0}, {0.5f, -1, 0}, {0.5f, 0, 1}};
    mesh.faces = {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}};
    marv::DecimationState state(nullptr, &mesh);
    state.setUp();
    // Visits every record running from 0 to 1 instead of stopping at the first, since one record
    // has room for just two of the three faces. A refused collapse must leave the live face count
    // at 3.
    for (std::size_t e = 0; e < mesh.edges.size(); ++e) {
        const ntk::MeshEdge& edge = mesh.edges[e];
        if (edge.firstVertex == 0 && edge.secondVertex == 1) {
            EXPECT_FALSE(state.collapse(static_cast<int>(e)));
            EXPECT_EQ(state.liveFaces, 3);
        }
    }
}

TEST(MeshQuadricDecimator, mergedListsPartitionTheInputAndSourceFacesCoverIt)
{
    ntk::Mesh mesh = testsupport::uvSphere(0.1f, cv::Point3f(0, 0, 0), 20, 30);
    const ntk::Mesh input = mesh;
    marv::MeshQuadricDecimator decimator;
    decimator.setParameter(kTarget, 150);
    decimator.refine(mesh);
    const auto& merged = decimator.mergedVertices();
    ASSERT_EQ(merged.size(), mesh.vertices.size());
    // Maps each input vertex to the result vertex that absorbed it. Finding -1 before each write
    // rules out duplicates, and finding no -1 at the end rules out losses; together they make the
    // lists a partition.
    std::vector<int> owner(input.vertices.size(), -1);
    for (std::size_t i = 0; i < merged.size(); ++i) {
        ASSERT_FALSE(merged[i].empty());
        // The survivor heads its list and kept its input position's attributes slot.
        for (int v : merged[i]) {
            ASSERT_GE(v, 0);
            // Has to be an ASSERT, because v indexes owner on the next lines.
            ASSERT_LT(v, static_cast<int>(owner.size()));
            EXPECT_EQ(owner[v], -1) << "input vertex " << v << " merged twice";
            owner[v] = static_cast<int>(i);
        }
    }
    for (int o : owner)
        EXPECT_GE(o, 0);
    std::vector<std::set<int>> sources;
    decimator.sourceFacesOfVertices(sources);
    ASSERT_EQ(sources.size(), mesh.vertices.size());
    // An input face may be listed under several result vertices, since its corners can have
    // different owners, but it must appear under at least one.
    std::vector<bool> covered(input.faces.size(), false);
    for (std::size_t i = 0; i < sources.size(); ++i)
        for (int f : sources[i]) {
            covered[f] = true;
            // A listed face touches an input vertex merged into i.
            const ntk::Face& face = input.faces[f];
            EXPECT_TRUE(owner[face[0]] == int(i) || owner[face[1]] == int(i) || owner[face[2]] == int(i));
        }
    for (bool c : covered)
        EXPECT_TRUE(c);
}

} // namespace
