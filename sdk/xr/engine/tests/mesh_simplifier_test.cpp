// The quadric simplifier on small meshes whose result is known, its limits (target reached,
// no limit, empty weight) and cancellation through the progress reporter.

#include "xr/engine/MeshSimplifier.h"

#include "SimplifierFixtures.h"

#include "base/progress/ProgressReporter.h"
#include "frames/mesh/BigMesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>

namespace {

using bv::BigMesh;
using kvsimplify::flatSquare;
using kvsimplify::heightFieldGrid;
using kvsimplify::regularTetrahedron;

// Simplifies meshes small enough to reason about by hand and judges the results by face count,
// vertex positions and index soundness. A parameterised table pairs each mesh and target with an
// exact face count and an optional check that sees the mesh before and after. Separate tests cover
// running without a limit, edge weights, random triangle soups and progress reports. isCompact is
// the shared soundness check: indices in range, no NaN coordinate, no vertex without a face. The
// progress tests install a process-wide reporter, which their fixture removes after each test.
bool isCompact(const BigMesh& mesh)
{
    std::set<int32_t> used;
    for (const BigMesh::Face& f : mesh.faces)
        for (int32_t v : f) {
            if (v < 0 || v >= mesh.vertexCount())
                return false;
            used.insert(v);
        }
    for (const BigMesh::Point3& p : mesh.vertices)
        if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z))
            return false;
    // All indices are in range here, so as many distinct ones as vertices means that no vertex is
    // orphaned. A mesh without faces passes whatever vertices it has left.
    return mesh.faces.empty() || int32_t(used.size()) == mesh.vertexCount();
}

float unitWeight(float) { return 1.0f; }

struct SimplifyCase {
    const char* name;
    std::function<BigMesh()> make;
    // Negative means no limit. The run may end above the target if the remaining collapses are
    // refused: the tetrahedron with target 0 or 1 stays at 2.
    int32_t target;
    bool preserveBoundary;
    int32_t expectedFaces;
    // Further checks on the result (may be empty).
    std::function<void(const BigMesh& before, const BigMesh& after)> check;
};

// One collapse on the closed tetrahedron takes two of its four faces and one of its four vertices,
// which leaves two triangles back to back on the same three vertices.
void expectTwoOppositeTrianglesOnOneVertexSet(const BigMesh&, const BigMesh& after)
{
    ASSERT_EQ(after.faceCount(), 2);
    EXPECT_EQ(after.vertexCount(), 3);
    const BigMesh::Face& f = after.faces[0];
    const BigMesh::Face& g = after.faces[1];
    EXPECT_EQ(std::set<int32_t>(f.begin(), f.end()), std::set<int32_t>(g.begin(), g.end()));
    // Opposite orientation: g runs through f's vertices the other way round.
    const int k = g[0] == f[0] ? 0 : (g[0] == f[1] ? 1 : 2);
    // With f = (a, b, c) and g = (b, a, c), k is 1 and f[(1 + 2) % 3] is a, which is g[1]. A g of
    // the same orientation would have c there.
    EXPECT_EQ(g[1], f[(k + 2) % 3]);
}

void expectOneTriangleWithASideMidpoint(const BigMesh&, const BigMesh& after)
{
    ASSERT_EQ(after.faceCount(), 1);
    int midpoints = 0;
    for (const BigMesh::Point3& p : after.vertices) {
        // (0.5, 0) counts as a side midpoint. (0.5, 0.5) does not, because its other coordinate is
        // neither 0 nor 1.
        const bool onSide = (std::abs(p.x - 0.5f) < 1e-5f && (std::abs(p.y) < 1e-5f || std::abs(p.y - 1) < 1e-5f)) ||
                            (std::abs(p.y - 0.5f) < 1e-5f && (std::abs(p.x) < 1e-5f || std::abs(p.x - 1) < 1e-5f));
        midpoints += onSide ? 1 : 0;
        EXPECT_NEAR(p.z, 0.0f, 1e-6f);
    }
    // The diagonal's collapse would have put a vertex at the centre instead.
    EXPECT_EQ(midpoints, 1);
}

// The comparison is exact, without a tolerance: with the target at or above the 50 input faces
// nothing may collapse, so even a rounding difference would show that vertices were moved.
void expectUnchangedGeometry(const BigMesh& before, const BigMesh& after)
{
    ASSERT_EQ(after.vertexCount(), before.vertexCount());
    for (int32_t v = 0; v < before.vertexCount(); ++v) {
        EXPECT_EQ(after.vertices[size_t(v)].x, before.vertices[size_t(v)].x);
        EXPECT_EQ(after.vertices[size_t(v)].z, before.vertices[size_t(v)].z);
    }
    EXPECT_EQ(after.faces, before.faces);
    // Prepared: triangle normals are there for every face.
    EXPECT_EQ(after.triangleNormals().size(), after.faces.size());
}

