#pragma once

// Depth frames of the live stereo sensor: the driver's 16-bit disparity image becomes a stereo
// disparity depth kind at the configured depth resolution, with the stream's calibration rescaled
// to it.

#include "base/geometry/Pose3.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthImageMetadata.h"
#include "frames/depth/DepthKinds.h"

#include <KV/Extrinsics.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace bv {

struct DepthFrameInput {
    int32_t kind = 3;
    int32_t inputWidth = 0;
    int32_t inputHeight = 0;
    float spare = std::numeric_limits<float>::quiet_NaN();
    double captureTime = 0;
    double arrivalTime = 0;
    const uint16_t* pixels = nullptr; // inputWidth × inputHeight samples, rows packed
    // 320 × 240, 640 × 480 or 1280 × 960 by the configured depth mode.
    int32_t targetWidth = 0;
    int32_t targetHeight = 0;
    // The left- and right-camera intrinsics are given for 1280 × 960.
    StereoCalibration calibration;
    KV::Extrinsics extrinsics;
    Pose3f pose;
};

// The nominal width of a driver disparity image of this size (640, 320 or 1280).
int32_t nominalDisparityWidth(int32_t inputWidth, int32_t inputHeight);

// The depth kind of one driver frame; fills metadata when given. Null (no frame) when the input
// does not fit the target: a target wider than the nominal input, or decimated input rows wider
// or taller than the target.
std::unique_ptr<StereoDisparityDepthKind> createLiveDepthPayload(const DepthFrameInput& input,
                                                                 DepthImageMetadata* metadata);

// The depth frame of one driver frame, or null as above.
std::shared_ptr<DepthFrameData> createLiveDepthFrameData(const DepthFrameInput& input);

} // namespace bv
