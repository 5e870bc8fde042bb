// The engine's trajectory metrics on the TUM stretches' motion-capture ground truth: a tracked
// trajectory made from the ground truth (moved by a world transform and noised by a known amount)
// goes through the private API's metrics call, and the document, the CSV series and the side
// files are checked against the evaluator run directly and against the noise put in.

#include "xr/engine/GroundTruthReference.h"
#include "xr/engine/MetricsComputation.h"

#include "GroundTruthCsv.h"
#include "MetricsTestFiles.h"

#include "base/Exception.h"
#include "base/metrics/MetricsRegistry.h"
#include "calibration/groundtruth/GroundTruthConfig.h"
#include "calibration/groundtruth/TrackingSampleLog.h"
#include "evaluation/TrajectoryEvaluator.h"
#include "frames/trajectory/TrajectoryText.h"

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

// Sends a tracked trajectory with a known error through the metrics calls and checks the JSON
// document, CSV series, side files and log lines that result. The fixture rewrites recorded ground
// truth into a scratch folder and fills a run with every third pose, moved and noised. Tests then
// call saveMetrics, which takes its settings as text and writes the result document, or
// computeAndSaveMetrics, which adds members to a document passed in. Steps within a test share one
// output folder, so checks for absent files depend on their order. The last tests need no
// recordings.
constexpr double kNoiseMetres = 0.01; // RMS of the position noise of the tracked copy

// The parse error is dropped here, so a caller that must tell a bad file from a missing member has
// to look at the value itself, for instance with isObject.
Json parseFile(const std::filesystem::path& path)
{
    std::string error;
    return Json::parse(readText(path), error);
}

// The rotation is read through r(row, column), the translation from elements 9 to 11 of m. The
// floats are widened first, so that the world transform and the noise are then applied in double
// precision.
Eigen::Isometry3d isometryOf(const Pose3f& pose)
{
    Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            out.linear()(r, c) = pose.r(r, c);
    for (int r = 0; r < 3; ++r)
        out.translation()[r] = pose.m[9 + r];
    return out;
}

// One stretch: its ground truth rewritten as the reference configuration reads it (seconds and
// the 4x4 matrix row by row), and a tracked copy at every third pose.
class StretchMetrics : public testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        const std::string truthPath = std::string(MARAVEL_SHARED_DATA) + "/" + GetParam() +
                                      "/rgbd_dataset_freiburg1_rpy/groundtruth.txt";
        // A skip or a failed ASSERT in SetUp also keeps the test body from running, so the bodies
        // may rely on m_csv, m_truth and m_run being filled.
        if (!std::filesystem::exists(truthPath))
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        m_csv = (m_scratch.path() / "truth.csv").string();
        std::string error;
        ASSERT_TRUE(xrenginetest::writeGroundTruthCsv(truthPath, m_csv, m_truth, error)) << error;
        // With at least 101 poses, taking every third leaves at least 34 tracked ones.
        ASSERT_GT(m_truth.size(), 100u);

        std::mt19937 random(7);
        // The deviation is per axis: 0.01 / √3 is about 0.0058 m, and the squares of three axes
        // add up to 0.01². The length of the noise vector therefore has an RMS of 0.01 m.
        std::normal_distribution<double> noise(0.0, kNoiseMetres / std::sqrt(3.0));
        Eigen::Isometry3d world = Eigen::Isometry3d::Identity();
        // AngleAxisd expects a unit axis, hence the normalisation.
        world.linear() = Eigen::AngleAxisd(0.4, Eigen::Vector3d(0.2, 1.0, -0.3).normalized()).matrix();
        world.translation() = Eigen::Vector3d(1.5, -0.25, 0.75);
        for (std::size_t i = 0; i < m_truth.size(); i += 3) {
            // The world transform stands on the left, so it moves the whole trajectory rigidly and
            // an alignment can undo it. The noise is added afterwards and differs from pose to
            // pose, so it remains as the error.
            Eigen::Isometry3d pose = world * isometryOf(m_truth[i].pose);
            pose.translation() += Eigen::Vector3d(noise(random), noise(random), noise(random));
            // The timestamp is taken over unchanged, so the two trajectories have no clock offset
            // between them.
            m_run.trajectories.tracked.raw.push_back({poseOf(pose), m_truth[i].timestamp});
            // The flags run parallel to raw, one for each pose, so the two must be extended
            // together.
            m_run.trajectories.tracked.rawHighAccuracy.push_back(true);
        }
        m_run.trajectories.tracked.sensorKind = 0;
        // A null member is also what trackingStatisticsJson gives without a registry. It reappears
        // in the exact document text compared in AlignmentFileMembersOverrideTheDescription.
        m_run.trackingStatistics = Json(Json::object{{"internalTrackingMetrics", nullptr}});
    }

    // The ground-truth description of the private API, for a reference kind.
    std::string description(const char* type) const { return xrenginetest::groundTruthDescription(type, m_csv); }
    // Goes through the same description text that saveMetrics receives, so a test that builds its
    // reference directly uses the same settings as one that passes the text.
    GroundTruthConfig config(const char* type) const
    {
        std::string error;
        const Json d = Json::parse(description(type), error);
        GroundTruthConfig c;
        GroundTruthConfig::fromJson(c, d["dataset_groundTruth"], d["algoDesc_groundTruth"],
                                    "ignore_me.bvr");
        return c;
    }
    // Only names the folder. StretchMetrics leaves its creation to saveMetrics, while
    // ReferenceKindsPrefixesAndOptions creates the poses folder itself.
    std::filesystem::path out() const { return m_scratch.path() / "out"; }

    kvtest::ScratchFolder m_scratch{"metrics_computation"};
    std::vector<StampedPose> m_truth;
    std::string m_csv;
    PE::MetricsRun m_run;
};

