#pragma once

// Debug image windows that any thread can feed. showImage copies the image and queues it for the
// GUI thread, which shows it in a top-level window titled with the name, one window per name,
// reused for later images. Of several images queued for one name before the GUI thread runs,
// only the last is shown.

#include <ntk/thread/async_event_listener.h>
#include <ntk/thread/event_broadcaster.h>

#include <opencv2/core/mat.hpp>

#include <map>
#include <memory>
#include <string>

namespace ntk {

class ImageWindow;

class DirectImageWindowManager : public AsyncEventListener, public EventBroadcaster
{
    Q_OBJECT

public:
    class DirectImageWindowManagerEventData : public EventData
    {
    public:
        DirectImageWindowManagerEventData(const std::string& name, const cv::Mat& image)
            : name(name), image(image.clone())
        {
        }
        Ptr<EventData> clone() const override;

        std::string name;
        cv::Mat image;
    };

    // The process-wide manager, constructed during static initialisation on the main thread.
    static DirectImageWindowManager& instance();

    DirectImageWindowManager();
    ~DirectImageWindowManager() override;

    // Any thread; returns at once.
    void showImage(const std::string& name, const cv::Mat& image);

    // Takes the queued images without showing them (consumers without windows, tests).
    std::map<std::string, cv::Mat> takePendingImages();

    // The window of `name`, null until its first image was shown. GUI thread.
    ImageWindow* window(const std::string& name) const;

protected:
    void handleAsyncEvent(Event event) override;

private:
    // One queue key per name: the queue keeps one pending image per key, so names never share a
    // slot, whatever their hashes.
    EventBroadcaster* keyOf(const std::string& name);

    std::mutex m_keysMutex;
    std::map<std::string, std::unique_ptr<char>> m_keys;
    std::map<std::string, ImageWindow*> m_windows;
};

} // namespace ntk
