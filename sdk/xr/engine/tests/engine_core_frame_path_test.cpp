// What the engine core's frame path does around the back end's track call: the depth keyframe
// model it keeps for an attached scene renderer, the live back end's own frame path and initial
// pose in the live kind, and the sparse tracker's values on the HUD and in the prediction-quality
// vectors.

#include "HudRecorder.h"
#include "ScriptedEngineBackend.h"
#include "SparseEngineBackend.h"

#include "xr/engine/PontraEngineCore.h"

#include "engine/tests/LiveBackendRig.h"

#include "render/renderer/SceneMeshRenderer.h"
#include "slam/records/Frame.h"
#include "slam/world/World.h"
#include "tracking/dense/accumulation/DenseKeyframeModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace engine_core_frame_path_test {

using PE::PontraEngineCore;
using xrenginetest::ScriptedBackend;

bool samePose(const Pose3f& a, const Pose3f& b)
{
    for (int i = 0; i < 12; ++i)
        if (!(std::fabs(a.m[i] - b.m[i]) <= 1e-6f))
            return false;
    return true;
}

// A tracking-kind core over a scripted back end with the depth keyframe model of a set-up; the
// scene renderer is attached when the case asks for one (it has no GL context here, so its
// textures are not refreshed).
struct KeyframeCore {
    explicit KeyframeCore(bool attachRenderer)
    {
        core.setup.backendKind = 7;
        auto owned = std::make_unique<ScriptedBackend>();
        backend = owned.get();
        core.state().trackingBackend = std::move(owned);
        core.state().backendKind = 1;
        core.state().depthKeyframeModel = std::make_unique<DenseKeyframeModel>();
        if (attachRenderer)
            core.state().sceneRenderer = &renderer;
    }
    bool frame(bool result, const Pose3f& pose, double t)
    {
        backend->tracker.trackResult = result;
        backend->tracker.trackedPose = pose;
        Pose3f out;
        return core.provideRgbdFrame(liverig::depthFrame(t), nullptr, out);
    }
    DenseKeyframeModel& model() { return *core.state().depthKeyframeModel; }

    bv::SceneMeshRenderer renderer;
    PontraEngineCore core;
    ScriptedBackend* backend = nullptr;
};

TEST(EngineCoreFramePath, TrackedFramesFuseIntoTheDepthKeyframeModel)
{
    struct Step {
        bool tracked;
        float yawDegrees; // NaN: the tracker gives no pose
        bool active;
        int32_t frames;
        float keyframeYaw; // the model's pose; NaN when inactive
    };
    const Step steps[] = {
        {true, 0.0f, true, 1, 0.0f},    // the first frame starts the keyframe
        {true, 8.0f, true, 2, 0.0f},    // 8 degrees away: fused
        {true, 10.5f, true, 1, 10.5f},  // beyond 10 degrees: a new keyframe from this frame
        {true, 18.0f, true, 2, 10.5f},  // 7.5 degrees from the new keyframe
        {false, 18.0f, false, 0, NAN},  // not tracked: the keyframe ends
        {true, 40.0f, true, 1, 40.0f},  // without a keyframe no angle applies
        {true, NAN, false, 0, NAN},     // tracked to no pose: nothing fused, the keyframe ends
    };
    KeyframeCore kc(true);
    double t = 1.0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.yawDegrees);
        const Pose3f pose = std::isnan(step.yawDegrees) ? Pose3f() : liverig::yawPose(step.yawDegrees, 0.1f);
        EXPECT_EQ(kc.frame(step.tracked, pose, t += 0.1), step.tracked);
        std::lock_guard<std::mutex> lock(kc.model().mutex());
        EXPECT_EQ(kc.model().active(), step.active);
        EXPECT_EQ(kc.model().frameCount(), step.frames);
        if (std::isnan(step.keyframeYaw))
            EXPECT_TRUE(kc.model().pose().hasNaN());
        else
            EXPECT_TRUE(samePose(kc.model().pose(), liverig::yawPose(step.keyframeYaw, 0.1f)));
    }

    // Frames without depth pixels, or without a depth frame at all, are handled safely: an empty
    // payload (no image: its tracker judges it) starts an empty keyframe; a missing one is not
    // tracked, has no pose, and ends the keyframe.
    kc.backend->tracker.trackedPose = Pose3f::identity();
    Pose3f out;
    EXPECT_TRUE(kc.core.provideRgbdFrame(std::make_shared<DepthFrameData>(), nullptr, out));
    EXPECT_TRUE(kc.model().active());
    EXPECT_FALSE(kc.core.provideRgbdFrame(nullptr, nullptr, out));
    EXPECT_TRUE(out.hasNaN());
    EXPECT_FALSE(kc.model().active());

    // Without an attached scene renderer the model is left alone.
    KeyframeCore bare(false);
    EXPECT_TRUE(bare.frame(true, Pose3f::identity(), 1.0));
    EXPECT_FALSE(bare.model().active());
}

