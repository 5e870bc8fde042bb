#include "kinect_fusion_cpu_impl.h"

#include <thread>

namespace marv {

namespace {

constexpr unsigned long kStopWaitSliceMsecs = 1000;
constexpr int kIdlePollMsecs = 1;

} // namespace

MeshingThread::MeshingThread(KinectFusionCpu::Impl* state)
    : ntk::EventProcessingBlockInOwnThread(QStringLiteral("unknown")), m_state(state)
{
}

MeshingThread::~MeshingThread()
{
    stop();
}

void MeshingThread::submit(const ntk::RGBDImage& frame, const ntk::Pose3D& pose)
{
    if (m_busy.load(std::memory_order_acquire))
        return;
    std::unique_lock<std::mutex> lock(m_frameLock, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    frame.copyTo(m_frame);
    zeroDepthOutsideMask(m_frame.depthRef(), m_frame.depthMask());
    m_pose = pose;
    lock.unlock();
    m_pending.store(true, std::memory_order_release);
    wakeUp();
}

void MeshingThread::waitUntilIdle()
{
    while (m_pending.load(std::memory_order_acquire) && isRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePollMsecs));
    std::lock_guard<std::mutex> lock(m_frameLock);
}

void MeshingThread::stop()
{
    while (isRunning()) {
        setStopRequested(true);
        wakeUp();
        wait(kStopWaitSliceMsecs);
    }
}

void MeshingThread::run()
{
    while (!stopRequested()) {
        waitMsecs(kIdleWaitMsecs);
        if (stopRequested())
            break;
        m_busy.store(true, std::memory_order_release);
        {
            std::lock_guard<std::mutex> lock(m_frameLock);
            if (m_pending.load(std::memory_order_acquire) && !m_frame.depth().empty()) {
                m_state->fuseFrame(m_frame, m_pose);
                m_rate.tick();
            }
            m_pending.store(false, std::memory_order_release);
        }
        m_busy.store(false, std::memory_order_release);
    }
}

} // namespace marv
