/*
 * Moves logging calls from producer threads to one worker that does the drawing. Each call becomes
 * a task pushed under m_taskMutex; the worker pops tasks in order, runs them without the lock, and
 * dispatches window events once the queue is empty. An image task shares its PendingImage with
 * m_queuedImages, which lets a newer image for the same window replace the content while the task
 * waits. A window task clears that map, so later images queue behind it. The sink also registers a
 * factory during static initialization that yields no sink when there is no window system.
 */
#include "debug/visual/WindowVisualLogSink.h"

#include "base/Log.h"
#include "base/profiling/SteadyClock.h"
#include "base/threads/ThreadName.h"
#include "debug/visual/WindowBackend.h"
#include "debug/visual/WindowSinkState.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace bv {

namespace {

constexpr int kWorkerTurnMilliseconds = 10;
constexpr int kHiddenExtraMilliseconds = 10;

enum class SinkTaskKind { Gray, Rgb, Rgba, Depth, Text, Hide, Show, HideAll, ShowAll };

// The newest image for one window; queued once, replaced by later images until the worker takes it.
struct PendingImage {
    // Decides how the image is drawn. A replacement may be of another kind than the one first
    // queued, for example Gray followed by Rgb, and the task's own kind is not updated then.
    SinkTaskKind kind = SinkTaskKind::Gray;
    VisualImage image; // always with an owner
    float scale = 0.0f;
};

struct SinkTask {
    SinkTaskKind kind = SinkTaskKind::Text;
    std::string window;
    std::shared_ptr<PendingImage> image;
    std::string value;
    std::string key;
    int windowId = 0;
};

int bytesPerPixelOf(SinkTaskKind kind)
{
    switch (kind) {
    case SinkTaskKind::Gray: return 1;
    case SinkTaskKind::Rgb: return 3;
    case SinkTaskKind::Rgba: return 4;
    case SinkTaskKind::Depth: return int(sizeof(float));
    default: return 0;
    }
}

// The image with an owner: the producer's own when it gave one, else a packed copy of its rows.
VisualImage keptImage(const VisualImage& image, int bytesPerPixel)
{
    // With an owner only the descriptor is copied and the pixels are shared, so the worker later
    // reads the producer's memory; the producer must not change it until the image is released.
    if (image.owner)
        return image;
    const std::int64_t rowBytes = std::int64_t(image.width) * bytesPerPixel;
    auto copy = std::make_shared<std::vector<uint8_t>>(size_t(rowBytes) * size_t(image.height));
    for (int y = 0; y < image.height; ++y)
        std::copy_n(image.pixels + std::int64_t(y) * image.stride, size_t(rowBytes),
                    copy->data() + std::int64_t(y) * rowBytes);
    VisualImage kept;
    kept.pixels = copy->data();
    kept.width = image.width;
    kept.height = image.height;
    kept.stride = rowBytes;
    // Moving the shared pointer leaves the vector where it is, so the pixels pointer set above
    // stays valid for as long as the owner lives.
    kept.owner = std::move(copy);
    return kept;
}

std::unique_ptr<VisualLogSink> makeWindowSinkWhenPossible()
{
    if (!windowSystemAvailable()) {
        BV_LOG_WARNING("Visual logging windows need a display: DISPLAY, WAYLAND_DISPLAY and "
                       "QT_QPA_PLATFORM are all unset.");
        return nullptr;
    }
    return std::make_unique<WindowVisualLogSink>();
}

// KV::initializeVisualLogging creates the window sink through this factory.
const bool kWindowSinkFactoryRegistered =
    (setWindowVisualLogSinkFactory(makeWindowSinkWhenPossible), true);

} // namespace

class WindowVisualLogSink::Impl
{
public:
    Impl(std::unique_ptr<WindowBackend> windows, std::function<double()> clock)
        : m_windows(std::move(windows)), m_state(*m_windows, std::move(clock))
    {
        // Started in the constructor's body, when every member has been initialized, because run
        // uses the queue, the flags and the state at once.
        m_worker = std::thread([this] { run(); });
    }

    ~Impl()
    {
        // The worker looks at this flag only between turns: a turn that has begun still drains the
        // queue and waits for events once, and join blocks for that long. Joining here, before the
        // members are destroyed, keeps the worker from using them too late.
        m_stopRequested = true;
        m_worker.join();
    }

