// The recorded TUM stretches through the sparse tracker as the catalogue's "sparseBasic" preset
// builds it (RGB-D input, visual only): each stretch alone and both back to back are posed on
// every frame in one map, a frame the tracker calls "Tracking high" is near the ground truth, and
// the trajectory is within its accuracy bounds; frames withheld for half a second during a turn
// are recovered into the same map without a jump in the trajectory the caller reads.

#include "tum_preset_run.h"

#include "slam/frontend/FrameStages.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tum_preset_road_test {

using tumpreset::RunFigures;
using tumpreset::RunRecord;

void record(const std::string& name, const RunRecord& run, const RunFigures& f)
{
    ::testing::Test::RecordProperty(name + " posed", int(f.posed));
    ::testing::Test::RecordProperty(name + " map starts", int(run.mapStarts));
    ::testing::Test::RecordProperty(name + " ATE mm", int(std::lround(f.ateMetres * 1000)));
    ::testing::Test::RecordProperty(name + " RPE 1 s mdeg", int(std::lround(f.rpeDegrees * 1000)));
    std::printf("%s: %zu frames, %zu posed, %zu high, %zu map starts, %zu relocalised, ATE %.2f cm, "
                "RPE(1 s) %.2f deg, confident-wrong %zu, largest jump %.1f cm, %.1f ms/frame\n",
                name.c_str(), f.frames, f.posed, f.high, run.mapStarts, run.relocalisations,
                f.ateMetres * 100, f.rpeDegrees, f.confidentWrong, f.largestJumpMetres * 100,
                run.msPerFrame);
}

// How far from the ground truth (after alignment) a "Tracking high" frame may never be.
constexpr double kFarMetres = 0.10;
constexpr double kFarDegrees = 6.0;
// The largest share of the "Tracking high" frames that may be more than 5 cm or 3 degrees from
// the ground truth.
constexpr double kMaxWrongHighShare = 0.05;

// The bounds hold the figures measured on this machine (2.2 cm and 2.3 degrees on the slow
// stretch, 0.7 cm and 1.7 degrees on the fast one, 1.9 cm and 2.2 degrees back to back) with a
// quarter to spare: the run is deterministic in synchronous mode, the margin is for compilers and
// libraries.
struct StretchCase {
    const char* name;
    std::vector<std::string> directories;
    double maxAteMetres;
    double maxRpeDegrees;
};

class TumPresetRoad : public ::testing::TestWithParam<StretchCase>
{
};

TEST_P(TumPresetRoad, EveryFrameIsPosedInOneMapWithinTheBounds)
{
    const StretchCase& c = GetParam();
    std::vector<kvtest::TumStretch> stretches(c.directories.size());
    std::vector<const kvtest::TumStretch*> order;
    for (size_t i = 0; i < stretches.size(); ++i) {
        if (!stretches[i].open(c.directories[i]) || !stretches[i].hasGroundTruth())
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        order.push_back(&stretches[i]);
    }
    const std::vector<tumpreset::FrameRef> frames = tumpreset::framesOf(order);
    std::unique_ptr<bv::SparseTracker> tracker = tumpreset::presetTracker();
    RunRecord run;
    ASSERT_TRUE(tumpreset::runFrames(*tracker, frames, run));
    const RunFigures f = tumpreset::figuresOf(run);
    record(c.name, run, f);
    EXPECT_EQ(f.posed, frames.size());
    EXPECT_EQ(run.mapStarts, 1u);
    // A frame called "Tracking high" is never far off: a map grown from doubtful poses used to be
    // matched with confidence some 30 degrees and 30 cm from the truth.
    EXPECT_EQ(tumpreset::figuresOf(run, kFarMetres, kFarDegrees).confidentWrong, 0u);
    EXPECT_LE(f.ateMetres, c.maxAteMetres);
    EXPECT_LE(f.rpeDegrees, c.maxRpeDegrees);
    // The trajectory evaluator reports the same ATE (float poses: within 0.1 mm).
    const double evaluated = tumpreset::evaluatorAteMetres(run);
    std::printf("%s: evaluator ATE %.4f cm\n", c.name, evaluated * 100);
    EXPECT_NEAR(evaluated, f.ateMetres, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Stretches, TumPresetRoad,
    ::testing::Values(
        StretchCase{"slow", {kvtest::TumStretch::slowStretchPath()}, 0.0275, 2.9},
        StretchCase{"fast", {kvtest::TumStretch::fastStretchPath()}, 0.009, 2.15},
        StretchCase{"both",
                    {kvtest::TumStretch::slowStretchPath(), kvtest::TumStretch::fastStretchPath()},
                    0.024, 2.8}),
    [](const ::testing::TestParamInfo<StretchCase>& info) { return std::string(info.param.name); });

// Frames that do not become keyframes give their close free features landmarks of their own (the
// per-frame point-feature stage), so the next frames have landmarks to track against; the
// trajectory is no worse for it than with the stage doing nothing.
TEST(TumPresetRoadCloseLandmarks, FramesThatAreNoKeyframesAddLandmarksOfTheirOwn)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    const std::vector<tumpreset::FrameRef> frames = tumpreset::framesOf({&stretch});
    struct Outcome {
        RunRecord run;
        RunFigures figures;
    };
    const auto play = [&frames](bool stageOn) {
        Outcome out;
        std::unique_ptr<bv::SparseTracker> tracker = tumpreset::presetTracker();
        if (!stageOn) {
            auto stages = std::make_shared<bv::slam::FrameStages>(bv::slam::defaultFrameStages());
            stages->pointFeatureStage = [](const bv::SparseConfig&, bv::slam::World&) {};
            tracker->world()->frameStages = stages;
        }
        EXPECT_TRUE(tumpreset::runFrames(*tracker, frames, out.run));
        out.figures = tumpreset::figuresOf(out.run);
        record(stageOn ? "close landmarks on" : "close landmarks off", out.run, out.figures);
        std::printf("%s: %zu frames that are no keyframe hold %zu landmarks of their own, ATE %.4f cm\n",
                    stageOn ? "on" : "off", out.run.framesWithOwnLandmarks, out.run.ownLandmarks,
                    out.figures.ateMetres * 100);
        return out;
    };
    const Outcome on = play(true);
    const Outcome off = play(false);
    EXPECT_GT(on.run.framesWithOwnLandmarks, 0u);
    EXPECT_GT(on.run.ownLandmarks, on.run.framesWithOwnLandmarks);
    EXPECT_EQ(off.run.framesWithOwnLandmarks, 0u);
    EXPECT_EQ(on.figures.posed, frames.size());
    EXPECT_LE(on.figures.ateMetres, off.figures.ateMetres + 0.002);
}

