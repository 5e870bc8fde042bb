// One depth-plane request per 640 × 480 frame of the rendered box room (a view of the floor and
// two walls): the detector's prepare (reading the sparse tracker's live depth frame and
// back-projecting it) and detect (segmentation, mask cleaning, outlines), beside the region
// segmentation alone and a RANSAC plane fit on the same points, in one run.

#include "inference/layout/DepthPlaneDetector.h"

#include "base/geometry/PlaneFitting.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtest/RoomFrames.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"
#include "tracking/planes/PlaneSegmenter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using bv::layout::DepthPlaneDetector;
using bv::layout::PlaneKind;

// Stamps both the depth frame and the tracker's pose, so that the pose belongs to the moment of
// the depth image.
constexpr double kFrameTime = 1.0; // seconds

// The camera at (0.5, 0.4, -0.5) looking at the floor corner (1.2, -1.2, -1.2), world y up.
Pose3f cornerView()
{
    // Worked through: f = (0.7, -1.6, -0.7) has length 1.88 and becomes (0.37, -0.85, -0.37);
    // right is then (0.71, 0, 0.71) and down is (-0.60, -0.53, 0.60), whose negative y does point
    // to the floor.
    const float eye[3] = {0.5f, 0.4f, -0.5f};
    float f[3] = {1.2f - eye[0], -1.2f - eye[1], -1.2f - eye[2]};
    const float fn = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    for (float& v : f)
        v /= fn;
    // right = f × up, down = f × right
    float r[3] = {-f[2], 0.0f, f[0]};
    // The length is zero when the view direction is parallel to world y, so a changed eye or
    // target must not look straight up or down.
    const float rn = std::sqrt(r[0] * r[0] + r[2] * r[2]);
    r[0] /= rn;
    r[2] /= rn;
    const float d[3] = {f[1] * r[2] - f[2] * r[1], f[2] * r[0] - f[0] * r[2], f[0] * r[1] - f[1] * r[0]};
    // The rotation is stored column by column: the camera's right, down and forward axes in world
    // coordinates, followed by its position in elements 9 to 11. Swapping rows and columns would
    // give the inverse rotation.
    Pose3f pose;
    for (int i = 0; i < 3; ++i) {
        pose.m[i] = r[i];
        pose.m[3 + i] = d[i];
        pose.m[6 + i] = f[i];
        pose.m[9 + i] = eye[i];
    }
    return pose;
}

const kvtest::RoomRgbdFrame& roomFrame()
{
    // Rendered on first use and then shared, so whichever benchmark runs first pays for it and all
    // of them see the same depth.
    static const kvtest::RoomRgbdFrame frame = [] {
        kvtest::RoomRgbdFrame f;
        kvtest::renderRoomFrame(f, cornerView());
        return f;
    }();
    return frame;
}

// The points come from the same rendered depth that the detector request uses, which makes the
// three timings comparable. Calling roomFrame() in the initialiser ensures that the depth exists
// first, whatever the order of the benchmarks.
const PointImage& roomPoints()
{
    static const PointImage points = [] {
        PointImage p;
        p.resize(roomFrame().depth.width, roomFrame().depth.height);
        bv::unprojectDepthMillimetersToPoints(roomFrame().depth, kvtest::roomCameraIntrinsics(), p, {});
        return p;
    }();
    return points;
}

void BM_DepthPlaneDetectorRequest(benchmark::State& state)
{
    // The tracker processes no images here. Its state is set by hand instead: a depth frame as the
    // world's primary frame, and a pose for the same time. Both must be in place before the first
    // prepare.
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    auto live = std::make_shared<DepthFrameData>();
    live->metadata = DepthImageMetadata::forIntrinsics(kvtest::roomCameraIntrinsics(), kFrameTime);
    live->millimeterImage.copyFrom(roomFrame().depth);
    tracker.world()->frameInput.primaryFrame = live;
    tracker.setPoseAtTime(cornerView(), kFrameTime);
    DepthPlaneDetector detector;
    const std::vector<PlaneKind> kinds{PlaneKind::DepthRegion};
    size_t regions = 0;
    for (auto _ : state) {
        // Both halves of a request are timed; detect works on the snapshot that prepare has just
        // taken from the tracker.
        const auto snapshot = detector.prepare(kinds, tracker);
        regions = detector.detect(kinds, snapshot).size();
        benchmark::DoNotOptimize(regions);
    }
    state.counters["regions"] = double(regions);
}
BENCHMARK(BM_DepthPlaneDetectorRequest)->Unit(benchmark::kMillisecond);

void BM_SegmentPlanesAlone(benchmark::State& state)
{
    const PlaneSegmenterConfig config;
    // Kept across passes and overwritten by each one, so the plane count reported at the end is
    // that of the last pass.
    PlaneSegmentation segmentation;
    for (auto _ : state) {
        segmentPlanes(config, roomPoints(), segmentation, PlaneSegmenterFlags{false, false, true});
        benchmark::DoNotOptimize(segmentation.planes.data());
    }
    state.counters["planes"] = double(segmentation.planes.size());
}
BENCHMARK(BM_SegmentPlanesAlone)->Unit(benchmark::kMillisecond);

void BM_FitPlaneRansacOnTheSamePoints(benchmark::State& state)
{
    std::vector<PlanePoint> points;
    const std::vector<float>& xyz = roomPoints().xyz;
    // Coordinates are packed as x, y, z, so point n starts at 3n, and the bound i + 2 keeps the
    // last read inside the vector. Pixels with NaN in x or z carry no usable point and are left
    // out, so the fit can see fewer than the image's pixel count. This filtering is not timed.
    for (size_t i = 0; i + 2 < xyz.size(); i += 3)
        if (!std::isnan(xyz[i]) && !std::isnan(xyz[i + 2]))
            points.push_back({xyz[i], xyz[i + 1], xyz[i + 2]});
    const std::vector<PlanePoint> orientation{{0.0f, 0.0f, 0.0f}};
    for (auto _ : state) {
        const PlaneEquation plane = fitPlaneRansac(points, orientation);
        benchmark::DoNotOptimize(plane.d);
    }
    // The number of points that remained after the NaN test, which is the input size of the fit.
    state.counters["points"] = double(points.size());
}
BENCHMARK(BM_FitPlaneRansacOnTheSamePoints)->Unit(benchmark::kMillisecond);

} // namespace
