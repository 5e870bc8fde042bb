#pragma once

// The engine benchmarks' back end whose tracker tracks nothing and reports good tracking, so
// that the time of a frame is the engine's own.

#include "engine/backend/EngineBackend.h"
#include "tracking/tracker/Tracker.h"

#include <memory>

namespace xrenginebench {

// A tracker that tracks nothing and reports good tracking.
class NoOpTracker : public bv::Tracker
{
public:
    NoOpTracker()
    {
        m_block.flag6 = true;
        m_state.pose = Pose3f::identity();
        m_state.frameId = 1;
    }
    int32_t accuracyLevel() override { return 4; }
    bv::TrackerStatusDetails lastStatusDetails() override { return m_block; }
    bool isReadyToTrack() override { return true; }
    void setInitialCameraPose(const Pose3f&, int32_t) override {}
    bool trackFrames(const DepthFrameData*, const std::shared_ptr<ColorFrameData>&, Pose3f& pose) override
    {
        pose = m_state.pose;
        return true;
    }
    void lastFrameState(bv::ReferencedPose& state, double* timestamp) override
    {
        state = m_state;
        if (timestamp)
            *timestamp = 1.0;
    }

private:
    bv::TrackerStatusDetails m_block;
    bv::ReferencedPose m_state;
};

class NoOpBackend : public bv::EngineBackend
{
public:
    bv::Tracker* activeTracker() const override { return &m_tracker; }

private:
    mutable NoOpTracker m_tracker;
};

} // namespace xrenginebench
