/*
 * Callers append blocks to a queue under a mutex, and a single thread takes them from the front.
 * Holding, releasing and stopping are flags under the same mutex, signalled through one condition
 * variable.
 */
#include "recording/BlockWorker.h"

#include <pthread.h>

BlockWorker::BlockWorker(std::string name) : m_name(std::move(name))
{
    m_thread = std::thread([this] { run(); });
}

BlockWorker::~BlockWorker()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_held = false;
    }
    m_wake.notify_all();
    m_thread.join();
}

void BlockWorker::async(std::function<void()> block)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocks.push_back(std::move(block));
    }
    m_wake.notify_all();
}

void BlockWorker::sync(std::function<void()> block)
{
    // Waiting here for its own queue would deadlock the worker, so the block runs at once, ahead
    // of anything queued.
    if (std::this_thread::get_id() == m_thread.get_id()) {
        block();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        block();
        // Signalling under the lock keeps the waiter from returning and destroying these locals
        // too early.
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneSignal.notify_all();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

void BlockWorker::hold()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = true;
}

void BlockWorker::release()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
    }
    m_wake.notify_all();
}

void BlockWorker::run()
{
    pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> block;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Stopping overrides a hold, and the thread returns only when the queue is empty.
            m_wake.wait(lock, [&] { return (!m_blocks.empty() && !m_held) || m_stopping; });
            if (m_blocks.empty())
                return;
            block = std::move(m_blocks.front());
            m_blocks.pop_front();
        }
        block();
    }
}
