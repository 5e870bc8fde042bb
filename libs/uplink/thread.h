#pragma once

// Named threads of the uplink protocol: a body that runs while the thread's state says running,
// a stop request that wakes waiters, and a worker that runs small posted tasks one per 10 ms.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace uplink {

class Thread
{
public:
    enum State { Idle = 0, Starting = 1, Running = 2, StopRequested = 3 };
    enum Priority { Lowest = 0, Normal = 1, Highest = 2 };

    explicit Thread(std::string name, std::function<void()> body = {}, Priority priority = Normal);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void setBody(std::function<void()> body);
    // Starts the thread when idle; false (and nothing happens) otherwise.
    bool start();
    // Asks a running body to stop, wakes its waits and waits until the thread is idle. From the
    // thread itself it only asks.
    void stopAndWait();

    State state() const;
    // What a body tests on every pass.
    bool isRunning() const { return state() == Running; }

    // Waits up to `milliseconds`, returning early when a stop is requested. Returns isRunning().
    bool waitFor(int milliseconds);

protected:
    virtual void run();

private:
    // What the OS thread shares with its owner; it outlives an owner destroyed by its own body.
    struct Shared
    {
        std::mutex mutex;
        std::condition_variable condition;
        State state = Idle;
    };
    static void main(Thread* self, std::shared_ptr<Shared> shared, std::string name, Priority priority);

    std::string name_;
    std::function<void()> body_; // under shared_->mutex
    Priority priority_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::thread thread_;
};

// A thread that runs posted tasks in order, one per 10 ms; a task may post further tasks.
class WorkerThread : public Thread
{
public:
    WorkerThread();
    ~WorkerThread() override;
    void post(std::function<void()> task);

private:
    void work();
    mutable std::mutex tasksMutex_;
    std::deque<std::function<void()>> tasks_;
};

// The process-wide worker, created on first use and stopped at exit.
WorkerThread& processWorkerThread();

} // namespace uplink
