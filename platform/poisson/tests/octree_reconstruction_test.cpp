// The octree reconstruction: its degree-2 basis, and closed, accurate, outward surfaces from
// oriented points of a sphere and a cube under both boundary conditions.

#include <poisson/octree_levels.h>
#include <poisson/octree_reconstruction.h>
#include <poisson/quadratic_b_spline.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <set>
#include <tuple>

namespace {

using namespace minipcl::poisson;

// Sum of the folded functions of one depth with coefficients c at x.
float combination(const std::vector<float>& c, float x, int resolution, bool dirichlet)
{
    // Near a face two of the three slots can name the same node, so its coefficient is used twice
    // with different values. The vector c must hold one entry per node of the depth.
    const Weights1D w = weights1D(x, resolution, dirichlet);
    float sum = 0;
    for (int n = 0; n < 3; ++n)
        sum += c[std::size_t(w.node[n])] * w.value[n];
    return sum;
}

// Prolongs random coarse coefficients through parentWeights and compares both depths as functions,
// then checks the face values and the tables, once per boundary condition. The fixed seed makes a
// failure repeatable.
TEST(QuadraticBSpline, prolongationIsExactAndTheTablesMatchTheFunctions)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(0.f, 1.f);
    for (bool dirichlet : {true, false}) {
        SCOPED_TRACE(dirichlet ? "dirichlet" : "neumann");
        const int coarse = 8;
        std::vector<float> c(coarse), f(2 * coarse, 0.f);
        for (float& v : c)
            v = uniform(random) - 0.5f;
        // Gathers from the fine side: each fine node sums over the coarse nodes that reach it. An
        // interior node such as 5 takes 0.75 from node 2 and 0.25 from node 3.
        for (int fine = 0; fine < 2 * coarse; ++fine) {
            const ParentWeights p = parentWeights(fine, coarse, dirichlet);
            for (int q = 0; q < p.count; ++q)
                f[std::size_t(fine)] += p.weight[q] * c[std::size_t(p.node[q])];
        }
        // The two-scale relation is exact, so the tolerance only has to cover float rounding, at
        // any x and not just at nodes.
        for (int s = 0; s < 200; ++s) {
            const float x = uniform(random);
            EXPECT_NEAR(combination(c, x, coarse, dirichlet), combination(f, x, 2 * coarse, dirichlet), 1e-5f) << x;
        }
        // Folded functions vanish (Dirichlet) or are flat (Neumann) on the faces; in the middle
        // they sum to one.
        std::vector<float> ones(coarse, 1.f);
        // x = 0.5 is the border between cells 3 and 4, where the two neighbouring functions give
        // 0.5 each and the third is 0. No fold is involved there, so the sum is 1 under both
        // conditions.
        EXPECT_NEAR(combination(ones, 0.5f, coarse, dirichlet), 1.f, 1e-6f);
        if (dirichlet) {
            // At x = 0 node 0 appears as itself with 0.5 and as the mirror of −1 with −0.5, which
            // cancel for any coefficients. At x = 1 the cell is clamped to 7 and node 7 cancels
            // with the mirror of 8 in the same way.
            EXPECT_NEAR(combination(c, 0.f, coarse, true), 0.f, 1e-6f);
            EXPECT_NEAR(combination(c, 1.f, coarse, true), 0.f, 1e-6f);
        } else {
            EXPECT_NEAR(combination(ones, 0.f, coarse, false), 1.f, 1e-6f);
        }

        // Mass and stiffness rows against a midpoint sum of the functions themselves.
        const BSplineTables tables(3, dirichlet);
        constexpr int kSteps = 20000;
        // Both end nodes, whose functions are folded, a neighbour of one of them, and an interior
        // node.
        for (int i : {0, 1, 4, 7}) {
            for (int offset = -2; offset <= 2; ++offset) {
                const int j = i + offset;
                if (j < 0 || j >= coarse)
                    continue;
                double mass = 0, stiffness = 0;
                for (int s = 0; s < kSteps; ++s) {
                    const float x = (float(s) + 0.5f) / float(kSteps);
                    const Weights1D w = weights1D(x, coarse, dirichlet);
                    float fi = 0, fj = 0, di = 0, dj = 0;
                    for (int n = 0; n < 3; ++n) {
                        // Summing over all slots, without stopping at the first match, rebuilds
                        // the whole folded function when a node is listed twice.
                        if (w.node[n] == i) {
                            fi += w.value[n];
                            di += w.slope[n];
                        }
                        if (w.node[n] == j) {
                            fj += w.value[n];
                            dj += w.slope[n];
                        }
                    }
                    // The tables are in units of the cell width, so the step 1 / kSteps is scaled
                    // by the 8 cells of the cube. The slopes are already per cell width and need
                    // no further factor.
                    mass += double(fi * fj) * coarse / kSteps;
                    stiffness += double(di * dj) * coarse / kSteps;
                }
                EXPECT_NEAR(tables.massRow(i)[offset + 2], mass, 1e-3) << i << " " << j;
                EXPECT_NEAR(tables.stiffnessRow(i)[offset + 2], stiffness, 1e-3) << i << " " << j;
            }
        }
    }
}

