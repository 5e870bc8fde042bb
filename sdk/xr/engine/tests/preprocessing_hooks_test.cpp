// The engine's set-up of a capture session's colour-frame preprocessing: the request, the modes
// that use it, the phases at which the hooks run which stages, and the hooks on frames, installed
// in a real capture session.

#include "xr/engine/PreprocessingHooks.h"

#include "capture/CaptureSessionThat.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(PreprocessingRequest, FieldsModesAndFocalScale)
{
    // Both widths have to give the same request apart from the width itself.
    for (std::int32_t width : {PE::kCaptureSessionPreprocessingWidth, PE::kPrivatePreprocessingWidth}) {
        const PreprocessorConfig r = PE::preprocessingRequest(width);
        EXPECT_EQ(r.maxImageWidth, width);
        EXPECT_EQ(r.implementationKind, 0);
        EXPECT_FALSE(r.downscaleWideImages);
        EXPECT_FALSE(r.fisheyeRectification);
        EXPECT_FALSE(r.gpuFeatureStage);
        EXPECT_EQ(r.gpuStageParameter, 8);
        EXPECT_EQ(r.rectificationParameters[2], 1.0f);
        EXPECT_EQ(r.focalScale, 0.7f);
        EXPECT_FALSE(r.atMostTwoCameras);
    }
    PreprocessorConfig r = PE::preprocessingRequest(640);
    // NaN stands for no set-up value and leaves the default of 0.7 in place; a real number
    // replaces it.
    PE::applySetupFocalScale(r, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(r.focalScale, 0.7f);
    PE::applySetupFocalScale(r, 0.55f);
    EXPECT_EQ(r.focalScale, 0.55f);

    // The range runs past the four accepted modes on both sides, so a widened condition fails here
    // too.
    for (std::int32_t mode = -1; mode <= 15; ++mode)
        EXPECT_EQ(PE::modeUsesCapturePreprocessing(mode),
                  mode == 5 || mode == 8 || mode == 9 || mode == 10)
            << mode;
}

TEST(PreprocessingRequest, StagesByPhase)
{
    // Expected mode per phase, where -1 means that nothing runs.
    struct Case {
        bool early, split;
        std::int32_t atSet, before, after;
    };
    // Early hooks do their work around the early phase: in one go as mode 0 before it, or split
    // into mode 1 before and mode 2 after it. Hooks that are not early run mode 0 at the
    // synchronized set, and the split flag then changes nothing.
    const Case cases[] = {
        {true, false, -1, 0, -1},
        {true, true, -1, 1, 2},
        {false, false, 0, -1, -1},
        {false, true, 0, -1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PE::preprocessingModeAt(KV::ColorFrameHookSynchronizedSet, c.early, c.split), c.atSet);
        EXPECT_EQ(PE::preprocessingModeAt(KV::ColorFrameHookBeforeEarly, c.early, c.split), c.before);
        EXPECT_EQ(PE::preprocessingModeAt(KV::ColorFrameHookAfterEarly, c.early, c.split), c.after);
        // A phase value outside the three above runs nothing, whatever the flags.
        EXPECT_EQ(PE::preprocessingModeAt(7, c.early, c.split), -1);
    }
}

TEST(PreprocessingHooks, OtherModesLeaveTheSessionAlone)
{
    KV::CaptureSession session;
    int completions = 0;
    const PE::CompletePreprocessingRequest complete = [&](PreprocessorConfig&) { ++completions; };
    // Mode 2 is not one of the preprocessing modes. Having nothing to install counts as success,
    // so the result alone does not tell whether hooks exist.
    EXPECT_TRUE(PE::configureCaptureSession(2, session, complete));
    EXPECT_EQ(completions, 0);
    EXPECT_FALSE(session.that()->colorFrameHooks->hasVisibleHook());
    EXPECT_FALSE(session.that()->colorFrameHooks->hasMultiCameraHook());
}

TEST(PreprocessingHooks, HooksPreprocessTheSessionsFrames)
{
    KV::CaptureSession session;
    PreprocessorConfig completed;
    // The copy is taken after the change, so it holds the request as the callback leaves it. Both
    // configurations below use this callback and overwrite the copy.
    const PE::CompletePreprocessingRequest complete = [&](PreprocessorConfig& request) {
        request.downscaleWideImages = true; // what a back end may add
        completed = request;
    };
    ASSERT_TRUE(PE::configureCaptureSession(9, session, complete))
        << "no hidden OpenGL context for the hooks";
    // Mode 9 goes through the capture-session set-up, which asks for 960 pixels.
    EXPECT_EQ(completed.maxImageWidth, 960);
    // This reference is used again after the second configuration, which therefore has to install
    // its hooks in the same holder.
    KV::ColorFrameHookHolder& hooks = *session.that()->colorFrameHooks;
    ASSERT_TRUE(hooks.hasMultiCameraHook());

    // The hooks run on the session's frames without keeping them (the stages themselves are
    // checked on a hook of the test's own below).
    auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    // One image is wider than the 960 pixel limit and one is narrower, so the hook meets both
    // kinds in one frame.
    for (int width : {1920, 640}) {
        auto camera = ColorFrameData::create();
        camera->allocatePlanes(width, 480);
        frame->addCamera(camera);
    }
    hooks.callMultiCamera(*frame, KV::ColorFrameHookBeforeEarly);
    hooks.callMultiCamera(*frame, KV::ColorFrameHookAfterEarly);
    // The weak pointer expires only when the last owner is gone. After the test drops its own
    // pointer, a frame still alive must be held by someone else, such as a hook that stored it.
    std::weak_ptr<bv::MultiCameraColorFrame> watchedFrame = frame;
    frame.reset();
    EXPECT_TRUE(watchedFrame.expired()) << "the hook kept the source's frame";

    // The private API's request (640 pixels) on a visible frame.
    ASSERT_TRUE(PE::configurePreprocessorPipeline(session, true, true, complete));
    EXPECT_EQ(completed.maxImageWidth, 640);
    auto visible = ColorFrameData::create();
    visible->allocatePlanes(1280, 720);
    std::weak_ptr<ColorFrameData> watched = visible;
    hooks.callVisible(*visible, KV::ColorFrameHookBeforeEarly);
    hooks.callVisible(*visible, KV::ColorFrameHookAfterEarly);
    visible.reset();
    EXPECT_TRUE(watched.expired()) << "the hook kept the source's frame";
}

TEST(PreprocessingHooks, HookRunsTheStagesOfItsPhases)
{
    // The request leaves downscaling off by default. It is switched on here because the widths
    // checked below depend on it: 1280 comes out as 640.
    PreprocessorConfig request = PE::preprocessingRequest(640);
    request.downscaleWideImages = true;
    PE::PreprocessingVisibleHook hook(FramePreprocessor::create(request), true, true);
    // A cast to a reference throws std::bad_cast when the type does not match, so a different
    // preprocessor fails the test at this line.
    auto& preprocessor = dynamic_cast<MultiCameraFramePreprocessor&>(hook.preprocessor());
    auto image = ColorFrameData::create();
    image->allocatePlanes(1280, 480);

    // The synchronized set is not a phase of an early hook, so the last mode keeps the -1 it has
    // before any run.
    hook.call(*image, KV::ColorFrameHookSynchronizedSet);
    EXPECT_EQ(preprocessor.lastMode(), -1);
    hook.call(*image, KV::ColorFrameHookBeforeEarly);
    EXPECT_EQ(preprocessor.lastMode(), 1);
    // An assertion, because the next line reads the first element.
    ASSERT_EQ(preprocessor.preparedImages().size(), 1u);
    EXPECT_EQ(preprocessor.preparedImages()[0]->width, 640);
    hook.call(*image, KV::ColorFrameHookAfterEarly);
    EXPECT_EQ(preprocessor.lastMode(), 2);

    // With both flags false the roles are reversed: the early phase does nothing and the
    // synchronized set runs mode 0.
    PE::PreprocessingMultiCameraHook atSets(FramePreprocessor::create(request), false, false);
    auto& second = dynamic_cast<MultiCameraFramePreprocessor&>(atSets.preprocessor());
    bv::MultiCameraColorFrame frame;
    frame.addCamera(image);
    atSets.call(frame, KV::ColorFrameHookBeforeEarly);
    EXPECT_EQ(second.lastMode(), -1);
    atSets.call(frame, KV::ColorFrameHookSynchronizedSet);
    EXPECT_EQ(second.lastMode(), 0);
    EXPECT_EQ(second.preparedImages()[0]->width, 640);
}

} // namespace
