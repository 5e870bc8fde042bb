// ICP alignment of a 640x480 pair of room frames (3 cm and 2 degrees apart) as the mesh ICP
// tracker runs it per frame: the live frame set from the sensor depth, the previous frame
// prepared as reference (normals from its raw disparity, samples, points), then align, for each
// quality mode (mode 0: 5 + 5 iterations at 0.2, mode 1: 5 at 0.15, mode 2: 20 + 20 at 0.6). One
// association and normal-equation pass per level; the dense aligner with mode 0's schedule on
// the same pair; one rendering of the room mesh with normals read back on the off-screen context.

#include "frames/camera/CameraModel.h"
#include "frames/depth/DepthFrameData.h"
#include "kvgl/OffscreenGL.h"
#include "kvtest/RoomFrames.h"
#include "debug/render/TrackerRenderers.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "tracking/dense/alignment/DenseAligner.h"
#include "tracking/dense/variants/icp/DepthNormalEstimator.h"
#include "tracking/dense/variants/icp/IcpAligner.h"
#include "tracking/dense/variants/icp/IcpFrame.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace {

constexpr int32_t kMinSamples = 2000;

struct RoomPair {
    DepthFrameData reference, live;
};

void fillFrame(DepthFrameData& frame, const Pose3f& pose, uint32_t seed)
{
    kvtest::RoomRgbdFrame room;
    kvtest::RoomFrameOptions options;
    options.seed = seed;
    kvtest::renderRoomFrame(room, pose, options);
    frame.millimeterImage.assign(room.depth);
    frame.metadata = room.depth.metadata;
    frame.computeShiftImage();
}

const RoomPair& roomPair()
{
    static const std::unique_ptr<RoomPair> pair = [] {
        auto p = std::make_unique<RoomPair>();
        const Pose3f reference = kvtest::roomOrbitPose(30.0);
        Pose3f motion = Pose3f::identity();
        const float angle = 2.0f * float(M_PI) / 180.0f;
        motion.r(0, 0) = motion.r(2, 2) = std::cos(angle);
        motion.r(0, 2) = std::sin(angle);
        motion.r(2, 0) = -std::sin(angle);
        motion.m[9] = 0.03f;
        fillFrame(p->reference, reference, 1);
        fillFrame(p->live, reference * motion, 2);
        return p;
    }();
    return *pair;
}

struct Mode {
    std::vector<int32_t> schedule;
    float fraction;
};

const Mode kModes[3] = {{{5, 5}, 0.2f}, {{5}, 0.15f}, {{20, 20}, 0.6f}};

void BM_IcpAlign(benchmark::State& state)
{
    const Mode& mode = kModes[state.range(0)];
    const RoomPair& pair = roomPair();
    const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
    auto estimator = std::make_shared<bv::DepthNormalEstimator>(camera, kvtest::kinectShiftModel());
    bv::IcpAligner aligner(mode.schedule, camera);
    bv::IcpFrame reference, live;
    const int32_t levels = int32_t(mode.schedule.size());
    int64_t failures = 0;
    for (auto _ : state) {
        reference.setFromSensorDepth(pair.reference.shiftImage, pair.reference.millimeterImage, 640, 480, levels,
                                     estimator);
        live.setFromSensorDepth(pair.live.shiftImage, pair.live.millimeterImage, 640, 480, levels, estimator);
        Pose3f out;
        failures += !aligner.align(live, reference, out, Pose3f::identity(), false, mode.fraction, kMinSamples, 0,
                                   false);
        benchmark::DoNotOptimize(out);
    }
    state.counters["failures"] = double(failures);
    state.counters["iterations"] = aligner.iterationCount;
    state.counters["samples0"] = double(reference.samples(0).size());
}
BENCHMARK(BM_IcpAlign)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// One association and normal-equation pass on a level of a prepared pair (mode 0 sampling).
void BM_IcpLevelPass(benchmark::State& state)
{
    const int32_t level = int32_t(state.range(0));
    const RoomPair& pair = roomPair();
    const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
    auto estimator = std::make_shared<bv::DepthNormalEstimator>(camera, kvtest::kinectShiftModel());
    bv::IcpAligner aligner({5, 5}, camera);
    bv::IcpFrame reference, live;
    reference.setFromSensorDepth(pair.reference.shiftImage, pair.reference.millimeterImage, 640, 480, 2, estimator);
    live.setFromSensorDepth(pair.live.shiftImage, pair.live.millimeterImage, 640, 480, 2, estimator);
    reference.prepare(0.2f, kMinSamples, nullptr, true);
    live.prepare(0.2f, kMinSamples, nullptr, false);
    float H[36], g[6];
    for (auto _ : state) {
        aligner.findCorrespondences(aligner.correspondences, live, reference, level, Pose3f::identity(), false);
        aligner.accumulateNormalEquations(aligner.correspondences, live, reference, level, Pose3f::identity(), H, g, 0,
                                          false);
        benchmark::DoNotOptimize(H);
    }
    state.counters["pairs"] = double(aligner.correspondences.size());
}
BENCHMARK(BM_IcpLevelPass)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

