#pragma once

// The colour frame the engine hands its tracking back end with an RGB-D frame: wide frames are
// halved until they are narrower than 1280 pixels, so the tracker works at about VGA size.

#include <cstdint>
#include <memory>

class ColorFrameData;

namespace PE {

// Frames this wide or wider are halved (once more while they stay this wide).
constexpr int32_t kHalvingWidth = 1280;

// colour when it is narrower than kHalvingWidth; otherwise its half-size payload, halved again
// while still that wide (1280 gives 640, 2560 gives 640, 1279 stays). Null for null.
std::shared_ptr<ColorFrameData> halvedForTracking(std::shared_ptr<ColorFrameData> colour);

} // namespace PE