struct Cloud
{
    std::vector<Point3D> points, normals;
    // Unsigned, so points inside and outside the shape count alike in the mean error.
    std::function<double(const Point3D&)> distance; // to the true surface
    double size;                                    // radius or half side
};

// Normalised Gaussian triples give directions spread evenly over the sphere. The centre sits at
// 0.3 on each axis, so a result returned in a frame other than the points' own would show up as a
// distance error.
Cloud sphere(int count, float radius)
{
    Cloud cloud;
    std::mt19937 random(5);
    std::normal_distribution<float> gauss;
    for (int i = 0; i < count; ++i) {
        // A braced list is evaluated left to right, so the three draws have a fixed order.
        float n[3] = {gauss(random), gauss(random), gauss(random)};
        const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        Point3D p, q;
        for (int a = 0; a < 3; ++a) {
            q[a] = n[a] / length;
            p[a] = q[a] * radius + 0.3f;
        }
        cloud.points.push_back(p);
        cloud.normals.push_back(q);
    }
    cloud.distance = [radius](const Point3D& p) {
        return std::abs(std::sqrt(double(p[0] - 0.3f) * (p[0] - 0.3f) + double(p[1] - 0.3f) * (p[1] - 0.3f) +
                                  double(p[2] - 0.3f) * (p[2] - 0.3f)) -
                        radius);
    };
    cloud.size = radius;
    return cloud;
}

// Samples go round the six faces in turn: i = 9 gives face 3, axis 1 and the side at +half, with
// the normal along +y. The other two normal components are not written, so a new Point3D must
// start at zero.
Cloud cube(int count, float half)
{
    Cloud cloud;
    std::mt19937 random(9);
    std::uniform_real_distribution<float> uniform(-half, half);
    for (int i = 0; i < count; ++i) {
        const int face = i % 6, axis = face / 2;
        Point3D p, n;
        for (int a = 0; a < 3; ++a)
            p[a] = uniform(random);
        p[axis] = face % 2 ? half : -half;
        n[axis] = face % 2 ? 1.f : -1.f;
        cloud.points.push_back(p);
        cloud.normals.push_back(n);
    }
    // Outside, the excesses over the half side combine as a Euclidean distance; inside, the
    // nearest face decides. With half = 0.5, (0.8, 0.9, 0) has excesses 0.3 and 0.4 and gives 0.5,
    // while (0.4, 0, 0) gives 0.1.
    cloud.distance = [half](const Point3D& p) {
        double outside = 0, inside = -1e9;
        for (int a = 0; a < 3; ++a) {
            const double d = std::abs(double(p[a])) - half;
            outside += d > 0 ? d * d : 0;
            inside = std::max(inside, d);
        }
        return outside > 0 ? std::sqrt(outside) : -inside;
    };
    cloud.size = half;
    return cloud;
}

struct Surface
{
    std::vector<Point3D> points;
    std::vector<std::array<int, 3>> triangles;
};

