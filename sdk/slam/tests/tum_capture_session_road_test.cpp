// Both recorded TUM stretches as a user's program sees them: recorded into a BVR file by the
// test support's RGB-D recording writer, played back by KV::CaptureSession without dropping, and
// tracked by the sparse tracker the catalogue builds from the empty preset's defaults (its sparse
// group read by the configuration's option sections), visual only. Every frame is reported and
// posed, and the trajectory stays within bounds measured on this machine.

#include "tum_capture_playback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace tum_capture_session_road_test {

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
    const std::vector<KV::CaptureSessionSample> sets = tumplayback::playStretch(
        stretch, tumplayback::scratchPath(std::string("tum_") + c.name + ".bvr"));
    ASSERT_EQ(sets.size(), stretch.size());

    std::unique_ptr<bv::SparseTracker> tracker =
        tumpreset::presetTracker(bv::trackerwords::kDefaultPreset);
    tumpreset::RunRecord run;
    ASSERT_TRUE(tumplayback::trackPlayedSets(*tracker, sets, stretch, run));
    const tumpreset::RunFigures f = tumplayback::reportPlayedRun(c.name, run);
    EXPECT_EQ(f.posed, stretch.size());
    EXPECT_LE(f.ateMetres, c.maxAteMetres);
}

// Bounds: the figures measured here (26.3 mm on the slow stretch, 11.7 mm on the fast one; the
// recording's colour is JPEG-coded) with a quarter to spare.
INSTANTIATE_TEST_SUITE_P(
    Stretches, TumCaptureSessionRoad,
    ::testing::Values(StretchCase{"slow", kvtest::TumStretch::slowStretchPath(), 0.033},
                      StretchCase{"fast", kvtest::TumStretch::fastStretchPath(), 0.015}),
    [](const ::testing::TestParamInfo<StretchCase>& info) { return std::string(info.param.name); });

// The catalogue's "sparseBasic" preset on the same road, the recording carrying the colour
// camera's own calibration (lens distortion included) as a calibrated sensor's would: each stretch
// alone and both back to back in one tracker, every frame posed. For comparison, Open3D's
// frame-to-frame RGB-D odometry on the same frames (../shared/tools/open3d_reference.py tum DIR)
// gives 25.2 cm and 3.0 cm on the two stretches.
struct PresetCase {
    const char* name;
    std::vector<std::string> directories;
    double maxAteMetres;
};

class TumCaptureSessionPresetRoad : public ::testing::TestWithParam<PresetCase>
{
};

TEST_P(TumCaptureSessionPresetRoad, EveryPlayedFrameIsPosedWithinTheBounds)
{
    const PresetCase& c = GetParam();
    std::unique_ptr<bv::SparseTracker> tracker = tumpreset::presetTracker();
    tumpreset::RunRecord run;
    for (size_t i = 0; i < c.directories.size(); ++i) {
        kvtest::TumStretch stretch;
        if (!stretch.open(c.directories[i]) || !stretch.hasGroundTruth())
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        const std::vector<KV::CaptureSessionSample> sets = tumplayback::playStretch(
            stretch,
            tumplayback::scratchPath(std::string("tum_preset_") + c.name + std::to_string(i) + ".bvr"),
            kvtest::TumStretch::colourCamera());
        ASSERT_EQ(sets.size(), stretch.size());
        // The played frames carry the recorded calibration.
        EXPECT_EQ(sets.front().visibleFrame.that()->payload->metadata.intrinsics,
                  kvtest::TumStretch::colourCamera());
        ASSERT_TRUE(tumplayback::trackPlayedSets(*tracker, sets, stretch, run));
    }
    const tumpreset::RunFigures f = tumplayback::reportPlayedRun(c.name, run);
    EXPECT_EQ(f.posed, run.frames.size());
    EXPECT_LE(f.ateMetres, c.maxAteMetres);
}

// Bounds: the figures measured here (20.9, 6.8 and 18.5 mm) with a quarter to spare (the
// recording's colour is JPEG-coded, which costs some accuracy against the PNG frames of the
// preset road test).
INSTANTIATE_TEST_SUITE_P(
    Stretches, TumCaptureSessionPresetRoad,
    ::testing::Values(
        PresetCase{"slow", {kvtest::TumStretch::slowStretchPath()}, 0.026},
        PresetCase{"fast", {kvtest::TumStretch::fastStretchPath()}, 0.0085},
        PresetCase{"both",
                   {kvtest::TumStretch::slowStretchPath(), kvtest::TumStretch::fastStretchPath()},
                   0.023}),
    [](const ::testing::TestParamInfo<PresetCase>& info) { return std::string(info.param.name); });

} // namespace tum_capture_session_road_test
