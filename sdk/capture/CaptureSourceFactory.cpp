#include "capture/CaptureSessionThat.h"

#include "base/Log.h"
#include "capture/QueuedBVRCaptureSource.h"
#include "capture/RealtimeBVRCaptureSource.h"

namespace KV {

std::shared_ptr<CaptureSource> createCaptureSource(CaptureSession::That& session,
                                                   const CaptureSessionSettings& settings)
{
    const CaptureSourceClass sourceClass = captureSourceClassFor(settings);
    switch (sourceClass) {
    case CaptureSourceClass::RateLimitedPlayback:
        return std::make_shared<RateLimitedBVRCaptureSource>(session);
    case CaptureSourceClass::NonDroppingPlayback:
        return std::make_shared<NonDroppingBVRCaptureSource>(session);
    case CaptureSourceClass::RealtimePlayback:
        return std::make_shared<RealtimeBVRCaptureSource>(session);
    case CaptureSourceClass::Live:
        BV_LOG_ERROR("Cannot start streaming: the %s source is not available in this build.",
                     captureSourceClassName(sourceClass));
        return nullptr;
    default: return nullptr;
    }
}

} // namespace KV
