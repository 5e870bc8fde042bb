// The engine's private API and its public companions (reset, capture set-up, persistent IMU
// settings): their errors before initialisation, what a mode-6 core lets through, and what each
// does with a core whose back end the test puts in place.

#include <KV/PontraEngine.h>

#include "xr/engine/PontraEngineThat.h"
#include "xr/engine/EngineHud.h"

#include "EngineTestHelpers.h"
#include "HudRecorder.h"
#include "ScriptedEngineBackend.h"
#include "SparseEngineBackend.h"

#include "base/Log.h"
#include "base/options/TextTable.h"
#include "capture/CaptureSessionThat.h"
#include "capture/CaptureSource.h"
#include "capture/ColorFrameHooks.h"
#include "egl/HiddenGLContext.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "engine/backend/EngineBackend.h"
#include "calibration/preprocess/FramePreprocessor.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"

#include <kvtest/CalibrationRegistryScope.h>
#include <kvtest/ScratchHome.h>

#include <KV/CaptureSession.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Engine = KV::PontraEngine;
namespace fs = std::filesystem;

constexpr const char* kNotInitialized = "Pontra Engine hasn't been initialized.";

using xrenginetest::logOf;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct GuardCase {
    const char* name;
    std::string error;  // before initialize
    bool coreIsEnough;  // a mode-6 core gets past the check
    std::function<bool(Engine&)> neutral;
};

std::vector<GuardCase> guardCases()
{
    return {
        {"resetTracking (engine)", "Cannot reset tracking: ", false,
         [](Engine& e) {
             e.resetTracking();
             return true;
         }},
        {"resetTracking", "Cannot reset tracking: ", false,
         [](Engine& e) {
             e.privateAPI()->resetTracking(false);
             return true;
         }},
        {"enterLostState", "Cannot enter lost state: ", false,
         [](Engine& e) {
             e.privateAPI()->enterLostState();
             return true;
         }},
        {"nextFrameWillBeFirstTrackedFrame", "Cannot tell the next tracked frame: ", true,
         // False without a core; the core's own answer with one.
         [](Engine& e) {
             return e.privateAPI()->nextFrameWillBeFirstTrackedFrame() ==
                    (e.that()->core && e.that()->core->nextFrameWillBeFirstTrackedFrame());
         }},
        {"isLoadedFromExistingScene", "Cannot tell the loaded scene: ", true,
         [](Engine& e) { return !e.privateAPI()->isLoadedFromExistingScene(); }},
        {"dumpSparseMapToFile", "Cannot dump sparse map: ", true,
         [](Engine& e) {
             e.privateAPI()->dumpSparseMapToFile("/nonexistent/sparse.ply");
             return true;
         }},
        {"dumpTrackingStatisticsJsonToFile", "Cannot dump tracking statistics: ", true,
         [](Engine& e) {
             e.privateAPI()->dumpTrackingStatisticsJsonToFile("/nonexistent/statistics.json");
             return true;
         }},
        {"computeAndSaveMetrics", "Cannot compute metrics: ", true,
         [](Engine& e) {
             e.privateAPI()->computeAndSaveMetrics("/nonexistent/run", false, "{}", "{}", "");
             return true;
         }},
        {"setDynamicOptions", "Cannot set dynamic options: ", true,
         // A mode-6 core has no tracker to take the option.
         [](Engine& e) { return !e.privateAPI()->setDynamicOptions(R"({"someTrackerOption": 1})"); }},
        {"setVisualInertialFilterTemporaryDisabledForTesting", "Cannot switch the visual-inertial filter: ", true,
         [](Engine& e) { return !e.privateAPI()->setVisualInertialFilterTemporaryDisabledForTesting(true); }},
        {"persistSettings", "Cannot persist settings: ", true,
         [](Engine& e) {
             e.persistSettings("SN1");
             return true;
         }},
        {"tryReloadSettings", "Cannot reload settings: ", true,
         [](Engine& e) { return !e.tryReloadSettings("SN-no-such-file"); }},
        {"clearSavedSettings", "Cannot clear saved settings: ", true,
         [](Engine& e) {
             e.clearSavedSettings("SN-no-such-file");
             return true;
         }},
        // Mode 2 (the default) sets up no preprocessing: true without a core.
        {"configureCaptureSession", "", true,
         [](Engine& e) {
             KV::CaptureSession session;
             return e.configureCaptureSession(session) && !session.that()->colorFrameHooks->hasVisibleHook();
         }},
        // The others need no core.
        {"sendHUDMessage", "", true,
         [](Engine& e) {
             e.privateAPI()->sendHUDMessage("k", "v", 0);
             return true;
         }},
        {"setDeltaPoseWithLighthouse", "", true,
         [](Engine& e) {
             e.privateAPI()->setDeltaPoseWithLighthouse(KV::Matrix4::identity());
             return true;
         }},
        {"togglePreUndistortFlagForTesting", "", true,
         [](Engine& e) { return !e.privateAPI()->togglePreUndistortFlagForTesting(); }},
    };
}

