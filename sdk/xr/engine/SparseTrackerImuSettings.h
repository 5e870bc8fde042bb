#pragma once

// The persistent IMU settings' two functions over the engine's sparse tracker. Inline, so that
// the settings themselves stay apart from the tracker's headers.

#include "xr/engine/ImuSettings.h"

#include "slam/tracker/SparseTracker.h"

namespace PE {

// The tracker's live biases; the tracker must outlive the function.
inline CurrentImuBiases currentImuBiasesOf(bv::SparseTracker& tracker)
{
    return [&tracker] {
        ImuBiases biases;
        tracker.imuBiases(biases.gyro.data(), biases.accel.data());
        return biases;
    };
}

// Hands the biases to the tracker as priors with prior mode 0.
inline ApplyImuBiasPriors imuBiasPriorsOf(bv::SparseTracker& tracker)
{
    return [&tracker](const ImuBiases& biases) {
        tracker.setImuBiasPriors(biases.gyro, biases.accel, false);
    };
}

} // namespace PE
