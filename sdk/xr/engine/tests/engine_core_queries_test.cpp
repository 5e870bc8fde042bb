// The engine core's HUD page and queries on a scripted back end: the page's keys and values in
// order, pose prediction and the predicted window, the last pose per frame kind, the room
// layout, the sparse-map dump, the maps and the rendered mesh without the back ends they need.

#include "HudRecorder.h"
#include "ScriptedEngineBackend.h"
#include "SparseEngineBackend.h"

#include "xr/engine/PontraEngineCore.h"

#include "frames/depth/DepthFrameData.h"
#include "frames/mesh/BigMesh.h"
#include "inference/layout/PlaneDetector.h"
#include "slam/tracker/SparseTrackerBuilder.h"
#include "tracking/composite/TrackerWrapper.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionSet.h"
#include "tracking/dense/config/TrackerOptionWords.h"
#include "xr/engine/EngineDefaultOptions.h"
#include "xr/engine/PredictionWindow.h"

#include "SparseEngineBackend.h"

#include "kvtest/CalibrationRegistryScope.h"
#include "kvtest/ScratchFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using PE::PontraEngineCore;
using xrenginetest::ScriptedBackend;

// Builds the core by writing its state directly instead of calling an initialise method, so each
// test starts from a tracking back end of kind 1 in mode 7 and swaps in only what it needs. A test
// that replaces trackingBackend destroys the scripted one, so backend and tracker() must not be
// used after that.
class EngineCoreQueries : public ::testing::Test
{
protected:
    EngineCoreQueries()
    {
        core.setup.backendKind = 7;
        auto owned = std::make_unique<ScriptedBackend>();
        // The raw pointer has to be taken before the move below, which leaves owned null.
        backend = owned.get();
        core.state().trackingBackend = std::move(owned);
        core.state().backendKind = 1;
    }
    xrenginetest::ScriptedTracker& tracker() { return backend->tracker; }
    // Drives one whole frame call for its side effects; the result and the pose are dropped. Each
    // call passes the same colour time of 1.0, so repeated frames do not advance the stream.
    void frame()
    {
        Pose3f pose;
        core.provideRgbdFrame(std::make_shared<DepthFrameData>(), xrenginetest::colourFrame(64, 1.0), pose);
    }

    // Declared ahead of the core, so it is constructed before it and outlives it on destruction.
    kvtest::CalibrationRegistryScope registry; // the page reads the latest extrinsic record
    PontraEngineCore core;
    ScriptedBackend* backend = nullptr;
};

// Checks the page in three states: fresh, with a calibration record and a temperature, and
// silenced. Each block creates its recorder before calling frame(), because the lines are written
// during the frame call.
TEST_F(EngineCoreQueries, HudPageKeysInOrder)
{
    tracker().fusionReady = true;
    {
        xrenginetest::HudRecorder hud(1);
        frame();
        const std::vector<xrenginetest::HudLine> lines = hud.lines();
        // Comparing the whole vector pins the order and also fails on an extra key, such as the
        // bias lines that a wrapped tracker adds.
        EXPECT_EQ(xrenginetest::hudKeys(lines), (std::vector<std::string>{"sensorFusionIsInitialized", "motionIsInitialized",
                                                           "Scale Accuracy", "Tracker", "IMU Extrinsics",
                                                           "Post-tracker UKF Filter", "Accel Temperature",
                                                           "Tracker Accuracy", "Tracker Hints"}));
        EXPECT_EQ(xrenginetest::hudValue(lines, "sensorFusionIsInitialized"), "ON");
        EXPECT_EQ(xrenginetest::hudValue(lines, "motionIsInitialized"), "ON");
        EXPECT_EQ(xrenginetest::hudValue(lines, "Scale Accuracy"), "100 %");
        EXPECT_EQ(xrenginetest::hudValue(lines, "Tracker"), PE::engineModeName(7, false));
        // No extrinsic record has been published by this test yet, so the page shows its error
        // text instead of a transform.
        EXPECT_EQ(xrenginetest::hudValue(lines, "IMU Extrinsics"), "ERROR: NOT FOUND");
        EXPECT_EQ(xrenginetest::hudValue(lines, "Post-tracker UKF Filter"), "OFF");
        for (const auto& line : lines)
            EXPECT_EQ(line.window, "PontraEngine HUD");
    }
    {
        // A published record shows its first transform; a temperature arrives with the IMU.
        DeviceCalibrationRecord record;
        record.slot = kSlotVive;
        record.kind = kImuExtrinsicsRecordKind;
        record.firstPose = Pose3f::fromTranslation(0.0f, 0.5f, 0.0f);
        // Publishing has to precede the frame, as the page looks the record up while it is being
        // written.
        DeviceCalibrationRegistry::instance().publish(record);
        KV::ImuEventRecord sample;
        sample.values.temperature = 36.25;
        core.provideAccelData(KV::makeAccelerometerEvent(sample));
        // Only the ready flag changes here, which is what turns motionIsInitialized from ON to OFF
        // below.
        tracker().ready = false;
        xrenginetest::HudRecorder hud(1);
        frame();
        EXPECT_EQ(xrenginetest::hudValue(hud.lines(), "IMU Extrinsics"), poseToString(record.firstPose));
        EXPECT_EQ(xrenginetest::hudValue(hud.lines(), "Accel Temperature"), "36.250");
        EXPECT_EQ(xrenginetest::hudValue(hud.lines(), "motionIsInitialized"), "OFF");
    }
    {
        xrenginetest::HudRecorder quiet(0);
        frame();
        EXPECT_TRUE(quiet.lines().empty()) << "verbosity 0";
    }
}

