// The live intensity tracker on 640x480 frames of the textured room's orbit (0.4 degrees apart,
// played forwards and backwards) against the room's mesh rendered on an offscreen GL context
// (Mesa's llvmpipe here), with keyframes recorded every ten frames of the orbit:
// - trackFrame: milliseconds a frame on the tracking thread for each quality preset, references
//   built on the "backgroundTrack" queue beside it (not counted) or waited for (counted);
// - buildReference: the reference builder's time per job on its queue (model view, keyframe
//   texturing and the frame reference).

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "kvgl/OffscreenGL.h"
#include "kvtest/RoomFrames.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "tracking/dense/variants/intensity/LiveIntensityTracker.h"
#include "tracking/tracker/RelocalizationKeyframes.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

constexpr int32_t kFrames = 24;
constexpr int32_t kKeyframeSpacing = 10;
constexpr double kStepDegrees = 0.4;
constexpr double kFrameInterval = 1.0 / 30.0;
constexpr double kStartDegrees = 10.0;

struct BenchFrame {
    DepthFrameData depth;
    std::shared_ptr<CameraImage> intensity;
    Pose3f truth;
};

Pose3f orbitPose(int32_t i)
{
    return kvtest::roomOrbitPose(kStartDegrees + kStepDegrees * i);
}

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
            kvtest::renderRoomFrame(frame, orbitPose(i), options, camera);
            auto entry = std::make_unique<BenchFrame>();
            DepthImageMetadata& metadata = frame.depth.metadata;
            metadata.exposureDuration = metadata.recordedExposureDuration = 0.0;
            metadata.recordedIntrinsics = camera;
            metadata.depthSource = kDepthSourceShiftRecorded;
            metadata.setReference(0, identity, true);
            entry->depth.metadata = metadata;
            entry->depth.millimeterImage = std::move(frame.depth);
            entry->intensity = std::make_shared<CameraImage>(frame.intensity);
            entry->intensity->metadata.intrinsics = camera;
            entry->intensity->metadata.cameraKind = 0;
            entry->intensity->metadata.exposureDuration = 0.0;
            entry->truth = orbitPose(i);
            out.push_back(std::move(entry));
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
    frame.depth.metadata.timestamp = frame.depth.metadata.recordedTimestamp = time;
    frame.intensity->metadata.timestamp = time;
    return frame;
}

// Keyframes recorded along the orbit (copies of its frames).
std::shared_ptr<bv::RelocalizationKeyframeSet> orbitKeyframes()
{
    auto set = std::make_shared<bv::RelocalizationKeyframeSet>();
    std::vector<std::unique_ptr<BenchFrame>>& frames = orbitFrames();
    for (int32_t i = 0; i < kFrames; i += kKeyframeSpacing) {
        const BenchFrame& frame = *frames[size_t(i)];
        bv::RelocalizationKeyframe record;
        record.depth = std::make_shared<DepthFrameData>();
        record.depth->copyFrom(frame.depth);
        record.colour = std::make_shared<ColorFrameData>();
        const CameraImage& image = *frame.intensity;
        record.colour->allocatePlanes(image.width, image.height);
        ImageMetadata metadata = image.metadata;
        metadata.timestamp = 1.0 + i;
        record.colour->setMetadata(metadata);
        CameraImage& luma = record.colour->planes->luma;
        for (int32_t y = 0; y < image.height; ++y)
            std::copy(image.pixels.data() + size_t(y) * size_t(image.stride),
                      image.pixels.data() + size_t(y) * size_t(image.stride) + size_t(image.width),
                      luma.pixels.data() + size_t(y) * size_t(luma.stride));
        record.pose = record.secondPose = frame.truth;
        set->frames.push_back(std::move(record));
    }
    return set;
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
        renderer = std::make_unique<bv::MeshRendererVboGLES2>();
        if (!renderer->initialize(gl.context()))
            renderer.reset();
        else
            renderer->uploadMesh(mesh, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles);
    }
    ~RoomRenderer()
    {
        if (renderer)
            bv::makeGLContextCurrent(gl.context());
        renderer.reset();
    }
};

