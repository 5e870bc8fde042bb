#pragma once

// ntk::Thread: the QThread base of the program's worker threads, with a stop flag and a wake-up
// condition.

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace ntk {

// Subclasses implement run() and poll stopRequested() at least every 100 ms (their waits use a
// time-out of that size), which bounds how long stopAndWait takes for an idle thread.
class Thread : public QThread
{
    Q_OBJECT

public:
    explicit Thread(QObject* parent = nullptr);
    // Stops the thread if it still runs. Subclasses must call stopAndWait in their own destructor
    // when run() uses their members: by the time this one runs, those are gone.
    ~Thread() override;

    // While the thread runs: requests the stop and waits up to 100 ms for it to finish, again and
    // again. Does nothing when the thread is not running; called from the thread itself it only
    // requests the stop (a thread cannot wait for itself).
    void stopAndWait();

    bool stopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }
    void setStopRequested(bool stop) { m_stopRequested.store(stop, std::memory_order_release); }

    // Sleeps on the wake condition until wakeUp() is called or `msecs` milliseconds have passed.
    // A wakeUp() that came while the thread was not waiting makes the next call return at once.
    void waitMsecs(int msecs);
    // Wakes the thread waiting in waitMsecs (for example: a new frame was handed to it).
    void wakeUp();

private slots:
    void noteFinished();

private:
    static constexpr unsigned long kStopPollMsecs = 100;

    std::atomic<bool> m_stopRequested{false};
    std::mutex m_wakeMutex;
    std::condition_variable m_wakeCondition;
    bool m_wakePending = false;
    // Taken by the thread once its run() has returned and by stopAndWait after the wait: orders
    // everything the thread did before whatever its owner does next.
    std::mutex m_finishMutex;
};

} // namespace ntk
