// The public engine over an engine core whose back end is scripted: frames and IMU events reach
// the core and their results come back (poses, the tracked flag, timing), predictions and last
// poses are re-expressed, initial poses go to the back-end family of the mode, and the maps and
// the room layout become meshes. Last, the engine as the renderer's mesh source.

#include "SceneFolderFiles.h"
#include "xr/engine/SceneFolder.h"
#include <KV/PontraEngine.h>

#include "xr/engine/MappedSceneExport.h"
#include "xr/engine/PontraEngineFacadeResults.h"
#include "xr/engine/PontraEngineMeshSource.h"
#include "xr/engine/PontraEngineThat.h"

#include "EngineTestHelpers.h"
#include "HudRecorder.h"
#include "ScriptedEngineBackend.h"

#include "engine/options/BuiltinTrackerPresets.h"
#include "engine/tests/ScopedFusionFilters.h"

#include "base/Exception.h"
#include "base/Log.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/mesh/MeshData.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"
#include "slam/records/SparseConfig.h"
#include "slam/tests/sparse_map_staging.h"
#include "slam/tracker/SparseTracker.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/ScratchFolder.h"

#include <KV/CaptureSessionSample.h>
#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/Mesh.h>
#include <KV/MultiCameraColorFrame.h>
#include <KV/PontraEngineRenderer.h>

#include <gtest/gtest.h>

#include <iterator>

#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace pontra_engine_wiring_test {

using Engine = KV::PontraEngine;
using xrenginetest::ScriptedBackend;
using xrenginetest::ScriptedTracker;

using xrenginetest::allNaN;
using xrenginetest::logOf;

// Installs backEnd as the engine core's back end of the given kind (1 the tracking side, 2 the
// live side), making the core first when the engine has none.
template <typename BackEnd>
BackEnd& installBackEnd(Engine& engine, std::unique_ptr<BackEnd> backEnd, int32_t coreKind)
{
    if (!engine.that()->core)
        engine.that()->core = std::make_unique<PE::PontraEngineCore>();
    BackEnd& installed = *backEnd;
    PE::PontraEngineCoreState& state = engine.that()->core->state();
    (coreKind == 1 ? state.trackingBackend : state.liveBackend) = std::move(backEnd);
    state.backendKind = coreKind;
    return installed;
}

// An engine in a public mode whose core runs a scripted back end of the given core kind (1 the
// tracking side, 2 the live side) and back-end kind.
struct ScriptedEngine {
    ScriptedEngine(int32_t publicMode, int32_t coreKind, int32_t backendKind, bool preUndistort = true)
    {
        backend = &installBackEnd(engine, std::make_unique<ScriptedBackend>(), coreKind);
        engine.that()->core->setup.backendKind = backendKind;
        engine.that()->effectiveMode = publicMode;
        engine.that()->options.mode = publicMode;
        engine.that()->privateOptions.preUndistortColor = preUndistort;
    }
    ScriptedTracker& tracker() { return backend->tracker; }
    PE::PontraEngineCore& core() { return *engine.that()->core; }

    Engine engine{0, 1};
    ScriptedBackend* backend = nullptr;
};

// A colour frame of 64 x 32 pixels, its intrinsics valid unless told otherwise.
KV::ColorFrame colourFrame(bool validIntrinsics = true, double time = 5.0)
{
    std::shared_ptr<ColorFrameData> payload = xrenginetest::colourFrame(64, time);
    if (!validIntrinsics) {
        ImageMetadata m = payload->metadata;
        m.intrinsics = KV::Intrinsics();
        payload->setMetadata(m);
    }
    return KV::ColorFrame(new KV::ColorFrame::That(payload));
}

KV::DepthFrame depthFrame()
{
    return KV::DepthFrame(new KV::DepthFrame::That(std::make_shared<DepthFrameData>()));
}

Pose3f movedPose(float x)
{
    Pose3f pose = Pose3f::fromTranslation(x, 0.5f, -1.0f);
    return pose;
}

class PontraEngineWiring : public testing::Test
{
protected:
    void SetUp() override { m_console = bv::consoleVerbosity(); }
    void TearDown() override { bv::setConsoleVerbosity(m_console); }

private:
    int m_console = 1;
};

// --- Input ---

TEST_F(PontraEngineWiring, RgbdFramesReachTheCoreAndReturnItsPose)
{
    ScriptedEngine e(2, 2, 6, false);
    e.tracker().trackedPose = movedPose(1.5f);
    const KV::ColorFrame colour = colourFrame();
    KV::Matrix4 pose = KV::Matrix4::nan();
    EXPECT_TRUE(e.engine.provideRgbdFrame(depthFrame(), colour, pose));
    EXPECT_EQ(pose.m[12], 1.5f);
    EXPECT_EQ(pose.m[13], 0.5f);
    EXPECT_EQ(pose.m[15], 1.0f);
    EXPECT_EQ(pose.m[3], 0.0f);
    // Without undistortion the core gets the caller's own payload.
    ASSERT_EQ(e.tracker().colourPayloads.size(), 1u);
    EXPECT_EQ(e.tracker().colourPayloads[0], colour.that()->payload.get());
    EXPECT_EQ(e.engine.that()->frameTimeStats.count, 1);
    EXPECT_EQ(e.engine.that()->latencyStats.count, 1);

    // The tracker's timing record flags the frame lost: tracked by the core, not by the engine.
    e.tracker().block.flag0 = true;
    EXPECT_FALSE(e.engine.provideRgbdFrame(depthFrame(), colour, pose));
    e.tracker().block.flag0 = false;
    e.tracker().trackResult = false;
    EXPECT_FALSE(e.engine.provideRgbdFrame(depthFrame(), colour, pose));
    EXPECT_EQ(e.engine.that()->frameTimeStats.count, 3);
}