    void postImage(SinkTaskKind kind, const VisualImage& image, const std::string& window,
                   float scale)
    {
        const int bytesPerPixel = bytesPerPixelOf(kind);
        // Rows must not overlap: a 640-pixel Rgb image needs a stride of at least 1920 bytes.
        // Negative strides fail this test too, and a rejected image is dropped without a message.
        if (!image.holdsImage() || image.stride < std::int64_t(image.width) * bytesPerPixel)
            return;
        PendingImage pending;
        pending.kind = kind;
        // Any copying of pixels happens before the lock is taken, so a large image does not hold
        // up the worker or other producers.
        pending.image = keptImage(image, bytesPerPixel);
        pending.scale = scale;
        std::lock_guard<std::mutex> lock(m_taskMutex);
        // A waiting image is overwritten in place and keeps its position in the queue. Three
        // images logged for one window before the worker gets there leave one task, holding the
        // third.
        const auto queued = m_queuedImages.find(window);
        if (queued != m_queuedImages.end()) {
            *queued->second = std::move(pending); // the older image is released here
            return;
        }
        SinkTask task;
        task.kind = kind;
        task.window = window;
        task.image = std::make_shared<PendingImage>(std::move(pending));
        m_queuedImages[window] = task.image;
        m_tasks.push_back(std::move(task));
    }

    void postText(const std::string& value, const std::string& key, const std::string& window)
    {
        SinkTask task;
        task.kind = SinkTaskKind::Text;
        task.value = value;
        task.key = key;
        task.window = window;
        std::lock_guard<std::mutex> lock(m_taskMutex);
        m_tasks.push_back(std::move(task));
    }

    // Clearing the map only ends the replacing; image tasks already queued hold their own pointer
    // and still run. Without it, an image posted after a hide would be written into a task queued
    // before the hide and would be drawn too early.
    void postWindowTask(SinkTaskKind kind, int windowId)
    {
        SinkTask task;
        task.kind = kind;
        task.windowId = windowId;
        std::lock_guard<std::mutex> lock(m_taskMutex);
        // Images posted from now on go after this task.
        m_queuedImages.clear();
        m_tasks.push_back(std::move(task));
    }

    // Images that replaced one another count as one task, and the task being run is no longer
    // counted.
    size_t pendingTaskCount() const
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        return m_tasks.size();
    }

