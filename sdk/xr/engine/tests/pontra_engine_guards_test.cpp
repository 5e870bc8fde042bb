// Every public engine operation before initialisation, with no core and with a core that is not
// initialised (mode 6): its error and its neutral result. Then the end of a frame call: timing
// statistics, metrics and the HUD's timing lines, also with IMU events from another thread.

#include <KV/PontraEngine.h>

#include "xr/engine/PontraEngineThat.h"

#include "base/Log.h"
#include "base/visual/VisualLogger.h"
#include "frames/mesh/MeshData.h"

#include "EngineTestHelpers.h"
#include "HudRecorder.h"

#include <KV/CaptureSessionSample.h>
#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/Mesh.h>
#include <KV/MultiCameraColorFrame.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>

namespace {

using Engine = KV::PontraEngine;

// A table of operations, each with its expected error and a check of its neutral result, is run
// twice: on an engine without a core, and on one given a core by mode 6 that still counts as not
// initialised. The later tests call frameTail on the engine's internals directly, with chosen
// start and end times, so the durations are exact while the moment a timing window closes still
// follows the real clock. What comes out is read through the metrics, the internal state, the
// recorded HUD lines and the statistics objects. In the last test a second thread sends IMU events
// meanwhile, and the counts are examined after it has joined.
constexpr const char* kNotInitialized = "Pontra Engine hasn't been initialized.";

using xrenginetest::allNaN;
using xrenginetest::logOf;

// An output that starts with content: the map rows look for one vertex in mesh 0 after the refused
// call, so a getter that cleared or refilled its output before refusing would fail its row.
KV::Mesh marked() { return xrenginetest::markedMesh(); }

// One row of the table both guard tests walk. With a mode-6 core a refusal is expected when error
// is set and coreIsEnough is false: provideRgbdFrame is still refused, provideAccelData is not,
// and lastTrackerStatus stays silent because its error is empty. For a row with an empty error the
// flag therefore changes nothing.
struct GuardCase {
    const char* name;
    // The error before initialize (empty: the operation logs nothing).
    std::string error;
    // Whether the operation only needs a core (a mode-6 core gets past the check).
    bool coreIsEnough;
    // Runs the operation and tells whether its result is the neutral one.
    std::function<bool(Engine&)> neutral;
};

// The error texts are prefixes, trailing space included, because the test appends the common
// message directly to them. Each check has to hold both without a core and with a mode-6 core, so
// a new row must describe a result that is the same in both states, or compute the difference as
// performanceMetrics does.
std::vector<GuardCase> guardCases()
{
    // The first row's lambda captures both frames by copy: it runs after this function has
    // returned, when references to these locals would dangle.
    const KV::DepthFrame depth;
    const KV::ColorFrame colour;
    return {
        {"provideRgbdFrame", "Cannot provide RGBD frame: ", false,
         [depth, colour](Engine& e) {
             // Starting from NaN, the check accepts a call that leaves the pose alone as well as
             // one that writes NaN; it fails if a real pose is written.
             KV::Matrix4 pose = KV::Matrix4::nan();
             return !e.provideRgbdFrame(depth, colour, pose) && allNaN(pose);
         }},
        {"provideMultiCameraColorFrame", "Cannot provide multi-camera frame: ", false,
         [](Engine& e) {
             KV::Matrix4 pose = KV::Matrix4::nan();
             return !e.provideMultiCameraColorFrame(KV::MultiCameraColorFrame(), pose) && allNaN(pose);
         }},
        {"provideBootstrapping", "Cannot provide bootstrapping multi-camera frame: ", false,
         [](Engine& e) {
             return !e.privateAPI()->provideBootstrappingMultiCameraColorFrameWithPose(KV::MultiCameraColorFrame(),
                                                                                      KV::Matrix4());
         }},
        {"preprocessMultiFrameInPlace", "Cannot preprocess multi-camera frame: ", false,
         [](Engine& e) {
             // The call returns nothing, so true says just that it came back. For rows like this
             // one the evidence is in the log, which the tests compare.
             KV::MultiCameraColorFrame frame;
             e.preprocessMultiFrameInPlace(frame);
             return true;
         }},
        {"provideAccelData", "Cannot provide accel data: ", true,
         [](Engine& e) {
             e.provideAccelData(KV::AccelerometerEvent());
             return true;
         }},
        {"provideGyroData", "Cannot provide gyro data: ", true,
         [](Engine& e) {
             e.provideGyroData(KV::GyroscopeEvent());
             return true;
         }},
        {"predictCameraPose", "Cannot predict camera pose: ", true,
         [](Engine& e) {
             const KV::TrackerPrediction p =
                 e.predictCameraPose(KV::TrackerPoseFrameOfReferenceDepthCamera, 1.0);
             // The flag alone is not enough: the pose and the state time must be NaN too, so a
             // stale or identity pose cannot pass for a prediction.
             return !p.isValid && allNaN(p.pose) && std::isnan(p.stateTime);
         }},
        {"lastWorldFromDepthFrame", "No last world from camera is available: ", false,
         [](Engine& e) { return allNaN(e.lastWorldFromDepthFrame()); }},
        {"lastWorldFromColorFrame", "No last world from camera is available: ", false,
         [](Engine& e) { return allNaN(e.lastWorldFromColorFrame()); }},
        {"lastWorldFromVisibleFrame", "No last world from camera is available: ", false,
         [](Engine& e) { return allNaN(e.lastWorldFromVisibleFrame()); }},
        {"getInitialPose", "Cannot get initial pose: ", false, [](Engine& e) { return allNaN(e.getInitialPose()); }},
        {"setInitialPose", "Cannot set initial pose: ", false,
         [](Engine& e) {
             e.setInitialPose(KV::Matrix4());
             return true;
         }},
        {"lastTrackerStatus", "", false,
         [](Engine& e) {
             const Engine::TrackerStatus s = e.lastTrackerStatus();
             return !s.isTrackingGood && !s.isReady && std::isnan(s.progress);
         }},
        {"stopMappingAndExportScene", "Cannot finish: ", false,
         [](Engine& e) {
             return !e.stopMappingAndExportScene("/nowhere");
         }},
        {"setRoomLayoutEstimationEnabled", "Cannot set room layout estimation: ", true,
         [](Engine& e) {
             e.setRoomLayoutEstimationEnabled(true);
             return true;
         }},
        {"resetPlaneDetection", "Cannot reset plane detection: ", true,
         [](Engine& e) {
             e.resetPlaneDetection();
             return true;
         }},
        {"setUsageHint", "Cannot set usage hint: ", true,
         [](Engine& e) {
             e.setUsageHint(KV::AppUsageHintHandheld);
             return true;
         }},
        // The map getters answer false or an empty mesh and log nothing.
        {"canProvideSparseMap", "", true, [](Engine& e) { return !e.canProvideSparseMap(); }},
        {"getSparseMap", "", true,
         [](Engine& e) {
             // Three forms are tried on the same two meshes: both outputs, both null, and points
             // alone. Each must answer false, and the vertex counts are read last, so they cover
             // what all three calls did.
             KV::Mesh points = marked(), segments = marked();
             return !e.getSparseMap(&points, &segments) && !e.getSparseMap(nullptr, nullptr) &&
                    !e.getSparseMap(&points) && points.numberOfMeshVertices(0) == 1 &&
                    segments.numberOfMeshVertices(0) == 1;
         }},
        {"getGlobalSparseLineMap", "", true,
         [](Engine& e) {
             KV::Mesh lines = marked();
             return !e.getGlobalSparseLineMap(&lines) && lines.numberOfMeshVertices(0) == 1;
         }},
        {"getRoomLayoutFloor", "", true,
         [](Engine& e) {
             // Real numbers go in so that NaN afterwards proves the call overwrote the vector.
             // This differs from the mesh getters, which must leave their outputs as they were.
             KV::Vector4 floor{1, 2, 3, 4};
             return !e.getRoomLayoutFloor(floor) && std::isnan(floor.x) && std::isnan(floor.w);
         }},
        {"getRoomLayoutMap", "", true,
         [](Engine& e) {
             KV::Mesh marker = marked(), planes = marked();
             return !e.getRoomLayoutMap(&marker, &planes) && marker.numberOfMeshVertices(0) == 1 &&
                    planes.numberOfMeshVertices(0) == 1;
         }},
        {"getDenseMap", "", true, [](Engine& e) { return e.getDenseMap().numberOfMeshes() == 0; }},
        {"performanceMetrics", "", true,
         [](Engine& e) {
             // The engine of a row has run no frame, so the rate and both times are plain zeros
             // here, not NaN as in the pose results.
             const KV::PerformanceMetrics m = e.performanceMetrics();
             // The tracker value is the core's (unavailable, -1, on a new core); 0 without one.
             const int32_t trackerValue = e.that()->core ? e.that()->core->lastTrackerAccuracy : 0;
             return m.trackingFps == 0 && m.minFrameTime == 0 && m.meanFrameTime == 0 &&
                    m.trackerValue == trackerValue;
         }},
        {"isInitialized", "", false, [](Engine& e) { return !e.isInitialized(); }},
    };
}

// Console verbosity is a setting outside the engine, and the threaded test lowers it to 0. Saving
// it before each test and restoring it afterwards keeps that change from reaching later tests,
// also when an assertion ends the test early.
class PontraEngineGuards : public testing::Test
{
protected:
    void SetUp() override { m_console = bv::consoleVerbosity(); }
    void TearDown() override { bv::setConsoleVerbosity(m_console); }

private:
    int m_console = 1;
};

TEST_F(PontraEngineGuards, EveryOperationRefusesBeforeInitialize)
{
    for (const GuardCase& c : guardCases()) {
        // A new engine for each row, so nothing one operation leaves behind can decide the result
        // of the next.
        Engine engine(0, 1);
        bool neutral = false;
        const std::string log = logOf([&] { neutral = c.neutral(engine); });
        EXPECT_TRUE(neutral) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(log.find(kNotInitialized), std::string::npos) << c.name << ": " << log;
        } else {
            // Prefix and message must appear joined, for example "Cannot finish: Pontra Engine
            // hasn't been initialized.", so a refusal logged under another operation's prefix
            // fails the row.
            EXPECT_NE(log.find(c.error + kNotInitialized), std::string::npos) << c.name << ": " << log;
        }
        // A refused operation must not create the core as a side effect.
        EXPECT_EQ(engine.that()->core, nullptr) << c.name;
    }
}