// The noise check accepts 0.0085 to 0.0115 m, because the RMS of a finite sample is not exactly
// 0.01 and the alignment absorbs a little of the noise.
TEST_P(StretchMetrics, TrackedRmseIsTheEvaluatorsAteAndTheNoise)
{
    ASSERT_TRUE(PE::saveMetrics(out().string(), true, "{}", description("gravity_negative_y"), "",
                                m_run));
    const Json document = parseFile(out() / "metrics" / "liveTrackerMetrics.results.json");
    ASSERT_TRUE(document.isObject()) << readText(out() / "metrics" / "liveTrackerMetrics.results.json");
    EXPECT_EQ(document["algo"], Json("XRService bvr replay"));
    EXPECT_EQ(document["dataset"], Json("Dataset_name"));
    EXPECT_TRUE(document.hasMember("internalTrackingMetrics"));
    const double rmse =
        document["trackedTrajectoryMetrics"]["trajectoryAlignmentMetrics"]["rmseTranslationError"]
            .numberValue();

    // The evaluator run directly on the same poses.
    const PE::GroundTruthReference reference(config("gravity_negative_y"));
    bv::TrajectoryEvaluator evaluator(bv::TrajectoryEvaluatorOptions{});
    ASSERT_TRUE(evaluator.evaluate(reference, m_run.trajectories.tracked, {0}));
    // Exact equality of doubles, although one side has been written to the document and parsed
    // back: the JSON text has to keep enough digits to restore the value.
    EXPECT_EQ(rmse, evaluator.rawResults()->alignment.rmseTranslationError);
    // Translation-only alignment of a rigidly moved copy: the ATE is the noise put in.
    EXPECT_NEAR(rmse, kNoiseMetres, 0.15 * kNoiseMetres);
    std::printf("%s: tracked ATE %.4f m over %zu poses (noise %.3f m RMS)\n", GetParam(), rmse,
                m_run.trajectories.tracked.raw.size(), kNoiseMetres);

    // The fixture fills only the tracked trajectory, so the other two members must be left out of
    // the document, not written as empty ones.
    EXPECT_FALSE(document.hasMember("trackedPreUkfTrajectoryMetrics"));
    EXPECT_FALSE(document.hasMember("predictedTrajectoryMetrics"));
    // The CSV series below metrics/tracked, beside the folder made for them.
    int csvFiles = 0;
    // The iteration does not descend into subfolders. The rfind call with position 0 is a test for
    // the beginning of the name.
    for (const auto& entry : std::filesystem::directory_iterator(out() / "metrics" / "tracked"))
        if (entry.path().extension() == ".csv" &&
            entry.path().filename().string().rfind("live.results.float.", 0) == 0)
            ++csvFiles;
    EXPECT_GT(csvFiles, 0);
    // On POSIX systems a backslash is an ordinary character in a file name, so a path joined with
    // one would create a single entry of this name beside out.
    EXPECT_FALSE(std::filesystem::exists(m_scratch.path() / "out\\metrics"));

    // Kind 4 with the default options: the lighthouse side file under the placeholder serial.
    const Json lighthouse = parseFile(out() / "poses" / "live.sensorsFromLighthouse.json");
    ASSERT_TRUE(lighthouse.isObject());
    EXPECT_EQ(lighthouse["headsetSerialNumber"], Json("YOUR_SENSOR_SERIAL_HERE"));
    const Json& entry = lighthouse["YOUR_SENSOR_SERIAL_HERE"];
    EXPECT_EQ(entry["viveModel"], Json("YOUR_HEADSET_MODEL_HERE"));
    EXPECT_EQ(entry["__source"], Json("Unknown"));
    EXPECT_EQ(entry["bvRawRefCamFromLighthouseDriverRef"].arrayItems().size(), 6u);
    // Only the fixed beginning is compared, so the text after it may vary.
    EXPECT_EQ(entry["__comment"].stringValue().rfind("Generated from PECppCore on ", 0), 0u);
    // No rectified-from-raw pose was given in the options. ReferenceKindsPrefixesAndOptions passes
    // one and expects this member.
    EXPECT_FALSE(entry.hasMember("__bvRectifiedRefCamFromRaw"));
}

