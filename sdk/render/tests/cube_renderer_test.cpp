// The scanning-box overlay: its vertex lists, the outline hidden behind the measured surface, the
// highlight of measured points inside the box, and the public renderer over a synthetic depth
// frame of a table with an object on it.

#include "render/overlay/CubeOverlayRenderer.h"

#include "frames/camera/CameraModel.h"
#include "frames/depth/DepthFrameThat.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/SyntheticDepthScene.h"

#include <KV/CubeRenderer.h>
#include <KV/DepthFrame.h>
#include <KV/Intrinsics.h>

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using Point = bv::CubeOverlayRenderer::Point;

// A small depth camera; the framebuffer shows its view.
constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr float kFocal = 140.0f;
constexpr float kCx = 80.0f;
constexpr float kCy = 60.0f;
// The box: 0.4 × 0.3 × 0.5 m.
const std::array<float, 3> kBox = {0.4f, 0.3f, 0.5f};

KV::Intrinsics depthIntrinsics() { return KV::Intrinsics(kWidth, kHeight, kFocal, kFocal, kCx, kCy, 0, 0, 0, 0, 0); }

// A camera-to-world pose looking along +z from position c; its world-to-camera inverse.
Pose3f cameraAt(float x, float y, float z) { return Pose3f::fromTranslation(x, y, z); }

TEST(CubeOverlayGeometry, ListsFollowTheTableAndDoNotAccumulate)
{
    bv::CubeOverlayRenderer overlay;
    for (int call = 0; call < 2; ++call) {
        overlay.setCubeSize({1.0f, 2.0f, 3.0f}, 1.0f);
        ASSERT_EQ(overlay.outlineVertices().size(), 24u);
        ASSERT_EQ(overlay.faceStrips().size(), 24u);
        ASSERT_EQ(overlay.extendedFaceStrips().size(), 24u);
    }
    const std::vector<Point> outline = {
        {0, 0, 0}, {0, 2, 0}, {0, 2, 3}, {0, 0, 3}, {1, 0, 0}, {1, 2, 0}, {1, 2, 3}, {1, 0, 3},
        {0, 0, 0}, {1, 0, 0}, {1, 0, 3}, {0, 0, 3}, {0, 2, 0}, {1, 2, 0}, {1, 2, 3}, {0, 2, 3},
        {0, 0, 0}, {0, 2, 0}, {1, 2, 0}, {1, 0, 0}, {0, 0, 3}, {0, 2, 3}, {1, 2, 3}, {1, 0, 3}};
    EXPECT_EQ(overlay.outlineVertices(), outline);
    auto strips = [](float h) {
        return std::vector<Point>{{0, 0, 0}, {0, 0, 3}, {0, h, 0}, {0, h, 3}, {1, 0, 0}, {1, h, 0},
                                  {1, 0, 3}, {1, h, 3}, {0, 0, 0}, {1, 0, 0}, {0, 0, 3}, {1, 0, 3},
                                  {0, h, 0}, {0, h, 3}, {1, h, 0}, {1, h, 3}, {0, 0, 0}, {0, h, 0},
                                  {1, 0, 0}, {1, h, 0}, {0, 0, 3}, {1, 0, 3}, {0, h, 3}, {1, h, 3}};
    };
    EXPECT_EQ(overlay.faceStrips(), strips(2.0f));
    EXPECT_EQ(overlay.extendedFaceStrips(), strips(4.0f));
}

class CubeOverlayTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        m_gl.bindAndClear();
        m_overlay = std::make_unique<bv::CubeOverlayRenderer>();
        m_overlay->setCubeSize(kBox, 1.0f);
        const KV::Matrix4 projection = bv::glProjectionMatrixFromIntrinsics(depthIntrinsics(), 0.05f, 20.0f);
        const KV::Matrix4 identity;
        m_overlay->setProjection(projection.m, identity.m);
    }
    void TearDown() override
    {
        if (!m_gl.ready())
            return;
        m_overlay.reset();
        glDeleteTextures(GLsizei(m_textures.size()), m_textures.data());
        EXPECT_EQ(m_gl.takeGLError(), 0u);
    }

    // The measured depth: one value (millimetres) everywhere.
    void uniformDepth(float millimetres)
    {
        const std::vector<float> values(size_t(kWidth) * kHeight, millimetres);
        m_textures.push_back(kvgltest::makeTexture(0, kWidth, kHeight, GL_R32F, GL_RED, GL_FLOAT, values.data()));
        m_overlay->setDepthTexture(kWidth, kHeight, m_textures.back(), true);
    }
    // The largest alpha within a few pixels of an image pixel (row from the top).
    float alphaNear(int x, int row, int radius = 2) const
    {
        float best = 0.0f;
        for (int dy = -radius; dy <= radius; ++dy)
            for (int dx = -radius; dx <= radius; ++dx)
                best = std::max(best, m_gl.floatAt(x + dx, kHeight - 1 - (row + dy))[3]);
        return best;
    }
    std::array<float, 4> imagePixel(int x, int row) const { return m_gl.floatAt(x, kHeight - 1 - row); }

    kvgltest::OffscreenGL m_gl{kWidth, kHeight, true};
    std::unique_ptr<bv::CubeOverlayRenderer> m_overlay;
    std::vector<GLuint> m_textures;
};