// Normals of a 640x480 raw image (the Sobel variant the tracker uses).
void BM_SobelNormals(benchmark::State& state)
{
    const RoomPair& pair = roomPair();
    bv::DepthNormalEstimator estimator(kvtest::roomCameraIntrinsics(), kvtest::kinectShiftModel());
    NormalImage normals;
    for (auto _ : state) {
        estimator.computeNormals(pair.reference.shiftImage.floatView(), normals);
        benchmark::DoNotOptimize(normals.values.data());
    }
}
BENCHMARK(BM_SobelNormals)->Unit(benchmark::kMillisecond);

// The mesh dense tracker's aligner on the same pair with mode 0's schedule.
void BM_DenseAlignMode0(benchmark::State& state)
{
    const RoomPair& pair = roomPair();
    DenseAligner aligner({5, 5});
    DenseTrackingFrame reference, live;
    const float noTest = std::nanf("");
    int64_t failures = 0;
    for (auto _ : state) {
        reference.build(pair.reference.shiftImage, pair.reference.millimeterImage, pair.reference.millimeterImage, 2);
        live.build(pair.live.shiftImage, pair.live.millimeterImage, pair.live.millimeterImage, 2);
        Pose3f out;
        failures += !aligner.align(live, reference, out, Pose3f::identity(), false, 0.2f, kMinSamples, false, 0, 0.003f,
                                   0.01f, noTest, noTest);
        benchmark::DoNotOptimize(out);
    }
    state.counters["failures"] = double(failures);
}
BENCHMARK(BM_DenseAlignMode0)->Unit(benchmark::kMillisecond);

// One 640x480 rendering of the room mesh with depth and normals read back (llvmpipe here).
void BM_ModelRendering(benchmark::State& state)
{
    kvgltest::OffscreenGL gl(8, 8);
    bv::MeshRendererVboGLES2 renderer;
    if (!gl.ready() || !renderer.initialize(gl.context())) {
        state.SkipWithError("no OpenGL on this machine");
        return;
    }
    bv::BigMesh mesh = kvtest::roomMesh();
    mesh.computeVertexNormals();
    renderer.uploadMesh(mesh, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles | bv::GLMeshBuffers::kNormals);
    const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
    const KV::Matrix4 projection = bv::glProjectionMatrixFromIntrinsics(camera, 0.05f, 20.0f);
    const Pose3f view = kvtest::roomOrbitPose(30.0).inversed();
    bv::RenderedDepth rendered;
    for (auto _ : state) {
        bv::renderReferenceDepth(projection, 640, 480, view, false, renderer, nullptr);
        renderer.latestDepth(rendered);
        benchmark::DoNotOptimize(rendered.depth.data());
    }
}
BENCHMARK(BM_ModelRendering)->Unit(benchmark::kMillisecond);

} // namespace

