// The engine core from mapping to a later engine on the recorded TUM stretches, each recorded into
// a BVR file and played back by KV::CaptureSession: the core set up for public mode 4 maps the
// slower stretch through its live back end's frame path while the core's chunk list follows the
// loop closer's submaps, then the core stops mapping and exports the scene. The folder's coarse mesh is
// compared with Open3D's quadric decimation of the folder's final mesh (Debian's python3-open3d,
// for comparison only). A new core set up for public mode 7 from the folder loads the scene and
// tracks the faster stretch, which directly follows the slower one, through its frame input;
// another, given no start pose, reports the sets before its first relocalisation in the scene
// untracked, and relocalises again after a reset; a third, given no accelerometer events, tracks
// no set and says once that it needs them. Skipped when the shared data or OpenGL are
// absent.

#include "CoreSetUpFixtures.h"
#include "Open3DSimplification.h"

#include "xr/engine/MapChunkList.h"
#include "xr/engine/MappedSceneExport.h"
#include "xr/engine/SceneFolder.h"

#include "engine/backend/TrackingEngineBackend.h"
#include "engine/live/LiveEngineBackend.h"
#include "engine/tests/LiveTumRun.h"
#include "engine/trackers/TrackerSetTexts.h"
#include "engine/tests/ScopedFusionFilters.h"
#include "frames/color/ColorFrameData.h"
#include "frames/images/YCbCrImage.h"
#include "frames/mesh/BigMesh.h"
#include "frames/session/CaptureSessionSample.h"
#include "recording/KeyframeRecording.h"
#include "reloc/loop_closure/LoopCloser.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"
#include "slam/tests/tum_capture_playback.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/ScratchFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace core_scene_export_tum_test {

namespace fs = std::filesystem;
using PE::PontraEngineSetup;

// The layers of the core's TUM set-up tests over the public mode's defaults: a visual-only run
// (the recordings carry no inertial samples), a 3 m mapped cube and the tracker's quality mode.
PontraEngineSetup setUpForPublicMode(int publicMode)
{
    PontraEngineSetup s = coretest::setUpForPublicMode(publicMode);
    s.flag7 = true;
    s.engineOptions = coretest::mappedCube(3);
    s.extraOptions = coretest::trackerOverrides(PE::coreModeForPublicMode(publicMode).setUp == PE::CoreSetUp::Live);
    return s;
}

// Public mode 4 as it maps here, as the live back end's own TUM runs map: the tracker list's
// tracker is the dense depth tracker, and inertial input is on (the run gives gravity samples
// only, as device motion), since keyframes need gravity. 1 cm voxels make a final mesh several times the coarse
// mesh's limit.
PontraEngineSetup mappingSetUp()
{
    using kvjson::Json;
    PontraEngineSetup s = setUpForPublicMode(4);
    s.flag7 = false;
    s.float3 = 0.01f;
    // Its pose history follows the device-motion samples the run gives.
    const Json depthTracker(Json::object{{"trackerKind", Json(coretest::key(bv::trackersettext::kDepthKind))},
                                         {"poseHistoryMode", Json("deviceMotion")}});
    s.extraOptions = coretest::trackerOverrides(
        true, Json(Json::object{
                  {coretest::key(677), Json(Json::object{{coretest::key(728), Json(Json::array{depthTracker})}})}}));
    return s;
}

// The colour and depth payloads of a played set, the depth registered at the colour camera.
struct SetFrames {
    std::shared_ptr<DepthFrameData> depth;
    std::shared_ptr<ColorFrameData> colour;
};
bool framesOf(const KV::CaptureSessionSample& sample, SetFrames& frames)
{
    if (!sample.depthFrame.that() || !sample.visibleFrame.that())
        return false;
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    frames.colour = sample.visibleFrame.that()->payload;
    frames.depth = sample.depthFrame.that()->payload;
    frames.depth->metadata.setReference(frames.colour->metadata.cameraKind, atColour, true);
    return true;
}

tumpreset::FrameRecord recordOf(const kvtest::TumStretch& stretch, double time, bool posed, const Pose3f& pose)
{
    tumpreset::FrameRecord record;
    record.time = time;
    Pose3f truth;
    if (stretch.groundTruthPose(time, truth)) {
        record.truth = tumpreset::isometryOf(truth);
        record.hasTruth = true;
    }
    record.posed = posed && !pose.hasNaN();
    if (record.posed)
        record.estimated = tumpreset::isometryOf(pose);
    return record;
}

