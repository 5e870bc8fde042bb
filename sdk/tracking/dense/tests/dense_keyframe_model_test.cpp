/*
 * Checks a run of the keyframe model from end to end: start takes the first depth frame and its
 * pose, update fuses further frames into it, extract hands out the result and reset ends the run.
 * Uniform synthetic frames make the fused values predictable by hand, so one centre pixel shows
 * how two frames were combined. Before start and after reset the model reports no frames, and NaN
 * for its pose and time. Separate cases cover the optional mean depth, the world bounds, the
 * motion test and the image pyramid that follows the fused depth.
 */
#include "tracking/dense/accumulation/DenseKeyframeModel.h"

#include "DenseFrameFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

KV::Intrinsics smallCamera()
{
    return KV::Intrinsics(80, 60, 65.0f, 65.0f, 40.0f, 30.0f, 0, 0, 0, 0, 0);
}

// A flat frame at millimetres, stamped at seconds.
void makeFlatFrame(DepthFrameData& frame, float millimetres, double seconds)
{
    densetest::makeFlatDepth(frame.millimeterImage, smallCamera(), millimetres);
    frame.millimeterImage.metadata.timestamp = seconds;
    // Copied last, so that the payload carries the timestamp just set along with the image's own
    // metadata.
    frame.metadata = frame.millimeterImage.metadata;
}

float centreOf(const DepthImage& image)
{
    // The image must hold pixels, because the pointer is read without a check.
    return *image.pixelAt(image.width / 2, image.height / 2);
}

} // namespace

TEST(DenseKeyframeModel, FusesARunFromItsFirstFrameAndResetsToNothing)
{
    DenseKeyframeModel model;
    EXPECT_FALSE(model.active());
    EXPECT_EQ(model.frameCount(), 0);
    EXPECT_TRUE(model.pose().hasNaN());
    EXPECT_TRUE(std::isnan(model.timestamp()));

    DepthFrameData first, second;
    makeFlatFrame(first, 1000.0f, 2.5);
    makeFlatFrame(second, 1100.0f, 2.6);
    // Fusing into a model that has not started changes nothing.
    model.update(second, Pose3f::identity());
    EXPECT_FALSE(model.active());

    // Both frames use this pose, so their pixels line up and average to (1000 + 1100) / 2 = 1050
    // mm. The 0.1 m offset tells the stored pose apart from identity.
    const Pose3f start = Pose3f::fromTranslation(0.1f, 0.0f, 0.0f);
    model.start(first, start, nullptr, true);
    model.update(second, start);
    EXPECT_TRUE(model.active());
    EXPECT_EQ(model.frameCount(), 2);
    EXPECT_FLOAT_EQ(model.pose().translation().x, 0.1f);
    // The run keeps the time of its first frame; fusing the second, stamped 2.6, does not move it.
    EXPECT_DOUBLE_EQ(model.timestamp(), 2.5);
    EXPECT_NEAR(centreOf(model.depth()), 1050.0f, 0.01f);
    EXPECT_NEAR(model.meanDepth(), 1050.0f, 0.5f);

    const DenseKeyframeData data = model.extract();
    EXPECT_EQ(data.frameCount, 2);
    EXPECT_NEAR(centreOf(data.depth), 1050.0f, 0.01f);
    EXPECT_EQ(data.weights.width, data.depth.width);
    EXPECT_DOUBLE_EQ(data.timestamp, 2.5);
    EXPECT_NEAR(data.meanDepth, 1050.0f, 0.5f);
    const std::unique_ptr<DepthFrameData> converted = convertToDepthFrame(data);
    ASSERT_EQ(converted->millimeterImage.width, data.depth.width);
    EXPECT_NEAR(centreOf(converted->millimeterImage), 1050.0f, 0.01f);
    EXPECT_EQ(converted->metadata.intrinsics.width, data.depth.width);

    model.reset();
    EXPECT_FALSE(model.active());
    EXPECT_EQ(model.frameCount(), 0);
    EXPECT_TRUE(model.pose().hasNaN());
    EXPECT_TRUE(std::isnan(model.meanDepth()));
    EXPECT_TRUE(std::isnan(model.timestamp()));
    EXPECT_EQ(model.extract().frameCount, 0);
    EXPECT_TRUE(model.keyImagePyramid().levels.empty());
}