TEST_F(PontraEngineGuards, AModeSixCoreIsEnoughOnlyForTheCoreChecks)
{
    for (const GuardCase& c : guardCases()) {
        Engine engine(0, 1);
        Engine::Options options;
        options.mode = 6;
        engine.initialize(options, nullptr, nullptr);
        // Without this the loop could repeat the previous test unnoticed: the rows would again be
        // refused for lack of a core.
        ASSERT_NE(engine.that()->core, nullptr);
        bool neutral = false;
        const std::string log = logOf([&] { neutral = c.neutral(engine); });
        EXPECT_TRUE(neutral) << c.name;
        // The common message is searched without the row's prefix, since an operation that gets
        // past the core check may log something else, which is no refusal.
        const bool refused = log.find(kNotInitialized) != std::string::npos;
        EXPECT_EQ(refused, !c.coreIsEnough && !c.error.empty()) << c.name << ": " << log;
    }
}

TEST_F(PontraEngineGuards, GyroscopeEventsReachTheEngineOnceThereIsACore)
{
    Engine engine(0, 1);
    KV::GyroscopeEvent event;
    // The event is stamped once, before both deliveries, so the latency measured at the second one
    // cannot be negative. The first delivery finds no core and must leave the statistics
    // untouched.
    event.setGyroEvent(0, 0, 1, KV::PontraEngine::getTimestampNow(), "kestrel");
    logOf([&] { engine.provideGyroData(event); });
    EXPECT_EQ(engine.that()->gyroLatencyStats.count, 0);
    Engine::Options options;
    options.mode = 6;
    engine.initialize(options, nullptr, nullptr);
    logOf([&] { engine.provideGyroData(event); });
    EXPECT_EQ(engine.that()->gyroLatencyStats.count, 1);
    EXPECT_GE(engine.that()->gyroLatencyStats.lastValue, 0.0);
}

