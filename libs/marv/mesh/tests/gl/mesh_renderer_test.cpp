// The offscreen mesh renderer: colour and depth read-back, vertex records, read-back regions,
// near and far estimates and the orthographic mapping.

#include "gl_test_support.h"

#include <marv/mesh/mesh_renderer.h>
#include <marv/mesh/offscreen_gl_pixel_buffer.h>

#include <ntk/mesh/mesh.h>

#include <gtest/gtest.h>

namespace {

// Width and height differ, so that swapped rows and columns show up.
constexpr int kWidth = 160, kHeight = 120;
// Red, green, blue, alpha. Images are read back as blue, green, red, alpha in bytes, so this
// colour appears as (0.6, 0.4, 0.2) x 255 = (153, 102, 51) with alpha 255.
const float kBackground[4] = {0.2f, 0.4f, 0.6f, 1.f};

// A square of side 1 m facing the camera at depth `depth`, centred on the optical axis.
ntk::Mesh square(float depth, const cv::Vec3b& color)
{
    ntk::Mesh mesh;
    // The corners run counter-clockwise as the camera sees them. A negative depth puts the square
    // behind the camera, which the near and far test uses.
    mesh.vertices = {{-0.5f, -0.5f, -depth}, {0.5f, -0.5f, -depth}, {0.5f, 0.5f, -depth}, {-0.5f, 0.5f, -depth}};
    mesh.colors.assign(4, color);
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    return mesh;
}

ntk::Pose3D perspective()
{
    ntk::Pose3D pose;
    // With a focal length of 100 pixels, 1 m at a depth of 2 m covers 100 / 2 = 50 pixels.
    pose.setCameraParameters(100, 100, kWidth / 2.0, kHeight / 2.0);
    return pose;
}

TEST(MeshRenderer, readsBackColourAndDepthOfASquareInFront)
{
    // The renderer is a local of the worker's function, so it is created, used and destroyed on
    // that one thread. A failing ASSERT leaves only this function; the main thread then still
    // joins the worker.
    gltest::runOnWorker([] {
        ntk::MeshRenderer renderer(kWidth, kHeight, 1.f, kBackground);
        ASSERT_TRUE(renderer.isValid()) << renderer.error().toStdString();
        const ntk::Mesh mesh = square(2.f, cv::Vec3b(200, 100, 50));
        renderer.setMesh(mesh);
        const ntk::Pose3D pose = perspective();
        renderer.setPose(pose);
        cv::Mat4b image(kHeight, kWidth, cv::Vec4b(0, 0, 0, 0));
        renderer.renderToImage(image);
        // The square covers ±25 pixels around the centre.
        EXPECT_EQ(image(kHeight / 2, kWidth / 2), cv::Vec4b(50, 100, 200, 255));
        EXPECT_NEAR(renderer.depthBuffer()(kHeight / 2, kWidth / 2), 2.f, 1e-4);
        // Depth is measured along the optical axis, not along the pixel's ray: 20 pixels off in
        // both directions the ray would be about 2.08 m long, yet 2 m is expected.
        EXPECT_NEAR(renderer.depthBuffer()(kHeight / 2 + 20, kWidth / 2 - 20), 2.f, 1e-4);
        // Background: the clear colour, alpha 255, depth 0.
        EXPECT_EQ(image(2, 2), cv::Vec4b(153, 102, 51, 255));
        EXPECT_EQ(renderer.depthBuffer()(2, 2), 0.f);
        // The square ends 25 pixels from the centre, so 30 is just outside it.
        EXPECT_EQ(renderer.depthBuffer()(kHeight / 2, kWidth / 2 + 30), 0.f);
    });
}

TEST(MeshRenderer, imageRowsRunDownwardsAsThePoseProjects)
{
    gltest::runOnWorker([] {
        ntk::MeshRenderer renderer(kWidth, kHeight, 1.f, kBackground);
        ASSERT_TRUE(renderer.isValid());
        // A small triangle up and to the right of the axis.
        ntk::Mesh mesh;
        // The shape lies off both axes on purpose: a centred square looks the same when the image
        // is upside down.
        mesh.vertices = {{0.3f, 0.3f, -2.f}, {0.6f, 0.3f, -2.f}, {0.45f, 0.6f, -2.f}};
        mesh.colors.assign(3, cv::Vec3b(255, 255, 255));
        mesh.faces = {{0, 1, 2}};
        renderer.setMesh(mesh);
        const ntk::Pose3D pose = perspective();
        renderer.setPose(pose);
        cv::Mat4b image(kHeight, kWidth, cv::Vec4b(0, 0, 0, 0));
        renderer.renderToImage(image);
        const cv::Point3f centroid(0.45f, 0.4f, -2.f);
        // The centroid lands at column 80 + 100 x 0.45 / 2 = 102.5 and row 60 - 100 x 0.4 / 2 =
        // 40. The mirrored row is then 120 - 40 = 80.
        const cv::Point3f pixel = pose.projectToImage(centroid);
        EXPECT_EQ(image(int(pixel.y), int(pixel.x)), cv::Vec4b(255, 255, 255, 255)) << pixel.x << "," << pixel.y;
        // The mirrored place below the axis stays empty.
        EXPECT_EQ(image(kHeight - int(pixel.y), int(pixel.x)), cv::Vec4b(153, 102, 51, 255));
    });
}

TEST(MeshRenderer, packsVertexRecordsByTheAttributesPresent)
{
    gltest::runOnWorker([] {
        ntk::MeshRenderer renderer(kWidth, kHeight, 1.f, kBackground);
        ASSERT_TRUE(renderer.isValid());
        struct Case
        {
            bool colors, texcoords, wrongColorCount;
            int stride, texcoordOffset;
        };
        // A position takes 12 bytes, a colour 4 and a texture coordinate 8, packed in that order:
        // all three make 24, with the texture coordinate at 12 + 4 = 16. Without colours it moves
        // up to 12. An offset of -1 means that none is checked.
        const Case cases[] = {{false, false, false, 12, -1}, {true, false, false, 16, -1},
                              {true, true, false, 24, 16},   {false, true, false, 20, 12},
                              {true, false, true, 12, -1}};
        for (const Case& c : cases) {
            ntk::Mesh mesh = square(2.f, cv::Vec3b(1, 2, 3));
            if (!c.colors)
                mesh.colors.clear();
            // Three colours for four vertices: the renderer drops the colours altogether, and the
            // record shrinks to the bare position. This flag needs colors to be set as well,
            // because pop_back on an empty vector is undefined.
            if (c.wrongColorCount)
                mesh.colors.pop_back();
            if (c.texcoords)
                mesh.texcoords.assign(4, cv::Point2f(0.5f, 0.5f));
            renderer.setMesh(mesh);
            EXPECT_EQ(renderer.stride(), c.stride);
            EXPECT_EQ(renderer.hasColors(), c.colors && !c.wrongColorCount);
            if (c.texcoordOffset >= 0) {
                EXPECT_EQ(renderer.texcoordOffset(), c.texcoordOffset);
            }
        }
        // A mesh without faces is drawn as points.
        ntk::Mesh points;
        points.vertices = {{0, 0, -2}};
        points.colors = {cv::Vec3b(255, 0, 0)};
        renderer.setMesh(points);
        EXPECT_FALSE(renderer.hasFaces());
        // Explicit planes at 1 m and 3 m enclose the point at 2 m, so this step does not depend on
        // the estimate.
        const float nearPlane = 1.f, farPlane = 3.f;
        renderer.setPose(perspective(), &nearPlane, &farPlane);
        cv::Mat4b image(kHeight, kWidth, cv::Vec4b(0, 0, 0, 0));
        renderer.renderToImage(image);
        // One pixel next to the centre (the point lies on a pixel corner).
        int red = 0;
        // The point projects to (80, 60), where four pixels meet. Which of them is drawn is left
        // open; exactly one must be.
        for (int r = kHeight / 2 - 1; r <= kHeight / 2; ++r)
            for (int c = kWidth / 2 - 1; c <= kWidth / 2; ++c)
                red += image(r, c) == cv::Vec4b(0, 0, 255, 255) ? 1 : 0;
        EXPECT_EQ(red, 1);
    });
}

TEST(MeshRenderer, clampsTheRegionAndReadsBackOnlyInsideIt)
{
    gltest::runOnWorker([] {
        ntk::MeshRenderer renderer(kWidth, kHeight, 1.f, kBackground);
        ASSERT_TRUE(renderer.isValid());
        // The rectangle reaches 5 pixels beyond the image on each side and is cut back to the full
        // 160 x 120.
        renderer.setRegionOfInterest(cv::Rect(-5, -5, kWidth + 10, kHeight + 10));
        EXPECT_EQ(renderer.regionOfInterest(), cv::Rect(0, 0, kWidth, kHeight));

        const ntk::Mesh mesh = square(2.f, cv::Vec3b(200, 100, 50));
        renderer.setMesh(mesh);
        renderer.setPose(perspective());
        // The region covers columns 70 to 89. Column 95, checked below, is inside the square but
        // outside the region, so only the region can keep it from being written.
        renderer.setRegionOfInterest(cv::Rect(kWidth / 2 - 10, kHeight / 2 - 10, 20, 20));
        // The value 7 occurs in neither the square nor the background, so a pixel that still has
        // it was not written, not even by clearing.
        cv::Mat4b image(kHeight, kWidth, cv::Vec4b(7, 7, 7, 7));
        renderer.renderToImage(image);
        EXPECT_EQ(image(kHeight / 2, kWidth / 2), cv::Vec4b(50, 100, 200, 255));
        EXPECT_EQ(image(kHeight / 2, kWidth / 2 + 15), cv::Vec4b(7, 7, 7, 7)); // outside: untouched
        EXPECT_NEAR(renderer.depthBuffer()(kHeight / 2, kWidth / 2), 2.f, 1e-4);
        EXPECT_EQ(renderer.depthBuffer()(kHeight / 2, kWidth / 2 + 15), 0.f); // outside: zero
    });
}

TEST(MeshRenderer, estimatesNearAndFarFromTheFaces)
{
    gltest::runOnWorker([] {
        ntk::MeshRenderer renderer(kWidth, kHeight, 1.f, kBackground);
        ASSERT_TRUE(renderer.isValid());
        const ntk::Mesh front = square(2.f, cv::Vec3b(1, 1, 1));
        renderer.setMesh(front);
        renderer.setPose(perspective());
        // The square has a single depth, so both planes come from 2 m, with a margin of 10 percent
        // on either side: 1.8 and 2.2.
        EXPECT_FLOAT_EQ(renderer.nearPlane(), 0.9f * 2.f);
        EXPECT_FLOAT_EQ(renderer.farPlane(), 1.1f * 2.f);
        const ntk::Mesh behind = square(-2.f, cv::Vec3b(1, 1, 1));
        renderer.setMesh(behind);
        renderer.setPose(perspective());
        // With everything behind the camera the planes are 0.9 and 1.1 times 0.01, so near stays
        // positive and below far.
        EXPECT_FLOAT_EQ(renderer.nearPlane(), 0.009f);
        EXPECT_FLOAT_EQ(renderer.farPlane(), 0.011f);
    });
}

TEST(MeshRenderer, orthographicPoseMapsUnitsOntoPixels)
{
    gltest::runOnWorker([] {
        ntk::MeshRenderer renderer(kWidth, kHeight, 1.f, kBackground);
        ASSERT_TRUE(renderer.isValid());
        // A 10 x 10 unit square with its lower-left corner at (-50, 20).
        ntk::Mesh mesh;
        mesh.vertices = {{-50, 20, -1}, {-40, 20, -1}, {-40, 30, -1}, {-50, 30, -1}};
        mesh.colors.assign(4, cv::Vec3b(0, 255, 0));
        mesh.faces = {{0, 1, 2}, {0, 2, 3}};
        renderer.setMesh(mesh);
        ntk::Pose3D pose;
        // The last argument makes the pose orthographic. With the image size as focal lengths one
        // unit is one pixel, whatever the depth.
        pose.setCameraParameters(kWidth, kHeight, kWidth / 2.0, kHeight / 2.0, true);
        renderer.setPose(pose);
        cv::Mat4b image(kHeight, kWidth, cv::Vec4b(0, 0, 0, 0));
        renderer.renderToImage(image);
        // Columns 30..39 (x + 80), rows 30..39 (60 - y).
        const cv::Vec4b green(0, 255, 0, 255), background(153, 102, 51, 255);
        // The samples keep at least one pixel away from the square's edges, so rounding at the
        // border cannot decide the result.
        EXPECT_EQ(image(31, 31), green);
        EXPECT_EQ(image(38, 38), green);
        EXPECT_EQ(image(35, 28), background);
        EXPECT_EQ(image(35, 41), background);
        EXPECT_EQ(image(28, 35), background);
        EXPECT_EQ(image(41, 35), background);
    });
}

TEST(MeshRenderer, canBeMadeAndDestroyedOnTheMainThread)
{
    // Without a running event loop: the surface is built and released directly.
    ntk::MeshRenderer renderer(32, 32, 1.f, kBackground);
    // Only construction is checked here; the destructor at the end of the scope is the other half
    // of the test.
    EXPECT_TRUE(renderer.isValid()) << renderer.error().toStdString();
}

} // namespace
