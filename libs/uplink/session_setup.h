#pragma once

// The session set-up: an ordered list of actions, each setting one member of the session settings
// record that drives the channel queues and codecs of a connection.

#include "uplink/message.h"

#include <memory>
#include <vector>

namespace uplink {

// How a channel's queue drops messages (0 none, 1 keep one, 2 random beyond N, 3 oldest beyond N)
// and its N.
class ChannelSettings : public Serializable
{
public:
    ChannelSettings() = default;
    ChannelSettings(DroppingMode_Enum mode, uint16_t size) : droppingMode(mode), bufferingSize(size) {}
    ChannelSettings(int32_t mode, uint16_t size) : droppingMode(DroppingMode_Enum(mode)), bufferingSize(size) {}
    bool archive(Serializer& s) override { return droppingMode.archive(s) && s.archive(bufferingSize); }
    bool operator==(const ChannelSettings& o) const
    {
        return droppingMode.value == o.droppingMode.value && bufferingSize == o.bufferingSize;
    }
    bool operator!=(const ChannelSettings& o) const { return !(*this == o); }

    DroppingMode droppingMode = DroppingMode_NoDropping;
    uint16_t bufferingSize = 0;
};

// The settings of one streaming session. Each setter stores its value and tells whether it
// changed.
class SessionSettings : public Serializable
{
public:
    bool archive(Serializer& s) override;

    bool setMotionChannelSettings(const ChannelSettings& v);
    bool setMotionMode(const MotionMode& v);
    bool setMotionRate(const float& v); // NaN always counts as a change
    bool setCameraChannelSettings(const ChannelSettings& v);
    bool setColorMode(const ColorMode& v);
    bool setColorUndistortionMode(const ColorUndistortionMode& v);
    bool setColorCameraCaptureMode(const ColorCameraCaptureMode& v);
    bool setColorSendingSporadicity(const int32_t& v);
    bool setColorCameraCodec(const ImageCodecId& v);
    bool setColorCameraExposureMode(const ColorCameraExposureMode& v);
    bool setColorCameraWhiteBalanceMode(const ColorCameraWhiteBalanceMode& v);
    bool setDepthMode(const DepthMode& v);
    bool setDepthCameraCodec(const ImageCodecId& v);
    bool setRegistrationMode(const RegistrationMode& v);
    bool setFrameSyncMode(const FrameSyncMode& v);
    bool setInfraredMode(const InfraredMode& v);
    bool setCameraFrameTransmissionMode(const CameraFrameTransmissionMode& v);
    bool setFeedbackChannelSettings(const ChannelSettings& v);
    bool setColorFeedbackCodec(const ImageCodecId& v);

