#pragma once

// One recorded TUM frame as RGB-D input: the colour frame as 8-bit luma and the registered depth in
// millimetres, both at the colour camera with the given camera model (TUM's nominal intrinsics
// unless told otherwise), of the given camera kind.

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtest/TumStretch.h"

#include <cstdint>
#include <memory>

namespace tumtracker {

struct TrackerInput {
    std::shared_ptr<ColorFrameData> colour;
    std::unique_ptr<DepthFrameData> depth;
};

// False when either image of the frame cannot be read.
inline bool loadTrackerInput(const kvtest::TumStretch& stretch, size_t index, TrackerInput& input,
                             uint8_t cameraKind = 0,
                             const KV::Intrinsics& camera = kvtest::TumStretch::intrinsics())
{
    input.colour = ColorFrameData::create();
    input.colour->allocatePlanes(640, 480);
    if (!stretch.loadIntensity(index, *input.colour->sharedImage()))
        return false;
    ImageMetadata metadata;
    metadata.intrinsics = camera;
    metadata.cameraKind = cameraKind;
    metadata.timestamp = stretch.frame(index).colourTime;
    input.colour->setMetadata(metadata);
    input.depth = std::make_unique<DepthFrameData>();
    if (!stretch.loadDepth(index, input.depth->millimeterImage))
        return false;
    input.depth->metadata.intrinsics = camera;
    input.depth->metadata.recordedIntrinsics = input.depth->metadata.intrinsics;
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    input.depth->metadata.setReference(cameraKind, atColour, true); // TUM registers the depth
    return true;
}

} // namespace tumtracker
