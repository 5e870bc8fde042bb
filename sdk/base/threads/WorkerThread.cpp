#include "base/threads/WorkerThread.h"

#include "base/threads/ThreadName.h"

namespace bv {

WorkerThreadCxx11::WorkerThreadCxx11(const char* name) : m_name(name ? name : "") {}

WorkerThreadCxx11::~WorkerThreadCxx11() { WorkerThreadCxx11::stop(); }

void WorkerThreadCxx11::start()
{
    std::lock_guard<std::mutex> control(m_controlMutex);
    if (m_thread.joinable()) {
        if (!m_finished)
            return;
        m_thread.join();
    }
    m_stopRequested = false;
    m_finished = false;
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_wakePending = false;
    }
    m_thread = std::thread(&WorkerThreadCxx11::threadEntry, this);
}

void WorkerThreadCxx11::threadEntry()
{
    setCurrentThreadName(m_name.c_str());
    m_running = true;
    run();
    m_running = false;
    m_finished = true;
}

void WorkerThreadCxx11::wakeUp()
{
    std::lock_guard<std::mutex> lock(m_wakeMutex);
    m_wakePending = true;
    m_wakeCondition.notify_all();
}

void WorkerThreadCxx11::stop()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> control(m_controlMutex);
        if (!m_thread.joinable())
            return;
        m_stopRequested = true;
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            m_wakePending = true;
            m_wakeCondition.notify_all();
        }
        if (m_thread.get_id() == std::this_thread::get_id())
            return;
        thread = std::move(m_thread);
    }
    // Joined whether or not the thread has begun to run: a thread stopped before its body started
    // sees the stop request at its first wait and ends. The body clears the running flag itself.
    // The join happens outside the control lock, so the body may call stop() itself meanwhile.
    thread.join();
}

bool WorkerThreadCxx11::waitForWakeUp()
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    if (m_stopRequested)
        return false;
    if (!m_wakePending)
        m_wakeCondition.wait(lock);
    m_wakePending = false;
    return !m_stopRequested;
}

} // namespace bv
