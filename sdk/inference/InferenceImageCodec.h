#pragma once

// The PNG form of a grey byte image that inference payloads carry large tensors in: written as
// 24-bit RGB pixels whose three samples all equal the byte, read back one byte per pixel (a pixel
// of three equal samples gives that sample, any other its luminance 0.299 R + 0.587 G + 0.114 B,
// truncated).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bv {
namespace inference {

// The PNG file of a width × height grey image (rows stride bytes apart); empty when the encoder
// fails.
std::vector<uint8_t> encodeGrayPng(const uint8_t* pixels, int width, int height, size_t stride);

// The width and height a PNG file's header declares; false when the bytes do not start with a
// PNG signature and header chunk.
bool pngDimensions(const uint8_t* bytes, size_t size, uint32_t& width, uint32_t& height);

// Decodes a PNG file straight into one grey byte per pixel, rows packed (a colour image gives
// its red channel, which is every channel of the grey images encodeGrayPng writes); false, with
// pixels empty, when the bytes do not decode or the image has more than maxPixels pixels (checked
// before anything is decoded).
bool decodeToGrayImage(const uint8_t* bytes, size_t size, std::vector<uint8_t>& pixels,
                       int& width, int& height, uint64_t maxPixels);

} // namespace inference
} // namespace bv
