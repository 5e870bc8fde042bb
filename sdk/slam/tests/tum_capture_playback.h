#pragma once

// A recorded TUM stretch played the way a user's program sees it: written into a BVR file by the
// test support's RGB-D recording writer, played back by KV::CaptureSession without dropping, and
// its synchronized sets tracked by a sparse tracker, visual only.

#include "tum_preset_run.h"

#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "kvtest/Eventually.h"
#include "kvtest/RecordingPlayback.h"
#include "kvtest/RgbdRecording.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <KV/CaptureSession.h>
#include <KV/CaptureSessionSample.h>
#include <KV/CaptureSessionSettings.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace tumplayback {

inline std::string scratchPath(const std::string& name)
{
    // The process's id in the name: CTest runs the cases of one program side by side, each in a
    // process of its own, and each records the stretch again (one overwrote the file another was
    // playing).
    const char* folder = std::getenv("MARAVEL_TEST_TMP");
    return std::string(folder ? folder : "/tmp") + "/" + std::to_string(::getpid()) + "_" + name;
}

// One frame of a recording made from a stretch: the stretch's frame `index` at `time` (seconds),
// taken from `from` when set (a recording of several stretches), else from the one recorded.
struct RecordedFrame {
    size_t index = 0;
    double time = 0.0;
    const kvtest::TumStretch* from = nullptr;
};

// The stretch's frames (or those of the stretches the order names) in the given order into a
// recording: registered millimetre depth and colour (blue, green, red) at the given times with the
// camera model, and the accelerometer log as events when one is given.
inline int recordStretchFrames(const kvtest::TumStretch& stretch, const std::string& path,
                               const std::vector<RecordedFrame>& order,
                               const kvtest::AccelerometerLog* accelerometer = nullptr,
                               const KV::Intrinsics& camera = kvtest::TumStretch::intrinsics())
{
    size_t next = 0;
    return kvtest::recordRgbdFrames(path, camera,
                                    [&](kvtest::RgbdFrame& frame) {
        if (next >= order.size())
            return false;
        DepthImage depth;
        CameraImage colour;
        const kvtest::TumStretch& source = order[next].from ? *order[next].from : stretch;
        if (!source.loadDepth(order[next].index, depth) || !source.loadColour(order[next].index, colour))
            return false;
        frame.time = order[next].time;
        frame.millimetres.assign(size_t(depth.width) * size_t(depth.height), 0);
        frame.bgr.assign(frame.millimetres.size() * 3, 0);
        for (int32_t y = 0; y < depth.height; ++y)
            for (int32_t x = 0; x < depth.width; ++x) {
                const size_t i = size_t(y) * size_t(depth.width) + size_t(x);
                const float mm = depth.row(y)[x];
                frame.millimetres[i] = std::isfinite(mm) && mm > 0 ? uint16_t(std::lround(mm)) : 0;
                const uint8_t* rgb = colour.pixels.data() + y * colour.stride + 3 * x;
                frame.bgr[3 * i] = rgb[2];
                frame.bgr[3 * i + 1] = rgb[1];
                frame.bgr[3 * i + 2] = rgb[0];
            }
        ++next;
        return true;
    }, 1, false, accelerometer);
}

// The stretch's frames into a recording at their colour times (recordStretchFrames).
inline int recordStretch(const kvtest::TumStretch& stretch, const std::string& path,
                         const kvtest::AccelerometerLog* accelerometer = nullptr,
                         const KV::Intrinsics& camera = kvtest::TumStretch::intrinsics())
{
    std::vector<RecordedFrame> order;
    for (size_t i = 0; i < stretch.size(); ++i)
        order.push_back({i, stretch.frame(i).colourTime});
    return recordStretchFrames(stretch, path, order, accelerometer, camera);
}

// Records the stretch to `path` with the camera model, plays it back without dropping until the
// end of file, and gives the synchronized sets in order (empty on a failure); the file is removed.
inline std::vector<KV::CaptureSessionSample>
playStretch(const kvtest::TumStretch& stretch, const std::string& path,
            const KV::Intrinsics& camera = kvtest::TumStretch::intrinsics())
{
    if (recordStretch(stretch, path, nullptr, camera) != int(stretch.size()))
        return {};
    const std::vector<KV::CaptureSessionSample> samples = kvtest::playRecording(path);
    std::remove(path.c_str());
    return kvtest::samplesOfType(samples, KV::CaptureSessionSample::Type::SynchronizedFrames);
}