// A frame the engine did not track gives no pose anywhere: not in the call, not in the last-pose
// queries, not as a good status; the next tracked frame gives them back. enterLostState does the
// same at once.
TEST_F(PontraEngineWiring, AFrameNotTrackedLeavesNoPoseAndNoGoodStatus)
{
    ScriptedEngine e(2, 2, 6, false);
    e.tracker().trackedPose = movedPose(1.5f);
    e.tracker().lastState.pose = movedPose(1.5f);
    e.tracker().lastState.frameId = 0;
    e.tracker().lastState.frameTransform1 = Pose3f::identity();
    e.tracker().block.flag6 = true;
    e.tracker().block.flag4 = true;
    const KV::ColorFrame colour = colourFrame();
    KV::Matrix4 pose = KV::Matrix4::nan();
    ASSERT_TRUE(e.engine.provideRgbdFrame(depthFrame(), colour, pose));
    ASSERT_FALSE(e.engine.lastWorldFromDepthFrame().hasNan());
    ASSERT_TRUE(e.engine.lastTrackerStatus().isTrackingGood);

    const struct {
        const char* name;
        std::function<void()> fail;
    } failures[] = {
        {"the tracker fails", [&] { e.tracker().trackResult = false; }},
        {"the tracker's record says lost", [&] { e.tracker().block.flag0 = true; }},
        {"the tracker gives no pose", [&] { e.tracker().trackedPose = Pose3f(); }},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        f.fail();
        EXPECT_FALSE(e.engine.provideRgbdFrame(depthFrame(), colour, pose));
        EXPECT_TRUE(pose.hasNan()) << "not the tracker's stale pose";
        EXPECT_TRUE(e.engine.lastWorldFromDepthFrame().hasNan());
        EXPECT_TRUE(e.engine.lastWorldFromColorFrame().hasNan());
        EXPECT_FALSE(e.engine.lastTrackerStatus().isTrackingGood);
        e.tracker().trackResult = true;
        e.tracker().block.flag0 = false;
        e.tracker().trackedPose = movedPose(1.5f);
        EXPECT_TRUE(e.engine.provideRgbdFrame(depthFrame(), colour, pose));
        EXPECT_EQ(pose.m[12], 1.5f);
        EXPECT_FALSE(e.engine.lastWorldFromDepthFrame().hasNan());
        EXPECT_TRUE(e.engine.lastTrackerStatus().isTrackingGood);
    }

    e.engine.privateAPI()->enterLostState();
    EXPECT_TRUE(e.engine.lastWorldFromDepthFrame().hasNan());
    EXPECT_FALSE(e.engine.lastTrackerStatus().isTrackingGood);
}

// The snapshot's tracker fields hold what a tracker's report means, or stay unset (NaN, ids -1)
// whatever bits the report holds elsewhere.
TEST_F(PontraEngineWiring, SnapshotTrackerFieldsAreTheReportsOrUnset)
{
    ScriptedEngine e(2, 2, 6, false);
    const KV::ColorFrame colour = colourFrame();
    KV::Matrix4 pose;
    ASSERT_TRUE(e.engine.provideRgbdFrame(depthFrame(), colour, pose));
    KV::PontraEngineInternalState state = e.engine.pontraEngineInternalState();
    EXPECT_EQ(state.trackingStrategy(), -1);
    EXPECT_TRUE(std::isnan(state.inlierCount()));
    EXPECT_TRUE(std::isnan(state.keyframeCount()));
    EXPECT_TRUE(std::isnan(state.worldFromColor()[0]));
    EXPECT_EQ(state.kltReferenceIds()[0], -1);
    EXPECT_TRUE(std::isnan(state.gyroTimeFromImage()));

    bv::TrackingReport& report = e.tracker().report;
    report.countsA[0] = 120;
    report.countsA[1] = 14;
    report.code = 2;
    report.poseA = movedPose(0.25f);
    ASSERT_TRUE(e.engine.provideRgbdFrame(depthFrame(), colour, pose));
    state = e.engine.pontraEngineInternalState();
    EXPECT_EQ(state.inlierCount(), 120.0);
    EXPECT_EQ(state.keyframeCount(), 14.0);
    EXPECT_EQ(state.trackingStrategy(), 2);
    EXPECT_EQ(state.worldFromColor()[9], 0.25);
    EXPECT_EQ(state.kltReferenceIds()[1], -1);
    EXPECT_TRUE(std::isnan(state.stereoCheckScore()));
}

TEST_F(PontraEngineWiring, ColourIsUndistortedIntoAPayloadOfItsOwnByDefault)
{
    ScriptedEngine e(2, 2, 6);
    const KV::ColorFrame colour = colourFrame();
    KV::Matrix4 pose;
    e.engine.provideRgbdFrame(depthFrame(), colour, pose);
    ASSERT_EQ(e.tracker().colourPayloads.size(), 1u);
    EXPECT_NE(e.tracker().colourPayloads[0], nullptr);
    EXPECT_NE(e.tracker().colourPayloads[0], colour.that()->payload.get());
    EXPECT_EQ(e.tracker().colourWidths[0], 64);
}

TEST_F(PontraEngineWiring, MissingCalibrationDropsTheFrame)
{
    ScriptedEngine e(2, 2, 6);
    KV::Matrix4 pose = KV::Matrix4::nan();
    bool tracked = true;
    const std::string log = logOf([&] { tracked = e.engine.provideRgbdFrame(depthFrame(), colourFrame(false), pose); });
    EXPECT_FALSE(tracked);
    EXPECT_NE(log.find("[KelvoraCore] Calibration is missing."), std::string::npos) << log;
    EXPECT_TRUE(e.tracker().colourWidths.empty());
    EXPECT_TRUE(allNaN(pose));
    EXPECT_EQ(e.engine.that()->frameTimeStats.count, 0);
}

