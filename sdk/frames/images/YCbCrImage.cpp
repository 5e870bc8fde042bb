/*
 * Sizes, copies and halves a two-plane image whose metadata is held twice, by the image and by its
 * luma plane; setMetadata keeps the two equal. Halving sizes the output first, then sets its
 * metadata, and averages a plane only if the source buffer really covers it.
 */
#include "frames/images/YCbCrImage.h"

#include "frames/images/Halving.h"

#include <limits>

void YCbCrImage::allocate(int32_t w, int32_t h)
{
    luma.allocate8bit(w, h);
    chroma.allocate(w / 2, h / 2, 2);
}

void YCbCrImage::copyFrom(const YCbCrImage& other)
{
    metadata = other.metadata;
    luma.copyFrom(other.luma);
    chroma.copyFrom(other.chroma);
}

void YCbCrImage::setMetadata(const ImageMetadata& m)
{
    metadata = m;
    luma.metadata = m;
}

// output must be another object, because its planes are resized before this image's pixels are
// read.
void YCbCrImage::halfSizeInto(YCbCrImage& output, bool lumaOnly) const
{
    const int32_t w = luma.width / 2;
    const int32_t h = luma.height / 2;
    output.luma.allocate8bit(w, h);
    // Rounding down twice can leave source pairs unused: a 6×6 image has 3×3 pairs, its half is
    // 3×3 with a single pair, and only 2×2 source pairs are averaged.
    output.chroma.allocate(w / 2, h / 2, 2);

    // Starts from the output's own metadata, so the fields not assigned below, the times among
    // them, keep what the output had.
    ImageMetadata m = output.metadata;
    m.intrinsics = KV::Intrinsics::scaledToSize(metadata.intrinsics, w, h, 1);
    m.intrinsics2 = KV::Intrinsics();
    m.intrinsics3 = KV::Intrinsics();
    m.intrinsics4 = KV::Intrinsics();
    m.kannalaBrandt = scaleFisheyeIntrinsics(metadata.kannalaBrandt, w, h, 1);
    output.setMetadata(m);

    if (luma.holdsRows(luma.width))
        averageGrey2x2(luma.pixels.data(), luma.width, luma.height, luma.stride,
                       output.luma.pixels.data(), output.luma.stride);
    if (lumaOnly)
        return;
    const int64_t chromaRowBytes = int64_t(chroma.width) * 2;
    // The last row needs only its pairs, not a full stride: 4 pairs per row, stride 16 and height
    // 3 need 16 * 2 + 8 = 40 bytes.
    const bool chromaWhole =
        chroma.stride >= chromaRowBytes &&
        (chroma.height <= 0 ||
         chroma.pixels.size() >= uint64_t(chroma.stride) * uint64_t(chroma.height - 1) +
                                     uint64_t(chromaRowBytes));
    // The chroma plane halves with the luma plane; a chroma plane smaller than the luma plane's
    // half is averaged only as far as it goes.
    if (chromaWhole && chroma.width >= 2 * output.chroma.width &&
        chroma.height >= 2 * output.chroma.height)
        averageChromaPairs2x2(chroma.pixels.data(), 2 * output.chroma.width,
                              2 * output.chroma.height, chroma.stride,
                              output.chroma.pixels.data(), output.chroma.stride);
}
