// Hole filling by screened Poisson reconstruction, the kit's output assembly, the
// extrapolation limit and the nearest-colour transfer.

#include <marv/mesh/extrapolation_decimator.h>
#include <marv/mesh/poisson_driver.h>
#include <marv/mesh/poisson_mesh_filler.h>

#include <ntk/geometry/pose_3d.h>
#include <ntk/mesh/mesh.h>

#include <poisson/cored_mesh_data.h>

#include <testsupport/MeshShapes.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <ostream>

namespace {

// Builds surfaces whose exact shape is known, cuts holes in them and compares what the hole filler
// returns with the true surface. The two shape helpers hand back a Shape whose functions give the
// distance to the surface and the region of the cut, so no reference mesh is needed. Refining
// works in place, so the tests copy a mesh when they need the input again. Later tests take the
// stages one by one: choice of strategy and depth, merging of near vertices, assembly of the
// result, unusable input, running out of memory and a sheet that stays open.
constexpr float kRadius = 0.1f;

struct Shape
{
    const char* name;
    ntk::Mesh mesh;                                              // holed input, with normals
    std::function<double(const cv::Point3f&)> distance;          // to the true surface
    std::function<bool(const cv::Point3f&)> inHole;              // where the patch was cut
    std::function<bool(const cv::Point3f&)> nearHole;            // the hole and 0.02 around it
};

// Removes the faces whose centroid satisfies `cut`, and the vertices left without faces.
void cutPatch(ntk::Mesh& mesh, const std::function<bool(const cv::Point3f&)>& cut)
{
    for (ntk::Face& f : mesh.faces) {
        const cv::Point3f c = (mesh.vertices[f[0]] + mesh.vertices[f[1]] + mesh.vertices[f[2]]) / 3;
        // A negative corner only marks the face, so the loop never erases from the list it walks.
        if (cut(c))
            f[0] = -1;
    }
    // The order matters: the marked faces must go first, since only then are the vertices inside
    // the patch unreferenced. Normals come last, when the lists have their final content.
    mesh.removeInvalidFaces();
    mesh.removeUnreferencedVertices();
    mesh.computeVertexNormals();
}

Shape holedSphere()
{
    Shape s{"sphere", testsupport::uvSphere(kRadius, cv::Point3f(0, 0, 0), 60, 90), {}, {}, {}};
    s.inHole = [](const cv::Point3f& p) { return p.x > 0.07f; };
    // The margin keeps the rim out of the accuracy figures: points with x between 0.05 and 0.07
    // still had input, but the fill next to them can pull them off the sphere.
    s.nearHole = [](const cv::Point3f& p) { return p.x > 0.05f; };
    cutPatch(s.mesh, s.inHole);
    // The distance has no sign: a point 0.01 inside the sphere and one 0.01 outside both give
    // 0.01.
    s.distance = [](const cv::Point3f& p) { return std::abs(cv::norm(p) - kRadius); };
    return s;
}

Shape holedTorus()
{
    constexpr float kMajor = 0.1f, kMinor = 0.04f;
    Shape s{"torus", ntk::Mesh(), {}, {}, {}};
    const int rings = 90, sides = 40;
    for (int i = 0; i < rings; ++i) {
        const float u = 2.f * float(M_PI) * float(i) / float(rings);
        for (int j = 0; j < sides; ++j) {
            const float v = 2.f * float(M_PI) * float(j) / float(sides);
            // The ring lies around the y axis. Vertex j of ring i lands at index i * sides + j,
            // the layout that the lookup below depends on.
            s.mesh.vertices.emplace_back((kMajor + kMinor * std::cos(v)) * std::cos(u), kMinor * std::sin(v),
                                         (kMajor + kMinor * std::cos(v)) * std::sin(u));
        }
    }
    // The remainders close the surface in both directions: at(89, 40) is 3560, the first vertex of
    // the last ring, and at(90, 0) is 0. Without them the last faces would index past the 3600
    // vertices.
    const auto at = [=](int i, int j) { return (i % rings) * sides + (j % sides); };
    for (int i = 0; i < rings; ++i)
        for (int j = 0; j < sides; ++j) {
            // This winding turns the faces outward: at i = 0, j = 0 the edges run towards +y and
            // +z, and their cross product points to +x, away from the tube's centre line. The
            // second triangle must keep the same sense.
            s.mesh.faces.emplace_back(at(i, j), at(i, j + 1), at(i + 1, j));
            s.mesh.faces.emplace_back(at(i, j + 1), at(i + 1, j + 1), at(i + 1, j));
        }
    // At z = 0 the tube spans x from 0.06 to 0.14, so the cut takes its outer side to just past
    // the centre line at 0.1 and leaves the inner wall standing.
    s.inHole = [](const cv::Point3f& p) { return p.x > 0.09f && std::abs(p.z) < 0.03f; };
    s.nearHole = [](const cv::Point3f& p) { return p.x > 0.07f && std::abs(p.z) < 0.05f; };
    cutPatch(s.mesh, s.inHole);
    s.distance = [=](const cv::Point3f& p) {
        // First the distance from the centre circle within the xz plane, then the distance within
        // the tube's cross-section. For (0.1, 0.05, 0) the ring part is 0, the second hypot is
        // 0.05, and the result is 0.01.
        const double ring = std::hypot(p.x, p.z) - kMajor;
        return std::abs(std::hypot(ring, double(p.y)) - kMinor);
    };
    return s;
}

int boundaryEdges(const ntk::Mesh& mesh)
{
    int n = 0;
    // Edges with three or more faces are not counted, so a result of 0 means no open border but
    // does not prove a clean surface. The fill test therefore compares each edge's count with 2.
    for (const auto& e : testsupport::edgeFaceCounts(mesh))
        n += e.second == 1 ? 1 : 0;
    return n;
}

TEST(PoissonMeshFiller, fillsHolesOfClosedShapes)
{
    for (const Shape& shape : {holedSphere(), holedTorus()}) {
        SCOPED_TRACE(shape.name);
        // Guards the test itself: if the cut had removed nothing, a filler that does nothing could
        // pass as closed.
        ASSERT_GT(boundaryEdges(shape.mesh), 0);
        for (const char* strategy : {"closed_hull", "compact"}) {
            SCOPED_TRACE(strategy);
            ntk::Mesh mesh = shape.mesh;
            marv::PoissonMeshFiller filler;
            filler.setParameter("fill_holes_strategy", strategy);
            filler.setParameter("poisson_depth", 8);
            filler.refine(mesh);
            ASSERT_GT(mesh.faces.size(), 1000u);
            for (const auto& e : testsupport::edgeFaceCounts(mesh))
                ASSERT_EQ(e.second, 2);
            EXPECT_FALSE(mesh.hasColors());
            ASSERT_TRUE(mesh.hasNormals());
            double sum = 0;
            int away = 0, outward = 0;
            for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
                const cv::Point3f& p = mesh.vertices[i];
                EXPECT_NEAR(cv::norm(mesh.normals[i]), 1.0, 1e-4);
                if (shape.nearHole(p))
                    continue;
                sum += shape.distance(p);
                ++away;
                // Outward: moving along the normal leaves the solid.
                const cv::Point3f probe = p + mesh.normals[i] * 0.01f;
                outward += shape.distance(probe) > 0.005 ? 1 : 0;
            }
            // Keeps the mean below from dividing by zero if all vertices fell near the hole.
            ASSERT_GT(away, 0);
            // The mean may be off by 0.001, while the last loop allows a single vertex 0.05, there
            // including those of the filled patch.
            EXPECT_LT(sum / away, 0.01 * kRadius);
            EXPECT_GT(outward, 0.95 * away);
            // The fill spans the hole smoothly: nothing strays far from the true surface.
            for (const cv::Point3f& p : mesh.vertices)
                ASSERT_LT(shape.distance(p), 0.5 * kRadius);
        }
    }
}

} // namespace

