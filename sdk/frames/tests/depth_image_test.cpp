// Whole-image copies and resets of the float depth image.

#include "frames/images/DepthImage.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The target starts at another size with its own metadata, so the checks only hold if assign
// replaces all of it: stride becomes 3 × 4 = 12 bytes and the buffer 2 × 12 = 24.
TEST(DepthImage, AssignPacksTheRowsAndTakesTheMetadata)
{
    // A 3 × 2 source whose rows lie 20 bytes apart (8 bytes of padding).
    DepthImage source;
    // Set by hand to get padded rows, since allocate() packs them. Stride counts bytes, so row 1
    // begins at byte 20, not 12.
    source.width = 3;
    source.height = 2;
    source.stride = 20;
    source.pixels.resize(40, ByteBuffer::kDiscardContents);
    // Each value encodes its position, so 102 can only come from column 2 of row 1.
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
    // This pixel lies at byte 28 in the source and byte 20 in the target; copying the buffer as
    // one block would put it in the wrong place.
    EXPECT_EQ(*target.pixelAt(2, 1), 102.0f);
    EXPECT_EQ(*target.pixelAt(0, 1), 100.0f);
    EXPECT_EQ(target.metadata.intrinsics.fx, 321.0f);
    EXPECT_EQ(target.pixelSizeFactor, 2);
    target.assign(target); // itself: unchanged
    EXPECT_EQ(*target.pixelAt(2, 1), 102.0f);

    // A source whose buffer does not hold its rows gives an empty image.
    source.pixels.resize(16, ByteBuffer::kKeepContents);
    // The fields still claim 3 × 2 with 20-byte rows. Row 0 would fit in the 16 bytes, yet no
    // partial image is made; the metadata is copied all the same.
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
    // allocate() with an unchanged size leaves the metadata alone, so a caller who needs a fresh
    // record must use resetTo().
    image.allocate(4, 3); // same size: kept
    EXPECT_EQ(image.metadata.intrinsics.fx, 500.0f);
    image.resetTo(4, 3); // same size: reset anyway
    EXPECT_NE(image.metadata.intrinsics.fx, 500.0f);
    EXPECT_EQ(image.pixelSizeFactor, -1);
    EXPECT_TRUE(std::isnan(image.depthOffset));
    EXPECT_EQ(image.pixels.size(), 48u);
    // A negative width is clamped to 0 while the height stays as given.
    image.resetTo(-2, 5);
    EXPECT_EQ(image.width, 0);
    EXPECT_EQ(image.height, 5);
    EXPECT_EQ(image.pixels.size(), 0u);
}

} // namespace

namespace {

TEST(DepthImage, CreateSizedCarriesACopyOfTheMetadata)
{
    DepthImageMetadata metadata;
    metadata.recordedIntrinsics.fx = 525.0f;
    metadata.timestamp = 12.5;
    DepthImage image = DepthImage::createSized(4, 3, metadata);
    EXPECT_EQ(image.width, 4);
    EXPECT_EQ(image.height, 3);
    EXPECT_EQ(image.stride, 16);
    EXPECT_EQ(image.pixels.size(), 48u);
    EXPECT_EQ(image.metadata.recordedIntrinsics.fx, 525.0f);
    metadata.recordedIntrinsics.fx = 1.0f; // the image holds its own copy
    EXPECT_EQ(image.metadata.recordedIntrinsics.fx, 525.0f);
    EXPECT_EQ(image.pixelSizeFactor, -1);

    // Built after the change above, so it carries 1.0. A zero side leaves no pixels but keeps the
    // metadata.
    const DepthImage empty = DepthImage::createSized(0, 5, metadata);
    EXPECT_EQ(empty.width, 0);
    EXPECT_EQ(empty.pixels.size(), 0u);
    EXPECT_EQ(empty.metadata.recordedIntrinsics.fx, 1.0f);
}

TEST(DepthImage, SetPixelsResizesCopiesAndResetsTheMetadata)
{
    const float values[6] = {1, 2, 3, 4, 5, NAN};
    DepthImage image = DepthImage::createSized(2, 2, DepthImageMetadata());
    image.metadata.timestamp = 3.0;
    // The input rows are packed, three values each, so values[3] = 4 becomes pixel (0, 1).
    image.setPixels(values, 3, 2);
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.stride, 12);
    EXPECT_EQ(*image.pixelAt(0, 1), 4.0f);
    EXPECT_TRUE(std::isnan(*image.pixelAt(2, 1)));
    EXPECT_TRUE(std::isnan(image.metadata.timestamp));

    // The same size keeps the buffer and still resets the metadata.
    image.metadata.timestamp = 4.0;
    const float more[6] = {9, 8, 7, 6, 5, 4};
    image.setPixels(more, 3, 2);
    EXPECT_EQ(*image.pixelAt(2, 1), 4.0f);
    EXPECT_TRUE(std::isnan(image.metadata.timestamp));

    // A null source is accepted when there is nothing to copy.
    image.setPixels(nullptr, 0, 0);
    EXPECT_EQ(image.width, 0);
    EXPECT_EQ(image.pixels.size(), 0u);
}

} // namespace

TEST(DepthImageFloatView, ViewsThePixelsWithoutCopying)
{
    DepthImage empty;
    const FloatImageView none = empty.floatView();
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.stride, 0);
    EXPECT_EQ(none.data, nullptr);

    DepthImage image;
    image.allocate(3, 2);
    *image.pixelAt(2, 1) = 1234.0f;
    // The view points into the image's own buffer, so it is valid only as long as the image keeps
    // that buffer.
    const FloatImageView view = image.floatView();
    ASSERT_FALSE(view.empty());
    EXPECT_EQ(view.width, 3);
    EXPECT_EQ(view.height, 2);
    EXPECT_EQ(view.stride, 12);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(view.data), image.pixels.data());
    EXPECT_EQ(view.row(1)[2], 1234.0f);
    // The const belongs to the view object, not to the pixels, which stay writable through it.
    view.row(0)[0] = 5.0f;
    EXPECT_EQ(*image.pixelAt(0, 0), 5.0f);
}
