// Vertex colouring by colour means: subdivision, the view weights, the depth and silhouette
// tests and the running mean, on small scenes rendered with the offscreen renderer.

#include <marv/color/color_mean_vertex_coloring.h>

#include <testsupport/LogCapture.h>
#include <testsupport/SyntheticCamera.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/geometry/pose_3d.h>
#include <ntk/mesh/mesh.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr float kBigCells = 1.f; // "min_resolution" that leaves the test meshes as they are

testsupport::CameraIntrinsics intrinsics()
{
    testsupport::CameraIntrinsics k;
    k.fx = k.fy = 300;
    k.cx = 159.5;
    k.cy = 119.5;
    k.width = kWidth;
    k.height = kHeight;
    return k;
}

// A square of `size` metres in the plane z = `z`, facing +z, cut into n x n cells.
void addSquare(ntk::Mesh& mesh, float size, float z, int n)
{
    const int first = int(mesh.vertices.size());
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j)
            mesh.vertices.push_back({-size / 2 + size * j / n, -size / 2 + size * i / n, z});
    const auto at = [&](int i, int j) { return first + i * (n + 1) + j; };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            mesh.faces.emplace_back(at(i, j), at(i, j + 1), at(i + 1, j));
            mesh.faces.emplace_back(at(i, j + 1), at(i + 1, j + 1), at(i + 1, j));
        }
}

ntk::Mesh square(float size = 0.4f, int n = 20)
{
    ntk::Mesh mesh;
    addSquare(mesh, size, -1.f, n);
    return mesh;
}

// A keyframe whose uniform colour image (B, G, R) is seen from a camera at `eye` looking at the
// square's centre; the frame carries its own colour intrinsics and no calibration.
marv::FrameWithPose keyframe(const cv::Vec3b& bgr, const Eigen::Vector3d& eye, int width = kWidth,
                             bool withIntrinsics = true)
{
    auto frame = ntk::makePtr<ntk::RGBDImage>();
    frame->rawRgbRef() = cv::Mat3b(width * kHeight / kWidth, width, bgr);
    const testsupport::CameraIntrinsics k = intrinsics();
    if (withIntrinsics)
        frame->infoRef().frameSpecificUndistortedRgbIntrinsics =
            (cv::Mat_<double>(3, 3) << k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1);
    const Eigen::Vector3d up = std::abs(eye.y()) > 0.5 ? Eigen::Vector3d::UnitZ() : Eigen::Vector3d::UnitY();
    const ntk::Pose3D pose = testsupport::SyntheticCamera::lookAt(k, eye, Eigen::Vector3d(0, 0, -1), up).toPose();
    return marv::FrameWithPose(frame, pose);
}

// Camera 1 m from the square's centre, turned by `degrees` about the y axis (0: head-on).
Eigen::Vector3d eyeAt(double degrees)
{
    const double a = degrees * M_PI / 180;
    return Eigen::Vector3d(std::sin(a), 0, -1 + std::cos(a));
}

void colorize(const std::vector<marv::FrameWithPose>& keyframes, ntk::Mesh& mesh, float minResolution = kBigCells)
{
    marv::ColorMeanVertexColoring mapper;
    mapper.setParameter("min_resolution", minResolution);
    mapper.apply(keyframes, mesh);
}

float longestEdge(const ntk::Mesh& mesh)
{
    float longest = 0;
    for (const ntk::Face& f : mesh.faces)
        for (int k = 0; k < 3; ++k)
            longest = std::max(longest, float(cv::norm(mesh.vertices[size_t(f[k])] - mesh.vertices[size_t(f[(k + 1) % 3])])));
    return longest;
}

// Vertices well inside the square (away from the silhouette margin).
bool central(const cv::Point3f& p) { return std::abs(p.x) < 0.12f && std::abs(p.y) < 0.12f; }

TEST(ColorMeanVertexColoring, withoutKeyframesSubdividesAndLeavesTheMeshGrey)
{
    ntk::Mesh mesh = square(0.1f, 2);
    marv::ColorMeanVertexColoring mapper; // "min_resolution" absent: 0.005 m
    mapper.apply({}, mesh);
    EXPECT_LE(longestEdge(mesh), 0.005f + 1e-6f);
    EXPECT_GT(mesh.faces.size(), 400u);
    ASSERT_TRUE(mesh.hasColors());
    ASSERT_TRUE(mesh.hasNormals());
    ASSERT_TRUE(mesh.hasFaceLabels());
    for (const cv::Vec3b& c : mesh.colors)
        EXPECT_EQ(c, cv::Vec3b(127, 127, 127));
    for (int label : mesh.faceLabels)
        EXPECT_EQ(label, -1);
    EXPECT_NEAR(mesh.normals[0].z, 1.f, 1e-5f);
    EXPECT_TRUE(mesh.texture.empty());

    ntk::Mesh coarse = square(0.1f, 2);
    colorize({}, coarse, 0.01f);
    EXPECT_LT(coarse.faces.size(), mesh.faces.size());
    EXPECT_LE(longestEdge(coarse), 0.01f + 1e-6f);
    EXPECT_GT(longestEdge(coarse), 0.005f);
}

