#pragma once

// The SSSE3/SSE4.1 block paths of the camera image kernels (CameraKernelsSimd.cpp, the only file
// built with those instruction sets). Each handles whole blocks from the start of its range and
// returns the number of elements it did; the caller finishes the rest with the scalar code.

#include <cstddef>
#include <cstdint>

size_t tenBitBlocks(const uint16_t* in, uint8_t* out, size_t count);
size_t swapRedBlueBlocks(const uint8_t* source, uint8_t* target, size_t pixels);
size_t chromaGainBlocks(const uint8_t* source, uint8_t* target, float factor, size_t count);
// Columns [1, n] of one row of the spike filter, 16 at a time, with n + 1 < rowLength; returns
// the first column not done.
int32_t spikeBlocks(const uint8_t* above, const uint8_t* row, const uint8_t* below, uint8_t* out,
                    int32_t rowLength);
// Gains of alternating pairs (even, odd columns) on one mosaic row, 8 pixels at a time.
size_t mosaicGainBlocks(const uint8_t* source, uint8_t* target, size_t count, float evenGain,
                        float oddGain);
// R, G, B gains on 16-pixel blocks.
size_t rgbGainBlocks(const uint8_t* source, uint8_t* target, size_t pixels, const float gains[3]);
// Bilinear demosaicing of one interior row (columns 1 … on, 8 at a time, reading columns x − 1 and
// x + 1 of the rows above, at and below); returns the first column not done.
int32_t bilinearRowBlocks(const uint8_t* above, const uint8_t* row, const uint8_t* below,
                          uint8_t* out, int32_t width, bool evenRow);