TEST(DenseKeyframeModel, MeanDepthIsOnlyKeptWhenAsked)
{
    DenseKeyframeModel model;
    DepthFrameData frame;
    makeFlatFrame(frame, 1000.0f, 0.0);
    model.start(frame, Pose3f::identity(), nullptr, false);
    EXPECT_TRUE(std::isnan(model.meanDepth()));
    EXPECT_TRUE(std::isnan(model.extract().meanDepth));
}

TEST(DenseKeyframeModel, BoundsKeepWhatLiesOutsideTheFirstBoxOut)
{
    auto bounds = std::make_shared<DepthRoiBoxes>();
    // The box holds the world from z 0 to 0.9 m: a wall at 1 m lies beyond it.
    bounds->firstSize = {10.0f, 10.0f, 0.9f};
    // At 1 m the camera sees about 40 / 65 = 0.62 m to each side, well within the 5 m reach in x
    // and y, so only the z limit can shut the wall out.
    bounds->firstOrigin = {-5.0f, -5.0f, 0.0f};
    DenseKeyframeModel model;
    DepthFrameData frame;
    makeFlatFrame(frame, 1000.0f, 0.0);
    model.start(frame, Pose3f::identity(), bounds, false);
    EXPECT_TRUE(std::isnan(centreOf(model.depth())));
}

TEST(DenseKeyframeModel, MotionTestComparesViewingDirections)
{
    struct Case {
        const char* name;
        double degrees;
        double ax, ay, az;
        bool headingOnly;
        bool exceeds;
    };
    // The limit is 15 degrees. Roll turns the image about the viewing direction without moving
    // that direction, so 30 degrees of it passes the heading test and fails only when the whole
    // rotation counts.
    const Case cases[] = {
        {"yaw 10 degrees", 10, 0, 1, 0, true, false},
        {"yaw 20 degrees", 20, 0, 1, 0, true, true},
        {"yaw 20 degrees, whole rotation", 20, 0, 1, 0, false, true},
        {"roll 30 degrees keeps the heading", 30, 0, 0, 1, true, false},
        {"roll 30 degrees, whole rotation", 30, 0, 0, 1, false, true},
    };
    const Pose3f model = Pose3f::identity();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Translation plays no part.
        const Pose3f frame = densetest::rotationAndTranslation(c.degrees, c.ax, c.ay, c.az, 3, 0, 0);
        EXPECT_EQ(DenseKeyframeModel::motionExceeds(model, frame, 15.0f, 0.01f, c.headingOnly),
                  c.exceeds);
    }
    Pose3f unset;
    // A NaN pose is what a model without a run reports; it must count as no motion.
    unset.setNaN();
    EXPECT_FALSE(DenseKeyframeModel::motionExceeds(unset, model, 15.0f, 1.0f, true));
}

TEST(DenseKeyframeModel, KeyImagePyramidHalvesTheFusedDepthAndFollowsNewFrames)
{
    DenseKeyframeModelSettings settings;
    settings.pyramidLevels = 3;
    DenseKeyframeModel model(settings);
    DepthFrameData first, second;
    makeFlatFrame(first, 1000.0f, 0.0);
    makeFlatFrame(second, 1200.0f, 0.1);
    model.start(first, Pose3f::identity(), nullptr, false);

    const KeyImagePyramid& pyramid = model.keyImagePyramid();
    ASSERT_EQ(pyramid.levels.size(), 3u);
    const DepthImage& top = model.depth();
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pyramid.levels[i].width, top.width >> i);
        EXPECT_EQ(pyramid.levels[i].height, top.height >> i);
        EXPECT_EQ(pyramid.levels[i].metadata.intrinsics.width, top.width >> i);
        EXPECT_FLOAT_EQ(centreOf(pyramid.levels[i]), 1000.0f);
    }
    // Taken before the update, while level 2 still holds 1000 mm, so that sharing pixels with the
    // model would show up below.
    const KeyImagePyramid copy = pyramid.copy();

    model.update(second, Pose3f::identity());
    // (1000 + 1200) / 2 = 1100 has to reach the coarsest level, not just the full-size depth.
    EXPECT_FLOAT_EQ(centreOf(model.keyImagePyramid().levels[2]), 1100.0f);
    // A copy keeps what it was given.
    EXPECT_FLOAT_EQ(centreOf(copy.levels[2]), 1000.0f);
}