class PrivateApi : public testing::Test
{
protected:
    void SetUp() override { m_console = bv::consoleVerbosity(); }
    void TearDown() override { bv::setConsoleVerbosity(m_console); }

    // An engine with a mode-6 core, the test's back end installed as its tracking back end.
    static void installBackend(Engine& engine, std::unique_ptr<bv::EngineBackend> backend)
    {
        if (!engine.that()->core) {
            Engine::Options options;
            options.mode = 6;
            engine.initialize(options, nullptr, nullptr);
        }
        PE::PontraEngineCoreState& s = engine.that()->core->state();
        s.trackingBackend = std::move(backend);
        s.backendKind = 1;
    }

    kvtest::ScratchHome m_home{"private_api_home"};
    kvtest::CalibrationRegistryScope m_registry;

private:
    int m_console = 1;
};

TEST_F(PrivateApi, EveryOperationRefusesBeforeInitializeAndAModeSixCoreLetsTheCoreChecksThrough)
{
    for (const GuardCase& c : guardCases()) {
        for (bool withCore : {false, true}) {
            Engine engine(0, 1);
            if (withCore) {
                Engine::Options options;
                options.mode = 6;
                engine.initialize(options, nullptr, nullptr);
                ASSERT_NE(engine.that()->core, nullptr);
            }
            bool neutral = false;
            const std::string log = logOf([&] { neutral = c.neutral(engine); });
            EXPECT_TRUE(neutral) << c.name << (withCore ? " with a core" : "");
            const bool refused = log.find(c.error + kNotInitialized) != std::string::npos;
            const bool expectRefusal = !c.error.empty() && (!withCore || !c.coreIsEnough);
            EXPECT_EQ(refused, expectRefusal) << c.name << (withCore ? " with a core: " : ": ") << log;
        }
    }
}

TEST_F(PrivateApi, ResetClearsTheLighthouseDeltaPoseAndTheStatus)
{
    Engine engine(0, 1);
    KV::Matrix4 delta = KV::Matrix4::identity();
    delta.m[12] = 0.5f;
    engine.privateAPI()->setDeltaPoseWithLighthouse(delta);
    engine.updatePontraEngineInternalState(0, 0);
    EXPECT_DOUBLE_EQ(engine.pontraEngineInternalState().record().deltaPoseWithLH[9], 0.5);

    // Even a refused reset clears the delta pose.
    logOf([&] { engine.resetTracking(); });
    engine.updatePontraEngineInternalState(0, 0);
    // The state is a copy: kept here, since a range over a member of the temporary would outlive it.
    const KV::PontraEngineInternalState afterReset = engine.pontraEngineInternalState();
    for (double v : afterReset.record().deltaPoseWithLH)
        EXPECT_TRUE(std::isnan(v));

    installBackend(engine, std::make_unique<xrenginetest::ScriptedBackend>());
    PE::PontraEngineCoreState& s = engine.that()->core->state();
    PE::TrackerStatusSnapshot status;
    status.motionInitialised = 1;
    status.trackerAccuracy = 4;
    s.setStatus(status);
    const std::string log = logOf([&] { engine.privateAPI()->resetTracking(true); });
    EXPECT_EQ(log.find(kNotInitialized), std::string::npos) << log;
    EXPECT_EQ(s.status(), PE::TrackerStatusSnapshot());
    EXPECT_EQ(s.backendKind.load(), 1) << "a tracking-mode reset keeps its back end";
}

