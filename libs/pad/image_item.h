#pragma once

// Items that show a QImage scaled to fit, centred (QML ImageItem), and animated grey noise while
// visible (QML VideoNoise; laid over a sensor image when no sensor is available).

#include <QImage>
#include <QQuickPaintedItem>

#include <vector>

namespace pad {

class ImageItem : public QQuickPaintedItem
{
    Q_OBJECT
    Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
    Q_PROPERTY(double aspectRatio READ aspectRatio NOTIFY aspectRatioChanged)

public:
    explicit ImageItem(QQuickItem* parent = nullptr);

    QImage image() const { return m_image; }
    // Stores the image and repaints; imageChanged is emitted every time, aspectRatioChanged when
    // the ratio changes.
    void setImage(const QImage& image);
    // Image width / height, 0 for an empty image.
    double aspectRatio() const;

    // Where an image of `imageSize` is drawn in an item whose bounds are `bounds`: scaled to fit
    // the explicit width and height (the image's own where none is set), centred in the bounds.
    static QRectF targetRect(const QSizeF& bounds, bool hasWidth, bool hasHeight, const QSize& imageSize);

    void paint(QPainter* painter) override;

signals:
    void imageChanged(QImage image);
    void aspectRatioChanged(double aspectRatio);

private:
    QImage m_image;
};

class VideoNoiseItem : public ImageItem
{
    Q_OBJECT

public:
    static constexpr int kFrameCount = 8;
    static constexpr int kFrameWidth = 640;
    static constexpr int kFrameHeight = 480;
    static constexpr int kFrameIntervalMs = 33;

    explicit VideoNoiseItem(QQuickItem* parent = nullptr);

    int frameCount() const { return int(m_frames.size()); }
    bool isRunning() const { return m_timerId > 0; }

protected:
    void timerEvent(QTimerEvent* event) override;

private slots:
    void onVisibilityChanged();

private:
    std::vector<QImage> m_frames;
    int m_frameIndex = 0;
    int m_timerId = 0;
};

} // namespace pad
