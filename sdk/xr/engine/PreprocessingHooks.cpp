/*
 * Runs a frame preprocessor on a capture session's colour frames in the phase that two switches
 * select. A set-up function fills a request with the engine's values, lets the back end's callback
 * change it, and hands the session two factories, one per frame kind. Each factory builds a
 * preprocessor from its own copy of the request and wraps it in a hook that owns it. On each call
 * the hook turns the phase into a stage number, then returns or passes the frame on.
 */
#include "xr/engine/PreprocessingHooks.h"

#include "capture/CaptureSessionThat.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"

#include <cmath>

namespace PE {

namespace {

constexpr std::int32_t kAllStages = 0;
constexpr std::int32_t kCpuStage = 1;
constexpr std::int32_t kGpuStage = 2; // submission and flush
constexpr std::int32_t kNoStage = -1;

constexpr std::int32_t kFeatureStageParameter = 8;
constexpr float kRectificationScale = 1.0f;
constexpr float kFocalScale = 0.7f;

// A pointer to an object the caller keeps alive for the call; nothing is freed with it.
template <typename T>
std::shared_ptr<T> borrowed(T& object)
{
    // The aliasing constructor with an empty owner gives a non-null pointer without a reference
    // count, so copies of it don't extend the object's life: one kept past the call would dangle.
    return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

} // namespace

bool modeUsesCapturePreprocessing(std::int32_t storedMode)
{
    // Not a range: 6 and 7 lie between accepted values and are refused.
    return storedMode == 5 || storedMode == 8 || storedMode == 9 || storedMode == 10;
}

PreprocessorConfig preprocessingRequest(std::int32_t maxImageWidth)
{
    PreprocessorConfig request;
    request.implementationKind = 0;
    request.downscaleWideImages = false;
    request.maxImageWidth = maxImageWidth;
    request.fisheyeRectification = false;
    request.gpuFeatureStage = false;
    request.gpuStageParameter = kFeatureStageParameter;
    request.gpuStageFlagA = 0;
    request.rectificationParameters[2] = kRectificationScale;
    request.focalScale = kFocalScale;
    request.atMostTwoCameras = false;
    return request;
}

void applySetupFocalScale(PreprocessorConfig& request, float setupFocalScale)
{
    // NaN stands for no value given; any other number, zero included, replaces the scale.
    if (!std::isnan(setupFocalScale))
        request.focalScale = setupFocalScale;
}

std::int32_t preprocessingModeAt(std::int32_t phase, bool processEarly, bool splitStages)
{
    // splitStages has no effect here: without early processing, all stages run in the one phase.
    if (!processEarly)
        return phase == KV::ColorFrameHookSynchronizedSet ? kAllStages : kNoStage;
    if (phase == KV::ColorFrameHookBeforeEarly)
        return splitStages ? kCpuStage : kAllStages;
    // With both switches a frame gets stage 1 before the early delivery and stage 2 after it.
    // Without the split, stage 0 has already run everything, so this phase falls through to none.
    if (phase == KV::ColorFrameHookAfterEarly && splitStages)
        return kGpuStage;
    return kNoStage;
}

PreprocessingVisibleHook::PreprocessingVisibleHook(std::unique_ptr<FramePreprocessor> preprocessor,
                                                   bool processEarly, bool splitStages)
    : m_preprocessor(std::move(preprocessor)), m_processEarly(processEarly),
      m_splitStages(splitStages)
{
}

void PreprocessingVisibleHook::call(ColorFrameData& frame, int32_t phase)
{
    const std::int32_t mode = preprocessingModeAt(phase, m_processEarly, m_splitStages);
    if (mode == kNoStage)
        return;
    // A one-camera frame of our own, gone when the call ends, so the preprocessor never keeps a
    // pointer to the source's frame.
    auto single = std::make_shared<bv::MultiCameraColorFrame>();
    single->addCamera(borrowed(frame));
    m_preprocessor->processFrame(single, mode);
}

PreprocessingMultiCameraHook::PreprocessingMultiCameraHook(
    std::unique_ptr<FramePreprocessor> preprocessor, bool processEarly, bool splitStages)
    : m_preprocessor(std::move(preprocessor)), m_processEarly(processEarly),
      m_splitStages(splitStages)
{
}

void PreprocessingMultiCameraHook::call(bv::MultiCameraColorFrame& frame, int32_t phase)
{
    const std::int32_t mode = preprocessingModeAt(phase, m_processEarly, m_splitStages);
    if (mode != kNoStage)
        m_preprocessor->processFrame(borrowed(frame), mode);
}

bool setPreprocessingHooks(KV::CaptureSession& session, const PreprocessorConfig& request,
                           bool processEarly, bool splitStages)
{
    // Captures by value, so the factory holds its own request and doesn't depend on the caller's
    // reference after this function returns.
    const KV::ColorFrameHookHolder::VisibleFactory visible =
        [request, processEarly, splitStages]() -> std::unique_ptr<KV::ColorFrameHook> {
        std::unique_ptr<FramePreprocessor> preprocessor = FramePreprocessor::create(request);
        // No preprocessor means no hook, since call() relies on having one.
        if (!preprocessor)
            return nullptr;
        return std::make_unique<PreprocessingVisibleHook>(std::move(preprocessor), processEarly,
                                                          splitStages);
    };
    const KV::ColorFrameHookHolder::MultiCameraFactory multiCamera =
        [request, processEarly, splitStages]() -> std::unique_ptr<KV::MultiCameraColorFrameHook> {
        std::unique_ptr<FramePreprocessor> preprocessor = FramePreprocessor::create(request);
        if (!preprocessor)
            return nullptr;
        return std::make_unique<PreprocessingMultiCameraHook>(std::move(preprocessor),
                                                              processEarly, splitStages);
    };
    return session.that()->setColorFrameHooks(visible, multiCamera);
}

bool configureCaptureSession(std::int32_t storedMode, KV::CaptureSession& session,
                             const CompletePreprocessingRequest& complete)
{
    // True here means that nothing needed setting up; the session's hooks are not touched.
    if (!modeUsesCapturePreprocessing(storedMode))
        return true;
    PreprocessorConfig request = preprocessingRequest(kCaptureSessionPreprocessingWidth);
    // An empty std::function throws when called, so it is skipped. The callback runs after the
    // engine's values are set and can override each of them.
    if (complete)
        complete(request);
    // Early without split: stage 0 runs in the before-early phase and the other phases do nothing.
    return setPreprocessingHooks(session, request, true, false);
}

bool configurePreprocessorPipeline(KV::CaptureSession& session, bool processEarly,
                                   bool splitStages, const CompletePreprocessingRequest& complete)
{
    PreprocessorConfig request = preprocessingRequest(kPrivatePreprocessingWidth);
    if (complete)
        complete(request);
    return setPreprocessingHooks(session, request, processEarly, splitStages);
}

} // namespace PE
