// Frames per second through the sparse tracker's frame road (trackFrames with a 640 × 480 colour
// frame and a depth frame, the World's per-frame steps left empty), against running the same
// empty step straight on the World's queue: the difference is what the road itself costs a frame
// (input copy, camera set-up, motion prior, IMU drain, outcome report, timing).

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

std::shared_ptr<ColorFrameData> colourFrame()
{
    auto frame = ColorFrameData::create();
    frame->allocatePlanes(640, 480);
    ImageMetadata metadata = frame->metadata;
    metadata.cameraKind = 0;
    metadata.timestamp = 1.0;
    frame->setMetadata(metadata);
    return frame;
}

void BM_TrackFramesOnLeastStages(benchmark::State& state)
{
    const bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true);
    // The tracker installs the library's per-frame steps; the road alone runs with none.
    tracker.setFrameSteps(bv::SparseFrameSteps());
    const std::shared_ptr<ColorFrameData> colour = colourFrame();
    DepthFrameData depth;
    depth.metadata.recordedIntrinsics.width = 640;
    depth.metadata.recordedIntrinsics.height = 480;
    Pose3f pose;
    for (auto _ : state) {
        colour->metadata.timestamp += 1.0 / 30.0;
        benchmark::DoNotOptimize(tracker.trackFrames(&depth, colour, pose));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackFramesOnLeastStages)->Unit(benchmark::kMicrosecond);

void BM_PerFrameStepsDirectlyOnTheWorldQueue(benchmark::State& state)
{
    const bv::SparseConfig config;
    bv::slam::World world(config);
    const bv::slam::WorldTask step = [](const bv::SparseConfig&, bv::slam::World* w) {
        benchmark::DoNotOptimize(w->frameInput.hasImages);
    };
    for (auto _ : state)
        bv::slam::runOnWorldQueue(config, &world, bv::slam::kTrackFramePriority, "trackFrame", step);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PerFrameStepsDirectlyOnTheWorldQueue)->Unit(benchmark::kMicrosecond);

} // namespace
