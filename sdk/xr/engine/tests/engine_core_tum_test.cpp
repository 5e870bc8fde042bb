// The engine core on both recorded TUM stretches: each stretch with its accelerometer log is
// recorded into a BVR file and played back by KV::CaptureSession; the played samples go, in the
// order the session delivers them, through the core's accelerometer and RGB-D inputs in core
// mode 4, over a tracking back end with the RGB-D dense tracker rgbd-a. The trajectory is scored
// against the ground truth and against the same tracker run alone on its back end; the HUD and
// the prediction-quality windows fill while it runs. Skipped when the shared data are absent.

#include "HudRecorder.h"
#include "RgbdTrackingBackend.h"

#include "xr/engine/EngineDefaultOptions.h"
#include "xr/engine/EngineHudPage.h"
#include "xr/engine/PontraEngineCore.h"

#include "engine/tests/ScopedFusionFilters.h"
#include "tracking/composite/TrackerWrapper.h"

#include "slam/tests/tum_capture_playback.h"

#include "kvtest/CalibrationRegistryScope.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace engine_core_tum_test {

using xrenginetest::payloadsOf;
using xrenginetest::PlayedFrame;
using xrenginetest::rgbdTrackingBackend;

constexpr int32_t kRgbdDenseMode = 4;

tumpreset::FrameRecord recordOf(const kvtest::TumStretch& stretch, double time, bool posed, const Pose3f& pose)
{
    tumpreset::FrameRecord record;
    record.time = time;
    Pose3f truth;
    if (stretch.groundTruthPose(time, truth)) {
        record.truth = tumpreset::isometryOf(truth);
        record.hasTruth = true;
    }
    record.posed = posed && !pose.hasNaN();
    if (record.posed)
        record.estimated = tumpreset::isometryOf(pose);
    return record;
}

// Plays the samples through the core's accelerometer and RGB-D inputs, asking for the pose at
// each frame's time between frames as a renderer would; returns the number of answered queries.
size_t playThroughCore(PE::PontraEngineCore& core, const std::vector<KV::CaptureSessionSample>& samples,
                       const kvtest::TumStretch& stretch, tumpreset::RunRecord& run)
{
    using Type = KV::CaptureSessionSample::Type;
    size_t predicted = 0;
    for (const KV::CaptureSessionSample& sample : samples) {
        if (sample.type == Type::AccelerometerEvent) {
            core.provideAccelData(sample.accelerometerEvent);
            continue;
        }
        if (sample.type != Type::SynchronizedFrames)
            continue;
        const PlayedFrame frame = payloadsOf(sample);
        if (!frame.depth || !frame.colour)
            continue;
        Pose3f pose;
        const bool tracked = core.provideRgbdFrame(frame.depth, frame.colour, pose);
        const double time = frame.colour->metadata.timestamp;
        run.frames.push_back(recordOf(stretch, time, tracked, pose));
        bv::StateQuery query;
        query.time = time;
        bv::StateQueryAnswer answer;
        if (core.predictCameraPose(query, answer, false))
            ++predicted;
    }
    return predicted;
}

struct StretchCase {
    const char* name;
    bool fast;
    double open3dAteMetres; // Open3D's frame-to-frame RGB-D odometry, by the shared reference script
};

// Opens the case's stretch (skipping without the shared data), records it with its
// accelerometer log and plays the recording back.
class EngineCoreTum : public ::testing::TestWithParam<StretchCase>
{
protected:
    void SetUp() override
    {
        const StretchCase& c = GetParam();
        if (!stretch.open(c.fast ? kvtest::TumStretch::fastStretchPath() : kvtest::TumStretch::slowStretchPath()) ||
            !stretch.hasGroundTruth())
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        samples = tumplayback::playStretchWithAccelerometer(
            stretch, tumplayback::scratchPath("engine_core_" + test.substr(0, test.find('/')) + "_" + c.name + ".bvr"));
        ASSERT_TRUE(stretch.groundTruthPose(stretch.frame(0).colourTime, firstTruth));
    }

    kvtest::TumStretch stretch;
    std::vector<KV::CaptureSessionSample> samples;
    Pose3f firstTruth;

private:
    settest::ScopedFusionFilters m_filters; // rgbd-a asks for the pose filter
    kvtest::CalibrationRegistryScope m_registry;
};

