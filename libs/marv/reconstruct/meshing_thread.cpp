#include "kinect_fusion_cpu_impl.h"

#include <chrono>

namespace marv {

namespace {

constexpr unsigned long kStopWaitSliceMsecs = 1000;
// waitUntilIdle looks again this often whether the thread still runs.
constexpr int kIdleCheckMsecs = 100;

} // namespace

MeshingThread::MeshingThread(KinectFusionCpu::Impl* state)
    : ntk::EventProcessingBlockInOwnThread(QStringLiteral("unknown")), m_state(state)
{
}

MeshingThread::~MeshingThread()
{
    stop();
}

void MeshingThread::submit(const ntk::RGBDImage& frame, cv::Mat& maskedDepth,
                           const ntk::Pose3D& pose, int frameNumber)
{
    if (m_busy.load(std::memory_order_acquire))
        return;
    std::unique_lock<std::mutex> lock(m_frameLock, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    // Fusion reads the depth, its mask and the frame's information only: the other planes (the
    // colour among them) are not copied. The masked depth changes hands with the last frame's
    // (fused by now: the thread is not busy and the lock is ours); the mask's buffer is reused.
    cv::swap(maskedDepth, m_frame.depthRef());
    if (frame.depthMask().empty())
        m_frame.depthMaskRef().release();
    else
        frame.depthMask().copyTo(m_frame.depthMaskRef());
    m_frame.infoRef() = frame.info();
    m_pose = pose;
    m_frameNumber = frameNumber;
    // Set under the lock: the loop either sees it now or on its next wake-up, never clears it
    // before the frame is fused.
    m_pending.store(true, std::memory_order_release);
    lock.unlock();
    wakeUp();
}

void MeshingThread::waitUntilIdle()
{
    m_waiters.fetch_add(1);
    {
        std::unique_lock<std::mutex> lock(m_idleLock);
        while (m_pending.load(std::memory_order_acquire) && isRunning())
            m_idle.wait_for(lock, std::chrono::milliseconds(kIdleCheckMsecs));
    }
    m_waiters.fetch_sub(1);
    std::lock_guard<std::mutex> lock(m_frameLock);
}

void MeshingThread::stop()
{
    while (isRunning()) {
        setStopRequested(true);
        wakeUp();
        wait(kStopWaitSliceMsecs);
    }
    // The loop's last step notifies under this lock: taking it orders that step before whatever
    // follows here, the destruction of the condition included.
    std::lock_guard<std::mutex> lock(m_idleLock);
}

void MeshingThread::setFusionDelay(KinectFusionCpu::FusionDelay delay)
{
    std::lock_guard<std::mutex> lock(m_frameLock);
    m_delay = std::move(delay);
}

void MeshingThread::run()
{
    while (!stopRequested()) {
        waitMsecs(kIdleWaitMsecs);
        if (stopRequested())
            break;
        // A wake-up with nothing submitted (the periodic one) leaves the thread free: marking it
        // busy then would refuse a frame handed over at that moment, even one the caller waited
        // to hand over (lock-step).
        if (!m_pending.load(std::memory_order_acquire))
            continue;
        m_busy.store(true, std::memory_order_release);
        bool fused = false;
        {
            std::lock_guard<std::mutex> lock(m_frameLock);
            if (m_pending.load(std::memory_order_acquire)) {
                if (m_delay)
                    m_delay([this] { return m_waiters.load() > 0; });
                if (!m_frame.depth().empty()) {
                    m_state->fuseFrame(m_frame, m_pose, m_frameNumber);
                    m_rate.tick();
                    fused = true;
                }
                std::lock_guard<std::mutex> idleGuard(m_idleLock);
                m_pending.store(false, std::memory_order_release);
            }
            // Free again before the frame lock goes: whoever waited for the thread to be idle
            // (and then takes that lock) can hand over the next frame at once.
            m_busy.store(false, std::memory_order_release);
        }
        m_idle.notify_all();
        // The caller tracks the next frame against the new model: its reference is laid out for
        // the tracker here, beside the caller's work on that frame.
        if (fused)
            m_state->prepareTracking();
    }
    // Nothing is fused any more: release the waiters.
    std::lock_guard<std::mutex> idleGuard(m_idleLock);
    m_pending.store(false, std::memory_order_release);
    m_idle.notify_all();
}

} // namespace marv
