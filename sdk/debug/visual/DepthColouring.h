#pragma once

// The colours of the visual logger's depth windows: inverse depth spread over red (0.5 m), green
// (1 m) and blue (far); missing and non-positive depth white, depth nearer than 1/3 m black.

#include "base/visual/VisualLogger.h"

#include <array>
#include <cstdint>

namespace bv {

// The RGBA colour of a depth value v at scale s (metres per unit). m = v × s; NaN or m ≤ 0.00001
// is white (255, 255, 255, 255). Otherwise, with q = 1/m, each channel is 255 − c, where
// c = |trunc((k − q) × 255)| clamped to 0 … 255 and k = 2 for red, 1 for green, 0 for blue.
std::array<uint8_t, 4> depthPixelColour(float value, float scale);

// Colours a float depth image (rows `stride` bytes apart) into packed RGBA rows of width × 4 bytes.
void colourDepthAsRgba(const VisualImage& depth, float scale, uint8_t* rgba);

} // namespace bv
