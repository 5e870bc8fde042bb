#pragma once

// The visual logger's window sink: shows grey, RGB, RGBA and depth images and key = value text
// panels (among them the engine's head-up display) in desktop windows. Every operation only copies
// its arguments into a task queue and returns; one worker thread of the sink's own, named
// "VisualLogger", runs the tasks, owns every window and dispatches their events, polling every
// 10 ms (20 ms while all windows are hidden).
//
// Image tasks queued for one window coalesce to the newest image, so a producer that logs faster
// than the windows draw cannot grow the queue without bound; text and window tasks keep their
// order, and an image never overtakes a hide or show queued before it.
//
// Window ids of hideWindow/showWindow: 0 the "Depth" image window, 1 the head-up display
// "PontraEngine HUD" (hiding it hides every text panel); other ids only clear the all-hidden flag
// on show.

#include "base/visual/VisualLogger.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace bv {

class WindowBackend;

class WindowVisualLogSink : public VisualLogSink
{
public:
    static constexpr const char* kDepthWindowName = "Depth";
    static constexpr const char* kHudWindowName = "PontraEngine HUD";

    // OpenCV windows and the library's steady clock.
    WindowVisualLogSink();
    // windows: where the worker draws; clock: seconds of a monotonic clock (the panels' display
    // rate limit).
    WindowVisualLogSink(std::unique_ptr<WindowBackend> windows, std::function<double()> clock);
    // Stops the worker at the end of its current turn and joins it; queued tasks are dropped.
    ~WindowVisualLogSink() override;
    WindowVisualLogSink(const WindowVisualLogSink&) = delete;
    WindowVisualLogSink& operator=(const WindowVisualLogSink&) = delete;

    void showRgbImage(const VisualImage& image, const std::string& label) override;
    void showRgbaImage(const VisualImage& image, const std::string& label) override;
    void showGrayImage(const VisualImage& image, const std::string& label) override;
    void showDepthImage(const VisualImage& image, const std::string& label, float scale) override;
    void logValue(const std::string& value, const std::string& key, const std::string& window) override;
    void hideWindow(int window) override;
    void showWindow(int window) override;
    void hideAllWindows() override;
    void showAllWindows() override;

    // Tasks queued and not yet taken by the worker.
    std::size_t pendingTaskCount() const;

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace bv
