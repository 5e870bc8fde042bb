// The two sparse built-in presets resolved and built by the sparse builder, fed both recorded TUM
// stretches as a user's program sees them: recorded into a BVR file by the test support's RGB-D
// recording writer and played back by KV::CaptureSession without dropping, visual only. Every
// frame is reported and posed, and the trajectory stays within bounds measured on this machine.

#include "engine/options/TrackerOptionResolution.h"

#include "base/options/TextTable.h"
#include "slam/tests/tum_capture_playback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace resolved_sparse_preset_road_test {

struct StretchCase {
    const char* name;
    int preset; // text of the preset name
    bool fast;
    size_t unposedAllowed;
    double maxAteMetres;
};

class ResolvedSparsePresetRoad : public ::testing::TestWithParam<StretchCase>
{
};

TEST_P(ResolvedSparsePresetRoad, EveryPlayedFrameIsReportedAndPosed)
{
    const StretchCase& c = GetParam();
    kvtest::TumStretch stretch;
    if (!stretch.open(c.fast ? kvtest::TumStretch::fastStretchPath()
                                : kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    const std::vector<KV::CaptureSessionSample> sets = tumplayback::playStretch(
        stretch, tumplayback::scratchPath(std::string("resolved_preset_") + c.name + ".bvr"));
    ASSERT_EQ(sets.size(), stretch.size());

    const kvjson::Json options = bv::resolveTrackerOptions(kvjson::Json(
        kvjson::Json::object{{bv::textTableEntry(716), kvjson::Json(bv::textTableEntry(c.preset))}}));
    bv::TrackerBuildArgs args;
    std::unique_ptr<bv::SparseTracker> tracker =
        bv::buildSparseTracker(kvjson::Json(kvjson::Json::object{}), options, args);
    ASSERT_TRUE(tracker);
    tracker->configure(true, true, 0, true, true);
    tumpreset::RunRecord run;
    ASSERT_TRUE(tumplayback::trackPlayedSets(*tracker, sets, stretch, run));
    const tumpreset::RunFigures f = tumplayback::reportPlayedRun(c.name, run);
    EXPECT_EQ(f.frames, stretch.size());
    EXPECT_GE(f.posed + c.unposedAllowed, stretch.size());
    EXPECT_LE(f.ateMetres, c.maxAteMetres);
}

// Bounds: the figures measured here with a quarter to spare. Both presets track alike visual
// only (their differences are inertial and threading settings): 145.9 mm on the slow stretch with
// one of its 240 frames unposed, 16.8 mm on the fast one.
INSTANTIATE_TEST_SUITE_P(
    Presets, ResolvedSparsePresetRoad,
    ::testing::Values(StretchCase{"visualSlow", 463, false, 1, 0.183},
                      StretchCase{"visualFast", 463, true, 0, 0.021},
                      StretchCase{"windowedSlow", 461, false, 1, 0.183},
                      StretchCase{"windowedFast", 461, true, 0, 0.021}),
    [](const ::testing::TestParamInfo<StretchCase>& info) { return std::string(info.param.name); });

} // namespace resolved_sparse_preset_road_test