// The camera one metre before the box's near face, centred on it: the near face's left edge
// (x = 0, depth 1 m) lies on column 80 − 0.2 · 140 = 52, rows 60 ± 21.
constexpr int kEdgeColumn = 52;
constexpr int kEdgeRow = 60;

TEST_F(CubeOverlayTest, OccludedOutlineVanishesBehindTheMeasuredSurfaceOnly)
{
    struct Case {
        const char* name;
        bool occlusionAware;
        float measured;
        bool drawn;
    };
    const Case cases[] = {
        {"nothing measured", true, 0.0f, true},
        {"measured beyond the valid range", true, 25000.0f, true},
        {"measured behind the edge", true, 3000.0f, true},
        {"measured in front of the edge", true, 500.0f, false},
        {"plain outline ignores the measurement", false, 500.0f, true},
    };
    const Pose3f worldToCamera = cameraAt(0.2f, 0.15f, -1.0f).inversed();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_gl.bindAndClear();
        uniformDepth(c.measured);
        m_overlay->occlusionAwareOutline = c.occlusionAware;
        m_overlay->opacity = 1.0f;
        m_overlay->renderOutline(worldToCamera, false);
        EXPECT_EQ(alphaNear(kEdgeColumn, kEdgeRow) > 0.5f, c.drawn);
    }
}

TEST_F(CubeOverlayTest, OutlineBlendsAtOrBelowTheBlendOpacityOnly)
{
    const Pose3f worldToCamera = cameraAt(0.2f, 0.15f, -1.0f).inversed();
    m_overlay->occlusionAwareOutline = false;
    struct Case {
        float opacity;
        float alpha; // over a transparent black background
    };
    // The edge belongs to two faces' loops and is drawn twice: blended, a² and then
    // a · a + a² · (1 − a); opaque, a both times.
    const float a = 0.95f;
    const Case cases[] = {{0.96f, 0.96f}, {a, a * a + a * a * (1.0f - a)}, {1.0f, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opacity);
        m_gl.bindAndClear();
        m_overlay->opacity = c.opacity;
        m_overlay->renderOutline(worldToCamera, false);
        EXPECT_NEAR(alphaNear(kEdgeColumn, kEdgeRow), c.alpha, 1e-3f);
        EXPECT_FALSE(glIsEnabled(GL_BLEND));
    }
    // Opacity 0: nothing drawn, no state touched.
    m_gl.bindAndClear();
    glEnable(GL_BLEND);
    m_overlay->opacity = 0.0f;
    m_overlay->renderOutline(worldToCamera, false);
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    glDisable(GL_BLEND);
    EXPECT_EQ(alphaNear(kEdgeColumn, kEdgeRow), 0.0f);
}

