/*
 * Runs the trajectory evaluator on synthetic motions whose true answer is known and compares
 * results, JSON and written files with it. A test fills a fake reference with poses, a kind number
 * and settings, wraps an estimate as recorded poses, and passes both to evaluate() with the list
 * indices to process: 0 for the raw list, 1 for the finalized one. Results, last alignment options
 * and JSON are then read from the evaluator, so evaluate() has to come first. The last two tests
 * call the frame counting and the time selection directly, without a reference.
 */
#include "alignment_scene.h"
#include "evaluation_reference_fake.h"

#include "evaluation/TrajectoryEvaluator.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// The evaluator's routines by reference kind, on the synthetic hand-held motion.

namespace {

using namespace alignment_test;
using evaluation_test::FakeReference;

// Poses 5 ms apart from 100.0 s with unrotated orientation and independent noise of sigma metres
// per axis. The seed is fixed and the generator starts afresh in each call, so runs repeat
// exactly. A sigma of 0 gives exact zero translations, which is how the tests build a still
// reference.
bv::PoseTrajectory stillWithNoise(int count, double sigma)
{
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, sigma);
    bv::PoseTrajectory out;
    for (int i = 0; i < count; ++i) {
        StampedPose s;
        s.timestamp = 100.0 + 0.005 * i;
        s.pose = Pose3f::fromTranslation(float(noise(random)), float(noise(random)),
                                         float(noise(random)));
        out.push_back(s);
    }
    return out;
}

// Wraps pose lists as a recording. The accuracy flags need one entry per raw pose, in the same
// order; all are set here, so a frame counts as low quality only where a test clears its flag.
bv::RecordedTrajectoryPoses recorded(const bv::PoseTrajectory& raw,
                                     const bv::PoseTrajectory& finalized = {})
{
    bv::RecordedTrajectoryPoses out;
    out.raw = raw;
    out.finalized = finalized;
    out.rawHighAccuracy.assign(raw.size(), true);
    out.sensorKind = 0;
    return out;
}

// The name is also the sub-folder in which the file tests expect the output, so changing it breaks
// their paths.
bv::TrajectoryEvaluatorOptions trackedOptions()
{
    bv::TrajectoryEvaluatorOptions options;
    options.evaluateFrameQuality = true;
    options.trajectoryName = "tracked";
    return options;
}

// With no reference poses evaluate() leaves no results object at all and the JSON stays null. This
// differs from a list that fails later, which still has a results object to inspect.
TEST(TrajectoryEvaluator, AnEmptyReferenceFailsBeforeAnyReset)
{
    FakeReference reference;
    bv::TrajectoryEvaluator evaluator(trackedOptions());
    EXPECT_FALSE(evaluator.evaluate(reference, recorded(movingTrajectory(100)), {0}));
    EXPECT_EQ(evaluator.rawResults(), nullptr);
    EXPECT_TRUE(evaluator.toJson().isNull());
}

