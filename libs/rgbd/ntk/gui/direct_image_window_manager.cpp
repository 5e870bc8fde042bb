/*
 * Turns images handed over by any thread into windows on the GUI thread. showImage copies the
 * pixels in the caller's thread and queues them under a key that belongs to the name;
 * handleAsyncEvent later finds or creates that name's window and fills it. takePendingImages
 * empties the same queue, so an image it takes is not shown. The key map has a mutex, while the
 * window map has none and belongs to the GUI thread.
 */
#include "direct_image_window_manager.h"

#include <ntk/gui/image_widget.h>
#include <ntk/gui/image_window.h>

#include <QApplication>

namespace ntk {

namespace {

DirectImageWindowManager g_manager;

} // namespace

Ptr<EventData> DirectImageWindowManager::DirectImageWindowManagerEventData::clone() const
{
    return Ptr<EventData>(new DirectImageWindowManagerEventData(name, image));
}

DirectImageWindowManager& DirectImageWindowManager::instance()
{
    return g_manager;
}

DirectImageWindowManager::DirectImageWindowManager() = default;

DirectImageWindowManager::~DirectImageWindowManager() = default; // windows live to the end

EventBroadcaster* DirectImageWindowManager::keyOf(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_keysMutex);
    // Keys are never erased, so a name keeps one address for the life of the manager and no two
    // names share one.
    std::unique_ptr<char>& key = m_keys[name];
    if (!key)
        key.reset(new char(0));
    // An identity only: the queue never dereferences its senders.
    return reinterpret_cast<EventBroadcaster*>(key.get());
}

void DirectImageWindowManager::showImage(const std::string& name, const cv::Mat& image)
{
    newEvent(keyOf(name), Ptr<EventData>(new DirectImageWindowManagerEventData(name, image)));
}

std::map<std::string, cv::Mat> DirectImageWindowManager::takePendingImages()
{
    std::map<std::string, cv::Mat> pending;
    // A zero time-out ends the loop at the first null event; events with another payload are taken
    // and dropped.
    for (Event event = waitForNewEvent(0); !event.isNull(); event = waitForNewEvent(0)) {
        if (auto* data = dynamic_cast<DirectImageWindowManagerEventData*>(event.data.get()))
            pending[data->name] = data->image;
    }
    return pending;
}

ImageWindow* DirectImageWindowManager::window(const std::string& name) const
{
    auto it = m_windows.find(name);
    return it == m_windows.end() ? nullptr : it->second;
}

void DirectImageWindowManager::handleAsyncEvent(Event event)
{
    auto* data = dynamic_cast<DirectImageWindowManagerEventData*>(event.data.get());
    // Windows need a widget application; a program without one only drains the queue.
    if (!data || !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    // The reference points into the map, so the assignment below also registers the new window.
    ImageWindow*& window = m_windows[data->name];
    if (!window) {
        window = new ImageWindow;
        window->setWindowTitle(QString::fromStdString(data->name));
        connect(window->imageWidget(), &ImageWidget::mouseMoved, window, &ImageWindow::onImageMouseMoved);
        window->imageWidget()->setRatioKeeping(true);
    }
    const cv::Mat& image = data->image;
    // A matching Mat_ header shares the pixels, while one of another type would convert them,
    // hence the check of the type first. A 16-bit matrix under a new name opens a window without
    // an image.
    switch (image.type()) {
    case CV_8UC1:
        window->imageWidget()->setImage(cv::Mat1b(image));
        break;
    case CV_32FC1:
        window->imageWidget()->setImage(cv::Mat1f(image));
        break;
    case CV_8UC3:
        window->imageWidget()->setImage(cv::Mat3b(image));
        break;
    default:
        break; // other pixel types leave the shown image as it was
    }
    window->show();
}

} // namespace ntk
