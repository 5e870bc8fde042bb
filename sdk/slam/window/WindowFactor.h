#pragma once

#include "slam/geometry/Se3Pose.h"
#include "slam/records/FrameId.h"
#include "slam/window/MarginalRecords.h"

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

struct Pose3d;

namespace bv {

namespace slam {
struct ImuPreintegration;
struct InertialStateBlocks;
} // namespace slam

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

    // Inertial factors and inertial-state priors; built in slam/inertial (InertialWindowFactors),
    // over the block layouts of the inertial functors. None has a loss function.
    //
    // The inertial factors between frames i and j (frameId i, otherFrameId j): the pair's
    // pre-integration is shared into the functor; imuFromColor (IMU from colour camera) is made
    // orthonormal before its quaternion is taken; weightedMode true weighs with weight · the
    // record's first square-root information, false with the second one alone. Throws
    // std::invalid_argument for a null pre-integration or block.
    static WindowFactor imuPreintegration(std::shared_ptr<const slam::ImuPreintegration> record,
                                          const Pose3d& imuFromColor, double weight,
                                          const slam::FrameId& frameI, const slam::FrameId& frameJ,
                                          double* poseI, double* velocityI, double* poseJ,
                                          double* velocityJ, double* gyroBias, double* accelBias,
                                          double* gravity, bool weightedMode);
    // Without frame j's velocity: 6 residuals, for long intervals.
    static WindowFactor imuPose(std::shared_ptr<const slam::ImuPreintegration> record,
                                const Pose3d& imuFromColor, double weight,
                                const slam::FrameId& frameI, const slam::FrameId& frameJ,
                                double* poseI, double* velocityI, double* poseJ, double* gyroBias,
                                double* accelBias, double* gravity, bool weightedMode);
    // With the map's scale block; always weighted (weight · first square-root information).
    static WindowFactor imuPreintegrationScaled(
        std::shared_ptr<const slam::ImuPreintegration> record, const Pose3d& imuFromColor,
        double weight, const slam::FrameId& frameI, const slam::FrameId& frameJ, double* poseI,
        double* velocityI, double* poseJ, double* velocityJ, double* scale, double* gyroBias,
        double* accelBias, double* gravity);
    // The rotation only: 3 residuals over pose i, pose j and the gyroscope bias.
    static WindowFactor imuRotation(std::shared_ptr<const slam::ImuPreintegration> record,
                                    const Pose3d& imuFromColor, double weight,
                                    const slam::FrameId& frameI, const slam::FrameId& frameJ,
                                    double* poseI, double* poseJ, double* gyroBias,
                                    bool weightedMode);

    // Priors on 3-value blocks (frameId the given frame; otherFrameId the second frame of
    // deltaPrior, invalid otherwise). Means are copied: a block passed as its own mean anchors
    // the prior at its present value. Sigmas are standard deviations; covariances symmetric.
    // A prior whose mean or weight is not finite (σ = 0, a NaN, a covariance that is not
    // positive semi-definite) is not built: the record keeps its frames and label but has no
    // cost function and no blocks, so addToProblem skips it. A null block throws
    // std::invalid_argument.
    //
    // (√(|x|² + 1e-10) − mean) / σ: 1 residual.
    static WindowFactor normPrior(double mean, double sigma, const slam::FrameId& frame,
                                  double* block);
    // (x − mean) / σ per axis.
    static WindowFactor diagonalPrior(const Eigen::Vector3d& mean, const Eigen::Vector3d& sigmas,
                                      const slam::FrameId& frame, double* block);
    // (y − x − mean) / σ per axis: a change from block x (frame a) to block y (frame b).
    static WindowFactor deltaPrior(const Eigen::Vector3d& mean, const Eigen::Vector3d& sigmas,
                                   const slam::FrameId& frameA, const slam::FrameId& frameB,
                                   double* blockA, double* blockB);
    // W·(x − mean), W the inverse square root of the covariance.
    static WindowFactor vector3CovariancePrior(const Eigen::Vector3d& mean,
                                               const Eigen::Matrix3d& covariance,
                                               const slam::FrameId& frame, double* block);
    // W·(a − meanA, b − meanB) under one 6x6 covariance of the stacked pair.
    static WindowFactor pairCovariancePrior(const Eigen::Vector3d& meanA,
                                            const Eigen::Vector3d& meanB,
                                            const Eigen::Matrix<double, 6, 6>& covariance,
                                            const slam::FrameId& frame, double* blockA,
                                            double* blockB);

    // Dense priors over whole frame states (frameId the first state's frame), blocks in
    // parameterBlockList: per state pose (when included), velocity, gyroscope bias,
    // accelerometer bias, gravity (when included). states and stateBlocks describe the same
    // frames in the same order. An empty state list throws std::out_of_range; lists of different
    // lengths, a matrix of the wrong size or a null block throw std::invalid_argument. Non-finite
    // means or weights give the record without cost, as for the small priors.
    //
    // The covariance carried over from an earlier solve, with its own flags.
    static WindowFactor dynamicPriorA(const std::vector<MarginalStateMean>& states,
                                      const MarginalCovariance& covariance,
                                      const std::vector<slam::InertialStateBlocks>& stateBlocks);
    // The marginalisation prior Am·(x ⊟ x̄) + Bm over full states (18 rows each).
    static WindowFactor dynamicPriorB(const std::vector<MarginalStateMean>& states,
                                      const WindowMatrix& am, const WindowMatrix& bm,
                                      const std::vector<slam::InertialStateBlocks>& stateBlocks);
};

// Label texts of the builders.
extern const char* const kMonoPoseFactorLabel;
extern const char* const kMonoPoseExtrinsicFactorLabel;
extern const char* const kStereoPoseFactorLabel;
extern const char* const kRectifiedStereoPoseFactorLabel;
extern const char* const kPosePriorFactorLabel;
// Of the inertial builders; the formatted ones take the arguments named beside them.
extern const char* const kInertialFactorLabel;
extern const char* const kInertialPoseFactorLabel;
extern const char* const kScaledInertialFactorLabel; // weight
extern const char* const kInertialRotationFactorLabel;
extern const char* const kNormPriorFactorLabel;       // mean, sigma
extern const char* const kDiagonalPriorFactorLabel;   // mean x, y, z, sigma x, y, z
extern const char* const kCovariancePriorFactorLabel; // mean x, y, z, √ of the covariance diagonal
extern const char* const kDeltaPriorFactorLabel;      // change x, y, z, sigma x, y, z
extern const char* const kPairCovariancePriorFactorLabel;
extern const char* const kStateCovariancePriorFactorLabel;
extern const char* const kMarginalizationPriorFactorLabel;

} // namespace bv
