#pragma once

// The base of everything a capture session streams from. It owns the start and stop machine:
// startStreaming posts a start block to the session's control queue, stops run on the caller's
// thread (waiting) or on a thread of their own, and the source's dispatchers start and stop
// with streaming. Messages reach the session through the message handler, on dispatcher threads.

#include "capture/Dispatcher.h"
#include "capture/SourceConfiguration.h"
#include "frames/session/CaptureMessage.h"
#include "frames/session/CaptureSessionSample.h"

#include <KV/Matrix4.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct Pose3f;

namespace KV {

struct PontraEngineInternalState;

// How a message is handed over.
enum class CaptureMessageType : int32_t {
    Output = 0,
    DroppedPartialSet = 1,
    Early = 2,
};

// The event a driver device state stands for; None for states without one.
CaptureSessionEventId sessionEventFromDriverState(int32_t state);

class CaptureSource : public std::enable_shared_from_this<CaptureSource> {
public:
    using MessageHandler = std::function<void(CaptureMessageType, const CaptureMessage&)>;
    using EventCallback = std::function<void(CaptureSessionEventId)>;
    // Runs a block later on the session's serial control queue.
    using ControlQueue = std::function<void(std::function<void()>)>;

    explicit CaptureSource(ControlQueue controlQueue);
    // Stops the dispatchers and waits for a background stop still running.
    virtual ~CaptureSource();
    CaptureSource(const CaptureSource&) = delete;
    CaptureSource& operator=(const CaptureSource&) = delete;

    // The source's own operations.
    virtual bool startStreamingNow() = 0;
    virtual void stopStreamingNow() = 0;
    virtual bool initialize() = 0;
    virtual void setVisibleExposureAndGain(float, float) {}
    virtual void getVisibleExposureAndGain(float* exposure, float* gain);
    virtual void setInfraredExposureAndGain(float, float) {}
    virtual void getInfraredExposureAndGain(float* exposure, float* gain);
    // May be null.
    virtual const CaptureSessionSensorInfo* sensorInformation() { return nullptr; }
    virtual Matrix4 imuFromDepthExtrinsics() const { return Matrix4::identity(); }
    virtual Matrix4 imuFromVisibleExtrinsics() const { return Matrix4::identity(); }
    virtual Matrix4 accelerometerScale() const { return Matrix4::identity(); }
    virtual Matrix4 gyroscopeScale() const { return Matrix4::identity(); }
    virtual int usbVersion() const { return m_usbVersion; }
    virtual int cameraType() const { return -1; }
    virtual bool reboot() = 0;
    // Called after the session rebuilt its colour-frame hooks.
    virtual void calibrationChanged() {}
    // Seconds; NaN when the source has no recording clock.
    virtual double recordingToSystemTimeOffset() const { return NAN; }
    virtual void createCalibrationWithSLAMRefinement(const PontraEngineInternalState&,
                                                     const std::string& /*path*/)
    {
    }
    virtual void saveCurrentCalibration(const std::string& /*path*/) {}
    virtual bool setCurrentCalibration(const std::string& /*path*/) { return false; }
    // Writes the sensor's calibration with its IMU extrinsics replaced by imuPose (IMU to visible
    // camera) to path; false for a source without a sensor calibration (the default) or when the
    // file cannot be written.
    virtual bool writeCalibrationWithUpdatedImuExtrinsics(const std::string& /*path*/, const Pose3f& /*imuPose*/)
    {
        return false;
    }
    virtual bool query() { return false; }
    // Null when the source has none.
    virtual const Matrix4* lighthouseStandingWorldFromRawAppWorld() const { return nullptr; }

    // Which kind of source this is; the session replaces a source of another kind.
    virtual CaptureSourceClass sourceClass() const { return CaptureSourceClass::Other; }
    // The live sensor's and the playback's settings; null for sources of another kind. The
    // session writes them while the source is stopped.
    virtual LiveSourceConfiguration* liveConfiguration() { return nullptr; }
    virtual PlaybackConfiguration* playbackConfiguration() { return nullptr; }

    // True when streaming runs or a start is under way; false during a stop or when a
    // dispatcher cannot start. A failing start block stops the dispatchers, clears the request
    // and sends "Error"; a start block whose request a stop withdrew starts nothing.
    bool startStreaming(MessageHandler handler);
    void stopStreaming(bool wait);
    void setEventCallback(EventCallback callback);
    // Sends an event through the event callback (the session's delegate).
    void sendEvent(CaptureSessionEventId event);
    // Hands a message to the session; sources call it on their dispatcher threads.
    void deliver(CaptureMessageType type, const CaptureMessage& message);

    bool running() const { return m_running; }
    bool startRequested() const { return m_startRequested; }
    bool stopRequested() const { return m_stopRequested; }
    // The flag stopRequested() reads, for work that follows it (a decode's cancellation).
    const std::atomic<bool>& stopRequestedFlag() const { return m_stopRequested; }

    // The delivering side counts each delivery; a reader waits for the next one (2 ms steps,
    // left early when a stop is requested).
    void signalDelivered();
    void waitForDelivery();
    uint64_t acknowledgedCount() const { return m_acknowledged; }

protected:
    void addDispatcher(std::shared_ptr<Dispatcher> dispatcher);
    std::vector<std::shared_ptr<Dispatcher>>& dispatchers() { return m_dispatchers; }

    int m_usbVersion = 0;

private:
    void stopNow();

    ControlQueue m_controlQueue;
    MessageHandler m_handler;
    EventCallback m_eventCallback = [](CaptureSessionEventId) {};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_startRequested{false};
    std::mutex m_mutex;
    std::mutex m_callbackMutex;
    std::condition_variable m_stopCondition;
    std::condition_variable m_deliveryCondition;
    std::atomic<uint64_t> m_delivered{0};
    uint64_t m_acknowledged = 0;
    // Completed stops, so a waiting reader notices a stop that began and ended between checks.
    uint64_t m_stopsDone = 0;
    std::atomic<bool> m_backgroundStopLaunched{false};
    std::shared_future<void> m_backgroundStop;
    std::vector<std::shared_ptr<Dispatcher>> m_dispatchers;
};

} // namespace KV
