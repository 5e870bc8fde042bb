#pragma once

#include "slam/geometry/Se3Pose.h"
#include "slam/window/DepthModel.h"
#include "slam/window/PosePointCosts.h"

#include <KV/Intrinsics.h>

#include <ceres/loss_function.h>
#include <ceres/sized_cost_function.h>

#include <Eigen/Core>

#include <vector>

// Analytic costs of a keypoint observation of a fixed world point X (held by the cost) in which
// only the pose block (Se3Pose, 7 values, camera from world) moves: the small-window refinement's
// and the inertial fits' visual terms. Same camera model, residual signs and Jacobian layout as
// the pose-and-point costs (PosePointCosts.h). When a camera a reprojection cost uses sees the
// point at a depth ≤ 0, every residual is 1000 and the pose Jacobian zero; the error is then 1000.

namespace bv {

// The error view of a pose-only cost. threshold is held for the cost's owner (its inlier bound);
// nothing here reads it.
class PoseOnlyObservation {
public:
    explicit PoseOnlyObservation(double inlierThreshold) : threshold(inlierThreshold) {}
    virtual ~PoseOnlyObservation() = default;

    // The residual norm at the pose; stored in lastError.
    virtual double error(const Se3Pose<double>& pose) = 0;

    double lastError = 0.0;
    double threshold;
};

// One camera at the pose: Xc = T·X.
class MonoPoseCost : public ceres::SizedCostFunction<2, 7>, public PoseOnlyObservation {
public:
    MonoPoseCost(const Eigen::Vector3d& point, const Eigen::Vector2d& observation, double fx,
                 double fy, double cx, double cy, double threshold);
    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override;
    double error(const Se3Pose<double>& pose) override;

private:
    Eigen::Vector3d point_;
    double fx_, fy_, ou_, ov_;
};

// One camera behind the held extrinsic E (seven doubles, stored as given): X1 = (E·T)·X.
class MonoPoseExtrinsicCost : public ceres::SizedCostFunction<2, 7>, public PoseOnlyObservation {
public:
    MonoPoseExtrinsicCost(const Eigen::Vector3d& point, const Eigen::Vector2d& observation,
                          double fx, double fy, double cx, double cy,
                          const Se3Pose<double>& extrinsic, double threshold);
    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override;
    double error(const Se3Pose<double>& pose) override;

private:
    Eigen::Vector3d point_;
    double fx_, fy_, ou_, ov_;
    Se3Pose<double> extrinsic_;
};

// A rectified pair: left u, left v and right u = fx·(xc + b)/zc against the observations, the
// right camera sharing the left one's fx and cx and shifted by b (the x translation of the
// stereo extrinsic) along x.
class RectifiedStereoPoseCost : public ceres::SizedCostFunction<3, 7>, public PoseOnlyObservation {
public:
    RectifiedStereoPoseCost(const Eigen::Vector3d& point, const Eigen::Vector2d& leftObservation,
                            double rightU, const KV::Intrinsics& leftCamera,
                            const Se3Pose<double>& stereoExtrinsic, double threshold);
    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override;
    double error(const Se3Pose<double>& pose) override;

private:
    Eigen::Vector3d point_;
    double fx_, fy_, ou_, ov_, our_, baseline_;
};

// Two cameras: residuals 0, 1 from X0 = T·X, residuals 2, 3 from X1 = (E·T)·X.
class StereoPoseCost : public ceres::SizedCostFunction<4, 7>, public PoseOnlyObservation {
public:
    StereoPoseCost(const Eigen::Vector3d& point, const Eigen::Vector2d& observation0,
                   const Eigen::Vector2d& observation1, const KV::Intrinsics& camera0,
                   const KV::Intrinsics& camera1, const Se3Pose<double>& extrinsic,
                   double threshold);
    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override;
    double error(const Se3Pose<double>& pose) override;

private:
    Eigen::Vector3d point_;
    double fx0_, fy0_, ou0_, ov0_;
    double fx1_, fy1_, ou1_, ov1_;
    Se3Pose<double> extrinsic_;
};

// g(measured) − g(zc) for the held point; the error is the absolute residual, with no depth
// test.
class DepthPoseCost : public ceres::SizedCostFunction<1, 7>, public PoseOnlyObservation {
public:
    DepthPoseCost(const Eigen::Vector3d& point, const DepthModelCoefficients& model,
                  double measuredDepth);
    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override;
    double error(const Se3Pose<double>& pose) override;

private:
    Eigen::Vector3d point_;
    DepthModelCoefficients model_;
    double measured_;
};

// Pose-only costs over one pose block (7 values) gathered into a single Ceres residual block, each
// with its own loss applied as Ceres applies the loss of a block of its own: the member's cost is
// ½ρ(s) at its squared norm s, and its residual and Jacobian rows are scaled by Ceres's corrector
// of ρ at s. One last residual, with a zero Jacobian row, carries what the scaled rows leave of the
// members' summed ½ρ, so that the block's cost ½|r|² is that sum. A solve over the group therefore
// takes the steps of a solve over the members as blocks of their own (to rounding), without the
// solver's work per block. The remainder is never negative for losses whose second derivative is
// never positive (trivial, Huber, Cauchy, soft L1 and their scaled forms), the losses it is for.
// Neither the costs nor the losses are owned; add them before the group joins a problem.
class PoseOnlyCostGroup : public ceres::CostFunction {
public:
    static constexpr int kPoseSize = 7;

    PoseOnlyCostGroup();
    // cost: one parameter block of kPoseSize values; loss null for the plain squared norm.
    void add(const ceres::CostFunction* cost, const ceres::LossFunction* loss);
    bool empty() const { return members_.empty(); }

    bool Evaluate(const double* const* parameters, double* residuals,
                  double** jacobians) const override;

private:
    struct Member {
        const ceres::CostFunction* cost;
        const ceres::LossFunction* loss;
        int row;
        int rows;
    };
    std::vector<Member> members_;
    int rows_ = 0; // the members' rows, without the remainder
};

} // namespace bv
