#pragma once

// A grabber without a device: it replays a list of frames in a loop at the rate of a simulated
// sensor, following the grabber run-loop protocol (exit flag, synchronous acknowledgement,
// pacing and notification through the base). It can also stand for a streaming sensor that
// sends a high-resolution colour frame on request.

#include <ntk/grabber/rgbd_grabber.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class SimulatedGrabber : public ntk::RGBDGrabber
{
public:
    // `deviceFps`: rate at which the simulated sensor delivers frames.
    SimulatedGrabber(std::vector<ntk::RGBDImage> frames, double deviceFps,
                     std::string grabberType = "openni2");
    ~SimulatedGrabber() override;

    std::string grabberType() const override { return m_grabberType; }
    bool connectToDevice() override;
    bool disconnectFromDevice() override;

    // Playback. By default frames are stamped with the time since the first delivery and the list
    // repeats; with frame indices kept each frame keeps its own timestamp, and without looping
    // nothing is delivered after the last frame. Set before start().
    void setKeepFrameIndices(bool keep) { m_keepFrameIndices = keep; }
    void setLoop(bool loop) { m_loop = loop; }
    // The next delivery is the first frame again.
    void restart() { m_nextIndex.store(0); }
    // Frames delivered so far (colour answers included).
    int deliveredFrames() const { return m_delivered.load(); }
    // Called on the grabber's thread with a frame's index before that frame is delivered (a slow
    // sensor, say). Set before start().
    void setBeforeDelivery(std::function<void(int index)> hook) { m_beforeDelivery = std::move(hook); }
    // Called on the reading thread with the number of frames delivered so far, before a listener
    // reads the newest one (a listener slow to read it). Set before start().
    void setBeforeRead(std::function<void(int delivered)> hook) { m_beforeRead = std::move(hook); }

    // Colour requests. With answers on, a request makes the next delivery a colour-only copy of
    // the current frame stamped with the requested time plus `answerDelay`, which
    // takeHighResolutionImage hands out once. With failure on, a request is refused instead and
    // highResolutionCaptureFailed turns true until the next request.
    void setAnswersColorRequests(bool answers, int answerDelay = 0);
    void setColorRequestsFail(bool fail) { m_requestsFail.store(fail); }
    // Every requested time, in order.
    std::vector<int> colorRequests() const;

    void takeHighResolutionImage(bool& taken, ntk::RGBDImage& image) override;
    void requestHighResolutionImage(int frameTimestamp) override;
    bool highResolutionCaptureFailed() const override { return m_captureFailed.load(); }
    bool supportsHighResolutionCapture() const override { return m_answersRequests.load(); }

protected:
    void run() override;

private:
    // Makes the colour answer of a pending request available; false when none is pending.
    bool answerPendingRequest();

    std::vector<ntk::RGBDImage> m_frames;
    double m_deviceFps;
    std::string m_grabberType;
    bool m_keepFrameIndices = false;
    bool m_loop = true;
    std::function<void(int)> m_beforeDelivery;
    std::function<void(int)> m_beforeRead;
    std::atomic<int> m_nextIndex{0};
    std::atomic<int> m_delivered{0};

    std::atomic<bool> m_answersRequests{false};
    std::atomic<bool> m_requestsFail{false};
    std::atomic<bool> m_captureFailed{false};
    std::atomic<int> m_answerDelay{0};
    mutable std::mutex m_requestMutex;
    std::vector<int> m_requests; // guarded by m_requestMutex
    int m_pendingRequest = -1;   // guarded by m_requestMutex; -1 = none
};

} // namespace testsupport
