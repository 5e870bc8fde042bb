// The live frame's association with the local map and the point fusion into a keyframe, on the
// synthetic map of 1,000 landmarks seen by a live frame of about 2,000 keypoints (one distractor
// per true keypoint), against the 33 ms frame budget. The allocation counter reports the calls of
// operator new per iteration after the warm-up iterations (setup excluded).

#include "counting_operator_new.h"
#include "kvslam/SparseMapScene.h"
#include "slam/matching/LandmarkFusion.h"
#include "slam/matching/LocalMapAssociation.h"
#include "slam/world/LiveFrameSlot.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int32_t kBenchLandmarks = 1000;
constexpr double kBenchDistractorShare = 1.0;
constexpr size_t kSeedStride = 3; // every third true keypoint starts matched
// The iteration counter is raised before it is compared with this, so counting starts with the
// fourth iteration.
constexpr int kWarmUpIterations = 3;

// The benchmark library may call a benchmark function several times while it looks for an
// iteration count. Each call builds its own scene and so goes through its own warm-up.
std::unique_ptr<kvslam::SparseMapScene> makeScene()
{
    kvslam::SparseMapOptions options;
    options.landmarkCount = kBenchLandmarks;
    options.distractorShare = kBenchDistractorShare;
    return std::make_unique<kvslam::SparseMapScene>(options);
}

void BM_RefineLiveMatches(benchmark::State& state)
{
    const std::unique_ptr<kvslam::SparseMapScene> scene = makeScene();
    bv::slam::World& world = *scene->world;
    world.trackedFeatureKinds = 1;
    // The local map is set by hand to all keyframes of the scene, and the slot shares the scene's
    // live frame instead of copying it.
    world.localKeyframeIds = scene->keyframeIds;
    world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    world.liveFrameSlot->frame = scene->live;
    std::vector<bv::slam::FeatureMatch> seed;
    // The short circuit raises n only for keypoints with a true landmark, so the stride skips
    // distractors. If only keypoint 2 of 0 to 4 is a distractor, n runs 0, 1, 2, 3 over the
    // others, and keypoints 0 and 4 become seeds.
    for (size_t k = 0, n = 0; k < scene->truth.size(); ++k) {
        if (scene->truth[k].slot == bv::slam::FeatureRef::kUnsetSlot || n++ % kSeedStride != 0)
            continue;
        bv::slam::FeatureMatch m;
        m.frameId = scene->live->id;
        m.feature = scene->truth[k];
        m.cameraIndex = bv::slam::Frame::kFrameCamera;
        // The truth list runs parallel to the live frame's keypoints, so its index is the keypoint
        // index.
        m.keypointIndex = int32_t(k);
        seed.push_back(m);
    }
    std::vector<bv::slam::FeatureMatch>& matches = world.liveFrameSlot->matchesA;
    // Room for one match per keypoint is taken up front, so growth of the list up to that size
    // isn't counted as an allocation of the refinement.
    matches.reserve(scene->truth.size());
    int iteration = 0;
    size_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The refinement works on this list in place. Restoring the seeds gives every iteration
        // the same third of the matches to start from, not the last iteration's result.
        matches.assign(seed.begin(), seed.end());
        // Read after the seeds are restored and with the clock stopped, so the set-up enters
        // neither the time nor the count. Calls on other threads are not included.
        const size_t before = pooltest::operatorNewCallsOnThisThread();
        state.ResumeTiming();
        bv::slam::refineLiveMatches(scene->config, world);
        state.PauseTiming();
        if (++iteration > kWarmUpIterations)
            allocations += pooltest::operatorNewCallsOnThisThread() - before;
        state.ResumeTiming();
    }
    state.counters["keypoints"] = double(scene->live->detectedKeypoints.keypoints.size());
    state.counters["matches"] = double(matches.size());
    // A run of three iterations or fewer has nothing to average and reports 0, which also avoids a
    // division by zero. With 103 iterations and 200 counted calls the result is 2.
    state.counters["allocs/iter"] =
        iteration > kWarmUpIterations ? double(allocations) / (iteration - kWarmUpIterations) : 0.0;
}
BENCHMARK(BM_RefineLiveMatches)->Unit(benchmark::kMillisecond);

void BM_FusePointsIntoKeyframe(benchmark::State& state)
{
    const std::unique_ptr<kvslam::SparseMapScene> scene = makeScene();
    bv::slam::World& world = *scene->world;
    const std::shared_ptr<bv::slam::Frame> target = scene->live;
    target->keyframeStatus = 2;
    // The live frame joins the map and the observation index before any candidate is gathered,
    // because the removals below address it by its id.
    world.map.insert(target);
    world.observationIndex.addFrame(target->id);
    std::vector<bv::slam::FeatureRef> landmarks;
    // The references are collected first, so the candidates are added after the walk over the map
    // has ended.
    world.map.forEachPointFeature([&landmarks](const bv::slam::PointFeature* p) {
        if (p->ref.slot >= 0)
            landmarks.push_back(p->ref);
    });
    bv::slam::PointFusionRequest request;
    request.target = target;
    // The request is filled once, outside the timing, and reused by every iteration; only the
    // fusion itself is measured.
    for (const bv::slam::FeatureRef& ref : landmarks)
        bv::slam::addFusionCandidate(world, ref, request);
    int iteration = 0;
    size_t allocations = 0;
    uint64_t added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Without this, each iteration after the first would find the observations added by the
        // one before it and have less to do.
        for (const bv::slam::FeatureRef& ref : landmarks) // back to no observation in the target
            world.observationIndex.removePointObservation(ref, target->id);
        const size_t before = pooltest::operatorNewCallsOnThisThread();
        // Reset each time, so the counter reports the last iteration's additions and not a running
        // sum.
        added = 0;
        uint64_t fused = 0;
        state.ResumeTiming();
        bv::slam::fusePointsIntoFrame(scene->config, world, request, added, fused);
        state.PauseTiming();
        if (++iteration > kWarmUpIterations)
            allocations += pooltest::operatorNewCallsOnThisThread() - before;
        state.ResumeTiming();
    }
    state.counters["candidates"] = double(request.candidates.size());
    state.counters["keypoints"] = double(target->detectedKeypoints.keypoints.size());
    state.counters["added"] = double(added);
    state.counters["allocs/iter"] =
        iteration > kWarmUpIterations ? double(allocations) / (iteration - kWarmUpIterations) : 0.0;
}
BENCHMARK(BM_FusePointsIntoKeyframe)->Unit(benchmark::kMillisecond);

} // namespace
