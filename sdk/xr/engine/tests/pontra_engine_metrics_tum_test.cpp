// The private API's metrics after a real run: each recorded TUM stretch, played by
// KV::CaptureSession, goes through the engine core's RGB-D input in public mode 7 (the tracking
// back end with rgbd-a), a pose prediction at every frame's time, then computeAndSaveMetrics
// against the stretch's motion-capture ground truth. The figures of the document are those of
// the evaluator run directly on the trajectories the core recorded. Skipped when the shared data
// or OpenGL are absent.

#include <KV/PontraEngine.h>

#include "xr/engine/GroundTruthReference.h"
#include "xr/engine/MetricsComputation.h"
#include "xr/engine/PontraEngineThat.h"

#include "CoreSetUpFixtures.h"
#include "GroundTruthCsv.h"
#include "RgbdTrackingBackend.h"

#include "calibration/groundtruth/GroundTruthConfig.h"
#include "engine/tests/ScopedFusionFilters.h"
#include "evaluation/TrajectoryEvaluator.h"
#include "render/gl/GLContext.h"
#include "slam/tests/tum_capture_playback.h"
#include "tracking/tracker/TrackerRecords.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/CalibrationRegistryScope.h"
#include "kvtest/ScratchFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace private_api_tum_test {

using kvjson::Json;
namespace fs = std::filesystem;

// One row of the parameterised test. The name ends up in the scratch recording's file name, the
// printed figures and the test's own name, so it has to be unique among the rows and made of
// letters, digits or underscores.
struct StretchCase {
    const char* name;
    bool fast;
    // Used as a strict upper bound on the error of both recorded trajectories, in metres; 0.030
    // means an error of exactly 30 mm already fails.
    double open3dAteMetres; // Open3D's frame-to-frame RGB-D odometry of the stretch
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// StretchCase; without it a failing case would be printed as raw bytes.
void PrintTo(const StretchCase& c, std::ostream* out) { *out << c.name; }

// A file that cannot be opened reads as empty text, and the parser's error text is dropped, so
// callers have to check the kind of value they get back.
Json parseFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string error;
    return Json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), error);
}

