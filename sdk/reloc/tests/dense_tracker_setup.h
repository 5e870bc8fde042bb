#pragma once

// The dense depth tracker as the engine's facade sets it up (references on its queue, tracking
// mode 0, no prediction, no scene model), in lock-step with its reference queue so that a run on
// recorded frames does not depend on the machine's load.

#include "tracking/dense/depthtracker/DenseDepthTracker.h"

#include <memory>

namespace reloctest {

inline std::unique_ptr<bv::DenseDepthTracker> lockStepDenseTracker()
{
    auto tracker = std::make_unique<bv::DenseDepthTracker>(nullptr, nullptr, bv::DenseDepthTrackerConfig());
    tracker->setOptionFlagD(true);
    tracker->setOptionModeB(0);
    tracker->configure(false, false, 0, true, false);
    tracker->requestReset();
    tracker->setSynchronousImuIntake(true);
    return tracker;
}

} // namespace reloctest
