// The recorded slow TUM stretch through the sparse tracker as its own default options build it
// (the catalogue's defaults with the sparse tracker's, no preset; RGB-D input, visual only), with
// the colour camera's calibration: the defaults' motion prior ("imuAndVelocity", which without IMU
// samples predicts each frame by the motion model of the recent frames) keeps the frames the
// tracker calls "Tracking high" near the ground truth. The bare configuration record's own
// default predicts each frame at the previous frame's pose; that is not what the defaults give.

#include "tum_preset_run.h"

#include "tracking/dense/config/TrackerOptionSet.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace tum_sparse_defaults_road_test {

// At most this share of the "Tracking high" frames may be more than 5 cm or 3 degrees from the
// ground truth after alignment (4 of 144 measured); none more than 10 cm or 6 degrees.
constexpr double kMaxWrongHighShare = 0.05;

TEST(TumSparseDefaultsRoad, HighFramesOfTheSlowStretchAreNearTheTruth)
{
    kvtest::TumStretch slow;
    if (!slow.open(kvtest::TumStretch::slowStretchPath()) || !slow.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    bv::TrackerBuildArgs args;
    std::unique_ptr<bv::SparseTracker> tracker = bv::buildSparseTracker(
        kvjson::Json(kvjson::Json::object{}), bv::buildTrackerPresetTable().toJson(), args);
    tracker->configure(true, true, 0, true, true); // visual only
    // The defaults' motion prior, as the tracker acts on it without an IMU.
    EXPECT_NE(tracker->config().posePredictionPolicy, bv::SparseConfig().posePredictionPolicy);
    const std::vector<tumpreset::FrameRef> frames = tumpreset::framesOf({&slow});
    tumpreset::RunRecord run;
    ASSERT_TRUE(tumpreset::runFrames(*tracker, frames, run));
    const tumpreset::RunFigures f = tumpreset::figuresOf(run);
    const tumpreset::RunFigures far = tumpreset::figuresOf(run, 0.10, 6.0);
    std::printf("sparse defaults, slow stretch: %zu frames, %zu posed, %zu map starts, %zu high, "
                "%zu of them 5 cm or 3 deg off, %zu 10 cm or 6 deg off, ATE %.2f cm\n",
                f.frames, f.posed, run.mapStarts, f.high, f.confidentWrong, far.confidentWrong,
                f.ateMetres * 100);
    ::testing::Test::RecordProperty("high", int(f.high));
    ::testing::Test::RecordProperty("high 5 cm or 3 deg off", int(f.confidentWrong));
    ::testing::Test::RecordProperty("ATE mm", int(std::lround(f.ateMetres * 1000)));
    EXPECT_EQ(f.posed, frames.size());
    EXPECT_EQ(run.mapStarts, 1u);
    ASSERT_GT(f.high, frames.size() / 2) << "most frames are tracked well enough to be called high";
    EXPECT_LE(double(f.confidentWrong), kMaxWrongHighShare * double(f.high));
    EXPECT_EQ(far.confidentWrong, 0u);
    EXPECT_LE(f.ateMetres, 0.03);
}

} // namespace tum_sparse_defaults_road_test
