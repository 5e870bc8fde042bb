#include "capture/SourceConfiguration.h"

namespace KV {

CaptureSourceClass captureSourceClassFor(const CaptureSessionSettings& settings)
{
    if (settings.source == 1)
        return CaptureSourceClass::Live;
    if (settings.source != 0 || !settings.bvrPlayback.path)
        return CaptureSourceClass::None;
    switch (settings.bvrPlayback.mode) {
    case 0: return CaptureSourceClass::RateLimitedPlayback;
    case 1: return CaptureSourceClass::NonDroppingPlayback;
    case 2: return CaptureSourceClass::RealtimePlayback;
    default: return CaptureSourceClass::None;
    }
}

bool applyLiveSettings(const CaptureSessionSettings& settings, const char* firmwareBootPath,
                       LiveSourceConfiguration& c)
{
    const CaptureSessionSettings::KelvoraCoreSettings& k = settings.kelvoraCore;
    c.bootMode = k.bootMode;
    c.firmwareBootPath = firmwareBootPath ? firmwareBootPath : "";

    c.channelEnabled[LiveChannelDepth] = k.depthEnabled;
    c.channelEnabled[LiveChannelInfrared] = k.infraredEnabled;
    c.channelEnabled[LiveChannelVisible] = k.visibleEnabled;
    c.channelEnabled[LiveChannelAccelerometer] = k.accelerometerEnabled;
    c.channelEnabled[LiveChannelGyroscope] = k.gyroscopeEnabled;
    c.channelEnabled[LiveChannelSynchronizedFrames] = settings.frameSync;
    c.channelEnabled[LiveChannelEarlyColor] = false;

    switch (k.infraredCameraMode) {
    case 0: c.infraredLeftEnabled = true; c.infraredRightEnabled = false; break;
    case 1: c.infraredLeftEnabled = false; c.infraredRightEnabled = true; break;
    case 2: c.infraredLeftEnabled = true; c.infraredRightEnabled = true; break;
    default: return false;
    }

    c.depthResolution = k.depthResolution;
    c.depthRangeMode = k.depthRangeMode;
    c.infraredResolution = k.infraredResolution;
    c.infraredCameraMode = k.infraredCameraMode;
    c.visibleResolution = k.visibleResolution;
    c.visibleFormat = k.visibleFormat;

    static const float kImuRates[] = {100, 200, 400, 1000};
    if (k.imuRate < 0 || k.imuRate > 3)
        return false;
    c.accelerometerRate = kImuRates[k.imuRate];
    c.gyroscopeRate = kImuRates[k.imuRate];

    c.initializationTimeout = k.initializationTimeout;
    c.depthFrameRate = k.depthFrameRate;
    c.infraredFrameRate = k.infraredFrameRate;
    c.visibleFrameRate = k.visibleFrameRate;
    c.expensiveCorrection = settings.expensiveCorrection;
    c.infraredAutoExposure = k.infraredAutoExposure;
    c.ibOff = k.ibOff;
    c.plugFileDescriptor = k.plugFileDescriptor;
    return true;
}

} // namespace KV
