// Speed of the per-frame RGB-D work on a 640x480 synthetic frame: the depth bilateral filter on
// its own, a whole processor pass with the bilateral filter, and rendering a fixture frame.

#include <ntk/camera/rgbd_image.h>
#include <ntk/camera/sensor_rgbd_processors.h>
#include <ntk/image/depth_filters.h>

#include <testsupport/SyntheticSensor.h>

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

namespace {

using namespace testsupport;

struct Fixture
{
    SyntheticSensor sensor;
    // Members are initialised in the order of their declaration, so the sensor has to stand above
    // the calibration that it makes.
    ntk::Ptr<ntk::RGBDCalibration> calibration = sensor.makeCalibration();
    SyntheticScene scene = SyntheticScene::texturedRoom();
    SyntheticCamera camera = SyntheticCamera::lookAt(CameraIntrinsics::vga(), {0.3, 0.2, 1.2}, {-0.2, -1.0, -1.0});
    ntk::RGBDImage raw;

    Fixture()
    {
        RenderOptions options;
        options.depthNoiseStdDev = 0.003;
        // The capture is done once, in the constructor body, when scene, camera and calibration
        // all exist.
        raw = sensor.capture(scene, camera, calibration, 0, options);
    }
};

// Built on the first call and shared as const by all the benchmarks, so code that modifies a frame
// must copy it first.
const Fixture& fixture()
{
    static const Fixture f;
    return f;
}

// Argument: worker threads for OpenCV's parallel loops (0 = OpenCV's default).
void BM_DepthBilateralFilter(benchmark::State& state)
{
    // OpenCV's thread count is global to the process, so it is restored at the end to leave the
    // later benchmarks unaffected.
    const int previousThreads = cv::getNumThreads();
    if (state.range(0) > 0)
        cv::setNumThreads(int(state.range(0)));
    cv::Mat depth;
    // Converts millimetres to metres as floats, 1500 becoming 1.5, once and outside the timed
    // loop.
    fixture().raw.rawDepth16bits().convertTo(depth, CV_32F, 0.001);
    cv::Mat filtered;
    for (auto _ : state) {
        ntk::depthBilateralFilter(depth, filtered, 7, 20.0, 20.0, 0.01f, cv::BORDER_REFLECT_101);
        benchmark::DoNotOptimize(filtered.data);
    }
    state.SetItemsProcessed(state.iterations() * depth.total());
    cv::setNumThreads(previousThreads);
}
// Wall time, because the calling thread's CPU time would miss the work done on OpenCV's other
// threads.
BENCHMARK(BM_DepthBilateralFilter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessFrameWithBilateralFilter(benchmark::State& state)
{
    const auto processor = ntk::createRGBDProcessor(ntk::RGBDProcessorParams());
    // Adds the filter to the flags the processor already has, so the rest of the pass stays as in
    // the benchmark below.
    processor->setProcessorFlags(processor->processorFlags() | ntk::BilateralFilter);
    ntk::RGBDImage frame;
    for (auto _ : state) {
        // Processing writes into the frame, so each pass starts from a new copy of the raw one.
        // The copy is timed here and in the benchmark below, and cancels out when the two are
        // compared.
        fixture().raw.copyTo(frame);
        processor->processImage(frame);
        benchmark::DoNotOptimize(frame.depth().data);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessFrameWithBilateralFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline for the benchmark above: the same frame and processor parameters, with the flags
// left at their defaults.
void BM_ProcessFrameWithoutFilter(benchmark::State& state)
{
    const auto processor = ntk::createRGBDProcessor(ntk::RGBDProcessorParams());
    ntk::RGBDImage frame;
    for (auto _ : state) {
        fixture().raw.copyTo(frame);
        processor->processImage(frame);
        benchmark::DoNotOptimize(frame.depth().data);
    }
}
BENCHMARK(BM_ProcessFrameWithoutFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderSyntheticRoom(benchmark::State& state)
{
    const int previousThreads = cv::getNumThreads();
    if (state.range(0) > 0)
        cv::setNumThreads(int(state.range(0)));
    for (auto _ : state) {
        // Renders the scene directly, without the sensor's capture step. The argument sets the
        // threads as for the bilateral filter, with 0 keeping the current count.
        const SyntheticFrame frame = fixture().scene.render(fixture().camera);
        benchmark::DoNotOptimize(frame.depth.data);
    }
    cv::setNumThreads(previousThreads);
}
BENCHMARK(BM_RenderSyntheticRoom)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