TEST(EngineCoreFramePath, LiveKindTracksThroughTheLiveBackEnd)
{
    bv::LiveBackendOptions options;
    options.trackOnDownsampledColor = true;
    liverig::TrackerScript script;
    script.pose = [](int32_t frame) { return liverig::yawPose(float(frame), 0.0f, 0.0f, 0.5f); };
    liverig::LiveRig rig(options, script);
    liverig::ScriptedTracker* tracker = rig.tracker;
    ASSERT_NE(tracker, nullptr);
    // Without IMU the tracker is ready from the start.
    tracker->configure(false, false, 0, true, false);

    PontraEngineCore core;
    core.setup.backendKind = 6;
    core.state().liveBackend = std::move(rig.backEnd);
    core.state().backendKind = 2;
    const Pose3f given = liverig::yawPose(30.0f, 1.0f, 2.0f, 3.0f);
    core.setInitialPose(true, given);

    for (int32_t frame = 1; frame <= 2; ++frame) {
        SCOPED_TRACE(frame);
        Pose3f pose;
        // A colour frame 1280 wide: the live back end halves it for its trackers (the core
        // leaves colour to the back end in this kind).
        EXPECT_TRUE(core.provideRgbdFrame(liverig::depthFrame(frame), liverig::colorFrame(frame, 1280, 16), pose));
        EXPECT_TRUE(samePose(pose, liverig::yawPose(float(frame), 0.0f, 0.0f, 0.5f)));
        ASSERT_EQ(rig.log->colorWidths.size(), size_t(frame));
        EXPECT_EQ(rig.log->colorWidths.back(), 640) << "the live back end's frame path ran";
        // The pending live pose reached the tracker set on the first frame.
        EXPECT_TRUE(samePose(tracker->initialCameraPose().pose, given));
        EXPECT_EQ(core.state().livePose.frameCount, frame);
        EXPECT_FALSE(core.state().livePose.pending);
    }
    core.shutDownBackend();
}

// A sparse tracker whose World step is scripted: the live frame it leaves behind.
struct SparseLiveFrame {
    int32_t state = 2;
    int32_t firstCameraIndex = -1; // -1: no camera records
};

// Leaves the live frame in the sparse tracker's World (and a session for its biases).
void leaveLiveFrame(xrenginetest::SparseBackend& backend, const SparseLiveFrame& live)
{
    bv::slam::World& world = *backend.tracker->world();
    world.liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    world.liveFrameSlot->frame = std::make_shared<bv::slam::Frame>();
    world.liveFrameSlot->frame->trackingStatus = live.state;
    if (live.firstCameraIndex >= 0) {
        world.liveFrameSlot->frame->cameras.resize(2);
        world.liveFrameSlot->frame->cameras[0].cameraIndex = live.firstCameraIndex;
    }
    world.sessionStateTable()[world.sessionId];
}

TEST(EngineCoreFramePath, SparseFrameStateOnTheHud)
{
    struct Case {
        SparseLiveFrame live;
        const char* text;
    };
    const Case cases[] = {
        {{0, -1}, "Uninitialized"},
        {{1, 0}, "Initial"},
        {{2, -1}, "Tracking"},
        {{2, 0}, "Tracking  Camera: MAIN"},
        {{2, 1}, "Tracking  Camera: AUX"},
        {{3, 1}, "Lost"},
        {{9, 0}, "Unknown State Value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PontraEngineCore core;
        auto owned = std::make_unique<xrenginetest::SparseBackend>();
        leaveLiveFrame(*owned, c.live);
        core.state().trackingBackend = std::move(owned);
        core.state().backendKind = 1;
        xrenginetest::HudRecorder hud(1);
        core.updateHud();
        EXPECT_EQ(xrenginetest::hudValue(hud.lines(), "Sparse Frame State"), c.text);
        // Before its first frame the sparse tracker's inertial initialisation reports no
        // progress, so the scale accuracy is not known.
        EXPECT_EQ(xrenginetest::hudValue(hud.lines(), "Scale Accuracy"), "NaN %");
    }

    // A world without a live frame writes no frame state.
    PontraEngineCore core;
    auto owned = std::make_unique<xrenginetest::SparseBackend>();
    bv::slam::World& world = *owned->tracker->world();
    world.sessionStateTable()[world.sessionId];
    core.state().trackingBackend = std::move(owned);
    core.state().backendKind = 1;
    xrenginetest::HudRecorder hud(1);
    core.updateHud();
    EXPECT_FALSE(xrenginetest::hudValue(hud.lines(), "Sparse Gyro Bias").empty());
    EXPECT_TRUE(xrenginetest::hudValue(hud.lines(), "Sparse Frame State").empty());
}

TEST(EngineCoreFramePath, SparseReportVectors)
{
    bv::TrackingReport report;
    for (int i = 0; i < 3; ++i) {
        report.valuesB[9 + i] = 0.5 * (i + 1);  // sensor velocity in the world
        report.valuesB[12 + i] = 0.0;          // the world's gravity estimate
    }
    report.valuesB[13] = -9.81;
    // A camera turned 90 degrees about z: its x axis is the world's +y, so gravity is along its -x.
    const Pose3f turned = Pose3f::fromTranslationAndQuaternion(
        {1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, float(std::sin(M_PI / 4)), float(std::cos(M_PI / 4))});
    BVVector3<float> a, b;
    PE::sparseReportVectors(report, turned, a, b);
    EXPECT_FLOAT_EQ(a.x, 0.5f);
    EXPECT_FLOAT_EQ(a.y, 1.0f);
    EXPECT_FLOAT_EQ(a.z, 1.5f);
    EXPECT_NEAR(b.x, -9.81f, 1e-5f);
    EXPECT_NEAR(b.y, 0.0f, 1e-5f);
    EXPECT_NEAR(b.z, 0.0f, 1e-5f);

    // A report of a frame without a live frame holds NaN: so do the vectors.
    PE::sparseReportVectors(bv::TrackingReport(), turned, a, b);
    EXPECT_TRUE(std::isnan(a.x) && std::isnan(a.y) && std::isnan(a.z));
    EXPECT_TRUE(std::isnan(b.x) && std::isnan(b.y) && std::isnan(b.z));
}

} // namespace engine_core_frame_path_test