TEST_F(PontraEngineWiring, FramesOfTheWrongKindAreRefusedByTheCore)
{
    ScriptedEngine rgbd(2, 1, 6);
    KV::Matrix4 pose;
    const KV::MultiCameraColorFrame frame(
        new KV::MultiCameraColorFrame::That(xrenginetest::multiCameraFrame(3.0)));
    bool tracked = true;
    std::string log = logOf([&] { tracked = rgbd.engine.provideMultiCameraColorFrame(frame, pose); });
    EXPECT_FALSE(tracked);
    EXPECT_NE(log.find("Stereo data provided to a tracker that is expecting RGBD information."), std::string::npos);

    ScriptedEngine stereo(8, 1, 10);
    log = logOf([&] { tracked = stereo.engine.provideRgbdFrame(depthFrame(), colourFrame(), pose); });
    EXPECT_FALSE(tracked);
    EXPECT_NE(log.find("RGBD data provided to a tracker that is expecting stereo information."), std::string::npos);
}

TEST_F(PontraEngineWiring, MultiCameraFramesAndBootstrappingPosesReachTheTracker)
{
    ScriptedEngine e(8, 1, 10);
    e.tracker().trackedPose = movedPose(2.0f);
    const KV::MultiCameraColorFrame frame(
        new KV::MultiCameraColorFrame::That(xrenginetest::multiCameraFrame(3.0)));
    KV::Matrix4 pose;
    EXPECT_TRUE(e.engine.provideMultiCameraColorFrame(frame, pose));
    EXPECT_EQ(pose.m[12], 2.0f);
    EXPECT_TRUE(e.engine.privateAPI()->provideBootstrappingMultiCameraColorFrameWithPose(
        frame, PE::matrixOfPose(movedPose(4.0f))));
    ASSERT_EQ(e.tracker().multiCameraInputs.size(), 2u);
    // The known pose (no rectification: the identity) is where the tracker starts from.
    EXPECT_EQ(e.tracker().multiCameraInputs[1].m[9], 4.0f);
    EXPECT_EQ(e.engine.that()->frameTimeStats.count, 2);

    // A known pose holding NaN is refused.
    bool accepted = true;
    const std::string log = logOf([&] {
        accepted = e.engine.privateAPI()->provideBootstrappingMultiCameraColorFrameWithPose(frame, KV::Matrix4::nan());
    });
    EXPECT_FALSE(accepted);
    EXPECT_NE(log.find("Input bootstrapping pose is invalid."), std::string::npos) << log;
}

TEST_F(PontraEngineWiring, HudTimingFollowsTheFirstFrameOverThreeTenthsOfASecondLater)
{
    xrenginetest::HudRecorder hud(1);
    ScriptedEngine e(2, 2, 6, false);
    const KV::ColorFrame colour = colourFrame();
    const KV::DepthFrame depth = depthFrame();
    const auto fpsLines = [&] {
        int n = 0;
        for (const xrenginetest::HudLine& line : hud.lines())
            n += line.key == "__TrackerFPS" && line.window == "PontraEngine HUD";
        return n;
    };
    KV::Matrix4 pose;
    e.engine.provideRgbdFrame(depth, colour, pose);
    EXPECT_EQ(fpsLines(), 0); // a single frame never shows it
    const auto start = std::chrono::steady_clock::now();
    int frames = 1;
    while (fpsLines() == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        e.engine.provideRgbdFrame(depth, colour, pose);
        ++frames;
        std::this_thread::yield();
    }
    EXPECT_EQ(fpsLines(), 1);
    EXPECT_GT(frames, 1);
    EXPECT_EQ(e.engine.that()->frameTimeStats.count, 0);
}

// A back end without a tracker that records the gyroscope events the core hands it.
class TrackerlessBackend : public bv::EngineBackend
{
public:
    bv::Tracker* activeTracker() const override { return nullptr; }
    void handleGyroscopeEvent(const KV::GyroscopeEvent& event) override
    {
        gyroscope.push_back(KV::imuEventValues(event));
    }
    std::vector<ImuEventValues> gyroscope;
};

TEST_F(PontraEngineWiring, GyroscopeEventsReachTheCoreOnceThereIsOne)
{
    Engine engine(0, 1);
    KV::GyroscopeEvent event;
    event.setGyroEvent(0, 0, 1, Engine::getTimestampNow(), "kestrel");
    const std::string before = logOf([&] { engine.provideGyroData(event); });
    EXPECT_NE(before.find("Cannot provide gyro data: Pontra Engine hasn't been initialized."), std::string::npos);

    Engine::Options options;
    options.mode = 6;
    engine.initialize(options, nullptr, nullptr);
    ASSERT_FALSE(engine.isInitialized());
    TrackerlessBackend* backend = &installBackEnd(engine, std::make_unique<TrackerlessBackend>(), 1);
    ASSERT_FALSE(engine.isInitialized());
    const std::string after = logOf([&] { engine.provideGyroData(event); });
    EXPECT_EQ(after.find("hasn't been initialized"), std::string::npos) << after;
    ASSERT_EQ(backend->gyroscope.size(), 1u);
    EXPECT_EQ(backend->gyroscope[0].z, 1.0);
}

TEST_F(PontraEngineWiring, AccelerometerEventsReachTheTracker)
{
    ScriptedEngine e(2, 1, 6);
    KV::AccelerometerEvent event;
    event.setAccelEvent(0, 0, 9.81, Engine::getTimestampNow(), "kestrel", 0);
    e.engine.provideAccelData(event);
    ASSERT_EQ(e.tracker().accelerometer.size(), 1u);
    EXPECT_EQ(e.engine.that()->accelLatencyStats.count, 1);
}

