/*
 * Thins predicted states into a bounded window: appending runs the acceptance test first, so a
 * refused state leaves the window untouched.
 */
#include "xr/engine/PredictionWindow.h"

namespace PE {

bool acceptsPrediction(const TrackingSampleLog& window, double stateTime)
{
    if (window.samples.size() >= kMaxPredictedSamples)
        return false;
    // After a sample at 2.000 s, 2.004 is refused and 2.006 accepted; an earlier time is refused
    // too.
    return !window.hasSamples() ||
           stateTime >= window.samples.back().colorTime + kMinPredictionSpacing;
}

bool appendPrediction(TrackingSampleLog& window, const PoseInFrame& pose,
                      const BVVector3<float>& velocity, bool flag, double stateTime)
{
    if (!acceptsPrediction(window, stateTime))
        return false;
    const BVVector3<float> none{bv::unsetFloat(), bv::unsetFloat(), bv::unsetFloat()};
    window.addPrediction(pose, velocity, none, flag, flag, stateTime);
    return true;
}

} // namespace PE
