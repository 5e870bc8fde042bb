/*
 * Steps a rigid pose (quaternion x, y, z, w, then translation) by a six-value tangent increment
 * and gives Ceres the derivative of that step at zero. Plus reads the translation part of the
 * increment first and the rotation part second, leaves small rotations to the base class, and
 * multiplies the step onto the pose from the right. PlusJacobian has to keep the same column order
 * and the same side of multiplication, or the solver's gradients would no longer match its steps.
 */
#include "slam/window/PoseGraphManifold.h"

#include "slam/geometry/PoseLogarithm.h"
#include "slam/geometry/Se3Pose.h"

#include <cmath>

namespace bv {
namespace slam {

bool PoseGraphSe3Manifold::Plus(const double* x, const double* delta, double* xPlusDelta) const
{
    const double* rho = delta;
    const double* phi = delta + 3;
    const double theta2 = phi[0] * phi[0] + phi[1] * phi[1] + phi[2] * phi[2];
    const double theta = std::sqrt(theta2);
    // The negated comparison also hands a NaN angle to the base class, and θ = 0 never reaches the
    // divisions below.
    if (!(theta >= kLogSeriesThreshold))
        return LocalParamSe3Analytic::Plus(x, delta, xPlusDelta);
    const double halfSine = std::sin(0.5 * theta);
    const double halfCosine = std::cos(0.5 * theta);
    // At θ = π/2 these give a ≈ 0.405, b ≈ 0.147 and s ≈ 0.450.
    const double a = 2.0 * halfSine * halfSine / theta2;
    const double b = (theta - 2.0 * halfSine * halfCosine) / (theta2 * theta);
    const double s = halfSine / theta;
    const double cross[3] = {phi[1] * rho[2] - phi[2] * rho[1], phi[2] * rho[0] - phi[0] * rho[2],
                             phi[0] * rho[1] - phi[1] * rho[0]};
    const double twice[3] = {phi[1] * cross[2] - phi[2] * cross[1],
                             phi[2] * cross[0] - phi[0] * cross[2],
                             phi[0] * cross[1] - phi[1] * cross[0]};
    Se3Pose<double> step;
    for (int i = 0; i < 3; ++i) {
        step.values[i] = s * phi[i];
        step.values[4 + i] = rho[i] + a * cross[i] + b * twice[i];
    }
    step.values[3] = halfCosine;
    Se3Pose<double> pose = Se3Pose<double>::fromValues(x);
    pose *= step;
    for (int i = 0; i < Se3Pose<double>::kSize; ++i)
        xPlusDelta[i] = pose.values[i];
    return true;
}

bool PoseGraphSe3Manifold::PlusJacobian(const double* x, double* jacobian) const
{
    const double qx = x[0], qy = x[1], qz = x[2], qw = x[3];
    const double hx = 0.5 * qx, hy = 0.5 * qy, hz = 0.5 * qz, hw = 0.5 * qw;
    // 7 rows of 6, row-major: the quaternion rows by φ (columns 3 … 5), then the rotation by ρ
    // (columns 0 … 2); stored straight, each once.
    double* j = jacobian;
    // These rows are half the product of x with the pure quaternion (φ, 0); at the identity they
    // reduce to φ/2.
    j[0] = 0.0, j[1] = 0.0, j[2] = 0.0, j[3] = hw, j[4] = -hz, j[5] = hy;
    j[6] = 0.0, j[7] = 0.0, j[8] = 0.0, j[9] = hz, j[10] = hw, j[11] = -hx;
    j[12] = 0.0, j[13] = 0.0, j[14] = 0.0, j[15] = -hy, j[16] = hx, j[17] = hw;
    j[18] = 0.0, j[19] = 0.0, j[20] = 0.0, j[21] = -hx, j[22] = -hy, j[23] = -hz;
    // This form equals the rotation matrix only for a unit quaternion, and x is not normalised
    // here.
    j[24] = 1 - 2 * (qy * qy + qz * qz);
    j[25] = 2 * (qx * qy - qw * qz);
    j[26] = 2 * (qx * qz + qw * qy);
    j[27] = 0.0, j[28] = 0.0, j[29] = 0.0;
    j[30] = 2 * (qx * qy + qw * qz);
    j[31] = 1 - 2 * (qx * qx + qz * qz);
    j[32] = 2 * (qy * qz - qw * qx);
    j[33] = 0.0, j[34] = 0.0, j[35] = 0.0;
    j[36] = 2 * (qx * qz - qw * qy);
    j[37] = 2 * (qy * qz + qw * qx);
    j[38] = 1 - 2 * (qx * qx + qy * qy);
    j[39] = 0.0, j[40] = 0.0, j[41] = 0.0;
    return true;
}

PoseGraphSe3Manifold& poseGraphSe3Manifold()
{
    // Built on the first call; C++ makes that initialisation thread-safe.
    static PoseGraphSe3Manifold manifold;
    return manifold;
}

} // namespace slam
} // namespace bv
