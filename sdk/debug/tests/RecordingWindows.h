#pragma once

// A window back end for the window sink's tests: records what the worker opens, shows and
// destroys, lets a test close a window as a user would, and steps in lock-step with the worker:
// the worker's event wait counts turns and can be held, so a test waits for whole turns instead
// of sleeping, and can keep the worker away from its queue.

#include "debug/visual/WindowBackend.h"
#include "debug/visual/WindowVisualLogSink.h"

#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kvdebugtest {

class RecordingWindows : public bv::WindowBackend
{
public:
    struct Window {
        bool open = false;
        cv::Mat shown; // a copy of the last image shown
        int shows = 0;
        int destroys = 0;
    };

    void openWindow(const std::string& name) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_windows[name].open = true;
    }
    void showImage(const std::string& name, const cv::Mat& image) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Window& window = m_windows[name];
        window.open = true;
        window.shown = image.clone();
        ++window.shows;
    }
    void destroyWindow(const std::string& name) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Window& window = m_windows[name];
        window.open = false;
        ++window.destroys;
    }
    bool windowExists(const std::string& name) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_windows.find(name);
        return it != m_windows.end() && it->second.open;
    }
    void waitEvents(int milliseconds) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_turns;
        m_waiting = true;
        m_changed.notify_all();
        // Like a real event wait it takes its time (a test's call may end it early), then it
        // stays while the test holds the worker.
        m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds));
        m_changed.wait(lock, [this] { return !m_held; });
        m_waiting = false;
    }

    // Test side.

    // What the window of that name went through (a default window when never touched).
    Window window(const std::string& name) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_windows.find(name);
        return it == m_windows.end() ? Window() : it->second;
    }
    // The user closes the window.
    void closeByUser(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_windows[name].open = false;
    }
    // Waits until the worker has drained its queue at least once after this call: two turns.
    bool settle()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const long target = m_turns + 2;
        return m_changed.wait_for(lock, kPatience, [&] { return m_turns >= target; });
    }
    // Keeps the worker in its event wait (away from the queue) until release(); true once it is.
    bool hold()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_held = true;
        return m_changed.wait_for(lock, kPatience, [&] { return m_waiting; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }

private:
    // Generous: only a hung worker should ever reach it, also on a loaded machine.
    static constexpr std::chrono::seconds kPatience{120};

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Window> m_windows;
    long m_turns = 0;
    bool m_held = false;
    bool m_waiting = false;
};

// A clock that moves only when the test moves it.
class FakeClock
{
public:
    std::function<double()> function()
    {
        return [this] { return m_seconds.load(); };
    }
    void set(double seconds) { m_seconds.store(seconds); }

private:
    std::atomic<double> m_seconds{100.0};
};

// A window sink on recording windows and a fake clock.
struct RecordingSink {
    FakeClock clock;
    RecordingWindows* windows = nullptr; // owned by the sink
    std::unique_ptr<bv::WindowVisualLogSink> sink;

    RecordingSink()
    {
        auto recording = std::make_unique<RecordingWindows>();
        windows = recording.get();
        sink = std::make_unique<bv::WindowVisualLogSink>(std::move(recording), clock.function());
    }
    ~RecordingSink()
    {
        windows->release();
        sink.reset();
    }
};

} // namespace kvdebugtest
