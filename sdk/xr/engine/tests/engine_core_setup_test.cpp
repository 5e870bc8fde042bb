// The engine core's back-end set-up, resets and teardown as one table of cases: the tracking and
// the live back end built from the default documents, the pending poses and the status record
// across set-ups and resets, a failed set-up, the live rebuild, and the room-layout switches and
// recorder exchange racing the resets (run under TSan for the locks).

#include "CoreSetUpFixtures.h"

#include "xr/engine/MapChunkList.h"
#include "xr/engine/RoomLayoutRecorder.h"
#include "xr/engine/SharedContextDrawer.h"
#include "xr/engine/TrajectoryRecorder.h"

#include "base/Exception.h"
#include "base/options/JsonOptions.h"
#include "base/options/TextTable.h"
#include "engine/backend/TrackingEngineBackend.h"
#include "engine/live/LiveEngineBackend.h"
#include "engine/tests/ScopedFusionFilters.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"
#include "tracking/tracker/Tracker.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/ScratchFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace core_setup_test {

using kvjson::Json;
using PE::PontraEngineCore;
using PE::PontraEngineSetup;

using coretest::key;
using coretest::setUpForPublicMode;

bool isUnset(const Pose3f& pose) { return std::isnan(pose.m[0]) && std::isnan(pose.m[11]); }

// True when this thread can take each of the five core locks and the room-layout lock.
bool locksFree(PE::PontraEngineCoreState& s)
{
    for (std::mutex* m :
         {&s.imuLock, &s.frameLock, &s.stateLock, &s.allLocksOnly, &s.predictionLock, &s.roomLayoutLock}) {
        if (!m->try_lock())
            return false;
        m->unlock();
    }
    return true;
}

PE::TrackerStatusSnapshot someStatus()
{
    PE::TrackerStatusSnapshot status;
    status.motionInitialised = 1;
    status.scaleAccuracy = 42.0f;
    status.trackerAccuracy = 3;
    return status;
}

// A GL context current on the test's thread (the thread's "previous" context) and a caller's
// context sharing with it, as the public layer hands the core one.
class CoreSetUp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        caller = bv::createSharedGLContext(m_gl.context());
        ASSERT_NE(caller, nullptr);
    }
    void TearDown() override
    {
        core.reset();
        // The renderer's buffers live on the caller's context.
        renderer.reset();
        if (caller)
            bv::destroyGLContext(caller);
    }
    bv::OpenGLContextWrapper* previous() const { return m_gl.context(); }

    void initializeTracking(int publicMode, const Json& overrides = Json(), const Json& user = Json())
    {
        PontraEngineSetup s = setUpForPublicMode(publicMode);
        s.engineOptions = user;
        s.extraOptions = overrides;
        core->initializeTracking(s, caller, nullptr, nullptr, false);
    }
    void initializeLive(const PontraEngineSetup& s)
    {
        ASSERT_TRUE(bv::makeGLContextCurrent(caller));
        ASSERT_TRUE(renderer->initialize(caller));
        ASSERT_TRUE(bv::makeGLContextCurrent(previous()));
        core->initializeLive(s, caller, &liveMesh, renderer.get(), nullptr);
    }

    kvgltest::OffscreenGL m_gl{8, 8};
    settest::ScopedFusionFilters m_filters; // the RGB-D presets ask for the pose filter
    bv::OpenGLContextWrapper* caller = nullptr;
    std::unique_ptr<PontraEngineCore> core = std::make_unique<PontraEngineCore>();
    SharedMapMesh liveMesh;
    std::unique_ptr<bv::MeshRendererVboGLES2> renderer = std::make_unique<bv::MeshRendererVboGLES2>();
};

