// The engine core's lost state on the slower recorded TUM stretch (240 frames) in mode 7 (the
// tracking back end, with the photometric RGB-D tracker and a place index), set up as the public
// layer sets it up and fed RGB-D frames alone (no accelerometer), from the first set's true pose.
// The back end's place index learns the places of the stretch as it is tracked; once it has learnt
// some, the camera is lost: told so (enterLostState), with 2 s of sets withheld, so that the
// stream jumps in time while the camera has moved unseen, or with five black sets without depth.
// The frames while the engine waits for the relocalised pose are reported untracked (false, no
// pose, no last pose, status not good); the engine must pose the stretch again within 1 s of sets,
// and the pose it then reports is in the map the engine was building: near the true pose without
// any realignment. After it, no frame is reported tracked and grossly wrong. (Modes 2 and 3 run
// the same back end, but their sparse tracker reports no quality the index learns places by.)
// The index's insertions and queries run on its own queues; the back end is asked to wait for them
// within each frame, so that the count is of frames, not of the machine's speed. Skipped when the
// shared data or OpenGL are absent.

#include "CoreSetUpFixtures.h"
#include "RgbdTrackingBackend.h" // the played frames' payloads

#include "engine/backend/TrackingEngineBackend.h"
#include "engine/tests/ScopedFusionFilters.h"
#include "frames/images/YCbCrImage.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "render/gl/GLContext.h"
#include "slam/tests/tum_capture_playback.h"
#include "xr/engine/PontraEngineFacadeSetup.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/CalibrationRegistryScope.h"

#include <KV/PontraEngine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace engine_core_tracking_lost_state_tum_test {

using xrenginetest::payloadsOf;
using xrenginetest::PlayedFrame;

// The loss comes no earlier than this set (the index has places of the stretch behind the camera
// by then), and the engine poses the stretch again within this many sets of the loss ending (1 s).
constexpr size_t kEarliestLoss = 90;
constexpr size_t kLongestWait = 30;
constexpr size_t kWithheldSets = 60; // 2 s
// A pose this far from the truth, reported tracked, is not a tracker's error but a pose in another
// map, or a stale one.
constexpr double kSameMapTranslation = 0.15; // metres
constexpr double kSameMapRotation = 10.0;    // degrees

enum class Loss { Told, Withheld, Black };

struct ModeCase {
    const char* name;
    int publicMode;
    Loss loss;
};
constexpr size_t kBlackSets = 5;

// The frame as a camera that sees nothing: black, and no depth measured.
PlayedFrame blackened(const PlayedFrame& frame)
{
    PlayedFrame black;
    black.depth = std::make_shared<DepthFrameData>();
    black.depth->copyFrom(*frame.depth);
    for (DepthImage* image : {&black.depth->millimeterImage, &black.depth->shiftImage})
        if (image->pixels.size() > 0)
            std::memset(image->pixels.data(), 0, image->pixels.size());
    black.colour = std::make_shared<ColorFrameData>();
    black.colour->setMetadata(frame.colour->metadata);
    black.colour->copyPlanesFrom(*frame.colour);
    if (black.colour->planes) {
        ByteBuffer& luma = black.colour->planes->luma.pixels;
        if (luma.size() > 0)
            std::memset(luma.data(), 0, luma.size());
        ByteBuffer& chroma = black.colour->planes->chroma.pixels;
        if (chroma.size() > 0)
            std::memset(chroma.data(), 128, chroma.size());
    }
    return black;
}

double rotationDegrees(const Eigen::Isometry3d& a, const Eigen::Isometry3d& b)
{
    return Eigen::AngleAxisd(a.linear().transpose() * b.linear()).angle() * 180.0 / M_PI;
}

