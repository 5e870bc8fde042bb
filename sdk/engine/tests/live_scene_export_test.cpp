// The live back end's stop and scene export: a drifting room circuit mapped, stopped and written
// (meshes, trajectories that agree with the mesh, keyframe and relocaliser files, tracker state,
// occupancy grid) and loaded again by the tracking back end; export mode's "/result.json" and yaw;
// the gravity step along ±y and without a tracker; nothing without keyframes; the mesh failure of
// an unwritable folder; the trajectory lines by frame of reference.

#include "ExportedSceneFiles.h"
#include "LiveSceneCircuit.h"
#include "SceneStateFile.h"

#include "engine/backend/TrackingEngineBackend.h"
#include "engine/live/LiveSceneExport.h"
#include "engine/occupancy/OccupancyGridData.h"
#include "engine/trackers/TrackerFactory.h"

#include "base/Exception.h"
#include "base/options/TextTable.h"
#include "frames/mesh/BigMesh.h"
#include "recording/KeyframeRecording.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/PoseGraph.h"

#include "kvtest/RoomFrames.h"
#include "kvtest/ScratchFolder.h"

#include <scenemath/BoxRoom.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <array>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using exporttest::StateTracker;
using exporttest::TrajectoryLine;
using exporttest::poseOfRows;
using exporttest::readText;
using exporttest::readTrajectory;
using kvjson::Json;