TEST(TrajectoryEvaluator, KindsAndLists)
{
    FakeReference reference;
    reference.referencePoses = movingTrajectory(50);
    struct Case {
        std::string name;
        std::int32_t kind;
        std::vector<std::int32_t> lists;
        bool withFinalized;
        bool ok;
    };
    // Success depends on the kind and the lists together. Kind 2 passes only while no list is
    // requested, kind 7 is refused, and list 1 fails because recorded() was given no finalized
    // poses. Index 5 names no list and is skipped, which leaves nothing to do and counts as
    // success.
    const Case cases[] = {
        {"kind 2, nothing asked", 2, {}, false, true},
        {"kind 2, a list asked", 2, {0}, false, false},
        {"kind 7", 7, {0}, false, false},
        {"no list of the asked kind", 1, {1}, false, false},
        {"other indices are ignored", 1, {5}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reference.referenceKind = c.kind;
        // A new evaluator for each case, so no result carries over from the previous one.
        bv::TrajectoryEvaluator evaluator(trackedOptions());
        EXPECT_EQ(evaluator.evaluate(reference, recorded(stillWithNoise(200, 1e-3)), c.lists),
                  c.ok);
    }
}

TEST(TrajectoryEvaluator, StillDeviceWithNoiseOnly)
{
    FakeReference reference;
    reference.referenceKind = 1;
    reference.referencePoses = stillWithNoise(10, 0.0);
    const bv::PoseTrajectory noisy = stillWithNoise(2000, 1e-3);
    bv::TrajectoryEvaluator evaluator(trackedOptions());
    ASSERT_TRUE(evaluator.evaluate(reference, recorded(noisy), {0}));
    const auto results = evaluator.rawResults();
    ASSERT_NE(results, nullptr);
    // The reference has ten poses over 0.045 s and the estimate 2000 over about 10 s, yet the
    // result holds one reference pose per estimated pose: the still pose is repeated at the
    // estimate's times.
    EXPECT_EQ(results->referencePoses.size(), noisy.size());
    EXPECT_EQ(results->referencePoses[7].pose.m[9], 0.0f);
    // The noise is all error: about sqrt(3) mm of RMS, and most of it is jitter.
    EXPECT_NEAR(results->alignment.rmseTranslationError, std::sqrt(3.0) * 1e-3, 2e-4);
    // The length of a 3-D vector whose components are independent normals of sigma 1 mm has a
    // median of 1.5382 mm, below its RMS of 1.732 mm.
    EXPECT_NEAR(results->jitter.medianNorm, 1.5382e-3, 2e-4);
    // A still reference has no motion to match clocks by, so the alignment runs without a time
    // shift.
    EXPECT_EQ(evaluator.lastAlignmentOptions().maxTimeShift, 0.0);
    // No frame quality for the still device; no relative motion.
    EXPECT_EQ(results->frameQuality.numTrackerFrames, -1);
}

TEST(TrajectoryEvaluator, RawAndFinalizedListsEachGetTheirResults)
{
    FakeReference reference;
    reference.referenceKind = 1;
    reference.referencePoses = stillWithNoise(10, 0.0);
    bv::TrajectoryEvaluatorOptions options = trackedOptions();
    // A window that holds no raw sample, but the finalized list (later) has some.
    options.startTime = 200.0;
    // Raw samples span 100.0 to 100.495 s and these, once shifted, 250.0 to 251.995 s, so a start
    // time of 200 s separates the two lists completely.
    bv::PoseTrajectory later = stillWithNoise(400, 1e-3);
    for (StampedPose& s : later)
        s.timestamp += 150.0;
    bv::TrajectoryEvaluator evaluator(options);
    // One failing list makes the whole call return false, but the remaining list is still
    // evaluated. Callers therefore have to look at the results per list and not only at the return
    // value.
    EXPECT_FALSE(evaluator.evaluate(reference, recorded(stillWithNoise(100, 1e-3), later), {0, 1}));
    ASSERT_NE(evaluator.rawResults(), nullptr);
    ASSERT_NE(evaluator.finalizedResults(), nullptr);
    EXPECT_TRUE(evaluator.rawResults()->estimated.empty());
    EXPECT_FALSE(evaluator.finalizedResults()->estimated.empty());
    EXPECT_FALSE(std::isnan(evaluator.finalizedResults()->alignment.rmseTranslationError));
    const kvjson::Json json = evaluator.toJson();
    EXPECT_TRUE(json.hasMember("rawTrajectoryMetrics"));
    EXPECT_TRUE(json.hasMember("finalizedTrajectoryMetrics"));
    // Both the failed raw list and an index without a list yield a NaN result, so a caller can
    // test for NaN without checking the index first.
    EXPECT_TRUE(std::isnan(evaluator.alignmentResult(0).rmseTranslationError));
    EXPECT_TRUE(std::isnan(evaluator.alignmentResult(3).rmseTranslationError));
}

TEST(TrajectoryEvaluator, SparsePoseFileWithAPoseOutsideTheEstimateFails)
{
    const bv::PoseTrajectory estimate = movingTrajectory(300); // 10 .. 12.99 s
    FakeReference reference;
    reference.referenceKind = 3;
    reference.referenceSettings.sparseReference = true;
    // Takes the estimate's own samples 5, 35, up to 245, that is 10.05 to 12.45 s. Each reference
    // pose therefore has an exact counterpart, and the error left is only rounding.
    for (int i = 0; i < 9; ++i)
        reference.referencePoses.push_back(estimate[std::size_t(30 * i + 5)]);
    bv::TrajectoryEvaluator evaluator(trackedOptions());
    ASSERT_TRUE(evaluator.evaluate(reference, recorded(estimate), {0}));
    // The estimate is reduced to the nine reference times instead of the reference being brought
    // to the 300 estimated ones.
    EXPECT_EQ(evaluator.rawResults()->estimated.size(), 9u);
    EXPECT_LT(evaluator.rawResults()->alignment.rmseTranslationError, 1e-5);
    EXPECT_TRUE(evaluator.lastAlignmentOptions().initialWorldFromFirstPoses);
    // The jitter ran: nine samples give no value (NaN norms) and zero maxima.
    EXPECT_EQ(evaluator.rawResults()->jitter.maxSubSequenceMeanNorm, 0.0);

    reference.referencePoses.back().timestamp = 13.5; // beyond the estimate
    bv::TrajectoryEvaluator failing(trackedOptions());
    EXPECT_FALSE(failing.evaluate(reference, recorded(estimate), {0}));
    // NaN is the untouched value, while a jitter run on too few samples leaves 0.0 as above. That
    // difference shows that the failure came before the jitter step.
    EXPECT_TRUE(std::isnan(failing.rawResults()->jitter.maxSubSequenceMeanNorm)); // no jitter
    EXPECT_TRUE(std::isnan(failing.lastAlignmentOptions().resamplePeriod)); // unchanged
}

TEST(TrajectoryEvaluator, GroundTruthRecoversOffsetAndDevice)
{
    // The known answer: a world transform with a 20 degree turn, a device transform with an 8
    // degree turn, scale 1, and a clock offset of 0.2 s.
    const TruthBlocks truth = {isometryOf(20 * kDegree, {0.3, 0.1, 0.9}, {0.4, 0.2, -0.1}),
                               isometryOf(8 * kDegree, {0.2, 1.0, 0.1}, {0.02, -0.03, 0.01}),
                               1.0, 0.2};
    FakeReference reference;
    reference.referencePoses = movingTrajectory(800);
    reference.referenceSettings.minOverlap = 2.0;
    reference.derivedIntervals = true;
    reference.intervals = {{12.0, 14.0}};
    bv::TrajectoryEvaluatorOptions options = trackedOptions();
    options.stationaryWindows = {0.033, 0.333};
    bv::TrajectoryEvaluator evaluator(options);
    ASSERT_TRUE(evaluator.evaluate(
        reference, recorded(coupledTrajectory(reference.referencePoses, truth)), {0}));
    const bv::TrajectoryAlignmentResult& a = evaluator.rawResults()->alignment;
    EXPECT_NEAR(a.time1FromTime0, 0.2, 1e-4);
    // The transpose of the estimated rotation times the true one is the rotation left between
    // them; its angle is the error, independent of the axis.
    EXPECT_LT(Eigen::AngleAxisd(isometryOf(a.device0FromDevice1).linear().transpose() *
                                truth.device0FromDevice1.linear())
                  .angle(),
              0.01 * kDegree);
    // The reference receives the offset with the opposite sign, since it converts times in the
    // other direction than the alignment result does.
    EXPECT_NEAR(reference.lastTimeOffset, -a.time1FromTime0, 1e-12);
    EXPECT_EQ(evaluator.rawResults()->floatMetrics.windows.size(), 2u);
    EXPECT_FALSE(evaluator.rawResults()->floatMetrics.windows[0].times.empty());
    const bv::FrameQuality& quality = evaluator.rawResults()->frameQuality;
    EXPECT_EQ(quality.numTrackerFrames, 800);
    EXPECT_EQ(quality.numTrackedFramesWithHighQuality, 800);
    EXPECT_EQ(quality.percentTrackedFrames, 100.0f);
    EXPECT_EQ(quality.numInitializationFrames, -1);
    EXPECT_EQ(evaluator.toJson()["rawTrajectoryMetrics"]["floatMetrics"]["__comment"].stringValue(),
              "not populated because floatFilePrefix was not specified.");
}

// The tracker's world 10 cm along x from the reference's, the device the reference's own.
TruthBlocks shiftedWorld()
{
    return {isometryOf(0.0, {0, 0, 1}, {0.1, 0, 0}), isometryOf(0.0, {0, 0, 1}, {0, 0, 0}), 1.0,
            0.0};
}

// Four seconds of the hand-held motion, the device taken as the reference's.
FakeReference identityDeviceReference()
{
    FakeReference reference;
    reference.referencePoses = movingTrajectory(400);
    reference.referenceSettings.minOverlap = 1.0;
    reference.referenceSettings.deviceIsIdentity = true;
    return reference;
}

// An empty output folder of this process with its "tracked" sub-folder.
std::filesystem::path freshOutputDirectory(const std::string& name)
{
    const std::filesystem::path directory = std::filesystem::path(MARAVEL_TEST_TMP_DIR) /
                                            (name + "_" + std::to_string(::getpid()));
    // Leftovers go first, because one test asserts that the sub-folder is empty after an
    // evaluation. The process id in the name keeps test processes running at the same time apart.
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory / "tracked");
    return directory;
}

