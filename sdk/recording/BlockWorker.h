#pragma once

// One thread that runs queued blocks in order. hold() parks the thread before its next block
// until release() (so that callers can see a backlog build up); drain() waits until every block
// queued before it has run.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class BlockWorker
{
public:
    explicit BlockWorker(std::string name);
    // Runs what is queued, then stops.
    ~BlockWorker();
    BlockWorker(const BlockWorker&) = delete;
    BlockWorker& operator=(const BlockWorker&) = delete;

    void async(std::function<void()> block);
    // Queues block and waits until it has run.
    void sync(std::function<void()> block);
    void drain() { sync([] {}); }
    void hold();
    void release();

private:
    void run();

    std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_blocks;
    bool m_stopping = false;
    bool m_held = false;
    std::thread m_thread;
};
