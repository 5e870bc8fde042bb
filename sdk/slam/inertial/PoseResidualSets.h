#pragma once

// The working records of the frame pose optimiser (PoseOptimizer.h): one camera context per
// camera of its table, one point residual per point observation and one line residual per line
// observation, with the robust thresholds, the per-level inlier gates and the weights fixed when
// they are built. The solver (PoseVisualResiduals.h, PoseLevenbergMarquardt.h) reads only these
// records; the optimiser's passes change only their inlier flags and, before the final pass,
// the Huber thresholds.
//
// Pixels are stored relative to the principal point of the camera that saw them, so a
// projection needs the focal lengths only. Squared errors and thresholds are in pixels²
// (reprojection, line distance) or in depth-model units² (depth).

#include "base/geometry/Pose3.h"
#include "base/pools/PooledHashContainers.h"
#include "slam/records/FrameId.h"

#include <KV/Intrinsics.h>

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <vector>

class CameraImage;

namespace bv {
namespace slam {

// What the residuals need of one camera of the optimiser's camera table.
struct PoseCameraContext {
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    // A stereo camera whose second camera is a rectified copy of the first (same intrinsics, no
    // rotation, offset along x only): its right-image residual is the shifted x projection.
    bool sameCamera = false;
    double fx1 = kNaN, fy1 = kNaN; // focal lengths of the primary camera, pixels
    double fx2 = kNaN, fy2 = kNaN; // of the second camera
    Pose3d secondPose;             // second-camera-from-first-camera
    Eigen::Vector4d secondRotation = Eigen::Vector4d::Constant(kNaN); // x, y, z, w; stereo only
    Eigen::Vector3d depthModel = Eigen::Vector3d::Constant(kNaN); // a, b, c: a/(z + b) + c
    // Set for a camera other than the reference camera: a point of the reference camera is
    // carried into this camera by relativePose (this-camera-from-reference-camera).
    bool notReference = false;
    Pose3d relativePose;
    Eigen::Vector4d relativeRotation = Eigen::Vector4d::Constant(kNaN); // x, y, z, w
    Eigen::Matrix3d relativeRotationT = Eigen::Matrix3d::Constant(kNaN);
    int32_t cameraIndex = -1;
};

// One observation of a world point.
struct PointResidual {
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    bool inlier = true;
    Eigen::Vector3d worldPoint = Eigen::Vector3d::Constant(kNaN);
    Eigen::Vector2d pixel = Eigen::Vector2d::Constant(kNaN);      // observed minus (cx, cy)
    Eigen::Vector2d rightPixel = Eigen::Vector2d::Constant(kNaN); // second camera's, or NaN
    double depth = kNaN;        // measured depth through the camera's depth model, or NaN
    double levelWeight = kNaN;  // information weight of the keypoint's pyramid level
    double depthWeight = kNaN;  // weight of the depth term, NaN without one
    double reprojectionError2 = kNaN;    // last evaluated squared reprojection error
    double depthError2 = kNaN;           // last evaluated squared depth error
    double reprojectionThreshold2 = kNaN; // squared inlier gate of the keypoint's level
    double depthThreshold2 = kNaN;       // squared depth inlier gate, NaN without depth
    FeatureRef source;                   // the map point's source observation
    const PoseCameraContext* context = nullptr;
};

// One pixel of a patch cut around an inlier point in the keyframe where the point was first
// seen (the source camera), compared with the current camera image at the refined pose.
struct PatchResidual {
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    Eigen::Vector3d worldPoint = Eigen::Vector3d::Constant(kNaN);  // of the patch pixel
    Eigen::Vector3d sourcePoint = Eigen::Vector3d::Constant(kNaN); // in the source camera
    Pose3d sourcePose;          // camera-from-world of the source camera
    double intensity = kNaN;    // source intensity at the pixel (bilinear)
    double gradientX = kNaN;    // half the difference one pixel right and left
    double gradientY = kNaN;    // half the difference one pixel down and up
    const PoseCameraContext* context = nullptr; // the frame camera's (17765)
};

// One observation of a world line segment: the observed image segment's endpoints.
struct LineResidual {
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    bool inlier = true;
    bool usable = true; // an unusable observation is never evaluated
    Eigen::Vector3d endpoint1 = Eigen::Vector3d::Constant(kNaN); // world
    Eigen::Vector3d endpoint2 = Eigen::Vector3d::Constant(kNaN);
    Eigen::Vector2d observed1 = Eigen::Vector2d::Constant(kNaN); // observed minus (cx, cy)
    Eigen::Vector2d observed2 = Eigen::Vector2d::Constant(kNaN);
    double weight = kNaN;
    double meanDistance2 = kNaN; // last evaluated mean squared endpoint distance
    double sigma2 = kNaN;        // squared inlier sigma
    const PoseCameraContext* context = nullptr;
};

struct PointResidualSet {
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    int32_t inlierCount = 0; // of the last reclassification
    // Squared Huber thresholds; NaN turns the robust weighting of that kind off.
    double monoHuber2 = kNaN;
    double stereoHuber2 = kNaN;
    double depthHuber2 = kNaN;
    // Keyed by camera index. Records point into it: it is filled before any record is made and
    // not changed afterwards. Its nodes come from a pool of its own, kept when it is emptied.
    PooledHashMap<int32_t, PoseCameraContext> contexts;
    std::vector<PointResidual> points; // index-aligned with the point observations
    // Direct intensity residuals of the final pass (FramePoseOptimizer::preparePatchResiduals),
    // evaluated in `patchImage` through `patchCamera` with this weight; none while empty.
    std::vector<PatchResidual> patches;
    double patchWeight = kNaN;
    const CameraImage* patchImage = nullptr;
    KV::Intrinsics patchCamera;
    // Compare every point, depth and patch row with central differences (PoseJacobianCheck.h).
    bool checkJacobians = false;

    // Back to the state of a new set; the contexts and lists are emptied and keep their room.
    void emptyForReuse();
};

struct LineResidualSet {
    int32_t inlierCount = 0;
    double lineHuber2 = std::numeric_limits<double>::quiet_NaN();
    std::vector<LineResidual> lines; // index-aligned with the line observations
    bool checkJacobians = false;     // compare every line row with central differences

    // Back to the state of a new set; the list keeps its room.
    void emptyForReuse();
};

// Limits of the residual sets.
constexpr int32_t kMaxPyramidLevels = 16;             // entries of the per-level gate tables
constexpr double kDepthInlierThreshold2 = 16.0;       // squared depth inlier gate
constexpr double kInitialReprojectionGate2 = 75.0 * 75.0; // pixels², at the initial pose
constexpr double kPatchHuber2 = 9.0; // squared Huber threshold of a patch pixel (3 grey levels)

} // namespace slam
} // namespace bv
