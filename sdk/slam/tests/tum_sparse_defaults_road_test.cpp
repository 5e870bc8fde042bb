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
#include <memory>
#include <string>
#include <vector>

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

// A recording that starts in a fast turn: the slow stretch from its fastest turn on (the most
// rotation over five frames in its first half), every second or third frame, so that the first
// two frames are already some 5 or 7 degrees apart. The first frame starts the map at its own
// pose; tracking from the pose predicted for the second does not place it, and it is searched
// for in the one-keyframe map like any lost frame, so it and the frames after it are posed in the
// same map: before, the World had no tracked pose to search from and stayed lost to the end (one
// frame posed in each case). No posed frame is grossly wrong (15 cm or 10 degrees): on the later
// turn, frames the local map held on 5 to 12 % of its matches were posed up to 11 degrees off.
// Measured: every frame posed, ATE 2.44 cm every second frame, 2.18 cm every third; the bounds
// leave a quarter to spare.
struct FastStartCase {
    size_t step;
    double maxAteMetres;
};

class TumSparseDefaultsFastStart : public ::testing::TestWithParam<FastStartCase>
{
};

TEST_P(TumSparseDefaultsFastStart, TheFramesAfterALostSecondFrameArePosedInTheFirstMap)
{
    const FastStartCase& c = GetParam();
    kvtest::TumStretch slow;
    if (!slow.open(kvtest::TumStretch::slowStretchPath()) || !slow.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    // The fastest turn, from the ground truth at the frames' colour times.
    std::vector<Eigen::Isometry3d> truth;
    for (size_t i = 0; i < slow.size(); ++i) {
        Pose3f pose;
        ASSERT_TRUE(slow.groundTruthPose(slow.frame(i).colourTime, pose));
        truth.push_back(tumpreset::isometryOf(pose));
    }
    size_t fastest = 0;
    double most = -1;
    for (size_t i = 0; i + 5 < truth.size() / 2 + 5 && i + 5 < truth.size(); ++i) {
        const double turn = tumpreset::angleDegrees(truth[i].linear().transpose() * truth[i + 5].linear());
        if (turn > most) {
            most = turn;
            fastest = i;
        }
    }
    std::vector<tumpreset::FrameRef> frames;
    for (size_t i = fastest; i < slow.size(); i += c.step)
        frames.push_back({&slow, i});
    ASSERT_GT(frames.size(), 2u);
    const double firstTurn = tumpreset::angleDegrees(truth[frames[0].index].linear().transpose() *
                                                     truth[frames[1].index].linear());

    bv::TrackerBuildArgs args;
    std::unique_ptr<bv::SparseTracker> tracker = bv::buildSparseTracker(
        kvjson::Json(kvjson::Json::object{}), bv::buildTrackerPresetTable().toJson(), args);
    tracker->configure(true, true, 0, true, true); // visual only
    tumpreset::RunRecord run;
    ASSERT_TRUE(tumpreset::runFrames(*tracker, frames, run));
    const tumpreset::RunFigures f = tumpreset::figuresOf(run);
    const tumpreset::RunFigures gross = tumpreset::figuresOf(run, 0.15, 10.0);
    std::printf("sparse defaults, slow stretch from frame %zu every %zu (%.1f deg between the first two): "
                "%zu frames, %zu posed, %zu map starts, %zu relocalised, ATE %.2f cm, %zu posed 15 cm or "
                "10 deg off\n",
                fastest, c.step, firstTurn, f.frames, f.posed, run.mapStarts, run.relocalisations,
                f.ateMetres * 100, gross.posedWrong);
    EXPECT_TRUE(run.frames.front().posed) << "the first frame starts the map at its own pose";
    EXPECT_EQ(run.mapStarts, 1u);
    EXPECT_EQ(f.posed, f.frames) << "posed from the frame after the start on";
    EXPECT_EQ(gross.posedWrong, 0u);
    EXPECT_LE(f.ateMetres, c.maxAteMetres);
}

INSTANTIATE_TEST_SUITE_P(FrameSteps, TumSparseDefaultsFastStart,
                         ::testing::Values(FastStartCase{2, 0.031}, FastStartCase{3, 0.028}),
                         [](const ::testing::TestParamInfo<FastStartCase>& info) {
                             return "Every" + std::to_string(info.param.step);
                         });

} // namespace tum_sparse_defaults_road_test

namespace tum_sparse_defaults_road_test {

// A run of the slow stretch through a tracker made from `config` directly (visual only), with the
// frames called high that the reference solve did not hold ("reference matches held" in the state
// line).
struct BareRun {
    tumpreset::RunRecord run;
    size_t notHeld = 0;
};

bool runBare(const bv::SparseConfig& config, const std::vector<tumpreset::FrameRef>& frames,
             BareRun& out)
{
    bv::SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true); // visual only
    out = BareRun();
    for (size_t i = 0; i < frames.size(); ++i) {
        tumpreset::RunRecord one;
        if (!tumpreset::runFrames(tracker, {frames[i]}, one))
            return false;
        out.run.frames.push_back(one.frames.front());
        out.run.mapStarts += one.mapStarts;
        out.run.relocalisations += one.relocalisations;
        if (tracker.stateText().find("reference matches held") != std::string::npos)
            ++out.notHeld;
    }
    return true;
}

