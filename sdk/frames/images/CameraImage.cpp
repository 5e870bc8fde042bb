/*
 * Sizes, copies, halves and filters 8-bit camera images, and builds a colour table for label
 * images. CameraImage::allocate resets the metadata whenever it resizes, so code that carries
 * metadata over assigns it afterwards. The halving and the cross filters first ask holdsRows
 * whether the buffer covers the declared rows, and write no pixels when it does not. A source's
 * callback runs ahead of a copy, so the copy sees whatever the callback changed.
 */
#include "frames/images/CameraImage.h"

#include "frames/kernels/ColorConversion.h"

#include "frames/images/Halving.h"
#include "frames/images/SharedGrayImage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

bool planeHolds(const ByteBuffer& pixels, int64_t stride, int64_t rowBytes, int32_t height)
{
    if (height <= 0 || rowBytes <= 0)
        return height >= 0 && rowBytes >= 0;
    if (stride < rowBytes)
        return false;
    // The last row needs only its own bytes, not the padding after it: stride 640, rows of 600
    // bytes and height 480 need 640 × 479 + 600 = 307160 bytes.
    return pixels.size() >= uint64_t(stride) * uint64_t(height - 1) + uint64_t(rowBytes);
}

} // namespace

void CameraImage::allocate(int32_t w, int32_t h, int32_t bytesPerPixel)
{
    const int64_t newStride = int64_t(w) * bytesPerPixel;
    // Stride and byte count are compared too, so an image of the same size with padded rows or
    // another pixel width is still resized to packed rows.
    if (w == width && h == height && stride == newStride &&
        pixels.size() == uint64_t(newStride) * uint64_t(h))
        return;
    width = w;
    height = h;
    stride = newStride;
    pixels.resize(uint64_t(newStride) * uint64_t(h), ByteBuffer::kDiscardContents);
    metadata = ImageMetadata();
}

void CameraImage::allocate8bit(int32_t w, int32_t h) { allocate(w, h, 1); }

bool CameraImage::holdsRows(int64_t rowBytes) const
{
    return planeHolds(pixels, stride, rowBytes, height);
}

bool CameraImage::adoptGrayPixels(int32_t w, int32_t h, ByteBuffer&& block)
{
    // Checked before anything is moved, so on failure the caller's block also keeps its contents.
    if (w < 0 || h < 0 || block.size() < uint64_t(w) * uint64_t(h))
        return false;
    pixels = std::move(block);
    width = w;
    height = h;
    stride = w;
    metadata = ImageMetadata();
    return true;
}

CameraImage::CameraImage(const CameraImage& other) { copyFrom(other); }

void CameraImage::copyFrom(const CameraImage& other)
{
    if (other.preReadCallback)
        other.preReadCallback();
    metadata = other.metadata;
    width = other.width;
    height = other.height;
    stride = other.stride;
    other.pixels.copyTo(pixels);
    attached.reset();
    // The attached image is copied recursively into a new object, so later changes to the copy's
    // mask do not reach the source's.
    if (other.attached) {
        attached = std::make_shared<CameraImage>();
        attached->copyFrom(*other.attached);
    }
}

void CameraImage::halfSizeInto(CameraImage& output) const
{
    // Sizing comes first because the metadata step below scales the intrinsics to output's width
    // and height, and because a resize would wipe metadata written earlier.
    output.allocate8bit(width / 2, height / 2);
    if (holdsRows(width))
        averageGrey2x2(pixels.data(), width, height, stride, output.pixels.data(),
                       output.stride);
    copyScaledCameraMetadata(*this, output);
    if (attached) {
        if (!output.attached)
            output.attached = bv::makeSharedGrayImage();
        halveGrayRounded(*attached, *output.attached);
    }
}

void PixelImage::allocate(int32_t w, int32_t h, int32_t bytesPerPixel)
{
    const int64_t newStride = int64_t(w) * bytesPerPixel;
    width = w;
    height = h;
    stride = newStride;
    // Only the byte total decides on a resize: going from 640 × 240 to 320 × 480 at the same pixel
    // width keeps the buffer and changes just the size fields.
    if (pixels.size() != uint64_t(newStride) * uint64_t(h))
        pixels.resize(uint64_t(newStride) * uint64_t(h), ByteBuffer::kDiscardContents);
}

void PixelImage::copyFrom(const PixelImage& other)
{
    if (other.preReadCallback)
        other.preReadCallback();
    format = other.format;
    width = other.width;
    height = other.height;
    stride = other.stride;
    other.pixels.copyTo(pixels);
}

void CameraImage::convertToYCbCr(YCbCrImage& target) const { convertCameraImageToYCbCr(*this, target); }

