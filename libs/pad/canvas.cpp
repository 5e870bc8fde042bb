/*
 * Shows a script-drawn image as a Qt Quick item and runs script timers. repaint() requests a
 * polish and a redraw: updatePolish lets scripts draw through the paint signal and copies the
 * result into m_frame, and paint(QPainter*) later draws that copy, scaled or tiled to the item. A
 * change of the context outside the paint signal comes back through repaint(). Timers of all
 * canvases share one list, which a timer leaves when it is cleared, has fired as a single shot, or
 * is destroyed.
 */
#include "canvas.h"

#include <pad/context2d.h>

#include <QFile>
#include <QPainter>
#include <QQmlEngine>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Every live timer of every canvas, oldest first, so that a clear call finds a timer whichever
// canvas started it. GUI thread.
std::vector<CanvasTimer*>& activeTimers()
{
    // The vector is never freed, so timers destroyed late in the process can still take themselves
    // out of it.
    static std::once_flag once;
    static std::vector<CanvasTimer*>* timers = nullptr;
    std::call_once(once, [] { timers = new std::vector<CanvasTimer*>; });
    return *timers;
}

void forget(CanvasTimer* timer)
{
    auto& timers = activeTimers();
    timers.erase(std::remove(timers.begin(), timers.end(), timer), timers.end());
}

QImage loadImage(const QString& src)
{
    QImage image;
    // Cutting three characters keeps the colon: qrc:/gfx/a.png becomes :/gfx/a.png, the form
    // QImage reads from resources. A failed load leaves a null image of size 0 by 0.
    const QString path = src.startsWith(QLatin1String("qrc:")) ? src.mid(3) : src;
    image.load(path);
    return image;
}

} // namespace

CanvasImage::CanvasImage(const QString& src, QObject* parent) : QObject(parent), m_image(loadImage(src)), m_src(src)
{
}

void CanvasImage::setSrc(const QString& src)
{
    m_src = src;
    m_image = loadImage(src);
    emit sourceChanged();
}

CanvasTimer::~CanvasTimer()
{
    forget(this);
}

void CanvasTimer::createTimer(QObject* parent, const QJSValue& handler, int timeout, bool singleShot)
{
    if (!handler.isCallable())
        return;
    auto* timer = new CanvasTimer(parent, handler);
    timer->setInterval(timeout);
    timer->setSingleShot(singleShot);
    connect(timer, &QTimer::timeout, timer, &CanvasTimer::handleTimeout);
    activeTimers().push_back(timer);
    timer->start();
}

void CanvasTimer::removeTimer(const QJSValue& handler)
{
    if (!handler.isCallable())
        return;
    for (CanvasTimer* timer : activeTimers()) {
        if (timer->equals(handler)) {
            // forget() changes the vector being walked, so the loop must end here. Deletion is
            // deferred because a handler may clear its own timer while handleTimeout is still
            // running.
            forget(timer);
            timer->stop();
            timer->deleteLater();
            return;
        }
    }
}

int CanvasTimer::activeCount()
{
    return int(activeTimers().size());
}

void CanvasTimer::handleTimeout()
{
    QJSValue handler = m_handler; // the call may clear this timer
    handler.call(); // the result, an error included, is ignored
    if (isSingleShot()) {
        // Harmless when the handler already cleared this timer: the list no longer holds it, and a
        // second deleteLater still deletes once.
        forget(this);
        deleteLater();
    }
}

Canvas::Canvas(QQuickItem* parent) : QQuickPaintedItem(parent), m_context(new Context2D(this))
{
    setFlag(ItemHasContents, true);
    // Keeps the script engine's garbage collector from deleting the context, which the canvas goes
    // on using.
    QQmlEngine::setObjectOwnership(m_context, QQmlEngine::CppOwnership);
}

Canvas::~Canvas()
{
    // Timers are children: destroyed with the canvas, they leave the list on their own.
}

Context2D* Canvas::getContext(const QString& id)
{
    return id == QLatin1String("2d") ? m_context : nullptr;
}

void Canvas::repaint()
{
    polish();
    update();
}

void Canvas::setFillMode(FillMode mode)
{
    if (mode == m_fillMode)
        return;
    m_fillMode = mode;
    // The drawing is unchanged, so m_frame is only drawn again; scripts are not asked to paint.
    update();
    emit fillModeChanged();
}

void Canvas::setColor(const QColor& color)
{
    if (color == m_color)
        return;
    m_color = color;
    emit colorChanged();
}

bool Canvas::save(const QString& filename)
{
    return m_context->image().save(filename);
}

