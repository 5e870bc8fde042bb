// The tracking back end on both recorded TUM stretches, each recorded into a BVR file and played
// back by KV::CaptureSession without dropping: the rgbd-a tracker with a 16-bit TSDF mapper maps
// the stretch (the mesh written out, the trajectory scored); then the slow stretch's mesh, in a
// scene folder, is tracked against by depth-d in model tracking mode on the fast stretch, with
// mapping off. Skipped when the shared data are absent.

#include "ScopedFusionFilters.h"

#include "engine/backend/TrackingEngineBackend.h"
#include "engine/options/EngineOptionsParser.h"
#include "engine/trackers/TrackerSetTexts.h"

#include "base/options/TextTable.h"
#include "frames/mesh/BigMesh.h"
#include "mapping/MapperBase.h"
#include "render/scene/SharedMapMesh.h"
#include "slam/tests/tum_capture_playback.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/depthtracker/DepthTrackingStatus.h"
#include "tracking/tracker/Tracker.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/ScratchFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace tracking_backend_tum_test {

using kvjson::Json;
namespace keys = bv::trackingbackend;

constexpr int kDepthD = 486;
constexpr int kRgbdA = 787;
constexpr int kTsdf16Preset = 562;
constexpr float kVoxelSize = 0.01f; // metres
constexpr int kGridSide = 300;      // 3 m; the world is moved so that the desk lies at its centre
constexpr float kCentreDepth = 1.5f; // metres ahead of the first camera

std::string key(int number) { return bv::textTableEntry(number); }

Json engineOptions(const std::string& sceneFolder)
{
    return Json(Json::object{
        {keys::kIntegrateRegardlessOfStatus, Json(true)},
        {keys::kCorrectDepthWithTracker, Json(false)},
        {key(keys::kSceneFolderKey), Json(sceneFolder)},
        {key(843), Json(double(kVoxelSize))},
        {key(842), Json(Json::array{Json(kGridSide), Json(kGridSide), Json(kGridSide)})},
        {key(157), Json(false)},
        // Visual only: the recordings carry no inertial samples.
        {key(bv::trackersettext::kEngineImuDisabled), Json(true)},
    });
}

Json trackerOptions(int preset)
{
    return Json(Json::object{{bv::trackeropt::kPreset, Json(key(preset))}});
}

// The move of the world that puts the point kCentreDepth ahead of the camera at pose at the centre
// of the mapped cube.
Pose3f centringShift(const Pose3f& pose)
{
    const BVVector3<float> ahead = pose * BVVector3<float>{0.0f, 0.0f, kCentreDepth};
    const float centre = 0.5f * float(kGridSide) * kVoxelSize;
    return Pose3f::fromTranslation(centre - ahead.x, centre - ahead.y, centre - ahead.z);
}

// Plays the sets through the back end from the first frame's true pose, in the world moved by
// shift (the truth too), keeping the active tracker's status of every frame when asked; false
// when a set lacks a frame.
bool runBackend(bv::TrackingEngineBackend& backend, const std::vector<KV::CaptureSessionSample>& sets,
                const kvtest::TumStretch& stretch, const Pose3f& shift, tumpreset::RunRecord& run,
                std::vector<int32_t>* statuses = nullptr)
{
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    bool first = true;
    for (const KV::CaptureSessionSample& s : sets) {
        if (!s.depthFrame.that() || !s.visibleFrame.that())
            return false;
        const std::shared_ptr<ColorFrameData> colour = s.visibleFrame.that()->payload;
        const std::shared_ptr<DepthFrameData> depth = s.depthFrame.that()->payload;
        depth->metadata.setReference(colour->metadata.cameraKind, atColour, true);
        tumpreset::FrameRecord record;
        record.time = colour->metadata.timestamp;
        Pose3f truth;
        if (stretch.groundTruthPose(record.time, truth)) {
            truth = shift * truth;
            record.truth = tumpreset::isometryOf(truth);
            record.hasTruth = true;
        }
        if (first && record.hasTruth) {
            backend.setInitialCameraPose(truth);
            first = false;
        }
        Pose3f pose;
        record.posed = backend.processRgbdFrame(depth, colour, pose) && !pose.hasNaN();
        if (record.posed)
            record.estimated = tumpreset::isometryOf(pose);
        if (statuses)
            statuses->push_back(backend.activeTracker() ? backend.activeTracker()->lastStatus() : -1);
        run.frames.push_back(record);
    }
    return true;
}

