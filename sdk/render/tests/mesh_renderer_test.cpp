/*
 * Draws a small synthetic room through the mesh renderer in an offscreen context and checks the
 * depth, normals and view that come back. Each test builds its own RoomRenderer and calls ready()
 * first, which sets up the renderer and uploads the room, or skips where there is no OpenGL.
 * roomCamera takes its numbers from the default camera of the reference depth scene, so rendered
 * and reference pictures can be compared pixel by pixel. Decoded depth is NaN where nothing was
 * drawn, whereas the raw depth texture keeps its cleared value there.
 */
#include "render/renderer/MeshRendererVboGLES2.h"

#include "base/geometry/Pose3.h"
#include "frames/camera/CameraModel.h"
#include "frames/images/DepthImage.h"
#include "render/gl/GLContext.h"
#include "render/gl/RenderTarget.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render_test_meshes.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/SyntheticDepthScene.h"

#include <GL/glew.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using bv::MeshRendererVboGLES2;

namespace {

// Normals go up with the positions and triangles; one of the tests reads rendered normals back.
constexpr uint32_t kFaceMask = bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles |
                               bv::GLMeshBuffers::kNormals;

KV::Intrinsics roomCamera()
{
    const kvtest::DepthSceneCamera c;
    // The five zeros are the distortion coefficients: the reference scene is compared with an
    // undistorted pinhole picture.
    return KV::Intrinsics(c.width, c.height, c.fx, c.fy, c.cx, c.cy, 0, 0, 0, 0, 0);
}

// A back wall at z = 3 and a floor at y = 1 (y down), both ending at x = 0.5: to the right of it
// the camera at the origin sees nothing.
bv::BigMesh roomMesh()
{
    bv::BigMesh mesh;
    // The wall's lower edge at y = 1 and the floor's far edge at z = 3 meet, so there is no gap
    // between them for a pixel to fall through.
    kvrendertest::addWall(mesh, -10.0f, 0.5f, -10.0f, 1.0f, 3.0f);
    kvrendertest::addFloor(mesh, -10.0f, 0.5f, 0.5f, 3.0f, 1.0f);
    return mesh;
}

// The renderer on the fixture's context with the room uploaded.
struct RoomRenderer {
    // Declared before the renderer, so the context object is constructed first and destroyed after
    // it.
    kvgltest::OffscreenGL gl{8, 8};
    MeshRendererVboGLES2 renderer;
    // Has to succeed before the renderer is used; on false the room has not been uploaded.
    bool ready()
    {
        if (!gl.ready() || !renderer.initialize(gl.context()))
            return false;
        renderer.uploadMesh(roomMesh(), kFaceMask);
        return true;
    }
};

} // namespace

