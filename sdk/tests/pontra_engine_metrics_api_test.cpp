// The private API's metrics through the library's public API: each recorded TUM stretch is played
// by a capture session into the engine in mode 7, with a pose prediction at every frame's time;
// computeAndSaveMetrics then evaluates what the engine recorded against the stretch's ground truth
// and writes its document, CSV series and side files. Skipped without OpenGL or the shared data.

#include "TumApiRecordings.h"

#include <KV/CaptureSessionSample.h>
#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/OpenGLContext.h>
#include <KV/PontraEngine.h>

#include <scenemath/TrajectoryError.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pontra_engine_metrics_api_test {

namespace fs = std::filesystem;
using kvapitest::TruthPose;

using kvapitest::matrixOf;

// The ground truth as the engine's reference configuration reads it: seconds, then the 4x4
// camera-to-world matrix row by row.
void writeTruthCsv(const std::map<long long, TruthPose>& truth, const std::string& path)
{
    std::ofstream csv(path);
    for (const auto& [key, pose] : truth) {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = pose.orientation.toRotationMatrix();
        m.topRightCorner<3, 1>() = pose.position;
        char field[64];
        std::snprintf(field, sizeof(field), "%.3f", key / 1000.0);
        csv << field;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                std::snprintf(field, sizeof(field), ",%.9g", m(r, c));
                csv << field;
            }
        csv << '\n';
    }
}

std::string groundTruthDescription(const std::string& csv)
{
    return R"({"dataset_groundTruth": {"type": "gravity_negative_y", "format": "csv", "ground_truth_path": ")" + csv +
           R"(", "timestamps_in_seconds": true, "assume_identity_body_alignment": true},
              "algoDesc_groundTruth": {"alignment_switch_3": true, "alignment_switch_4": false}})";
}

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first "rmseTranslationError" inside the document's member `member` (the document's members
// are written in key order, each object whole); NaN when the member is absent.
double rmseOf(const std::string& document, const std::string& member)
{
    const size_t at = document.find("\"" + member + "\"");
    if (at == std::string::npos)
        return NAN;
    const std::string key = "\"rmseTranslationError\":";
    const size_t value = document.find(key, at);
    return value == std::string::npos ? NAN : std::strtod(document.c_str() + value + key.size(), nullptr);
}

// Feeds every synchronized set to the engine from the first frame's true pose, asks for the
// depth camera's pose at each frame's time and keeps the tracked positions beside the true ones.
class EngineDelegate : public kvapitest::PlaybackDelegate
{
public:
    EngineDelegate(KV::PontraEngine& engine, const std::map<long long, TruthPose>& truth)
        : m_engine(engine), m_truth(truth)
    {
    }

    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& sample) override
    {
        if (sample.type != KV::CaptureSessionSample::Type::SynchronizedFrames)
            return;
        const double time = sample.depthFrame.timestamp();
        const auto found = m_truth.find(kvapitest::truthKey(time));
        if (++sets == 1 && found != m_truth.end())
            m_engine.setInitialPose(matrixOf(found->second));
        KV::Matrix4 pose;
        m_engine.provideRgbdFrame(sample.depthFrame, sample.visibleFrame, pose);
        const KV::TrackerPrediction predicted =
            m_engine.predictCameraPose(KV::TrackerPoseFrameOfReferenceDepthCamera, time);
        if (!predicted.isValid || predicted.pose.hasNan() || found == m_truth.end())
            return;
        estimated.emplace_back(predicted.pose.m[12], predicted.pose.m[13], predicted.pose.m[14]);
        reference.push_back(found->second.position);
    }

    size_t sets = 0;
    std::vector<Eigen::Vector3d> estimated, reference;

private:
    KV::PontraEngine& m_engine;
    const std::map<long long, TruthPose>& m_truth;
};

TEST(PontraEngineMetricsApiTest, MetricsOfTheRecordedStretches)
{
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context)
        GTEST_SKIP() << "no OpenGL on this machine";
    struct Case {
        const char* name;
        double open3dAte; // metres: Open3D's RGB-D odometry of the stretch
    } cases[] = {{"slow", 0.2515}, {"fast", 0.030}};
    int played = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvapitest::TumRecording recording;
        const kvapitest::TumRecording::Result result = kvapitest::recordStretch(
            KV_TUM_FRAMES_WRITER, KV_RGBD_RECORDING_WRITER, c.name, "kelvora_api_metrics_tum", recording);
        if (result == kvapitest::TumRecording::Absent)
            continue;
        ASSERT_EQ(result, kvapitest::TumRecording::Recorded);
        ++played;

        KV::PontraEngine engine(0, 1);
        kvapitest::initializeModeSevenForRecordings(engine, context.get());
        ASSERT_TRUE(engine.isInitialized());
        EngineDelegate delegate(engine, recording.truth);
        ASSERT_TRUE(kvapitest::playRecording(recording.path, delegate));
        ASSERT_FALSE(delegate.estimated.empty());

        const std::string root = std::getenv("MARAVEL_TEST_TMP") ? std::getenv("MARAVEL_TEST_TMP") : "/tmp";
        const fs::path folder = fs::path(root) / ("kelvora_api_metrics_" + std::string(c.name) + "_" +
                                                  std::to_string(getpid()));
        fs::create_directories(folder);
        const std::string csv = (folder / "truth.csv").string();
        writeTruthCsv(recording.truth, csv);
        engine.privateAPI()->computeAndSaveMetrics((folder / "run").string(), true, "{}",
                                                   groundTruthDescription(csv), "");
        const std::string document = readText(folder / "run" / "metrics" / "liveTrackerMetrics.results.json");
        ASSERT_FALSE(document.empty());
        EXPECT_NE(document.find("\"algo\": \"XRService bvr replay\""), std::string::npos) << document.substr(0, 200);

        const double predicted = rmseOf(document, "predictedTrajectoryMetrics");
        const double tracked = rmseOf(document, "trackedTrajectoryMetrics");
        const double direct = scenemath::absoluteTrajectoryError(delegate.estimated, delegate.reference);
        std::printf("%s stretch, public engine in mode 7, computeAndSaveMetrics: predicted trajectory rmse %.2f cm, "
                    "tracked trajectory %s%.2f cm; the predictions' own ATE %.2f cm over %zu poses (Open3D RGB-D "
                    "odometry %.1f cm, ORB-SLAM3 published 1.5-3 cm on TUM fr1)\n",
                    c.name, predicted * 100, std::isnan(tracked) ? "absent " : "", tracked * 100, direct * 100,
                    delegate.estimated.size(), c.open3dAte * 100);
        ::testing::Test::RecordProperty(std::string(c.name) + " predicted rmse mm", int(predicted * 1000 + 0.5));
        ASSERT_FALSE(std::isnan(predicted)) << document.substr(0, 400);
        EXPECT_LT(predicted, c.open3dAte);
        // The same poses, aligned by translation only against a rigid alignment: the same error to
        // within a few millimetres.
        EXPECT_NEAR(predicted, direct, 0.25 * direct + 0.003);
        EXPECT_TRUE(fs::exists(folder / "run" / "metrics" / "predicted"));
        fs::remove_all(folder);
    }
    if (played == 0)
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
}

} // namespace pontra_engine_metrics_api_test
