#pragma once

// Demosaicing of the sensor's B G / G R mosaic (w × h samples, rows packed) into R, G, B images
// (three bytes a pixel) or straight into YCbCr 4:2:0 planes. Reads outside the image take the
// nearest pixel inside.

#include <cstdint>

// Bilinear: each missing colour the mean of its nearest samples of that colour; border rows and
// columns copy their inner neighbours. Rows in parallel; the row interior in 16-bit SIMD.
void demosaicBilinear(const uint8_t* mosaic, uint8_t* rgb, int32_t width, int32_t height);
void demosaicBilinearScalar(const uint8_t* mosaic, uint8_t* rgb, int32_t width, int32_t height);

// Gradient-directed: green along the direction of least change, then red and blue guided by
// green. The green pass runs eight pixels at a time inside the image and clamps its reads only at
// the borders; the scalar form clamps every read (the reference the fast form equals bit for bit).
void demosaicDirectional(const uint8_t* mosaic, uint8_t* rgb, int32_t width, int32_t height);
void demosaicDirectionalScalar(const uint8_t* mosaic, uint8_t* rgb, int32_t width, int32_t height);

// Gradient-corrected green, colour-difference red and blue, then luma (w bytes a row) and chroma
// (Cb, Cr per 2 × 2 block, h / 2 rows of w bytes) in 16-bit fixed point. work is a w × h R, G, B
// scratch image. Width and height are even (an odd last row or column is not converted).
void demosaicToYCbCr(const uint8_t* mosaic, uint8_t* work, uint8_t* luma, uint8_t* chroma,
                     int32_t width, int32_t height);
