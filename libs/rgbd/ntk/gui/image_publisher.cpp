/*
 * Converts posted matrices to Qt images and shows them in windows by name. A producer's event
 * reaches handleAsyncEvent, which converts the matrix, stores the result for publishedImage and
 * broadcasts it; ImageWindowManager receives the broadcast in newEvent and fills the window. The
 * stored images are guarded by a mutex; the window map has none and must stay on the GUI thread.
 */
#include "image_publisher.h"

#include <ntk/gui/image_widget.h>
#include <ntk/gui/image_window.h>
#include <ntk/image/qimage_conversions.h>

#include <QApplication>

namespace ntk {

namespace {

// Constructed in this order at static initialisation; the window manager listens to the
// publisher.
ImagePublisher g_publisher;
ImageWindowManager g_windowManager;
// Static initialisation runs this lambda after the two objects above are built, because it uses
// both.
const bool g_connected = [] {
    g_publisher.addEventListener(&g_windowManager);
    return true;
}();

} // namespace

Ptr<EventData> PublishedImageEventData::clone() const
{
    return Ptr<EventData>(new PublishedImageEventData(name, image));
}

Ptr<EventData> ImagePublisher::ImageEventData::clone() const
{
    return Ptr<EventData>(new ImageEventData(name, image));
}

ImagePublisher& ImagePublisher::instance()
{
    return g_publisher;
}

QImage ImagePublisher::publishedImage(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(m_imagesMutex);
    auto it = m_images.find(name);
    // An unknown name gives a null image, and so does a name whose first conversion is still under
    // way.
    return it == m_images.end() ? QImage() : it->second.image;
}

void ImagePublisher::handleAsyncEvent(Event event)
{
    auto* data = dynamic_cast<ImageEventData*>(event.data.get());
    if (!data)
        return;
    QString name;
    QImage image;
    {
        std::lock_guard<std::mutex> lock(m_imagesMutex);
        Entry& entry = m_images[data->name];
        if (entry.name.isEmpty())
            entry.name = QString::fromStdString(data->name);
        name = entry.name;
        // Starting from the previous image lets a conversion reuse it, and makes it the result for
        // an unsupported pixel type; for a new name that result is a null image.
        image = entry.image;
    }
    // Converted outside the lock; the entry gets the result back.
    switch (data->image.type()) {
    case CV_8UC1:
        matToQImageGray(image, cv::Mat1b(data->image));
        break;
    case CV_32FC1:
        matToQImageFloat(image, cv::Mat1f(data->image));
        break;
    case CV_8UC3:
        matToQImageBgr(image, cv::Mat3b(data->image));
        break;
    default:
        break;
    }
    {
        std::lock_guard<std::mutex> lock(m_imagesMutex);
        m_images[data->name].image = image;
    }
    // The mutex is released by now, so a listener can call publishedImage without a deadlock.
    broadcastEvent(Ptr<EventData>(new PublishedImageEventData(name, image)));
}

ImageWindowManager& ImageWindowManager::instance()
{
    return g_windowManager;
}

ImageWindowManager::~ImageWindowManager() = default; // windows live to the end

ImageWindow* ImageWindowManager::window(const std::string& name) const
{
    auto it = m_windows.find(name);
    return it == m_windows.end() ? nullptr : it->second;
}

void ImageWindowManager::newEvent(EventBroadcaster*, const Ptr<EventData>& data)
{
    auto* published = dynamic_cast<PublishedImageEventData*>(data.get());
    if (!published || !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return;
    // A new name gets a null slot, which the assignment below fills through this reference.
    ImageWindow*& window = m_windows[published->name.toStdString()];
    if (!window) {
        window = new ImageWindow;
        window->setWindowTitle(published->name);
        QObject::connect(window->imageWidget(), &ImageWidget::mouseMoved, window,
                         &ImageWindow::onImageMouseMoved);
        window->imageWidget()->setRatioKeeping(true);
    }
    window->imageWidget()->setImage(published->image);
    window->show();
}

} // namespace ntk
