#pragma once

// The front end of the visual logger: producers anywhere in the library post values (and, with the
// image types, images) to it from any thread; it forwards them to the active sink, which shows
// them in windows. Until a sink is installed every call is swallowed. The front end also keeps the
// verbosity that producers consult before they build something to show: a level-N message is
// worth building when verbosity() is at least N.
//
// The window sink itself lives with the debug views; it registers its factory here so that
// KV::initializeVisualLogging() can create it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace bv {

// An image handed to the sink: rows of `stride` bytes; four bytes a pixel (R, G, B, A) for RGBA
// images, three (R, G, B) for RGB images, one for grey images, one float for depth images.
// Without an owner the pixels are valid for the duration of one call, and a sink that keeps them
// copies them. With an owner, the pixels stay valid and unchanged as long as the owner lives, so a
// sink may keep the owner instead of copying: the producer then pays for no pixel copy.
struct VisualImage {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    std::int64_t stride = 0;
    std::shared_ptr<const void> owner;

    // True when there is something to show: pixels and a non-empty size.
    bool holdsImage() const { return pixels != nullptr && width > 0 && height > 0; }
};

// Receives what the visual logger forwards. The default implementation does nothing.
// Implementations must not block: they are called on the producers' threads.
class VisualLogSink
{
public:
    virtual ~VisualLogSink();
    virtual void logValue(const std::string& value, const std::string& key, const std::string& window);
    virtual void showRgbImage(const VisualImage& image, const std::string& label);
    virtual void showRgbaImage(const VisualImage& image, const std::string& label);
    virtual void showGrayImage(const VisualImage& image, const std::string& label);
    // A depth image of floats; `scale` turns its values into metres (0.001 for millimetres).
    virtual void showDepthImage(const VisualImage& image, const std::string& label, float scale);
    // Window identifiers: 0 the depth image window, 1 the head-up display.
    virtual void hideWindow(int window);
    virtual void showWindow(int window);
    virtual void hideAllWindows();
    virtual void showAllWindows();
};

class VisualLogger
{
public:
    // The process-wide front end, created on first use and never destroyed.
    static VisualLogger& instance();

    // Verbosity 0 to 3; 0 at start.
    int verbosity() const { return m_verbosity.load(); }
    void setVerbosity(int verbosity) { m_verbosity.store(verbosity); }

    // Makes `sink` (not owned; null for none) the active sink; the all-hidden flag stays.
    void setSink(VisualLogSink* sink);
    VisualLogSink* sink() const;

    // False once hideAllWindows() was called, until showAllWindows().
    bool windowsShown() const;
    // Hides every window (when not hidden already) and remembers it, also without a sink.
    void hideAllWindows();
    // Shows the windows again (when hidden).
    void showAllWindows();
    // Forward one window's identifier to the sink; the all-hidden flag is not touched.
    void hideWindow(int window);
    void showWindow(int window);

    // Forwards a value for the window (a head-up display line for "PontraEngine HUD").
    void logValue(const std::string& value, const std::string& key, const std::string& window);
    // Forward an image with its window label to the sink, but only when a sink is set and the
    // image holds pixels; otherwise the arguments are simply released.
    void showRgbImage(const VisualImage& image, const std::string& label);
    void showRgbaImage(const VisualImage& image, const std::string& label);
    void showGrayImage(const VisualImage& image, const std::string& label);
    // The same for a depth image of floats; `scale` turns its values into metres.
    void showDepthImage(const VisualImage& image, const std::string& label, float scale);

private:
    VisualLogger() = default;

    std::atomic<int> m_verbosity{0};
    // Guards the sink and the flag, which change together. Sinks do not block, so calling one
    // under the lock is brief and keeps hide-all and show-all atomic.
    mutable std::mutex m_mutex;
    VisualLogSink* m_sink = nullptr;
    bool m_windowsHidden = false;
};

// Makes the window sink that KV::initializeVisualLogging() installs; registered by the debug views.
using VisualLogSinkFactory = std::function<std::unique_ptr<VisualLogSink>()>;
void setWindowVisualLogSinkFactory(VisualLogSinkFactory factory);

// Creates the window sink once and installs it (KV::initializeVisualLogging). Later calls do
// nothing. Without a registered factory nothing is installed, a warning is logged, and false is
// returned; the next call tries again.
bool initializeWindowVisualLogSink();

// Destroys the window sink, taking it out of the front end first, so the next initialisation
// creates one again (tests).
void resetWindowVisualLogSink();

} // namespace bv
