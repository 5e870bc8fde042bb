/*
 * Starts the noise variances and bias priors as NaN and turns the configured noise deviations into
 * per-axis variances.
 */
#include "slam/records/InertialState.h"

#include "slam/records/ImuSettings.h"

namespace bv {
namespace slam {

namespace {
constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();
constexpr double kRadiansPerDegree = 0.017453292519943295;

std::array<double, 6> noiseVariances(double gyroDegrees, double accel)
{
    // Converted before squaring, since the variance is in (rad/s)²: 0.1 degrees gives 0.001745
    // rad/s and a variance of about 3.05e-6.
    const double gyro = gyroDegrees * kRadiansPerDegree;
    return {gyro * gyro, gyro * gyro, gyro * gyro, accel * accel, accel * accel, accel * accel};
}
} // namespace

InertialState::InertialState()
{
    // These arrays have no initialiser in the struct, so unfilled they would hold indeterminate
    // values.
    noiseVariances1.fill(kUnset);
    noiseVariances2.fill(kUnset);
    gyroBiasPrior.fill(kUnset);
    accelBiasPrior.fill(kUnset);
}

void InertialState::applyNoiseSettings(const ImuSettings& settings)
{
    noiseVariances1 = noiseVariances(settings.imuGyroNoise1Deg, settings.imuAccelNoise1);
    noiseVariances2 = noiseVariances(settings.imuGyroNoise2Deg, settings.imuAccelNoise2);
    noise1IntervalConstant = settings.imuNoise1IntervalConstant;
}

} // namespace slam
} // namespace bv
