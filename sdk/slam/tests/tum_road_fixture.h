#pragma once

// The recorded TUM freiburg1_rpy stretch through the per-frame road of a World with the library's
// front end (the pyramid keypoint extractor) and stages: each frame's colour and registered depth
// as the input sample, then processFrame and finishFrame. The road times the live-frame creation,
// the keypoint extraction inside it and the stages, so that what the World itself adds per frame
// can be told apart.

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtest/TumStretch.h"
#include "tum_tracker_input.h"
#include "slam/frontend/FrameStages.h"
#include "slam/frontend/FrontEndConstruction.h"
#include "slam/frontend/PerFrameSteps.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "base/profiling/SteadyClock.h"

#include <memory>
#include <string>

namespace tumroad {

constexpr uint8_t kInstantTimingKind = 4; // mid-exposure time = the image timestamp

// Milliseconds spent, summed over the frames run.
struct RoadTimes {
    double totalMs = 0;
    double creationMs = 0; // the frame callback, extraction included
    double extractionMs = 0;
    double stagesMs = 0;
    size_t frames = 0;

    double worldMs() const { return totalMs - creationMs - stagesMs; }
};

class TimedStep
{
public:
    explicit TimedStep(double& sum) : m_sum(sum), m_start(bv::nowInMilliseconds()) {}
    ~TimedStep() { m_sum += bv::nowInMilliseconds() - m_start; }

private:
    double& m_sum;
    double m_start;
};

// Every stage of the table, timed into times.stagesMs.
inline std::shared_ptr<bv::slam::FrameStages> timedStages(RoadTimes& times)
{
    auto stages = std::make_shared<bv::slam::FrameStages>(bv::slam::defaultFrameStages());
    auto wrap = [&times](bv::slam::FrameStages::Step& step) {
        step = [inner = step, &times](const bv::SparseConfig& c, bv::slam::World& w) {
            TimedStep timed(times.stagesMs);
            inner(c, w);
        };
    };
    for (auto* step : {&stages->rotateSlots, &stages->solveLivePose, &stages->matchLiveFrame,
                       &stages->trackCameraByCamera, &stages->loopClosureTrigger,
                       &stages->keyframeInsertion, &stages->pointFeatureStage,
                       &stages->lineFeatureStage})
        wrap(*step);
    stages->updateKeyframeDecision = [inner = stages->updateKeyframeDecision, &times](
                                         const bv::SparseConfig& c, bv::slam::World& w, bool p) {
        TimedStep timed(times.stagesMs);
        inner(c, w, p);
    };
    return stages;
}

class TumRoad
{
public:
    bool open()
    {
        if (!stretch.open(kvtest::TumStretch::slowStretchPath()))
            return false;
        config.cameraSetup() = 0;
        config.depthSamplingMode = 1;
        config.primaryExtractor.kind = 1;
        config.secondaryExtractor.kind = 1;
        world = std::make_unique<bv::slam::World>(config);
        bv::slam::buildFrontEnd(config, *world);
        bv::slam::KeypointDetector extractor = world->keypointExtractor;
        world->keypointExtractor = [extractor, this](auto&&... arguments) {
            TimedStep timed(times.extractionMs);
            extractor(arguments...);
        };
        bv::slam::WorldTask create = world->frameCallback;
        world->frameCallback = [create, this](const bv::SparseConfig& c, bv::slam::World* w) {
            TimedStep timed(times.creationMs);
            create(c, w);
        };
        world->frameStages = timedStages(times);
        return true;
    }

    // The input sample of frame index; false when its images cannot be read.
    bool loadInput(size_t index)
    {
        tumtracker::TrackerInput input;
        if (!tumtracker::loadTrackerInput(stretch, index, input, kInstantTimingKind))
            return false;
        world->frameInput.colorFrame = input.colour;
        world->frameInput.primaryFrame = std::shared_ptr<DepthFrameData>(std::move(input.depth));
        world->frameInput.gravity = {0.0f, 9.81f, 0.0f};
        world->frameInput.hasImages = true;
        return true;
    }

    // processFrame and finishFrame of the loaded input, timed.
    void runFrame()
    {
        const double start = bv::nowInMilliseconds();
        bv::slam::processFrame(config, world.get(), nullptr);
        bv::slam::finishFrame(config, start / 1000.0, world.get());
        times.totalMs += bv::nowInMilliseconds() - start;
        ++times.frames;
    }

    kvtest::TumStretch stretch;
    bv::SparseConfig config;
    std::unique_ptr<bv::slam::World> world;
    RoadTimes times;
};

} // namespace tumroad
