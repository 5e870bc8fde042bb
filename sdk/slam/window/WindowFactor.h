#pragma once

#include "slam/geometry/Se3Pose.h"
#include "slam/records/FrameId.h"

#include <KV/Intrinsics.h>

#include <ceres/problem.h>

#include <Eigen/Core>

#include <array>
#include <memory>
#include <string>
#include <vector>

// One residual block of a window problem, built once and added to a fresh ceres::Problem at each
// solve. The record shares its cost and loss functions (so one cost may serve several records
// and outlive any problem) and points at parameter blocks it does not own (they live in the
// window's frame records). Problems that take these records must leave cost-function,
// loss-function and manifold ownership with the caller.

namespace bv {

struct WindowFactor {
    static constexpr int kMaxSlots = 10;
    // kind of a record no construction step has tagged yet.
    static constexpr int32_t kUntagged = -1;

    // The blocks in the cost function's order, from slot 0 without gaps; unused slots null.
    std::array<double*, kMaxSlots> parameterBlocks{};
    // When not empty, used instead of parameterBlocks (factors over a variable block count).
    std::vector<double*> parameterBlockList;
    std::shared_ptr<ceres::CostFunction> costFunction;
    std::shared_ptr<ceres::LossFunction> lossFunction; // empty: plain squared residuals
    int32_t kind = kUntagged;
    std::string label;
    slam::FrameId frameId;
    slam::FrameId otherFrameId; // the second frame of a two-frame factor; invalid otherwise
    ceres::ResidualBlockId residualBlockId = nullptr; // handle of the last insertion

    // Adds the residual block (the list, or slots 0..k with k the highest non-null slot) and
    // keeps its handle. A record without any block leaves the problem and its handle alone.
    void addToProblem(ceres::Problem& problem);

    // A fixed world point seen in one camera at the pose block: MonoPoseCost, 2 residuals.
    // observation in pixels; fx, fy, cx, cy the camera's pinhole parameters.
    static WindowFactor monoPose(const slam::FrameId& frame, const Eigen::Vector3d& point,
                                 const Eigen::Vector2d& observation, double fx, double fy,
                                 double cx, double cy, double threshold, double* poseBlock);
    // The same through the camera's extrinsic (camera from pose frame): MonoPoseExtrinsicCost.
    static WindowFactor monoPoseExtrinsic(const slam::FrameId& frame, const Eigen::Vector3d& point,
                                          const Eigen::Vector2d& observation, double fx, double fy,
                                          double cx, double cy, const Se3Pose<double>& extrinsic,
                                          double threshold, double* poseBlock);
    // A rectified pair: left (u, v) and right u (rightObservation.y() is not read);
    // RectifiedStereoPoseCost with b = the x translation of the stereo extrinsic, 3 residuals.
    static WindowFactor rectifiedStereoPose(const slam::FrameId& frame,
                                            const Eigen::Vector3d& point,
                                            const Eigen::Vector2d& leftObservation,
                                            const Eigen::Vector2d& rightObservation,
                                            const KV::Intrinsics& camera,
                                            const Se3Pose<double>& stereoExtrinsic,
                                            double threshold, double* poseBlock);
    // Two cameras, the second behind the stereo extrinsic: StereoPoseCost, 4 residuals.
    static WindowFactor stereoPose(const slam::FrameId& frame, const Eigen::Vector3d& point,
                                   const Eigen::Vector2d& observation0,
                                   const Eigen::Vector2d& observation1,
                                   const KV::Intrinsics& camera0, const KV::Intrinsics& camera1,
                                   const Se3Pose<double>& stereoExtrinsic, double threshold,
                                   double* poseBlock);
    // A pose prior (PosePriorCost) with weight inverseSqrt6x6(covariance); covariance in the
    // pose-tangent order (translation first). A covariance whose inverse square root is not
    // finite (NaN entry, indefinite, all zero) gives a record without cost and blocks, which
    // addToProblem skips.
    static WindowFactor posePrior(const slam::FrameId& frame, const Se3Pose<double>& prior,
                                  const Eigen::Matrix<double, 6, 6>& covariance, double* poseBlock);
};

// Label texts of the builders.
extern const char* const kMonoPoseFactorLabel;
extern const char* const kMonoPoseExtrinsicFactorLabel;
extern const char* const kStereoPoseFactorLabel;
extern const char* const kRectifiedStereoPoseFactorLabel;
extern const char* const kPosePriorFactorLabel;

} // namespace bv
