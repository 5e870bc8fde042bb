#pragma once

// The SSSE3/SSE4.1 block paths of the colour conversions (ColorConversionSimd.cpp, the only file
// built with those instruction sets) and the AVX2 form of the four-byte forward path
// (ColorConversionAvx2.cpp). Each converts the columns [0, columns) of one row pair or row;
// columns is a whole number of blocks.

#include <cstdint>

struct PixelLayout {
    int bytes; // per pixel
    int r, g, b;
};

// Rows 2r and 2r + 1 of the interleaved image into two luma rows and one chroma row.
void forwardBlocksSimd(const PixelLayout& layout, const uint8_t* row0, const uint8_t* row1,
                       uint8_t* luma0, uint8_t* luma1, uint8_t* chroma, int32_t columns);
// The forward path on AVX2 registers, 32 pixels a step, the columns after the last step by
// forwardBlocksSimd: the same bytes as forwardBlocksSimd. Call it only when processorHasAvx2().
void forwardBlocksAvx2(const PixelLayout& layout, const uint8_t* row0, const uint8_t* row1,
                       uint8_t* luma0, uint8_t* luma1, uint8_t* chroma, int32_t columns);
bool processorHasAvx2();

// The byte shuffles and weights of the four-pixel lanes of the forward paths (four-byte pixels in
// the SSE4.1 path, three- and four-byte pixels in the AVX2 path; the arithmetic is in
// ColorConversionLanes.h), 16 bytes each.
struct LaneShuffles {
    alignas(16) uint8_t luma[16];         // per pixel R, G, G, B
    alignas(16) int8_t lumaWeights[16];   // 77, 51, 99, 29 for those bytes
    alignas(16) uint8_t pairs[16];        // per pixel pair R0 R1 G0 G1 B0 B1, then two cleared lanes
    alignas(16) uint8_t chromaLow[16];    // of blocks 0 and 1 of four mean pixels: B B R G R R G B
    alignas(16) uint8_t chromaHigh[16];   // the same of blocks 2 and 3
    alignas(16) int8_t chromaWeights[16]; // 127, 1, -43, -85, 127, 1, -107, -21 for those bytes
};

// Luma weights of the bytes R, G, G, B: 77R + 51G and 99G + 29B stay below 32,768 each, and their
// wrapping 16-bit sum is 77R + 150G + 29B. Chroma of a 2x2 mean (R, G, B, 0) from the bytes
// B, B, R, G and R, R, G, B: 128B - 43R - 85G and 128R - 107G - 21B, each half within a signed
// 16-bit word.
constexpr LaneShuffles laneShuffles(const PixelLayout& l)
{
    constexpr int8_t lumaWeights[4] = {77, 51, 99, 29};
    constexpr uint8_t chromaBytes[8] = {2, 2, 0, 1, 0, 0, 1, 2};
    constexpr int8_t chromaWeights[8] = {127, 1, -43, -85, 127, 1, -107, -21};
    LaneShuffles s{};
    const int lumaBytes[4] = {l.r, l.g, l.g, l.b};
    const int pairBytes[3] = {l.r, l.g, l.b};
    for (int i = 0; i < 16; ++i) {
        s.luma[i] = uint8_t(l.bytes * (i / 4) + lumaBytes[i % 4]);
        s.lumaWeights[i] = lumaWeights[i % 4];
        const int k = i % 8;
        s.pairs[i] = k < 6 ? uint8_t(l.bytes * (2 * (i / 8) + k % 2) + pairBytes[k / 2]) : uint8_t(0x80);
        s.chromaLow[i] = uint8_t(4 * (i / 8) + chromaBytes[k]);
        s.chromaHigh[i] = uint8_t(8 + s.chromaLow[i]);
        s.chromaWeights[i] = chromaWeights[k];
    }
    return s;
}

// One luma row and its chroma row into one interleaved row.
void inverseBlocksSimd(const PixelLayout& layout, const uint8_t* luma, const uint8_t* chroma,
                       uint8_t* out, int32_t columns);
// 16-pixel blocks of a YUYV row pair.
void yuyvBlocksSimd(const uint8_t* row0, const uint8_t* row1, uint8_t* luma0, uint8_t* luma1,
                    uint8_t* chroma, int32_t columns, bool streaming);
