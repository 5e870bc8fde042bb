// The engine core's lost state on the slower recorded TUM stretch (240 frames), recorded with its
// accelerometer log into a BVR file and played back by KV::CaptureSession, through the core's
// accelerometer and RGB-D inputs from the first set's true pose, in the core's own set-up of the
// live modes 1 and 4 (the live back end, whose loop closer's relocaliser learns the places of the
// keyframes it makes with the accelerometer's gravity). Once the relocaliser has learnt places of
// the stretch, the core is told the camera is lost (enterLostState); the frames while it waits for
// the relocalised pose are reported untracked (false, no pose, no last pose, status not good), and
// the pose it then reports is in the map the engine was building: near the true pose without any
// realignment, since the run started at the first true pose. (The tracking back end's relocaliser
// learns no place of a stretch as it goes; it has places only from a loaded scene.) Skipped when
// the shared data or OpenGL are absent. The same with 1 s of sets withheld instead: the jump in
// time starts the lost state by itself.

#include "CoreSetUpFixtures.h"
#include "RgbdTrackingBackend.h" // the played frames' payloads

#include "engine/live/LiveEngineBackend.h"
#include "engine/tests/ScopedFusionFilters.h"
#include "reloc/loop_closure/LoopCloser.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SharedMapMesh.h"
#include "slam/tests/tum_capture_playback.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/CalibrationRegistryScope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace engine_core_lost_state_tum_test {

using xrenginetest::payloadsOf;
using xrenginetest::PlayedFrame;

// The loss comes no earlier than this set (the relocaliser has places of the stretch behind the
// camera by then) and the wait must end within this many sets (1 s of the stretch).
constexpr size_t kEarliestLoss = 90;
constexpr size_t kLongestWait = 30;
// A recovered pose this far from the truth would be a pose in another map, or a stale one.
// (The bounds of a pose that is not a tracker's error any more but a stale or lost one.)
constexpr double kSameMapTranslation = 0.15; // metres
constexpr double kSameMapRotation = 10.0;    // degrees

struct ModeCase {
    const char* name;
    int publicMode;
    // How the camera is lost: told (enterLostState), or the sets of 1 s withheld, so that the
    // stream jumps in time while the camera has turned unseen.
    bool withheld;
};
constexpr size_t kWithheldSets = 30;

double rotationDegrees(const Eigen::Isometry3d& a, const Eigen::Isometry3d& b)
{
    return Eigen::AngleAxisd(a.linear().transpose() * b.linear()).angle() * 180.0 / M_PI;
}

class CoreLostStateTum : public ::testing::TestWithParam<ModeCase>
{
protected:
    void SetUp() override
    {
        if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth() ||
            stretch.accelerometerSamples().empty())
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        if (!m_gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        caller = bv::createSharedGLContext(m_gl.context());
        ASSERT_NE(caller, nullptr);
        samples = tumplayback::playStretchWithAccelerometer(
            stretch, tumplayback::scratchPath(std::string("engine_core_lost_state_") + GetParam().name + ".bvr"));
        ASSERT_FALSE(samples.empty());
        ASSERT_TRUE(stretch.groundTruthPose(stretch.frame(0).colourTime, firstTruth));
    }
    void TearDown() override
    {
        core.reset();
        renderer.reset();
        if (caller)
            bv::destroyGLContext(caller);
    }

    // The core in the live mode's set-up, visual only: the accelerometer gives gravity.
    void initialise(int publicMode)
    {
        PE::PontraEngineSetup setup = coretest::setUpForPublicMode(publicMode);
        setup.flag7 = true;
        ASSERT_TRUE(bv::makeGLContextCurrent(caller));
        ASSERT_TRUE(renderer->initialize(caller));
        ASSERT_TRUE(bv::makeGLContextCurrent(m_gl.context()));
        core->initializeLive(setup, caller, &liveMesh, renderer.get(), nullptr);
        ASSERT_TRUE(core->isInitialized());
        ASSERT_NE(core->liveBackEnd(), nullptr);
        core->setInitialPose(true, firstTruth);
    }

    LoopCloser& closer() const { return *core->liveBackEnd()->state->loopCloser; }

    kvtest::TumStretch stretch;
    std::vector<KV::CaptureSessionSample> samples;
    Pose3f firstTruth;
    kvgltest::OffscreenGL m_gl{8, 8};
    settest::ScopedFusionFilters m_filters;
    kvtest::CalibrationRegistryScope m_registry;
    bv::OpenGLContextWrapper* caller = nullptr;
    std::unique_ptr<PE::PontraEngineCore> core = std::make_unique<PE::PontraEngineCore>();
    std::unique_ptr<bv::MeshRendererVboGLES2> renderer = std::make_unique<bv::MeshRendererVboGLES2>();
    SharedMapMesh liveMesh;
};

