/*
 * Runs the owner's callbacks on one worker thread that sleeps between checks for work. start
 * launches a worker with a new generation number, and stop asks it to end and joins it. A worker
 * that calls stop from its own work cannot join itself, so its thread is parked in m_finished and
 * joined later by another thread.
 */
#include "capture/Dispatcher.h"

#include <chrono>

namespace KV {

BackgroundDispatcher::~BackgroundDispatcher()
{
    stop();
    joinFinished();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Destroyed from one of its own workers: that thread ends without this object.
    for (std::thread& worker : m_finished)
        if (worker.joinable())
            worker.detach();
}

// The calling thread, if parked, goes to the front and is put back. The rest are joined without
// the lock, which they need in order to leave run.
void BackgroundDispatcher::joinFinished()
{
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::thread& worker : m_finished)
            if (worker.get_id() == std::this_thread::get_id())
                finished.insert(finished.begin(), std::move(worker)); // kept, see below
            else
                finished.push_back(std::move(worker));
        m_finished.clear();
        if (!finished.empty() && finished.front().get_id() == std::this_thread::get_id()) {
            m_finished.push_back(std::move(finished.front()));
            finished.erase(finished.begin());
        }
    }
    for (std::thread& worker : finished)
        worker.join();
}

bool BackgroundDispatcher::start()
{
    joinFinished();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running)
        return false;
    m_stopRequested = false;
    m_running = true;
    const uint64_t generation = ++m_generation;
    m_thread = std::thread([this, generation] { run(generation); });
    return true;
}

void BackgroundDispatcher::run(uint64_t generation)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The generation covers a worker that stopped itself. If worker 3 does so the count becomes 4,
    // and a restart makes it 5; the stop flag is false again, but 5 differs from 3, so the old
    // worker still leaves.
    auto over = [&] { return m_stopRequested || m_generation != generation; };
    while (!over()) {
        while (!over() && !(m_callbacks.hasWork && m_callbacks.hasWork(*this)))
            m_wake.wait_for(lock, std::chrono::milliseconds(kWaitMilliseconds));
        if (over())
            break;
        // Copied under the lock, so setCallbacks can replace the callbacks while the work runs
        // unlocked.
        auto doWork = m_callbacks.doWork;
        lock.unlock();
        if (doWork)
            doWork(*this);
        lock.lock();
    }
}

void BackgroundDispatcher::stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_running)
        return;
    // Another thread is already stopping the worker; wait for it to finish instead of joining
    // twice.
    if (m_stopRequested) {
        m_stopped.wait(lock, [this] { return !m_running; });
        return;
    }
    m_stopRequested = true;
    m_wake.notify_all();
    std::thread worker = std::move(m_thread);
    if (worker.get_id() == std::this_thread::get_id()) {
        // Stopped from its own work (a consumer ending the stream): the worker leaves when this
        // work returns and is joined later. Its generation ends now.
        ++m_generation;
        m_finished.push_back(std::move(worker));
    } else {
        // The worker must retake the mutex to see the request. m_running stays true meanwhile, so
        // start is refused until the join is over.
        lock.unlock();
        worker.join();
        lock.lock();
    }
    m_running = false;
    m_stopRequested = false;
    m_stopped.notify_all();
    lock.unlock();
    joinFinished();
}

void BackgroundDispatcher::wake()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake.notify_all();
}

void BackgroundDispatcher::setCallbacks(Callbacks callbacks)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callbacks = std::move(callbacks);
}

} // namespace KV