class CoreTrackingLostStateTum : public ::testing::TestWithParam<ModeCase>
{
protected:
    void SetUp() override
    {
        if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
            GTEST_SKIP() << "the TUM stretches are not in the shared data";
        if (!m_gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        caller = bv::createSharedGLContext(m_gl.context());
        ASSERT_NE(caller, nullptr);
        sets = tumplayback::playStretch(
            stretch, tumplayback::scratchPath(std::string("engine_core_tracking_lost_") + GetParam().name + ".bvr"));
        ASSERT_EQ(sets.size(), stretch.size());
        ASSERT_TRUE(stretch.groundTruthPose(stretch.frame(0).colourTime, firstTruth));
    }
    void TearDown() override
    {
        core.reset();
        if (caller)
            bv::destroyGLContext(caller);
    }

    bv::KeyframeIndex* index() const
    {
        return dynamic_cast<bv::KeyframeIndex*>(core->trackingBackEnd()->relocalizer());
    }
    kvtest::TumStretch stretch;
    std::vector<KV::CaptureSessionSample> sets;
    Pose3f firstTruth;
    kvgltest::OffscreenGL m_gl{8, 8};
    settest::ScopedFusionFilters m_filters;
    kvtest::CalibrationRegistryScope m_registry;
    bv::OpenGLContextWrapper* caller = nullptr;
    std::unique_ptr<PE::PontraEngineCore> core = std::make_unique<PE::PontraEngineCore>();
};

TEST_P(CoreTrackingLostStateTum, TheFramesWhileLostAreUntrackedAndTheRecoveredPoseIsInTheSameMap)
{
    const ModeCase& c = GetParam();
    // The mode as the public layer sets it up for frames without inertial input (the IMU and the
    // visual-inertial filter off, as the RGB-D clients set it); the index's insertions and queries are waited for
    // within each frame.
    KV::PontraEngine::PrivateOptions options;
    options.setupFlag1 = true;
    options.useVisualInertialFilter = false;
    PE::PontraEngineSetup setup = PE::engineSetupFor(c.publicMode, options);
    setup.extraOptions =
        kvjson::Json(kvjson::Json::object{{bv::trackingbackend::kSynchronousRelocalization, kvjson::Json(true)}});
    core->initializeTracking(setup, caller, nullptr, nullptr, true);
    ASSERT_TRUE(core->isInitialized());
    ASSERT_NE(core->trackingBackEnd(), nullptr);
    ASSERT_NE(index(), nullptr) << "the mode's relocaliser is a place index";
    core->setInitialPose(false, firstTruth);

    size_t set = 0, lossAt = 0, lossEnd = 0, waited = 0, recoveredAt = 0, trackedBefore = 0, grossAfter = 0;
    bool lost = false, recovered = false;
    double recoveredTranslation = NAN, recoveredRotation = NAN, worstAfter = 0.0, turned = NAN;
    Eigen::Isometry3d truthAtLoss = Eigen::Isometry3d::Identity();
    for (const KV::CaptureSessionSample& sample : sets) {
        const PlayedFrame frame = payloadsOf(sample);
        if (!frame.depth || !frame.colour)
            continue;
        if (!lost && set >= kEarliestLoss && index()->hasKeyframes()) {
            if (c.loss == Loss::Told) {
                core->enterLostState();
                EXPECT_FALSE(PE::trackingGood(core->lastTrackerStatus()));
                EXPECT_TRUE(core->lastWorldFromCamera(0).hasNaN()) << "no last pose once lost";
            }
            lost = true;
            lossAt = set;
            lossEnd = set + (c.loss == Loss::Withheld ? kWithheldSets : c.loss == Loss::Black ? kBlackSets : 0);
        }
        if (lost && set < lossEnd) {
            if (c.loss == Loss::Withheld) {
                ++set;
                continue;
            }
            Pose3f pose;
            const PlayedFrame black = blackened(frame);
            EXPECT_FALSE(core->provideRgbdFrame(black.depth, black.colour, pose))
                << "a black set without depth is not tracked (set " << set << ")";
            EXPECT_TRUE(pose.hasNaN()) << "set " << set;
            EXPECT_FALSE(PE::trackingGood(core->lastTrackerStatus())) << "set " << set;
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
            continue;
        }
        if (!tracked || !hasTruth)
            continue;
        const Eigen::Isometry3d estimated = tumpreset::isometryOf(pose), truth = tumpreset::isometryOf(truthPose);
        const double translation = (estimated.translation() - truth.translation()).norm();
        const double rotation = rotationDegrees(estimated, truth);
        if (!recovered) {
            recovered = true;
            recoveredAt = set - 1;
            recoveredTranslation = translation;
            recoveredRotation = rotation;
            turned = rotationDegrees(truthAtLoss, truth);
        }
        worstAfter = std::max(worstAfter, translation);
        if (translation > kSameMapTranslation || rotation > kSameMapRotation)
            ++grossAfter;
    }
    std::printf("%s: %zu of %zu sets tracked before the loss at set %zu (loss ends at set %zu); %zu sets reported "
                "untracked while waiting, recovered at set %zu %.1f cm / %.2f deg from the truth (the camera turned "
                "%.1f deg since the last set before the loss); worst tracked after it %.1f cm, %zu grossly off\n",
                c.name, trackedBefore, lossAt, lossAt, lossEnd, waited, recoveredAt, recoveredTranslation * 100,
                recoveredRotation, turned, worstAfter * 100, grossAfter);
    ASSERT_TRUE(lost) << "the place index learnt no place of the stretch after set " << kEarliestLoss;
    EXPECT_GE(trackedBefore * 10, lossAt * 9);
    ASSERT_TRUE(recovered) << "never relocalised";
    EXPECT_LE(recoveredAt - lossEnd, kLongestWait) << "posed again within 1 s of the loss ending";
    EXPECT_LT(recoveredTranslation, kSameMapTranslation);
    EXPECT_LT(recoveredRotation, kSameMapRotation);
    EXPECT_EQ(grossAfter, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CoreTrackingLostStateTum,
                         ::testing::Values(ModeCase{"mode_7", 7, Loss::Told}, ModeCase{"mode_7_2s_withheld", 7, Loss::Withheld},
                                           ModeCase{"mode_7_5_black", 7, Loss::Black}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

} // namespace engine_core_tracking_lost_state_tum_test
