// Whole-image copies and resets of the float depth image.

#include "frames/images/DepthImage.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(DepthImage, AssignPacksTheRowsAndTakesTheMetadata)
{
    // A 3 × 2 source whose rows lie 20 bytes apart (8 bytes of padding).
    DepthImage source;
    source.width = 3;
    source.height = 2;
    source.stride = 20;
    source.pixels.resize(40, ByteBuffer::kDiscardContents);
    for (int32_t r = 0; r < 2; ++r)
        for (int32_t c = 0; c < 3; ++c)
            *source.pixelAt(c, r) = float(100 * r + c);
    source.metadata.intrinsics.fx = 321.0f;
    source.pixelSizeFactor = 2;

    DepthImage target;
    target.resetTo(7, 7);
    target.assign(source);
    EXPECT_EQ(target.width, 3);
    EXPECT_EQ(target.height, 2);
    EXPECT_EQ(target.stride, 12);
    EXPECT_EQ(target.pixels.size(), 24u);
    EXPECT_EQ(*target.pixelAt(2, 1), 102.0f);
    EXPECT_EQ(*target.pixelAt(0, 1), 100.0f);
    EXPECT_EQ(target.metadata.intrinsics.fx, 321.0f);
    EXPECT_EQ(target.pixelSizeFactor, 2);
    target.assign(target); // itself: unchanged
    EXPECT_EQ(*target.pixelAt(2, 1), 102.0f);

    // A source whose buffer does not hold its rows gives an empty image.
    source.pixels.resize(16, ByteBuffer::kKeepContents);
    target.assign(source);
    EXPECT_EQ(target.width, 0);
    EXPECT_EQ(target.pixels.size(), 0u);
    EXPECT_EQ(target.metadata.intrinsics.fx, 321.0f);
}

TEST(DepthImage, ResetToAlwaysResetsTheMetadata)
{
    DepthImage image;
    image.allocate(4, 3);
    image.metadata.intrinsics.fx = 500.0f;
    image.pixelSizeFactor = 3;
    image.allocate(4, 3); // same size: kept
    EXPECT_EQ(image.metadata.intrinsics.fx, 500.0f);
    image.resetTo(4, 3); // same size: reset anyway
    EXPECT_NE(image.metadata.intrinsics.fx, 500.0f);
    EXPECT_EQ(image.pixelSizeFactor, -1);
    EXPECT_TRUE(std::isnan(image.depthOffset));
    EXPECT_EQ(image.pixels.size(), 48u);
    image.resetTo(-2, 5);
    EXPECT_EQ(image.width, 0);
    EXPECT_EQ(image.height, 5);
    EXPECT_EQ(image.pixels.size(), 0u);
}

} // namespace
