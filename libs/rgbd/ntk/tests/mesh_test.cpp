#include <ntk/geometry/pose_3d.h>
#include <ntk/mesh/mesh.h>
#include <ntk/mesh/plane.h>
#include <ntk/mesh/surfel.h>
#include <ntk/utils/debug.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

using ntk::Face;
using ntk::Mesh;

namespace {

constexpr float kEps = 1e-5f;

void expectNear(const cv::Point3f& actual, const cv::Point3f& expected, float tolerance = kEps)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

cv::Point3f faceCentre(const Mesh& mesh, int f)
{
    const Face& face = mesh.faces[f];
    return (mesh.vertices[face[0]] + mesh.vertices[face[1]] + mesh.vertices[face[2]]) * (1.f / 3.f);
}

// One triangle with per-vertex colours and normals.
Mesh colouredTriangle(float offset)
{
    Mesh mesh;
    mesh.vertices = {{offset, 0, 0}, {offset + 1, 0, 0}, {offset, 1, 0}};
    mesh.colors = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    mesh.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    mesh.faces = {Face(0, 1, 2)};
    return mesh;
}

} // namespace

// Attributes are present when their list sizes match; nothing else records them.
TEST(MeshTest, AttributeTestsCompareListSizes)
{
    Mesh empty;
    EXPECT_TRUE(empty.hasColors());
    EXPECT_TRUE(empty.hasNormals());
    EXPECT_FALSE(empty.hasTexcoords());
    EXPECT_FALSE(empty.hasFaceTexcoords());
    EXPECT_FALSE(empty.hasFaceLabels());

    Mesh mesh = colouredTriangle(0);
    mesh.colors.pop_back();
    EXPECT_FALSE(mesh.hasColors()); // three vertices, two colours
    EXPECT_TRUE(mesh.hasNormals());
    mesh.faceLabels = {1, 2};
    EXPECT_FALSE(mesh.hasFaceLabels());
    mesh.faceLabels = {1};
    EXPECT_TRUE(mesh.hasFaceLabels());
    mesh.computeVertexFaces();
    EXPECT_TRUE(mesh.hasVertexFaceAdjacency());
    mesh.vertices.emplace_back(5, 5, 5);
    EXPECT_FALSE(mesh.hasVertexFaceAdjacency());
}

// A box is 8 corners and 12 faces that all face outwards; colours are added only to a mesh that
// had one colour per vertex; its edges are 24 vertices pairing corners along one axis each.
TEST(MeshTest, CubeAndCubeEdgesFollowTheCornerNumbering)
{
    const cv::Point3f centre(1, 2, 3);
    const cv::Point3f size(2, 4, 6);
    Mesh cube;
    cube.addCube(centre, size, cv::Vec3b(10, 20, 30));
    ASSERT_EQ(cube.vertices.size(), 8u);
    ASSERT_EQ(cube.faces.size(), 12u);
    EXPECT_EQ(cube.colors.size(), 8u); // an empty mesh has one colour per vertex
    expectNear(cube.vertices[0], {0, 0, 0});
    expectNear(cube.vertices[1], {0, 0, 6}); // z varies fastest
    expectNear(cube.vertices[4], {2, 0, 0}); // x slowest
    expectNear(cube.vertices[7], {2, 4, 6});
    float totalArea = 0;
    for (int f = 0; f < 12; ++f) {
        EXPECT_GT(cube.faceNormal(f).dot(faceCentre(cube, f) - centre), 0) << "face " << f;
        totalArea += cube.faceArea(f);
    }
    EXPECT_NEAR(totalArea, 2 * (2 * 4 + 2 * 6 + 4 * 6), 1e-4);

    // A second cube after a vertex without colour: no colours are added.
    Mesh partial;
    partial.vertices.emplace_back(0, 0, 0);
    partial.addCube(centre, size, cv::Vec3b(1, 1, 1));
    EXPECT_EQ(partial.vertices.size(), 9u);
    EXPECT_TRUE(partial.colors.empty());
    EXPECT_EQ(partial.faces.front(), Face(1, 2, 4));

    Mesh edges;
    edges.addCubeEdges(centre, size, cv::Vec3b(1, 2, 3));
    ASSERT_EQ(edges.vertices.size(), 24u);
    EXPECT_TRUE(edges.faces.empty());
    EXPECT_EQ(edges.colors.size(), 24u);
    for (int k = 0; k < 12; ++k) {
        const cv::Point3f d = edges.vertices[2 * k + 1] - edges.vertices[2 * k];
        const int axesMoved = (d.x != 0) + (d.y != 0) + (d.z != 0);
        EXPECT_EQ(axesMoved, 1) << "segment " << k;
    }
    expectNear(edges.vertices[0], cube.vertices[0]);
    expectNear(edges.vertices[1], cube.vertices[1]);
    expectNear(edges.vertices[8], cube.vertices[7]); // the fifth segment runs from corner 7 to 6
    expectNear(edges.vertices[9], cube.vertices[6]);

    // Edges after a vertex without colour get no colours either.
    partial.addCubeEdges(centre, size, cv::Vec3b(1, 1, 1));
    EXPECT_EQ(partial.vertices.size(), 33u);
    EXPECT_TRUE(partial.colors.empty());
    EXPECT_EQ(partial.faces.size(), 12u);
}

