// The plane cut without engraving: faces across the plane, caps, and the pieces that go.

#include <marv/mesh/plane_cut.h>

#include <ntk/mesh/mesh.h>

#include <testsupport/MeshShapes.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr float kRadius = 0.1f;

void cut(ntk::Mesh& mesh, float ymin, marv::PlaneCut& planeCut)
{
    planeCut.setParameter("plane_cut_ymin", ymin);
    planeCut.refine(mesh);
}

// Faces whose three vertices lie on the plane y = ymin.
std::vector<int> capFaces(const ntk::Mesh& mesh, float ymin)
{
    std::vector<int> caps;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        bool flat = true;
        for (int k = 0; k < 3; ++k)
            flat = flat && std::abs(mesh.vertices[mesh.faces[f][k]].y - ymin) < 1e-6f;
        if (flat)
            caps.push_back(static_cast<int>(f));
    }
    return caps;
}

TEST(PlaneCut, cutsASphereIntoAHemisphereWithACapFacingDown)
{
    // An odd ring count keeps the sphere's vertices off the plane.
    ntk::Mesh mesh = testsupport::uvSphere(kRadius, cv::Point3f(0, 0, 0), 41, 60, true);
    marv::PlaneCut planeCut;
    cut(mesh, 0.f, planeCut);
    ASSERT_FALSE(mesh.faces.empty());
    for (const ntk::Face& f : mesh.faces)
        for (int k = 0; k < 3; ++k)
            ASSERT_GE(mesh.vertices[f[k]].y, -1e-6f);
    const std::vector<int> cap = capFaces(mesh, 0.f);
    ASSERT_GT(cap.size(), 50u);
    mesh.computeFaceNormals();
    for (int f : cap)
        EXPECT_LT(mesh.faceNormals[f].y, -0.99f);
    // Every edge has two faces: the cap's border is the hemisphere's rim.
    for (const auto& e : testsupport::edgeFaceCounts(mesh))
        ASSERT_EQ(e.second, 2);
    EXPECT_TRUE(mesh.hasColors());
    EXPECT_TRUE(mesh.hasNormals());
}

TEST(PlaneCut, handlesPlanesOutsideTheModelAndEdgesAtThePlane)
{
    struct Case
    {
        const char* name;
        std::vector<cv::Point3f> vertices;
        std::vector<ntk::Face> faces;
        float ymin;
        std::size_t expectedFaces;
        std::size_t expectedVertices; // the vertex list, unused vertices included
    };
    const std::vector<cv::Point3f> quad = {{0, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}};
    const Case cases[] = {
        {"planeBelow", quad, {{0, 1, 2}, {0, 2, 3}}, 0.f, 2, 4},
        {"planeAbove", quad, {{0, 1, 2}, {0, 2, 3}}, 5.f, 0, 4},
        // Vertices exactly at the plane count as above: nothing is cut.
        {"vertexAtPlane", quad, {{0, 1, 2}, {0, 2, 3}}, 1.f, 2, 4},
        // The two faces share the edge 0-2, which crosses y = 1.5: one new vertex for both.
        {"sharedCrossingEdge", quad, {{0, 1, 2}, {0, 2, 3}}, 1.5f, 3, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ntk::Mesh mesh;
        mesh.vertices = c.vertices;
        mesh.faces = c.faces;
        marv::PlaneCut planeCut;
        cut(mesh, c.ymin, planeCut);
        EXPECT_EQ(mesh.faces.size(), c.expectedFaces);
        EXPECT_EQ(mesh.vertices.size(), c.expectedVertices);
        for (std::size_t v = c.vertices.size(); v < mesh.vertices.size(); ++v)
            EXPECT_FLOAT_EQ(mesh.vertices[v].y, c.ymin);
    }

    // An edge from a vertex just below the plane to one at it, flatter than 1e-7: its midpoint.
    ntk::Mesh flat;
    flat.vertices = {{0, -5e-8f, 0}, {1, 0, 0}, {0.5f, 1, 0.2f}};
    flat.faces = {{0, 1, 2}};
    marv::PlaneCut planeCut;
    cut(flat, 0.f, planeCut);
    ASSERT_EQ(flat.vertices.size(), 5u);
    EXPECT_FLOAT_EQ(flat.vertices[3].x, 0.5f);
    EXPECT_FLOAT_EQ(flat.vertices[3].y, 0.f);
    EXPECT_FLOAT_EQ(flat.vertices[3].z, 0.f);
}

TEST(PlaneCut, dropsAPieceInsideAnotherPiecesOpeningAndTinyPieces)
{
    // A cup: the outer wall and, separately, an inner wall, both reaching below the plane.
    ntk::Mesh outer = testsupport::tube(kRadius, -0.05f, 0.1f, 48, 15);
    const ntk::Mesh inner = testsupport::tube(0.8f * kRadius, -0.05f, 0.1f, 48, 15, true);
    ntk::Mesh cup = outer;
    cup.merge(inner);
    const std::size_t outerVertices = outer.vertices.size();
    marv::PlaneCut planeCut;
    cut(cup, 0.f, planeCut);
    ASSERT_FALSE(cup.faces.empty());
    for (const ntk::Face& f : cup.faces)
        for (int k = 0; k < 3; ++k) {
            const int v = f[k];
            const cv::Point3f& p = cup.vertices[v];
            // Nothing of the inner wall is left (its vertices, and its cut vertices at r = 0.08).
            ASSERT_TRUE(v < int(outerVertices) || v >= int(outerVertices + inner.vertices.size()));
            if (std::abs(p.y) > 1e-6f) {
                ASSERT_NEAR(std::hypot(p.x, p.z), kRadius, 1e-4);
            }
        }
    EXPECT_GT(capFaces(cup, 0.f).size(), 40u); // the outer opening is capped

    // A speck above the plane, far from the model: at most 1 % of the largest piece's faces.
    ntk::Mesh withSpeck = testsupport::uvSphere(kRadius, cv::Point3f(0, 0, 0), 21, 30);
    const int first = static_cast<int>(withSpeck.vertices.size());
    withSpeck.vertices.insert(withSpeck.vertices.end(), {{1, 1, 1}, {1.01f, 1, 1}, {1, 1.01f, 1}});
    withSpeck.faces.emplace_back(first, first + 1, first + 2);
    marv::PlaneCut speckCut;
    cut(withSpeck, -1.f, speckCut);
    EXPECT_EQ(withSpeck.faces.size(), std::size_t(2 * 30 * 20));
}

TEST(PlaneCut, keepsItsTextAndForgetsEarlierCutsBetweenRuns)
{
    marv::PlaneCut planeCut;
    planeCut.setParameter("plane_cut_text", "ABC");
    // No cap arises (plane below the model): nothing is engraved, no renderer is needed.
    ntk::Mesh first = testsupport::uvSphere(kRadius, cv::Point3f(0, 0, 0), 21, 30);
    cut(first, -1.f, planeCut);
    EXPECT_TRUE(planeCut.lastError().isEmpty());
    EXPECT_EQ(planeCut.getParameter("plane_cut_text").toString(), "ABC");

    // Two runs of one refiner on different meshes give what a fresh refiner gives.
    planeCut.setParameter("plane_cut_text", "");
    ntk::Mesh a = testsupport::uvSphere(kRadius, cv::Point3f(0, 0, 0), 41, 60);
    cut(a, 0.02f, planeCut);
    ntk::Mesh b = testsupport::uvSphere(kRadius, cv::Point3f(0, 0, 0), 41, 60);
    ntk::Mesh expected = b;
    cut(b, 0.f, planeCut);
    marv::PlaneCut fresh;
    cut(expected, 0.f, fresh);
    EXPECT_EQ(b.vertices, expected.vertices);
    EXPECT_EQ(b.faces.size(), expected.faces.size());
    for (const auto& e : testsupport::edgeFaceCounts(b))
        ASSERT_EQ(e.second, 2);
}

TEST(PlaneCut, earClippingFacesDownAndLeavesTrianglesOpen)
{
    ntk::Mesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0.5f, 0, 0.4f}, {0, 0, 1}};
    // A concave pentagon, given clockwise in (x, z): it is turned round first.
    const std::vector<int> loop = {0, 4, 3, 2, 1};
    const std::vector<ntk::Face> faces = marv::PlaneCut::triangulateLoop(mesh, loop);
    ASSERT_EQ(faces.size(), 3u);
    mesh.faces = faces;
    mesh.computeFaceNormals();
    double area = 0;
    for (std::size_t f = 0; f < faces.size(); ++f) {
        EXPECT_LT(mesh.faceNormals[f].y, -0.99f);
        area += mesh.faceArea(static_cast<int>(f));
    }
    EXPECT_NEAR(area, 1.0 - 0.5 * 0.6, 1e-6); // the square less the notch
    EXPECT_TRUE(marv::PlaneCut::triangulateLoop(mesh, {0, 1, 2}).empty());
}

} // namespace

#include <QGuiApplication>

namespace {

TEST(PlaneCut, keepsTheMeshWhenTheRendererCannotStart)
{
    // The tests' offscreen platform offers no GLX context: the engraving's renderer fails, and
    // the cut reports it and leaves the mesh as it was.
    static int argc = 1;
    static char name[] = "plane_cut_test";
    static char* argv[] = {name, nullptr};
    if (!QGuiApplication::instance()) {
        qunsetenv("DISPLAY");
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    static QGuiApplication* app = QGuiApplication::instance() ? nullptr : new QGuiApplication(argc, argv);
    (void)app;
    const ntk::Mesh sphere = testsupport::uvSphere(kRadius, cv::Point3f(0, 0, 0), 41, 60, true);
    ntk::Mesh mesh = sphere;
    marv::PlaneCut planeCut;
    planeCut.setParameter("plane_cut_text", "ABC");
    cut(mesh, 0.f, planeCut);
    EXPECT_EQ(planeCut.lastError(), "Could not load GLEW.");
    EXPECT_EQ(mesh.vertices, sphere.vertices);
    EXPECT_EQ(mesh.faces.size(), sphere.faces.size());
}

} // namespace