CameraImage CameraImage::createSized(int32_t w, int32_t h, const ImageMetadata& m)
{
    CameraImage image;
    // Clamped here because allocate converts the sizes to unsigned, where -1 would turn into a
    // huge byte count.
    image.allocate8bit(std::max(w, 0), std::max(h, 0));
    image.metadata = m;
    return image;
}

namespace {

// Eight pixels at p (any alignment) as one word, and back.
inline uint64_t loadWord(const uint8_t* p)
{
    // memcpy because the neighbour reads start one pixel apart and so cannot all be aligned for a
    // uint64_t.
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    return word;
}

inline void storeWord(uint8_t* p, uint64_t word) { std::memcpy(p, &word, sizeof(word)); }

// Runs `iterations` passes of a cross-neighbourhood operation over an 8-bit image: each pass
// writes the inner pixels into a packed scratch image whose border stays 0 and copies the
// scratch over the image's rows (bytes beyond a row at a wider stride are not touched). The
// operation is bitwise, so eight pixels of a row are combined at once as one word; combine takes
// two words or two pixels.
template <typename Combine>
void crossPasses(CameraImage& mask, int iterations, Combine combine)
{
    constexpr int32_t kWord = int32_t(sizeof(uint64_t));
    const int32_t w = mask.width;
    const int32_t h = mask.height;
    if (iterations <= 0 || w <= 0 || h <= 0 || !mask.holdsRows(w))
        return;
    CameraImage scratch = CameraImage::createSized(w, h, mask.metadata);
    uint8_t* out = scratch.pixels.data();
    // createSized leaves the pixels unset, so the border zeros come from here. Clearing once is
    // enough, since passes write only inner pixels.
    std::memset(out, 0, size_t(w) * size_t(h));
    uint8_t* image = mask.pixels.data();
    const int64_t stride = mask.stride;
    for (int pass = 0; pass < iterations; ++pass) {
        for (int32_t y = 1; y + 1 < h; ++y) {
            const uint8_t* here = image + y * stride;
            const uint8_t* above = here - stride;
            const uint8_t* below = here + stride;
            uint8_t* row = out + size_t(y) * w;
            // With w = 10 one word covers x = 1 to 8 and its right neighbours reach x = 9, the
            // last column; the single-pixel loop then has nothing left to do.
            int32_t x = 1;
            // Words while the right neighbour of the word's last pixel is still in the row.
            for (; x + kWord < w; x += kWord)
                storeWord(row + x, combine(combine(combine(loadWord(here + x), loadWord(here + x - 1)),
                                                   combine(loadWord(here + x + 1), loadWord(above + x))),
                                           loadWord(below + x)));
            for (; x + 1 < w; ++x)
                row[x] = uint8_t(combine(combine(combine(here[x], here[x - 1]), combine(here[x + 1], above[x])),
                                         below[x]));
        }
        // Copied back only once the pass is complete; writing in place would feed already changed
        // pixels to their neighbours.
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(image + y * stride, out + size_t(y) * w, size_t(w));
    }
}

} // namespace

std::vector<std::array<uint8_t, 3>> CameraImage::labelColorMap(int32_t largestLabel)
{
    constexpr int32_t kEntries = 256;
    std::array<std::array<uint8_t, 3>, kEntries> base{};
    for (int32_t i = 0; i < kEntries; ++i)
        for (int k = 0; k < 8; ++k) {
            // Labels below 256 have bits only in groups k = 0 to 2. Label 9 is binary 1001: bit 0
            // gives red 128, bit 3 gives red 64, so its colour is (192, 0, 0).
            const int32_t bits = i >> (3 * k);
            for (int c = 0; c < 3; ++c)
                base[size_t(i)][size_t(c)] = uint8_t(base[size_t(i)][size_t(c)] | (((bits >> c) & 1) << (7 - k)));
        }
    // Widened to 64 bits so that adding 1 to the largest int32_t label does not overflow.
    const int64_t count = std::max<int64_t>(kEntries, int64_t(largestLabel) + 1);
    std::vector<std::array<uint8_t, 3>> map(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        map[size_t(i)] = base[size_t(i % kEntries)];
    return map;
}

// A lone 255 in the centre of a 5 × 5 mask becomes a plus after one pass and fills the inner 3 × 3
// after two; the border stays 0.
void CameraImage::dilateCross(CameraImage& mask, int iterations)
{
    crossPasses(mask, iterations, [](auto a, auto b) { return decltype(a)(a | b); });
}

// Since the border is 0 after the first pass, each further pass clears one more ring inwards:
// after n passes the outer n rings are 0, even in a mask that was all 255.
void CameraImage::erodeCross(CameraImage& mask, int iterations)
{
    crossPasses(mask, iterations, [](auto a, auto b) { return decltype(a)(a & b); });
}