// With a wrapper as the active tracker the page gains three lines, the two biases and
// imuFromFrame, between the filter's switch and the temperature.
TEST_F(EngineCoreQueries, HudPageOfATrackerWrapper)
{
    bv::TrackerWrapperOptions options;
    options.usePostTrackingFilter = false;
    class WrapperBackend : public bv::EngineBackend
    {
    public:
        explicit WrapperBackend(const bv::TrackerWrapperOptions& o)
            : wrapper(std::make_unique<bv::Tracker>(), o, bv::WrapperFilterFactory())
        {
        }
        // The accessor is const but hands out a mutable tracker, hence the cast on the member.
        bv::Tracker* activeTracker() const override { return const_cast<bv::TrackerWrapper*>(&wrapper); }
        bv::TrackerWrapper wrapper;
    };
    // This assignment frees the fixture's scripted back end; the rest of the test reaches the
    // tracker through the core alone.
    core.state().trackingBackend = std::make_unique<WrapperBackend>(options);
    ASSERT_TRUE(core.setVisualInertialFilterDisabledForTesting(true));
    xrenginetest::HudRecorder hud(1);
    frame();
    const std::vector<std::string> keys = xrenginetest::hudKeys(hud.lines());
    const std::vector<std::string> filterKeys{"Post-tracker UKF Filter", "UKF Gyro Bias", "UKF Accel Bias",
                                              "UKF imuFromFrame", "Accel Temperature"};
    // Guards the iterator arithmetic below: begin() + 10 on a shorter list would be undefined
    // behaviour, so the test must stop here.
    ASSERT_GE(keys.size(), 10u);
    // Positions 0 to 4 hold the same five leading lines as the plain page, from
    // sensorFusionIsInitialized to IMU Extrinsics; the filter's block starts at 5.
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 5, keys.begin() + 10), filterKeys);
    EXPECT_EQ(xrenginetest::hudValue(hud.lines(), "Post-tracker UKF Filter"), "OFF");
    // The comparison is textual, so the expected string comes from the same formatter applied to
    // an inverted double-precision identity.
    EXPECT_EQ(xrenginetest::hudValue(hud.lines(), "UKF imuFromFrame"), poseToString(Pose3d::identity().inversed()));
}

TEST_F(EngineCoreQueries, PredictionAndThePredictedWindow)
{
    PontraEngineCore bare;
    bv::StateQuery query;
    query.time = 1.0;
    bv::StateQueryAnswer answer;
    EXPECT_FALSE(bare.predictCameraPose(query, answer, false)) << "before initialise";

    EXPECT_FALSE(core.predictCameraPose(query, answer, false)) << "the tracker has no answer";
    // The scripted answer puts the query's time into the x translation, so each stored pose shows
    // which query produced it.
    tracker().answer = [](const bv::StateQuery& q, bv::StateQueryAnswer& out) {
        out.state.pose = Pose3f::fromTranslation(float(q.time), 0.0f, 0.0f);
        out.state.frameId = 0;
        out.status.time = q.time;
        return true;
    };
    const TrackingSampleLog& window = core.state().predictedWindow;
    // Recorded queries (the public layer's) stay out of the window.
    EXPECT_TRUE(core.predictCameraPose(query, answer, true));
    EXPECT_FLOAT_EQ(answer.state.pose.m[9], 1.0f);
    EXPECT_TRUE(window.samples.empty());
    // 0.004 s after a sample is too close; 0.005 s is enough.
    for (double t : {1.0, 1.004, 1.005, 1.0051})
    {
        query.time = t;
        EXPECT_TRUE(core.predictCameraPose(query, answer, false));
    }
    ASSERT_EQ(window.samples.size(), 2u);
    EXPECT_DOUBLE_EQ(window.samples[0].colorTime, 1.0);
    EXPECT_DOUBLE_EQ(window.samples[1].colorTime, 1.005);
    EXPECT_FLOAT_EQ(window.samples[1].pose.pose.m[9], 1.005f);

    // The window stops at 60000 samples; the queries still answer.
    for (int i = 2; i < int(PE::kMaxPredictedSamples) + 10; ++i) {
        query.time = 2.0 + 0.01 * i;
        ASSERT_TRUE(core.predictCameraPose(query, answer, false));
    }
    EXPECT_EQ(window.samples.size(), PE::kMaxPredictedSamples);
}

