#pragma once

// Sizes beyond any sensor this program reads. Image headers, calibration sizes and matrix entries
// found in files are checked against them before anything is allocated, so that a small crafted
// file cannot make the program ask for gigabytes.

#include <cstdint>

namespace ntk {

// Longest image side accepted, in pixels.
constexpr int kMaxImageSide = 8192;
// Most pixels accepted in one image (4096 x 4096: a 4K colour camera fits, at 64 MiB in floats).
constexpr int64_t kMaxImagePixels = int64_t(4096) * 4096;

// True when width x height is a size a sensor image can have (0 x 0 included).
inline bool plausibleImageSize(int64_t width, int64_t height)
{
    return width >= 0 && height >= 0 && width <= kMaxImageSide && height <= kMaxImageSide
           && width * height <= kMaxImagePixels;
}

} // namespace ntk
