// Conversion of labelled, textured meshes into finer meshes with per-vertex colours.

#include <marv/color/vertex_colorizer.h>

#include <testsupport/MeshShapes.h>

#include <ntk/mesh/mesh.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr int kColumns = 640;
constexpr int kRows = 480;

// A camera at the origin looking along -z, 500 pixels of focal length.
ntk::Pose3D camera()
{
    ntk::Pose3D pose;
    pose.setCameraParameters(500, 500, 320, 240);
    return pose;
}

// Smooth texture: blue grows with the column, green with the row, red constant (B, G, R).
cv::Mat3b gradientTexture()
{
    cv::Mat3b texture(kRows, kColumns);
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kColumns; ++c)
            texture(r, c) = cv::Vec3b(uchar(c / 3), uchar(r / 2), 100);
    return texture;
}

// The colour the gradient texture holds where `p` projects (R, G, B).
cv::Vec3f textureColorAt(const cv::Point3f& p)
{
    const cv::Point3f q = camera().projectToImage(p);
    return cv::Vec3f(100.f, q.y / 2.f, q.x / 3.f);
}

// Two triangles 1 m in front of the camera, `size` metres wide, vertex colours red, green, blue
// and white, label 0, texture coordinates where each corner projects into the gradient texture.
ntk::Mesh texturedSquare(float size)
{
    ntk::Mesh mesh;
    mesh.vertices = {{-size / 2, -size / 2, -1}, {size / 2, -size / 2, -1}, {size / 2, size / 2, -1}, {-size / 2, size / 2, -1}};
    mesh.colors = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    mesh.faceLabels = {0, 0};
    mesh.texture = gradientTexture();
    for (const ntk::Face& face : mesh.faces) {
        ntk::FaceTexcoords uv;
        for (int k = 0; k < 3; ++k) {
            const cv::Point3f q = camera().projectToImage(mesh.vertices[size_t(face.indices[k])]);
            uv.u[k] = q.x / kColumns;
            uv.v[k] = q.y / kRows;
        }
        mesh.faceTexcoords.push_back(uv);
    }
    return mesh;
}

std::vector<marv::FrameWithPose> oneKeyframe()
{
    return {marv::FrameWithPose(ntk::Ptr<ntk::RGBDImage>(), camera())};
}

// Barycentric blend of the square's old colours at `p` (the point lies in one of its faces).
cv::Vec3f barycentricColorOf(const ntk::Mesh& square, const cv::Point3f& p)
{
    for (const ntk::Face& face : square.faces) {
        const cv::Point3f a = square.vertices[size_t(face[0])], b = square.vertices[size_t(face[1])],
                          c = square.vertices[size_t(face[2])];
        const auto area = [](cv::Point3f x, cv::Point3f y, cv::Point3f z) {
            return 0.5f * float(cv::norm((y - x).cross(z - x)));
        };
        const float total = area(a, b, c);
        const float wa = area(p, b, c) / total, wb = area(a, p, c) / total, wc = area(a, b, p) / total;
        if (std::abs(wa + wb + wc - 1.f) > 1e-3f)
            continue;
        cv::Vec3f color(0, 0, 0);
        const float w[3] = {wa, wb, wc};
        for (int k = 0; k < 3; ++k) {
            const cv::Vec3b o = square.colors[size_t(face[k])];
            color += w[k] * cv::Vec3f(o[0], o[1], o[2]);
        }
        return color;
    }
    return cv::Vec3f(-1000, -1000, -1000);
}

float maxChannelError(const cv::Vec3b& got, const cv::Vec3f& expected)
{
    float worst = 0;
    for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(float(got[c]) - expected[c]));
    return worst;
}

void expectStrippedResult(const ntk::Mesh& mesh)
{
    EXPECT_TRUE(mesh.texture.empty());
    EXPECT_TRUE(mesh.faceTexcoords.empty());
    EXPECT_TRUE(mesh.texcoords.empty());
    EXPECT_EQ(mesh.faceLabels.size(), mesh.faces.size());
    EXPECT_TRUE(mesh.hasColors());
    EXPECT_TRUE(mesh.hasNormals());
}

