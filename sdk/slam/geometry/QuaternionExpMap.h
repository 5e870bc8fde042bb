#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>

namespace bv {

// Below this rotation angle (radians) the exponential map uses its Taylor series, which avoids
// dividing by a vanishing angle and keeps the derivatives of automatic differentiation finite.
constexpr double kExpMapSeriesAngle = 1e-10;

// The unit quaternion of a rotation vector (axis times angle, radians): with θ = |v|,
// q = (sin(θ/2)/θ · v, cos(θ/2)), stored x, y, z, w as Eigen does. Near θ = 0 the factors come
// from their series, k = 1/2 − θ²/48 + θ⁴/3840 and w = 1 − θ²/8 + θ⁴/384, which use θ² only.
// One definition serves double and ceres::Jet scalars: the branch is chosen on the value of θ and
// the derivatives follow the chosen branch. Not re-normalised. Returns `out`. The inverse is
// quaternionLogMap (QuaternionLogMap.h).
template <typename Scalar>
Eigen::Quaternion<Scalar>& quaternionExpMap(Eigen::Quaternion<Scalar>& out,
                                            const Eigen::Matrix<Scalar, 3, 1>& rotationVector)
{
    using std::cos;
    using std::sin;
    using std::sqrt;
    constexpr double kSeriesK2 = 1.0 / 48.0;
    constexpr double kSeriesK4 = 1.0 / 3840.0;
    constexpr double kSeriesW2 = 1.0 / 8.0;
    constexpr double kSeriesW4 = 1.0 / 384.0;

    const Scalar& vx = rotationVector[0];
    const Scalar& vy = rotationVector[1];
    const Scalar& vz = rotationVector[2];
    const Scalar thetaSquared = vx * vx + vy * vy + vz * vz;

    // At θ = 0 the derivative part of a Jet θ is not finite; the series below does not use it.
    const Scalar theta = sqrt(thetaSquared);
    Scalar k;
    Scalar w;
    if (theta < Scalar(kExpMapSeriesAngle)) {
        const Scalar thetaFourth = thetaSquared * thetaSquared;
        k = Scalar(0.5) - thetaSquared * kSeriesK2 + thetaFourth * kSeriesK4;
        w = Scalar(1.0) - thetaSquared * kSeriesW2 + thetaFourth * kSeriesW4;
    } else {
        const Scalar halfTheta = theta * 0.5;
        k = sin(halfTheta) / theta;
        w = cos(halfTheta);
    }
    out.x() = k * vx;
    out.y() = k * vy;
    out.z() = k * vz;
    out.w() = w;
    return out;
}

} // namespace bv
