// The trajectory metrics as docs/using-kelvora.md shows them: the slower recorded TUM stretch
// played through KV::CaptureSession into the engine in mode 7, set up as the example client sets
// it up (visual only, from the first set's true pose, a prediction asked for at each set's depth
// time), then the private API's computeAndSaveMetrics with the description of the "Trajectory
// metrics" section, its ground truth the CSV file the recording tool writes beside a recording
// (the true pose at each frame's depth time). The document must hold trajectory figures, and the
// log must say why a trajectory gives none. Skipped when the shared data or OpenGL are absent.

#include <KV/OpenGLContext.h>
#include <KV/PontraEngine.h>

#include "VisualOnlyEngine.h"

#include "xr/engine/PontraEngineFacadeResults.h"

#include "engine/tests/ScopedFusionFilters.h"
#include "slam/tests/tum_capture_playback.h"

#include "kvtest/CalibrationRegistryScope.h"
#include "kvtest/ScratchFolder.h"

#include <json/Json.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace metrics_docs_example_tum_test {

using kvjson::Json;
namespace fs = std::filesystem;

Json parseFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string error;
    return Json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), error);
}

// The ground truth as the recording tool writes it beside a recording: one line a frame, its
// depth time, then the 4 x 4 camera-to-world matrix row by row.
bool writeTruthCsv(const kvtest::TumStretch& stretch, const std::vector<KV::CaptureSessionSample>& sets,
                   const std::string& path)
{
    std::ofstream csv(path);
    for (const KV::CaptureSessionSample& set : sets) {
        const double time = set.depthFrame.timestamp();
        Pose3f pose;
        if (!stretch.groundTruthPose(time, pose))
            continue;
        char field[64];
        std::snprintf(field, sizeof(field), "%.6f", time);
        csv << field;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                const double value = r == 3 ? (c == 3 ? 1.0 : 0.0) : c == 3 ? pose.m[9 + r] : pose.r(r, c);
                std::snprintf(field, sizeof(field), ",%.9g", value);
                csv << field;
            }
        csv << '\n';
    }
    csv.close();
    return bool(csv);
}

// The description of docs/using-kelvora.md's "Trajectory metrics" section, read from the page
// (the first JSON block after the heading), its ground-truth path replaced by `csv`; empty when
// the page holds none.
std::string docsDescription(const std::string& csv)
{
    std::ifstream page(std::string(MARAVEL_SOURCE_DIR) + "/docs/using-kelvora.md");
    const std::string text((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    const size_t section = text.find("## Trajectory metrics");
    const size_t open = text.find("```json\n", section);
    const size_t close = text.find("```", open + 1);
    if (section == std::string::npos || open == std::string::npos || close == std::string::npos)
        return {};
    std::string description = text.substr(open + 8, close - open - 8);
    const std::string path = "\"recording-truth.csv\"";
    const size_t at = description.find(path);
    if (at == std::string::npos)
        return {};
    return description.replace(at, path.size(), "\"" + csv + "\"");
}

TEST(MetricsDocsExample, TheDocumentedDescriptionGivesFigures)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context)
        GTEST_SKIP() << "no OpenGL on this machine";
    settest::ScopedFusionFilters filters;
    kvtest::CalibrationRegistryScope registry;
    kvtest::ScratchFolder scratch("metrics_docs_example");
    const std::vector<KV::CaptureSessionSample> sets =
        tumplayback::playStretch(stretch, tumplayback::scratchPath("metrics_docs_example.bvr"));
    ASSERT_EQ(sets.size(), stretch.size());
    const std::string csv = (scratch.path() / "recording-truth.csv").string();
    ASSERT_TRUE(writeTruthCsv(stretch, sets, csv));

    std::unique_ptr<KV::PontraEngine> engine = xrenginetest::makeVisualOnlyEngine(7, context.get());
    ASSERT_NE(engine, nullptr);
    Pose3f firstTruth;
    ASSERT_TRUE(stretch.groundTruthPose(sets.front().depthFrame.timestamp(), firstTruth));
    engine->setInitialPose(PE::matrixOfPose(firstTruth));
    for (const KV::CaptureSessionSample& set : sets) {
        KV::Matrix4 pose;
        engine->provideRgbdFrame(set.depthFrame, set.visibleFrame, pose);
        if (!engine->lastWorldFromDepthFrame().hasNan())
            engine->predictCameraPose(KV::TrackerPoseFrameOfReferenceDepthCamera, set.depthFrame.timestamp());
    }

    const std::string description = docsDescription(csv);
    ASSERT_FALSE(description.empty()) << "docs/using-kelvora.md has no description naming recording-truth.csv";
    const fs::path out = scratch.path() / "engine";
    testing::internal::CaptureStderr();
    engine->privateAPI()->computeAndSaveMetrics(out.string(), true, "{}", description, "");
    const std::string log = testing::internal::GetCapturedStderr();
    const Json document = parseFile(out / "metrics" / "liveTrackerMetrics.results.json");
    ASSERT_TRUE(document.isObject());

    // Mode 7's tracker reports no converged frame, so only the predictions give figures: a
    // translation error well inside that of a frame-to-frame odometry of the stretch (Open3D's
    // RGB-D odometry: 251.5 mm), on runs the offset search moved by no more than its bound.
    ASSERT_TRUE(document.hasMember("predictedTrajectoryMetrics")) << log;
    const Json& alignment = document["predictedTrajectoryMetrics"]["trajectoryAlignmentMetrics"];
    const double rmse = alignment["rmseTranslationError"].numberValue();
    EXPECT_TRUE(std::isfinite(rmse) && rmse < 0.2515) << alignment.dump();
    EXPECT_LE(std::abs(alignment["startTime1From0"].numberValue()), 0.05 + 1e-9) << alignment.dump();
    EXPECT_NEAR(alignment["time1FromTime0"].numberValue(), 0.0, 0.01) << "the clocks agree";
    EXPECT_TRUE(fs::exists(out / "metrics" / "predicted" / "live.results.relativeErrorWindows.csv"));
    std::printf("predicted ATE %.4f m, offset search shift %.3f s\n", rmse,
                alignment["startTime1From0"].numberValue());

    // Each trajectory without figures says why, once; the jitter goes to the log.
    const auto lines = [&log](const std::string& text) {
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    if (!document.hasMember("trackedTrajectoryMetrics")) {
        EXPECT_EQ(lines("No trackedTrajectoryMetrics: none of the "), 1) << log;
    }
    if (!document.hasMember("trackedPreUkfTrajectoryMetrics")) {
        EXPECT_EQ(lines("No trackedPreUkfTrajectoryMetrics: "), 1) << log;
    }
    EXPECT_EQ(lines("No predictedTrajectoryMetrics"), 0) << log;
    EXPECT_EQ(lines("INFO: Jitter Norm: "), 1) << log;
}

} // namespace metrics_docs_example_tum_test
