// The map-point searches by projection on synthetic maps (2,000 landmarks into about 1,500
// keypoints, and 1,000 landmarks into about 2,000 keypoints): the candidate-list and
// keyframe-by-keyframe local-map searches, the whole-map search, the reference keyframe
// projection, and OpenCV's brute-force 2-nearest-neighbour matching with the ratio test on the
// same descriptors as the reference point of a search without geometry.

#include "kvslam/SparseMapScene.h"
#include "slam/matching/LocalMapMatching.h"
#include "slam/matching/ReferenceProjection.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <memory>
#include <vector>

namespace {

// Scene 0: 2,000 landmarks, 60 % of those in view observed, 30 % distractors (about 1,500
// keypoints). Scene 1: 1,000 landmarks, all observed, one distractor per true keypoint (about
// 2,000 keypoints).
constexpr int32_t kBenchLandmarks[2] = {2000, 1000};
constexpr double kBenchObservedShare[2] = {0.6, 1.0};
constexpr double kBenchDistractorShare[2] = {0.3, 1.0};
// A match is kept when its best distance is below this share of the second best. With distances 30
// and 40 the limit is 32, so 30 passes, while 35 against 40 fails.
constexpr float kBenchRatio = 0.8f;

// Builds a scene on the first request for its index and hands out the same object afterwards.
// Callers ask for it before their timed loop, so the construction is not clocked. The reference is
// not const and the scene outlives the benchmark, so a change made to it by one benchmark would be
// seen by the next.
kvslam::SparseMapScene& benchScene(benchmark::State& state)
{
    static std::unique_ptr<kvslam::SparseMapScene> scenes[2];
    // Argument 0 picks scene 0 and any other value picks scene 1, which keeps the index within the
    // two-element arrays.
    const size_t which = state.range(0) == 0 ? 0 : 1;
    if (!scenes[which]) {
        kvslam::SparseMapOptions options;
        options.landmarkCount = kBenchLandmarks[which];
        options.liveObservedShare = kBenchObservedShare[which];
        options.distractorShare = kBenchDistractorShare[which];
        scenes[which] = std::make_unique<kvslam::SparseMapScene>(options);
    }
    return *scenes[which];
}

// Expects the benchmark to be registered with an argument, since it reads range(0) to find the
// landmark count. That count is the configured one, not a count taken from the map. The callers
// pass the matches of their last pass, not a sum over the passes.
void setCounters(benchmark::State& state, const kvslam::SparseMapScene& scene, size_t matches)
{
    state.counters["keypoints"] = double(scene.live->detectedKeypoints.keypoints.size());
    state.counters["landmarks"] = double(kBenchLandmarks[state.range(0) == 0 ? 0 : 1]);
    state.counters["matches"] = double(matches);
}

void BM_LocalMapCandidateList(benchmark::State& state)
{
    kvslam::SparseMapScene& scene = benchScene(state);
    const bv::slam::PointSearchParams params;
    bv::slam::FeatureRefSet landmarks;
    std::vector<uint32_t> used;
    std::vector<bv::slam::FeatureMatch> out;
    for (auto _ : state) {
        // The set, the bit words and the output are reset inside the timed region, so a pass
        // starts without the entries of the one before and the cost of resetting is part of the
        // reading.
        landmarks.emptyForReuse();
        // One bit per keypoint in 32-bit words, rounded up by the extra word: 1,500 keypoints give
        // 46 + 1 = 47 words, or 1,504 bits. An exact multiple of 32 gets one spare word, and zero
        // keypoints still get one.
        used.assign(scene.live->detectedKeypoints.keypoints.size() / 32 + 1, 0u);
        out.clear();
        bv::slam::searchLocalMapPoints(scene.config, *scene.world, scene.keyframeIds, params,
                                       *scene.live, *scene.live, landmarks, used, out, true, false);
        benchmark::DoNotOptimize(out.data());
    }
    setCounters(state, scene, out.size());
}
BENCHMARK(BM_LocalMapCandidateList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LocalMapWholeMap(benchmark::State& state)
{
    kvslam::SparseMapScene& scene = benchScene(state);
    const bv::slam::PointSearchParams params;
    bv::slam::FeatureRefSet landmarks;
    std::vector<uint32_t> used;
    std::vector<bv::slam::FeatureMatch> out;
    for (auto _ : state) {
        used.assign(scene.live->detectedKeypoints.keypoints.size() / 32 + 1, 0u);
        out.clear();
        // Differs from the candidate-list call in two arguments: the keyframe list is empty and
        // the last flag is true.
        bv::slam::searchLocalMapPoints(scene.config, *scene.world, {}, params, *scene.live,
                                       *scene.live, landmarks, used, out, true, true);
        benchmark::DoNotOptimize(out.data());
    }
    setCounters(state, scene, out.size());
}
BENCHMARK(BM_LocalMapWholeMap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LocalMapKeyframeByKeyframe(benchmark::State& state)
{
    kvslam::SparseMapScene& scene = benchScene(state);
    const bv::slam::PointSearchParams params;
    // Stays empty and const, so one set can serve the whole loop without a reset.
    const bv::slam::FeatureRefSet excluded;
    std::vector<uint32_t> used;
    std::vector<bv::slam::FeatureMatch> out;
    for (auto _ : state) {
        used.assign(scene.live->detectedKeypoints.keypoints.size() / 32 + 1, 0u);
        out.clear();
        bv::slam::matchKeyframePoints(*scene.world, scene.keyframeIds, params, *scene.live,
                                      *scene.live, excluded, used, out);
        benchmark::DoNotOptimize(out.data());
    }
    setCounters(state, scene, out.size());
}
BENCHMARK(BM_LocalMapKeyframeByKeyframe)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReferenceKeyframeProjection(benchmark::State& state)
{
    kvslam::SparseMapScene& scene = benchScene(state);
    bv::slam::FeatureRefSet examined;
    std::vector<bv::slam::LiveAssociation> table;
    std::vector<bv::slam::FrameId> references;
    int64_t written = 0;
    for (auto _ : state) {
        // The inputs are rebuilt with the clock stopped, so the reading covers the projection
        // alone. The references have to be refilled in each pass because the call below takes them
        // by move and leaves the vector with unspecified contents.
        state.PauseTiming();
        references = scene.keyframeIds;
        examined.emptyForReuse();
        // One default association per keypoint, so the table is indexed like the live keypoints
        // and holds nothing from the previous pass.
        table.assign(scene.live->detectedKeypoints.keypoints.size(), bv::slam::LiveAssociation{});
        state.ResumeTiming();
        written = bv::slam::projectKeyframePointsIntoLiveFrame(scene.config, *scene.world,
                                                               std::move(references), *scene.live,
                                                               Pose3d::identity(), 1.0, examined,
                                                               table)
                      .written;
    }
    setCounters(state, scene, size_t(written));
}
BENCHMARK(BM_ReferenceKeyframeProjection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BruteForceRatioMatching(benchmark::State& state)
{
    kvslam::SparseMapScene& scene = benchScene(state);
    std::vector<bv::slam::Descriptor> landmarkRows;
    scene.world->map.forEachPointFeature([&landmarkRows](const bv::slam::PointFeature* p) {
        // Point features with a negative slot give no row, so the query can have fewer rows than
        // the map has point features.
        if (p->ref.slot >= 0)
            landmarkRows.push_back(p->descriptor);
    });
    const auto& keypointRows = scene.live->detectedKeypoints.descriptors;
    // Both matrices are headers over the vectors' own memory, one 32-byte row per descriptor. This
    // needs descriptors of exactly 32 bytes without padding, and neither vector may grow while the
    // matrices are in use.
    const cv::Mat query(int(landmarkRows.size()), 32, CV_8U, landmarkRows.data());
    const cv::Mat train(int(keypointRows.size()), 32, CV_8U,
                        const_cast<bv::slam::Descriptor*>(keypointRows.data()));
    // The Hamming norm counts differing bits, so distances run from 0 to 256 for 32 bytes.
    // Cross-checking stays at its default, off, which a search for two neighbours needs.
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<std::vector<cv::DMatch>> knn;
    size_t kept = 0;
    for (auto _ : state) {
        knn.clear();
        matcher.knnMatch(query, train, knn, 2);
        // Restarted in each pass, so the counter reports one pass. The size test below guards the
        // access to the second neighbour, which is absent when there are fewer than two keypoint
        // descriptors.
        kept = 0;
        for (const auto& pair : knn)
            if (pair.size() == 2 && pair[0].distance < kBenchRatio * pair[1].distance)
                ++kept;
        benchmark::DoNotOptimize(kept);
    }
    setCounters(state, scene, kept);
}
BENCHMARK(BM_BruteForceRatioMatching)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
