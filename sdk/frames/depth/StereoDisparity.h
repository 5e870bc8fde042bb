#pragma once

// Stereo disparity to depth. The sensor's 16-bit disparity code holds the integer disparity in
// bits 15-8, sixteenths of a pixel in bits 7-4 and a confidence (0-15) in bits 3-0; 0xFFF0 marks
// an invalid pixel. A per-thread table decodes codes and drops low-confidence pixels; a speckle
// filter removes small isolated disparity regions; the triangulation allows different focal
// lengths in the left and right rectified cameras.

#include "base/ByteBuffer.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <vector>

class DepthImage;

constexpr uint16_t kInvalidDisparity = 0xFFF0;

// The calibration a stereo depth frame carries (NaN and −1 until set).
struct StereoCalibration {
    double timestamp;
    double exposureDuration;
    // Six floats and an int32: the second float is the baseline factor, the fourth an additive
    // disparity offset.
    float block[6];
    int32_t blockValue = -1;
    KV::Intrinsics depthIntrinsics;
    KV::Intrinsics leftIntrinsics;
    KV::Intrinsics rightIntrinsics;
    float disparityOffsetA;
    float disparityOffsetB;
    int32_t speckleSizeX = -1;
    int32_t speckleSizeY = -1;
    int32_t extraValues[2]; // carried, not interpreted
    float leftFocalOverride;
    float rightFocalOverride;
    float extrinsicsReference2[7];
    float extrinsicsReference0[7];

    StereoCalibration();
};

// A disparity image with its calibration.
struct DisparityRecord {
    StereoCalibration calibration;
    ByteBuffer disparity; // uint16 codes
    int32_t width = 0;
    int32_t height = 0;
    int64_t stride = 0;

    // Sizes the image to width × height codes (stride 2·width); false when allocation failed.
    bool allocate(int32_t width, int32_t height);
    const uint16_t* row(int32_t y) const
    {
        return reinterpret_cast<const uint16_t*>(disparity.data() + y * stride);
    }
    uint16_t* row(int32_t y) { return reinterpret_cast<uint16_t*>(disparity.data() + y * stride); }
    void copyFrom(const DisparityRecord& other);
};

struct DisparityTable {
    std::vector<float> values; // 65536 decoded disparities, NaN where dropped
    int16_t threshold = -1;
    // Speckle filter scratch, reused between frames.
    std::vector<int32_t> labels;
    std::vector<int32_t> stack;
    std::vector<uint8_t> flags;
    std::vector<uint8_t> regionTypes;

    // The calling thread's table, rebuilt when the threshold differs.
    static DisparityTable& forThread(int threshold);
};

void buildDisparityTable(DisparityTable& table, int threshold);

struct WidthFactors {
    float focalScale;
    float speckleScale;
};
// The row of the nearest width of 0 (NaN), 320, 640 and 1280 (the earlier on a tie).
WidthFactors widthFactors(int32_t width);

// Marks regions of at most maxSpeckleSize linked pixels (neighbours within maxDifference
// sixteenths) invalid in place. Rows 0 and h − 1 and column 0 are never changed.
void filterSpeckles(DisparityRecord& record, int maxSpeckleSize, int maxDifference,
                    DisparityTable& scratch);

// Triangulates every code into the millimetre image (sized by the caller to the record's size).
void disparityToDepth(const DisparityRecord& record, DepthImage& millimetres,
                      const DisparityTable& table, bool useFocalOverrides);
