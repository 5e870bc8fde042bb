#pragma once

// The window calls of the visual logger's window sink, behind a narrow interface: the real back
// end draws OpenCV high-level GUI windows; tests put a recording back end behind it. Every call
// comes from the sink's one worker thread.

#include <memory>
#include <string>

namespace cv {
class Mat;
}

namespace bv {

class WindowBackend
{
public:
    virtual ~WindowBackend();
    // Opens the window of that name (auto-sized to its image) when it is not open.
    virtual void openWindow(const std::string& name) = 0;
    // Shows image (8-bit grey, BGR or BGRA) in the window of that name, opening it when needed.
    // The back end copies what it keeps; the caller may change the matrix afterwards.
    virtual void showImage(const std::string& name, const cv::Mat& image) = 0;
    virtual void destroyWindow(const std::string& name) = 0;
    // False when no window of that name exists: never made, destroyed, or closed by the user.
    virtual bool windowExists(const std::string& name) = 0;
    // Dispatches the windows' events for up to that many milliseconds.
    virtual void waitEvents(int milliseconds) = 0;
};

// OpenCV's windows (cv::namedWindow with auto-size, cv::imshow, cv::destroyWindow, cv::waitKey,
// and cv::getWindowProperty with WND_PROP_OPENGL for the exists query).
std::unique_ptr<WindowBackend> makeOpenCvWindowBackend();

// True when a window system is there to draw on: a display (X11 or Wayland) or a Qt platform
// chosen by the environment. Without one, opening a window would end the process.
bool windowSystemAvailable();

} // namespace bv