TEST_F(CubeOverlayTest, HighlightTakesTheSupportPlaneAndIgnoresMissingDepth)
{
    struct Case {
        const char* name;
        float cameraY; // the centre pixel's point lies at this y, z = 0.25
        float measured;
        bool supportPlane;
        bool highlighted;
    };
    const Case cases[] = {
        {"inside the box", 0.15f, 1250.0f, false, true},
        {"no measurement", 0.15f, 0.0f, false, false},
        {"above the box, no support plane", 0.45f, 1250.0f, false, false},
        {"above the box, support plane", 0.45f, 1250.0f, true, true},
        {"above the extended box", 0.65f, 1250.0f, true, false},
        {"beyond the box", 0.15f, 1600.0f, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_gl.bindAndClear();
        uniformDepth(c.measured);
        m_overlay->hasSupportPlane = c.supportPlane;
        glEnable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        m_overlay->renderHighlightedDepth(cameraAt(0.2f, c.cameraY, -1.0f).inversed(), 1.0f);
        const std::array<float, 4> centre = imagePixel(int(kCx), int(kCy));
        EXPECT_EQ(centre[3] > 0.5f, c.highlighted);
        if (c.highlighted) {
            EXPECT_NEAR(centre[0], 1.0f, 0.02f); // z = Z/2: red
            EXPECT_NEAR(centre[1], 0.0f, 0.02f);
        }
        // State as found, the cull face back to GL_BACK.
        EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
        EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
        EXPECT_FALSE(glIsEnabled(GL_BLEND));
        GLint cullFace = 0;
        glGetIntegerv(GL_CULL_FACE_MODE, &cullFace);
        EXPECT_EQ(cullFace, GLint(GL_BACK));
        GLint program = -1;
        glGetIntegerv(GL_CURRENT_PROGRAM, &program);
        EXPECT_EQ(program, 0);
        glDisable(GL_DEPTH_TEST);
    }
}

// A table (the plane y = 0.25) in front of a wall, an object on the table, seen from above the
// box's near face; the camera pose is camera to world.
TEST(CubeRendererTest, HighlightsExactlyTheMeasuredPointsInsideTheBox)
{
    kvgltest::OffscreenGL gl(kWidth, kHeight, true);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    const Pose3f pose = cameraAt(0.2f, 0.0f, -0.8f);
    kvtest::DepthSceneCamera camera;
    camera.width = kWidth;
    camera.height = kHeight;
    camera.fx = camera.fy = kFocal;
    camera.cx = kCx;
    camera.cy = kCy;
    kvtest::DepthScene scene;
    scene.planes = {{0.0f, 1.0f, 0.0f, -0.25f}, {0.0f, 0.0f, 1.0f, -2.0f}};
    scene.boxes = {{0.15f, 0.1f, 0.2f, 0.25f, 0.25f, 0.3f}};
    scene.rowPoses.assign(size_t(kHeight), pose);
    auto payload = std::make_shared<DepthFrameData>();
    kvtest::depthFrameFromMillimetres(*payload, camera, kvtest::renderDepthMillimetres(camera, scene), 0.0);
    const KV::DepthFrame frame(new KV::DepthFrame::That(payload));
    ASSERT_TRUE(frame.isValid());
    ASSERT_EQ(frame.width(), kWidth);
    ASSERT_EQ(frame.height(), kHeight);
    ASSERT_NE(frame.depthInMillimeters(), nullptr);
    const float* measured = frame.depthInMillimeters();

    KV::Matrix4 cameraPose;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            cameraPose.atRowCol(r, c) = pose.r(r, c);
    cameraPose.atRowCol(0, 3) = pose.m[9];
    cameraPose.atRowCol(1, 3) = pose.m[10];
    cameraPose.atRowCol(2, 3) = pose.m[11];
    {
        KV::CubeRenderer renderer;
        renderer.adjustCubeSize(kBox[0], kBox[1], kBox[2]);
        ASSERT_TRUE(renderer.setDepthFrame(frame));
        gl.bindAndClear();
        glEnable(GL_DEPTH_TEST);
        renderer.renderHighlightedDepthWithCameraPose(cameraPose, 1.0f);
        EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
        EXPECT_FALSE(glIsEnabled(GL_BLEND));
        EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
        glDisable(GL_DEPTH_TEST);
    }

    // Each pixel against its measured point: inside the box (away from its faces by a margin) is
    // tinted by the point's z, outside is left alone.
    constexpr float kMargin = 0.01f;
    int inside = 0, outside = 0, mismatches = 0;
    float nearestZ = 1.0f, farthestZ = 0.0f;
    for (int row = 0; row < kHeight; ++row)
        for (int x = 0; x < kWidth; ++x) {
            const float mm = measured[size_t(row) * kWidth + size_t(x)];
            const std::array<float, 4> got = gl.floatAt(x, kHeight - 1 - row);
            if (!(mm > 0.0f)) {
                mismatches += got[3] > 0.0f ? 1 : 0;
                continue;
            }
            const float d = mm * 0.001f;
            const float p[3] = {(x + 0.5f - kCx) / kFocal * d + pose.m[9], (row + 0.5f - kCy) / kFocal * d + pose.m[10],
                                d + pose.m[11]};
            bool in = true, clear = true;
            for (int a = 0; a < 3; ++a) {
                in = in && p[a] >= 0.0f && p[a] <= kBox[size_t(a)];
                clear = clear && std::abs(p[a]) > kMargin && std::abs(p[a] - kBox[size_t(a)]) > kMargin;
            }
            if (!clear)
                continue;
            if (!in) {
                ++outside;
                mismatches += got[3] > 0.0f ? 1 : 0;
                continue;
            }
            ++inside;
            const float t = 2.0f * p[2] / kBox[2];
            mismatches += got[3] > 0.99f ? 0 : 1;
            // A fixed-point framebuffer clamps the colour; this float one keeps it as written.
            EXPECT_NEAR(std::clamp(got[0], 0.0f, 1.0f), std::min(1.0f, t), 0.05f) << "pixel " << x << ", " << row;
            EXPECT_NEAR(std::clamp(got[1], 0.0f, 1.0f), std::clamp(t - 1.0f, 0.0f, 1.0f), 0.05f)
                << "pixel " << x << ", " << row;
            EXPECT_NEAR(got[2], 0.0f, 0.01f);
            nearestZ = std::min(nearestZ, p[2]);
            farthestZ = std::max(farthestZ, p[2]);
        }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(inside, 200);
    EXPECT_GT(outside, 1000);
    // The table runs through the whole box: black near z = 0, yellow near z = Z.
    EXPECT_LT(nearestZ, 0.05f);
    EXPECT_GT(farthestZ, 0.45f);
    EXPECT_EQ(gl.takeGLError(), 0u);
}

TEST(CubeRendererTest, RefusesFramesWithoutDepthOrContext)
{
    KV::CubeRenderer renderer;
    EXPECT_FALSE(renderer.setDepthFrame(KV::DepthFrame()));
    renderer.adjustCubeSize(1.0f, 1.0f, 1.0f);
    renderer.renderCubeOutlineWithCameraPose(KV::Matrix4(), true, true); // no context: nothing happens
}

} // namespace
