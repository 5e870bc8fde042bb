/*
 * Puts the initialisation block into its NaN start state: the constructor runs the same reset as
 * an attempt does, with NaN for its time, and then fills the half-widths that the reset leaves
 * alone.
 */
#include "slam/records/InertialInitResult.h"

namespace bv {
namespace slam {

InertialInitResult::InertialInitResult()
{
    resetForAttempt(kNaN);
    accelBiasHalfWidth.fill(kNaN);
    scaleHalfWidth = kNaN;
    preintegrations.max_load_factor(kMaxLoadFactor);
    preintegrations.rehash(kInitialBuckets);
}

void InertialInitResult::resetForAttempt(double frameTime)
{
    gyroBias.fill(kNaN);
    gravityInitial.fill(kNaN);
    gravity.fill(kNaN);
    accelBias.fill(kNaN);
    scaleInitial = kNaN;
    scale = kNaN;
    frameCount = 0;
    timeSpan = 0.0;
    conditionNumber = kNaN;
    scaledConditionNumber = kNaN;
    rSquared = kNaN;
    solveSeconds = kNaN;
    lastAttemptTime = frameTime;
}

} // namespace slam
} // namespace bv
