// The private API's metrics call on a small synthetic ground truth: a device held still, moved,
// held still and moved again. The stationary errors get the still intervals the motion-segment
// rebuilder finds in the aligned ground truth; descriptions and options that evaluate nothing
// say why in the log.

#include "xr/engine/GroundTruthReference.h"
#include "xr/engine/MetricsComputation.h"

#include "MetricsTestFiles.h"

#include "base/Exception.h"
#include "base/options/JsonOptions.h"
#include "calibration/groundtruth/GroundTruthConfig.h"
#include "calibration/groundtruth/GroundTruthData.h"

#include <kvtest/ScratchFolder.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

using kvjson::Json;
using xrenginetest::poseOf;
using xrenginetest::readText;

constexpr double kRate = 30.0;     // poses a second
constexpr double kDuration = 12.0; // seconds: still 0-3, moving 3-6, still 6-9, moving 9-12

// How far the device has moved by time t: it moves at unit pace only in 3-6 s and 9-12 s.
double progress(double t)
{
    if (t < 3.0)
        return 0.0;
    if (t < 6.0)
        return t - 3.0;
    if (t < 9.0)
        return 3.0;
    return t - 6.0;
}

// Turning about y at 0.8 rad/s while moving (far above the still threshold's image speed), with
// a drift up and forward that adds to the image motion rather than cancelling it.
Eigen::Isometry3d truthAt(double t)
{
    const double u = progress(t);
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = (Eigen::AngleAxisd(0.8 * u, Eigen::Vector3d::UnitY()) *
                     Eigen::AngleAxisd(0.3 * std::sin(u), Eigen::Vector3d::UnitX()))
                        .matrix();
    pose.translation() = Eigen::Vector3d(0.0, 0.1 * u, 0.1 * std::sin(u));
    return pose;
}

class MetricsGroundTruth : public testing::Test
{
protected:
    void SetUp() override
    {
        GroundTruthData::setMotionSegmentRebuilder(nullptr);
        m_csv = (m_scratch.path() / "truth.csv").string();
        std::ofstream csv(m_csv);
        std::mt19937 random(3);
        std::normal_distribution<double> noise(0.0, 0.002);
        for (int i = 0; i < int(kDuration * kRate); ++i) {
            const double t = i / kRate;
            const Eigen::Isometry3d truth = truthAt(t);
            char line[512];
            int n = std::snprintf(line, sizeof line, "%.6f", t);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    n += std::snprintf(line + n, sizeof line - std::size_t(n), ",%.9g", truth.matrix()(r, c));
            csv << line << '\n';
            Eigen::Isometry3d tracked = truth;
            tracked.translation() += Eigen::Vector3d(noise(random), noise(random), noise(random));
            m_run.trajectories.tracked.raw.push_back({poseOf(tracked), t});
            m_run.trajectories.tracked.rawHighAccuracy.push_back(true);
        }
        m_run.trajectories.tracked.sensorKind = 0;
        m_run.trackingStatistics = Json(Json::object{{"internalTrackingMetrics", nullptr}});
    }
    void TearDown() override { GroundTruthData::setMotionSegmentRebuilder(nullptr); }

