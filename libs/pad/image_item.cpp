/*
 * Paints an image fitted into its item, and builds an animation on that by swapping images.
 * ImageItem stores the picture and computes its target rectangle at each paint. VideoNoiseItem
 * prepares a small set of frames when it becomes visible, then a timer passes them in turn to
 * setImage, so noise takes the same path to the screen as any other image. Hiding the item stops
 * the timer and drops the frames.
 */
#include "image_item.h"

#include <ntk/utils/random15.h>

#include <QPainter>
#include <QTimerEvent>

#include <cmath>

namespace pad {

ImageItem::ImageItem(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setFlag(ItemHasContents, true);
}

double ImageItem::aspectRatio() const
{
    if (m_image.width() * m_image.height() == 0)
        return 0.0;
    return double(m_image.width()) / double(m_image.height());
}

void ImageItem::setImage(const QImage& image)
{
    // Taken before the image is replaced; afterwards the old ratio could not be known.
    const double oldRatio = aspectRatio();
    m_image = image;
    update();
    emit imageChanged(m_image);
    const double newRatio = aspectRatio();
    if (std::isnan(oldRatio) || std::isnan(newRatio) || oldRatio != newRatio)
        emit aspectRatioChanged(newRatio);
}

QRectF ImageItem::targetRect(const QSizeF& bounds, bool hasWidth, bool hasHeight, const QSize& imageSize)
{
    if (imageSize.isEmpty())
        return QRectF();
    const double w = hasWidth ? bounds.width() : imageSize.width();
    const double h = hasHeight ? bounds.height() : imageSize.height();
    QSizeF target;
    // The smaller scale wins, so the whole image fits: 640 x 480 in 200 x 200 gives scales 0.3125
    // and 0.4167, hence 200 x 150, placed at (0, 25).
    if (w / imageSize.width() <= h / imageSize.height())
        target = QSizeF(w, w / imageSize.width() * imageSize.height());
    else
        target = QSizeF(h / imageSize.height() * imageSize.width(), h);
    const double bw = hasWidth ? bounds.width() : 0.0;
    const double bh = hasHeight ? bounds.height() : 0.0;
    return QRectF(QPointF((bw - target.width()) * 0.5, (bh - target.height()) * 0.5), target);
}

void ImageItem::paint(QPainter* painter)
{
    if (m_image.isNull())
        return;
    const QRectF target = targetRect(QSizeF(width(), height()), widthValid(), heightValid(), m_image.size());
    painter->setRenderHint(QPainter::SmoothPixmapTransform, smooth());
    painter->drawImage(target, m_image);
}

VideoNoiseItem::VideoNoiseItem(QQuickItem* parent) : ImageItem(parent)
{
    connect(this, &QQuickItem::visibleChanged, this, &VideoNoiseItem::onVisibilityChanged);
    // A new item is normally visible already and gets no signal for it, so the first start is made
    // by hand.
    onVisibilityChanged();
}

void VideoNoiseItem::onVisibilityChanged()
{
    if (isVisible()) {
        // A running timer means the frames exist; a second start would lose the first timer's id.
        if (m_timerId > 0)
            return;
        // One draw of the toolkit's sequence seeds the frames' own, so the pixels cost no lock.
        ntk::Rand15 random{std::uint32_t(ntk::rand15())};
        m_frames.clear();
        for (int f = 0; f < kFrameCount; ++f) {
            QImage frame(kFrameWidth, kFrameHeight, QImage::Format_RGB32);
            frame.fill(Qt::black);
            for (int y = 0; y < kFrameHeight; ++y) {
                auto* line = reinterpret_cast<QRgb*>(frame.scanLine(y));
                for (int x = 0; x < kFrameWidth; ++x) {
                    // One value goes to all three channels, which makes the pixel grey: a draw of
                    // half the maximum gives 127.
                    const int b = int(random.next() / double(ntk::kRand15Max) * 255.0);
                    const QRgb p = line[x];
                    line[x] = qRgba((qRed(p) + b) % 256, (qGreen(p) + b) % 256, (qBlue(p) + b) % 256,
                                    qAlpha(p));
                }
            }
            m_frames.push_back(frame);
        }
        // Eight frames at 33 ms repeat after 264 ms.
        m_timerId = startTimer(kFrameIntervalMs, Qt::CoarseTimer);
    } else {
        if (m_timerId > 0)
            killTimer(m_timerId);
        m_timerId = 0;
        // Frees eight frames of 640 x 480 x 4 bytes, about 9.8 MB. The base class still holds the
        // last one shown.
        m_frames.clear();
    }
}

void VideoNoiseItem::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timerId || m_frames.empty()) {
        ImageItem::timerEvent(event);
        return;
    }
    // The index wraps from 7 to 0 and survives hiding, so the sequence goes on where it stopped.
    m_frameIndex = (m_frameIndex + 1) % int(m_frames.size());
    setImage(m_frames[size_t(m_frameIndex)]);
}

} // namespace pad