TEST_F(PontraEngineWiring, FrameAndImuThreadsTogetherKeepTheCoreAndTheStatisticsWhole)
{
    ScriptedEngine e(2, 2, 6, false);
    const KV::ColorFrame colour = colourFrame();
    const KV::DepthFrame depth = depthFrame();
    constexpr int kCalls = 300;
    std::thread imu([&] {
        KV::AccelerometerEvent accel;
        KV::GyroscopeEvent gyro;
        for (int i = 0; i < kCalls; ++i) {
            accel.setAccelEvent(0, 0, 9.81, Engine::getTimestampNow(), "kestrel", 0);
            gyro.setGyroEvent(0, 0, 1, Engine::getTimestampNow(), "kestrel");
            e.engine.provideAccelData(accel);
            e.engine.provideGyroData(gyro);
        }
    });
    int tracked = 0;
    for (int i = 0; i < kCalls; ++i) {
        KV::Matrix4 pose;
        tracked += e.engine.provideRgbdFrame(depth, colour, pose);
    }
    imu.join();
    EXPECT_EQ(tracked, kCalls);
    // Every event reached the tracker, every frame too.
    EXPECT_EQ(e.tracker().accelerometer.size(), size_t(kCalls));
    EXPECT_EQ(e.tracker().gyroscope.size(), size_t(kCalls));
    EXPECT_EQ(e.tracker().colourWidths.size(), size_t(kCalls));
    std::lock_guard<std::mutex> lock(e.engine.that()->statsMutex);
    for (const bv::RunningStatistics* s : {&e.engine.that()->accelLatencyStats, &e.engine.that()->gyroLatencyStats,
                                           &e.engine.that()->frameTimeStats}) {
        EXPECT_LE(s->count, kCalls);
        if (s->count > 0) {
            EXPECT_LE(s->minimum, s->mean + 1e-12);
            EXPECT_LE(s->mean, s->maximum + 1e-12);
        }
        EXPECT_LE(s->periodCount, s->count);
    }
}

// --- Poses, prediction and status ---

TEST_F(PontraEngineWiring, PredictionsAreReexpressedForTheFrameOfReference)
{
    ScriptedEngine e(2, 1, 6);
    // A state of the colour camera (kind 1) at 10.0, its pose 0.02 s old.
    const Pose3f colourPose = movedPose(1.0f);
    const Pose3f depthFromColour = Pose3f::fromTranslation(0.1f, 0, 0);
    e.tracker().answer = [&](const bv::StateQuery& query, bv::StateQueryAnswer& out) {
        if (query.time != 10.0)
            return false;
        out.state.pose = colourPose;
        out.state.frameId = 1;
        out.state.frameTransform1 = depthFromColour;
        out.status.time = 10.0;
        out.status.poseAge = 0.02;
        return true;
    };
    const KV::TrackerPrediction colour = e.engine.predictCameraPose(KV::TrackerPoseFrameOfReferenceColorCamera, 10.0);
    ASSERT_TRUE(colour.isValid);
    EXPECT_EQ(colour.pose.m[12], 1.0f);
    EXPECT_DOUBLE_EQ(colour.stateTime, 10.0);
    EXPECT_NEAR(colour.timeSinceReference3, 0.02, 1e-12);
    const KV::TrackerPrediction depth = e.engine.predictCameraPose(KV::TrackerPoseFrameOfReferenceDepthCamera, 10.0);
    EXPECT_NEAR(depth.pose.m[12], 0.9f, 1e-6); // P · A⁻¹
    // A frame of reference outside 0 to 2: valid, with a NaN pose.
    const KV::TrackerPrediction other = e.engine.predictCameraPose(KV::TrackerPoseFrameOfReference(3), 10.0);
    EXPECT_TRUE(other.isValid);
    EXPECT_TRUE(allNaN(other.pose));
    // No state at that time: invalid.
    EXPECT_FALSE(e.engine.predictCameraPose(KV::TrackerPoseFrameOfReferenceDepthCamera, 11.0).isValid);
    std::lock_guard<std::mutex> lock(e.engine.that()->statsMutex);
    EXPECT_EQ(e.engine.that()->predictionStats.count, 3);
    EXPECT_NEAR(e.engine.that()->predictionStats.lastValue, 0.02, 1e-12);
}

TEST_F(PontraEngineWiring, LastPosesAreTheLastStateForEachCamera)
{
    ScriptedEngine e(2, 1, 6);
    e.tracker().lastState.pose = movedPose(3.0f);
    e.tracker().lastState.frameId = 0;
    e.tracker().lastState.frameTransform1 = Pose3f::fromTranslation(0, 0.25f, 0);
    EXPECT_EQ(e.engine.lastWorldFromDepthFrame().m[12], 3.0f);
    const KV::Matrix4 colour = e.engine.lastWorldFromColorFrame();
    EXPECT_EQ(colour.m[13], 0.75f); // P · T1
    EXPECT_EQ(colour.m[15], 1.0f);
    // The visible camera's transform is missing: no pose.
    EXPECT_TRUE(allNaN(e.engine.lastWorldFromVisibleFrame()));
}

TEST_F(PontraEngineWiring, InitialPosesGoToTheFamilyOfTheMode)
{
    for (const int32_t mode : {1, 2, 4, 6, 7, 11}) {
        ScriptedEngine e(mode, 1, 6);
        const bool live = mode == 1 || mode == 4;
        const bool none = mode == 6 || mode > 10;
        e.engine.setInitialPose(PE::matrixOfPose(movedPose(float(mode))));
        const Pose3f stored = e.core().getInitialPose(live);
        const Pose3f other = e.core().getInitialPose(!live);
        EXPECT_TRUE(other.hasNaN()) << mode;
        EXPECT_EQ(stored.hasNaN(), none) << mode;
        const KV::Matrix4 read = e.engine.getInitialPose();
        if (none) {
            EXPECT_TRUE(allNaN(read)) << mode;
        } else {
            EXPECT_EQ(read.m[12], float(mode)) << mode;
            EXPECT_EQ(read.m[15], 1.0f) << mode;
        }
    }
}

