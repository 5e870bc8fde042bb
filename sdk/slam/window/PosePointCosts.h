#pragma once

#include "slam/geometry/Se3Pose.h"
#include "slam/window/DepthModel.h"

#include <ceres/sized_cost_function.h>

#include <Eigen/Core>

// Analytic costs of a keypoint observation whose pose block (Se3Pose, 7 values, camera from world)
// and world point block (3 values) are optimised together. Reprojection residuals are predicted
// minus observed pixels, (fx·x/z − ou, fy·y/z − ov) with the observation stored relative to the
// principal point; the depth residual is g(measured) − g(predicted) of the camera's depth model.
// Jacobians are row-major with respect to the raw block values (qx, qy, qz, qw, tx, ty, tz; x, y,
// z); Ceres combines them with the pose manifold. No cost weights its residuals (the builders
// attach losses).
//
// A point at a depth ≤ 0 in a camera a reprojection cost uses gives residuals of 1000 with zero
// Jacobians (no gradient and no division by zero) and is never an inlier.

namespace bv {

// Single-precision pinhole parameters of a camera, in pixels.
struct PinholeFloats {
    float fx, fy, cx, cy;
};

// Residual of a reprojection row whose point is not in front of the camera.
constexpr double kBehindCameraResidual = 1000.0;
// The inlier bound of the depth costs, in depth-model units.
constexpr double kDepthInlierThreshold = 4.0;

// The error view of a pose-and-point cost: the residual norm at a pose and a point.
class PosePointObservation {
public:
    explicit PosePointObservation(double inlierThreshold) : threshold(inlierThreshold) {}
    virtual ~PosePointObservation() = default;

    // The residual norm at the pose and point (3 values); stored in lastError. The reprojection
    // costs also set inFront (the depth in every camera they use positive) and answer 1000 when
    // it is not.
    virtual double error(const Se3Pose<double>& pose, const double* point) = 0;
    // error(pose, point) ≤ threshold while inFront; a NaN error is no inlier.
    virtual bool isInlier(const Se3Pose<double>& pose, const double* point);

    double lastError = 0.0;
    double threshold;
    bool inFront = true;
};

// One camera at the pose: Xc = T·X.
class MonoPointCost : public ceres::SizedCostFunction<2, 7, 3>, public PosePointObservation {
public:
    MonoPointCost(const Eigen::Vector2d& observation, const PinholeFloats& camera,
                  double threshold);
    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override;
    double error(const Se3Pose<double>& pose, const double* point) override;

private:
    double fx_, fy_, ou_, ov_;
};

// One camera behind the held extrinsic E (the camera's single-precision extrinsics, quaternion
// divided by its norm): X1 = (E·T)·X.
class MonoPointExtrinsicCost : public ceres::SizedCostFunction<2, 7, 3>,
                               public PosePointObservation {
public:
    // extrinsics: quaternion x, y, z, w then translation, single precision.
    MonoPointExtrinsicCost(const Eigen::Vector2d& observation, const float* extrinsics,
                           const PinholeFloats& camera, double threshold);
    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override;
    double error(const Se3Pose<double>& pose, const double* point) override;

private:
    double fx_, fy_, ou_, ov_;
    Se3Pose<double> extrinsic_;
};

// Two cameras: residuals 0, 1 from X0 = T·X, residuals 2, 3 from X1 = (E·T)·X.
class StereoPointCost : public ceres::SizedCostFunction<4, 7, 3>, public PosePointObservation {
public:
    StereoPointCost(const Eigen::Vector2d& observation0, const Eigen::Vector2d& observation1,
                    const PinholeFloats& camera0, const PinholeFloats& camera1,
                    const Se3Pose<double>& extrinsic, double threshold);
    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override;
    double error(const Se3Pose<double>& pose, const double* point) override;

private:
    double fx0_, fy0_, ou0_, ov0_;
    double fx1_, fy1_, ou1_, ov1_;
    Se3Pose<double> extrinsic_;
};

// The measured depth against the predicted one: g(measured) − g(zc), zc the depth of T·X. The
// error is the absolute residual (inFront is left alone); inlier while it is at most 4.
class DepthPointCost : public ceres::SizedCostFunction<1, 7, 3>, public PosePointObservation {
public:
    DepthPointCost(const DepthModelCoefficients& model, double measuredDepth);
    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override;
    double error(const Se3Pose<double>& pose, const double* point) override;

private:
    DepthModelCoefficients model_;
    double measured_; // g(measured depth)
};

} // namespace bv
