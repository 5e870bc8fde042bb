// The screened Poisson kit on its own: node storage, the memory limit, the indicator function
// and the extracted surface.

#include <poisson/node_pool.h>
#include <poisson/poisson_reconstruction.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <new>
#include <random>

namespace {

using namespace minipcl::poisson;

// A grid of depth 6 takes coordinates 0 to 64 on each axis, both ends included, which is why {64,
// 64, 64} is a valid node here. The test also ties the grid to its pool: adding nodes raises the
// pool's usage, and a pool that is too small makes adding fail.
TEST(LevelGrid, slotsRoundTripToCoordinatesAndCountAgainstTheLimit)
{
    NodePool pool(std::size_t(1) << 30);
    LevelGrid grid(6, pool);
    const int coords[][3] = {{0, 0, 0}, {64, 64, 64}, {7, 8, 9}, {63, 1, 40}};
    for (const auto& c : coords) {
        // The slot is the node's only handle, so it has to lead back to the same three
        // coordinates, and looking those up has to give the same slot.
        const int s = grid.addNode(c[0], c[1], c[2]);
        int i, j, k;
        grid.coordinates(s, i, j, k);
        EXPECT_EQ(i, c[0]);
        EXPECT_EQ(j, c[1]);
        EXPECT_EQ(k, c[2]);
        EXPECT_EQ(grid.slot(c[0], c[1], c[2]), s);
        EXPECT_EQ(grid.usedSlot(c[0], c[1], c[2]), -1); // present, but not used yet
    }
    // 65 is one past the last coordinate, 2^6 = 64. Both out-of-range lookups answer -1 instead of
    // aliasing another node.
    EXPECT_EQ(grid.slot(65, 0, 0), -1);
    EXPECT_EQ(grid.slot(-1, 0, 0), -1);
    EXPECT_GT(pool.used(), 0u);

    // Building a grid on a pool limited to 100 must succeed; the limit is hit only when the first
    // node needs storage.
    NodePool tiny(100);
    LevelGrid small(3, tiny);
    EXPECT_THROW(small.addNode(0, 0, 0), std::bad_alloc);
}

// Oriented points of a sphere.
void spherePoints(int count, float radius, std::vector<Point3D>& points, std::vector<Point3D>& normals)
{
    // The fixed seed keeps the cloud the same from run to run, so the tolerances below don't meet
    // a new sample each time.
    std::mt19937 random(5);
    std::normal_distribution<float> gauss;
    for (int i = 0; i < count; ++i) {
        // Three independent Gaussians have no preferred direction, so dividing by the length
        // spreads the points evenly over the sphere.
        float n[3] = {gauss(random), gauss(random), gauss(random)};
        const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        Point3D p, q;
        for (int a = 0; a < 3; ++a) {
            q[a] = n[a] / length;
            p[a] = q[a] * radius;
        }
        points.push_back(p);
        normals.push_back(q);
    }
}

TEST(Reconstruction, indicatorIsHighInsideAndTheSurfaceIsClosedAndOutward)
{
    for (BoundaryType boundary : {BoundaryType::Dirichlet, BoundaryType::Neumann}) {
        std::vector<Point3D> points, normals;
        spherePoints(20000, 1.f, points, normals);
        Reconstruction reconstruction;
        reconstruction.setThreads(2);
        reconstruction.setBSplineData(BSplineData(7, boundary));
        TreeParameters tree;
        tree.splatDepth = 5;
        // The return value counts the samples accepted. Every normal here has unit length, so all
        // 20000 must count.
        ASSERT_EQ(reconstruction.setTree(points, normals, tree), 20000);
        reconstruction.solve(SolverParameters());
        const float iso = reconstruction.isoValue();
        Point3D centre, outside;
        // The centre stays at the origin; 1.08 lies just outside the unit sphere.
        outside[0] = 1.08f;
        EXPECT_GT(reconstruction.valueAt(centre), iso);
        EXPECT_LT(reconstruction.valueAt(outside), iso);

        CoredVectorMeshData mesh;
        reconstruction.extract(iso, mesh);
        ASSERT_GT(mesh.polygonCount(), 1000);
        // In-core points come first and the others are appended, so an out-of-core index i sits at
        // inCore + i in this list.
        std::vector<Point3D> all = mesh.inCorePoints;
        mesh.resetIterator();
        Point3D p;
        while (mesh.nextOutOfCorePoint(p))
            all.push_back(p);
        std::map<std::pair<int, int>, int> edges;
        std::vector<CoredVertexIndex> polygon;
        double outward = 0;
        const int inCore = static_cast<int>(mesh.inCorePoints.size());
        while (mesh.nextPolygon(polygon)) {
            ASSERT_EQ(polygon.size(), 3u);
            int v[3];
            for (int k = 0; k < 3; ++k)
                v[k] = polygon[k].inCore ? polygon[k].index : polygon[k].index + inCore;
            // Sorting the two ends makes both directions of an edge one key: triangle (5, 2, 9)
            // counts (2,5), (2,9) and (5,9).
            for (int k = 0; k < 3; ++k)
                ++edges[{std::min(v[k], v[(k + 1) % 3]), std::max(v[k], v[(k + 1) % 3])}];
            const Point3D &a = all[v[0]], &b = all[v[1]], &c = all[v[2]];
            const float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            const float e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                e1[0] * e2[1] - e1[1] * e2[0]};
            // The sphere is centred on the origin, so a vertex position doubles as the outward
            // direction there.
            outward += n[0] * a[0] + n[1] * a[1] + n[2] * a[2] > 0 ? 1 : -1;
        }
        // A count of 1 would be a hole's border, and 3 or more a place where sheets meet.
        for (const auto& e : edges)
            ASSERT_EQ(e.second, 2);
        // The sum is outward minus inward triangles, so of 1000 at most 4 may face inward.
        EXPECT_GT(outward, 0.99 * mesh.polygonCount());
        double error = 0;
        for (const Point3D& q : all)
            error += std::abs(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]) - 1.0);
        EXPECT_LT(error / double(all.size()), 0.01);
    }
}

TEST(Reconstruction, withoutUsableSamplesGivesNothing)
{
    std::vector<Point3D> points(3), normals(3); // zero normals
    points[1][0] = 1;
    Reconstruction reconstruction;
    reconstruction.setBSplineData(BSplineData(6, BoundaryType::Dirichlet));
    // A zero normal gives no orientation, so none of the three points counts. Solving and
    // extracting must still run on the empty tree.
    EXPECT_EQ(reconstruction.setTree(points, normals, TreeParameters()), 0);
    reconstruction.solve(SolverParameters());
    CoredVectorMeshData mesh;
    reconstruction.extract(reconstruction.isoValue(), mesh);
    EXPECT_EQ(mesh.polygonCount(), 0);
    EXPECT_TRUE(mesh.inCorePoints.empty());
}

} // namespace