INSTANTIATE_TEST_SUITE_P(TumStretches, StretchMetrics,
                         testing::Values("tum_fr1_rpy", "tum_fr1_rpy_fast"));

// A suite of its own over the same fixture, so that these tests can be instantiated with other
// recordings than StretchMetrics.
class MetricsCases : public StretchMetrics
{
};

TEST_P(MetricsCases, ReferenceKindsPrefixesAndOptions)
{
    const std::string metricsPrefix = (out() / "metrics" / "live").string();
    const std::string posesPrefix = (out() / "poses" / "live").string();
    // std::filesystem::is_empty throws on a missing path, so the folder must exist before the
    // emptiness checks below.
    std::filesystem::create_directories(out() / "poses");

    // Kind 2: the tracked member is left out, with the reason logged, and no side file.
    {
        Json metrics = Json(Json::object{});
        // GoogleTest allows one stderr capture at a time, and reading it ends it. Each capture
        // here is therefore read before the next begins, and kept in a variable where several
        // checks need it.
        testing::internal::CaptureStderr();
        PE::computeAndSaveMetrics(nullptr, PE::GroundTruthReference(config("not_evaluated")),
                                  metrics, metricsPrefix, posesPrefix, m_run.trajectories, PE::MetricsRunKind{});
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(metrics, Json(Json::object{}));
        EXPECT_NE(log.find("No trajectory metrics: reference kind 2 compares no trajectory."), std::string::npos)
            << log;
        EXPECT_EQ(log.find("WARNING"), std::string::npos) << log; // nothing failed to align
    }
    // An empty tracked trajectory likewise.
    {
        Json metrics = Json(Json::object{});
        testing::internal::CaptureStderr();
        PE::computeAndSaveMetrics(nullptr, PE::GroundTruthReference(config("gravity_negative_y")),
                                  metrics, "", posesPrefix, PE::RecordedTrajectories{}, PE::MetricsRunKind{});
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("No trackedTrajectoryMetrics: no frame was given to the tracker."), std::string::npos)
            << log;
        EXPECT_NE(log.find("No trackedPreUkfTrajectoryMetrics: the tracker runs no pose filter"), std::string::npos)
            << log;
        EXPECT_NE(log.find("No predictedTrajectoryMetrics: no pose prediction was recorded"), std::string::npos)
            << log;
        EXPECT_EQ(metrics, Json(Json::object{}));
    }
    // Both blocks above passed a poses prefix, so this shows that neither wrote a side file. It
    // has to come before the blocks that do write into the folder.
    EXPECT_TRUE(std::filesystem::is_empty(out() / "poses"));

    // Kind 3 without a poses prefix writes nothing; with one, the live-pose-file alignment.
    {
        Json metrics;
        const PE::GroundTruthReference poseFile(config("recording_poses"));
        // With both prefixes empty the figures still go into the document, which starts as null
        // here and becomes an object, but no file is written.
        PE::computeAndSaveMetrics(nullptr, poseFile, metrics, "", "", m_run.trajectories, PE::MetricsRunKind{});
        EXPECT_TRUE(metrics.hasMember("trackedTrajectoryMetrics"));
        EXPECT_TRUE(std::filesystem::is_empty(out() / "poses"));
        PE::computeAndSaveMetrics(nullptr, poseFile, metrics, "", posesPrefix, m_run.trajectories,
                                  PE::MetricsRunKind{});
        const std::string text = readText(posesPrefix + ".trackerWorldFromLiveCsvWorld.json");
        ASSERT_EQ(text.rfind("//", 0), 0u) << text;
        // Guards the substr below: without a newline, npos + 1 wraps to 0 and the comment line
        // would be parsed as JSON. The check before it also ensures that the text is not empty,
        // which back() needs.
        ASSERT_NE(text.find('\n'), std::string::npos);
        EXPECT_NE(text.back(), '\n');
        std::string error;
        const Json pose = Json::parse(text.substr(text.find('\n') + 1), error);
        EXPECT_EQ(pose["trackerWorldFromLiveCsvWorld"].arrayItems().size(), 6u) << error;
    }

    // A stereo mode without the rectified-from-raw pose gives no lighthouse output; with the
    // pose, the file carries the rectified members too. A time offset of 0 changes nothing.
    const PE::GroundTruthReference lighthouse(config("gravity_negative_y"));
    const std::filesystem::path lighthouseFile = posesPrefix + ".sensorsFromLighthouse.json";
    {
        Json metrics;
        testing::internal::CaptureStderr();
        PE::computeAndSaveMetrics(nullptr, lighthouse, metrics, "", posesPrefix,
                                  m_run.trajectories, PE::MetricsRunKind{true});
        EXPECT_EQ(testing::internal::GetCapturedStderr().find("headsetSerialNumber"),
                  std::string::npos);
        // Must run before the second call, which creates this very file. The tracked figures are
        // still expected, since only the lighthouse output depends on the pose.
        EXPECT_FALSE(std::filesystem::exists(lighthouseFile));
        const double rmse = metrics["trackedTrajectoryMetrics"]["trajectoryAlignmentMetrics"]
                                   ["rmseTranslationError"].numberValue();

        std::string error;
        const Json options = Json::parse(R"({"serial_number": "LHR-1", "time_offset": 0.0,
            "rectified_from_raw_reference_camera": [0, 0, 0, 0.01, 0, 0]})", error);
        Json again;
        testing::internal::CaptureStderr();
        PE::computeAndSaveMetrics(options, lighthouse, again, "", posesPrefix, m_run.trajectories,
                                  PE::MetricsRunKind{true});
        EXPECT_NE(testing::internal::GetCapturedStderr().find("\"headsetSerialNumber\": \"LHR-1\""),
                  std::string::npos);
        const Json file = parseFile(lighthouseFile);
        EXPECT_TRUE(file["LHR-1"].hasMember("__bvRectifiedRefCamFromRaw"));
        EXPECT_TRUE(file["LHR-1"].hasMember("__debug_lighthouseDriverRefFromBvRectifiedRefCamera"));
        // Compared exactly with the first run: neither the zero time offset nor the rectified pose
        // may change the alignment by even a rounding step.
        EXPECT_EQ(again["trackedTrajectoryMetrics"]["trajectoryAlignmentMetrics"]
                       ["rmseTranslationError"].numberValue(),
                  rmse);
    }

    // Options that name no option throw before anything is evaluated.
    {
        std::string error;
        Json metrics;
        EXPECT_THROW(PE::computeAndSaveMetrics(Json::parse(R"({"speed": 1})", error), lighthouse,
                                               metrics, metricsPrefix, "", m_run.trajectories,
                                               PE::MetricsRunKind{}),
                     bv::exception);
        // The document began as null, so any member added before the throw would show here.
        EXPECT_TRUE(metrics.isNull());
    }
    // The private API logs such errors and still writes its statistics.
    testing::internal::CaptureStderr();
    // The return value is true although the options are refused. The failure shows only in the log
    // and in the missing tracked member.
    EXPECT_TRUE(PE::saveMetrics(out().string(), true, R"({"speed": 1})",
                                description("gravity_negative_y"), "", m_run));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("OptionNotRecognizedException"),
              std::string::npos);
    EXPECT_FALSE(parseFile(out() / "metrics" / "liveTrackerMetrics.results.json")
                     .hasMember("trackedTrajectoryMetrics"));
}

