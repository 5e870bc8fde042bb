#pragma once

// A long-lived named thread whose body a subclass supplies. The body is a loop that calls
// waitForWakeUp() and does one pass of its work each time that returns true; it returns when
// waitForWakeUp() returns false (a stop was requested).
//
//   class Refresher : public bv::WorkerThreadCxx11 {
//   public:
//       Refresher() : WorkerThreadCxx11("refresher") {}
//       ~Refresher() override { stop(); }   // before the members run() uses go away
//   protected:
//       void run() override { while (waitForWakeUp()) refresh(); }
//   };

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace bv {

class WorkerThreadCxx11
{
public:
    // name: the thread's name for debuggers (at most 15 bytes are kept on Linux).
    explicit WorkerThreadCxx11(const char* name);
    WorkerThreadCxx11(const WorkerThreadCxx11&) = delete;
    WorkerThreadCxx11& operator=(const WorkerThreadCxx11&) = delete;
    // Stops and joins the thread. A subclass whose body reads its own members must call stop()
    // in its own destructor, since those members are gone by the time this one runs.
    virtual ~WorkerThreadCxx11();

    // Launches the thread unless it is already started; does not wait for it. A thread whose body
    // has returned by itself is joined and launched again.
    void start();
    // Makes the body's next (or current) waitForWakeUp() return. A wake-up that comes while the
    // body is busy is kept until then.
    void wakeUp();
    // Requests the stop, wakes the body and joins the thread, also when the thread has not yet
    // begun to run. Does nothing when no thread was started. Called from the body itself, it only
    // requests the stop; the thread is joined by the next stop() or the destructor.
    virtual void stop();
    // For the body: false at once when a stop was requested; otherwise waits once for a wake-up
    // (a spurious wake-up also returns), consumes it and returns true unless a stop came meanwhile.
    virtual bool waitForWakeUp();

    // True while the body runs.
    bool isRunning() const { return m_running; }

protected:
    // The body, run on the thread.
    virtual void run() = 0;

private:
    void threadEntry();

    const std::string m_name;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_finished{false}; // the body has returned
    std::mutex m_wakeMutex;
    std::condition_variable m_wakeCondition;
    bool m_wakePending = false; // guarded by m_wakeMutex
    std::mutex m_controlMutex;  // serialises start and stop
    std::thread m_thread;
};

} // namespace bv
