// The outside C++ client (dense_mapping/, built on the installed library alone) on the recorded
// TUM stretches: each stretch recorded by the test support's tools, played by the client, its
// trajectory scored here by the reference metrics against the stretch's ground truth. Each ATE
// stands beside the reference figures of the same frames: the library's dense depth tracker frame
// to frame (6.1 and 1.2 cm), Open3D's frame-to-frame RGB-D odometry
// (../shared/tools/open3d_reference.py tum DIR: about 25 and 3.0 cm) and ORB-SLAM3's published
// 1.5 to 3 cm on TUM fr1. The same run tracks the stream with the engine's RGB-D mode (7), whose
// private API evaluates it against the ground truth: its "rmseTranslationError" stands beside the
// reference ATE of the engine's own trajectory file (the RGB-D dense tracker alone: about 5 and
// 1.06 cm), and its evaluator's 1 s window errors beside the reference RPE of the same pairs.
// Skipped without the shared data or OpenGL.

#include "ClientPrograms.h"
#include "ReferenceTrajectoryMetrics.h"
#include "SharedRecordings.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int kNoOpenGL = 5;
constexpr int kCannotPlay = 3;

std::map<std::string, std::string> readResult(const std::string& path)
{
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    for (std::string key, value; in >> key >> value;)
        values[key] = value;
    return values;
}

// The number under `key` in the document's member (each member's object is written whole, its
// keys in order); NaN when the member is absent.
double figureOf(const std::string& document, const std::string& member, const std::string& figure)
{
    const size_t at = document.find("\"" + member + "\"");
    if (at == std::string::npos)
        return NAN;
    const std::string key = "\"" + figure + "\":";
    const size_t value = document.find(key, at);
    return value == std::string::npos ? NAN : std::strtod(document.c_str() + value + key.size(), nullptr);
}

// The RMS translation error of the window of `seconds` in the evaluator's window file (lines
// "windowLength,segmentCount,rmsTranslation,..." after a header); NaN when the file or the window
// is absent.
double windowRmsTranslation(const std::string& path, double seconds)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        double length = NAN, segments = NAN, rms = NAN;
        if (std::sscanf(line.c_str(), "%lf,%lf,%lf", &length, &segments, &rms) == 3 && length == seconds)
            return rms;
    }
    return NAN;
}