// The three metrics options decide what is evaluated: the stationary windows (the selection,
// "nan" elements allowed) name the float metrics written, the bounds cut the estimated times;
// a selection that is no list, or names no number, leaves the metrics out with the error logged.
TEST_P(MetricsCases, MetricsOptionsChooseWindowsAndTimeSpan)
{
    const std::string metricsPrefix = (out() / "metrics" / "live").string();
    const PE::GroundTruthReference reference(config("gravity_negative_y"));
    // Returns just the tracked member of a new document, so calls do not mix their figures. The
    // CSV prefix is the same each time and the poses prefix is empty, so no side file is written.
    const auto evaluate = [&](const char* optionsText) {
        std::string error;
        const Json options = Json::parse(optionsText, error);
        EXPECT_TRUE(error.empty()) << optionsText;
        Json metrics = Json(Json::object{});
        PE::computeAndSaveMetrics(options, reference, metrics, metricsPrefix, "", m_run.trajectories,
                                  PE::MetricsRunKind{});
        return metrics["trackedTrajectoryMetrics"];
    };
    const auto frames = [](const Json& tracked) {
        return tracked["trackerFrameQualityMetrics"]["numTrackerFrames"].intValue();
    };
    const std::vector<StampedPose>& poses = m_run.trajectories.tracked.raw;
    const std::string flow = "stationaryOpticalFlowErrorNormAreaUnderCurve_";

    const Json defaults = evaluate("{}");
    // Without bounds each tracked pose counts as one frame, which is the baseline for the cuts
    // below.
    EXPECT_EQ(frames(defaults), int(poses.size()));
    for (const char* window : {"0.033", "0.066", "0.166", "0.333"})
        EXPECT_TRUE(defaults["floatMetrics"].hasMember(flow + window + "sec")) << window;

    // The middle half of the estimated times.
    const double lower = poses[poses.size() / 4].timestamp;
    const double upper = poses[3 * poses.size() / 4].timestamp;
    int inside = 0;
    // Both bounds are inclusive: in the example of 100 poses, 51 are inside.
    for (const StampedPose& pose : poses)
        inside += pose.timestamp >= lower && pose.timestamp <= upper;
    char bounded[160];
    // Nine decimals are finer than the spacing of doubles at the size of Unix seconds (about
    // 2.4e-7), so such bounds parse back to the same values and the poses on them stay inside. A
    // text cut short by the buffer would fail the parse check in evaluate.
    std::snprintf(bounded, sizeof bounded,
                  R"({"metricsLowerBound": %.9f, "metricsUpperBound": %.9f, "metricsSelection": [0.5, "NaN"]})",
                  lower, upper);
    const Json cut = evaluate(bounded);
    EXPECT_EQ(frames(cut), inside);
    // Makes sure that the bounds really remove frames; otherwise the checks on the cut could pass
    // without one.
    EXPECT_LT(inside, int(poses.size()) * 3 / 4);
    EXPECT_NE(cut["trajectoryAlignmentMetrics"]["rmseTranslationError"],
              defaults["trajectoryAlignmentMetrics"]["rmseTranslationError"]);
    // The window is written with three decimals, so 0.5 becomes 0.500sec, and the string "NaN"
    // becomes nansec.
    EXPECT_TRUE(cut["floatMetrics"].hasMember(flow + "0.500sec")) << cut["floatMetrics"].dump();
    EXPECT_TRUE(cut["floatMetrics"].hasMember(flow + "nansec")) << cut["floatMetrics"].dump();
    // A selection replaces the default windows; it does not add to them.
    EXPECT_FALSE(cut["floatMetrics"].hasMember(flow + "0.033sec"));
    // Only a lower bound: the span runs to the end.
    char fromLower[80];
    std::snprintf(fromLower, sizeof fromLower, R"({"metricsLowerBound": %.9f})", lower);
    // The poses from index size / 4 to the end remain, so 75 of 100.
    EXPECT_EQ(frames(evaluate(fromLower)), int(poses.size() - poses.size() / 4));

    struct Refused {
        const char* options;
        const char* logged;
    };
    // The rows are a value that is no list, an element that is no number, and a nested list. The
    // last message counts elements from 1, so the only element of [[0.1]] is element 1.
    for (const Refused& r : {Refused{R"({"metricsSelection": 0.5})", "`metricsSelection' is invalid (0.5: a list of window lengths"},
                             Refused{R"({"metricsSelection": [0.5, "fast"]})", "fast"},
                             Refused{R"({"metricsSelection": [[0.1]]})",
                                     "element 1 is a list: each window length is a number of seconds or \"nan\""}}) {
        testing::internal::CaptureStderr();
        EXPECT_TRUE(PE::saveMetrics(out().string(), true, r.options, description("gravity_negative_y"),
                                    "", m_run));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("The trajectory metrics were not computed"), std::string::npos) << log;
        EXPECT_NE(log.find(r.logged), std::string::npos) << log;
        // The document is written anew in each round, so what is missing here was left out by this
        // call.
        EXPECT_FALSE(parseFile(out() / "metrics" / "liveTrackerMetrics.results.json")
                         .hasMember("trackedTrajectoryMetrics"))
            << r.options;
    }
}