// Records the stretch with its accelerometer log to `path`, plays it back without dropping until
// the end of file, and gives every sample in the order the session delivered it (empty on a
// failure); the file is removed.
inline std::vector<KV::CaptureSessionSample> playStretchWithAccelerometer(const kvtest::TumStretch& stretch,
                                                                          const std::string& path)
{
    if (recordStretch(stretch, path, &stretch.accelerometerSamples()) != int(stretch.size()))
        return {};
    std::vector<KV::CaptureSessionSample> samples = kvtest::playRecording(path);
    std::remove(path.c_str());
    return samples;
}

// A played synchronized set with the accelerometer events the session delivered before it.
struct PlayedSet {
    KV::CaptureSessionSample frames;
    std::vector<KV::AccelerometerEvent> accelerometer;
};

// The synchronized sets among the played samples that hold both frames, in order, each with the
// accelerometer events that came before it; each depth frame is registered to the colour camera,
// as the recorded frames are.
inline std::vector<PlayedSet> playedSetsOf(const std::vector<KV::CaptureSessionSample>& samples)
{
    std::vector<PlayedSet> sets;
    std::vector<KV::AccelerometerEvent> pending;
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    for (const KV::CaptureSessionSample& sample : samples) {
        if (sample.type == KV::CaptureSessionSample::Type::AccelerometerEvent) {
            pending.push_back(sample.accelerometerEvent);
            continue;
        }
        if (sample.type != KV::CaptureSessionSample::Type::SynchronizedFrames || !sample.depthFrame.that() ||
            !sample.visibleFrame.that())
            continue;
        const std::shared_ptr<ColorFrameData>& colour = sample.visibleFrame.that()->payload;
        sample.depthFrame.that()->payload->metadata.setReference(colour->metadata.cameraKind, atColour, true);
        sets.push_back({sample, std::move(pending)});
        pending.clear();
    }
    return sets;
}

// Tracks the played sets, the depth registered to the colour camera as the recorded frames are;
// false when a set lacks a frame or the tracker refuses one.
inline bool trackPlayedSets(bv::SparseTracker& tracker,
                            const std::vector<KV::CaptureSessionSample>& sets,
                            const kvtest::TumStretch& stretch, tumpreset::RunRecord& run)
{
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    for (const KV::CaptureSessionSample& set : sets) {
        if (!set.depthFrame.that() || !set.visibleFrame.that())
            return false;
        // The played payloads (the session is gone; the caller holds the last handles).
        const std::shared_ptr<ColorFrameData> colour = set.visibleFrame.that()->payload;
        const ImageMetadata& metadata = colour->metadata;
        DepthFrameData& depth = *set.depthFrame.that()->payload;
        depth.metadata.setReference(metadata.cameraKind, atColour, true);

        tumpreset::FrameRecord record;
        record.time = metadata.timestamp;
        Pose3f truth;
        if (stretch.groundTruthPose(record.time, truth)) {
            record.truth = tumpreset::isometryOf(truth);
            record.hasTruth = true;
        }
        Pose3f pose;
        if (!tracker.trackFrames(&depth, colour, pose))
            return false;
        record.posed = !pose.hasNaN();
        if (record.posed)
            record.estimated = tumpreset::isometryOf(pose);
        run.frames.push_back(record);
    }
    return true;
}

// The run's figures, printed and recorded as the test's "<name> ATE mm" property.
inline tumpreset::RunFigures reportPlayedRun(const std::string& name, const tumpreset::RunRecord& run)
{
    const tumpreset::RunFigures f = tumpreset::figuresOf(run);
    ::testing::Test::RecordProperty(name + " ATE mm", int(std::lround(f.ateMetres * 1000)));
    std::printf("%s (played): %zu frames, %zu posed, ATE %.1f mm, RPE 1 s %.2f deg\n",
                name.c_str(), f.frames, f.posed, f.ateMetres * 1000, f.rpeDegrees);
    return f;
}

} // namespace tumplayback