// The expected pose is the last pose, moved by the requested kind's transform and by the inverse
// of the state's own. For state 2 and request 1 that is x = 1, y = +1 and z = -1. Shifts commute,
// so the table proves which transforms enter and with what sign, but not their order.
TEST_F(EngineCoreQueries, LastPosePerFrameKind)
{
    PontraEngineCore bare;
    EXPECT_TRUE(bare.lastWorldFromCamera(0).hasNaN()) << "no tracker";

    // P, E1 and E2 are shifts along x, y and z: each entry's translation tells the composition.
    const Pose3f p = Pose3f::fromTranslation(1.0f, 0.0f, 0.0f);
    tracker().lastState.pose = p;
    tracker().lastState.frameTransform1 = Pose3f::fromTranslation(0.0f, 1.0f, 0.0f);
    tracker().lastState.frameTransform2 = Pose3f::fromTranslation(0.0f, 0.0f, 1.0f);
    struct Case {
        int32_t state, requested;
        bool set;
        float x, y, z;
    };
    // Equal kinds cancel, even 3 with 3, while 3 paired with 0 gives no pose. Request 4 adds the z
    // shift just as request 2 does, and state 4 takes off the y shift just as state 1 does.
    const Case cases[] = {
        {0, 0, true, 1, 0, 0},   {1, 0, true, 1, -1, 0}, {2, 0, true, 1, 0, -1}, {0, 1, true, 1, 1, 0},
        {2, 1, true, 1, 1, -1},  {4, 1, true, 1, 0, 0},  {0, 2, true, 1, 0, 1},  {1, 4, true, 1, -1, 1},
        {3, 3, true, 1, 0, 0},   {0, 3, false, 0, 0, 0}, {3, 0, false, 0, 0, 0}, {0, 5, false, 0, 0, 0},
        {-1, 0, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " requested " << c.requested);
        tracker().lastState.frameId = c.state;
        const Pose3f out = core.lastWorldFromCamera(c.requested);
        if (!c.set) {
            // Every entry is checked, so a pose that is only partly NaN fails too.
            for (float v : out.m)
                EXPECT_TRUE(std::isnan(v));
            continue;
        }
        EXPECT_FLOAT_EQ(out.m[9], c.x);
        EXPECT_FLOAT_EQ(out.m[10], c.y);
        EXPECT_FLOAT_EQ(out.m[11], c.z);
    }
}

TEST_F(EngineCoreQueries, RoomLayoutPlanes)
{
    // The list starts with two entries so that the refusal can be seen to empty it.
    std::vector<PE::RoomLayoutPlane> planes(2);
    EXPECT_FALSE(core.getRoomLayoutPlanes(planes)) << "no recorder";
    EXPECT_TRUE(planes.empty());

    core.state().roomLayoutRecorder = std::make_unique<PE::RoomLayoutRecorder>();
    frame();
    planes.resize(1);
    EXPECT_FALSE(core.getRoomLayoutPlanes(planes)) << "no plane detected yet";
    EXPECT_TRUE(planes.empty());

    // A plane reported between frames is folded in by the next frame.
    bv::layout::DetectedPlane floor(bv::layout::PlaneKind::Floor);
    floor.id = 3;
    floor.plane = {{0.0, 1.0, 0.0, 1.5}};
    // planeAdded only hands the plane to the recorder; the query keeps answering false until a
    // frame call has taken it in.
    core.state().roomLayoutRecorder->planeAdded(floor);
    EXPECT_FALSE(core.getRoomLayoutPlanes(planes)) << "not before the frame";
    frame();
    ASSERT_TRUE(core.getRoomLayoutPlanes(planes));
    ASSERT_EQ(planes.size(), 1u);
    EXPECT_EQ(planes[0].kind, 1);
    EXPECT_DOUBLE_EQ(planes[0].equation[3], 1.5);
}

