// The live-view mesh of one frame: points, surfels and the triangle grid.

#include <marv/mesh/frame_mesh_builder.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>
#include <ntk/geometry/pose_3d.h>

#include <testsupport/SyntheticSensor.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// fx = fy = 500, centre in the middle, depth registered to colour.
ntk::Ptr<ntk::RGBDCalibration> calibrationFor(int width, int height)
{
    // Pixel centres lie at whole coordinates, so the middle of a 4-pixel row is (4 - 1) / 2 = 1.5.
    testsupport::CameraIntrinsics k;
    k.fx = k.fy = 500;
    k.cx = (width - 1) / 2.0;
    k.cy = (height - 1) / 2.0;
    k.width = width;
    k.height = height;
    testsupport::SyntheticSensor sensor;
    // One set of intrinsics serves both cameras, so a depth pixel lands on the colour pixel with
    // the same row and column.
    sensor.depthIntrinsics = sensor.colorIntrinsics = k;
    return sensor.makeCalibration();
}

// A processed frame: every pixel valid at its depth, colour (B, G, R) = (col, row, 200).
ntk::RGBDImage frameOf(const cv::Mat1f& depth, bool calibrated = true)
{
    ntk::RGBDImage image;
    // The clone gives the frame its own depth pixels, independent of the caller's matrix.
    image.depthRef() = depth.clone();
    image.depthMaskRef() = cv::Mat1b(depth.size(), 255);
    cv::Mat3b rgb(depth.size());
    for (int r = 0; r < rgb.rows; ++r)
        for (int c = 0; c < rgb.cols; ++c)
            rgb(r, c) = cv::Vec3b(uchar(c), uchar(r), 200);
    // Only the processed colour is set here. The raw colour stays empty, which the point sampling
    // test relies on.
    image.rgbRef() = rgb;
    if (calibrated)
        image.setCalibration(calibrationFor(depth.cols, depth.rows));
    return image;
}

// A default pose stands for "none given": the builder then takes its cameras from the frame's
// calibration.
const ntk::Pose3D kNoPose;

TEST(FrameMeshBuilder, TriangulatesTheGridWithinTheDepthSteps)
{
    struct Case
    {
        const char* name;
        float bottomRow; // depth of the bottom row; the top row is at 2 m
        std::vector<ntk::Face> faces;
    };
    // Vertex order: TL 0, TR 1, BL 2, BR 3.
    const Case cases[] = {
        {"flat", 2.0f, {{2, 1, 0}, {2, 3, 1}}},
        // 0.07 m: beyond the first face's 0.05, within the second's 0.05 x 2 m.
        {"step of 0.07", 2.07f, {{2, 3, 1}}},
        {"step of 0.12", 2.12f, {}},
    };
    for (const Case& c : cases) {
        cv::Mat1f depth(2, 2, 2.0f);
        // Only the bottom row moves, so both triangles span the step. At 0.12 m even the second
        // face's limit of 0.05 x 2 = 0.10 m is exceeded and no face is left, while all four
        // vertices stay.
        depth(1, 0) = depth(1, 1) = c.bottomRow;
        ntk::FrameMeshBuilder builder;
        builder.setMeshType(ntk::FrameMeshBuilder::Triangles);
        builder.build(frameOf(depth), kNoPose, kNoPose);
        const ntk::Mesh& mesh = builder.mesh();
        ASSERT_EQ(mesh.vertices.size(), 4u) << c.name;
        ASSERT_EQ(mesh.faces.size(), c.faces.size()) << c.name;
        // Indices are compared position by position, so a face that starts at another corner fails
        // even if it is the same triangle.
        for (size_t f = 0; f < c.faces.size(); ++f)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(mesh.faces[f][k], c.faces[f][k]) << c.name << " face " << f;
        EXPECT_EQ(mesh.texture.size(), cv::Size(2, 2)) << c.name << ": white texture of the depth size";
        EXPECT_EQ(mesh.texture(0, 0), cv::Vec3b(255, 255, 255)) << c.name;
        // Vertex 3 is in column 1 of 2, and 1 / 2 = 0.5: the coordinate is the column divided by
        // the width, not by the last column's index.
        EXPECT_FLOAT_EQ(mesh.texcoords[3].x, 0.5f) << c.name;
        EXPECT_EQ(mesh.normals.size(), c.faces.empty() ? 0u : 4u) << c.name << ": normals come from faces";
    }
}

