// Patch alignment of 500 reference patches of half size 2 in a second view of the rendered room,
// against OpenCV's pyramidal Lucas-Kanade with a 5 × 5 window and three levels on the same
// points, both started at predictions one pixel off the true positions. Then the whole patch
// tracking of a live frame (BM_TrackReferencePatches): 500 candidates of half size 2 on three
// pyramid levels, coarse to fine (patch source mode 3) and at full resolution (mode 0), the live
// pyramid built per frame, against the same OpenCV call on the same points.

#include "slam/records/PatchAlignment.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/PatchTracking.h"
#include "slam/world/PatchWarping.h"
#include "slam/world/TrackingReference.h"
#include "slam/world/World.h"

#include "kvtest/RoomFrames.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include <cmath>
#include <vector>

namespace {

constexpr int32_t kHalfSize = 2;
constexpr size_t kPatchCount = 500;
// Applied as +1 in x and -1 in y, so the start lies about 1.41 pixels from the true position.
constexpr float kPredictionError = 1.0f;

// Two rendered views and the patches shared by the benchmarks. Candidates, depths and predictions
// are parallel: entry i of each belongs to the same patch. The predictions hold the exact
// projections; the starting error is added by the benchmarks.
struct Scene {
    kvtest::RoomRgbdFrame reference;
    kvtest::RoomRgbdFrame live;
    Pose3d liveFromReference;
    std::vector<bv::slam::PatchCandidate> candidates;
    std::vector<double> depths;
    std::vector<bv::slam::PatchOffset> predictions;