TEST_F(PontraEngineGuards, OneFrameGivesNoRateAndItsDuration)
{
    xrenginetest::HudRecorder hud(1);
    Engine engine(0, 1);
    // Start 10.0, end 10.004 and a third time of 9.99, in seconds: the duration is 4 ms, and start
    // minus the third time gives the 10 ms expected below. The engine needs no core for this call.
    engine.that()->frameTail(10.0, 10.004, 9.99);
    const KV::PerformanceMetrics metrics = engine.performanceMetrics();
    // A rate needs the interval between two frames, so one frame reports 0, while its duration
    // already serves as both minimum and mean.
    EXPECT_EQ(metrics.trackingFps, 0.0f);
    EXPECT_FLOAT_EQ(metrics.minFrameTime, 0.004f);
    EXPECT_FLOAT_EQ(metrics.meanFrameTime, 0.004f);
    EXPECT_TRUE(hud.lines().empty());
    const KV::PontraEngineInternalState state = engine.pontraEngineInternalState();
    EXPECT_NEAR(state.trackingDurationMs(), 4.0, 1e-6);
    EXPECT_NEAR(state.eoeToStartTrackingMs(), 10.0, 1e-6);
    // The latency window has not closed: its values keep their defaults.
    EXPECT_TRUE(std::isnan(state.gyroPeriodMs()));
}