// Plays the stretch's sets in order: start(true pose) before the first, then
// record = step(frames, time) for each; false when a set lacks a frame or the first has no true
// pose.
template <typename Start, typename Step>
bool playSets(const std::vector<KV::CaptureSessionSample>& sets, const kvtest::TumStretch& stretch, Start start,
              Step step, tumpreset::RunRecord& run)
{
    bool first = true;
    for (const KV::CaptureSessionSample& sample : sets) {
        SetFrames frames;
        if (!framesOf(sample, frames))
            return false;
        const double time = frames.colour->metadata.timestamp;
        if (first) {
            Pose3f truth;
            if (!stretch.groundTruthPose(time, truth))
                return false;
            start(truth);
            first = false;
        }
        run.frames.push_back(step(frames, time));
    }
    return true;
}

// What the chunk list showed while the back end mapped, seen from the chunk callback.
struct ChunkLog {
    std::mutex mutex;
    size_t callbacks = 0;
    std::set<int32_t> listed;   // every id any list held
    bool everyViewHasAMesh = true;
};

class CoreSceneExportTum : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!slow.open(kvtest::TumStretch::slowStretchPath()) || !slow.hasGroundTruth() ||
            !fast.open(kvtest::TumStretch::fastStretchPath()) || !fast.hasGroundTruth())
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        if (!m_gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        caller = bv::createSharedGLContext(m_gl.context());
        ASSERT_NE(caller, nullptr);
    }
    void TearDown() override
    {
        tracking.reset();
        live.reset();
        renderer.reset();
        if (caller)
            bv::destroyGLContext(caller);
    }

    kvtest::TumStretch slow, fast;
    kvgltest::OffscreenGL m_gl{8, 8};
    settest::ScopedFusionFilters m_filters; // rgbd-a asks for the pose filter
    bv::OpenGLContextWrapper* caller = nullptr;
    std::unique_ptr<bv::MeshRendererVboGLES2> renderer = std::make_unique<bv::MeshRendererVboGLES2>();
    SharedMapMesh liveMesh;
    std::unique_ptr<PE::PontraEngineCore> live = std::make_unique<PE::PontraEngineCore>();
    std::unique_ptr<PE::PontraEngineCore> tracking = std::make_unique<PE::PontraEngineCore>();
};