TEST(VertexColorizer, leavesMeshesWithoutOneLabelPerFaceUntouched)
{
    // A third face on the edge (0, 2) makes the mesh non-manifold; it must survive as well.
    for (const std::vector<int>& labels : {std::vector<int>{}, std::vector<int>{0, 0}}) {
        ntk::Mesh mesh = texturedSquare(0.02f);
        mesh.vertices.push_back({0, 0, -1.01f});
        mesh.colors.push_back({9, 9, 9});
        mesh.faces.push_back({0, 2, 4});
        mesh.faceTexcoords.push_back(mesh.faceTexcoords.back());
        mesh.faceLabels = labels;
        const ntk::Mesh before = mesh;
        marv::VertexColorizer().apply(oneKeyframe(), mesh);
        EXPECT_EQ(mesh.faces.size(), 3u);
        EXPECT_EQ(mesh.vertices, before.vertices);
        EXPECT_EQ(mesh.colors, before.colors);
        EXPECT_FALSE(mesh.texture.empty());
    }
}

TEST(VertexColorizer, samplesTheTextureOfLabelledFaces)
{
    ntk::Mesh mesh = texturedSquare(0.02f);
    marv::VertexColorizer().apply(oneKeyframe(), mesh);
    ASSERT_GT(mesh.vertices.size(), 40u); // 0.02 m edges split below 0.003 m
    expectStrippedResult(mesh);
    for (int label : mesh.faceLabels)
        EXPECT_EQ(label, 0);
    for (size_t v = 0; v < mesh.vertices.size(); ++v)
        // Truncated texture positions and bilinear blending: about one pixel of the gradient.
        EXPECT_LE(maxChannelError(mesh.colors[v], textureColorAt(mesh.vertices[v])), 1.5f) << "vertex " << v;
}

TEST(VertexColorizer, blendsOldColoursWhereNoTextureApplies)
{
    struct Case
    {
        const char* name;
        bool keepTexture;
        bool keepTexcoords;
        int label;
    };
    const Case cases[] = {
        {"labelledWithoutTexture", false, true, 0},
        {"texturedWithoutFaceTexcoords", true, false, 0},
        {"unlabelledOnTexturedMesh", true, true, -1},
        {"labelNamingNoKeyframe", true, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ntk::Mesh square = texturedSquare(0.02f);
        ntk::Mesh mesh = square;
        if (!c.keepTexture)
            mesh.texture = cv::Mat3b();
        if (!c.keepTexcoords)
            mesh.faceTexcoords.clear();
        mesh.faceLabels.assign(2, c.label);
        marv::VertexColorizer().apply(oneKeyframe(), mesh);
        ASSERT_GT(mesh.vertices.size(), 40u);
        expectStrippedResult(mesh);
        for (int label : mesh.faceLabels)
            EXPECT_EQ(label, c.label);
        for (size_t v = 0; v < mesh.vertices.size(); ++v)
            EXPECT_LE(maxChannelError(mesh.colors[v], barycentricColorOf(square, mesh.vertices[v])), 1.f)
                << "vertex " << v;
    }
}

TEST(VertexColorizer, cornersOutsideTheTextureKeepTheirColour)
{
    ntk::Mesh mesh = texturedSquare(0.02f);
    // Shift every texture coordinate by a full texture width: all corners land outside.
    for (ntk::FaceTexcoords& uv : mesh.faceTexcoords)
        for (float& u : uv.u)
            u -= 1.f;
    const std::vector<cv::Vec3b> before = mesh.colors;
    marv::VertexColorizer().apply(oneKeyframe(), mesh);
    ASSERT_GT(mesh.vertices.size(), 4u);
    for (size_t v = 0; v < before.size(); ++v)
        EXPECT_EQ(mesh.colors[v], before[v]);
    for (size_t v = before.size(); v < mesh.vertices.size(); ++v)
        EXPECT_EQ(mesh.colors[v], cv::Vec3b(0, 0, 0)); // new vertices start black
}

TEST(VertexColorizer, shortEdgesKeepTheMeshButRecomputeItsColours)
{
    ntk::Mesh mesh = texturedSquare(0.002f); // diagonal 0.0028 m: nothing to split
    const ntk::Mesh before = mesh;
    marv::VertexColorizer().apply(oneKeyframe(), mesh);
    EXPECT_EQ(mesh.vertices, before.vertices);
    ASSERT_EQ(mesh.faces.size(), before.faces.size());
    expectStrippedResult(mesh);
    for (size_t v = 0; v < mesh.vertices.size(); ++v)
        EXPECT_LE(maxChannelError(mesh.colors[v], textureColorAt(mesh.vertices[v])), 1.5f);
    EXPECT_NE(mesh.colors, before.colors);
}

} // namespace
