// The fusion filter as the tracker wrapper's VisualInertialFilter: the wrapper's records mapped
// onto the filter's own operations, and the read-outs for inspection.

#include "slam/fusion/ImuFusionFilter.h"

#include <algorithm>
#include <cmath>

namespace bv {

// Translates the wrapper's record field by field and hands it to addVisionPose. The previous pose,
// time and variance are copied even without useVelocity; hasPrevious carries the flag that tells
// whether they count.
void ImuFusionFilter::addPoseMeasurement(const PoseMeasurement& measurement)
{
    VisionPoseMeasurement m;
    m.pose = measurement.pose;
    m.time = measurement.time;
    std::copy(measurement.rotationVariance, measurement.rotationVariance + 3, m.rotationVariance);
    std::copy(measurement.translationVariance, measurement.translationVariance + 3, m.translationVariance);
    m.hasPrevious = measurement.useVelocity;
    m.previousPose = measurement.previousPose;
    m.previousTime = measurement.previousTime;
    // The wrapper's variance of the previous pose stands for that of the velocity between them.
    std::copy(measurement.previousVariance, measurement.previousVariance + 3, m.velocityVariance);
    addVisionPose(m);
}

void ImuFusionFilter::addEmptyMeasurement(double time)
{
    // Both vectors and both variances are NaN, so the time is the only number this measurement
    // carries.
    const double none[3] = {NAN, NAN, NAN};
    addVelocityMeasurement(time, none, NAN, none, NAN);
}

int ImuFusionFilter::predictState(Pose3d& pose, double time)
{
    return stateAtTime(&pose, nullptr, nullptr, nullptr, nullptr, time, nullptr, false, NAN);
}

int ImuFusionFilter::stateForQuery(const StateQuery& query, ReferencedPose& out)
{
    // Shares the path of the fuller query and drops the motion, so both give the same pose and
    // code for a query.
    QueryMotion motion;
    return stateAndMotionForQuery(query, out, motion);
}

int ImuFusionFilter::stateAndMotionForQuery(const StateQuery& query, ReferencedPose& out,
                                            QueryMotion& motion)
{
    FusionQueryState state;
    const int code = predictedPoseAtTime(query, state);
    // Both outputs are reset before the code is looked at, so a negative code leaves a default
    // pose and unknown motion, not the caller's old values.
    out = ReferencedPose();
    motion = unknownQueryMotion();
    if (code >= 0) {
        out.pose = state.pose;
        out.frameId = 0;
        // This order fixes the meaning of the motion's entries 0 to 3.
        const double* vectors[4] = {state.velocity, state.acceleration, state.angularRate,
                                    state.angularAcceleration};
        for (size_t v = 0; v < 4; ++v)
            motion[v] = {vectors[v][0], vectors[v][1], vectors[v][2]};
    }
    return code;
}

std::vector<TrackerPoseState> ImuFusionFilter::statesSnapshot() const
{
    // The copy is made under the lock, so the caller can walk the result while the filter goes on
    // changing its own states.
    std::lock_guard<std::mutex> hold(m_lock);
    return std::vector<TrackerPoseState>(m_states.begin(), m_states.end());
}

double ImuFusionFilter::historyWindow() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_historyWindow;
}

} // namespace bv
