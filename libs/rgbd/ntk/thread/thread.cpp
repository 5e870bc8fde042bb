#include "thread.h"

#include <chrono>

namespace ntk {

Thread::Thread(QObject* parent) : QThread(parent)
{
    // Direct: runs on the finishing thread itself, after run() returned. (Connections by name
    // keep the connection's slot object inside Qt.)
    connect(this, SIGNAL(finished()), this, SLOT(noteFinished()), Qt::DirectConnection);
}

Thread::~Thread()
{
    stopAndWait();
}

void Thread::noteFinished()
{
    std::lock_guard<std::mutex> lock(m_finishMutex);
}

void Thread::stopAndWait()
{
    if (QThread::currentThread() == this) {
        setStopRequested(true);
        return;
    }
    while (isRunning()) {
        setStopRequested(true);
        wakeUp();
        wait(kStopPollMsecs);
    }
    // The thread's finishing step took this mutex after its run() returned.
    std::lock_guard<std::mutex> lock(m_finishMutex);
}

void Thread::waitMsecs(int msecs)
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    if (!m_wakePending && msecs > 0)
        m_wakeCondition.wait_for(lock, std::chrono::milliseconds(msecs), [this] { return m_wakePending; });
    m_wakePending = false;
}

void Thread::wakeUp()
{
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_wakePending = true;
    }
    m_wakeCondition.notify_all();
}

} // namespace ntk