// Half a second of frames withheld while the camera turns (frames 57 to 71 of the slow stretch,
// 2.5 degrees a frame): the frames after the gap go on in the same map, tracked from the motion
// model's prediction across the gap or, where that fails, found by relocalisation (the longer gaps
// below lose track and are relocalised), and the trajectory the caller reads goes on without a
// jump.
TEST(TumPresetRoadLoss, FramesWithheldDuringATurnGoOnInTheSameMap)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    const std::vector<tumpreset::FrameRef> frames = tumpreset::framesOf({&stretch});
    constexpr size_t kWithheldBegin = 57;
    constexpr size_t kWithheldEnd = 72; // 15 frames, 0.5 s at 30 frames a second
    std::unique_ptr<bv::SparseTracker> tracker = tumpreset::presetTracker();
    RunRecord run;
    ASSERT_TRUE(tumpreset::runFrames(*tracker, frames, run, kWithheldBegin, kWithheldEnd));
    const RunFigures f = tumpreset::figuresOf(run);
    record("withheld", run, f);
    EXPECT_EQ(run.mapStarts, 1u);
    // The frames after the gap are posed within half a second (on this machine the first one
    // already, tracked from the prediction).
    EXPECT_GE(f.posed + 15, f.frames);
    for (size_t i = kWithheldEnd + 15; i < run.frames.size(); ++i)
        EXPECT_TRUE(run.frames[i].posed) << i;
    EXPECT_EQ(tumpreset::figuresOf(run, kFarMetres, kFarDegrees).confidentWrong, 0u);
    // 2.1 cm and a largest jump of 2.7 cm measured here.
    EXPECT_LE(f.ateMetres, 0.027);
    EXPECT_LT(f.largestJumpMetres, 0.05);
}

} // namespace tum_preset_road_test