TEST_F(PontraEngineWiring, StatusComesFromTheCoresSnapshot)
{
    ScriptedEngine e(2, 1, 6);
    PE::TrackerStatusSnapshot snapshot;
    snapshot.motionInitialised = 1;
    snapshot.scaleAccuracy = 42.0f;
    snapshot.statusBlock.flag6 = true;
    snapshot.statusBlock.flag4 = true;
    e.core().state().setStatus(snapshot);
    const Engine::TrackerStatus status = e.engine.lastTrackerStatus();
    EXPECT_TRUE(status.isReady);
    EXPECT_TRUE(status.isTrackingGood);
    EXPECT_EQ(status.progress, 42.0f);
}

// --- Maps ---

// A sparse tracker whose World holds one point 2 m ahead of a live frame at the origin.
struct SparseWorldBackend : public bv::EngineBackend {
    SparseWorldBackend() : tracker(bv::SparseConfig(), nullptr) {}
    bv::Tracker* activeTracker() const override { return &tracker; }

    void addPoint() { slamtest::stageOneMapPoint(tracker, {0.5, 0.0, 2.0}, 5); }

    mutable bv::SparseTracker tracker;
};

KV::Mesh marked() { return xrenginetest::markedMesh(); }

TEST_F(PontraEngineWiring, SparseMapsComeFromTheSparseTracker)
{
    // A back end without a sparse tracker has no sparse map.
    ScriptedEngine scripted(8, 1, 10);
    EXPECT_FALSE(scripted.engine.canProvideSparseMap());
    KV::Mesh points = marked();
    EXPECT_FALSE(scripted.engine.getSparseMap(&points));
    EXPECT_EQ(points.numberOfMeshVertices(0), 1);

    Engine engine(0, 1);
    SparseWorldBackend* backend = &installBackEnd(engine, std::make_unique<SparseWorldBackend>(), 1);
    EXPECT_TRUE(engine.canProvideSparseMap());
    // An empty map: false, the caller's meshes kept.
    EXPECT_FALSE(engine.getSparseMap(&points, nullptr));
    EXPECT_EQ(points.numberOfMeshVertices(0), 1);

    backend->addPoint();
    EXPECT_TRUE(engine.getSparseMap(nullptr, nullptr));
    KV::Mesh segments = marked();
    ASSERT_TRUE(engine.getSparseMap(&points, &segments));
    ASSERT_EQ(bigMeshOf(points).vertices.size(), 1u);
    EXPECT_FLOAT_EQ(bigMeshOf(points).vertices[0].x, 0.5f);
    EXPECT_FLOAT_EQ(bigMeshOf(points).vertices[0].z, 2.0f);
    EXPECT_TRUE(bigMeshOf(points).faces.empty());
    EXPECT_TRUE(bigMeshOf(segments).vertices.empty()); // no established lines: replaced by an empty mesh
    // No established line either in the global line map: false, the mesh kept.
    KV::Mesh lines = marked();
    EXPECT_FALSE(engine.getGlobalSparseLineMap(&lines));
    EXPECT_EQ(lines.numberOfMeshVertices(0), 1);
}

bv::layout::DetectedPlane detectedPlane(bv::layout::PlaneKind kind, int64_t id, std::array<double, 4> equation,
                                        std::vector<std::array<float, 3>> corners)
{
    bv::layout::DetectedPlane plane(kind);
    plane.id = id;
    plane.plane = equation;
    for (const auto& c : corners)
        plane.boundary.push_back(c);
    plane.supportIds.resize(3);
    return plane;
}

TEST_F(PontraEngineWiring, RoomLayoutComesFromTheCoresRecorder)
{
    ScriptedEngine e(7, 1, 4);
    KV::Vector4 floor{1, 2, 3, 4};
    KV::Mesh marker = marked(), quads = marked();
    // No recorder: no layout.
    EXPECT_FALSE(e.engine.getRoomLayoutFloor(floor));
    EXPECT_TRUE(std::isnan(floor.x));
    EXPECT_FALSE(e.engine.getRoomLayoutMap(&marker, &quads));
    EXPECT_EQ(quads.numberOfMeshVertices(0), 1);

    e.core().state().roomLayoutRecorder = std::make_unique<PE::RoomLayoutRecorder>();
    PE::RoomLayoutRecorder& recorder = *e.core().state().roomLayoutRecorder;
    recorder.planeAdded(detectedPlane(bv::layout::PlaneKind(1), 1, {{0, 1, 0, 1.5}}, {{{0, -1.5f, 0}}}));
    recorder.processPendingEvents();
    // Only a floor: its equation, an empty planes mesh and true.
    ASSERT_TRUE(e.engine.getRoomLayoutFloor(floor));
    EXPECT_EQ(floor.y, 1.0f);
    EXPECT_EQ(floor.w, 1.5f);
    ASSERT_TRUE(e.engine.getRoomLayoutMap(&marker, &quads));
    EXPECT_TRUE(bigMeshOf(quads).vertices.empty());
    // The scripted back end has no camera rig to aim the marker with.
    EXPECT_TRUE(bigMeshOf(marker).vertices.empty());

    recorder.planeAdded(detectedPlane(bv::layout::PlaneKind(2), 2, {{1, 0, 0, -2}},
                                      {{{2, -1.5f, 0}}, {{2, -1.5f, 1}}, {{2, 0, 1}}, {{2, 0, 0}}}));
    recorder.processPendingEvents();
    ASSERT_TRUE(e.engine.getRoomLayoutMap(nullptr, &quads));
    EXPECT_EQ(bigMeshOf(quads).vertices.size(), 4u);
    EXPECT_EQ(bigMeshOf(quads).faces.size(), 2u);
}

