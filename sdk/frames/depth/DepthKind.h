#pragma once

// The depth encoding of a depth frame: knows how the sensor's raw samples become millimetres.
// The concrete kinds (shift, stereo disparity, compact shift, LiDAR) live with the codecs.

#include "frames/depth/DepthImageMetadata.h"

#include <memory>

class DepthImage;

class DepthKind
{
public:
    // Correction modes of convert().
    static constexpr int kPlainConversion = 0;
    static constexpr int kExpensiveCorrection = 2;

    virtual ~DepthKind() = default;
    virtual std::unique_ptr<DepthKind> clone() const = 0;
    // Sizes both images to the kind's raw size and fills them: millimetres and the raw values as
    // floats (NaN where there is no depth), then sets their metadata.
    virtual void convert(const DepthImageMetadata& metadata, DepthImage& millimetres,
                         DepthImage& source, int mode) = 0;
};