class SimplifierTable : public ::testing::TestWithParam<SimplifyCase> {};

TEST_P(SimplifierTable, EndsWithTheExpectedCompactMesh)
{
    const SimplifyCase& c = GetParam();
    const BigMesh before = c.make();
    BigMesh mesh = before;
    bv::MeshSimplifier simplifier;
    simplifier.simplify(mesh, c.target, c.preserveBoundary, unitWeight);
    EXPECT_EQ(mesh.faceCount(), c.expectedFaces);
    EXPECT_TRUE(isCompact(mesh));
    // Rows with nullptr hold an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (c.check)
        c.check(before, mesh);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimplifierTable,
    ::testing::Values(
        // One edge collapses; every further collapse fails the link test.
        SimplifyCase{"TetrahedronToOne", regularTetrahedron, 1, true, 2, expectTwoOppositeTrianglesOnOneVertexSet},
        SimplifyCase{"TetrahedronNoLimit", regularTetrahedron, -1, true, 2, expectTwoOppositeTrianglesOnOneVertexSet},
        SimplifyCase{"TetrahedronZeroTarget", regularTetrahedron, 0, true, 2, nullptr},
        // A border edge costs 50000 / 0.3, the diagonal 100000 / 0.3.
        SimplifyCase{"FlatSquareToOne", flatSquare, 1, true, 1, expectOneTriangleWithASideMidpoint},
        // Without a limit the last triangle goes too (its collapse passes both tests).
        SimplifyCase{"FlatSquareNoLimit", flatSquare, -1, true, 0, nullptr},
        SimplifyCase{"GridAtTarget", [] { return heightFieldGrid(5, 5, 0.1f); }, 50, true, 50, expectUnchangedGeometry},
        SimplifyCase{"GridBelowTarget", [] { return heightFieldGrid(5, 5, 0.1f); }, 80, false, 50,
                     expectUnchangedGeometry}),
    [](const ::testing::TestParamInfo<SimplifyCase>& info) { return std::string(info.param.name); });

TEST(MeshSimplifier, WithoutALimitCollapsesFarBelowAnyTarget)
{
    BigMesh limited = heightFieldGrid(16, 16, 0.05f);
    BigMesh unlimited = limited;
    bv::MeshSimplifier simplifier;
    simplifier.simplify(limited, 64, true, unitWeight);
    simplifier.simplify(unlimited, -1, true, unitWeight);
    // An interior collapse takes two triangles, a border one one.
    EXPECT_LE(limited.faceCount(), 64);
    // The run stops at the first count not above 64. From 65 faces an interior collapse lands on
    // 63 and a border collapse on 64, so both counts are valid ends.
    EXPECT_GE(limited.faceCount(), 63);
    EXPECT_LT(unlimited.faceCount(), 63);
    EXPECT_TRUE(isCompact(unlimited));
}

// The grid has 32 faces against a target of 4, so collapses are needed and the weight has to be
// called. The exception must reach the caller with the faces and the vertex count as they were.
TEST(MeshSimplifier, EmptyWeightFunctionRaisesBadFunctionCallAndLeavesTheMesh)
{
    const BigMesh before = heightFieldGrid(4, 4, 0.1f);
    BigMesh mesh = before;
    bv::MeshSimplifier simplifier;
    EXPECT_THROW(simplifier.simplify(mesh, 4, true, bv::MeshSimplifier::EdgeWeight{}), std::bad_function_call);
    EXPECT_EQ(mesh.faces, before.faces);
    EXPECT_EQ(mesh.vertexCount(), before.vertexCount());
}

TEST(MeshSimplifier, WeightSeesEdgeLengthsAndScalesCosts)
{
    // Lengths reach the weight; a weight that makes the diagonal (length √2) free collapses it
    // first, ahead of the cheaper border edges, and that collapse takes both triangles.
    BigMesh mesh = flatSquare();
    bool sawDiagonal = false;
    bv::MeshSimplifier simplifier;
    simplifier.simplify(mesh, 1, true, [&](float length) {
        sawDiagonal = sawDiagonal || std::abs(length - std::sqrt(2.0f)) < 1e-5f;
        // The threshold of 1.2 lies between the sides (1) and the diagonal (about 1.414), so only
        // the diagonal becomes free. Its collapse goes from 2 faces straight to 0, past the target
        // of 1.
        return length > 1.2f ? 0.0f : 1.0f;
    });
    EXPECT_TRUE(sawDiagonal);
    EXPECT_EQ(mesh.faceCount(), 0);
}

class SimplifierProgress : public ::testing::Test {
protected:
    // No reporter leaks into other tests.
    void TearDown() override { bv::ProgressReporter::install(nullptr); }
};

