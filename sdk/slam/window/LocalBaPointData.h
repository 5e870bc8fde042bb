#pragma once

// The working data of the point landmark components of the local bundle adjustment: per frame of
// a run its observations, one landmark per point feature slot (the point block lives in it) and
// one camera per image record; per accepted observation one residual with its shared losses.

#include "slam/records/FeatureMatch.h"
#include "slam/records/FrameId.h"
#include "slam/records/KeypointSet.h"

#include <ceres/cost_function.h>
#include <ceres/loss_function.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

struct Pose3d;

namespace bv {

struct SparseConfig;
class PosePointObservation;

namespace slam {

constexpr double kPointBaNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kPointBaNaNf = std::numeric_limits<float>::quiet_NaN();

// A point feature slot of a frame of the run; position is the solver's block (world, metres).
struct PointBaLandmark {
    static constexpr int kSpareValues = 9;

    FeatureRef ref; // unset for an empty slot
    double position[3] = {kPointBaNaN, kPointBaNaN, kPointBaNaN};
    int32_t freeViews = 0;
    int32_t fixedViews = 0;
    int32_t residualCount = 0; // active residuals of the current round
    bool hostFree = false;
    bool valid = true; // passed the last distance test
    double spare[kSpareValues] = {kPointBaNaN, kPointBaNaN, kPointBaNaN, kPointBaNaN, kPointBaNaN,
                                  kPointBaNaN, kPointBaNaN, kPointBaNaN, kPointBaNaN};
};

// One image record of a frame (or the frame's own camera). The extrinsic maps body coordinates
// into the camera; a NaN translation means the camera sits at the body (plain projection).
struct PointBaCamera {
    std::shared_ptr<const KeypointPositions> keypoints;
    float intrinsics[4] = {kPointBaNaNf, kPointBaNaNf, kPointBaNaNf, kPointBaNaNf};
    float rotation[4] = {0.0f, 0.0f, 0.0f, 1.0f}; // quaternion x, y, z, w
    float translation[3] = {0.0f, 0.0f, 0.0f};

    bool hasExtrinsic() const { return translation[0] == translation[0]; }
    void setNaNExtrinsic()
    {
        for (float& value : rotation)
            value = kPointBaNaNf;
        for (float& value : translation)
            value = kPointBaNaNf;
    }
};

struct PointBaFrame {
    std::vector<PointObservation> observations; // made in this frame
    std::vector<PointBaLandmark> landmarks;     // index = slot index
    std::vector<PointBaCamera> cameras;
    // Camera (body) from world at gathering: the distance test of hosts without a pose node.
    double cameraFromWorld[7] = {kPointBaNaN, kPointBaNaN, kPointBaNaN, kPointBaNaN,
                                 kPointBaNaN, kPointBaNaN, kPointBaNaN};
};

// One reprojection residual of an observation; owns its cost and extra parts, shares the scaled
// losses of its frame and level.
struct PointBaResidual {
    std::shared_ptr<ceres::LossFunction> robustLoss;
    std::shared_ptr<ceres::LossFunction> plainLoss;
    std::unique_ptr<ceres::CostFunction> cost;
    PosePointObservation* check = nullptr; // the error view of cost
    std::unique_ptr<ceres::LossFunction> extraRobustLoss;
    std::unique_ptr<ceres::LossFunction> extraPlainLoss;
    std::unique_ptr<ceres::CostFunction> extraCost;
    PosePointObservation* extraCheck = nullptr;
    PointObservation observation;
    int32_t level = 0;
    bool inlier = true;
    bool active = true;
    int32_t observationState = 0;
    int32_t extraWeight = 0; // 2 with an extra part
};

// The four Huber losses and the trivial loss the residuals' scaled losses wrap (the point and
// line kinds share the layout).
struct PointBaLossBlock {
    static constexpr int kHuberCount = 4;
    std::unique_ptr<ceres::LossFunction> huber[kHuberCount];
    std::unique_ptr<ceres::LossFunction> trivial;
};

// The loss block of the configuration's four Huber deltas (sqrt(5.991), sqrt(7.815), 1 and 0.005
// by default).
std::unique_ptr<PointBaLossBlock> makeLocalBaLossBlock(const SparseConfig& config);

// The extrinsic (camera from body: unit quaternion x, y, z, w and translation, single precision)
// of an image whose pose in the body is bodyFromCamera; false, all seven NaN, when that pose is
// the identity (rotation made orthonormal, entries compared in single precision within 1e-7).
bool cameraExtrinsicFromBody(const Pose3d& bodyFromCamera, float* rotation, float* translation);

// Whether none of a feature reference's parts is unset.
bool isUsableFeatureRef(const FeatureRef& ref);

} // namespace slam
} // namespace bv
