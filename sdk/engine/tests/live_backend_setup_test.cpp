// The live back end's set-up: pools by the options, the learned-depth source by its location,
// IMU samples and the preprocessing record through the tracker set, and the destruction order.

#include "engine/live/LiveEngineBackend.h"

#include "engine/trackers/TrackerSetTexts.h"

#include "base/options/TextTable.h"
#include "calibration/preprocess/FramePreprocessor.h"
#include "inference/depth/FileDepthSource.h"
#include "inference/depth/MultiViewDepthSource.h"
#include "mapping/TsdfMapper.h"
#include "render/scene/SharedMapMesh.h"

#include "inference/tests/scripted_inference_service.h"
#include "kvgl/OffscreenGL.h"
#include "kvtest/ImuFixture.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>

namespace {
namespace livesetup {

using bv::LiveBackendFactory;
using bv::LiveBackendOptions;
using bv::LiveEngineBackend;
using kvjson::Json;

// Option keys and enumerated words are looked up by number in the shared text table, so the
// settings built below use the same strings the library reads. k gives the text as an object key,
// word gives it as a Json value.
std::string k(int number) { return bv::textTableEntry(number); }
Json word(int number) { return Json(bv::textTableEntry(number)); }

// A tracker that counts what the back end hands it and amends one preprocessing field.
class CountingTracker : public bv::Tracker
{
public:
    // The base gets three null pointers, so this tracker works only as a recorder. The callback is
    // optional, and the destructor tests it because calling an empty std::function throws.
    explicit CountingTracker(std::function<void()> onDestroy = nullptr)
        : bv::Tracker(nullptr, nullptr, nullptr), m_onDestroy(std::move(onDestroy))
    {
    }
    // Runs the callback at the very moment the owning set frees the tracker, which lets a test
    // observe what had or had not finished by then.
    ~CountingTracker() override
    {
        if (m_onDestroy)
            m_onDestroy();
    }
    void requestReset() override { ++resets; }
    // Stores 0 or 1, so the initial -1 still tells a test that the flag was never set at all.
    void setOptionFlagD(bool value) override { mappingFlag = value ? 1 : 0; }
    void handleGyroscopeEvent(const KV::GyroscopeEvent&) override { ++gyroscope; }
    // Touches one field and leaves the rest of the record as the back end filled it, so the test
    // can tell the two contributions apart.
    void describeCapabilities(PreprocessorConfig& config) override { config.gpuFeatureStage = true; }

