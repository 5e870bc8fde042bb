#pragma once

// Conversions between interleaved 8-bit colour and YCbCr 4:2:0 biplanar planes (full-range JFIF
// equations, chroma centred on 128). The forward conversion averages each 2×2 block's colour for
// its chroma pair; the inverse replicates a chroma pair over its 2×2 block. Width and height are
// even; an odd last row or column is left alone. Buffers belong to the caller.

#include <cstdint>

enum class PixelOrder : int32_t { RGB = 0, BGR = 1, RGBA = 2, BGRA = 3 };

struct ColorConversionJob {
    int32_t width = 0;
    int32_t height = 0;
    uint8_t* rgb = nullptr;
    int64_t rgbStride = 0;
    uint8_t* luma = nullptr;
    int64_t lumaStride = 0;
    uint8_t* chroma = nullptr;
    int64_t chromaStride = 0;
    PixelOrder order = PixelOrder::RGB;

    // Interleaved image to luma and chroma planes.
    void run() const;
    // Luma and chroma planes to the interleaved image (four-byte orders get alpha 255).
    void runInverse() const;
};

// The planes of a YCbCr image to packed RGB (conversion kind 0, full range).
void convertYCbCrToRgb(int32_t width, int32_t height, const uint8_t* luma, int64_t lumaStride,
                       const uint8_t* chroma, int64_t chromaStride, uint8_t* rgb,
                       int64_t rgbStride);
// Packed RGB (or another order) to the planes of a YCbCr image.
void convertRgbToYCbCr(int32_t width, int32_t height, const uint8_t* rgb, int64_t rgbStride,
                       PixelOrder order, uint8_t* luma, int64_t lumaStride, uint8_t* chroma,
                       int64_t chromaStride);
