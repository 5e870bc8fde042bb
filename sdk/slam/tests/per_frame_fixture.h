#pragma once

// A World for the per-frame steps: its frame callback makes live frames as scripted (status,
// pose, time), its stages are the library's with overrides that record their calls, and its
// budget clock is a number the test sets.

#include "slam/frontend/FrameStages.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "slam_record_fixtures.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace perframetest {

// Mid-exposure time = the image timestamp.
constexpr uint8_t kInstantTimingKind = 4;

inline Pose3d translation(double x, double y, double z) { return slamtest::poseAt(0.0, x, y, z); }

// Pending gyroscope samples turning the camera about z at rate (rad/s) from 9.8 s to 11.3 s,
// every 5 ms.
inline void addTurningSamples(bv::slam::World& world, double rate)
{
    for (int i = 0; i <= 300; ++i) {
        ImuEventValues sample;
        sample.x = 0.0;
        sample.y = 0.0;
        sample.z = rate;
        sample.setTimestamp(9.8 + 0.005 * i, std::nan(""));
        world.imuSamples.push_back(sample);
    }
}

// What the scripted frame callback gives the next live frame.
struct NextFrame {
    int32_t status = 0;
    double time = 1.0;
    Pose3d pose; // NaN: none
    int32_t frameState = 1;
    bv::slam::Vector3 angularVelocity = bv::slam::kNaNVector3; // body axes, rad/s
};

class PerFrameRig
{
public:
    explicit PerFrameRig(const bv::SparseConfig& configuration = bv::SparseConfig())
        : config(configuration), world(std::make_unique<bv::slam::World>(configuration)),
          stages(std::make_shared<bv::slam::FrameStages>(bv::slam::defaultFrameStages()))
    {
        world->budgetClock = [this] { return now; };
        world->frameStages = stages;
        world->frameCallback = [this](const bv::SparseConfig&, bv::slam::World* w) {
            if (w->sessionId == bv::slam::World::kNoSession) {
                w->sessionId = 0;
                w->clearBiasesPerFrame(0);
            }
            auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
            slot->frame = std::make_shared<bv::slam::Frame>();
            slot->frame->id = bv::slam::FrameId{0, w->nextFrameIndex++};
            slot->frame->primaryMetadata.cameraKind = kInstantTimingKind;
            slot->frame->primaryMetadata.timestamp = next.time;
            slot->frame->trackingStatus = next.status;
            if (!next.pose.hasNaN())
                slot->frame->setPose(next.pose);
            slot->frame->angularVelocity = next.angularVelocity;
            slot->frameState = next.frameState;
            w->liveFrameSlot = slot;
        };
        world->posePredictor = [](const bv::SparseConfig&, bv::slam::World*, bool) {};
    }

    // Records the named stage's calls in trace.
    bv::slam::FrameStages::Step tracing(const std::string& name)
    {
        return [this, name](const bv::SparseConfig&, bv::slam::World&) { trace.push_back(name); };
    }

    bv::slam::Frame& live() { return *world->liveFrameSlot->frame; }

    bv::SparseConfig config;
    std::unique_ptr<bv::slam::World> world;
    std::shared_ptr<bv::slam::FrameStages> stages;
    NextFrame next;
    double now = 100.0;
    std::vector<std::string> trace;
};

} // namespace perframetest