    std::atomic<int> resets{0};
    std::atomic<int> gyroscope{0};
    int mappingFlag = -1;

private:
    std::function<void()> m_onDestroy;
};

// The returned factory writes *made when it is invoked, not when it is built, so the pointer
// behind made must still exist then. The set owns the tracker; the raw pointer is only for looking
// and dangles once the back end is gone.
LiveEngineBackend::TrackerSetFactory oneTrackerFactory(CountingTracker** made,
                                                       std::function<void()> onDestroy = nullptr)
{
    return [made, onDestroy](SharedMapMesh*, bv::MeshRendererVboGLES2*, bv::SceneMeshRenderer*) {
        auto set = std::make_unique<bv::TrackerSet>(bv::TrackerSetConfig());
        auto tracker = std::make_unique<CountingTracker>(onDestroy);
        *made = tracker.get();
        // The raw pointer has to be taken before this move, which leaves the local unique_ptr
        // null.
        set->addTracker(std::move(tracker), "counting", 1, nullptr, nullptr, nullptr, true, false);
        return set;
    };
}

LiveEngineBackend::MapperFactory tsdfFactory()
{
    return [](SharedMapMesh* mesh, bv::MeshRendererVboGLES2* renderer) -> std::unique_ptr<bv::VolumetricMapper> {
        return std::make_unique<bv::TsdfMapper16>(nullptr, mesh, renderer, bv::MapperOptions(), bv::TsdfOptions());
    };
}

// Sets up a back end from a plain options struct, bypassing the Json parsing of createFromOptions.
// On return *tracker points at the set's only tracker, valid as long as the returned back end
// lives.
std::unique_ptr<LiveEngineBackend> setUp(const LiveBackendOptions& options, CountingTracker** tracker,
                                         std::function<void()> onDestroy = nullptr)
{
    auto backEnd = std::make_unique<LiveEngineBackend>();
    backEnd->setUp(options, 7, nullptr, nullptr, oneTrackerFactory(tracker, std::move(onDestroy)), tsdfFactory());
    return backEnd;
}

TEST(LiveBackendSetUp, FromTheFactoryTheDefaultsKeepTwoPools)
{
    const Json engine(Json::object{{k(777), Json(false)}, {k(82), Json(1.0)}, {k(18), Json(false)},
                                   {k(64), Json(false)}, {k(186), Json(false)}, {k(129), Json(false)},
                                   {k(130), Json(false)}, {k(71), Json(true)},
                                   {bv::trackersettext::kEngineUseVisibleCamera, Json(false)},
                                   {k(843), Json(0.02)},
                                   {k(842), Json(Json::array{Json(128), Json(128), Json(128)})},
                                   {k(157), Json(false)}});
    const Json booster(Json::object{{k(bv::trackersettext::kPriority), Json(2)},
                                    {"trackerKind", word(bv::trackersettext::kDepthKind)}});
    const Json options(Json::object{{k(230), Json(Json::object{{k(251), word(541)}})},
                                    {k(430), Json(Json::object{{k(438), word(433)}})},
                                    {k(670), booster}});
    // With a GL context the loop closer's global volume comes from the dense-mapper section.
    kvgltest::OffscreenGL gl(8, 8);
    // Declared after the context and before the back end: locals are destroyed in reverse, so the
    // back end goes first, then the renderer it points to, then the GL context.
    bv::MeshRendererVboGLES2 renderer;
    // The renderer is initialised only if the context came up. Without GL the back end gets a null
    // renderer, and the test still runs, expecting no scene and no global mesh.
    const bool withGl = gl.ready() && renderer.initialize(gl.context());
    auto backEnd = LiveBackendFactory::createFromOptions(engine, options, 0, withGl ? &renderer : nullptr, nullptr);
    const bv::LiveBackendState& s = *backEnd->state;
    EXPECT_EQ(backEnd->hasScene(), withGl);
    EXPECT_EQ(backEnd->globalMesh() != nullptr, withGl);
    if (withGl) {
        // Asserted rather than expected, since the next line dereferences the global model.
        ASSERT_NE(s.loopCloser->globalModel(), nullptr);
        EXPECT_NE(dynamic_cast<bv::TsdfMapper32*>(s.loopCloser->globalModel()->volume.get()), nullptr);
    }
    ASSERT_NE(s.trackers, nullptr);
    EXPECT_EQ(s.trackers->set->entries().size(), 1u);
    EXPECT_NE(backEnd->activeTracker(), nullptr);
    ASSERT_NE(s.mainKeyframePool, nullptr);
    ASSERT_NE(s.reprocessingPool, nullptr);
    // No capacity is given in the options above, so this is the default.
    EXPECT_EQ(s.mainKeyframePool->settings.capacity, 300);
    EXPECT_EQ(s.extraPool, nullptr);
    EXPECT_EQ(s.colorPool, nullptr);
    EXPECT_EQ(s.forcedPool, nullptr);
    EXPECT_EQ(s.learnedDepthSource, nullptr);
    EXPECT_EQ(s.options.learnedDepthModelId, "NO_ID");
    EXPECT_EQ(s.engineValue, 0u);
}

TEST(LiveBackendSetUp, EachPoolSwitchAddsTheThreeOptionalPools)
{
    // Each pass turns on exactly one of the three switches, showing that any single one is enough
    // to create all three optional pools.
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        LiveBackendOptions options;
        options.exportMode = which == 0;
        options.extraPoolEnabled = which == 1;
        options.poolOnlyMode = which == 2;
        // A value unlike the other capacities: 77 must turn up in the extra pool, while the colour
        // pool keeps 300 and the forced pool 50.
        options.extraPoolSettings.capacity = 77;
        CountingTracker* tracker = nullptr;
        auto backEnd = setUp(options, &tracker);
        const bv::LiveBackendState& s = *backEnd->state;
        ASSERT_NE(s.extraPool, nullptr);
        ASSERT_NE(s.colorPool, nullptr);
        ASSERT_NE(s.forcedPool, nullptr);
        EXPECT_EQ(s.extraPool->settings.capacity, 77);
        EXPECT_EQ(s.colorPool->settings.capacity, 300);
        EXPECT_EQ(s.forcedPool->settings.capacity, 50); // the pool's own defaults
        EXPECT_NE(s.mainKeyframePool, nullptr);
        EXPECT_NE(s.reprocessingPool, nullptr);
    }
}

TEST(LiveBackendSetUp, LearnedDepthSourceByLocation)
{
    // The scripted service answers every event with no frames; the test needs only an endpoint
    // that exists. It outlives the back end made in the inner scope.
    inferencetest::ScriptedInferenceService service([](const inferencetest::Event&) {
        return std::vector<inferencetest::Frames>();
    });
    ASSERT_EQ(service.endpoint().rfind("tcp://127.0.0.1:", 0), 0u);
    {
        LiveBackendOptions options;
        options.learnedDepthEnabled = true;
        options.learnedDepthSource = service.endpoint();
        options.learnedDepthModelId = "model5";
        options.learnedDepthSettings = Json(Json::object{{"numViews", Json(3)}});
        CountingTracker* tracker = nullptr;
        auto backEnd = setUp(options, &tracker);
        // The concrete type shows which source was chosen; the cast gives null for any other kind.
        auto* remote = dynamic_cast<bv::inference::MultiViewDepthSource*>(backEnd->state->learnedDepthSource.get());
        ASSERT_NE(remote, nullptr);
        EXPECT_EQ(remote->settings().endpoint, service.endpoint());
        EXPECT_EQ(remote->settings().name, "model5");
        EXPECT_EQ(remote->settings().numViews, 3);
        EXPECT_EQ(remote->settings().tracker, nullptr); // the active tracker is no sparse tracker
    }
    {
        LiveBackendOptions options;
        options.learnedDepthEnabled = true;
        // Begins with "tcp:" but lacks the two slashes, so it must be taken as a folder name and
        // not as an endpoint.
        options.learnedDepthSource = "tcp:x";
        CountingTracker* tracker = nullptr;
        auto backEnd = setUp(options, &tracker);
        auto* files = dynamic_cast<bv::inference::FileDepthSource*>(backEnd->state->learnedDepthSource.get());
        ASSERT_NE(files, nullptr);
        EXPECT_NE(files->folder().find("tcp:x"), std::string::npos);
    }
    for (const char* location : {"", "tcp://127.0.0.1:1"}) {
        LiveBackendOptions options;
        // Each pass lacks one of the two conditions: an empty location is enabled, the tcp address
        // is not. Neither may create a source.
        options.learnedDepthEnabled = location[0] == '\0';
        options.learnedDepthSource = location;
        CountingTracker* tracker = nullptr;
        EXPECT_EQ(setUp(options, &tracker)->state->learnedDepthSource, nullptr) << location;
    }
}

TEST(LiveBackendSetUp, TrackersAreResetAndGetImuAndThePreprocessingRecord)
{
    CountingTracker* tracker = nullptr;
    auto backEnd = setUp(LiveBackendOptions(), &tracker);
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(tracker->resets.load(), 1);
    // 0 means the flag was explicitly set to false during set-up; -1 would mean the call never
    // came.
    EXPECT_EQ(tracker->mappingFlag, 0);

    backEnd->handleGyroscopeEvent(kvtest::ImuFixture::gyroscopeEvent(kvtest::ImuFixture::imuValues(1.0, 0, 0, 1)));
    EXPECT_EQ(tracker->gyroscope.load(), 1);

    PreprocessorConfig config;
    backEnd->configurePreprocessorPipeline(config);
    // Starts from the record's defaults and changes only what the back end and the tracker should,
    // so an unexpected write to another compared field fails too.
    PreprocessorConfig expected;
    expected.downscaleWideImages = true;
    expected.maxImageWidth = 640;
    expected.gpuFeatureStage = true; // the tracker's amendment
    auto fields = [](const PreprocessorConfig& c) {
        return std::make_tuple(c.implementationKind, c.downscaleWideImages, c.maxImageWidth, c.fisheyeRectification,
                               c.gpuFeatureStage, c.gpuStageParameter, c.gpuStageFlagA, c.gpuStageFlagB,
                               c.gpuStageFlagC, c.gpuStageFlagD, c.rectificationParameters[0],
                               c.rectificationParameters[1], c.rectificationParameters[2], c.focalScale,
                               c.rectifierFlag, c.atMostTwoCameras);
    };
    EXPECT_TRUE(fields(config) == fields(expected));
}

TEST(LiveBackendSetUp, DestructionWaitsForTheLoopClosersQueuesBeforeFreeingTheSet)
{
    // Shared ownership keeps both flags alive for the callbacks that hold them. doneAtDestruction
    // ends as 1 if the job finished before the tracker was freed, 0 if the tracker went first, and
    // -1 if it was never destroyed.
    auto jobDone = std::make_shared<std::atomic<bool>>(false);
    auto doneAtDestruction = std::make_shared<std::atomic<int>>(-1);
    CountingTracker* tracker = nullptr;
    auto backEnd = setUp(LiveBackendOptions(), &tracker, [jobDone, doneAtDestruction] {
        *doneAtDestruction = jobDone->load() ? 1 : 0;
    });
    std::atomic<bool> started{false};
    backEnd->state->loopCloser->postDetectionJob([&started, jobDone] {
        started = true;
        // A late job: the destructor must not overtake it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        *jobDone = true;
    });
    // Waits until the job is really running. Otherwise the destruction could begin while it was
    // still queued, and the test would not exercise a job in progress.
    while (!started.load())
        std::this_thread::yield();
    // Frees the back end while the job is most likely still in its 50 ms sleep, so the destructor
    // has to block on the queue for the check below to see 1.
    backEnd.reset();
    EXPECT_EQ(doneAtDestruction->load(), 1);
}

} // namespace livesetup
} // namespace
