#pragma once

// Turns tracked frames of the RGB-D dense tracker into reference frames. Two slots: the front
// one, which the tracker aligns against under the reference mutex, and the back one, where the
// next reference is prepared without that mutex. Every tracked frame comes in as a request; the
// worker prepares it (pyramid, point selection, Jacobians, point-model merge) and publishes it by
// exchanging the slots' frames. Preparation runs on the worker's own thread, "Tracker Reference",
// in the asynchronous mode (asynchronous flag set, synchronous flag clear), and inline in the
// submitting call otherwise. A ring of recent model keyframe poses decides when a frame is a new
// model keyframe.
//
// Threads: the tracker's thread (submitFrame, reset, setReferenceNow, the front slot under
// referenceMutex()) and "Tracker Reference". The request mutex guards the pending request and the
// reset flag; the reference mutex guards the front slot and is the mutex of the reference
// condition; they are never held together. A third, outer mutex serialises the users of the back
// slot (preparation, setReferenceNow, reset), so a reset or an immediate reference never meets a
// preparation still running on the thread.

#include "base/geometry/Pose3.h"
#include "base/threads/WorkerThread.h"
#include "tracking/dense/variants/rgbd/RgbdTrackerConfig.h"
#include "tracking/dense/variants/rgbd/RgbdTrackingFrame.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class DepthFrameData;

namespace bv {

struct ReferenceSlot {
    double processedTime = -1.0; // last request acknowledged
    double referenceTime = -1.0; // time of the held frame; -1 fresh or dropped
    Pose3f pose;                 // world pose of the reference camera
    std::shared_ptr<RgbdTrackingFrame> frame = std::make_shared<RgbdTrackingFrame>();
};

struct ReferenceRequest {
    enum Kind : int32_t { kNone = 0, kReset = 1, kFrame = 2 };
    int32_t kind = kNone;
    Pose3f pose;
    std::shared_ptr<RgbdTrackingFrame> frame;
    bool trackedOk = false;
    int32_t nonConvergedRun = 0;
    double frameTime = -1.0;
    double frontTimeAtSubmit = -1.0;
    bool mergeModel = true;
    // The tracker's setting at submission, so the thread never reads the configuration.
    bool refreshReferenceEveryFrame = true;
    int64_t serial = 0; // set by submitFrame
};

class ReferenceWorker
{
public:
    static constexpr const char* kThreadName = "Tracker Reference";
    static constexpr int32_t kKeyframeRingCapacity = 10;
    // A new model keyframe: farther than 0.1 m (squared, in double), turned by more than
    // 5 degrees, or more than kMaxNonConvergedRun frames without convergence.
    static constexpr double kKeyframeSquaredDistance = 0.010000000000000002;
    static constexpr double kKeyframeAngle = 0.0872664626;
    static constexpr int32_t kMaxNonConvergedRun = 5;
    // Front intensity focal lengths below this get a zoomed-out reference with the point model.
    static constexpr float kZoomOutFocalLength = 500.0f;
    static constexpr float kZoomOutFactor = 0.5f;
    static constexpr double kStaleTolerance = 0.001;

    // Starts the thread (it waits for work).
    ReferenceWorker();
    // Stops and joins the thread before the slots go.
    ~ReferenceWorker();
    ReferenceWorker(const ReferenceWorker&) = delete;
    ReferenceWorker& operator=(const ReferenceWorker&) = delete;

    // The tracker's reference flags: preparation runs on the thread when asynchronous and not
    // synchronous.
    void setModes(bool asynchronous, bool synchronous);
    bool runsOnThread() const { return m_asynchronous.load() && !m_synchronous.load(); }

    // Posts a frame request (replacing an unprocessed one; dropped during a reset), then
    // processes it inline or wakes the thread.
    void submitFrame(const ReferenceRequest& request);
    // Clears the front slot (through a reset request), waits until it holds no reference, then
    // makes the back slot and the keyframe ring fresh.
    void reset();
    // Builds and prepares a reference from this frame at once and publishes it.
    void setReferenceNow(const RgbdTrackerConfig& config, const DepthFrameData& depth,
                         std::shared_ptr<CameraImage> intensity, const Pose3f& pose);
    // True, with the reference mutex held, when every submitted frame request has been processed
    // or dropped: a waiter for a newer reference then has nothing left to wait for.
    bool idleLocked() const { return m_finishedSerial == m_submittedSerial.load(); }
    // Waits until the front slot holds no reference (waking the thread first).
    void waitUntilNoReference();
    // Takes the pending request and processes it (on whichever thread calls it).
    void processRequest();

    // The front slot and its guard; hold the mutex while reading or changing the slot.
    std::mutex& referenceMutex() { return m_referenceMutex; }
    std::condition_variable& referenceCondition() { return m_referenceCondition; }
    ReferenceSlot& front() { return m_front; }
    // Wakes the thread.
    void wake() { m_thread.wakeUp(); }

    // Runs on the thread before each processRequest: tests gate or delay the worker with it.
    // Set it before the work it is meant to hold back is submitted.
    void setBeforeProcessHook(std::function<void()> hook);
    // Frame requests prepared (rebuilt or not) since construction.
    int64_t processedFrames() const { return m_processedFrames.load(); }
    int32_t keyframeCount() const;
    // True while a reset is in progress.
    bool resetting();

private:
    class Thread : public WorkerThreadCxx11
    {
    public:
        explicit Thread(ReferenceWorker& owner) : WorkerThreadCxx11(kThreadName), m_owner(owner) {}
        ~Thread() override { stop(); }

    protected:
        void run() override;

    private:
        ReferenceWorker& m_owner;
    };

    void runOrWake();
    void processFrameRequest(ReferenceRequest& request);
    // Marks a request finished; call with the reference mutex held.
    void finishLocked(const ReferenceRequest& request);
    // Ring of model keyframe poses (head, count; capacity kKeyframeRingCapacity).
    void pushKeyframe(const Pose3f& pose);
    bool isNewKeyframe(const ReferenceRequest& request) const;

    std::mutex m_processMutex; // outer: the back slot and the ring
    std::mutex m_referenceMutex;
    std::condition_variable m_referenceCondition;
    ReferenceSlot m_front;
    ReferenceSlot m_back;
    std::mutex m_requestMutex;
    ReferenceRequest m_pending;
    bool m_resetting = false;
    std::vector<Pose3f> m_ring;
    int32_t m_ringHead = 0;
    int32_t m_ringCount = 0;
    std::atomic<bool> m_asynchronous{false};
    std::atomic<bool> m_synchronous{false};
    std::atomic<int64_t> m_processedFrames{0};
    std::atomic<int64_t> m_submittedSerial{0};
    int64_t m_finishedSerial = 0; // guarded by m_referenceMutex
    std::mutex m_hookMutex;
    std::function<void()> m_beforeProcess;
    Thread m_thread;
};

} // namespace bv