// In the live modes a reset drops the live back end and builds it again from the stored set-up;
// the set-up of a mode-6 core cannot build one, and that failure stays inside the engine.
TEST_F(PrivateApi, LiveModesRebuildTheirBackEndOnReset)
{
    struct WatchedBackend : xrenginetest::ScriptedBackend {
        explicit WatchedBackend(bool* destroyed) : m_destroyed(destroyed) {}
        ~WatchedBackend() override { *m_destroyed = true; }
        bool* m_destroyed;
    };
    Engine engine(0, 1);
    Engine::Options options;
    options.mode = 6;
    engine.initialize(options, nullptr, nullptr);
    engine.that()->effectiveMode = 4;
    bool destroyed = false;
    PE::PontraEngineCoreState& s = engine.that()->core->state();
    s.liveBackend = std::make_unique<WatchedBackend>(&destroyed);
    s.backendKind = 2;
    ASSERT_TRUE(engine.isInitialized());
    const std::string log = logOf([&] { EXPECT_NO_THROW(engine.resetTracking()); });
    EXPECT_TRUE(destroyed) << log;
    EXPECT_NE(log.find("Tracking could not be reset: "), std::string::npos) << log;
    EXPECT_EQ(s.liveBackend, nullptr);
    EXPECT_EQ(s.backendKind.load(), 0);
    EXPECT_FALSE(engine.isInitialized());
    EXPECT_EQ(s.status(), PE::TrackerStatusSnapshot());
}

TEST_F(PrivateApi, LostStateFilterSwitchAndUndistortToggle)
{
    Engine engine(0, 1);
    EXPECT_FALSE(engine.privateAPI()->togglePreUndistortFlagForTesting());
    EXPECT_TRUE(engine.privateAPI()->togglePreUndistortFlagForTesting());

    // A filter tracker as the active tracker.
    auto owned = std::make_unique<xrenginetest::WrapperBackend>();
    bv::TrackerWrapper& wrapper = *owned->wrapper;
    installBackend(engine, std::move(owned));
    EXPECT_TRUE(engine.privateAPI()->setVisualInertialFilterTemporaryDisabledForTesting(true));
    EXPECT_TRUE(wrapper.isFilterTemporarilyDisabled());
    EXPECT_TRUE(engine.privateAPI()->setVisualInertialFilterTemporaryDisabledForTesting(false));
    EXPECT_FALSE(wrapper.isFilterTemporarilyDisabled());
    // With the filter off in the private options the switch is refused.
    engine.that()->privateOptions.useVisualInertialFilter = false;
    EXPECT_FALSE(engine.privateAPI()->setVisualInertialFilterTemporaryDisabledForTesting(true));
    EXPECT_FALSE(wrapper.isFilterTemporarilyDisabled());

    // A tracker that is not a filter tracker: no switch; the lost state reaches it.
    struct LosingTracker : bv::Tracker {
        void markLost() override { ++lost; }
        int lost = 0;
    };
    struct LosingBackend : bv::EngineBackend {
        bv::Tracker* activeTracker() const override { return &tracker; }
        mutable LosingTracker tracker;
    };
    Engine plain(0, 1);
    auto backend = std::make_unique<LosingBackend>();
    LosingTracker& tracker = backend->tracker;
    installBackend(plain, std::move(backend));
    EXPECT_FALSE(plain.privateAPI()->setVisualInertialFilterTemporaryDisabledForTesting(true));
    EXPECT_EQ(tracker.lost, 0);
    plain.privateAPI()->enterLostState();
    EXPECT_EQ(tracker.lost, 1);
}

