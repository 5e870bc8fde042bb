// The public dense tracker and dense mapper on one scene over the faster recorded TUM stretch
// (88 frames of 640 × 480 depth and colour, a handheld Kinect over a desk): milliseconds per
// frame tracked against the scene's model and fused by the mapper (each frame fused before the
// next is tracked, 1 cm voxels), and the finalisation at the end. Open3D on the same frames (../shared/tools/open3d_reference.py tum DIR) gives its
// frame-to-frame RGB-D odometry in ms a frame and its uniform TSDF integration rate.

#include "engine/mapping/DenseMapperThat.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/kernels/ColorConversion.h"
#include "kvtest/TumStretch.h"

#include <KV/DenseMapper.h>
#include <KV/DenseTracker.h>
#include <KV/OpenGLContext.h>
#include <KV/Scene.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace {

struct Frames {
    std::vector<KV::DepthFrame> depth;
    std::vector<KV::ColorFrame> colour;
};

KV::ColorFrame colourFrame(const CameraImage& rgb, double time)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(rgb.width, rgb.height);
    YCbCrImage& planes = *payload->planes;
    convertRgbToYCbCr(rgb.width, rgb.height, rgb.pixels.data(), rgb.stride, PixelOrder::RGB, planes.luma.pixels.data(),
                      planes.luma.stride, planes.chroma.pixels.data(), planes.chroma.stride);
    ImageMetadata m;
    m.intrinsics = kvtest::TumStretch::intrinsics();
    m.cameraKind = 0;
    m.timestamp = time;
    m.exposureDuration = 0.0;
    payload->setMetadata(m);
    return KV::ColorFrame(new KV::ColorFrame::That(std::move(payload)));
}

const Frames& fastStretch()
{
    static const Frames frames = [] {
        Frames f;
        kvtest::TumStretch stretch;
        if (!stretch.open(kvtest::TumStretch::fastStretchPath()))
            return f;
        for (size_t i = 0; i < stretch.size(); ++i) {
            auto depth = std::make_shared<DepthFrameData>();
            CameraImage intensity, rgb;
            if (!stretch.loadTrackingFrame(i, *depth, intensity) || !stretch.loadColour(i, rgb))
                continue;
            f.depth.emplace_back(new KV::DepthFrame::That(std::move(depth)));
            f.colour.push_back(colourFrame(rgb, stretch.frame(i).colourTime));
        }
        return f;
    }();
    return frames;
}

void BM_TrackAndIntegrateTumFrame(benchmark::State& state)
{
    const Frames& frames = fastStretch();
    if (frames.depth.empty()) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return;
    }
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context) {
        state.SkipWithError("no OpenGL on this machine");
        return;
    }
    double frameSeconds = 0, trackSeconds = 0, finalSeconds = 0;
    size_t count = 0, tracked = 0;
    for (auto _ : state) {
        auto scene = std::make_shared<KV::Scene>(context.get());
        KV::DenseMapperOptions mapperOptions;
        mapperOptions.mapperType = 0;
        mapperOptions.voxelSizeInMeters = 0.01f;
        mapperOptions.volumeBoundsInVoxels = {0, 0, 0};
        KV::DenseMapper mapper(scene, mapperOptions);
        KV::DenseTrackerOptions trackerOptions;
        trackerOptions.trackerType = 0;
        KV::DenseTracker tracker(scene, trackerOptions);
        for (size_t i = 0; i < frames.depth.size(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            std::string error;
            const bool ok =
                tracker.updateCameraPoseWithSynchronizedDepthAndColorFrame(frames.depth[i], frames.colour[i], error);
            trackSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (ok) {
                mapper.integrateDepthFrame(frames.depth[i], tracker.lastFrameCameraPose());
                ++tracked;
            }
            // The frame fused before the next one is tracked: the time of both steps in turn.
            mapper.that()->mapper->waitForQueue();
            frameSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            ++count;
        }
        const auto start = std::chrono::steady_clock::now();
        mapper.finalizeTriangleMesh();
        finalSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms_per_frame"] = 1000.0 * frameSeconds / double(count);
    state.counters["track_ms_per_frame"] = 1000.0 * trackSeconds / double(count);
    state.counters["finalize_ms"] = 1000.0 * finalSeconds / double(state.iterations());
    state.counters["tracked_fraction"] = double(tracked) / double(count);
}
BENCHMARK(BM_TrackAndIntegrateTumFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