TEST_F(CoreSetUp, TrackingSetUpPosesAndStatusAcrossResets)
{
    PE::PontraEngineCoreState& s = core->state();
    // A pose written before the set-up is discarded by it.
    s.trackingPose.pose = Pose3f::fromTranslation(1.0f, 2.0f, 3.0f);
    initializeTracking(7);
    EXPECT_EQ(s.backendKind.load(), 1);
    EXPECT_TRUE(core->isInitialized());
    ASSERT_NE(core->trackingBackEnd(), nullptr);
    EXPECT_EQ(core->liveBackEnd(), nullptr);
    EXPECT_EQ(bv::currentGLContext(), previous()) << "the thread's context is current again";
    EXPECT_TRUE(locksFree(s));
    EXPECT_TRUE(s.trackingPose.pending);
    EXPECT_TRUE(isUnset(s.trackingPose.pose));
    EXPECT_FALSE(core->isLoadedFromExistingScene());
    EXPECT_EQ(s.optionSchedule.nextIndex(), -1);
    ASSERT_NE(s.depthKeyframeModel, nullptr);
    ASSERT_NE(s.trajectoryRecorder, nullptr);
    // Mode 4's documents ask for room-layout planes every 100 frames: the recorder is registered.
    ASSERT_TRUE(core->trackingBackEnd()->hasPlaneDetection());
    ASSERT_NE(s.roomLayoutRecorder, nullptr);

    // A pose set after the set-up survives every tracking reset; the status goes back to its
    // reset value.
    const Pose3f initial = Pose3f::fromTranslation(0.5f, -0.25f, 2.0f);
    for (bool keepScene : {true, false}) {
        s.trackingPose.pose = initial;
        s.trackingPose.pending = false;
        s.trackingPose.frameCount = 7;
        s.trackingPose.firstFrameTime = 12.5;
        s.setStatus(someStatus());
        core->resetTracking(keepScene);
        EXPECT_EQ(s.backendKind.load(), 1);
        EXPECT_TRUE(s.trackingPose.pending);
        EXPECT_EQ(s.trackingPose.frameCount, 0);
        EXPECT_TRUE(std::isnan(s.trackingPose.firstFrameTime));
        EXPECT_FLOAT_EQ(s.trackingPose.pose.translation().z, 2.0f);
        EXPECT_EQ(s.status(), PE::TrackerStatusSnapshot());
        EXPECT_TRUE(locksFree(s));
    }

    // A second set-up builds a new back end and discards the pose again.
    initializeTracking(7);
    EXPECT_TRUE(isUnset(s.trackingPose.pose));
    EXPECT_TRUE(core->isInitialized());
}

// The statistics of a tracking back end that collects none, and none without a back end.
TEST_F(CoreSetUp, TrackingStatisticsUnderTheStateLock)
{
    const Json none(Json::object{{"internalTrackingMetrics", Json()}});
    EXPECT_EQ(core->trackingStatisticsJson(), none);
    initializeTracking(7);
    EXPECT_EQ(core->trackingStatisticsJson(), none);
    bool reached = false;
    core->withActiveBackEnd([&](bv::EngineBackend* backEnd) {
        reached = backEnd == core->trackingBackEnd();
        // The state lock is held meanwhile (another thread cannot take it); the frame lock is free.
        bool stateFree = true;
        bool frameFree = false;
        std::thread probe([&] {
            PE::PontraEngineCoreState& s = core->state();
            if ((stateFree = s.stateLock.try_lock()))
                s.stateLock.unlock();
            if ((frameFree = s.frameLock.try_lock()))
                s.frameLock.unlock();
        });
        probe.join();
        EXPECT_FALSE(stateFree);
        EXPECT_TRUE(frameFree);
    });
    EXPECT_TRUE(reached);
}

TEST_F(CoreSetUp, FailedSetUpLeavesNoBackEndTheOldContextAndFreeLocks)
{
    PE::PontraEngineCoreState& s = core->state();
    initializeTracking(7);
    ASSERT_TRUE(core->isInitialized());
    // An override key the back end does not have is an option error; it reaches the caller.
    EXPECT_THROW(initializeTracking(7, Json(Json::object{{"noSuchOption", Json(1)}}), Json()), bv::exception);
    EXPECT_EQ(core->setup.engineOptions[key(378)], Json("fakeBVRPath")) << "placeholder user options";
    EXPECT_EQ(s.backendKind.load(), 0);
    EXPECT_FALSE(core->isInitialized());
    EXPECT_EQ(core->trackingBackEnd(), nullptr) << "no half-built back end stays";
    EXPECT_EQ(bv::currentGLContext(), previous());
    EXPECT_TRUE(locksFree(s));
    // Resets and switches without a back end do nothing.
    core->resetTracking(true);
    core->resetPlaneDetection();
    core->setRoomLayoutEstimationEnabled(false);
    EXPECT_FALSE(core->isLoadedFromExistingScene());
    EXPECT_EQ(s.status(), PE::TrackerStatusSnapshot());

    // The live set-up fails the same way (a tracker section that is both a list and one tracker).
    PontraEngineSetup live = setUpForPublicMode(4);
    live.extraOptions = Json(Json::object{{key(670), Json(Json::object{{"trackerKind", Json("x")}})}});
    EXPECT_THROW(initializeLive(live), bv::exception);
    EXPECT_EQ(s.backendKind.load(), 0);
    EXPECT_EQ(core->liveBackEnd(), nullptr);
    EXPECT_EQ(bv::currentGLContext(), previous());
    EXPECT_TRUE(locksFree(s));
    // The context the failed set-up made goes with the teardown.
    core->resetLive(true);
    EXPECT_EQ(s.liveContext, nullptr);
}

