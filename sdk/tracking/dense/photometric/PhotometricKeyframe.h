#pragma once

// The reference of intensity (photometric) alignment. From one depth image (millimetres) and one
// 8-bit intensity image a pyramid is built whose levels hold a selection of 3-D points (metres,
// depth camera) with their sampled intensity, intensity gradients and the precomputed 6-DOF
// Jacobians of the intensity with respect to a rigid motion (twist, rotation first). The
// Jacobians stay fixed between iterations (inverse-compositional form), so aligning a live image
// needs one lookup and one residual per point.
//
// Built and read by one thread at a time; the intensity images are shared and must not change
// while a keyframe refers to them.

#include "base/geometry/Pose3.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/images/CameraImage.h"
#include "frames/images/DepthImage.h"
#include "frames/mesh/VisibilityMask.h"

#include <cstdint>
#include <memory>
#include <vector>

struct PhotometricKeyframeOptions {
    uint8_t randomThinning = 1;
    float keepFraction = 0.3f;  // target points of a level = trunc(w × h × keepFraction)
    float edgeRatio = 0.1f;     // a diagonal neighbour may differ by edgeRatio × depth
    uint8_t edgeTest = 1;
    uint8_t undistortDepth = 1; // undistorted point images for unregistered, distorted depth
    uint8_t registerDepth = 0;  // drop level-0 depth the intensity camera cannot see
    uint8_t keepPixelListA = 0; // either: record the pixel of every stored point
    uint8_t keepPixelListB = 0;
};

// The point arrays of a level: kPointArrayCount arrays of the allocated count each.
enum PhotometricPointArray : int32_t {
    kPointX = 0,
    kPointY,
    kPointZ,
    kPointIntensity,
    kPointGradientX,
    kPointGradientY,
    kPointJ0,
    kPointJ1,
    kPointJ2,
    kPointJ3,
    kPointJ4,
    kPointJ5,
    kPointResidual,
    kPointWeight,
    kPointArrayCount
};

struct PhotometricKeyframeLevel {
    DepthImage depth;
    std::shared_ptr<CameraImage> intensity;
    PixelImage gradientX; // int16 Sobel responses, border 0
    PixelImage gradientY;
    std::vector<float> pointArrays; // kPointArrayCount × allocatedPoints
    int32_t allocatedPoints = 0;    // a multiple of four
    int32_t pointCount = 0;         // stored points, a multiple of four
    double normalMatrix[36];        // reserved for Σ J Jᵀ; NaN after the Jacobians change
    CameraImage selectionMask;      // 255 where selected
    PointImage pointImage;          // per pixel (x, y, z), metres
    std::vector<int32_t> pixelList; // (row << 16) | column of each stored point, when recorded
    int32_t selectedCount = -1;
    int32_t pixelCount = -1;

    PhotometricKeyframeLevel();
    PhotometricKeyframeLevel(PhotometricKeyframeLevel&&) = default;
    PhotometricKeyframeLevel& operator=(PhotometricKeyframeLevel&&) = default;
    // Copies duplicate the images and arrays and share the intensity image.
    PhotometricKeyframeLevel(const PhotometricKeyframeLevel& other);
    PhotometricKeyframeLevel& operator=(const PhotometricKeyframeLevel& other);

    float* array(int32_t which) { return pointArrays.data() + size_t(which) * size_t(allocatedPoints); }
    const float* array(int32_t which) const
    {
        return pointArrays.data() + size_t(which) * size_t(allocatedPoints);
    }
    // Sizes the arrays for count points rounded up to a multiple of four, all zero.
    void allocatePoints(int32_t count);
};

class PhotometricKeyframe
{
public:
    static constexpr float kValidDepth = 1e-5f;
    static constexpr float kIdentityTolerance = 1e-7f;
    static constexpr float kThinningNoThinRatio = 0.99f;
    static constexpr float kGradientScale = 0.125f; // Sobel sum to grey levels a pixel
    static constexpr uint8_t kMaskValidAbove = 126;
    static constexpr uint8_t kSelected = 255;

    PhotometricKeyframeOptions options;
    std::vector<PhotometricKeyframeLevel> levels;
    int32_t levelCount = 0;
    double timestamp = -1.0;
    Pose3f extrinsics; // depth camera to intensity camera
    uint8_t registered = 0;
    uint8_t intensityBuilt = 0;

    PhotometricKeyframe() = default;
    PhotometricKeyframe(PhotometricKeyframe&&) = default;
    PhotometricKeyframe& operator=(PhotometricKeyframe&&) = default;
    // Copies the options, levels and fields; the scratch of registerDepth is not copied.
    PhotometricKeyframe(const PhotometricKeyframe& other);
    PhotometricKeyframe& operator=(const PhotometricKeyframe& other);

    // Installs a new keyframe: the options, the depth (copied to level 0) and the shared
    // intensity image, levelCount levels and the extrinsics. Extrinsics with a NaN are replaced
    // by the depth metadata's record of the intensity camera when the depth has pixels.
    void setFrame(const PhotometricKeyframeOptions& options, const DepthImage& depth,
                  std::shared_ptr<CameraImage> intensity, int32_t levelCount,
                  const Pose3f& extrinsics);
    // Everything else: intensity pyramid (unless built), depth registration when asked, depth
    // pyramid, point images, gradients, selection and Jacobians of every level.
    void build();
    // Halved intensity images for levels 1 and up.
    void buildIntensityPyramid();
    // Fills invalid level-0 depth from other at the same (undistorted) pixel.
    void fillDepthHoles(const DepthImage& other);
    // Level-0 depth becomes target with its pixels replaced by level-0 depth seen through the
    // target's camera where that is valid.
    void resampleDepthTo(const DepthImage& target);

    // Steps of build.
    void registerDepth();
    void buildPointImages();
    void selectPoints(int32_t level);
    void computeRegisteredJacobians(int32_t level);
    void computeJacobians(int32_t level);

private:
    bv::VisibilityMaskWork m_maskWork;
};

// Whether a pose is the identity within tolerance in every rotation entry (after projection onto
// the nearest rotation) and translation component.
bool isIdentityPose(const Pose3f& pose, float tolerance);
