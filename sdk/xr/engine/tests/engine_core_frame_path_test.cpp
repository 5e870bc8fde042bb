// What the engine core's frame path does around the back end's track call: the depth keyframe
// model it keeps for an attached scene renderer, the live back end's own frame path and initial
// pose in the live kind, and the sparse tracker's values on the HUD and in the prediction-quality
// vectors.

#include "HudRecorder.h"
#include "ScriptedEngineBackend.h"

#include "xr/engine/PontraEngineCore.h"

#include "engine/tests/LiveBackendRig.h"

#include "render/renderer/SceneMeshRenderer.h"
#include "slam/records/Frame.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/SparseTrackerBuilder.h"
#include "slam/world/World.h"
#include "tracking/dense/accumulation/DenseKeyframeModel.h"
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionSet.h"
#include "tracking/dense/config/TrackerOptionWords.h"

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

    // Without an attached scene renderer the model is left alone.
    KeyframeCore bare(false);
    EXPECT_TRUE(bare.frame(true, Pose3f::identity(), 1.0));
    EXPECT_FALSE(bare.model().active());
}

} // namespace engine_core_frame_path_test
