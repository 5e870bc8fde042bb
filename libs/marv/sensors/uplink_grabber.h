#pragma once

// A mobile device streaming over the uplink protocol, as a sensor. The grabber owns the uplink
// server; the server's session hands it camera frames, device motion and colour-capture failures
// on the client's receiver thread, where they become calibrated RGB-D frames (depth shifts in
// millimetres, colour in B, G, R) published by exchanging buffers. The grabber's own thread only
// runs an event loop.

#include <ntk/grabber/rgbd_grabber.h>

#include <uplink/uplink_server.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace marv {
class UplinkController;
}

namespace ntk {

class UplinkGrabber : public RGBDGrabber, public UplinkFrameHandler
{
public:
    // `listener` (the uplink controller; may be null) hears of sessions and device commands; an
    // uplink controller also gets the grabber registered until the grabber is destroyed.
    // `confirm` asks the user whether a new device may connect (see confirmWithUser); without it
    // every device is refused. `listenAddress`: a numeric IPv4 address, empty for every interface.
    UplinkGrabber(UplinkSessionListener* listener, const UplinkGrabberSettings& settings,
                  UplinkServer::Confirm confirm, std::string listenAddress = std::string(),
                  int broadcastPort = uplink::Server::kBroadcastPort);
    ~UplinkGrabber() override;

    // The controller this grabber registered with is going away: the grabber no longer tells it
    // of its own end.
    void forgetController(marv::UplinkController* controller);

    // The user's answer through the program's confirmation relay.
    static UplinkServer::Confirm confirmWithUser();

    std::string grabberType() const override { return "uplink"; }

    // Gives the grabber a placeholder calibration when it has none, then listens.
    bool connectToDevice() override;
    bool disconnectFromDevice() override;
    bool stopAndWait() override;

    // Colour-only frames are the high-resolution images of this grabber.
    void takeHighResolutionImage(bool& taken, RGBDImage& image) override;
    void requestHighResolutionImage(int frameTimestamp) override;
    bool highResolutionCaptureFailed() const override { return m_colorCaptureFailed.load(); }
    bool supportsHighResolutionCapture() const override { return isColorOnDemand(); }
    bool isColorOnDemand() const { return m_server->settings().colorMode == 3; }
    // Queues a colour capture request for `msecs` after the time base; false when no client.
    bool requestColorCapture(int msecs);

    UplinkServer& server() { return *m_server; }

    // UplinkFrameHandler, on the session's receiver thread.
    void onCameraFrame(const uplink::CameraFrame& frame) override;
    void onDeviceMotion(const uplink::DeviceMotionEvent& event) override;
    void onColorCaptureFailure(const uplink::ColorCaptureFailure& failure) override;
    void onClientConnected() override;

    // The text shown once per server when colour capture keeps failing.
    static const char* slowNetworkNotice();

protected:
    void run() override;

private:
    class NullListener;

    // Serial and type into the info of every frame the grabber keeps.
    void labelFrames();
    void resetReceivedCalibrations();
    void buildCalibration(float emitterDistance);
    bool sendColorRequest(double timestampSeconds);
    void copyColor(const uplink::Image& color, RGBDImage& target);

    std::unique_ptr<NullListener> m_nullListener;
    std::atomic<marv::UplinkController*> m_controller{nullptr};
    std::unique_ptr<UplinkServer> m_server;
    std::string m_listenAddress;
    std::atomic<bool> m_colorCaptureFailed{false};
    std::atomic<bool> m_colorRequestWanted{false};
    std::atomic<int> m_colorFailures{0};
    int m_requestedTime = -1;

    // Receiver-thread state.
    std::mutex m_stateMutex; // guards the members below against connect/disconnect
    Ptr<RGBDCalibration> m_uplinkCalibration;
    uplink::CameraCalibration m_depthCalibration;
    uplink::CameraCalibration m_colorCalibration;
    int m_depthWidth = -1, m_depthHeight = -1, m_colorWidth = -1, m_colorHeight = -1;
    double m_lastDepthTime = 0;
    double m_lastColorRequest = 0;
    SensorMotion m_motion;
    bool m_slowNetworkShown = false;
    RGBDImage m_depthBuffer; // A: frames with depth
    RGBDImage m_colorBuffer; // B: colour-only frames
};

} // namespace ntk
