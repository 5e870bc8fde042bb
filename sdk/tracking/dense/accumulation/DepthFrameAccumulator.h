#pragma once

// Fuses a short run of depth frames, each with its camera pose, into one denser and wider depth
// image seen from the pose of the run's first frame, and hands it on as a new depth frame. Also
// the pose-change test that ends a run and the back-projection of one pixel.
//
// Every operation runs under mutex(), which the caller takes.

#include "base/geometry/Pose3.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/DepthImage.h"

#include <KV/Intrinsics.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct DepthAccumulatorSettings {
    uint8_t zBufferTest = 0;             // the forward splat keeps the nearest depth per pixel
    uint8_t countImageEnabled = 1;       // plain running mean with a per-pixel count
    uint8_t vectorisedRegistration = 1;  // register new frames through the depth registration
    uint8_t backwardWarp = 0;            // register new frames by the backward warp
    uint8_t registeredKind = 0;          // the output frame is registered (depth source 2)
    int32_t outputWidth = 0;             // set by begin
    int32_t outputHeight = 0;
    float maxDepth = 4.0f;               // metres
    float minDepth = 0.3f;
    float fieldOfViewScale = 2.0f;       // the canvas is this many times the input size
    KV::Intrinsics targetIntrinsics;     // used instead of the derived canvas when valid
    // sigma = noiseSlope · z + noiseOffset (z in millimetres); NaN selects the defaults.
    float noiseSlope = bv::unsetFloat();
    float noiseOffset = bv::unsetFloat();
};

constexpr float kDefaultNoiseSlope = 0.05391892f;
// The default offset: 0.5 − 300 · slope.
float defaultNoiseOffset(float slope);

// Axis-aligned boxes in the world frame (metres): the first bounds what is fused, points inside
// the second are marked in the accumulator's mask.
struct DepthRoiBoxes {
    std::array<float, 3> firstOrigin{};
    std::array<float, 3> firstSize{};
    std::array<float, 3> secondOrigin{};
    std::array<float, 3> secondSize{};
    uint8_t hasSecondBox = 0;
};

// A plain float image (NaN-able values), rows packed.
struct FloatImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<float> values;
    void resize(int32_t w, int32_t h, float fill);
    float& at(int32_t x, int32_t y) { return values[size_t(y) * size_t(width) + size_t(x)]; }
    float at(int32_t x, int32_t y) const { return values[size_t(y) * size_t(width) + size_t(x)]; }
};

struct ByteImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> values;
    uint8_t& at(int32_t x, int32_t y) { return values[size_t(y) * size_t(width) + size_t(x)]; }
    uint8_t at(int32_t x, int32_t y) const { return values[size_t(y) * size_t(width) + size_t(x)]; }
};

class DepthFrameAccumulator
{
public:
    explicit DepthFrameAccumulator(const DepthAccumulatorSettings& settings);

    // Back to idle: no reference pose, the registered image emptied, the mean depth cleared.
    void reset();
    // Starts a run with this frame seen from pose (world from camera, metres).
    void begin(DepthFrameData& frame, const Pose3f& pose,
               std::shared_ptr<const DepthRoiBoxes> roiBoxes = nullptr,
               bool trackMeanDepth = false);
    // Fuses a further frame of the run.
    void addFrame(DepthFrameData& frame, const Pose3f& pose);
    // A new depth-frame payload holding a copy of the fused depth.
    std::unique_ptr<DepthFrameData> makeDepthFrame() const;
    // The fused image's time (its exposure timing's middle, else its time stamp).
    double timestamp() const;

    // Whether pixel (u, v) at depth (metres) lies in the first box, marking the mask when asked.
    bool isInsideRoi(float u, float v, float depthMetres, bool markMask);
    // Fuses one sample (millimetres) at pixel (u, v) of the canvas.
    void fuseSample(int32_t u, int32_t v, float depthMillimetres);

    const FloatImage& weightImage() const { return m_weightImage; }
    const FloatImage& countImage() const { return m_countImage; }
    const DepthImage& accumulatedDepth() const { return m_accumulated; }
    const DepthImage& registeredDepth() const { return m_registered; }
    const KV::Intrinsics& outputIntrinsics() const { return m_output; }
    const DepthAccumulatorSettings& settings() const { return m_settings; }
    std::shared_ptr<const ByteImage> roiMask() const { return m_roiMask; }
    const Pose3f& referencePose() const { return m_referencePose; }
    int32_t frameCount() const { return m_frameCount; }
    bool started() const { return m_started; }
    float meanDepth() const { return m_meanDepth; }
    int32_t meanDepthCount() const { return m_meanDepthCount; }

private:
    void chooseOutputCamera(const DepthImage& input);
    void prepareCanvas(const DepthImage& input);
    void updateMeanDepth(float millimetres);
    void forwardSplat(const DepthImage& input, const Pose3f& rel);
    void backwardWarp(const DepthImage& input, const Pose3f& rel);
    void vectorisedRegistration(const DepthImage& input, const Pose3f& rel);
    // The canvas point of pixel (x, y) at depth, mapped into the world.
    BVVector3<float> worldPointAt(float x, float y, float depth) const;

    DepthAccumulatorSettings m_settings;
    Pose3f m_referencePose;
    KV::Intrinsics m_output;
    DepthImage m_accumulated;
    DepthImage m_registered;
    FloatImage m_weightImage;
    FloatImage m_countImage;
    std::shared_ptr<const DepthRoiBoxes> m_roiBoxes;
    std::shared_ptr<ByteImage> m_roiMask;
    int32_t m_frameCount = 0;
    bool m_started = false;
    bool m_trackMeanDepth = false;
    int32_t m_meanDepthCount = 0;
    float m_meanDepth = 0.0f;
    // Outputs of the vectorised registration, kept between frames to spare the allocations.
    std::vector<float> m_projectedMillimetres;
    std::vector<float> m_projectedShifts;
    std::mutex m_mutex;
};

// A new depth-frame payload holding a copy of a fused depth image (millimetres) with its
// metadata; registered marks it as registered to its reference camera (depth source 2).
std::unique_ptr<DepthFrameData> depthFrameFromFused(const DepthImage& fused, bool registered);

// Whether the camera turned by more than angleThresholdDegrees between poses a and b: by the
// heading of the optical axis in the horizontal x-z plane when headingOnly (and both headings
// are defined), else by the whole relative rotation. Translation plays no part.
bool poseChangedBeyond(const Pose3f& a, const Pose3f& b, float angleThresholdDegrees,
                       bool headingOnly);
// count >= limit.
inline bool atLeast(int64_t count, int64_t limit) { return count >= limit; }
// The camera point (X, Y, Z) of pixel position (x, y) at depth, undistorting first when asked
// and the intrinsics have distortion.
BVVector3<float> backprojectPixel(float x, float y, const KV::Intrinsics& intrinsics, float depth,
                                  bool undistort);