    Scene()
    {
        kvtest::RoomFrameOptions options;
        options.noise = false;
        options.quantise = false;
        options.headlight = false;
        kvtest::renderRoomFrame(reference, kvtest::roomOrbitPose(0.0), options);
        kvtest::renderRoomFrame(live, kvtest::roomOrbitPose(1.5), options);
        // Goes from the reference camera to the world and from there into the live camera, hence
        // the inverse of the live pose on the left.
        liveFromReference =
            live.cameraToWorld.toPose3d().inversed() * reference.cameraToWorld.toPose3d();
        const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
        // A row has 55 positions (x = 20 to 614), and the scan stops at 500 patches. If none were
        // skipped, the last would come from the tenth row, y = 83, so the patches lie in the upper
        // part of the image.
        for (int32_t y = 20; y < 460 && candidates.size() < kPatchCount; y += 7) {
            for (int32_t x = 20; x < 620 && candidates.size() < kPatchCount; x += 11) {
                const float depthMm = reference.depth.row(y)[x];
                // A pixel without depth cannot be projected into the live view, so it is dropped
                // before any of the three vectors grows.
                if (std::isnan(depthMm))
                    continue;
                bv::slam::PatchCandidate c;
                // Pixel centres lie at half-integers here: pixel 20 has its centre at 20.5. The
                // back-projection below uses the same offset.
                c.keypoint.x = x + 0.5f;
                c.keypoint.y = y + 0.5f;
                // The cut fills the candidate and can refuse it. It is tested before the pushes,
                // so a refusal leaves the three vectors equally long.
                if (!bv::slam::cutReferencePatch(c, reference.intensity, kHalfSize))
                    continue;
                // Millimetres to metres: a reading of 2000 gives z = 2.0. The pixel is then lifted
                // to a 3D point at that depth, moved into the live camera and projected with the
                // same intrinsics, as both views share one camera.
                const double z = depthMm / 1000.0;
                const BVVector3<double> p = liveFromReference *
                    BVVector3<double>{(x + 0.5 - camera.cx) * z / camera.fx,
                                      (y + 0.5 - camera.cy) * z / camera.fy, z};
                candidates.push_back(c);
                depths.push_back(z);
                predictions.emplace_back(float(camera.fx * p.x / p.z + camera.cx),
                                         float(camera.fy * p.y / p.z + camera.cy));
            }
        }
    }
};

const Scene& scene()
{
    static const Scene s;
    return s;
}

void BM_AlignPatches(benchmark::State& state)
{
    const Scene& s = scene();
    const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
    bv::slam::PatchLevelRecord level;
    bv::slam::PatchAlignmentResult result;
    const bv::slam::PatchAlignerSettings settings;
    for (auto _ : state) {
        size_t converged = 0;
        for (size_t i = 0; i < s.candidates.size(); ++i) {
            // The prediction goes in exact and the error as a separate offset, while the OpenCV
            // benchmark adds the same offset to its starting points.
            bv::slam::alignPatch(result, kHalfSize, s.candidates[i], camera, s.predictions[i],
                                 {kPredictionError, -kPredictionError}, s.liveFromReference, s.depths[i],
                                 s.live.intensity, camera, settings, level);
            converged += result.converged ? 1 : 0;
        }
        benchmark::DoNotOptimize(converged);
    }
    // Items are patches, so the rate reads as patches per second and compares directly with the
    // OpenCV benchmark.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.candidates.size()));
}
BENCHMARK(BM_AlignPatches)->Unit(benchmark::kMicrosecond);

void BM_OpenCvPyramidalLucasKanade(benchmark::State& state)
{
    const Scene& s = scene();
    // Wraps the image without copying; passing the stride as the row step keeps rows with padding
    // aligned. The pixels belong to the static scene and so outlive the matrices. The cast is
    // needed because the constructor takes a mutable pointer.
    const auto asMat = [](const CameraImage& image) {
        return cv::Mat(image.height, image.width, CV_8UC1,
                       const_cast<uint8_t*>(image.pixels.data()), size_t(image.stride));
    };
    const cv::Mat previous = asMat(s.reference.intensity);
    const cv::Mat next = asMat(s.live.intensity);
    std::vector<cv::Point2f> from, to;
    for (size_t i = 0; i < s.candidates.size(); ++i) {
        // OpenCV's pixel centres lie at integers.
        from.emplace_back(s.candidates[i].keypoint.x - 0.5f, s.candidates[i].keypoint.y - 0.5f);
        // Moves the prediction to OpenCV's pixel convention and adds the error: a prediction of
        // (100.5, 50.5) starts at (101, 49).
        to.emplace_back(s.predictions[i].first - 0.5f + kPredictionError,
                        s.predictions[i].second - 0.5f - kPredictionError);
    }
    std::vector<uchar> status;
    std::vector<float> errors;
    constexpr int kPyramidLevels = 3;
    for (auto _ : state) {
        // The call overwrites the starting points with its results, so each pass works on a fresh
        // copy. Without it the second pass would start at the solution.
        std::vector<cv::Point2f> tracked = to;
        // The level argument is the highest level index, not a count, so three levels are passed
        // as 2. The last flag makes the call start from the given points instead of from the
        // previous positions.
        cv::calcOpticalFlowPyrLK(previous, next, from, tracked, status, errors, cv::Size(5, 5),
                                 kPyramidLevels - 1,
                                 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                                  10, 0.01),
                                 cv::OPTFLOW_USE_INITIAL_FLOW);
        benchmark::DoNotOptimize(tracked.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.candidates.size()));
}
BENCHMARK(BM_OpenCvPyramidalLucasKanade)->Unit(benchmark::kMicrosecond);

// A World whose tracking reference holds the scene's 500 candidates as map points of the
// reference keyframe.
struct TrackingScene {
    bv::SparseConfig config;
    std::unique_ptr<bv::slam::World> world;
    std::shared_ptr<bv::slam::Frame> reference;
    // The true live pose multiplied on the right by a small translation, so the 2 mm offsets run
    // along the camera's own axes. A shift of 2 mm moves a point by fx * 0.002 / z pixels: with a
    // focal length of 500 pixels and a depth of 1 m, that is one pixel.
    Pose3d livePose;