struct StretchCase {
    const char* name;
    bool fast;
    double maxAteMetres;
};

class TrackingBackendTum : public ::testing::TestWithParam<StretchCase>
{
private:
    settest::ScopedFusionFilters m_filters; // rgbd-a asks for the pose filter
};

TEST_P(TrackingBackendTum, RgbdTrackerMapsTheStretch)
{
    const StretchCase& c = GetParam();
    kvtest::TumStretch stretch;
    if (!stretch.open(c.fast ? kvtest::TumStretch::fastStretchPath() : kvtest::TumStretch::slowStretchPath()) ||
        !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    const std::vector<KV::CaptureSessionSample> sets =
        tumplayback::playStretch(stretch, tumplayback::scratchPath(std::string("tracking_backend_") + c.name + ".bvr"));
    ASSERT_EQ(sets.size(), stretch.size());

    const Json overrides(Json::object{
        {key(keys::kTrackerKey), trackerOptions(kRgbdA)},
        {key(keys::kMapperKey), Json(Json::object{{key(248), Json(key(kTsdf16Preset))}})},
    });
    bv::TrackingEngineBackend backend;
    backend.setup(nullptr, engineOptions(""), overrides, nullptr, true);
    ASSERT_NE(backend.mapper(), nullptr);

    Pose3f firstTruth;
    ASSERT_TRUE(stretch.groundTruthPose(stretch.frame(0).colourTime, firstTruth));
    tumpreset::RunRecord run;
    ASSERT_TRUE(runBackend(backend, sets, stretch, centringShift(firstTruth), run));
    const tumpreset::RunFigures f = tumplayback::reportPlayedRun(std::string(c.name) + " backend rgbd-a", run);
    backend.mapper()->finalizeTriangleMesh(true);

    kvtest::ScratchFolder scratch{std::string("tracking-backend-mesh-") + c.name};
    const std::string meshPath = (scratch.path() / "mesh.ply").string();
    {
        SharedMapMesh& mesh = *backend.sceneMesh();
        std::lock_guard<std::recursive_mutex> lock(mesh.lock);
        std::printf("%s: %zu triangles mapped\n", c.name, mesh.faces.size());
        EXPECT_GT(mesh.faces.size(), 20000u) << "a desk scene at 1 cm";
        std::string error;
        EXPECT_TRUE(mesh.writePly(meshPath, false, &error)) << error;
    }
    bv::BigMesh written;
    ASSERT_TRUE(written.loadPly(meshPath));
    EXPECT_EQ(written.faces.size(), backend.sceneMesh()->faces.size());

    EXPECT_GE(f.posed + 1, stretch.size());
    EXPECT_LE(f.ateMetres, c.maxAteMetres);
}

// Bounds: the back end's figures measured here with a quarter to spare (43.2 mm slow, 11.1 mm fast;
// Open3D's frame-to-frame RGB-D odometry of the same stretches, by the shared reference script:
// 251.5 and 30.0 mm).
INSTANTIATE_TEST_SUITE_P(Stretches, TrackingBackendTum,
                         ::testing::Values(StretchCase{"slow", false, 0.054}, StretchCase{"fast", true, 0.014}),
                         [](const ::testing::TestParamInfo<StretchCase>& info) {
                             return std::string(info.param.name);
                         });

// The slow stretch fused at its true poses into a scene folder's mesh; the fast stretch (the same
// desk, the same world) tracked against it by depth-d in model tracking mode, mapping off.
TEST(TrackingBackendTumScene, DepthTrackerTracksAgainstALoadedMesh)
{
    kvtest::TumStretch slow, fast;
    if (!slow.open(kvtest::TumStretch::slowStretchPath()) || !slow.hasGroundTruth() ||
        !fast.open(kvtest::TumStretch::fastStretchPath()) || !fast.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretches are not in the shared data";
    kvgltest::OffscreenGL gl{16, 16};
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";

    Pose3f slowFirst;
    ASSERT_TRUE(slow.groundTruthPose(slow.frame(0).colourTime, slowFirst));
    const Pose3f shift = centringShift(slowFirst);

    kvtest::ScratchFolder scratch{"tracking-backend-scene-tum"};
    {
        const Json section(Json::object{{key(248), Json(key(kTsdf16Preset))}, {key(259), Json(1000000)}});
        SharedMapMesh mesh;
        std::unique_ptr<bv::MapperBase> mapper =
            bv::createMapperFromOptions(engineOptions(""), section, nullptr, &mesh, nullptr);
        for (const KV::CaptureSessionSample& set :
             tumplayback::playStretch(slow, tumplayback::scratchPath("tracking_backend_scene_slow.bvr"))) {
            if (!set.depthFrame.that() || !set.visibleFrame.that())
                continue;
            const ImageMetadata& colour = set.visibleFrame.that()->payload->metadata;
            std::shared_ptr<DepthFrameData> depth = set.depthFrame.that()->payload;
            const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
            depth->metadata.setReference(colour.cameraKind, atColour, true);
            Pose3f truth;
            if (slow.groundTruthPose(colour.timestamp, truth))
                mapper->integrateDepthFrame(*depth, shift * truth, false);
        }
        mapper->finalizeTriangleMesh(true);
        std::lock_guard<std::recursive_mutex> lock(mesh.lock);
        ASSERT_GT(mesh.faces.size(), 20000u);
        std::string error;
        ASSERT_TRUE(mesh.writePly((scratch.path() / "mesh.ply").string(), false, &error)) << error;
    }

    const std::vector<KV::CaptureSessionSample> sets =
        tumplayback::playStretch(fast, tumplayback::scratchPath("tracking_backend_scene_fast.bvr"));
    ASSERT_EQ(sets.size(), fast.size());
    bv::TrackingEngineBackend backend;
    backend.setup(gl.context(), engineOptions(scratch.path().string()),
                  Json(Json::object{{key(keys::kTrackerKey), trackerOptions(kDepthD)}}), nullptr, true);
    EXPECT_EQ(backend.mapper(), nullptr) << "mapping off";
    ASSERT_GT(backend.sceneMesh()->faces.size(), 20000u) << "the folder's mesh is the scene mesh";
    backend.activeTracker()->setOptionModeB(1); // track against the scene's model

    tumpreset::RunRecord run;
    std::vector<int32_t> statuses;
    ASSERT_TRUE(runBackend(backend, sets, fast, shift, run, &statuses));
    const tumpreset::RunFigures f = tumplayback::reportPlayedRun("fast backend depth-d against the slow mesh", run);
    EXPECT_GE(f.posed + 1, fast.size());
    // The recordings' depth is known in millimetres only; compared against the mesh's views, it
    // must give the model term its depth samples: a frame short of them is degraded.
    const auto degraded = std::count(statuses.begin(), statuses.end(), int32_t(bv::kDepthTrackingDegraded));
    EXPECT_EQ(degraded, 0) << "of " << statuses.size() << " frames";

    // The same tracker frame to frame, without a scene.
    bv::TrackingEngineBackend alone;
    alone.setup(gl.context(), engineOptions(""), Json(Json::object{{key(keys::kTrackerKey), trackerOptions(kDepthD)}}),
                nullptr, true);
    tumpreset::RunRecord frameToFrame;
    ASSERT_TRUE(runBackend(alone, sets, fast, shift, frameToFrame));
    const tumpreset::RunFigures g = tumplayback::reportPlayedRun("fast backend depth-d frame to frame", frameToFrame);
    // Measured: 23.3 mm against the mesh, 12.0 mm frame to frame (8.7 mm against the mesh when no
    // depth sample reached the model term and every frame was degraded). Bound: a quarter to spare.
    EXPECT_LE(f.ateMetres, 0.030);
    EXPECT_LE(g.ateMetres, 0.015);
}

} // namespace tracking_backend_tum_test
