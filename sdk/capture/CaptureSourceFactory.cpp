#include "capture/CaptureSessionThat.h"

#include "base/Log.h"
#include "capture/live/KelvoraCoreCaptureSource.h"

namespace KV {

std::shared_ptr<CaptureSource> createCaptureSource(CaptureSession::That& session,
                                                   const CaptureSessionSettings& settings)
{
    const CaptureSourceClass sourceClass = captureSourceClassFor(settings);
    switch (sourceClass) {
    case CaptureSourceClass::Live: return std::make_shared<KelvoraCoreCaptureSource>(session);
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
