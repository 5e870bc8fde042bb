// The colouring scene through the scan tasks: "simple_colorize" then "inpaint_missing_colors",
// and "convert_to_per_vertex_colors" on a textured mesh, each run by the task manager with the
// program's own objects.

#include "coloring_scan.h"

#include <marv/color/texture_mapper.h>
#include <marv/reconstruct/keyframe_extractor.h>

#include <ntk/mesh/mesh.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Colour levels a vertex may be off its material: the keyframes are stored as JPEG, whose
// chroma subsampling moves saturated colours by up to about ten levels.
constexpr int kColorTolerance = 12;
// Mean error over all checked vertices, in levels.
constexpr double kMeanColorTolerance = 2.5;

using colortest::colorError;

class SimpleColorizeScene : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = new testsupport::TempDir("simple-colorize");
        s_scene = new testsupport::ColoringScene(testsupport::coloringScene());
    }
    static void TearDownTestSuite()
    {
        delete s_scene;
        delete s_dir;
    }

    // Vertices whose material is unambiguous and that the keyframes see clearly: floor away from
    // checker edges and objects, the box away from its edges and the floor, the sphere's upper
    // half (its lower half is seen only at grazing angles, next to the floor and the box).
    static bool unambiguous(const cv::Point3f& p)
    {
        const testsupport::ColoringScene& s = *s_scene;
        if (s.hiddenUnderBox(p))
            return false;
        const bool floor = std::abs(p.y - float(s.kFloorY)) < 1e-4f;
        if (floor)
            return s.checkerEdgeDistance(p) > 0.025f && std::abs(p.x) < 0.7f && std::abs(p.z) < 0.7f
                   && !(p.x > -0.48f && p.x < -0.12f && std::abs(p.z) < 0.18f) // around the box
                   && std::hypot(p.x - 0.3f, p.z) > 0.12f;                  // under the sphere
        if (std::abs(std::hypot(std::hypot(p.x - 0.3f, p.y - 0.25f), p.z) - 0.2f) < 1e-3f)
            return p.y > 0.27f;
        // Box sides: away from its edges.
        const auto near = [](float a, float b) { return std::abs(a - b) < 0.015f; };
        const int onEdges = near(p.x, -0.45f) + near(p.x, -0.15f) + near(p.z, -0.15f) + near(p.z, 0.15f)
                            + near(p.y, 0.35f) + near(p.y, 0.05f);
        return onEdges <= 1 && p.y > 0.1f;
    }

    static testsupport::TempDir* s_dir;
    static testsupport::ColoringScene* s_scene;
};

testsupport::TempDir* SimpleColorizeScene::s_dir = nullptr;
testsupport::ColoringScene* SimpleColorizeScene::s_scene = nullptr;

TEST_F(SimpleColorizeScene, colorsTheSceneThenInpaintsWhatNoKeyframeSaw)
{
    const testsupport::ColoringScene& scene = *s_scene;
    ntk::Mesh mesh = scene.mesh;
    ASSERT_GT(mesh.faces.size(), 180000u);
    // A closed cube inside the box: an island no keyframe sees and no colour reaches.
    const size_t islandStart = mesh.vertices.size();
    ntk::Mesh island;
    island.addCube(cv::Point3f(-0.3f, 0.2f, 0.f), cv::Point3f(0.05f, 0.05f, 0.05f), cv::Vec3b(9, 9, 9));
    mesh.merge(island);
    const ntk::Ptr<marv::Scan> scan = colortest::storeColoringScan(scene, mesh, s_dir->file("scene.mrvs"));
    ASSERT_TRUE(scan);

    // The mesh is finer than this already: no subdivision, so vertices keep their places.
    ASSERT_TRUE(colortest::runAction("simple_colorize", scan, {{QString("min_resolution"), QVariant(0.1)}}));
    const ntk::Mesh colored = scan->processedMesh()->mesh();
    ASSERT_EQ(colored.vertices.size(), mesh.vertices.size());
    ASSERT_TRUE(colored.hasFaceLabels());
    ASSERT_TRUE(colored.texture.empty());

    int checked = 0, grey = 0, wrong = 0;
    double errorSum = 0;
    for (size_t v = 0; v < islandStart; ++v) {
        const cv::Point3f& p = colored.vertices[v];
        if (!unambiguous(p))
            continue;
        ++checked;
        if (colored.colors[v] == cv::Vec3b(127, 127, 127)) {
            ++grey;
            continue;
        }
        const int error = colorError(colored.colors[v], scene.trueColor(p));
        errorSum += error;
        wrong += error > kColorTolerance;
    }
    EXPECT_GT(checked, 30000);
    // Where one object hides another, a vertex can pass the 1 cm depth test while its bilinear
    // sample reaches over the occluding edge: a few vertices take some of the other colour.
    EXPECT_LT(wrong, checked / 500);
    EXPECT_LT(errorSum / checked, kMeanColorTolerance);
    EXPECT_EQ(grey, 0);

    int labelled = 0, hiddenLabelled = 0;
    for (size_t f = 0; f < colored.faces.size(); ++f) {
        const int label = colored.faceLabels[f];
        EXPECT_GE(label, -1);
        EXPECT_LT(label, 8);
        labelled += label >= 0;
        bool hidden = true;
        for (int k = 0; k < 3; ++k)
            hidden = hidden && scene.hiddenUnderBox(colored.vertices[size_t(colored.faces[f][k])], 0.02f);
        hiddenLabelled += hidden && label >= 0;
        // A labelled face's corners are all coloured.
        for (int k = 0; k < 3 && label >= 0; ++k) {
            EXPECT_NE(colored.colors[size_t(colored.faces[f][k])], cv::Vec3b(127, 127, 127));
        }
    }
    EXPECT_GT(labelled, int(colored.faces.size()) / 2);
    EXPECT_EQ(hiddenLabelled, 0);
    for (size_t v = islandStart; v < colored.vertices.size(); ++v)
        EXPECT_EQ(colored.colors[v], cv::Vec3b(127, 127, 127));

    ASSERT_TRUE(colortest::runAction("inpaint_missing_colors", scan));
    const ntk::Mesh filled = scan->processedMesh()->mesh();
    ASSERT_EQ(filled.vertices.size(), colored.vertices.size());
    int stillGrey = 0;
    for (size_t v = 0; v < islandStart; ++v)
        stillGrey += filled.colors[v] == cv::Vec3b(127, 127, 127);
    EXPECT_EQ(stillGrey, 0);
    for (size_t v = islandStart; v < filled.vertices.size(); ++v)
        EXPECT_EQ(filled.colors[v], cv::Vec3b(0, 0, 0)) << "unreachable island turns black";
    // The floor under the box takes floor colours from around it.
    for (size_t v = 0; v < islandStart; ++v) {
        if (scene.hiddenUnderBox(filled.vertices[v])) {
            EXPECT_NE(filled.colors[v], cv::Vec3b(0, 0, 0));
        }
    }
}