std::vector<std::string> fileNames(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Significant digits of a number's text ("-0.0012345e-07" has 5).
int significantDigits(const std::string& text)
{
    std::string digits;
    for (char c : text.substr(0, text.find_first_of("eE")))
        if (c >= '0' && c <= '9')
            digits += c;
    const size_t first = digits.find_first_not_of('0');
    return first == std::string::npos ? 0 : int(digits.size() - first);
}

Pose3f halfTurnAboutX()
{
    Pose3f flip = Pose3f::identity();
    flip.r(1, 1) = flip.r(2, 2) = -1.0f;
    return flip;
}

void expectPosesNear(const Pose3f& actual, const Pose3f& expected, float tolerance, const std::string& what)
{
    for (int k = 0; k < 12; ++k)
        EXPECT_NEAR(actual.m[k], expected.m[k], tolerance) << what << " element " << k;
}

// The distance along the camera's optical axis to the first surface of mesh; NaN without a hit.
double axisHitDistance(const bv::BigMesh& mesh, const Pose3f& cameraToWorld)
{
    const BVVector3<float> c = cameraToWorld.translation();
    const bv::BigMesh::Point3 start = {c.x, c.y, c.z};
    const bv::BigMesh::Point3 end = {c.x + 6.0f * cameraToWorld.r(0, 2), c.y + 6.0f * cameraToWorld.r(1, 2),
                                     c.z + 6.0f * cameraToWorld.r(2, 2)};
    bv::BigMesh::Point3 hit;
    if (!mesh.intersectSegment(start, end, hit))
        return NAN;
    return std::sqrt(double(hit.x - c.x) * (hit.x - c.x) + double(hit.y - c.y) * (hit.y - c.y) +
                     double(hit.z - c.z) * (hit.z - c.z));
}

// The distance along the camera's optical axis (room world) to the room's first surface, marched
// in 2 mm steps.
double roomAxisDistance(const Pose3f& cameraToWorld)
{
    const BVVector3<float> c = cameraToWorld.translation();
    for (double t = 0.05; t < 6.0; t += 0.002) {
        const Eigen::Vector3d p(c.x + t * cameraToWorld.r(0, 2), c.y + t * cameraToWorld.r(1, 2),
                                c.z + t * cameraToWorld.r(2, 2));
        if (scenemath::distanceToBoxRoomWithSphere(p) < 0.002)
            return t;
    }
    return NAN;
}

// The circuit mapped, stopped and exported into its own folder.
struct CircuitExport {
    kvloop::EngineRenderer engine;
    kvtest::ScratchFolder scratch{"live-scene-export"};
    StateTracker* tracker = nullptr;
    std::unique_ptr<bv::LiveEngineBackend> backEnd;
    std::vector<exporttest::CircuitFrame> frames;
    std::vector<bv::KeyframeRecord> keyframes, trainingKeyframes;
    std::unique_ptr<bv::KeyframeIndex> relocalizer;
    bv::OccupancyGridData grid;
    bv::BigMesh coarse;
    // Called after the stop, before the export.
    std::function<void(CircuitExport&)> beforeExport;
    // A last training keyframe without a pose is added.
    bool unsetLastTraining = false;
    // The export is given no training keyframe (the pools of a map without gravity).
    bool withoutTraining = false;
    // What the export threw (empty when it did not).
    std::string failure;

    bool ready() const { return engine.ready; }

    // configure changes the options; withCoarse hands a coarse mesh on; extraPoses are appended to
    // the reprocessed poses before the export.
    void run(const std::function<void(bv::LiveBackendOptions&)>& configure, bool withCoarse,
             const std::vector<ReprocessedPose>& extraPoses = {})
    {
        bv::LiveBackendOptions options;
        exporttest::configureCircuit(options);
        if (configure)
            configure(options);
        backEnd = exporttest::makeBackend(options, &engine.renderer, &tracker);
        ASSERT_TRUE(backEnd->hasScene());
        // The room's gravity: its world's y axis points up.
        tracker->gravity[0] = 0.0f;
        tracker->gravity[1] = -1.0f;
        tracker->gravity[2] = 0.0f;
        frames = exporttest::mapCircuit(*backEnd);
        backEnd->stopMapping(0, 0, 0);
        ASSERT_FALSE(backEnd->finalMesh().faces.empty());
        if (beforeExport)
            beforeExport(*this);
        bv::LiveBackendState& s = *backEnd->state;
        s.poses.insert(s.poses.end(), extraPoses.begin(), extraPoses.end());
        s.mainKeyframePool->pool.snapshot(keyframes);
        s.reprocessingPool->pool.snapshot(trainingKeyframes);
        if (unsetLastTraining) {
            bv::KeyframeRecord unset = trainingKeyframes.back();
            unset.timestamp += 0.3;
            unset.colorPose = Pose3f();
            trainingKeyframes.push_back(unset);
        }
        if (withCoarse)
            coarse = backEnd->finalMesh();
        relocalizer = std::make_unique<bv::KeyframeIndex>(options.loopCloser.keyframeIndexSettings,
                                                          options.loopCloser.keyframeRelocalizationSettings);
        grid.metersPerPixel = 0.05f;
        grid.minHeightOfInterest = -2.0f;
        grid.maxHeightOfInterest = -0.2f;
        if (withoutTraining)
            trainingKeyframes.clear();
        try {
            backEnd->exportScene(scratch.path().string(), bv::BigMesh(), coarse, 0, &grid, keyframes,
                                 trainingKeyframes, relocalizer.get(), false, Pose3f::identity());
        } catch (const bv::exception& e) {
            failure = e.what();
        }
        if (!withoutTraining) {
            EXPECT_EQ(failure, "");
        }
    }
    fs::path file(const char* name) const { return scratch.path() / name; }
    // Both trajectory files, each checked to hold a line per reprocessed pose.
    void readTrajectories(std::vector<TrajectoryLine>& depth, std::vector<TrajectoryLine>& colour) const
    {
        depth = readTrajectory(file("ReprocessedMesh.worldFromDepth.csv"));
        colour = readTrajectory(file("ReprocessedMesh.worldFromColor.csv"));
        EXPECT_EQ(depth.size(), backEnd->state->poses.size());
        EXPECT_EQ(colour.size(), backEnd->state->poses.size());
    }
};

TEST(LiveSceneExport, CircuitFolderAgreesWithItselfAndLoadsIntoTheTrackingBackEnd)
{
    CircuitExport run;
    if (!run.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    run.unsetLastTraining = true;
    run.run(nullptr, true);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(run.tracker->finishCalls, 1) << "the tracker finishes its mapping once";
    // Training keyframes without a pose are left out.
    const size_t trainedKeyframes = run.trainingKeyframes.size() - 1;

    const std::vector<std::string> expected = {"ReprocessedMesh.worldFromColor.csv",
                                               "ReprocessedMesh.worldFromDepth.csv",
                                               "coarseMesh.obj",
                                               "coarseMesh.ply",
                                               "keyframes.bvr",
                                               "mesh.ply",
                                               "occupancy_grid.pgm",
                                               "occupancy_grid_colorized.png",
                                               "occupancy_grid_metadata.json",
                                               "relocalizer.dat",
                                               "relocalizer_training_keyframes.bvr",
                                               "tracker.dat"};
    EXPECT_EQ(fileNames(run.scratch.path()), expected) << "no result file outside export mode";

    bv::BigMesh mesh;
    std::string error;
    ASSERT_TRUE(mesh.loadPly(run.file("mesh.ply").string(), &error)) << error;
    ASSERT_EQ(mesh.vertices.size(), run.backEnd->finalMesh().vertices.size());

    // The export levels the map: the room's floor (its world's y = −1.2, gravity along −y there)
    // at y = 0, what was seen of the walls above it (y down).
    float high = -std::numeric_limits<float>::max();
    size_t floorVertices = 0;
    for (size_t v = 0; v < mesh.vertices.size(); ++v) {
        high = std::max(high, mesh.vertices[v].y);
        if (run.backEnd->finalMesh().vertices[v].y < -1.18f) {
            ++floorVertices;
            EXPECT_NEAR(mesh.vertices[v].y, 0.0f, 0.05f) << v;
        }
    }
    EXPECT_GT(floorVertices, 100u);
    EXPECT_NEAR(high, 0.0f, 0.05f);
    // The tracker's map took the same transform as the mesh before its state was written.
    ASSERT_EQ(run.tracker->corrections.size(), 1u);
    const Pose3f exportTransform = run.tracker->corrections.front();
    const bv::BigMesh::Point3 first = exportTransform * run.backEnd->finalMesh().vertices.front();
    EXPECT_NEAR(mesh.vertices.front().x, first.x, 1e-4f);
    EXPECT_NEAR(mesh.vertices.front().y, first.y, 1e-4f);
    EXPECT_NEAR(mesh.vertices.front().z, first.z, 1e-4f);

    // Trajectories: one line per reprocessed pose, 17 significant digits, F × T0 × K × pose. The
    // depth camera's optical axis meets the exported mesh where it met the room.
    const PoseGraph& graph = *run.backEnd->state->loopCloser->poseGraph();
    const std::vector<ReprocessedPose>& poses = run.backEnd->state->poses;
    std::vector<TrajectoryLine> depthLines, colorLines;
    run.readTrajectories(depthLines, colorLines);
    if (HasFailure())
        return;
    ASSERT_EQ(run.frames.size(), poses.size());
    size_t seventeenDigits = 0;
    for (size_t i = 0; i < poses.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(depthLines[i].values.size(), 16u);
        EXPECT_DOUBLE_EQ(depthLines[i].time, poses[i].time);
        EXPECT_DOUBLE_EQ(colorLines[i].time, poses[i].colorTime);
        EXPECT_EQ(depthLines[i].values[12], 0.0);
        EXPECT_EQ(depthLines[i].values[15], 1.0);
        for (const std::string& field : depthLines[i].fields) {
            EXPECT_LE(significantDigits(field), 17) << field;
            seventeenDigits += significantDigits(field) == 17 ? 1 : 0;
        }
        const Pose3f keyframe = graph.keyframes()[size_t(poses[i].keyframeIndex)]->pose;
        const Pose3f depthPose = halfTurnAboutX() * poseOfRows(depthLines[i].values);
        expectPosesNear(depthPose, exportTransform * keyframe * poses[i].pose.pose, 2e-4f, "depth");
        expectPosesNear(halfTurnAboutX() * poseOfRows(colorLines[i].values),
                        depthPose * exporttest::depthFromColor(), 2e-4f, "colour");
        const double measured = roomAxisDistance(run.frames[i].truth);
        const double exported = axisHitDistance(mesh, depthPose);
        EXPECT_NEAR(exported, measured, 0.05);
    }
    EXPECT_GT(seventeenDigits, poses.size()) << "rotation values carry 17 significant digits";

    // The keyframe file: every pool record at T0 × its pose.
    KeyframeRecordingReader reader;
    ASSERT_TRUE(reader.loadKeyframes(run.file("keyframes.bvr").string()));
    ASSERT_EQ(reader.keyframes().size(), run.keyframes.size());
    ASSERT_EQ(run.keyframes.size(), size_t(exporttest::kCircuitKeyframes + 1));
    for (size_t i = 0; i < run.keyframes.size(); ++i)
        expectPosesNear(reader.keyframes()[i].cameraPose, exportTransform * run.keyframes[i].cameraPose, 2e-4f,
                        "keyframe " + std::to_string(i));
    // The training keyframes went into the relocaliser at their exported poses and lost their
    // colour pixels once written.
    EXPECT_GT(run.relocalizer->keyframeCount(), 0u);
    EXPECT_TRUE(run.relocalizer->hasLshIndex()) << "the last keyframe taken builds the index";
    for (const bv::KeyframeRecord& record : run.trainingKeyframes)
        EXPECT_FALSE(record.colorFrame->lumaIsWhole());
    EXPECT_TRUE(scenetest::isStateFile(run.file("tracker.dat").string()));
    // The occupancy grid of the levelled mesh: about the 2.4 m room in 5 cm cells.
    EXPECT_GT(run.grid.width, 40);
    EXPECT_LT(run.grid.width, 70);
    EXPECT_GT(run.grid.height, 40);
    EXPECT_LT(run.grid.height, 70);

    // The tracking back end loads the folder whole.
    namespace keys = bv::trackingbackend;
    StateTracker* loaded = nullptr;
    bv::KeyframeIndex* loadedIndex = nullptr;
    bv::TrackingEngineBackend tracking;
    tracking.setTrackerFactory([&loaded](const Json&, const Json&, const bv::TrackerBuildArgs&) {
        auto made = std::make_unique<StateTracker>();
        loaded = made.get();
        return made;
    });
    const bv::LiveBackendOptions defaults;
    tracking.setRelocalizerFactory([&loadedIndex, &defaults](const Json&) {
        auto made = std::make_unique<bv::KeyframeIndex>(defaults.loopCloser.keyframeIndexSettings,
                                                        defaults.loopCloser.keyframeRelocalizationSettings);
        loadedIndex = made.get();
        return made;
    });
    Json::object engineOptions;
    engineOptions[keys::kIntegrateRegardlessOfStatus] = Json(false);
    engineOptions[keys::kCorrectDepthWithTracker] = Json(false);
    engineOptions[bv::textTableEntry(keys::kSceneFolderKey)] = Json("");
    const Json overrides(Json::object{
        {bv::textTableEntry(keys::kRelocalizerKey), Json(Json::object{{"kind", Json("index")}})}});
    tracking.setup(nullptr, Json(engineOptions), overrides, nullptr, true);
    const bv::SceneLoadResult result = tracking.loadScene(run.scratch.path().string());
    EXPECT_TRUE(result.mesh);
    EXPECT_TRUE(result.trainingKeyframes);
    EXPECT_TRUE(result.trackerState);
    EXPECT_TRUE(result.relocalizer);
    EXPECT_TRUE(tracking.isSceneLoaded());
    ASSERT_NE(loaded, nullptr);
    ASSERT_NE(loaded->trainingKeyframes, nullptr);
    EXPECT_EQ(loaded->trainingKeyframes->frames.size(), trainedKeyframes);
    // Each training keyframe's depth is the map's, seen from its colour camera.
    for (size_t k = 0; k < loaded->trainingKeyframes->frames.size(); ++k) {
        const bv::RelocalizationKeyframe& keyframe = loaded->trainingKeyframes->frames[k];
        ASSERT_NE(keyframe.depth, nullptr);
        ASSERT_TRUE(keyframe.depth->prepareMillimeters());
        const DepthImage& depth = keyframe.depth->millimeterImage;
        ASSERT_EQ(depth.width, 320);
        const float centre = depth.row(depth.height / 2)[depth.width / 2];
        EXPECT_NEAR(double(centre) / 1000.0, roomAxisDistance(run.frames[2 * k].truth), 0.05) << k;
    }
    ASSERT_NE(loadedIndex, nullptr);
    EXPECT_EQ(loadedIndex->keyframeCount(), run.relocalizer->keyframeCount());
    EXPECT_EQ(tracking.sceneMesh()->faces.size(), mesh.faces.size());
}


// A map without training keyframes: every other file is written, then the export fails naming the
// two relocaliser files a later engine would need.
TEST(LiveSceneExport, WithoutTrainingKeyframesTheExportFailsNamingTheRelocalizerFiles)
{
    CircuitExport run;
    if (!run.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    run.withoutTraining = true;
    run.run(nullptr, true);
    if (HasFatalFailure())
        return;
    EXPECT_NE(run.failure.find("relocalizer_training_keyframes.bvr and relocalizer.dat"), std::string::npos)
        << run.failure;
    EXPECT_NE(run.failure.find(run.scratch.path().string()), std::string::npos) << run.failure;
    EXPECT_NE(run.failure.find("gravity"), std::string::npos) << run.failure;
    const std::vector<std::string> expected = {"ReprocessedMesh.worldFromColor.csv",
                                               "ReprocessedMesh.worldFromDepth.csv",
                                               "coarseMesh.obj",
                                               "coarseMesh.ply",
                                               "keyframes.bvr",
                                               "mesh.ply",
                                               "occupancy_grid.pgm",
                                               "occupancy_grid_colorized.png",
                                               "occupancy_grid_metadata.json",
                                               "tracker.dat"};
    EXPECT_EQ(fileNames(run.scratch.path()), expected) << "everything but the relocaliser's files";
}

// Outside export mode a tracker without gravity aligns the export by its initial camera pose I
// (G = I × K⁻¹, K the first keyframe's pose): I = F × K levels the room as gravity along the room's
// −y does. An initial pose of no usable kind leaves G the identity, as skipping the alignment does.
TEST(LiveSceneExport, InitialCameraPoseAlignsWithoutGravity)
{
    struct Case {
        const char* name;
        int32_t initialKind; // −2: keep the gravity; otherwise no gravity, initial pose of this kind
        bool skipAlignment;
    };
    const Case cases[] = {{"gravity", -2, false}, {"initial pose", 0, false}, {"unusable initial pose", 5, false},
                          {"alignment skipped", -2, true}};
    std::vector<Pose3f> transforms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CircuitExport run;
        if (!run.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        run.beforeExport = [&c](CircuitExport& r) {
            r.backEnd->state->skipGravityAlignment = c.skipAlignment;
            if (c.initialKind == -2)
                return;
            r.tracker->gravity[0] = r.tracker->gravity[1] = r.tracker->gravity[2] = NAN;
            const Pose3f first = r.backEnd->state->loopCloser->poseGraph()->keyframes().front()->pose;
            r.tracker->initial.pose = halfTurnAboutX() * first;
            r.tracker->initial.frameId = c.initialKind;
        };
        run.run(nullptr, false);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(run.tracker->corrections.size(), 1u);
        transforms.push_back(run.tracker->corrections.front());
    }
    expectPosesNear(transforms[1], transforms[0], 1e-4f, "initial pose against gravity");
    expectPosesNear(transforms[2], transforms[3], 1e-4f, "unusable initial pose against no alignment");
    float apart = 0;
    for (int k = 0; k < 12; ++k)
        apart = std::max(apart, std::fabs(transforms[0].m[k] - transforms[3].m[k]));
    EXPECT_GT(apart, 0.5f) << "the alignment turns the map";
}

// Export mode: "/result.json" holds T0 (the same transform as the tracker's map, the mesh and
// the trajectories, yaw included); no coarse mesh, no coarse files; a kind-4 pose has no depth.
TEST(LiveSceneExport, ExportModeResultMatchesEveryWrittenPose)
{
    CircuitExport run;
    if (!run.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    ReprocessedPose colourOnly;
    colourOnly.pose.pose = Pose3f::fromTranslation(0.0f, 0.0f, 0.1f);
    colourOnly.pose.frameId = 4;
    colourOnly.keyframeIndex = 0;
    colourOnly.time = 200.0;
    colourOnly.colorTime = 200.001;
    run.run([](bv::LiveBackendOptions& o) { o.exportMode = true; }, false, {colourOnly});
    if (HasFatalFailure())
        return;
    EXPECT_FALSE(fs::exists(run.file("coarseMesh.ply")));
    EXPECT_FALSE(fs::exists(run.file("coarseMesh.obj")));

    std::string error;
    const Json result = Json::parse(readText(run.file("result.json")), error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(result["isYUp"].isBool());
    EXPECT_TRUE(result["isYUp"].boolValue());
    const std::vector<double> rows = exporttest::resultTransformRows(run.file("result.json"));
    ASSERT_EQ(rows.size(), 16u);
    EXPECT_EQ(std::vector<double>(rows.begin() + 12, rows.end()), (std::vector<double>{0, 0, 0, 1}));
    const Pose3f exportTransform = poseOfRows(rows);
    ASSERT_EQ(run.tracker->corrections.size(), 1u);
    expectPosesNear(run.tracker->corrections.front(), exportTransform, 1e-6f, "tracker correction");

    bv::BigMesh mesh;
    ASSERT_TRUE(mesh.loadPly(run.file("mesh.ply").string(), &error)) << error;
    const bv::BigMesh& finalMesh = run.backEnd->finalMesh();
    ASSERT_EQ(mesh.vertices.size(), finalMesh.vertices.size());
    for (size_t v = 0; v < mesh.vertices.size(); v += 97) {
        const bv::BigMesh::Point3 moved = exportTransform * finalMesh.vertices[v];
        EXPECT_NEAR(mesh.vertices[v].x, moved.x, 1e-4f) << v;
        EXPECT_NEAR(mesh.vertices[v].z, moved.z, 1e-4f) << v;
    }

    const PoseGraph& graph = *run.backEnd->state->loopCloser->poseGraph();
    const std::vector<ReprocessedPose>& poses = run.backEnd->state->poses;
    std::vector<TrajectoryLine> depthLines, colorLines;
    run.readTrajectories(depthLines, colorLines);
    if (HasFailure())
        return;
    for (size_t i = 0; i + 1 < poses.size(); ++i) {
        const Pose3f keyframe = graph.keyframes()[size_t(poses[i].keyframeIndex)]->pose;
        expectPosesNear(halfTurnAboutX() * poseOfRows(depthLines[i].values),
                        exportTransform * keyframe * poses[i].pose.pose, 2e-4f, "line " + std::to_string(i));
    }
    const TrajectoryLine& noDepth = depthLines.back();
    EXPECT_DOUBLE_EQ(noDepth.time, 200.0);
    for (size_t k = 0; k < 12; ++k)
        EXPECT_TRUE(std::isnan(noDepth.values[k])) << k;
    EXPECT_EQ(noDepth.values[15], 1.0);
    const Pose3f colour = halfTurnAboutX() * poseOfRows(colorLines.back().values);
    expectPosesNear(colour, exportTransform * graph.keyframes()[0]->pose * colourOnly.pose.pose, 2e-4f, "colour");
}

// A back end without the loop closer's scene: its pose graph holds no keyframe.
std::unique_ptr<bv::LiveEngineBackend> sceneless(bool exportMode, StateTracker** tracker, bool withTracker = true)
{
    bv::LiveBackendOptions options;
    options.exportMode = exportMode;
    return exporttest::makeBackend(options, nullptr, tracker, withTracker);
}

void exportInto(bv::LiveEngineBackend& backEnd, const std::string& folder)
{
    backEnd.exportScene(folder, bv::BigMesh(), bv::BigMesh(), 0, nullptr, {}, {}, nullptr, false,
                        Pose3f::identity());
}

TEST(LiveSceneExport, WithoutKeyframesOnlyExportModeWrites)
{
    for (const bool exportMode : {false, true}) {
        SCOPED_TRACE(exportMode ? "export mode" : "mapping");
        kvtest::ScratchFolder scratch{"live-scene-export-empty"};
        StateTracker* tracker = nullptr;
        auto backEnd = sceneless(exportMode, &tracker);
        backEnd->stopMapping();
        EXPECT_EQ(tracker->finishCalls, 1);
        exportInto(*backEnd, scratch.path().string());
        if (!exportMode) {
            EXPECT_TRUE(fileNames(scratch.path()).empty()) << "not even the trajectories";
            continue;
        }
        EXPECT_EQ(fileNames(scratch.path()),
                  (std::vector<std::string>{"keyframes.bvr", "mesh.ply", "result.json", "tracker.dat"}));
        const std::string text = readText(scratch.path() / "result.json");
        EXPECT_NE(text.find("\"isYUp\": true"), std::string::npos) << text;
        EXPECT_NE(text.find("0, 0, 0, 1]"), std::string::npos) << text;
    }
}

TEST(LiveSceneExport, AnUnwritableFolderFailsAtTheMeshAndWritesNothing)
{
    kvtest::ScratchFolder scratch{"live-scene-export-unwritable"};
    // A plain file where the folder should be.
    const fs::path folder = scratch.path() / "scene";
    std::ofstream(folder) << "not a folder";
    StateTracker* tracker = nullptr;
    auto backEnd = sceneless(true, &tracker);
    backEnd->stopMapping();
    try {
        exportInto(*backEnd, folder.string());
        ADD_FAILURE() << "no failure";
    } catch (const bv::exception& failure) {
        EXPECT_EQ(std::string(failure.what()), "Failed to write the final mesh to " + folder.string() + "/mesh.ply!");
    }
    EXPECT_EQ(fileNames(scratch.path()), (std::vector<std::string>{"scene"}));
    EXPECT_TRUE(tracker->corrections.empty()) << "the tracker state comes after the mesh";
}

// The room without its ceiling, in its own world (y up, floor at y = −1.2).
bv::BigMesh openRoom()
{
    bv::BigMesh room = kvtest::roomMesh();
    std::vector<bv::BigMesh::Face> kept;
    for (const auto& face : room.faces) {
        bool ceiling = true;
        for (int k = 0; k < 3; ++k)
            ceiling = ceiling && room.vertices[size_t(face[k])].y > 1.19f;
        if (!ceiling)
            kept.push_back(face);
    }
    room.faces = kept;
    room.removeUnreferencedVertices();
    return room;
}

// The exported mesh of the open room with the tracker's gravity (none: no tracker; NaN: a tracker
// without gravity), in export mode.
bv::BigMesh exportedRoom(const std::array<float, 3>& gravity, bool withTracker, bool skipGravity)
{
    kvtest::ScratchFolder scratch{"live-scene-export-gravity"};
    StateTracker* tracker = nullptr;
    auto backEnd = sceneless(true, &tracker, withTracker);
    if (tracker)
        for (int k = 0; k < 3; ++k)
            tracker->gravity[k] = gravity[size_t(k)];
    backEnd->state->skipGravityAlignment = skipGravity;
    backEnd->state->finalModel = openRoom();
    backEnd->stopMapping();
    exportInto(*backEnd, scratch.path().string());
    bv::BigMesh mesh;
    mesh.loadPly((scratch.path() / "mesh.ply").string());
    return mesh;
}

// Gravity along −y is the half turn about x (the axis n × y vanishes), along +y the identity; a
// slightly tilted gravity is turned onto y; without a tracker, or without its gravity in export
// mode, the alignment is the identity.
TEST(LiveSceneExport, GravityStepAlongAndOffTheYAxis)
{
    const bv::BigMesh unaligned = exportedRoom({NAN, NAN, NAN}, true, true);
    ASSERT_FALSE(unaligned.vertices.empty());
    struct Case {
        const char* name;
        std::array<float, 3> gravity;
        bool withTracker;
        bool levelledOnFloor; // else exported as without gravity alignment
    };
    const Case cases[] = {{"down the room's y", {0.0f, -1.0f, 0.0f}, true, true},
                          {"tilted by 2 degrees", {0.03f, -2.0f, 0.05f}, true, true},
                          {"along +y", {0.0f, 1.0f, 0.0f}, true, false},
                          {"no tracker", {NAN, NAN, NAN}, false, false},
                          {"tracker without gravity", {NAN, NAN, NAN}, true, false}};
    const bv::BigMesh room = openRoom();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bv::BigMesh mesh = exportedRoom(c.gravity, c.withTracker, false);
        ASSERT_EQ(mesh.vertices.size(), room.vertices.size());
        for (const auto& v : mesh.vertices)
            ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
        if (!c.levelledOnFloor) {
            for (size_t v = 0; v < mesh.vertices.size(); v += 31)
                EXPECT_NEAR(mesh.vertices[v].y, unaligned.vertices[v].y, 1e-4f) << v;
            continue;
        }
        // The floor's inner vertices at y = 0, the walls' tops 2.4 m above (y down).
        for (size_t v = 0; v < mesh.vertices.size(); ++v) {
            const auto& source = room.vertices[v];
            if (source.y < -1.19f && std::fabs(source.x) < 0.9f && std::fabs(source.z) < 0.9f) {
                EXPECT_NEAR(mesh.vertices[v].y, 0.0f, 0.02f) << v;
            }
            if (source.y > 1.19f) {
                EXPECT_NEAR(mesh.vertices[v].y, -2.4f, 0.05f) << v;
            }
        }
    }
}

TEST(LiveSceneExportSteps, RotationTakingGravityOntoY)
{
    const std::array<float, 3> directions[] = {{0, 1, 0}, {0, -1, 0}, {0, -3, 0}, {1, 0, 0}, {0.3f, -0.8f, 0.5f},
                                               {0, 0, -2}, {1e-12f, -1, 0}};
    for (const auto& g : directions) {
        SCOPED_TRACE(testing::Message() << g[0] << " " << g[1] << " " << g[2]);
        const Pose3f r = bv::rotationTakingGravityOntoY(g.data());
        ASSERT_FALSE(r.hasNaN());
        const double length = std::sqrt(double(g[0]) * g[0] + double(g[1]) * g[1] + double(g[2]) * g[2]);
        for (int row = 0; row < 3; ++row) {
            double turned = 0;
            for (int k = 0; k < 3; ++k)
                turned += double(r.r(row, k)) * g[size_t(k)] / length;
            EXPECT_NEAR(turned, row == 1 ? 1.0 : 0.0, 1e-5) << row;
            for (int column = 0; column < 3; ++column) {
                double dot = 0;
                for (int k = 0; k < 3; ++k)
                    dot += double(r.r(k, row)) * r.r(k, column);
                EXPECT_NEAR(dot, row == column ? 1.0 : 0.0, 1e-5);
            }
            EXPECT_EQ(r.m[9 + row], 0.0f);
        }
        if (g[0] == 0 && g[2] == 0 && g[1] < 0)
            expectPosesNear(r, halfTurnAboutX(), 0.0f, "half turn");
    }
    expectPosesNear(bv::rotationTakingGravityOntoY(directions[0].data()), Pose3f::identity(), 0.0f, "identity");
    const float none[3] = {0, 0, 0}, unknown[3] = {NAN, 1, 0};
    EXPECT_TRUE(bv::rotationTakingGravityOntoY(none).hasNaN());
    EXPECT_TRUE(bv::rotationTakingGravityOntoY(unknown).hasNaN());
}

// Lines by frame of reference: A = depth-from-colour, B = depth-from-device; poses without a
// graph keyframe are left out. Colour frames of a visible camera (sensor 2 or 4) are posed at
// that camera, B from the depth camera, also when the frames carry no colour-camera extrinsic
// A (a recording of a depth camera and a visible camera registered to it).
TEST(LiveSceneExportSteps, TrajectoryLinesByFrameOfReference)
{
    PoseGraph graph;
    graph.addKeyframe()->pose = exporttest::turnAboutY(0.3f) * Pose3f::fromTranslation(0.5f, -0.2f, 1.0f);
    const Pose3f a = Pose3f::fromTranslation(0.025f, 0.0f, 0.0f);
    const Pose3f b = exporttest::turnAboutY(0.1f) * Pose3f::fromTranslation(0.0f, 0.01f, 0.0f);
    const Pose3f p = exporttest::turnAboutY(-0.2f) * Pose3f::fromTranslation(0.1f, 0.2f, 0.3f);
    const Pose3f t0 = Pose3f::fromTranslation(1.0f, 2.0f, 3.0f) * exporttest::turnAboutY(0.7f);
    const Pose3f unset;
    struct Case {
        int32_t kind;
        int32_t keyframe;
        Pose3f depth, colour;
        int32_t colorSensor = 1;
        Pose3f extrinsicA;
    };
    const Case cases[] = {{0, 0, p, p * a, 1, a},
                          {1, 0, p * a.inversed(), p, 1, a},
                          {2, 0, p * b.inversed(), p * b.inversed() * a, 1, a},
                          {4, 0, Pose3f(), p, 1, a},
                          {3, 0, Pose3f(), Pose3f(), 1, a},
                          {0, 0, p, p * b, 2, a},
                          {0, 0, p, p * b, 2, unset},
                          {0, 0, p, Pose3f(), 1, unset},
                          {1, 0, p * a.inversed(), p * a.inversed() * b, 2, a},
                          {2, 0, p * b.inversed(), p, 2, a},
                          {4, 0, Pose3f(), p, 4, unset},
                          {0, -1, p, p, 1, a},
                          {0, 1, p, p, 1, a}};
    std::vector<ReprocessedPose> poses;
    size_t written = 0;
    for (const Case& c : cases) {
        ReprocessedPose r;
        r.pose.pose = p;
        r.pose.frameId = c.kind;
        r.pose.frameTransform1 = c.extrinsicA;
        r.pose.frameTransform2 = b;
        r.keyframeIndex = c.keyframe;
        r.colorSensor = c.colorSensor;
        r.time = 10.0 + double(poses.size());
        r.colorTime = r.time + 0.5;
        poses.push_back(r);
        written += c.keyframe == 0;
    }
    kvtest::ScratchFolder scratch{"live-scene-export-lines"};
    const fs::path depthPath = scratch.path() / "depth.csv", colourPath = scratch.path() / "colour.csv";
    ASSERT_TRUE(bv::writeReprocessedTrajectories(depthPath.string(), colourPath.string(), poses, graph, t0));
    const auto depthLines = readTrajectory(depthPath);
    const auto colourLines = readTrajectory(colourPath);
    ASSERT_EQ(depthLines.size(), written);
    ASSERT_EQ(colourLines.size(), written);
    const Pose3f toWorld = halfTurnAboutX() * t0 * graph.keyframes()[0]->pose;
    for (size_t i = 0; i < written; ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i << ", kind " << cases[i].kind << ", colour sensor "
                                        << cases[i].colorSensor);
        EXPECT_DOUBLE_EQ(depthLines[i].time, poses[i].time);
        EXPECT_DOUBLE_EQ(colourLines[i].time, poses[i].colorTime);
        const std::pair<const TrajectoryLine*, Pose3f> both[] = {{&depthLines[i], cases[i].depth},
                                                                 {&colourLines[i], cases[i].colour}};
        for (const auto& [line, expected] : both) {
            if (expected.hasNaN()) {
                EXPECT_TRUE(std::isnan(line->values[0]));
                continue;
            }
            expectPosesNear(poseOfRows(line->values), toWorld * expected, 1e-5f, "line");
        }
    }
    EXPECT_FALSE(bv::writeReprocessedTrajectories((scratch.path() / "absent" / "d.csv").string(),
                                                  colourPath.string(), poses, graph, t0));
}

} // namespace