class PrivateApiTum : public ::testing::TestWithParam<StretchCase>
{
protected:
    // GoogleTest runs TearDown even after a skip or a failed assertion here, so each early return
    // must leave the members in a state that TearDown can handle.
    void SetUp() override
    {
        const StretchCase& c = GetParam();
        // Kept as a member because the test body later reads groundtruth.txt from the same
        // directory.
        m_directory = c.fast ? kvtest::TumStretch::fastStretchPath() : kvtest::TumStretch::slowStretchPath();
        if (!m_stretch.open(m_directory) || !m_stretch.hasGroundTruth())
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        if (!m_gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        m_caller = bv::createSharedGLContext(m_gl.context());
        ASSERT_NE(m_caller, nullptr);
    }
    void TearDown() override
    {
        // The core was initialised with m_caller, so it goes first, while that context still
        // exists. Resetting is harmless when a skipped test never made a core.
        m_engine.that()->core.reset();
        if (m_caller)
            bv::destroyGLContext(m_caller);
    }

    std::string m_directory;
    kvtest::TumStretch m_stretch;
    kvgltest::OffscreenGL m_gl{8, 8};
    settest::ScopedFusionFilters m_filters; // rgbd-a asks for the pose filter
    kvtest::CalibrationRegistryScope m_registry;
    kvtest::ScratchFolder m_scratch{"private_api_metrics_tum"};
    // Null until SetUp has created the context; TearDown relies on that to know whether there is
    // one to destroy. The raw pointer is owned by the fixture.
    bv::OpenGLContextWrapper* m_caller = nullptr;
    // Declared last and so destroyed first, before the filters, registry and scratch folder it may
    // have used.
    KV::PontraEngine m_engine{0, 1};
};

TEST_P(PrivateApiTum, MetricsOfTheRecordedTrajectoriesAreTheEvaluatorsFigures)
{
    const StretchCase& c = GetParam();
    const std::vector<KV::CaptureSessionSample> sets =
        tumplayback::playStretch(m_stretch, tumplayback::scratchPath(std::string("private_api_") + c.name + ".bvr"));
    // Playback must lose no frame, because the tracked count below is compared with the size of
    // the stretch and not with the number of sets played.
    ASSERT_EQ(sets.size(), m_stretch.size());
    Pose3f firstTruth;
    ASSERT_TRUE(m_stretch.groundTruthPose(m_stretch.frame(0).colourTime, firstTruth));

    // The engine's core in public mode 7.
    m_engine.that()->core = std::make_unique<PE::PontraEngineCore>();
    // The core lives inside m_engine, so the private API call further down reports on the very run
    // that is driven here directly.
    PE::PontraEngineCore& core = *m_engine.that()->core;
    PE::PontraEngineSetup setup = coretest::setUpForPublicMode(7);
    setup.flag7 = true; // visual only: the recordings carry no inertial samples
    setup.engineOptions = coretest::mappedCube(3);
    setup.extraOptions = coretest::trackerOverrides(false);
    core.initializeTracking(setup, m_caller, nullptr, nullptr, true);
    ASSERT_TRUE(core.isInitialized());
    core.setInitialPose(false, firstTruth);
    size_t tracked = 0;
    for (const KV::CaptureSessionSample& set : sets) {
        const xrenginetest::PlayedFrame frame = xrenginetest::payloadsOf(set);
        // Ends the test on a missing payload, since the colour frame is dereferenced below for its
        // timestamp.
        ASSERT_TRUE(frame.depth && frame.colour);
        Pose3f pose;
        if (core.provideRgbdFrame(frame.depth, frame.colour, pose))
            ++tracked;
        // Asked whether or not the frame was tracked. The answer itself is unused: what counts is
        // the predicted trajectory that the core records, which is evaluated below.
        bv::StateQuery query;
        query.time = frame.colour->metadata.timestamp;
        bv::StateQueryAnswer answer;
        core.predictCameraPose(query, answer, false);
    }
    // At most one frame may go untracked: of 100 frames, 99 pass and 98 fail. Adding one on the
    // left avoids subtracting from an unsigned size.
    EXPECT_GE(tracked + 1, m_stretch.size());

    const std::string csv = (m_scratch.path() / "truth.csv").string();
    std::vector<StampedPose> truth;
    std::string error;
    // The description built next only names the CSV, so the file has to be written before the
    // metrics are computed.
    ASSERT_TRUE(xrenginetest::writeGroundTruthCsv(m_directory + "/groundtruth.txt", csv, truth, error)) << error;
    const std::string description = xrenginetest::groundTruthDescription("gravity_negative_y", csv);
    const fs::path out = m_scratch.path() / "out";
    m_engine.privateAPI()->computeAndSaveMetrics(out.string(), true, "{}", description, "");
    const Json document = parseFile(out / "metrics" / "liveTrackerMetrics.results.json");
    ASSERT_TRUE(document.isObject());
    EXPECT_EQ(document["algo"], Json("XRService bvr replay"));
    EXPECT_TRUE(document.hasMember("internalTrackingMetrics"));

    // Each trajectory the core recorded against the evaluator on the same poses.
    std::string parseError;
    // Parsing the same description that the engine received gives the direct evaluation the same
    // ground truth set-up, so a difference in the figures cannot come from the reference.
    const Json d = Json::parse(description, parseError);
    GroundTruthConfig config;
    GroundTruthConfig::fromJson(config, d["dataset_groundTruth"], d["algoDesc_groundTruth"], "ignore_me.bvr");
    const PE::GroundTruthReference reference(config);
    // This local must outlive the table below, which holds pointers into its trajectories.
    const PE::MetricsRun run = core.metricsRun();
    const struct {
        const char* member;
        const bv::RecordedTrajectoryPoses* trajectory;
    } trajectories[] = {{"trackedTrajectoryMetrics", &run.trajectories.tracked},
                        {"predictedTrajectoryMetrics", &run.trajectories.predicted}};
    for (const auto& t : trajectories) {
        std::printf("%s: %s from %zu poses (%zu frames not tracked)\n", c.name, t.member, t.trajectory->raw.size(),
                    t.trajectory->failedFrameTimes.size());
        if (t.trajectory->raw.empty()) {
            // No pose recorded: the member is left out.
            EXPECT_FALSE(document.hasMember(t.member)) << t.member;
            continue;
        }
        ASSERT_TRUE(document.hasMember(t.member)) << t.member;
        const double rmse = document[t.member]["trajectoryAlignmentMetrics"]["rmseTranslationError"].numberValue();
        // A fresh evaluator for each trajectory keeps the results of one out of the other.
        bv::TrajectoryEvaluator evaluator(bv::TrajectoryEvaluatorOptions{});
        ASSERT_TRUE(evaluator.evaluate(reference, *t.trajectory, {0})) << t.member;
        // Compared without tolerance, so the figure must also survive being written to JSON and
        // parsed back with every bit intact.
        EXPECT_EQ(rmse, evaluator.rawResults()->alignment.rmseTranslationError) << t.member;
        EXPECT_LT(rmse, c.open3dAteMetres) << t.member;
        std::printf("%s: %s ATE %.4f m (Open3D's RGB-D odometry %.4f m)\n", c.name, t.member, rmse,
                    c.open3dAteMetres);
        ::testing::Test::RecordProperty(std::string(c.name) + " " + t.member + " ATE mm", int(rmse * 1000 + 0.5));
    }
    // The loop accepts an absent member when its trajectory is empty; this line rules that out for
    // the predictions.
    EXPECT_TRUE(document.hasMember("predictedTrajectoryMetrics")) << "a prediction at every frame";
    EXPECT_TRUE(fs::exists(out / "metrics" / "predicted"));
}

// Open3D's frame-to-frame RGB-D odometry of the same stretches: 251.5 and 30.0 mm.
INSTANTIATE_TEST_SUITE_P(Stretches, PrivateApiTum,
                         ::testing::Values(StretchCase{"slow", false, 0.2515}, StretchCase{"fast", true, 0.030}),
                         [](const ::testing::TestParamInfo<StretchCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace private_api_tum_test
