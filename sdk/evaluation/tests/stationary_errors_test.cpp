#include "alignment_scene.h"

#include "evaluation/StationaryErrors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// Jitter, stationary intervals and stationary relative errors.

namespace {

using namespace alignment_test;

constexpr double kRate = 200.0;

StampedPose sampleOf(double t, const Eigen::Isometry3d& pose)
{
    StampedPose s;
    s.timestamp = t;
    s.pose = pose3fOf(pose);
    return s;
}

// A smooth path: slow circles of a few decimetres.
Eigen::Isometry3d smoothPose(double t)
{
    return isometryOf(0.2 * std::sin(0.5 * t), Eigen::Vector3d::UnitY(),
                      {0.3 * std::sin(0.4 * t), 0.2 * std::cos(0.3 * t), 0.1 * t});
}

// An alignment result comparing the smooth path with itself plus white noise of per-axis sigma.
bv::TrajectoryAlignmentResult noisyComparison(int count, double sigma, unsigned seed = 5)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    bv::TrajectoryAlignmentResult result;
    result.world1FromWorld0 = Pose3f::identity();
    result.device0FromDevice1 = Pose3f::identity();
    result.scaleWorld1FromWorld0 = 1.0;
    for (int i = 0; i < count; ++i) {
        const double t = i / kRate;
        Eigen::Isometry3d tracked = smoothPose(t);
        tracked.translation() += Eigen::Vector3d(noise(random), noise(random), noise(random));
        result.comparedTrajectory0.times.push_back(t);
        result.comparedTrajectory0.samples.push_back(sampleOf(t, smoothPose(t)));
        result.comparedTrajectory1.times.push_back(t);
        result.comparedTrajectory1.samples.push_back(sampleOf(t, tracked));
    }
    return result;
}

TEST(Jitter, WhiteNoiseOfKnownSigma)
{
    // |n| of 3-D noise with per-axis sigma has the median 1.5382 sigma; the 0.2 s kernel keeps
    // the smooth path and removes next to none of the noise.
    const double sigma = 1e-3;
    const bv::JitterNorms jitter =
        bv::computeJitter(noisyComparison(4000, sigma), 1.0 / kRate, 0.2, 5.0);
    EXPECT_NEAR(jitter.medianNorm, 1.5382 * sigma, 0.1 * 1.5382 * sigma);
    EXPECT_NEAR(jitter.meanNorm, 1.5958 * sigma, 0.1 * 1.5958 * sigma);
    EXPECT_GE(jitter.maxSubSequenceMedianNorm, jitter.medianNorm);
    EXPECT_GE(jitter.maxSubSequenceMeanNorm, jitter.meanNorm * 0.95);
    EXPECT_LT(jitter.maxSubSequenceMeanNorm, jitter.meanNorm * 1.2);
}

TEST(Jitter, TooShortOrUnsetPeriod)
{
    // d = ceil(4 · 0.2 / 0.005) = 160: 321 samples are the least that give one value.
    const bv::JitterNorms none = bv::computeJitter(noisyComparison(320, 1e-3), 0.005, 0.2, 5.0);
    EXPECT_TRUE(std::isnan(none.medianNorm));
    EXPECT_TRUE(std::isnan(none.meanNorm));
    EXPECT_EQ(none.maxSubSequenceMedianNorm, 0.0);
    EXPECT_EQ(none.maxSubSequenceMeanNorm, 0.0);
    const bv::JitterNorms one = bv::computeJitter(noisyComparison(321, 1e-3), 0.005, 0.2, 5.0);
    EXPECT_FALSE(std::isnan(one.medianNorm));
    EXPECT_EQ(one.maxSubSequenceMedianNorm, 0.0); // fewer values than a 5 s sub-sequence
    const bv::JitterNorms unset =
        bv::computeJitter(noisyComparison(2000, 1e-3), std::nan(""), 0.2, 5.0);
    EXPECT_TRUE(std::isnan(unset.medianNorm));
    EXPECT_TRUE(std::isnan(unset.maxSubSequenceMeanNorm));
    // A kernel or a sub-sequence far wider than the run (beyond any integer count of samples)
    // gives what a short run gives, without sizing anything by the setting.
    const bv::JitterNorms wide = bv::computeJitter(noisyComparison(2000, 1e-3), 0.005, 1e30, 5.0);
    EXPECT_TRUE(std::isnan(wide.medianNorm));
    EXPECT_EQ(wide.maxSubSequenceMedianNorm, 0.0);
    const bv::JitterNorms longWindow = bv::computeJitter(noisyComparison(2000, 1e-3), 0.005, 0.2, 1e300);
    EXPECT_FALSE(std::isnan(longWindow.medianNorm));
    EXPECT_EQ(longWindow.maxSubSequenceMedianNorm, 0.0);
    EXPECT_EQ(longWindow.maxSubSequenceMeanNorm, 0.0);
}

