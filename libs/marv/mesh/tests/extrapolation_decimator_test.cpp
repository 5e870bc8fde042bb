// The extrapolation limit after hole filling, and the nearest-colour transfer.

#include <marv/mesh/extrapolation_decimator.h>
#include <marv/mesh/point_octree.h>
#include <marv/mesh/poisson_mesh_filler.h>

#include <ntk/mesh/mesh.h>

#include <testsupport/MeshShapes.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

ntk::Ptr<ntk::Mesh> share(const ntk::Mesh& mesh) { return ntk::Ptr<ntk::Mesh>(new ntk::Mesh(mesh)); }

double distanceToNearest(const ntk::Mesh& reference, const cv::Point3f& p)
{
    double best = INFINITY;
    for (const cv::Point3f& q : reference.vertices)
        best = std::min(best, cv::norm(p - q));
    return best;
}

void runFilter(ntk::Mesh& mesh, const ntk::Mesh& reference, float absolute, float boundary, float range)
{
    marv::ExtrapolationDecimator filter;
    filter.setReferenceMesh(share(reference));
    filter.setParameter("absolute_max_dist_from_reference", absolute);
    filter.setParameter("max_dist_from_reference_if_boundary", boundary);
    filter.setParameter("boundary_range", range);
    filter.refine(mesh);
}

TEST(ExtrapolationDecimator, cutsTheFillBackToTheLimitAroundTheMeasuredSurface)
{
    ntk::Mesh holed = testsupport::uvSphere(0.1f, cv::Point3f(0, 0, 0), 60, 90, true);
    for (ntk::Face& f : holed.faces) {
        const cv::Point3f c = (holed.vertices[f[0]] + holed.vertices[f[1]] + holed.vertices[f[2]]) / 3;
        if (c.x > 0.07f)
            f[0] = -1;
    }
    holed.removeInvalidFaces();
    holed.removeUnreferencedVertices();
    holed.computeVertexNormals();

    ntk::Mesh filled = holed;
    marv::PoissonMeshFiller filler;
    filler.setParameter("poisson_depth", 8);
    filler.refine(filled);
    const std::size_t filledVertices = filled.vertices.size();

    constexpr float L = 0.01f;
    ntk::Mesh limited = filled;
    runFilter(limited, holed, L, 2 * L, L / 2);
    EXPECT_LT(limited.vertices.size(), filledVertices); // the middle of the fill is gone
    EXPECT_GT(limited.vertices.size(), filledVertices / 2);
    for (const cv::Point3f& p : limited.vertices)
        ASSERT_LE(distanceToNearest(holed, p), L + 1e-6);
    ASSERT_TRUE(limited.hasColors());
    ASSERT_TRUE(limited.hasNormals());

    // Pass 2 with the fill-holes values removes nothing: compare with a boundary limit that
    // nothing exceeds.
    ntk::Mesh passOneOnly = filled;
    runFilter(passOneOnly, holed, L, 1e3f, L / 2);
    EXPECT_EQ(limited.vertices.size(), passOneOnly.vertices.size());
    EXPECT_EQ(limited.faces.size(), passOneOnly.faces.size());
}

TEST(ExtrapolationDecimator, firstPassKeepsVerticesWithinTheLimitWithTheReferenceColour)
{
    ntk::Mesh reference;
    reference.vertices = {{0, 0, 0}};
    reference.colors = {{10, 20, 30}};
    ntk::Mesh mesh;
    mesh.vertices = {{0.05f, 0, 0}, {0, 0.05f, 0}, {0, 0, 0.0501f}, {0.02f, 0.02f, 0}};
    mesh.colors = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}};
    mesh.faces = {{0, 1, 3}, {0, 2, 3}};
    // Defaults: limit 0.05, the boundary pass 0.01 would remove all, so give it room.
    runFilter(mesh, reference, 0.05f, 1.f, 0.005f);
    ASSERT_EQ(mesh.vertices.size(), 3u); // exactly at the limit stays, just beyond goes
    EXPECT_EQ(mesh.faces.size(), 1u);    // the face of the removed vertex went with it
    for (const cv::Vec3b& c : mesh.colors)
        EXPECT_EQ(c, cv::Vec3b(10, 20, 30));

    // Without a reference every vertex goes.
    ntk::Mesh alone = testsupport::flatGrid(2, 0.01f);
    marv::ExtrapolationDecimator filter;
    filter.refine(alone);
    EXPECT_TRUE(alone.vertices.empty());
    EXPECT_TRUE(alone.faces.empty());
}