TEST_P(CoreLostStateTum, TheFramesWhileLostAreUntrackedAndTheRecoveredPoseIsInTheSameMap)
{
    const ModeCase& c = GetParam();
    initialise(c.publicMode);
    if (HasFatalFailure())
        return;

    using Type = KV::CaptureSessionSample::Type;
    size_t set = 0, lossAt = 0, waited = 0, recoveredAt = 0, trackedBefore = 0;
    bool lost = false, recovered = false;
    double recoveredTranslation = NAN, recoveredRotation = NAN, worstAfter = 0.0, turned = NAN;
    Eigen::Isometry3d truthAtLoss = Eigen::Isometry3d::Identity();
    for (const KV::CaptureSessionSample& sample : samples) {
        if (sample.type == Type::AccelerometerEvent) {
            core->provideAccelData(sample.accelerometerEvent);
            continue;
        }
        if (sample.type != Type::SynchronizedFrames)
            continue;
        const PlayedFrame frame = payloadsOf(sample);
        if (!frame.depth || !frame.colour)
            continue;
        if (!lost && set >= kEarliestLoss && closer().relocalizerReady()) {
            if (!c.withheld) {
                core->enterLostState();
                EXPECT_FALSE(PE::trackingGood(core->lastTrackerStatus()));
                EXPECT_TRUE(core->lastWorldFromCamera(0).hasNaN()) << "no last pose once lost";
            }
            lost = true;
            lossAt = set;
        }
        if (lost && c.withheld && set < lossAt + kWithheldSets) {
            ++set;
            continue;
        }
        Pose3f pose;
        const bool tracked = core->provideRgbdFrame(frame.depth, frame.colour, pose);
        ++set;
        Pose3f truthPose;
        const bool hasTruth = stretch.groundTruthPose(frame.colour->metadata.timestamp, truthPose);
        if (!lost) {
            trackedBefore += tracked ? 1 : 0;
            if (hasTruth)
                truthAtLoss = tumpreset::isometryOf(truthPose);
            continue;
        }
        if (!recovered && !tracked) {
            ++waited;
            EXPECT_TRUE(pose.hasNaN()) << "set " << set - 1;
            EXPECT_TRUE(core->lastWorldFromCamera(0).hasNaN()) << "set " << set - 1;
            EXPECT_FALSE(PE::trackingGood(core->lastTrackerStatus())) << "set " << set - 1;
            // The loop closer relocalises this frame on its queue: the next frame finds the result.
            closer().waitForTasks(2);
            continue;
        }
        if (!tracked || !hasTruth)
            continue;
        const Eigen::Isometry3d estimated = tumpreset::isometryOf(pose), truth = tumpreset::isometryOf(truthPose);
        const double translation = (estimated.translation() - truth.translation()).norm();
        if (!recovered) {
            recovered = true;
            recoveredAt = set - 1;
            recoveredTranslation = translation;
            recoveredRotation = rotationDegrees(estimated, truth);
            turned = rotationDegrees(truthAtLoss, truth);
        }
        worstAfter = std::max(worstAfter, translation);
    }
    std::printf("%s: %zu of %zu sets tracked before the loss at set %zu; %zu sets reported untracked while "
                "waiting, recovered at set %zu %.1f cm / %.2f deg from the truth (the camera turned %.1f deg since "
                "the last set before the loss); worst tracked after it %.1f cm\n",
                c.name, trackedBefore, lossAt, lossAt, waited, recoveredAt, recoveredTranslation * 100,
                recoveredRotation, turned, worstAfter * 100);
    ASSERT_TRUE(lost) << "the relocaliser learnt no place of the stretch after set " << kEarliestLoss;
    EXPECT_GE(trackedBefore + 1, lossAt);
    EXPECT_GE(waited, 1u) << "the wait for the relocalised pose was not exercised";
    ASSERT_TRUE(recovered) << "never relocalised";
    EXPECT_LE(waited, kLongestWait);
    EXPECT_LT(recoveredTranslation, kSameMapTranslation);
    EXPECT_LT(recoveredRotation, kSameMapRotation);
}

INSTANTIATE_TEST_SUITE_P(Modes, CoreLostStateTum,
                         ::testing::Values(ModeCase{"mode_1", 1, false}, ModeCase{"mode_4", 4, false},
                                           ModeCase{"mode_4_1s_withheld", 4, true}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

} // namespace engine_core_lost_state_tum_test