    explicit TrackingScene(int32_t patchSourceMode)
    {
        const Scene& s = scene();
        const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
        // The settings are complete before the World is built from them. The size parameter comes
        // to 2 * 2 + 1 = 5, the same width as the OpenCV window.
        config.primaryExtractor.pyramidLevels = 3;
        config.primaryExtractor.switch4 = true;
        config.option928 = patchSourceMode;
        config.option927 = kHalfSize;
        config.primaryExtractor.sizeParameter = 2 * kHalfSize + 1;
        config.minReferenceObservations = 1;
        world.reset(new bv::slam::World(config));
        reference = std::make_shared<bv::slam::Frame>();
        reference->id = bv::slam::FrameId{1, 1};
        reference->primaryImage = std::make_shared<CameraImage>(s.reference.intensity);
        reference->primaryMetadata.intrinsics = camera;
        // Has to precede the loop, which uses the frame's pose to carry the points into the world.
        reference->setPose(s.reference.cameraToWorld.toPose3d());
        auto slot = std::make_shared<bv::slam::LiveFrameSlot>();
        slot->frame = reference;
        for (size_t i = 0; i < s.candidates.size(); ++i) {
            // The keypoint already holds the half-pixel offset, so the back-projection below adds
            // none. It is stored at index i, which the point feature and the packed location refer
            // to.
            bv::KeyPoint k = s.candidates[i].keypoint;
            k.octave = 0;
            reference->griddedKeypoints.keypoints.push_back(k);
            const double z = s.depths[i];
            const BVVector3<double> p = reference->pose *
                BVVector3<double>{(k.x - camera.cx) * z / camera.fx,
                                  (k.y - camera.cy) * z / camera.fy, z};
            const bv::slam::FeatureRef ref = reference->addPointFeature(
                bv::slam::Frame::kFrameCamera, int32_t(i), 0, {p.x, p.y, p.z}, {}, {0, 0, 1}, 0.1,
                10);
            // Packs the camera into the low 32 bits and the keypoint index into the high ones:
            // index 3 gives 3 * 2^32 plus the camera value. The unsigned cast keeps a negative
            // camera value from spreading into the index.
            const uint64_t location =
                uint32_t(bv::slam::Frame::kFrameCamera) | (uint64_t(i) << 32);
            slot->matchesA.push_back(
                bv::slam::FeatureMatch::make(reference->id, location, ref, 0, 0, 0));
        }
        // The frame enters the map once its features are complete. The reference is then renewed
        // from the slot, and the candidates are prepared last, from the World alone.
        world->map.insertFrame(reference);
        bv::slam::renewTrackingReference(config, *world, slot);
        bv::slam::preparePatchCandidates(config, *world);
        // The live pose a pixel's worth off the truth.
        livePose = s.live.cameraToWorld.toPose3d() *
                   Pose3d::fromRotationAndTranslation(Pose3d::identity().rotation(),
                                                      {0.002, -0.002, 0.0});
    }
};

void BM_TrackReferencePatches(benchmark::State& state)
{
    const Scene& s = scene();
    // Built once per run and outside the clock, so the passes share one tracking reference.
    TrackingScene tracking(int32_t(state.range(0)));
    std::vector<bv::slam::FeatureMatch> out;
    size_t tracked = 0;
    for (auto _ : state) {
        // A new frame for each pass carries no results over from the one before.
        bv::slam::Frame live;
        live.id = bv::slam::FrameId{1, 2};
        live.primaryImage = std::make_shared<CameraImage>(s.live.intensity);
        live.primaryMetadata.intrinsics = kvtest::roomCameraIntrinsics();
        live.setPose(tracking.livePose);
        out.clear();
        bv::slam::trackReferencePatches(tracking.config, *tracking.world, live, out, true);
        tracked = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["tracked"] = double(tracked);
    // Counts the candidates offered, not those tracked; the counter above gives the tracked number
    // of the last pass.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.candidates.size()));
}
// Patch source mode 3 (coarse to fine over three levels) and mode 0 (full resolution).
BENCHMARK(BM_TrackReferencePatches)->Arg(3)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace
