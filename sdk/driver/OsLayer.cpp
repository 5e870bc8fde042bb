#include "driver/OsLayer.h"

#include "base/profiling/SteadyClock.h"
#include "base/threads/ThreadName.h"
#include "driver/Context.h"
#include "driver/DriverLog.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using SteadyClock = std::chrono::steady_clock;

namespace {

SteadyClock::time_point deadlineAfterMsec(std::uint32_t msec)
{
    return SteadyClock::now() + std::chrono::milliseconds(msec);
}

// Runs `body` on a new std::thread in the creator's current driver context (a handle the new
// thread makes its own current context); returns once the thread runs.
template <typename Body>
std::thread startInCreatorContext(const char* name, Body body)
{
    std::mutex mutex;
    std::condition_variable started;
    bool running = false;
    std::string threadName = name ? name : "";
    std::unique_ptr<KCContextHandle, void (*)(KCContextHandle*)> context(KCContext_copyCurrent(),
                                                                         KCContext_releaseHandle);
    std::thread thread([&, context = std::move(context), threadName, body]() mutable {
        KCContext_makeCurrent(context.release());
        if (!threadName.empty())
            bv::setCurrentThreadName(threadName.c_str());
        {
            // Notify under the lock: the creator's mutex and condition live only until it sees
            // `running`.
            std::lock_guard<std::mutex> lock(mutex);
            running = true;
            started.notify_all();
        }
        // From here on the creator's locals are gone: touch only what the closure owns.
        body();
        bv::driver::setThreadContext(nullptr);
    });
    std::unique_lock<std::mutex> lock(mutex);
    started.wait(lock, [&] { return running; });
    return thread;
}

} // namespace

// ---- Threads ----

struct OS_LYRG_threadT
{
    std::thread thread;
};

OS_LYRG_threadT* OS_LYRG_createThread(OS_LYRG_threadParams* params)
{
    if (!params || !params->func)
        throw std::runtime_error("A non-null threadParams and threadParams->func object is required.");
    auto* record = new OS_LYRG_threadT;
    int (*func)(void*) = params->func;
    void* arg = params->param;
    record->thread =
        startInCreatorContext(params->name, [func, arg] { func(arg); });
    params->threadHandle = record;
    return record;
}

int OS_LYRG_waitForThread(OS_LYRG_threadT* thread)
{
    if (!thread)
        return 1;
    if (thread->thread.get_id() == std::this_thread::get_id())
        return EDEADLK;
    if (thread->thread.joinable())
        thread->thread.join();
    delete thread;
    return 0;
}

// ---- Events ----

struct OS_LYRG_eventT
{
    std::mutex mutex;
    std::condition_variable cv;
    bool flag = false;
};

OS_LYRG_event OS_LYRG_createEvent()
{
    return new OS_LYRG_eventT;
}

int OS_LYRG_setEvent(OS_LYRG_event event)
{
    if (!event)
        return 1;
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        event->flag = true;
    }
    event->cv.notify_all();
    return 0;
}

int OS_LYRG_waitEvent(OS_LYRG_event event, std::uint32_t msec)
{
    if (!event)
        return 1;
    std::unique_lock<std::mutex> lock(event->mutex);
    event->cv.wait_until(lock, deadlineAfterMsec(msec), [&] { return event->flag; });
    const bool signalled = event->flag;
    event->flag = false;
    return signalled ? 0 : 1;
}

int OS_LYRG_releaseEvent(OS_LYRG_event event)
{
    delete event;
    return 0;
}

// ---- Mutexes ----

int OS_LYRG_createMutex(OS_LYRG_mutexT* mutex)
{
    if (!mutex)
        return 1;
    mutex->handle = new std::mutex;
    return 0;
}

int OS_LYRG_lockMutex(OS_LYRG_mutexT* mutex)
{
    if (!mutex || !mutex->handle)
        return 1;
    static_cast<std::mutex*>(mutex->handle)->lock();
    return 0;
}

int OS_LYRG_unlockMutex(OS_LYRG_mutexT* mutex)
{
    if (!mutex || !mutex->handle)
        return 1;
    static_cast<std::mutex*>(mutex->handle)->unlock();
    return 0;
}

int OS_LYRG_releaseMutex(OS_LYRG_mutexT* mutex)
{
    if (!mutex || !mutex->handle)
        return 1;
    delete static_cast<std::mutex*>(mutex->handle);
    mutex->handle = nullptr;
    return 0;
}