// Flattens the mesh into one point list, in-core points first, so an out-of-core index is shifted
// by the in-core count: with 100 in-core points, out-of-core index 3 becomes 103. The iterator is
// rewound first because both the points and the polygons are read through it.
Surface collect(CoredVectorMeshData& mesh)
{
    Surface s;
    s.points = mesh.inCorePoints;
    mesh.resetIterator();
    Point3D p;
    while (mesh.nextOutOfCorePoint(p))
        s.points.push_back(p);
    std::vector<CoredVertexIndex> polygon;
    const int inCore = static_cast<int>(mesh.inCorePoints.size());
    while (mesh.nextPolygon(polygon)) {
        EXPECT_EQ(polygon.size(), 3u);
        std::array<int, 3> t;
        for (int k = 0; k < 3; ++k)
            t[std::size_t(k)] = polygon[std::size_t(k)].inCore ? polygon[std::size_t(k)].index
                                                               : polygon[std::size_t(k)].index + inCore;
        s.triangles.push_back(t);
    }
    return s;
}

// Runs the whole sequence on each case: basis, tree, solve, iso value, extraction. It then checks
// the sign of χ, that the mesh is closed, which way it faces and how far it lies from the true
// shape.
TEST(OctreeReconstruction, rebuildsClosedOutwardSurfacesNearTheTruth)
{
    struct Case
    {
        // The second letter also picks the expected centre further down: 'p' means 0.3 on each
        // axis, anything else the origin. A new case needs a name that fits its cloud.
        const char* name;
        Cloud cloud;
        BoundaryType boundary;
        float screening;
        int depth;
    };
    const Case cases[] = {
        {"sphere dirichlet screened", sphere(30000, 1.f), BoundaryType::Dirichlet, 4.f, 7},
        {"sphere dirichlet plain", sphere(20000, 1.f), BoundaryType::Dirichlet, 0.f, 6},
        {"sphere neumann", sphere(20000, 1.f), BoundaryType::Neumann, 4.f, 6},
        {"cube dirichlet screened", cube(40000, 0.5f), BoundaryType::Dirichlet, 4.f, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OctreeReconstruction reconstruction;
        reconstruction.setThreads(2);
        reconstruction.setBSplineData(BSplineData(c.depth, c.boundary));
        TreeParameters tree;
        tree.splatDepth = c.depth - 2;
        tree.screeningWeight = c.screening;
        // Every normal has unit length, so no sample may be skipped.
        ASSERT_EQ(reconstruction.setTree(c.cloud.points, c.cloud.normals, tree), int(c.cloud.points.size()));
        // Adaptive: below the complete depths the tree is far smaller than a complete one.
        if (c.depth >= 7) {
            EXPECT_EQ(reconstruction.deepestDepth(), c.depth);
            // For depth 7 the bound is 0.2 × 8^7, about 419,000 nodes.
            EXPECT_LT(double(reconstruction.nodeCount()), 0.2 * std::pow(8.0, c.depth));
        }
        reconstruction.solve(SolverParameters());
        const float iso = reconstruction.isoValue();
        Point3D centre = c.cloud.points[0], outside;
        for (int a = 0; a < 3; ++a)
            centre[a] = 0;
        if (c.name[1] == 'p') // sphere centred at 0.3
            for (int a = 0; a < 3; ++a)
                centre[a] = 0.3f;
        outside = centre;
        outside[0] += float(c.cloud.size) * 1.1f;
        // Fixes the sign convention: χ is above the iso value at the centre and below it a tenth
        // of the size beyond the surface along x.
        EXPECT_GT(reconstruction.valueAt(centre), iso);
        EXPECT_LT(reconstruction.valueAt(outside), iso);

        CoredVectorMeshData mesh;
        reconstruction.extract(iso, mesh);
        const Surface s = collect(mesh);
        ASSERT_GT(s.triangles.size(), 1000u);
        std::map<std::pair<int, int>, int> edges;
        int outward = 0;
        for (const auto& t : s.triangles) {
            for (int k = 0; k < 3; ++k) {
                const int a = t[std::size_t(k)], b = t[std::size_t((k + 1) % 3)];
                // Ordering the two ends gives both triangles at an edge the same key, whichever
                // way each one runs along it. In a closed surface each count is then exactly 2; a
                // border leaves 1 and an extra sheet gives more.
                ++edges[{std::min(a, b), std::max(a, b)}];
            }
            const Point3D &a = s.points[std::size_t(t[0])], &b = s.points[std::size_t(t[1])],
                          &d = s.points[std::size_t(t[2])];
            const float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            const float e2[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
            const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                e1[0] * e2[1] - e1[1] * e2[0]};
            // The cross product is compared with the direction from the centre to a corner. That
            // test is valid because both shapes are convex around their centre, so an outward
            // normal points away from it.
            outward += n[0] * (a[0] - centre[0]) + n[1] * (a[1] - centre[1]) + n[2] * (a[2] - centre[2]) > 0 ? 1 : 0;
        }
        int wrong = 0;
        for (const auto& e : edges)
            wrong += e.second == 2 ? 0 : 1;
        EXPECT_EQ(wrong, 0);
        EXPECT_GT(outward, int(0.99 * double(s.triangles.size())));
        double error = 0;
        for (const Point3D& q : s.points)
            error += c.cloud.distance(q);
        // The mean may reach 1% of the radius or half side: 0.01 for the spheres, 0.005 for the
        // cube. Only the distance from mesh to shape is measured, so a hole shows in the edge
        // counts and not here.
        EXPECT_LT(error / double(s.points.size()), 0.01 * c.cloud.size);
    }
}

TEST(OctreeReconstruction, isoPointsLieOnTheIsoSurfaceAndTheResultIsTheSameOnAnyThreadCount)
{
    // Enough samples and nodes that every parallel loop runs in parallel.
    const Cloud cloud = sphere(70000, 1.f);
    std::vector<Surface> surfaces;
    // One run on a single thread serves as the reference for the run on three; all other settings
    // are equal.
    for (int threads : {1, 3}) {
        OctreeReconstruction reconstruction;
        reconstruction.setThreads(threads);
        reconstruction.setBSplineData(BSplineData(7, BoundaryType::Dirichlet));
        TreeParameters tree;
        tree.splatDepth = 5;
        ASSERT_EQ(reconstruction.setTree(cloud.points, cloud.normals, tree), 70000);
        reconstruction.solve(SolverParameters());
        const float iso = reconstruction.isoValue();
        CoredVectorMeshData mesh;
        reconstruction.extract(iso, mesh);
        // Points on edges are the roots of χ along them, not a straight line's estimate (which
        // is about 0.01 off here).
        double off = 0;
        for (const Point3D& p : mesh.inCorePoints)
            off += std::abs(reconstruction.valueAt(p) - iso);
        EXPECT_LT(off / double(mesh.inCorePoints.size()), 1e-3);
        // A failed ASSERT in the loop leaves the whole test, so both entries exist by the time
        // they are compared.
        surfaces.push_back(collect(mesh));
    }
    ASSERT_EQ(surfaces[0].points.size(), surfaces[1].points.size());
    // Triangles hold indices, so equality also demands the same point order. The coordinates are
    // compared without tolerance, which means a parallel sum whose order depended on the thread
    // count could fail here.
    ASSERT_EQ(surfaces[0].triangles, surfaces[1].triangles);
    for (std::size_t i = 0; i < surfaces[0].points.size(); ++i)
        for (int a = 0; a < 3; ++a)
            ASSERT_EQ(surfaces[0].points[i][a], surfaces[1].points[i][a]) << i;
}

// Compares growCoefficientNodes with a brute-force set: all offsets of −2 to 2 per axis around the
// level's own nodes and around the parents of the finer ones, kept when inside the level.
TEST(OctreeLevel, coefficientNodesReachTwoAroundTheNodesAndTheFinerParents)
{
    using Key = std::tuple<int, int, int>;
    NodePool pool;
    OctreeLevel level, finer;
    level.depth = 5;
    level.resolution = 32;
    finer.depth = 6;
    finer.resolution = 64;
    // Nodes at the cube's corners and faces, on block borders and inside blocks.
    const std::vector<Key> own = {{0, 0, 0}, {31, 31, 31}, {7, 8, 15}, {16, 3, 30}, {12, 12, 12}};
    for (const Key& k : own)
        level.add(std::get<0>(k), std::get<1>(k), std::get<2>(k));
    const std::vector<Key> fine = {{63, 0, 17}, {32, 33, 47}, {14, 15, 16}, {62, 63, 1}};
    for (const Key& k : fine)
        finer.add(std::get<0>(k), std::get<1>(k), std::get<2>(k));
    // Copied before growing, because the keys held so far must remain as an unchanged prefix;
    // indices taken earlier stay valid only then.
    std::vector<NodeKey> before(level.keys);

    growCoefficientNodes(level, &finer, pool);

    std::set<Key> expected;
    std::vector<Key> centres(own);
    // Halving a finer node's indices gives its parent: (63, 0, 17) becomes (31, 0, 8).
    for (const Key& k : fine)
        centres.emplace_back(std::get<0>(k) / 2, std::get<1>(k) / 2, std::get<2>(k) / 2);
    for (const Key& c : centres)
        for (int a = -2; a <= 2; ++a)
            for (int b = -2; b <= 2; ++b)
                for (int e = -2; e <= 2; ++e) {
                    const int i = std::get<0>(c) + a, j = std::get<1>(c) + b, k = std::get<2>(c) + e;
                    if (level.inside(i, j, k))
                        expected.emplace(i, j, k);
                }
    std::set<Key> found;
    for (NodeKey key : level.keys) {
        int i, j, k;
        unpackNodeKey(key, i, j, k);
        // The set would swallow a duplicate silently, so the result of the insertion is checked as
        // well.
        EXPECT_TRUE(found.emplace(i, j, k).second) << "repeated node";
    }
    EXPECT_EQ(found, expected);
    // The nodes it held come first with their indices, and every node is found by its key.
    for (std::size_t n = 0; n < before.size(); ++n)
        EXPECT_EQ(level.keys[n], before[n]);
    for (int n = 0; n < level.size(); ++n) {
        int i, j, k;
        unpackNodeKey(level.keys[std::size_t(n)], i, j, k);
        EXPECT_EQ(level.find(i, j, k), n);
    }
    // Subtracting 1 turns the strict comparison into at least: the pool must account for the bytes
    // of every expected node.
    EXPECT_GT(pool.used(), expected.size() * kLevelNodeBytes - 1);
}

TEST(OctreeReconstruction, refusesBeforeExceedingItsMemoryAndIgnoresUnusableSamples)
{
    const Cloud cloud = sphere(2000, 1.f);
    OctreeReconstruction small;
    // The limit is 1 MiB, against a maximum depth of 12. The peak is read after the throw, so it
    // shows that the refusal came before the limit was passed.
    small.setMemoryLimit(std::size_t(1) << 20);
    small.setBSplineData(BSplineData(12, BoundaryType::Dirichlet));
    EXPECT_THROW(small.setTree(cloud.points, cloud.normals, TreeParameters()), std::bad_alloc);
    EXPECT_LE(small.peakMemory(), std::size_t(1) << 20);

    std::vector<Point3D> points(3), normals(3); // zero normals
    // Gives the points a non-zero extent, leaving the zero normals as the reason for using none of
    // them.
    points[1][0] = 1;
    OctreeReconstruction none;
    none.setBSplineData(BSplineData(6, BoundaryType::Dirichlet));
    EXPECT_EQ(none.setTree(points, normals, TreeParameters()), 0);
    // With no samples the remaining calls must still run in their usual order and leave the mesh
    // empty.
    none.solve(SolverParameters());
    CoredVectorMeshData mesh;
    none.extract(none.isoValue(), mesh);
    EXPECT_EQ(mesh.polygonCount(), 0);
    EXPECT_TRUE(mesh.inCorePoints.empty());
}

} // namespace
