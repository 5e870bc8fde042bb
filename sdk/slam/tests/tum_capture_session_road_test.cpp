// Both recorded TUM stretches as a user's program sees them: recorded into a BVR file by the
// test support's RGB-D recording writer, played back by KV::CaptureSession without dropping, and
// tracked by the sparse tracker the catalogue builds from the empty preset's defaults (its sparse
// group read by the configuration's option sections), visual only. Every frame is reported and
// posed, and the trajectory stays within bounds measured on this machine.

#include "tum_preset_run.h"

#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "kvtest/Eventually.h"
#include "kvtest/RgbdRecording.h"

#include <KV/CaptureSession.h>
#include <KV/CaptureSessionSample.h>
#include <KV/CaptureSessionSettings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace tum_capture_session_road_test {

// The synchronized depth and colour sets a session delivers, in order, until the end of file.
class SetCollector : public KV::CaptureSessionDelegate
{
public:
    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& s) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (s.type == KV::CaptureSessionSample::Type::SynchronizedFrames)
            m_sets.push_back(s);
    }
    void captureSessionEventDidOccur(KV::CaptureSession*, KV::CaptureSessionEventId event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (std::string(KV::CaptureSessionSample::toString(event)) == "End of File")
            m_ended = true;
    }
    bool ended() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended;
    }
    std::vector<KV::CaptureSessionSample> sets() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sets;
    }

private:
    mutable std::mutex m_mutex;
    bool m_ended = false;
    std::vector<KV::CaptureSessionSample> m_sets;
};

std::string scratchPath(const std::string& name)
{
    const char* folder = std::getenv("MARAVEL_TEST_TMP");
    return std::string(folder ? folder : "/tmp") + "/" + name;
}

// The stretch's frames into a recording: registered millimetre depth and colour (blue, green,
// red) at the colour times.
int recordStretch(const kvtest::TumStretch& stretch, const std::string& path)
{
    size_t next = 0;
    return kvtest::recordRgbdFrames(path, kvtest::TumStretch::intrinsics(),
                                    [&](kvtest::RgbdFrame& frame) {
        if (next >= stretch.size())
            return false;
        DepthImage depth;
        CameraImage colour;
        if (!stretch.loadDepth(next, depth) || !stretch.loadColour(next, colour))
            return false;
        frame.time = stretch.frame(next).colourTime;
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
    });
}

struct StretchCase {
    const char* name;
    std::string directory;
    double maxAteMetres;
};

class TumCaptureSessionRoad : public ::testing::TestWithParam<StretchCase>
{
};

TEST_P(TumCaptureSessionRoad, EveryPlayedFrameIsReportedAndPosed)
{
    const StretchCase& c = GetParam();
    kvtest::TumStretch stretch;
    if (!stretch.open(c.directory) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    const std::string path = scratchPath(std::string("tum_") + c.name + ".bvr");
    ASSERT_EQ(recordStretch(stretch, path), int(stretch.size()));

    SetCollector collector;
    {
        KV::CaptureSession session;
        session.setDelegate(&collector);
        KV::CaptureSessionSettings settings;
        settings.source = 0;
        settings.bvrPlayback.path = path.c_str();
        settings.bvrPlayback.mode = 1; // non-dropping
        settings.bvrPlayback.loop = false;
        // Recorded frames carry recording times; the late rule would judge them by the clock.
        settings.kelvoraCore.dropLateFrames = false;
        ASSERT_TRUE(session.startMonitoring(settings));
        ASSERT_TRUE(session.startStreaming());
        ASSERT_TRUE(kvtest::eventually([&] { return collector.ended(); }, std::chrono::minutes(5)));
        session.stopStreaming();
    }
    const std::vector<KV::CaptureSessionSample> sets = collector.sets();
    std::remove(path.c_str());
    ASSERT_EQ(sets.size(), stretch.size());

    std::unique_ptr<bv::SparseTracker> tracker =
        tumpreset::presetTracker(bv::trackerwords::kDefaultPreset);
    tumpreset::RunRecord run;
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    for (const KV::CaptureSessionSample& set : sets) {
        ASSERT_TRUE(set.depthFrame.that() && set.visibleFrame.that());
        // The played payloads (the session is gone; the test holds the last handles), the depth
        // registered to the colour camera as the recorded frames are.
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
        ASSERT_TRUE(tracker->trackFrames(&depth, colour, pose));
        record.posed = !pose.hasNaN();
        if (record.posed)
            record.estimated = tumpreset::isometryOf(pose);
        run.frames.push_back(record);
    }
    const tumpreset::RunFigures f = tumpreset::figuresOf(run);
    ::testing::Test::RecordProperty(std::string(c.name) + " ATE mm",
                                    int(std::lround(f.ateMetres * 1000)));
    std::printf("%s (played): %zu frames, %zu posed, ATE %.1f mm, RPE 1 s %.2f deg\n", c.name,
                f.frames, f.posed, f.ateMetres * 1000, f.rpeDegrees);
    EXPECT_EQ(f.posed, stretch.size());
    EXPECT_LE(f.ateMetres, c.maxAteMetres);
}

// Bounds: the figures measured here (29.6 mm on the slow stretch, 20.2 mm on the fast one; the
// recording's colour is JPEG-coded) with a quarter to spare.
INSTANTIATE_TEST_SUITE_P(
    Stretches, TumCaptureSessionRoad,
    ::testing::Values(StretchCase{"slow", kvtest::TumStretch::slowStretchPath(), 0.037},
                      StretchCase{"fast", kvtest::TumStretch::fastStretchPath(), 0.025}),
    [](const ::testing::TestParamInfo<StretchCase>& info) { return std::string(info.param.name); });

} // namespace tum_capture_session_road_test