TEST_P(EngineCoreTum, RgbdTrackerThroughTheCore)
{
    const StretchCase& c = GetParam();
    using Type = KV::CaptureSessionSample::Type;
    ASSERT_EQ(kvtest::samplesOfType(samples, Type::SynchronizedFrames).size(), stretch.size());
    const size_t accelerometerEvents = kvtest::samplesOfType(samples, Type::AccelerometerEvent).size();
    EXPECT_EQ(accelerometerEvents, stretch.accelerometerSamples().size());

    // Through the core.
    PE::PontraEngineCore core;
    core.setup.backendKind = kRgbdDenseMode;
    core.state().trackingBackend = rgbdTrackingBackend();
    core.state().backendKind = 1;
    core.setInitialPose(false, firstTruth);
    xrenginetest::HudRecorder hud(1);
    tumpreset::RunRecord run;
    const size_t predicted = playThroughCore(core, samples, stretch, run);
    ASSERT_EQ(run.frames.size(), stretch.size());
    const tumpreset::RunFigures throughCore =
        tumplayback::reportPlayedRun(std::string(c.name) + " engine core rgbd-a", run);

    // The same tracker alone on its back end.
    std::unique_ptr<bv::TrackingEngineBackend> alone = rgbdTrackingBackend();
    alone->setInitialCameraPose(firstTruth);
    tumpreset::RunRecord aloneRun;
    for (const KV::CaptureSessionSample& set : kvtest::samplesOfType(samples, Type::SynchronizedFrames)) {
        const PlayedFrame frame = payloadsOf(set);
        Pose3f pose;
        const bool tracked = alone->processRgbdFrame(frame.depth, frame.colour, pose);
        aloneRun.frames.push_back(recordOf(stretch, frame.colour->metadata.timestamp, tracked, pose));
    }
    const tumpreset::RunFigures byItself =
        tumplayback::reportPlayedRun(std::string(c.name) + " rgbd-a alone", aloneRun);

    EXPECT_GE(throughCore.posed + 1, stretch.size());
    EXPECT_LE(throughCore.ateMetres, byItself.ateMetres * 1.1 + 0.002) << "the core adds no error of its own";
    EXPECT_LT(throughCore.ateMetres, c.open3dAteMetres);

    // The HUD: the page and the tracking values on every frame. The dense tracker reports no
    // accuracy level of its own ("Unavailable") and, every frame posed, no "[lost] " hint.
    size_t accuracyLines = 0, lostHints = 0, pages = 0;
    std::string accuracy, trackerName;
    for (const xrenginetest::HudLine& line : hud.lines()) {
        if (line.key == "Tracker Accuracy") {
            ++accuracyLines;
            accuracy = line.value;
        }
        if (line.key == "Tracker Hints" && line.value.find("[lost]") != std::string::npos)
            ++lostHints;
        if (line.key == "Accel Temperature")
            ++pages;
        if (line.key == "Tracker")
            trackerName = line.value;
    }
    std::printf("%s: %zu HUD pages, %zu accuracy lines (last \"%s\"), %zu lost hints; %zu accelerometer events\n",
                c.name, pages, accuracyLines, accuracy.c_str(), lostHints, accelerometerEvents);
    EXPECT_EQ(accuracyLines, stretch.size());
    EXPECT_EQ(pages, stretch.size());
    EXPECT_EQ(accuracy, PE::trackerAccuracyText(core.activeTracker()->accuracyLevel()));
    EXPECT_EQ(lostHints, 0u);
    EXPECT_EQ(trackerName, PE::engineModeName(kRgbdDenseMode, false));

    // The prediction-quality windows.
    const PE::PontraEngineCoreState& s = core.state();
    std::printf("%s: windows %zu tracked (%zu skipped), %zu inner, %zu predicted of %zu answered\n", c.name,
                s.trackedWindow.samples.size(), s.trackedWindow.untrackedTimes.size(), s.innerWindow.samples.size(),
                s.predictedWindow.samples.size(), predicted);
    // Every frame reaches the tracked window: as a sample when the tracker's status block says
    // its quality is good (both quality flags), else as a skipped time. The RGB-D dense tracker
    // reports no convergence in its block (the first quality flag), so its frames are all
    // skipped times.
    EXPECT_EQ(s.trackedWindow.samples.size() + s.trackedWindow.untrackedTimes.size(), stretch.size());
    EXPECT_EQ(s.predictedWindow.samples.size(), predicted);
    EXPECT_GT(predicted, stretch.size() / 2);
}

// The dense depth tracker depth-d reports convergence as its first quality flag: its converged
// frames fill the tracked window, and the inner window beside it when the pose filter wraps it.
TEST_P(EngineCoreTum, DepthTrackerFillsThePredictionWindows)
{
    const StretchCase& c = GetParam();

    PE::PontraEngineCore core;
    core.setup.backendKind = kRgbdDenseMode;
    core.state().trackingBackend = rgbdTrackingBackend(xrenginetest::kDepthDPreset);
    core.state().backendKind = 1;
    core.setInitialPose(false, firstTruth);
    tumpreset::RunRecord run;
    playThroughCore(core, samples, stretch, run);
    const tumpreset::RunFigures figures = tumplayback::reportPlayedRun(std::string(c.name) + " engine core depth-d", run);
    ASSERT_EQ(run.frames.size(), stretch.size());

    const PE::PontraEngineCoreState& s = core.state();
    const bool wrapped = dynamic_cast<bv::TrackerWrapper*>(core.activeTracker()) != nullptr;
    std::printf("%s depth-d: windows %zu tracked (%zu skipped), %zu inner (%zu skipped)%s\n", c.name,
                s.trackedWindow.samples.size(), s.trackedWindow.untrackedTimes.size(), s.innerWindow.samples.size(),
                s.innerWindow.untrackedTimes.size(), wrapped ? ", pose filter" : "");
    EXPECT_EQ(s.trackedWindow.samples.size() + s.trackedWindow.untrackedTimes.size(), stretch.size());
    EXPECT_GT(s.trackedWindow.samples.size(), stretch.size() / 2) << "most frames converge";
    if (wrapped) {
        EXPECT_EQ(s.innerWindow.samples.size(), s.trackedWindow.samples.size());
    }
    EXPECT_LT(figures.ateMetres, c.open3dAteMetres);
}

// Bounds: Open3D's frame-to-frame RGB-D odometry of the same stretches (251.5 and 30.0 mm).
INSTANTIATE_TEST_SUITE_P(Stretches, EngineCoreTum,
                         ::testing::Values(StretchCase{"slow", false, 0.2515}, StretchCase{"fast", true, 0.030}),
                         [](const ::testing::TestParamInfo<StretchCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace engine_core_tum_test