    ChannelSettings motionChannelSettings{DroppingMode_OneAndOnlyOne, 1};
    MotionMode motionMode = MotionMode_Enum(0);
    float motionRate = 0.f;
    ChannelSettings cameraChannelSettings{DroppingMode_OneAndOnlyOne, 1};
    ColorMode colorMode = ColorMode_None;
    ColorUndistortionMode colorUndistortionMode = ColorUndistortionMode_Enum(0);
    ColorCameraCaptureMode colorCameraCaptureMode = ColorCameraCaptureMode_Continuous;
    int32_t colorSendingSporadicity = 0;
    ImageCodecId colorCameraCodec;
    ColorCameraExposureMode colorCameraExposureMode = ColorCameraExposureMode_ContinuousAuto;
    ColorCameraWhiteBalanceMode colorCameraWhiteBalanceMode = ColorCameraWhiteBalanceMode_ContinuousAuto;
    DepthMode depthMode = DepthMode_Enum(0);
    ImageCodecId depthCameraCodec;
    RegistrationMode registrationMode = RegistrationMode_Enum(0);
    FrameSyncMode frameSyncMode = FrameSyncMode_Enum(0);
    InfraredMode infraredMode = InfraredMode_Enum(0);
    CameraFrameTransmissionMode cameraFrameTransmissionMode = CameraFrameTransmissionMode_Enum(0);
    ChannelSettings feedbackChannelSettings{DroppingMode_OneAndOnlyOne, 1};
    ImageCodecId colorFeedbackCodec;
};

template <typename T>
class Clonable
{
public:
    virtual ~Clonable() = default;
    virtual T* clone() const = 0;
};

class SessionSetupAction : public virtual Serializable, public Clonable<SessionSetupAction>
{
public:
    // Sets the action's member of `settings`; true whether or not the value changed.
    virtual bool applyTo(SessionSettings& settings) = 0;
};

// One action of each kind: a value and the setter it goes to.
template <SessionSetupActionKind_Enum Kind, typename V, bool (SessionSettings::*Setter)(const V&)>
class ValueSessionSetupAction : public SessionSetupAction
{
public:
    static constexpr SessionSetupActionKind_Enum kind = Kind;
    using ValueType = V;
    ValueSessionSetupAction() = default;
    explicit ValueSessionSetupAction(const V& v) : value(v) {}
    SessionSetupAction* clone() const override { return new ValueSessionSetupAction(*this); }
    bool archive(Serializer& s) override { return archiveMember(s, value, nullptr); }
    bool applyTo(SessionSettings& settings) override
    {
        (settings.*Setter)(value);
        return true;
    }
    V value{};
};

#define UPLINK_SESSION_SETUP_ACTION(Name, Type)                                                   \
    using Set##Name##SessionSetupAction = ValueSessionSetupAction<                                \
        SessionSetupActionKind_Set##Name, Type, &SessionSettings::set##Name>;
UPLINK_SESSION_SETUP_ACTION(MotionChannelSettings, ChannelSettings)
UPLINK_SESSION_SETUP_ACTION(MotionMode, MotionMode)
UPLINK_SESSION_SETUP_ACTION(MotionRate, float)
UPLINK_SESSION_SETUP_ACTION(CameraChannelSettings, ChannelSettings)
UPLINK_SESSION_SETUP_ACTION(ColorMode, ColorMode)
UPLINK_SESSION_SETUP_ACTION(ColorUndistortionMode, ColorUndistortionMode)
UPLINK_SESSION_SETUP_ACTION(ColorCameraCaptureMode, ColorCameraCaptureMode)
UPLINK_SESSION_SETUP_ACTION(ColorSendingSporadicity, int32_t)
UPLINK_SESSION_SETUP_ACTION(ColorCameraCodec, ImageCodecId)
UPLINK_SESSION_SETUP_ACTION(ColorCameraExposureMode, ColorCameraExposureMode)
UPLINK_SESSION_SETUP_ACTION(ColorCameraWhiteBalanceMode, ColorCameraWhiteBalanceMode)
UPLINK_SESSION_SETUP_ACTION(DepthMode, DepthMode)
UPLINK_SESSION_SETUP_ACTION(DepthCameraCodec, ImageCodecId)
UPLINK_SESSION_SETUP_ACTION(RegistrationMode, RegistrationMode)
UPLINK_SESSION_SETUP_ACTION(FrameSyncMode, FrameSyncMode)
UPLINK_SESSION_SETUP_ACTION(InfraredMode, InfraredMode)
UPLINK_SESSION_SETUP_ACTION(CameraFrameTransmissionMode, CameraFrameTransmissionMode)
UPLINK_SESSION_SETUP_ACTION(FeedbackChannelSettings, ChannelSettings)
UPLINK_SESSION_SETUP_ACTION(ColorFeedbackCodec, ImageCodecId)
#undef UPLINK_SESSION_SETUP_ACTION

// A new empty action of a kind 0..18 (enum values -1, channel settings (0, 0)), else null.
SessionSetupAction* createSessionSetupAction(int kind);

// A tagged holder of one action; copies clone the held action.
class AnySessionSetupAction : public SessionSetupAction
{
public:
    AnySessionSetupAction() = default;
    AnySessionSetupAction(SessionSetupActionKind_Enum k, std::unique_ptr<SessionSetupAction> a)
        : kind(k), action(std::move(a)) {}
    AnySessionSetupAction(const AnySessionSetupAction& other);
    AnySessionSetupAction& operator=(const AnySessionSetupAction& other);
    SessionSetupAction* clone() const override { return new AnySessionSetupAction(*this); }
    bool archive(Serializer& s) override;
    bool applyTo(SessionSettings& settings) override { return action && action->applyTo(settings); }

    SessionSetupActionKind kind;
    std::shared_ptr<SessionSetupAction> action;
};

// Message kind 0: the list of actions. Applying it applies every action in order.
class SessionSetup : public Message, public SessionSetupAction
{
public:
    SessionSetup* clone() const override { return new SessionSetup(*this); }
    MessageKind_Enum kind() const override { return MessageKind_SessionSetup; }
    bool archive(Serializer& s) override;
    bool applyTo(SessionSettings& settings) override;

    // Appends an action of type A (one of the Set...SessionSetupAction types) with its value.
    template <typename A>
    void addAction(const typename A::ValueType& value)
    {
        actions.emplace_back(A::kind, std::make_unique<A>(value));
    }

    std::vector<AnySessionSetupAction> actions;
};

} // namespace uplink