TEST(MeshRendererVboGLES2, DepthFromPoseMatchesTheRoomWithinOneStepAndIsNaNWhereEmpty)
{
    RoomRenderer room;
    if (!room.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    const KV::Intrinsics intrinsics = roomCamera();
    kvtest::DepthScene scene;
    // The planes z = 3 and y = 1 in the form ax + by + cz + d = 0. They do not end at x = 0.5 as
    // the mesh does, so the loop below works out which side of that edge a pixel hits.
    scene.planes = {{0, 0, 1, -3}, {0, 1, 0, -1}};
    const std::vector<float> expected = kvtest::renderDepthMillimetres(kvtest::DepthSceneCamera(), scene);

    struct Case {
        float depthRange;
    };
    for (const Case c : {Case{10.0f}, Case{5.0f}}) {
        SCOPED_TRACE(testing::Message() << "depth range " << c.depthRange);
        DepthImage output;
        DepthImage frame;
        frame.metadata.timestamp = 12.5;
        ASSERT_TRUE(room.renderer.renderDepthFromPose(nullptr, frame, intrinsics, Pose3f::identity(), c.depthRange,
                                                      output));
        ASSERT_EQ(output.width, intrinsics.width);
        ASSERT_EQ(output.height, intrinsics.height);
        EXPECT_EQ(output.metadata.timestamp, 12.5);
        EXPECT_EQ(output.metadata.intrinsics.fx, intrinsics.fx);
        // The depth range is divided into 65536 steps: 10 m gives about 0.153 mm a step, 5 m about
        // 0.076 mm. The tolerance therefore tightens with the range.
        const float stepMm = c.depthRange * 1000.0f / 65536.0f;
        int compared = 0, empty = 0, wrong = 0;
        for (int y = 0; y < intrinsics.height; ++y)
            for (int x = 0; x < intrinsics.width; ++x) {
                const float want = expected[size_t(y) * intrinsics.width + x];
                const float got = *output.pixelAt(x, y);
                // The pixel's centre carried back to the reference depth, in metres. Hits between
                // 0.49 and 0.51 are left out, since a pixel on the mesh's edge may fall either
                // way.
                const float hitX = (x + 0.5f - intrinsics.cx) / intrinsics.fx * want * 0.001f;
                if (hitX < 0.49f) {
                    ++compared;
                    // Written as a negated comparison so that a NaN, for which every ordered
                    // comparison is false, counts as wrong.
                    wrong += !(std::fabs(got - want) <= 1.5f * stepMm);
                } else if (hitX > 0.51f) {
                    ++empty;
                    wrong += !std::isnan(got);
                }
            }
        // Both kinds of pixel must occur in number; otherwise zero wrong pixels would prove
        // little.
        EXPECT_GT(compared, 30000);
        EXPECT_GT(empty, 5000);
        EXPECT_EQ(wrong, 0);
    }
    // The same view from a pose 1 m to the left: the wall's end moves right by f / 3 pixels.
    DepthImage moved;
    ASSERT_TRUE(room.renderer.renderDepthFromPose(moved, intrinsics, Pose3f::fromTranslation(-1, 0, 0), 10.0f));
    // Seen from x = -1 the wall ends 1.5 m to the right at a depth of 3 m. The probes keep 3
    // pixels away from that column, clear of the rounding to int.
    const int edge = int(intrinsics.cx + intrinsics.fx * 1.5f / 3.0f);
    EXPECT_NEAR(*moved.pixelAt(edge - 3, 100), 3000.0f, 1.0f);
    EXPECT_TRUE(std::isnan(*moved.pixelAt(edge + 3, 100)));
    EXPECT_EQ(room.gl.takeGLError(), 0u);
}

TEST(MeshRendererVboGLES2, RenderAndReadDepthFlipsRowsToTopFirst)
{
    RoomRenderer room;
    if (!room.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    // Only the upper half of the image (y < 0) holds a wall.
    bv::BigMesh upper;
    kvrendertest::addWall(upper, -10.0f, 10.0f, -10.0f, 0.0f, 2.0f);
    // Takes the place of the room, whose floor would otherwise fill the lower rows that are
    // expected to be empty.
    room.renderer.uploadMesh(upper, kFaceMask);
    const KV::Intrinsics intrinsics = roomCamera();
    // renderAndReadDepth is given no size, so the renderer's own target is created at the camera's
    // size beforehand.
    ASSERT_TRUE(room.renderer.renderTarget().create(intrinsics.width, intrinsics.height));
    const KV::Matrix4 projection = bv::glProjectionMatrixFromIntrinsics(intrinsics, 0.05f, 20.0f);
    std::vector<float> depth;
    ASSERT_NE(room.renderer.renderAndReadDepth(projection, KV::Matrix4::identity(), 1.0f, false, 10.0f, nullptr,
                                               &depth),
              nullptr);
    ASSERT_EQ(depth.size(), size_t(intrinsics.width) * intrinsics.height);
    // GL hands rows out bottom first. Without the flip, row 10 would be empty and row 230 would
    // hold the wall.
    EXPECT_NEAR(depth[10 * intrinsics.width + 50], 2.0f, 0.001f);
    EXPECT_TRUE(std::isnan(depth[230 * intrinsics.width + 50]));
    // A depth scale multiplies the metres.
    ASSERT_NE(room.renderer.renderAndReadDepth(projection, KV::Matrix4::identity(), 1000.0f, true, 10.0f, nullptr,
                                               &depth),
              nullptr);
    EXPECT_NEAR(depth[10 * intrinsics.width + 50], 2000.0f, 1.0f);
    // Nothing uploaded: nothing drawn.
    room.renderer.releaseGpuMesh();
    EXPECT_EQ(room.renderer.renderAndReadDepth(projection, KV::Matrix4::identity(), 1.0f, false, 10.0f, nullptr),
              nullptr);
}

TEST(MeshRendererVboGLES2, RenderFromPoseKeepsDepthNormalsAndView)
{
    RoomRenderer room;
    if (!room.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    bv::RenderedDepth latest;
    // Nothing has been rendered from a pose yet, so there is no depth to hand out.
    EXPECT_FALSE(room.renderer.latestDepth(latest));
    const KV::Intrinsics intrinsics = roomCamera();
    const KV::Matrix4 projection = bv::glProjectionMatrixFromIntrinsics(intrinsics, 0.05f, 20.0f);
    const KV::Matrix4 view = bv::matrixOfPose(Pose3f::fromTranslation(0, 0, 1)); // the wall 4 m away
    ASSERT_TRUE(room.renderer.renderFromPose(projection, view, intrinsics.width, intrinsics.height));
    ASSERT_TRUE(room.renderer.latestDepth(latest));
    ASSERT_EQ(latest.width, intrinsics.width);
    // Index of row 50, column 40, with rows from the top; the normals hold three floats a pixel
    // and are indexed by three times this.
    const size_t at = 50 * size_t(intrinsics.width) + 40;
    EXPECT_NEAR(latest.depth[at], 4.0f, 0.002f);
    EXPECT_NEAR(latest.normals[3 * at + 0], 0.0f, 0.01f);
    EXPECT_NEAR(latest.normals[3 * at + 1], 0.0f, 0.01f);
    // The wall faces the camera, against the viewing direction +z, so its normal is (0, 0, -1).
    EXPECT_NEAR(latest.normals[3 * at + 2], -1.0f, 0.01f);
    EXPECT_TRUE(std::isnan(latest.depth[50 * size_t(intrinsics.width) + 300]));
    EXPECT_TRUE(latest.view.isApprox(view));

    // A caller's target the depth decoder cannot read (one byte a pixel) is refused.
    bv::RenderTarget gray;
    ASSERT_TRUE(gray.create(32, 24, bv::RenderTarget::SingleChannelTexture));
    // Both ways of drawing into a caller's target refuse it, one with false and the other with
    // null.
    EXPECT_FALSE(room.renderer.renderFromPose(projection, view, 32, 24, &gray));
    EXPECT_EQ(room.renderer.renderAndReadDepth(projection, view, 1.0f, true, 10.0f, &gray), nullptr);
    gray.release();
}

TEST(MeshRendererVboGLES2, SharingRenderersDrawTheSameMeshOnTwoThreads)
{
    RoomRenderer room;
    if (!room.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    std::unique_ptr<MeshRendererVboGLES2> sharing = room.renderer.createSharing();
    ASSERT_NE(sharing, nullptr);
    // The mesh itself is shared, not uploaded a second time, and creating the second renderer
    // leaves the caller's context current.
    EXPECT_EQ(sharing->gpuMesh(), room.renderer.gpuMesh());
    EXPECT_EQ(bv::currentGLContext(), room.gl.context());
    const KV::Intrinsics intrinsics = roomCamera();

    DepthImage mine, theirs;
    bool theirsRendered = false;
    std::thread other([&] {
        // A GL context is current per thread, so this thread has to take the sharing context
        // before drawing. If that fails, the assertion leaves only the lambda and theirsRendered
        // stays false for the check after the join.
        ASSERT_TRUE(bv::makeGLContextCurrent(sharing->context()));
        theirsRendered = sharing->renderDepthFromPose(theirs, intrinsics, Pose3f::identity(), 10.0f);
        // Let go before the thread ends, so that the main thread can later destroy the context.
        bv::makeGLContextCurrent(nullptr);
    });
    ASSERT_TRUE(room.renderer.renderDepthFromPose(mine, intrinsics, Pose3f::identity(), 10.0f));
    other.join();
    ASSERT_TRUE(theirsRendered);
    int differing = 0;
    for (int y = 0; y < intrinsics.height; ++y)
        for (int x = 0; x < intrinsics.width; ++x) {
            const float a = *mine.pixelAt(x, y), b = *theirs.pixelAt(x, y);
            // NaN is not equal to itself, so pixels empty in both pictures need their own test to
            // count as the same.
            differing += !(a == b || (std::isnan(a) && std::isnan(b)));
        }
    EXPECT_EQ(differing, 0);
    // Fetched before the reset because the renderer does not destroy the context: the test does so
    // itself, once the renderer is gone.
    bv::OpenGLContextWrapper* sharingContext = sharing->context();
    sharing.reset();
    EXPECT_EQ(bv::currentGLContext(), room.gl.context());
    bv::destroyGLContext(sharingContext);
}

TEST(MeshRendererVboGLES2, RenderIntoFramebufferWritesTheDepthTexture)
{
    RoomRenderer room;
    if (!room.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    const KV::Intrinsics intrinsics = roomCamera();
    constexpr float kNear = 0.05f, kFar = 20.0f;
    const KV::Matrix4 projection = bv::glProjectionMatrixFromIntrinsics(intrinsics, kNear, kFar);
    // Handed over without being created; the call makes its textures at the requested size.
    bv::RenderTarget target;
    GLint callerFramebuffer = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &callerFramebuffer);
    ASSERT_TRUE(room.renderer.renderIntoFramebuffer(target, projection, KV::Matrix4::identity(), intrinsics.width,
                                                    intrinsics.height));
    GLint after = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &after);
    EXPECT_EQ(after, callerFramebuffer);
    ASSERT_TRUE(target.depthTexture.isCreated());
    EXPECT_EQ(target.depthTexture.width(), intrinsics.width);
    // glGetTexImage writes width * height floats, so the vector has to have its full size
    // beforehand.
    std::vector<float> window(size_t(intrinsics.width) * intrinsics.height);
    target.depthTexture.bind();
    glGetTexImage(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, GL_FLOAT, window.data());
    target.depthTexture.unbind();
    // Window depth back to eye depth; rows bottom first: image row 50 (the wall) is texture row
    // height − 1 − 50. Where nothing was drawn the cleared depth 1 (the far plane) stays.
    const auto eyeDepth = [&](float d) {
        const float ndc = 2.0f * d - 1.0f;
        return 2.0f * kFar * kNear / (kFar + kNear - ndc * (kFar - kNear));
    };
    const size_t row = size_t(intrinsics.height - 1 - 50) * size_t(intrinsics.width);
    EXPECT_NEAR(eyeDepth(window[row + 40]), 3.0f, 0.01f);
    // Compared exactly, since a pixel that no triangle touched still holds the clear value itself.
    EXPECT_EQ(window[row + 300], 1.0f);
    bv::RenderTarget refused;
    // A width of zero is refused.
    EXPECT_FALSE(room.renderer.renderIntoFramebuffer(refused, projection, KV::Matrix4::identity(), 0, 8));
    target.release();
    EXPECT_EQ(room.gl.takeGLError(), 0u);
}
