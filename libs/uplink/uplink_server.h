#pragma once

// The program's side of the uplink server: the session set-up it sends, the sessions that hand
// camera frames, motion and colour-capture failures to the grabber, and device commands and
// session events to the controller. New devices are admitted only after the user confirms their
// address.

#include "uplink/motion.h"
#include "uplink/server.h"

#include <string>

namespace ntk {

// The uplink grabber's settings: colour mode (0 none, 1 continuous, 2 sporadic, 3 on demand),
// high-resolution colour and the TCP port.
struct UplinkGrabberSettings
{
    int colorMode = 1;
    bool highResolution = false;
    int port = uplink::Server::kDefaultPort;

    bool operator==(const UplinkGrabberSettings& o) const
    {
        return colorMode == o.colorMode && highResolution == o.highResolution && port == o.port;
    }
    bool operator!=(const UplinkGrabberSettings& o) const { return !(*this == o); }
};

// The complete set-up the program sends for the given settings.
class UplinkSessionSetup : public uplink::SessionSetup
{
public:
    explicit UplinkSessionSetup(const UplinkGrabberSettings& settings);
};

// The grabber's side of a session (called on the session's receiver thread, or for
// onClientConnected on the listener thread, or on the admission thread when the client's
// address had to be asked about).
class UplinkFrameHandler
{
public:
    virtual ~UplinkFrameHandler() = default;
    virtual void onCameraFrame(const uplink::CameraFrame& frame) = 0;
    virtual void onDeviceMotion(const uplink::DeviceMotionEvent& event) = 0;
    virtual void onColorCaptureFailure(const uplink::ColorCaptureFailure& failure) = 0;
    // A new client: forget its predecessor's calibrations and count time from its first frame.
    virtual void onClientConnected() = 0;
    // A set-up has just been queued.
    virtual void onSessionSetupSent() {}
};

// The controller's side: what the user sees of sessions and device commands.
class UplinkSessionListener
{
public:
    virtual ~UplinkSessionListener() = default;
    virtual void onSessionStarted() = 0;
    virtual void onSessionStopped() = 0;
    virtual void onDeviceCommand(const std::string& command) = 0;
    virtual void onRemoteSessionSetupSucceeded() = 0;
    virtual void onRemoteSessionSetupFailed() = 0;
};

class UplinkServer;

class UplinkServerSession : public uplink::ServerSession
{
public:
    UplinkServerSession(int socket, UplinkServer* server);
    bool onMessage(uplink::Message& message) override;
    void onCustomCommand(const std::string& command) override;
    void onSessionSetupSucceeded() override;
    void onSessionSetupFailed() override;

private:
    UplinkServer* uplinkServer_;
};

class UplinkServerDelegate : public uplink::ServerDelegate
{
public:
    explicit UplinkServerDelegate(UplinkServer* server) : server_(server) {}
    uplink::ServerSession* createSession(int socket, uplink::Server* server) override;
    void onClientConnected() override;
    void onSessionEnded() override;

private:
    UplinkServer* server_;
};

class UplinkServer : public uplink::Server
{
public:
    static constexpr const char* kServiceName = "Maravel";
    // Asks the user a yes/no question and blocks until answered (the confirmation relay).
    using Confirm = std::function<bool(const std::string& question)>;

    // Without `confirm` no device is admitted.
    UplinkServer(UplinkFrameHandler* frames, UplinkSessionListener* listener, const UplinkGrabberSettings& settings,
                 Confirm confirm, int answerTimeoutMs = uplink::PeerAdmission::kDefaultAnswerTimeoutMs,
                 int broadcastPort = kBroadcastPort);
    ~UplinkServer() override;

    // Builds the set-up for the current settings and sends it.
    void sendSessionSetup(uplink::ServerSession& session);
    // Stores new settings and, when a client is connected, sends a new set-up. Nothing happens
    // when they are unchanged and not forced. The listener keeps its port.
    void setSettings(const UplinkGrabberSettings& settings, bool force = false);
    UplinkGrabberSettings settings() const;

    // The question the user is asked about a new device.
    static std::string admissionQuestion(const std::string& address);

    UplinkFrameHandler* frames() const { return frames_; }
    UplinkSessionListener* listener() const { return listener_; }

private:
    UplinkFrameHandler* frames_;
    UplinkSessionListener* listener_;
    UplinkServerDelegate delegate_;
    uplink::PeerAdmission admission_;
    mutable std::mutex settingsMutex_;
    UplinkGrabberSettings settings_;
};

} // namespace ntk
