#include "capture/CaptureSessionThat.h"

#include "base/Log.h"

namespace KV {

std::shared_ptr<CaptureSource> createCaptureSource(CaptureSession::That&,
                                                   const CaptureSessionSettings& settings)
{
    const CaptureSourceClass sourceClass = captureSourceClassFor(settings);
    switch (sourceClass) {
    case CaptureSourceClass::Live:
    case CaptureSourceClass::RateLimitedPlayback:
    case CaptureSourceClass::NonDroppingPlayback:
    case CaptureSourceClass::RealtimePlayback:
        BV_LOG_ERROR("Cannot start streaming: the %s source is not available in this build.",
                     captureSourceClassName(sourceClass));
        return nullptr;
    default: return nullptr;
    }
}

} // namespace KV