TEST_F(PontraEngineGuards, HudTimingFollowsTheFirstFrameOverThreeTenthsOfASecondLater)
{
    xrenginetest::HudRecorder hud(1);
    Engine engine(0, 1);
    // The frame calls below pass identical times, so their arguments cannot move the window
    // forward; real time between the calls does. The 30 s limit turns a HUD that stays silent into
    // a failed assertion instead of an endless loop.
    const auto start = std::chrono::steady_clock::now();
    int frames = 0;
    // Frames until the HUD shows the timing (the frame calls then span more than 0.3 s).
    while (hud.lines().empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        engine.that()->frameTail(0.0, 0.002, 0.0);
        ++frames;
        std::this_thread::yield();
    }
    const std::vector<xrenginetest::HudLine> lines = hud.lines();
    // An assertion, not an expectation, because the lines are indexed next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_GT(frames, 1);
    EXPECT_EQ(lines[0].key, "__TrackerFPS");
    EXPECT_EQ(lines[0].window, "PontraEngine HUD");
    // Only the start is compared, as the rate depends on how fast this machine runs the loop. The
    // other line is fixed: every frame lasts 0.002 s, so average and maximum both print as 2.0 ms.
    EXPECT_EQ(lines[0].value.rfind("Tracking: ", 0), 0u) << lines[0].value;
    EXPECT_EQ(lines[1].key, "__StartTrackingToPose");
    EXPECT_EQ(lines[1].value, "StartTrackingToPose: 2.0 Avg / 2.0 Max (ms)");
    // The frame statistics start again after each publication.
    EXPECT_EQ(engine.that()->frameTimeStats.count, 0);
}

