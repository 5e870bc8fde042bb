#include "uplink/session_setup.h"

#include <cmath>

namespace uplink {

namespace {

template <typename E>
bool store(E& member, const E& value)
{
    const bool changed = member.value != value.value;
    member = value;
    return changed;
}

bool store(int32_t& member, int32_t value)
{
    const bool changed = member != value;
    member = value;
    return changed;
}

bool store(ChannelSettings& member, const ChannelSettings& value)
{
    const bool changed = member != value;
    member = value;
    return changed;
}

} // namespace

bool SessionSettings::setMotionChannelSettings(const ChannelSettings& v) { return store(motionChannelSettings, v); }
bool SessionSettings::setMotionMode(const MotionMode& v) { return store(motionMode, v); }
bool SessionSettings::setMotionRate(const float& v)
{
    const bool changed = motionRate != v || std::isnan(v) || std::isnan(motionRate);
    motionRate = v;
    return changed;
}
bool SessionSettings::setCameraChannelSettings(const ChannelSettings& v) { return store(cameraChannelSettings, v); }
bool SessionSettings::setColorMode(const ColorMode& v) { return store(colorMode, v); }
bool SessionSettings::setColorUndistortionMode(const ColorUndistortionMode& v) { return store(colorUndistortionMode, v); }
bool SessionSettings::setColorCameraCaptureMode(const ColorCameraCaptureMode& v) { return store(colorCameraCaptureMode, v); }
bool SessionSettings::setColorSendingSporadicity(const int32_t& v) { return store(colorSendingSporadicity, v); }
bool SessionSettings::setColorCameraCodec(const ImageCodecId& v) { return store(colorCameraCodec, v); }
bool SessionSettings::setColorCameraExposureMode(const ColorCameraExposureMode& v) { return store(colorCameraExposureMode, v); }
bool SessionSettings::setColorCameraWhiteBalanceMode(const ColorCameraWhiteBalanceMode& v) { return store(colorCameraWhiteBalanceMode, v); }
bool SessionSettings::setDepthMode(const DepthMode& v) { return store(depthMode, v); }
bool SessionSettings::setDepthCameraCodec(const ImageCodecId& v) { return store(depthCameraCodec, v); }
bool SessionSettings::setRegistrationMode(const RegistrationMode& v) { return store(registrationMode, v); }
bool SessionSettings::setFrameSyncMode(const FrameSyncMode& v) { return store(frameSyncMode, v); }
bool SessionSettings::setInfraredMode(const InfraredMode& v) { return store(infraredMode, v); }
bool SessionSettings::setCameraFrameTransmissionMode(const CameraFrameTransmissionMode& v) { return store(cameraFrameTransmissionMode, v); }
bool SessionSettings::setFeedbackChannelSettings(const ChannelSettings& v) { return store(feedbackChannelSettings, v); }
bool SessionSettings::setColorFeedbackCodec(const ImageCodecId& v) { return store(colorFeedbackCodec, v); }

bool SessionSettings::archive(Serializer& s)
{
    return motionChannelSettings.archive(s) && motionMode.archive(s) && s.archive(motionRate)
        && cameraChannelSettings.archive(s) && colorMode.archive(s)
        && colorUndistortionMode.archive(s) && colorCameraCaptureMode.archive(s)
        && s.archive(colorSendingSporadicity) && colorCameraCodec.archive(s)
        && colorCameraExposureMode.archive(s) && colorCameraWhiteBalanceMode.archive(s)
        && depthMode.archive(s) && depthCameraCodec.archive(s) && registrationMode.archive(s)
        && frameSyncMode.archive(s) && infraredMode.archive(s)
        && cameraFrameTransmissionMode.archive(s) && feedbackChannelSettings.archive(s)
        && colorFeedbackCodec.archive(s);
}

SessionSetupAction* createSessionSetupAction(int kind)
{
    switch (kind) {
    case SessionSetupActionKind_SetMotionChannelSettings: return new SetMotionChannelSettingsSessionSetupAction;
    case SessionSetupActionKind_SetMotionMode: return new SetMotionModeSessionSetupAction;
    case SessionSetupActionKind_SetMotionRate: return new SetMotionRateSessionSetupAction;
    case SessionSetupActionKind_SetCameraChannelSettings: return new SetCameraChannelSettingsSessionSetupAction;
    case SessionSetupActionKind_SetColorMode: return new SetColorModeSessionSetupAction;
    case SessionSetupActionKind_SetColorUndistortionMode: return new SetColorUndistortionModeSessionSetupAction;
    case SessionSetupActionKind_SetColorCameraCaptureMode: return new SetColorCameraCaptureModeSessionSetupAction;
    case SessionSetupActionKind_SetColorSendingSporadicity: return new SetColorSendingSporadicitySessionSetupAction;
    case SessionSetupActionKind_SetColorCameraCodec: return new SetColorCameraCodecSessionSetupAction;
    case SessionSetupActionKind_SetColorCameraExposureMode: return new SetColorCameraExposureModeSessionSetupAction;
    case SessionSetupActionKind_SetColorCameraWhiteBalanceMode: return new SetColorCameraWhiteBalanceModeSessionSetupAction;
    case SessionSetupActionKind_SetDepthMode: return new SetDepthModeSessionSetupAction;
    case SessionSetupActionKind_SetDepthCameraCodec: return new SetDepthCameraCodecSessionSetupAction;
    case SessionSetupActionKind_SetRegistrationMode: return new SetRegistrationModeSessionSetupAction;
    case SessionSetupActionKind_SetFrameSyncMode: return new SetFrameSyncModeSessionSetupAction;
    case SessionSetupActionKind_SetInfraredMode: return new SetInfraredModeSessionSetupAction;
    case SessionSetupActionKind_SetCameraFrameTransmissionMode: return new SetCameraFrameTransmissionModeSessionSetupAction;
    case SessionSetupActionKind_SetFeedbackChannelSettings: return new SetFeedbackChannelSettingsSessionSetupAction;
    case SessionSetupActionKind_SetColorFeedbackCodec: return new SetColorFeedbackCodecSessionSetupAction;
    default: return nullptr;
    }
}

AnySessionSetupAction::AnySessionSetupAction(const AnySessionSetupAction& other)
    : Serializable(other), SessionSetupAction(other), kind(other.kind),
      action(other.action ? other.action->clone() : nullptr)
{
}

AnySessionSetupAction& AnySessionSetupAction::operator=(const AnySessionSetupAction& other)
{
    if (this != &other) {
        kind = other.kind;
        action.reset(other.action ? other.action->clone() : nullptr);
    }
    return *this;
}

bool AnySessionSetupAction::archive(Serializer& s)
{
    if (!s.isReading())
        return action && kind.archive(s) && action->archive(s);
    action.reset();
    kind = SessionSetupActionKind_Invalid;
    if (!kind.archive(s))
        return false;
    action.reset(createSessionSetupAction(kind.value));
    return action && action->archive(s);
}

bool SessionSetup::archive(Serializer& s)
{
    // An action takes at least its kind and a four-byte body.
    constexpr uint32_t kMinActionBytes = 8;
    return archiveList(s, actions, kMinActionBytes);
}

bool SessionSetup::applyTo(SessionSettings& settings)
{
    for (AnySessionSetupAction& action : actions)
        if (!action.applyTo(settings))
            return false;
    return true;
}

} // namespace uplink