TEST_F(CoreSetUp, LiveSetUpOverridesPoolsAndResetRebuilds)
{
    PE::PontraEngineCoreState& s = core->state();
    PontraEngineSetup settings = setUpForPublicMode(4);
    // Second group (the keyframe pool): 0.25 m, 20 degrees, 40 frames; first group (the
    // reprocessing pool's settings): only the translation cell, the limit left (-1).
    settings.values8[0] = 0.25f;
    settings.values8[1] = 20.0f;
    settings.values8[2] = 40.0f;
    settings.values8[4] = 0.3f;
    s.livePose.pose = Pose3f::fromTranslation(1.0f, 0.0f, 0.0f);
    initializeLive(settings);
    EXPECT_EQ(s.backendKind.load(), 2);
    EXPECT_TRUE(core->isInitialized());
    EXPECT_EQ(bv::currentGLContext(), previous());
    EXPECT_TRUE(locksFree(s));
    EXPECT_TRUE(isUnset(s.livePose.pose));
    ASSERT_NE(s.liveContext, nullptr);
    ASSERT_NE(s.mapChunks, nullptr);

    auto checkPools = [&] {
        bv::LiveEngineBackend* live = core->liveBackEnd();
        ASSERT_NE(live, nullptr);
        EXPECT_EQ(live->state->publishedMesh, &liveMesh);
        const bv::LiveKeyframePool& pool = *live->state->mainKeyframePool;
        EXPECT_FLOAT_EQ(pool.settings.translationCell, 0.25f);
        EXPECT_FLOAT_EQ(pool.settings.rotationCellDegrees, 20.0f);
        EXPECT_EQ(pool.settings.capacity, 40);
        const bv::PoolSettings& reprocessing = live->state->options.reprocessingPoolSettings;
        EXPECT_FLOAT_EQ(reprocessing.translationCell, 0.3f);
        EXPECT_FLOAT_EQ(reprocessing.rotationCellDegrees, 15.0f);
        EXPECT_EQ(reprocessing.capacity, 300);
    };
    checkPools();

    // The live reset builds the back end again from the stored settings; the pose written since
    // is gone with the rebuild, the status is at its reset value.
    s.livePose.pose = Pose3f::fromTranslation(0.0f, 1.0f, 0.0f);
    s.livePose.pending = false;
    s.setStatus(someStatus());
    core->resetLive(false);
    EXPECT_EQ(s.backendKind.load(), 2);
    EXPECT_TRUE(core->isInitialized());
    EXPECT_TRUE(s.livePose.pending);
    EXPECT_TRUE(isUnset(s.livePose.pose));
    EXPECT_EQ(s.status(), PE::TrackerStatusSnapshot());
    EXPECT_EQ(bv::currentGLContext(), previous());
    EXPECT_TRUE(locksFree(s));
    checkPools();

    // Teardown leaves no live back end and no live context.
    s.setStatus(someStatus());
    core->resetLive(true);
    EXPECT_EQ(s.backendKind.load(), 0);
    EXPECT_FALSE(core->isInitialized());
    EXPECT_EQ(core->liveBackEnd(), nullptr);
    EXPECT_EQ(s.liveContext, nullptr);
    EXPECT_EQ(s.status(), PE::TrackerStatusSnapshot());
    EXPECT_TRUE(s.mapChunks->views().empty());
}

TEST_F(CoreSetUp, DynamicOverlayRebuildsTheTrackingBackEnd)
{
    PE::PontraEngineCoreState& s = core->state();
    initializeTracking(7);
    const bv::Tracker* before = core->activeTracker();
    ASSERT_NE(before, nullptr);
    // Overlay a back-end option the defaults hold: the rebuilt back end reads it.
    EXPECT_TRUE(core->applyDynamicOptions(
        Json(Json::object{{key(1464), Json(Json::object{{key(367), Json(-1)}, {key(369), Json(-1)}, {key(368), Json(-1)}})}}),
        true));
    EXPECT_EQ(s.backendKind.load(), 1);
    EXPECT_TRUE(core->isInitialized());
    EXPECT_FALSE(core->trackingBackEnd()->hasPlaneDetection()) << "no plane periods in the overlay";
    EXPECT_EQ(bv::currentGLContext(), previous());
    EXPECT_TRUE(locksFree(s));
}

