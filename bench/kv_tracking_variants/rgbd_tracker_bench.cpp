// The RGB-D dense tracker's cost per frame on the caller's thread, and its trajectory error on
// the recorded TUM stretches (the figures to set beside Open3D's RGB-D odometry on the same
// frames, tools/open3d_reference.py).

#include "frames/depth/DepthFrameData.h"
#include "kvtest/RoomFrames.h"
#include "kvtest/TumStretch.h"
#include "tracking/dense/variants/rgbd/RgbdDenseTracker.h"

#include <scenemath/TrajectoryError.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

// With eight frames, one trip out and back in BM_RgbdTrackStep is 14 steps long. The tracker then
// never jumps from the last pose of the orbit straight to the first.
constexpr int kRoomFrames = 8;
constexpr double kFrameInterval = 1.0 / 30.0;

// The tracker is handed these members directly, the depth by reference and the intensity as the
// shared pointer. The frames are held through unique_ptr, so their addresses stay put while the
// vectors that own them grow.
struct Frame {
    DepthFrameData depth;
    std::shared_ptr<CameraImage> intensity;
};

// Overwrites whatever the frame held. The depth metadata is replaced as a whole by forIntrinsics,
// so the exposure and the reference have to be set after it. The grey image goes into a newly
// allocated CameraImage, and the intrinsics are written to that one, leaving the caller's image as
// it was.
void fill(Frame& frame, const DepthImage& millimetres, const CameraImage& grey, const KV::Intrinsics& in,
          double t)
{
    frame.depth.reset();
    frame.depth.metadata = DepthImageMetadata::forIntrinsics(in, t);
    frame.depth.metadata.recordedExposureDuration = 0.0;
    const float sameCamera[7] = {0, 0, 0, 0, 0, 0, 1};
    frame.depth.metadata.setReference(0, sameCamera, true);
    frame.depth.millimeterImage.assign(millimetres);
    frame.intensity = std::make_shared<CameraImage>(grey);
    frame.intensity->metadata.intrinsics = in;
    frame.intensity->metadata.cameraKind = 0;
}

// Rendered on the first call and shared by all argument combinations, so rendering stays out of
// the timed loop. The vector is const but the frames it points to are not, which lets the
// benchmark stamp new times on them.
const std::vector<std::unique_ptr<Frame>>& roomFrames()
{
    static const std::vector<std::unique_ptr<Frame>> frames = [] {
        std::vector<std::unique_ptr<Frame>> out;
        for (int k = 0; k < kRoomFrames; ++k) {
            kvtest::RoomRgbdFrame room;
            // The orbit parameter runs from 20.0 for the first frame to 23.5 for the eighth, in
            // steps of 0.5.
            kvtest::renderRoomFrame(room, kvtest::roomOrbitPose(20.0 + 0.5 * k));
            auto frame = std::make_unique<Frame>();
            // The time 0.0 is a placeholder, because BM_RgbdTrackStep calls setTime before it
            // hands a frame to the tracker.
            fill(*frame, room.depth, room.intensity, kvtest::roomCameraIntrinsics(), 0.0);
            out.push_back(std::move(frame));
        }
        return out;
    }();
    return frames;
}

void setTime(Frame& frame, double t)
{
    frame.depth.metadata.recordedTimestamp = frame.depth.metadata.timestamp = t;
}

