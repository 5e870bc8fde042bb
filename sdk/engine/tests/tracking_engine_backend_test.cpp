// The tracking back end: its set-up from merged defaults and overrides (option errors, what gets
// built), and its frame path against a scripted tracker, a counting mapper and a counting
// relocaliser (integration rate and status gate, the relocaliser's calls and the direction it
// orients a frame by without gravity, plane-detection counters, the accumulator's keyframes, the
// transition log, the not-ready early return, the statistics and the timing of the multi-camera
// path's relocaliser calls), and a scene folder loaded at set-up.

#include "engine/backend/TrackingEngineBackend.h"

#include "engine/inference/KeyframeInferenceScheduler.h"
#include "engine/inference/SparseTrackerObserver.h"

#include "base/ByteBuffer.h"
#include "base/Exception.h"
#include "base/metrics/MetricsRegistry.h"
#include "base/options/TextTable.h"
#include "base/profiling/MonitorLevel.h"
#include "base/profiling/SteadyClock.h"
#include "calibration/preprocess/FramePreprocessor.h"
#include "engine/trackers/TrackerSetTexts.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/mesh/BigMesh.h"
#include "frames/session/SynchronizedFrameSet.h"
#include "inference/layout/PlaneDetectionPipeline.h"
#include "mapping/MapperBase.h"
#include "mapping/places/PlaceRecognizer.h"
#include "render/scene/SharedMapMesh.h"
#include "tracking/tracker/Tracker.h"

#include "kvtest/ScratchFolder.h"
#include "base/visual/VisualLogger.h"

#include "SceneStateFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using kvjson::Json;
namespace keys = bv::trackingbackend;

std::string key(int number) { return bv::textTableEntry(number); }

// Status after frame n is statuses[n − 1] (the last repeats); a negative status fails the frame.
// The tracked flag of its report is set for a status of 3 and above.
class ScriptedTracker : public bv::Tracker
{
public:
    std::vector<int32_t> statuses{4};
    bool ready = true;
    int frames = 0;
    int statesLoaded = 0;
    bool mappingFlag = true;
    std::vector<double> trackedTimes; // the recorded time of each depth frame tracked
    std::vector<float> corrections;   // the threshold of each correction asked for
    bool corrects = true;

    // A correction that marks the corrected frame by its recorded time (+ 1000 s).
    bool correctRollingShutter(DepthFrameData& depth, DepthFrameData& target, float threshold) override
    {
        corrections.push_back(threshold);
        if (!corrects)
            return false;
        target.copyFrom(depth);
        target.metadata.recordedTimestamp += 1000.0;
        return true;
    }

    // Its state file is any file holding "state".
    bool supportsSerialization() override { return true; }
    bool deserializeFromFile(const std::string& path) override
    {
        if (!scenetest::isStateFile(path))
            return false;
        ++statesLoaded;
        return true;
    }
    bool trackMultiCamera(const bv::MultiCameraColorFrame&, Pose3f& pose) override
    {
        DepthFrameData none;
        return trackDepthFrame(none, nullptr, pose);
    }
    void feedMultiCameraWithPose(const bv::MultiCameraColorFrame&, const Pose3f& pose) override
    {
        ++fedPoses;
        fedX = pose.translation().x;
    }
    int fedPoses = 0;
    float fedX = NAN;

    void setOptionFlagE(bool value) override
    {
        mappingFlag = value;
        bv::Tracker::setOptionFlagE(value);
    }

    bool isReadyToTrack() override { return ready; }
    // With keepsMotionState, each tracked frame's pose (turned by `turn`) becomes the motion
    // model's state at the frame's time, as a real tracker's does.
    bool keepsMotionState = false;
    Pose3f turn = Pose3f::identity();
    bool trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage>, Pose3f& pose) override
    {
        trackedTimes.push_back(depth.metadata.recordedTimestamp);
        ++frames;
        const int32_t status = statuses[std::min<size_t>(size_t(frames), statuses.size()) - 1];
        m_lastStatusCode = status;
        m_lastStatusDetails = bv::TrackerStatusDetails::cleared();
        m_lastStatusDetails.flag0 = status < 0;
        m_lastStatusDetails.flag1 = status >= 3;
        if (status < 0)
            return false;
        pose = Pose3f::fromTranslation(0.01f * float(frames), 0.0f, 0.0f);
        if (keepsMotionState) {
            pose = pose * turn;
            bv::Tracker::setPoseAtTime(pose, depth.metadata.timestamp);
        }
        return true;
    }
};

// Counts the frames handed to it, with the pose of each.
class CountingMapper : public bv::MapperBase
{
public:
    CountingMapper() : bv::MapperBase(nullptr, nullptr, nullptr, options()) {}
    static bv::MapperOptions options()
    {
        bv::MapperOptions options;
        options.voxelSize = 0.05f;
        options.volumeBoundsInVoxels[0] = options.volumeBoundsInVoxels[1] = options.volumeBoundsInVoxels[2] = 40;
        return options;
    }
    void integrateDepthFrame(const DepthFrameData&, const Pose3f& pose, bool) override { poses.push_back(pose); }
    void reset() override {}
    void buildMesh(bv::BigMesh&, const Pose3f*) override {}
    void reservedHook() override {}

