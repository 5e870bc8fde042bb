#pragma once

// Plane-level reductions to half width and half height. Every function reads an input of
// width × height samples whose rows lie inStride bytes apart and writes floor(width/2) ×
// floor(height/2) samples with rows outStride bytes apart. An odd last row or column is ignored,
// so nothing past the input is read.

#include "frames/camera/FisheyeIntrinsics.h"

#include <cstdint>

class CameraImage;
class DepthImage;

// floor((a + b + c + d) / 4) of 8-bit samples.
void averageGrey2x2(const uint8_t* in, int32_t width, int32_t height, int64_t inStride,
                    uint8_t* out, int64_t outStride);
// Integer part of (a + b + c + d)·0.25 + 0.5 of 8-bit samples.
void halveGrayRounded(const uint8_t* in, int32_t width, int32_t height, int64_t inStride,
                      uint8_t* out, int64_t outStride);
// Per channel floor of the mean of interleaved two-byte pairs; width counts pairs.
void averageChromaPairs2x2(const uint8_t* in, int32_t width, int32_t height, int64_t inStride,
                           uint8_t* out, int64_t outStride);
// (a + b + c + d)·0.25 of floats, or of three-float pixels.
void halveFloatPlane(const float* in, int32_t width, int32_t height, int64_t inStride,
                     float* out, int64_t outStride);
void halveFloat3Plane(const float* in, int32_t width, int32_t height, int64_t inStride,
                      float* out, int64_t outStride);
// The top-left sample of each 2×2 block, of samples of sampleBytes bytes.
void decimatePlane2x2(const uint8_t* in, int32_t width, int32_t height, int64_t inStride,
                      uint8_t* out, int64_t outStride, int32_t sampleBytes);

// The 8-bit image halved with rounding into output (sized first).
void halveGrayRounded(const CameraImage& input, CameraImage& output);
// The 8-bit image decimated into output; its intrinsics become the input's rescaled in the
// pyramid convention.
void halveGrayDecimate(const CameraImage& input, CameraImage& output);
// The float image averaged into output (sized first).
void halveFloatImage(const DepthImage& input, DepthImage& output);
// When the input's intrinsics are valid: copies its metadata into output and rescales the pinhole
// and fisheye models to the output's size (corner convention). Otherwise nothing changes.
void copyScaledCameraMetadata(const CameraImage& input, CameraImage& output);