TEST_F(PrivateApi, DynamicOptionsReachTheCoresTracker)
{
    Engine engine(0, 1);
    auto backend = std::make_unique<xrenginetest::ScriptedBackend>();
    xrenginetest::ScriptedTracker& tracker = backend->tracker;
    installBackend(engine, std::move(backend));
    KV::PontraEnginePrivateAPI& api = *engine.privateAPI();
    const std::string trackerOption = bv::textTableEntry(1465);
    EXPECT_FALSE(api.setDynamicOptions(nullptr));
    EXPECT_FALSE(api.setDynamicOptions("{not json"));
    EXPECT_FALSE(api.setDynamicOptions("null"));
    EXPECT_EQ(tracker.options, 0);
    EXPECT_TRUE(api.setDynamicOptions(("{\"" + trackerOption + "\": 2}").c_str()));
    EXPECT_EQ(tracker.options, 1);
    EXPECT_EQ(engine.that()->core->state().appliedTrackerOptions, 1);
    // A key the core does not know: skipped, false.
    EXPECT_FALSE(api.setDynamicOptions(R"({"someOtherOption": 2})"));

    // An option error stays inside the engine: logged, false.
    const std::string variant = bv::textTableEntry(1558);
    bool answer = true;
    const std::string log = logOf(
        [&] { answer = api.setDynamicOptions(("{\"" + variant + "\": {\"bogus\": 1}}").c_str()); });
    EXPECT_FALSE(answer);
    EXPECT_NE(log.find("bogus"), std::string::npos) << log;
}

// The HUD messages reach the engine's HUD window by level (the levels' own cases are the HUD
// helper's tests).
TEST_F(PrivateApi, HudMessagesReachTheEngineHud)
{
    xrenginetest::HudRecorder hud(0);
    Engine engine(0, 1);
    engine.privateAPI()->sendHUDMessage("key", "shown", 0);
    engine.privateAPI()->sendHUDMessage("key", "hidden", 1);
    const std::vector<xrenginetest::HudLine> lines = hud.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value, "shown");
    EXPECT_EQ(lines[0].key, "key");
    EXPECT_EQ(lines[0].window, "PontraEngine HUD");
}

TEST_F(PrivateApi, SparseMapAndStatisticsDumps)
{
    Engine engine(0, 1);
    installBackend(engine, std::make_unique<xrenginetest::ScriptedBackend>());
    const fs::path folder = m_home.documents();
    // No sparse tracker: no map file. No tracking back end of the engine's own: null statistics.
    engine.privateAPI()->dumpSparseMapToFile((folder / "sparse.ply").string());
    EXPECT_FALSE(fs::exists(folder / "sparse.ply"));
    engine.privateAPI()->dumpTrackingStatisticsJsonToFile((folder / "statistics.json").string());
    const std::string statistics = readFile(folder / "statistics.json");
    std::string error;
    EXPECT_EQ(kvjson::Json::parse(statistics, error), kvjson::Json(kvjson::Json::object{{"internalTrackingMetrics", kvjson::Json()}}))
        << statistics;
    EXPECT_EQ(statistics.find('\n'), std::string::npos) << "one line without a line break";
    EXPECT_FALSE(engine.privateAPI()->isLoadedFromExistingScene());
    EXPECT_EQ(engine.privateAPI()->nextFrameWillBeFirstTrackedFrame(),
              engine.that()->core->nextFrameWillBeFirstTrackedFrame());

    // A sparse tracker's map becomes an ASCII PLY file.
    Engine sparse(0, 1);
    installBackend(sparse, std::make_unique<xrenginetest::SparseBackend>());
    sparse.privateAPI()->dumpSparseMapToFile((folder / "sparse.ply").string());
    EXPECT_EQ(readFile(folder / "sparse.ply").rfind("ply\nformat ascii", 0), 0u);
}

