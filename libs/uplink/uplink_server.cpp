/*
 * Tells a connected device how to stream, and passes what the device sends to two receivers:
 * camera frames, motion and capture failures go to the frame handler, commands and session events
 * to the listener. The server hands its base class a delegate, which makes the sessions and sends
 * the set-up to a new client. Sessions and delegate hold plain pointers back to the server, so it
 * must outlive them. The settings are kept under settingsMutex_ and copied out for a set-up, so a
 * change takes effect on the device through a new set-up.
 */
#include "uplink/uplink_server.h"

#include "uplink/log.h"
#include "uplink/motion.h"

namespace ntk {

using namespace uplink;

UplinkSessionSetup::UplinkSessionSetup(const UplinkGrabberSettings& s)
{
    // Colour mode 0 wins over highResolution: with 0 and true the device is still told
    // ColorMode_None. A nonzero mode also moves the registration and frame-sync values below from
    // 0 to 2 and 1.
    const bool color = s.colorMode != 0;
    addAction<SetColorModeSessionSetupAction>(!color ? ColorMode_None
                                                     : (s.highResolution ? ColorMode_HighResolution : ColorMode_Normal));
    addAction<SetColorUndistortionModeSessionSetupAction>(ColorUndistortionMode_Enum(1));
    addAction<SetDepthModeSessionSetupAction>(DepthMode_Enum(1));
    addAction<SetRegistrationModeSessionSetupAction>(RegistrationMode_Enum(color ? 2 : 0));
    addAction<SetFrameSyncModeSessionSetupAction>(FrameSyncMode_Enum(color ? 1 : 0));
    switch (s.colorMode) {
    case 1:
        addAction<SetColorCameraCaptureModeSessionSetupAction>(ColorCameraCaptureMode_Continuous);
        break;
    case 2:
        addAction<SetColorCameraCaptureModeSessionSetupAction>(ColorCameraCaptureMode_Sporadic);
        addAction<SetColorSendingSporadicitySessionSetupAction>(15);
        break;
    case 3:
        addAction<SetCameraFrameTransmissionModeSessionSetupAction>(CameraFrameTransmissionMode_Enum(1));
        addAction<SetColorCameraCaptureModeSessionSetupAction>(ColorCameraCaptureMode_OnDemand);
        break;
    default:
        break;
    }
    // Mode 0 counts as known here. A number outside 0 to 3, such as 7, still counts as colour
    // above, gets no capture mode from the switch, and ends with NoDropping and 0 for this
    // channel.
    const bool knownMode = s.colorMode >= 0 && s.colorMode <= 3;
    addAction<SetCameraChannelSettingsSessionSetupAction>(
        knownMode ? ChannelSettings(DroppingMode_OneAndOnlyOne, 1) : ChannelSettings(DroppingMode_NoDropping, 0));
    addAction<SetMotionModeSessionSetupAction>(MotionMode_Enum(1));
    addAction<SetMotionRateSessionSetupAction>(30.f);
    addAction<SetMotionChannelSettingsSessionSetupAction>(ChannelSettings(DroppingMode_OneAndOnlyOne, 1));
    addAction<SetColorCameraExposureModeSessionSetupAction>(ColorCameraExposureMode_ContinuousAuto);
    addAction<SetColorCameraWhiteBalanceModeSessionSetupAction>(ColorCameraWhiteBalanceMode_ContinuousAuto);
    addAction<SetDepthCameraCodecSessionSetupAction>(ImageCodecId_Depth);
    addAction<SetColorCameraCodecSessionSetupAction>(ImageCodecId_JPEG);
    addAction<SetColorFeedbackCodecSessionSetupAction>(ImageCodecId_JPEG);
}

UplinkServerSession::UplinkServerSession(int socket, UplinkServer* server)
    : ServerSession(socket, server), uplinkServer_(server)
{
}

bool UplinkServerSession::onMessage(Message& message)
{
    // The kind alone picks the cast, and static_cast checks nothing at run time, so a kind must
    // stand for exactly the class named beside it. Other kinds are ignored and still return true.
    switch (message.kind()) {
    case MessageKind_DeviceMotionEvent:
        uplinkServer_->frames()->onDeviceMotion(static_cast<DeviceMotionEvent&>(message));
        break;
    case MessageKind_CameraFrame:
        uplinkServer_->frames()->onCameraFrame(static_cast<CameraFrame&>(message));
        break;
    case MessageKind_ColorCaptureFailure:
        uplinkServer_->frames()->onColorCaptureFailure(static_cast<ColorCaptureFailure&>(message));
        break;
    default:
        break;
    }
    return true;
}

void UplinkServerSession::onCustomCommand(const std::string& command)
{
    uplinkServer_->listener()->onDeviceCommand(command);
}

void UplinkServerSession::onSessionSetupSucceeded()
{
    ServerSession::onSessionSetupSucceeded();
    uplinkServer_->listener()->onRemoteSessionSetupSucceeded();
}

void UplinkServerSession::onSessionSetupFailed()
{
    ServerSession::onSessionSetupFailed();
    uplinkServer_->listener()->onRemoteSessionSetupFailed();
}

ServerSession* UplinkServerDelegate::createSession(int socket, Server*)
{
    // The session goes to the caller as a raw pointer; this class neither keeps nor deletes it.
    auto* session = new UplinkServerSession(socket, server_);
    server_->listener()->onSessionStarted();
    return session;
}

void UplinkServerDelegate::onClientConnected()
{
    server_->withCurrentSession([this](ServerSession& session) { server_->sendSessionSetup(session); });
    server_->frames()->onClientConnected();
}

void UplinkServerDelegate::onSessionEnded()
{
    server_->listener()->onSessionStopped();
}

UplinkServer::UplinkServer(UplinkFrameHandler* frames, UplinkSessionListener* listener,
                           const UplinkGrabberSettings& settings, Confirm confirm, int answerTimeoutMs,
                           int broadcastPort)
    : Server(kServiceName, settings.port, &delegate_, broadcastPort), frames_(frames), listener_(listener),
      delegate_(this),
      admission_(
          [confirm](const std::string& address) {
              // Calling an empty std::function throws, so a missing confirm becomes a logged
              // refusal before the call.
              if (!confirm) {
                  uplinkLogf(UplinkLogLevel_Warning, "No way to ask about the device at %s: refused.", address.c_str());
                  return false;
              }
              return confirm(admissionQuestion(address));
          },
          answerTimeoutMs),
      settings_(settings)
{
    setAdmissionCheck([this](const std::string& address) { return admission_.check(address); });
}

// The members are destroyed before the base class destructor runs, so leaving the stop to
// ~Server() would come too late for callbacks that use delegate_, admission_ or the settings.
UplinkServer::~UplinkServer()
{
    // Sessions and the publisher call back into this object: end them first.
    stop();
    stopPublisherThread();
}

std::string UplinkServer::admissionQuestion(const std::string& address)
{
    return "A device at " + (address.empty() ? std::string("an unknown address") : address)
        + " wants to stream to Maravel. It will drive the scan and see the live model. Allow it?";
}

void UplinkServer::sendSessionSetup(ServerSession& session)
{
    session.sendSessionSetup(UplinkSessionSetup(settings()));
    frames_->onSessionSetupSent();
}

void UplinkServer::setSettings(const UplinkGrabberSettings& settings, bool force)
{
    {
        std::lock_guard<std::mutex> lock(settingsMutex_);
        // The port is compared too, so a change of port alone passes this test and sends a set-up,
        // although the set-up holds nothing of the port.
        if (!force && settings == settings_)
            return;
        settings_ = settings;
    }
    // Runs after the lock above is released: sendSessionSetup() calls settings(), which locks
    // settingsMutex_ again, and a std::mutex must not be locked twice by one thread.
    withCurrentSession([this](ServerSession& session) { sendSessionSetup(session); });
}

UplinkGrabberSettings UplinkServer::settings() const
{
    std::lock_guard<std::mutex> lock(settingsMutex_);
    return settings_;
}

} // namespace ntk