TEST(ColorMeanVertexColoring, subdivisionStopsAtTwoMillionFaces)
{
    ntk::Mesh mesh = square(2.f, 1);
    colorize({}, mesh, 0.0005f); // would need about 32 million faces
    EXPECT_GE(mesh.faces.size(), size_t(marv::ColorMeanVertexColoring::kMaxFaces));
    EXPECT_LE(mesh.faces.size(), size_t(marv::ColorMeanVertexColoring::kMaxFaces) + 1);
    EXPECT_GT(longestEdge(mesh), 0.0005f);
}

TEST(ColorMeanVertexColoring, blendsViewsByTheSquaredCosineOfTheirAngle)
{
    // First view black, second red (R = 250): the red share is w2 / (w1 + w2).
    struct Case
    {
        const char* name;
        double firstDegrees;
        double secondDegrees;
        float expectedRed;
        bool secondLabels;
    };
    const Case cases[] = {
        {"equalWeightsGiveTheMean", 0, 0, 125.f, true},
        {"sixtyDegreesWeighsAQuarter", 0, 60, 50.f, true},        // 0.25 / 1.25
        {"headOnAfterSixtyDegrees", 60, 0, 200.f, true},          // 1 / 1.25
        {"edgeOnAddsNothing", 0, 90, 0.f, false},
        {"fromBehindAddsNothing", 0, 180, 0.f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ntk::Mesh mesh = square();
        colorize({keyframe({0, 0, 0}, eyeAt(c.firstDegrees)), keyframe({0, 0, 250}, eyeAt(c.secondDegrees))}, mesh);
        int checked = 0;
        for (size_t v = 0; v < mesh.vertices.size(); ++v) {
            if (!central(mesh.vertices[v]))
                continue;
            ++checked;
            EXPECT_NEAR(mesh.colors[v][0], c.expectedRed, 2.f) << "vertex " << v;
            EXPECT_EQ(mesh.colors[v][1], 0);
        }
        EXPECT_GT(checked, 100);
        int secondLabels = 0;
        for (int label : mesh.faceLabels)
            secondLabels += label == 1;
        EXPECT_EQ(secondLabels > 0, c.secondLabels);
    }
}

TEST(ColorMeanVertexColoring, occludedCornersAndSilhouettesDropTheirFaces)
{
    // A small square in front of the big one hides its centre from a head-on view; 0.011 m
    // apart the hidden faces fail the depth test, 0.009 m apart they pass it.
    for (const float gap : {0.011f, 0.009f}) {
        SCOPED_TRACE(gap);
        ntk::Mesh mesh = square();
        const size_t backFaces = mesh.faces.size();
        addSquare(mesh, 0.2f, -1.f + gap, 10);
        colorize({keyframe({10, 20, 30}, eyeAt(0))}, mesh);
        int hiddenLabelled = 0, hiddenFaces = 0, silhouetteLabelled = 0, openLabelled = 0, openFaces = 0;
        for (size_t f = 0; f < backFaces; ++f) {
            float minX = 1, maxX = -1, minY = 1, maxY = -1;
            for (int k = 0; k < 3; ++k) {
                const cv::Point3f& p = mesh.vertices[size_t(mesh.faces[f][k])];
                minX = std::min(minX, p.x), maxX = std::max(maxX, p.x), minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
            }
            const float outer = std::max({std::abs(minX), std::abs(maxX), std::abs(minY), std::abs(maxY)});
            const bool labelled = mesh.faceLabels[f] == 0;
            if (outer < 0.08f) {
                ++hiddenFaces;
                hiddenLabelled += labelled;
            } else if (outer > 0.199f) {
                silhouetteLabelled += labelled; // corner on the outline: inside the eroded margin
            } else if (std::min({std::abs(minX), std::abs(minY)}) > 0.12f && outer < 0.16f) {
                ++openFaces;
                openLabelled += labelled;
            }
        }
        EXPECT_GT(hiddenFaces, 10);
        EXPECT_EQ(hiddenLabelled, gap > 0.01f ? 0 : hiddenFaces);
        EXPECT_EQ(silhouetteLabelled, 0);
        EXPECT_GT(openFaces, 4);
        EXPECT_EQ(openLabelled, openFaces);
    }
}

TEST(ColorMeanVertexColoring, leavesOutKeyframesItCannotProject)
{
    // Keyframe 0 is usable; a keyframe without intrinsics or calibration, and one whose image is
    // half the size, are left out with a warning instead of colouring (or crashing).
    testsupport::LogCapture log;
    ntk::Mesh mesh = square();
    colorize({keyframe({0, 0, 200}, eyeAt(0)), keyframe({200, 0, 0}, eyeAt(0), kWidth, false),
              keyframe({0, 200, 0}, eyeAt(0), kWidth / 2)},
             mesh);
    for (size_t v = 0; v < mesh.vertices.size(); ++v) {
        if (central(mesh.vertices[v])) {
            EXPECT_EQ(mesh.colors[v], cv::Vec3b(200, 0, 0)) << "vertex " << v;
        }
    }
    for (int label : mesh.faceLabels)
        EXPECT_LE(label, 0);
    EXPECT_NE(log.text().find("keyframe 1 has no colour calibration"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("keyframe 2 has a 160x120 colour image"), std::string::npos) << log.text();

    // With none usable, the mesh comes out as with no keyframe.
    ntk::Mesh alone = square();
    colorize({keyframe({200, 0, 0}, eyeAt(0), kWidth, false)}, alone);
    for (const cv::Vec3b& c : alone.colors)
        EXPECT_EQ(c, cv::Vec3b(127, 127, 127));
}

} // namespace
