/*
 * Manages the storage of float and 16-bit depth images and halves float ones, keeping size,
 * metadata and conversion parameters consistent. For float images resetTo is the common base: it
 * sets a packed size and returns everything else to defaults, so callers fill in metadata,
 * conversion and mask after it. The mask is shared by pointer, never duplicated.
 */
#include "frames/images/DepthImage.h"

#include "frames/images/Halving.h"

#include <cstring>
#include <limits>

namespace {
bool planeHolds(const ByteBuffer& pixels, int64_t stride, int64_t rowBytes, int32_t height)
{
    // Negative sizes count as an empty plane here and pass; the callers clamp them or test them
    // separately.
    if (height <= 0 || rowBytes <= 0)
        return true;
    if (stride < rowBytes)
        return false;
    return pixels.size() >= uint64_t(stride) * uint64_t(height - 1) + uint64_t(rowBytes);
}
} // namespace

namespace {
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Both records are rescaled with the same mode so that they keep describing the same pixel grid.
void rescaleIntrinsics(DepthImageMetadata& m, int32_t w, int32_t h, int mode)
{
    m.intrinsics = KV::Intrinsics::scaledToSize(m.intrinsics, w, h, mode);
    m.recordedIntrinsics = KV::Intrinsics::scaledToSize(m.recordedIntrinsics, w, h, mode);
}
} // namespace

// These two have no default in the class; NaN marks them as unset, the same state resetTo
// restores.
DepthImage::DepthImage() : shiftModel{kNaNf, kNaNf, kNaNf}, depthOffset(kNaNf) {}

void DepthImage::setConversion(const DepthImageMetadata& m, const ShiftModel& model,
                               int32_t factor, float offset, std::shared_ptr<CameraImage> maskImage)
{
    metadata = m;
    shiftModel = model;
    pixelSizeFactor = factor;
    depthOffset = offset;
    mask = std::move(maskImage);
}

void DepthImage::allocate(int32_t w, int32_t h, bool)
{
    // A matching image returns untouched, so its old metadata, conversion and mask stay in place
    // for the caller to replace.
    if (w == width && h == height && stride == int64_t(w) * 4 &&
        pixels.size() == uint64_t(w) * uint64_t(h) * 4)
        return;
    resetTo(w, h);
}

// Takes over other's stride, so padded rows stay padded; assign is the variant that packs them.
void DepthImage::copyFrom(const DepthImage& other)
{
    metadata = other.metadata;
    shiftModel = other.shiftModel;
    pixelSizeFactor = other.pixelSizeFactor;
    depthOffset = other.depthOffset;
    mask = other.mask;
    width = other.width;
    height = other.height;
    stride = other.stride;
    other.pixels.copyTo(pixels);
}

void DepthImage::assign(const DepthImage& other)
{
    // resetTo below discards the pixels, so assigning an image to itself would lose them before
    // they were copied.
    if (&other == this)
        return;
    const bool holds = planeHolds(other.pixels, other.stride, int64_t(other.width) * 4, other.height);
    // Must precede the row loop, which runs over the new height, and setConversion, whose values
    // it would wipe.
    resetTo(holds ? other.width : 0, holds ? other.height : 0);
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(row(y), other.row(y), size_t(width) * 4);
    setConversion(other.metadata, other.shiftModel, other.pixelSizeFactor, other.depthOffset,
                  other.mask);
}

void DepthImage::resetTo(int32_t w, int32_t h)
{
    width = w > 0 ? w : 0;
    height = h > 0 ? h : 0;
    stride = int64_t(width) * 4;
    pixels.resize(uint64_t(stride) * uint64_t(height), ByteBuffer::kDiscardContents);
    metadata = DepthImageMetadata();
    shiftModel = {kNaNf, kNaNf, kNaNf};
    pixelSizeFactor = -1;
    depthOffset = kNaNf;
    mask.reset();
}

DepthImage DepthImage::createSized(int32_t w, int32_t h, const DepthImageMetadata& m)
{
    DepthImage image;
    image.resetTo(w, h);
    image.metadata = m;
    return image;
}

void DepthImage::setPixels(const float* values, int32_t w, int32_t h)
{
    // A negative size never equals the stored one, so it ends in resetTo and gives an empty image.
    // When the size matches, the conversion and mask are kept and only the metadata is reset.
    if (w != width || h != height || stride != int64_t(w) * 4 ||
        pixels.size() != uint64_t(w > 0 ? w : 0) * uint64_t(h > 0 ? h : 0) * 4)
        resetTo(w, h);
    metadata = DepthImageMetadata();
    if (values && width > 0 && height > 0)
        std::memcpy(pixels.data(), values, size_t(width) * size_t(height) * sizeof(float));
}

void DepthImage::halfSizeInto(DepthImage& output) const
{
    output.allocate(width / 2, height / 2);
    // Samples are picked, not averaged: a block of 1000, 3000, 1000 and 3000 mm gives 1000, where
    // a mean would give 2000, a depth nothing was measured at.
    if (planeHolds(pixels, stride, int64_t(width) * 4, height))
        decimatePlane2x2(pixels.data(), width, height, stride, output.pixels.data(),
                         output.stride, 4);
    output.metadata.intrinsics =
        KV::Intrinsics::scaledToSize(metadata.intrinsics, output.width, output.height, 0);
    output.metadata.recordedIntrinsics = KV::Intrinsics::scaledToSize(
        metadata.recordedIntrinsics, output.width, output.height, 0);
}

void DepthImage::halfSizeMeanInto(DepthImage& output) const
{
    // One NaN among the four samples makes the mean NaN, so holes grow here, while halfSizeInto
    // loses a sample only when the top-left one is NaN.
    halveFloatImage(*this, output);
    if (!metadata.intrinsics.isValid())
        return;
    output.metadata = metadata;
    rescaleIntrinsics(output.metadata, output.width, output.height, 1);
}

void Depth16Image::allocate(int32_t w, int32_t h)
{
    width = w;
    height = h;
    stride = int64_t(w) * 2;
    if (pixels.size() != uint64_t(stride) * uint64_t(h))
        pixels.resize(uint64_t(stride) * uint64_t(h), ByteBuffer::kDiscardContents);
    // Reset on every call, even when the size is unchanged, unlike DepthImage::allocate.
    metadata = DepthImageMetadata();
}

FloatImageView DepthImage::floatView() const
{
    FloatImageView view;
    const int64_t rowBytes = int64_t(width) * 4;
    // The view borrows the buffer, so it must not be used after the image is resized or destroyed.
    if (width <= 0 || height <= 0 || stride != rowBytes || !planeHolds(pixels, stride, rowBytes, height))
        return view;
    // The view writes through to pixels the image owns; constness stays with the caller's use.
    view.data = reinterpret_cast<float*>(const_cast<uint8_t*>(pixels.data()));
    view.width = width;
    view.height = height;
    view.stride = rowBytes;
    return view;
}
