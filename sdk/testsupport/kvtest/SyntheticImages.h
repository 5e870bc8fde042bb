#pragma once

// Synthetic test images: checkerboards (sharp corners at known positions) and colour charts.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvtest {

// An 8-bit checkerboard of width × height whose squares are `square` pixels wide, with its inner
// corners at (originX + i·square, originY + j·square) in pixel-edge coordinates. Black is `dark`,
// white `light`.
std::vector<uint8_t> checkerboard(int width, int height, int square, int originX, int originY,
                                  uint8_t dark = 30, uint8_t light = 220);

// An 8-bit texture rich in corners of every orientation for feature tests: a mid-grey ground
// under overlapping rectangles, triangles and discs of random grey levels, positions and sizes,
// lightly smoothed. The same seed gives the same image.
std::vector<uint8_t> cornerTexture(int width, int height, uint32_t seed);

// Packed RGB of a chart of smooth colour patches (blocks of `block` pixels), for codec tests.
std::vector<uint8_t> colourChart(int width, int height, int block);

} // namespace kvtest