// Arguments: reference thread (1) or inline (0), quality mode.
void BM_RgbdTrackStep(benchmark::State& state)
{
    const std::vector<std::unique_ptr<Frame>>& frames = roomFrames();
    bv::RgbdDenseTracker tracker;
    tracker.setOptionFlagD(state.range(0) != 0);
    tracker.setOptionModeA(int32_t(state.range(1)));
    double t = 1.0;
    int64_t k = 0, failures = 0;
    for (auto _ : state) {
        // Back and forth along the orbit.
        const int64_t cycle = 2 * (kRoomFrames - 1);
        // With a cycle of 14, k = 7 gives frame 7, k = 8 gives 14 - 8 = 6, k = 13 gives frame 1
        // and k = 14 is back at frame 0. Neither end frame is shown twice in a row.
        const int64_t i = k % cycle < kRoomFrames ? k % cycle : cycle - k % cycle;
        Frame& frame = *frames[size_t(i)];
        // Time runs forward even while the orbit is walked backwards, so a reused frame still
        // arrives as a new one, a thirtieth of a second after the last.
        setTime(frame, t);
        Pose3f pose, relative;
        double referenceTime;
        failures += tracker.trackRgbd(frame.depth, frame.intensity, pose, relative, referenceTime) ? 0 : 1;
        t += kFrameInterval;
        ++k;
    }
    // A total over all iterations, not a rate.
    state.counters["failures"] = double(failures);
}
BENCHMARK(BM_RgbdTrackStep)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"thread", "quality"})
    ->Unit(benchmark::kMillisecond);

// A whole stretch per iteration. Arguments: stretch (0 slow, 1 fast), reference thread.
void BM_RgbdTumStretch(benchmark::State& state)
{
    kvtest::TumStretch tum;
    const std::string path = state.range(0) == 0 ? kvtest::TumStretch::slowStretchPath()
                                                 : kvtest::TumStretch::fastStretchPath();
    if (!tum.open(path) || !tum.hasGroundTruth()) {
        state.SkipWithError("the TUM stretch is not in the shared data");
        return;
    }
    // The images are loaded before the timed loop, so reading and decoding them is not part of the
    // cost per frame.
    std::vector<std::unique_ptr<Frame>> frames;
    for (size_t i = 0; i < tum.size(); ++i) {
        DepthImage depth;
        CameraImage grey;
        if (!tum.loadDepth(i, depth) || !tum.loadIntensity(i, grey))
            continue;
        auto frame = std::make_unique<Frame>();
        fill(*frame, depth, grey, kvtest::TumStretch::intrinsics(), tum.frame(i).depthTime);
        frames.push_back(std::move(frame));
    }
    double ate = 0, millisecondsPerFrame = 0;
    int64_t tracked = 0;
    for (auto _ : state) {
        // A new tracker for each iteration, so every pass over the stretch starts without state
        // from the one before.
        bv::RgbdDenseTracker tracker;
        tracker.setOptionFlagD(state.range(1) != 0);
        std::vector<Eigen::Vector3d> estimated, truth;
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < frames.size(); ++i) {
            Frame& frame = *frames[i];
            Pose3f pose, relative;
            double referenceTime;
            tracked += tracker.trackRgbd(frame.depth, frame.intensity, pose, relative, referenceTime) ? 1 : 0;
            Pose3f gt;
            if (!pose.hasNaN() && tum.groundTruthPose(tum.frame(i).colourTime, gt)) {
                // Elements 9 to 11 of a pose are its position. Both lists grow together, so entry
                // n of one belongs to entry n of the other, as the error computation requires.
                estimated.emplace_back(pose.m[9], pose.m[10], pose.m[11]);
                truth.emplace_back(gt.m[9], gt.m[10], gt.m[11]);
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        millisecondsPerFrame = 1000.0 * seconds / double(frames.size());
        // With no usable pair of positions the error is reported as NaN and not as a perfect zero.
        ate = estimated.empty() ? NAN : scenemath::absoluteTrajectoryError(estimated, truth);
    }
    // Metres to centimetres: an error of 0.02 is shown as 2.
    state.counters["ate_cm"] = 100.0 * ate;
    state.counters["ms_per_frame"] = millisecondsPerFrame;
    state.counters["frames"] = double(frames.size());
    // The count keeps growing over the iterations, so it is divided by them to give the tracked
    // frames of a single pass.
    state.counters["tracked"] = double(tracked) / double(state.iterations());
}
BENCHMARK(BM_RgbdTumStretch)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"fast", "thread"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