// The set-up loads the schedule its user options name; a rebuild keeps it where it was, and a
// schedule that cannot be parsed leaves the engine without one.
TEST_F(CoreSetUp, ScheduleOfTheSetUpSurvivesARebuild)
{
    PE::PontraEngineCoreState& s = core->state();
    kvtest::ScratchFolder scratch{"engine-core-schedule"};
    const std::string good = (scratch.path() / "schedule.json").string();
    const std::string bad = (scratch.path() / "broken.json").string();
    std::ofstream(good) << R"({"1.0": {"a": 1}, "2.0": {"b": 2}})";
    std::ofstream(bad) << R"({"not a time": {}})";
    const auto userOptions = [&](const std::string& path) {
        return Json(Json::object{{key(691), Json(path)}});
    };

    initializeTracking(7, Json(), userOptions(good));
    ASSERT_EQ(s.optionSchedule.entries().size(), 2u);
    EXPECT_EQ(s.optionSchedule.nextIndex(), 0);
    ASSERT_NE(s.optionSchedule.takeDue(1.0), nullptr);
    EXPECT_TRUE(core->applyDynamicOptions(Json(Json::object{{key(1464), Json(Json::object{})}}), true));
    EXPECT_TRUE(core->isInitialized());
    EXPECT_EQ(s.optionSchedule.nextIndex(), 1) << "the rebuild keeps the schedule's place";

    initializeTracking(7, Json(), userOptions(bad));
    EXPECT_TRUE(core->isInitialized());
    EXPECT_TRUE(s.optionSchedule.entries().empty());
}

// Public mode 0 tracks against the given scene's mesh with the sparse tracker, which takes the
// scene's depth; without a scene the back end keeps a mesh of its own and no model depth.
TEST_F(CoreSetUp, SceneModeBuildsASparseTrackerOverTheSceneMesh)
{
    PontraEngineSetup s = setUpForPublicMode(0);
    core->initializeTracking(s, caller, nullptr, nullptr, false);
    ASSERT_TRUE(core->isInitialized());
    ASSERT_NE(core->trackingBackEnd()->sparseTracker(), nullptr);
    EXPECT_EQ(core->trackingBackEnd()->modelDepthSource(), nullptr);
    EXPECT_EQ(core->trackingBackEnd()->sparseTracker()->modelDepthSource(), nullptr);

    SharedMapMesh scene;
    core->initializeTracking(s, caller, &scene, nullptr, false);
    ASSERT_TRUE(core->isInitialized());
    bv::SparseTracker* sparse = core->trackingBackEnd()->sparseTracker();
    ASSERT_NE(sparse, nullptr);
    EXPECT_EQ(core->trackingBackEnd()->sceneMesh(), &scene);
    ASSERT_NE(core->trackingBackEnd()->modelDepthSource(), nullptr);
    EXPECT_EQ(sparse->modelDepthSource(), core->trackingBackEnd()->modelDepthSource());
    EXPECT_EQ(sparse->world()->modelDepthSource, sparse->modelDepthSource());
    EXPECT_NE(sparse->world()->sceneRenderer, nullptr);
    // The back end borrows the scene mesh: it goes first.
    core.reset();
}

