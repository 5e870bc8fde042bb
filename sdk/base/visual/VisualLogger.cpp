/*
 * Passes values and images from producers to the one active sink, and manages the life of the
 * window sink. Each forwarded call runs under the front end's mutex, so replacing the sink waits
 * for a call in progress. The window sink is owned by a separate slot with its own mutex, and the
 * front end holds just a plain pointer to it. Creation therefore installs the pointer last, and
 * destruction removes it first.
 */
#include "base/visual/VisualLogger.h"

#include "base/Log.h"

namespace bv {

VisualLogSink::~VisualLogSink() = default;
void VisualLogSink::logValue(const std::string&, const std::string&, const std::string&) {}
void VisualLogSink::showRgbImage(const VisualImage&, const std::string&) {}
void VisualLogSink::showRgbaImage(const VisualImage&, const std::string&) {}
void VisualLogSink::showGrayImage(const VisualImage&, const std::string&) {}
void VisualLogSink::showDepthImage(const VisualImage&, const std::string&, float) {}
void VisualLogSink::hideWindow(int) {}
void VisualLogSink::showWindow(int) {}
void VisualLogSink::hideAllWindows() {}
void VisualLogSink::showAllWindows() {}

VisualLogger& VisualLogger::instance()
{
    // Never deleted, so it still exists when the slot's destructor calls it during exit.
    static VisualLogger* logger = new VisualLogger;
    return *logger;
}

void VisualLogger::setSink(VisualLogSink* sink)
{
    // Forwarding holds this same mutex, so once setSink(nullptr) returns, no forwarded call is
    // still inside the old sink and its owner may destroy it. The mutex is not recursive: a sink
    // must not call back into these locking methods from a forwarded call.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sink = sink;
}

VisualLogSink* VisualLogger::sink() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sink;
}

bool VisualLogger::windowsShown() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_windowsHidden;
}

void VisualLogger::hideAllWindows()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A repeated call ends here, so the sink hears only of changes.
    if (m_windowsHidden)
        return;
    if (m_sink)
        m_sink->hideAllWindows();
    m_windowsHidden = true;
}

void VisualLogger::showAllWindows()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_windowsHidden)
        return;
    if (m_sink)
        m_sink->showAllWindows();
    m_windowsHidden = false;
}

void VisualLogger::hideWindow(int window)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sink)
        m_sink->hideWindow(window);
}

void VisualLogger::showWindow(int window)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sink)
        m_sink->showWindow(window);
}

void VisualLogger::logValue(const std::string& value, const std::string& key, const std::string& window)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sink)
        m_sink->logValue(value, key, window);
}

void VisualLogger::showRgbImage(const VisualImage& image, const std::string& label)
{
    // Checked before locking, so an empty image never waits for the mutex.
    if (!image.holdsImage())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sink)
        m_sink->showRgbImage(image, label);
}

void VisualLogger::showRgbaImage(const VisualImage& image, const std::string& label)
{
    if (!image.holdsImage())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sink)
        m_sink->showRgbaImage(image, label);
}

void VisualLogger::showGrayImage(const VisualImage& image, const std::string& label)
{
    if (!image.holdsImage())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sink)
        m_sink->showGrayImage(image, label);
}

void VisualLogger::showDepthImage(const VisualImage& image, const std::string& label, float scale)
{
    if (!image.holdsImage())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sink)
        m_sink->showDepthImage(image, label, scale);
}

namespace {

// The window sink and its factory. At exit the sink is taken out of the front end before it is
// destroyed, so a producer that logs during exit never reaches a destroyed sink.
struct WindowSinkSlot
{
    std::mutex mutex;
    VisualLogSinkFactory factory;
    std::unique_ptr<VisualLogSink> sink;

    // The destructor body runs before the members are destroyed, so the front end lets go of the
    // sink while it is still alive.
    ~WindowSinkSlot()
    {
        if (sink)
            VisualLogger::instance().setSink(nullptr);
    }
};

WindowSinkSlot& windowSinkSlot()
{
    // Built on first use, so a factory can be registered from a static initialiser in another
    // source file, whatever the order.
    static WindowSinkSlot slot;
    return slot;
}

} // namespace

void setWindowVisualLogSinkFactory(VisualLogSinkFactory factory)
{
    WindowSinkSlot& slot = windowSinkSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Affects only the next creation; a sink that already exists stays in place.
    slot.factory = std::move(factory);
}

bool initializeWindowVisualLogSink()
{
    WindowSinkSlot& slot = windowSinkSlot();
    // Held across the factory call, so concurrent callers create one sink between them. The
    // factory must not call back into the functions that take this lock.
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.sink)
        return true;
    if (slot.factory)
        slot.sink = slot.factory();
    // A factory that returns null is treated like a missing one.
    if (!slot.sink) {
        BV_LOG_WARNING("Visual logging windows are not available in this build.");
        return false;
    }
    VisualLogger::instance().setSink(slot.sink.get());
    return true;
}

void resetWindowVisualLogSink()
{
    WindowSinkSlot& slot = windowSinkSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // A different sink installed through setSink() in the meantime stays active; only the slot's
    // own sink is taken out.
    if (slot.sink && VisualLogger::instance().sink() == slot.sink.get())
        VisualLogger::instance().setSink(nullptr);
    slot.sink.reset();
}

} // namespace bv