TEST_F(PrivateApi, MetricsWithoutComputationHoldTheStatistics)
{
    Engine engine(0, 1);
    installBackend(engine, std::make_unique<xrenginetest::ScriptedBackend>());
    const fs::path run = m_home.documents() / "run";
    engine.privateAPI()->computeAndSaveMetrics(run.string(), false, "", "", "");
    const std::string text = readFile(run / "metrics" / "liveTrackerMetrics.results.json");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line ended by a line break";
    std::string error;
    EXPECT_EQ(kvjson::Json::parse(text, error),
              kvjson::Json(kvjson::Json::object{{"algo", "XRService bvr replay"},
                                                {"dataset", "Dataset_name"},
                                                {"internalTrackingMetrics", kvjson::Json()}}))
        << text;
    EXPECT_FALSE(fs::exists(run / "poses"));
}

TEST_F(PrivateApi, PersistentImuSettingsThroughTheEngine)
{
    const fs::path file = m_home.documents() / "PontraEngineSettings_SN-7.txt";

    // A back end without a sparse tracker saves nothing; a reload finds no file, then a file
    // whose values it cannot hand to anyone.
    Engine dense(0, 1);
    installBackend(dense, std::make_unique<xrenginetest::ScriptedBackend>());
    dense.persistSettings("SN-7");
    EXPECT_FALSE(fs::exists(file));
    {
        xrenginetest::HudRecorder hud(1);
        EXPECT_FALSE(dense.tryReloadSettings("SN-7"));
        ASSERT_EQ(hud.lines().size(), 1u);
        EXPECT_EQ(hud.lines()[0].value, "No IMU settings to reload for SN-7.");
        EXPECT_EQ(hud.lines()[0].key, "Persistent IMU Settings");
    }

    // The sparse tracker's estimates (unset before its inertial state starts) are saved; a
    // second save overwrites a file that is not complete.
    Engine engine(0, 1);
    auto owned = std::make_unique<xrenginetest::SparseBackend>();
    bv::SparseTracker& sparse = *owned->tracker;
    installBackend(engine, std::move(owned));
    engine.persistSettings("SN-7");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_NE(readFile(file).find("sensorSerial=SN-7\n"), std::string::npos);
    EXPECT_NE(readFile(file).find("gyroX=nan\n"), std::string::npos);

    // A complete file is kept, and a reload hands its values to the tracker.
    m_home.writeDocument("PontraEngineSettings_SN-7.txt",
                         "gyroX=0.1\ngyroY=0.2\ngyroZ=0.3\naccelX=1\naccelY=2\naccelZ=3\n");
    const std::string log = logOf([&] { engine.persistSettings("SN-7"); });
    EXPECT_NE(log.find("Not overwritting previously saved values."), std::string::npos) << log;
    EXPECT_EQ(readFile(file), "gyroX=0.1\ngyroY=0.2\ngyroZ=0.3\naccelX=1\naccelY=2\naccelZ=3\n");
    {
        xrenginetest::HudRecorder hud(1);
        EXPECT_TRUE(engine.tryReloadSettings("SN-7"));
        ASSERT_EQ(hud.lines().size(), 1u);
        EXPECT_EQ(hud.lines()[0].value, "RELOADED for SN-7");
    }
    ASSERT_TRUE(sparse.firstBiasPrior());
    EXPECT_DOUBLE_EQ((*sparse.firstBiasPrior())[2], double(0.3f));
    ASSERT_TRUE(sparse.secondBiasPrior());
    EXPECT_DOUBLE_EQ((*sparse.secondBiasPrior())[0], 1.0);
    EXPECT_TRUE(dense.tryReloadSettings("SN-7")) << "a file without a sparse tracker still counts";

    // Clearing deletes the file; a serial that would leave the documents folder is refused.
    engine.clearSavedSettings("SN-7");
    EXPECT_FALSE(fs::exists(file));
    m_home.writeDocument("x.txt", "keep");
    const std::string refused = logOf([&] {
        engine.clearSavedSettings("../Documents/x");
        engine.persistSettings("../x");
    });
    EXPECT_NE(refused.find("Refused sensor serial"), std::string::npos) << refused;
    EXPECT_TRUE(fs::exists(m_home.documents() / "x.txt"));
    EXPECT_FALSE(fs::exists(m_home.documents().parent_path() / "x.txt"));
}