private:
    void run()
    {
        setCurrentThreadName("VisualLogger");
        while (!m_stopRequested.load()) {
            std::unique_lock<std::mutex> lock(m_taskMutex);
            while (!m_tasks.empty()) {
                SinkTask task = std::move(m_tasks.front());
                m_tasks.pop_front();
                if (task.image) {
                    // Unregistering under the same lock as the pop stops producers from writing
                    // into an image the worker is about to read. The pointers are compared because
                    // the entry may belong to a later task: with image A, a hide, then image B
                    // queued for one window, taking A finds B's entry and must leave it.
                    const auto queued = m_queuedImages.find(task.window);
                    if (queued != m_queuedImages.end() && queued->second == task.image)
                        m_queuedImages.erase(queued);
                }
                lock.unlock();
                runGuarded(task);
                // Drops the task's hold on its image while the lock is free, so freeing the pixels
                // does not block producers.
                task = SinkTask();
                lock.lock();
            }
            lock.unlock();
            if (m_state.windowsHidden())
                std::this_thread::sleep_for(std::chrono::milliseconds(kHiddenExtraMilliseconds));
            waitGuarded();
        }
    }

    // A failing window call costs its task only; the worker carries on.
    void runGuarded(const SinkTask& task)
    {
        try {
            runTask(task);
        } catch (const std::exception& error) {
            reportFailure(error.what());
        }
    }

    void waitGuarded()
    {
        try {
            m_windows->waitEvents(kWorkerTurnMilliseconds);
        } catch (const std::exception& error) {
            reportFailure(error.what());
            // The failed wait may have returned at once; sleeping for the same time keeps the loop
            // from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(kWorkerTurnMilliseconds));
        }
    }

    void reportFailure(const char* what)
    {
        // Once per sink: a failing window system would otherwise flood the log every turn.
        if (!m_failureReported) {
            m_failureReported = true;
            BV_LOG_WARNING("Visual logging window task failed: %s", what);
        }
    }

    void runTask(const SinkTask& task)
    {
        switch (task.kind) {
        // The four image kinds share one path, because only the pending image knows which kind it
        // holds by now; runImageTask chooses by that.
        case SinkTaskKind::Gray:
        case SinkTaskKind::Rgb:
        case SinkTaskKind::Rgba:
        case SinkTaskKind::Depth: runImageTask(*task.image, task.window); break;
        case SinkTaskKind::Text: m_state.logValueNow(task.value, task.key, task.window); break;
        case SinkTaskKind::Hide: m_state.hideWindowNow(task.windowId); break;
        case SinkTaskKind::Show: m_state.showWindowNow(task.windowId); break;
        case SinkTaskKind::HideAll: m_state.hideAllNow(); break;
        case SinkTaskKind::ShowAll: m_state.showAllNow(); break;
        }
    }

    void runImageTask(const PendingImage& pending, const std::string& window)
    {
        switch (pending.kind) {
        case SinkTaskKind::Gray: m_state.displayGray(pending.image, window); break;
        case SinkTaskKind::Rgb: m_state.displayRgb(pending.image, window); break;
        case SinkTaskKind::Rgba: m_state.displayRgba(pending.image, window); break;
        default: m_state.displayDepth(pending.image, window, pending.scale); break;
        }
    }

    // Declared before m_state, which keeps a reference to the back end and so must be built after
    // it and destroyed before it.
    std::unique_ptr<WindowBackend> m_windows;
    WindowSinkState m_state; // the worker's alone
    std::atomic<bool> m_stopRequested{false};
    bool m_failureReported = false;
    mutable std::mutex m_taskMutex;
    std::deque<SinkTask> m_tasks;
    // Per window, the image task queued since the last window task and not yet taken.
    std::unordered_map<std::string, std::shared_ptr<PendingImage>> m_queuedImages;
    std::thread m_worker;
};

WindowVisualLogSink::WindowVisualLogSink()
    : WindowVisualLogSink(makeOpenCvWindowBackend(), [] { return nowInSeconds(); })
{
}

WindowVisualLogSink::WindowVisualLogSink(std::unique_ptr<WindowBackend> windows,
                                         std::function<double()> clock)
    : m_impl(std::make_unique<Impl>(std::move(windows), std::move(clock)))
{
}

WindowVisualLogSink::~WindowVisualLogSink() = default;

void WindowVisualLogSink::showRgbImage(const VisualImage& image, const std::string& label)
{
    m_impl->postImage(SinkTaskKind::Rgb, image, label, 0.0f);
}

void WindowVisualLogSink::showRgbaImage(const VisualImage& image, const std::string& label)
{
    m_impl->postImage(SinkTaskKind::Rgba, image, label, 0.0f);
}

void WindowVisualLogSink::showGrayImage(const VisualImage& image, const std::string& label)
{
    m_impl->postImage(SinkTaskKind::Gray, image, label, 0.0f);
}

void WindowVisualLogSink::showDepthImage(const VisualImage& image, const std::string& label,
                                         float scale)
{
    m_impl->postImage(SinkTaskKind::Depth, image, label, scale);
}

void WindowVisualLogSink::logValue(const std::string& value, const std::string& key,
                                   const std::string& window)
{
    m_impl->postText(value, key, window);
}

void WindowVisualLogSink::hideWindow(int window) { m_impl->postWindowTask(SinkTaskKind::Hide, window); }
void WindowVisualLogSink::showWindow(int window) { m_impl->postWindowTask(SinkTaskKind::Show, window); }
// The id is a filler here; runTask does not pass it on for the two all-window kinds.
void WindowVisualLogSink::hideAllWindows() { m_impl->postWindowTask(SinkTaskKind::HideAll, 0); }
void WindowVisualLogSink::showAllWindows() { m_impl->postWindowTask(SinkTaskKind::ShowAll, 0); }

size_t WindowVisualLogSink::pendingTaskCount() const { return m_impl->pendingTaskCount(); }

} // namespace bv