// ---- Message queues ----

struct OS_LYRG_msgQueImpl
{
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::vector<std::uint8_t>> messages;
    std::size_t maxMsgs = 0;
    int receiversWaiting = 0;
    bool closing = false;
};

int OS_LYRG_createMsgQue(OS_LYRG_msgQueT* que)
{
    if (!que || que->maxMsgs == 0)
        return 1;
    que->queue = new OS_LYRG_msgQueImpl;
    que->queue->maxMsgs = que->maxMsgs;
    return 0;
}

int OS_LYRG_sendMsg(OS_LYRG_msgQueT* que, const void* data, std::uint32_t length)
{
    if (!que || !que->queue)
        return 1;
    OS_LYRG_msgQueImpl* q = que->queue;
    {
        std::lock_guard<std::mutex> lock(q->mutex);
        if (q->closing || q->messages.size() >= q->maxMsgs)
            return 1;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        q->messages.emplace_back(bytes, bytes + length);
    }
    q->cv.notify_all();
    return 0;
}

int OS_LYRG_recvMsg(OS_LYRG_msgQueT* que, void* buffer, std::uint32_t* length, std::uint32_t msec)
{
    const std::uint32_t room = length ? *length : 0;
    if (length)
        *length = 0;
    if (!que || !que->queue)
        return 1;
    OS_LYRG_msgQueImpl* q = que->queue;
    std::vector<std::uint8_t> message;
    {
        std::unique_lock<std::mutex> lock(q->mutex);
        ++q->receiversWaiting;
        q->cv.wait_until(lock, deadlineAfterMsec(msec),
                         [&] { return q->closing || !q->messages.empty(); });
        const bool got = !q->closing && !q->messages.empty();
        if (got) {
            message = std::move(q->messages.front());
            q->messages.pop_front();
        }
        --q->receiversWaiting;
        // Notify under the lock: a deleter waiting for the last receiver frees the queue as soon
        // as it can take the lock.
        q->cv.notify_all();
        if (!got)
            return 1;
    }
    if (message.size() > room || !buffer)
        return 1;
    std::memcpy(buffer, message.data(), message.size());
    *length = static_cast<std::uint32_t>(message.size());
    return 0;
}

std::uint32_t OS_LYRG_msgCount(const OS_LYRG_msgQueT* que)
{
    if (!que || !que->queue)
        return 0;
    std::lock_guard<std::mutex> lock(que->queue->mutex);
    return static_cast<std::uint32_t>(que->queue->messages.size());
}

int OS_LYRG_deleteMsgQue(OS_LYRG_msgQueT* que)
{
    if (!que || !que->queue)
        return 0;
    OS_LYRG_msgQueImpl* q = que->queue;
    {
        // Waiting receivers are woken and leave empty-handed rather than sleeping out their time.
        std::unique_lock<std::mutex> lock(q->mutex);
        q->closing = true;
        q->messages.clear();
        q->cv.notify_all();
        q->cv.wait(lock, [&] { return q->receiversWaiting == 0; });
    }
    delete q;
    que->queue = nullptr;
    return 0;
}

// ---- Timers ----

struct OS_LYRG_runningTimer
{
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
    bool inCallback = false;
    std::thread::id threadId;
    void (*func)(void*) = nullptr;
    void* arg = nullptr;
    std::uint64_t delayNs = 0;
    std::uint64_t periodNs = 0;
};

namespace {

std::uint64_t toNanoseconds(const OS_LYRG_timeSpec& spec)
{
    return std::uint64_t(spec.sec) * 1000000000ull + spec.nsec;
}

void runTimer(const std::shared_ptr<OS_LYRG_runningTimer>& timer)
{
    std::unique_lock<std::mutex> lock(timer->mutex);
    timer->threadId = std::this_thread::get_id();
    auto due = SteadyClock::now() + std::chrono::nanoseconds(timer->delayNs);
    while (true) {
        if (timer->cv.wait_until(lock, due, [&] { return timer->cancelled; }))
            break;
        timer->inCallback = true;
        lock.unlock();
        timer->func(timer->arg);
        lock.lock();
        timer->inCallback = false;
        timer->cv.notify_all();
        if (timer->periodNs == 0 || timer->cancelled)
            break;
        due += std::chrono::nanoseconds(timer->periodNs);
    }
}

void cancelRunning(const std::shared_ptr<OS_LYRG_runningTimer>& timer)
{
    std::unique_lock<std::mutex> lock(timer->mutex);
    timer->cancelled = true;
    timer->cv.notify_all();
    if (timer->threadId != std::this_thread::get_id())
        timer->cv.wait(lock, [&] { return !timer->inCallback; });
}

} // namespace