TEST_P(MetricsCases, AlignmentFileMembersOverrideTheDescription)
{
    const std::filesystem::path alignment = m_scratch.path() / "alignment.json";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before saveMetrics reads it.
    std::ofstream(alignment) << R"({"lightHouseAlignmentData":
        {"dataset_groundTruth": {"type": "not_evaluated"}, "unused": 1}})";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(PE::saveMetrics(out().string(), true, "{}", description("gravity_negative_y"),
                                alignment.string(), m_run));
    // The type in the alignment file replaces the one in the description, so the run reports the
    // reason for kind 2 and writes neither tracked figures nor a lighthouse file. The extra
    // "unused" member does no harm.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("kind 2"), std::string::npos);
    const Json document = parseFile(out() / "metrics" / "liveTrackerMetrics.results.json");
    EXPECT_TRUE(document.hasMember("algo"));
    EXPECT_FALSE(document.hasMember("trackedTrajectoryMetrics"));
    EXPECT_FALSE(std::filesystem::exists(out() / "poses" / "live.sensorsFromLighthouse.json"));

    // An alignment file that cannot be read is reported; the description stands as it is.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(PE::saveMetrics(out().string(), true, "{}", description("gravity_negative_y"),
                                (m_scratch.path() / "missing.json").string(), m_run));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot read the alignment file"),
              std::string::npos);
    EXPECT_TRUE(parseFile(out() / "metrics" / "liveTrackerMetrics.results.json")
                    .hasMember("trackedTrajectoryMetrics"));
    // Without computeMetrics only the statistics are written.
    ASSERT_TRUE(PE::saveMetrics(out().string(), false, "", "", "", m_run));
    // The whole text is compared, including the order of the members and the final newline. The
    // options and the description may be empty, since no metrics are computed.
    EXPECT_EQ(readText(out() / "metrics" / "liveTrackerMetrics.results.json"),
              R"({"algo": "XRService bvr replay", "dataset": "Dataset_name", "internalTrackingMetrics": null})"
              "\n");
}

