/*
 * Gives small hand-made frames to marv::MeshGeneratorBlock and checks the point preview and the
 * depth picture it builds. Two tests call buildPreview directly, without and with a bounding box;
 * the third starts the block's thread and sends it frame vectors as events. The frames have known
 * pixels, so results can be worked out by hand: 4 x 3 pixels less one invalid pixel give 11
 * points.
 */
#include "scanner_test_doubles.h"

#include <marv/scan/scanner/mesh_generator_block.h>
#include <marv/scan/scanner/scanner_payloads.h>

#include <testsupport/HubRecorder.h>
#include <testsupport/LogCapture.h>

#include <gtest/gtest.h>

namespace {

constexpr int kWaitMsecs = 30000;
constexpr float kMinDepth = 0.5f;

// A processed 4x3 frame: depth 1 m everywhere but an invalid pixel (0, 0) and a far one (0, 1)
// at 6 m; uniform colour (blue 90, green 120, red 150).
ntk::Ptr<ntk::RGBDImage> processedFrame(bool colorFromSensor, int index = 7)
{
    auto frame = ntk::makePtr<ntk::RGBDImage>(scannertest::rawFrame("A", index, scannertest::tinyCalibration()));
    frame->depthRef() = cv::Mat(3, 4, CV_32FC1, cv::Scalar(1.0f));
    // OpenCV's at() takes row, then column: the invalid pixel and the far one are neighbours in
    // the top row.
    frame->depthRef().at<float>(0, 0) = 0.0f;
    frame->depthRef().at<float>(0, 1) = 6.0f;
    // Computed after the depths are set, so that pixel (0, 0) is masked out and the far pixel
    // stays valid.
    frame->depthMaskRef() = frame->depth() > 0;
    // A plain Mat assignment would share its pixels with the raw image; the clone gives the
    // processed image its own.
    frame->rgbRef() = frame->rawRgb().clone();
    frame->infoRef().minDepth = kMinDepth;
    frame->infoRef().colorImageFromSensor = colorFromSensor;
    return frame;
}

ntk::BoundingBox box(float x, float y, float z, float w, float h, float d)
{
    ntk::BoundingBox b;
    b.box = ntk::Box3f(x, y, z, w, h, d);
    return b;
}

// Expected shade, from 0 at kMinDepth to 255 at 5 m. For 1 m it is 0.5 * 255 / 4.5 = 28.3, cut to
// 28; for 6 m it would be 311, so it is capped at 255.
int grey(float depth)
{
    return std::min(255, int((depth - kMinDepth) * 255.0f / (5.0f - kMinDepth)));
}

TEST(MeshGenerator, WithoutABoxShowsBlackPointsAndGreyDepth)
{
    marv::MeshGeneratorBlock block("preview", nullptr);
    cv::Mat falseColor;
    const auto preview = block.buildPreview(*processedFrame(true), falseColor);
    ASSERT_TRUE(preview);
    ASSERT_EQ(preview->meshes.size(), 1u);
    const ntk::Mesh& mesh = preview->meshes[0]->mesh();
    ASSERT_EQ(mesh.vertices.size(), 11u) << "one point per valid pixel";
    // Black even though the frame has sensor colour: without a box no point counts as inside.
    EXPECT_EQ(mesh.colors, std::vector<cv::Vec3b>(11, cv::Vec3b(0, 0, 0)));
    EXPECT_EQ(falseColor.at<cv::Vec3b>(1, 1), cv::Vec3b::all(uchar(grey(1.0f))));
    EXPECT_EQ(falseColor.at<cv::Vec3b>(0, 1), cv::Vec3b::all(255)) << "5 m and beyond is white";
    EXPECT_EQ(preview->serials, std::vector<std::string>{"A"});
    EXPECT_EQ(preview->frameIndices, std::vector<int>{7});
    ASSERT_EQ(preview->poses.size(), 1u);
}

TEST(MeshGenerator, ColoursPointsInsideTheBoxFaceIncluded)
{
    marv::MeshGeneratorBlock block("preview", nullptr);
    // The depth camera looks down -z from the origin: the 1 m points lie on the box's face
    // z = -1, the 6 m one is out.
    block.setBoundingBox(box(-10, -10, -2, 20, 20, 1));
    for (bool colorFromSensor : {true, false}) {
        cv::Mat falseColor;
        const auto preview = block.buildPreview(*processedFrame(colorFromSensor), falseColor);
        ASSERT_TRUE(preview);
        const ntk::Mesh& mesh = preview->meshes[0]->mesh();
        ASSERT_EQ(mesh.vertices.size(), 11u);
        // Pixels in row order, (0, 0) invalid: vertex 0 is the far pixel (0, 1).
        EXPECT_EQ(mesh.colors[0], cv::Vec3b(0, 0, 0));
        EXPECT_FLOAT_EQ(mesh.vertices[1].z, -1.0f);
        // Pixel (0, 2) lies at 1 m like the source pixels of vertices 1 to 10, so its shade serves
        // for them all.
        const cv::Vec3b ramp = falseColor.at<cv::Vec3b>(0, 2);
        // The images store blue, green, red and the mesh red, green, blue: 90, 120, 150 comes out
        // as 150, 120, 90, and the ramp colour is turned round in the same way.
        const cv::Vec3b expected = colorFromSensor ? cv::Vec3b(150, 120, 90) : cv::Vec3b(ramp[2], ramp[1], ramp[0]);
        for (size_t v = 1; v < mesh.colors.size(); ++v)
            EXPECT_EQ(mesh.colors[v], expected) << "vertex " << v << " colour " << colorFromSensor;
    }
}

TEST(MeshGenerator, PreviewsOneCameraOnlyAndPublishesTheDepthImage)
{
    testsupport::qtApplication();
    testsupport::RecordingOutlet outlet;
    outlet.observe({"marvfu"});
    testsupport::LogCapture log;
    marv::MeshGeneratorBlock block("preview", nullptr);
    scannertest::KeepingListener listener;
    block.addEventListener(&listener);
    block.start();
    ntk::EventBroadcaster sender;
    auto two = ntk::makePtr<marv::FrameVector>();
    two->frames = {processedFrame(true, 1), processedFrame(true, 2)};
    block.newEvent(&sender, two);
    ntk::EventBroadcaster otherSender;
    auto one = ntk::makePtr<marv::FrameVector>();
    one->frames = {processedFrame(true, 3)};
    block.newEvent(&otherSender, one);
    // The two-camera vector was sent first. Had it produced a preview, that would show up here as
    // a second event or as frame indices other than 3.
    ASSERT_TRUE(listener.waitForCount(1, kWaitMsecs));
    block.stopAndWait();

    const auto events = listener.events();
    ASSERT_EQ(events.size(), 1u);
    const auto preview = ntk::dynamicPtrCast<marv::MeshVector>(events[0].data);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->frameIndices, std::vector<int>{3});
    EXPECT_NE(log.text().find("WARNING: More than one camera not supported in mesh generator."), std::string::npos);
    testsupport::processHubEvents();
    const auto images = outlet.of("marvfu");
    ASSERT_EQ(images.size(), 1u);
    // QSize is width by height, so the matrix of 3 rows and 4 columns becomes 4 x 3.
    EXPECT_EQ(images[0].image.size(), QSize(4, 3));
}

} // namespace