// The clipped plane is the quad where the plane crosses the box's four y edges; a surfel patch is
// a hexagon of its radius in the surfel's plane, facing along its normal.
TEST(MeshTest, ClippedPlaneAndSurfelPatches)
{
    Mesh plane;
    plane.vertices.emplace_back(9, 9, 9);
    // The plane y = x + 1 through (0, 1, 0): normal (−1, 1, 0).
    plane.addClippedPlane(cv::Point3f(0, 1, 0), cv::Point3f(-1, 1, 0), cv::Point3f(1, 2, 3));
    ASSERT_EQ(plane.vertices.size(), 5u);
    expectNear(plane.vertices[1], {-1, 0, -3});
    expectNear(plane.vertices[2], {1, 2, -3});
    expectNear(plane.vertices[3], {-1, 0, 3});
    expectNear(plane.vertices[4], {1, 2, 3});
    ASSERT_EQ(plane.faces.size(), 2u);
    EXPECT_EQ(plane.faces[0], Face(1, 2, 3));
    EXPECT_EQ(plane.faces[1], Face(3, 2, 4));
    EXPECT_TRUE(plane.colors.empty());
    EXPECT_TRUE(plane.normals.empty());

    ntk::Surfel surfel;
    surfel.location = cv::Point3f(1, 2, 3);
    surfel.normal = cv::Point3f(0, 0.6f, 0.8f);
    surfel.color = cv::Vec3b(7, 8, 9);
    surfel.radius = 0.5f;
    Mesh patch;
    patch.addSurfelPoint(surfel);
    patch.addPlane(surfel);
    ASSERT_EQ(patch.vertices.size(), 7u);
    ASSERT_EQ(patch.colors.size(), 7u);
    ASSERT_EQ(patch.normals.size(), 7u);
    ASSERT_EQ(patch.faces.size(), 4u);
    EXPECT_EQ(patch.faces[0], Face(6, 1, 2));
    for (int i = 1; i < 7; ++i) {
        const cv::Point3f d = patch.vertices[i] - surfel.location;
        EXPECT_NEAR(d.dot(surfel.normal), 0, kEps);
        EXPECT_EQ(patch.colors[i], surfel.color);
    }
    EXPECT_NEAR(cv::norm(patch.vertices[1] - surfel.location), 0.5, kEps);
    EXPECT_NEAR(cv::norm(patch.vertices[4] - surfel.location), 0.5, kEps);
    for (int f = 0; f < 4; ++f)
        expectNear(patch.faceNormal(f), surfel.normal);
}

