#pragma once

// The projector of a pattern-projection sensor modelled as a second camera displaced along x:
// for a pixel and a depth it gives the shift value the sensor would report, lens distortion
// included, and correctShift inverts that relation by iteration. The model image is the
// sensor's full 1280 × 1024; the undistorted position of each of its pixels is cached on first
// use (10 MB), so a correction grid built over many depths undistorts each pixel once.

#include "frames/depth/DepthImageMetadata.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <vector>

class ProjectorShiftModel
{
public:
    static constexpr int32_t kModelWidth = 1280;
    static constexpr int32_t kModelHeight = 1024;

    // intrinsics: the camera at 1280 × 1024 (fx, fy, cx, cy, k1, k2 used); the model's D and Z
    // in centimetres.
    ProjectorShiftModel(const KV::Intrinsics& intrinsics, const ShiftModel& model,
                        int32_t pixelSizeFactor, float depthOffset);

    // The shift expected at pixel (x, y) for depth z (metres). With distortion, outOfRange tells
    // whether the point seen on the reference plane lies outside the image; without, it is
    // left as it is. Pixels outside the model image are computed without the cache.
    float expectedShift(float z, int32_t x, int32_t y, bool distortion, bool& outOfRange);
    // The shift whose depth, seen through the model at (x·scale, y·scale + 32), gives the raw
    // shift s: fixed-point iteration, at most 10 steps, until a step is below 0.1.
    float correctShift(float s, float x, float y, float scale, bool& outOfRange);

    double k0() const { return m_k0; }
    double k1() const { return m_k1; }
    double depthOffset() const { return m_depthOffset; }
    float planePixelSize() const { return m_planePixelSize; }
    ShiftModel shiftModel() const { return {m_emitterDistance, m_referenceDistance, m_planePixelSize}; }

private:
    void undistortedPosition(float e, float f, float& u, float& v) const;

    double m_k0, m_k1, m_depthOffset;
    float m_inverseFactor;
    float m_emitterDistance;   // centimetres
    float m_referenceDistance; // centimetres
    float m_planePixelSize;    // centimetres seen by one pixel at the reference plane
    int32_t m_pixelSizeFactor;
    KV::Intrinsics m_intrinsics;
    float m_inverseK[9];       // column-major
    float m_translation[3];    // the projector: (−b, 0, −0), metres
    int32_t m_width, m_height;
    std::vector<float> m_cache; // two floats a pixel, NaN until computed
    float m_referencePlane;     // d₀, metres
};

// The distortion of the model: x' = (x − cx)/fx, f = 1 + k1·r² (+ k2·r⁴), x = f·x'·fx + cx.
void distortRadial1(float& x, float& y, const KV::Intrinsics& in);
void distortRadial2(float& x, float& y, const KV::Intrinsics& in);