    std::vector<Pose3f> poses;
};

// Counts the per-frame calls; its insertion timing is (frame count, 2 ms), it has run no query.
class CountingRelocalizer : public bv::PlaceRecognizer
{
public:
    int applied = 0;
    int frameSets = 0;
    bool lastWait = false;
    bool sawDepth = false;
    BVVector3<float> lastGravity{NAN, NAN, NAN};

    uint64_t serialize(bv::SerializationBuffer&) const override { return 0; }
    uint64_t deserialize(const ByteBuffer&, uint64_t) override { return 0; }
    uint64_t serializedSize() const override { return 0; }
    void reset() override {}
    void setRenderContext(bv::MeshRendererVboGLES2*) override {}
    bool applyLatestResult(bv::Tracker&) override
    {
        ++applied;
        return false;
    }
    void processFrameSet(bv::Tracker&, const KV::SynchronizedFrameSet& frames, BVVector3<float> gravity,
                         bool wait) override
    {
        ++frameSets;
        lastGravity = gravity;
        lastWait = wait;
        sawDepth = frames.depthFrame != nullptr;
    }
    bool lastInsertionTiming(double& timestamp, double& durationMs) const override
    {
        timestamp = double(frameSets);
        durationMs = 2.0;
        return true;
    }
};

Json engineOptions(bool regardlessOfStatus = false)
{
    Json::object options;
    options[keys::kIntegrateRegardlessOfStatus] = Json(regardlessOfStatus);
    options[keys::kCorrectDepthWithTracker] = Json(false);
    options[key(keys::kSceneFolderKey)] = Json("");
    return Json(options);
}

Json withMember(Json object, const std::string& name, Json value)
{
    Json::object members = object.isObject() ? object.objectItems() : Json::object();
    members[name] = std::move(value);
    return Json(members);
}

std::shared_ptr<DepthFrameData> depthFrame(double time)
{
    auto frame = std::make_shared<DepthFrameData>();
    frame->metadata.timestamp = time;
    frame->millimeterImage.allocate(8, 6);
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 8; ++x)
            frame->millimeterImage.row(y)[x] = 1500.0f;
    return frame;
}

// Two cameras of 8 × 6 grey pixels taken at time.
std::shared_ptr<bv::MultiCameraColorFrame> multiCameraFrame(double time)
{
    auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    for (int c = 0; c < 2; ++c) {
        auto payload = ColorFrameData::create();
        payload->allocatePlanes(8, 6);
        ImageMetadata metadata;
        metadata.timestamp = time;
        metadata.cameraKind = 6;
        payload->setMetadata(metadata);
        frame->addCamera(payload);
    }
    return frame;
}

class TrackingEngineBackendTest : public ::testing::Test
{
protected:
    // A back end over the scripted tracker and, with a mapper group, the counting mapper.
    void setUp(const Json& overrides, const Json& engine = engineOptions())
    {
        backend = std::make_unique<bv::TrackingEngineBackend>();
        backend->setTrackerFactory([this](const Json&, const Json&, const bv::TrackerBuildArgs&) {
            auto made = std::make_unique<ScriptedTracker>();
            tracker = made.get();
            return made;
        });
        backend->setMapperFactory([this](const Json&, const Json&, std::function<void(bv::OpenGLContextWrapper*, bool)>,
                                         SharedMapMesh*, bv::MeshRendererVboGLES2*) {
            auto made = std::make_unique<CountingMapper>();
            mapper = made.get();
            return made;
        });
        backend->setRelocalizerFactory([this](const Json&) {
            auto made = std::make_unique<CountingRelocalizer>();
            relocalizer = made.get();
            return made;
        });
        backend->setup(nullptr, engine, overrides, nullptr, true);
    }

    // Runs frames 1..count; the results in order.
    std::vector<bool> run(int count)
    {
        std::vector<bool> results;
        for (int i = 0; i < count; ++i) {
            Pose3f pose;
            results.push_back(backend->processRgbdFrame(depthFrame(0.1 * (frame + 1)), nullptr, pose));
            ++frame;
        }
        return results;
    }

    // Frame numbers (1-based) whose pose the mapper received.
    std::vector<int> integratedFrames() const
    {
        std::vector<int> numbers;
        for (const Pose3f& pose : mapper->poses)
            numbers.push_back(int(std::lround(pose.translation().x / 0.01f)));
        return numbers;
    }

    std::unique_ptr<bv::TrackingEngineBackend> backend;
    ScriptedTracker* tracker = nullptr;
    CountingMapper* mapper = nullptr;
    CountingRelocalizer* relocalizer = nullptr;
    int frame = 0;
};