// Scaling, centring, the sRGB decoding and the normals.
TEST(MeshTest, TransformsAndNormals)
{
    Mesh mesh = colouredTriangle(0);
    mesh.scaleVertices(2, 3, 4);
    expectNear(mesh.vertices[1], {2, 0, 0});
    expectNear(mesh.vertices[2], {0, 3, 0});

    const cv::Point3f mean = mesh.centroid();
    expectNear(mean, {2.f / 3, 1, 0});
    expectNear(mesh.vertices[0], {-2.f / 3, -1, 0});

    Mesh empty;
    const cv::Point3f none = empty.centroid();
    EXPECT_TRUE(std::isnan(none.x) && std::isnan(none.y) && std::isnan(none.z));
    EXPECT_TRUE(empty.vertices.empty());

    Mesh colours = colouredTriangle(0);
    colours.colors = {{255, 0, 128}, {10, 11, 12}, {1, 2, 3}};
    colours.convertColorsToLinearRgb();
    EXPECT_EQ(colours.colors[0], cv::Vec3b(255, 0, 55)); // 128 decodes to 55.04, truncated
    colours.colors.pop_back();
    const cv::Vec3b before = colours.colors[0];
    colours.convertColorsToLinearRgb();
    EXPECT_EQ(colours.colors[0], before); // two colours for three vertices: nothing changes

    // Vertex normals weigh faces by area; an isolated vertex ends with NaN.
    Mesh tent;
    tent.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 2}, {5, 5, 5}};
    tent.faces = {Face(0, 1, 2), Face(0, 3, 1)};
    tent.computeVertexNormals();
    ASSERT_EQ(tent.normals.size(), 5u);
    expectNear(tent.normals[2], {0, 0, 1});
    expectNear(tent.normals[3], {0, 1, 0});
    // Vertex 0 is shared: the second face has twice the area.
    expectNear(tent.normals[0], cv::Point3f(0, 2, 1) * (1 / std::sqrt(5.f)));
    EXPECT_TRUE(std::isnan(tent.normals[4].x));

    Mesh faceless;
    faceless.vertices = {{0, 0, 0}};
    faceless.normals = {{1, 2, 3}};
    faceless.computeVertexNormals();
    expectNear(faceless.normals[0], {1, 2, 3});

    tent.faceNormals = {{9, 9, 9}, {9, 9, 9}, {9, 9, 9}};
    tent.faces[1][0] = -1;
    tent.computeFaceNormals();
    ASSERT_EQ(tent.faceNormals.size(), 2u); // sized to the face count
    expectNear(tent.faceNormals[0], {0, 0, 1});
    expectNear(tent.faceNormals[1], {9, 9, 9}); // invalid face keeps its entry
}

// A pose moves vertices by its world-to-camera transform and only rotates normals.
TEST(MeshTest, ApplyTransformMovesVerticesAndRotatesNormals)
{
    ntk::Pose3D pose;
    pose.applyTransformAfter(cv::Vec3f(1, 2, 3), cv::Vec3f(0.3f, -0.2f, 0.5f));
    Mesh mesh = colouredTriangle(0);
    mesh.normals[1] = cv::Point3f(1, 0, 0);
    const Mesh original = mesh;
    mesh.applyTransform(pose);
    for (int i = 0; i < 3; ++i)
        expectNear(mesh.vertices[i], pose.transformToCamera(original.vertices[i]));
    const cv::Point3f origin = pose.transformToCamera(cv::Point3f(0, 0, 0));
    for (int i = 0; i < 3; ++i) {
        expectNear(mesh.normals[i], pose.transformToCamera(original.normals[i]) - origin);
        EXPECT_NEAR(cv::norm(mesh.normals[i]), 1, kEps);
    }
}

