#pragma once

// The split features of the regression forest: cheap tests that compare two colour, grey or depth
// values taken at pixel offsets around an RGB-D sample. Offsets are in pixel times metre and are
// divided by the sample's depth, so a feature looks at the same physical neighbourhood at any
// distance, and they are turned by the frame's roll about the optical axis (from gravity), so a
// feature does not change when the camera rolls.
//
// A probe for an offset (ox, oy) around a sample pixel (px, py) at depth d metres lies at
//   column = r0 (ox + 0.5) / d + r2 (oy + 0.5) / d + px,   row = r1 (ox + 0.5) / d + r3 (oy + 0.5) / d + py,
// truncated toward zero and clamped to the image. The response is the first value minus the
// second; a sample goes right when the response is at least the feature's threshold (NaN goes
// left).
//
// Threads: every function here is pure except generateSplitFeatures (advances the caller's
// generator), partitionSamples (fills the caller's lists) and the debug marks of
// colorFeatureResponse (write the debug image and use the process-wide rand()).

#include "reloc/forest/ForestRandom.h"

#include <cstdint>
#include <vector>

class CameraImage;
class DepthImage;

namespace bv::reloc {

enum SplitFeatureKind : uint32_t {
    ColorPair = 0,             // colour channel A at probe C minus channel B at probe D
    ColorCenter = 1,           // channel A at the sample pixel minus channel B at probe D
    ColorPairNormalized = 2,   // as ColorPair, each value divided by its channel at the sample
    ColorCenterNormalized = 3, // as ColorCenter, normalised the same way
    DepthPair = 4,             // depth at probe A minus depth at probe B (millimetres)
    DepthCenter = 5,           // depth at the sample pixel minus depth at probe B
    GrayPair = 6,              // grey at probe C minus grey at probe D
    GrayPairNormalized = 7,    // as GrayPair, both divided by the grey at the sample
    GrayCenter = 8,            // grey at the sample pixel minus grey at probe D
    GrayCenterNormalized = 9,  // as GrayCenter, normalised the same way
    kSplitFeatureKindCount = 10,
};

// A probe offset in pixel times metre.
struct FeatureOffset {
    int16_t x = 0;
    int16_t y = 0;
};

// The 2 x 2 roll rotation of a frame, column by column (r0, r1, r2, r3); the identity when no
// gravity direction is known.
struct RollMatrix {
    float r[4] = {1.0f, 0.0f, 0.0f, 1.0f};

    // From the gravity direction in camera coordinates: the angle a = atan2(g.y, g.x) - pi/2
    // (in [0, 2 pi)) as (cos a, sin a, -sin a, cos a); the identity when the sum of the three
    // components is NaN.
    static RollMatrix fromGravity(float gx, float gy, float gz);
};

struct SplitFeature {
    uint32_t kind = ColorPair;
    FeatureOffset a;      // depth kinds: first probe
    FeatureOffset b;      // depth kinds: second probe
    float depthThreshold = 0.0f; // millimetres
    int32_t channelA = 0; // colour kinds: channel (0 to 2) of the first value
    int32_t channelB = 0; // colour kinds: channel of the second value
    FeatureOffset c;      // image kinds: first probe
    FeatureOffset d;      // image kinds: second probe
    float imageThreshold = 0.0f;

    // The feature a reader starts from: every offset -32767, both channels -1, both thresholds
    // NaN; the reader sets what the kind uses.
    static SplitFeature forReading();

    bool isDepthKind() const { return kind == DepthPair || kind == DepthCenter; }
    bool isGrayKind() const { return kind >= GrayPair && kind <= GrayCenterNormalized; }
    // The threshold the kind is compared with.
    float threshold() const { return isDepthKind() ? depthThreshold : imageThreshold; }
};

// Read-only rows of an image: bytesPerPixel bytes a pixel (4 for millimetre depth floats).
struct FeatureImage {
    const uint8_t* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int64_t stride = 0;

    bool empty() const { return data == nullptr || width <= 0 || height <= 0; }
    // The image's rows, or an empty view when its buffer does not hold height rows of width
    // pixels of bytesPerPixel bytes.
    static FeatureImage of(const CameraImage& image, int32_t bytesPerPixel);
    static FeatureImage of(const DepthImage& depth);
};

// The images and roll of one frame, as the features read them.
struct FeatureFrame {
    FeatureImage depth;  // float millimetres
    FeatureImage grey;   // one byte a pixel
    FeatureImage colour; // three bytes a pixel, channels in byte order
    RollMatrix roll;
};

// One sample: its pixel in the depth image and in the colour (and grey) image (x = column,
// y = row) and its depth in metres.
struct FeatureSample {
    float depthX = 0.0f;
    float depthY = 0.0f;
    float colourX = 0.0f;
    float colourY = 0.0f;
    float depth = 0.0f;
};

// The responses of each image kind. A kind the function does not read, a kind outside 0 to 9,
// an empty image or a sample pixel outside the image give NaN. The colour function, given a
// three-byte debug image, marks the two pixels it compares (7 x 7 squares joined by a line in one
// random colour); the response does not depend on it.
float depthFeatureResponse(const SplitFeature& feature, const FeatureImage& depth, float px,
                           float py, const RollMatrix& roll, float depthMetres);
float grayFeatureResponse(const SplitFeature& feature, const FeatureImage& grey, float px,
                          float py, const RollMatrix& roll, float depthMetres);
float colorFeatureResponse(const SplitFeature& feature, const FeatureImage& colour, float px,
                           float py, const RollMatrix& roll, float depthMetres,
                           CameraImage* debugImage = nullptr);

// The response of the feature's own kind on the frame (depth kinds at the depth pixel, the
// others at the colour pixel).
float featureResponse(const SplitFeature& feature, const FeatureFrame& frame,
                      const FeatureSample& sample);
// The split test: response at least the threshold.
bool goesRight(const SplitFeature& feature, const FeatureFrame& frame, const FeatureSample& sample);

// The distributions of random feature generation.
struct SplitFeatureDistributions {
    float depthOffsetMean = 0.0f;
    float depthOffsetSigma = 1.0f;
    float depthThresholdLow = 0.0f;
    float depthThresholdHigh = 0.0f;
    int32_t channelLow = 0;
    int32_t channelHigh = 2;
    float imageOffsetMean = 0.0f;
    float imageOffsetSigma = 1.0f;
    float imageThresholdLow = 0.0f;
    float imageThresholdHigh = 0.0f;
};

// Resizes features to count and fills each with a random feature of kind: depth kinds draw A.x,
// A.y and B.x from the depth-offset normal, B.y from the image-offset normal, then the depth
// threshold uniformly; the other kinds draw channel A, channel B, then C.x, C.y, D.x, D.y from
// the image-offset normal, then the image threshold. Offsets are truncated toward zero (and held
// to the int16 range). Each call starts fresh normal distributions.
void generateSplitFeatures(uint32_t count, uint32_t kind,
                           const SplitFeatureDistributions& distributions,
                           std::vector<SplitFeature>& features, ForestEngine& engine);

} // namespace bv::reloc
