#pragma once

// PNG files of the library's images, for debug views and frame dumps, and the reading of a PNG
// as a YCbCr image.

#include <cstdint>
#include <string>

class YCbCrImage;

// One-channel 16-bit PNG of float samples: each value truncated toward zero and clamped to
// 0-65535, NaN as 0. rowBytes is the distance between rows of the floats.
bool savePngFromFloatImage(const float* samples, int32_t width, int32_t height, int64_t rowBytes,
                           const std::string& path);
// One-channel 16-bit PNG of 16-bit samples as they are.
bool savePngFromUint16Image(const uint16_t* samples, int32_t width, int32_t height,
                            int64_t rowBytes, const std::string& path);
// Grey 8-bit image written as a four-channel PNG (grey replicated, alpha 255).
bool savePngFromGrayImage(const uint8_t* grey, int32_t width, int32_t height, int64_t rowBytes,
                          const std::string& path);
// RGB 8-bit image written as a four-channel PNG (alpha 255).
bool savePngFromRgbImage(const uint8_t* rgb, int32_t width, int32_t height, int64_t rowBytes,
                         const std::string& path);

// Reads a PNG file as RGBA and converts it into image (sized to the PNG, even sizes rounded
// down). False, with the image left empty, when the file cannot be read or decoded.
bool loadPngAsYCbCr(const std::string& path, YCbCrImage& image);