// Every trajectory that gives no figures says why in one line of the log: a live mode records no
// tracked frame, a tracker that counted none of its frames as tracked, no prediction asked for,
// and, with the clock-offset search on a stretch shorter than its least overlap, a failed
// alignment of the tracked trajectory (its member kept, unset) and of the predicted one (left
// out).
TEST_P(MetricsCases, EveryTrajectoryWithoutFiguresSaysWhyOnce)
{
    const bv::RecordedTrajectoryPoses& copy = m_run.trajectories.tracked;
    bv::RecordedTrajectoryPoses skipped;
    skipped.sensorKind = 0;
    skipped.failedFrameTimes = {1.0, 2.0, 3.0};
    GroundTruthConfig searching = config("gravity_negative_y");
    searching.alignmentSwitch4 = true; // the search needs 10 s by default; the stretch has less
    const struct {
        const char* name;
        // The order is tracked, before the pose filter, predicted: the live-mode row fills only
        // the third and expects only predictedTrajectoryMetrics.
        PE::RecordedTrajectories trajectories;
        // The rows with {} take the defaults. The live-mode row sets both values to false, and its
        // expected log lines name the live modes as the reason.
        PE::MetricsRunKind run;
        GroundTruthConfig config;
        std::vector<std::pair<const char*, const char*>> reasons; // member, its line
        std::vector<const char*> members;                          // in the document
    } cases[] = {
        {"live mode",
         {{}, {}, copy},
         {false, false},
         config("gravity_negative_y"),
         {{"trackedTrajectoryMetrics", "No trackedTrajectoryMetrics: the engine records tracked frames only with "
                                       "its tracking back end, not in the live modes (1 and 4)."},
          {"trackedPreUkfTrajectoryMetrics", "No trackedPreUkfTrajectoryMetrics: the engine records tracked "
                                             "frames only"}},
         {"predictedTrajectoryMetrics"}},
        {"no frame counted as tracked",
         {skipped, skipped, {}},
         {},
         config("gravity_negative_y"),
         {{"trackedTrajectoryMetrics", "No trackedTrajectoryMetrics: none of the 3 frames was counted as tracked"},
          {"trackedPreUkfTrajectoryMetrics", "No trackedPreUkfTrajectoryMetrics: none of the 3 frames"},
          {"predictedTrajectoryMetrics", "No predictedTrajectoryMetrics: no pose prediction was recorded"}},
         {}},
        {"search longer than the stretch",
         {copy, {}, copy},
         {},
         searching,
         {{"trackedTrajectoryMetrics", "WARNING: The tracked trajectory's figures in trackedTrajectoryMetrics are "
                                       "unset: the clock-offset search needs an overlap of at least 10 s"},
          {"predictedTrajectoryMetrics", "WARNING: No predictedTrajectoryMetrics (the predicted trajectory, "},
          {"trackedPreUkfTrajectoryMetrics", "No trackedPreUkfTrajectoryMetrics: the tracker runs no pose filter"}},
         {"trackedTrajectoryMetrics"}},
    };
    for (const auto& c : cases) {
        Json metrics = Json(Json::object{});
        testing::internal::CaptureStderr();
        PE::computeAndSaveMetrics(nullptr, PE::GroundTruthReference(c.config), metrics, "", "", c.trajectories,
                                  c.run);
        const std::string log = testing::internal::GetCapturedStderr();
        for (const auto& [member, line] : c.reasons) {
            EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << log;
            // One line names the member.
            int lines = 0;
            // Counts occurrences, not lines, and resumes one character further on. A reason that
            // named its member twice, or a second line about the same member, would fail.
            for (size_t at = log.find(member); at != std::string::npos; at = log.find(member, at + 1))
                ++lines;
            EXPECT_EQ(lines, 1) << c.name << ", " << member << ": " << log;
        }
        std::size_t expected = 0;
        for (const char* member : c.members) {
            EXPECT_TRUE(metrics.hasMember(member)) << c.name << ": " << member;
            ++expected;
        }
        // The listed members are all present, so an equal count proves that the document holds no
        // others.
        EXPECT_EQ(metrics.objectItems().size(), expected) << c.name << ": " << metrics.dump();
    }
}

