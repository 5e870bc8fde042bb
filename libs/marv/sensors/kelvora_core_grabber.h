#pragma once

// ntk::KelvoraCoreGrabber: the grabber of the Kelvora Core depth sensor, through Kelvora's capture
// API (a KV::CaptureSession whose delegate is the grabber's private Impl). The SDK's callback
// threads convert each depth (+ colour) sample into the frame under construction: depth in
// metres, BGR colour, a millisecond time stamp and the gravity direction smoothed from the
// accelerometer; the grabber thread swaps that frame out and publishes it. The calibration is a
// placeholder until the first frame, then comes from the sensor's own intrinsics and extrinsics.
// Failures the user must act on are logged and published on the hub's "error" value.
//
// Threads: connectToDevice on the detection thread; the delegate on the SDK's threads; run on
// the grabber thread; setGain and setNearMode on the GUI or scanner thread.

#include <ntk/grabber/rgbd_grabber.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace KV {
class CaptureSessionDelegate;
struct CaptureSessionSettings;
struct CaptureSessionSensorInfo;
} // namespace KV

namespace ntk {

class KelvoraCoreGrabber : public RGBDGrabber
{
public:
    // The operations of a capture session the grabber uses. The default one is a
    // KV::CaptureSession; tests put a scripted one in its place.
    class Session
    {
    public:
        virtual ~Session() = default;
        virtual void setDelegate(KV::CaptureSessionDelegate* delegate) = 0;
        virtual bool startMonitoring(const KV::CaptureSessionSettings& settings) = 0;
        virtual bool startStreaming() = 0;
        virtual void stopStreaming() = 0;
        virtual const KV::CaptureSessionSensorInfo& sensorInfo() const = 0;
        // Exposure in seconds; gain as a factor (1 to 8).
        virtual void setVisibleCameraExposureAndGain(float exposure, float gain) = 0;
    };
    using SessionFactory = std::function<std::unique_ptr<Session>()>;

    struct Options
    {
        // The maker's site that holds the downloads page the messages link to.
        std::string downloadsSite = "https://www.kelvora.com";
        // How long connectToDevice waits for the sensor to show up, then to connect.
        std::chrono::milliseconds presenceTimeout{1000};
        std::chrono::milliseconds connectTimeout{10000};
        // Null: a KV::CaptureSession.
        SessionFactory sessionFactory;
    };

    KelvoraCoreGrabber();
    explicit KelvoraCoreGrabber(Options options);
    ~KelvoraCoreGrabber() override;

    // Opens the sensor: true once it connected (serial known, placeholder calibration set).
    bool connectToDevice() override;
    bool disconnectFromDevice() override;
    // Percent (negative: 50) to the visible camera's exposure and gain.
    void setGain(int percent) override;
    void setNearMode(bool nearMode) override;
    // Also wakes the thread's wait for the next frame.
    bool stopAndWait() override;
    std::string grabberType() const override { return "kelvoracore"; }

    // The settings the next monitoring starts with.
    KV::CaptureSessionSettings settings() const;
    // The session's callbacks (also what tests drive directly).
    KV::CaptureSessionDelegate& delegate();

protected:
    void run() override;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ntk
