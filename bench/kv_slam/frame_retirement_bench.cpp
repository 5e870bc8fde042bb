// Retiring a keyframe that hosts 1,000 point landmarks (each also seen by two neighbours) and
// carries a VGA image with 1,000 keypoints: the time the World's queue spends when the frame is
// destroyed on the release queue, against destroying it in place.
//
// BM_RetireKeyframeAmongRecentLandmarks/recent: the same keyframe, which also leaves 500 landmarks
// of a neighbour with one observation (so they are dropped), while the World's recent-landmark
// list holds `recent` entries of other keyframes besides its own (a long recording's map without
// landmark culling holds tens of thousands): the retirement walks that list once for the frame's
// landmarks and once for the dropped ones.

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/FrameRetirement.h"
#include "slam/world/World.h"

#include "frames/images/CameraImage.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;

constexpr int kLandmarks = 1000;
const FrameId kNeighbours[2] = {FrameId{0, 1}, FrameId{0, 2}};

void observe(bv::slam::World& world, const FrameId& observer, const FeatureRef& ref, int k)
{
    FeatureMatch o;
    o.frameId = observer;
    o.feature = ref;
    o.cameraIndex = Frame::kFrameCamera;
    o.keypointIndex = k;
    world.observationIndex.addPointObservation(o);
}

std::shared_ptr<Frame> addKeyframe(bv::slam::World& world, uint64_t index)
{
    auto frame = std::make_shared<Frame>();
    frame->id = FrameId{0, index};
    frame->setPose(Pose3d::identity());
    frame->primaryImage = std::make_shared<CameraImage>();
    frame->primaryImage->allocate8bit(640, 480);
    world.map.insert(frame);
    world.observationIndex.addFrame(frame->id);
    return frame;
}

void fillLandmarks(bv::slam::World& world, Frame& frame)
{
    for (int k = 0; k < kLandmarks; ++k) {
        frame.detectedKeypoints.keypoints.emplace_back(float(k % 640), float(k / 640), 7.0f, 0.0f,
                                                       1.0f);
        frame.detectedKeypoints.descriptors.emplace_back();
        const FeatureRef ref = frame.addPointFeature(Frame::kFrameCamera, k, 0,
                                                     {0.001 * k, 0.0, 2.0}, {}, {0, 0, 1}, 0.1, 10);
        observe(world, frame.id, ref, k);
        for (const FrameId& neighbour : kNeighbours)
            observe(world, neighbour, ref, k);
        world.recentPointFeatures.push_back(ref);
    }
    frame.griddedKeypoints = frame.detectedKeypoints;
}

// A World with the two neighbour keyframes; each loaded() is a new keyframe with its landmarks.
struct RetirementWorld {
    bv::SparseConfig config;
    bv::slam::World world{config};
    uint64_t next = 10;

    RetirementWorld()
    {
        for (const FrameId& neighbour : kNeighbours)
            addKeyframe(world, neighbour.w1);
    }
    std::shared_ptr<Frame> loaded()
    {
        std::shared_ptr<Frame> frame = addKeyframe(world, next++);
        fillLandmarks(world, *frame);
        return frame;
    }
};

void retireKeyframes(benchmark::State& state, bool onReleaseQueue)
{
    RetirementWorld r;
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<Frame> frame = r.loaded();
        state.ResumeTiming();

        auto retired = std::make_shared<bv::slam::RetiredFrames>();
        bv::slam::retireFrame(r.config, frame, r.world, *retired);
        if (onReleaseQueue)
            bv::slam::dispatchRetiredFrames(r.config, r.world, retired);
        else
            retired->clear();
        retired.reset();

        state.PauseTiming();
        cxx_dispatch_sync(r.world.releaseQueue, 0, [] {});
        state.ResumeTiming();
    }
}

// What the release queue takes off the World's queue: dropping the last handle of a retired frame.
void BM_DestroyRetiredKeyframe(benchmark::State& state)
{
    RetirementWorld r;
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<Frame> frame = r.loaded();
        bv::slam::RetiredFrames retired;
        bv::slam::retireFrame(r.config, frame, r.world, retired);
        state.ResumeTiming();
        retired.clear();
    }
}

constexpr int kDroppedLandmarks = 500;

// Landmarks of the first neighbour that only it and the frame observe.
void addLandmarksSeenOnlyWith(bv::slam::World& world, const Frame& frame)
{
    Frame& host = *world.map.findFrameShared(kNeighbours[0]);
    for (int k = 0; k < kDroppedLandmarks; ++k) {
        const FeatureRef ref = host.addPointFeature(Frame::kFrameCamera, k, 0, {0.001 * k, 0.1, 2.0},
                                                    {}, {0, 0, 1}, 0.1, 10);
        observe(world, host.id, ref, k);
        observe(world, frame.id, ref, kLandmarks + k);
        world.recentPointFeatures.push_back(ref);
    }
}

void BM_RetireKeyframeAmongRecentLandmarks(benchmark::State& state)
{
    RetirementWorld r;
    const FrameId elsewhere{0, 1000000};
    for (int64_t i = 0; i < state.range(0); ++i)
        r.world.recentPointFeatures.push_back(FeatureRef{elsewhere, Frame::kFrameCamera, int32_t(i), i});
    for (auto _ : state) {
        state.PauseTiming();
        std::shared_ptr<Frame> frame = r.loaded();
        addLandmarksSeenOnlyWith(r.world, *frame);
        bv::slam::RetiredFrames retired;
        state.ResumeTiming();
        bv::slam::retireFrame(r.config, frame, r.world, retired);
        state.PauseTiming();
        retired.clear();
        state.ResumeTiming();
    }
    state.counters["recent_after"] = double(r.world.recentPointFeatures.size());
}

void BM_RetireKeyframeReleasedOnQueue(benchmark::State& state) { retireKeyframes(state, true); }
void BM_RetireKeyframeDestroyedInPlace(benchmark::State& state) { retireKeyframes(state, false); }

BENCHMARK(BM_RetireKeyframeReleasedOnQueue)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_RetireKeyframeDestroyedInPlace)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_DestroyRetiredKeyframe)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_RetireKeyframeAmongRecentLandmarks)
    ->ArgName("recent")
    ->Arg(0)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace
