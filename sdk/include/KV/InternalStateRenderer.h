#pragma once

// Diagnostic pages of the tracking engine's internals: feed every engine state snapshot, then,
// once per displayed frame, draw the chosen page into the renderer's own framebuffer (640 × 480)
// with Dear ImGui time plots over the last ten seconds. The pages: 1 IMU and calibration, 2
// tracking events, 3 sensor and tracking timing, 4 prediction; any other preset draws nothing.
//
// Use: initialize with a GL context of the library (made current for the call, the caller's put
// back); renderState with that context current on the calling thread. Samples may be added from
// that thread only.

#include <KV/Export.h>
#include <KV/PontraEngineInternalState.h>

#include <cstdint>

namespace KV {

class OpenGLContext;

enum SLAMRendererPreset : int32_t {
    SLAMRendererPresetNone = 0,
    SLAMRendererPresetImu = 1,
    SLAMRendererPresetTracking = 2,
    SLAMRendererPresetTiming = 3,
    SLAMRendererPresetPrediction = 4,
};

class KV_EXPORT InternalStateRenderer
{
public:
    InternalStateRenderer();
    // Frees the GL resources with the context of initialize current.
    ~InternalStateRenderer();
    InternalStateRenderer(const InternalStateRenderer&) = delete;
    InternalStateRenderer& operator=(const InternalStateRenderer&) = delete;

    // False when the context cannot be made current.
    bool initialize(OpenGLContext* context);
    // Draws the current page into the renderer's framebuffer; nothing before initialize.
    void renderState();
    void addPontraEngineStateSample(const PontraEngineInternalState& state);
    void setCurrentPreset(SLAMRendererPreset preset);
    SLAMRendererPreset getCurrentPreset() const;
    // The framebuffer's colour texture (GL name; 0 before the first renderState) and size.
    uint32_t colorTexture() const;
    int width() const;
    int height() const;

    struct That;

private:
    That* m_that;
};

} // namespace KV
