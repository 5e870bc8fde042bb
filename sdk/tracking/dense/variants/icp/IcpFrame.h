#pragma once

// What one depth frame contributes to point-to-plane ICP: a depth pyramid (millimetres, 2 × 2
// means) with per-level intrinsics and, on the reference side, a normals pyramid and a random
// subset of the valid pixels of each level with their depths, camera-frame points (metres) and
// unit normals. A live frame only needs its depth pyramid; a frame that later serves as a
// reference is prepared a second time for that side.
//
// Pixel (u, v) has its centre at (u + 0.5, v + 0.5). Intrinsics per level are 3 × 3 matrices
// stored column by column (fx, 0, 0, 0, fy, 0, cx, cy, 1); each coarser level halves fx, fy, cx
// and cy. Sampling draws from the frame's own linear congruential sequence (never reset), so
// successive frames sample differently. Not thread-safe.

#include "base/geometry/Pose3.h"
#include "frames/images/DepthImage.h"
#include "tracking/dense/alignment/DenseTrackingFrame.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

class DepthNormalEstimator;

// A level-0 region of interest, ends exclusive; scaled by 2^level (integer division) per level.
struct IcpRegion {
    int32_t xBegin = 0;
    int32_t xEnd = 0;
    int32_t yBegin = 0;
    int32_t yEnd = 0;
};

// One sampled reference pixel.
struct IcpPixel {
    int16_t column;
    int16_t row;
    int32_t index; // column + row × level width
};

// The reference samples of one level; the lists run in parallel.
struct IcpLevelSamples {
    std::vector<IcpPixel> pixels;
    std::vector<float> depths;  // millimetres
    std::vector<float> normals; // three floats a sample (unit, in the pose's frame)
    std::vector<float> points;  // three floats a sample (metres, in the pose's frame)
    float validCount = 0;       // valid pixels of the level's region

    size_t size() const { return pixels.size(); }
};

class IcpFrame
{
public:
    // Depths at or below this many millimetres (or NaN) carry no measurement.
    static constexpr float kMinValidDepthMm = 1e-5f;
    static constexpr float kMetresPerMillimetre = 0.001f;

    IcpFrame();
    ~IcpFrame();
    IcpFrame(const IcpFrame&) = delete;
    IcpFrame& operator=(const IcpFrame&) = delete;

    // A sensor frame: raw (the shift image the estimator reads, copied), millimetres (its
    // metadata's intrinsics give the level-0 camera; an empty image gives a NaN level 0 of
    // width × height), levelCount levels (at least 1), the estimator that computes normals when
    // the frame is prepared as a reference (may be null: no normals), and an optional
    // region (else the whole image). Clears both prepared flags. The frame shares the estimator,
    // so a frame outlives the estimator's replacement by its owner.
    void setFromSensorDepth(const DepthImage& raw, const DepthImage& millimetres, int32_t width,
                            int32_t height, int32_t levelCount,
                            std::shared_ptr<DepthNormalEstimator> estimator,
                            const IcpRegion* region = nullptr);
    // A rendered frame: depth in millimetres (its metadata's intrinsics give the camera) and
    // its normals (three floats a pixel, camera frame; used as level 0 when they have the
    // depth's size, else all NaN). The frame is meant as a reference.
    void setFromRenderedDepth(const DepthImage& millimetres, const NormalImage& normals,
                              int32_t width, int32_t height, int32_t levelCount,
                              const IcpRegion* region = nullptr);

    // Prepares the live side (depth pyramid, valid counts) or the reference side (normals,
    // depth and normals pyramids, samples, points) once; a later call for a prepared side does
    // nothing. pose (may be null: identity) places the reference's normals and points.
    void prepare(float sampleFraction, int32_t minSamples, const Pose3f* pose, bool referenceSide);
    // The mean level-0 depth in metres over every second row and column (NaN without a valid
    // pixel); returns the number of pixels averaged.
    float computeMeanDepth();

    int32_t levels() const { return levelCount; }
    const DepthImage& depthLevel(int32_t level) const { return depthPyramid[size_t(level)]; }
    const IcpLevelSamples& samples(int32_t level) const { return levelSamples[size_t(level)]; }
    const float* intrinsics(int32_t level) const { return perLevelK[size_t(level)].data(); }
    const float* distortion(int32_t level) const { return perLevelDistortion[size_t(level)].data(); }
    IcpRegion regionAt(int32_t level) const;
    bool preparedAsLive() const { return preparedLive != 0; }
    bool preparedAsReference() const { return preparedReference != 0; }

    std::vector<std::array<float, 9>> perLevelK;
    std::vector<std::array<float, 5>> perLevelDistortion;
    DepthImage sourceDepth;
    std::vector<DepthImage> depthPyramid;
    std::vector<NormalImage> normalsPyramid;
    std::vector<IcpLevelSamples> levelSamples;
    IcpRegion region;
    float meanDepth;
    int32_t width = 0;
    int32_t height = 0;
    int32_t levelCount = 0;
    Pose3f pose;
    std::shared_ptr<DepthNormalEstimator> normalEstimator;
    uint8_t preparedLive = 0;
    uint8_t preparedReference = 0;
    uint8_t estimateNormals = 0;
    uint8_t referenceSide = 0;
    uint32_t randomSeed = 0;

private:
    void setCommon(const DepthImage& millimetres, int32_t width, int32_t height,
                   int32_t levelCount, const IcpRegion* region);
    void countValidPixels();
    void sampleReferencePixels(float sampleFraction, int32_t minSamples);
    bool isValidReferencePixel(int32_t level, int32_t x, int32_t y) const;
};

} // namespace bv
