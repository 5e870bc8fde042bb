#pragma once

// Dense priors over the inertial states of a list of frames, for the window's first frame: one
// matrix couples all their values.
//
// - CovariancePriorFunctor: the Gaussian prior of a marginal covariance S carried over from an
//   earlier solve, residual W·(x ⊟ x̄) with W = V·diag(1/√(λ + 1e-8·λmax))·Vᵀ for S = V·diag(λ)·Vᵀ.
// - MarginalizationPriorFunctor: what the window's marginalisation leaves on its first frame, the
//   linear prior Am·(x ⊟ x̄) + Bm.
//
// x̄ is the linearisation point stored at construction and x ⊟ x̄ the stacked per-frame
// difference: for the pose, LogSE3(Ȳ·x) = [ρ; ω] with Ȳ the inverse of the linearisation pose
// (6 rows, translation part first), then v − v̄, bg − b̄g, ba − b̄a and g − ḡ (3 rows each). Per
// frame the blocks are pose 7 (when included), velocity 3, gyroscope bias 3, accelerometer bias 3,
// gravity 3 (when included), and the rows follow the same order, 18 with everything included.
// The marginalisation prior always includes the pose and gravity.
//
// Both are wrapped as ceres::DynamicAutoDiffCostFunction with a stride of 4 by makeCostFunction,
// which declares the blocks and the residual count from the functor itself, so they always match
// its matrices. A functor is immutable after construction; evaluation checks nothing.

#include "slam/geometry/Se3Pose.h"
#include "slam/window/MarginalRecords.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace ceres {
class CostFunction;
}

namespace bv {
namespace slam {

// One frame's linearisation point as the dense priors keep it.
struct StateMeanRecord {
    // The inverse of the frame's pose (identity when the pose does not take part).
    Se3Pose<double> inversePose = Se3Pose<double>::identity();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d gravity = Eigen::Vector3d::Zero(); // zero when gravity does not take part
};

// Rows of one frame's state: (6 with the pose) + 9 + (3 with gravity).
int denseStateRows(bool includePose, bool includeGravity);
// Parameter blocks of one frame's state: (1 with the pose) + 3 + (1 with gravity).
int denseStateBlockCount(bool includePose, bool includeGravity);

// The parts both functors share: the states' linearisation point and the stacked difference.
class DenseStatePrior
{
public:
    std::vector<StateMeanRecord> stateMeans;
    bool includePose = true;
    bool includeGravity = true;

    // Rows of the stacked difference: denseStateRows × the number of states.
    int rows() const;
    // The block sizes per state, state after state, in the order above.
    std::vector<int> blockSizes() const;

protected:
    // Fills stateMeans from the states under the two flags.
    void storeStates(const std::vector<MarginalStateMean>& states);
    // The stacked difference x ⊟ x̄ into difference (rows() values).
    template <typename T>
    void stackedDifference(T const* const* parameters, T* difference) const;
};

class CovariancePriorFunctor : public DenseStatePrior
{
public:
    // The flags come from the covariance. Throws std::invalid_argument unless the covariance is
    // square with denseStateRows × states.size() rows.
    CovariancePriorFunctor(const std::vector<MarginalStateMean>& states,
                           const MarginalCovariance& covariance);

    Eigen::MatrixXd sqrtInformation;

    template <typename T>
    bool operator()(T const* const* parameters, T* residuals) const;

    // ceres::DynamicAutoDiffCostFunction<CovariancePriorFunctor, 4>, owning the functor, with
    // its blocks and residual count declared.
    static std::shared_ptr<ceres::CostFunction>
    makeCostFunction(std::unique_ptr<CovariancePriorFunctor> functor);
};

class MarginalizationPriorFunctor : public DenseStatePrior
{
public:
    // Am and Bm are copied as they are (NaN included). Throws std::invalid_argument unless Am is
    // square and Bm one column, both of 18 × states.size() rows.
    MarginalizationPriorFunctor(const std::vector<MarginalStateMean>& states,
                                const WindowMatrix& am, const WindowMatrix& bm);

    Eigen::MatrixXd am;
    Eigen::MatrixXd bm;

    template <typename T>
    bool operator()(T const* const* parameters, T* residuals) const;

    // ceres::DynamicAutoDiffCostFunction<MarginalizationPriorFunctor, 4>.
    static std::shared_ptr<ceres::CostFunction>
    makeCostFunction(std::unique_ptr<MarginalizationPriorFunctor> functor);
};

} // namespace slam
} // namespace bv