TEST(DenseMappingClient, TracksAndMapsBothRecordedStretches)
{
    struct Case {
        const char* name;
        double trackerAte, open3dAte; // metres, the reference figures above
        double rgbdTrackerAte;        // metres, the RGB-D dense tracker alone
        // As the in-tree mapping client: the model the tracker follows comes from the mapper's
        // thread, a frame or two late on a busy machine.
        double bound;
        double engineBound; // the in-tree engine test's figures (4.35 and 1.08 cm) with room to spare
    } cases[] = {{"slow", 0.061, 0.25, 0.05, 0.15, 0.055}, {"fast", 0.012, 0.030, 0.0106, 0.03, 0.0135}};
    int played = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = clienttest::scratchPath(std::string(c.name) + "_out");
        bool absent = false;
        const clienttest::SharedRecording* recorded = clienttest::recordedStretch(c.name, {}, absent);
        if (absent)
            continue;
        ASSERT_NE(recorded, nullptr);
        const std::string& recording = recorded->path;
        const std::vector<clienttest::StampedPose>& truth = recorded->truth;
        const std::string truthCsv = clienttest::scratchPath(std::string(c.name) + ".truth.csv");
        clienttest::writeTruthCsv(truth, truthCsv);
        mkdir(output.c_str(), 0755);

        const std::string errors = output + ".errors";
        const int ran = clienttest::runProgram({KV_DENSE_MAPPING_CLIENT, recording, output, truthCsv}, errors);
        std::remove(truthCsv.c_str());
        const std::string log = clienttest::readText(errors);
        std::remove(errors.c_str());
        if (ran == kNoOpenGL)
            GTEST_SKIP() << "no OpenGL on this machine";
        ASSERT_EQ(ran, 0) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
        ++played;
        // The tracker renders with the scene's context on the session's thread; once the session
        // has stopped, the mesh is finalised and the contexts are released on the main thread.
        EXPECT_EQ(log.find("current on another thread"), std::string::npos)
            << "a context left bound to the session's thread";

        // Every synchronized set once, in order: the recorded frames' times.
        std::vector<double> sets;
        {
            std::ifstream in(output + "/sets.txt");
            for (double t; in >> t;)
                sets.push_back(t);
        }
        ASSERT_EQ(sets.size(), truth.size());
        for (size_t i = 0; i < sets.size(); ++i)
            EXPECT_NEAR(sets[i], truth[i].time, 5e-4) << "set " << i;

        const std::map<std::string, std::string> result = readResult(output + "/result.txt");
        ASSERT_EQ(result.count("sets"), 1u);
        EXPECT_EQ(std::stoul(result.at("sets")), truth.size());
        EXPECT_EQ(result.count("meshed") ? result.at("meshed") : "", "1") << "a finalised mesh";

        const std::vector<clienttest::StampedPose> estimated = clienttest::readTumTrajectory(output + "/trajectory.txt");
        const clienttest::AssociatedPoses poses = clienttest::associate(estimated, truth, 5e-4);
        EXPECT_GT(poses.times.size(), truth.size() * 9 / 10);
        const double ate = clienttest::absoluteTrajectoryError(poses);
        const double rpe = clienttest::relativePoseErrorOverTime(poses, 1.0, 0.05);
        const double seconds = result.count("seconds") ? std::stod(result.at("seconds")) : 0.0;
        std::printf("%s stretch through the installed library: %zu sets, %zu tracked, ATE %.1f cm, RPE (1 s) "
                    "%.1f cm (dense depth tracker frame to frame %.1f cm, Open3D RGB-D odometry %.1f cm, "
                    "ORB-SLAM3 published 1.5-3 cm on TUM fr1), %.1f frames a second tracked and fused\n",
                    c.name, sets.size(), poses.times.size(), ate * 100, rpe * 100, c.trackerAte * 100,
                    c.open3dAte * 100, seconds > 0 ? double(sets.size()) / seconds : 0.0);
        EXPECT_LT(ate, c.bound);
        EXPECT_TRUE(std::isfinite(rpe));

        // The engine on the same stream: its trajectory scored here and by its own evaluator. The
        // tracked trajectory's figures are written only once the tracker reports convergence,
        // which the RGB-D dense tracker does not; the predictions are always recorded.
        const std::vector<clienttest::StampedPose> engineEstimated =
            clienttest::readTumTrajectory(output + "/engine_trajectory.txt");
        const clienttest::AssociatedPoses enginePoses = clienttest::associate(engineEstimated, truth, 5e-4);
        // Mode 7 reports a set that does not fit its tracker's reference, and those after it, not
        // tracked until one fits again: the slower stretch's last fast turn (after a dropped frame,
        // 15 sets) stays untracked.
        EXPECT_GE(enginePoses.times.size() * 10, truth.size() * 9) << "nine sets in ten posed";
        ASSERT_EQ(result.count("engineTracked"), 1u);
        EXPECT_EQ(std::stoul(result.at("engineTracked")), engineEstimated.size());
        const double engineAte = clienttest::absoluteTrajectoryError(enginePoses);
        const double engineRpe = clienttest::relativePoseErrorOverTime(enginePoses, 1.0, 0.05);
        // The evaluator scores the predictions the engine recorded: the reference ATE of the
        // predictions the client was handed is the figure to match.
        const clienttest::AssociatedPoses predictedPoses =
            clienttest::associate(clienttest::readTumTrajectory(output + "/engine_predictions.txt"), truth, 5e-4);
        // The pose filter predicts once it holds a short history of tracked poses (14 sets), and
        // gathers it again after a loss: each run of posed sets may start without predictions.
        size_t runs = engineEstimated.empty() ? 0 : 1;
        for (size_t i = 1; i < engineEstimated.size(); ++i)
            runs += engineEstimated[i].time - engineEstimated[i - 1].time > 0.1;
        EXPECT_GE(predictedPoses.times.size() + 20 * runs, enginePoses.times.size())
            << "a prediction at each posed set once its run holds a history (" << runs << " runs)";
        const double predictedAte = clienttest::absoluteTrajectoryError(predictedPoses);
        const double predictedRpe = clienttest::relativePoseErrorOverTime(predictedPoses, 1.0, 0.05);
        const std::string document = clienttest::readText(output + "/engine/metrics/liveTrackerMetrics.results.json");
        const double trackedRmse = figureOf(document, "trackedTrajectoryMetrics", "rmseTranslationError");
        const double predictedRmse = figureOf(document, "predictedTrajectoryMetrics", "rmseTranslationError");
        const bool haveTracked = !std::isnan(trackedRmse);
        const double engineRmse = haveTracked ? trackedRmse : predictedRmse;
        const double matchedAte = haveTracked ? engineAte : predictedAte;
        std::printf("%s stretch, engine mode 7 in the outside client: %zu posed, ATE %.2f cm, RPE (1 s) %.2f cm "
                    "(RGB-D dense tracker alone %.2f cm); %zu predictions, ATE %.2f cm, RPE (1 s) %.2f cm; its "
                    "evaluator's %s trajectory rmseTranslationError %.2f cm (%+.2f mm from the reference ATE)%s\n",
                    c.name, enginePoses.times.size(), engineAte * 100, engineRpe * 100, c.rgbdTrackerAte * 100,
                    predictedPoses.times.size(), predictedAte * 100, predictedRpe * 100,
                    haveTracked ? "tracked" : "predicted", engineRmse * 100, (engineRmse - matchedAte) * 1000,
                    haveTracked ? "" : ", no tracked trajectory member");
        ::testing::Test::RecordProperty(std::string(c.name) + " engine ATE um", int(engineAte * 1e6 + 0.5));
        ::testing::Test::RecordProperty(std::string(c.name) + " engine evaluator rmse um", int(engineRmse * 1e6 + 0.5));
        EXPECT_LT(engineAte, c.engineBound);
        EXPECT_TRUE(std::isfinite(engineRpe));
        ASSERT_FALSE(std::isnan(engineRmse)) << document.substr(0, 400);
        // Translation-only residuals on the camera's own poses with the clocks as they are: the
        // published ATE of the same poses to a millimetre (measured: -0.8 and +0.1 mm; the
        // evaluator interpolates on its own time grid).
        EXPECT_NEAR(engineRmse, matchedAte, 0.0015);

        // The evaluator's 1 s windows: from each pose to the first one 0.9 to 1.1 s later, the
        // ground truth taken under the clock offset its alignment solved for. The reference RPE
        // over the same pairs must agree to a millimetre; the published RPE at Δ = 1 s (the first
        // pose at least 1 s later, clocks as they are) stands beside it.
        const char* member = haveTracked ? "trackedTrajectoryMetrics" : "predictedTrajectoryMetrics";
        const double clockOffset = figureOf(document, member, "time1FromTime0");
        ASSERT_FALSE(std::isnan(clockOffset));
        const clienttest::AssociatedPoses matchedPoses = clienttest::associateInterpolated(
            clienttest::readTumTrajectory(output + (haveTracked ? "/engine_trajectory.txt" : "/engine_predictions.txt")),
            truth, clockOffset, 0.5);
        const double windowRms = windowRmsTranslation(
            output + "/engine/metrics/" + (haveTracked ? "tracked" : "predicted") +
                "/live.results.relativeErrorWindows.csv",
            1.0);
        const double windowRpe = clienttest::relativePoseErrorOverTime(matchedPoses, 0.9, 0.2);
        const double publishedRpe = haveTracked ? engineRpe : predictedRpe;
        std::printf("%s stretch, engine mode 7: its evaluator's 1 s window RMS translation %.2f cm, the reference "
                    "RPE over the same pairs %.2f cm (%+.2f mm; clock offset %.1f ms), the published RPE (1 s) "
                    "%.2f cm\n",
                    c.name, windowRms * 100, windowRpe * 100, (windowRms - windowRpe) * 1000, clockOffset * 1000,
                    publishedRpe * 100);
        ::testing::Test::RecordProperty(std::string(c.name) + " engine evaluator 1 s window um",
                                        int(windowRms * 1e6 + 0.5));
        ASSERT_FALSE(std::isnan(windowRms)) << "no 1 s window in the evaluator's window file";
        EXPECT_NEAR(windowRms, windowRpe, 0.001);

        for (const char* file : {"/sets.txt", "/trajectory.txt", "/result.txt", "/engine_trajectory.txt",
                                 "/engine_predictions.txt"})
            std::remove((output + file).c_str());
        std::error_code ignored;
        std::filesystem::remove_all(output, ignored);
    }
    if (played == 0)
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
}