TEST_F(PontraEngineWiring, DenseMapFollowsTheMode)
{
    // The live modes copy the live back end's mesh; without one the mesh is empty.
    ScriptedEngine live(1, 2, 6);
    EXPECT_EQ(bigMeshOf(live.engine.getDenseMap()).vertexCount(), 0);
    // The scene-mesh modes copy the scene mesh; the others give nothing.
    for (const int32_t mode : {2, 7}) {
        ScriptedEngine e(mode, 1, 6);
        e.engine.that()->sceneMesh = std::make_shared<SharedMapMesh>();
        e.engine.that()->sceneMesh->vertices.push_back({1, 2, 3});
        EXPECT_EQ(bigMeshOf(e.engine.getDenseMap()).vertexCount(), mode == 2 ? 1 : 0) << mode;
    }
}

std::string bytesOf(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A scripted back end that exports its mapped scene, recording what it is asked.
class ExportingBackend : public ScriptedBackend, public bv::MappedSceneBackend
{
public:
    void stopMapping() override { calls.push_back("stop"); }
    bv::BigMesh finalMeshCopy() const override { return bv::BigMesh(); }
    void copyKeyframes(int32_t, std::vector<RecordedKeyframe>& records) const override { records.clear(); }
    void exportScene(const bv::SceneExportArguments& arguments) override
    {
        calls.push_back("export " + arguments.outputPath);
        if (fail)
            throw bv::exception("Failed to write the final mesh to " + arguments.outputPath + "/mesh.ply!");
        // The files a later engine starts from.
        for (const char* name : {"mesh.ply", "relocalizer_training_keyframes.bvr", "relocalizer.dat"})
            scenefoldertest::writeWholeSceneFile(arguments.outputPath + "/" + name);
    }
    std::vector<std::string> calls;
    bool fail = false;
};

TEST_F(PontraEngineWiring, SceneExportStopsMappingAndWritesTheFolder)
{
    kvtest::ScratchFolder scratch("pontra_engine_export");
    const std::string folder = (scratch.path() / "scene").string();

    // A back end without a mapped scene: nothing is written, and the engine says so once.
    ScriptedEngine plain(1, 2, 6);
    // The caller is told each outcome.
    bool exported = true;
    std::string log = logOf([&] { exported = plain.engine.stopMappingAndExportScene(folder.c_str()); });
    EXPECT_NE(log.find("There is no live back end whose mapped scene could be exported."), std::string::npos)
        << log;
    // One error line (the worker threads' start-up lines may fall in the same capture).
    size_t errors = 0;
    for (size_t at = log.find("ERROR"); at != std::string::npos; at = log.find("ERROR", at + 1))
        ++errors;
    EXPECT_EQ(errors, 1u) << log;
    EXPECT_FALSE(exported);
    exported = true;
    log = logOf([&] { exported = plain.engine.stopMappingAndExportScene(nullptr); });
    EXPECT_NE(log.find("no scene folder was given"), std::string::npos) << log;
    EXPECT_FALSE(exported);

    Engine engine(0, 1);
    ExportingBackend* backend = &installBackEnd(engine, std::make_unique<ExportingBackend>(), 2);
    engine.that()->effectiveMode = 1;
    log = logOf([&] { exported = engine.stopMappingAndExportScene(folder.c_str()); });
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_TRUE(exported);
    // Written beside the folder, then put in its place.
    const std::string staged = folder + ".partial-" + std::to_string(::getpid());
    EXPECT_EQ(backend->calls, (std::vector<std::string>{"stop", "export " + staged}));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/relocalizer.dat"));
    EXPECT_FALSE(std::filesystem::exists(staged));

    // A failed write is logged, naming the folder; the engine goes on, and the earlier scene stays
    // whole in the folder.
    const std::string earlierMesh = bytesOf(folder + "/mesh.ply");
    backend->fail = true;
    log = logOf([&] { exported = engine.stopMappingAndExportScene(folder.c_str()); });
    EXPECT_FALSE(exported);
    EXPECT_NE(log.find("could not export the scene into " + folder + ": Failed to write the final mesh to " + folder +
                       "/mesh.ply!"),
              std::string::npos)
        << log;
    EXPECT_TRUE(engine.isInitialized());
    EXPECT_EQ(bytesOf(folder + "/mesh.ply"), earlierMesh);
    EXPECT_TRUE(PE::checkSceneFolder(folder, 7).accepted) << PE::checkSceneFolder(folder, 7).problem;
    EXPECT_FALSE(std::filesystem::exists(staged));
}

// --- The renderer's mesh source ---

TEST_F(PontraEngineWiring, RendererDrawsTheEnginesMeshAtTheSceneMeshPlacement)
{
    constexpr int kSize = 32;
    kvgltest::OffscreenGL gl(kSize, kSize, true);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    bv::MeshRendererVboGLES2 liveRenderer; // outlives the engine that points at it
    Engine engine(0, 1);
    const PE::PontraEngineMeshSource source(engine);
    // No core: no mesh, the identity placement.
    EXPECT_EQ(source.renderedMapMesh(), nullptr);
    EXPECT_EQ(source.sceneMeshPlacement().m[9], 0.0f);
    EXPECT_EQ(source.sceneMeshPlacement().m[0], 1.0f);

    // A live core whose renderer holds a wall 2 m ahead over the left half of the view.
    ASSERT_TRUE(liveRenderer.initialize(gl.context()));
    bv::BigMesh wall;
    for (const auto& v : {std::array<float, 3>{-4, -4, 2}, {0, -4, 2}, {0, 4, 2}, {-4, 4, 2}}) {
        wall.vertices.push_back({v[0], v[1], v[2]});
        wall.normals.push_back({0, 0, -1});
    }
    wall.faces.push_back({0, 1, 2});
    wall.faces.push_back({0, 2, 3});
    liveRenderer.uploadMesh(wall, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles |
                                      bv::GLMeshBuffers::kNormals);
    engine.that()->core = std::make_unique<PE::PontraEngineCore>();
    engine.that()->core->state().backendKind = 2;
    engine.that()->core->state().liveRenderer = &liveRenderer;
    engine.that()->sceneMesh = std::make_shared<SharedMapMesh>();
    EXPECT_EQ(source.renderedMapMesh(), liveRenderer.gpuMesh());

    KV::PontraEngineRenderer renderer;
    ASSERT_TRUE(renderer.initialize());
    const KV::Matrix4 projection(kvgltest::pinholeProjection(16, 16, 16, 16, kSize, kSize, 0.1f, 100.0f));
    constexpr auto kGray = KV::PontraEngineRenderer::RenderingModeLitGray;
    gl.bindAndClear(0.25f, 0.25f, 0.25f, 0.25f);
    bv::renderEngineMesh(renderer, source, projection, KV::Matrix4(), kGray);
    EXPECT_NEAR(gl.floatAt(8, 16)[0], 1.0f, 0.01f);
    EXPECT_FLOAT_EQ(gl.floatAt(24, 16)[0], 0.25f);

    // The scene mesh moved 4 m to the right: so is the drawn wall.
    {
        std::lock_guard<std::recursive_mutex> lock(engine.that()->sceneMesh->lock);
        engine.that()->sceneMesh->placement = Pose3f::fromTranslation(4.0f, 0.0f, 0.0f);
    }
    gl.bindAndClear(0.25f, 0.25f, 0.25f, 0.25f);
    bv::renderEngineMesh(renderer, source, projection, KV::Matrix4(), kGray);
    EXPECT_FLOAT_EQ(gl.floatAt(8, 16)[0], 0.25f);
    EXPECT_NEAR(gl.floatAt(24, 16)[0], 1.0f, 0.01f);
    EXPECT_EQ(gl.takeGLError(), 0u);
}

} // namespace pontra_engine_wiring_test

