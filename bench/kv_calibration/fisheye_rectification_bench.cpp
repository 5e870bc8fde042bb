// Fisheye rectification of a two-camera 640 × 480 frame by the frame preprocessor: the per-frame
// cost with a standing rig (CPU warp through the 64 × 64 grids), and the cost of building a rig
// (stereo rectification and two warp grids).

#include "calibration/preprocess/FramePreprocessor.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

std::shared_ptr<bv::MultiCameraColorFrame> stereoFrame(float fx)
{
    auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    std::mt19937 random(3);
    for (int i = 0; i < 2; ++i) {
        auto camera = ColorFrameData::create();
        camera->allocatePlanes(640, 480);
        ImageMetadata metadata;
        FisheyeIntrinsics& f = metadata.kannalaBrandt;
        f.fx = f.fy = fx;
        f.cx = 320.0f;
        f.cy = 240.0f;
        f.k1 = 0.02f;
        f.k2 = -0.01f;
        f.k3 = 0.003f;
        f.k4 = -0.0005f;
        f.width = 640;
        f.height = 480;
        const float pose[7] = {0.1f * float(i), 0, 0, 0, 0.02f * float(i), 0, 1};
        std::copy(pose, pose + 7, metadata.cameraPose);
        camera->setMetadata(metadata);
        CameraImage& luma = camera->planes->luma;
        for (int y = 0; y < luma.height; ++y)
            for (int x = 0; x < luma.width; ++x)
                luma.pixels.data()[y * luma.stride + x] = std::uint8_t(random());
        frame->addCamera(camera);
    }
    return frame;
}

void BM_RectifyStereoFrame(benchmark::State& state)
{
    DeviceCalibrationRecord record;
    record.slot = kSlotIos;
    record.kind = kImuExtrinsicsRecordKind;
    record.firstPose = Pose3f::identity();
    DeviceCalibrationRegistry::instance().publish(record);
    PreprocessorConfig config;
    config.fisheyeRectification = true;
    MultiCameraFramePreprocessor preprocessor(config);
    const auto frame = stereoFrame(250.0f);
    preprocessor.processFrame(frame, 1); // builds the rig
    for (auto _ : state) {
        preprocessor.processFrame(frame, 1);
        benchmark::DoNotOptimize(preprocessor.rectifierOutput().data());
    }
    state.counters["rigBuilds"] = double(preprocessor.rigBuilds());
}
BENCHMARK(BM_RectifyStereoFrame)->Unit(benchmark::kMillisecond);

void BM_BuildRig(benchmark::State& state)
{
    const auto frames = std::vector<std::shared_ptr<bv::MultiCameraColorFrame>>{
        stereoFrame(250.0f), stereoFrame(251.0f)};
    PreprocessorConfig config;
    config.fisheyeRectification = true;
    MultiCameraFramePreprocessor preprocessor(config);
    size_t i = 0;
    for (auto _ : state) {
        // Alternating calibrations: every frame builds a rig, then rectifies.
        preprocessor.processFrame(frames[i++ % 2], 1);
    }
    state.counters["rigBuilds"] = double(preprocessor.rigBuilds());
}
BENCHMARK(BM_BuildRig)->Unit(benchmark::kMillisecond);

} // namespace
