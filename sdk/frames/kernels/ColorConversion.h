#pragma once

// Conversions between interleaved 8-bit colour and YCbCr 4:2:0 biplanar planes (full-range JFIF
// equations, chroma centred on 128). The forward conversion averages each 2×2 block's colour for
// its chroma pair; the inverse replicates a chroma pair over its 2×2 block. Buffers belong to the
// caller.
//
// The bulk of each row goes block by block in 16-bit fixed point on SSSE3/SSE4.1 registers (16
// pixels a block, 8 for RGBA; the forward kernels take 256-bit AVX2 registers for the same blocks
// where the processor has AVX2, with the same results): Y = (77R + 150G + 29B) >> 8,
// Cb = (32768 − 43R̄ − 85Ḡ + 128B̄) >> 8, Cr = (32768 + 128R̄ − 107Ḡ − 21B̄) >> 8 with the 2×2
// means floored; inverse R = (64Y + 90Cr') >> 6,
// G = (64Y − 46Cr' − 22Cb') >> 6, B = (64Y + 113Cb') >> 6. The columns after the last whole block
// take the exact JFIF coefficients in floating point; the two can differ by one code. Every
// kernel has a scalar reference of the same results. Width and height are even: an odd last row
// or column is left alone, so nothing outside the caller's buffers is touched.

#include <cstdint>

class CameraImage;
class YCbCrImage;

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

void rgbToYCbCr420(const ColorConversionJob& job);
void bgrToYCbCr420(const ColorConversionJob& job);
void rgbaToYCbCr420(const ColorConversionJob& job);
void bgraToYCbCr420(const ColorConversionJob& job);
void yCbCr420ToRgb(const ColorConversionJob& job);
void yCbCr420ToBgr(const ColorConversionJob& job);
void yCbCr420ToRgba(const ColorConversionJob& job);
void yCbCr420ToBgra(const ColorConversionJob& job);

// The scalar references: the same results by plain loops (the block columns by the fixed-point
// formulas, the tail by the floating-point ones).
void forwardConversionScalar(const ColorConversionJob& job);
void inverseConversionScalar(const ColorConversionJob& job);
// Columns converted by the block path for a width and order (the rest is the tail).
int32_t blockColumns(int32_t width, PixelOrder order);

// Packed 4:2:2 (luma byte, then Cb or Cr alternating along the row) to 4:2:0 planes: luma copied,
// each chroma byte the rounded-up mean of the two rows. Rows go in pairs, columns in 16-pixel
// blocks with the remaining columns by the scalar path; non-temporal stores only where the
// targets are 16-byte aligned.
void yuyvToYCbCr420(int32_t width, int32_t height, const uint8_t* source, int64_t sourceStride,
                    uint8_t* luma, uint8_t* chroma, int64_t lumaStride, int64_t chromaStride);
void yuyvToYCbCr420Scalar(int32_t width, int32_t height, const uint8_t* source,
                          int64_t sourceStride, uint8_t* luma, uint8_t* chroma,
                          int64_t lumaStride, int64_t chromaStride);

// Copies rowCount rows of tileBytes bytes, starting at byte tileBytes·tileIndex of each source
// row, into target rows packed one after the other.
void copyImageTile(const uint8_t* source, int64_t tileBytes, int32_t rowCount,
                   int64_t sourceStride, int32_t tileIndex, uint8_t* target);

// A four-bytes-a-pixel camera image (R first) into target, allocated to its size; the camera
// image's metadata goes to the target and its luma plane.
void convertCameraImageToYCbCr(const CameraImage& image, YCbCrImage& target);

// The planes of a YCbCr image to packed RGB (conversion kind 0, full range).
void convertYCbCrToRgb(int32_t width, int32_t height, const uint8_t* luma, int64_t lumaStride,
                       const uint8_t* chroma, int64_t chromaStride, uint8_t* rgb,
                       int64_t rgbStride);
// Packed RGB (or another order) to the planes of a YCbCr image.
void convertRgbToYCbCr(int32_t width, int32_t height, const uint8_t* rgb, int64_t rgbStride,
                       PixelOrder order, uint8_t* luma, int64_t lumaStride, uint8_t* chroma,
                       int64_t chromaStride);