namespace pontra_engine_wiring_test {

// --- Initialisation with a real core ---

// Every built-in tracker preset, chosen through the documented key of setDynamicOptions on a
// running mode-2 engine, builds its back end; a preset name the resolution does not know is
// refused and leaves the engine tracking with the back end it had.
TEST_F(PontraEngineWiring, EveryBuiltinPresetBuildsThroughTheDynamicOptions)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    settest::ScopedFusionFilters filters;
    Engine engine(0, 1);
    Engine::Options options;
    options.mode = 2;
    Engine::PrivateOptions privateOptions;
    privateOptions.setupFlag1 = true;
    const std::string log = logOf([&] { engine.initialize(options, privateOptions, nullptr, nullptr); });
    ASSERT_TRUE(engine.isInitialized()) << log;
    const auto choose = [&](const std::string& preset) {
        const std::string json = "{\"text1464\": {\"tracker\": {\"preset\": \"" + preset + "\"}}}";
        return engine.privateAPI()->setDynamicOptions(json.c_str());
    };
    for (const std::string& preset : bv::builtinTrackerPresetNames()) {
        SCOPED_TRACE(preset);
        bool chosen = false;
        const std::string said = logOf([&] { chosen = choose(preset); });
        EXPECT_TRUE(chosen) << said;
        EXPECT_TRUE(engine.isInitialized());
    }
    ASSERT_TRUE(choose("rgbdFiltered"));
    const bv::EngineBackend* before = engine.that()->core->state().activeBackend();
    ASSERT_NE(before, nullptr);
    bool refused = true;
    const std::string said = logOf([&] { refused = !choose("noSuchPreset"); });
    EXPECT_TRUE(refused);
    EXPECT_NE(said.find("Dynamic options refused"), std::string::npos) << said;
    EXPECT_TRUE(engine.isInitialized()) << "the back end in use stays";
    EXPECT_EQ(engine.that()->core->state().activeBackend(), before);
    // The refused overlay is gone: the next change builds on the one in use.
    EXPECT_TRUE(engine.privateAPI()->setDynamicOptions(R"({"text1464": {"tracker": {"preset": "rgbdFiltered"}}})"));
    EXPECT_TRUE(engine.isInitialized());
}