// The third row of EveryTrajectoryWithoutFiguresSaysWhyOnce needs a recording that cannot give 10
// s of overlap, so a longer one added here would break it.
INSTANTIATE_TEST_SUITE_P(TumStretch, MetricsCases, testing::Values("tum_fr1_rpy"));

TEST(MetricsComputation, TrackingStatisticsAndTheirDump)
{
    kvtest::ScratchFolder scratch("tracking_statistics");
    MetricsRegistry registry;
    registry.integerValue("frames") = 12;
    const Json filled = PE::trackingStatisticsJson(&registry);
    EXPECT_EQ(filled, Json(Json::object{{"internalTrackingMetrics", registry.toJson()}}));
    // Without a registry the member is still there, as null, so a reader finds the same key in
    // both cases.
    EXPECT_EQ(PE::trackingStatisticsJson(nullptr),
              Json(Json::object{{"internalTrackingMetrics", nullptr}}));

    const std::filesystem::path path = scratch.path() / "statistics.json";
    ASSERT_TRUE(PE::dumpTrackingStatistics(path.string(), filled));
    // This dump is the bare JSON text, without the final newline that the metrics document has.
    EXPECT_EQ(readText(path), filled.dump());
    testing::internal::CaptureStderr();
    // The parent folder does not exist and is not created for the caller: the call logs the
    // failure and returns false.
    EXPECT_FALSE(PE::dumpTrackingStatistics((scratch.path() / "no" / "such.json").string(), filled));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not write"), std::string::npos);
}

