// The live back end on both recorded TUM stretches, each recorded into a BVR file and played back
// by KV::CaptureSession without dropping: built by its factory with one dense depth tracker, it
// takes every set through its frame path (tracking against the loop closer's map, the results
// fused and their poses recorded), mapping stops and the scene is exported.
// The exported mesh (read by Open3D) is compared with Open3D's TSDF mesh at the ground-truth poses,
// and the written depth trajectory is scored by the trajectory evaluator. Open3D's frame-to-frame
// RGB-D odometry on the same frames (../shared/tools/open3d_reference.py tum DIR) reaches about
// 25 cm on the slower stretch and 3.0 cm on the faster one; ORB-SLAM3 publishes 1.5–3 cm on fr1
// sequences.

#include "engine/live/LiveEngineBackend.h"
#include "engine/live/LiveSceneExport.h"
#include "engine/trackers/TrackerSet.h"
#include "engine/trackers/TrackerSetTexts.h"

#include "base/options/TextTable.h"
#include "frames/mesh/BigMesh.h"
#include "reloc/loop_closure/LoopCloser.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "slam/tests/tum_capture_playback.h"
#include "tracking/dense/config/TrackerOptionKeys.h"

#include "reloc/tests/loop_closer_scene.h"

#include "kvtest/ScratchFolder.h"
#include "kvtest/ScriptFigures.h"

#include "ExportedSceneFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace live_scene_tum_test {

using kvjson::Json;
namespace text = bv::trackersettext;

std::string k(int number) { return bv::textTableEntry(number); }

constexpr int kDepthDPreset = 486;
// The loop closer's submap volumes: 3 cm voxels, 128 a side, the first camera's view of the desk
// (1.5 m ahead) at the centre.
constexpr float kVoxelSize = 0.03f;
constexpr int kVolumeSide = 128;
constexpr float kCentreDepth = 1.5f;

// Runs the comparison script beside this file; its "name value" lines (empty when it cannot run).
std::map<std::string, double> compareWithOpen3D(const std::string& folder, const std::string& mesh,
                                                const Pose3f& meshFromTruth)
{
    std::string command = std::string("/usr/bin/python3 '") + MARAVEL_SOURCE_DIR +
                          "/sdk/engine/tests/live_scene_tum_compare.py' '" + folder + "' '" + mesh + "'";
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            command += " " + std::to_string(meshFromTruth.r(r, c));
        command += " " + std::to_string(meshFromTruth.m[9 + r]);
    }
    return kvtest::runFigureScript(command);
}

struct StretchCase {
    const char* name;
    bool fast;
    double maxAteMetres;
    double minOursWithin5cm;     // share of our surface within 5 cm of Open3D's
    double maxOursMedianMetres;  // median distance of our surface from Open3D's
};

class LiveSceneExportTum : public ::testing::TestWithParam<StretchCase>
{
};

