#pragma once

// A tracker whose every answer the keyframe index reads is set by the test: status code and
// details (good tracking with quality 1 by default), its last frame's pose (sensor 0, the colour
// camera at the depth camera), a steady turn for the turn-rate policy, and the pose samples
// handed to it.

#include "tracking/tracker/Tracker.h"

#include <cmath>
#include <functional>
#include <vector>

namespace keyframetest {

class ScriptedTracker : public bv::Tracker
{
public:
    int32_t code = 4;
    bv::TrackerStatusDetails details;
    Pose3f pose = Pose3f::identity();
    // The pose at a time (the turn-rate policy); unset: the last frame's pose at every time.
    std::function<Pose3f(double)> poseAt;
    std::vector<double> appliedTimes;

    ScriptedTracker() { details.statusValue = 1.0f; }

    int32_t lastStatus() override { return code; }
    bv::TrackerStatusDetails lastStatusDetails() override { return details; }
    bool poseAtTime(Pose3f& out, double time, bv::PoseQueryStatus*) override
    {
        out = poseAt ? poseAt(time) : pose;
        return true;
    }
    void lastFrameState(bv::ReferencedPose& state, double* timestamp) override
    {
        state = bv::ReferencedPose();
        state.pose = pose;
        state.frameId = 0;
        state.frameTransform1 = state.frameTransform2 = Pose3f::identity();
        if (timestamp)
            *timestamp = NAN;
    }
    void applyPoseSample(const bv::ReferencedPose&, double time) override { appliedTimes.push_back(time); }
};

} // namespace keyframetest
