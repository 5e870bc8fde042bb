#pragma once

// A worker thread that asks its owner whether there is work and does it, both through
// callbacks. The worker sleeps on a wake condition, at most 100 ms at a time, so work added
// without a wake is still picked up.

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace KV {

class Dispatcher {
public:
    struct Callbacks {
        // Called with the dispatcher's mutex held.
        std::function<bool(Dispatcher&)> hasWork;
        // Called without it.
        std::function<void(Dispatcher&)> doWork;
    };

    virtual ~Dispatcher() = default;
    // False when the worker runs already.
    virtual bool start() = 0;
    // Returns once the worker has ended (from the worker itself: once it has been told to end).
    virtual void stop() = 0;
    virtual void wake() = 0;
    virtual void setCallbacks(Callbacks callbacks) = 0;
    // Guards the owner's pending work; has-work runs under it.
    virtual std::mutex& mutex() = 0;
};

class BackgroundDispatcher : public Dispatcher {
public:
    // Longest sleep between two checks for work.
    static constexpr int kWaitMilliseconds = 100;

    BackgroundDispatcher() = default;
    // Stops and joins the worker.
    ~BackgroundDispatcher() override;

    bool start() override;
    void stop() override;
    void wake() override;
    void setCallbacks(Callbacks callbacks) override;
    std::mutex& mutex() override { return m_mutex; }
    bool running() const { return m_running; }

private:
    void run(uint64_t generation);
    // Joins the workers that stopped themselves (those other than the calling thread).
    void joinFinished();

    Callbacks m_callbacks;
    std::mutex m_mutex;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
    std::condition_variable m_wake;
    std::condition_variable m_stopped;
    // Each start begins a new generation; a worker leaves once its generation is over.
    uint64_t m_generation = 0;
    // Workers that stopped themselves, joined by a later start or stop or the destructor.
    std::vector<std::thread> m_finished;
    std::thread m_thread;
};

} // namespace KV