TEST(TrajectoryEvaluator, StationaryCsvFilesOnlyWithAPrefix)
{
    const TruthBlocks truth = shiftedWorld();
    FakeReference reference = identityDeviceReference();
    reference.derivedIntervals = true;
    reference.intervals = {{11.0, 13.0}};
    const std::filesystem::path directory = freshOutputDirectory("evaluator_csv");
    bv::TrajectoryEvaluatorOptions options = trackedOptions();
    options.outputDirectory = directory.string();
    options.stationaryWindows = {0.033};
    const bv::RecordedTrajectoryPoses tracker =
        recorded(coupledTrajectory(reference.referencePoses, truth));

    bv::TrajectoryEvaluator without(options);
    ASSERT_TRUE(without.evaluate(reference, tracker, {0}));
    // The JSON is built and dropped on purpose: the folder has to stay empty after this step as
    // well as after evaluate().
    without.toJson();
    EXPECT_TRUE(std::filesystem::is_empty(directory / "tracked"));

    options.floatFilePrefix = "live";
    bv::TrajectoryEvaluator with(options);
    ASSERT_TRUE(with.evaluate(reference, tracker, {0}));
    const kvjson::Json floatMetrics = with.toJson()["rawTrajectoryMetrics"]["floatMetrics"];
    // The JSON holds a path relative to the output directory, made of the trajectory name, the
    // prefix and the window length, not the values themselves.
    const std::string name = "tracked/live.results.float.stationaryOpticalFlowError_0.033sec.csv";
    EXPECT_EQ(floatMetrics["stationaryOpticalFlowError_0.033sec"].stringValue(), name);
    EXPECT_TRUE(std::filesystem::exists(directory / name));
    std::filesystem::remove_all(directory);
}