    // The description of the ground-truth CSV file as docs/using-kelvora.md gives it: `type`,
    // the camera's own poses, a clock offset searched within 0.05 s, a translation-only
    // alignment and 1 s relative-error windows. Without a type: the three keys of a minimal
    // description.
    std::string description(const char* type) const
    {
        Json dataset = Json(Json::object{{"format", "csv"},
                                         {"ground_truth_path", m_csv},
                                         {"timestamps_in_seconds", true}});
        if (type)
            dataset = Json(Json::object{{"type", type},
                                        {"format", "csv"},
                                        {"ground_truth_path", m_csv},
                                        {"timestamps_in_seconds", true},
                                        {"assume_identity_body_alignment", true},
                                        {"alignment_setting_2", 0.05}});
        return Json(Json::object{
                        {"dataset_groundTruth", dataset},
                        {"algoDesc_groundTruth",
                         Json(Json::object{{"alignment_switch_3", true}, {"alignment_values", Json(Json::array{1.0})}})},
                    })
            .dump();
    }
    GroundTruthConfig config() const
    {
        std::string error;
        const Json d = Json::parse(description("gravity_negative_y"), error);
        GroundTruthConfig c;
        GroundTruthConfig::fromJson(c, d["dataset_groundTruth"], d["algoDesc_groundTruth"], "ignore_me.bvr");
        return c;
    }
    // The tracked figures of a metrics call with these options, and what it logged.
    Json trackedMetrics(const std::string& options, std::string* log = nullptr)
    {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(PE::saveMetrics(out().string(), true, options, description("gravity_negative_y"), "", m_run));
        const std::string logged = testing::internal::GetCapturedStderr();
        if (log)
            *log = logged;
        std::string error;
        return Json::parse(readText(out() / "metrics" / "liveTrackerMetrics.results.json"), error)
            ["trackedTrajectoryMetrics"];
    }
    std::filesystem::path out() const { return m_scratch.path() / "out"; }

    kvtest::ScratchFolder m_scratch{"metrics_ground_truth"};
    std::string m_csv;
    PE::MetricsRun m_run;
};

// The evaluator asks the reference for the still intervals of its poses under the solved
// alignment: without the rebuilder it has none and every stationary figure is unset; with it
// (as the library's start-up installs it) the two still periods are found and measured.
TEST_F(MetricsGroundTruth, StationaryErrorsTakeTheIntervalsTheRebuilderFinds)
{
    const char* aggregate = "aggregatedStationaryOpticalFlowErrorNormAreaUnderCurve";
    const Json without = trackedMetrics("{}");
    ASSERT_TRUE(without.isObject());
    EXPECT_EQ(without["floatMetrics"][aggregate], Json("NAN"));

    PE::installMotionSegmentRebuilder();
    const PE::GroundTruthReference reference(config());
    bv::StationaryIntervals intervals;
    ASSERT_TRUE(reference.stationaryIntervalsUnder(0.0, Pose3d::identity(), Pose3d::identity(), intervals));
    ASSERT_EQ(intervals.size(), 2u);
    EXPECT_NEAR(intervals[0].start, 0.0, 0.05);
    EXPECT_NEAR(intervals[0].end, 3.0, 0.05);
    EXPECT_NEAR(intervals[1].start, 6.0, 0.05);
    EXPECT_NEAR(intervals[1].end, 9.0, 0.05);
    // Under an alignment the intervals are in the tracker's time: the offset is subtracted.
    ASSERT_TRUE(reference.stationaryIntervalsUnder(-1.0, Pose3d::identity(), Pose3d::identity(), intervals));
    EXPECT_NEAR(intervals[1].start, 7.0, 0.05);
    // No alignment derived (a NaN offset): no intervals.
    EXPECT_FALSE(reference.stationaryIntervalsUnder(std::nan(""), Pose3d::identity(), Pose3d::identity(), intervals));

    const Json with = trackedMetrics("{}");
    const Json& floatMetrics = with["floatMetrics"];
    ASSERT_TRUE(floatMetrics[aggregate].isNumber()) << floatMetrics.dump();
    // 2 mm of position noise seen from 0.5 m over 1/30 s is tens of pixels a second.
    const double area = floatMetrics["stationaryOpticalFlowErrorNormAreaUnderCurve_0.033sec"].numberValue();
    EXPECT_GT(area, 1.0);
    EXPECT_LT(area, 55.0);
    std::printf("stationary flow error area (0.033 s): %.3f px/s, aggregate %.3f (without the "
                "rebuilder: %s)\n",
                area, floatMetrics[aggregate].numberValue(), without["floatMetrics"][aggregate].dump().c_str());

    // The series: non-zero while still (past half a window into an interval), zero while moving.
    std::ifstream series(out() / "metrics" / "tracked" /
                         "live.results.float.stationaryOpticalFlowError_0.033sec.csv");
    int still = 0, moving = 0;
    double t = 0.0, value = 0.0;
    char comma = 0;
    while (series >> t >> comma >> value) {
        if ((t > 0.1 && t < 2.9) || (t > 6.1 && t < 8.9))
            still += value > 0.0;
        else if ((t > 3.1 && t < 5.9))
            moving += value != 0.0;
    }
    EXPECT_GT(still, 100);
    EXPECT_EQ(moving, 0);
}

