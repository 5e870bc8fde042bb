#pragma once

// What the public engine hands the core of an RGB-D frame: the colour payload (undistorted into a
// new payload when asked, else the caller's own) and the depth payload (the caller's, its
// millimetre image converted).

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>

#include <memory>

namespace PE {

// The depth kind's conversion the engine asks for (raw depth into millimetres).
inline constexpr int kEngineDepthConversion = 2;

struct RgbdPayloads {
    std::shared_ptr<ColorFrameData> colour;
    std::shared_ptr<DepthFrameData> depth; // null when the depth frame has none
};

// With undistortColour a new colour payload holding the undistorted image (the caller's frame is
// left as it is); otherwise the frame's own payload, shared. The depth payload is shared, its
// millimetre image converted.
RgbdPayloads rgbdPayloadsOf(const KV::DepthFrame& depth, const KV::ColorFrame& colour, bool undistortColour);

} // namespace PE
