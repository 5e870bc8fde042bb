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

// Bounds: the figures measured here (29.6 mm on the slow stretch, 20.2 mm on the fast one; the
// recording's colour is JPEG-coded) with a quarter to spare.
INSTANTIATE_TEST_SUITE_P(
    Stretches, TumCaptureSessionRoad,
    ::testing::Values(StretchCase{"slow", kvtest::TumStretch::slowStretchPath(), 0.037},
                      StretchCase{"fast", kvtest::TumStretch::fastStretchPath(), 0.025}),
    [](const ::testing::TestParamInfo<StretchCase>& info) { return std::string(info.param.name); });

} // namespace tum_capture_session_road_test