TEST_F(SimplifierProgress, CancellingMidRunLeavesACompactMeshWithoutNaN)
{
    const BigMesh before = heightFieldGrid(60, 60, 0.2f); // 7200 triangles
    BigMesh mesh = before;
    auto reporter = std::make_shared<bv::ProgressReporter>(bv::kMeshSimplificationProgressKind);
    int reports = 0;
    reporter->setSink([&](const std::string& source, float fraction) {
        EXPECT_NE(source.find("MeshSimplifier"), std::string::npos);
        EXPECT_GT(fraction, 0.0f);
        // The cancel comes from inside the sink, while simplify is still running. Ending with
        // exactly three reports shows that none follows the cancel, and the face count between 100
        // and 7200 shows that the run stopped midway.
        if (++reports == 3)
            reporter->cancel();
    });
    bv::ScopedProgressReporter installed(reporter);
    bv::MeshSimplifier simplifier;
    simplifier.simplify(mesh, 100, true, unitWeight);
    EXPECT_EQ(reports, 3);
    EXPECT_GT(mesh.faceCount(), 100);
    EXPECT_LT(mesh.faceCount(), before.faceCount());
    EXPECT_TRUE(isCompact(mesh));
}

TEST_F(SimplifierProgress, ReportsTwentyStepsToItsKindAndIgnoresOthers)
{
    auto other = std::make_shared<bv::ProgressReporter>("mesh");
    int otherReports = 0;
    other->setSink([&](const std::string&, float) { ++otherReports; });
    {
        // The inner block ends this installation before the second reporter is installed. The run
        // still has to reach 100 faces, so a reporter of another kind neither receives reports nor
        // holds the work up.
        bv::ScopedProgressReporter installed(other);
        BigMesh mesh = heightFieldGrid(30, 30, 0.2f);
        bv::MeshSimplifier().simplify(mesh, 100, true, unitWeight);
        EXPECT_EQ(mesh.faceCount(), 100);
    }
    EXPECT_EQ(otherReports, 0);

    auto mine = std::make_shared<bv::ProgressReporter>(bv::kMeshSimplificationProgressKind);
    float lastFraction = 0.0f;
    int reports = 0;
    mine->setSink([&](const std::string&, float fraction) {
        // Starting from 0, the strict increase also demands that the first fraction is positive.
        // With the last one at most 1, all fractions lie in (0, 1].
        EXPECT_GT(fraction, lastFraction);
        lastFraction = fraction;
        ++reports;
    });
    bv::ScopedProgressReporter installed(mine);
    BigMesh mesh = heightFieldGrid(30, 30, 0.2f);
    bv::MeshSimplifier().simplify(mesh, 100, true, unitWeight);
    EXPECT_GE(reports, 15);
    EXPECT_LE(reports, 20);
    EXPECT_LE(lastFraction, 1.0f);
}

} // namespace

namespace {

// A random soup over few vertices: shared edges, fins of three and more triangles, faces with a
// repeated vertex, deleted faces and faces naming missing vertices.
BigMesh randomSoup(std::mt19937& random)
{
    std::uniform_int_distribution<int> vertexCount(3, 40);
    BigMesh mesh;
    const int vertices = vertexCount(random);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    for (int v = 0; v < vertices; ++v)
        mesh.vertices.push_back({coordinate(random), coordinate(random), coordinate(random) * 0.1f});
    // Both ends are inclusive, so -2, -1, vertices and vertices + 1 are the invalid draws. With 3
    // vertices the range is -2 to 4, and three of its seven values name a vertex.
    std::uniform_int_distribution<int> index(-2, vertices + 1);
    std::uniform_int_distribution<int> faceCount(1, 120);
    const int faces = faceCount(random);
    // Inside braces the three draws are evaluated left to right. As plain function arguments their
    // order would be unspecified, and the same seed could give other meshes.
    for (int f = 0; f < faces; ++f)
        mesh.faces.push_back({index(random), index(random), index(random)});
    return mesh;
}

// Mesh and target come from one generator with a fixed seed, so an added or removed draw changes
// the rounds after it. Even rounds keep the border, odd ones do not, and a target of -1 runs
// without a limit.
TEST(MeshSimplifier, OddInputMeshesEndSoundWithAndWithoutTheBorderKept)
{
    std::mt19937 random(20261228);
    std::uniform_int_distribution<int> target(-1, 30);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        BigMesh mesh = randomSoup(random);
        const int32_t before = mesh.faceCount();
        bv::MeshSimplifier simplifier;
        simplifier.simplify(mesh, target(random), round % 2 == 0, unitWeight);
        ASSERT_TRUE(isCompact(mesh));
        EXPECT_LE(mesh.faceCount(), before);
        for (const BigMesh::Face& f : mesh.faces)
            ASSERT_TRUE(f[0] != f[1] && f[1] != f[2] && f[0] != f[2]);
    }
}

} // namespace