// Qualities (plain and capped), barycentric weights and planes on small hand-checked triangles.
TEST(MeshTest, TriangleAndPlaneHelpers)
{
    const cv::Point3f a(0, 0, 0), b(1, 0, 0), c(0.5f, std::sqrt(3.f) / 2, 0);
    EXPECT_NEAR(ntk::triangleQuality(a, b, c), std::sqrt(3.f) / 2, kEps);
    EXPECT_EQ(ntk::triangleQuality(a, b, cv::Point3f(2, 0, 0)), 0.f);
    EXPECT_EQ(ntk::triangleQuality(a, a, c), 0.f);
    EXPECT_NEAR(ntk::triangleQuality(a, b, cv::Point3f(0, 0.01f, 0)), 0.01, 1e-4);
    // Capped: the cap above it, the same value to the bit below it and for degenerate triangles.
    EXPECT_EQ(ntk::triangleQuality(a, b, c, 0.3f, 0.31), 0.3f);
    for (const cv::Point3f& far : {cv::Point3f(0, 0.01f, 0), cv::Point3f(0.5f, 0.1f, 0), cv::Point3f(2, 0, 0)})
        EXPECT_EQ(ntk::triangleQuality(a, b, far, 0.3f, 0.31), ntk::triangleQuality(a, b, far));
    EXPECT_EQ(ntk::triangleQuality(a, a, c, 0.3f, 0.31), 0.f);
    // A mesh's face quality is that of its corners.
    Mesh faces;
    faces.vertices = {a, b, c, cv::Point3f(2, 0, 0), cv::Point3f(0, 1, 0)};
    faces.faces = {Face(0, 1, 2), Face(0, 1, 3), Face(0, 1, 4)};
    EXPECT_NEAR(faces.faceQuality(0), std::sqrt(3.f) / 2, kEps);
    EXPECT_EQ(faces.faceQuality(1), 0.f);
    EXPECT_NEAR(faces.faceQuality(2), 0.5f, kEps); // |cross| 1 over the hypotenuse squared, 2

    const std::array<cv::Point3f, 3> triangle = {a, cv::Point3f(2, 0, 0), cv::Point3f(0, 2, 0)};
    const cv::Vec3f atCorner = ntk::barycentricCoordinates(triangle, cv::Point3f(2, 0, 0));
    EXPECT_NEAR(atCorner[0], 0, kEps);
    EXPECT_NEAR(atCorner[1], 1, kEps);
    EXPECT_NEAR(atCorner[2], 0, kEps);
    const cv::Vec3f inside = ntk::barycentricCoordinates(triangle, cv::Point3f(0.5f, 0.5f, 0));
    EXPECT_NEAR(inside[0], 0.5, kEps);
    EXPECT_NEAR(inside[1], 0.25, kEps);
    EXPECT_NEAR(inside[2], 0.25, kEps);
    const cv::Vec3f outside = ntk::barycentricCoordinates(triangle, cv::Point3f(3, 3, 0));
    EXPECT_GT(outside[0] + outside[1] + outside[2], 1.5f); // unsigned areas

    const ntk::Plane throughPoints(cv::Point3f(0, 0, 1), cv::Point3f(1, 0, 1), cv::Point3f(0, 1, 1));
    EXPECT_NEAR(throughPoints.c, 1, kEps);
    EXPECT_NEAR(throughPoints.d, -1, kEps);
    const ntk::Plane fromNormal(cv::Point3f(0, 0, 2), cv::Point3f(5, 5, 1));
    EXPECT_DOUBLE_EQ(fromNormal.c, 2); // not normalised
    EXPECT_DOUBLE_EQ(fromNormal.d, -2);
    expectNear(fromNormal.normal(), {0, 0, 1});
    expectNear(fromNormal.intersectionWithLine(cv::Point3f(3, 4, -1), cv::Point3f(3, 4, 3)), {3, 4, 1});
    EXPECT_FALSE(std::isfinite(fromNormal.intersectionWithLine(a, b).x)); // parallel line

    const cv::Point3f normals[] = {{0, 0, 1}, {0, 0, -3}, {1, 2, 3}, {0.6f, 0.8f, 0}};
    for (const cv::Point3f& n : normals) {
        cv::Point3f u, v;
        ntk::planeBasisFromNormal(n, u, v);
        const cv::Point3f unitN = n * (1.f / float(cv::norm(n)));
        EXPECT_NEAR(cv::norm(u), 1, kEps);
        EXPECT_NEAR(cv::norm(v), 1, kEps);
        EXPECT_NEAR(u.dot(unitN), 0, kEps);
        EXPECT_NEAR(u.dot(v), 0, kEps);
        expectNear(u.cross(v), unitN);
    }
}

