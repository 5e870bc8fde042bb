#pragma once

// The engine's set-up of a capture session's colour-frame preprocessing: the request the engine
// makes (completed by its active back end), and the two colour-frame hooks that run a frame
// preprocessor built from it on the session's frames, each under the hook's own OpenGL context.
//
// The two switches of a set-up:
//   processEarly: preprocess each frame just before it is handed on early (phases 1 and 2);
//                 otherwise when it arrives as the visible frame of a synchronized set (phase 0);
//   splitStages:  with processEarly, run the CPU stage before the early delivery and the GPU
//                 submission and flush after it; otherwise every stage at once.

#include "calibration/preprocess/FramePreprocessor.h"

#include <KV/CaptureSession.h>

#include "capture/ColorFrameHooks.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace PE {

// Widths of the two requests: the capture session's own set-up, and the private API's.
inline constexpr std::int32_t kCaptureSessionPreprocessingWidth = 960;
inline constexpr std::int32_t kPrivatePreprocessingWidth = 640;

// The stored engine modes in which configureCaptureSession sets up preprocessing (the
// multi-camera modes).
bool modeUsesCapturePreprocessing(std::int32_t storedMode);

// The engine's part of a request: no downscaling, no fisheye rectification, no GPU feature
// stage, feature-stage parameter 8, the multi-camera preprocessor, rectification scale 1, focal
// scale 0.7, all cameras; images up to `maxImageWidth` pixels.
PreprocessorConfig preprocessingRequest(std::int32_t maxImageWidth);

// The core's first completion step: the set-up's focal scale replaces 0.7 when it is not NaN.
void applySetupFocalScale(PreprocessorConfig& request, float setupFocalScale);

// What the engine core's active back end adds to a request.
using CompletePreprocessingRequest = std::function<void(PreprocessorConfig& request)>;

// Runs a preprocessor on the visible frames of a session.
class PreprocessingVisibleHook : public KV::ColorFrameHook
{
public:
    PreprocessingVisibleHook(std::unique_ptr<FramePreprocessor> preprocessor, bool processEarly,
                             bool splitStages);
    void call(ColorFrameData& frame, int32_t phase) override;
    FramePreprocessor& preprocessor() { return *m_preprocessor; }

private:
    std::unique_ptr<FramePreprocessor> m_preprocessor;
    bool m_processEarly;
    bool m_splitStages;
};

// Runs a preprocessor on the multi-camera frames of a session.
class PreprocessingMultiCameraHook : public KV::MultiCameraColorFrameHook
{
public:
    PreprocessingMultiCameraHook(std::unique_ptr<FramePreprocessor> preprocessor,
                                 bool processEarly, bool splitStages);
    void call(bv::MultiCameraColorFrame& frame, int32_t phase) override;
    FramePreprocessor& preprocessor() { return *m_preprocessor; }

private:
    std::unique_ptr<FramePreprocessor> m_preprocessor;
    bool m_processEarly;
    bool m_splitStages;
};

// The preprocessing mode (FramePreprocessor::processFrame) a hook runs at a phase; -1 for none.
std::int32_t preprocessingModeAt(std::int32_t phase, bool processEarly, bool splitStages);

// Builds the session's two hooks from the request (a preprocessor each); true when the
// visible-frame hook exists (false also for a request whose kind has no preprocessor).
bool setPreprocessingHooks(KV::CaptureSession& session, const PreprocessorConfig& request,
                           bool processEarly, bool splitStages);

// The engine's configureCaptureSession: in the multi-camera modes, the request of width 960,
// completed, with (processEarly, no split); true at once in every other mode.
bool configureCaptureSession(std::int32_t storedMode, KV::CaptureSession& session,
                             const CompletePreprocessingRequest& complete);

// The private API's configurePreprocessorPipeline: the request of width 640, completed, with the
// caller's switches, in every mode.
bool configurePreprocessorPipeline(KV::CaptureSession& session, bool processEarly,
                                   bool splitStages, const CompletePreprocessingRequest& complete);

} // namespace PE
