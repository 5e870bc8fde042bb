#include "base/threads/PlatformThread.h"

#include "base/threads/ThreadName.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>

namespace bv {

namespace {

// Nice values of the lowest and highest levels; the same steps the dispatch queues use.
constexpr int kLowestNice = 10;
constexpr int kHighestNice = -10;

} // namespace

PlatformThread::~PlatformThread()
{
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach(); // the body owns nothing of the handle any more
    else
        m_thread.join();
}

std::unique_ptr<PlatformThread> PlatformThread::start(std::function<void()> body, const char* name)
{
    std::unique_ptr<PlatformThread> handle(new PlatformThread());
    std::string threadName = name ? name : "";
    handle->m_thread = std::thread([state = handle->m_state, threadName, body = std::move(body)]() mutable {
        state->threadId = gettid();
        if (!threadName.empty())
            setCurrentThreadName(threadName.c_str());
        body();
        // The argument record goes with the body, on this thread.
        body = nullptr;
        state->finished = true;
    });
    return handle;
}

void PlatformThread::join()
{
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

int niceValueOfThreadPriority(int level)
{
    switch (level) {
    case kThreadPriorityLowest:
        return kLowestNice;
    case kThreadPriorityHighest:
        return kHighestNice;
    default:
        return 0;
    }
}

bool setThreadPriority(PlatformThread& thread, int level)
{
    // The id is stored first thing on the thread; until then there is nothing to set.
    while (thread.threadId() == 0 && !thread.finished())
        std::this_thread::yield();
    const pid_t id = thread.threadId();
    if (id == 0 || thread.finished())
        return false;
    // On Linux the nice value of a thread id applies to that thread alone.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(id), niceValueOfThreadPriority(level)) == 0;
}

long long roundedMilliseconds(float seconds)
{
    if (!(seconds > 0))
        return 0;
    return std::llround(double(seconds) * 1000.0);
}

} // namespace bv
