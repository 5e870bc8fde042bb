#pragma once

#include "slam/geometry/PoseLogarithm.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>

namespace bv {

// The rotation vector (axis times angle, radians) of a unit quaternion q = (v, w) stored x, y, z,
// w: k·v with, for n = |v|,
// - k = 2/w − (2/3)·n²/w³ when n < 1e-10 (the series of 2·atan(n/w)/n; it uses n² only, so the
//   derivatives stay finite at the identity, where they are 2·I by v and zero by w);
// - k = π/n when |w| < 1e-10 and w > 0, −π/n when |w| < 1e-10 otherwise (a half turn);
// - k = 2·atan(n/w)/n otherwise. atan(n/w) is negative for w < 0, so q and −q give the same
//   vector and the angle never exceeds π.
// The inverse of quaternionExpMap. One definition serves double and ceres::Jet scalars: every
// branch is chosen on value parts only, the derivatives follow the chosen branch. The quaternion
// is read as stored (not normalised) from four consecutive scalars, e.g. a parameter block.
template <typename Scalar>
Eigen::Matrix<Scalar, 3, 1> quaternionLogMap(const Scalar* q)
{
    using std::atan;
    using std::sqrt;
    constexpr double kSeriesN2 = 2.0 / 3.0;

    const Scalar& w = q[3];
    const Scalar nSquared = q[0] * q[0] + q[1] * q[1] + q[2] * q[2];
    // At n = 0 the derivative part of a Jet n is not finite; the series does not use it.
    const Scalar n = sqrt(nSquared);
    Scalar k;
    if (n < Scalar(kLogSeriesThreshold))
        k = Scalar(2.0) / w - Scalar(kSeriesN2) * nSquared / (w * w * w);
    else if (Scalar(-kLogSeriesThreshold) < w && w < Scalar(kLogSeriesThreshold))
        k = (w > Scalar(0.0) ? Scalar(kLogPi) : Scalar(-kLogPi)) / n;
    else
        k = Scalar(2.0) * atan(n / w) / n;
    return Eigen::Matrix<Scalar, 3, 1>(k * q[0], k * q[1], k * q[2]);
}

// The same for a quaternion value.
template <typename Scalar>
Eigen::Matrix<Scalar, 3, 1> quaternionLogMap(const Eigen::Quaternion<Scalar>& q)
{
    return quaternionLogMap(q.coeffs().data());
}

} // namespace bv