TEST_F(CoreSceneExportTum, LiveModeFourExportsASceneModeSevenTracksIn)
{
    // Mapping in the live kind of public mode 4.
    ASSERT_TRUE(bv::makeGLContextCurrent(caller));
    ASSERT_TRUE(renderer->initialize(caller));
    ASSERT_TRUE(bv::makeGLContextCurrent(m_gl.context()));
    ChunkLog chunks;
    live->mapChunkCallback = [&](const void*) {
        const std::vector<std::shared_ptr<bv::MapChunkView>> views = live->state().mapChunks->views();
        std::lock_guard<std::mutex> lock(chunks.mutex);
        ++chunks.callbacks;
        for (const auto& view : views) {
            chunks.listed.insert(view->chunkId);
            chunks.everyViewHasAMesh = chunks.everyViewHasAMesh && view->gpuMesh != nullptr;
        }
    };
    live->initializeLive(mappingSetUp(), caller, &liveMesh, renderer.get(), nullptr);
    ASSERT_TRUE(live->isInitialized());
    bv::LiveEngineBackend& backEnd = *live->liveBackEnd();
    if (bv::Tracker* tracker = backEnd.activeTracker())
        tracker->setOptionModeB(0);
    // Every result is taken: the frame thread waits for the loop closer's work.
    backEnd.state->options.loopCloser.loopCloserMode = 0;
    // A new submap each time the heading turns by 10 degrees (the defaults keep one).
    backEnd.state->options.loopCloser.keyframeTestDisabled = false;
    backEnd.state->options.loopCloser.keyframeAngleDegrees = 10.0f;

    const std::vector<KV::CaptureSessionSample> slowSets =
        tumplayback::playStretch(slow, tumplayback::scratchPath("engine_core_scene_export_slow.bvr"));
    ASSERT_EQ(slowSets.size(), slow.size());
    tumpreset::RunRecord mapping;
    ASSERT_TRUE(playSets(
        slowSets, slow, [&](const Pose3f& truth) { backEnd.setInitialPose(truth); },
        [&](const SetFrames& frames, double time) {
            BVVector3<float> down;
            if (slow.gravityDirection(time, down))
                backEnd.handleDeviceMotionEvent(livetumrun::gravitySample(time, down));
            TrackedPose pose;
            const bool tracked = backEnd.processRgbdFrame(frames.depth, frames.colour, pose);
            return recordOf(slow, time, tracked, pose.resolved());
        },
        mapping));
    const tumpreset::RunFigures mapped = tumplayback::reportPlayedRun("slow core mode 4 mapping", mapping);
    EXPECT_GE(mapped.posed + 1, slow.size());
    // Measured 62.4 mm, as the live back end's own run with this tracker.
    EXPECT_LE(mapped.ateMetres, 0.078);

    // The chunk list holds every submap the loop closer finished, and listed only those.
    std::set<int32_t> finished;
    for (const auto& keyframe : backEnd.state->loopCloser->poseGraph()->keyframes())
        if (keyframe && keyframe.get() != backEnd.state->loopCloser->currentKeyframe())
            finished.insert(keyframe->index);
    {
        std::lock_guard<std::mutex> lock(chunks.mutex);
        std::printf("slow: %zu submaps finished, %zu chunk callbacks, %zu chunk ids listed\n", finished.size(),
                    chunks.callbacks, chunks.listed.size());
        EXPECT_GT(chunks.callbacks, 0u);
        EXPECT_TRUE(chunks.everyViewHasAMesh);
        for (int32_t id : finished)
            EXPECT_TRUE(chunks.listed.count(id)) << "submap " << id << " was never listed";
    }
    std::vector<int32_t> nowListed;
    for (const auto& view : live->state().mapChunks->views())
        nowListed.push_back(view->chunkId);
    const std::set<int32_t> listedNow(nowListed.begin(), nowListed.end());
    for (int32_t id : finished)
        EXPECT_TRUE(listedNow.count(id)) << "submap " << id << " is missing from the list";
    if (const LoopClosureKeyframe* open = backEnd.state->loopCloser->currentKeyframe()) {
        EXPECT_FALSE(listedNow.count(open->index)) << "the submap still being fused is not listed";
    }

    // Stop and export.
    kvtest::ScratchFolder scratch{"engine-core-scene-export-tum"};
    const fs::path folder = scratch.path() / "scene";
    const bool exported = live->stopMappingAndExportScene(folder.string());
    ASSERT_TRUE(exported);
    EXPECT_TRUE(PE::checkSceneFolder(folder.string(), 7).accepted) << PE::checkSceneFolder(folder.string(), 7).problem;
    // Mode 0 starts its tracker from the saved tracker state, which only a tracker that saves one
    // wrote.
    const PE::SceneFolderCheck forModeZero = PE::checkSceneFolder(folder.string(), 0);
    EXPECT_EQ(forModeZero.accepted, fs::exists(folder / "tracker.dat")) << forModeZero.problem;
    if (!forModeZero.accepted) {
        EXPECT_EQ(forModeZero.problem, "tracker.dat is missing");
    }
    bv::BigMesh finalMesh, coarse;
    ASSERT_TRUE(finalMesh.loadPly((folder / "mesh.ply").string()));
    ASSERT_TRUE(coarse.loadPly((folder / "coarseMesh.ply").string()));
    EXPECT_GT(coarse.faces.size(), 0u);
    EXPECT_LE(coarse.faces.size(), size_t(bv::kCoarseMeshTriangles));
    EXPECT_GT(finalMesh.faces.size(), size_t(bv::kCoarseMeshTriangles)) << "the coarse mesh is a simplified one";
    const std::map<std::string, double> figures = kvsimplify::runOpen3DSimplification(
        {"compare", (folder / "mesh.ply").string(), (folder / "coarseMesh.ply").string(),
         std::to_string(bv::kCoarseMeshTriangles)});
    std::printf("slow: final mesh %zu triangles, coarse mesh %zu\n", finalMesh.faces.size(), coarse.faces.size());
    if (figures.empty()) {
        std::printf("slow: Open3D is not installed; the coarse mesh was not compared\n");
    } else {
        std::printf("slow: Hausdorff distance to the final mesh: ours %.2f mm, Open3D's (%d triangles) %.2f mm\n",
                    figures.at("ours_hausdorff") * 1000, int(figures.at("open3d_faces")),
                    figures.at("open3d_hausdorff") * 1000);
        ::testing::Test::RecordProperty("coarse mesh Hausdorff um", int(figures.at("ours_hausdorff") * 1e6));
        ::testing::Test::RecordProperty("Open3D Hausdorff um", int(figures.at("open3d_hausdorff") * 1e6));
        // Measured: 112,162 triangles to 19,999, ours 72.4 mm, Open3D's 122.4 mm.
        EXPECT_LE(figures.at("ours_hausdorff"), 1.25 * figures.at("open3d_hausdorff"));
    }

    // The scene's world against the truth's: the colour pose of a written keyframe against the true
    // pose at its time.
    Pose3f sceneFromTruth;
    KeyframeRecordingReader keyframes;
    ASSERT_TRUE(keyframes.loadKeyframes((folder / "keyframes.bvr").string()));
    for (const RecordedKeyframe& keyframe : keyframes.keyframes()) {
        Pose3f truth;
        if (!keyframe.colorPose.hasNaN() && slow.groundTruthPose(keyframe.timestamp, truth)) {
            sceneFromTruth = keyframe.colorPose * truth.inversed();
            break;
        }
    }
    ASSERT_FALSE(sceneFromTruth.hasNaN()) << "a written keyframe meets the truth";
    live.reset();

    // A new core in public mode 7 on the folder tracks the faster stretch.
    PontraEngineSetup seven = setUpForPublicMode(7);
    seven.sceneFolderPath = folder.string();
    tracking->initializeTracking(seven, caller, nullptr, nullptr, false);
    ASSERT_TRUE(tracking->isInitialized());
    EXPECT_TRUE(tracking->isLoadedFromExistingScene());

    const std::vector<KV::CaptureSessionSample> fastSets =
        tumplayback::playStretch(fast, tumplayback::scratchPath("engine_core_scene_export_fast.bvr"));
    ASSERT_EQ(fastSets.size(), fast.size());
    tumpreset::RunRecord run;
    ASSERT_TRUE(playSets(
        fastSets, fast, [&](const Pose3f& truth) { tracking->setInitialPose(false, sceneFromTruth * truth); },
        [&](const SetFrames& frames, double time) {
            Pose3f pose = Pose3f::identity();
            const bool tracked = tracking->provideRgbdFrame(frames.depth, frames.colour, pose);
            return recordOf(fast, time, tracked, pose);
        },
        run));
    const tumpreset::RunFigures f = tumplayback::reportPlayedRun("fast core mode 7 in the exported scene", run);
    EXPECT_GE(f.posed + 1, fast.size());
    // Measured 11.0 mm, as the rgbd-a tracker alone on its back end.
    EXPECT_LE(f.ateMetres, 0.014);
    tracking.reset();

    // Another core from the folder without a start pose relocalises before it tracks: sets that
    // do not relocalise (a colour image with nothing in it, the depth as recorded) are reported
    // untracked, the first that does is posed in the scene, and so again after a reset.
    auto reopened = std::make_unique<PE::PontraEngineCore>();
    reopened->initializeTracking(seven, caller, nullptr, nullptr, false);
    ASSERT_TRUE(reopened->isInitialized());
    struct Outcome {
        size_t untrackedBlank = 0, blank = 0;
        size_t beforeFirst = 0; // real sets not relocalised before the first posed one
        size_t posed = 0;
        double worstMetres = 0, worstDegrees = 0;
    };
    // Plays `blanks` blank sets, then the real sets from `first` until `count` sets are posed,
    // each after the accelerometer's readings of the 0.1 s before it (visual-only, the
    // relocaliser takes its gravity from them).
    const std::vector<kvtest::TumStretch::AccelerometerSample>& readings = fast.accelerometerSamples();
    ASSERT_FALSE(readings.empty());
    const auto play = [&](size_t first, size_t blanks, size_t count, Outcome& o) {
        double previous = -1.0;
        for (size_t i = first; i < fastSets.size() && o.posed < count; ++i) {
            SetFrames frames;
            ASSERT_TRUE(framesOf(fastSets[i], frames));
            const double time = frames.colour->metadata.timestamp;
            for (const kvtest::TumStretch::AccelerometerSample& r : readings)
                if (r.time <= time && r.time > std::max(previous, time - 0.1))
                    reopened->provideAccelData(KV::makeAccelerometerEvent(kvtest::TumStretch::deviceReading(r)));
            previous = time;
            const bool blank = o.blank < blanks;
            if (blank) {
                auto empty = std::make_shared<ColorFrameData>();
                empty->setMetadata(frames.colour->metadata);
                empty->copyPlanesFrom(*frames.colour);
                std::fill_n(empty->planes->luma.pixels.data(), empty->planes->luma.pixels.size(), uint8_t(128));
                std::fill_n(empty->planes->chroma.pixels.data(), empty->planes->chroma.pixels.size(), uint8_t(128));
                frames.colour = empty;
                ++o.blank;
            }
            Pose3f pose = Pose3f::identity();
            const bool tracked = reopened->provideRgbdFrame(frames.depth, frames.colour, pose);
            const bool posed = tracked && !pose.hasNaN();
            const bool good = PE::trackingGood(reopened->lastTrackerStatus());
            if (!posed) {
                // Not tracked: no pose anywhere, and not good.
                EXPECT_TRUE(pose.hasNaN()) << i;
                EXPECT_TRUE(reopened->lastWorldFromCamera(0).hasNaN()) << i;
                EXPECT_FALSE(good) << i;
                if (blank)
                    ++o.untrackedBlank;
                else if (o.posed == 0)
                    ++o.beforeFirst;
                continue;
            }
            EXPECT_FALSE(blank) << "a set with nothing in its colour image was placed in the scene at " << i;
            Pose3f truth;
            ASSERT_TRUE(fast.groundTruthPose(time, truth));
            const Eigen::Isometry3d error =
                tumpreset::isometryOf(sceneFromTruth * truth).inverse() * tumpreset::isometryOf(pose);
            o.worstMetres = std::max(o.worstMetres, error.translation().norm());
            o.worstDegrees = std::max(o.worstDegrees, Eigen::AngleAxisd(error.rotation()).angle() * 180.0 / M_PI);
            ++o.posed;
        }
    };
    Outcome start, afterReset;
    play(0, 3, 10, start);
    reopened->resetTracking(true);
    play(10, 2, 10, afterReset);
    for (const Outcome* o : {&start, &afterReset})
        std::printf("fast core mode 7 in the exported scene without a start pose%s: %zu of %zu blank sets "
                    "untracked, %zu further sets before the first relocalised one, then %zu posed, worst %.2f cm / "
                    "%.2f deg from the truth in the scene\n",
                    o == &start ? "" : " after a reset", o->untrackedBlank, o->blank, o->beforeFirst, o->posed,
                    o->worstMetres * 100, o->worstDegrees);
    reopened.reset();

    // Without accelerometer events the scene cannot be relocalised (the relocaliser finds places
    // by gravity, and mode 7's tracker has none): no set is tracked, and after a second of sets
    // the engine says once what it needs; the frames are still only refused, nothing else.
    auto blind = std::make_unique<PE::PontraEngineCore>();
    blind->initializeTracking(seven, caller, nullptr, nullptr, false);
    ASSERT_TRUE(blind->isInitialized());
    size_t trackedBlind = 0, playedBlind = 0;
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < fastSets.size() && playedBlind < 45; ++i) {
        SetFrames frames;
        if (!framesOf(fastSets[i], frames))
            continue;
        Pose3f pose = Pose3f::identity();
        const bool tracked = blind->provideRgbdFrame(frames.depth, frames.colour, pose);
        trackedBlind += tracked && !pose.hasNaN() ? 1 : 0;
        ++playedBlind;
    }
    const std::string blindLog = testing::internal::GetCapturedStderr();
    size_t said = 0;
    for (size_t at = blindLog.find("No gravity for"); at != std::string::npos; at = blindLog.find("No gravity for", at + 1))
        ++said;
    EXPECT_EQ(playedBlind, 45u);
    EXPECT_EQ(trackedBlind, 0u);
    EXPECT_EQ(said, 1u) << blindLog;
    EXPECT_NE(blindLog.find("provideAccelData"), std::string::npos) << blindLog;
    EXPECT_TRUE(blind->isLoadedFromExistingScene());

    for (const Outcome* o : {&start, &afterReset}) {
        SCOPED_TRACE(o == &start ? "from the folder" : "after the reset");
        EXPECT_EQ(o->untrackedBlank, o->blank);
        EXPECT_GT(o->blank, 0u);
        // Sets of a fast turn may not relocalise; the stretch's do within half a second.
        EXPECT_LE(o->beforeFirst, 15u);
        EXPECT_EQ(o->posed, 10u);
        EXPECT_LE(o->worstMetres, 0.05);
        EXPECT_LE(o->worstDegrees, 5.0);
    }
}

} // namespace core_scene_export_tum_test