// The per-window relative errors the reference asks for go to their own file beside the
// stationary ones, one line a window, and never into the JSON.
TEST(TrajectoryEvaluator, RelativeErrorWindowsGoToTheirOwnFile)
{
    FakeReference reference = identityDeviceReference();
    // 1 s windows; no pair of samples lies 60 s apart.
    reference.referenceSettings.relativeErrorWindows = {1.0, 60.0};
    bv::PoseTrajectory tracked = coupledTrajectory(reference.referencePoses, shiftedWorld());
    // A sway of 1 cm amplitude at 3 rad/s along world x. Being time dependent, it cannot be
    // absorbed by a fixed alignment, and over 1 s it changes by up to 2 * 0.01 * sin(1.5), about 2
    // cm, well above the 1 mm checked below.
    for (StampedPose& s : tracked)
        s.pose = Pose3f::fromTranslation(0.01f * float(std::sin(3.0 * s.timestamp)), 0.0f, 0.0f) * s.pose;

    const std::filesystem::path directory = freshOutputDirectory("evaluator_windows");
    bv::TrajectoryEvaluatorOptions options = trackedOptions();
    options.outputDirectory = directory.string();
    options.floatFilePrefix = "live";
    bv::TrajectoryEvaluator evaluator(options);
    ASSERT_TRUE(evaluator.evaluate(reference, recorded(tracked), {0}));
    const std::string json = evaluator.toJson().dump();
    // The first letter is left out so that the search finds the word with either a capital or a
    // small r.
    EXPECT_EQ(json.find("elativeErrorWindow"), std::string::npos);
    EXPECT_EQ(json.find("rmsTranslation"), std::string::npos);

    const bv::TrajectoryAlignmentResult alignment = evaluator.alignmentResult(0);
    // The 60 s window keeps its entry although the motion lasts only 3.99 s, so results stay in
    // the order of the requested windows.
    ASSERT_EQ(alignment.relativeErrorWindowResults.size(), 2u);
    const bv::RelativeErrorWindowResult& window = alignment.relativeErrorWindowResults[0];
    ASSERT_GT(window.segmentCount, 0.0);
    EXPECT_GT(window.rmsTranslation, 1e-3) << "the sway shows in the 1 s motions";

    std::ifstream in(directory / "tracked/live.results.relativeErrorWindows.csv");
    ASSERT_TRUE(bool(in));
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, ',');)
            fields.push_back(field);
        lines.push_back(fields);
    }
    ASSERT_EQ(lines.size(), 3u) << "a header and a line a window";
    ASSERT_EQ(lines[0].size(), 8u);
    EXPECT_EQ(lines[0][0], "windowLength");
    EXPECT_EQ(lines[0][2], "rmsTranslation");
    ASSERT_EQ(lines[1].size(), 8u);
    EXPECT_DOUBLE_EQ(std::stod(lines[1][0]), 1.0);
    EXPECT_DOUBLE_EQ(std::stod(lines[1][1]), window.segmentCount);
    EXPECT_NEAR(std::stod(lines[1][2]), window.rmsTranslation, 1e-6);
    EXPECT_NEAR(std::stod(lines[1][5]), window.rmsRotation, 1e-6);
    ASSERT_EQ(lines[2].size(), 8u);
    EXPECT_DOUBLE_EQ(std::stod(lines[2][0]), 60.0);
    // Compared as text, since a parsed NaN would not equal anything.
    EXPECT_EQ(lines[2][2], "nan") << "a window without a segment";
    std::filesystem::remove_all(directory);
}

