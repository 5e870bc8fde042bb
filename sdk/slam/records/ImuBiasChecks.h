#pragma once

// Whether a bias that the configuration asks to estimate is still missing (NaN). The sparse SLAM
// and the window optimisation ask these before they use inertial terms. The level is the
// configuration's imuEstimationLevel: 0 estimates nothing, 1 the gyroscope bias, 2 also the
// accelerometer bias. Only the first component of each bias is tested.

#include "slam/records/FrameParts.h"
#include "slam/records/SparseConfig.h"

namespace bv {
namespace slam {

// Level ≥ 1 and the gyroscope bias is missing.
bool gyroBiasMissing(const ImuBiases& biases, const SparseConfig& config);
// Level ≥ 2 and the accelerometer bias is missing.
bool accelBiasMissing(const ImuBiases& biases, const SparseConfig& config);
// Either of the two.
bool hasMissingEstimate(const ImuBiases& biases, const SparseConfig& config);

} // namespace slam
} // namespace bv