namespace tum_preset_road_test {

// Gaps of different lengths from frame 57 of the slow stretch, in the middle of its fast turn:
// after the gap the tracker finds the camera in the map it built before, every frame from the
// first one placed again keeps a pose in that map, the trajectory the caller reads does not jump,
// and no frame far off is called "Tracking high". The ATE bounds hold the figures measured on this
// machine (2.1-2.5 cm) with a margin, and the largest jump stays within 5 cm (2.5-3.6 cm
// measured).
struct GapCase {
    size_t end; // the first frame given again
    double maxAteMetres;
    double maxJumpMetres;
};

class TumPresetRoadGap : public ::testing::TestWithParam<GapCase>
{
};

TEST_P(TumPresetRoadGap, RecoversIntoTheSameMapWithoutAJump)
{
    const GapCase& c = GetParam();
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    const std::vector<tumpreset::FrameRef> frames = tumpreset::framesOf({&stretch});
    constexpr size_t kWithheldBegin = 57;
    std::unique_ptr<bv::SparseTracker> tracker = tumpreset::presetTracker();
    RunRecord run;
    ASSERT_TRUE(tumpreset::runFrames(*tracker, frames, run, kWithheldBegin, c.end));
    const RunFigures f = tumpreset::figuresOf(run);
    const RunFigures far = tumpreset::figuresOf(run, kFarMetres, kFarDegrees);
    std::printf("gap 57-%zu: %zu posed of %zu, %zu relocalised, ATE %.2f cm, largest jump %.1f cm, "
                "far-off high %zu, high more than 5 cm or 3 deg off %zu\n",
                c.end, f.posed, f.frames, run.relocalisations, f.ateMetres * 100,
                f.largestJumpMetres * 100, far.confidentWrong, f.confidentWrong);
    EXPECT_EQ(run.mapStarts, 1u);
    EXPECT_GE(run.relocalisations, 1u) << "the frames after the gap are found in the map";
    size_t firstPlaced = run.frames.size();
    for (size_t i = c.end; i < run.frames.size() && firstPlaced == run.frames.size(); ++i)
        if (run.frames[i].posed)
            firstPlaced = i;
    ASSERT_LT(firstPlaced, run.frames.size()) << "no frame after the gap was placed";
    for (size_t i = firstPlaced; i < run.frames.size(); ++i)
        EXPECT_TRUE(run.frames[i].posed) << i;
    EXPECT_LE(f.largestJumpMetres, c.maxJumpMetres);
    EXPECT_EQ(far.confidentWrong, 0u);
    EXPECT_LE(f.ateMetres, c.maxAteMetres);
}

INSTANTIATE_TEST_SUITE_P(GapEnds, TumPresetRoadGap,
                         ::testing::Values(GapCase{80, 0.033, 0.05}, GapCase{84, 0.032, 0.05},
                                           GapCase{86, 0.031, 0.05}, GapCase{87, 0.031, 0.05},
                                           GapCase{88, 0.031, 0.05}, GapCase{90, 0.031, 0.05},
                                           GapCase{95, 0.031, 0.05}, GapCase{110, 0.03, 0.05},
                                           GapCase{125, 0.03, 0.05}),
                         [](const ::testing::TestParamInfo<GapCase>& info) {
                             return "EndingAt" + std::to_string(info.param.end);
                         });

} // namespace tum_preset_road_test