TEST(DenseMappingClient, AWrongRecordingPathEndsWithTheSessionsError)
{
    // The output folder need not exist: the client makes it, parents and all, as a user runs it.
    const std::string parent = clienttest::scratchPath("missing_out");
    const std::string output = parent + "/nested/out";
    std::error_code ignored;
    std::filesystem::remove_all(parent, ignored);
    const std::string errors = parent + ".errors";
    const int ran =
        clienttest::runProgram({KV_DENSE_MAPPING_CLIENT, clienttest::scratchPath("no_such_recording.bvr"), output},
                               errors);
    const std::string log = clienttest::readText(errors);
    std::remove(errors.c_str());
    if (ran == kNoOpenGL)
        GTEST_SKIP() << "no OpenGL on this machine";
    EXPECT_EQ(ran, kCannotPlay) << "a clean exit with the session's error, not a crash\n" << log;
    EXPECT_TRUE(std::filesystem::is_directory(output)) << "the output folder was not made";
    std::filesystem::remove_all(parent, ignored);
}

TEST(DenseMappingClient, AnOutputFolderThatCannotBeMadeIsSaid)
{
    // A plain file where the folder should go: the client stops before it plays, naming the folder.
    const std::string blocker = clienttest::scratchPath("blocking_file");
    std::ofstream(blocker) << "not a folder\n";
    const std::string errors = blocker + ".errors";
    for (const std::string& output : {blocker, blocker + "/out"}) {
        SCOPED_TRACE(output);
        const int ran = clienttest::runProgram({KV_DENSE_MAPPING_CLIENT, clienttest::scratchPath("no_such.bvr"), output},
                                               errors);
        const std::string log = clienttest::readText(errors);
        EXPECT_EQ(ran, 4);
        EXPECT_NE(log.find("cannot make the output folder " + output), std::string::npos) << log;
    }
    std::remove(errors.c_str());
    std::remove(blocker.c_str());
}