// A scheduled option change (the engine options' schedule file) whose rebuild the back end's
// set-up refuses is reported after its frame and leaves the engine exactly as it was: the back end
// in use, the overlay and the variant flag it was built with, the set-up's copy of that flag. The
// next scheduled change builds on those.
TEST_F(PontraEngineWiring, ARefusedScheduledChangeLeavesTheEngineAsItWas)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    settest::ScopedFusionFilters filters;
    Engine engine(0, 1);
    Engine::Options options;
    options.mode = 2;
    Engine::PrivateOptions privateOptions;
    privateOptions.setupFlag1 = true;
    const std::string log = logOf([&] { engine.initialize(options, privateOptions, nullptr, nullptr); });
    ASSERT_TRUE(engine.isInitialized()) << log;
    ASSERT_TRUE(engine.privateAPI()->setDynamicOptions(R"({"text1464": {"tracker": {"preset": "rgbdFiltered"}}})"));
    PE::PontraEngineCore& core = *engine.that()->core;
    PE::PontraEngineCoreState& state = core.state();
    const kvjson::Json inUse = state.dynamicOptions.backEndOverlay();
    ASSERT_FALSE(inUse.isNull());
    const std::vector<std::string> presets = bv::builtinTrackerPresetNames();
    ASSERT_FALSE(presets.empty());
    const std::string next = presets.front();
    ASSERT_TRUE(state.optionSchedule.loadText(
        R"({"1.0": {"text1464": {"tracker": {"preset": "noSuchPreset"}}, "text1558": {"text1559": true}},)"
        R"( "2.0": {"text1464": {"tracker": {"preset": ")" + next + R"("}}}})"));

    // A frame without a measured depth: the schedule runs, nothing is tracked.
    auto black = std::make_shared<DepthFrameData>();
    black->millimeterImage.allocate(64, 32);
    for (int32_t y = 0; y < 64 / 2; ++y)
        std::fill(black->millimeterImage.row(y), black->millimeterImage.row(y) + 64, 0.0f);
    const auto frameAt = [&](double time) {
        Pose3f pose;
        return core.provideRgbdFrame(black, xrenginetest::colourFrame(64, time), pose);
    };

    const bv::EngineBackend* before = state.activeBackend();
    const bool flagBefore = core.setup.flag12;
    const std::optional<bool> variantBefore = state.dynamicOptions.sparseVariantFlag();
    const std::string refused = logOf([&] { EXPECT_FALSE(frameAt(1.0)); });
    EXPECT_NE(refused.find("A scheduled option change could not be applied"), std::string::npos) << refused;
    EXPECT_EQ(state.activeBackend(), before) << "the back end in use stays";
    EXPECT_EQ(state.backendKind.load(), 1);
    EXPECT_EQ(state.dynamicOptions.backEndOverlay(), inUse) << "the refused overlay is not reported";
    EXPECT_EQ(state.dynamicOptions.sparseVariantFlag(), variantBefore);
    EXPECT_EQ(core.setup.flag12, flagBefore);
    EXPECT_FALSE(state.dynamicOptions.takePendingRebuild());
    EXPECT_EQ(state.optionSchedule.nextIndex(), 1) << "the refused change is spent";

    // The next scheduled change is built, with the options in use under it.
    const std::string built = logOf([&] { frameAt(2.0); });
    EXPECT_EQ(built.find("could not be applied"), std::string::npos) << built;
    EXPECT_NE(state.activeBackend(), before);
    EXPECT_EQ(state.dynamicOptions.backEndOverlay()["tracker"]["preset"].stringValue(), next);
    EXPECT_EQ(core.setup.flag12, flagBefore);
    EXPECT_TRUE(engine.isInitialized());
}

TEST_F(PontraEngineWiring, InitialisedOnceAndRefusedAfterwards)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    settest::ScopedFusionFilters filters; // the tracking back end's tracker asks for the pose filter
    // Mode 7 sets up the tracking back end, mode 4 the live one with the engine's own renderer.
    for (const int32_t mode : {7, 4}) {
        SCOPED_TRACE(mode);
        Engine engine(0, 1);
        Engine::Options options;
        options.mode = mode;
        Engine::PrivateOptions privateOptions;
        std::fill(std::begin(privateOptions.setupVector), std::end(privateOptions.setupVector), 2.0);
        const std::string log = logOf([&] { engine.initialize(options, privateOptions, nullptr, nullptr); });
        ASSERT_TRUE(engine.isInitialized()) << log;
        EXPECT_EQ(engine.that()->core->state().backendKind.load(), mode == 7 ? 1 : 2);
        EXPECT_EQ(engine.that()->meshRenderer != nullptr, mode == 4);

        // A second call is refused and changes nothing, whatever its options.
        const PE::PontraEngineCore* first = engine.that()->core.get();
        Engine::Options other;
        other.mode = 6;
        const std::string again = logOf([&] { engine.initialize(other, nullptr, nullptr); });
        EXPECT_NE(again.find("Pontra Engine has already been initialized."), std::string::npos) << again;
        EXPECT_EQ(engine.that()->core.get(), first);
        EXPECT_EQ(engine.that()->options.mode, mode);
        EXPECT_TRUE(engine.isInitialized());

        // A plane-detection reset gives the tracking back end's plane detector a fresh room layout.
        const PE::RoomLayoutRecorder* layout = engine.that()->core->state().roomLayoutRecorder.get();
        if (mode == 7) {
            ASSERT_NE(layout, nullptr);
            engine.resetPlaneDetection();
            EXPECT_NE(engine.that()->core->state().roomLayoutRecorder.get(), layout);
        }

        // The live back end exports its scene, but before its first keyframe it writes nothing an
        // engine could start from; the tracking back end has no mapped scene.
        kvtest::ScratchFolder scratch("pontra_engine_init_export");
        const std::string folder = (scratch.path() / "scene").string();
        bool written = true;
        const std::string exported = logOf([&] { written = engine.stopMappingAndExportScene(folder.c_str()); });
        EXPECT_NE(exported.find(mode == 4 ? "lacks the files an engine starts from"
                                          : "no live back end whose mapped scene could be exported"),
                  std::string::npos)
            << exported;
        EXPECT_FALSE(written);
        EXPECT_FALSE(std::filesystem::exists(folder)) << "a scene no engine starts from is not put in place";
        // Said in one line, with what the engine needs to make keyframes.
        size_t errors = 0;
        for (size_t at = exported.find("ERROR"); at != std::string::npos; at = exported.find("ERROR", at + 1))
            ++errors;
        EXPECT_EQ(errors, 1u) << exported;
        if (mode == 4) {
            EXPECT_NE(exported.find("provideAccelData"), std::string::npos) << exported;
        }

        // The initial pose goes to the set-up back end's family and reads back.
        engine.setInitialPose(PE::matrixOfPose(movedPose(2.5f)));
        EXPECT_EQ(engine.getInitialPose().m[12], 2.5f);
    }
}

} // namespace pontra_engine_wiring_test
