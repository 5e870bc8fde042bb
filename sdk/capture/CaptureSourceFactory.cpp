#include "capture/CaptureSessionThat.h"

#include "capture/QueuedBVRCaptureSource.h"
#include "capture/RealtimeBVRCaptureSource.h"
#include "capture/live/KelvoraCoreCaptureSource.h"

namespace KV {

std::shared_ptr<CaptureSource> createCaptureSource(CaptureSession::That& session,
                                                   const CaptureSessionSettings& settings)
{
    const CaptureSourceClass sourceClass = captureSourceClassFor(settings);
    switch (sourceClass) {
    case CaptureSourceClass::Live: return std::make_shared<KelvoraCoreCaptureSource>(session);
    case CaptureSourceClass::RateLimitedPlayback:
        return std::make_shared<RateLimitedBVRCaptureSource>(session);
    case CaptureSourceClass::NonDroppingPlayback:
        return std::make_shared<NonDroppingBVRCaptureSource>(session);
    case CaptureSourceClass::RealtimePlayback:
        return std::make_shared<RealtimeBVRCaptureSource>(session);
    default: return nullptr;
    }
}

} // namespace KV
