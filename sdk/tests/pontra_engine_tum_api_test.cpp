// The mixed-reality engine on the recorded TUM stretches through the shared library and its public
// headers only: mode 7 (RGB-D tracking on the tracking back end) fed by a capture session playing
// each stretch's recording, started from the first frame's true pose. The absolute trajectory
// error of lastWorldFromDepthFrame after rigid alignment, beside the reference figures of the same
// frames: the RGB-D dense tracker alone (about 5 cm on the slower stretch and 1.06 cm on the
// faster one), Open3D's frame-to-frame RGB-D odometry (../shared/tools/open3d_reference.py tum DIR:
// about 25 cm and 3.0 cm) and ORB-SLAM3's published 1.5 to 3 cm on TUM fr1 sequences. A prediction
// at each frame's time must agree with the pose tracked for that frame. The private API's
// computeAndSaveMetrics then evaluates the predictions the engine recorded against the stretch's
// ground truth. Skipped when the shared data or OpenGL are absent.

#include "TumApiRecordings.h"

#include <KV/CaptureSession.h>
#include <KV/CaptureSessionSample.h>
#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/OpenGLContext.h>
#include <KV/PontraEngine.h>

#include <scenemath/TrajectoryError.h>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pontra_engine_tum_api_test {

using kvapitest::TruthPose;

Eigen::Vector3d positionOf(const KV::Matrix4& m) { return {m.m[12], m.m[13], m.m[14]}; }

Eigen::Matrix3d rotationOf(const KV::Matrix4& m)
{
    Eigen::Matrix3d r;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            r(row, c) = m.m[c * 4 + row];
    return r;
}

using kvapitest::matrixOf;
namespace fs = std::filesystem;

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

// The private API's metrics of the run: the document, the predicted trajectory's figure beside the
// tracked poses' ATE (the predictions lie within millimetres of them) and its CSV folder.
void expectPredictedMetrics(KV::PontraEngine& engine, const std::map<long long, TruthPose>& truth,
                            const char* name, double trackedAte, double open3dAte)
{
    const std::string root = std::getenv("MARAVEL_TEST_TMP") ? std::getenv("MARAVEL_TEST_TMP") : "/tmp";
    const fs::path folder = fs::path(root) / ("kelvora_api_metrics_" + std::string(name) + "_" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::string csv = (folder / "truth.csv").string();
    writeTruthCsv(truth, csv);
    engine.privateAPI()->computeAndSaveMetrics((folder / "run").string(), true, "{}", groundTruthDescription(csv), "");
    const std::string document = readText(folder / "run" / "metrics" / "liveTrackerMetrics.results.json");
    EXPECT_NE(document.find("\"algo\": \"XRService bvr replay\""), std::string::npos) << document.substr(0, 200);
    const double predicted = rmseOf(document, "predictedTrajectoryMetrics");
    const double tracked = rmseOf(document, "trackedTrajectoryMetrics");
    std::printf("%s stretch, computeAndSaveMetrics: predicted trajectory rmse %.2f cm, tracked trajectory %s%.2f cm\n",
                name, predicted * 100, std::isnan(tracked) ? "absent " : "", tracked * 100);
    ::testing::Test::RecordProperty(std::string(name) + " predicted rmse mm", int(predicted * 1000 + 0.5));
    EXPECT_FALSE(std::isnan(predicted)) << document.substr(0, 400);
    EXPECT_LT(predicted, open3dAte);
    // Aligned by translation only where the ATE aligns rigidly: the same error within millimetres.
    EXPECT_NEAR(predicted, trackedAte, 0.25 * trackedAte + 0.003);
    EXPECT_TRUE(fs::exists(folder / "run" / "metrics" / "predicted"));
    fs::remove_all(folder);
}

// Feeds every synchronized set of the playback to the engine on the session's thread, starting
// from the first frame's true pose, and keeps the tracked positions beside the true ones and how
// far a prediction at each frame's time lies from the pose tracked for it.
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
        ++sets;
        const double time = sample.depthFrame.timestamp();
        const auto found = m_truth.find(kvapitest::truthKey(time));
        if (sets == 1 && found != m_truth.end())
            m_engine.setInitialPose(matrixOf(found->second));
        KV::Matrix4 framePose;
        const bool tracked = m_engine.provideRgbdFrame(sample.depthFrame, sample.visibleFrame, framePose);
        trackedCalls += tracked;
        const KV::Matrix4 pose = m_engine.lastWorldFromDepthFrame();
        if (pose.hasNan()) {
            m_run = 0;
            return;
        }
        if (m_run++ == 0)
            ++runs;
        const KV::TrackerPrediction predicted =
            m_engine.predictCameraPose(KV::TrackerPoseFrameOfReferenceDepthCamera, time);
        if (!predicted.isValid || predicted.pose.hasNan()) {
            missedAfterFirstPrediction += predictions > 0 && m_run > kFilterHistory;
        } else {
            if (predictions++ == 0)
                firstPredictedSet = sets;
            maxPredictionOffset =
                std::max(maxPredictionOffset, (positionOf(predicted.pose) - positionOf(pose)).norm());
            const Eigen::AngleAxisd turn(rotationOf(predicted.pose).transpose() * rotationOf(pose));
            maxPredictionTurn = std::max(maxPredictionTurn, std::abs(turn.angle()));
        }
        if (found == m_truth.end())
            return;
        estimated.push_back(positionOf(pose));
        reference.push_back(found->second.position);
    }

    // Written on the session's thread, read after the end.
    size_t sets = 0;
    size_t trackedCalls = 0;
    size_t predictions = 0;
    size_t firstPredictedSet = 0;          // 1 for the first set
    size_t runs = 0;                       // runs of posed sets, each started at the first set or after a loss
    size_t missedAfterFirstPrediction = 0; // tracked sets without a prediction once their run holds a history
    // The pose filter predicts once it holds this many tracked poses of the current run (the first
    // prediction comes at set 15), and starts its history again after a loss.
    static constexpr size_t kFilterHistory = 15;
    double maxPredictionOffset = 0; // metres
    double maxPredictionTurn = 0;   // radians
    std::vector<Eigen::Vector3d> estimated, reference;

