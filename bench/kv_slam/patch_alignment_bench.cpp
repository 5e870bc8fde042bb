// Patch alignment of 500 reference patches of half size 2 in a second view of the rendered room,
// against OpenCV's pyramidal Lucas-Kanade with a 5 × 5 window and three levels on the same
// points, both started at predictions one pixel off the true positions.

#include "slam/records/PatchAlignment.h"
#include "slam/world/PatchWarping.h"

#include "kvtest/RoomFrames.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include <cmath>
#include <vector>

namespace {

constexpr int32_t kHalfSize = 2;
constexpr size_t kPatchCount = 500;
constexpr float kPredictionError = 1.0f;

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
        liveFromReference =
            live.cameraToWorld.toPose3d().inversed() * reference.cameraToWorld.toPose3d();
        const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
        for (int32_t y = 20; y < 460 && candidates.size() < kPatchCount; y += 7) {
            for (int32_t x = 20; x < 620 && candidates.size() < kPatchCount; x += 11) {
                const float depthMm = reference.depth.row(y)[x];
                if (std::isnan(depthMm))
                    continue;
                bv::slam::PatchCandidate c;
                c.keypoint.x = x + 0.5f;
                c.keypoint.y = y + 0.5f;
                if (!bv::slam::cutReferencePatch(c, reference.intensity, kHalfSize))
                    continue;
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
            bv::slam::alignPatch(result, kHalfSize, s.candidates[i], camera, s.predictions[i],
                                 {kPredictionError, -kPredictionError}, s.liveFromReference, s.depths[i],
                                 s.live.intensity, camera, settings, level);
            converged += result.converged ? 1 : 0;
        }
        benchmark::DoNotOptimize(converged);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.candidates.size()));
}
BENCHMARK(BM_AlignPatches)->Unit(benchmark::kMicrosecond);

void BM_OpenCvPyramidalLucasKanade(benchmark::State& state)
{
    const Scene& s = scene();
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
        to.emplace_back(s.predictions[i].first - 0.5f + kPredictionError,
                        s.predictions[i].second - 0.5f - kPredictionError);
    }
    std::vector<uchar> status;
    std::vector<float> errors;
    constexpr int kPyramidLevels = 3;
    for (auto _ : state) {
        std::vector<cv::Point2f> tracked = to;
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

} // namespace