// Merging appends re-indexed faces; colours follow only a coloured receiver; a refused merge
// leaves the receiver exactly as it was.
TEST(MeshTest, MergeKeepsListsInStepOrRefusesWithoutChange)
{
    Mesh target = colouredTriangle(0);
    target.faceTexcoords.resize(1);
    target.merge(colouredTriangle(5));
    ASSERT_EQ(target.vertices.size(), 6u);
    EXPECT_EQ(target.colors.size(), 6u);
    EXPECT_EQ(target.normals.size(), 3u); // normals are not carried over
    EXPECT_FALSE(target.hasNormals());
    ASSERT_EQ(target.faces.size(), 2u);
    EXPECT_EQ(target.faces[1], Face(3, 4, 5));
    EXPECT_TRUE(target.faceTexcoords.empty());

    // Uncoloured receiver: the other's colours are ignored, no error.
    Mesh plain = colouredTriangle(0);
    plain.colors.clear();
    plain.merge(colouredTriangle(5));
    EXPECT_EQ(plain.vertices.size(), 6u);
    EXPECT_TRUE(plain.colors.empty());

    // Coloured receiver, uncoloured other: refused before anything changes.
    Mesh coloured = colouredTriangle(0);
    const Mesh before = coloured;
    Mesh other = colouredTriangle(5);
    other.colors.pop_back();
    try {
        coloured.merge(other);
        ADD_FAILURE() << "merge accepted a mesh without colours";
    } catch (const ntk::exception& e) {
        EXPECT_STREQ(e.what(), ": Cannot merge different kind of meshes, missing colors.");
    }
    EXPECT_EQ(coloured.vertices, before.vertices);
    EXPECT_EQ(coloured.colors, before.colors);
    EXPECT_EQ(coloured.faces, before.faces);

    // An empty receiver becomes a copy, texture and face texture coordinates included.
    Mesh source = colouredTriangle(0);
    source.texture = cv::Mat3b(2, 2, cv::Vec3b(1, 2, 3));
    source.faceTexcoords.resize(1);
    source.faceLabels = {4};
    Mesh empty;
    empty.merge(source);
    EXPECT_EQ(empty.vertices, source.vertices);
    EXPECT_EQ(empty.faceTexcoords.size(), 1u);
    EXPECT_EQ(empty.faceLabels, source.faceLabels);
    EXPECT_EQ(empty.texture.data, source.texture.data);

    // Merging a mesh with itself doubles it.
    Mesh self = colouredTriangle(0);
    self.merge(self);
    EXPECT_EQ(self.vertices.size(), 6u);
    EXPECT_EQ(self.faces[1], Face(3, 4, 5));
}

// Copies and clones copy the lists but share the texture pixels until one gets a new image.
TEST(MeshTest, CopiesShareTexturePixelsOnly)
{
    Mesh mesh = colouredTriangle(0);
    mesh.texture = cv::Mat3b(4, 4, cv::Vec3b(1, 2, 3));
    Mesh copy = mesh;
    ntk::Ptr<ntk::EventData> clone = mesh.clone();
    const Mesh* cloned = dynamic_cast<const Mesh*>(clone.get());
    ASSERT_NE(cloned, nullptr);
    EXPECT_EQ(cloned->vertices, mesh.vertices);
    EXPECT_EQ(copy.texture.data, mesh.texture.data);
    EXPECT_EQ(cloned->texture.data, mesh.texture.data);
    copy.vertices[0].x = 42;
    EXPECT_EQ(mesh.vertices[0].x, 0);
    copy.texture = cv::Mat3b(4, 4, cv::Vec3b(9, 9, 9));
    EXPECT_EQ(mesh.texture(0, 0), cv::Vec3b(1, 2, 3));

    mesh.faceLabels = {1};
    mesh.faceTexcoords.resize(1);
    mesh.computeEdges();
    mesh.clear();
    EXPECT_TRUE(mesh.vertices.empty() && mesh.faces.empty() && mesh.faceLabels.empty() &&
                mesh.faceTexcoords.empty() && mesh.edges.empty() && mesh.texture.empty());
}
