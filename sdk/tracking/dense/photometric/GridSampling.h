#pragma once

// Reading the pixel grids of the photometric frames: a bilinear blend of any grid and the 16-bit
// values of an image row by row.

#include "frames/images/CameraImage.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace bv {

// Bilinear blend at (x, y) of a grid read by at(column, row); the caller keeps the four corners
// inside.
template <typename At>
float bilinearAt(float x, float y, const At& at)
{
    const int32_t c = int32_t(std::floor(x));
    const int32_t r = int32_t(std::floor(y));
    const float a = x - float(c);
    const float b = y - float(r);
    return (1 - a) * (1 - b) * at(c, r) + a * (1 - b) * at(c + 1, r) + (1 - a) * b * at(c, r + 1) +
           a * b * at(c + 1, r + 1);
}

// The signed 16-bit value at (c, r) of an image of 2-byte pixels.
inline int16_t int16PixelAt(const PixelImage& image, int32_t c, int32_t r)
{
    int16_t value;
    std::memcpy(&value, image.pixels.data() + r * image.stride + c * 2, sizeof(value));
    return value;
}

} // namespace bv