int OS_LYRG_setTimer(OS_LYRG_timerT* timer)
{
    if (!timer)
        return 1;
    if (timer->running) {
        cancelRunning(timer->running);
        timer->running.reset();
    }
    const std::uint64_t delay = toNanoseconds(timer->firstExpiry);
    const std::uint64_t period = toNanoseconds(timer->interval);
    if ((delay == 0 && period == 0) || !timer->funcCb)
        return 0;
    auto running = std::make_shared<OS_LYRG_runningTimer>();
    running->func = timer->funcCb;
    running->arg = timer->argP;
    running->delayNs = delay;
    running->periodNs = period;
    // The record holds the timer before its thread runs: the callback may cancel it.
    timer->running = running;
    startInCreatorContext("Timer", [running] { runTimer(running); }).detach();
    return 0;
}

int OS_LYRG_cancelTimer(OS_LYRG_timerT* timer)
{
    if (!timer || !timer->running)
        return 0;
    std::shared_ptr<OS_LYRG_runningTimer> running = std::move(timer->running);
    timer->running.reset();
    cancelRunning(running);
    return 0;
}

// ---- Clocks ----

std::uint64_t OS_LYRG_getTimeNsec()
{
    return static_cast<std::uint64_t>(bv::steadyClockNanoseconds());
}

void OS_LYRG_getTime(std::uint32_t* sec, std::uint16_t* msec)
{
    const std::uint64_t ns = OS_LYRG_getTimeNsec();
    if (sec)
        *sec = static_cast<std::uint32_t>(ns / 1000000000ull);
    if (msec)
        *msec = static_cast<std::uint16_t>((ns / 1000000ull) % 1000);
}

void OS_LYRG_getUsecTime(std::uint32_t* sec, std::uint32_t* usec)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (sec)
        *sec = static_cast<std::uint32_t>(now.tv_sec);
    if (usec)
        *usec = static_cast<std::uint32_t>(now.tv_nsec / 1000);
}

std::uint16_t OS_LYRG_deltaMsecAt(std::uint32_t sec, std::uint16_t msec, std::uint32_t nowSec,
                                  std::uint16_t nowMsec)
{
    if (sec < nowSec)
        return static_cast<std::uint16_t>((nowSec - sec - 1) * 1000u + (nowMsec + 1000u - msec));
    if (sec == nowSec)
        return static_cast<std::uint16_t>(nowMsec - msec);
    return 0;
}

std::uint16_t OS_LYRG_deltaMsec(std::uint32_t sec, std::uint16_t msec)
{
    std::uint32_t nowSec = 0;
    std::uint16_t nowMsec = 0;
    OS_LYRG_getTime(&nowSec, &nowMsec);
    return OS_LYRG_deltaMsecAt(sec, msec, nowSec, nowMsec);
}

void OS_LYRG_usleep(std::uint32_t usec)
{
    std::this_thread::sleep_for(std::chrono::microseconds(usec));
}

// ---- Rate-limited log summaries ----

void LOGG_ratelimitAt(int level, const char* name, LOGG_ratelimitT* record, int intervalMs,
                      std::uint32_t nowMs)
{
    if (!record || intervalMs < 0)
        return;
    // Unsigned difference: correct across the wrap of the 32-bit millisecond reading.
    if (nowMs - static_cast<std::uint32_t>(record->lastReportMs) <= std::uint32_t(intervalMs))
        return;
    char text[sizeof record->text];
    std::memcpy(text, record->text, sizeof text);
    text[sizeof text - 1] = '\0';
    text[std::strcspn(text, "\r\n")] = '\0';
    LOGG_outputStrLog(level, 0, LOGG_MODULE_HOST, "", name ? name : "", __LINE__, "%s: %s [x%u]\n",
                      name ? name : "", text, record->count);
    record->lastReportMs = static_cast<std::int32_t>(nowMs);
    record->count = 0;
}

void LOGG_ratelimit(int level, const char* name, LOGG_ratelimitT* record, int intervalMs)
{
    LOGG_ratelimitAt(level, name, record, intervalMs,
                     static_cast<std::uint32_t>(OS_LYRG_getTimeNsec() / 1000000ull));
}