// Samples 10 ms apart turning about y at the given centre-point flow speeds, px/s (one per step).
bv::PoseTrajectory trajectoryOfSpeeds(const std::vector<double>& speeds)
{
    const double dt = 0.01;
    bv::PoseTrajectory out;
    double angle = 0.0;
    out.push_back(sampleOf(0.0, Eigen::Isometry3d::Identity()));
    for (std::size_t i = 0; i < speeds.size(); ++i) {
        angle += std::atan(speeds[i] * dt / 275.0);
        out.push_back(sampleOf(dt * double(i + 1),
                               isometryOf(angle, Eigen::Vector3d::UnitY(), {0, 0, 0})));
    }
    return out;
}

std::vector<double> repeated(double speed, int steps)
{
    return std::vector<double>(std::size_t(steps), speed);
}

std::vector<double> operator+(std::vector<double> a, const std::vector<double>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StationaryIntervals, Hysteresis)
{
    struct Case {
        std::string name;
        std::vector<double> speeds;
        std::vector<std::pair<double, double>> intervals;
    };
    const Case cases[] = {
        {"still, moving, still", repeated(0, 100) + repeated(300, 100) + repeated(0, 100),
         {{0.01, 1.01}, {2.01, 3.0}}},
        {"between the thresholds never starts", repeated(100, 100), {}},
        {"a blip that settles within 0.05 s stays inside",
         repeated(0, 100) + repeated(200, 2) + repeated(0, 100), {{0.01, 2.02}}},
        {"below 150 keeps it open", repeated(0, 100) + repeated(120, 50), {{0.01, 1.5}}},
        {"a start followed by 150 within 0.3 s is no start",
         repeated(0, 20) + repeated(200, 50) + repeated(0, 60), {{0.71, 1.3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::StationaryIntervals out = {{5.0, 6.0}};
        bv::detectStationaryIntervals(trajectoryOfSpeeds(c.speeds), out);
        ASSERT_EQ(out.size(), c.intervals.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_NEAR(out[i].start, c.intervals[i].first, 0.05);
            EXPECT_NEAR(out[i].end, c.intervals[i].second, 0.05);
        }
    }
    bv::StationaryIntervals out = {{5.0, 6.0}};
    bv::detectStationaryIntervals(
        {sampleOf(0.0, Eigen::Isometry3d::Identity()), sampleOf(0.005, smoothPose(1.0))}, out);
    EXPECT_TRUE(out.empty()); // no record 0.01 s after the first sample

    // The reference configuration's rebuild: a list is made when there is none.
    std::shared_ptr<MotionSegmentList> segments;
    bv::rebuildMotionSegments(segments, trajectoryOfSpeeds(repeated(0, 100) + repeated(300, 50)));
    ASSERT_NE(segments, nullptr);
    ASSERT_EQ(segments->intervals.size(), 1u);
    EXPECT_NEAR(segments->intervals[0].end, 1.01, 0.05);
}

TEST(StationaryErrors, TimeWeightedMean)
{
    // Pairs with a zero value do not count: (1 + 3)/2 · 1 over 1 s.
    EXPECT_DOUBLE_EQ(bv::timeWeightedMean({0, 1, 2, 3}, {1, 3, 0, 5}), 2.0);
    EXPECT_TRUE(std::isnan(bv::timeWeightedMean({}, {})));
    EXPECT_TRUE(std::isnan(bv::timeWeightedMean({0, 1}, {0, 1})));
}

// A still reference and a tracker that wobbles by a small rotation: every window sees flow.
struct StillScene {
    bv::PoseTrajectory reference, estimated;
    bv::TrajectoryAlignmentResult alignment;
    StillScene()
    {
        for (int i = 0; i <= 400; ++i) {
            const double t = i / kRate;
            reference.push_back(sampleOf(t, Eigen::Isometry3d::Identity()));
            estimated.push_back(sampleOf(
                t, isometryOf(0.002 * std::sin(40.0 * t), Eigen::Vector3d::UnitX(), {0, 0, 0})));
        }
        alignment.world1FromWorld0 = Pose3f::identity();
        alignment.device0FromDevice1 = Pose3f::identity();
        alignment.scaleWorld1FromWorld0 = 1.0;
        alignment.time1FromTime0 = 0.0;
    }
};

TEST(StationaryErrors, WindowsAreasAndAggregate)
{
    const StillScene scene;
    const bv::StationaryIntervals intervals = {{0.5, 1.5}};
    const std::vector<double> windows = {0.033, 0.066, 0.166, 0.333};
    const bv::StationaryErrors errors = bv::computeStationaryErrors(
        scene.estimated, scene.reference, &intervals, scene.alignment, windows);
    ASSERT_EQ(errors.windows.size(), 4u);
    double expected = 0.0;
    const double weights[] = {0.3, 0.3, 0.0, 0.4};
    for (std::size_t j = 0; j < 4; ++j) {
        const bv::StationaryWindowResult& w = errors.windows[j];
        EXPECT_EQ(w.window, windows[j]);
        ASSERT_FALSE(w.times.empty());
        EXPECT_GE(w.times.front(), 0.5);
        EXPECT_LE(w.times.back(), 1.5);
        EXPECT_GT(w.areaUnderCurve, 0.0);
        expected += weights[j] * w.areaUnderCurve;
        // At most half a window after the start the sample is not stationary.
        for (std::size_t i = 0; i < w.times.size(); ++i) {
            if (w.times[i] <= 0.5 + w.window / 2) {
                EXPECT_EQ(w.stationaryFlowErrors[i], 0.0) << w.times[i];
            } else if (w.flowErrors[i] > 0.0) {
                EXPECT_GT(w.stationaryFlowErrors[i], 0.0) << w.times[i];
            }
        }
    }
    EXPECT_DOUBLE_EQ(errors.aggregatedAreaUnderCurve, expected);

    // Without an interval list nothing is evaluated: every area and the aggregate are NaN.
    const bv::StationaryErrors none = bv::computeStationaryErrors(
        scene.estimated, scene.reference, nullptr, scene.alignment, windows);
    EXPECT_TRUE(std::isnan(none.windows[0].areaUnderCurve));
    EXPECT_TRUE(std::isnan(none.aggregatedAreaUnderCurve));
    // Only unweighted windows: an aggregate of 0.
    const bv::StationaryErrors unweighted = bv::computeStationaryErrors(
        scene.estimated, scene.reference, &intervals, scene.alignment, {0.166});
    EXPECT_EQ(unweighted.aggregatedAreaUnderCurve, 0.0);
}

TEST(StationaryErrors, CsvFilesUnderTheTrajectoryFolder)
{
    const StillScene scene;
    const bv::StationaryIntervals intervals = {{0.5, 1.5}};
    const bv::StationaryErrors errors = bv::computeStationaryErrors(
        scene.estimated, scene.reference, &intervals, scene.alignment, {0.033});
    const std::filesystem::path directory =
        std::filesystem::path(MARAVEL_TEST_TMP_DIR) / "stationary_errors_csv";
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory / "tracked");
    const kvjson::Json json =
        bv::writeStationaryOutputs(errors, directory.string(), "tracked/live.results.");
    const std::string name = "tracked/live.results.float.stationaryOpticalFlowError_0.033sec.csv";
    EXPECT_EQ(json["stationaryOpticalFlowError_0.033sec"].stringValue(), name);
    EXPECT_EQ(json["stationaryOpticalFlowErrorNormAreaUnderCurve_0.033sec"].numberValue(),
              errors.windows[0].areaUnderCurve);
    EXPECT_TRUE(json.hasMember("aggregatedStationaryOpticalFlowErrorNormAreaUnderCurve"));
    std::ifstream file(directory / name);
    ASSERT_TRUE(file);
    std::string line;
    ASSERT_TRUE(std::getline(file, line));
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.6f,%.6f", errors.windows[0].times[0],
                  errors.windows[0].stationaryFlowErrors[0]);
    EXPECT_EQ(line, expected);
    std::size_t lines = 1;
    while (std::getline(file, line))
        ++lines;
    EXPECT_EQ(lines, errors.windows[0].times.size());

    // A folder that does not exist: the member still names the file, none is written.
    bv::StationaryErrors one = errors;
    const kvjson::Json missing =
        bv::writeStationaryOutputs(one, (directory / "absent").string(), "tracked/x.");
    EXPECT_EQ(missing["stationaryRelativeRotationError_0.033sec"].stringValue(),
              "tracked/x.float.stationaryRelativeRotationError_0.033sec.csv");
    EXPECT_FALSE(std::filesystem::exists(directory / "absent"));
    std::filesystem::remove_all(directory);
}

} // namespace
