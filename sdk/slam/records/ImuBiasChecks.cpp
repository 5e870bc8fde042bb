/*
 * Each test first asks whether the configured level wants the bias at all, and only then reads a
 * NaN first component as no estimate yet.
 */
#include "slam/records/ImuBiasChecks.h"

#include <cmath>

namespace bv {
namespace slam {

namespace {

// Both levels are lower bounds, so a level of 2 asks for both biases.
constexpr int32_t kGyroBiasLevel = 1;
constexpr int32_t kAccelBiasLevel = 2;

} // namespace

bool gyroBiasMissing(const ImuBiases& biases, const SparseConfig& config)
{
    return config.imuEstimationLevel() >= kGyroBiasLevel && std::isnan(biases.gyroBias[0]);
}

bool accelBiasMissing(const ImuBiases& biases, const SparseConfig& config)
{
    return config.imuEstimationLevel() >= kAccelBiasLevel && std::isnan(biases.accelBias[0]);
}

bool hasMissingEstimate(const ImuBiases& biases, const SparseConfig& config)
{
    return gyroBiasMissing(biases, config) || accelBiasMissing(biases, config);
}

} // namespace slam
} // namespace bv