namespace {

using Driver = minipcl::PoissonMeshFiller;

TEST(PoissonMeshFiller, strategiesAndDepthsSelectTheirValues)
{
    struct Case
    {
        QVariant value;
        Driver::Strategy strategy;
        bool dirichlet;
        float screening;
    };
    // Names match exactly: an unset value, "none" and the differently capitalised "Closed_Hull"
    // all end at Compact. ClosedHull keeps the Dirichlet boundary but has a screening weight of 0,
    // and OpenedHull is the one case without Dirichlet.
    const Case cases[] = {
        {QVariant(), Driver::Compact, true, 4.f},
        {QVariant("compact"), Driver::Compact, true, 4.f},
        {QVariant("none"), Driver::Compact, true, 4.f},
        {QVariant("Closed_Hull"), Driver::Compact, true, 4.f},
        {QVariant("closed_hull"), Driver::ClosedHull, true, 0.f},
        {QVariant("opened_hull"), Driver::OpenedHull, false, 4.f},
    };
    for (const Case& c : cases) {
        const auto strategy = static_cast<Driver::Strategy>(marv::PoissonMeshFiller::strategyFor(c.value));
        EXPECT_EQ(strategy, c.strategy) << c.value.toString().toStdString();
        EXPECT_EQ(Driver::isDirichlet(strategy), c.dirichlet);
        EXPECT_EQ(Driver::screeningWeight(strategy), c.screening);
    }
    EXPECT_EQ(marv::PoissonMeshFiller::kDefaultDepth, 8);
    EXPECT_EQ(Driver::splatDepth(8), 6);
    EXPECT_EQ(Driver::splatDepth(12), 10);
}

TEST(PoissonMeshFiller, assemblesInCoreThenOutOfCorePointsAndDropsDegenerateTriangles)
{
    minipcl::poisson::CoredVectorMeshData data;
    for (int i = 0; i < 3; ++i) {
        minipcl::poisson::Point3D p;
        p[0] = float(i);
        data.inCorePoints.push_back(p);
    }
    minipcl::poisson::Point3D extra;
    extra[1] = 5.f;
    // The same point goes in twice and both copies must survive, so 3 in-core and 2 out-of-core
    // points make the 5 vertices expected below.
    data.addOutOfCorePoint(extra);
    data.addOutOfCorePoint(extra);
    // A corner is an index and a flag that is true for in-core points. Out-of-core indices move up
    // by the 3 in-core points, so {1, false} becomes vertex 4 and, in the last polygon, {0, false}
    // becomes vertex 3.
    data.addPolygon({{0, true}, {1, false}, {2, true}});
    data.addPolygon({{0, true}, {0, true}, {1, true}}); // repeated corner
    data.addPolygon({{1, true}, {0, false}, {2, true}});
    ntk::Mesh mesh;
    Driver::assembleMesh(data, mesh);
    ASSERT_EQ(mesh.vertices.size(), 5u);
    EXPECT_EQ(mesh.vertices[3].y, 5.f);
    ASSERT_EQ(mesh.faces.size(), 2u);
    EXPECT_EQ(mesh.faces[0], ntk::Face(0, 4, 2));
    // The third polygon follows the first directly, so the dropped one leaves no gap, and the
    // corners keep their order.
    EXPECT_EQ(mesh.faces[1], ntk::Face(1, 3, 2));
}

TEST(PoissonMeshFiller, mergesNearVerticesBeforeTheReconstruction)
{
    // Random points of a sphere (no two share a coordinate) plus a copy of point 10 moved by
    // `offset`: within 0.0005 on every axis the copy merges, 0.001 apart on one axis it stays.
    std::mt19937 random(3);
    std::normal_distribution<float> gauss;
    ntk::Mesh cloud;
    for (int i = 0; i < 300; ++i) {
        // Three normal draws scaled to unit length give directions spread evenly over the sphere,
        // and the same vector serves as the point's normal.
        cv::Point3f n(gauss(random), gauss(random), gauss(random));
        n *= 1.f / float(cv::norm(n));
        cloud.vertices.push_back(n * kRadius);
        cloud.normals.push_back(n);
    }
    ntk::Mesh prepared = cloud;
    marv::PoissonMeshFiller::prepareInput(prepared);
    // Points of the cloud may already merge among themselves, so the count to compare with is
    // taken after preparing the cloud without the copy, not assumed to be 300.
    const std::size_t base = prepared.vertices.size();
    struct Case
    {
        cv::Point3f offset;
        bool merged;
    };
    // The first offset is about 0.0007 long, above 0.0005, yet must merge: the limit holds for
    // each axis, not for the distance.
    for (const Case& c : {Case{cv::Point3f(0.0004f, 0.0004f, -0.0004f), true},
                          Case{cv::Point3f(0.001f, 0.f, 0.f), false}}) {
        ntk::Mesh mesh = cloud;
        mesh.vertices.push_back(cloud.vertices[10] + c.offset);
        mesh.normals.push_back(cloud.normals[10]);
        marv::PoissonMeshFiller::prepareInput(mesh);
        EXPECT_EQ(mesh.vertices.size(), c.merged ? base : base + 1) << c.offset.x;
        EXPECT_EQ(mesh.normals.size(), mesh.vertices.size());
    }
}

TEST(PoissonMeshFiller, meshesAPointCloudAndLeavesUnusableMeshesAlone)
{
    ntk::Mesh cloud = testsupport::uvSphere(kRadius, cv::Point3f(0, 0, 0), 40, 60, true);
    cloud.faces.clear();
    // The sphere is centred on the origin, so dividing a vertex by the radius gives its outward
    // unit normal.
    for (const cv::Point3f& v : cloud.vertices)
        cloud.normals.push_back(v * (1.f / kRadius));
    marv::PoissonMeshFiller filler;
    filler.setParameter("fill_holes_strategy", "compact");
    filler.setParameter("poisson_depth", 6);
    ntk::Mesh mesh = cloud;
    filler.refine(mesh);
    EXPECT_GT(mesh.faces.size(), 500u);
    EXPECT_TRUE(mesh.colors.empty());
    EXPECT_TRUE(mesh.texcoords.empty());
    EXPECT_TRUE(filler.lastError().isEmpty());

    // A mesh with faces but no normals gets them from its faces first.
    ntk::Mesh faced = testsupport::uvSphere(kRadius, cv::Point3f(0, 0, 0), 40, 60);
    filler.refine(faced);
    EXPECT_GT(faced.faces.size(), 500u);
    EXPECT_TRUE(faced.hasNormals());

    struct Case
    {
        const char* name;
        ntk::Mesh mesh;
    };
    ntk::Mesh noNormals = cloud;
    noNormals.normals.clear();
    ntk::Mesh zeroNormals = cloud;
    // The list keeps its full length here, so only the values reveal that the normals are useless.
    for (cv::Point3f& n : zeroNormals.normals)
        n = cv::Point3f(0, 0, 0);
    for (const Case& c : {Case{"empty", ntk::Mesh()}, Case{"pointsWithoutNormals", noNormals},
                          Case{"zeroNormals", zeroNormals}}) {
        ntk::Mesh m = c.mesh;
        filler.refine(m);
        EXPECT_EQ(m.vertices.size(), c.mesh.vertices.size()) << c.name;
        EXPECT_EQ(m.faces.size(), c.mesh.faces.size()) << c.name;
    }
}

TEST(PoissonMeshFiller, runningOutOfMemoryLeavesTheMeshAndIsReported)
{
    const ntk::Mesh input = holedSphere().mesh;
    marv::PoissonMeshFiller filler;
    ntk::ParameterSet task;
    task.setParameter("poisson_depth", 12);
    // A depth of 12 under a limit of 1 is meant to fail. Both settings travel in the task's
    // parameters, not through the filler's own setParameter.
    task.setParameter("poisson_memory_limit_mb", 1);
    ntk::Mesh result;
    QString error;
    EXPECT_FALSE(marv::refineScanMesh(filler, input, nullptr, ntk::Pose3D(), task, result, &error));
    EXPECT_TRUE(error.startsWith("Not enough memory")) << error.toStdString();
    // A failed run must still fill the result with the input, so the caller has a usable mesh next
    // to the error text.
    EXPECT_EQ(result.vertices, input.vertices);
    EXPECT_EQ(result.faces.size(), input.faces.size());
}

TEST(PoissonMeshFiller, openedHullMayStayOpenAtTheCube)
{
    // A flat disc of points facing up: with the Neumann boundary the sheet runs into the cube's
    // faces and stays open there.
    ntk::Mesh disc;
    for (int i = -20; i <= 20; ++i)
        for (int j = -20; j <= 20; ++j) {
            // The 41 by 41 grid runs from -0.1 to 0.1 in x and z, all at y = 0.
            disc.vertices.emplace_back(0.005f * float(i), 0.f, 0.005f * float(j));
            disc.normals.emplace_back(0.f, 1.f, 0.f);
        }
    marv::PoissonMeshFiller filler;
    filler.setParameter("fill_holes_strategy", "opened_hull");
    filler.setParameter("poisson_depth", 6);
    filler.refine(disc);
    ASSERT_GT(disc.faces.size(), 100u);
    EXPECT_GT(boundaryEdges(disc), 0);
    int up = 0;
    // For a unit normal, 0.9 means within about 26 degrees of straight up.
    for (const cv::Point3f& n : disc.normals)
        up += n.y > 0.9f ? 1 : 0;
    EXPECT_GT(up, int(disc.normals.size()) * 9 / 10);
}

} // namespace
