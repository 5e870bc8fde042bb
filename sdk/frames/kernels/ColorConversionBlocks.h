#pragma once

// The SSSE3/SSE4.1 block paths of the colour conversions (ColorConversionSimd.cpp, the only file
// built with those instruction sets). Each converts the columns [0, columns) of one row pair or
// row; columns is a whole number of blocks.

#include <cstdint>

struct PixelLayout {
    int bytes; // per pixel
    int r, g, b;
};

// Rows 2r and 2r + 1 of the interleaved image into two luma rows and one chroma row.
void forwardBlocksSimd(const PixelLayout& layout, const uint8_t* row0, const uint8_t* row1,
                       uint8_t* luma0, uint8_t* luma1, uint8_t* chroma, int32_t columns);
// One luma row and its chroma row into one interleaved row.
void inverseBlocksSimd(const PixelLayout& layout, const uint8_t* luma, const uint8_t* chroma,
                       uint8_t* out, int32_t columns);
// 16-pixel blocks of a YUYV row pair.
void yuyvBlocksSimd(const uint8_t* row0, const uint8_t* row1, uint8_t* luma0, uint8_t* luma1,
                    uint8_t* chroma, int32_t columns, bool streaming);