TEST(FrameMeshBuilder, ColoursTrianglesThroughTheColourCameraAndSkipsPixelsOutsideIt)
{
    cv::Mat1f depth(3, 4, 1.5f);
    ntk::RGBDImage image = frameOf(depth);
    ntk::FrameMeshBuilder builder;
    builder.setMeshType(ntk::FrameMeshBuilder::Triangles);
    builder.setUseColor(true);
    builder.build(image, kNoPose, kNoPose);
    // Triangle mode makes a vertex of every valid pixel, the last row and column included: 3 x 4 =
    // 12. Vertices run row by row, so index 11 is row 2 x 4 + column 3.
    ASSERT_EQ(builder.mesh().vertices.size(), 12u);
    // Registered cameras: pixel (row 2, column 3) has colour (col 3, row 2) as red, green, blue.
    EXPECT_EQ(builder.mesh().colors[11], cv::Vec3b(200, 2, 3));

    // A colour image of one column only keeps the first column's pixels.
    image.rgbRef() = image.rgb().colRange(0, 1).clone();
    // The calibration still describes four columns, so it is the colour image's own size that
    // rejects pixels. Column 0 gives one vertex in each of the three rows, and a triangle would
    // need a second column.
    builder.build(image, kNoPose, kNoPose);
    EXPECT_EQ(builder.mesh().vertices.size(), 3u);
    EXPECT_TRUE(builder.mesh().faces.empty());
}

TEST(FrameMeshBuilder, SamplesPointsAndGivesThemGreyOrColour)
{
    struct Case
    {
        const char* name;
        cv::Size size;
        double factor;
        size_t points;
    };
    // Sizes are width, then height. At factor 1, a 4 x 3 image gives 3 columns x 2 rows = 6
    // points. At factor 0.5, a 5 x 5 image is sampled at rows and columns 0 and 2, since 4 is the
    // last one, which gives 4 points.
    const Case cases[] = {
        {"factor 1 skips the last row and column", {4, 3}, 1.0, 6},
        {"factor 0.5 takes every second pixel", {5, 5}, 0.5, 4},
    };
    for (const Case& c : cases) {
        ntk::FrameMeshBuilder builder;
        builder.setSamplingFactor(c.factor);
        builder.build(frameOf(cv::Mat1f(c.size, 5.0f)), kNoPose, kNoPose);
        EXPECT_EQ(builder.mesh().vertices.size(), c.points) << c.name;
        ASSERT_EQ(builder.mesh().colors.size(), c.points) << c.name;
        EXPECT_EQ(builder.mesh().colors[0], cv::Vec3b(127, 127, 127)) << c.name << ": grey of 5 m";
        // The camera looks along negative z, so a depth of 5 m becomes z = -5.
        EXPECT_NEAR(-builder.mesh().vertices[0].z, 5.0, 1e-4) << c.name;
        EXPECT_TRUE(builder.mesh().faces.empty()) << c.name;
    }

    ntk::RGBDImage image = frameOf(cv::Mat1f(3, 4, 1.0f));
    ntk::FrameMeshBuilder builder;
    builder.setUseColor(true);
    builder.build(image, kNoPose, kNoPose);
    ASSERT_EQ(builder.mesh().colors.size(), 6u);
    // Points take their colour from the raw image, unlike triangles. Without one the points are
    // still made, but black.
    EXPECT_EQ(builder.mesh().colors[5], cv::Vec3b(0, 0, 0)) << "no raw colour: nothing was projected";
    image.rawRgbRef() = image.rgb().clone();
    builder.build(image, kNoPose, kNoPose);
    EXPECT_EQ(builder.mesh().colors[5], cv::Vec3b(200, 1, 2)) << "pixel (row 1, column 2)";

    // The raw colour is still set, so colour has to be switched off for the intensity to show.
    image.intensityRef() = cv::Mat1f(3, 4, 42.0f);
    builder.setUseColor(false);
    builder.build(image, kNoPose, kNoPose);
    EXPECT_EQ(builder.mesh().colors[0], cv::Vec3b(42, 42, 42)) << "intensity gives the grey";
}

