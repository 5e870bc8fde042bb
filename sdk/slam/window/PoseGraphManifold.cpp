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
    if (!(theta >= kLogSeriesThreshold))
        return LocalParamSe3Analytic::Plus(x, delta, xPlusDelta);
    const double halfSine = std::sin(0.5 * theta);
    const double halfCosine = std::cos(0.5 * theta);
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

PoseGraphSe3Manifold& poseGraphSe3Manifold()
{
    static PoseGraphSe3Manifold manifold;
    return manifold;
}

} // namespace slam
} // namespace bv
