#pragma once

// The IMU fusion filter's two unscented Kalman filters: the 18-value state with fixed
// camera-to-IMU extrinsics and the 24-value state that estimates them. Both always exist and
// are initialised; the filter steps the one that estimateExtrinsics selects. A few hundred KB with the
// filters' working sets: always held on the heap.

#include "slam/fusion/FusionModels.h"

#include <atomic>

namespace bv {

struct FusionFilterCore {
    // Read without the fusion filter's lock, hence atomic.
    std::atomic<bool> estimateExtrinsics{false};
    bool extrinsicsSet = false;
    FusionFilter18 filter18;
    FusionFilter24 filter24;
};

} // namespace bv