// The timing window restarts after every HUD publication; a read then reports the window that
// closed (what the HUD showed), not the empty one just begun, until the next window closes.
TEST_F(PontraEngineGuards, MetricsReportTheLastClosedWindow)
{
    xrenginetest::HudRecorder hud(1);
    Engine engine(0, 1);
    // Frames of one duration until the HUD has shown `publications` windows.
    const auto framesUntil = [&](size_t publications, double duration) {
        const auto start = std::chrono::steady_clock::now();
        // A publication adds two lines, and the count runs from the recorder's creation.
        // framesUntil(2, ...) after framesUntil(1, ...) therefore waits for four lines in total,
        // one more window, and stops right after the frame that closed it.
        while (hud.lines().size() < 2 * publications &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
            engine.that()->frameTail(0.0, duration, 0.0);
            std::this_thread::yield();
        }
        ASSERT_EQ(hud.lines().size(), 2 * publications);
    };
    // Whether the metrics' rate is the HUD's as it printed it ("Tracking: %.1f FPS - ...", to
    // a twentieth and the float's precision).
    const auto isHudRate = [&](float fps) {
        // The rate line is the first of the last pair, hence size minus 2. The prefix "Tracking: "
        // is 10 characters, and stod stops at the text after the number.
        const double printed = std::stod(hud.lines()[hud.lines().size() - 2].value.substr(10));
        // Printing one decimal moves the value by up to 0.05; the rest is slack, and the relative
        // part covers float rounding at high rates. At a printed 250000.0 the allowance is 0.051 +
        // 0.25 = 0.301.
        return std::fabs(fps - printed) <= 0.051 + printed * 1e-6;
    };

    framesUntil(1, 0.002);
    ASSERT_EQ(engine.that()->frameTimeStats.count, 0) << "the window restarted";
    KV::PerformanceMetrics metrics = engine.performanceMetrics();
    EXPECT_FLOAT_EQ(metrics.minFrameTime, 0.002f);
    EXPECT_FLOAT_EQ(metrics.meanFrameTime, 0.002f);
    EXPECT_GT(metrics.trackingFps, 0.0f);
    EXPECT_TRUE(isHudRate(metrics.trackingFps)) << metrics.trackingFps;

    // A frame of the new window leaves the figures of the closed one.
    engine.that()->frameTail(0.0, 0.005, 0.0);
    // Had the 5 ms frame been counted, minimum and mean would have moved away from 2 ms. The
    // comparisons are exact because the same closed window must be reported again.
    const KV::PerformanceMetrics during = engine.performanceMetrics();
    EXPECT_EQ(during.minFrameTime, metrics.minFrameTime);
    EXPECT_EQ(during.meanFrameTime, metrics.meanFrameTime);
    EXPECT_EQ(during.trackingFps, metrics.trackingFps);

    framesUntil(2, 0.005);
    metrics = engine.performanceMetrics();
    // The second window holds just 5 ms frames, the one sent above included. A 2 ms frame left
    // over from the first window would pull the minimum down to 0.002.
    EXPECT_FLOAT_EQ(metrics.minFrameTime, 0.005f);
    EXPECT_FLOAT_EQ(metrics.meanFrameTime, 0.005f);
    EXPECT_TRUE(isHudRate(metrics.trackingFps)) << metrics.trackingFps;
}

TEST_F(PontraEngineGuards, FrameAndImuThreadsKeepTheStatisticsWhole)
{
    Engine engine(0, 1);
    Engine::Options options;
    options.mode = 6;
    // The IMU calls need a core to get past their check; without one the second thread would add
    // no samples and the test would exercise nothing concurrent.
    engine.initialize(options, nullptr, nullptr);
    bv::setConsoleVerbosity(0);
    constexpr int kCalls = 2000;
    testing::internal::CaptureStderr();
    // The thread uses the engine by reference, so it has to be joined before the engine goes out
    // of scope. Its two event objects are its own and are restamped on every pass.
    std::thread imu([&] {
        KV::AccelerometerEvent accel;
        KV::GyroscopeEvent gyro;
        for (int i = 0; i < kCalls; ++i) {
            accel.setAccelEvent(0, 0, 9.81, KV::PontraEngine::getTimestampNow(), "kestrel", 0);
            gyro.setGyroEvent(0, 0, 1, KV::PontraEngine::getTimestampNow(), "kestrel");
            engine.provideAccelData(accel);
            engine.provideGyroData(gyro);
        }
    });
    for (int i = 0; i < kCalls; ++i)
        engine.that()->frameTail(0.0, 0.001, 0.0);
    // Joining comes before the capture ends and before the counts are read, so no event is still
    // being recorded at either point.
    imu.join();
    testing::internal::GetCapturedStderr();
    std::lock_guard<std::mutex> lock(engine.that()->statsMutex);
    for (const bv::RunningStatistics* s : {&engine.that()->accelLatencyStats, &engine.that()->gyroLatencyStats,
                                           &engine.that()->frameTimeStats}) {
        // An upper bound, not equality: a window restart sets a count back, so fewer than 2000
        // samples may remain, or none, in which case minimum, mean and maximum are not compared.
        EXPECT_LE(s->count, kCalls);
        if (s->count > 0) {
            // The small slack allows for rounding in the mean, which for nearly equal samples can
            // land just outside the extremes.
            EXPECT_LE(s->minimum, s->mean + 1e-12);
            EXPECT_LE(s->mean, s->maximum + 1e-12);
        }
        // One period a sample after the first, or a sample after a window restart.
        EXPECT_LE(s->periodCount, s->count);
        // With 5 samples, 4 periods means the first had no predecessor, and 5 means the window
        // restarted and its first sample still had the previous one to measure from. Other values
        // would mean that count and period were not updated together.
        EXPECT_GE(s->periodCount, s->count - 1);
    }
}

} // namespace
