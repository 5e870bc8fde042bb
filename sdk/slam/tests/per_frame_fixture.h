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
void addTurningSamples(bv::slam::World& world, double rate);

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
    explicit PerFrameRig(const bv::SparseConfig& configuration = bv::SparseConfig());

    // Records the named stage's calls in trace.
    bv::slam::FrameStages::Step tracing(const std::string& name);

    bv::slam::Frame& live() { return *world->liveFrameSlot->frame; }

    bv::SparseConfig config;
    std::unique_ptr<bv::slam::World> world;
    std::shared_ptr<bv::slam::FrameStages> stages;
    NextFrame next;
    double now = 100.0;
    std::vector<std::string> trace;
};

} // namespace perframetest
