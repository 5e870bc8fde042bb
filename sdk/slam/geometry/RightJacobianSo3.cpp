#include "slam/geometry/RightJacobianSo3.h"

#include <algorithm>
#include <cmath>

namespace bv {

namespace {
// Floor of the angle in the right Jacobian's coefficients, radians: below it S is so small that
// both coefficient terms vanish against the identity.
constexpr double kRightJacobianMinAngle = 1e-8;
} // namespace

Eigen::Matrix3d rightJacobianSo3(const Eigen::Vector3d& rotationVector)
{
    const double theta = std::max(rotationVector.norm(), kRightJacobianMinAngle);
    const double thetaSquared = theta * theta;
    Eigen::Matrix3d skew;
    skew << 0.0, -rotationVector.z(), rotationVector.y(), rotationVector.z(), 0.0,
        -rotationVector.x(), -rotationVector.y(), rotationVector.x(), 0.0;
    return Eigen::Matrix3d::Identity() - ((1.0 - std::cos(theta)) / thetaSquared) * skew +
           ((theta - std::sin(theta)) / (thetaSquared * theta)) * (skew * skew);
}

} // namespace bv