// The bare configuration record (no motion prior: each frame is predicted at the previous frame's
// pose), the tracker made from it directly. Where the camera turns away from the reference
// keyframe its solve fails, and the local-map refinement started from that unchecked prediction
// finds a few chance matches: posed on them (16 to 39 inliers), the last 24 frames of the stretch
// drifted some 80 cm, and aligned with them 136 of the 150 frames called "Tracking high" were
// more than 5 cm or 3 degrees from the ground truth (ATE 16.8 cm). With the local-map inlier-share check
// such a frame is searched for in the map instead. Most of what is left comes from turns where the
// solve against the reference keyframe holds on fewer inliers than "high" needs: those frames are
// called unstable, but their poses, 3 to 15 cm off from one frame to the next, bend the alignment
// of the whole run. Right after such a turn the reference solve holds frames on 50 to 110 inliers
// again, often on under half of its matches, and 12 of the 154 frames called high by their inlier
// count alone were 5 cm or 3 degrees off; with nothing but those matches to check a pose no motion
// prior predicted and no measured depth checked (the bare record does not weigh registered metric
// depth), such a frame is high only on half of its reference matches or twice the high count.
// Measured: 239 of 240 frames posed, 128 high, 3 of them 5 cm or 3 degrees off, ATE 7.15 cm; the
// share bound is what is met.
TEST(TumSparseDefaultsRoad, TheBareRecordPosesNoFrameOnChanceMatches)
{
    kvtest::TumStretch slow;
    if (!slow.open(kvtest::TumStretch::slowStretchPath()) || !slow.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    const std::vector<tumpreset::FrameRef> frames = tumpreset::framesOf({&slow});
    BareRun bare;
    ASSERT_TRUE(runBare(bv::SparseConfig{}, frames, bare));
    const tumpreset::RunRecord& run = bare.run;
    const tumpreset::RunFigures f = tumpreset::figuresOf(run);
    std::printf("bare record, slow stretch: %zu frames, %zu posed, %zu map starts, %zu relocalised, "
                "%zu high, %zu of them 5 cm or 3 deg off, ATE %.2f cm\n",
                f.frames, f.posed, run.mapStarts, run.relocalisations, f.high, f.confidentWrong,
                f.ateMetres * 100);
    ::testing::Test::RecordProperty("high", int(f.high));
    ::testing::Test::RecordProperty("high 5 cm or 3 deg off", int(f.confidentWrong));
    ::testing::Test::RecordProperty("ATE mm", int(std::lround(f.ateMetres * 1000)));
    EXPECT_EQ(run.mapStarts, 1u);
    EXPECT_GE(f.posed + 3, frames.size());
    ASSERT_GT(f.high, frames.size() / 2);
    EXPECT_LE(double(f.confidentWrong), 0.025 * double(f.high));
    EXPECT_LE(f.ateMetres, 0.09);
    EXPECT_GT(bare.notHeld, 0u) << "the frames the images alone hold are not called high";
}

// The same record weighing the registered metric depth in its solves
// (depthTermsWithoutShiftModel, as the catalogue's trackers do): the live solve compares the
// inliers' measured depths, which check the pose along the rays the images leave free, and no
// frame so checked is kept from "high" by its reference solve's share. Measured: every frame
// posed, 196 high (32 of them held by the reference solve on under half of its matches, 3 of
// those off), 5 of them 5 cm or 3 degrees off, ATE 2.04 cm; keeping the depth-checked frames
// high is what the live back end's keyframes come from.
TEST(TumSparseDefaultsRoad, TheBareRecordWeighingMetricDepthKeepsItsDepthCheckedFramesHigh)
{
    kvtest::TumStretch slow;
    if (!slow.open(kvtest::TumStretch::slowStretchPath()) || !slow.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    const std::vector<tumpreset::FrameRef> frames = tumpreset::framesOf({&slow});
    bv::SparseConfig config;
    config.depthTermsWithoutShiftModel = true;
    BareRun weighed;
    ASSERT_TRUE(runBare(config, frames, weighed));
    const tumpreset::RunFigures f = tumpreset::figuresOf(weighed.run);
    std::printf("bare record weighing metric depth, slow stretch: %zu frames, %zu posed, %zu high, "
                "%zu of them 5 cm or 3 deg off, %zu not held, ATE %.2f cm\n",
                f.frames, f.posed, f.high, f.confidentWrong, weighed.notHeld, f.ateMetres * 100);
    EXPECT_EQ(weighed.run.mapStarts, 1u);
    EXPECT_EQ(f.posed, frames.size());
    EXPECT_EQ(weighed.notHeld, 0u);
    EXPECT_GE(f.high, frames.size() * 3 / 4);
    EXPECT_LE(double(f.confidentWrong), 0.03 * double(f.high));
    EXPECT_LE(f.ateMetres, 0.025);
}

} // namespace tum_sparse_defaults_road_test
