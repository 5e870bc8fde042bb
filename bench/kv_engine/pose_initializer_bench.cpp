// The camera pose initializer's table-top strategy on a 640 × 480 depth frame of a table with a
// wall and clutter (unprojection, plane segmentation, support-plane choice and pose), and the
// plane segmentation alone on the same points.

#include "engine/pose/CameraPoseInitializerThat.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/images/DepthImage.h"
#include "tracking/planes/PlaneSegmenter.h"

#include "kvtest/SyntheticDepthScene.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// Renders a synthetic depth image and times two levels of work on it: the whole pose estimate from
// a depth frame and gravity, and plane segmentation on points unprojected beforehand. Both start
// from the same tableTop image and the same intrinsics, so the second time can be read as a part
// of the first. Scene and gravity are built from the same two constants, which keeps the table
// level with respect to the gravity passed in.
constexpr float kGravityY = 0.6f, kGravityZ = 0.8f;

kvtest::DepthSceneCamera camera()
{
    kvtest::DepthSceneCamera c;
    c.width = 640;
    c.height = 480;
    c.fx = c.fy = 560.0f;
    c.cx = 320.0f;
    c.cy = 240.0f;
    return c;
}

std::vector<float> tableTop()
{
    kvtest::DepthScene scene;
    // Each plane is a normal and an offset, with n·p + d = 0. As (0, 0.6, 0.8) has length 1, the
    // table lies at distance 1 from the camera and crosses the optical axis at z = 1.25. The
    // second plane is the wall x = 0.4, which meets the table in the middle row near column 320 +
    // 560 × 0.4 / 1.25 = 499.
    scene.planes = {{0.0f, -kGravityY, -kGravityZ, 1.0f}, {-1.0f, 0.0f, 0.0f, 0.4f}};
    for (int i = 0; i < 8; ++i) {
        const float x = -0.3f + 0.08f * float(i), y = -0.2f + 0.05f * float(i % 4), r = 0.05f;
        // Solves the table's equation for z, then moves the centre one radius towards the camera
        // along the normal, so each sphere just touches the table. For i = 0, y = -0.2 gives z =
        // 1.12 / 0.8 = 1.4 and the centre (-0.3, -0.23, 1.36).
        const float z = (1.0f - kGravityY * y) / kGravityZ;
        scene.spheres.push_back({x, y - r * kGravityY, z - r * kGravityZ, r});
    }
    scene.noiseMm = 1.5f;
    scene.dropFraction = 0.03f;
    return kvtest::renderDepthMillimetres(camera(), scene);
}

DepthImage depthImage(const std::vector<float>& mm)
{
    const kvtest::DepthSceneCamera c = camera();
    DepthImage depth;
    depth.allocate(c.width, c.height);
    // Copied row by row because only the source is known here to be tightly packed; row(y) finds
    // where each target row starts.
    for (int y = 0; y < c.height; ++y)
        std::memcpy(depth.row(y), mm.data() + size_t(y) * size_t(c.width),
                    size_t(c.width) * sizeof(float));
    return depth;
}

KV::Intrinsics intrinsics()
{
    const kvtest::DepthSceneCamera c = camera();
    return KV::Intrinsics(c.width, c.height, c.fx, c.fy, c.cx, c.cy, 0, 0, 0, 0, 0);
}

void BM_TableTopPose(benchmark::State& state)
{
    const std::vector<float> mm = tableTop();
    auto payload = std::make_shared<DepthFrameData>();
    payload->metadata.recordedIntrinsics = intrinsics();
    payload->metadata.intrinsics = intrinsics();
    payload->millimeterImage = depthImage(mm);
    payload->shiftImage.allocate(640, 480);
    const KV::DepthFrame frame(new KV::DepthFrame::That(std::move(payload)));
    KV::CameraPoseInitializerOptions options;
    options.strategy = 0;
    const KV::CameraPoseInitializer initializer({0.5f, 0.5f, 0.5f}, options);
    std::string error;
    for (auto _ : state) {
        // Gravity uses other axes than the scene. The scene's down direction (0, 0.6, 0.8) becomes
        // (-5.886, 0, -7.848), with y on the negated first axis and z on the negated third.
        // Changing the table's tilt without this vector would make the two disagree.
        const bool ok = initializer.updateCameraPoseWithGravity(
            {-9.81f * kGravityY, 0.0f, -9.81f * kGravityZ}, frame, error);
        benchmark::DoNotOptimize(ok);
    }
    if (!initializer.hasSupportPlane())
        state.SkipWithError("no support plane found");
}
BENCHMARK(BM_TableTopPose)->Unit(benchmark::kMillisecond);

void BM_PlaneSegmentation(benchmark::State& state)
{
    const DepthImage depth = depthImage(tableTop());
    PointImage points;
    bv::unprojectDepthMillimetersToPoints(depth, intrinsics(), points, {});
    // Marks pixels without depth by a NaN in x, before the timed loop. The negated test also
    // catches a z that is itself NaN, which z <= 0 would miss.
    for (size_t i = 0; i < points.xyz.size(); i += 3)
        if (!(points.xyz[i + 2] > 0.0f))
            points.xyz[i] = std::numeric_limits<float>::quiet_NaN();
    PlaneSegmentation segmentation;
    for (auto _ : state) {
        segmentPlanes(PlaneSegmenterConfig(), points, segmentation);
        benchmark::DoNotOptimize(segmentation.planes.data());
    }
    state.counters["planes"] = double(segmentation.planes.size());
}
BENCHMARK(BM_PlaneSegmentation)->Unit(benchmark::kMillisecond);

} // namespace