// The six members of "private" land in their fields of the public record (the reader's cases are
// the settings reader's own tests).
TEST_F(PrivateApi, PrivateOptionsFromTheSettingsFile)
{
    Engine::PrivateOptions options;
    EXPECT_FALSE(options.loadOptionsFromJson()) << "no settings file";
    m_home.writeDocument("CaptureSessionSettings.json",
                         R"({"private": {"private_flag_1": true, "private_flag_2": 1, "setup_flag_1": true,
                                         "setup_flag_7": true, "private_flag_3": 2, "setup_flag_12": true}})");
    ASSERT_TRUE(options.loadOptionsFromJson());
    EXPECT_TRUE(options.privateFlag1 && options.privateFlag2 && options.privateFlag3 && options.setupFlag12);
    const bool expected[8] = {true, false, false, false, false, false, true, true};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(options.setupFlags[i], expected[i]) << i;
    EXPECT_FALSE(options.setupFlag1) << "setupFlag1 is not a \"private\" member";

    // Only the sixth member: setupFlag12 alone changes.
    Engine::PrivateOptions sixth;
    m_home.writeDocument("CaptureSessionSettings.json", R"({"private": {"setup_flag_12": true}})");
    ASSERT_TRUE(sixth.loadOptionsFromJson());
    EXPECT_TRUE(sixth.setupFlag12);
    EXPECT_FALSE(sixth.privateFlag1 || sixth.privateFlag2 || sixth.privateFlag3 || sixth.setupFlags[0] ||
                 sixth.setupFlags[6]);

    m_home.writeDocument("CaptureSessionSettings.json", R"({"private": null})");
    EXPECT_THROW(sixth.loadOptionsFromJson(), std::exception);
}

// The multi-camera modes set up the session's preprocessing with the request the active back end
// completes: 960 pixels for the engine's call, 640 for the private API's.
TEST_F(PrivateApi, CaptureSessionPreprocessingInTheMultiCameraModes)
{
    struct RecordingBackend : xrenginetest::ScriptedBackend {
        void configurePreprocessorPipeline(PreprocessorConfig& config) override { widths.push_back(config.maxImageWidth); }
        std::vector<int32_t> widths;
    };
    Engine engine(0, 1);
    engine.that()->options.mode = 9;
    KV::CaptureSession session;
    bool answer = true;
    const std::string log = logOf([&] { answer = engine.configureCaptureSession(session); });
    EXPECT_FALSE(answer);
    EXPECT_NE(log.find(std::string("Cannot configure capture session: ") + kNotInitialized), std::string::npos) << log;

    auto owned = std::make_unique<RecordingBackend>();
    RecordingBackend& backend = *owned;
    installBackend(engine, std::move(owned));
    engine.that()->options.mode = 9;
    ASSERT_TRUE(engine.configureCaptureSession(session)) << "no hidden OpenGL context for the hooks";
    EXPECT_TRUE(session.that()->colorFrameHooks->hasMultiCameraHook());
    ASSERT_TRUE(engine.privateAPI()->configurePreprocessorPipeline(session, true, false));
    EXPECT_EQ(backend.widths, (std::vector<int32_t>{960, 640}));
    // Mode 2 leaves the session alone.
    engine.that()->options.mode = 2;
    KV::CaptureSession untouched;
    EXPECT_TRUE(engine.configureCaptureSession(untouched));
    EXPECT_FALSE(untouched.that()->colorFrameHooks->hasVisibleHook());
    EXPECT_EQ(backend.widths.size(), 2u);
}