TEST(TrajectoryEvaluator, FrameQualityCounts)
{
    bv::RecordedTrajectoryPoses trajectory = recorded(stillWithNoise(10, 0.0));
    trajectory.rawHighAccuracy[3] = false;
    trajectory.failedFrameTimes = {100.012, 100.5};
    bv::TrajectoryEvaluator tracked(trackedOptions());
    // Both ends count: samples 0 to 6 (100.000 to 100.030 s) are tracked and the failure at
    // 100.012 s lies inside, giving 8 frames. Sample 3 has its flag cleared, so 6 of 8 are high
    // quality (75 %) and 7 of 8 tracked (87.5 %).
    const bv::FrameQuality q = tracked.computeFrameQuality(100.0, 100.03, trajectory);
    EXPECT_EQ(q.numTrackerFrames, 7 + 1);
    EXPECT_EQ(q.numTrackedFramesWithHighQuality, 6);
    EXPECT_EQ(q.numTrackerFailedFrames, 1);
    EXPECT_FLOAT_EQ(q.percentTrackedFramesWithHighQuality, 75.0f);
    EXPECT_FLOAT_EQ(q.percentTrackedFrames, 87.5f);

    // A range without frames gives a count of 0, but percentages of NaN, as there is nothing to
    // divide by.
    const bv::FrameQuality empty = tracked.computeFrameQuality(0.0, 1.0, trajectory);
    EXPECT_EQ(empty.numTrackerFrames, 0);
    EXPECT_EQ(empty.numInitializationFrames, -1);
    EXPECT_TRUE(std::isnan(empty.percentTrackedFrames));

    bv::TrajectoryEvaluatorOptions predictedOptions;
    predictedOptions.trajectoryName = "predicted";
    const bv::TrajectoryEvaluator predicted(predictedOptions);
    // The range holds all ten poses and both failures, so -1 here means that nothing was counted,
    // unlike the 0 above.
    const bv::FrameQuality none = predicted.computeFrameQuality(100.0, 101.0, trajectory);
    EXPECT_EQ(none.numTrackerFrames, -1);
    EXPECT_EQ(none.numTrackerFailedFrames, -1);
    EXPECT_TRUE(std::isnan(none.percentTrackedFramesWithHighQuality));
}

TEST(TrajectoryEvaluator, TimeRangeSelection)
{
    const bv::PoseTrajectory t = stillWithNoise(10, 0.0); // 100.000 .. 100.045
    // Both bounds are inclusive: 100.010, 100.015 and 100.020 s are kept, samples 2 to 4.
    const bv::PoseTrajectory middle = bv::TrajectoryEvaluator::selectTimeRange(t, 100.01, 100.02);
    ASSERT_EQ(middle.size(), 3u);
    EXPECT_EQ(middle.front().timestamp, t[2].timestamp);
    EXPECT_EQ(middle.back().timestamp, t[4].timestamp);
    EXPECT_TRUE(bv::TrajectoryEvaluator::selectTimeRange(t, 200.0, 300.0).empty());
}

} // namespace
