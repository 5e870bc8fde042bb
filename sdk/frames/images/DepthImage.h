#pragma once

// A float depth image in millimetres (NaN = no measurement) with the depth metadata of its frame
// and the parameters of the conversion that made it. Rows are `stride` bytes apart.

#include "base/ByteBuffer.h"
#include "frames/depth/DepthImageMetadata.h"
#include "frames/images/ImageMetadata.h"

#include <cstdint>
#include <memory>

class CameraImage;
struct PointImage;

// A float image over pixels owned elsewhere: rows `stride` bytes apart. Empty (null data, zero
// size) when there is nothing to view.
struct FloatImageView {
    float* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int64_t stride = 0;

    bool empty() const { return data == nullptr || width <= 0 || height <= 0; }
    float* row(int32_t y) const
    {
        return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(data) + y * stride);
    }
};

class DepthImage
{
public:
    DepthImageMetadata metadata;
    // The conversion that filled the pixels (NaN and −1 until set).
    ShiftModel shiftModel;
    int32_t pixelSizeFactor = -1;
    float depthOffset;
    // An optional 8-bit mask image shared with the frame.
    std::shared_ptr<CameraImage> mask;
    ByteBuffer pixels;
    int32_t width = 0;
    int32_t height = 0;
    int64_t stride = 0;

    DepthImage();
    DepthImage(DepthImage&&) = default;
    DepthImage& operator=(DepthImage&&) = default;

    // When the size changes, reallocates width × height floats (stride = width × 4) and resets
    // the metadata and conversion parameters; the flag is accepted for callers that pass one.
    void allocate(int32_t width, int32_t height, bool flag = false);
    // Copies the metadata and stores the conversion parameters and the mask.
    void setConversion(const DepthImageMetadata& metadata, const ShiftModel& model,
                       int32_t pixelSizeFactor, float depthOffset,
                       std::shared_ptr<CameraImage> mask);
    // The same size, stride, pixel block, metadata, conversion and mask as other.
    void copyFrom(const DepthImage& other);
    // Replaces this image by other: its size, pixels (rows packed, stride = width × 4),
    // metadata, conversion and mask. An other whose buffer does not hold its rows gives an empty
    // image with other's metadata.
    void assign(const DepthImage& other);
    // Sets the size (stride = width × 4), reallocates the float buffer and resets the metadata,
    // conversion and mask to their defaults, whatever the previous size. Negative sizes count
    // as 0.
    void resetTo(int32_t width, int32_t height);

    // An image of width × height floats (stride width × 4, pixel values not set) carrying a copy
    // of metadata; the conversion parameters and the mask at their defaults. Negative sizes
    // count as 0.
    static DepthImage createSized(int32_t width, int32_t height, const DepthImageMetadata& metadata);
    // Copies width × height packed floats into the image, resized (resetTo) when its size
    // differs, and resets the metadata to its defaults. Nothing is copied for a null block or a
    // size that is not positive.
    void setPixels(const float* values, int32_t width, int32_t height);

    // The pixels as a float image of packed rows (stride 4 × width), without copying. An image
    // whose rows are not packed, or whose buffer does not hold them, gives an empty view.
    FloatImageView floatView() const;

    float* row(int32_t y) { return reinterpret_cast<float*>(pixels.data() + y * stride); }
    const float* row(int32_t y) const
    {
        return reinterpret_cast<const float*>(pixels.data() + y * stride);
    }

    // The float at column x, row y.
    float* pixelAt(int32_t x, int32_t y) { return row(y) + x; }
    const float* pixelAt(int32_t x, int32_t y) const { return row(y) + x; }

    // Distortion-aware unprojection through the cached rays of the intrinsics (which must have
    // this image's size, else only the point image is sized): point = ray × depth × scale.
    void unprojectThroughRays(const KV::Intrinsics& intrinsics, PointImage& points,
                              float scale) const;

    // Re-projects this image (its recorded intrinsics, through the cached rays) into target (its
    // recorded intrinsics, its own size) with pose, the target camera from this one (metres).
    // Points with a depth in [minDepth, maxDepth] metres are written as millimetres, later pixels
    // over earlier ones; target pixels that receive nothing are NaN.
    void reprojectInto(DepthImage& target, const Pose3f& pose, float minDepth,
                       float maxDepth) const;
    // Re-projects each row i of this image (its recorded intrinsics, through the cached rays) by
    // the rotation of rowTransforms[i] (height entries; translations ignored) into target (its
    // recorded intrinsics): a pixel lands at the truncated projection of its rotated ray and takes
    // the rotated depth; later pixels replace earlier ones. Rays turned to or behind the image
    // plane and projections that are not finite are dropped. Target pixels that receive nothing
    // keep their value.
    void reprojectRowsRotationOnly(DepthImage& target, const Pose3f* rowTransforms) const;

    // Keeps the top-left sample of each 2×2 block (no depth is invented); both intrinsics
    // records rescaled in the pyramid convention.
    void halfSizeInto(DepthImage& output) const;
    // The 2×2 mean; when this image's intrinsics are valid the metadata is copied and both
    // intrinsics records rescaled (corner convention), otherwise the output keeps its own.
    void halfSizeMeanInto(DepthImage& output) const;
};

// A 16-bit image (raw depth samples of a depth-frame kind) with its metadata.
class Depth16Image
{
public:
    DepthImageMetadata metadata;
    ByteBuffer pixels;
    int32_t width = 0;
    int32_t height = 0;
    int64_t stride = 0;

    // Sets the size (stride = width × 2) and resets the metadata.
    void allocate(int32_t width, int32_t height);
};