TEST_F(TrackingEngineBackendTest, OptionErrorsOfTheSetUp)
{
    struct Case {
        const char* name;
        Json overrides;
        Json engine;
        const char* error; // the exception's name; null: the set-up succeeds
    };
    const std::vector<Case> cases = {
        {"unknown override", Json(Json::object{{"k", Json(1)}}), engineOptions(), "OptionNotRecognizedException"},
        {"accumulator without the camera flag", Json(Json::object{{keys::kUseDepthFrameAccumulator, Json(true)}}),
         engineOptions(), "OptionMissingValueException"},
        {"accumulator with the camera flag", Json(Json::object{{keys::kUseDepthFrameAccumulator, Json(true)}}),
         withMember(engineOptions(), keys::kUseVisibleInsteadOfIOS, Json(true)), nullptr},
        {"engine flag missing", Json(), Json(Json::object{{key(keys::kSceneFolderKey), Json("")}}),
         "OptionMissingValueException"},
        {"unknown synthetic IMU option",
         Json(Json::object{{keys::kSyntheticErrors, Json(Json::object{{"imu", Json(Json::object{{"gyroNoise", Json(1)}})}})}}),
         engineOptions(), "OptionNotRecognizedException"},
        {"null over a null default", Json(Json::object{{key(keys::kMapperKey), Json()}}), engineOptions(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.error) {
            EXPECT_NO_THROW(setUp(c.overrides, c.engine));
            continue;
        }
        try {
            setUp(c.overrides, c.engine);
            ADD_FAILURE() << "no exception";
        } catch (const bv::exception& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
        }
    }
}

TEST_F(TrackingEngineBackendTest, MergedOptionsKeepTheDefaultsAndDropNullGroups)
{
    const Json merged = bv::TrackingEngineBackend::mergedOptions(
        Json(Json::object{{key(keys::kMapperKey), Json()}, {keys::kIntegrationInterval, Json(3)}}));
    EXPECT_FALSE(merged.hasMember(key(keys::kTrackerKey)));
    EXPECT_FALSE(merged.hasMember(key(keys::kMapperKey)));
    EXPECT_FALSE(merged.hasMember(key(keys::kKeyframeInferenceKey)));
    EXPECT_EQ(merged[keys::kIntegrationInterval].intValue(), 3);
    EXPECT_TRUE(merged[key(keys::kRelocalizerKey)].isObject());
    EXPECT_EQ(bv::TrackingEngineBackend::defaultOptions().objectItems().size(), 20u);
    try {
        bv::TrackingEngineBackend::mergedOptions(Json(Json::object{{"k", Json(1)}}));
        ADD_FAILURE() << "no exception";
    } catch (const bv::exception& error) {
        EXPECT_NE(std::string(error.what()).find("Option key `k' is not supported"), std::string::npos)
            << error.what();
    }
}

TEST_F(TrackingEngineBackendTest, SyntheticImuErrorsBecomeTheBiasTruth)
{
    const Json imu(Json::object{{"gyroBiasInDegreesPerSec", Json(Json::array{Json(1), Json(2), Json(3)})},
                                {"bodyAccelBiasInMetersPerSecSquared",
                                 Json(Json::array{Json(0.981), Json(0), Json(-1.962)})},
                                {"gyroPerAxisDeltaAngleDegrees", Json(Json::array{Json(10), Json(0), Json(0)})}});
    setUp(Json(Json::object{{keys::kSyntheticErrors, Json(Json::object{{"imu", imu}})}}));
    const auto& gyro = backend->statistics().syntheticGyroBias();
    const auto& accel = backend->statistics().syntheticAccelBias();
    const float expectedGyro[3] = {0.017453f, 0.034907f, 0.052360f};
    const float expectedAccel[3] = {-0.981f, 0.0f, 1.962f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(gyro[size_t(i)], expectedGyro[i], 1e-6f) << i;
        EXPECT_NEAR(accel[size_t(i)], expectedAccel[i], 1e-5f) << i;
    }
    ASSERT_NE(backend->syntheticImuErrors(), nullptr);
    const auto& axes = backend->syntheticImuErrors()->gyroAxes;
    EXPECT_NEAR(axes[0], 0.969846, 1e-6);
    EXPECT_NEAR(axes[1], 0.173648, 1e-6);
    EXPECT_NEAR(axes[2], -0.171010, 1e-6);

    setUp(Json());
    EXPECT_EQ(backend->syntheticImuErrors(), nullptr);
    EXPECT_TRUE(std::isnan(backend->statistics().syntheticGyroBias()[0]));
}

TEST_F(TrackingEngineBackendTest, WhatTheSetUpBuilds)
{
    setUp(Json());
    EXPECT_NE(backend->activeTracker(), nullptr);
    EXPECT_EQ(backend->mapper(), nullptr);
    EXPECT_EQ(backend->relocalizer(), nullptr);
    EXPECT_EQ(backend->keyframeInference(), nullptr);
    EXPECT_NE(backend->sceneMesh(), nullptr) << "a mesh of its own without the caller's";
    EXPECT_TRUE(backend->hasPlaneDetection()) << "periods 0 build a pipeline that is never asked";
    EXPECT_TRUE(backend->mappingEnabled());

    const Json negative(Json::object{{key(keys::kDepthRegionPeriodKey), Json(-1)},
                                     {key(keys::kFloorPeriodKey), Json(-1)},
                                     {key(keys::kWallPeriodKey), Json(-1)}});
    setUp(negative);
    EXPECT_FALSE(backend->hasPlaneDetection());

    // The scheduler reports to an observer of the tracker, installed on the scheduler.
    setUp(Json(Json::object{{key(keys::kKeyframeInferenceKey), Json(Json::object())}}));
    ASSERT_NE(backend->keyframeInference(), nullptr);
    ASSERT_NE(backend->keyframeObserver(), nullptr);
    EXPECT_EQ(backend->keyframeObserver()->tracker(), backend->activeTracker());

    // Without a scene and without mapping permitted, nothing is mapped.
    auto unmapped = std::make_unique<bv::TrackingEngineBackend>();
    unmapped->setTrackerFactory(
        [](const Json&, const Json&, const bv::TrackerBuildArgs&) { return std::make_unique<ScriptedTracker>(); });
    unmapped->setup(nullptr, engineOptions(), Json(), nullptr, false);
    EXPECT_FALSE(unmapped->mappingEnabled());
}

TEST_F(TrackingEngineBackendTest, IntegrationFollowsTheIntervalAndTheStatusGate)
{
    struct Case {
        const char* name;
        int32_t interval;
        std::vector<int32_t> statuses;
        bool regardless;
        std::vector<int> integrated;
        int32_t framesSinceIntegration;
    };
    const std::vector<Case> cases = {
        {"every third", 3, {4}, false, {1, 4, 7}, 1},
        {"every frame", 0, {4}, false, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
        {"doubtful status gated", 3, {3}, false, {}, 8},
        {"doubtful status regardless", 3, {3}, true, {1, 4, 7}, 1},
        {"failed frames skip", 2, {4, -1, -1, 4, 4, 4, 4, 4}, false, {1, 5, 7}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frame = 0;
        setUp(Json(Json::object{{key(keys::kMapperKey), Json(Json::object())},
                                {keys::kIntegrationInterval, Json(c.interval)}}),
              engineOptions(c.regardless));
        tracker->statuses = c.statuses;
        run(8);
        EXPECT_EQ(integratedFrames(), c.integrated);
        EXPECT_EQ(backend->framesSinceIntegration(), c.framesSinceIntegration);
        EXPECT_EQ(backend->processedFrames(), 8);
    }
}

TEST_F(TrackingEngineBackendTest, ANotReadyTrackerMovesNothing)
{
    setUp(Json(Json::object{{key(keys::kMapperKey), Json(Json::object())},
                            {keys::kRecordTrackingStateChanges, Json(true)}}));
    tracker->ready = false;
    EXPECT_EQ(run(3), std::vector<bool>(3, false));
    EXPECT_EQ(tracker->frames, 0);
    EXPECT_EQ(backend->processedFrames(), 0);
    EXPECT_EQ(backend->framesSinceIntegration(), 0);
    EXPECT_TRUE(mapper->poses.empty());
    EXPECT_EQ(backend->transitionLog()->size(), 0u);
    EXPECT_EQ(backend->statistics().frameTime().count, 0.0);
    EXPECT_EQ(backend->planeSchedule().counters()[0], 0);
}

// With a relocaliser group the relocaliser sees every frame twice: before tracking (a finished
// relocalisation for the tracker), after it (the frame set, with the relocalisation flag); its
// times are read after each frame. A not-ready tracker still gets the first call.
TEST_F(TrackingEngineBackendTest, TheRelocaliserSeesEveryFrame)
{
    setUp(Json(Json::object{{key(keys::kRelocalizerKey), Json(Json::object{{"any", Json(1)}})},
                            {keys::kSynchronousRelocalization, Json(true)}}));
    ASSERT_NE(relocalizer, nullptr);
    tracker->statuses = {4, -1, 4};
    run(3);
    EXPECT_EQ(relocalizer->applied, 3);
    EXPECT_EQ(relocalizer->frameSets, 3) << "failed frames too";
    EXPECT_TRUE(relocalizer->lastWait);
    EXPECT_TRUE(relocalizer->sawDepth);
    const std::array<double, 4>& times = backend->relocalizerTimes();
    EXPECT_EQ(times[0], 3.0);
    EXPECT_EQ(times[1], 2.0);
    EXPECT_TRUE(std::isnan(times[2]) && std::isnan(times[3])) << "no query yet";

    tracker->ready = false;
    run(1);
    EXPECT_EQ(relocalizer->applied, 4);
    EXPECT_EQ(relocalizer->frameSets, 3);

    setUp(Json());
    EXPECT_EQ(backend->relocalizer(), nullptr) << "an empty group makes none";
}

// Without an IMU, an accelerometer or a tracker's own gravity, the relocaliser orients a frame's
// features by the world's vertical axis (y) seen from the camera at the tracker's pose: the same
// for the same view, whatever the heading.
TEST_F(TrackingEngineBackendTest, WithoutGravityTheRelocaliserGetsTheWorldsVerticalInTheCamera)
{
    const float half = float(M_PI) / 180.0f / 2.0f; // radians per degree, halved for quaternions
    struct Case {
        const char* name;
        BVVector4<float> quaternion; // (x, y, z, w) of the camera's turn in the world
    };
    const Case cases[] = {
        {"level", {0, 0, 0, 1}},
        {"turned 70 degrees about the vertical", {0, std::sin(70 * half), 0, std::cos(70 * half)}},
        {"rolled 30 degrees about its optical axis", {0, 0, std::sin(30 * half), std::cos(30 * half)}},
        {"pitched 45 degrees", {std::sin(45 * half), 0, 0, std::cos(45 * half)}},
        {"turned about a slanted axis", {0.3f, 0.5f, -0.2f, 0.787401f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setUp(Json(Json::object{{key(keys::kRelocalizerKey), Json(Json::object{{"any", Json(1)}})}}));
        ASSERT_NE(relocalizer, nullptr);
        tracker->keepsMotionState = true;
        tracker->turn = Pose3f::fromTranslationAndQuaternion(BVVector3<float>{0, 0, 0}, c.quaternion);
        for (int i = 1; i <= 2; ++i) {
            const double time = 0.1 * i;
            auto colour = ColorFrameData::create();
            colour->allocatePlanes(8, 6);
            ImageMetadata metadata;
            metadata.timestamp = time;
            colour->setMetadata(metadata);
            Pose3f pose;
            ASSERT_TRUE(backend->processRgbdFrame(depthFrame(time), colour, pose));
        }
        // The world's y axis in camera axes: the inverse turn applied to it.
        const BVVector3<float> expected = tracker->turn.inversed() * BVVector3<float>{0, 1, 0};
        EXPECT_NEAR(relocalizer->lastGravity.x, expected.x, 1e-4f);
        EXPECT_NEAR(relocalizer->lastGravity.y, expected.y, 1e-4f);
        EXPECT_NEAR(relocalizer->lastGravity.z, expected.z, 1e-4f);
    }
}

// The multi-camera path: a pose without NaN is handed to the tracker with the frame; otherwise the
// frame is tracked. Frames are counted and logged at the first camera's time; a not-ready tracker
// moves nothing.
TEST_F(TrackingEngineBackendTest, MultiCameraFramesAreTrackedOrFedWithTheirPose)
{
    setUp(Json(Json::object{{keys::kRecordTrackingStateChanges, Json(true)}}));
    tracker->statuses = {4, -1};
    Pose3f pose;
    EXPECT_TRUE(backend->processMultiCameraFrame(multiCameraFrame(1.0), pose));
    EXPECT_FALSE(pose.hasNaN()) << "the tracked pose comes back";
    pose = Pose3f();
    EXPECT_FALSE(backend->processMultiCameraFrame(multiCameraFrame(2.0), pose));
    EXPECT_EQ(tracker->frames, 2);
    Pose3f given = Pose3f::fromTranslation(0.5f, 0.0f, 0.0f);
    EXPECT_TRUE(backend->processMultiCameraFrame(multiCameraFrame(3.0), given));
    EXPECT_EQ(tracker->fedPoses, 1);
    EXPECT_FLOAT_EQ(tracker->fedX, 0.5f);
    EXPECT_EQ(backend->processedFrames(), 3);
    const std::vector<bv::TrackingTransitionLog::Entry> entries = backend->transitionLog()->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].time, 1.0);
    EXPECT_EQ(entries[1].time, 2.0);
    EXPECT_EQ(entries[1].kind, bv::TrackingTransitionLog::kLost);

    tracker->ready = false;
    pose = Pose3f();
    EXPECT_FALSE(backend->processMultiCameraFrame(multiCameraFrame(4.0), pose));
    EXPECT_EQ(backend->processedFrames(), 3);
    EXPECT_FALSE(backend->processMultiCameraFrame(nullptr, pose));
}

// The multi-camera path times both of its relocaliser calls, from monitor level -2 up: once the
// apply samples span more than a second the feed record restarts (then the apply record), and the
// feed record alone never does. Without a relocaliser nothing is timed.
TEST_F(TrackingEngineBackendTest, TheMultiCameraPathTimesItsRelocaliserCalls)
{
    const int8_t savedLevel = bv::performanceMonitorLevel();
    struct LevelRestore {
        int8_t level;
        ~LevelRestore() { bv::setPerformanceMonitorLevel(level); }
    } restore{savedLevel};
    const Json withRelocalizer(Json::object{{key(keys::kRelocalizerKey), Json(Json::object{{"any", Json(1)}})}});

    struct Case {
        const char* name;
        int8_t level;
        bool relocalizer;
        double samples; // per record after two frames
    };
    const Case cases[] = {
        {"at the default level", 1, true, 2},
        {"at the probes' own level", int8_t(bv::RelocalizerTiming::kLevel), true, 2},
        {"below it", int8_t(bv::RelocalizerTiming::kLevel - 1), true, 0},
        {"without a relocaliser", 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::setPerformanceMonitorLevel(c.level);
        setUp(c.relocalizer ? withRelocalizer : Json());
        for (double time : {1.0, 1.1}) {
            Pose3f pose;
            EXPECT_TRUE(backend->processMultiCameraFrame(multiCameraFrame(time), pose));
        }
        const bv::RelocalizerTiming& timing = backend->relocalizerTiming();
        if (c.relocalizer) {
            EXPECT_EQ(relocalizer->applied, 2);
        }
        // Two frames: the apply samples' span stays below a second unless the machine stalled
        // between them, which restarts both records once.
        const bool restarted = c.samples > 0 && timing.apply.count == 0;
        EXPECT_EQ(timing.apply.count, restarted ? 0 : c.samples);
        EXPECT_EQ(timing.feed.count, restarted ? 1 : c.samples);
        if (c.samples > 0) {
            EXPECT_GE(timing.apply.minimum, 0.0);
            EXPECT_GE(timing.feed.minimum, 0.0);
        }
    }

    // Apply samples that began more than a second ago: the next frame restarts the feed record
    // before its own feed sample, then the apply record.
    bv::setPerformanceMonitorLevel(1);
    setUp(withRelocalizer);
    bv::RelocalizerTiming& timing = backend->relocalizerTiming();
    const double now = bv::timestampNowSeconds();
    timing.apply.addSample(now - 5.0, 0.001);
    for (int i = 0; i < 3; ++i)
        timing.feed.addSample(now - 5.0 + i, 0.001);
    Pose3f pose;
    EXPECT_TRUE(backend->processMultiCameraFrame(multiCameraFrame(2.0), pose));
    EXPECT_EQ(timing.apply.count, 0);
    EXPECT_EQ(timing.feed.count, 1);

    // The feed record on its own keeps every sample, however long they span.
    EXPECT_TRUE(backend->processMultiCameraFrame(multiCameraFrame(2.1), pose));
    EXPECT_EQ(timing.feed.count, 2);
}

// With the engine's depth correction on, a depth frame timed at mid-exposure is corrected by the
// tracker first and the corrected frame tracked; one the tracker does not correct, or one of
// another timing, is tracked as it came.
TEST_F(TrackingEngineBackendTest, DepthIsCorrectedByTheTrackerWhenAsked)
{
    setUp(Json(Json::object{{key(keys::kDepthCorrectionKey), Json(0.5)}}),
          withMember(engineOptions(), keys::kCorrectDepthWithTracker, Json(true)));
    auto timed = [](double time, double duration) {
        std::shared_ptr<DepthFrameData> frame = depthFrame(time);
        frame->metadata.depthSource = kDepthSourcePlain;
        frame->metadata.recordedTimestamp = time;
        frame->metadata.recordedExposureDuration = duration;
        return frame;
    };
    // The corrected depth is shown as "RS Corrected" from verbosity 2 on.
    struct DepthViews : bv::VisualLogSink {
        void showDepthImage(const bv::VisualImage& image, const std::string& label, float scale) override
        {
            views.push_back({label, image.width, scale});
        }
        struct View {
            std::string label;
            int32_t width;
            float scale;
        };
        std::vector<View> views;
    } sink;
    bv::VisualLogger& logger = bv::VisualLogger::instance();
    bv::VisualLogSink* const sinkBefore = logger.sink();
    const int verbosityBefore = logger.verbosity();
    logger.setSink(&sink);
    const auto correctedViews = [&sink] {
        int count = 0;
        for (const auto& view : sink.views)
            count += view.label == "RS Corrected";
        return count;
    };
    Pose3f pose;
    logger.setVerbosity(2);
    backend->processRgbdFrame(timed(1.0, 0.01), nullptr, pose); // mid-exposure timing
    EXPECT_EQ(correctedViews(), 1);
    backend->processRgbdFrame(timed(2.0, 0.0), nullptr, pose);  // start-of-exposure timing
    EXPECT_EQ(correctedViews(), 1) << "no correction, no view";
    logger.setVerbosity(1);
    backend->processRgbdFrame(timed(4.0, 0.01), nullptr, pose);
    EXPECT_EQ(correctedViews(), 1) << "below verbosity 2";
    logger.setVerbosity(2);
    tracker->corrects = false;
    backend->processRgbdFrame(timed(3.0, 0.01), nullptr, pose);
    EXPECT_EQ(correctedViews(), 1) << "a failed correction shows nothing";
    logger.setSink(sinkBefore);
    logger.setVerbosity(verbosityBefore);
    for (const auto& view : sink.views)
        if (view.label == "RS Corrected") {
            EXPECT_EQ(view.scale, 0.001f);
            EXPECT_GT(view.width, 0);
        }
    EXPECT_EQ(tracker->trackedTimes, (std::vector<double>{1001.0, 2.0, 1004.0, 3.0}));
    EXPECT_EQ(tracker->corrections, (std::vector<float>{0.5f, 0.5f, 0.5f}));

    setUp(Json());
    backend->processRgbdFrame(timed(1.0, 0.01), nullptr, pose);
    EXPECT_TRUE(tracker->corrections.empty()) << "off unless the engine options ask";
}

TEST_F(TrackingEngineBackendTest, TrackedPosesSkipFailedFrames)
{
    setUp(Json());
    tracker->statuses = {4, -1, 4};
    EXPECT_EQ(run(3), (std::vector<bool>{true, false, true}));
    ASSERT_EQ(backend->trackedPoses().size(), 2u);
    EXPECT_FLOAT_EQ(backend->trackedPoses()[1].translation().x, 0.03f);
}

TEST_F(TrackingEngineBackendTest, PlaneCountersRunWithoutASparseTrackerToAskFor)
{
    // A tracker of another kind has no sparse map to take planes from: nothing is requested, so
    // no counter is reset.
    setUp(Json(Json::object{{key(keys::kDepthRegionPeriodKey), Json(2)},
                            {key(keys::kFloorPeriodKey), Json(0)},
                            {key(keys::kWallPeriodKey), Json(3)}}));
    ASSERT_TRUE(backend->hasPlaneDetection());
    run(5);
    EXPECT_EQ(backend->planeSchedule().counters(), (std::array<int32_t, 3>{{5, 5, 5}}));
    EXPECT_FALSE(backend->planeDetectionPipeline()->busy());
}

// Without a sparse tracker the engine's listener goes to the pipeline; a restart builds a new
// pipeline from the same settings.
TEST_F(TrackingEngineBackendTest, PlaneListenerRestartAndSwitch)
{
    struct Listener : bv::layout::PlaneDetectionListener {
        void planeAdded(const bv::layout::DetectedPlane&) override {}
        void planeUpdated(const bv::layout::DetectedPlane&) override {}
        void planeRemoved(const bv::layout::DetectedPlane&) override {}
    } listener;
    setUp(Json(Json::object{{key(keys::kDepthRegionPeriodKey), Json(1)}}));
    const bv::layout::PlaneDetectionPipeline* before = backend->planeDetectionPipeline();
    ASSERT_NE(before, nullptr);
    backend->setPlaneListener(&listener);
    const int32_t detector = before->settings().detectorKind;
    EXPECT_EQ(detector, 1) << "depth regions without a sparse tracker";
    backend->restartPlaneDetection();
    ASSERT_NE(backend->planeDetectionPipeline(), nullptr);
    EXPECT_EQ(backend->planeDetectionPipeline()->settings().detectorKind, detector);

    setUp(Json(Json::object{{key(keys::kDepthRegionPeriodKey), Json(-1)},
                            {key(keys::kFloorPeriodKey), Json(-1)},
                            {key(keys::kWallPeriodKey), Json(-1)}}));
    backend->setPlaneListener(&listener); // no pipeline: nothing to do
    backend->restartPlaneDetection();
    EXPECT_FALSE(backend->hasPlaneDetection());
}

TEST_F(TrackingEngineBackendTest, TheAccumulatorHandsOnAKeyframeAfterFiveFrames)
{
    setUp(Json(Json::object{{key(keys::kMapperKey), Json(Json::object())},
                            {keys::kUseDepthFrameAccumulator, Json(true)}}),
          withMember(engineOptions(), keys::kUseVisibleInsteadOfIOS, Json(false)));
    run(4);
    EXPECT_EQ(backend->accumulatedKeyframes(), 0);
    EXPECT_TRUE(mapper->poses.empty());
    run(7);
    EXPECT_EQ(backend->accumulatedKeyframes(), 2);
    ASSERT_EQ(mapper->poses.size(), 2u);
    EXPECT_FLOAT_EQ(mapper->poses[0].translation().x, 0.01f) << "a keyframe is seen from its first frame";
}

TEST_F(TrackingEngineBackendTest, TheTransitionLogWritesTheFirstFrameAndEveryChange)
{
    setUp(Json(Json::object{{keys::kRecordTrackingStateChanges, Json(true)}}));
    tracker->statuses = {4, 4, 2, 2, 4, -1};
    run(6);
    std::vector<int32_t> kinds;
    for (const bv::TrackingTransitionLog::Entry& entry : backend->transitionLog()->entries())
        kinds.push_back(entry.kind);
    EXPECT_EQ(kinds, (std::vector<int32_t>{1, 2, 1, 2}));

    setUp(Json());
    tracker->statuses = {4, 2};
    run(2);
    EXPECT_EQ(backend->transitionLog()->size(), 0u) << "not recorded unless asked";
}

TEST_F(TrackingEngineBackendTest, StatisticsCarryTheFrameCountTheMeanTimeAndTheBiasErrors)
{
    const Json imu(Json::object{{"gyroBiasInDegreesPerSec", Json(Json::array{Json(1), Json(2), Json(3)})}});
    setUp(Json(Json::object{{keys::kCollectImuFusionStatistics, Json(true)},
                            {keys::kSyntheticErrors, Json(Json::object{{"imu", imu}})}}));
    run(4);
    MetricsRegistry registry;
    ASSERT_TRUE(backend->addTrackingStatistics(&registry));
    EXPECT_EQ(registry.doubleValue("stmsNumProcessedFrames"), 4.0);
    EXPECT_GE(registry.doubleValue("averageTimePerFrame"), 0.0);
    for (const char* series : bv::kImuFusionBiasErrorSeries) {
        ASSERT_TRUE(registry.hasPairSeries(series)) << series;
        EXPECT_EQ(registry.pairSeries(series).size(), 4u) << series;
        // The scripted tracker estimates no bias: every error is NaN, and so is the median.
        EXPECT_TRUE(std::isnan(registry.doubleValue(bv::medianMetricName(series)))) << series;
    }
    EXPECT_FALSE(backend->addTrackingStatistics(nullptr));

    setUp(Json());
    MetricsRegistry none;
    EXPECT_FALSE(backend->addTrackingStatistics(&none));
}

// A scene folder named by the engine options loads at set-up: a mesh alone leaves mapping on, a
// tracker state makes it a scene (mapping off for the back end and the tracker, nothing
// integrated); a reset reloads it or forgets it.
TEST_F(TrackingEngineBackendTest, TheEngineOptionsSceneFolderLoadsAtSetUp)
{
    kvtest::ScratchFolder scratch{"tracking-backend-scene"};
    const std::filesystem::path folder = scratch.path();
    bv::BigMesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.faces = {{0, 1, 2}};
    std::string error;
    ASSERT_TRUE(mesh.writePly((folder / "mesh.ply").string(), false, &error)) << error;

    const Json mapped(Json::object{{key(keys::kMapperKey), Json(Json::object())}});
    const Json engine = withMember(engineOptions(), key(keys::kSceneFolderKey), Json(folder.string()));
    setUp(mapped, engine);
    EXPECT_FALSE(backend->isSceneLoaded());
    EXPECT_TRUE(backend->mappingEnabled());
    EXPECT_EQ(backend->sceneMesh()->faces.size(), 1u) << "the mesh is loaded all the same";

    scenetest::writeStateFile((folder / "tracker.dat").string());
    setUp(mapped, engine);
    EXPECT_TRUE(backend->isSceneLoaded());
    EXPECT_FALSE(backend->mappingEnabled());
    EXPECT_FALSE(tracker->mappingFlag);
    EXPECT_EQ(tracker->statesLoaded, 1);
    run(3);
    EXPECT_TRUE(mapper->poses.empty()) << "nothing is integrated into a loaded scene";

    backend->reset(true);
    EXPECT_EQ(tracker->statesLoaded, 2);
    EXPECT_TRUE(backend->isSceneLoaded());
    backend->reset(false);
    EXPECT_FALSE(backend->isSceneLoaded());
    backend->reset(true);
    EXPECT_EQ(tracker->statesLoaded, 2) << "a forgotten scene is not reloaded";

    const bv::SceneLoadResult missing = backend->loadScene((folder / "absent").string());
    EXPECT_FALSE(missing.mesh || missing.trainingKeyframes || missing.trackerState || missing.relocalizer);
    EXPECT_FALSE(backend->isSceneLoaded());
}

// With a sparse tracker from the factory: the preprocessing record carries the sparse tracker's
// needs, and plane detection takes the room layout from its map rather than depth regions.
TEST(TrackingEngineBackendSparse, TheSparseTrackersNeedsReachTheSetUp)
{
    bv::TrackingEngineBackend backend;
    const Json engine = withMember(engineOptions(), key(bv::trackersettext::kEngineImuDisabled), Json(true));
    backend.setup(nullptr, engine,
                  Json(Json::object{{key(keys::kTrackerKey),
                                     Json(Json::object{{bv::trackeropt::kPreset,
                                                        Json(key(bv::trackersettext::kSparseTrackerPreset))}})},
                                    {key(keys::kDepthRegionPeriodKey), Json(2)},
                                    {key(keys::kFloorPeriodKey), Json(0)},
                                    {key(keys::kWallPeriodKey), Json(3)}}),
                  nullptr, true);
    ASSERT_NE(backend.sparseTracker(), nullptr);
    PreprocessorConfig config;
    ASSERT_FALSE(config.gpuFeatureStage);
    backend.configurePreprocessorPipeline(config);
    EXPECT_TRUE(config.gpuFeatureStage);
    EXPECT_TRUE(config.downscaleWideImages);
    ASSERT_NE(backend.planeDetectionPipeline(), nullptr);
    EXPECT_EQ(backend.planeDetectionPipeline()->settings().detectorKind, 0) << "the map plane detector";

    // Periods (2, 0, 3): a kind asked for on a frame has its counter at 1 after it. Kind 1 is
    // never asked for.
    const std::vector<std::vector<int>> asked = {{0, 2}, {}, {0}, {2}, {0}};
    for (size_t f = 0; f < asked.size(); ++f) {
        SCOPED_TRACE(f + 1);
        Pose3f pose;
        backend.processRgbdFrame(depthFrame(0.1 * double(f + 1)), nullptr, pose);
        std::vector<int> counted;
        for (int kind : {0, 2})
            if (backend.planeSchedule().counters()[size_t(kind)] == 1)
                counted.push_back(kind);
        EXPECT_EQ(counted, asked[f]);
    }
    EXPECT_EQ(backend.planeSchedule().counters()[1], 5);

    // Switched off, nothing is asked for: kind 0, due on frame 7, keeps counting.
    backend.setPlaneDetectionEnabled(false);
    for (int f = 6; f <= 7; ++f) {
        Pose3f pose;
        backend.processRgbdFrame(depthFrame(0.1 * f), nullptr, pose);
    }
    EXPECT_EQ(backend.planeSchedule().counters()[0], 3);
}

} // namespace
