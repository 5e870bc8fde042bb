#pragma once

// The per-frame working set of dense depth alignment. One depth image (millimetres) of a
// pattern-projection sensor becomes a pyramid in which every pixel carries its column, its row
// and its shift value q(z) = K1 / (z − z0) − K2 (the sensor's disparity code of the depth z in
// millimetres). The live side of an alignment draws random depth samples from it; the reference
// side gets shift images and the unit normals of the shift surface. Each side is prepared lazily,
// once, by prepareLevels; build starts over on the same storage.
//
// Not thread-safe: one thread builds, prepares and reads a frame at a time.

#include "frames/images/DepthImage.h"

#include <cstdint>
#include <vector>

// One live depth sample of a pyramid level.
struct DepthSample {
    uint16_t column;
    uint16_t row;
    int32_t index; // row × level width + column
    float depth;   // millimetres
};

// A three-float-per-pixel image (n_u, n_v, n_q), rows packed.
struct NormalImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> values;

    float* at(int32_t x, int32_t y) { return values.data() + (size_t(y) * size_t(width) + size_t(x)) * 3; }
    const float* at(int32_t x, int32_t y) const
    {
        return values.data() + (size_t(y) * size_t(width) + size_t(x)) * 3;
    }
};

// Level-0 bounding box of the valid pixels, end exclusive; all 0 when there is none.
struct PixelBox {
    int32_t xBegin = 0;
    int32_t xEnd = 0;
    int32_t yBegin = 0;
    int32_t yEnd = 0;
};

// Not NaN and above 1e-5: a depth (in any unit) that carries a measurement.
inline bool isValidDepthValue(float value)
{
    return value == value && value > 1e-5f;
}

class DenseTrackingFrame
{
public:
    // The sampling stops at this many expected samples a level: when the keep probability would
    // give more than kSampleLimit, it drops to kSampleCap / (width × height).
    static constexpr float kSampleLimit = 65535.0f;
    static constexpr float kSampleCap = 60000.0f;
    // Normals of shift gradients steeper than this (shift units a pixel) are NaN.
    static constexpr float kMaxShiftGradient = 10.0f;

    DenseTrackingFrame();
    ~DenseTrackingFrame();

    // Fills level 0. shiftSource (may be empty) is a ready shift image used as it is; depth holds
    // millimetres (NaN or up to 1e-5 invalid) and carries, as its conversion, the shift model,
    // the pixel-size factor and the depth offset; sizeSource's intrinsics give the level-0 width
    // and height (a depth image smaller than that has no depth beyond its edges). levelCount
    // counts as at least 1. Clears both preparation flags. Depth known only in millimetres (a
    // NaN model) maps by the default projector model (6.5, 90, 0.078; factor 1, offset 0), as a
    // shift frame built from millimetres would, and its shift source is not used.
    void build(const DepthImage& shiftSource, const DepthImage& depth, const DepthImage& sizeSource,
               int32_t levelCount);

    // Prepares the reference side (shift and depth pyramids, normals) or the live side (depth
    // pyramid, valid counts, samples); returns at once when that side is ready. A frame prepared
    // as reference counts as prepared for both sides.
    void prepareLevels(float sampleFraction, int32_t minSamples, bool reference);
    // The live-side sampling of every level: a keep probability of target / valid count, target
    // = clamp(valid count × sampleFraction, minSamples, valid count); each list holds at most
    // 2 × target samples (the draw stops there).
    void sampleLevels(float sampleFraction, int32_t minSamples);

    // The shift value of a depth in millimetres by this frame's mapping.
    float shiftOfDepth(double millimetres) const
    {
        return float(shiftScale / (millimetres - depthOffset) - shiftOffset);
    }

    std::vector<DepthImage> depthLevels;
    std::vector<DepthImage> shiftLevels;
    std::vector<NormalImage> normalLevels;
    // Live side: the samples of each level.
    std::vector<std::vector<DepthSample>> levelSamples;

    double shiftScale;  // K1
    double shiftOffset; // K2
    double depthOffset; // z0, millimetres
    float shiftSlope;   // K3 = −K1
    float emitterDistance;
    float referencePlaneDistance;
    float planePixelSize;
    int32_t pixelSizeFactor = -1;

    std::vector<int32_t> validCounts;
    PixelBox validBox;
    float meanDepth;  // metres
    float coverage;   // written by the reference builders only
    int32_t width = 0;
    int32_t height = 0;
    int32_t levelCount = 0;
    uint8_t liveReady = 0;
    uint8_t referenceReady = 0;
    uint8_t lastSide = 1; // 1 reference, 0 live
    uint32_t sampleSeed = 0;

private:
    void applyValidityMask();
    void buildNormals();
    void countValidPixels();
};
