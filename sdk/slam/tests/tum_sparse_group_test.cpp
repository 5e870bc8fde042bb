// The recorded TUM stretches through the sparse tracker as the tracker catalogue builds it with
// the sparse configuration group of a preset read by the configuration's option sections: the
// empty preset's defaults and the "sparseBasic" preset, visual only. Every frame is reported and
// posed, and the trajectory stays within bounds measured on this machine.

#include "tum_preset_run.h"

#include "slam/tracker/SparseConfigOptions.h"

#include "tracking/dense/config/TrackerOptionKeys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace tum_sparse_group_test {

struct GroupCase {
    const char* name;
    const char* preset;
    std::string directory;
    double maxAteMetres;
};

class TumSparseGroup : public ::testing::TestWithParam<GroupCase>
{
};

TEST_P(TumSparseGroup, EveryFrameIsReportedAndPosed)
{
    const GroupCase& c = GetParam();
    kvtest::TumStretch stretch;
    if (!stretch.open(c.directory) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";

    // The preset's sparse group is one the sections accept whole.
    const kvjson::Json options = bv::trackerPresetOptionsJson(c.preset);
    ASSERT_TRUE(options[bv::trackeropt::kSparseOverrides].isObject());
    bv::SparseConfig probe;
    EXPECT_TRUE(bv::applySparseConfigOptions(options[bv::trackeropt::kSparseOverrides], probe));

    std::unique_ptr<bv::SparseTracker> tracker = tumpreset::presetTracker(c.preset);
    tumpreset::RunRecord run;
    ASSERT_TRUE(tumpreset::runFrames(*tracker, tumpreset::framesOf({&stretch}), run));
    const tumpreset::RunFigures f = tumpreset::figuresOf(run);
    ::testing::Test::RecordProperty(std::string(c.name) + " ATE mm",
                                    int(std::lround(f.ateMetres * 1000)));
    std::printf("%s: %zu frames, %zu posed, %zu map starts, ATE %.1f mm, RPE 1 s %.2f deg\n",
                c.name, f.frames, f.posed, run.mapStarts, f.ateMetres * 1000, f.rpeDegrees);
    EXPECT_EQ(run.frames.size(), stretch.size());
    EXPECT_EQ(f.posed, stretch.size());
    EXPECT_TRUE(std::isfinite(f.ateMetres));
    EXPECT_LE(f.ateMetres, c.maxAteMetres);
}

// Bounds: the figures measured here (27.9 mm on the slow stretch, 15.4 mm on the fast one, for
// both presets) with a quarter to spare.
INSTANTIATE_TEST_SUITE_P(
    Presets, TumSparseGroup,
    ::testing::Values(
        GroupCase{"defaults_slow", bv::trackerwords::kDefaultPreset,
                  kvtest::TumStretch::slowStretchPath(), 0.035},
        GroupCase{"defaults_fast", bv::trackerwords::kDefaultPreset,
                  kvtest::TumStretch::fastStretchPath(), 0.020},
        GroupCase{"tuned_slow", bv::trackerwords::kPresetSparseBasic,
                  kvtest::TumStretch::slowStretchPath(), 0.035},
        GroupCase{"tuned_fast", bv::trackerwords::kPresetSparseBasic,
                  kvtest::TumStretch::fastStretchPath(), 0.020}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

} // namespace tum_sparse_group_test
