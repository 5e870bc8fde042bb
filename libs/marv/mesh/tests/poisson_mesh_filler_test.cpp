// Hole filling by Poisson reconstruction: oriented points of known shapes become closed (or, with
// the open strategy, possibly open) surfaces lying on the shapes.

#include <marv/mesh/poisson_mesh_filler.h>

#include <ntk/mesh/mesh.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <ostream>
#include <utility>

namespace {

// Points of a sphere on a latitude-longitude grid, normals pointing out; a polar cap can be left
// out to make a hole.
ntk::Mesh spherePoints(float radius, const cv::Point3f& centre, float capAngle)
{
    ntk::Mesh mesh;
    const int rings = 40, segments = 80;
    for (int i = 1; i < rings; ++i) {
        const float theta = float(M_PI) * float(i) / rings;
        if (theta < capAngle)
            continue;
        for (int j = 0; j < segments; ++j) {
            const float phi = 2.0f * float(M_PI) * float(j) / segments;
            const cv::Point3f n(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
            mesh.vertices.push_back(centre + n * radius);
            mesh.normals.push_back(n);
            mesh.colors.push_back(cv::Vec3b(200, 10, 10));
        }
    }
    return mesh;
}

// Every edge is shared by exactly two faces.
bool isClosed(const ntk::Mesh& mesh)
{
    std::map<std::pair<int, int>, int> edges;
    for (const ntk::Face& f : mesh.faces)
        for (int k = 0; k < 3; ++k) {
            const int a = f[k], b = f[(k + 1) % 3];
            ++edges[{std::min(a, b), std::max(a, b)}];
        }
    for (const auto& e : edges)
        if (e.second != 2)
            return false;
    return !edges.empty();
}

struct FillCase
{
    const char* strategy;
    float capAngle;    // radians of the missing polar cap
    bool expectClosed; // Dirichlet boundary: the surface closes inside the grid
};

void PrintTo(const FillCase& c, std::ostream* out)
{
    *out << c.strategy << (c.capAngle > 0 ? " with a hole" : " closed");
}

class PoissonFill : public ::testing::TestWithParam<FillCase>
{
};

TEST_P(PoissonFill, RebuildsAClosedSphereFromOrientedPointsWithAHole)
{
    const float radius = 0.3f;
    const cv::Point3f centre(0.1f, -0.2f, 1.5f);
    ntk::Mesh mesh = spherePoints(radius, centre, GetParam().capAngle);

    marv::PoissonMeshFiller filler;
    filler.setParameter("fill_holes_strategy", GetParam().strategy);
    filler.setParameter("poisson_depth", 6);
    filler.refine(mesh);

    ASSERT_GT(mesh.faces.size(), 500u);
    EXPECT_FALSE(mesh.hasColors());
    EXPECT_TRUE(mesh.hasNormals());
    if (GetParam().expectClosed) {
        EXPECT_TRUE(isClosed(mesh));
    }
    // Grid of 64 nodes over 0.72 m: about 1.1 cm per cell.
    double meanError = 0;
    int outwardNormals = 0;
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const cv::Point3f d = mesh.vertices[i] - centre;
        const float r = std::sqrt(d.dot(d));
        meanError += std::abs(r - radius);
        outwardNormals += mesh.normals[i].dot(d) > 0 ? 1 : 0;
    }
    meanError /= double(mesh.vertices.size());
    EXPECT_LT(meanError, 0.012);
    EXPECT_GT(outwardNormals, int(0.98 * mesh.vertices.size()));
}

INSTANTIATE_TEST_SUITE_P(Strategies, PoissonFill,
                         ::testing::Values(FillCase{"closed_hull", 0.0f, true}, FillCase{"closed_hull", 0.6f, true},
                                           FillCase{"compact", 0.6f, true}, FillCase{"opened_hull", 0.6f, false}));

TEST(PoissonFillEdgeCases, MeshesWithoutUsableOrientedVerticesStayAsTheyAre)
{
    ntk::Mesh noNormals;
    noNormals.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
    ntk::Mesh nanNormals = noNormals;
    nanNormals.normals.assign(5, cv::Point3f(NAN, 0, 0));
    ntk::Mesh flat;
    flat.vertices.assign(10, cv::Point3f(0.5f, 0.5f, 0.5f));
    flat.normals.assign(10, cv::Point3f(0, 0, 1));

    for (ntk::Mesh* mesh : {&noNormals, &nanNormals, &flat}) {
        const ntk::Mesh before = *mesh;
        marv::PoissonMeshFiller filler;
        filler.refine(*mesh);
        EXPECT_EQ(mesh->vertices.size(), before.vertices.size());
        EXPECT_TRUE(mesh->faces.empty());
    }
}

} // namespace