private:
    KV::PontraEngine& m_engine;
    const std::map<long long, TruthPose>& m_truth;
    size_t m_run = 0; // posed sets since the last set that was not
};

TEST(PontraEngineTumApiTest, ModeSevenTracksTheRecordedStretches)
{
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context)
        GTEST_SKIP() << "no OpenGL on this machine";
    struct Case {
        const char* name;
        double denseTrackerAte; // metres, the reference figures above
        double open3dAte;
        // The figures measured here (4.35 and 1.08 cm) with about a quarter to spare.
        double bound;
    } cases[] = {
        {"slow", 0.05, 0.25, 0.055},
        {"fast", 0.0106, 0.030, 0.0135},
    };
    int played = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvapitest::TumRecording recording;
        const kvapitest::TumRecording::Result result = kvapitest::recordStretch(
            KV_TUM_FRAMES_WRITER, KV_RGBD_RECORDING_WRITER, c.name, "kelvora_api_engine_tum", recording);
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
        const double ate = scenemath::absoluteTrajectoryError(delegate.estimated, delegate.reference);
        std::printf("%s stretch through the public engine, mode 7: %zu sets, %zu tracked, %zu posed, ATE %.2f cm "
                    "(RGB-D dense tracker alone %.2f cm, Open3D RGB-D odometry %.1f cm, ORB-SLAM3 published "
                    "1.5-3 cm on TUM fr1); predictions at frame times within %.2f mm and %.3f degrees of the "
                    "tracked poses (%zu predictions, the first at set %zu)\n",
                    c.name, delegate.sets, delegate.trackedCalls, delegate.estimated.size(), ate * 100,
                    c.denseTrackerAte * 100, c.open3dAte * 100, delegate.maxPredictionOffset * 1000,
                    delegate.maxPredictionTurn * 180 / M_PI, delegate.predictions,
                    delegate.firstPredictedSet);
        EXPECT_EQ(delegate.sets, recording.truth.size());
        // A frame whose alignment does not fit is not tracked, and the tracker waits for a frame
        // that fits its last view again: nine sets in ten are posed.
        EXPECT_GE(delegate.estimated.size() * 10, delegate.sets * 9);
        EXPECT_LT(ate, c.bound);
        // The pose filter predicts once it holds a short history of tracked poses; from then on
        // every tracked frame has its prediction, until a loss, after which it gathers its history
        // again from the relocalised pose.
        EXPECT_GE(delegate.predictions + 20 * delegate.runs, delegate.estimated.size());
        EXPECT_EQ(delegate.missedAfterFirstPrediction, 0u);
        EXPECT_LT(delegate.maxPredictionOffset, 0.005);
        EXPECT_LT(delegate.maxPredictionTurn, 0.5 * M_PI / 180);
        expectPredictedMetrics(engine, recording.truth, c.name, ate, c.open3dAte);
    }
    if (played == 0)
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
}

} // namespace pontra_engine_tum_api_test