TEST_F(SimpleColorizeScene, convertsATexturedMeshBackToItsTextureColours)
{
    // The box's sides, textured with the first keyframe's image where they project into it.
    const testsupport::ColoringScene& scene = *s_scene;
    const ntk::Ptr<marv::Scan> scan = colortest::storeColoringScan(scene, ntk::Mesh(), s_dir->file("textured.mrvs"));
    ASSERT_TRUE(scan);
    std::vector<marv::FrameWithPose> keyframes;
    marv::KeyframeExtractor().extractKeyframes(*scan, keyframes);
    ASSERT_EQ(keyframes.size(), scene.cameras.size());
    ntk::Pose3D pose;
    ASSERT_TRUE(marv::keyframeColorPose(keyframes[0], pose));
    const cv::Mat3b image = marv::keyframeColorImage(keyframes[0]);

    ntk::Mesh mesh;
    std::vector<int> vertexOf(scene.mesh.vertices.size(), -1);
    for (const ntk::Face& face : scene.mesh.faces) {
        bool onBox = true;
        for (int k = 0; k < 3; ++k) {
            const cv::Point3f& p = scene.mesh.vertices[size_t(face[k])];
            onBox = onBox && p.x > -0.4501f && p.x < -0.1499f && p.y > 0.0501f && std::abs(p.z) < 0.1501f;
        }
        if (!onBox)
            continue;
        ntk::Face copy;
        ntk::FaceTexcoords uv;
        bool inside = true;
        for (int k = 0; k < 3; ++k) {
            int& v = vertexOf[size_t(face[k])];
            if (v < 0) {
                v = int(mesh.vertices.size());
                mesh.vertices.push_back(scene.mesh.vertices[size_t(face[k])]);
                mesh.colors.push_back(cv::Vec3b(1, 2, 3));
            }
            copy[k] = v;
            const cv::Point3f q = pose.projectToImage(mesh.vertices[size_t(v)]);
            uv.u[k] = q.x / image.cols;
            uv.v[k] = q.y / image.rows;
            inside = inside && q.x >= 0 && q.y >= 0 && q.x < image.cols - 1 && q.y < image.rows - 1;
        }
        mesh.faces.push_back(copy);
        mesh.faceTexcoords.push_back(uv);
        mesh.faceLabels.push_back(inside ? 0 : -1);
    }
    mesh.texture = image.clone();
    ASSERT_GT(mesh.faces.size(), 20000u);
    scan->setProcessedMesh(ntk::makePtr<marv::Mesh>(mesh));

    ASSERT_TRUE(colortest::runAction("convert_to_per_vertex_colors", scan));
    const ntk::Mesh converted = scan->processedMesh()->mesh();
    EXPECT_GT(converted.faces.size(), 2 * mesh.faces.size()); // 6 mm cells split below 3 mm
    EXPECT_TRUE(converted.texture.empty());
    EXPECT_TRUE(converted.faceTexcoords.empty());
    ASSERT_EQ(converted.faceLabels.size(), converted.faces.size());

    // A vertex all of whose faces are textured takes the texel at its truncated projection.
    std::vector<bool> allTextured(converted.vertices.size(), true);
    for (size_t f = 0; f < converted.faces.size(); ++f)
        for (int k = 0; k < 3; ++k)
            allTextured[size_t(converted.faces[f][k])] =
                allTextured[size_t(converted.faces[f][k])] && converted.faceLabels[f] == 0;
    int checked = 0;
    for (size_t v = 0; v < converted.vertices.size(); ++v) {
        if (!allTextured[v])
            continue;
        const cv::Point3f q = pose.projectToImage(converted.vertices[v]);
        const cv::Vec3b bgr = image(int(q.y), int(q.x));
        ++checked;
        EXPECT_LE(colorError(converted.colors[v], cv::Vec3b(bgr[2], bgr[1], bgr[0])), 1) << "vertex " << v;
    }
    EXPECT_GT(checked, 10000);
}

} // namespace