TEST(ExtrapolationDecimator, boundaryPassSpreadsOnlyWithinTheRangeAndSparesClosedMeshes)
{
    // A 2 cm square sheet (1 mm cells) with its reference 2 cm above: pass 1 (limit 5 cm) keeps
    // all, pass 2 (1 cm) removes from the border inwards until 2.5 mm from where it started.
    ntk::Mesh sheet = testsupport::flatGrid(20, 0.001f);
    ntk::Mesh reference = sheet;
    for (cv::Point3f& v : reference.vertices)
        v.z = 0.02f;
    ntk::Mesh mesh = sheet;
    runFilter(mesh, reference, 0.05f, 0.01f, 0.0025f);
    ASSERT_FALSE(mesh.vertices.empty());
    for (const cv::Point3f& v : mesh.vertices) {
        const float toEdge = std::min({v.x, v.y, 0.02f - v.x, 0.02f - v.y});
        EXPECT_GT(toEdge, 0.0015f) << v.x << "," << v.y;
    }
    int inner = 0;
    for (const cv::Point3f& v : sheet.vertices)
        inner += std::min({v.x, v.y, 0.02f - v.x, 0.02f - v.y}) > 0.0035f ? 1 : 0;
    EXPECT_GE(static_cast<int>(mesh.vertices.size()), inner);

    // A closed mesh has no border: only pass 1 acts.
    ntk::Mesh sphere = testsupport::uvSphere(0.1f, cv::Point3f(0, 0, 0), 10, 12);
    ntk::Mesh farReference = sphere;
    for (cv::Point3f& v : farReference.vertices)
        v *= 1.2f; // 2 cm out: beyond the boundary limit, within the absolute one
    ntk::Mesh closed = sphere;
    runFilter(closed, farReference, 0.05f, 0.01f, 0.005f);
    EXPECT_EQ(closed.vertices.size(), sphere.vertices.size());
    EXPECT_EQ(closed.faces.size(), sphere.faces.size());
}

TEST(TransferNearestVertexColors, copiesTheNearestSourceColour)
{
    // A tiny source: the octree works at its smallest resolution.
    ntk::Mesh source;
    source.vertices = {{0, 0, 0}, {0.01f, 0, 0}, {0, 0.01f, 0.002f}};
    source.colors = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    ntk::Mesh target;
    target.vertices = {{0.01f, 0, 0}, {0.0001f, 0.0001f, 0}, {0, 0.009f, 0.002f}, {0.006f, 0, 0}};
    marv::transferNearestVertexColors(source, target); // the target had no colours
    ASSERT_EQ(target.colors.size(), 4u);
    EXPECT_EQ(target.colors[0], cv::Vec3b(0, 255, 0));
    EXPECT_EQ(target.colors[1], cv::Vec3b(255, 0, 0));
    EXPECT_EQ(target.colors[2], cv::Vec3b(0, 0, 255));
    EXPECT_EQ(target.colors[3], cv::Vec3b(0, 255, 0));

    // A source with too few colours changes nothing; empty meshes are fine.
    ntk::Mesh partial = source;
    partial.colors.pop_back();
    ntk::Mesh untouched = target;
    marv::transferNearestVertexColors(partial, untouched);
    EXPECT_EQ(untouched.colors, target.colors);
    ntk::Mesh empty;
    marv::transferNearestVertexColors(source, empty);
    EXPECT_TRUE(empty.colors.empty());
    marv::transferNearestVertexColors(ntk::Mesh(), target);
    EXPECT_EQ(target.colors.size(), 4u);
}

TEST(PointOctree, searchesWithinTheRadiusInclusive)
{
    const std::vector<cv::Point3f> points = {{0, 0, 0}, {1, 0, 0}, {NAN, 0, 0}};
    const marv::PointOctree octree(points, nullptr, 0.1);
    EXPECT_EQ(octree.firstWithinRadius(cv::Point3f(0.5f, 0, 0), 0.5), 0);
    EXPECT_EQ(octree.firstWithinRadius(cv::Point3f(0.5f, 0, 0), 0.49), -1);
    EXPECT_EQ(octree.nearest(cv::Point3f(0.9f, 0, 0)), 1);
    EXPECT_EQ(octree.color(1), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(octree.nearest(cv::Point3f(NAN, 0, 0)), -1);
}

} // namespace
