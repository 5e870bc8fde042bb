#pragma once

// An 8-bit (grey or luma) or packed-pixel camera image with its metadata. Rows are `stride` bytes
// apart; the pixels live in a ByteBuffer that may refer to a sensor's memory. An image may carry
// a secondary 8-bit image (a mask, for instance) that half-size copies follow.

#include "base/ByteBuffer.h"
#include "frames/images/ImageMetadata.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class YCbCrImage;
class CameraImage;

// Images derived from a camera image for the sparse tracker: the prepared working image (finished
// on request by `finish`, when set, before it is read), a second candidate working image and an
// auxiliary image. Any of them may be null.
struct DerivedCameraImages {
    std::shared_ptr<CameraImage> prepared;
    std::shared_ptr<CameraImage> second;
    std::shared_ptr<CameraImage> auxiliary;
    std::function<void()> finish;
};

class CameraImage
{
public:
    ImageMetadata metadata;
    ByteBuffer pixels;
    int32_t width = 0;
    int32_t height = 0;
    int64_t stride = 0;
    // Called, when set, before the pixels are copied out of the image.
    std::function<void()> preReadCallback;
    // Secondary 8-bit image halved along with this one; may be null.
    std::shared_ptr<CameraImage> attached;
    // Derived images made for this image; null when none. Not copied by copyFrom.
    std::shared_ptr<DerivedCameraImages> derived;
    // Set when the image's pixels stay valid for as long as a holder keeps it (the source keeps
    // them), so a holder need not copy them. Not copied by copyFrom.
    bool retained = false;

    CameraImage() = default;
    // A deep copy (copyFrom): the copy owns its own pixels; its callback starts empty.
    CameraImage(const CameraImage& other);
    CameraImage(CameraImage&&) = default;
    CameraImage& operator=(CameraImage&&) = default;

    // Sizes the image to width × height bytes (stride = width) when its size differs, resetting
    // the metadata; an image of that size keeps its buffer and metadata.
    void allocate8bit(int32_t width, int32_t height);
    // The same with bytesPerPixel bytes per pixel (stride = width × bytesPerPixel).
    void allocate(int32_t width, int32_t height, int32_t bytesPerPixel);

    // Makes block this image's 8-bit pixels, width × height packed (stride = width), taking over
    // the block with its ownership and release callback, and resets the metadata. False, with the
    // image unchanged, for a negative size or a block shorter than width × height bytes.
    bool adoptGrayPixels(int32_t width, int32_t height, ByteBuffer&& block);

    // Deep copy of size, metadata and pixels (rows packed at this image's stride).
    void copyFrom(const CameraImage& other);

    // Writes the 2×2 mean (rounded down) of this 8-bit image into output, floor(W/2) ×
    // floor(H/2); the attached image is halved with rounding into the output's attached image.
    // The metadata follows by copyScaledCameraMetadata.
    void halfSizeInto(CameraImage& output) const;

    // This four-bytes-a-pixel image (R first) as YCbCr 4:2:0 in target, sized to it; the metadata
    // goes to the target and its luma plane.
    void convertToYCbCr(YCbCrImage& target) const;

    // True when the buffer holds height rows of rowBytes at this stride.
    bool holdsRows(int64_t rowBytes) const;

    // An 8-bit image of width × height bytes (stride = width; pixels not set) carrying a copy of
    // the given metadata. Negative sizes count as 0.
    static CameraImage createSized(int32_t width, int32_t height, const ImageMetadata& metadata);

    // Dilates the 8-bit image (packed rows) in place `iterations` times with the cross-shaped
    // 3 × 3 neighbourhood (centre, up, down, left, right): each pass makes an inner pixel the
    // bitwise OR of the five (on 0/255 masks the largest of them) and the first and last rows
    // and columns 0, so an image of width or height 2 or less becomes all 0. No pass for
    // iterations <= 0; an image without packed 8-bit rows is left as it is.
    static void dilateCross(CameraImage& mask, int iterations);
    // The colour map of label images: 256 RGB entries (entry i takes, for k = 0 to 7, bits 0, 1
    // and 2 of i >> 3k as bit 7 - k of red, green and blue), repeated as often as needed to cover
    // largestLabel; a colour per label 0 to max(255, largestLabel).
    static std::vector<std::array<uint8_t, 3>> labelColorMap(int32_t largestLabel = 255);
    // The erosion counterpart: each pass makes an inner pixel the bitwise AND of the five, and
    // the first and last rows and columns 0.
    static void erodeCross(CameraImage& mask, int iterations);
};

// An image of packed pixels of any kind (a format word names it): the chroma plane of a YCbCr
// image (two bytes per pixel) or an infrared image (16-bit samples).
class PixelImage
{
public:
    int32_t format = 0;
    ByteBuffer pixels;
    int32_t width = 0;
    int32_t height = 0;
    int64_t stride = 0;
    std::function<void()> preReadCallback;

    // Sizes the image to width × height pixels of bytesPerPixel bytes, packed.
    void allocate(int32_t width, int32_t height, int32_t bytesPerPixel);
    void copyFrom(const PixelImage& other);
};