// The keyframe annotations the sparse tracker takes in reach the core's trajectory recorder,
// which keeps the latest ones only: a long session with no one taking them out holds a fixed
// number, the oldest dropped first and counted.
TEST_F(CoreSetUp, TrajectoryRecorderKeepsTheLatestTrackerInputs)
{
    initializeTracking(0);
    ASSERT_TRUE(core->isInitialized());
    bv::SparseTracker* sparse = core->trackingBackEnd()->sparseTracker();
    ASSERT_NE(sparse, nullptr);
    PE::TrajectoryRecorder* recorder = core->state().trajectoryRecorder.get();
    ASSERT_NE(recorder, nullptr);

    constexpr size_t kCap = PE::TrajectoryRecorder::kMaxQueued;
    constexpr size_t kExtra = 300;
    for (size_t i = 0; i < kCap + kExtra; ++i) {
        bv::slam::TrackerInputEvent event;
        event.identifier = int32_t(i);
        event.first.assign(8, double(i));
        sparse->enqueueInput(int32_t(i % 3), event);
        // The tracker drains its own queue at every frame; these come with no frame.
        if (i % 64 == 63)
            sparse->takePendingInputs();
    }
    EXPECT_EQ(recorder->queuedCount(), kCap);
    EXPECT_EQ(recorder->droppedCount(), uint64_t(kExtra));
    const std::vector<PE::TrajectoryRecorder::QueuedEvent> queued = recorder->takeQueued();
    ASSERT_EQ(queued.size(), kCap);
    for (size_t k = 0; k < queued.size(); ++k) {
        const size_t i = kExtra + k;
        ASSERT_EQ(queued[k].event.identifier, int32_t(i));
        EXPECT_EQ(queued[k].kind, int32_t(i % 3));
    }
    EXPECT_EQ(recorder->queuedCount(), 0u);

    // A new set-up comes with a new, empty recorder installed on the new tracker.
    sparse->enqueueInput(0, bv::slam::TrackerInputEvent());
    initializeTracking(0);
    recorder = core->state().trajectoryRecorder.get();
    ASSERT_NE(recorder, nullptr);
    EXPECT_EQ(recorder->queuedCount(), 0u);
    core->trackingBackEnd()->sparseTracker()->enqueueInput(1, bv::slam::TrackerInputEvent());
    EXPECT_EQ(recorder->queuedCount(), 1u);
}

TEST_F(CoreSetUp, GLContextOfTheCore)
{
    PE::PontraEngineCoreState& s = core->state();
    core->setGLContext(caller);
    EXPECT_EQ(s.callerContext, caller);
    ASSERT_NE(s.engineContext, nullptr);
    ASSERT_NE(s.drawer, nullptr);
    EXPECT_NE(s.drawer->lineShader(), nullptr);
    EXPECT_EQ(bv::currentGLContext(), previous());
    // Again: the previous context and drawer are replaced.
    core->setGLContext(caller);
    EXPECT_EQ(s.drawer->context(), s.engineContext);
    EXPECT_EQ(bv::currentGLContext(), previous());
    core.reset();
    EXPECT_EQ(bv::currentGLContext(), previous());
}

// An uninitialised core goes with its 13 render targets and makes no GL call: the thread's
// context stays current.
TEST_F(CoreSetUp, UninitialisedCoreTouchesNoContext)
{
    EXPECT_EQ(core->state().renderTargets.pooledCount(), PE::kCoreRenderTargets);
    core.reset();
    EXPECT_EQ(bv::currentGLContext(), previous());
    EXPECT_EQ(m_gl.takeGLError(), 0u);
}

// The resets (all five locks), the recorder exchange (frame, state and room-layout locks), the
// room-layout switch (state lock) and a room-layout reader (room-layout lock) on four threads.
TEST_F(CoreSetUp, RecorderExchangeRacesResetsAndQueries)
{
    initializeTracking(7);
    PE::PontraEngineCoreState& s = core->state();
    ASSERT_NE(s.roomLayoutRecorder, nullptr);
    constexpr int kRounds = 30;
    std::atomic<int> readers{0};
    std::thread resets([&] {
        for (int i = 0; i < kRounds; ++i)
            core->resetTracking(i % 2 == 0);
    });
    std::thread exchanges([&] {
        for (int i = 0; i < kRounds; ++i)
            core->resetPlaneDetection();
    });
    std::thread switches([&] {
        for (int i = 0; i < kRounds; ++i)
            core->setRoomLayoutEstimationEnabled(i % 2 == 0);
    });
    std::atomic<int> statistics{0};
    std::thread dumps([&] {
        for (int i = 0; i < kRounds; ++i) {
            core->withActiveBackEnd([&](bv::EngineBackend* backEnd) {
                if (backEnd && backEnd->activeTracker() && !backEnd->activeTracker()->isReadyToTrack())
                    ++statistics;
            });
            if (core->trackingStatisticsJson().hasMember("internalTrackingMetrics"))
                ++statistics;
        }
    });
    std::thread queries([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::lock_guard<std::mutex> lock(s.roomLayoutLock);
            std::vector<PE::RoomLayoutPlane> planes;
            if (s.roomLayoutRecorder) {
                s.roomLayoutRecorder->copyPlanes(planes);
                ++readers;
            }
        }
    });
    resets.join();
    exchanges.join();
    switches.join();
    queries.join();
    dumps.join();
    EXPECT_EQ(readers.load(), kRounds);
    EXPECT_GE(statistics.load(), kRounds);
    EXPECT_TRUE(core->isInitialized());
    EXPECT_TRUE(locksFree(s));
}

} // namespace core_setup_test