void Canvas::setInterval(const QJSValue& handler, int timeout)
{
    CanvasTimer::createTimer(this, handler, timeout, false);
}

void Canvas::setTimeout(const QJSValue& handler, int timeout)
{
    CanvasTimer::createTimer(this, handler, timeout, true);
}

void Canvas::clearInterval(const QJSValue& handler)
{
    CanvasTimer::removeTimer(handler);
}

void Canvas::clearTimeout(const QJSValue& handler)
{
    CanvasTimer::removeTimer(handler);
}

void Canvas::componentComplete()
{
    // The size is set before init is emitted, so scripts can already draw there. Fractions are
    // cut: a width of 100.7 gives a 100 pixel image, which paint then treats as a size mismatch.
    m_context->setSize(int(width()), int(height()));
    connect(m_context, &Context2D::changed, this, &Canvas::repaint);
    emit init();
    QQuickPaintedItem::componentComplete();
    repaint();
}

void Canvas::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    m_context->setSize(int(newGeometry.width()), int(newGeometry.height()));
    QQuickPaintedItem::geometryChanged(newGeometry, oldGeometry);
    repaint();
}

void Canvas::updatePolish()
{
    // GUI thread: scripts draw the frame, then the scene graph gets a copy of it.
    m_context->setInPaint(true);
    // While the flag is set the context schedules no change; otherwise drawing here would request
    // the next repaint, and so on without end.
    emit paint();
    m_context->setInPaint(false);
    m_frame = m_context->image().copy();
}

// Both image sides must be non-zero. For a 100x100 image in a 200x100 item the factors are 2 and
// 1: fit takes 1 and centres at x = 50, crop takes 2 and starts at y = -50, hanging over by 50
// above and below.
QRectF Canvas::scaledTarget(const QSizeF& itemSize, const QSize& imageSize, FillMode mode)
{
    double sx = itemSize.width() / imageSize.width();
    double sy = itemSize.height() / imageSize.height();
    QPointF offset;
    if (mode == PreserveAspectFit) {
        if (sy >= sx) {
            sy = sx;
            offset.setY((itemSize.height() - imageSize.height() * sx) * 0.5);
        } else {
            sx = sy;
            offset.setX((itemSize.width() - imageSize.width() * sy) * 0.5);
        }
    } else if (mode == PreserveAspectCrop) {
        if (sy > sx) {
            sx = sy;
            offset.setX((itemSize.width() - imageSize.width() * sy) * 0.5);
        } else if (sx > sy) {
            sy = sx;
            offset.setY((itemSize.height() - imageSize.height() * sx) * 0.5);
        }
    }
    return QRectF(offset, QSizeF(imageSize.width() * sx, imageSize.height() * sy));
}

void Canvas::paint(QPainter* painter)
{
    const bool antialiasing = painter->testRenderHint(QPainter::Antialiasing);
    const bool smoothPixmap = painter->testRenderHint(QPainter::SmoothPixmapTransform);
    if (smooth()) {
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    }
    const QImage& image = m_frame;
    const double w = width(), h = height();
    if (image.isNull()) {
        painter->fillRect(QRect(0, 0, int(w), int(h)), m_color);
    } else if (w == image.width() && h == image.height()) {
        painter->drawImage(0, 0, image);
    } else {
        switch (m_fillMode) {
        case Stretch:
        case PreserveAspectFit:
        case PreserveAspectCrop: {
            // A cropped image reaches outside the item; it is cut there only when the item's clip
            // property is set.
            if (clip()) {
                painter->save();
                painter->setClipRect(boundingRect(), Qt::IntersectClip);
            }
            painter->drawImage(scaledTarget(QSizeF(w, h), image.size(), m_fillMode), image);
            if (clip())
                painter->restore();
            break;
        }
        case Tile:
            painter->fillRect(QRectF(0, 0, w, h), QBrush(image)); // tiles from (0, 0)
            break;
        case TileVertically:
            painter->save();
            // Stretches one tile to the full width, so the brush repeats only downwards: a 50
            // pixel image in a 200 wide item is scaled by 4.
            painter->scale(w / image.width(), 1.0);
            painter->fillRect(QRectF(0, 0, image.width(), h), QBrush(image));
            painter->restore();
            break;
        default:
            painter->save();
            painter->scale(1.0, h / image.height());
            painter->fillRect(QRectF(0, 0, w, image.height()), QBrush(image));
            painter->restore();
            break;
        }
    }
    if (smooth()) {
        painter->setRenderHint(QPainter::Antialiasing, antialiasing);
        painter->setRenderHint(QPainter::SmoothPixmapTransform, smoothPixmap);
    }
}