namespace tum_preset_road_test {

// Both stretches back to back, every frame, every second frame and every third frame: the camera
// turns two and three times as fast between frames (up to some 7 degrees a frame at the slow
// stretch's fastest turn taken three frames at a time), and the tracker keeps one map through
// it. A frame it loses in such a turn is found in the same map again (relocalisation) rather than
// starting a new one, every frame keeps a pose, and the trajectory the caller reads does not jump.
struct StepCase {
    size_t step;
    double maxAteMetres;
    // The most "Tracking high" frames more than 5 cm or 3 degrees from the truth, scored at the
    // camera's clock.
    size_t maxWrongHigh;
};

class TumPresetRoadSteps : public ::testing::TestWithParam<StepCase>
{
};

TEST_P(TumPresetRoadSteps, FasterTurnsKeepOneMapWithEveryFramePosed)
{
    const StepCase& c = GetParam();
    kvtest::TumStretch slow, fast;
    if (!slow.open(kvtest::TumStretch::slowStretchPath()) || !slow.hasGroundTruth() ||
        !fast.open(kvtest::TumStretch::fastStretchPath()) || !fast.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    const std::vector<tumpreset::FrameRef> frames = tumpreset::framesOf({&slow, &fast}, c.step);
    std::unique_ptr<bv::SparseTracker> tracker = tumpreset::presetTracker();
    RunRecord stamped;
    ASSERT_TRUE(tumpreset::runFrames(*tracker, frames, stamped));
    // Scored at the instant each colour image shows: the truth at its time less the camera's
    // clock offset against the motion capture.
    const double offset = tumpreset::cameraClockOffset(stamped);
    const RunRecord run = tumpreset::withTruthAtOffset(stamped, offset);
    const RunFigures f = tumpreset::figuresOf(run);
    const RunFigures far = tumpreset::figuresOf(run, kFarMetres, kFarDegrees);
    const RunFigures atStamps = tumpreset::figuresOf(stamped);
    const std::string name = "step " + std::to_string(c.step);
    record(name, run, f);
    std::printf("%s: clock offset %+.0f ms, high more than 10 cm or 6 deg off %zu; at the frames' "
                "own stamps %zu high more than 5 cm or 3 deg off, ATE %.2f cm\n",
                name.c_str(), 1000 * offset, far.confidentWrong, atStamps.confidentWrong,
                atStamps.ateMetres * 100);
    ::testing::Test::RecordProperty(name + " clock offset ms", int(std::lround(1000 * offset)));
    ::testing::Test::RecordProperty(name + " relocalisations", int(run.relocalisations));
    ::testing::Test::RecordProperty(name + " largest jump mm",
                                    int(std::lround(f.largestJumpMetres * 1000)));
    ::testing::Test::RecordProperty(name + " high 5 cm or 3 deg off", int(f.confidentWrong));
    EXPECT_EQ(run.mapStarts, 1u);
    EXPECT_EQ(f.posed, frames.size());
    EXPECT_TRUE(run.frames.front().posed) << "the first frame starts the map at its own pose";
    EXPECT_EQ(far.confidentWrong, 0u);
    // Most frames are called high, and few of those are more than 5 cm or 3 degrees off: 2 of
    // 215 every frame (frames 131 and 132 of the slower stretch, 5.3 cm off, tracked on a
    // keyframe made in a near-pure turn; frame 81 of its fastest turn is 2.9 degrees off), none
    // of 126 and 89 at two and three times the turn rate. Scored at the frames' own stamps, 7, 0
    // and 1 were.
    ASSERT_GT(f.high, frames.size() / 2);
    EXPECT_LE(double(f.confidentWrong), kMaxWrongHighShare * double(f.high));
    EXPECT_LE(f.confidentWrong, c.maxWrongHigh);
    EXPECT_LE(f.largestJumpMetres, 0.05);
    EXPECT_LE(f.ateMetres, c.maxAteMetres);
}

INSTANTIATE_TEST_SUITE_P(FrameSteps, TumPresetRoadSteps,
                         ::testing::Values(StepCase{1, 0.025, 2}, StepCase{2, 0.03, 0},
                                           StepCase{3, 0.035, 0}),
                         [](const ::testing::TestParamInfo<StepCase>& info) {
                             return "Every" + std::to_string(info.param.step);
                         });

} // namespace tum_preset_road_test

namespace tum_preset_road_test {

// The camera's clock offset the scoring fits is the one the poses were taken at: poses that are
// the truth (turned and moved as a whole, as a map of its own starts) at each frame's time less a
// known offset give that offset back, and the truth taken there leaves no frame off.
TEST(TumPresetRoadClock, TheFittedOffsetIsTheOneThePosesWereTakenAt)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    const std::vector<tumpreset::FrameRef> frames = tumpreset::framesOf({&stretch});
    Eigen::Isometry3d mapFromWorld = Eigen::Isometry3d::Identity();
    mapFromWorld.linear() =
        Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    mapFromWorld.translation() = Eigen::Vector3d(0.3, -1.2, 0.5);
    for (const int milliseconds : {-30, 0, 14, 41}) {
        const double offset = 0.001 * milliseconds;
        RunRecord run;
        for (const tumpreset::FrameRef& frame : frames) {
            tumpreset::FrameRecord r;
            r.time = stretch.frame(frame.index).colourTime;
            r.stretch = &stretch;
            Pose3f taken, stamped;
            if (!stretch.groundTruthPose(r.time - offset, taken) ||
                !stretch.groundTruthPose(r.time, stamped))
                continue;
            r.posed = r.high = r.hasTruth = true;
            r.estimated = mapFromWorld * tumpreset::isometryOf(taken);
            r.truth = tumpreset::isometryOf(stamped);
            run.frames.push_back(r);
        }
        ASSERT_GT(run.frames.size(), frames.size() / 2);
        const double fitted = tumpreset::cameraClockOffset(run);
        EXPECT_NEAR(fitted, offset, 5e-4) << milliseconds << " ms";
        // Within a millimetre and 0.05 degrees on every frame (float poses).
        const RunFigures f =
            tumpreset::figuresOf(tumpreset::withTruthAtOffset(run, fitted), 1e-3, 0.05);
        EXPECT_EQ(f.posedWrong, 0u) << milliseconds << " ms";
        // Taken at the stamps instead, the turns leave frames more than a degree off once the
        // offset is large.
        if (std::abs(milliseconds) >= 30) {
            EXPECT_GT(tumpreset::figuresOf(run, 0.05, 1.0).posedWrong, 0u) << milliseconds << " ms";
        }
    }
}

} // namespace tum_preset_road_test