// In keep-current mode a hook binds its context once and then trusts the thread to keep it; after
// the thread's binding changed, the reset makes each hook bind its own context again.
TEST_F(PrivateApi, PreprocessorGLContextResetMakesTheHooksBindTheirContextsAgain)
{
    struct ContextHook : KV::ColorFrameHook {
        explicit ContextHook(std::vector<kvegl::HiddenGLContext*>* seen) : seen(seen) {}
        void call(ColorFrameData&, int32_t) override { seen->push_back(kvegl::HiddenGLContext::current()); }
        std::vector<kvegl::HiddenGLContext*>* seen;
    };
    struct ContextMultiHook : KV::MultiCameraColorFrameHook {
        explicit ContextMultiHook(std::vector<kvegl::HiddenGLContext*>* seen) : seen(seen) {}
        void call(bv::MultiCameraColorFrame&, int32_t) override { seen->push_back(kvegl::HiddenGLContext::current()); }
        std::vector<kvegl::HiddenGLContext*>* seen;
    };
    std::vector<kvegl::HiddenGLContext*> visibleSeen;
    std::vector<kvegl::HiddenGLContext*> multiSeen;
    KV::CaptureSession session;
    KV::ColorFrameHookHolder& hooks = *session.that()->colorFrameHooks;
    if (!session.that()->setColorFrameHooks([&] { return std::make_unique<ContextHook>(&visibleSeen); },
                                            [&] { return std::make_unique<ContextMultiHook>(&multiSeen); }))
        GTEST_SKIP() << "no hidden OpenGL context on this machine";
    ASSERT_TRUE(hooks.hasMultiCameraHook());
    hooks.setKeepCurrent(true);
    auto frame = ColorFrameData::create();
    bv::MultiCameraColorFrame multi;
    hooks.callVisible(*frame, KV::ColorFrameHookBeforeEarly);
    hooks.callMultiCamera(multi, KV::ColorFrameHookBeforeEarly);
    ASSERT_EQ(visibleSeen.size(), 1u);
    ASSERT_EQ(multiSeen.size(), 1u);
    kvegl::HiddenGLContext* const visibleOwn = visibleSeen[0];
    kvegl::HiddenGLContext* const multiOwn = multiSeen[0];
    ASSERT_NE(visibleOwn, nullptr);
    ASSERT_NE(multiOwn, nullptr);

    // Someone else binds a context of its own on this thread: the hooks do not notice.
    auto other = kvegl::HiddenGLContext::create();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->makeCurrent());
    hooks.callVisible(*frame, KV::ColorFrameHookAfterEarly);
    EXPECT_EQ(visibleSeen.back(), other.get());

    // Needs no engine core: an engine that was never initialised resets the session's hooks.
    Engine engine(0, 1);
    ASSERT_TRUE(other->makeCurrent());
    engine.privateAPI()->preprocessorPipelineResetGLContext(session);
    hooks.callVisible(*frame, KV::ColorFrameHookBeforeEarly);
    hooks.callMultiCamera(multi, KV::ColorFrameHookBeforeEarly);
    EXPECT_EQ(visibleSeen.back(), visibleOwn);
    EXPECT_EQ(multiSeen.back(), multiOwn);
    kvegl::HiddenGLContext::setCurrent(nullptr);

    // A session without hooks is left alone.
    KV::CaptureSession bare;
    engine.privateAPI()->preprocessorPipelineResetGLContext(bare);
    EXPECT_FALSE(bare.that()->colorFrameHooks->hasVisibleHook());
}