// The refusals treat their outputs differently, and callers may depend on it: the line query
// empties its list, while the dense map query leaves the caller's mesh as it was.
TEST_F(EngineCoreQueries, QueriesWithoutTheBackEndsTheyNeed)
{
    kvtest::ScratchFolder scratch("engine-core-queries");
    const std::string path = (scratch.path() / "sparse.ply").string();
    EXPECT_FALSE(core.dumpSparseMapToFile(path)) << "a dense tracker has no sparse map";
    EXPECT_FALSE(std::filesystem::exists(path));

    std::vector<std::array<std::array<float, 3>, 2>> segments(3);
    EXPECT_FALSE(core.getGlobalSparseLineMap(segments));
    EXPECT_TRUE(segments.empty());

    bv::BigMesh mesh;
    mesh.vertices.push_back({1.0f, 2.0f, 3.0f});
    EXPECT_FALSE(core.getDenseMap(mesh)) << "no live back end";
    EXPECT_EQ(mesh.vertices.size(), 1u) << "output untouched";

    EXPECT_FALSE(core.roomLayoutCameraIntrinsics().isValid()) << "no sparse world";
    EXPECT_TRUE(core.roomLayoutCameraPose().hasNaN());

    EXPECT_EQ(core.renderedMapMesh(), nullptr) << "a back end without renderer";
    PontraEngineCore bare;
    EXPECT_EQ(bare.renderedMapMesh(), nullptr);
    EXPECT_EQ(bare.performanceMetrics(), -1);
    EXPECT_TRUE(std::isnan(bare.internalState().frameTime));
    EXPECT_TRUE(std::isnan(bare.internalState().translationErrors[0]));
    EXPECT_EQ(bare.trackerStatusBlock(), bv::TrackerStatusDetails());
}

} // namespace

namespace {

using xrenginetest::SparseBackend;

TEST_F(EngineCoreQueries, SparseMapQueries)
{
    core.state().trackingBackend = std::make_unique<SparseBackend>();
    ASSERT_NE(core.state().activeBackend()->sparseTracker(), nullptr);
    kvtest::ScratchFolder scratch("engine-core-sparse-map");
    const std::string path = (scratch.path() / "sparse.ply").string();
    // No frame has been tracked, yet the dump succeeds and writes a file with a header, so an
    // empty map is not an error.
    EXPECT_TRUE(core.dumpSparseMapToFile(path));
    std::ifstream in(path);
    std::string magic, format;
    std::getline(in, magic);
    std::getline(in, format);
    EXPECT_EQ(magic, "ply");
    // Searching backwards from position 0 makes this a test for a prefix; the rest of the line is
    // left open.
    EXPECT_EQ(format.rfind("format ascii", 0), 0u) << format;

    std::vector<std::array<std::array<float, 3>, 2>> segments(2);
    EXPECT_FALSE(core.getGlobalSparseLineMap(segments)) << "no line mapped yet";
    EXPECT_TRUE(segments.empty());
    EXPECT_FALSE(core.roomLayoutCameraIntrinsics().isValid()) << "no frame yet";
    EXPECT_TRUE(core.roomLayoutCameraPose().hasNaN());
    xrenginetest::HudRecorder hud(1);
    // The page is written directly, without frame(), so that the sparse tracker stays in its state
    // from before any frame.
    core.updateHud();
    // The scale accuracy is the sparse tracker's inertial progress, unknown before a frame.
    EXPECT_EQ(xrenginetest::hudValue(hud.lines(), "Scale Accuracy"), "NaN %");
}

// The usage hint reaches the sparse tracker's usage flag; values outside -1 to 1 change nothing.
TEST_F(EngineCoreQueries, UsageHintSetsTheSparseTrackersFlag)
{
    // The fixture's scripted back end is still installed at this point, so the call merely has to
    // return.
    core.setUsageHint(1); // no back end: nothing to set, no failure
    core.state().trackingBackend = std::make_unique<SparseBackend>();
    bv::SparseTracker& sparse = *core.state().activeBackend()->sparseTracker();
    // The flag starts out true, which also shows that the earlier hint of 1 was not kept for the
    // new back end, since 1 clears the flag.
    EXPECT_TRUE(sparse.usageFlag());
    const struct {
        int32_t hint;
        // A hint of 1 clears the flag, while 0 and -1 set it. The out-of-range 2 and -2 each
        // follow a 1, so a hint wrongly taken as 0 or -1 would show as true.
        bool flag;
    } steps[] = {{1, false}, {2, false}, {-1, true}, {1, false}, {-2, false}, {0, true}};
    for (const auto& step : steps) {
        core.setUsageHint(step.hint);
        EXPECT_EQ(sparse.usageFlag(), step.flag) << step.hint;
    }
}

} // namespace
