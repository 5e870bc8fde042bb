#pragma once

// The per-frame working data of the RGB-D dense tracker: a pyramid of depth (millimetres) and
// 8-bit intensity images with their intrinsics and, per level, the pixels selected for photometric
// alignment stored as 3-D points (metres, depth camera) with their reference intensity, intensity
// gradient and the Jacobian of the intensity with respect to a small camera motion (twist,
// rotation first). The points use the photometric keyframe's layout: fourteen arrays of one field
// each (PhotometricPointArray), a multiple of four entries long.
//
// The same object is the live frame (only its intensity pyramid, intensity intrinsics,
// depthToIntensity and registeredToDepth are read) and, once prepared by the reference worker,
// the reference frame; a reference also carries the point model of ReferencePointModel.h.
// Frames are recycled through the tracker's pool and keep their buffers. One thread at a time.

#include "base/geometry/Pose3.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "tracking/dense/photometric/PhotometricKeyframe.h"

#include <KV/Intrinsics.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

class DepthFrameData;

namespace bv {

struct RgbdTrackerConfig;

// The settings a frame copies from the tracker's configuration when it is built.
struct RgbdFrameSettings {
    float depthDiscontinuityRatio = 0.1f;
    bool randomSubsampling = true;
    float samplingFraction = 0.3f;

    static RgbdFrameSettings from(const RgbdTrackerConfig& config);
};

// One point of a reference frame's point model (metres, the owning frame's depth camera).
struct ModelPoint {
    float x = 0, y = 0, z = 0;
    int32_t age = 0;       // 0 own depth, +1 per transfer, -1 dropped
    float footprint = 0;   // depth at which it was observed: one pixel there
};

struct RgbdPyramidLevel {
    KV::Intrinsics depthIntrinsics;
    KV::Intrinsics intensityIntrinsics;
    DepthImage depth;                     // millimetres, NaN invalid
    std::shared_ptr<CameraImage> intensity;
    PixelImage gradientX;                 // int16 Sobel sums (× 1/8 for grey levels a pixel)
    PixelImage gradientY;
    std::vector<float> points;            // kPointArrayCount arrays of allocatedPoints each
    int32_t allocatedPoints = 0;          // a multiple of four
    int32_t pointCount = 0;               // stored points, a multiple of four
    CameraImage selection;                // 255 selected
    PointImage vertices;                  // per pixel (x, y, z) metres, NaN invalid
    CameraImage modelFilled;              // level 0: 255 where the depth came from the point model
    std::vector<int32_t> selectedPixels;  // (row << 16) | column of each point (verbose logging)

    float* array(int32_t which) { return points.data() + size_t(which) * size_t(allocatedPoints); }
    const float* array(int32_t which) const
    {
        return points.data() + size_t(which) * size_t(allocatedPoints);
    }
    // Sizes the arrays for count points rounded up to a multiple of four, all zero.
    void allocatePoints(int32_t count);
    // A deep copy of the images and arrays; the intensity image is shared.
    void copyFrom(const RgbdPyramidLevel& other);
};

class RgbdTrackingFrame
{
public:
    static constexpr float kValidDepth = 1e-5f;
    static constexpr float kMillimetresToMetres = 0.001f;
    static constexpr float kGradientScale = 0.125f;
    static constexpr float kNoThinningRatio = 0.99f;
    static constexpr uint8_t kSelected = 255;

    RgbdFrameSettings settings;
    bool levelsReady = false;
    int32_t levelCount = 0;
    std::vector<RgbdPyramidLevel> levels;
    Pose3f depthToIntensity = Pose3f::identity();
    bool registeredToDepth = false;
    double timestamp = -1.0;
    float meanDepth = NAN;           // metres
    float validDepthFraction = 0.0f;
    DepthImage modelDepth;           // millimetres, level-0 size, NaN empty
    std::vector<ModelPoint> modelPoints;

    // Installs a frame: the settings, the depth frame's mid-exposure time, the intensity camera's
    // registration and extrinsics from the depth metadata (identity when the metadata has none),
    // levelCount levels (at least one), level 0 with a copy of the millimetre image, both
    // intrinsics and the shared intensity image; the mean depth and valid fraction of level 0.
    void build(const RgbdFrameSettings& settings, const DepthFrameData& depth,
               std::shared_ptr<CameraImage> intensity, const KV::Intrinsics& depthIntrinsics,
               const KV::Intrinsics& intensityIntrinsics, int32_t levelCount);
    // Level intrinsics (depth: sizes halved, f × 0.5, c × 0.5 + 0.25; intensity: plain halving)
    // and halved intensity images for levels 1 and up.
    void initLevels();
    // Everything a reference needs: levels (when not ready), depth pyramid, vertex maps, then per
    // level gradients, point selection and Jacobians.
    void prepare();
    // A deep copy of every member (the point model included); intensity images are shared.
    void copyFrom(const RgbdTrackingFrame& other);

    // True when level 0 holds an intensity image of positive width.
    bool hasImage() const;

    // Steps of prepare.
    void selectPoints(int32_t level);
    void computeJacobians(int32_t level);
};

// Depth downsampling of one pyramid step: target pixel (r, c) takes the smallest of its 2 × 2
// source block, compared so that the result is NaN exactly when the top-left pixel is. The
// target's intrinsics follow the source's (scaled by the size ratio, centres +0.25).
void minimumHalfDepth(const DepthImage& source, DepthImage& target);

// The pyramid step of depth intrinsics (sizes halved, f × 0.5, c × 0.5 + 0.25) and of intensity
// intrinsics (sizes halved, f and c × 0.5).
KV::Intrinsics halvedDepthIntrinsics(const KV::Intrinsics& in);
KV::Intrinsics halvedIntensityIntrinsics(const KV::Intrinsics& in);

} // namespace bv
