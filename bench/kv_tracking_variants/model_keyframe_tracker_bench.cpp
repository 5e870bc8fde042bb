// The model keyframe tracker's time per 640x480 frame on the tracking thread, over frames of the
// textured room's orbit (0.4 degrees apart, played forwards and backwards): quality presets 0, 1
// and 2 in tracking mode 0 (frame to frame) and in mode 1 against the room's mesh rendered on an
// offscreen GL context (Mesa's llvmpipe here), references built on the "backgroundTrack" queue
// or inline. With the queue the builds run beside the tracking thread and are not counted.
// Compare with Open3D's frame-to-frame RGB-D odometry from
// /usr/bin/python3 ../shared/tools/open3d_reference.py tum DIR run in the same session (about
// 0.4 s per frame).

#include "frames/depth/DepthFrameData.h"
#include "kvgl/OffscreenGL.h"
#include "kvtest/RoomFrames.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "tracking/dense/variants/modelkeyframe/ModelKeyframeTracker.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int32_t kFrames = 24;
constexpr double kStepDegrees = 0.4;
constexpr double kFrameInterval = 1.0 / 30.0;

struct BenchFrame {
    DepthFrameData depth;
    std::shared_ptr<CameraImage> intensity;
};

// The orbit's frames, rendered once.
std::vector<std::unique_ptr<BenchFrame>>& orbitFrames()
{
    static std::vector<std::unique_ptr<BenchFrame>> frames = [] {
        std::vector<std::unique_ptr<BenchFrame>> out;
        const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
        kvtest::RoomFrameOptions options;
        options.headlight = false;
        const float identity[7] = {0, 0, 0, 0, 0, 0, 1};
        for (int32_t i = 0; i < kFrames; ++i) {
            kvtest::RoomRgbdFrame frame;
            options.seed = uint32_t(i + 1);
            kvtest::renderRoomFrame(frame, kvtest::roomOrbitPose(10.0 + kStepDegrees * i), options, camera);
            auto out1 = std::make_unique<BenchFrame>();
            DepthImageMetadata& metadata = frame.depth.metadata;
            metadata.exposureDuration = metadata.recordedExposureDuration = 0.0;
            metadata.recordedIntrinsics = camera;
            metadata.depthSource = kDepthSourceShiftRecorded;
            metadata.setReference(0, identity, true);
            out1->depth.millimeterImage = std::move(frame.depth);
            out1->intensity = std::make_shared<CameraImage>(frame.intensity);
            out1->intensity->metadata.intrinsics = camera;
            out1->intensity->metadata.cameraKind = 0;
            out.push_back(std::move(out1));
        }
        return out;
    }();
    return frames;
}

// Frame n of the run: the orbit forwards and backwards, at increasing times.
BenchFrame& frameAt(int64_t n, double& time)
{
    std::vector<std::unique_ptr<BenchFrame>>& frames = orbitFrames();
    const int64_t period = 2 * (kFrames - 1);
    const int64_t k = n % period;
    BenchFrame& frame = *frames[size_t(k < kFrames ? k : period - k)];
    time = 10.0 + double(n) * kFrameInterval;
    DepthImageMetadata& metadata = frame.depth.millimeterImage.metadata;
    metadata.timestamp = metadata.recordedTimestamp = time;
    frame.depth.metadata = metadata;
    frame.intensity->metadata.timestamp = time;
    return frame;
}

// The room's mesh on a renderer of an offscreen context of this thread (null without GL).
struct RoomRenderer {
    kvgltest::OffscreenGL gl{4, 4};
    bv::BigMesh mesh = kvtest::roomMesh();
    std::unique_ptr<bv::MeshRendererVboGLES2> renderer;
    RoomRenderer()
    {
        if (!gl.ready())
            return;
        // The model term's normals come from the mesh's vertex normals.
        mesh.computeVertexNormals();
        renderer = std::make_unique<bv::MeshRendererVboGLES2>();
        if (!renderer->initialize(gl.context()))
            renderer.reset();
        else
            renderer->uploadMesh(mesh, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles |
                                           bv::GLMeshBuffers::kNormals);
    }
    ~RoomRenderer()
    {
        if (renderer)
            bv::makeGLContextCurrent(gl.context());
        renderer.reset();
    }
};

// Arguments: quality mode, tracking mode, references on the queue (1) or inline (0).
void trackFrame(benchmark::State& state)
{
    const int32_t quality = int32_t(state.range(0));
    const int32_t mode = int32_t(state.range(1));
    const bool onQueue = state.range(2) != 0;
    std::unique_ptr<RoomRenderer> room;
    if (mode == 1) {
        room = std::make_unique<RoomRenderer>();
        if (!room->renderer) {
            state.SkipWithError("no OpenGL on this machine");
            return;
        }
    }
    bv::ModelKeyframeTracker tracker(room ? &room->mesh : nullptr,
                                     room ? room->renderer.get() : nullptr,
                                     bv::ModelKeyframeTrackerConfig());
    tracker.configure(false, false, 0, true, false);
    tracker.setOptionModeB(mode);
    tracker.setOptionModeA(quality);
    tracker.setOptionFlagD(onQueue);
    tracker.setInitialCameraPose(kvtest::roomOrbitPose(10.0), 0);
    tracker.reset();
    int64_t n = 0;
    double time = 0;
    Pose3f pose;
    // Start-up and the first references outside the timing.
    for (; n < 3; ++n) {
        BenchFrame& frame = frameAt(n, time);
        tracker.trackDepthFrame(frame.depth, frame.intensity, pose);
    }
    int64_t tracked = 0;
    for (auto _ : state) {
        BenchFrame& frame = frameAt(n++, time);
        benchmark::DoNotOptimize(tracker.trackDepthFrame(frame.depth, frame.intensity, pose));
        tracked += tracker.lastStatus() >= bv::kDepthTrackingNotConverged ? 1 : 0;
    }
    tracker.referenceBuilder().scheduler().waitIdle();
    state.counters["tracked"] = benchmark::Counter(double(tracked), benchmark::Counter::kAvgIterations);
}

} // namespace

BENCHMARK(trackFrame)
    ->ArgNames({"quality", "mode", "queue"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond);