// The reference file is missing, so one valid tracked pose has nothing to be compared with. The
// member already in the document must survive, and not even the folder m of the metrics prefix may
// be created.
TEST(MetricsComputation, EmptyReferenceAddsNothing)
{
    kvtest::ScratchFolder scratch("metrics_empty_reference");
    GroundTruthConfig config;
    config.type = GroundTruthConfig::Type::GravityNegativeY;
    config.format = GroundTruthConfig::Format::Csv;
    config.groundTruthPath = (scratch.path() / "missing.csv").string();
    Json metrics = Json(Json::object{{"kept", 1}});
    PE::RecordedTrajectories trajectories;
    trajectories.tracked.raw.push_back({Pose3f::identity(), 1.0});
    testing::internal::CaptureStderr();
    PE::computeAndSaveMetrics(nullptr, PE::GroundTruthReference(config), metrics,
                              (scratch.path() / "m" / "live").string(),
                              (scratch.path() / "live").string(), trajectories, PE::MetricsRunKind{});
    // Ends the capture and drops the text, since the wording of the log is not checked here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(metrics, Json(Json::object{{"kept", 1}}));
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// The core's windows as the evaluator reads them: poses in the window's frame, the high-accuracy
// flags, the frames not tracked, and predictions (which have no frame timestamp) stamped with
// their own time.
TEST(MetricsComputation, RecordedWindowsBecomeEvaluatorTrajectories)
{
    PoseInFrame pose;
    pose.pose = Pose3f::identity();
    // A value other than zero, so that the check further down can tell a pose that was carried
    // over from a default one.
    pose.pose.m[9] = 0.5f;
    pose.frame = bv::FrameOfReference::Depth;
    const BVVector3<float> none{bv::unsetFloat(), bv::unsetFloat(), bv::unsetFloat()};

    TrackingSampleLog predicted;
    predicted.addPrediction(pose, none, none, true, true, 10.25);
    predicted.addPrediction(pose, none, none, false, false, 10.5);
    const bv::RecordedTrajectoryPoses p = PE::recordedTrajectoryOf(predicted);
    EXPECT_EQ(p.sensorKind, 0);
    ASSERT_EQ(p.raw.size(), 2u);
    EXPECT_DOUBLE_EQ(p.raw[0].timestamp, 10.25);
    EXPECT_DOUBLE_EQ(p.raw[1].timestamp, 10.5);
    EXPECT_FLOAT_EQ(p.raw[1].pose.m[9], 0.5f);
    // Both flags of a prediction change together here, so this shows that they arrive in order,
    // not which of the two is read.
    EXPECT_EQ(p.rawHighAccuracy, (std::vector<bool>{true, false}));
    EXPECT_TRUE(p.finalized.empty());

    TrackingSampleLog tracked;
    ImageMetadata colour;
    // The colour time 3.0 and the frame time 3.01 differ on purpose, so the result shows which one
    // was taken. For a pose in the depth frame it must be 3.01.
    colour.timestamp = 3.0;
    colour.cameraKind = 4; // mid-exposure at the timestamp
    tracked.addTrackedFrame(pose, none, none, colour, 3.01, true, true, 0.0);
    // An untracked time goes into failedFrameTimes only, so raw still has a single pose
    // afterwards.
    tracked.addUntrackedTime(3.5);
    const bv::RecordedTrajectoryPoses t = PE::recordedTrajectoryOf(tracked);
    ASSERT_EQ(t.raw.size(), 1u);
    EXPECT_DOUBLE_EQ(t.raw[0].timestamp, 3.01) << "depth poses keep their frame's timestamp";
    EXPECT_EQ(t.failedFrameTimes, (std::vector<double>{3.5}));
    EXPECT_TRUE(PE::recordedTrajectoryOf(TrackingSampleLog()).raw.empty());
}

} // namespace
