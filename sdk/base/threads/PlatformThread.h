#pragma once

// The library's plain threads: start a function on a new platform thread, give it a priority
// level and sleep in whole milliseconds. Used by threads that poll their own stop flags (the
// recording player's reader and player threads) rather than wait for wake-ups.

#include <atomic>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <thread>

namespace bv {

// A started thread. The body, and everything its function object owns (the "argument record"),
// is destroyed on the thread itself when the body returns. The handle joins the thread when it
// is destroyed, so a thread never outlives its handle.
class PlatformThread
{
public:
    PlatformThread(const PlatformThread&) = delete;
    PlatformThread& operator=(const PlatformThread&) = delete;
    // Joins the thread (see join).
    ~PlatformThread();

    // Starts body on a new thread named name (may be null; at most 15 bytes are kept). Returns
    // once the thread exists; the body may not have begun yet.
    static std::unique_ptr<PlatformThread> start(std::function<void()> body, const char* name = nullptr);

    // Waits until the body has returned. Called on the thread itself it returns at once (the
    // thread is then joined by the handle's destructor on another thread, or detached when the
    // handle dies on its own thread).
    void join();
    // True once the body has returned.
    bool finished() const { return m_state->finished.load(); }
    // The kernel thread id, 0 until the thread has begun.
    pid_t threadId() const { return m_state->threadId.load(); }

private:
    // Shared with the thread, so the thread never writes into a handle that is gone.
    struct State {
        std::atomic<pid_t> threadId{0};
        std::atomic<bool> finished{false};
    };

    PlatformThread() = default;

    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::thread m_thread;
};

// Thread priority levels of setThreadPriority.
inline constexpr int kThreadPriorityLowest = 0;
inline constexpr int kThreadPriorityNormal = 1;
inline constexpr int kThreadPriorityHighest = 2;

// Linux nice value of a priority level: 0 the lowest (nice 10), 2 the highest (nice -10), any
// other level normal (nice 0).
int niceValueOfThreadPriority(int level);

// Sets the thread's priority level, as a best effort: false when the system refuses (raising a
// priority needs privileges) or the thread has not begun. Waits for the thread to have begun.
bool setThreadPriority(PlatformThread& thread, int level);

// seconds rounded to the nearest whole millisecond (negative and NaN values give 0).
long long roundedMilliseconds(float seconds);

} // namespace bv
