#pragma once

// Pixel operations on raw camera images before they become YCbCr 4:2:0 frames: 10-bit to 8-bit,
// red/blue exchange, white balance along the black-body locus, the chroma gain and the spike
// filter. Buffers belong to the caller, rows packed. Mosaics are B G / G R (even rows blue and
// green, odd rows green and red); three-bytes-a-pixel images are R, G, B.
//
// Each kernel with a block path (SSSE3/SSE4.1) has a plain scalar reference of the same results;
// columns and counts off the block size are finished by the scalar code, so nothing outside the
// caller's buffers is read or written. Whole-image kernels split rows over the global concurrent
// queue and return when every row is done.

#include <array>
#include <cstddef>
#include <cstdint>

class CameraImage;

// out[i] = in[i] >> 2, truncated to 8 bits (32 at a time when the buffers do not overlap).
void tenBitToEightBit(const uint16_t* in, uint8_t* out, size_t count);
void tenBitToEightBitScalar(const uint16_t* in, uint8_t* out, size_t count);

// target (resized to the source's size) = source with bytes 0 and 2 of every pixel exchanged;
// the source's metadata is copied.
void swapRedBlue(const CameraImage& source, CameraImage& target);
// The same on packed pixels (source and target must not overlap).
void swapRedBlue(const uint8_t* source, uint8_t* target, size_t pixels);
void swapRedBlueScalar(const uint8_t* source, uint8_t* target, size_t pixels);

// out = min(255, trunc(max(0, (in − 128)·factor + 128))), float32.
void chromaGain(const uint8_t* source, uint8_t* target, float factor, size_t count);
void chromaGainScalar(const uint8_t* source, uint8_t* target, float factor, size_t count);

// Each pixel of rows 1 … rowCount − 2, columns 1 … rowLength − 2 clamped to the range of its four
// neighbours in the unfiltered input; borders unchanged. Source and target may be the same.
void spikeFilter(const uint8_t* source, uint8_t* target, int32_t rowLength, int32_t rowCount);
void spikeFilterScalar(const uint8_t* source, uint8_t* target, int32_t rowLength,
                       int32_t rowCount);

// Gains of R, G, B.
using WhiteBalanceGains = std::array<float, 3>;
// The default gains, used when a mean is not a normal non-zero number.
constexpr WhiteBalanceGains kDefaultWhiteBalanceGains = {1.5618814f, 1.0f, 1.8883288f};
// The gains at the colour temperature (2700 K to 10000 K, bisection) at which the balanced red
// and blue means are equal; the smallest gain is 1.
WhiteBalanceGains chooseWhiteBalanceGains(float redMean, float blueMean);

// Measures red and blue, chooses the gains and applies them: min(255, trunc(max(0, v·gain))).
void whiteBalanceMosaic(const uint8_t* source, uint8_t* target, int32_t width, int32_t height);
void whiteBalanceRgb(const uint8_t* source, uint8_t* target, int32_t width, int32_t height);
// The gain steps alone, and their scalar references.
void applyMosaicGains(const uint8_t* source, uint8_t* target, int32_t width, int32_t height,
                      const WhiteBalanceGains& gains);
void applyMosaicGainsScalar(const uint8_t* source, uint8_t* target, int32_t width, int32_t height,
                            const WhiteBalanceGains& gains);
void applyRgbGains(const uint8_t* source, uint8_t* target, int32_t width, int32_t height,
                   const WhiteBalanceGains& gains);
void applyRgbGainsScalar(const uint8_t* source, uint8_t* target, int32_t width, int32_t height,
                         const WhiteBalanceGains& gains);

// The colour of a black body at 1000 K + i·100 K (i = 0 … 390), largest component 1.
constexpr int kBlackBodyRows = 391;
const std::array<float, 3>& blackBodyColor(int row);