// A description without "type" has no reference to compare with: the metrics file is written
// without trajectory figures and the log says which key is missing. With the type the same
// description computes them.
TEST_F(MetricsGroundTruth, AMinimalDescriptionSaysWhatItLacks)
{
    testing::internal::CaptureStderr();
    ASSERT_TRUE(PE::saveMetrics(out().string(), true, "{}", description(nullptr), "", m_run));
    const std::string log = testing::internal::GetCapturedStderr();
    std::string error;
    const Json document = Json::parse(readText(out() / "metrics" / "liveTrackerMetrics.results.json"), error);
    ASSERT_TRUE(document.isObject());
    EXPECT_FALSE(document.hasMember("trackedTrajectoryMetrics"));
    EXPECT_NE(log.find("No trajectory metrics: \"dataset_groundTruth\" gives no \"type\""), std::string::npos) << log;

    const Json figures = trackedMetrics("{}");
    EXPECT_LT(figures["trajectoryAlignmentMetrics"]["rmseTranslationError"].numberValue(), 0.01);
}

// A tracker whose clock runs 0.3 s ahead of the ground truth's and whose first pose comes at the
// ground truth's 4 s (in the first motion): the offset search slides the two trajectories from
// their first poses by at most "alignment_setting_2" each way and the solve refines the offset it
// starts from. A bound that covers the 4 s between the first poses finds the clocks' 0.3 s; a
// tighter one keeps the search's shift within it, whatever the clocks. Without the search
// ("alignment_switch_4": false) the solve starts from the first poses' 4.3 s apart.
TEST_F(MetricsGroundTruth, TheOffsetSearchShiftsTheTrajectoriesByAtMostItsBound)
{
    constexpr double kClockOffset = 0.3;
    constexpr double kFirstTrackedTime = 4.0;
    bv::RecordedTrajectoryPoses& tracked = m_run.trajectories.tracked;
    bv::RecordedTrajectoryPoses later;
    later.sensorKind = tracked.sensorKind;
    for (std::size_t i = 0; i < tracked.raw.size(); ++i)
        if (tracked.raw[i].timestamp >= kFirstTrackedTime) {
            later.raw.push_back({tracked.raw[i].pose, tracked.raw[i].timestamp + kClockOffset});
            later.rawHighAccuracy.push_back(true);
        }
    tracked = later;

    const auto alignmentWith = [this](const Json& dataset, const Json& algorithm) {
        std::string error;
        Json d = Json::parse(description("gravity_negative_y"), error);
        d = bv::mergeJson(d, Json(Json::object{{"dataset_groundTruth", dataset}, {"algoDesc_groundTruth", algorithm}}));
        testing::internal::CaptureStderr();
        EXPECT_TRUE(PE::saveMetrics(out().string(), true, "{}", d.dump(), "", m_run));
        const std::string log = testing::internal::GetCapturedStderr();
        const Json document = Json::parse(readText(out() / "metrics" / "liveTrackerMetrics.results.json"), error);
        EXPECT_TRUE(document.hasMember("trackedTrajectoryMetrics")) << log;
        return document["trackedTrajectoryMetrics"]["trajectoryAlignmentMetrics"];
    };
    // Runs of 5 s: the tracked poses span 8 s, less than the search's default least overlap.
    const Json fiveSecondRuns = Json(Json::object{{"alignment_setting_3", 5.0}});
    const auto bounded = [&](double bound) {
        return alignmentWith(bv::mergeJson(fiveSecondRuns, Json(Json::object{{"alignment_setting_2", bound}})),
                             Json(Json::object{}));
    };
    const double period = 0.005; // the default resampling period: the search's step

    const Json wide = bounded(50.0);
    EXPECT_NEAR(wide["startTime1From0"].numberValue(), -kFirstTrackedTime, 2 * period);
    EXPECT_NEAR(wide["time1FromTime0"].numberValue(), kClockOffset, 0.02);
    EXPECT_LT(wide["rmseTranslationError"].numberValue(), 0.005);
    for (const double bound : {1.0, 0.05}) {
        const Json tight = bounded(bound);
        EXPECT_LE(std::abs(tight["startTime1From0"].numberValue()), bound + 1e-9) << bound;
        // Started 3 s or more from the clocks' offset, the solve does not find it.
        EXPECT_GT(std::abs(tight["time1FromTime0"].numberValue() - kClockOffset), 1.0) << bound;
    }
    const Json unsearched = alignmentWith(fiveSecondRuns, Json(Json::object{{"alignment_switch_4", false}}));
    EXPECT_EQ(unsearched["startTime1From0"].numberValue(), 0.0);
    EXPECT_GT(std::abs(unsearched["time1FromTime0"].numberValue() - kClockOffset), 1.0);
}