// A tracker on the room in tracking mode 1, started from the orbit's first pose.
std::unique_ptr<bv::LiveIntensityTracker> makeTracker(RoomRenderer& room, int32_t quality, bool onQueue)
{
    auto tracker = std::make_unique<bv::LiveIntensityTracker>(&room.mesh, room.renderer.get(),
                                                              bv::LiveIntensityTrackerConfig());
    tracker->configure(false, false, 0, true, false);
    tracker->setOptionModeB(1);
    tracker->setOptionModeA(quality);
    tracker->setOptionFlagD(onQueue);
    tracker->setRelocalizationKeyframes(orbitKeyframes());
    bv::ReferencedPose start;
    start.pose = orbitPose(0);
    start.frameId = 1;
    tracker->applyPoseSample(start, 10.0);
    return tracker;
}

// Arguments: quality mode, references on the queue beside tracking (1) or waited for (0).
void trackFrame(benchmark::State& state)
{
    const int32_t quality = int32_t(state.range(0));
    const bool onQueue = state.range(1) != 0;
    RoomRenderer room;
    if (!room.renderer) {
        state.SkipWithError("no OpenGL on this machine");
        return;
    }
    auto tracker = makeTracker(room, quality, onQueue);
    int64_t n = 0;
    double time = 0;
    Pose3f pose;
    // The applied pose and the first references outside the timing.
    for (; n < 3; ++n) {
        BenchFrame& frame = frameAt(n, time);
        tracker->trackDepthFrame(frame.depth, frame.intensity, pose);
    }
    int64_t tracked = 0;
    for (auto _ : state) {
        BenchFrame& frame = frameAt(n++, time);
        benchmark::DoNotOptimize(tracker->trackDepthFrame(frame.depth, frame.intensity, pose));
        tracked += tracker->lastStatus() >= bv::kDepthTrackingDegraded ? 1 : 0;
    }
    tracker->referenceBuilder().waitIdle();
    state.counters["tracked"] = benchmark::Counter(double(tracked), benchmark::Counter::kAvgIterations);
}

// One reference job on the queue for a tracked 640x480 frame, waited for.
void buildReference(benchmark::State& state)
{
    RoomRenderer room;
    if (!room.renderer) {
        state.SkipWithError("no OpenGL on this machine");
        return;
    }
    auto tracker = makeTracker(room, 0, true);
    double time = 0;
    BenchFrame& frame = frameAt(0, time);
    Pose3f pose;
    tracker->trackDepthFrame(frame.depth, frame.intensity, pose); // the applied pose: a first job
    bv::LiveIntensityTrackerConfig config = tracker->config();
    auto keyframe = std::make_shared<bv::TrackingKeyframe>();
    DepthImage blank;
    blank.copyFrom(frame.depth.millimeterImage);
    for (int32_t y = 0; y < blank.height; ++y)
        std::fill(blank.row(y), blank.row(y) + blank.width, NAN);
    keyframe->setFrame(config.keyframeOptions, blank, frame.intensity, int32_t(config.iterationsPerLevel.size()),
                       Pose3f());
    keyframe->buildIntensityPyramid();
    bv::ReferenceBuilder& builder = tracker->referenceBuilder();
    for (auto _ : state) {
        time += kFrameInterval;
        keyframe->timestamp = time;
        bv::PostedFrame posted;
        posted.pose = frame.truth;
        posted.keyframe = keyframe;
        posted.anchorCountdown = config.anchorWindow;
        posted.tracked = true;
        posted.trackingMode = 1;
        builder.postTrackedFrame(std::move(posted), false, true);
    }
    state.counters["textured"] = benchmark::Counter(double(builder.texturedViews()), benchmark::Counter::kAvgIterations);
}

} // namespace

BENCHMARK(trackFrame)->ArgNames({"quality", "queue"})->ArgsProduct({{0, 1, 2}, {1, 0}})->Unit(benchmark::kMillisecond);
BENCHMARK(buildReference)->Unit(benchmark::kMillisecond);