TEST_P(LiveSceneExportTum, DepthTrackerSceneAgainstOpen3DAndTheTruth)
{
    const StretchCase& c = GetParam();
    kvtest::TumStretch stretch;
    const std::string folder = c.fast ? kvtest::TumStretch::fastStretchPath() : kvtest::TumStretch::slowStretchPath();
    if (!stretch.open(folder) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    kvloop::EngineRenderer engine(false);
    if (!engine.ready)
        GTEST_SKIP() << "no OpenGL on this machine";
    const std::vector<KV::CaptureSessionSample> sets = tumplayback::playStretch(
        stretch, tumplayback::scratchPath(std::string("live_scene_") + c.name + ".bvr"));
    ASSERT_EQ(sets.size(), stretch.size());

    const Json engineSettings(Json::object{
        {k(777), Json(false)}, {k(82), Json(1.0)}, {k(18), Json(false)}, {k(64), Json(false)},
        {k(186), Json(false)}, {k(129), Json(false)}, {k(130), Json(false)}, {k(71), Json(true)},
        {text::kEngineUseVisibleCamera, Json(false)}, {k(text::kEngineImuDisabled), Json(true)},
        {k(843), Json(double(kVoxelSize))},
        {k(842), Json(Json::array{Json(kVolumeSide), Json(kVolumeSide), Json(kVolumeSide)})},
        {k(157), Json(false)}});
    const Json tracker(Json::object{{bv::trackeropt::kPreset, Json(k(kDepthDPreset))},
                                    {bv::trackeropt::kLabel, Json("depth-d")},
                                    {k(text::kPriority), Json(1)}});
    const Json options(Json::object{{k(230), Json(Json::object{{k(251), Json(k(541))}})},
                                    {k(430), Json(Json::object{{k(438), Json(k(433))}})},
                                    {k(261), Json(true)},
                                    {k(187), Json(true)},
                                    {k(670), tracker}});
    auto backEnd = bv::LiveBackendFactory::createFromOptions(engineSettings, options, 0, &engine.renderer, nullptr);
    ASSERT_TRUE(backEnd->hasScene());
    bv::LiveBackendState& s = *backEnd->state;
    ASSERT_NE(s.trackers, nullptr);
    ASSERT_EQ(s.trackers->set->entries().size(), 1u);
    // Every result is taken: the frame thread waits for the loop closer's work.
    s.options.loopCloser.loopCloserMode = 0;
    LoopCloser& closer = *s.loopCloser;

    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    Pose3f shift;
    size_t tracked = 0;
    for (const KV::CaptureSessionSample& sample : sets) {
        ASSERT_TRUE(sample.depthFrame.that() && sample.visibleFrame.that());
        const std::shared_ptr<ColorFrameData> colour = sample.visibleFrame.that()->payload;
        const std::shared_ptr<DepthFrameData> depth = sample.depthFrame.that()->payload;
        depth->metadata.setReference(colour->metadata.cameraKind, atColour, true);
        if (shift.hasNaN()) {
            Pose3f truth;
            ASSERT_TRUE(stretch.groundTruthPose(colour->metadata.timestamp, truth));
            const BVVector3<float> ahead = truth * BVVector3<float>{0.0f, 0.0f, kCentreDepth};
            const float centre = 0.5f * float(kVolumeSide) * kVoxelSize;
            shift = Pose3f::fromTranslation(centre - ahead.x, centre - ahead.y, centre - ahead.z);
            backEnd->setInitialPose(shift * truth);
        }
        TrackedPose pose;
        if (backEnd->processRgbdFrame(depth, colour, pose) && !pose.resolved().hasNaN())
            ++tracked;
    }
    EXPECT_GE(tracked + 1, sets.size());
    closer.waitForTasks(2);
    const int32_t fused = closer.integratedFrameCount();
    EXPECT_GT(fused, int32_t(sets.size() / 2)) << "the map grows with the tracked frames";

    backEnd->stopMapping();
    kvtest::ScratchFolder scratch{std::string("live-scene-tum-") + c.name};
    backEnd->exportScene(scratch.path().string(), bv::BigMesh(), bv::BigMesh(), 0, nullptr, {}, {}, nullptr, false,
                         Pose3f::identity());

    // The export transform from "/result.json".
    const std::vector<double> rows = exporttest::resultTransformRows(scratch.path() / "result.json");
    ASSERT_EQ(rows.size(), 16u);
    const Pose3f exportTransform = exporttest::poseOfRows(rows);

    // The written depth trajectory back in the truth's world: shift⁻¹ · T0⁻¹ · F · line.
    Pose3f flip = Pose3f::identity();
    flip.r(1, 1) = flip.r(2, 2) = -1.0f;
    const Pose3f toTruth = shift.inversed() * exportTransform.inversed() * flip;
    std::vector<double> times;
    std::vector<Eigen::Isometry3d> truths, estimates;
    for (const exporttest::TrajectoryLine& line :
         exporttest::readTrajectory(scratch.path() / "ReprocessedMesh.worldFromDepth.csv")) {
        Pose3f truth;
        const Pose3f estimate = toTruth * line.pose();
        if (estimate.hasNaN() || !stretch.groundTruthPose(line.time, truth))
            continue;
        times.push_back(line.time);
        truths.push_back(tumpreset::isometryOf(truth));
        estimates.push_back(tumpreset::isometryOf(estimate));
    }
    EXPECT_GE(times.size() + 2, sets.size()) << "every fed frame has its line";
    // The colour frames come from the visible camera, registered to the depth camera: the colour
    // file poses that camera, where the depth file poses the depth camera.
    const auto depthLines = exporttest::readTrajectory(scratch.path() / "ReprocessedMesh.worldFromDepth.csv");
    const auto colourLines = exporttest::readTrajectory(scratch.path() / "ReprocessedMesh.worldFromColor.csv");
    ASSERT_EQ(colourLines.size(), depthLines.size());
    size_t colourPosed = 0;
    for (size_t i = 0; i < colourLines.size(); ++i) {
        const Pose3f colour = colourLines[i].pose(), depth = depthLines[i].pose();
        if (depth.hasNaN())
            continue;
        ++colourPosed;
        for (int e = 0; e < 12; ++e)
            EXPECT_NEAR(colour.m[e], depth.m[e], 1e-5f) << "line " << i << ", element " << e;
    }
    EXPECT_GE(colourPosed + 2, sets.size());
    const double ate = tumpreset::evaluatorAteMetres(times, truths, estimates);

    const std::map<std::string, double> figures =
        compareWithOpen3D(folder, (scratch.path() / "mesh.ply").string(), exportTransform * shift);
    std::printf("%s: %zu sets, %zu tracked, %d fused, %zu keyframes, %zu trajectory lines, written trajectory ATE "
                "%.1f mm (Open3D odometry about %s, ORB-SLAM3 15-30 mm)\n",
                c.name, sets.size(), tracked, fused, closer.poseGraph()->keyframes().size(), times.size(), ate * 1000,
                c.fast ? "30 mm" : "250 mm");
    for (const auto& f : figures)
        std::printf("%s: %s %.4f\n", c.name, f.first.c_str(), f.second);
    ::testing::Test::RecordProperty(std::string(c.name) + " ATE mm", int(std::lround(ate * 1000)));
    EXPECT_LE(ate, c.maxAteMetres);
    if (figures.empty()) {
        std::printf("%s: Open3D is not installed; the meshes were not compared\n", c.name);
        return;
    }
    EXPECT_EQ(figures.at("ours_opened"), 1.0) << "Open3D reads the exported mesh";
    ASSERT_TRUE(figures.count("ours_within_5cm"));
    EXPECT_GE(figures.at("ours_within_5cm"), c.minOursWithin5cm);
    EXPECT_LE(figures.at("ours_to_open3d_median"), c.maxOursMedianMetres);
}

// Bounds: the figures measured here with about a third to spare (slow: ATE 15.6 mm, 58 % of our
// surface within 5 cm of Open3D's, median 3.8 cm; fast: 20.3 mm, 90 %, 1.4 cm). Our mesh is the
// part of the scene inside the submap volumes and is fused at the tracked poses, Open3D's at the
// true ones: the surface distances include the trajectory's error.
INSTANTIATE_TEST_SUITE_P(Stretches, LiveSceneExportTum,
                         ::testing::Values(StretchCase{"slow", false, 0.021, 0.40, 0.050},
                                           StretchCase{"fast", true, 0.027, 0.65, 0.020}),
                         [](const ::testing::TestParamInfo<StretchCase>& info) { return std::string(info.param.name); });

} // namespace live_scene_tum_test
