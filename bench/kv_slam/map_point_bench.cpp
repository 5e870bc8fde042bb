// Map point upkeep of the sparse SLAM back end: 1,000 map points made from keypoint depths, and
// 1,000 points refreshed (descriptor, distance range, normal), each seen from four keyframes.

#include "slam/backend/MapPointHelpers.h"
#include "slam/records/SparseConfig.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

using bv::slam::Descriptor;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;

constexpr int kPoints = 1000;
constexpr int kObserversPerPoint = 4;
constexpr float kFocal = 500.0f;
constexpr float kWidth = 640.0f;
constexpr float kHeight = 480.0f;
// Powers of 1.2, from 1.2^0 to 1.2^7, indexed by a keypoint's octave.
const std::vector<double> kLevelScales = {1.0, 1.2, 1.44, 1.728, 2.0736, 2.48832, 2.985984,
                                          3.5831808};

// The camera looks along the same axes for every x, so frames differ only by a sideways shift. The
// pose and its inverse are written directly, so the two must be set together to agree.
std::shared_ptr<Frame> frameAt(uint64_t index, double x)
{
    auto frame = bv::slam::makeSharedFrame();
    frame->id = FrameId{1, index};
    Pose3d pose = Pose3d::identity();
    pose.m[9] = x;
    frame->pose = pose;
    frame->inversePose = pose.inversed();
    frame->levelScales = kLevelScales;
    frame->primaryIntrinsics.fx = kFocal;
    frame->primaryIntrinsics.fy = kFocal;
    frame->primaryIntrinsics.cx = kWidth / 2;
    frame->primaryIntrinsics.cy = kHeight / 2;
    return frame;
}

// kPoints keypoints spread over the image with depths of 0.5 to 4.5 m and random descriptors.
void addKeypoints(Frame& frame, std::mt19937& random)
{
    std::uniform_real_distribution<float> x(0.0f, kWidth);
    std::uniform_real_distribution<float> y(0.0f, kHeight);
    std::uniform_real_distribution<double> depth(0.5, 4.5);
    for (int i = 0; i < kPoints; ++i) {
        bv::KeyPoint keypoint;
        keypoint.x = x(random);
        keypoint.y = y(random);
        // Cycles through the eight levels, so keypoint 13 gets octave 5 and no octave runs past
        // the scale table.
        keypoint.octave = i % static_cast<int>(kLevelScales.size());
        Descriptor descriptor;
        for (uint8_t& byte : descriptor)
            byte = static_cast<uint8_t>(random());
        // The three lists grow in step; index i means the same keypoint in each.
        frame.detectedKeypoints.keypoints.push_back(keypoint);
        frame.detectedKeypoints.depths.push_back(depth(random));
        frame.detectedKeypoints.descriptors.push_back(descriptor);
    }
}

void BM_CreatePointLandmarksFromDepth(benchmark::State& state)
{
    bv::SparseConfig config;
    bv::slam::World world{config};
    std::mt19937 random(3);
    auto source = frameAt(1, 0.0);
    addKeypoints(*source, random);
    // One bit per keypoint, rounded up to whole words: (1000 + 31) / 32 = 32 words, or 1,024 bits.
    // All are set, and the last 24 have no keypoint.
    const std::vector<uint32_t> mask((kPoints + 31) / 32, ~0u);
    auto listeners = std::make_shared<bv::slam::FeatureListenerList>();
    const bv::slam::MapPointSettings settings;
    std::vector<FeatureRef> created;
    for (auto _ : state) {
        // The frame's landmark storage, its free slots and its count are reset together so that
        // each iteration starts from a frame without landmarks. This small reset is part of the
        // measured time.
        source->pointFeatures.clear();
        source->freePointSlots.clear();
        source->pointFeatureCount = 0;
        // Clearing keeps the capacity, so later iterations append without growing the vector
        // again.
        created.clear();
        // The unqualified name is found through the namespace of its arguments, as is
        // refreshMapPoint below.
        createPointLandmarksFromDepth(settings, world, *source, *source, listeners, mask,
                                      created);
        benchmark::DoNotOptimize(created.data());
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_CreatePointLandmarksFromDepth)->Unit(benchmark::kMicrosecond);

void BM_RefreshMapPoint(benchmark::State& state)
{
    bv::SparseConfig config;
    bv::slam::World world{config};
    std::mt19937 random(4);
    std::vector<std::shared_ptr<Frame>> frames;
    for (int k = 0; k < kObserversPerPoint; ++k) {
        // The four cameras stand at x = 0, 0.1, 0.2 and 0.3, with frame indices 1 to 4.
        frames.push_back(frameAt(static_cast<uint64_t>(k + 1), 0.1 * k));
        addKeypoints(*frames.back(), random);
        // The observations recorded below carry only frame ids, so the frames themselves have to
        // be in the map for a refresh to reach them.
        world.map.insert(frames.back());
    }
    // Every keypoint of the first keyframe makes a point that all four keyframes observe through
    // their keypoint of the same index.
    std::vector<FeatureRef> points;
    const std::vector<uint32_t> mask((kPoints + 31) / 32, ~0u);
    createPointLandmarksFromDepth(bv::slam::MapPointSettings(), world, *frames[0], *frames[0],
                                  nullptr, mask, points);
    for (const FeatureRef& point : points)
        for (const std::shared_ptr<Frame>& frame : frames) {
            FeatureMatch match;
            match.frameId = frame->id;
            match.feature = point;
            match.cameraIndex = FeatureRef::kFrameCamera;
            // The index comes from the first keyframe but is valid in all four, as each has the
            // same number of keypoints. Their descriptors are drawn independently, so the four
            // observations of a point don't resemble each other.
            match.keypointIndex = point.detection;
            world.observationIndex.addPointObservation(match);
        }
    bv::slam::MapPointSettings settings;
    // Selects the handling that fits the byte descriptors made above; the points themselves were
    // created with default settings.
    settings.descriptorMode = bv::slam::MapPointSettings::kBinaryDescriptors;
    for (auto _ : state)
        for (const FeatureRef& point : points)
            refreshMapPoint(settings, world, point);
    // Counts the points really created, so the rate stays right if some keypoint gave none.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(points.size()));
}
BENCHMARK(BM_RefreshMapPoint)->Unit(benchmark::kMicrosecond);

} // namespace
