#pragma once

#include "slam/geometry/Se3Pose.h"

#include <Eigen/Core>

#include <memory>

namespace ceres {
class CostFunction;
}

// A prior that ties one Se3Pose block (7 values) to a known pose with a full 6x6 uncertainty:
// six residuals W·log(P⁻¹·T), the pose error in the prior's frame in the pose-tangent order
// (translation part first, then the rotation vector), whitened by the square-root information W.
// Differentiated automatically (the Jet instantiation lives in PosePriorCost.cpp only).

namespace bv {

class PosePriorCost {
public:
    // inversePrior: P⁻¹ (its quaternion is normalised at every evaluation, so a stored quaternion
    // of any non-zero length acts as its unit version); weight: W, row i weighting residual i.
    PosePriorCost(const Se3Pose<double>& inversePrior, const Eigen::Matrix<double, 6, 6>& weight)
        : inversePrior_(inversePrior), weight_(weight)
    {
    }

    template <typename T>
    bool operator()(const T* pose, T* residuals) const;

    // The automatic-differentiation cost function (6 residuals, one block of 7) that owns a new
    // functor, in one shared allocation.
    static std::shared_ptr<ceres::CostFunction> create(const Se3Pose<double>& inversePrior,
                                                       const Eigen::Matrix<double, 6, 6>& weight);

private:
    Se3Pose<double> inversePrior_;
    Eigen::Matrix<double, 6, 6> weight_;
};

} // namespace bv