TEST(FrameMeshBuilder, SizesSurfelsByDepthFocalAndNormal)
{
    struct Case
    {
        const char* name;
        float normalZ;
        double radius;
    };
    // The radius is sqrt(0.5) x depth / (focal length x normal z), with normal z held at 0.5 or
    // more. At 2 m this gives about 2.83 mm facing the camera and 5.66 mm for a normal z of 0.2.
    const Case cases[] = {
        {"facing the camera", 1.0f, 0.7071067811865476 * 2.0 / 500.0},
        {"grazing counts as 0.5", 0.2f, 0.7071067811865476 * 2.0 / (500.0 * 0.5)},
    };
    for (const Case& c : cases) {
        ntk::RGBDImage image = frameOf(cv::Mat1f(2, 2, 2.0f));
        // The x part completes a unit normal: for z = 0.2 it is sqrt(0.96), about 0.98.
        const float side = std::sqrt(1.f - c.normalZ * c.normalZ);
        image.normalRef() = cv::Mat3f(2, 2, cv::Vec3f(side, 0.f, c.normalZ));
        image.amplitudeRef() = cv::Mat1f(2, 2, 3.0f); // flat
        ntk::FrameMeshBuilder builder;
        builder.setMeshType(ntk::FrameMeshBuilder::Surfels);
        builder.build(image, kNoPose, kNoPose);
        const ntk::Mesh& mesh = builder.mesh();
        ASSERT_EQ(mesh.vertices.size(), 6u) << c.name << ": one hexagon for the one sampled pixel";
        // Four triangles cover a hexagon from its six corners, without a centre vertex.
        EXPECT_EQ(mesh.faces.size(), 4u) << c.name;
        // The corners of a regular hexagon average to its centre, so the distance from there to a
        // corner is the surfel's radius.
        cv::Point3f centre(0, 0, 0);
        for (const cv::Point3f& v : mesh.vertices)
            centre += v * (1.f / 6.f);
        EXPECT_NEAR(cv::norm(mesh.vertices[0] - centre), c.radius, 1e-6) << c.name;
        EXPECT_NEAR(-centre.z, 2.0, 1e-4) << c.name;
        EXPECT_EQ(mesh.colors[0], cv::Vec3b(0, 0, 0)) << c.name << ": a flat amplitude image is grey 0";
    }
}

TEST(FrameMeshBuilder, KeepsThePreviousMeshWithoutCalibration)
{
    ntk::FrameMeshBuilder builder;
    builder.build(frameOf(cv::Mat1f(3, 4, 1.0f)), kNoPose, kNoPose);
    ASSERT_EQ(builder.mesh().vertices.size(), 6u);
    // With a calibration this 5 x 5 frame would give 4 x 4 = 16 points, so a count of 6 shows that
    // the earlier mesh was kept.
    builder.build(frameOf(cv::Mat1f(5, 5, 1.0f), false), kNoPose, kNoPose);
    EXPECT_EQ(builder.mesh().vertices.size(), 6u);

    // Given poses replace the calibration.
    ntk::Pose3D pose;
    pose.setCameraParameters(500, 500, 2, 2);
    builder.build(frameOf(cv::Mat1f(5, 5, 1.0f), false), pose, pose);
    EXPECT_EQ(builder.mesh().vertices.size(), 16u);
}

} // namespace