// A capture source that records the calibration it is asked to write.
class CalibrationSource : public KV::CaptureSource
{
public:
    CalibrationSource() : KV::CaptureSource([](std::function<void()>) {}) {}
    bool startStreamingNow() override { return false; }
    void stopStreamingNow() override {}
    bool initialize() override { return true; }
    bool reboot() override { return false; }
    bool writeCalibrationWithUpdatedImuExtrinsics(const std::string& path, const Pose3f& imuPose) override
    {
        paths.push_back(path);
        poses.push_back(imuPose);
        return answer;
    }
    bool answer = true;
    std::vector<std::string> paths;
    std::vector<Pose3f> poses;
};

TEST_F(PrivateApi, CalibrationWithUpdatedImuExtrinsicsNeedsAnUpdatedRecordAndASource)
{
    Engine engine(0, 1);
    KV::CaptureSession session;
    auto source = std::make_shared<CalibrationSource>();
    KV::PontraEnginePrivateAPI& api = *engine.privateAPI();

    // No updated record: nothing asked.
    session.that()->setSource(source);
    EXPECT_FALSE(api.writeODPFileForUpdatedImuExtrinsics(session, "/tmp/unused.odp"));
    EXPECT_TRUE(source->paths.empty());

    DeviceCalibrationRecord record;
    record.slot = kSlotVive;
    record.kind = kImuExtrinsicsRecordKind;
    record.firstPose = Pose3f::identity();
    record.firstPose.m[9] = 0.25f;
    DeviceCalibrationRegistry::instance().setUpdatedImuExtrinsics(record);
    EXPECT_TRUE(api.writeODPFileForUpdatedImuExtrinsics(session, "calibration.odp"));
    ASSERT_EQ(source->paths.size(), 1u);
    EXPECT_EQ(source->paths[0], "calibration.odp");
    EXPECT_FLOAT_EQ(source->poses[0].m[9], 0.25f);
    source->answer = false;
    EXPECT_FALSE(api.writeODPFileForUpdatedImuExtrinsics(session, "calibration.odp"));

    // A session without a source says so.
    KV::CaptureSession empty;
    const std::string log = logOf([&] { EXPECT_FALSE(api.writeODPFileForUpdatedImuExtrinsics(empty, "x.odp")); });
    EXPECT_NE(log.find("no source"), std::string::npos) << log;
}

TEST_F(PrivateApi, MultiCameraImuExtrinsicsByDeviceName)
{
    KV::Extrinsics extrinsics;
    extrinsics.setExtrinsics(0.1f, 0, 0, 0, 0, 0, 1);
    KV::PontraEnginePrivateAPI::setMultiCameraIMUExtrinsics("HMD", extrinsics, true);
    const int32_t slot = PE::deviceTypeIdOfName("headset");
    ASSERT_LT(slot, DeviceCalibrationRegistry::kSlotCount);
    DeviceCalibrationRecord stored;
    ASSERT_TRUE(DeviceCalibrationRegistry::instance().extrinsicsForSlot(slot, &stored));
    EXPECT_EQ(stored.kind, kImuExtrinsicsRecordKind);
    EXPECT_NEAR(stored.firstPose.m[9], -0.1f, 1e-6) << "the inverse of the camera-to-IMU transform";
    EXPECT_TRUE(stored.refined);
    // Unknown, empty and missing names publish nothing.
    for (const char* name : {"no such device", "", static_cast<const char*>(nullptr)})
        KV::PontraEnginePrivateAPI::setMultiCameraIMUExtrinsics(name, extrinsics, false);
    for (int32_t s = 0; s < DeviceCalibrationRegistry::kSlotCount; ++s)
        EXPECT_EQ(DeviceCalibrationRegistry::instance().extrinsicsForSlot(s, nullptr), s == slot) << s;
}

} // namespace
