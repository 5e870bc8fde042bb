#pragma once

// The second debug-image route: producers post named matrices to the publisher, which converts
// them into Qt images on its own thread (the GUI thread) and broadcasts them; the window manager
// listens and shows each in a window of that name.

#include <ntk/thread/async_event_listener.h>
#include <ntk/thread/event_broadcaster.h>

#include <QImage>
#include <QString>

#include <opencv2/core/mat.hpp>

#include <map>
#include <mutex>
#include <string>

namespace ntk {

class ImageWindow;

// What the publisher broadcasts.
class PublishedImageEventData : public EventData
{
public:
    PublishedImageEventData(const QString& name, const QImage& image) : name(name), image(image) {}
    Ptr<EventData> clone() const override;

    QString name;
    QImage image;
};

class ImagePublisher : public AsyncEventListener, public EventBroadcaster
{
    Q_OBJECT

public:
    // What a producer posts (through newEvent).
    class ImageEventData : public EventData
    {
    public:
        ImageEventData(const std::string& name, const cv::Mat& image) : name(name), image(image.clone()) {}
        Ptr<EventData> clone() const override;

        std::string name;
        cv::Mat image;
    };

    static ImagePublisher& instance();

    // The last image published under `name` (null when none).
    QImage publishedImage(const std::string& name) const;

protected:
    void handleAsyncEvent(Event event) override;

private:
    struct Entry
    {
        QString name;
        QImage image;
    };
    mutable std::mutex m_imagesMutex;
    std::map<std::string, Entry> m_images;
};

// Shows every published image in a window of its name.
class ImageWindowManager : public EventListener
{
public:
    static ImageWindowManager& instance();
    ~ImageWindowManager() override;

    void newEvent(EventBroadcaster* sender, const Ptr<EventData>& data) override;
    ImageWindow* window(const std::string& name) const;

private:
    std::map<std::string, ImageWindow*> m_windows;
};

} // namespace ntk
