#pragma once

#include <Eigen/Core>

#include <cmath>

// The quaternion logarithm and the skew matrix that the rigid and similarity logarithms share.
// Generic over the scalar (double or ceres::Jet); every branch compares value parts only.

namespace bv {

// Below this |v|, |w| or |θ| the logarithms take their series or half-turn forms.
constexpr double kLogSeriesThreshold = 1e-10;
constexpr double kLogPi = 3.141592653589793;

// The skew matrix of a: rows (0, −a_z, a_y), (a_z, 0, −a_x), (−a_y, a_x, 0), so that
// skewMatrix(a)·v = a × v.
template <typename Scalar>
Eigen::Matrix<Scalar, 3, 3> skewMatrix(const Scalar* a)
{
    const Scalar zero(0.0);
    Eigen::Matrix<Scalar, 3, 3> m;
    m << zero, -a[2], a[1], a[2], zero, -a[0], -a[1], a[0], zero;
    return m;
}

// The rotation vector ω and the signed angle θ of a quaternion q = (v, w) stored x, y, z, w and
// not normalised: ω = f·v and θ = f·|v| with
// - f = 2/w − 2|v|²/w³ when |v| < 1e-10 (series; w as stored, so f does not depend on |v| and an
//   exactly zero rotation keeps finite derivatives);
// - f = π/|v| for a half turn with |w| < 1e-10 and w > 0, −π/|v| when w is zero or negative;
// - f = 2·atan(|v|/w)/|v| otherwise, so that q and −q give the same ω (θ < 0 for w < 0).
template <typename Scalar>
void quaternionLogAndAngle(const Scalar* q, Scalar* omega, Scalar& theta)
{
    using std::abs;
    using std::atan;
    using std::sqrt;
    const Scalar& w = q[3];
    const Scalar s = q[0] * q[0] + q[1] * q[1] + q[2] * q[2];
    const Scalar n = sqrt(s);
    Scalar f;
    if (n < Scalar(kLogSeriesThreshold))
        f = Scalar(2.0) / w - Scalar(2.0) * s / (w * w * w);
    else if (abs(w) < Scalar(kLogSeriesThreshold))
        f = (w > Scalar(0.0) ? Scalar(kLogPi) : Scalar(-kLogPi)) / n;
    else
        f = Scalar(2.0) * atan(n / w) / n;
    for (int i = 0; i < 3; ++i)
        omega[i] = f * q[i];
    theta = f * n;
}

} // namespace bv