// The guide's commands for building and running the client by hand (docs/using-kelvora.md), run as
// written: the indented lines after "To build one by hand". The client was built by the package
// fixture the way the guide's cmake lines build it, so those are checked, not run; the tree's tool
// and the client run from their built places, their relative paths in a scratch folder standing
// for the user's working folder and their /tmp paths inside it. Skipped without the shared data
// or OpenGL.
TEST(DenseMappingClient, TheGuidesCommandsRunAsWritten)
{
    std::ifstream guide(KV_CLIENT_GUIDE);
    ASSERT_TRUE(guide) << KV_CLIENT_GUIDE;
    std::vector<std::vector<std::string>> commands;
    bool inBlock = false;
    for (std::string line; std::getline(guide, line);) {
        if (line.rfind("To build one by hand", 0) == 0) {
            inBlock = true;
            continue;
        }
        if (!inBlock)
            continue;
        if (line.rfind("    ", 0) == 0) {
            std::istringstream words(line);
            commands.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
        } else if (!commands.empty() && !line.empty() && line[0] != ' ') {
            break;
        }
    }
    ASSERT_FALSE(commands.empty()) << "no commands after \"To build one by hand\"";

    const std::string work = clienttest::scratchPath("guide");
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    std::filesystem::create_directories(work);
    int clientRuns = 0;
    for (std::vector<std::string> words : commands) {
        std::string shown;
        for (const std::string& w : words)
            shown += (shown.empty() ? "" : " ") + w;
        SCOPED_TRACE(shown);
        if (words[0] == "cmake") {
            const auto source = std::find(words.begin(), words.end(), "-S");
            if (source != words.end() && source + 1 != words.end()) {
                EXPECT_TRUE(std::filesystem::is_regular_file(std::string(MARAVEL_SOURCE_DIR) + "/" + source[1] +
                                                             "/CMakeLists.txt"));
            }
            continue;
        }
        if (words[0] == "build/bin/kv_tum_recording_writer")
            words[0] = KV_TUM_RECORDING_WRITER;
        else if (words[0] == "/tmp/client/dense_mapping_client")
            words[0] = KV_DENSE_MAPPING_CLIENT;
        else
            FAIL() << "a command this test does not know";
        // Paths are the words with a '/' or a '.'; the rest ("slow") are names the tool knows.
        for (size_t i = 1; i < words.size(); ++i)
            if (words[i][0] != '-' && words[i].find_first_of("/.") != std::string::npos)
                words[i] = work + (words[i][0] == '/' ? "" : "/") + words[i];
        const std::string errors = work + "/errors.txt";
        const int ran = clienttest::runProgram(words, errors);
        const std::string log = clienttest::readText(errors);
        if (words[0] == KV_TUM_RECORDING_WRITER && ran == clienttest::kNoStretch)
            GTEST_SKIP() << "the TUM stretches are not in the shared data: " << log;
        if (ran == kNoOpenGL && words[0] == KV_DENSE_MAPPING_CLIENT)
            GTEST_SKIP() << "no OpenGL on this machine";
        ASSERT_EQ(ran, 0) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
        if (words[0] != KV_DENSE_MAPPING_CLIENT)
            continue;
        // Every set of the recording played and tracked into the folder the command named.
        ++clientRuns;
        const std::map<std::string, std::string> result = readResult(words[2] + "/result.txt");
        ASSERT_EQ(result.count("sets"), 1u) << words[2];
        EXPECT_GT(std::stoul(result.at("sets")), 200u);
        if (words.size() == 4) {
            EXPECT_TRUE(std::filesystem::is_regular_file(words[2] + "/engine/metrics/liveTrackerMetrics.results.json"))
                << "the engine's metrics against the truth the tool wrote";
        }
    }
    EXPECT_GT(clientRuns, 0) << "the guide runs no client";
    std::filesystem::remove_all(work, ignored);
}

} // namespace