// A description value of the wrong type stops the metrics with the key named in the log; the
// document keeps the tracking statistics alone.
TEST_F(MetricsGroundTruth, AValueOfTheWrongTypeIsRefusedNamingItsKey)
{
    std::string error;
    Json d = Json::parse(description("gravity_negative_y"), error);
    d = bv::mergeJson(d, Json(Json::object{{"dataset_groundTruth", Json(Json::object{{"alignment_setting_2", "0.05"}})}}));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(PE::saveMetrics(out().string(), true, "{}", d.dump(), "", m_run));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("The trajectory metrics were not computed: OptionInvalidValueException: The value for "
                       "option key `alignment_setting_2' is invalid (\"0.05\" is not a number)"),
              std::string::npos)
        << log;
    const Json document = Json::parse(readText(out() / "metrics" / "liveTrackerMetrics.results.json"), error);
    EXPECT_TRUE(document.hasMember("internalTrackingMetrics"));
    EXPECT_FALSE(document.hasMember("trackedTrajectoryMetrics"));
}

// Bounds that hold no tracked pose, or too few for an alignment, evaluate nothing and the log
// says why; a time offset that moves every time out of reach is refused naming its key.
TEST_F(MetricsGroundTruth, AnEvaluationOfNothingSaysWhy)
{
    std::string log;
    const Json reversed = trackedMetrics(R"({"metricsLowerBound": 8, "metricsUpperBound": 2})", &log);
    EXPECT_EQ(reversed["trajectoryAlignmentMetrics"]["rmseTranslationError"], Json("NAN"));
    EXPECT_NE(log.find("The tracked trajectory's figures in trackedTrajectoryMetrics are unset: none of its 360 "
                       "poses (0 to 11.9667 s) lies between metricsLowerBound 8 s and metricsUpperBound 2 s."),
              std::string::npos)
        << log;

    for (const char* offset : {"1e308", "-2e9"}) {
        const Json refused = trackedMetrics(std::string(R"({"time_offset": )") + offset + "}", &log);
        EXPECT_TRUE(refused.isNull()) << offset;
        EXPECT_NE(log.find("The value for option key `time_offset' is invalid"), std::string::npos) << log;
    }
    // Bounds that keep two tracked poses: too few to align.
    const Json apart = trackedMetrics(R"({"metricsUpperBound": 0.05})", &log);
    EXPECT_EQ(apart["trajectoryAlignmentMetrics"]["rmseTranslationError"], Json("NAN"));
    EXPECT_NE(log.find("The tracked trajectory's figures in trackedTrajectoryMetrics are unset: the reference "
                       "holds 360 poses and the trajectory 2 at distinct times; each needs 3."),
              std::string::npos)
        << log;
}

} // namespace
