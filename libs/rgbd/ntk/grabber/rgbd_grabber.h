#pragma once

// Base of every source of RGB-D frames (live sensors, the network uplink, recordings). A grabber
// is a thread whose run loop acquires frames and stores the newest one as its current image;
// listeners get an event without payload for each new frame and copy the image out with
// copyImageTo when they are ready, so a slow consumer costs the grabber nothing.
//
// The run loop of a concrete grabber:
//
//   setThreadShouldExit(false);
//   while (!threadShouldExit()) {
//       waitForNewEvent();            // returns at once unless synchronous
//       ... acquire a frame ...
//       { WriteLocker lock(m_frameLock); fill m_currentImage;
//         m_currentImage.infoRef().timestamp = relativeTimestamp(currentTimeMsecs()); }
//       signalNewFrame();             // pacing, rate, notification
//   }
//
// Subclasses whose run() uses their own members must call stopAndWait() in their destructor.

#include <ntk/camera/rgbd_image.h>
#include <ntk/thread/event_broadcaster.h>
#include <ntk/thread/read_write_lock.h>
#include <ntk/thread/sync_event_listener.h>

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ntk {

class RGBDGrabber : public QThread, public EventBroadcaster, public SyncEventListener
{
    Q_OBJECT

public:
    RGBDGrabber();
    // Stops the thread first if it still runs.
    ~RGBDGrabber() override;

    // Frames per second the loop is held to; <= 0 means as fast as the device delivers.
    virtual void setTargetFrameRate(float fps) { m_targetFrameRate = fps; }
    virtual void setConfidenceThreshold(double) {}
    virtual double confidenceThreshold() const { return -1.0; }
    // Gain in percent; -1 = automatic.
    virtual void setGain(int) {}
    virtual int gain() const { return 0; }
    virtual void setCameraSerial(const std::string& serial) { m_cameraSerial = serial; }
    const std::string& cameraSerial() const { return m_cameraSerial; }
    // Key of the sensor kind ("openni2", "kin4win", "kelvoracore", "uplink", "bvr-kr1", ...),
    // which selects the RGB-D processor.
    virtual std::string grabberType() const = 0;
    virtual void setNearMode(bool) {}
    // Measured frames per second, refreshed at most once per second.
    virtual double frameRate() const { return m_frameRate.load(); }

    // Copies the current image under the read lock.
    virtual void copyImageTo(RGBDImage& image);
    // One element: the current image.
    virtual void copyImagesTo(std::vector<RGBDImage>& images);

    virtual void takeHighResolutionImage(bool& taken, RGBDImage&) { taken = false; }
    virtual void requestHighResolutionImage(int /*frameTimestamp*/) {}
    virtual bool highResolutionCaptureFailed() const { return false; }
    virtual bool supportsHighResolutionCapture() const { return false; }
    // False for a connected source whose frames carry no colour image (a recording without a
    // colour stream); its notice says so to the user.
    virtual bool deliversColor() const { return true; }
    virtual std::string sourceNotice() const { return std::string(); }

    // Lock-step mode: the loop delivers one frame per event queued on the grabber's listener.
    virtual void setSynchronous(bool synchronous) { setEnabled(synchronous); }
    bool isSynchronous() const { return isEnabled(); }
    // The loop's wait for its next request (at once unless synchronous). A request it takes is
    // being served until the loop signals its frame or comes back to wait without one.
    Event waitForNewEvent(int timeoutMsecs = -1);
    // True while the loop serves a request it has taken: asking again then would only make it
    // read one frame ahead.
    bool isServingRequest() const { return m_servingRequest.load(); }
    // True from a lock-step frame's signal until a listener has read the frame and said so
    // (markAnswerRead): the frame is on its way, and asking again would let the next one
    // overwrite it before it is read.
    bool hasUnreadAnswer() const { return m_unreadAnswer.load(); }
    void markAnswerRead() { m_unreadAnswer = false; }

    // Asks the loop to exit, wakes a synchronous grabber and waits in steps of 100 ms; when a
    // kill time-out is set and exceeded, the thread is terminated. Returns the result of the
    // wait after a termination, false otherwise.
    virtual bool stopAndWait();

    virtual bool openDevice() { return connectToDevice(); }
    virtual bool connectToDevice() { return true; }
    virtual bool disconnectFromDevice() { return true; }
    bool isConnected() const { return m_connected; }

    Ptr<RGBDCalibration> calibration() const { return m_calibration; }
    // Also gives the calibration to the current image.
    void setCalibration(const Ptr<RGBDCalibration>& calibration);

    // After the loop stored a frame: pacing to the target rate, rate measurement, wake-up of
    // waitForNewFrame callers and a broadcast without payload.
    void signalNewFrame();
    // Wake-up and broadcast only.
    void wakeListeners();
    // Waits until the next frame is signalled; false after `timeoutMsecs` (negative: no limit).
    bool waitForNewFrame(int timeoutMsecs);
    // Frames signalled since construction.
    uint64_t frameCount() const;

    // Milliseconds since the first call (which returns 0 and fixes the base time, whatever its
    // value: 0, negative or Unix-epoch milliseconds), truncated toward zero and held to the int
    // range. A time that is not a finite number gives -1 (the info's "no time") and fixes nothing.
    int relativeTimestamp(double nowMsecs);
    // Forgets the base time: the next relativeTimestamp call counts from 0 again (a new client of a
    // network grabber starts its own clock).
    void resetTimestampBase();
    // The monotonic time (milliseconds) of a relative time stamp.
    double absoluteTimestamp(int relativeMsecs) const;

    void setThreadShouldExit(bool exit);
    bool threadShouldExit() const;

    // After how long (milliseconds) a stop turns into a forced termination; <= 0: never.
    void setKillTimeout(int msecs) { m_killTimeoutMsecs = msecs; }

protected:
    // Guards the current and the high-resolution image.
    RecursiveReadWriteLock m_frameLock;
    Ptr<RGBDCalibration> m_calibration;
    RGBDImage m_currentImage;
    RGBDImage m_highResolutionImage;
    bool m_highResolutionImageAvailable = false;
    bool m_connected = false;
    std::string m_cameraSerial = "unknown";

private slots:
    void noteFinished();

private:
    void notifyNewFrame();

    std::atomic<bool> m_servingRequest{false};
    std::atomic<bool> m_unreadAnswer{false};
    mutable std::mutex m_newFrameMutex;
    std::condition_variable m_newFrameCondition;
    uint64_t m_framesSignalled = 0; // guarded by m_newFrameMutex

    // Written by the grabber thread only.
    double m_lastRateUpdate = 0; // milliseconds
    std::atomic<double> m_frameRate{0};
    int m_framesSinceUpdate = 0;

    mutable std::mutex m_baseMutex;
    bool m_hasBaseTimestamp = false; // guarded by m_baseMutex
    double m_baseTimestamp = 0;      // milliseconds of the first frame; guarded by m_baseMutex
    std::atomic<float> m_targetFrameRate{-1};
    std::atomic<int> m_killTimeoutMsecs{-1};

    mutable std::mutex m_exitMutex;
    bool m_threadShouldExit = false;

    // Taken by the thread once its run() has returned and by stopAndWait after the wait: orders
    // everything the thread did before whatever its owner does next.
    std::mutex m_finishMutex;
};

} // namespace ntk
